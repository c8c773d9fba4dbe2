/*
 * Composes system-log events step by step and hands them to the current user platform.
 * systemLogImpl makes a builder whose event already has a time and a success result; the chained
 * steps fill the builder's own record, and Post sends a copy back through Publish. Users named
 * only by id are looked up through the same strategy manager that publishes. A builder taken
 * straight from NewBuilder has neither publisher nor manager, so its Post does nothing and its
 * look-ups give the placeholder.
 */
#include "gateway/systemlog/system_log.h"

#include <nlohmann/json.hpp>

#include "data/apitypes/schema.h"

namespace tavix::systemlog {

model::Entity UserEntity(const model::User& user) {
  model::Entity e;
  e.Type = "user";
  e.ID = user.UserId;
  e.DisplayName = user.Name;
  return e;
}

model::Entity PlaceholderUser(const std::string& id) {
  model::Entity e;
  e.Type = "user";
  e.ID = id;
  e.DisplayName = "unknown";
  return e;
}

// Event and Target are created here because the steps dereference both without a test; without
// them EventType or Target would reach into an empty optional. A null clock means the system
// clock.
Builder NewBuilder(const clock::ClockPtr& clock) {
  Builder b;
  b.data_.Timestamp = model::Timestamp(clock ? *clock : *clock::SystemClock());
  model::Event event;
  event.Result = std::string(kResultSuccess);
  b.data_.Event = std::move(event);
  b.data_.Target.emplace();
  return b;
}

Builder& Builder::Tag(std::string tag) {
  data_.Tag = std::move(tag);
  return *this;
}
Builder& Builder::EventType(std::string type) {
  data_.Event->Type = std::move(type);
  return *this;
}
Builder& Builder::EventMessage(std::string message) {
  data_.Event->DisplayMessage = std::move(message);
  return *this;
}
Builder& Builder::EventResult(std::string result) {
  data_.Event->Result = std::move(result);
  return *this;
}
Builder& Builder::EventReason(std::string reason) {
  data_.Event->Reason = std::move(reason);
  return *this;
}
// Both fields are set in either case, so a later call wipes what an earlier one left: after a
// failure, EventSuccess gives "SUCCESS" and an empty reason.
Builder& Builder::EventResultByError(const std::optional<Error>& err) {
  if (err) {
    data_.Event->Result = std::string(kResultFailure);
    data_.Event->Reason = err->Text();
  } else {
    data_.Event->Result = std::string(kResultSuccess);
    data_.Event->Reason.clear();
  }
  return *this;
}
Builder& Builder::EventSuccess() { return EventResultByError(std::nullopt); }
Builder& Builder::Authentication(std::string credential_provider) {
  // Created only when absent, so that a second call changes the provider and keeps the rest of the
  // record.
  if (!data_.Authentication) data_.Authentication.emplace();
  data_.Authentication->CredentialProvider = std::move(credential_provider);
  return *this;
}
Builder& Builder::Actor(const model::Entity& entity) {
  model::Entity actor = entity;
  actor.CompanyId.clear();
  data_.Actor = std::move(actor);
  return *this;
}
Builder& Builder::ActorUser(const model::User& user) { return Actor(UserEntity(user)); }
Builder& Builder::ActorUserByID(const std::string& id) {
  data_.Actor = LookUpUser(id);
  return *this;
}
Builder& Builder::ActorQrvService() {
  model::Entity e;
  e.Type = "service";
  e.DisplayName = "Tavix OS";
  data_.Actor = std::move(e);
  return *this;
}
Builder& Builder::Target(const model::Entity& entity) {
  data_.Target->push_back(entity);
  return *this;
}
Builder& Builder::TargetUser(const model::User& user) { return Target(UserEntity(user)); }
Builder& Builder::TargetUserByID(const std::string& id) { return Target(LookUpUser(id)); }

// The result has two layers: the outer one is a failed call, the inner one a user who was not
// found. Both end in the placeholder, so an event can be composed even when the platform cannot
// name the user.
model::Entity Builder::LookUpUser(const std::string& id) const {
  if (id.empty() || strategy_manager_ == nullptr) return PlaceholderUser(id);
  auto user = strategy_manager_->Strategy().GetUserByID(id);
  if (!user || !*user) return PlaceholderUser(id);
  return UserEntity(**user);
}

model::SystemLog Builder::Build() const { return data_; }

void Builder::Post() {
  if (svc_ == nullptr) return;
  model::SystemLog event = data_;
  // NewBuilder's empty target list is dropped from the copy, so an event without targets is sent
  // without the list; Build still returns the empty one.
  if (event.Target && event.Target->empty()) event.Target.reset();
  (void)svc_->Publish(Context::Background(), event);
}

class systemLogImpl final : public SystemLog {
 public:
  systemLogImpl(log::LoggerPtr logger, std::shared_ptr<gateway::ServiceStrategyManager> manager,
                clock::ClockPtr clock)
      : log_(std::move(logger)), strategy_manager_(std::move(manager)), clock_(std::move(clock)) {}

  Status Publish(const Context& ctx, const model::SystemLog& event) override {
    if (log_->Enabled(log::Level::kDebug)) {
      // Indented one space per level, in the record's key order.
      auto text = models::EncodeJSON(event);
      // The ordered type keeps the order of the keys. Text that does not parse becomes a discarded
      // value instead of an exception, and the dump replaces invalid UTF-8 instead of throwing.
      std::string shown = text ? nlohmann::ordered_json::parse(*text, nullptr, false)
                                     .dump(1, ' ', false, nlohmann::json::error_handler_t::replace)
                               : text.error().Text();
      log_->Debugf("publish log: {}", shown);
    }
    auto st = strategy_manager_->Strategy().PublishLog(ctx, event);
    if (!st) log_->Warnf("publish log failed: {}", st.error().Text());
    return st;
  }

  Builder ToBuilder() override {
    Builder b = NewBuilder(clock_);
    b.svc_ = this;
    b.strategy_manager_ = strategy_manager_.get();
    return b;
  }

 private:
  const log::LoggerPtr log_;
  const std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager_;
  const clock::ClockPtr clock_;
};

std::unique_ptr<SystemLog> NewSystemLogImpl(
    log::LoggerPtr logger, std::shared_ptr<gateway::ServiceStrategyManager> manager,
    clock::ClockPtr clock) {
  return std::make_unique<systemLogImpl>(std::move(logger), std::move(manager), std::move(clock));
}

}  // namespace tavix::systemlog
