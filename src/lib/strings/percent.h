// Percent coding of URL parts ("%XX", upper-case digits on output, either
// case on input).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix::strings {

// Letters, digits, "-", ".", "_" and "~": the bytes a URL never escapes.
bool IsUrlUnreserved(unsigned char c);

// `text` with every byte that `keep` refuses written as "%XX".
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char) = IsUrlUnreserved);

// `text` with each "%XX" decoded, and "+" read as a blank when
// `plus_is_space` (form and query components); nothing when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace tavix::strings
