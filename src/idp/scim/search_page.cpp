/*
 * Turns the raw arguments of a search by query into a page and a store condition, and builds the
 * frame of the list answer. ReadSearchPage in the header chains the first steps: condition, debug
 * line, page, then the store read. The handler then calls NewListResponse and appends its
 * resources. Nothing is kept between calls.
 */
#include "idp/scim/search_page.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace tavix::scim {

SearchPage SearchPageOf(int64_t count, int64_t start_index) {
  SearchPage page;
  // A count above the limit is not cut down to it: 1000 stays 1000, but 1001 reads 100, as 0 does.
  page.size = count >= 1 && count <= 1000 ? count : 100;
  page.start = start_index < 1 ? 1 : start_index;
  return page;
}

Result<std::optional<dao::ScimCondition>> SearchCondition(const std::optional<std::string>& filter,
                                                          FilterTable table) {
  auto cond = BuildFilterParams(filter, table);
  if (cond) return cond;
  ErrorResponse answer = InvalidFilter();
  // An error that neither test recognises keeps the text InvalidFilter gave it.
  if (auto name = UnknownFilterAttributeOf(cond.error())) {
    answer.detail = fmt::format("The filter attribute {} is not supported.", *name);
  } else if (auto refused = UnsupportedFilterOperatorOf(cond.error())) {
    answer.detail = fmt::format(
        "The filter operator {} is not supported on the attribute {}, which is compared with eq, "
        "ne and pr only.",
        refused->op(), refused->name());
  }
  return Fail(ToError(std::move(answer)));
}

void LogSearchViaGet(log::Logger& l, std::string_view resource, int64_t count, int64_t start_index,
                     const std::optional<std::string>& filter,
                     const std::optional<dao::ScimCondition>& condition) {
  // Tested first so that the condition is not printed for a line that would be dropped.
  if (!l.Enabled(log::Level::kDebug)) return;
  PrintedCondition printed = condition ? ToString(*condition) : PrintedCondition{};
  std::vector<std::string> params;
  for (const auto& v : printed.values) params.push_back(v.text);
  l.Debugf(
      "[SCIM] SearchViaGet, resource:{}, count:{}, startIndex:{}, filter:{}, query:{}, "
      "params:[{}]",
      resource, count, start_index, filter.value_or(""), printed.text, fmt::join(params, " "));
}

models::SearchResponse NewListResponse(int64_t total, const SearchPage& page, size_t returned) {
  models::SearchResponse out;
  out.Schemas = std::vector<std::string>{std::string(kListSchema)};
  out.TotalResults = total;
  // The start index as corrected by SearchPageOf: a request for -5 is answered with 1.
  out.StartIndex = page.start;
  out.ItemsPerPage = static_cast<int64_t>(returned);
  out.Resources.emplace();
  out.Resources->reserve(returned);
  return out;
}

models::DateTime ToDateTime(po::Time t) {
  return models::DateTime::FromTimePoint(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

}  // namespace tavix::scim
