// The per-address guards of the HTTP front, built once by the wiring and
// handed to their users: the limits of the sign-on and SCIM paths, the block
// after failed SCIM token checks and the block after failed delegated log-ins.
// Their sweepers stop when the last holder lets them go.
#pragma once

#include <chrono>
#include <memory>

#include "http/guard/limits.h"
#include "lib/clock/clock.h"

namespace tavix::guard {

// The window of the sign-on and SCIM limits: a caller refused by one is
// admitted again at the latest one window later.
inline constexpr auto kIdpLimitWindow = std::chrono::seconds(60);

struct FrontGuards {
  // Sign-on paths 500 and SCIM paths 1000 requests per address in 60 s.
  std::shared_ptr<IDPRequestLimiter> idp_requests;
  // 5 failures of an address within 5 minutes block it for 15 minutes.
  std::shared_ptr<IPFailureGuard> scim_auth;
  std::shared_ptr<IPFailureGuard> delegated_login;
};

FrontGuards NewFrontGuards(clock::ClockPtr clock = nullptr);

}  // namespace tavix::guard
