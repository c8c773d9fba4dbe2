/*
 * Turns an operation's description and its handler into the function that serves a request. The
 * steps run in order: check the body's type, negotiate the answer's type, bind the parameters,
 * call the handler; the first failure skips the rest. Success and failure alike end in Answer,
 * which negotiates again to choose the body writer and sends the result.
 */
#include <fmt/format.h>

#include "api/api.h"
#include "api/binder.h"
#include "api/media.h"
#include "lib/strings/ascii.h"
#include "lib/strings/quote.h"

namespace tavix::api {
namespace {

bool SameType(std::string_view a, std::string_view b) {
  return strings::AsciiEqualFold(a, b);
}

// The request's media type and its reader, or the failure of that check.
std::optional<Error> CheckRequestType(const Request& r, const MatchedRoute& m, std::string& media_type,
                                     const Consumer*& consumer) {
  const std::string* header = r.headers.Last("Content-Type");
  // A body without the header passes the check below only where the route accepts this type or a
  // wildcard covering it.
  std::string raw = header ? *header : "application/octet-stream";
  auto parsed = ParseMediaType(raw);
  if (!parsed) {
    return NewApiError(400, fmt::format("parsing Content-Type header from {} failed, because {}",
                                        strings::Quote(raw), parsed.error().Text()));
  }
  media_type = *parsed;
  const auto& accepted = m.route->consumes;
  std::string wildcard = media_type.substr(0, media_type.find('/')) + "/*";
  bool ok = false;
  for (const auto& a : accepted) {
    if (SameType(a, media_type) || a == "*/*" || a == wildcard) ok = true;
  }
  if (!ok) {
    return NewApiError(415, fmt::format("unsupported media type {}, only [{}] are allowed",
                                        strings::Quote(media_type), fmt::join(accepted, " ")));
  }
  // A wildcard in consumes is not enough: the reader is looked up under the concrete type, and a
  // miss is a 500, not a 415.
  auto reader = m.route->consumers.find(media_type);
  if (reader == m.route->consumers.end()) {
    return NewApiError(500, fmt::format("no consumer registered for {}", media_type));
  }
  consumer = &reader->second;
  return std::nullopt;
}

void Answer(const TavixDirectoryAPI& api, const OperationInfo& op, Request& r, ResponseWriter& w,
            const Result<ResponderPtr>& result) {
  const Route& route = *r.route->route;
  std::vector<std::string> offers;
  for (const auto& p : route.produces) {
    if (p != "application/json") offers.push_back(p);
  }
  // JSON goes last because ties fall to the earlier offer: without an Accept header, a route
  // producing JSON and text/plain answers in text/plain. It is offered even if the route does not
  // list it.
  offers.push_back("application/json");
  std::string negotiated = NegotiateContentType(r.headers, offers, "");
  w.SetHeader("Content-Type", negotiated);
  if (!result) {
    if (negotiated.empty()) w.SetHeader("Content-Type", "application/json");
    return api.ServeErrorFor(op.id)(w, r, result.error());
  }
  auto producer = route.producers.find(StripParams(negotiated));
  const Producer& writer = producer != route.producers.end() ? producer->second : api.JSONProducer;
  if (*result) return (*result)->WriteResponse(w, writer);
  if (op.success_status == 0) {
    return api.ServeErrorFor(op.id)(w, r, NewApiError(500, "can't produce response"));
  }
  w.WriteHeader(op.success_status);
  if (op.success_status == 204 || r.method == "HEAD") return;
  // The status is already out, so a failure can no longer become an error answer and is thrown.
  if (auto st = writer(w, std::nullopt); !st) RaiseWriteFailure(st.error());
}

}  // namespace

Handler NewOperation(const TavixDirectoryAPI& api, const OperationInfo& op, OperationHandler handler) {
  // Captured by reference: api and op must outlive the returned handler.
  return [&api, &op, handler = std::move(handler)](Request& r, ResponseWriter& w) {
    const MatchedRoute* matched = r.route.get();
    OperationParams params = NewParams(op, r);
    std::optional<Error> failure;
    std::string media_type;
    const Consumer* consumer = nullptr;
    if (HasBody(r)) failure = CheckRequestType(r, *matched, media_type, consumer);
    if (!failure) {
      // With the request's own type as fallback, an unmatched Accept leads to 406 only when
      // media_type is empty, as for a request without a body.
      std::string answer = NegotiateContentType(r.headers, matched->route->produces, media_type);
      if (answer.empty()) {
        failure = NewApiError(406, fmt::format("unsupported media type requested, only [{}] are available",
                                               fmt::join(matched->route->produces, " ")));
      }
    }
    if (failure) {
      failure = models::CompositeError({*failure});
    } else {
      failure = BindRequest(api, r, *matched, consumer, params);
    }
    if (failure) return Answer(api, op, r, w, Fail(*failure));
    Answer(api, op, r, w, handler(params));
  };
}

}  // namespace tavix::api
