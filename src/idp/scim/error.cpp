/*
 * Builds SCIM error answers, turns them into the program's error values and finds them again.
 * ToError puts an ErrorResponse in a ScimErrorNode, Answer makes that a failed result, and
 * AsScimError takes a copy back out of the error chain, so the status and type survive the way up.
 * WrapperScimError makes one from a general failure and a status its caller picks.
 */
#include "idp/scim/error.h"

#include <fmt/format.h>

#include <memory>

#include "data/apitypes/json_writer.h"

namespace tavix::scim {

std::string ErrorResponse::ToJson() const {
  models::JsonWriter w;
  w.Raw("{");
  w.Key("schemas");
  w.Raw("[");
  w.String("urn:ietf:params:scim:api:messages:2.0:Error");
  w.Raw("]");
  // "schemas" comes first and "status" last in each body, so an optional member brings its own
  // leading comma.
  if (!scimType.empty()) {
    w.Raw(",");
    w.Key("scimType");
    w.String(scimType);
  }
  if (!detail.empty()) {
    w.Raw(",");
    w.Key("detail");
    w.String(detail);
  }
  w.Raw(",");
  w.Key("status");
  w.String(std::to_string(status));
  w.Raw("}");
  return w.Take();
}

std::string ErrorResponse::Text() const {
  std::string out = std::to_string(status);
  if (!scimType.empty()) out += fmt::format(" ({})", scimType);
  out += " - ";
  out += detail.empty() ? "No detailed human-readable message" : detail;
  return out;
}

// The braces fill ErrorResponse by position (scimType, detail, status), so the order of its fields
// must not change.
ErrorResponse InvalidFilter() {
  return {"invalidFilter",
          "The specified filter syntax was invalid, or the specified attribute and filter "
          "comparison combination is not supported.",
          400};
}

ErrorResponse InvalidSyntax() {
  return {"invalidSyntax",
          "The request body message structure was invalid or did not conform to the request "
          "schema.",
          400};
}

ErrorResponse InvalidValue() {
  return {"invalidValue",
          "A required value was missing, or the value specified was not compatible with the "
          "operation or attribute type, or resource schema.",
          400};
}

ErrorResponse Mutability() {
  return {"mutability",
          "The attempted modification is not compatible with the target attribute's mutability "
          "or current state.",
          400};
}

ErrorResponse Uniqueness() {
  return {"uniqueness", "One or more of the attribute values are already in use or are reserved.",
          409};
}

Error ToError(ErrorResponse response) {
  return Error(std::make_shared<ScimErrorNode>(std::move(response)));
}

std::unexpected<Error> Answer(ErrorResponse response) { return Fail(ToError(std::move(response))); }

std::optional<ErrorResponse> AsScimError(const Error& err) {
  if (auto node = err.Find<ScimErrorNode>()) return node->response();
  return std::nullopt;
}

ErrorResponse BadRequest(std::string detail) { return {"", std::move(detail), 400}; }

ErrorResponse WrapperScimError(log::Logger& logger, const std::optional<Error>& error, int status) {
  std::string text = error ? error->Text() : std::string();
  // Logged before the text is moved or replaced: for a 500 the answer does not carry it.
  if (status >= 400) logger.Warnf("[SCIM] ERROR err {}", text);
  std::string detail;
  // Tested before the empty text: a 500 without an error still says "InternalServerError", a 404
  // without one "unknown error".
  if (status == 500) {
    detail = "InternalServerError";
  } else if (text.empty()) {
    detail = "unknown error";
  } else {
    detail = std::move(text);
  }
  return {"", std::move(detail), status};
}

}  // namespace tavix::scim
