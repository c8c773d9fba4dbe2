// Turns whatever the serving of a request raised into the JSON error envelope.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "lib/errors/errs.h"

namespace tavix::errs {

// The error envelope: {"code":0,"codeS":...,"msg":...} and "data" only when a
// payload is set (the error path sets none).
struct Response {
  int code = 0;
  std::string code_s;
  std::string msg;
  std::optional<std::string> data_json;  // an encoded JSON value
};
std::string EncodeResponse(const Response& resp);

// The part of an HTTP response the envelope writer needs.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces any earlier value of the header.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view body) = 0;
};

// A value raised while serving a request: nothing, an error, or any other
// value in its text form.
using Caught = std::variant<std::monostate, tavix::Error, std::string>;
// What the exception in flight carries (call inside a catch block).
Caught CaughtFromException(std::exception_ptr ex);

std::pair<int, Response> newResp(const Error& err, std::optional<int> status = std::nullopt,
                                 std::optional<std::string> payload_json = std::nullopt);
void writeResp(ResponseWriter& w, int status, const Response& resp);

class PanicHandler {
 public:
  void OnErrorCaught(ResponseWriter& w, const Caught& caught) const;
  // The coded error a caught value stands for.
  static Error ToCoded(const Caught& caught);
};

}  // namespace tavix::errs
