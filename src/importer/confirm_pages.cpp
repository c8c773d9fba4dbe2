#include "importer/confirm_pages.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace tavix::importer {
namespace {

size_t AtLeastOne(size_t page) { return std::max<size_t>(1, page); }

// Keyset pages of `read`: each read asks for the rows below the last row id
// the one before answered, until a read answers less than a page.
template <typename Row, typename Read, typename RowID>
Status KeysetPages(dao::ImportUserQuery q, size_t page, Read read, RowID row_id,
                   const std::function<bool(std::vector<Row>&)>& each) {
  page = AtLeastOne(page);
  q.BeforeRowID.reset();
  q.Limit = static_cast<int64_t>(page);
  for (;;) {
    auto rows = read(q);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Ok();
    const bool last = rows->size() < page;
    q.BeforeRowID = row_id(rows->back());
    if (!each(*rows) || last) return Ok();
  }
}

// Slices of the ids, each id once, `read` of each slice.
template <typename Row, typename Read>
Status SlicePages(dao::ImportUserQuery q, const std::vector<std::string>& ids, size_t page,
                  Read read, const std::function<bool(std::vector<Row>&)>& each) {
  page = AtLeastOne(page);
  q.BeforeRowID.reset();
  q.Limit.reset();
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  size_t at = 0;
  while (at < ids.size()) {
    q.IncludeIDs.clear();
    for (; at < ids.size() && q.IncludeIDs.size() < page; ++at) {
      if (!ids[at].empty() && seen.insert(ids[at]).second) q.IncludeIDs.push_back(ids[at]);
    }
    if (q.IncludeIDs.empty()) continue;
    auto rows = read(q);
    if (!rows) return Fail(rows.error());
    if (!rows->empty() && !each(*rows)) return Ok();
  }
  return Ok();
}

auto RowsOf(dao::ImportUserDao& store) {
  return [&store](dao::ImportUserQuery q) -> Result<std::vector<po::ImportUser>> {
    q.WithoutSearchForms = true;
    auto page = store.GetByQuery(q);
    if (!page) return Fail(page.error());
    return std::move(page->rows);
  };
}

auto RefsOf(dao::ImportUserDao& store) {
  return [&store](const dao::ImportUserQuery& q) { return store.GetRefsByQuery(q); };
}

}  // namespace

Status ForEachRowPage(dao::ImportUserDao& store, dao::ImportUserQuery q, size_t page,
                      const RowPageFn& each) {
  q.Order = dao::ImportUserOrder::kNewestFirst;
  return KeysetPages<po::ImportUser>(
      std::move(q), page, RowsOf(store), [](const po::ImportUser& r) { return r.Id; }, each);
}

Status ForEachRefPage(dao::ImportUserDao& store, dao::ImportUserQuery q, size_t page,
                      const RefPageFn& each) {
  return KeysetPages<dao::ImportUserRef>(
      std::move(q), page, RefsOf(store), [](const dao::ImportUserRef& r) { return r.RowID; }, each);
}

Status ForEachRowPageOf(dao::ImportUserDao& store, dao::ImportUserQuery q,
                        const std::vector<std::string>& ids, size_t page, const RowPageFn& each) {
  q.Order = dao::ImportUserOrder::kNewestFirst;
  return SlicePages<po::ImportUser>(std::move(q), ids, page, RowsOf(store), each);
}

Status ForEachRefPageOf(dao::ImportUserDao& store, dao::ImportUserQuery q,
                        const std::vector<std::string>& ids, size_t page, const RefPageFn& each) {
  return SlicePages<dao::ImportUserRef>(std::move(q), ids, page, RefsOf(store), each);
}

Result<std::vector<std::string>> IdsInPages(dao::ImportUserDao& store, dao::ImportUserQuery q,
                                            size_t page) {
  std::vector<std::string> out;
  auto s = ForEachRefPage(store, std::move(q), page, [&](std::vector<dao::ImportUserRef>& refs) {
    for (auto& r : refs) out.push_back(std::move(r.UniqueID));
    return true;
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace tavix::importer
