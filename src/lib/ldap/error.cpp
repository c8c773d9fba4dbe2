/*
 * Builds and queries the LDAP errors that travel inside the general Error chain. NewError makes a
 * node for a failure on the client's side, with a reason and no response fields; NewServerError
 * makes one from a server's answer, with matched DN and diagnostic set. The query functions go
 * through FindError, so they see only the first LDAP node of a chain.
 */
#include "lib/ldap/error.h"

#include <fmt/format.h>

#include <map>

#include "lib/strings/quote.h"

namespace tavix::ldap {

// The views point at string literals and stay valid for the whole run. Codes missing from the
// table, such as 9 or 15, give "Unknown".
std::string_view ResultCodeName(int code) {
  static const std::map<int, std::string_view> names = {
      {0, "Success"},
      {1, "Operations Error"},
      {2, "Protocol Error"},
      {3, "Time Limit Exceeded"},
      {4, "Size Limit Exceeded"},
      {5, "Compare False"},
      {6, "Compare True"},
      {7, "Auth Method Not Supported"},
      {8, "Strong Auth Required"},
      {10, "Referral"},
      {11, "Admin Limit Exceeded"},
      {12, "Unavailable Critical Extension"},
      {13, "Confidentiality Required"},
      {14, "SASL Bind In Progress"},
      {16, "No Such Attribute"},
      {17, "Undefined Attribute Type"},
      {18, "Inappropriate Matching"},
      {19, "Constraint Violation"},
      {20, "Attribute Or Value Exists"},
      {21, "Invalid Attribute Syntax"},
      {32, "No Such Object"},
      {33, "Alias Problem"},
      {34, "Invalid DN Syntax"},
      {36, "Alias Dereferencing Problem"},
      {48, "Inappropriate Authentication"},
      {49, "Invalid Credentials"},
      {50, "Insufficient Access Rights"},
      {51, "Busy"},
      {52, "Unavailable"},
      {53, "Unwilling To Perform"},
      {54, "Loop Detect"},
      {64, "Naming Violation"},
      {65, "Object Class Violation"},
      {66, "Not Allowed On Non Leaf"},
      {67, "Not Allowed On RDN"},
      {68, "Entry Already Exists"},
      {69, "Object Class Modifications Prohibited"},
      {71, "Affects Multiple DSAs"},
      {80, "Other"},
      {kErrorNetwork, "Network Error"},
      {kErrorEmptyPassword, "Empty Password Not Allowed"},
  };
  auto it = names.find(code);
  return it == names.end() ? std::string_view("Unknown") : it->second;
}

LdapErrorNode::LdapErrorNode(int code, Error cause, std::optional<std::string> matched_dn,
                             std::optional<std::string> diagnostic)
    : code_(code),
      cause_(std::move(cause)),
      matched_dn_(std::move(matched_dn)),
      diagnostic_(std::move(diagnostic)) {}

// For code 32 with the cause "gone" this gives: LDAP Result Code 32 "No Such Object": gone. The
// reason is left out.
std::string LdapErrorNode::Text() const {
  return fmt::format("LDAP Result Code {} {}: {}", code_, strings::Quote(ResultCodeName(code_)),
                     cause_.Text());
}

// Returns a reference, so an absent value needs a static empty string to refer to. Absent and
// empty look alike here; has_response() tells them apart.
const std::string& LdapErrorNode::matched_dn() const {
  static const std::string empty;
  return matched_dn_ ? *matched_dn_ : empty;
}

const std::string& LdapErrorNode::diagnostic() const {
  static const std::string empty;
  return diagnostic_ ? *diagnostic_ : empty;
}

// Leaves the matched DN unset, which makes has_response() false.
Error NewError(int code, std::string_view text, std::string reason) {
  auto node = std::make_shared<LdapErrorNode>(code, Error::New(text), std::nullopt, std::nullopt);
  node->set_reason(std::move(reason));
  return Error(std::move(node));
}

Error NewServerError(int code, std::string matched_dn, std::string diagnostic) {
  // The cause must be built first, because `diagnostic` is moved into the node by the next
  // statement.
  Error cause = Error::New(diagnostic);
  return Error(std::make_shared<LdapErrorNode>(code, std::move(cause), std::move(matched_dn),
                                               std::move(diagnostic)));
}

std::shared_ptr<const LdapErrorNode> FindError(const Error& err) {
  return err.Find<LdapErrorNode>();
}

// A first LDAP node with an empty reason gives an empty result, even if a deeper one has words.
std::string ReasonOf(const Error& err) {
  auto node = FindError(err);
  return node != nullptr ? node->reason() : std::string();
}

// Compares the first LDAP node only: with code 1 wrapped around code 49, asking for 49 gives
// false. A chain without an LDAP node gives false for every code.
bool IsResultCode(const Error& err, int code) {
  auto node = FindError(err);
  return node != nullptr && node->code() == code;
}

}  // namespace tavix::ldap
