// Shortening of string values before data leaves the system outside the
// logs: whole JSON documents by key name, and single values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::mask {

class JsonDocumentMask {
 public:
  virtual ~JsonDocumentMask() = default;
  // Parses `document`, shortens the string values under the keys the mask
  // chooses (arrays take their own key, objects are walked by member name)
  // and writes the result as indented JSON with sorted member names; the JSON
  // null gives "nil". Text that is not JSON gives the parse error.
  virtual Result<std::string> Mask(std::string_view document) const = 0;
};

// Chooses the keys ending with one of "name", "id", "mac", "ids", "email",
// "ip", "avatar", "icon", "token", "alias", "url", "domain", "dn", "endpoint".
std::unique_ptr<JsonDocumentMask> NewDefaultJsonStringMask();

// Chooses exactly the given key names.
std::unique_ptr<JsonDocumentMask> NewJsonStringMask(std::vector<std::string> keys);

// One string value as the document masks shorten it (counted in bytes):
// "" stays, 1-2 bytes keep the first, 3-4 the first and last, 5-8 two at each
// end, longer four at each end, "***" in between.
std::string MaskJsonString(std::string_view value);

// A single value: "" stays, up to 4 bytes become "***", 5-8 bytes keep the
// first 4 followed by "***", longer ones also keep the last 4 after it.
std::string MaskPii(std::string_view text);

}  // namespace tavix::mask
