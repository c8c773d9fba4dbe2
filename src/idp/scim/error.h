// The SCIM error: what every failure meant for a SCIM client carries to the
// HTTP front, and its body (the error message of the SCIM protocol).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::scim {

struct ErrorResponse {
  std::string scimType;  // empty when the error has none
  std::string detail;    // may be empty
  int status = 0;

  // The JSON body: "schemas", "scimType" and "detail" when not empty, and
  // "status" as decimal text.
  std::string ToJson() const;
  // The log form: "404 (noTarget) - detail".
  std::string Text() const;

  bool operator==(const ErrorResponse&) const = default;
};

// The standard errors.
ErrorResponse InvalidFilter();
ErrorResponse InvalidSyntax();
ErrorResponse InvalidValue();
ErrorResponse Mutability();
ErrorResponse Uniqueness();

// A status-400 error without a SCIM type.
ErrorResponse BadRequest(std::string detail);

// A SCIM error as an error value, so that operations answering Result carry
// it to the HTTP front, which answers it with its own status and body.
class ScimErrorNode : public ErrorNode {
 public:
  explicit ScimErrorNode(ErrorResponse response) : response_(std::move(response)) {}
  std::string Text() const override { return response_.Text(); }
  const ErrorResponse& response() const { return response_; }

 private:
  ErrorResponse response_;
};
Error ToError(ErrorResponse response);
// A SCIM error as a failed result.
std::unexpected<Error> Answer(ErrorResponse response);
// The SCIM error along the chain of `err`, or nothing.
std::optional<ErrorResponse> AsScimError(const Error& err);

// Any failure as a SCIM error with `status`; statuses from 400 on are logged
// at warning level. A 500 never shows the failure's text to the client.
ErrorResponse WrapperScimError(log::Logger& logger, const std::optional<Error>& error, int status);

}  // namespace tavix::scim
