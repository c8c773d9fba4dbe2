// The block in front of the end users' delegated log-ins: an address whose
// log-ins were refused too often is refused before any directory call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "http/guard/limits.h"
#include "lib/errors/error.h"

namespace tavix::controller {

inline constexpr std::string_view kCodeInvalidCredentials = "CODE_DIRECTORY_INVALID_CREDENTIALS";

// Whether a failed log-in refused the caller's credentials (an unknown
// address, a wrong or empty password, a user outside the connected units),
// as opposed to a fault of the directory, the store or the settings.
bool IsRefusedLogin(const Error& err);

class LoginGuard {
 public:
  // Without a guard nothing is ever blocked or counted; nor is a request
  // without an address of its own (a trusted proxy's without
  // "X-Forwarded-For"), as with the request limiters.
  LoginGuard(std::shared_ptr<guard::IPFailureGuard> guard,
             std::vector<std::string> trusted_proxies);

  // The caller's address as the guard keys it (guard::ClientIP); "" without
  // a request.
  std::string Address(const api::Request* request) const;
  // While the address is blocked, the text that tells so and for how long:
  // the log-in is then answered with `kCodeInvalidCredentials`, the code of
  // any refused log-in, and this text as its message.
  std::optional<std::string> Blocked(const std::string& address) const;
  // Counts the failure against the address when it refused the credentials.
  void Note(const std::string& address, const Error& err) const;

 private:
  std::shared_ptr<guard::IPFailureGuard> guard_;
  std::vector<std::string> trusted_proxies_;
};

}  // namespace tavix::controller
