// The records of LDAP requests and answers as this client hands them over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::ldap {

enum class Scope : int { kBaseObject = 0, kSingleLevel = 1, kWholeSubtree = 2 };

struct Attribute {
  std::string name;                 // as the server spelled it
  std::vector<std::string> values;  // raw bytes of each value
};

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;  // in the server's order
};

struct Control {
  std::string oid;
  bool critical = false;
  std::string value;  // BER bytes, empty when the control has none
};

// A search; alias dereferencing is never, the time limit 0 and types-only
// false in every request this client sends.
struct SearchRequest {
  std::string base;
  Scope scope = Scope::kWholeSubtree;
  int size_limit = 0;  // 0: none
  std::string filter;
  std::vector<std::string> attributes;  // empty: all user attributes
  std::vector<Control> controls;
};

struct SearchResult {
  std::vector<Entry> entries;
  std::vector<std::string> referrals;  // collected, never followed
  std::vector<Control> controls;       // of the final response(s)
};

// The simple paged results control (RFC 2696).
inline constexpr std::string_view kPagingOid = "1.2.840.113556.1.4.319";

// A non-critical paging request control for `size` entries after `cookie`.
Control PagingControl(uint32_t size, std::string_view cookie);

struct PagingValue {
  uint32_t size = 0;  // the server's estimate of the total in a response
  std::string cookie;
};
// The value of a paging control; none when the bytes do not decode.
std::optional<PagingValue> ParsePagingControl(const Control& control);

// The first control of that type, or null.
const Control* FindControl(const std::vector<Control>& controls, std::string_view oid);

// A filter wrapped in further pairs of parentheses ("((uid=a))") as the
// filter itself ("(uid=a)"); any other text unchanged.
std::string UnwrapFilter(std::string_view filter);

}  // namespace tavix::ldap
