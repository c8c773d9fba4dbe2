/*
 * Makes the JSON and text body writers and turns a writer's failure into an exception.
 */
#include "api/producers.h"

#include "api/api_errors.h"
#include "lib/errors/errs.h"

namespace tavix::api {

Producer NewJSONProducer() {
  return [](ResponseWriter& w, const std::optional<ProduceValue>& v) -> Status {
    if (!v) {
      w.Write("null\n");
    } else if (v->kind == ProduceValue::Kind::kText) {
      w.Write(JsonString(v->data) + "\n");
    } else {
      w.Write(v->data + "\n");
    }
    return Ok();
  };
}

Producer NewTextProducer() {
  return [](ResponseWriter& w, const std::optional<ProduceValue>& v) -> Status {
    // Answer passes no value when a handler returns a null responder, so with this writer that
    // case can end in RaiseWriteFailure.
    if (!v) return Fail("no data given to produce text from");
    w.Write(v->data);
    return Ok();
  };
}

void RaiseWriteFailure(const Error& err) { throw errs::RaisedError(err); }

}  // namespace tavix::api
