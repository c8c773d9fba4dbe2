// The ids of the assertions already consumed, each until the instant after
// which it can no longer sign anyone on: in memory, and, given a store, in
// the database, so that a restart forgets none.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "data/dao/consumed_assertion_dao.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/saml/service_provider.h"

namespace tavix::idp::saml {

class ReplayStore {
 public:
  // `store` may be null: the ids are then held in memory only.
  explicit ReplayStore(clock::ClockPtr clock = nullptr,
                       std::shared_ptr<dao::ConsumedAssertionDao> store = nullptr);

  // Under one lock: drops the entries whose instant has passed, refuses with
  // "assertion \"<id>\" already consumed" when an assertion of `info` is still
  // held, and otherwise records every assertion with a non-empty ID until its
  // Conditions' NotOnOrAfter (30 minutes from now without one). The memory
  // answers first; the store, asked next, holds the ids of earlier
  // processes. A store that cannot answer refuses the assertion.
  Status CheckAndRecord(const ::tavix::saml::AssertionInfo& info);

  // How many ids are held.
  size_t Size() const;

 private:
  const clock::ClockPtr clock_;
  const std::shared_ptr<dao::ConsumedAssertionDao> store_;
  mutable std::mutex mu_;
  std::map<std::string, clock::WallTime> seen_;  // guarded by mu_
};

}  // namespace tavix::idp::saml
