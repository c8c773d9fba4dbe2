/*
 * Builds a double-quoted text in one pass, asking the JSON code for a short escape first; a
 * control byte without one, say 0x7f, becomes \x7f.
 */
#include "lib/strings/quote.h"

#include <fmt/format.h>

#include "lib/jsontext/json_text.h"

namespace tavix::strings {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    if (const char* escape = jsontext::ShortEscape(c)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace tavix::strings
