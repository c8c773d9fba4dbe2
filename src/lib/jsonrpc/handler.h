// The per-connection message interpreter: routes answers to the requests
// waiting for them by the exact text of their ids, serves the peer's calls
// and ends what hangs on the connection when it ends. Only the owning
// client's dispatcher calls its operations.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/logger.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/registry.h"
#include "lib/jsonrpc/request_op.h"
#include "lib/jsonrpc/subscription.h"

namespace tavix::jsonrpc {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // `idgen` draws the ids of the subscriptions served here (a new random
  // generator when none is given).
  static std::shared_ptr<Handler> New(const Context& conn_ctx, std::shared_ptr<JsonWriter> conn,
                                      std::shared_ptr<const ServiceRegistry> reg,
                                      IDGenerator idgen = nullptr);
  ~Handler();

  void SetCustomLogger(std::shared_ptr<const JsonRpcLogger> log) { log_ = std::move(log); }

  void AddRequestOp(const std::shared_ptr<RequestOp>& op);
  void RemoveRequestOp(const std::shared_ptr<RequestOp>& op);
  void HandleMsg(Message msg);
  void HandleBatch(std::vector<Message> msgs);
  // Fails every waiting request but `inflight` with `err` and ends the client
  // subscriptions, waits for the running calls, ends the connection's
  // context, then ends the served subscriptions with `err`.
  void Close(const Error& err, const std::shared_ptr<RequestOp>& inflight);

  // One serving task: its context and the notifiers of the subscribe calls
  // it served, in order.
  struct CallProc {
    Context ctx;
    std::vector<std::shared_ptr<Notifier>> notifiers;
  };
  // The answer to one call or notification (null for a notification).
  std::optional<Message> HandleCallMsg(CallProc& proc, const Message& msg);
  std::optional<Message> HandleCallMsg(const Context& ctx, const Message& msg) {
    CallProc proc{ctx, {}};
    return HandleCallMsg(proc, msg);
  }

 private:
  Handler() = default;
  bool HandleImmediate(const Message& msg);
  void HandleResponse(const Message& msg);
  void HandleSubscriptionResult(const Message& msg);
  std::optional<Message> HandleCall(CallProc& proc, const Message& msg);
  Message HandleSubscribe(CallProc& proc, const Message& msg);
  // Enters the subscriptions of a finished serving task.
  void AddSubscriptions(const std::vector<std::shared_ptr<Notifier>>& notifiers);
  Message RunMethod(const Context& ctx, const Message& msg, const Callback& cb,
                    std::vector<std::any>& args);
  void StartCallProc(std::function<void(CallProc&)> fn);
  Result<bool> Unsubscribe(const std::string& id);

  std::shared_ptr<const ServiceRegistry> reg_;
  Callback unsubscribe_cb_;
  IDGenerator idgen_;
  // Touched by the dispatcher only.
  std::map<std::string, std::shared_ptr<RequestOp>, std::less<>> resp_wait_;
  std::map<std::string, std::shared_ptr<ClientSubscription>, std::less<>> client_subs_;
  std::mutex call_mu_;
  std::condition_variable call_cv_;
  int calls_running_ = 0;  // guarded by call_mu_
  Context root_ctx_ = Context::Background();
  Context::CancelFunc cancel_root_;
  std::shared_ptr<JsonWriter> conn_;
  std::shared_ptr<const JsonRpcLogger> log_;
  std::mutex sub_mu_;
  std::map<ID, SubscriptionPtr, std::less<>> server_subs_;  // guarded by sub_mu_
};

}  // namespace tavix::jsonrpc
