#include "importer/confirm_pages.h"

#include <algorithm>
#include <future>
#include <optional>

#include "lib/utils/page_trim.h"

namespace tavix::importer {
namespace {

size_t AtLeastOne(size_t page) { return std::max<size_t>(1, page); }

// Page after page of `read`, from `first`: `next` gives the query of the
// page after the one read (none: it was the last). That page is read on a
// thread of its own while `each` handles the one before, so that the
// database's time overlaps the caller's; no more than two pages are held.
// The pages are freed on the heaps of several threads, whose free memory goes
// back to the system every few pages.
template <typename Row, typename Read, typename Next>
Status ReadAhead(dao::ImportUserQuery first, Read read, Next next,
                 const std::function<bool(std::vector<Row>&)>& each) {
  utils::PageTrim trim;
  auto rows = read(std::move(first));
  for (;;) {
    if (!rows) return Fail(rows.error());
    std::optional<dao::ImportUserQuery> q = next(*rows);
    std::future<decltype(rows)> ahead;
    if (q) ahead = std::async(std::launch::async, read, std::move(*q));
    if (!rows->empty() && !each(*rows)) return Ok();
    if (!q) return Ok();
    rows = ahead.get();
    trim.PageDone();
  }
}

// Keyset pages of `read`: each read asks for the rows below the last row id
// the one before answered, until a read answers less than a page.
template <typename Row, typename Read, typename RowID>
Status KeysetPages(dao::ImportUserQuery q, size_t page, Read read, RowID row_id,
                   const std::function<bool(std::vector<Row>&)>& each) {
  page = AtLeastOne(page);
  q.BeforeRowID.reset();
  q.Limit = static_cast<int64_t>(page);
  auto next = [&](const std::vector<Row>& rows) -> std::optional<dao::ImportUserQuery> {
    if (rows.size() < page) return std::nullopt;
    q.BeforeRowID = row_id(rows.back());
    return q;
  };
  return ReadAhead<Row>(q, read, next, each);
}

// Slices of the ids, each id once, `read` of each slice.
template <typename Row, typename Read>
Status SlicePages(dao::ImportUserQuery q, const strings::PackedList& ids, size_t page, Read read,
                  const std::function<bool(std::vector<Row>&)>& each) {
  page = AtLeastOne(page);
  q.BeforeRowID.reset();
  q.Limit.reset();
  const strings::PackedList unique = ids.Unique();
  size_t at = 0;
  auto slice = [&]() -> std::optional<dao::ImportUserQuery> {
    if (at >= unique.size()) return std::nullopt;
    const size_t to = std::min(unique.size(), at + page);
    q.IncludeIDs = unique.Slice(at, to);
    at = to;
    return q;
  };
  auto first = slice();
  if (!first) return Ok();
  return ReadAhead<Row>(
      std::move(*first), read, [&](const std::vector<Row>&) { return slice(); }, each);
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
                        const strings::PackedList& ids, size_t page, const RowPageFn& each) {
  q.Order = dao::ImportUserOrder::kNewestFirst;
  return SlicePages<po::ImportUser>(std::move(q), ids, page, RowsOf(store), each);
}

Status ForEachRefPageOf(dao::ImportUserDao& store, dao::ImportUserQuery q,
                        const strings::PackedList& ids, size_t page, const RefPageFn& each) {
  return SlicePages<dao::ImportUserRef>(std::move(q), ids, page, RefsOf(store), each);
}

Result<strings::PackedList> IdsInPages(dao::ImportUserDao& store, dao::ImportUserQuery q,
                                       size_t page) {
  strings::PackedList out;
  auto s = ForEachRefPage(store, std::move(q), page, [&](std::vector<dao::ImportUserRef>& refs) {
    for (const auto& r : refs) out.push_back(r.UniqueID);
    return true;
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace tavix::importer
