/*
 * Sorts incoming messages into two paths. Answers and "_subscription" notifications are handled at
 * once on the caller's thread, which keeps their order and lets resp_wait_ and client_subs_ do
 * without a lock. Calls run on detached threads, one per message or batch, which write their own
 * answer through conn_. A served subscription moves from its Notifier into server_subs_ before the
 * answer leaves, since the peer may unsubscribe as soon as it knows the id. Close waits for the
 * count of running tasks to reach zero, after which none of them can add to that map.
 */
#include "lib/jsonrpc/handler.h"

#include <set>
#include <thread>

#include "lib/jsonrpc/args_json.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/strings/quote.h"

namespace tavix::jsonrpc {

std::shared_ptr<Handler> Handler::New(const Context& conn_ctx, std::shared_ptr<JsonWriter> conn,
                                      std::shared_ptr<const ServiceRegistry> reg,
                                      IDGenerator idgen) {
  std::shared_ptr<Handler> h(new Handler());
  h->idgen_ = idgen ? std::move(idgen) : NewRandomIDGenerator();
  h->reg_ = reg ? std::move(reg) : std::make_shared<const ServiceRegistry>();
  h->conn_ = std::move(conn);
  // A child context of the connection's, so that cancelling it in Close or the destructor ends the
  // serving tasks' contexts and leaves conn_ctx itself alone.
  auto [ctx, cancel] = conn_ctx.WithCancel();
  h->root_ctx_ = ctx;
  h->cancel_root_ = cancel;
  h->log_ = std::make_shared<const JsonRpcLogger>(LogOptions{});
  // The handler owns this callback; a strong pointer captured in it would form a cycle and the
  // handler would never be destroyed.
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

// Covers a handler dropped without Close. The function is empty until New has set it, hence the
// test.
Handler::~Handler() {
  if (cancel_root_) cancel_root_();
}

// A batch request is entered once per id: three ids give three entries that share one op, which
// Close has to allow for.
void Handler::AddRequestOp(const std::shared_ptr<RequestOp>& op) {
  for (const auto& id : op->ids()) resp_wait_[id] = op;
}

void Handler::RemoveRequestOp(const std::shared_ptr<RequestOp>& op) {
  for (const auto& id : op->ids()) {
    auto it = resp_wait_.find(id);
    // The entry may be gone already, or the id may since have been given to another op, which must
    // stay.
    if (it != resp_wait_.end() && it->second == op) resp_wait_.erase(it);
  }
}

void Handler::HandleMsg(Message msg) {
  if (HandleImmediate(msg)) return;
  auto self = shared_from_this();
  StartCallProc([self, msg = std::move(msg)](CallProc& proc) {
    auto answer = self->HandleCallMsg(proc, msg);
    self->AddSubscriptions(proc.notifiers);
    if (answer) (void)self->conn_->WriteMessage(proc.ctx, *answer);
    // Comes after the write, so that the answer with the subscription id goes out before the
    // notifier becomes active. A failed write is ignored and does not stop the activation.
    for (const auto& n : proc.notifiers) (void)n->Activate();
  });
}

void Handler::HandleBatch(std::vector<Message> msgs) {
  auto self = shared_from_this();
  if (msgs.empty()) {
    StartCallProc([self](CallProc& proc) {
      (void)self->conn_->WriteMessage(proc.ctx, ErrorMessage(InvalidRequestError("empty batch")));
    });
    return;
  }
  std::vector<Message> calls;
  // Answers and subscription results are settled here, in order. What remains is served by one
  // task, call after call, and answered as one array, so a slow call delays the answers of the
  // whole batch.
  for (auto& m : msgs) {
    if (!HandleImmediate(m)) calls.push_back(std::move(m));
  }
  if (calls.empty()) return;
  StartCallProc([self, calls = std::move(calls)](CallProc& proc) {
    std::vector<Message> answers;
    for (const auto& m : calls) {
      if (auto a = self->HandleCallMsg(proc, m)) answers.push_back(std::move(*a));
    }
    self->AddSubscriptions(proc.notifiers);
    // A batch of notifications alone has no answers, and then nothing is written, not even an
    // empty array.
    if (!answers.empty()) (void)self->conn_->WriteBatch(proc.ctx, answers);
    for (const auto& n : proc.notifiers) (void)n->Activate();
  });
}

// True means the message is used up, even if no request or subscription was waiting for it. False
// leaves it to a serving task.
bool Handler::HandleImmediate(const Message& msg) {
  if (msg.IsNotification()) {
    if (!msg.method.ends_with("_subscription")) return false;
    HandleSubscriptionResult(msg);
    return true;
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
  // Erased before the op is told, so a repeated answer with the same id finds nothing and is
  // dropped.
  resp_wait_.erase(it);
  const auto& sub = op->sub();
  if (!sub) {
    op->Push(msg);
    return;
  }
  if (msg.error) {
    op->Finish(FromJsonError(*msg.error));
    return;
  }
  auto decoded = JsonArg<std::string>(false).decode(msg.result.empty() ? "null" : msg.result);
  if (!decoded) {
    op->Finish(decoded.error());
    return;
  }
  auto subid = std::any_cast<std::string>(*decoded);
  sub->SetSubID(subid);
  sub->Start();
  // Entered on this thread before the next message is handled, so a notification that follows
  // directly on the answer already finds its subscription. The waiting request is released last,
  // when the subscription has its id and is started.
  client_subs_[subid] = sub;
  op->Finish(std::nullopt);
}

void Handler::HandleSubscriptionResult(const Message& msg) {
  std::optional<std::string> id;
  std::string_view result;
  bool ok = !msg.params.empty() && CheckValue(msg.params) &&
            ForEachMember(msg.params, [&](std::string_view key, std::string_view value) {
              // Keys are compared after decoding, so one written with escapes still matches. A
              // repeated key overwrites the earlier value.
              auto k = DecodeString(key);
              if (k == "subscription") {
                id = DecodeString(value);
              } else if (k == "result") {
                result = value;
              }
            });
  if (!ok || !id) return;
  auto it = client_subs_.find(*id);
  if (it == client_subs_.end()) return;
  it->second->Deliver(std::string(result.empty() ? "null" : result));
}

// Runs `fn` on its own thread. The captured `self` keeps the handler alive until the thread is
// done, and Close waits on the counter because a detached thread cannot be joined.
void Handler::StartCallProc(std::function<void(CallProc&)> fn) {
  {
    std::lock_guard lock(call_mu_);
    // Counted before the thread exists; counting inside it would let Close see zero while a task
    // is about to start.
    ++calls_running_;
  }
  auto self = shared_from_this();
  std::thread([self, fn = std::move(fn)] {
    auto [ctx, cancel] = self->root_ctx_.WithCancel();
    CallProc proc{ctx, {}};
    fn(proc);
    // The task's context ends with the task, so whatever outlives the call, such as a
    // subscription's producer, cannot run on it.
    cancel();
    {
      std::lock_guard lock(self->call_mu_);
      --self->calls_running_;
    }
    self->call_cv_.notify_all();
  }).detach();
}

std::optional<Message> Handler::HandleCallMsg(CallProc& proc, const Message& msg) {
  if (msg.IsNotification()) {
    (void)HandleCall(proc, msg);
    return std::nullopt;
  }
  if (msg.IsCall()) {
    log_->Debugf(RequestSite(msg.method), "ready to handle rpc call {}, parameters is {}",
                 msg.method, RedactSecrets(msg.params));
    auto answer = HandleCall(proc, msg);
    if (answer && answer->error) {
      log_->Logger().Warnf("execute {} method failed {} \n", msg.method, answer->error->Text());
    } else if (answer) {
      log_->Debugf(ResponseSite(msg.method), "handle rpc call {}, response is {}", msg.method,
                   RedactSecrets(answer->result));
    }
    return answer;
  }
  // Neither notification nor call: the error goes back under the message's own id if that is
  // usable, else without it.
  if (msg.HasValidID()) return msg.ErrorResponse(InvalidRequestError("invalid request"));
  return ErrorMessage(InvalidRequestError("invalid request"));
}

Message Handler::HandleSubscribe(CallProc& proc, const Message& msg) {
  auto name = ParseSubscriptionName(msg.params);
  if (!name) return msg.ErrorResponse(InvalidParamsError(name.error().Text()));
  std::string ns(msg.Namespace());
  auto cb = reg_->FindSubscription(ns, *name);
  if (!cb) return msg.ErrorResponse(SubscriptionNotFoundError(ns, *name));
  // The first parameter is the subscription name, the rest belong to the callback. With params
  // ["logs", 5], parsing gives "logs" and 5, and the erase below leaves just 5 for the method.
  std::vector<ArgSpec> specs{JsonArg<std::string>()};
  specs.insert(specs.end(), cb->args.begin(), cb->args.end());
  auto args = ParsePositionalArguments(msg.params, specs);
  if (!args) return msg.ErrorResponse(InvalidParamsError(args.error().Text()));
  args->erase(args->begin());
  auto notifier = std::make_shared<Notifier>(conn_, idgen_, ns);
  // Listed before the method runs. If the method creates no subscription, TakeSubscription yields
  // nothing and AddSubscriptions skips it.
  proc.notifiers.push_back(notifier);
  return RunMethod(WithNotifier(proc.ctx, notifier), msg, *cb, *args);
}

void Handler::AddSubscriptions(const std::vector<std::shared_ptr<Notifier>>& notifiers) {
  std::lock_guard lock(sub_mu_);
  for (const auto& n : notifiers) {
    if (auto sub = n->TakeSubscription()) server_subs_[sub->Id()] = std::move(sub);
  }
}

std::optional<Message> Handler::HandleCall(CallProc& proc, const Message& msg) {
  if (msg.IsSubscribe()) return HandleSubscribe(proc, msg);
  const Context& ctx = proc.ctx;
  std::shared_ptr<const Callback> cb;
  if (msg.IsUnsubscribe()) {
    // Shares ownership with the handler while pointing at its member, so the callback is not
    // copied and stays valid during the call.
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
  // A fault replaces whatever result the method left, so the peer gets an error answer and the
  // connection goes on.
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

// Runs on a serving thread while other tasks may add subscriptions, hence the lock. A second call
// with the same id fails, as the first one erased the entry.
Result<bool> Handler::Unsubscribe(const std::string& id) {
  std::lock_guard lock(sub_mu_);
  auto it = server_subs_.find(id);
  if (it == server_subs_.end()) return Fail(ErrSubscriptionNotFound());
  it->second->Err().Close();  // tells the producer to stop
  server_subs_.erase(it);
  return true;
}

// Must not be called from a serving task: the wait below would then include the caller's own count
// and never end.
void Handler::Close(const Error& err, const std::shared_ptr<RequestOp>& inflight) {
  std::set<RequestOp*> done;
  for (auto& [id, op] : resp_wait_) {
    // An op with several ids turns up several times but is failed once. The inflight op is not
    // failed, yet it leaves the map with the others, so it must be added again to receive an
    // answer.
    if (op == inflight || !done.insert(op.get()).second) continue;
    op->Fail(err);
  }
  resp_wait_.clear();
  auto subs = std::move(client_subs_);
  client_subs_.clear();
  for (auto& [id, sub] : subs) sub->QuitWithError(err, false);
  {
    std::unique_lock lock(call_mu_);
    call_cv_.wait(lock, [&] { return calls_running_ == 0; });
  }
  cancel_root_();
  std::lock_guard lock(sub_mu_);
  for (auto& [id, sub] : server_subs_) {
    // The error is pushed before the channel closes, which lets a producer tell a lost connection
    // from an unsubscribe, where the channel closes without one.
    sub->Err().Push(err);
    sub->Err().Close();
  }
  server_subs_.clear();
}

}  // namespace tavix::jsonrpc
