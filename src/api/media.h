// Media types: parsing a "Content-Type" and negotiating "Accept".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "lib/errors/error.h"

namespace tavix::api {

// The type of a media-type header, lower-cased and without parameters; the
// error's text is the parser's reason.
Result<std::string> ParseMediaType(std::string_view header);
// The media type before any ";", trimmed.
std::string_view StripParams(std::string_view media_type);

// Chooses among `offers` by the request's "Accept" fields: without the header
// the first offer; otherwise the best match by quality, then exact match over
// "<type>/*" over "*/*", then offer order; `fallback` when nothing matches.
std::string NegotiateContentType(const Headers& headers, std::span<const std::string> offers,
                                 std::string_view fallback);

}  // namespace tavix::api
