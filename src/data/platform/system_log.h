// The system-log event published to the user platform.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/schema.h"
#include "lib/clock/clock.h"

namespace tavix::model {

// Who or what an event is about.
struct Entity {
  std::string Type;
  std::string ID;
  std::string DisplayName;
  std::string AlternateId;
  std::string AlternateName;
  std::string CompanyId;

  // The display name followed by the type in brackets: "LDAP(ldap)".
  std::string String() const;

  bool operator==(const Entity&) const = default;
  TAVIX_API_RECORD(Entity, TAVIX_FIELD(Type, "type"), TAVIX_FIELD(ID, "id"),
                   TAVIX_FIELD(DisplayName, "display_name"),
                   TAVIX_FIELD(AlternateId, "alternate_id"),
                   TAVIX_FIELD(AlternateName, "alternate_name"),
                   TAVIX_FIELD(CompanyId, "company_id"));
};

struct Event {
  std::string Type;
  std::string DisplayMessage;
  std::string Result;
  std::string Reason;
  int64_t Published = 0;

  bool operator==(const Event&) const = default;
  TAVIX_API_RECORD(Event, TAVIX_FIELD(Type, "type"), TAVIX_FIELD(DisplayMessage, "display_message"),
                   TAVIX_FIELD(Result, "result"), TAVIX_FIELD(Reason, "reason"),
                   TAVIX_FIELD(Published, "published"));
};

struct Authentication {
  std::string CredentialProvider;
  std::string Issuer;

  bool operator==(const Authentication&) const = default;
  TAVIX_API_RECORD(Authentication, TAVIX_FIELD(CredentialProvider, "credential_provider"),
                   TAVIX_FIELD(Issuer, "issuer"));
};

struct SystemLog {
  models::Ref<Entity> Actor;
  models::Ref<model::Event> Event;
  models::Ref<model::Authentication> Authentication;
  models::List<Entity> Target;
  std::string Timestamp;  // see Timestamp()
  std::string Tag;

  // For log lines: the tag, the actor, the event's message and each target,
  // each followed by ", ".
  std::string String() const;

  bool operator==(const SystemLog&) const = default;
  TAVIX_API_RECORD(SystemLog, TAVIX_FIELD(Actor, "actor"), TAVIX_FIELD(Event, "event"),
                   TAVIX_FIELD(Authentication, "authentication"), TAVIX_FIELD(Target, "target"),
                   TAVIX_FIELD(Timestamp, "timestamp"), TAVIX_FIELD(Tag, "tag"));
};

// The clock's time in the local time zone as RFC 3339 with whole seconds and
// the zone as "Z" or an offset: 2024-05-01T08:30:00+02:00.
std::string Timestamp(const clock::Clock& clock);

}  // namespace tavix::model
