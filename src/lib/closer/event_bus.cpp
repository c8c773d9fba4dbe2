/*
 * Delivers published values to the handlers subscribed to a topic, on the publisher's thread or on
 * a detached thread per delivery. Publishing copies the matching subscriptions under the lock and
 * runs them after releasing it, so a handler may subscribe, unsubscribe or publish on the same bus
 * without deadlock. The state sits behind a shared pointer that asynchronous deliveries also hold.
 * Its count of running deliveries is raised by the publisher, lowered by the delivery thread and
 * watched by the waiting call.
 */
#include "lib/closer/event_bus.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/errors/error.h"
#include "lib/utils/std_log.h"

namespace tavix::closer {

struct Subscription {
  EventHandler handler;
  bool async = false;
  bool once = false;
};

struct EventBus::State {
  mutable std::mutex mu;
  SubscriptionId next_id = 1;  // guarded by mu
  std::map<std::string, std::map<SubscriptionId, Subscription>, std::less<>> topics;  // mu
  int running = 0;  // asynchronous deliveries in progress; guarded by mu
  std::condition_variable idle;

  SubscriptionId Add(std::string_view topic, Subscription sub) {
    std::lock_guard lock(mu);
    SubscriptionId id = next_id++;
    topics[std::string(topic)][id] = std::move(sub);
    return id;
  }

  // Called by the delivery thread once its handler is done, pairing with the increment in Publish;
  // a missed call would leave WaitAsync blocked.
  void Finish() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
};

namespace {

void RunHandler(const EventHandler& handler, const std::any& arg) {
  // A failing subscriber must not end the process or the publisher.
  try {
    handler(arg);
  } catch (const std::exception& e) {
    utils::StdLog(std::string("event handler failed: ") + e.what() + "\n" + CaptureStack());
  } catch (...) {
    utils::StdLog("event handler failed: unknown exception\n" + CaptureStack());
  }
}

}  // namespace

EventBus::EventBus() : state_(std::make_shared<State>()) {}
EventBus::~EventBus() = default;

EventBus::SubscriptionId EventBus::Subscribe(std::string_view topic, EventHandler handler) {
  return state_->Add(topic, Subscription{std::move(handler), false, false});
}

EventBus::SubscriptionId EventBus::SubscribeAsync(std::string_view topic, EventHandler handler) {
  return state_->Add(topic, Subscription{std::move(handler), true, false});
}

EventBus::SubscriptionId EventBus::SubscribeOnceAsync(std::string_view topic,
                                                      EventHandler handler) {
  return state_->Add(topic, Subscription{std::move(handler), true, true});
}

void EventBus::Unsubscribe(std::string_view topic, SubscriptionId id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->topics.find(topic);
  if (it == state_->topics.end()) return;
  it->second.erase(id);
  // Dropping an emptied topic keeps the map from collecting names that nobody listens to.
  if (it->second.empty()) state_->topics.erase(it);
}

bool EventBus::HasSubscribers(std::string_view topic) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->topics.find(topic);
  return it != state_->topics.end() && !it->second.empty();
}

void EventBus::Publish(std::string_view topic, const std::any& arg) {
  std::vector<Subscription> deliver;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->topics.find(topic);
    if (it == state_->topics.end()) return;
    for (auto sub = it->second.begin(); sub != it->second.end();) {
      deliver.push_back(sub->second);
      // Counted here, before the thread exists, so that a WaitAsync right after Publish already
      // sees this delivery.
      if (sub->second.async) ++state_->running;
      // Removing a once subscription under the same lock that copied it keeps two concurrent
      // publishers from both delivering it.
      sub = sub->second.once ? it->second.erase(sub) : std::next(sub);
    }
    if (it->second.empty()) state_->topics.erase(it);
  }
  for (auto& sub : deliver) {
    if (!sub.async) {
      RunHandler(sub.handler, arg);
      continue;
    }
    // The task holds the state so that it outlives the bus if need be.
    std::thread([state = state_, handler = std::move(sub.handler), arg] {
      RunHandler(handler, arg);
      state->Finish();
    }).detach();
  }
}

// Must not be called from an asynchronous handler: that handler's own delivery counts as running
// until it returns, so the count could not reach zero.
void EventBus::WaitAsync() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

}  // namespace tavix::closer
