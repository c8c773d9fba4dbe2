// Pieces of JSON text shared by the log records and the document masks.
#pragma once

#include <string>
#include <string_view>

namespace tavix::mask {

// Appends `text` as a quoted JSON string. Besides the usual escapes, "<", ">"
// and "&" are written as \u003c, \u003e and \u0026, and every byte that is
// not part of valid UTF-8 becomes the replacement character U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// Appends a number in the shortest form that reads back as the same double:
// integral values without a fraction, exponent form for magnitudes from 1e21
// up and below 1e-6 ("1e+21", "1e-7").
void AppendJsonNumber(std::string& out, double value);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace tavix::mask
