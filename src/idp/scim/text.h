// ASCII case folding of SCIM names and words, and the one stored form of a
// user name.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/text.h"

namespace tavix::scim {

inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// A user name as it is stored and compared: trimmed, in lower case.
inline std::string NormalizeUserName(std::string_view name) {
  return LowerAscii(utils::TrimSpace(name));
}

}  // namespace tavix::scim
