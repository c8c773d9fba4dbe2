// JSON bodies read into the API records with the records' own readers, then
// validated with the records' own checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/any.h"
#include "data/apitypes/json_writer.h"
#include "data/apitypes/schema.h"
#include "lib/errors/error.h"

namespace tavix::api {

// A decoded body: the record (of the C++ type named by `type`) and its JSON form.
struct TypedBody {
  std::string_view type;
  std::shared_ptr<void> value;
  Result<std::string> (*encode)(const void* value) = nullptr;

  template <typename T>
  const T* As() const {
    return static_cast<const T*>(value.get());
  }
};

// Reads a body: a read failure is the error; the record's validation
// failures are appended to `failures`.
using BodyDecoder = Result<TypedBody> (*)(const models::Any& json, std::vector<Error>& failures);

template <typename T>
Result<std::string> EncodeBody(const void* value) {
  models::JsonWriter w;
  if (auto s = models::codec::Write(w, *static_cast<const T*>(value)); !s) return Fail(s.error());
  return w.Take();
}

template <typename T>
Result<TypedBody> DecodeBody(const models::Any& json, std::vector<Error>& failures) {
  auto body = std::make_shared<T>();
  models::ReadContext ctx{models::NumberMode::kExact};
  if (auto s = models::codec::Read(json, *body, ctx); !s) return Fail(s.error());
  if constexpr (models::ApiRecord<T>) {
    if (auto s = body->Validate(models::DefaultFormats()); !s) failures.push_back(s.error());
    if (auto s = body->ContextValidate(models::ValidationContext{true}, models::DefaultFormats()); !s) {
      failures.push_back(s.error());
    }
    return TypedBody{T::GetSchema().name, body, &EncodeBody<T>};
  } else {
    return TypedBody{"list", body, &EncodeBody<T>};
  }
}

// The free attribute map: an object (null gives an empty map).
Result<TypedBody> DecodeAttributesBody(const models::Any& json, std::vector<Error>& failures);

}  // namespace tavix::api
