/*
 * Writes a map of free SCIM attributes as one JSON object and reads such an object back, passing
 * on parse errors and refusing arrays and plain values.
 */
#include "data/apitypes/scim.h"

namespace tavix::models {

Result<std::string> EncodeJSON(const ResourceAttributes& attributes, EncodeOptions options) {
  JsonWriter w(options);
  w.Raw('{');
  bool first = true;
  for (const auto& [key, item] : attributes) {
    // The comma precedes each member but the first, so an empty map gives {}.
    if (!first) w.Raw(',');
    first = false;
    w.Key(key);
    w.Value(item);
  }
  w.Raw('}');
  return w.Take();
}

Result<ResourceAttributes> DecodeResourceAttributes(std::string_view json, NumberMode numbers) {
  auto value = Any::Parse(json, numbers);
  if (!value) return Fail(value.error());
  if (value->IsNull()) return ResourceAttributes();
  if (!value->IsObject()) {
    return Failf("cannot read {} into ResourceAttributes", value->KindName());
  }
  return ResourceAttributes(std::move(value->AsObject()));
}

}  // namespace tavix::models
