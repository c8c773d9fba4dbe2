// Helpers of the API-type tests: the JSON form of a record and the failures
// its validation reports, nested lists flattened.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/schema.h"

namespace tavix::models::testing {

inline std::string Encode(const auto& record) {
  auto json = EncodeJSON(record);
  EXPECT_TRUE(json.has_value()) << json.error().Text();
  return json.value_or("");
}

// One expected JSON form: how the record is made and written, and the text.
struct Golden {
  const char* name;
  std::function<std::string()> encode;
  std::string_view want;
};

inline void ExpectGolden(std::span<const Golden> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

struct Failure {
  int code;
  std::string name;
  std::string message;
};

// The members of a failure list, nested lists flattened in order.
inline void Flatten(const Error& e, std::vector<Failure>& out) {
  if (auto c = e.Find<CompositeValidationError>()) {
    EXPECT_EQ(c->code(), 422);
    for (const auto& m : c->members()) Flatten(m, out);
  } else if (auto v = e.Find<ValidationError>()) {
    out.push_back({v->code(), v->name(), v->message()});
  } else {
    ADD_FAILURE() << "not a validation failure: " << e.Text();
  }
}

// What validation reports for a record read from a request body.
template <typename T>
std::vector<Failure> Failures(std::string_view json) {
  auto record = DecodeJSON<T>(json, NumberMode::kExact);
  EXPECT_TRUE(record.has_value()) << json;
  std::vector<Failure> out;
  if (!record) return out;
  EXPECT_TRUE(record->ContextValidate(ValidationContext{true}).has_value());
  auto s = record->Validate(DefaultFormats());
  if (!s) Flatten(s.error(), out);
  return out;
}

}  // namespace tavix::models::testing
