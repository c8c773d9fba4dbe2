#include "idp/saml/replay_store.h"

#include <fmt/format.h>

#include <vector>

#include "lib/saml/time.h"

namespace tavix::idp::saml {
namespace {

constexpr auto kDefaultHold = std::chrono::seconds(1800);

clock::WallTime AssertionExpiry(clock::WallTime now, const ::tavix::saml::AssertionEntry& a) {
  if (a.ConditionsNotOnOrAfter && !a.ConditionsNotOnOrAfter->empty()) {
    if (auto t = ::tavix::saml::ParsePlainInstant(*a.ConditionsNotOnOrAfter)) {
      return t->ToTimePoint();
    }
  }
  return now + kDefaultHold;
}

}  // namespace

ReplayStore::ReplayStore(clock::ClockPtr clock, std::shared_ptr<dao::ConsumedAssertionDao> store)
    : clock_(clock::OrSystem(std::move(clock))), store_(std::move(store)) {}

Status ReplayStore::CheckAndRecord(const ::tavix::saml::AssertionInfo& info) {
  std::lock_guard lock(mu_);
  const clock::WallTime now = clock_->Now();
  std::erase_if(seen_, [now](const auto& entry) { return entry.second < now; });
  for (const auto& a : info.Assertions) {
    if (a.ID.empty()) continue;
    auto it = seen_.find(a.ID);
    if (it != seen_.end() && now < it->second) {
      return Failf("assertion {:?} already consumed", a.ID);
    }
  }
  std::vector<dao::ConsumedAssertionDao::Entry> entries;
  for (const auto& a : info.Assertions) {
    if (!a.ID.empty()) entries.push_back({a.ID, AssertionExpiry(now, a)});
  }
  if (store_ && !entries.empty()) {
    auto held = store_->Consume(Context::Background(), now, entries);
    if (!held) return Failf("the consumed assertions cannot be read: {}", held.error());
    if (*held) return Failf("assertion {:?} already consumed", **held);
  }
  for (const auto& e : entries) seen_[e.id] = e.until;
  return Ok();
}

size_t ReplayStore::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace tavix::idp::saml
