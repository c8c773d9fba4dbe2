// The answer of a SCIM request that failed: the SCIM error body with the
// error's own status.
#pragma once

#include <utility>

#include "api/responders.h"
#include "idp/scim/error.h"

namespace tavix::controller {

class ScimFailedResponse final : public api::Responder {
 public:
  explicit ScimFailedResponse(scim::ErrorResponse payload) : payload_(std::move(payload)) {}

  // The payload's status, then its body through the operation's writer
  // ("application/json" and "application/scim+json" both write JSON).
  void WriteResponse(api::ResponseWriter& w, const api::Producer& producer) const override;

  const scim::ErrorResponse& payload() const { return payload_; }

 private:
  scim::ErrorResponse payload_;
};

api::ResponderPtr NewScimFailedResponse(scim::ErrorResponse payload);

}  // namespace tavix::controller
