// A list as a log line shows it: its size and its first few elements, so a
// line never carries a whole run's ids.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>

namespace tavix::log {

inline constexpr size_t kListHeadItems = 10;

template <typename List>
struct ListHeadView {
  const List& list;
  size_t items;
};

// Formats as "3000 [a b c ...]": the size, then at most `items` elements and
// "..." when there are more. Nothing is formatted before the line is written.
template <typename List>
ListHeadView<List> ListHead(const List& list, size_t items = kListHeadItems) {
  return {list, items};
}

}  // namespace tavix::log

template <typename List>
struct fmt::formatter<tavix::log::ListHeadView<List>> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tavix::log::ListHeadView<List>& v, Ctx& ctx) const {
    auto out = fmt::format_to(ctx.out(), "{} [", std::size(v.list));
    size_t n = 0;
    for (const auto& item : v.list) {
      if (n == v.items) {
        out = fmt::format_to(out, " ...");
        break;
      }
      if (n > 0) *out++ = ' ';
      out = fmt::format_to(out, "{}", item);
      ++n;
    }
    return fmt::format_to(out, "]");
  }
};
