// ASCII case folding of SCIM names and words, and the one stored form of a
// user name.
#pragma once

#include <string>
#include <string_view>

#include "lib/strings/ascii.h"
#include "lib/utils/text.h"

namespace tavix::scim {

inline char LowerAscii(char c) { return strings::AsciiLower(c); }
inline std::string LowerAscii(std::string_view s) { return strings::AsciiLower(s); }

// A user name as it is stored and compared: an e-mail address under its
// one key.
inline std::string NormalizeUserName(std::string_view name) { return utils::EmailKey(name); }

}  // namespace tavix::scim
