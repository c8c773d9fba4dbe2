// Types that carry their own JSON form (the API records): encoded by their
// `MarshalBinary` and read by their `UnmarshalBinary`, which replaces the
// value only once the whole text has been read. Generic stores (the cache,
// the local settings) use these instead of the JSON library's conversions.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::utils {

template <typename T>
concept SelfEncoding = requires(const T& c, T& m, std::string_view text) {
  { c.MarshalBinary() } -> std::same_as<Result<std::string>>;
  { m.UnmarshalBinary(text) } -> std::same_as<Status>;
};

}  // namespace tavix::utils
