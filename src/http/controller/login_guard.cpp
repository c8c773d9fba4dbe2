#include "http/controller/login_guard.h"

#include <optional>
#include <string_view>
#include <utility>

#include "frame/helper/raise.h"
#include "lib/errors/errs.h"
#include "lib/ldap/error.h"

namespace tavix::controller {
namespace {

constexpr std::string_view kCodeInvalidCredentials = "CODE_DIRECTORY_INVALID_CREDENTIALS";

}  // namespace

bool IsRefusedLogin(const Error& err) {
  if (errs::IsCode(err, kCodeInvalidCredentials) ||
      errs::IsCode(err, "CODE_DIRECTORY_U_USER_DOES_NOT_EXIST")) {
    return true;
  }
  return ldap::IsResultCode(err, ldap::kInvalidCredentials) ||
         ldap::IsResultCode(err, ldap::kErrorEmptyPassword);
}

LoginGuard::LoginGuard(std::shared_ptr<guard::IPFailureGuard> guard,
                       std::vector<std::string> trusted_proxies)
    : guard_(std::move(guard)), trusted_proxies_(std::move(trusted_proxies)) {}

std::string LoginGuard::Address(const api::Request* request) const {
  if (request == nullptr) return "";
  std::optional<std::string_view> forwarded;
  if (const std::string* v = request->headers.Last("X-Forwarded-For")) forwarded = *v;
  return guard::ClientIP(request->peer_address, forwarded, trusted_proxies_);
}

void LoginGuard::CheckNotBlocked(const std::string& address) const {
  if (!guard_ || address.empty()) return;
  if (auto blocked = guard_->IsBlocked(address); !blocked) {
    helper::PanicCheckError(std::optional<Error>(blocked.error()), kCodeInvalidCredentials);
  }
}

void LoginGuard::Note(const std::string& address, const Error& err) const {
  if (guard_ && !address.empty() && IsRefusedLogin(err)) guard_->RecordFailure(address);
}

}  // namespace tavix::controller
