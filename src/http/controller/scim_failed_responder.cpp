#include "http/controller/scim_failed_responder.h"

#include <memory>

namespace tavix::controller {

void ScimFailedResponse::WriteResponse(api::ResponseWriter& w,
                                       const api::Producer& producer) const {
  w.WriteHeader(payload_.status);
  if (auto st = producer(w, api::ProduceValue::Json(payload_.ToJson())); !st) {
    api::RaiseWriteFailure(st.error());
  }
}

api::ResponderPtr NewScimFailedResponse(scim::ErrorResponse payload) {
  return std::make_shared<const ScimFailedResponse>(std::move(payload));
}

}  // namespace tavix::controller
