// JSON forms of the directory records' unsigned enumerations on the API-type
// field tables, found by argument-dependent lookup from the tables' field
// operations.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "data/apitypes/schema.h"

namespace tavix::model {

// An enumeration over an unsigned integer, written as its number.
template <typename E>
requires std::is_enum_v<E> && std::unsigned_integral<std::underlying_type_t<E>> Status
WriteUnsignedEnum(models::JsonWriter& w, E e) {
  w.Raw(std::to_string(static_cast<uint64_t>(e)));
  return Ok();
}

template <typename E>
requires std::is_enum_v<E> && std::unsigned_integral<std::underlying_type_t<E>> Status
ReadUnsignedEnum(const models::Any& v, E& e) {
  using U = std::underlying_type_t<E>;
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Failf("cannot read {} into an unsigned field", v.KindName());
  const std::string& t = v.NumberText();
  uint64_t parsed = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), parsed);
  if (r.ec == std::errc::result_out_of_range)
    return Failf("number {} overflows an unsigned field", t);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return Failf("cannot read number {} into an unsigned field", t);
  }
  if (parsed > std::numeric_limits<U>::max()) {
    return Failf("number {} overflows an unsigned field", t);
  }
  e = static_cast<E>(static_cast<U>(parsed));
  return Ok();
}

}  // namespace tavix::model
