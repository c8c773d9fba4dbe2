// LDAP errors: a result code (RFC 4511, or one of the client's own codes
// 200 and 206), a cause and, for answers of a server, the matched DN and the
// diagnostic message of the response.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::ldap {

inline constexpr int kSuccess = 0;
inline constexpr int kSizeLimitExceeded = 4;
inline constexpr int kNoSuchObject = 32;
inline constexpr int kInvalidCredentials = 49;
// Found on the client's side: the connection failed to open, broke, was
// closed, or a response did not arrive in time.
inline constexpr int kErrorNetwork = 200;
// An empty password, refused before anything was sent.
inline constexpr int kErrorEmptyPassword = 206;

// The standard name of a result code ("No Such Object"); "Unknown" otherwise.
std::string_view ResultCodeName(int code);

class LdapErrorNode : public ErrorNode {
 public:
  LdapErrorNode(int code, Error cause, std::optional<std::string> matched_dn,
                std::optional<std::string> diagnostic);
  // "LDAP Result Code %d %q: %s" with the code, its name and the cause's text.
  std::string Text() const override;
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_.node_ptr(); }

  int code() const { return code_; }
  const Error& cause() const { return cause_; }
  // Present for the answer of a server (the response was received).
  bool has_response() const { return matched_dn_.has_value(); }
  const std::string& matched_dn() const;
  const std::string& diagnostic() const;
  // For a failure found on the client's side, what went wrong in plain words
  // for the administrator who gave the address ("connection refused by
  // ldap://host:389"); empty when not known. Not part of Text(), so it
  // survives the stripping of an error down to its code.
  const std::string& reason() const { return reason_; }
  void set_reason(std::string reason) { reason_ = std::move(reason); }

 private:
  int code_;
  Error cause_;
  std::optional<std::string> matched_dn_;
  std::optional<std::string> diagnostic_;
  std::string reason_;
};

// An error found on the client's side, with `text` as its cause and
// `reason` as its plain words.
Error NewError(int code, std::string_view text, std::string reason = "");
// A server's answer: the cause is the diagnostic message.
Error NewServerError(int code, std::string matched_dn, std::string diagnostic);

// The first LDAP error along the chain, or null.
std::shared_ptr<const LdapErrorNode> FindError(const Error& err);
// Whether the chain holds an LDAP error with that result code.
bool IsResultCode(const Error& err, int code);
// The plain words of the first LDAP error along the chain; empty when none.
std::string ReasonOf(const Error& err);

}  // namespace tavix::ldap
