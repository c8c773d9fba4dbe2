#include "lib/jsonrpc/handler.h"

#include <set>
#include <thread>

#include "lib/jsonrpc/args_json.h"
#include "lib/strings/quote.h"

namespace tavix::jsonrpc {

std::shared_ptr<Handler> Handler::New(const Context& conn_ctx, std::shared_ptr<JsonWriter> conn,
                                      std::shared_ptr<const ServiceRegistry> reg) {
  std::shared_ptr<Handler> h(new Handler());
  h->reg_ = reg ? std::move(reg) : std::make_shared<const ServiceRegistry>();
  h->conn_ = std::move(conn);
  auto [ctx, cancel] = conn_ctx.WithCancel();
  h->root_ctx_ = ctx;
  h->cancel_root_ = cancel;
  h->log_ = std::make_shared<const JsonRpcLogger>(LogOptions{});
  std::weak_ptr<Handler> weak = h;
  h->unsubscribe_cb_.args = {JsonArg<std::string>()};
  h->unsubscribe_cb_.fn = [weak](const Context&, std::vector<std::any>& args) -> CallOutcome {
    auto self = weak.lock();
    if (!self) return {Fail(ErrSubscriptionNotFound()), std::nullopt};
    auto r = self->Unsubscribe(std::any_cast<std::string>(args[0]));
    if (!r) return {Fail(r.error()), std::nullopt};
    return {std::string("true"), std::nullopt};
  };
  return h;
}

Handler::~Handler() {
  if (cancel_root_) cancel_root_();
}

void Handler::AddRequestOp(const std::shared_ptr<RequestOp>& op) {
  for (const auto& id : op->ids()) resp_wait_[id] = op;
}

void Handler::RemoveRequestOp(const std::shared_ptr<RequestOp>& op) {
  for (const auto& id : op->ids()) {
    auto it = resp_wait_.find(id);
    if (it != resp_wait_.end() && it->second == op) resp_wait_.erase(it);
  }
}

void Handler::HandleMsg(Message msg) {
  if (HandleImmediate(msg)) return;
  auto self = shared_from_this();
  StartCallProc([self, msg = std::move(msg)](const Context& ctx) {
    auto answer = self->HandleCallMsg(ctx, msg);
    if (answer) (void)self->conn_->WriteMessage(ctx, *answer);
  });
}

void Handler::HandleBatch(std::vector<Message> msgs) {
  auto self = shared_from_this();
  if (msgs.empty()) {
    StartCallProc([self](const Context& ctx) {
      (void)self->conn_->WriteMessage(ctx, ErrorMessage(InvalidRequestError("empty batch")));
    });
    return;
  }
  std::vector<Message> calls;
  for (auto& m : msgs) {
    if (!HandleImmediate(m)) calls.push_back(std::move(m));
  }
  if (calls.empty()) return;
  StartCallProc([self, calls = std::move(calls)](const Context& ctx) {
    std::vector<Message> answers;
    for (const auto& m : calls) {
      if (auto a = self->HandleCallMsg(ctx, m)) answers.push_back(std::move(*a));
    }
    if (!answers.empty()) (void)self->conn_->WriteBatch(ctx, answers);
  });
}

bool Handler::HandleImmediate(const Message& msg) {
  if (msg.IsNotification()) {
    // A subscription notification: no client subscription lives on this
    // connection, so it is dropped.
    return msg.method.ends_with("_subscription");
  }
  if (msg.IsResponse()) {
    HandleResponse(msg);
    return true;
  }
  return false;
}

void Handler::HandleResponse(const Message& msg) {
  auto it = resp_wait_.find(msg.id);
  if (it == resp_wait_.end()) return;  // late, timed out or repeated
  auto op = std::move(it->second);
  resp_wait_.erase(it);
  op->Push(msg);
}

void Handler::StartCallProc(std::function<void(const Context&)> fn) {
  {
    std::lock_guard lock(call_mu_);
    ++calls_running_;
  }
  auto self = shared_from_this();
  std::thread([self, fn = std::move(fn)] {
    auto [ctx, cancel] = self->root_ctx_.WithCancel();
    fn(ctx);
    cancel();
    {
      std::lock_guard lock(self->call_mu_);
      --self->calls_running_;
    }
    self->call_cv_.notify_all();
  }).detach();
}

std::optional<Message> Handler::HandleCallMsg(const Context& ctx, const Message& msg) {
  if (msg.IsNotification()) {
    (void)HandleCall(ctx, msg);
    return std::nullopt;
  }
  if (msg.IsCall()) {
    log_->Debugf(RequestSite(msg.method), "ready to handle rpc call {}, parameters is {}",
                 msg.method, RedactSecrets(msg.params));
    auto answer = HandleCall(ctx, msg);
    if (answer && answer->error) {
      log_->Logger().Warnf("execute {} method failed {} \n", msg.method, answer->error->Text());
    } else if (answer) {
      log_->Debugf(ResponseSite(msg.method), "handle rpc call {}, response is {}", msg.method,
                   RedactSecrets(answer->result));
    }
    return answer;
  }
  if (msg.HasValidID()) return msg.ErrorResponse(InvalidRequestError("invalid request"));
  return ErrorMessage(InvalidRequestError("invalid request"));
}

std::optional<Message> Handler::HandleCall(const Context& ctx, const Message& msg) {
  if (msg.IsSubscribe()) {
    auto name = ParseSubscriptionName(msg.params);
    if (!name) return msg.ErrorResponse(InvalidParamsError(name.error().Text()));
    auto ns = msg.Namespace();
    auto cb = reg_->FindSubscription(ns, *name);
    if (!cb) return msg.ErrorResponse(SubscriptionNotFoundError(ns, *name));
    auto args = ParsePositionalArguments(msg.params, cb->args);
    if (!args) return msg.ErrorResponse(InvalidParamsError(args.error().Text()));
    return RunMethod(ctx, msg, *cb, *args);
  }
  std::shared_ptr<const Callback> cb;
  if (msg.IsUnsubscribe()) {
    cb = std::shared_ptr<const Callback>(shared_from_this(), &unsubscribe_cb_);
  } else {
    cb = reg_->Find(msg.method);
  }
  if (!cb) return msg.ErrorResponse(MethodNotFoundError(msg.method));
  auto args = ParsePositionalArguments(msg.params, cb->args);
  if (!args) return msg.ErrorResponse(InvalidParamsError(args.error().Text()));
  return RunMethod(ctx, msg, *cb, *args);
}

Message Handler::RunMethod(const Context& ctx, const Message& msg, const Callback& cb,
                           std::vector<std::any>& args) {
  CallOutcome out = cb.fn(ctx, args);
  if (out.fault) {
    out.result = Failf("RPC method {} crashed: {}\n", msg.method, *out.fault);
  }
  if (out.fault_stack) {
    std::string why = out.result ? std::string() : out.result.error().Text();
    log_->OutPutPanicStackf("execute {} method crash(panic) in {} because {} \n", msg.method,
                            *out.fault_stack, strings::Quote(why));
  }
  if (!out.result) return msg.ErrorResponse(out.result.error());
  return msg.Response(std::move(*out.result));
}

Result<bool> Handler::Unsubscribe(const std::string&) {
  // No server subscription is ever opened on these connections.
  return Fail(ErrSubscriptionNotFound());
}

void Handler::Close(const Error& err, const std::shared_ptr<RequestOp>& inflight) {
  std::set<RequestOp*> done;
  for (auto& [id, op] : resp_wait_) {
    if (op == inflight || !done.insert(op.get()).second) continue;
    op->Fail(err);
  }
  resp_wait_.clear();
  {
    std::unique_lock lock(call_mu_);
    call_cv_.wait(lock, [&] { return calls_running_ == 0; });
  }
  cancel_root_();
}

}  // namespace tavix::jsonrpc
