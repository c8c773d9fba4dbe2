/*
 * Holds the small rules behind the connection settings and attribute mapping: joining base DNs
 * without repeats, choosing the directory kind, and comparing a configured value with an entry's
 * value. The functions keep no state; BaseDnList builds on UniqueInOrder, and Execute on the
 * number parser.
 */
#include "data/directory/settings.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "data/define/enums.h"

namespace tavix::model {
namespace {

// A decimal text as an unsigned number: 0 when it is not one, the largest
// value when it is beyond the range.
uint64_t ParseUnsignedOrZero(std::string_view text) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars still moves past all the digits, so the end test separates a pure
  // number from one with trailing text: "99999999999999999999" gives the maximum, the same with
  // "x" added gives 0.
  if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size()) {
    return std::numeric_limits<uint64_t>::max();
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

std::vector<std::string> UniqueInOrder(std::vector<std::string> list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& text : list) {
    // The set takes its own copy first, so moving the text out afterwards leaves the lookup
    // intact.
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> BaseDnList(const std::string& root_dn,
                                    const models::List<std::string>& extra) {
  std::vector<std::string> all{root_dn};
  if (extra) all.insert(all.end(), extra->begin(), extra->end());
  return UniqueInOrder(std::move(all));
}

std::string KindOrDefault(std::string_view ldap_impl, std::string_view type) {
  if (!ldap_impl.empty()) return std::string(ldap_impl);
  return std::string(type == "LDAP" ? define::kLdapImplLdap : define::kLdapImplAd);
}

bool Execute(AttrValueOperation op, const std::vector<std::string>& values) {
  if (values.size() != 2) return false;
  switch (op) {
    case AttrValueOperation::kEqual:
      return values[0] == values[1];
    case AttrValueOperation::kBitwiseAnd:
      // "514" and "2" share bit 2, giving true; "512" and "2" give false. Unreadable text counts
      // as 0 and so matches nothing.
      return (ParseUnsignedOrZero(values[0]) & ParseUnsignedOrZero(values[1])) != 0;
    default:
      return false;
  }
}

Result<std::string> UserDisableValue::Value() const { return models::EncodeJSON(*this); }

UserGroupAssociationType AssociationOfMemberAttr(std::string_view member_attr) {
  if (member_attr == "memberOf") return UserGroupAssociationType::kMemberOf;
  if (member_attr == "memberUid") return UserGroupAssociationType::kMemberUid;
  return UserGroupAssociationType::kMember;
}

}  // namespace tavix::model
