/*
 * Decodes the free-form attribute map into a type-erased body that carries the matching encoder.
 */
#include "api/body_codec.h"

#include "data/apitypes/scim.h"

namespace tavix::api {
namespace {

// The cast is unchecked: `value` must point to a ResourceAttributes, which holds for bodies built
// by the decoder below.
Result<std::string> EncodeAttributes(const void* value) {
  return models::EncodeJSON(*static_cast<const models::ResourceAttributes*>(value));
}

}  // namespace

Result<TypedBody> DecodeAttributesBody(const models::Any& json, std::vector<Error>&) {
  auto attributes = std::make_shared<models::ResourceAttributes>();
  if (json.IsObject()) {
    *attributes = models::ResourceAttributes(json.AsObject());
  } else if (!json.IsNull()) {
    return Failf("json: cannot unmarshal {} into the attribute map", json.KindName());
  }
  return TypedBody{"ResourceAttributes", attributes, &EncodeAttributes};
}

}  // namespace tavix::api
