// Form and query parsing: urlencoded pairs and multipart bodies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/params.h"
#include "api/request_body.h"
#include "lib/errors/error.h"

namespace tavix::api {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=%2B" as pairs, percent-escapes and "+" decoded; a pair whose escape
// is malformed is dropped.
Pairs ParseUrlEncoded(std::string_view text);
// The last value of the key (exact match), or null.
const std::string* LastValue(const Pairs& pairs, std::string_view key);

struct MultipartForm {
  Pairs values;                // text parts, in order
  std::vector<FilePart> files;  // parts with a file name, in order
};

// Parses a multipart body with the boundary of `content_type`, reading it
// once. Parts hold at most `memory_limit` bytes in memory between them; the
// rest of each part goes to a temporary file in `spill_dir`, removed with the
// part; both count in the body's ledger. The error's text is the parser's
// message.
Result<MultipartForm> ParseMultipart(const RequestBody& body, std::string_view content_type,
                                     size_t memory_limit, const std::string& spill_dir);

}  // namespace tavix::api
