// JsonArg: parameters decoded with nlohmann-json. Include only where the
// full nlohmann header is wanted.
#pragma once

#include <nlohmann/json.hpp>

#include "lib/jsonrpc/args.h"

namespace tavix::jsonrpc {

template <typename T>
ArgSpec JsonArg(bool nullable) {
  ArgSpec spec;
  spec.nullable = nullable;
  spec.decode = [nullable](std::string_view raw) -> Result<std::any> {
    try {
      auto j = nlohmann::json::parse(raw);
      if (j.is_null()) return nullable ? std::any() : std::any(T{});
      return std::any(j.get<T>());
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  };
  return spec;
}

}  // namespace tavix::jsonrpc
