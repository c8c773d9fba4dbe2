#include "lib/jsonrpc/client.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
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

// How long a call that waits alone looks for its answer before it sleeps:
// about one quick round trip, so that the answer of a lone caller wakes no
// thread. Callers among others sleep at once and leave the processors to the
// connection's reader.
constexpr std::chrono::microseconds kLoneWaiterSpin{50};
// The lone waits that sleep at once after a spin that missed its answer.
constexpr int kSleepsAfterMiss = 15;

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
    auto answer = op->Wait(ctx);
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
  Result<Message> Wait(const Context& ctx, const std::shared_ptr<RequestOp>& op) {
    if (waiting_.fetch_add(1, std::memory_order_relaxed) == 0) SpinAlone(*op);
    auto answer = op->Wait(ctx);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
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
  // Called by a call that waits alone: spins for its answer while spinning
  // pays. After a spin that missed, the next lone waits sleep at once, so a
  // slow peer costs little spinning.
  void SpinAlone(RequestOp& op) {
    if (int skip = spin_skip_.load(std::memory_order_relaxed); skip > 0) {
      spin_skip_.store(skip - 1, std::memory_order_relaxed);
      return;
    }
    if (!op.Spin(kLoneWaiterSpin)) spin_skip_.store(kSleepsAfterMiss, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> id_counter_{0};
  std::atomic<int> waiting_{0};    // calls waiting for an answer
  std::atomic<int> spin_skip_{0};  // lone waits left that sleep at once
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

// A stream client. Every connection has one reader thread: it routes each
// answer to the request waiting for its id (which wakes that caller alone),
// and serves the peer's notifications and calls. Senders write whole
// messages one at a time under `write_mu_`, which also covers dialling
// again; a sender waits for it no longer than its context allows, so a
// message whose caller gave up before its turn is never written. The
// handlers, the current connection and the state of each connection are
// only touched under `mu_`, so handler operations never run side by side.
class streamClient : public clientBase {
 public:
  streamClient(DialFunc dial, std::shared_ptr<ServerCodec> first,
               std::shared_ptr<const JsonRpcLogger> log)
      : clientBase(std::move(log)), idgen_(NewRandomIDGenerator()), reconnect_(std::move(dial)) {
    std::lock_guard lock(mu_);
    conn_ = Start(std::move(first));
  }
  ~streamClient() override { Close(); }

  void Close() override {
    std::shared_ptr<Connection> last;
    {
      std::unique_lock lock(mu_);
      if (closing_) {
        lock.unlock();
        did_close_.Wait();
        return;
      }
      closing_ = true;
      last = std::move(conn_);
      if (!last->ended) End(*last, ErrClientQuit(), nullptr);
    }
    if (last->reader.joinable()) last->reader.join();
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
  void Forget(const std::shared_ptr<RequestOp>& op) override {
    std::lock_guard lock(mu_);
    op->Fail(Cancelled());
    if (conn_ && !conn_->ended) conn_->handler->RemoveRequestOp(op);
  }

 private:
  // One connection with its handler and reader.
  struct Connection {
    std::shared_ptr<ServerCodec> codec;
    std::shared_ptr<Handler> handler;
    // Joined by whoever takes the connection out of conn_.
    std::thread reader;
    // guarded by mu_: the handler was closed and nothing more is read
    bool ended = false;
    std::optional<Error> why;  // guarded by mu_; the error that ended it
    // guarded by mu_: a write failed, so the next one dials again
    bool broken = false;
  };

  Status SendText(const Context& ctx, const std::shared_ptr<RequestOp>& op,
                  const std::string& text) {
    if (closing_) return Fail(ErrClientQuit());
    std::unique_lock turn(write_mu_, std::try_to_lock);
    while (!turn) {
      if (ctx.Done()) return Fail(ContextError(ctx));
      turn.try_lock_until(WakeUp(ctx));
    }
    Status status = ctx.Done() ? Status(Fail(ContextError(ctx))) : Write(ctx, op, text);
    if (!status && !closing_) {
      log_->Logger().Warnf("client send request failed {} ", status.error().Text());
    }
    return status;
  }

  // Called with write_mu_ held: a failed write is tried once more, on a
  // connection dialled again; a failed dial is not.
  Status Write(const Context& ctx, const std::shared_ptr<RequestOp>& op, std::string_view text) {
    bool dial_failed = false;
    Status status = WriteOnce(ctx, op, text, dial_failed);
    if (status || dial_failed || closing_) return status;
    return WriteOnce(ctx, op, text, dial_failed);
  }

  // Called with write_mu_ held: records `op` with the handler before its
  // message is written, so that its answer always finds it, and writes
  // without mu_. A reader that ends meanwhile spares `op`: a failed write is
  // tried again on a new connection, and a message that went out on a
  // connection that can no longer answer fails with the reader's error.
  Status WriteOnce(const Context& ctx, const std::shared_ptr<RequestOp>& op, std::string_view text,
                   bool& dial_failed) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu_);
      if (closing_) return Fail(ErrClientQuit());
      c = conn_;
      if (c->ended && !c->broken) {
        // Nothing reads it: writing on is of no use.
        c->broken = true;
        return Fail(c->why.value_or(ErrDead()));
      }
    }
    if (c->broken) {
      auto fresh = Reconnect(ctx, c);
      if (!fresh) {
        dial_failed = true;
        return Fail(fresh.error());
      }
      c = std::move(*fresh);
    }
    {
      std::lock_guard lock(mu_);
      if (c->ended) return Fail(c->why.value_or(ErrDead()));
      c->handler->AddRequestOp(op);
      inflight_ = op;
    }
    Status status = c->codec->WriteJSON(ctx, text);
    std::lock_guard lock(mu_);
    inflight_.reset();
    if (!status) {
      c->broken = true;
      if (!c->ended) c->handler->RemoveRequestOp(op);
    } else if (c->ended) {
      op->Fail(c->why.value_or(ErrDead()));
    }
    return status;
  }

  // Called with write_mu_ held: dials, ends `old` (failing what still waits
  // on it) and makes the new connection the current one.
  Result<std::shared_ptr<Connection>> Reconnect(const Context& ctx,
                                                const std::shared_ptr<Connection>& old) {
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
    std::shared_ptr<Connection> fresh;
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        (*codec)->Close();
        return Fail(ErrClientQuit());
      }
      std::fputs(fmt::format("RPC client reconnected reading {} conn {}", !old->ended,
                             (*codec)->RemoteAddr())
                     .c_str(),
                 stdout);
      std::fflush(stdout);
      if (!old->ended) End(*old, ErrClientReconnected(), nullptr);
      fresh = Start(std::move(*codec));
      conn_ = fresh;
    }
    if (old->reader.joinable()) old->reader.join();
    return fresh;
  }

  // Called with mu_ held.
  std::shared_ptr<Connection> Start(std::shared_ptr<ServerCodec> codec) {
    auto c = std::make_shared<Connection>();
    c->codec = std::move(codec);
    c->handler = Handler::New(Context::Background(), c->codec, services_, idgen_);
    c->handler->SetCustomLogger(log_);
    Connection* raw = c.get();
    c->reader = std::thread([this, raw] { Read(*raw); });
    return c;
  }

  // Called with mu_ held: fails every request waiting on `c` but `spare`
  // with `err` and closes it, which ends its reader.
  static void End(Connection& c, const Error& err, const std::shared_ptr<RequestOp>& spare) {
    c.ended = true;
    c.why = err;
    c.handler->Close(err, spare);
    c.codec->Close();
  }

  // The reader of `c`; a syntax error is answered with a parse error and,
  // like every failed read, ends the connection.
  void Read(Connection& c) {
    while (true) {
      auto got = c.codec->ReadBatch();
      if (!got && IsSyntaxError(got.error())) {
        (void)c.codec->WriteMessage(Context::Background(),
                                    ErrorMessage(ParseError(got.error().Text())));
      }
      std::lock_guard lock(mu_);
      if (c.ended) return;
      if (!got) {
        End(c, got.error(), inflight_);
        return;
      }
      if (got->is_batch) {
        c.handler->HandleBatch(std::move(got->messages));
      } else if (!got->messages.empty()) {
        c.handler->HandleMsg(std::move(got->messages[0]));
      }
    }
  }

  const IDGenerator idgen_;
  const DialFunc reconnect_;
  // Held by the sender writing; taken before mu_ when both are held.
  std::timed_mutex write_mu_;
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;     // guarded by mu_; none once closed
  std::shared_ptr<RequestOp> inflight_;  // guarded by mu_; the message being written
  std::atomic<bool> closing_{false};     // set under mu_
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
