// Small pieces the SCIM resource handlers and the service share: attribute
// values as text, resource locations, log forms of bodies with secrets
// removed, and a lock per key.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/any.h"
#include "data/apitypes/scim.h"
#include "data/po/model.h"
#include "idp/scim/resource_handle.h"

namespace tavix::scim {

// A value as text: empty for nothing or null, a text itself, a number in its
// shortest decimal form without exponent, "true"/"false", anything else its
// compact JSON.
std::string AnyText(const models::Any& value);

// The entry of `map` under `key`, null when absent.
const models::Any& Entry(const models::Any::Object& map, std::string_view key);

// `prefix` and the id escaped as one path segment ("Users/" + id).
std::string ResourceLocation(std::string_view prefix, std::string_view id);

// The resource type a handler serves, its id being its name.
ScimResourceType ResourceTypeOf(std::string name, std::string description, std::string endpoint,
                                Schema schema);

// What every answer of a resource carries besides its attributes: its id and
// external id, the type's schema, and the meta (the type's name, the location
// under the type's endpoint, the stored row's creation and change times).
void SetResourceFrame(models::ResourceResponse& r, const ScimResourceType& type,
                      const std::string& id, const std::string& external_id,
                      const po::BaseModel& times);

// The compact JSON of a value for a log line, without any member whose name
// holds "password" in any letter case, at any depth.
std::string RedactedJson(const models::Any& value);
std::string RedactedJson(const models::Any::Object& map);
// A PATCH body for a log line: its members as above, and no operation whose
// path names a password.
std::string RedactedJson(const models::Patch& patch);

// A path-less add or replace whose value names attributes by path, as the
// common cloud client sends them ("name.givenName",
// `emails[type eq "work"].value`): each such member becomes an operation on
// that path, after the operation with the other members.
void ExpandPathKeys(std::vector<models::PatchOperation>& ops);

// Serialises the holders of one key; different keys do not wait for each
// other. Entries live while they are held or waited for.
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& owner_;
    std::string key_;
  };

  Guard Lock(std::string key) { return Guard(*this, std::move(key)); }

 private:
  struct Slot {
    bool held = false;
    int users = 0;  // holder and waiters
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot, std::less<>> slots_;  // guarded by mu_
};

}  // namespace tavix::scim
