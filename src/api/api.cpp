/*
 * Builds the one handler that answers the whole API out of the operation table. The constructor
 * gives every slot a 501 default; callers then replace slots, readers and writers, and the first
 * Serve copies what it finds into the route table, the routes and the router. A request passes the
 * description check, then the docs check, then the router, then whatever the builder wrapped
 * around the executor, and ends in the operation's handler. The order of setup matters: slots
 * assigned after Init do not reach the route table.
 */
#include "api/api.h"

#include "api/json_reader.h"
#include "lib/strings/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tavix::api {
namespace {

using SlotMember = OperationHandler TavixDirectoryAPI::*;
#define TAVIX_API_SLOT_POINTER(slot) &TavixDirectoryAPI::slot,
// Member pointers in slot order, so that one index addresses both a slot and its entry in
// Operations().
constexpr SlotMember kSlots[] = {TAVIX_API_SLOTS(TAVIX_API_SLOT_POINTER)};
#undef TAVIX_API_SLOT_POINTER
static_assert(std::size(kSlots) == TAVIX_API_OPERATION_COUNT);

// Used both when the table is filled and when it is searched, so "/" and the empty path meet at
// the same key.
std::string_view Template(std::string_view path) { return path == "/" ? std::string_view() : path; }

// The declared media types without parameters, each once, then the default
// unless it is among them (compared without regard to case).
std::vector<std::string> RouteTypes(std::span<const std::string_view> declared, const std::string& dflt) {
  std::vector<std::string> out;
  for (auto mt : declared) {
    // Without a semicolon find gives npos and the whole text is kept; "text/plain; charset=utf-8"
    // becomes "text/plain".
    std::string t(mt.substr(0, mt.find(';')));
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  bool has = std::any_of(out.begin(), out.end(), [&](const std::string& t) {
    return strings::AsciiEqualFold(t, dflt);
  });
  if (!has) out.push_back(dflt);
  return out;
}

// Escapes character by character and never rescans its output, so an ampersand it wrote is not
// escaped again. Single quotes pass unchanged: use the result as element text or inside double
// quotes.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

class NotImplementedResponder final : public Responder {
 public:
  NotImplementedResponder(std::string text, std::function<void(std::string_view)> logger)
      : text_(std::move(text)), logger_(std::move(logger)) {}
  void WriteResponse(ResponseWriter& w, const Producer& producer) const override {
    // The status goes out before the body, so a failing producer can no longer change the answer
    // and is only logged.
    w.WriteHeader(501);
    if (auto st = producer(w, ProduceValue::Text(text_)); !st && logger_) {
      logger_(fmt::format("failed to write error response: {}", st.error().Text()));
    }
  }

 private:
  std::string text_;
  std::function<void(std::string_view)> logger_;
};

}  // namespace

// Returns the first match, and an empty string for an unknown name, which looks the same as an
// empty value.
std::string MatchedRoute::PathParam(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

OperationHandler NotImplementedHandler(const OperationInfo& op, std::function<void(std::string_view)> logger) {
  // The text is formatted once and the handler keeps only the shared responder, so it does not
  // depend on the lifetime of `op`.
  auto responder = std::make_shared<NotImplementedResponder>(
      fmt::format("operation {}.{} has not yet been implemented", op.group, op.stem), std::move(logger));
  return [responder](OperationParams&) -> Result<ResponderPtr> { return responder; };
}

TavixDirectoryAPI::TavixDirectoryAPI(Description description)
    : spec_(std::move(description)), formats_(&models::DefaultFormats()) {
  EmptyConsumer = [](const RequestBody&) -> Result<models::Any> {
    return Fail(NewApiError(501, " consumer has not yet been implemented"));
  };
  JSONConsumer = ReadJsonBody;
  // Both form readers succeed with an empty value and leave the body untouched.
  MultipartformConsumer = [](const RequestBody&) -> Result<models::Any> { return models::Any(); };
  UrlformConsumer = [](const RequestBody&) -> Result<models::Any> { return models::Any(); };
  JSONProducer = NewJSONProducer();
  TxtProducer = NewTextProducer();
  auto ops = Operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    // Logger is looked up when a line is written, so one set after construction still takes
    // effect. The captured `this` ties these handlers to the lifetime of the API object.
    this->*kSlots[i] = NotImplementedHandler(ops[i], [this](std::string_view line) {
      if (Logger) Logger(line);
    });
  }
  ServeError = StandardErrorWriter;
  PreServerShutdown = [] {};
  ServerShutdown = [] {};
}

std::unique_ptr<TavixDirectoryAPI> NewTavixDirectoryAPI(Description description) {
  return std::make_unique<TavixDirectoryAPI>(std::move(description));
}

// The index is not checked; it must be below TAVIX_API_OPERATION_COUNT.
OperationHandler& TavixDirectoryAPI::Slot(size_t index) { return this->*kSlots[index]; }
const OperationHandler& TavixDirectoryAPI::Slot(size_t index) const { return this->*kSlots[index]; }

std::map<std::string, Consumer, std::less<>> TavixDirectoryAPI::ConsumersFor(
    std::span<const std::string> media_types) const {
  std::map<std::string, Consumer, std::less<>> out;
  for (const auto& mt : media_types) {
    // A registered reader wins over the built-in one for the same type. Types that match nothing
    // are left out of the map rather than reported.
    if (auto it = custom_consumers_.find(mt); it != custom_consumers_.end()) {
      out[mt] = it->second;
    } else if (mt == "application/json" || mt == "application/scim+json") {
      out[mt] = JSONConsumer;
    } else if (mt == "multipart/form-data") {
      out[mt] = MultipartformConsumer;
    } else if (mt == "application/x-www-form-urlencoded") {
      out[mt] = UrlformConsumer;
    } else if (mt == "*/*") {
      out[mt] = EmptyConsumer;
    }
  }
  return out;
}

std::map<std::string, Producer, std::less<>> TavixDirectoryAPI::ProducersFor(
    std::span<const std::string> media_types) const {
  std::map<std::string, Producer, std::less<>> out;
  for (const auto& mt : media_types) {
    if (auto it = custom_producers_.find(mt); it != custom_producers_.end()) {
      out[mt] = it->second;
    } else if (mt == "application/json" || mt == "application/scim+json") {
      out[mt] = JSONProducer;
    } else if (mt == "text/plain") {
      out[mt] = TxtProducer;
    }
  }
  return out;
}

// The pointer refers to the entry inside the table, so a later AddMiddlewareFor changes what it
// points to. Before Init the table is empty and the answer is null.
const Handler* TavixDirectoryAPI::HandlerFor(std::string_view method, std::string_view path) const {
  auto m = handlers_.find(strings::AsciiUpper(method));
  if (m == handlers_.end()) return nullptr;
  auto h = m->second.find(Template(path));
  return h == m->second.end() ? nullptr : &h->second;
}

const ErrorWriter& TavixDirectoryAPI::ServeErrorFor(std::string_view operation_id) const {
  auto it = operation_error_writers_.find(operation_id);
  return it != operation_error_writers_.end() ? it->second : ServeError;
}

void TavixDirectoryAPI::SetServeErrorFor(std::string operation_id, ErrorWriter writer) {
  operation_error_writers_[std::move(operation_id)] = std::move(writer);
}

void TavixDirectoryAPI::InitHandlerCache() {
  auto ops = Operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    // The slot is handed over by value, which freezes it here. Methods are stored as the table
    // spells them while lookups upper-case theirs, so the table has to use upper case.
    handlers_[std::string(ops[i].method)][std::string(Template(ops[i].path))] =
        NewOperation(*this, ops[i], Slot(i));
  }
}

void TavixDirectoryAPI::Init() {
  // The guard keeps entries already wrapped by AddMiddlewareFor from being overwritten by a second
  // call.
  if (handlers_.empty()) InitHandlerCache();
}

void TavixDirectoryAPI::AddMiddlewareFor(std::string_view method, std::string_view path,
                                         const HandlerBuilder& builder) {
  Init();
  auto m = handlers_.find(strings::AsciiUpper(method));
  if (m == handlers_.end()) return;
  auto h = m->second.find(Template(path));
  // Repeated calls nest, the latest builder outermost. Routes copy their entry in the first Serve,
  // so wrapping after that does not affect the served handler; an unknown method or path is
  // ignored.
  if (h != m->second.end()) h->second = builder(h->second);
}

Status TavixDirectoryAPI::Validate() const {
  std::vector<std::string> missing;
  if (!EmptyConsumer) missing.push_back("EmptyConsumer");
  if (!JSONConsumer) missing.push_back("JSONConsumer");
  if (!MultipartformConsumer) missing.push_back("MultipartformConsumer");
  if (!UrlformConsumer) missing.push_back("UrlformConsumer");
  if (!JSONProducer) missing.push_back("JSONProducer");
  if (!TxtProducer) missing.push_back("TxtProducer");
  auto ops = Operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    // The constructor filled every slot, so this reports only slots that were emptied since; a
    // slot left at its 501 default passes.
    if (!Slot(i)) missing.push_back(fmt::format("{}.{}Handler", ops[i].group, ops[i].stem));
  }
  if (missing.empty()) return Ok();
  return Failf("missing registration: {}", fmt::join(missing, ", "));
}

std::string TavixDirectoryAPI::DocsPage() const {
  // The served document must contain "info"; a missing title or description inside it falls back
  // to the given default.
  const auto& info = (*spec_.served_doc)["info"];
  std::string title = HtmlEscape(info.value("title", "API"));
  std::string rows;
  for (const auto& op : Operations()) {
    rows += fmt::format("<tr><td>{}</td><td><code>{}</code></td><td>{}</td><td>{}</td></tr>\n", op.method,
                        HtmlEscape(op.path), HtmlEscape(op.id), HtmlEscape(op.group));
  }
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>{0}</title>\n"
      "<style>body{{font-family:sans-serif;margin:2em}}td,th{{padding:2px 8px;text-align:left}}</style>\n"
      "</head>\n<body>\n<h1>{0}</h1>\n<p>{1}</p>\n"
      "<p>The full description: <a href=\"/swagger.json\">/swagger.json</a></p>\n"
      "<table>\n<tr><th>Method</th><th>Path</th><th>Operation</th><th>Group</th></tr>\n{2}</table>\n"
      "</body>\n</html>\n",
      title, HtmlEscape(info.value("description", "")), rows);
}

Handler TavixDirectoryAPI::Serve(HandlerBuilder builder) {
  Init();
  // With Middleware set nothing below runs, so no router is built here and Match keeps returning
  // null unless an earlier Serve built one.
  if (Middleware) return Middleware(std::move(builder));
  // Later calls get the first handler back and their builder is ignored.
  if (served_) return *served_;

  // The operation executor, wrapped by the builder.
  Handler executor = [](Request& r, ResponseWriter& w) { r.route->route->handler(r, w); };
  // The builder wraps only matched requests, so its code can rely on `r.route`; 404 and 405
  // answers bypass it.
  Handler inner = builder ? builder(executor) : executor;

  // The router, from the working form (the operation table is generated from it).
  auto router = std::make_shared<PathRouter>();
  for (const auto& op : Operations()) {
    const Handler* entry = HandlerFor(op.method, op.path);
    if (entry == nullptr) continue;
    auto route = std::make_unique<Route>();
    // Keeps the address, so the operation table has to outlive the routes.
    route->op = &op;
    route->consumes = RouteTypes(op.consumes, default_consumes_);
    route->produces = RouteTypes(op.produces, default_produces_);
    route->consumers = ConsumersFor(route->consumes);
    route->producers = ProducersFor(route->produces);
    route->handler = *entry;
    // The id is the index the route is about to take in `routes_`, and Match uses it that way: the
    // first route gets 0. Add and push_back must stay paired, and skipped operations use no id.
    router->Add(op.method, op.path, static_cast<int>(routes_.size()));
    routes_.push_back(std::move(route));
  }
  router_ = router;
  Handler routed = [this, router, inner](Request& r, ResponseWriter& w) {
    if (r.route && r.route->route) return inner(r, w);
    if (Match(r) != nullptr) return inner(r, w);
    std::string method = strings::AsciiUpper(r.method);
    // A path known under other methods gives 405 with those methods; otherwise the answer is 404.
    auto others = router->OtherMethods(method, r.path);
    if (!others.empty()) {
      return ServeError(w, r, Error(std::make_shared<MethodNotAllowedError>(method, others)));
    }
    ServeError(w, r, NotFoundError(r.path));
  };

  // The documentation page, rendered once.
  auto page = std::make_shared<const std::string>(DocsPage());
  Handler docs = [page, routed](Request& r, ResponseWriter& w) {
    if (r.path != "/docs") return routed(r, w);
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(*page);
  };

  // The served description, byte for byte.
  std::string_view served = spec_.served;
  // Outermost layer. It holds a view, so the bytes behind `spec_.served` must live as long as the
  // handler.
  Handler description = [served, docs](Request& r, ResponseWriter& w) {
    if (r.path != "/swagger.json") return docs(r, w);
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(served);
  };
  served_ = description;
  return description;
}

const MatchedRoute* TavixDirectoryAPI::Match(Request& r) const {
  if (!router_) return nullptr;
  auto match = router_->Find(strings::AsciiUpper(r.method), r.path);
  if (!match) return nullptr;
  auto matched = std::make_shared<MatchedRoute>();
  // Borrowed from `routes_`, so the request's match must not be used after the API object is gone.
  matched->route = routes_[match->id].get();
  matched->params = std::move(match->params);
  r.route = std::move(matched);
  // `matched` was moved from, so the pointer has to be read from the request.
  return r.route.get();
}

}  // namespace tavix::api
