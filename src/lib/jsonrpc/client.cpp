#include "lib/jsonrpc/client.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "lib/jsonrpc/handler.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/registry.h"
#include "lib/jsonrpc/request_op.h"
#include "lib/jsonrpc/socket_conn.h"
#include "lib/jsonrpc/stdio.h"
#include "lib/jsonrpc/subscription.h"
#include "lib/jsonrpc/websocket.h"
#include "lib/strings/ascii.h"
#include "lib/strings/quote.h"

namespace tavix::jsonrpc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the callers must leave a connection unread before its background
// reader reads it: long enough that a caller calling again finds the reading
// role free, short enough for the peer's notifications between calls.
constexpr std::chrono::milliseconds kReaderLinger{2};

std::string EncodeArgs(const std::vector<Value>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    AppendValue(out, args[i]);
  }
  out += ']';
  return out;
}

std::string RawForLog(std::string_view raw) { return fmt::format("({} bytes)", raw.size()); }

Error ContextError(const Context& ctx) { return ctx.Err().value_or(Cancelled()); }

// Parts shared by the stream and the HTTP client: ids, messages, the call
// steps and their log lines.
class clientBase : public JsonRpcClient, public std::enable_shared_from_this<clientBase> {
 public:
  explicit clientBase(std::shared_ptr<const JsonRpcLogger> log)
      : log_(std::move(log)), services_(std::make_shared<ServiceRegistry>()) {}

  Status RegisterName(std::string_view service, std::string_view type_name,
                      const std::vector<MethodDesc>& methods) override {
    return services_->RegisterName(service, type_name, methods);
  }

  Result<std::shared_ptr<ClientSubscription>> Subscribe(const Context& ctx, std::string_view ns,
                                                        std::shared_ptr<ValueSink> channel,
                                                        const Args& args) override {
    if (!channel) return Fail("channel given to Subscribe must not be nil");
    if (IsHTTP()) return Fail(ErrNotificationsUnsupported());
    Message msg = NewMessage(std::string(ns) + "_subscribe", args);
    std::weak_ptr<JsonRpcClient> self = weak_from_this();
    auto sub = std::make_shared<ClientSubscription>(self, std::string(ns), std::move(channel));
    auto op = std::make_shared<RequestOp>(std::vector<std::string>{msg.id}, sub);
    if (auto s = Send(ctx, op, msg, false); !s) return Fail(s.error());
    auto answer = Await(ctx, op);
    if (!answer) {
      Forget(op);
      return Fail(ContextError(ctx));
    }
    if (answer->err) return Fail(*answer->err);
    return sub;
  }

  const JsonRpcLogger& Log() const override { return *log_; }

  Status CallContext(const Context& ctx, const ResultSink& result, std::string_view method,
                     const Args& args) override {
    return CallRaw(ctx, result, method,
                   args ? std::optional<std::string>(EncodeArgs(*args)) : std::nullopt);
  }

  Status CallRaw(const Context& ctx, const ResultSink& result, std::string_view method,
                 const std::optional<std::string>& params) override {
    Message msg = NewMessage(method, std::nullopt);
    if (params) msg.params = *params;
    auto op = std::make_shared<RequestOp>(std::vector<std::string>{msg.id});
    if (log_->DebugOn(RequestSite(method))) {
      log_->Debugf(RequestSite(method),
                   "json-rpc-client wish send request, method: {} ,argument {} \n", method,
                   RedactSecrets(msg.params));
    }
    if (auto s = Send(ctx, op, msg, false); !s) {
      log_->Logger().Warnf("json-rpc-client send request failed , method: {} ,err {}\n", method,
                           s.error().Text());
      return s;
    }
    auto answer = Wait(ctx, op);
    if (!answer) {
      log_->Logger().Warnf("json-rpc-client wait response failed, method: {} ,err {}\n", method,
                           answer.error().Text());
      return Fail(answer.error());
    }
    if (answer->error) {
      log_->Logger().Warnf("json-rpc-client rpc return err , method: {} ,err {}\n", method,
                           answer->error->Text());
      return Fail(FromJsonError(*answer->error));
    }
    if (answer->result.empty()) return Fail(ErrNoResult());
    if (answer->result != "null" && result) {
      if (auto s = result(answer->result); !s) {
        log_->Logger().Warnf("json-rpc-client rpc return a error, method: {} ,err {} ,raw :{}\n",
                             method, s.error().Text(), RawForLog(answer->result));
        return s;
      }
    }
    if (log_->DebugOn(ResponseSite(method))) {
      log_->Debugf(ResponseSite(method), "json-rpc-client rpc result , method: {} ,result {}\n",
                   method, RedactSecrets(answer->result));
    }
    return Ok();
  }

  Status BatchCallContext(const Context& ctx, std::vector<BatchElem>& batch) override {
    std::vector<Message> msgs;
    std::vector<std::string> ids;
    for (const auto& e : batch) {
      msgs.push_back(NewMessage(e.method, e.args));
      ids.push_back(msgs.back().id);
    }
    auto op = std::make_shared<RequestOp>(ids);
    if (auto s = SendBatch(ctx, op, msgs); !s) return s;
    for (size_t n = 0; n < batch.size(); ++n) {
      auto answer = Wait(ctx, op);
      if (!answer) return Fail(answer.error());
      for (size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].id != answer->id) continue;
        auto& elem = batch[i];
        if (answer->error) {
          elem.error = FromJsonError(*answer->error);
        } else if (answer->result.empty()) {
          elem.error = ErrNoResult();
        } else if (answer->result != "null" && elem.result) {
          if (auto s = elem.result(answer->result); !s) elem.error = s.error();
        }
        break;
      }
    }
    return Ok();
  }

  Status Notify(const Context& ctx, std::string_view method, const Args& args) override {
    Message msg = NewMessage(method, args);
    msg.id.clear();
    auto op = std::make_shared<RequestOp>(std::vector<std::string>{});
    return Send(ctx, op, msg, true);
  }

 protected:
  Message NewMessage(std::string_view method, const Args& args) {
    Message m;
    m.version = kVersion;
    m.id = std::to_string(id_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
    m.method = method;
    if (args) m.params = EncodeArgs(*args);
    return m;
  }

  // Sends one message whose answer, if any, arrives on `op`.
  virtual Status Send(const Context& ctx, const std::shared_ptr<RequestOp>& op, const Message& msg,
                      bool notification) = 0;
  virtual Status SendBatch(const Context& ctx, const std::shared_ptr<RequestOp>& op,
                           const std::vector<Message>& msgs) = 0;
  // Forgets a request whose caller gave up.
  virtual void Forget(const std::shared_ptr<RequestOp>& op) = 0;
  // The next answer of a sent request, or nothing when the context ended
  // first.
  virtual std::optional<RequestOp::Answer> Await(const Context& ctx,
                                                 const std::shared_ptr<RequestOp>& op) {
    return op->Wait(ctx);
  }

  Result<Message> Wait(const Context& ctx, const std::shared_ptr<RequestOp>& op) {
    auto answer = Await(ctx, op);
    if (!answer) {
      Forget(op);
      return Fail(ContextError(ctx));
    }
    if (answer->message) return std::move(*answer->message);
    return Fail(answer->err.value_or(ErrClientQuit()));
  }

  std::shared_ptr<const JsonRpcLogger> log_;
  // Methods served to the peer; shared by the handlers of every connection.
  const std::shared_ptr<ServiceRegistry> services_;

 private:
  std::atomic<uint32_t> id_counter_{0};
};

// ---------------------------------------------------------------- HTTP

class httpClient : public clientBase {
 public:
  httpClient(std::string url, http::ClientPtr client, std::shared_ptr<const JsonRpcLogger> log)
      : clientBase(std::move(log)), url_(std::move(url)), client_(std::move(client)) {}

  void Close() override {}
  bool IsHTTP() const override { return true; }

 protected:
  Status Send(const Context& ctx, const std::shared_ptr<RequestOp>& op, const Message& msg,
              bool notification) override {
    auto resp = DoRequest(ctx, msg.Encode());
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return Failf("{} {}", resp->StatusLine(), resp->body);
    }
    if (notification) return Ok();
    auto answer = DecodeOne(resp->body);
    if (!answer) return Fail(answer.error());
    op->Push(std::move(*answer));
    return Ok();
  }

  Status SendBatch(const Context& ctx, const std::shared_ptr<RequestOp>& op,
                   const std::vector<Message>& msgs) override {
    auto resp = DoRequest(ctx, EncodeBatch(msgs));
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) return Fail(resp->StatusLine());
    auto span = FirstValue(resp->body);
    if (!span) return Fail(span.error());
    std::string_view raw =
        std::string_view(resp->body).substr(span->begin, span->end - span->begin);
    if (raw.front() != '[') return Fail(DecodeKindError(raw, "a list of JSON-RPC messages"));
    ForEachElement(raw, [&](std::string_view e) { op->Push(DecodeMessage(e)); });
    return Ok();
  }

  void Forget(const std::shared_ptr<RequestOp>&) override {}

 private:
  static Error DecodeKindError(std::string_view raw, std::string_view what) {
    std::string_view kind = "value";
    switch (raw.front()) {
      case '[':
        kind = "array";
        break;
      case '{':
        kind = "object";
        break;
      case '"':
        kind = "string";
        break;
      case 't':
      case 'f':
        kind = "boolean";
        break;
      default:
        kind = "number";
        break;
    }
    return Error::Newf("json: cannot decode a JSON {} as {}", kind, what);
  }

  // One JSON value off the body as one message; what follows it is not read.
  static Result<Message> DecodeOne(std::string_view body) {
    auto span = FirstValue(body);
    if (!span) return Fail(span.error());
    std::string_view raw = body.substr(span->begin, span->end - span->begin);
    if (raw.front() == 'n') return Message{};
    if (raw.front() != '{') return Fail(DecodeKindError(raw, "a JSON-RPC message"));
    return DecodeMessage(raw);
  }

  Result<http::Response> DoRequest(const Context& ctx, std::string body) {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body = std::move(body);
    return client_->Do(ctx, req);
  }

  const std::string url_;
  const http::ClientPtr client_;
};

// ---------------------------------------------------------------- stream

// A stream client. One lock, `mu_`, stands where a dispatcher task would:
// the connection's handler, the turn to write and the current connection
// are only touched under it, so handler operations never run side by side.
// A sender takes the turn, writes its message and those that queued
// meanwhile (each recorded with the handler before it is written), without
// the lock, then lets the turn go. A sender that finds the turn taken
// queues its message; if it awaits an answer it goes on to wait for that
// at once, otherwise (a notification) it waits until its message is written.
//
// Reading is a role that one thread at a time holds, reading without the
// lock and routing what it read under it. A caller waiting for its answer
// takes the role when it is free and reads until its answer is there (or
// its deadline passes), so a lone caller reads its own answer with no
// thread in between; it then wakes a caller still waiting to take the role
// on. When the callers leave the connection unread for a while, its
// background reader takes the role, so that notifications and the peer's
// calls arrive while no call waits, and gives it up to the next caller.
class streamClient : public clientBase {
 public:
  streamClient(DialFunc dial, std::shared_ptr<ServerCodec> first,
               std::shared_ptr<const JsonRpcLogger> log)
      : clientBase(std::move(log)),
        idgen_(NewRandomIDGenerator()),
        reconnect_(std::move(dial)),
        write_conn_(first) {
    std::lock_guard lock(mu_);
    conn_ = StartReader(std::move(first));
    reading_ = true;
  }
  ~streamClient() override { Close(); }

  void Close() override {
    std::list<std::shared_ptr<Reader>> readers;
    {
      std::unique_lock lock(mu_);
      if (closing_.Fired()) {
        lock.unlock();
        did_close_.Wait();
        return;
      }
      closing_.Fire();
      for (auto& t : inits_) {
        if (t->left) t->op->Fail(ErrClientQuit());
        t->cv.notify_one();
      }
      inits_.clear();
      if (reading_) {
        conn_->handler->Close(ErrClientQuit(), nullptr);
        conn_->codec->Close();
        reading_ = false;
      }
      for (auto& r : readers_) {
        r->stop = true;
        r->codec->Close();
      }
      reader_cv_.notify_all();
      readers = std::move(readers_);
      readers_.clear();
    }
    for (auto& r : readers) {
      if (r->thread.joinable()) r->thread.join();
    }
    {
      std::lock_guard lock(mu_);
      conn_.reset();
    }
    did_close_.Fire();
  }
  bool IsHTTP() const override { return false; }

 protected:
  Status Send(const Context& ctx, const std::shared_ptr<RequestOp>& op, const Message& msg,
              bool) override {
    return SendText(ctx, op, msg.Encode());
  }
  Status SendBatch(const Context& ctx, const std::shared_ptr<RequestOp>& op,
                   const std::vector<Message>& msgs) override {
    return SendText(ctx, op, EncodeBatch(msgs));
  }
  // Gives `op` up too, so that its message is not written if still queued.
  void Forget(const std::shared_ptr<RequestOp>& op) override {
    std::lock_guard lock(mu_);
    op->Fail(Cancelled());
    if (conn_) conn_->handler->RemoveRequestOp(op);
  }

  // Reads the connection while nobody else does; otherwise waits for the
  // answer or to be offered the reading role. A caller woken by its answer
  // alone leaves without taking mu_ again.
  std::optional<RequestOp::Answer> Await(const Context& ctx,
                                         const std::shared_ptr<RequestOp>& op) override {
    std::unique_lock lock(mu_);
    bool had_role = false;  // read or was offered the role, so must pass it on
    while (!op->Ready() && !ctx.Done()) {
      if (auto r = conn_; r && CanRead(*r)) {
        ReadFor(lock, r, ctx, *op);
        had_role = true;
        continue;
      }
      std::list<RequestOp*>::iterator me;
      {
        std::lock_guard listed(waiters_mu_);
        me = waiters_.insert(waiters_.end(), op.get());
      }
      lock.unlock();
      op->WaitReady(ctx);
      {
        std::lock_guard listed(waiters_mu_);
        waiters_.erase(me);
      }
      // Unlisted, it can be offered the role no more: a pending offer is
      // taken now or never.
      bool offered = op->TakeNudge();
      if (!offered && op->Ready()) break;
      had_role = had_role || offered;
      lock.lock();
    }
    if (had_role) {
      if (!lock) lock.lock();
      PassRole();
    }
    if (lock) lock.unlock();
    if (!op->Ready()) return std::nullopt;
    return op->Wait(ctx);
  }

 private:
  // A message queued for the sender with the turn to write.
  struct Ticket {
    Ticket(const Context& c, std::shared_ptr<RequestOp> o, std::string t)
        : ctx(c), op(std::move(o)), text(std::move(t)), left(!op->ids().empty()) {}
    const Context ctx;
    const std::shared_ptr<RequestOp> op;
    const std::string text;
    // The sender awaits an answer and does not wait for the write: a failed
    // write fails `op`, and a given-up `op` is not written.
    const bool left;
    std::condition_variable cv;
    // guarded by mu_
    enum State { kWaiting, kTaken, kWritten, kWithdrawn } state = kWaiting;
    Status status = Ok();  // guarded by mu_; the outcome once written
  };

  // One connection with its handler and background reader.
  struct Reader {
    std::shared_ptr<ServerCodec> codec;
    std::shared_ptr<Handler> handler;
    std::thread thread;  // the background reader
    // The codec reads with a deadline, so callers may read it; set before
    // the background reader starts.
    bool callers_read = false;
    bool stop = false;                   // guarded by mu_; nobody reads it any more
    bool busy = false;                   // guarded by mu_; a thread holds the reading role
    SteadyClock::time_point idle_since;  // guarded by mu_; when the role was last let go
  };

  Status SendText(const Context& ctx, const std::shared_ptr<RequestOp>& op, std::string text) {
    std::unique_lock lock(mu_);
    if (closing_.Fired()) return Fail(ErrClientQuit());
    if (writing_) {
      auto t = std::make_shared<Ticket>(ctx, op, std::move(text));
      inits_.push_back(t);
      if (t->left) return Ok();
      while (t->state == Ticket::kWaiting || t->state == Ticket::kTaken) {
        if (t->state == Ticket::kWaiting && (closing_.Fired() || ctx.Done())) {
          t->state = Ticket::kWithdrawn;
          return Fail(closing_.Fired() ? ErrClientQuit() : ContextError(ctx));
        }
        t->cv.wait_until(lock, WakeUp(ctx));
      }
      return t->status;
    }
    writing_ = true;
    return Turn(lock, ctx, op, text);
  }

  // Called with `lock` held by the sender that took the turn: writes its own
  // message, then every queued one in order until none is left. One turn
  // thus writes a whole queue, and a sender that awaits an answer never
  // sleeps for its write.
  Status Turn(std::unique_lock<std::mutex>& lock, const Context& ctx,
              const std::shared_ptr<RequestOp>& op, const std::string& text) {
    Status mine = WriteOne(lock, ctx, op, text);
    while (!inits_.empty()) {
      auto t = std::move(inits_.front());
      inits_.pop_front();
      if (t->state != Ticket::kWaiting || (t->left && t->op->Ready())) continue;
      t->state = Ticket::kTaken;
      Status status = WriteOne(lock, t->ctx, t->op, t->text);
      t->state = Ticket::kWritten;
      if (t->left) {
        if (!status) t->op->Fail(status.error());
        continue;
      }
      t->status = std::move(status);
      lock.unlock();
      t->cv.notify_one();
      lock.lock();
    }
    writing_ = false;
    return mine;
  }

  // Called with `lock` held and the turn taken: records `op` with the handler
  // before it is written, so that its answer always finds it, and writes
  // without the lock. Only the sender with the turn touches write_conn_ and
  // dials. Once the client closes, nothing more is written.
  Status WriteOne(std::unique_lock<std::mutex>& lock, const Context& ctx,
                  const std::shared_ptr<RequestOp>& op, const std::string& text) {
    if (closing_.Fired() || !conn_) return Fail(ErrClientQuit());
    inflight_ = op;
    conn_->handler->AddRequestOp(op);
    lock.unlock();
    Status status = ctx.Done() ? Status(Fail(ContextError(ctx))) : Write(ctx, text, false);
    if (!status) log_->Logger().Warnf("client send request failed {} ", status.error().Text());
    lock.lock();
    if (!status && conn_) conn_->handler->RemoveRequestOp(op);
    // The connection's reader ended while this message was being written and
    // failed every other request; this one was left to its write, which went
    // out on a connection that can no longer answer.
    if (status && inflight_lost_) op->Fail(*inflight_lost_);
    inflight_.reset();
    inflight_lost_.reset();
    return status;
  }

  Status Write(const Context& ctx, const std::string& text, bool retried) {
    if (!write_conn_) {
      if (auto s = Reconnect(ctx); !s) return s;
    }
    auto status = write_conn_->WriteJSON(ctx, text);
    if (status) return status;
    write_conn_.reset();
    if (!retried) return Write(ctx, text, true);
    return status;
  }

  Status Reconnect(const Context& ctx) {
    if (!reconnect_) return Fail(ErrDead());
    Context dial_ctx = ctx;
    Context::CancelFunc cancel;
    if (!ctx.Deadline()) std::tie(dial_ctx, cancel) = ctx.WithTimeout(kDefaultWriteTimeout);
    auto codec = reconnect_(dial_ctx);
    if (cancel) cancel();
    if (!codec) {
      std::fputs(fmt::format("RPC client reconnect failed, {}", codec.error().Text()).c_str(),
                 stdout);
      std::fflush(stdout);
      return Fail(codec.error());
    }
    std::shared_ptr<Reader> old;
    {
      std::lock_guard lock(mu_);
      if (closing_.Fired()) {
        (*codec)->Close();
        return Fail(ErrClientQuit());
      }
      std::fputs(
          fmt::format("RPC client reconnected reading {} conn {}", reading_, (*codec)->RemoteAddr())
              .c_str(),
          stdout);
      std::fflush(stdout);
      old = conn_;
      if (reading_) {
        old->handler->Close(ErrClientReconnected(), inflight_);
        old->codec->Close();
      }
      old->stop = true;
      reader_cv_.notify_all();
      readers_.remove(old);
      conn_ = StartReader(*codec);
      reading_ = true;
      if (inflight_) conn_->handler->AddRequestOp(inflight_);
      inflight_lost_.reset();  // the message now waits on the new connection
    }
    if (old->thread.joinable()) old->thread.join();
    write_conn_ = *codec;
    return Ok();
  }

  // Called with mu_ held.
  std::shared_ptr<Reader> StartReader(std::shared_ptr<ServerCodec> codec) {
    auto r = std::make_shared<Reader>();
    r->codec = codec;
    r->handler = Handler::New(Context::Background(), codec, services_, idgen_);
    r->handler->SetCustomLogger(log_);
    r->callers_read = codec->CanReadBefore();
    r->idle_since = SteadyClock::now();
    readers_.push_back(r);
    Reader* raw = r.get();
    r->thread = std::thread([this, raw] { ReadInBackground(raw); });
    return r;
  }

  // Called with mu_ held: true when a caller may take the reading role of
  // `r` now.
  bool CanRead(const Reader& r) const {
    return r.callers_read && !r.busy && !r.stop && reading_ && conn_.get() == &r;
  }

  // Called with mu_ held: lets the reading role of `r` go.
  static void LetGo(Reader& r) {
    r.busy = false;
    r.idle_since = SteadyClock::now();
  }

  // Called with mu_ held: when the role is free, wakes a caller that still
  // waits for its answer to take it: the one that came last, whose answer
  // is likely the last to arrive, so that the role changes hands seldom.
  void PassRole() {
    if (!conn_ || !CanRead(*conn_)) return;
    std::lock_guard listed(waiters_mu_);
    for (auto it = waiters_.rbegin(); it != waiters_.rend(); ++it) {
      if (!(*it)->Ready()) {
        (*it)->Nudge();
        return;
      }
    }
  }

  bool NoWaiters() {
    std::lock_guard listed(waiters_mu_);
    return waiters_.empty();
  }

  // Called with `lock` held by a caller that may read `r`: holds the
  // reading role until `op` is answered or ended, the context ends or
  // nobody can read `r` any more. Each read waits no longer than the
  // caller's wake-up time, so a silent peer keeps no caller past its
  // deadline.
  void ReadFor(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Reader>& r,
               const Context& ctx, RequestOp& op) {
    r->busy = true;
    while (!op.Ready() && !ctx.Done()) {
      lock.unlock();
      auto got = ReadOne(*r, WakeUp(ctx));
      lock.lock();
      if (!got && got.error().Is(ErrIOTimeout())) continue;
      if (!Deliver(*r, std::move(got))) break;
    }
    LetGo(*r);
  }

  // The background reader of `r`: takes the reading role once the callers
  // left it free for kReaderLinger (at once when they cannot read), and
  // lets it go after a read that a caller waited through.
  void ReadInBackground(Reader* r) {
    std::unique_lock lock(mu_);
    while (!r->stop) {
      auto due = r->busy ? SteadyClock::now() + kReaderLinger : r->idle_since + kReaderLinger;
      if (r->busy || (r->callers_read && SteadyClock::now() < due)) {
        reader_cv_.wait_until(lock, due);
        continue;
      }
      r->busy = true;
      do {
        lock.unlock();
        auto got = ReadOne(*r, SteadyClock::time_point::max());
        lock.lock();
        if (!Deliver(*r, std::move(got))) return;
      } while (!r->callers_read || NoWaiters());
      LetGo(*r);
      PassRole();
    }
  }

  // Reads the next message or batch off `r`, by the holder of its reading
  // role; a syntax error is answered with a parse error.
  static Result<Batch> ReadOne(Reader& r, SteadyClock::time_point deadline) {
    auto got = r.codec->ReadBatchBefore(deadline);
    if (!got && IsSyntaxError(got.error())) {
      (void)r.codec->WriteMessage(Context::Background(),
                                  ErrorMessage(ParseError(got.error().Text())));
    }
    return got;
  }

  // Called with mu_ held by the holder of the reading role of `r`: routes
  // what it read, or ends the connection's reading when the read failed.
  // False when nobody reads `r` any more.
  bool Deliver(Reader& r, Result<Batch> got) {
    if (r.stop) return false;
    bool current = conn_.get() == &r;
    if (!got) {
      if (current && reading_) {
        if (inflight_) inflight_lost_ = got.error();
        r.handler->Close(got.error(), inflight_);
        r.codec->Close();
        reading_ = false;
      }
      r.stop = true;
      reader_cv_.notify_all();
      return false;
    }
    if (!current) return true;
    if (got->is_batch) {
      r.handler->HandleBatch(std::move(got->messages));
    } else if (!got->messages.empty()) {
      r.handler->HandleMsg(std::move(got->messages[0]));
    }
    return true;
  }

  const IDGenerator idgen_;
  const DialFunc reconnect_;
  std::shared_ptr<ServerCodec> write_conn_;  // only the sender holding the turn touches it

  std::mutex mu_;
  std::deque<std::shared_ptr<Ticket>> inits_;   // guarded by mu_
  std::list<std::shared_ptr<Reader>> readers_;  // guarded by mu_
  std::shared_ptr<RequestOp> inflight_;         // guarded by mu_; the message being written
  std::optional<Error> inflight_lost_;          // guarded by mu_; why its reader ended meanwhile
  bool writing_ = false;                        // guarded by mu_; a sender has the turn
  std::shared_ptr<Reader> conn_;                // guarded by mu_
  bool reading_ = false;                        // guarded by mu_
  std::condition_variable reader_cv_;           // with mu_: wakes the background readers
  // Taken after mu_ when both are held.
  std::mutex waiters_mu_;
  // guarded by waiters_mu_; the callers waiting for an answer or the role
  std::list<RequestOp*> waiters_;
  Signal closing_;
  Signal did_close_;
};

// The scheme of an address as a URL parser gives it (lower case), empty for
// a plain path; an error for an address that starts with ":".
Result<std::string> Scheme(std::string_view address) {
  for (size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Failf("parse {}: missing protocol scheme", strings::Quote(address));
      return strings::AsciiLower(address.substr(0, i));
    }
    break;
  }
  return std::string();
}

}  // namespace

Result<std::map<std::string, std::string>> JsonRpcClient::SupportedModules() {
  std::map<std::string, std::string> out;
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
  auto status = CallContext(
      ctx,
      [&](std::string_view raw) -> Status {
        try {
          nlohmann::json::parse(raw).get_to(out);
          return Ok();
        } catch (const std::exception& e) {
          return Fail(e.what());
        }
      },
      "rpc_modules", std::nullopt);
  cancel();
  if (!status) return Fail(status.error());
  return out;
}

Result<ClientPtr> NewClient(const Context& ctx, DialFunc dial,
                            std::shared_ptr<const JsonRpcLogger> log) {
  if (!log) log = std::make_shared<const JsonRpcLogger>(LogOptions{});
  auto first = dial(ctx);
  if (!first) return Fail(first.error());
  return std::make_shared<streamClient>(std::move(dial), std::move(*first), std::move(log));
}

Result<ClientPtr> DialIPC(const Context& ctx, const std::string& path,
                          std::shared_ptr<const JsonRpcLogger> log) {
  DialFunc dial = [path](const Context& c) -> Result<std::shared_ptr<ServerCodec>> {
    auto conn = DialUnix(c, path);
    if (!conn) return Fail(conn.error());
    return NewCodec(std::move(*conn));
  };
  return NewClient(ctx, std::move(dial), std::move(log));
}

Result<ClientPtr> DialHTTPWithClient(std::string_view address, http::ClientPtr client,
                                     std::shared_ptr<const JsonRpcLogger> log) {
  if (!log) log = std::make_shared<const JsonRpcLogger>(LogOptions{});
  return std::make_shared<httpClient>(std::string(address), std::move(client), std::move(log));
}

Result<ClientPtr> DialHTTP(std::string_view address, std::shared_ptr<const JsonRpcLogger> log) {
  return DialHTTPWithClient(address, http::NewClient(), std::move(log));
}

Result<ClientPtr> DialContext(const Context& ctx, std::string_view address,
                              const LogOptions& options, log::LoggerPtr inner) {
  auto scheme = Scheme(address);
  if (!scheme) return Fail(scheme.error());
  auto log = std::make_shared<const JsonRpcLogger>(options, std::move(inner));
  if (scheme->empty()) return DialIPC(ctx, std::string(address), log);
  if (*scheme == "http" || *scheme == "https") return DialHTTP(address, log);
  if (*scheme == "ws" || *scheme == "wss") return DialWebsocket(ctx, address, "", log);
  if (*scheme == "stdio") return DialStdIO(ctx, log);
  return Failf("no known transport for URL scheme {}", strings::Quote(*scheme));
}

}  // namespace tavix::jsonrpc
