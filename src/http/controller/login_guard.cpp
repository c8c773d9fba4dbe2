/*
 * Limits refused log-ins per client address. A caller resolves the address with Address, asks
 * Blocked before the directory is tried, and hands a failure to Note, which counts it only if
 * IsRefusedLogin says the credentials were refused. Other errors leave the count unchanged.
 */
#include "http/controller/login_guard.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/errors/errs.h"
#include "lib/ldap/error.h"

namespace tavix::controller {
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

std::optional<std::string> LoginGuard::Blocked(const std::string& address) const {
  if (!guard_ || address.empty()) return std::nullopt;
  auto blocked = guard_->IsBlocked(address);
  // A success result means the address may go on; the error case carries the block's text.
  if (blocked) return std::nullopt;
  std::string text = blocked.error().Text();
  if (auto left = guard_->BlockLeft(address)) {
    // Rounded up, so 1.2 s left reads as 2 s and never as 0 while time remains.
    text += fmt::format(" ({} s left)", std::chrono::ceil<std::chrono::seconds>(*left).count());
  }
  return text;
}

void LoginGuard::Note(const std::string& address, const Error& err) const {
  if (guard_ && !address.empty() && IsRefusedLogin(err)) guard_->RecordFailure(address);
}

}  // namespace tavix::controller
