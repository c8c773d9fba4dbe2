// `Closer`: something that closes once and reports its first error, with
// subscriptions to both through an in-process event bus ("close", "error").
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "lib/closer/event_bus.h"
#include "lib/errors/error.h"

namespace tavix::closer {

using ErrorCallback = std::function<void(const Error&)>;
using CloseCallback = std::function<void()>;
using CloseHandler = std::function<Status()>;
// Takes a subscription away again; safe to call more than once.
using Remover = std::function<void()>;

// The error users of a closer answer when asked to work after closing.
const Error& ErrClosed();

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
  virtual bool IsClosed() const = 0;
  // The callback runs once, on a task of its own, when the closer closes.
  virtual Remover OnClose(CloseCallback callback) = 0;
  // The callback runs once, on a task of its own, with the first reported error.
  virtual Remover OnError(ErrorCallback callback) = 0;
  virtual void SetCloseCallback(CloseCallback callback) = 0;
  virtual void SetErrorCallback(ErrorCallback callback) = 0;
};

// The closer that components embed. Subscriptions made on other closers hold
// this one weakly, so either side may go first.
class CloserImpl : public Closer {
 public:
  CloserImpl();
  ~CloserImpl() override;

  void SetCloseHandler(CloseHandler handler);
  void SetCloseCallback(CloseCallback callback) override;
  void SetErrorCallback(ErrorCallback callback) override;

  // The first call runs the close handler (its error is the result), then the
  // close callback, then publishes "close"; later calls return success.
  Status Close() override;
  bool IsClosed() const override;
  // Only the first call counts, and only when not closed: the error callback,
  // then "error" on the bus.
  void Report(const Error& err);

  Remover OnClose(CloseCallback callback) override;
  Remover OnError(ErrorCallback callback) override;

  // For each value that is a closer (a shared pointer to one): its errors are
  // reported on this closer too, until it closes.
  template <typename... Ts>
  void ListenErrorOf(const Ts&... values) {
    (ListenErrorOfOne(AsCloser(values)), ...);
  }
  // For each value that is a closer: closing this one closes that one; the
  // link goes when that one closes first.
  template <typename... Ts>
  void BindClose(const Ts&... values) {
    (BindCloseOne(AsCloser(values)), ...);
  }
  template <typename... Ts>
  void Bind(const Ts&... values) {
    ListenErrorOf(values...);
    BindClose(values...);
  }

  // Subscribes `handler` to `topic` of `bus` for every delivery (each on a
  // task of its own) until this closer closes.
  void SubscribeAsync(const std::shared_ptr<EventBus>& bus, std::string_view topic,
                      EventHandler handler);

  // This closer's own bus, made on first use.
  std::shared_ptr<EventBus> Bus();

 private:
  struct Core;

  template <typename T>
  static std::shared_ptr<Closer> AsCloser(const T& value) {
    if constexpr (requires {
                    typename T::element_type;
                    value.get();
                  }) {
      using E = typename T::element_type;
      if constexpr (std::is_base_of_v<Closer, E>) {
        return std::static_pointer_cast<Closer>(value);
      } else if constexpr (std::is_polymorphic_v<E>) {
        return std::dynamic_pointer_cast<Closer>(value);
      }
    }
    return nullptr;
  }
  void ListenErrorOfOne(const std::shared_ptr<Closer>& other);
  void BindCloseOne(const std::shared_ptr<Closer>& other);

  std::shared_ptr<Core> core_;
};

}  // namespace tavix::closer
