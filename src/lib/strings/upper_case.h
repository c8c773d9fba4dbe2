// Upper-casing of stored texts and search keys: the simple (one code point to
// one code point) Unicode mapping, so a fragment of a text upper-cases to a
// fragment of the upper-cased text.
#pragma once

#include <string>
#include <string_view>

namespace tavix::strings {

// Bytes that are not valid UTF-8 are kept as they are.
std::string ToUpperSimple(std::string_view text);
// The lower-case twin, by the same simple mapping (sort keys).
std::string ToLowerSimple(std::string_view text);

// The first `n` code points of `text` (an invalid byte counts as one).
std::string FirstCodePoints(std::string_view text, size_t n);

}  // namespace tavix::strings
