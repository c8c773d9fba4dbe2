#include "http/auth/auth_service.h"

#include "lib/errors/errs.h"

namespace tavix::auth {
namespace {

class authService final : public AuthService {
 public:
  authService(log::LoggerPtr logger, std::shared_ptr<gateway::ServiceStrategyManager> manager)
      : logger_(std::move(logger)), strategy_manager_(std::move(manager)) {}

  Result<std::vector<std::string>> FetchUserScopes(const std::string& user_id) override {
    return ScopesOf(strategy_manager_->Strategy().GetUserByID(user_id));
  }

  Result<std::vector<std::string>> FetchUserScopesIn(const std::string& user_id,
                                                     const std::string& env) override {
    auto strategy = strategy_manager_->GetStrategyOf(env);
    if (!strategy) return Fail(errs::NewError(errs::kCodeError, strategy.error()));
    return ScopesOf((*strategy)->GetUserByID(user_id));
  }

 private:
  static Result<std::vector<std::string>> ScopesOf(const gateway::Maybe<model::User>& user) {
    if (!user) return Fail(errs::NewError(errs::kCodeError, user.error()));
    // No record: no scopes, so that every scoped operation is refused.
    if (!*user || !(*user)->Scopes) return std::vector<std::string>{};
    return *(*user)->Scopes;
  }

  log::LoggerPtr logger_;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager_;
};

}  // namespace

std::shared_ptr<AuthService> NewAuthService(
    log::LoggerPtr logger, std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager) {
  return std::make_shared<authService>(std::move(logger), std::move(strategy_manager));
}

}  // namespace tavix::auth
