#include "directory/ranged_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lib/strings/ascii.h"

namespace tavix::directory {
namespace {

// More rounds than any directory needs (15 million values at 1,500 a
// range): a server that never ends its ranges is refused.
constexpr int kMaxRounds = 10000;

struct Range {
  uint64_t low = 0;
  std::optional<uint64_t> high;  // none: "*", the last range
};

// The range of an attribute named "<name>;range=<low>-<high>"; none for any
// other name.
std::optional<Range> RangeOf(std::string_view attribute, std::string_view name) {
  constexpr std::string_view kOption = ";range=";
  if (attribute.size() <= name.size() + kOption.size()) return std::nullopt;
  if (!strings::AsciiEqualFold(attribute.substr(0, name.size()), name) ||
      !strings::AsciiEqualFold(attribute.substr(name.size(), kOption.size()), kOption)) {
    return std::nullopt;
  }
  std::string_view spec = attribute.substr(name.size() + kOption.size());
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  Range r;
  auto low = spec.substr(0, dash);
  if (std::from_chars(low.data(), low.data() + low.size(), r.low).ec != std::errc{}) {
    return std::nullopt;
  }
  auto high = spec.substr(dash + 1);
  if (high == "*") return r;
  uint64_t h = 0;
  auto [end, ec] = std::from_chars(high.data(), high.data() + high.size(), h);
  if (ec != std::errc{} || end != high.data() + high.size() || h < r.low) return std::nullopt;
  r.high = h;
  return r;
}

void Append(model::EntryAttribute& to, model::EntryAttribute&& from) {
  to.Values.insert(to.Values.end(), std::make_move_iterator(from.Values.begin()),
                   std::make_move_iterator(from.Values.end()));
  to.ByteValues.insert(to.ByteValues.end(), std::make_move_iterator(from.ByteValues.begin()),
                       std::make_move_iterator(from.ByteValues.end()));
}

Status CompleteEntry(BindLDAPConn& conn, model::LDAPEntry& entry, std::string_view name) {
  std::optional<Range> range;
  for (const auto& a : entry.Attributes) {
    if ((range = RangeOf(a.Name, name))) break;
  }
  if (!range) return Ok();

  // The first ranged attribute and a plain one beside it (which holds no
  // further values) become one attribute where the first of them was.
  model::EntryAttribute all;
  all.Name = std::string(name);
  std::vector<model::EntryAttribute> kept;
  size_t at = std::string::npos;
  bool ranged_seen = false;
  for (auto& a : entry.Attributes) {
    const bool plain = a.Name == name;
    const bool ranged = !ranged_seen && RangeOf(a.Name, name).has_value();
    if (!plain && !ranged) {
      kept.push_back(std::move(a));
      continue;
    }
    ranged_seen = ranged_seen || ranged;
    if (at == std::string::npos) at = kept.size();
    Append(all, std::move(a));
  }
  for (int round = 0; range->high; ++round) {
    if (round == kMaxRounds) {
      return Failf("range retrieval of {} on {} does not end", name, entry.DN);
    }
    const uint64_t next = *range->high + 1;
    auto more = conn.GetByDN(entry.DN, {fmt::format("{};range={}-*", name, next)});
    if (!more)
      return Fail(Error::Wrapf(more.error(), "range {} of {} on {}", next, name, entry.DN));
    std::optional<Range> got;
    for (auto& a : more->Attributes) {
      if (!(got = RangeOf(a.Name, name))) continue;
      if (got->low != next) {
        return Failf("range retrieval of {} on {}: asked from {}, answered from {}", name, entry.DN,
                     next, got->low);
      }
      Append(all, std::move(a));
      break;
    }
    if (!got) break;  // nothing beyond the last value read
    range = got;
  }
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), std::move(all));
  entry.Attributes = std::move(kept);
  return Ok();
}

}  // namespace

Status CompleteRangedValues(BindLDAPConn& conn, model::LDAPEntries& entries,
                            std::string_view name) {
  if (name.empty()) return Ok();
  for (auto& entry : entries.Items) {
    if (auto s = CompleteEntry(conn, entry, name); !s) return s;
  }
  return Ok();
}

}  // namespace tavix::directory
