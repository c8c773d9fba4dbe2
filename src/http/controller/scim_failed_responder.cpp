/*
 * Builds SCIM error answers at two levels: as responders that an operation writes through its
 * producer, and as direct writes for requests that no operation answers. ScimBindingFailure sorts
 * a failure into status, SCIM type and text; ScimErrorWriter sends that result, and
 * FrontErrorWriter falls back to it once it has dealt with 404 and 405. WriteScimAnswer ends both
 * of those paths and keeps a content type already set on the writer. Headers are set before the
 * status, and the status before the body.
 */
#include "http/controller/scim_failed_responder.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "api/api_errors.h"
#include "api/media.h"
#include "data/apitypes/validation.h"
#include "http/server.h"
#include "lib/strings/quote.h"

namespace tavix::controller {
namespace {

// The body types the SCIM operations read.
constexpr std::array<std::string_view, 2> kScimBodyTypes = {"application/json",
                                                            "application/scim+json"};

// Wraps another responder. The header is set first because the inner responder writes the status,
// and a header set after that would come too late.
class HeaderResponder final : public api::Responder {
 public:
  HeaderResponder(api::ResponderPtr inner, std::string name, std::string value)
      : inner_(std::move(inner)), name_(std::move(name)), value_(std::move(value)) {}
  void WriteResponse(api::ResponseWriter& w, const api::Producer& producer) const override {
    w.SetHeader(name_, value_);
    inner_->WriteResponse(w, producer);
  }

 private:
  api::ResponderPtr inner_;
  std::string name_;
  std::string value_;
};

// The first failure of a failure list (lists inside lists opened).
const Error* FirstFailure(const Error& err) {
  // Searches depth first, so order decides: a list holding an empty list and then the list (A, B)
  // yields A. A list with no failure in it yields null, which ScimBindingFailure answers as a 500.
  if (auto* list = dynamic_cast<const models::CompositeValidationError*>(&err.node())) {
    for (const auto& m : list->members()) {
      if (const Error* first = FirstFailure(m)) return first;
    }
    return nullptr;
  }
  return &err;
}

// The request body's media type when no JSON reader takes it.
std::optional<std::string> UnreadableBodyType(const api::Request& r) {
  // Without a body the declared type does not matter, so it cannot cause a 415.
  if (!api::HasBody(r)) return std::nullopt;
  const std::string* header = r.headers.Last("Content-Type");
  // A body without a "Content-Type" counts as "application/octet-stream", which is not a SCIM body
  // type and so is reported as unsupported.
  std::string raw = header ? *header : "application/octet-stream";
  auto type = api::ParseMediaType(raw);
  if (type) {
    for (auto t : kScimBodyTypes) {
      if (*type == t) return std::nullopt;
    }
    return *type;
  }
  // A header that does not parse is returned as it came, so the error text quotes what the client
  // sent.
  return raw;
}

}  // namespace

void ScimFailedResponse::WriteResponse(api::ResponseWriter& w,
                                       const api::Producer& producer) const {
  w.WriteHeader(payload_.status);
  // The status is already written here, so a failing producer can no longer be turned into another
  // SCIM status.
  if (auto st = producer(w, api::ProduceValue::Json(payload_.ToJson())); !st) {
    api::RaiseWriteFailure(st.error());
  }
}

api::ResponderPtr NewScimFailedResponse(scim::ErrorResponse payload) {
  return std::make_shared<const ScimFailedResponse>(std::move(payload));
}

api::ResponderPtr WithHeader(api::ResponderPtr inner, std::string name, std::string value) {
  return std::make_shared<const HeaderResponder>(std::move(inner), std::move(name),
                                                 std::move(value));
}

scim::ErrorResponse ScimBindingFailure(const api::Request& r, const Error& err) {
  // Checked before the failure itself, so an unreadable body type gives 415 whatever else went
  // wrong.
  if (auto type = UnreadableBodyType(r)) {
    return {"",
            fmt::format("unsupported media type {}, only [{}] are allowed", strings::Quote(*type),
                        fmt::join(kScimBodyTypes, " ")),
            415};
  }
  const Error* first = FirstFailure(err);
  if (first == nullptr) return {"", "InternalServerError", 500};
  if (auto* a = dynamic_cast<const api::ApiError*>(&first->node())) {
    if (a->code() == 406 || a->code() == 415) return {"", a->Text(), a->code()};
    // Other client errors collapse to 400: a 422 becomes 400 "invalidSyntax". Codes outside 400 to
    // 499 fall through to the plain 500.
    if (a->code() >= 400 && a->code() < 500) return {"invalidSyntax", a->Text(), 400};
  } else if (auto* v = dynamic_cast<const models::ValidationError*>(&first->node())) {
    return {v->in() == "query" ? "invalidValue" : "invalidSyntax", v->Text(), 400};
  }
  return {"", "InternalServerError", 500};
}

void WriteScimError(api::ResponseWriter& w, const scim::ErrorResponse& error) {
  w.SetHeader("Content-Type", "application/scim+json");
  w.WriteHeader(error.status);
  w.Write(error.ToJson());
}

// The closing slash is part of the prefix, so the bare ".../scim/v2" does not count as a SCIM
// path.
bool IsScimPath(std::string_view path) { return path.starts_with("/api/v1/idp/scim/v2/"); }

namespace {

void WriteScimAnswer(api::ResponseWriter& w, const api::Request& r,
                     const scim::ErrorResponse& answer) {
  const std::string* type = w.headers().First("Content-Type");
  if (type == nullptr || type->empty()) w.SetHeader("Content-Type", "application/scim+json");
  w.WriteHeader(answer.status);
  // An answer to HEAD carries the same status and headers but no body.
  if (r.method != "HEAD") w.Write(answer.ToJson());
}

}  // namespace

void ScimErrorWriter(api::ResponseWriter& w, const api::Request& r, const Error& err) {
  // A client that accepts neither answer type still reads a SCIM error.
  static const std::vector<std::string> kAnswerTypes = {"application/scim+json",
                                                        "application/json"};
  // The empty default marks "no match". The type is then forced here, because WriteScimAnswer
  // would keep one already set.
  if (api::NegotiateContentType(r.headers, kAnswerTypes, "").empty()) {
    w.SetHeader("Content-Type", "application/scim+json");
  }
  WriteScimAnswer(w, r, ScimBindingFailure(r, err));
}

void FrontErrorWriter(api::ResponseWriter& w, const api::Request& r, const Error& err) {
  if (!IsScimPath(r.path)) return api::StandardErrorWriter(w, r, err);
  // 405 and 404 are answered here because ScimBindingFailure keeps neither status: a 404 API error
  // would come out as 400, or as 415 with an unreadable body.
  if (auto* m = dynamic_cast<const api::MethodNotAllowedError*>(&err.node())) {
    w.SetHeader("Allow", fmt::format("{}", fmt::join(m->allowed(), ",")));
    return WriteScimAnswer(w, r, {"", m->Text(), 405});
  }
  if (auto* a = dynamic_cast<const api::ApiError*>(&err.node()); a && a->code() == 404) {
    return WriteScimAnswer(w, r, {"", a->Text(), 404});
  }
  ScimErrorWriter(w, r, err);
}

void FrontRefusalBody(std::string_view path, int status, std::string_view message,
                      api::ResponseWriter& w) {
  if (!IsScimPath(path)) return http::StandardRefusalBody(path, status, message, w);
  // Bad framing is a body the endpoint cannot read; the other refusals are
  // the server's limits and carry no SCIM type.
  WriteScimError(w, {status == 400 ? "invalidSyntax" : "", std::string(message), status});
}

}  // namespace tavix::controller
