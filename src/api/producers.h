// Body writers by media type and the responder interface handlers return.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http.h"
#include "lib/errors/error.h"

namespace tavix::api {

// A value handed to a writer: a text, or a value already in its JSON form.
struct ProduceValue {
  enum class Kind { kText, kJson };
  Kind kind = Kind::kText;
  std::string data;

  static ProduceValue Text(std::string t) { return {Kind::kText, std::move(t)}; }
  static ProduceValue Json(std::string j) { return {Kind::kJson, std::move(j)}; }
};

// Writes a value as a body; nullopt is "no value".
using Producer = std::function<Status(ResponseWriter&, const std::optional<ProduceValue>&)>;

// JSON: a text as a JSON string (<, > and & as they are), a JSON value as it
// is, each followed by a newline; no value writes "null".
Producer NewJSONProducer();
// Text: a text raw, a JSON value as its JSON; no value fails with
// "no data given to produce text from".
Producer NewTextProducer();

class Responder {
 public:
  virtual ~Responder() = default;
  // Writes the status, headers and body. A writer failure after the status
  // is out is raised (thrown) for the panic handler.
  virtual void WriteResponse(ResponseWriter& w, const Producer& producer) const = 0;
};
using ResponderPtr = std::shared_ptr<const Responder>;

// Raises a writer failure as a fault.
[[noreturn]] void RaiseWriteFailure(const Error& err);

}  // namespace tavix::api
