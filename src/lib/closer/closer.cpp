/*
 * Gives a component a close signal and an error signal that each fire at most once, through direct
 * callbacks and through event bus topics. The state sits in a shared Core, and links between
 * closers hold weak pointers, so they do not keep each other alive. Close raises the closed flag
 * before it runs the handler, the callback and the "close" topic in that order; a first report
 * made after that is dropped.
 */
#include "lib/closer/closer.h"

#include <atomic>
#include <mutex>
#include <string>

#include "lib/utils/std_log.h"

namespace tavix::closer {

namespace {

// Copies the topic, since the view may not outlive the call, and holds the bus weakly, so a
// remover used after the bus is gone does nothing.
Remover Unsubscriber(const std::shared_ptr<EventBus>& bus, std::string_view topic,
                     EventBus::SubscriptionId id) {
  return [weak = std::weak_ptr<EventBus>(bus), topic = std::string(topic), id] {
    if (auto b = weak.lock()) b->Unsubscribe(topic, id);
  };
}

}  // namespace

const Error& ErrClosed() {
  static const Error e = Error::New("Closed");
  return e;
}

struct CloserImpl::Core {
  std::once_flag bus_once;
  std::shared_ptr<EventBus> bus;  // made once under bus_once
  std::mutex mu;                  // guards the three callbacks
  ErrorCallback error_callback;
  CloseCallback close_callback;
  CloseHandler close_handler;
  std::atomic<bool> closed{false};
  std::atomic<bool> reported{false};
  std::once_flag report_once;
  std::once_flag close_once;

  std::shared_ptr<EventBus> Bus() {
    std::call_once(bus_once, [this] { bus = std::make_shared<EventBus>(); });
    return bus;
  }

  Status Close() {
    Status result = Ok();
    // Concurrent callers wait here until the first is done. Only the call that runs the body gets
    // the handler's status; the others return Ok.
    std::call_once(close_once, [&] {
      closed.store(true);
      CloseHandler handler;
      CloseCallback callback;
      {
        // Callbacks are copied under the lock and run outside it, so they can call the setters
        // without deadlocking.
        std::lock_guard lock(mu);
        handler = close_handler;
        callback = close_callback;
      }
      if (handler) {
        result = handler();
      } else {
        utils::StdLog("did not SetCloseHandler, CloserImpl \n" + CaptureStack());
      }
      if (callback) callback();
      Bus()->Publish("close");
    });
    return result;
  }

  void Report(const Error& err) {
    std::call_once(report_once, [&] {
      // Returning here still uses up `report_once`, and `reported` stays false.
      if (closed.load()) return;
      reported.store(true);
      ErrorCallback callback;
      {
        std::lock_guard lock(mu);
        callback = error_callback;
      }
      if (callback) callback(err);
      Bus()->Publish("error", err);
    });
  }

  Remover SubscribeOnce(std::string_view topic, EventHandler handler) {
    auto b = Bus();
    return Unsubscriber(b, topic, b->SubscribeOnceAsync(topic, std::move(handler)));
  }
};

CloserImpl::CloserImpl() : core_(std::make_shared<Core>()) {}
CloserImpl::~CloserImpl() = default;

void CloserImpl::SetCloseHandler(CloseHandler handler) {
  std::lock_guard lock(core_->mu);
  core_->close_handler = std::move(handler);
}

void CloserImpl::SetCloseCallback(CloseCallback callback) {
  std::lock_guard lock(core_->mu);
  core_->close_callback = std::move(callback);
}

void CloserImpl::SetErrorCallback(ErrorCallback callback) {
  std::lock_guard lock(core_->mu);
  core_->error_callback = std::move(callback);
}

Status CloserImpl::Close() { return core_->Close(); }
bool CloserImpl::IsClosed() const { return core_->closed.load(); }
void CloserImpl::Report(const Error& err) { core_->Report(err); }
std::shared_ptr<EventBus> CloserImpl::Bus() { return core_->Bus(); }

Remover CloserImpl::OnClose(CloseCallback callback) {
  return core_->SubscribeOnce("close", [cb = std::move(callback)](const std::any&) { cb(); });
}

Remover CloserImpl::OnError(ErrorCallback callback) {
  return core_->SubscribeOnce("error", [cb = std::move(callback)](const std::any& arg) {
    // The pointer form of any_cast gives null for a payload that is not an Error, so such events
    // are ignored instead of throwing.
    if (const auto* err = std::any_cast<Error>(&arg)) cb(*err);
  });
}

void CloserImpl::ListenErrorOfOne(const std::shared_ptr<Closer>& other) {
  if (!other) return;
  Remover remove = other->OnError([weak = std::weak_ptr<Core>(core_)](const Error& err) {
    if (auto core = weak.lock()) core->Report(err);
  });
  // Once `other` closes, its error subscription is dropped.
  other->OnClose(remove);
}

void CloserImpl::BindCloseOne(const std::shared_ptr<Closer>& other) {
  if (!other) return;
  Remover remove = OnClose([weak = std::weak_ptr<Closer>(other)] {
    if (auto o = weak.lock()) (void)o->Close();
  });
  // If `other` closes first, this closer forgets it.
  other->OnClose(remove);
}

void CloserImpl::SubscribeAsync(const std::shared_ptr<EventBus>& bus, std::string_view topic,
                                EventHandler handler) {
  // Ties the subscription's life to this closer: closing it unsubscribes the handler from `bus`.
  OnClose(Unsubscriber(bus, topic, bus->SubscribeAsync(topic, std::move(handler))));
}

}  // namespace tavix::closer
