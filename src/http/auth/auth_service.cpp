/*
 * Reads a user's scopes from the user platform on each call and keeps none of them. Both look-ups
 * fetch the user record, one from the current strategy and one from the strategy of a named
 * environment, and pass it through ScopesOf, which turns a platform failure into a coded error.
 */
#include "http/auth/auth_service.h"

#include "lib/errors/errs.h"

namespace tavix::auth {
namespace {

class authService final : public AuthService {
 public:
  authService(log::LoggerPtr logger, std::shared_ptr<gateway::ServiceStrategyManager> manager)
      : logger_(std::move(logger)), strategy_manager_(std::move(manager)) {}

  Result<std::vector<std::string>> FetchUserScopes(const std::string& user_id) override {
    auto scopes = ScopesOf(strategy_manager_->Strategy().GetUserByID(user_id));
    if (!scopes) return Fail(scopes.error());
    // No record: no scopes, so that every scoped operation is refused.
    return scopes->value_or(std::vector<std::string>{});
  }

  Result<std::optional<std::vector<std::string>>> FetchUserScopesIn(
      const std::string& user_id, const std::string& env) override {
    auto strategy = strategy_manager_->GetStrategyOf(env);
    if (!strategy) return Fail(errs::NewError(errs::kCodeError, strategy.error()));
    return ScopesOf((*strategy)->GetUserByID(user_id));
  }

 private:
  // None when the platform has no record of the user.
  static Result<std::optional<std::vector<std::string>>> ScopesOf(
      const gateway::Maybe<model::User>& user) {
    if (!user) return Fail(errs::NewError(errs::kCodeError, user.error()));
    if (!*user) return std::optional<std::vector<std::string>>();
    // A record without a scope list gives a present, empty list. An empty optional here would say
    // that the user is unknown, and a caller of FetchUserScopesIn might then go on to another
    // platform.
    if (!(*user)->Scopes) return std::optional<std::vector<std::string>>(std::in_place);
    return std::optional<std::vector<std::string>>(*(*user)->Scopes);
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
