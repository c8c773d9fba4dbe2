// The parameter record an operation's handler receives: the request and one
// bound value per parameter of the operation, in binding order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/body_codec.h"
#include "api/http.h"
#include "api/operation_info.h"
#include "data/apitypes/any.h"

namespace tavix::api {

// A file part of a multipart form: its header and an open reader of its data.
struct FilePart {
  std::string field;
  std::string filename;
  std::string content_type;
  std::shared_ptr<const RequestBody> data;  // the part's bytes (in memory or a temporary file)
  size_t size() const { return data ? data->size() : 0; }
};

// Absent, or the value: a text, a 64-bit integer (int32 parameters stay in
// range), a boolean, a decoded JSON body, or a file part.
using BoundValue = std::variant<std::monostate, std::string, int64_t, bool, TypedBody, FilePart>;

struct OperationParams {
  Request* HTTPRequest = nullptr;
  const OperationInfo* op = nullptr;
  std::vector<BoundValue> values;  // one per op->params

  // The value of the parameter of that name (as the description names it),
  // or null when the operation has no such parameter.
  const BoundValue* Get(std::string_view name) const;
  bool Has(std::string_view name) const {
    auto* v = Get(name);
    return v != nullptr && !std::holds_alternative<std::monostate>(*v);
  }
};

}  // namespace tavix::api
