// ASCII case folding of SCIM names and words.
#pragma once

#include <string>
#include <string_view>

namespace tavix::scim {

inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

}  // namespace tavix::scim
