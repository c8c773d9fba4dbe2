// A directory organisational unit known to the system (`ad_ou`).
#pragma once

#include <string>

#include "data/po/model.h"

namespace tavix::po {

inline constexpr int64_t kOuAvailable = 1;
// No longer found in the directory, but still in the import scope.
inline constexpr int64_t kOuNotAvailable = 2;

struct AdOuPO : BaseModel {
  std::string UniqueID;
  db::CipherText Dn;  // the unit's distinguished name
  std::string OuID;   // the unit's own id in the directory, when it has one
  int64_t Status = 0;

  static constexpr std::string_view TableName() { return "ad_ou"; }
  // OuID when set, else the DN's text, else "".
  std::string GetOuIdentifier() const { return OuID.empty() ? Dn.String() : OuID; }
  bool operator==(const AdOuPO&) const = default;
};

const Table<AdOuPO>& AdOuTable();

}  // namespace tavix::po
