// A user fetched from a source and staged for confirmation (`import_user`).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "data/define/enums.h"
#include "data/po/import_log_po.h"
#include "data/po/import_options.h"
#include "data/po/model.h"

namespace tavix::po {

using ImportUserStatus = int64_t;
using MatchStatus = int64_t;

inline constexpr ImportUserStatus kImportUserPending = 1;
inline constexpr ImportUserStatus kImportUserApplied = 2;
inline constexpr ImportUserStatus kImportUserIgnored = 3;

inline constexpr MatchStatus kMatchExact = 1;
inline constexpr MatchStatus kMatchPartial = 2;
inline constexpr MatchStatus kMatchNone = 3;
inline constexpr MatchStatus kMatchBound = 4;

inline constexpr ImportAction kActionNew = 1;
inline constexpr ImportAction kActionMerge = 2;
inline constexpr ImportAction kActionDeactivate = 3;
inline constexpr ImportAction kActionIgnore = 4;
inline constexpr ImportAction kActionUpdate = 5;
inline constexpr ImportAction kActionReactivate = 7;

struct ImportUser : BaseModel {
  std::string UniqueID;
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  db::CipherText FirstName;
  db::CipherText LastName;
  db::CipherText Email;
  db::CipherText Attribute;  // a JSON object of the user's directory attributes
  std::string ThirdPartyID;
  ImportUserStatus Status = 0;
  po::MatchStatus MatchStatus = 0;
  std::string MatchWorkerID;
  Strs GroupIDs;
  ImportAction Action = 0;
  ImportType Type;
  std::optional<db::EncryptData> NameEncryptData;
  std::optional<db::EncryptData> EmailEncryptData;

  static constexpr std::string_view TableName() { return "import_user"; }
  tavix::Status InitEncryptData();
  // The attributes as a JSON object; an empty object when the text is absent,
  // empty or not an object.
  nlohmann::json GetAttribute() const;
  bool operator==(const ImportUser&) const = default;
};

// A read-only projection of `import_user` rows.
struct ImportUserKey {
  int64_t Id = 0;
  db::CipherText Email;
  ImportUserStatus Status = 0;
  po::MatchStatus MatchStatus = 0;
  std::string ThirdPartUid;  // from third_party_id

  bool operator==(const ImportUserKey&) const = default;
};

const Table<ImportUser>& ImportUserTable();
const Table<ImportUserKey>& ImportUserKeyTable();

}  // namespace tavix::po
