// The value kinds of the user-platform records beyond those of the API types:
// times in RFC 3339 with the fraction trimmed, bytes as base64, the text map
// Meta and integer enumerations. The field tables find these by argument-
// dependent lookup.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "data/apitypes/schema.h"
#include "data/define/enums.h"
#include "lib/utils/meta.h"

namespace tavix::model {

// A point in time with its zone offset, written as RFC 3339 with the
// fraction of seconds only as far as it is not zero
// ("2024-05-01T08:30:00.25+02:00"); the zero value is 0001-01-01T00:00:00Z.
struct Time {
  models::DateTime value;

  static Time FromTimePoint(std::chrono::system_clock::time_point t, int32_t offset_seconds = 0) {
    return Time{models::DateTime::FromTimePoint(t, offset_seconds)};
  }
  // Reads RFC 3339 text only.
  static Result<Time> Parse(std::string_view text);
  std::string String() const;
  bool IsZero() const { return value.IsUnset(); }
  bool operator==(const Time&) const = default;
};

// Bytes, written as standard base64 text.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};

Status Write(models::JsonWriter& w, const Time& t);
Status Read(const models::Any& v, Time& t, const models::ReadContext& ctx);
Status Write(models::JsonWriter& w, const Bytes& b);
Status Read(const models::Any& v, Bytes& b, const models::ReadContext& ctx);

template <typename E>
concept SignedEnum = std::is_enum_v<E> && std::signed_integral<std::underlying_type_t<E>>;

// A signed integer enumeration, written as its number; a number outside the
// underlying type fails the read.
template <SignedEnum E>
Status Write(models::JsonWriter& w, E e) {
  w.Int(static_cast<int64_t>(e));
  return Ok();
}
template <SignedEnum E>
Status Read(const models::Any& v, E& e, const models::ReadContext& ctx) {
  using U = std::underlying_type_t<E>;
  int64_t n = 0;
  if (auto s = models::codec::Read(v, n, ctx); !s) return s;
  if (n < std::numeric_limits<U>::min() || n > std::numeric_limits<U>::max()) {
    return Failf("number {} overflows an enumeration field", n);
  }
  e = static_cast<E>(n);
  return Ok();
}

}  // namespace tavix::model

namespace tavix::define {
// The enumerations of the shared vocabulary (ImportUserSource, ImportStep).
using model::Read;
using model::Write;
}  // namespace tavix::define

namespace tavix::utils {
// Meta as a JSON object of texts.
Status Write(models::JsonWriter& w, const Meta& m);
Status Read(const models::Any& v, Meta& m, const models::ReadContext& ctx);
}  // namespace tavix::utils
