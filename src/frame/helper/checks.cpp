/*
 * Matches addresses and domain names against RE2 patterns, each built on first use and kept in a
 * function-local static. ParseDomainsToDNs chains the helpers: it trims, skips blanks, tests with
 * IsDNSName and converts with ParseDomainToDN.
 */
#include "frame/helper/checks.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>

#include "lib/utils/text.h"

namespace tavix::helper {
namespace {

// Patterns are compiled once; RE2 objects are safe for concurrent matching.
bool Matches(std::string_view text, const RE2& re) {
  // PartialMatch accepts a match anywhere in the text; the "^" and "$" in each pattern are what
  // make the whole text count.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

const RE2& EmailCheckPattern() {
  static const RE2 re(R"((^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$))");
  return re;
}

const RE2& CheckEmailPattern() {
  static const RE2 re(R"(^[a-zA-Z0-9\.\_\-\+]+@[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)+$)");
  return re;
}

const RE2& DomainPattern() {
  static const RE2 re(
      R"(^(?i)(?:[a-z0-9]+([\-\.]{1}[a-z0-9]+)*\.[a-z]{2,}|((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))(:\d{1,5})?$)");
  return re;
}

// A label is one character plus up to 62 more, so 63 at most, and a hyphen cannot come first.
const RE2& DnsNamePattern() {
  static const RE2 re(
      R"(^([a-zA-Z0-9_]{1}[a-zA-Z0-9_-]{0,62}){1}(\.[a-zA-Z0-9_]{1}[a-zA-Z0-9_-]{0,62})*[\._]?$)");
  return re;
}

bool IsIP(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsDNSName(const std::string& text) {
  if (text.empty()) return false;
  // Dots are left out of the limit of 255, so "a.bc" counts as 3.
  if (text.size() - static_cast<size_t>(std::count(text.begin(), text.end(), '.')) > 255) {
    return false;
  }
  return !IsIP(text) && Matches(text, DnsNamePattern());
}

}  // namespace

bool EmailCheck(std::string_view text) {
  return text.size() <= 128 && Matches(text, EmailCheckPattern());
}

bool CheckEmail(std::string_view text) {
  return text.size() >= 3 && Matches(text, CheckEmailPattern());
}

bool IsValidDomain(std::string_view text) { return Matches(text, DomainPattern()); }

std::string ParseDomainToDN(std::string_view domain) {
  std::string out;
  for (auto label : utils::SplitAll(domain, ".")) {
    if (!out.empty()) out += ",";
    out += "dc=";
    out += label;
  }
  return out;
}

Result<std::vector<std::string>> ParseDomainsToDNs(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) {
    std::string domain(utils::TrimSpace(d));
    if (domain.empty()) continue;
    // One bad entry fails the whole call, and the DNs gathered so far are dropped.
    if (!IsDNSName(domain)) return Failf("invalid domain: {}", domain);
    out.push_back(ParseDomainToDN(domain));
  }
  return out;
}

// Pieces are trimmed before the prefix test, so "cn=a, ou=x,OU=y,ou=z" gives "x" and "z".
std::vector<std::string> ParseOuNameInDN(std::string_view dn) {
  std::vector<std::string> out;
  for (auto piece : utils::SplitAll(dn, ",")) {
    auto p = utils::TrimSpace(piece);
    if (p.starts_with("ou=")) out.emplace_back(p.substr(3));
  }
  return out;
}

}  // namespace tavix::helper
