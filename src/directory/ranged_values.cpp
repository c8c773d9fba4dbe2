#include "directory/ranged_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errs.h"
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

// What an attribute's name says of the ranges of `name`.
struct RangeName {
  bool ranged = false;         // named "<name>;range=..."
  std::optional<Range> range;  // none when what follows is no range
};

std::optional<uint64_t> Number(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "<name>;range=<low>-<high>", with <high> a number not below <low> or "*".
RangeName RangeOf(std::string_view attribute, std::string_view name) {
  constexpr std::string_view kOption = ";range=";
  if (attribute.size() < name.size() + kOption.size() ||
      !strings::AsciiEqualFold(attribute.substr(0, name.size()), name) ||
      !strings::AsciiEqualFold(attribute.substr(name.size(), kOption.size()), kOption)) {
    return {};
  }
  RangeName out{.ranged = true};
  std::string_view spec = attribute.substr(name.size() + kOption.size());
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  auto low = Number(spec.substr(0, dash));
  if (!low) return out;
  Range r{.low = *low};
  std::string_view high = spec.substr(dash + 1);
  if (high != "*") {
    auto h = Number(high);
    if (!h || *h < r.low) return out;
    r.high = *h;
  }
  out.range = r;
  return out;
}

// Counts what one attribute gathered so far holds against the bounds.
class Gathered {
 public:
  Gathered(std::string_view name, const RangeBounds& bounds) : bounds_(bounds) {
    all_.Name = std::string(name);
  }

  Status Append(model::EntryAttribute&& from, std::string_view dn) {
    for (const auto& v : from.Values) bytes_ += v.size();
    for (const auto& v : from.ByteValues) bytes_ += v.size();
    all_.Values.insert(all_.Values.end(), std::make_move_iterator(from.Values.begin()),
                       std::make_move_iterator(from.Values.end()));
    all_.ByteValues.insert(all_.ByteValues.end(), std::make_move_iterator(from.ByteValues.begin()),
                           std::make_move_iterator(from.ByteValues.end()));
    const size_t values = std::max(all_.Values.size(), all_.ByteValues.size());
    if (values > bounds_.max_values || bytes_ > bounds_.max_bytes) {
      return Fail(errs::NewErrorByMsg(
          kCodeRangeTooLarge, fmt::format("{} on {} holds more than {} values or {} bytes",
                                          all_.Name, dn, bounds_.max_values, bounds_.max_bytes)));
    }
    return Ok();
  }
  model::EntryAttribute Take() { return std::move(all_); }

 private:
  const RangeBounds& bounds_;
  model::EntryAttribute all_;
  uint64_t bytes_ = 0;
};

Error Incomplete(std::string_view name, std::string_view dn, std::string_view what) {
  return errs::NewErrorByMsg(kCodeRangeIncomplete,
                             fmt::format("range retrieval of {} on {}: {}", name, dn, what));
}

// A range short of its end ("0-1499") holds exactly the values it names.
bool Holds(const Range& r, const model::EntryAttribute& a) {
  if (!r.high) return true;
  return std::max(a.Values.size(), a.ByteValues.size()) == *r.high - r.low + 1;
}

Status CompleteEntry(BindLDAPConn& conn, model::LDAPEntry& entry, std::string_view name,
                     const RangeBounds& bounds) {
  std::optional<RangeName> first;
  for (const auto& a : entry.Attributes) {
    if (RangeName r = RangeOf(a.Name, name); r.ranged) {
      first = r;
      break;
    }
  }
  if (!first) return Ok();
  if (!first->range) return Fail(Incomplete(name, entry.DN, "no range in the answer"));
  Range range = *first->range;
  // The values before the first range would be missing without a word.
  if (range.low != 0) {
    return Fail(Incomplete(name, entry.DN, fmt::format("the first range starts at {}", range.low)));
  }

  // The first ranged attribute and a plain one beside it (which holds no
  // further values) become one attribute where the first of them was.
  Gathered all(name, bounds);
  std::vector<model::EntryAttribute> kept;
  size_t at = std::string::npos;
  bool ranged_seen = false;
  for (auto& a : entry.Attributes) {
    const bool plain = a.Name == name;
    const bool ranged = !ranged_seen && RangeOf(a.Name, name).ranged;
    if (!plain && !ranged) {
      kept.push_back(std::move(a));
      continue;
    }
    ranged_seen = ranged_seen || ranged;
    if (at == std::string::npos) at = kept.size();
    if (ranged && !Holds(range, a)) {
      return Fail(Incomplete(name, entry.DN, fmt::format("{} is short of values", a.Name)));
    }
    if (auto s = all.Append(std::move(a), entry.DN); !s) return s;
  }
  // Each answer must carry the next range, starting right after the last
  // one; whatever else it says leaves the values incomplete.
  for (int round = 0; range.high; ++round) {
    if (round == kMaxRounds) {
      return Fail(Incomplete(name, entry.DN, fmt::format("no end after {} ranges", round)));
    }
    const uint64_t next = *range.high + 1;
    auto more = conn.GetByDN(entry.DN, {fmt::format("{};range={}-*", name, next)});
    if (!more)
      return Fail(Error::Wrapf(more.error(), "range {} of {} on {}", next, name, entry.DN));
    model::EntryAttribute* part = nullptr;
    std::optional<Range> got;
    for (auto& a : more->Attributes) {
      RangeName r = RangeOf(a.Name, name);
      if (!r.ranged) continue;
      if (!r.range) return Fail(Incomplete(name, entry.DN, fmt::format("answered {}", a.Name)));
      part = &a;
      got = r.range;
      break;
    }
    if (!got) return Fail(Incomplete(name, entry.DN, fmt::format("no range from {}", next)));
    if (got->low != next) {
      return Fail(Incomplete(name, entry.DN,
                             fmt::format("asked from {}, answered from {}", next, got->low)));
    }
    if (!Holds(*got, *part)) {
      return Fail(Incomplete(name, entry.DN, fmt::format("{} is short of values", part->Name)));
    }
    if (auto s = all.Append(std::move(*part), entry.DN); !s) return s;
    range = *got;
  }
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), all.Take());
  entry.Attributes = std::move(kept);
  return Ok();
}

}  // namespace

Status CompleteRangedValues(BindLDAPConn& conn, model::LDAPEntries& entries, std::string_view name,
                            const RangeBounds& bounds) {
  if (name.empty()) return Ok();
  for (auto& entry : entries.Items) {
    if (auto s = CompleteEntry(conn, entry, name, bounds); !s) return s;
  }
  return Ok();
}

}  // namespace tavix::directory
