// Positional arguments of a served method and the name of a subscription.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::jsonrpc {

// One parameter of a method: how to decode its JSON, and whether it may be
// left out (the value is then an empty std::any).
struct ArgSpec {
  std::function<Result<std::any>(std::string_view raw)> decode;
  bool nullable = false;
};

// Decodes the params array against the parameters, in order.
Result<std::vector<std::any>> ParsePositionalArguments(std::string_view raw_params,
                                                       const std::vector<ArgSpec>& params);

// The first element of the params array, which must be a string.
Result<std::string> ParseSubscriptionName(std::string_view raw_params);

// A parameter that decodes into T with nlohmann-json; a JSON null gives T's
// zero value.
template <typename T>
ArgSpec JsonArg(bool nullable = false);

}  // namespace tavix::jsonrpc
