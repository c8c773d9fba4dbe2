/*
 * Runs both ends of a subscription and makes the ids that name one. On the serving end a Notifier
 * creates the Subscription, buffers notifications until Activate, and from then on writes each one
 * directly to the connection. On the subscribing end Deliver passes raw results one at a time
 * through a slot to the thread begun by Start, where Forward decodes them, buffers them and offers
 * them to the caller's queue. Both a failure in Forward and a call to Unsubscribe end in
 * QuitWithError, whose first caller sets quit_ and wakes every waiter.
 */
#include "lib/jsonrpc/subscription.h"

#include <sys/random.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/message.h"
#include "lib/strings/hex.h"

namespace tavix::jsonrpc {
namespace {

// A signed varint (zig-zag, base 128) read from the kernel's random source.
std::optional<int64_t> ReadRandomVarint() {
  // Each byte gives its low 7 bits, lowest group first, and a byte below 0x80 is the last. Bytes
  // 0x85 0x01 give 5 + (1 << 7) = 133; it is odd, so the result is ~66 = -67.
  uint64_t ux = 0;
  for (int i = 0, shift = 0; i < 10; ++i, shift += 7) {
    uint8_t b = 0;
    if (::getrandom(&b, 1, 0) != 1) return std::nullopt;
    if (b < 0x80) {
      // The tenth byte is shifted by 63, which leaves room for a single bit.
      if (i == 9 && b > 1) return std::nullopt;  // overflows 64 bits
      ux |= static_cast<uint64_t>(b) << shift;
      auto x = static_cast<int64_t>(ux >> 1);
      if (ux & 1) x = ~x;
      return x;
    }
    ux |= static_cast<uint64_t>(b & 0x7f) << shift;
  }
  return std::nullopt;
}

const ContextKey<std::shared_ptr<Notifier>> kNotifierKey;

}  // namespace

ID EncodeID(const std::array<uint8_t, 16>& bytes) {
  const std::string digits = strings::LowerHex(bytes);
  // Zeros are dropped by digit, not by byte: bytes ending in 0a ff after zeros give "0xaff". With
  // no other digit than 0 the search finds nothing and a single "0" is used.
  size_t first = digits.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? std::string("0") : digits.substr(first));
}

IDGenerator NewRandomIDGenerator() {
  struct State {
    std::mutex mu;
    std::mt19937_64 rng;  // guarded by mu
  };
  auto seed = ReadRandomVarint();
  // Also reached when the bytes read form no valid varint, not just when the read fails.
  if (!seed) {
    seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  }
  auto state = std::make_shared<State>();
  state->rng.seed(static_cast<uint64_t>(*seed));
  // Copies of the returned function share one State through the pointer, so they continue a single
  // random sequence instead of repeating each other's ids.
  return [state] {
    std::array<uint8_t, 16> bytes;
    {
      std::lock_guard lock(state->mu);
      for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t v = state->rng();
        for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(v >> (8 * j));
      }
    }
    return EncodeID(bytes);
  };
}

// ---------------------------------------------------------------- ErrQueue

bool ErrQueue::Push(std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    // A pushed "no error" fills the slot as well, since only the outer optional is tested. The
    // first reason is kept until a reader takes it.
    if (closed_ || slot_) return false;
    slot_ = std::move(err);
  }
  cv_.notify_all();
  return true;
}

void ErrQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ErrQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<ErrQueue::Item> ErrQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return slot_.has_value() || closed_; })) {
    return std::nullopt;
  }
  return TakeLocked();
}

ErrQueue::Item ErrQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  return TakeLocked();
}

ErrQueue::Item ErrQueue::TakeLocked() {
  // A pending error goes out before the close and is removed by the reader that takes it; the
  // closed item is not used up, so each later reader gets it.
  if (slot_) {
    Item item{false, std::move(*slot_)};
    slot_.reset();
    return item;
  }
  return Item{true, std::nullopt};
}

// ---------------------------------------------------------------- serving end

std::string Subscription::MarshalJSON() const {
  std::string out;
  AppendQuoted(out, id_);
  return out;
}

SubscriptionPtr Notifier::CreateSubscription() {
  std::lock_guard lock(mu_);
  if (sub_) throw std::logic_error("can't create multiple subscriptions with Notifier");
  if (call_returned_) {
    throw std::logic_error("can't create subscription after subscribe call has returned");
  }
  sub_ = std::make_shared<Subscription>(idgen_(), namespace_);
  return sub_;
}

Status Notifier::NotifyRaw(const ID& id, Result<std::string> encoded) {
  if (!encoded) return Fail(encoded.error());
  std::lock_guard lock(mu_);
  if (!sub_) throw std::logic_error("can't Notify before subscription is created");
  if (sub_->Id() != id) throw std::logic_error("Notify with wrong ID");
  // The lock is held across the write, so notifications leave in the order in which callers
  // obtained it.
  if (activated_) return Send(*sub_, *encoded);
  buffer_.push_back(std::move(*encoded));
  return Ok();
}

SubscriptionPtr Notifier::TakeSubscription() {
  std::lock_guard lock(mu_);
  // From here on CreateSubscription throws. The result is null when the method created no
  // subscription.
  call_returned_ = true;
  return sub_;
}

Status Notifier::Activate() {
  // Holding the lock for the whole flush keeps a concurrent NotifyRaw from overtaking the held
  // values. A failed send returns before activated_ is set.
  std::lock_guard lock(mu_);
  for (const auto& data : buffer_) {
    if (auto s = Send(*sub_, data); !s) return s;
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  activated_ = true;
  return Ok();
}

Status Notifier::Send(const Subscription& sub, const std::string& encoded) {
  Message m;
  m.version = kVersion;
  m.method = namespace_ + "_subscription";
  // `encoded` is inserted as it is, so it must already be valid JSON: id 0x1a with value 5 gives
  // {"subscription":"0x1a","result":5}.
  m.params = "{\"subscription\":";
  AppendQuoted(m.params, sub.Id());
  m.params += ",\"result\":";
  m.params += encoded;
  m.params += '}';
  return conn_->WriteMessage(Context::Background(), m);
}

std::shared_ptr<Notifier> NotifierFromContext(const Context& ctx) {
  return ctx.Value(kNotifierKey).value_or(nullptr);
}

Context WithNotifier(const Context& ctx, std::shared_ptr<Notifier> notifier) {
  return ctx.WithValue(kNotifierKey, std::move(notifier));
}

// ---------------------------------------------------------------- subscribing end

ClientSubscription::ClientSubscription(std::weak_ptr<JsonRpcClient> client, std::string ns,
                                       std::shared_ptr<ValueSink> channel)
    : client_(std::move(client)), namespace_(std::move(ns)), channel_(std::move(channel)) {}

void ClientSubscription::Deliver(std::string raw) {
  std::unique_lock lock(mu_);
  // Waits for the slot to be free, so a value still waiting there is not overwritten; the second
  // wait below holds the caller until this one is taken, though not yet decoded.
  cv_.wait(lock, [&] { return quit_ || !in_; });
  if (quit_) return;
  in_ = std::move(raw);
  cv_.notify_all();
  cv_.wait(lock, [&] { return quit_ || !in_; });
}

void ClientSubscription::Start() {
  // The sink is owned by this object and keeps the waker, so a strong pointer in it would form a
  // cycle. The thread below does hold a strong one, which keeps the object alive until forwarding
  // ends.
  std::weak_ptr<ClientSubscription> weak = weak_from_this();
  channel_->SetWaker([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->sink_ready_ = true;
      self->cv_.notify_all();
    }
  });
  std::thread([self = shared_from_this()] {
    Outcome out = self->Forward();
    self->QuitWithError(std::move(out.err), out.unsubscribe);
  }).detach();
}

ClientSubscription::Outcome ClientSubscription::Forward() {
  // Values the caller has not taken yet; released when forwarding ends.
  std::deque<std::any> buffer;
  std::unique_lock lock(mu_);
  while (true) {
    if (quit_) return {};
    if (in_) {
      std::string raw = std::move(*in_);
      in_.reset();
      cv_.notify_all();
      // Decoding runs unlocked so that Deliver, the waker and QuitWithError are not held up;
      // `buffer` is local to this thread and needs no lock.
      lock.unlock();
      auto value = channel_->Decode(raw);
      if (!value) return {true, value.error()};
      if (buffer.size() >= kMaxClientSubscriptionBuffer) {
        return {true, ErrSubscriptionQueueOverflow()};
      }
      buffer.push_back(std::move(*value));
      lock.lock();
      continue;
    }
    if (!buffer.empty()) {
      // Cleared before the attempt: a wake that comes during TryPut blocks on mu_ and sets the
      // flag afterwards, so it is not lost.
      sink_ready_ = false;
      if (channel_->TryPut(buffer.front())) {
        buffer.pop_front();
        continue;
      }
    }
    // A ready sink matters only while something is buffered; a new raw value ends the wait
    // regardless, to release Deliver.
    cv_.wait(lock, [&] { return quit_ || in_ || (sink_ready_ && !buffer.empty()); });
  }
}

void ClientSubscription::QuitWithError(std::optional<Error> err, bool unsubscribe) {
  // The first caller ends it; a later one returns at once rather than wait
  // for the first one's unsubscribe call, which may need the client's lock
  // that this caller holds (the connection's end).
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
  }
  cv_.notify_all();
  // Made without mu_ held and before the reason is pushed, so a reader of Err() sees that reason
  // only after the unsubscribe call has returned.
  if (unsubscribe) RequestUnsubscribe();
  if (err) {
    // The client's own shutdown counts as a clean end and is pushed as "no error".
    if (err->Is(ErrClientQuit())) {
      err_.Push(std::nullopt);
    } else {
      err_.Push(std::move(err));
    }
  }
}

void ClientSubscription::Unsubscribe() {
  QuitWithError(std::nullopt, true);
  // Closes the queue even when the subscription had ended earlier; a reason already pushed can
  // still be read first.
  std::call_once(err_once_, [&] { err_.Close(); });
}

void ClientSubscription::RequestUnsubscribe() {
  // The weak pointer does not keep the client alive; once it is gone there is nobody to send the
  // request through. The call's outcome is ignored.
  auto client = client_.lock();
  if (!client) return;
  (void)client->Call(nullptr, namespace_ + "_unsubscribe", std::vector<Value>{Value(subid_)});
}

}  // namespace tavix::jsonrpc
