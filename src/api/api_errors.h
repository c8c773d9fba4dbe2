// Failures found before an operation's handler runs, and the error writer
// that answers them (and every router miss) as {"code","message"}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "lib/errors/error.h"

namespace tavix::api {

// A failure with a code and a message (400, 404, 406, 415, 500, 501 ...).
class ApiError final : public ErrorNode {
 public:
  ApiError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// The router found the path under other methods only.
class MethodNotAllowedError final : public ErrorNode {
 public:
  MethodNotAllowedError(std::string method, std::vector<std::string> allowed);
  std::string Text() const override { return message_; }
  const std::vector<std::string>& allowed() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;
  std::string message_;
};

Error NewApiError(int code, std::string message);
Error NotFoundError(std::string_view path);

// The standard error writer: sets "Content-Type" to "application/json" and
// writes the failure's status and {"code","message"} without a newline, with
// <, > and & escaped; no body for HEAD.
void StandardErrorWriter(ResponseWriter& w, const Request& r, const Error& err);
// The same for "no failure at all": 500 "Unknown error".
void ServeNoError(ResponseWriter& w, const Request& r);

// JSON of a text with <, > and & left as they are.
std::string JsonString(std::string_view text);

}  // namespace tavix::api
