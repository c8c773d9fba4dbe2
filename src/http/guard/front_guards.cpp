/*
 * Builds three guards on one clock, resolved here once, so that their windows and blocks run on
 * the same time source. Each guard has a table of its own, so an address blocked after failed SCIM
 * token checks can still try a delegated log-in.
 */
#include "http/guard/front_guards.h"

#include <chrono>

namespace tavix::guard {

namespace {

constexpr int kSignOnLimit = 500;
constexpr int kScimLimit = 1000;
constexpr auto kLimitWindow = kIdpLimitWindow;
constexpr int kMaxAuthFailures = 5;
constexpr auto kFailureWindow = std::chrono::minutes(5);
constexpr auto kBlockFor = std::chrono::minutes(15);

}  // namespace

FrontGuards NewFrontGuards(clock::ClockPtr clock) {
  clock = clock::OrSystem(std::move(clock));
  FrontGuards g;
  g.idp_requests = std::make_shared<IDPRequestLimiter>(
      std::make_shared<IPRateLimiter>(kSignOnLimit, kLimitWindow, clock),
      std::make_shared<IPRateLimiter>(kScimLimit, kLimitWindow, clock));
  g.scim_auth =
      std::make_shared<IPFailureGuard>(kMaxAuthFailures, kFailureWindow, kBlockFor, clock);
  g.delegated_login =
      std::make_shared<IPFailureGuard>(kMaxAuthFailures, kFailureWindow, kBlockFor, clock);
  return g;
}

}  // namespace tavix::guard
