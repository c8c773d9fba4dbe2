// The ids of the assertions already consumed, each until the instant after
// which it can no longer sign anyone on. In memory only: a restart forgets.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/saml/service_provider.h"

namespace tavix::idp::saml {

class ReplayStore {
 public:
  explicit ReplayStore(clock::ClockPtr clock = nullptr);

  // Under one lock: drops the entries whose instant has passed, refuses with
  // "assertion \"<id>\" already consumed" when an assertion of `info` is still
  // held, and otherwise records every assertion with a non-empty ID until its
  // Conditions' NotOnOrAfter (30 minutes from now without one).
  Status CheckAndRecord(const ::tavix::saml::AssertionInfo& info);

  // How many ids are held.
  size_t Size() const;

 private:
  const clock::ClockPtr clock_;
  mutable std::mutex mu_;
  std::map<std::string, clock::WallTime> seen_;  // guarded by mu_
};

}  // namespace tavix::idp::saml
