// JSON forms of the directory records on the API-type field tables: text-keyed
// maps and unsigned enumerations, found by argument-dependent lookup from the
// tables' field operations.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

#include "data/apitypes/schema.h"

namespace tavix::model {

// A map keyed by text, written as one object in key order.
template <typename T>
Status Write(models::JsonWriter& w, const std::map<std::string, T>& m) {
  using models::codec::Write;
  w.Raw('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) w.Raw(',');
    first = false;
    w.Key(key);
    if (auto s = Write(w, value); !s) return s;
  }
  w.Raw('}');
  return Ok();
}

template <typename T>
Status Read(const models::Any& v, std::map<std::string, T>& m, const models::ReadContext& ctx) {
  using models::codec::Read;
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Failf("cannot read {} into a map field", v.KindName());
  m.clear();
  for (const auto& [key, item] : v.AsObject()) {
    T value{};
    if (auto s = Read(item, value, ctx); !s) return Fail(Error::Wrapf(s.error(), "[{}]", key));
    m.emplace(key, std::move(value));
  }
  return Ok();
}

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
