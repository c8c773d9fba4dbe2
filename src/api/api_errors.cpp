/*
 * Maps each kind of failure to an HTTP status and writes it as a small JSON body.
 * StandardErrorWriter sets the headers first, picks the status from the error's dynamic type, and
 * leaves the status line and body to WriteBody.
 */
#include "api/api_errors.h"

#include <fmt/format.h>

#include "data/apitypes/json_writer.h"
#include "data/apitypes/validation.h"

namespace tavix::api {
namespace {

// Opens nested composites, drops empty entries, keeps the order.
void Flatten(const Error& err, std::vector<Error>& out) {
  // Recursion keeps the members of a nested composite at the place where the composite stood.
  if (auto* c = dynamic_cast<const models::CompositeValidationError*>(&err.node())) {
    for (const auto& m : c->members()) Flatten(m, out);
    return;
  }
  out.push_back(err);
}

void WriteBody(ResponseWriter& w, const Request& r, int status, int code, std::string_view message,
               bool body_on_head = false) {
  w.WriteHeader(status);
  // A HEAD request gets status and headers only, unless the caller asks for the body, as
  // ServeNoError does.
  if (r.method == "HEAD" && !body_on_head) return;
  models::JsonWriter body(models::EncodeOptions{.escape_html = true});
  body.Raw("{\"code\":");
  body.Int(code);
  body.Raw(",\"message\":");
  body.String(message);
  body.Raw('}');
  w.Write(body.str());
}

}  // namespace

MethodNotAllowedError::MethodNotAllowedError(std::string method, std::vector<std::string> allowed)
    : allowed_(std::move(allowed)),
      message_(fmt::format("method {} is not allowed, but [{}] are", method, fmt::join(allowed_, ","))) {}

Error NewApiError(int code, std::string message) {
  return Error(std::make_shared<ApiError>(code, std::move(message)));
}

Error NotFoundError(std::string_view path) {
  return NewApiError(404, fmt::format("path {} was not found", path));
}

std::string JsonString(std::string_view text) {
  models::JsonWriter w;
  w.String(text);
  return w.Take();
}

void ServeNoError(ResponseWriter& w, const Request& r) {
  w.SetHeader("Content-Type", "application/json");
  WriteBody(w, r, 500, 500, "Unknown error", true);
}

void StandardErrorWriter(ResponseWriter& w, const Request& r, const Error& err) {
  w.SetHeader("Content-Type", "application/json");
  const ErrorNode& node = err.node();
  if (dynamic_cast<const models::CompositeValidationError*>(&node) != nullptr) {
    std::vector<Error> flat;
    Flatten(err, flat);
    if (flat.empty()) return ServeNoError(w, r);
    // Only the first failure is reported. Flatten leaves no composites in the list, so this
    // recurses just once.
    return StandardErrorWriter(w, r, flat.front());
  }
  if (auto* m = dynamic_cast<const MethodNotAllowedError*>(&node)) {
    // Must come before WriteBody, which sends the status.
    w.SetHeader("Allow", fmt::format("{}", fmt::join(m->allowed(), ",")));
    return WriteBody(w, r, 405, 405, m->Text());
  }
  int code = 0;
  if (auto* a = dynamic_cast<const ApiError*>(&node)) {
    code = a->code();
  } else if (auto* v = dynamic_cast<const models::ValidationError*>(&node)) {
    code = v->code();
  } else {
    return WriteBody(w, r, 500, 500, err.Text());
  }
  // Codes from 600 up are not HTTP statuses: 602 is answered with status 422 while the body still
  // says 602.
  WriteBody(w, r, code < 600 ? code : 422, code, err.Text());
}

}  // namespace tavix::api
