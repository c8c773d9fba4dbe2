// JSON text read as an any-value with exact numbers, for the SCIM tables.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "data/apitypes/any.h"

namespace tavix::scim::testing {

inline models::Any Json(std::string_view text) {
  auto v = models::Any::Parse(text, models::NumberMode::kExact);
  EXPECT_TRUE(v) << text;
  return v ? *v : models::Any();
}

}  // namespace tavix::scim::testing
