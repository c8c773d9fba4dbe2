/*
 * Escapes values for LDAP filters, joins filters and moves DNs to another base, all by scanning
 * text without a full parse. AndFilters relies on WrapFilter to give each part its own
 * parentheses, and WrapFilter relies on ClosingParenthesis to tell whether it already has them.
 */
#include "lib/strings/ldap_filter.h"

#include "lib/strings/hex.h"

namespace tavix::strings {

std::string EscapeLdapFilterBytes(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    out += '\\';
    // The view carries an explicit length of one, so a NUL byte is escaped too.
    AppendHex(out, std::string_view(&c, 1));
  }
  return out;
}

std::string EscapeLdapFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '*':
      case '(':
      case ')':
      case '\\':
      case '\0':
        out += '\\';
        AppendHex(out, std::string_view(&c, 1));
        break;
      default:
        out += c;
    }
  }
  return out;
}

size_t ClosingParenthesis(std::string_view filter, size_t open) {
  int depth = 0;
  for (size_t i = open; i < filter.size(); ++i) {
    // Skipping one character is enough, as the hex digits of an escape are never parentheses.
    if (filter[i] == '\\') {
      ++i;
      continue;
    }
    if (filter[i] == '(') ++depth;
    if (filter[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::string WrapFilter(std::string_view filter) {
  if (filter.empty()) return {};
  // Looking at the first and last characters would not do: in "(a=1)(b=2)" the first parenthesis
  // closes at 4, not 9, so the pair still gets wrapped.
  if (filter.front() == '(' && ClosingParenthesis(filter, 0) == filter.size() - 1) {
    return std::string(filter);
  }
  std::string out;
  out.reserve(filter.size() + 2);
  out += '(';
  out += filter;
  out += ')';
  return out;
}

std::string AndFilters(std::initializer_list<std::string_view> parts) {
  std::string out = "(&";
  for (std::string_view p : parts) out += WrapFilter(p);
  out += ')';
  return out;
}

std::string RerootDn(std::string_view dn, std::string_view base) {
  std::string out;
  out.reserve(dn.size() + base.size() + 1);
  size_t start = 0;
  while (start <= dn.size()) {
    size_t comma = dn.find(',', start);
    if (comma == std::string_view::npos) comma = dn.size();
    std::string_view part = dn.substr(start, comma - start);
    if (!part.starts_with("dc=")) {
      out += part;
      // Each kept part brings its own comma, so the base follows directly; a DN of "dc=" parts
      // alone becomes just the base.
      out += ',';
    }
    start = comma + 1;
  }
  out += base;
  return out;
}

}  // namespace tavix::strings
