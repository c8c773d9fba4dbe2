/*
 * Wraps a status and an optional payload in one responder, which writes the status and then hands
 * the payload to the producer it is given.
 */
#include "api/responders.h"

namespace tavix::api {
namespace {

class PayloadResponder final : public Responder {
 public:
  PayloadResponder(int status, std::optional<ProduceValue> payload)
      : status_(status), payload_(std::move(payload)) {}
  void WriteResponse(ResponseWriter& w, const Producer& producer) const override {
    // The status is written before the producer runs, so a failure there is raised, not answered
    // with another status.
    w.WriteHeader(status_);
    if (!payload_) return;
    if (auto st = producer(w, payload_); !st) RaiseWriteFailure(st.error());
  }

 private:
  int status_;
  std::optional<ProduceValue> payload_;
};

}  // namespace

ResponderPtr NewResponder(int status, std::optional<ProduceValue> payload) {
  return std::make_shared<PayloadResponder>(status, std::move(payload));
}

ResponderPtr NewTextResponder(int status, std::string text) {
  // The optional is set even for an empty text, so the producer still runs.
  return std::make_shared<PayloadResponder>(status, ProduceValue::Text(std::move(text)));
}

ResponderPtr NewNoContentResponder() { return std::make_shared<NoContentResponder>(); }

}  // namespace tavix::api
