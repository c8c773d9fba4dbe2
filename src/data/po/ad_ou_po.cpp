/*
 * Builds the column table of `ad_ou` on the first call and returns that same table afterwards:
 * header columns first, then the unit's own.
 */
#include "data/po/ad_ou_po.h"

namespace tavix::po {

const Table<AdOuPO>& AdOuTable() {
  using R = AdOuPO;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    cols.push_back(Col<&R::Dn, R>("dn", {"dn"}));
    cols.push_back(Col<&R::OuID, R>("ou_id", {"ou_id"}));
    cols.push_back(Col<&R::Status, R>("status", {"status"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
