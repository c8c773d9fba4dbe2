// Standard base64 (RFC 4648, with padding), as JSON carries bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix::strings {

std::string Base64Encode(std::string_view bytes);
// The bytes, or nothing when the text is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);
// Like Base64Decode, with carriage returns and line feeds anywhere in the text
// skipped first (base64 wrapped in lines, as XML documents carry it); any
// other byte outside the padded standard form still fails.
std::optional<std::string> Base64DecodeSkippingLineBreaks(std::string_view text);

}  // namespace tavix::strings
