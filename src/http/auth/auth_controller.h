// The controller through which the HTTP front learns a caller's scopes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/auth/auth_service.h"

namespace tavix::auth {

// Passes both questions on to the shared AuthService and returns its answers unchanged. It keeps
// no scopes of its own, and the difference between an empty list and none in FetchUserScopesIn
// reaches the caller. The service must not be null.
class AuthController {
 public:
  explicit AuthController(std::shared_ptr<AuthService> auth_service)
      : auth_service_(std::move(auth_service)) {}
  Result<std::vector<std::string>> FetchUserScopes(const std::string& user_id) {
    return auth_service_->FetchUserScopes(user_id);
  }
  Result<std::optional<std::vector<std::string>>> FetchUserScopesIn(const std::string& user_id,
                                                                    const std::string& env) {
    return auth_service_->FetchUserScopesIn(user_id, env);
  }

 private:
  std::shared_ptr<AuthService> auth_service_;
};

}  // namespace tavix::auth
