// One line of the log of an import run (`import_log`).
#pragma once

#include <optional>
#include <string>

#include "data/define/enums.h"
#include "data/po/model.h"

namespace tavix::po {

using ImportAction = int64_t;

struct ImportLog : BaseModel {
  std::string UniqueID;
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::string UserID;        // the user-platform user concerned
  std::string RecordID;      // unique_id of the import run
  std::string ImportUserID;  // unique_id of the staged user
  ImportAction Action = 0;
  std::string Trigger;
  db::CipherText FirstName;
  db::CipherText LastName;
  db::CipherText Email;
  std::optional<db::EncryptData> NameEncryptData;
  std::optional<db::EncryptData> EmailEncryptData;
  db::CipherText Msg;

  static constexpr std::string_view TableName() { return "import_log"; }
  // Fills the two searchable columns from the names and e-mail.
  Status InitEncryptData();
  bool operator==(const ImportLog&) const = default;
};

const Table<ImportLog>& ImportLogTable();

// The searchable columns of a row with these names and e-mail.
Status FillEncryptData(const db::CipherText& first, const db::CipherText& last,
                       const db::CipherText& email, std::optional<db::EncryptData>& name_out,
                       std::optional<db::EncryptData>& email_out);

}  // namespace tavix::po
