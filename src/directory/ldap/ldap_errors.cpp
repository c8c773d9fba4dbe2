// How LDAP errors leave the directory connectors: refused binds become coded
// errors, and everything else keeps only its result code.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "directory/ldap/ldap_conn.h"
#include "lib/errors/errs.h"
#include "lib/ldap/error.h"

namespace tavix::directory {
namespace {

// `text` is looked for as a substring, so whatever the server writes around it does not matter.
struct SubCode {
  const char* text;
  const char* code;
};

// Active Directory's reasons for refusing a bind, in the order they are tried.
constexpr SubCode kSubCodes[] = {
    {"AcceptSecurityContext error, data 773", "CODE_DIRECTORY_INVALID_CREDENTIALS_MUST_CHANDE_PWD"},
    {"AcceptSecurityContext error, data 775", "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_LOCKED"},
    {"AcceptSecurityContext error, data 701", "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_EXPIRED"},
    {"AcceptSecurityContext error, data 533",
     "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_DISABLED"},
    {"AcceptSecurityContext error, data 532", "CODE_DIRECTORY_INVALID_CREDENTIALS_PWD_EXPIRED"},
    {"AcceptSecurityContext error, data 530", "CODE_DIRECTORY_INVALID_CREDENTIALS_NOT_ALLOW_LOGIN"},
};
// The general code, kept when the server sent no response or its text names none of the sub-codes
// above. FailureCause tests for it before it looks at the refinements.
constexpr const char* kInvalidCredentials = "CODE_DIRECTORY_INVALID_CREDENTIALS";

// The refinements of a refused bind in plain words.
constexpr std::pair<const char*, const char*> kRefusalWords[] = {
    {"CODE_DIRECTORY_INVALID_CREDENTIALS_MUST_CHANDE_PWD", "the password must be changed"},
    {"CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_LOCKED", "the account is locked"},
    {"CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_EXPIRED", "the account has expired"},
    {"CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_DISABLED", "the account is disabled"},
    {"CODE_DIRECTORY_INVALID_CREDENTIALS_PWD_EXPIRED", "the password has expired"},
    {"CODE_DIRECTORY_INVALID_CREDENTIALS_NOT_ALLOW_LOGIN", "log-on is not allowed at this time"},
};

// A server's refusal in plain words.
std::string ResultWords(int code) {
  // Codes with a known remedy get their own sentence; the rest show the number and its name, so
  // that an administrator can look them up.
  switch (code) {
    case ldap::kInvalidCredentials:
      return "invalid credentials (bind DN or password)";
    case 13:
      return "the server requires TLS (LDAP result 13, confidentiality required): turn SSL on";
    case 8:
      return "the server requires a stronger authentication (LDAP result 8, strong auth "
             "required)";
    case ldap::kErrorEmptyPassword:
      return "no password given";
    default:
      return fmt::format("LDAP result {} ({})", code, ldap::ResultCodeName(code));
  }
}

std::string ErrorJson(const ldap::LdapErrorNode& e) {
  nlohmann::json j = {
      {"ResultCode", e.code()}, {"MatchedDN", e.matched_dn()}, {"Err", e.cause().Text()}};
  // Server text may hold bytes that are not valid UTF-8. With its default handler dump would throw
  // on them; `replace` puts a substitute character there, so logging cannot break the bind's error
  // path.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text values of the response: its matched DN, then its diagnostic
// message.
std::vector<std::string> GetChildrenErrorValues(const ldap::LdapErrorNode& e) {
  return {e.matched_dn(), e.diagnostic()};
}

}  // namespace

// Turns a refused bind into a coded error and hands back everything else untouched, including
// errors without an LDAP node. A diagnostic containing "AcceptSecurityContext error, data 775"
// becomes CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_LOCKED, which FailureCause words as "invalid
// credentials: the account is locked".
Error ParseKnownCodeError(const log::LoggerPtr& logger, const Error& err) {
  auto node = ldap::FindError(err);
  if (node == nullptr || node->code() != ldap::kInvalidCredentials) return err;
  // The level is checked first so that the JSON is not built when debug logging is off.
  if (logger->Enabled(log::Level::kDebug)) {
    logger->Debugf("bind failed invalid ldap credentials: {}", ErrorJson(*node));
  }
  const char* code = kInvalidCredentials;
  if (node->has_response()) {
    auto values = GetChildrenErrorValues(*node);
    if (logger->Enabled(log::Level::kDebug)) {
      logger->Debugf(
          "bind failed invalid ldap credentials: {}",
          nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    bool found = false;
    // The matched DN is searched before the diagnostic message, and the first hit wins. The flag
    // is needed because the inner break leaves just the loop over sub-codes.
    for (const auto& value : values) {
      for (const auto& sub : kSubCodes) {
        if (value.find(sub.text) != std::string::npos) {
          code = sub.code;
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  // The new error is built from the code and a fixed message and does not wrap `err`, so the
  // server's text does not travel with it.
  return errs::NewErrorByMsg(code, "invalid ldap credentials");
}

// Logs the error as it came, then returns a new one with the result code, a fixed message and the
// client's reason. The log entry must come first, because the matched DN and diagnostic text are
// gone from what callers receive.
Error DesensitizationLdapError(const log::LoggerPtr& logger, const Error& err) {
  auto node = ldap::FindError(err);
  if (node == nullptr) return err;
  logger->Warnf("desensitizationLdapError {}", err);
  // The plain words are the client's own, never the server's text.
  return ldap::NewError(node->code(), "ldap error", node->reason());
}

std::string FailureCause(const Error& err) {
  // Coded errors come first because a refused bind has lost its LDAP node by now. A code that is
  // neither the general one nor a refinement falls through to the LDAP error below.
  if (auto coded = errs::FindCoded(err)) {
    std::string code = coded->GetErrorCode();
    if (code == kInvalidCredentials) return ResultWords(ldap::kInvalidCredentials);
    for (const auto& [refined, words] : kRefusalWords) {
      if (code == refined) return fmt::format("invalid credentials: {}", words);
    }
  }
  auto node = ldap::FindError(err);
  // With no LDAP error inside, such as a certificate that failed to load, the error's own text is
  // the best explanation there is.
  if (node == nullptr) return err.Text();
  // The client's reason is preferred where there is one; the result code is put into words
  // otherwise.
  if (!node->reason().empty()) return node->reason();
  return ResultWords(node->code());
}

Error Explained(errs::Error coded, std::string_view message, std::string_view words) {
  // For example, "dial failed" and "connection refused" give the reason "dial failed: connection
  // refused".
  coded.SetErrorReason(fmt::format("{}: {}", message, words));
  return coded;
}

}  // namespace tavix::directory
