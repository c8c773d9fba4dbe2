// What the user and group handlers share when they answer a search by query:
// the page read, its debug line, the list answer's frame, and the message
// schemas and times of their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/apitypes/scim.h"
#include "data/dao/scim_condition.h"
#include "data/po/model.h"
#include "idp/scim/error.h"
#include "idp/scim/filter.h"
#include "lib/context/context.h"
#include "lib/log/logger.h"

namespace tavix::scim {

inline constexpr std::string_view kPatchOpSchema = "urn:ietf:params:scim:api:messages:2.0:PatchOp";
inline constexpr std::string_view kListSchema =
    "urn:ietf:params:scim:api:messages:2.0:ListResponse";

// The page a search reads: a count outside 1..1000 reads 100 entries; a start
// index below 1 starts at the first.
struct SearchPage {
  int64_t start = 1;  // one-based
  int64_t size = 100;
  int64_t Offset() const { return start - 1; }
};
SearchPage SearchPageOf(int64_t count, int64_t start_index);

// The condition of a search's filter over `table`; a filter that cannot be
// translated is answered "invalidFilter", naming the attribute when the table
// cannot be searched by it, and the operator with it when the attribute
// cannot be compared so.
Result<std::optional<dao::ScimCondition>> SearchCondition(const std::optional<std::string>& filter,
                                                          FilterTable table);

// The debug line of a search by query, with the store condition it became.
void LogSearchViaGet(log::Logger& l, std::string_view resource, int64_t count, int64_t start_index,
                     const std::optional<std::string>& filter,
                     const std::optional<dao::ScimCondition>& condition);

// A list answer with no resources yet, for `total` matches read by `page`,
// of which `returned` are answered ("itemsPerPage").
models::SearchResponse NewListResponse(int64_t total, const SearchPage& page, size_t returned);

// The stored rows a search by query reads from `dao`: the condition of
// `filter` over `table` (failing as SearchCondition says), the debug line,
// and the page the count and start index give, left in `page`. A failed read
// is answered as an internal error.
template <typename Dao>
auto ReadSearchPage(const Context& ctx, Dao& dao, FilterTable table, log::Logger& l,
                    std::string_view resource, const std::optional<std::string>& filter,
                    int64_t count, int64_t start_index, SearchPage* page)
    -> decltype(dao.Search(ctx, std::nullopt, 0, 0)) {
  auto cond = SearchCondition(filter, table);
  if (!cond) return Fail(cond.error());
  LogSearchViaGet(l, resource, count, start_index, filter, *cond);
  *page = SearchPageOf(count, start_index);
  auto found = dao.Search(ctx, *cond, page->Offset(), page->size);
  if (!found) return Answer(WrapperScimError(l, found.error(), 500));
  return found;
}

models::DateTime ToDateTime(po::Time t);

}  // namespace tavix::scim
