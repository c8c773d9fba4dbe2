// How LDAP errors leave the directory connectors: refused binds become coded
// errors, and everything else keeps only its result code.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "directory/ldap/ldap_conn.h"
#include "lib/errors/errs.h"
#include "lib/ldap/error.h"

namespace tavix::directory {
namespace {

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
constexpr const char* kInvalidCredentials = "CODE_DIRECTORY_INVALID_CREDENTIALS";

std::string ErrorJson(const ldap::LdapErrorNode& e) {
  nlohmann::json j = {
      {"ResultCode", e.code()}, {"MatchedDN", e.matched_dn()}, {"Err", e.cause().Text()}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text values of the response: its matched DN, then its diagnostic
// message.
std::vector<std::string> GetChildrenErrorValues(const ldap::LdapErrorNode& e) {
  return {e.matched_dn(), e.diagnostic()};
}

}  // namespace

Error ParseKnownCodeError(const log::LoggerPtr& logger, const Error& err) {
  auto node = ldap::FindError(err);
  if (node == nullptr || node->code() != ldap::kInvalidCredentials) return err;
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
  return errs::NewErrorByMsg(code, "invalid ldap credentials");
}

Error DesensitizationLdapError(const log::LoggerPtr& logger, const Error& err) {
  auto node = ldap::FindError(err);
  if (node == nullptr) return err;
  logger->Warnf("desensitizationLdapError {}", err);
  return ldap::NewError(node->code(), "ldap error");
}

}  // namespace tavix::directory
