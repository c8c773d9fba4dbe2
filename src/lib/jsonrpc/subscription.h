// Subscriptions: a stream of notifications one side of a connection sends
// the other after a "<namespace>_subscribe" call. The serving end creates a
// Subscription through the Notifier of the call; the subscribing end gets a
// ClientSubscription that forwards each notification's result, decoded, into
// the caller's queue.
#pragma once

#include <any>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/signal.h"

namespace tavix::jsonrpc {

class JsonRpcClient;

// A subscription id: "0x" and up to 32 lower-case hex digits.
using ID = std::string;
using IDGenerator = std::function<ID()>;

// "0x" and the bytes in hex without leading zero digits ("0x0" for zeros).
ID EncodeID(const std::array<uint8_t, 16>& bytes);
// A generator seeded once from the system's cryptographic random source (the
// current time's nanoseconds when that read fails); each id draws 16 bytes
// under the generator's own lock.
IDGenerator NewRandomIDGenerator();

// Most results a client subscription holds for a caller that has not taken
// them; one more ends the subscription.
inline constexpr size_t kMaxClientSubscriptionBuffer = 20000;

// A queue of errors with room for one, closed at most once. Readers see a
// pushed error first (it may be "no error": a clean end), then the close.
class ErrQueue {
 public:
  struct Item {
    bool closed = false;  // true: the queue was closed, `err` is empty
    std::optional<Error> err;
  };
  // False when the queue is closed or already holds an error.
  bool Push(std::optional<Error> err);
  void Close();
  // The next item, or nothing when the deadline passed first.
  std::optional<Item> WaitUntil(std::chrono::steady_clock::time_point deadline);
  Item Wait();
  bool Closed() const;

 private:
  Item TakeLocked();  // with mu_ held and an item ready

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::optional<Error>> slot_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

// The serving end's subscription. Its error queue is closed when the peer
// unsubscribes, and gets the close error (then is closed) when the
// connection ends: a producer stops when it sees either.
class Subscription {
 public:
  Subscription(ID id, std::string ns) : id_(std::move(id)), namespace_(std::move(ns)) {}
  const ID& Id() const { return id_; }
  const std::string& Namespace() const { return namespace_; }
  ErrQueue& Err() { return err_; }
  // The JSON form: the id as a JSON string (the subscribe call's result).
  std::string MarshalJSON() const;

 private:
  const ID id_;
  const std::string namespace_;
  ErrQueue err_;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// Made by the handler for each subscribe call and given to the method through
// its context. Notifications produced before the call's answer was written
// are held and sent after it, in order.
class Notifier {
 public:
  Notifier(std::shared_ptr<JsonWriter> conn, IDGenerator idgen, std::string ns)
      : conn_(std::move(conn)), idgen_(std::move(idgen)), namespace_(std::move(ns)) {}

  // Once per notifier, during the subscribe call; misuse throws
  // std::logic_error (a fault the call contains).
  SubscriptionPtr CreateSubscription();
  // Encodes `value` as JSON and sends it, or holds it until activation. A
  // value that cannot be encoded is reported and nothing is sent. Defined in
  // subscription_queue.h.
  template <typename T>
  Status Notify(const ID& id, const T& value);
  // Notify with the value already encoded (or its encoding error).
  Status NotifyRaw(const ID& id, Result<std::string> encoded);
  // Fires when the connection closes.
  const Signal& Closed() const { return conn_->Closed(); }

  // Used by the handler once the subscribe call has returned.
  SubscriptionPtr TakeSubscription();
  Status Activate();

 private:
  Status Send(const Subscription& sub, const std::string& encoded);

  const std::shared_ptr<JsonWriter> conn_;
  const IDGenerator idgen_;
  const std::string namespace_;
  std::mutex mu_;
  SubscriptionPtr sub_;              // guarded by mu_
  std::vector<std::string> buffer_;  // guarded by mu_
  bool call_returned_ = false;       // guarded by mu_
  bool activated_ = false;           // guarded by mu_
};

// The notifier of a subscribe call, from the context the method was given.
std::shared_ptr<Notifier> NotifierFromContext(const Context& ctx);
Context WithNotifier(const Context& ctx, std::shared_ptr<Notifier> notifier);

// The caller's receiving queue as a client subscription sees it (see
// SubscriptionQueue in subscription_queue.h for the typed form).
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // A new value of the queue's element type filled from the JSON.
  virtual Result<std::any> Decode(std::string_view raw) const = 0;
  // Hands `value` over when the queue can take it now; true when taken.
  virtual bool TryPut(std::any& value) = 0;
  // `wake` runs (never under the queue's own lock) whenever the queue may
  // take a value it could not take before.
  virtual void SetWaker(std::function<void()> wake) = 0;
};

// The subscribing end. The handler delivers each raw result; the
// subscription's forwarding task decodes it and moves it on to the caller's
// queue, holding at most 20000 values the caller has not taken.
class ClientSubscription : public std::enable_shared_from_this<ClientSubscription> {
 public:
  ClientSubscription(std::weak_ptr<JsonRpcClient> client, std::string ns,
                     std::shared_ptr<ValueSink> channel);

  // Gives the reason the subscription ended ("no error" for a clean end);
  // closed only by Unsubscribe.
  ErrQueue& Err() { return err_; }
  // Ends the subscription and asks the peer to end it too (once).
  void Unsubscribe();
  const ID& SubID() const { return subid_; }

  // Used by the handler.
  void SetSubID(ID id) { subid_ = std::move(id); }
  // Waits until the forwarding task takes `raw` or the subscription ended.
  void Deliver(std::string raw);
  void Start();
  // Ends the subscription once: later calls do nothing and return at once.
  void QuitWithError(std::optional<Error> err, bool unsubscribe);

 private:
  struct Outcome {
    bool unsubscribe = false;
    std::optional<Error> err;
  };
  Outcome Forward();
  void RequestUnsubscribe();

  const std::weak_ptr<JsonRpcClient> client_;
  const std::string namespace_;
  const std::shared_ptr<ValueSink> channel_;
  ID subid_;  // set before the forwarding task starts

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> in_;  // guarded by mu_; the hand-over slot
  bool sink_ready_ = false;        // guarded by mu_; the caller's queue changed
  bool quit_ = false;              // guarded by mu_; set once, by QuitWithError
  std::once_flag err_once_;
  ErrQueue err_;
};

}  // namespace tavix::jsonrpc
