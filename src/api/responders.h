// The answers an operation's handler returns: a status with an optional
// payload, a text that is always written, and the bare 204.
#pragma once

#include <optional>
#include <string>

#include "api/producers.h"
#include "data/apitypes/schema.h"

namespace tavix::api {

// `<Op>OK` (200) and `CreateCreated` (201): the payload through the writer
// when set, no body when unset.
ResponderPtr NewResponder(int status, std::optional<ProduceValue> payload = std::nullopt);
// `SupportDumpOK`, `SupportDumpBadRequest`, `SupportDumpInternalServerError`:
// the text is always written (a JSON string through the JSON writer, raw
// through the text writer).
ResponderPtr NewTextResponder(int status, std::string text);
// `DeleteNoContent`: removes "Content-Type" and writes 204 alone.
ResponderPtr NewNoContentResponder();

// A data type as a payload, written as it is.
template <models::ApiRecord T>
Result<ProduceValue> RecordPayload(const T& record) {
  auto json = models::EncodeJSON(record);
  if (!json) return Fail(json.error());
  return ProduceValue::Json(std::move(*json));
}
// An envelope body (`<Op>OKBody`) as a payload: built as JSON text first, so
// <, > and & inside its strings are escaped.
template <models::ApiRecord T>
Result<ProduceValue> EnvelopePayload(const T& body) {
  auto json = models::EncodeJSON(body, models::EncodeOptions{.escape_html = true});
  if (!json) return Fail(json.error());
  return ProduceValue::Json(std::move(*json));
}

}  // namespace tavix::api
