#include "lib/strings/ldap_filter.h"

namespace tavix::strings {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string EscapeLdapFilterBytes(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    out += '\\';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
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
      case '\0': {
        auto b = static_cast<unsigned char>(c);
        out += '\\';
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tavix::strings
