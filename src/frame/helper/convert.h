// Conversions between loosely typed values and text, and name splitting.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/json.h"

namespace tavix::helper {

// a / b rounded to four decimals (written with four decimals, read back);
// 0 when b is 0.
double IntDivTo4Precision(int64_t a, int64_t b);

// A loosely typed value is a JSON value (any C++ scalar converts to one; null
// is "nothing"). Null gives the empty text, a text itself, a real number its
// shortest decimal form without exponent, a flag "true"/"false", an integer
// its decimal form, anything else its compact JSON.
std::string AnyToString(const nlohmann::json& value);
// A flag itself; a number when not 0; a text or bytes when not empty;
// everything else false.
bool AnyToBool(const nlohmann::json& value);

// The value's compact JSON: "nil" for nothing, the empty text when it cannot
// be encoded. For log lines.
template <typename T>
std::string ToJson(const T& value) {
  if (utils::internal::IsNothing(value)) return "nil";
  return utils::internal::Encode(value, -1).value_or("");
}

// Whether one of the comma-separated pieces of `set` equals `text` exactly.
bool IsInSet(std::string_view text, std::string_view set);
// The texts in first-seen order without empty texts and repeats.
std::vector<std::string> RemoveRepByMap(const std::vector<std::string>& list);

// Absent, or only white space.
bool StringIsBlank(const std::optional<std::string>& text);
std::string StringPtrValDef(const std::optional<std::string>& text);
bool BoolPtrValDef(const std::optional<bool>& flag);
template <typename T>
T DefaultIfNil(const std::optional<T>& value) {
  return value.value_or(T{});
}

// john.m.smith@x gives ("John", "Smith"); a text without "@" two empty names.
std::pair<std::string, std::string> GetFirstAndLastNameFromEmail(std::string_view address);
// The first and the last word (Unicode white space); one word gives it and
// the empty text.
std::pair<std::string, std::string> GetFirstAndLastNameFromDisplayName(std::string_view name);
// Upper-cases the first character (the simple Unicode mapping); every other
// byte stays, and so does a first byte that is not valid UTF-8.
std::string Capitalize(std::string_view text);

}  // namespace tavix::helper
