// An in-process publish/subscribe bus. Topics are texts; a delivery carries
// one value (empty for a topic published without arguments).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavix::closer {

using EventHandler = std::function<void(const std::any& arg)>;

class EventBus {
 public:
  using SubscriptionId = uint64_t;

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Runs `handler` on the publisher's task for every delivery.
  SubscriptionId Subscribe(std::string_view topic, EventHandler handler);
  // Runs `handler` on a task of its own for every delivery; deliveries are not
  // serialised.
  SubscriptionId SubscribeAsync(std::string_view topic, EventHandler handler);
  // Runs `handler` once, on a task of its own, for the next delivery only.
  SubscriptionId SubscribeOnceAsync(std::string_view topic, EventHandler handler);
  // Removes a subscription; removing one that is gone does nothing.
  void Unsubscribe(std::string_view topic, SubscriptionId id);
  bool HasSubscribers(std::string_view topic) const;

  void Publish(std::string_view topic, const std::any& arg = {});

  // Waits until every asynchronous delivery started so far has finished.
  void WaitAsync();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavix::closer
