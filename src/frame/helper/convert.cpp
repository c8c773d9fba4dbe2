/*
 * Stateless conversions between loosely typed input and plain values: JSON to text or bool, lists
 * without repeats, and first and last names out of an address or a display name. Missing or
 * unusable input mostly gives an empty or zero value instead of an error, so callers that must
 * tell the two apart have to check beforehand.
 */
#include "frame/helper/convert.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "lib/strings/upper_case.h"
#include "lib/utils/text.h"

namespace tavix::helper {
namespace {

// The shortest decimal form that reads back as the same double, never with
// an exponent.
std::string ShortestFixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest doubles take 309 digits and the smallest over 320
  // decimals, which 400 bytes still hold.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

}  // namespace

double IntDivTo4Precision(int64_t a, int64_t b) {
  if (b == 0) return 0;
  double q = static_cast<double>(a) / static_cast<double>(b);
  char buf[400];
  // Rounding goes through decimal text: 2 and 3 give 0.666..., printed as "0.6667" and read back
  // as the double nearest to that.
  std::snprintf(buf, sizeof(buf), "%.4f", q);
  return std::strtod(buf, nullptr);
}

// A string comes back without quotes, while arrays and objects become compact JSON. The `replace`
// handler matters there, since dump would otherwise throw on invalid UTF-8.
std::string AnyToString(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "";
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Kept apart from the signed case because a value above the int64_t maximum, such as
    // 18446744073709551615, would not survive that conversion.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return ShortestFixed(value.get<double>());
    default:
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Text counts by being non-empty, not by meaning, so "false" and "0" are both true. Null, arrays
// and objects are false, even when an array or object has content.
bool AnyToBool(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0;  // NaN counts as not 0
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::binary:
      return !value.get_binary().empty();
    default:
      return false;
  }
}

// Pieces are compared exactly and not trimmed here, so the set "a, b" holds " b" but not "b".
bool IsInSet(std::string_view text, std::string_view set) {
  for (auto piece : utils::SplitAll(set, ",")) {
    if (piece == text) return true;
  }
  return false;
}

std::vector<std::string> RemoveRepByMap(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& s : list) {
    // The first occurrence wins and order is kept: "b", "", "a", "b" gives "b", "a". The views in
    // `seen` point into `list`, which does not change here; views into `out` could dangle when it
    // grows.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

bool StringIsBlank(const std::optional<std::string>& text) {
  return !text || utils::TrimSpace(*text).empty();
}

std::string StringPtrValDef(const std::optional<std::string>& text) { return DefaultIfNil(text); }

bool BoolPtrValDef(const std::optional<bool>& flag) { return DefaultIfNil(flag); }

std::pair<std::string, std::string> GetFirstAndLastNameFromEmail(std::string_view address) {
  auto parts = utils::SplitAll(address, "@");
  if (parts.size() < 2) return {};
  auto names = utils::SplitAll(parts[0], ".");
  std::string first = Capitalize(names.front());
  if (names.size() == 1) return {first, ""};
  return {first, Capitalize(names.back())};
}

// Middle words are dropped and the case is left as written, unlike the names taken from an
// address.
std::pair<std::string, std::string> GetFirstAndLastNameFromDisplayName(std::string_view name) {
  auto words = utils::SplitFields(utils::TrimSpace(name));
  if (words.empty()) return {};
  if (words.size() == 1) return {std::string(words.front()), ""};
  return {std::string(words.front()), std::string(words.back())};
}

std::string Capitalize(std::string_view text) {
  // The first character, not the first byte ("é" gives "É"); a first byte
  // that is not valid UTF-8 stays as it is.
  std::string first = strings::FirstCodePoints(text, 1);
  // The rest starts after the byte length of the original first character, 2 for "é", not after
  // that of its upper-case form, which may differ.
  return strings::ToUpperSimple(first) + std::string(text.substr(first.size()));
}

}  // namespace tavix::helper
