// Which scopes a user has on the user platform. Nothing is kept: every call
// asks the platform of the current environment type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/strategy/strategy_manager.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::auth {

class AuthService {
 public:
  virtual ~AuthService() = default;
  // The user's scopes as the platform lists them; an empty list when the
  // platform has no record of the user. A failure of the platform is a
  // coded error ("CODE_DIRECTORY_ERROR" unless the cause carries a code).
  virtual Result<std::vector<std::string>> FetchUserScopes(const std::string& user_id) = 0;
  // The same from the platform of the environment type `env` ("vqs" or
  // "qrv"), but none when that platform has no record of the user, so that
  // a caller can ask another platform.
  virtual Result<std::optional<std::vector<std::string>>> FetchUserScopesIn(
      const std::string& user_id, const std::string& env) = 0;
};

std::shared_ptr<AuthService> NewAuthService(
    log::LoggerPtr logger, std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager);

}  // namespace tavix::auth
