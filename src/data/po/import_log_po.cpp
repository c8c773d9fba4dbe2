/*
 * Derives the searchable name and e-mail values from encrypted text and maps log rows to their
 * table. InitEncryptData hands a row's own fields to FillEncryptData, which the staged-user model
 * shares. The column table only binds what the row already holds, so InitEncryptData has to run
 * before a row is written; otherwise both searchable columns go out as NULL.
 */
#include "data/po/import_log_po.h"

namespace tavix::po {

Status FillEncryptData(const db::CipherText& first, const db::CipherText& last,
                       const db::CipherText& email, std::optional<db::EncryptData>& name_out,
                       std::optional<db::EncryptData>& email_out) {
  // Both values are built in locals and moved out only after both succeed, so a failure leaves the
  // caller's two outputs as they were.
  auto e = db::EmailEncryptData(email.Data);
  if (!e) return Fail(e.error());
  auto n = db::NameEncryptData(first.Data, last.Data);
  if (!n) return Fail(n.error());
  email_out = std::move(*e);
  name_out = std::move(*n);
  return Ok();
}

Status ImportLog::InitEncryptData() {
  return FillEncryptData(FirstName, LastName, Email, NameEncryptData, EmailEncryptData);
}

const Table<ImportLog>& ImportLogTable() {
  using R = ImportLog;
  // Built on the first call and shared afterwards; the order of the pushes is the column order of
  // selects, inserts and COPY lines.
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    cols.push_back(Col<&R::Source, R>("source", {"source"}));
    cols.push_back(Col<&R::UserID, R>("user_id", {"user_id"}));
    cols.push_back(Col<&R::RecordID, R>("record_id", {"record_id"}));
    cols.push_back(Col<&R::ImportUserID, R>("import_user_id", {"import_user_id"}));
    cols.push_back(Col<&R::Action, R>("action", {"action"}));
    cols.push_back(Col<&R::Trigger, R>("trigger", {"trigger"}));
    cols.push_back(Col<&R::FirstName, R>("first_name", {"first_name"}));
    cols.push_back(Col<&R::LastName, R>("last_name", {"last_name"}));
    cols.push_back(Col<&R::Email, R>("email", {"email"}));
    cols.push_back(Col<&R::NameEncryptData, R>("name_encrypt_data", {"name_encrypt_data"}));
    cols.push_back(Col<&R::EmailEncryptData, R>("email_encrypt_data", {"email_encrypt_data"}));
    cols.push_back(Col<&R::Msg, R>("msg", {"msg"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
