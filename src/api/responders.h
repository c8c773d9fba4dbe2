// The answers an operation's handler returns: a status with an optional
// payload, a text that is always written, and the bare 204.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// How a responder's payload is written: a data type as it is, or an envelope
// body built as JSON text first (so <, > and & in its texts are escaped).
enum class PayloadForm { kRecord, kEnvelope };

// `<Op>OK` and `CreateCreated`: the status, then the payload through the
// negotiated writer when one is set; no body when it is unset.
template <typename P, int kStatus, PayloadForm kForm>
class OKResponder final : public Responder {
 public:
  using Payload = P;

  OKResponder& WithPayload(P payload) & {
    payload_ = std::move(payload);
    return *this;
  }
  OKResponder&& WithPayload(P payload) && {
    payload_ = std::move(payload);
    return std::move(*this);
  }
  void SetPayload(P payload) { payload_ = std::move(payload); }
  const std::optional<P>& payload() const { return payload_; }

  void WriteResponse(ResponseWriter& w, const Producer& producer) const override {
    w.WriteHeader(kStatus);
    if (!payload_) return;
    auto value =
        kForm == PayloadForm::kEnvelope ? EnvelopePayload(*payload_) : RecordPayload(*payload_);
    if (!value) RaiseWriteFailure(value.error());
    if (auto st = producer(w, *value); !st) RaiseWriteFailure(st.error());
  }

  operator ResponderPtr() && { return std::make_shared<const OKResponder>(std::move(*this)); }
  operator ResponderPtr() const& { return std::make_shared<const OKResponder>(*this); }

 private:
  std::optional<P> payload_;
};

// The text responders: the text is always written, the empty text included
// (a JSON string through the JSON writer, the bytes through the text writer).
template <int kStatus>
class TextResponder final : public Responder {
 public:
  TextResponder& WithPayload(std::string payload) & {
    payload_ = std::move(payload);
    return *this;
  }
  TextResponder&& WithPayload(std::string payload) && {
    payload_ = std::move(payload);
    return std::move(*this);
  }
  void SetPayload(std::string payload) { payload_ = std::move(payload); }
  const std::string& payload() const { return payload_; }

  void WriteResponse(ResponseWriter& w, const Producer& producer) const override {
    w.WriteHeader(kStatus);
    if (auto st = producer(w, ProduceValue::Text(payload_)); !st) RaiseWriteFailure(st.error());
  }

  operator ResponderPtr() && { return std::make_shared<const TextResponder>(std::move(*this)); }
  operator ResponderPtr() const& { return std::make_shared<const TextResponder>(*this); }

 private:
  std::string payload_;
};

// `DeleteNoContent`: removes "Content-Type" and writes 204 alone.
class NoContentResponder final : public Responder {
 public:
  void WriteResponse(ResponseWriter& w, const Producer&) const override {
    w.DelHeader("Content-Type");
    w.WriteHeader(204);
  }
  operator ResponderPtr() const { return std::make_shared<const NoContentResponder>(); }
};

}  // namespace tavix::api
