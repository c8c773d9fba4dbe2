// Text quoting as the "%q" verb prints it.
#pragma once

#include <string>
#include <string_view>

namespace tavix::strings {

// A double-quoted text: quotes, backslashes and control characters escaped
// with backslashes ("\n", "\t", "\r", "\xhh"); other bytes unchanged.
std::string Quote(std::string_view text);

}  // namespace tavix::strings
