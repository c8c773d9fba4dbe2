// Reads of the staged rows an import acts on, a page at a time: keyset pages
// on the row id (newest first) for rows chosen by a query, slices of a list
// for rows chosen by id. No read holds more than a page of rows, so a run
// costs memory in proportion to its page, not to the directory. The next
// page is read while the caller handles one: a caller's writes must not
// touch the rows of the pages after its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "data/dao/import_user_dao.h"
#include "data/dao/query.h"
#include "lib/strings/packed.h"

namespace tavix::importer {

// Called with each page; answers false to stop the reading.
using RowPageFn = std::function<bool(std::vector<po::ImportUser>& rows)>;
using RefPageFn = std::function<bool(std::vector<dao::ImportUserRef>& refs)>;

// The rows of the query, newest first, `page` rows a read. The query's own
// BeforeRowID and Limit are replaced.
Status ForEachRowPage(dao::ImportUserDao& store, dao::ImportUserQuery q, size_t page,
                      const RowPageFn& each);
// The same of the rows' references only.
Status ForEachRefPage(dao::ImportUserDao& store, dao::ImportUserQuery q, size_t page,
                      const RefPageFn& each);
// The rows of the query among those ids: each id once, `page` ids a read,
// the reads in the list's order and the rows of a read newest first.
Status ForEachRowPageOf(dao::ImportUserDao& store, dao::ImportUserQuery q,
                        const strings::PackedList& ids, size_t page, const RowPageFn& each);
// The same of the rows' references only.
Status ForEachRefPageOf(dao::ImportUserDao& store, dao::ImportUserQuery q,
                        const strings::PackedList& ids, size_t page, const RefPageFn& each);

// The unique ids of the rows of the query, newest first, read as
// ForEachRefPage reads them.
Result<strings::PackedList> IdsInPages(dao::ImportUserDao& store, dao::ImportUserQuery q,
                                       size_t page);

}  // namespace tavix::importer
