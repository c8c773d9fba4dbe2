// The message masker of the log files: shortens identifiers, IPv4 addresses,
// e-mail addresses, device identifiers and names, and replaces MAC addresses
// and access tokens in URLs by salted hashes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavix::mask {

// One kind of sensitive text: its pattern, the part of a match to replace and
// the tag that picks the replacement.
class RegexpHandler {
 public:
  virtual ~RegexpHandler() = default;
  virtual std::string_view ExtractKeyString(std::string_view match) const = 0;
  virtual const re2::RE2& GetRegexp() const = 0;
  virtual std::string_view GetTag() const = 0;
};

// The seven handlers in the order they are applied: "uuid", "ipv4", "mac",
// "email", "dev_id", "zq_name", "ac_tk"; patterns compiled here.
std::vector<std::unique_ptr<RegexpHandler>> NewRegexpHandlers();

class SensitiveProtector {
 public:
  virtual ~SensitiveProtector() = default;
  // The text with every handler applied in turn, each to the output of the
  // previous one; each handler replaces the keys of its matches in one pass,
  // so the time grows with the text's length only. Safe for concurrent use.
  virtual std::string ProtectLog(std::string_view text) = 0;
};

std::unique_ptr<SensitiveProtector> NewSensitiveProtecter(std::string salt);

}  // namespace tavix::mask
