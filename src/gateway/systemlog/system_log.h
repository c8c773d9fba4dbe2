// System-log events: the builder a service composes one event with, and the
// publisher that sends it to the user platform through the strategy proxy.
// A lost event never fails the change it records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "data/platform/system_log.h"
#include "data/platform/users.h"
#include "gateway/strategy/strategy_manager.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::systemlog {

// The tag of every event of this service.
inline constexpr std::string_view kTagDirectory = "directory";

inline constexpr std::string_view kEventSetup = "identity.directory.setup";
inline constexpr std::string_view kEventManage = "identity.directory.manage";
inline constexpr std::string_view kEventConfigChange = "identity.directory.config.change";
inline constexpr std::string_view kEventConfigTest = "identity.directory.config.test";
inline constexpr std::string_view kEventRuleAdd = "identity.directory.rule.add";
inline constexpr std::string_view kEventRuleDelete = "identity.directory.rule.delete";
inline constexpr std::string_view kEventImportAuto = "identity.directory.import.auto";
inline constexpr std::string_view kEventConfirmNew = "identity.directory.confirm.new";
inline constexpr std::string_view kEventConfirmMerge = "identity.directory.confirm.merge";
inline constexpr std::string_view kEventConfirmMergeFailed =
    "identity.directory.confirm.merge.failed";
inline constexpr std::string_view kEventProvisionScheduled =
    "identity.directory.provision_settings.scheduled";

inline constexpr std::string_view kResultSuccess = "SUCCESS";
inline constexpr std::string_view kResultFailure = "FAILURE";

// {"type": "user", "id": unique id, "display_name": full name}.
model::Entity UserEntity(const model::User& user);
// {"type": "user", "id": id, "display_name": "unknown"}.
model::Entity PlaceholderUser(const std::string& id);

class SystemLog;

// Composes one event; used by one task and then dropped. Each step changes
// the event and answers the builder, so that steps chain.
class Builder {
 public:
  Builder& Tag(std::string tag);
  Builder& EventType(std::string type);
  Builder& EventMessage(std::string message);
  Builder& EventResult(std::string result);
  Builder& EventReason(std::string reason);
  // "SUCCESS" and no reason without an error; "FAILURE" and its text with one.
  Builder& EventResultByError(const std::optional<Error>& err);
  Builder& EventSuccess();
  // Sets the credential provider (the issuer stays as it is).
  Builder& Authentication(std::string credential_provider);
  // A copy of the entity without its company id.
  Builder& Actor(const model::Entity& entity);
  Builder& ActorUser(const model::User& user);
  // The user looked up by id; the placeholder when the look-up fails, finds
  // nobody or the id is empty (then without a look-up).
  Builder& ActorUserByID(const std::string& id);
  // {"type": "service", "display_name": "Tavix OS"}.
  Builder& ActorQrvService();
  Builder& Target(const model::Entity& entity);
  Builder& TargetUser(const model::User& user);
  Builder& TargetUserByID(const std::string& id);

  // The event as it stands; nothing is sent.
  model::SystemLog Build() const;
  // Sends the event through the publisher, if the builder has one; the
  // outcome is logged by the publisher and not reported.
  void Post();

 private:
  friend Builder NewBuilder(const clock::ClockPtr& clock);
  friend class systemLogImpl;
  Builder() = default;

  model::Entity LookUpUser(const std::string& id) const;

  model::SystemLog data_;
  SystemLog* svc_ = nullptr;
  gateway::ServiceStrategyManager* strategy_manager_ = nullptr;
};

// A builder whose event has this moment's timestamp, the result "SUCCESS"
// and nothing else; it has no publisher.
Builder NewBuilder(const clock::ClockPtr& clock = nullptr);

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Sends the event to the current user platform; a failure is logged and
  // returned.
  virtual Status Publish(const Context& ctx, const model::SystemLog& event) = 0;
  // A new builder that posts through this publisher.
  virtual Builder ToBuilder() = 0;
};

// The publisher must outlive the builders it makes; the start-up wiring
// keeps the one instance for the life of the process.
std::unique_ptr<SystemLog> NewSystemLogImpl(
    log::LoggerPtr logger, std::shared_ptr<gateway::ServiceStrategyManager> manager,
    clock::ClockPtr clock = nullptr);

}  // namespace tavix::systemlog
