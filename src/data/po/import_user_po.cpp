/*
 * Prepares staged users for storage, reads their directory attributes and maps `import_user`
 * through two tables. The full table carries whole rows, while the key table reads a few columns
 * of the same rows into a smaller struct. InitEncryptData should run after the names or e-mail
 * change and before the row is bound, since binding does not refresh the searchable columns.
 */
#include "data/po/import_user_po.h"

#include <nlohmann/json.hpp>

namespace tavix::po {

// The return type is qualified because the struct has a member named Status, which hides the type
// inside the class.
tavix::Status ImportUser::InitEncryptData() {
  return FillEncryptData(FirstName, LastName, Email, NameEncryptData, EmailEncryptData);
}

nlohmann::json ImportUser::GetAttribute() const {
  if (!Attribute.Data || Attribute.Data->empty()) return nlohmann::json::object();
  // With exceptions switched off, malformed text yields a discarded value, which the next test
  // catches together with valid non-objects such as "[1]".
  auto j = nlohmann::json::parse(*Attribute.Data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

const Table<ImportUser>& ImportUserTable() {
  using R = ImportUser;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    cols.push_back(Col<&R::Source, R>("source", {"source"}));
    cols.push_back(Col<&R::FirstName, R>("first_name", {"first_name"}));
    cols.push_back(Col<&R::LastName, R>("last_name", {"last_name"}));
    cols.push_back(Col<&R::Email, R>("email", {"email"}));
    cols.push_back(Col<&R::Attribute, R>("attribute", {"attribute"}));
    cols.push_back(Col<&R::ThirdPartyID, R>("third_party_id", {"third_party_id"}));
    cols.push_back(Col<&R::Status, R>("status", {"status"}));
    cols.push_back(Col<&R::MatchStatus, R>("match_status", {"match_status"}));
    cols.push_back(Col<&R::MatchWorkerID, R>("match_worker_id", {"match_worker_id"}));
    // An absent list is stored as the JSON text null, not as SQL NULL.
    cols.push_back(Col<&R::GroupIDs, R>("group_ids", {"group_ids"}));
    cols.push_back(Col<&R::Action, R>("action", {"action"}));
    cols.push_back(Col<&R::Type, R>("type", {"type"}));
    cols.push_back(Col<&R::NameEncryptData, R>("name_encrypt_data", {"name_encrypt_data"}));
    cols.push_back(Col<&R::EmailEncryptData, R>("email_encrypt_data", {"email_encrypt_data"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

const Table<ImportUserKey>& ImportUserKeyTable() {
  using R = ImportUserKey;
  static const Table<R> t = [] {
    // The header is not taken from HeaderColumns because this row has no times. For the same
    // reason Table::Insert and Returned cannot be instantiated for it; selecting and scanning
    // work.
    std::vector<Column<R>> cols = {
        Col<&R::Id, R>("id", {"id"}),
        Col<&R::Email, R>("email", {"email"}),
        Col<&R::Status, R>("status", {"status"}),
        Col<&R::MatchStatus, R>("match_status", {"match_status"}),
        Col<&R::ThirdPartUid, R>("third_party_id", {}),
    };
    // Borrows the name of the full model's table, so both read the same rows.
    return Table<R>(ImportUser::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
