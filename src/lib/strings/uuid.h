// UUID texts: 16 bytes as lower-case hexadecimal with hyphens after bytes 4,
// 6, 8 and 10 ("0f8fad5b-d9cb-469f-a165-70867728950e"), and the byte order
// of Microsoft's GUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::strings {

using UuidBytes = std::array<uint8_t, 16>;

std::string UuidText(const UuidBytes& bytes);

// The bytes of a text in the form above; nothing for any other text. Only
// lower-case digits are taken unless `any_case` is set.
std::optional<UuidBytes> ParseUuid(std::string_view text, bool any_case = false);

// A GUID's bytes as stored (the first three groups little-endian) in the
// order of its text, and back: the exchange is its own inverse.
UuidBytes SwapGuidOrder(const UuidBytes& bytes);

}  // namespace tavix::strings
