// JSON helpers. Every dump replaces invalid UTF-8 instead of failing, so a bad
// byte from a directory never stops a log line or the process.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/errors/error.h"

namespace tavix::utils {

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// "Nothing": a null pointer, an empty smart pointer or an empty optional.
template <typename T>
bool IsNothing(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_null_pointer_v<D>) {
    return true;
  } else if constexpr (std::is_pointer_v<D>) {
    return v == nullptr;
  } else if constexpr (IsOptional<D>::value) {
    return !v.has_value();
  } else if constexpr (requires {
                         v.get();
                         v == nullptr;
                       }) {
    return v == nullptr;
  } else {
    return false;
  }
}

template <typename T>
const auto& Deref(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_pointer_v<D> || IsOptional<D>::value) {
    return Deref(*v);
  } else if constexpr (requires {
                         v.get();
                         *v;
                       }) {
    return Deref(*v);
  } else {
    return v;
  }
}

// The dump of `j` (indent < 0: compact), or nothing when it cannot be made.
std::optional<std::string> Dump(const nlohmann::json& j, int indent);
// The dump of `j` (indent < 0: compact); a failure ends the process.
std::string DumpOrFatal(const nlohmann::json& j, int indent);
[[noreturn]] void FatalEncode(std::string_view what);
Error DecodeError(std::string_view what, std::string_view text);

template <typename T>
std::optional<std::string> Encode(const T& value, int indent) {
  try {
    nlohmann::json j = Deref(value);
    return Dump(j, indent);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename T>
std::string EncodeOrFatal(const T& value, int indent) {
  if (IsNothing(value)) return "nil";
  try {
    nlohmann::json j = Deref(value);
    return DumpOrFatal(j, indent);
  } catch (const std::exception& e) {
    FatalEncode(e.what());
  }
}

}  // namespace internal

// Decodes `text` as JSON into `target`. On failure the error reads the
// decoder's message, ": " and the whole input text; the target may then be
// partly filled.
template <typename T>
Status StringToJson(std::string_view text, T& target) {
  try {
    nlohmann::json::parse(text).get_to(target);
    return Ok();
  } catch (const std::exception& e) {
    return Fail(internal::DecodeError(e.what(), text));
  }
}

// The value's JSON indented with one blank per level ("nil" for nothing).
// A value that cannot be encoded is written to the standard error log and
// ends the process with exit status 1.
template <typename T>
std::string ToJsonOrFatal(const T& value) {
  return internal::EncodeOrFatal(value, 1);
}

// The same, compact.
template <typename T>
std::string ToJsonOrFatalS(const T& value) {
  return internal::EncodeOrFatal(value, -1);
}

}  // namespace tavix::utils
