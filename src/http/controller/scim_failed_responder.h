// The answers of the SCIM endpoint beyond its documents: the SCIM error body
// with the error's own status, a header added to any answer, and the SCIM
// form of the failures found before a SCIM handler runs (media type,
// binding, "Accept", the router's misses, the server's refusals).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/http.h"
#include "api/responders.h"
#include "idp/scim/error.h"

namespace tavix::controller {

class ScimFailedResponse final : public api::Responder {
 public:
  explicit ScimFailedResponse(scim::ErrorResponse payload) : payload_(std::move(payload)) {}

  // The payload's status, then its body through the operation's writer
  // ("application/json" and "application/scim+json" both write JSON).
  void WriteResponse(api::ResponseWriter& w, const api::Producer& producer) const override;

  const scim::ErrorResponse& payload() const { return payload_; }

 private:
  scim::ErrorResponse payload_;
};

api::ResponderPtr NewScimFailedResponse(scim::ErrorResponse payload);

// `inner`'s answer with the header `name: value` set before it is written.
api::ResponderPtr WithHeader(api::ResponderPtr inner, std::string name, std::string value);

// A failure found before a SCIM handler ran, as a SCIM error: a body whose
// media type has no JSON reader 415, an "Accept" that names no answer type
// 406, a body that cannot be read or lacks what it must hold 400
// "invalidSyntax", a query value of the wrong type 400 "invalidValue"; the
// binding's own text is the detail. Anything else is a 500 without its text.
scim::ErrorResponse ScimBindingFailure(const api::Request& r, const Error& err);

// A SCIM error written at once, outside an operation (the request-mode steps
// in front of the router), under "application/scim+json".
void WriteScimError(api::ResponseWriter& w, const scim::ErrorResponse& error);

// Whether a path is one of the SCIM endpoint's.
bool IsScimPath(std::string_view path);

// The error writer of the SCIM operations: ScimBindingFailure's body under
// the answer's negotiated type ("application/scim+json" when none was).
void ScimErrorWriter(api::ResponseWriter& w, const api::Request& r, const Error& err);

// The API's error writer for what no operation answers (the router's 404 and
// 405): a SCIM error on the SCIM endpoint's paths, the standard form
// elsewhere.
void FrontErrorWriter(api::ResponseWriter& w, const api::Request& r, const Error& err);

// The body of a refusal the HTTP server answers itself (413, 400 of bad
// framing, 503 of the body budget): a SCIM error on the SCIM endpoint's
// paths, the standard form elsewhere.
void FrontRefusalBody(std::string_view path, int status, std::string_view message,
                      api::ResponseWriter& w);

}  // namespace tavix::controller
