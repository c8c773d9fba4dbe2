// The API object: one handler slot per operation, the readers and writers by
// media type, the error writer and the route table, and `Serve`, which turns
// them into the one handler that answers the whole API.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_errors.h"
#include "api/description/description.h"
#include "api/http.h"
#include "api/operation_info.h"
#include "api/operation_slots.gen.h"
#include "api/params.h"
#include "api/router.h"
#include "api/producers.h"
#include "data/apitypes/validation.h"

namespace tavix::api {

// What a handler slot holds: binds nothing itself, answers with a responder
// (or an error for the error writer; a null responder gets the default answer).
using OperationHandler = std::function<Result<ResponderPtr>(OperationParams&)>;
// A body reader: decodes the request body (the JSON reader: one JSON value).
using Consumer = std::function<Result<models::Any>(const RequestBody&)>;
using ErrorWriter = std::function<void(ResponseWriter&, const Request&, const Error&)>;

class TavixDirectoryAPI;

// A route of the route table as the router knows it.
struct Route {
  const OperationInfo* op = nullptr;
  std::vector<std::string> consumes;  // accepted types, the default included
  std::vector<std::string> produces;  // answer types, the default included
  std::map<std::string, Consumer, std::less<>> consumers;
  std::map<std::string, Producer, std::less<>> producers;
  Handler handler;  // the route table's entry (the operation object)
};

// The route the router matched for a request, kept in the request.
struct MatchedRoute {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;  // path values, in path order
  std::string PathParam(std::string_view name) const;
};

class TavixDirectoryAPI {
 public:
  explicit TavixDirectoryAPI(Description description);
  TavixDirectoryAPI(const TavixDirectoryAPI&) = delete;
  TavixDirectoryAPI& operator=(const TavixDirectoryAPI&) = delete;

  void SetSpec(Description description) { spec_ = std::move(description); }
  const Description& spec() const { return spec_; }
  void UseDocsPage() { use_docs_page_ = true; }
  void UseReferencePage() { use_docs_page_ = false; }
  void SetDefaultConsumes(std::string mt) { default_consumes_ = std::move(mt); }
  void SetDefaultProduces(std::string mt) { default_produces_ = std::move(mt); }
  const std::string& DefaultConsumes() const { return default_consumes_; }
  const std::string& DefaultProduces() const { return default_produces_; }
  const models::FormatRegistry& Formats() const { return *formats_; }
  void RegisterConsumer(std::string media_type, Consumer c) { custom_consumers_[media_type] = std::move(c); }
  void RegisterProducer(std::string media_type, Producer p) { custom_producers_[media_type] = std::move(p); }

  // One entry per recognised media type of the list (exact comparison).
  std::map<std::string, Consumer, std::less<>> ConsumersFor(std::span<const std::string> media_types) const;
  std::map<std::string, Producer, std::less<>> ProducersFor(std::span<const std::string> media_types) const;
  // The route table's entry for the method (upper-cased) and template ("/" is
  // the empty template), or null.
  const Handler* HandlerFor(std::string_view method, std::string_view path) const;
  // The error writer of an operation's own failures (media types, binding,
  // the handler's error): its own when one was set, else ServeError.
  const ErrorWriter& ServeErrorFor(std::string_view operation_id) const;
  // Sets an operation's own error writer; called before the first Serve.
  void SetServeErrorFor(std::string operation_id, ErrorWriter writer);

  // Builds the route table if it is empty.
  void Init();
  // Replaces the table's entry by what the builder makes of it.
  void AddMiddlewareFor(std::string_view method, std::string_view path, const HandlerBuilder& builder);
  // The root handler; the route table, router and documentation page are
  // built on the first call and kept. A request that already carries its
  // route (see Match) is not matched again.
  Handler Serve(HandlerBuilder builder = nullptr);
  // Matches the request's method and path against the routes and stores the
  // match in `r.route`; null (and nothing stored) when no route fits. Serve
  // must have been called before.
  const MatchedRoute* Match(Request& r) const;
  // "missing registration: %s" naming unset readers, writers and slots.
  Status Validate() const;

  // The slots, in slot order.
  OperationHandler& Slot(size_t index);
  const OperationHandler& Slot(size_t index) const;

  // Optional: builds the whole root handler from the builder.
  std::function<Handler(HandlerBuilder)> Middleware;
  Consumer EmptyConsumer;
  Consumer JSONConsumer;
  Consumer MultipartformConsumer;
  Consumer UrlformConsumer;
  Producer JSONProducer;
  Producer TxtProducer;
#define TAVIX_API_SLOT_MEMBER(slot) OperationHandler slot;
  TAVIX_API_SLOTS(TAVIX_API_SLOT_MEMBER)
#undef TAVIX_API_SLOT_MEMBER
  ErrorWriter ServeError;
  std::function<void()> PreServerShutdown;
  std::function<void()> ServerShutdown;
  std::function<void(std::string_view)> Logger;
  // Where the files of multipart forms beyond their memory allowance go.
  std::string FormSpillDir = "/tmp";

 private:
  void InitHandlerCache();
  std::string DocsPage() const;

  Description spec_;
  // Route table: upper-case method -> path template -> entry.
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> handlers_;
  const models::FormatRegistry* formats_;
  std::map<std::string, Consumer, std::less<>> custom_consumers_;
  std::map<std::string, Producer, std::less<>> custom_producers_;
  // Operation id -> error writer; filled before the first Serve, read-only after.
  std::map<std::string, ErrorWriter, std::less<>> operation_error_writers_;
  std::string default_consumes_ = "application/json";
  std::string default_produces_ = "application/json";
  bool use_docs_page_ = false;
  // Built by the first Serve, read-only afterwards.
  std::vector<std::unique_ptr<Route>> routes_;
  std::shared_ptr<PathRouter> router_;
  std::optional<Handler> served_;
};

std::unique_ptr<TavixDirectoryAPI> NewTavixDirectoryAPI(Description description);

// The operation object of the route table: media-type checks, binding,
// the handler, the answer.
Handler NewOperation(const TavixDirectoryAPI& api, const OperationInfo& op, OperationHandler handler);

// The default of every slot: 501 "operation <group>.<Op> has not yet been implemented".
OperationHandler NotImplementedHandler(const OperationInfo& op,
                                       std::function<void(std::string_view)> logger = nullptr);

}  // namespace tavix::api
