// The JSON-RPC 2.0 client. Over a stream (a unix socket) it keeps one
// connection, writes one request at a time, hands each answer that the
// connection's reader thread reads to the call waiting for its id, and dials
// again when a write finds the connection broken. Over HTTP every call is one
// POST and its answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/log_options.h"
#include "lib/jsonrpc/logger.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/registry.h"

namespace tavix::jsonrpc {

// The arguments of a call: none (no "params" member) or a list, even an
// empty one (sent as an array).
using Args = std::optional<std::vector<Value>>;

// Takes the raw JSON of a result that is not null; its error is the
// decoding error.
using ResultSink = std::function<Status(std::string_view raw)>;

class ClientSubscription;
class ValueSink;

// The deadline of CallWithTimeOut.
inline constexpr std::chrono::seconds kCallTimeout{30};

struct BatchElem {
  std::string method;
  Args args;
  ResultSink result;           // may be empty
  std::optional<Error> error;  // set by the client
};

// Makes a new connection; kept to dial the peer again.
using DialFunc = std::function<Result<std::shared_ptr<ServerCodec>>(const Context& ctx)>;

class JsonRpcClient {
 public:
  virtual ~JsonRpcClient() = default;

  virtual Status CallContext(const Context& ctx, const ResultSink& result, std::string_view method,
                             const Args& args) = 0;
  // The same with the params array already encoded (none: no "params").
  virtual Status CallRaw(const Context& ctx, const ResultSink& result, std::string_view method,
                         const std::optional<std::string>& params) = 0;
  Status Call(const ResultSink& result, std::string_view method, const Args& args) {
    return CallContext(Context::Background(), result, method, args);
  }
  // CallContext with a deadline 30 seconds from now.
  Status CallWithTimeOut(const ResultSink& result, std::string_view method, const Args& args) {
    auto [ctx, cancel] = Context::Background().WithTimeout(kCallTimeout);
    auto status = CallContext(ctx, result, method, args);
    cancel();
    return status;
  }
  // Sends every element as one batch; the elements' own errors are set in
  // the elements.
  virtual Status BatchCallContext(const Context& ctx, std::vector<BatchElem>& batch) = 0;
  Status BatchCall(std::vector<BatchElem>& batch) {
    return BatchCallContext(Context::Background(), batch);
  }
  virtual Status Notify(const Context& ctx, std::string_view method, const Args& args) = 0;
  // Calls "<ns>_subscribe" with the arguments (the subscription's name
  // first); the peer's notifications then arrive, decoded, on `channel` (see
  // SubscriptionQueue). An HTTP client fails with "notifications not
  // supported".
  virtual Result<std::shared_ptr<ClientSubscription>> Subscribe(const Context& ctx,
                                                                std::string_view ns,
                                                                std::shared_ptr<ValueSink> channel,
                                                                const Args& args) = 0;
  // Registers methods the peer may call on this client (see service.h).
  virtual Status RegisterName(std::string_view service, std::string_view type_name,
                              const std::vector<MethodDesc>& methods) = 0;
  // A map from module name to version, from "rpc_modules" (5 seconds).
  Result<std::map<std::string, std::string>> SupportedModules();
  // Stops the dispatcher; nothing for an HTTP client. Idempotent.
  virtual void Close() = 0;
  virtual bool IsHTTP() const = 0;
  virtual const JsonRpcLogger& Log() const = 0;
};

using ClientPtr = std::shared_ptr<JsonRpcClient>;

// Chooses the transport by the address's scheme: none (a plain path) for a
// unix socket, "http"/"https" for HTTP, "ws"/"wss" for a websocket, "stdio"
// for the process's standard input and output. `inner` replaces the logger made
// through the logger factory (tests).
Result<ClientPtr> DialContext(const Context& ctx, std::string_view address,
                              const LogOptions& options, log::LoggerPtr inner = nullptr);

// A stream client over the connections that `dial` makes; the first dial
// happens now with `ctx`.
Result<ClientPtr> NewClient(const Context& ctx, DialFunc dial,
                            std::shared_ptr<const JsonRpcLogger> log = nullptr);

Result<ClientPtr> DialIPC(const Context& ctx, const std::string& path,
                          std::shared_ptr<const JsonRpcLogger> log = nullptr);
// HTTP with a client of default settings (no time-out of its own).
Result<ClientPtr> DialHTTP(std::string_view address,
                           std::shared_ptr<const JsonRpcLogger> log = nullptr);
Result<ClientPtr> DialHTTPWithClient(std::string_view address, http::ClientPtr client,
                                     std::shared_ptr<const JsonRpcLogger> log = nullptr);

}  // namespace tavix::jsonrpc
