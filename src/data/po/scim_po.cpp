/*
 * Keeps a SCIM user's attributes as JSON text in a CipherText column and describes the three SCIM
 * tables. SetAttribute and GetAttribute are two ends of one format, and both accept nothing but a
 * JSON object. Each table function builds its columns on the first call, shared header columns
 * first, and then returns a reference to that same table.
 */
#include "data/po/scim_po.h"

#include <nlohmann/json.hpp>

namespace tavix::po {

tavix::Status ScimUserPO::SetAttribute(const nlohmann::json& attributes) {
  if (!attributes.is_object()) return Fail("scim attributes: not a JSON object");
  // Invalid UTF-8 bytes become U+FFFD; the library's default handler would throw here instead. A
  // non-object has already been refused, leaving the old Attribute in place.
  Attribute =
      db::CipherText{attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  return Ok();
}

Result<nlohmann::json> ScimUserPO::GetAttribute() const {
  std::string text = Attribute.String();
  try {
    // Empty or malformed text throws here and the catch turns it into a failed Result; [1] parses
    // but fails the object check.
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Fail("scim attributes: not a JSON object");
    return j;
  } catch (const std::exception& e) {
    return Fail(fmt::format("scim attributes: {}", e.what()));
  }
}

const Table<ScimUserPO>& ScimUserTable() {
  using R = ScimUserPO;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    cols.push_back(Col<&R::UserID, R>("user_id", {"user_id"}));
    cols.push_back(Col<&R::Username, R>("username", {"username"}));
    cols.push_back(Col<&R::Attribute, R>("attribute", {"attribute"}));
    cols.push_back(Col<&R::ExternalID, R>("external_id", {"external_id"}));
    cols.push_back(Col<&R::Status, R>("status", {"status"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

const Table<ScimGroupPO>& ScimGroupTable() {
  using R = ScimGroupPO;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    cols.push_back(Col<&R::GroupID, R>("group_id", {"group_id"}));
    cols.push_back(Col<&R::ExternalID, R>("external_id", {"external_id"}));
    cols.push_back(Col<&R::DisplayName, R>("display_name", {"display_name"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

const Table<ScimGroupMember>& ScimGroupMemberTable() {
  using R = ScimGroupMember;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    // Matches the group's UniqueID, not its GroupID.
    cols.push_back(Col<&R::UpID, R>("up_id", {"up_id"}));
    cols.push_back(Col<&R::Type, R>("type", {"type"}));
    cols.push_back(Col<&R::Value, R>("value", {"value"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
