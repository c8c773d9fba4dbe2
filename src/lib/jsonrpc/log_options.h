// What a JSON-RPC client logs of its requests and answers.
#pragma once

#include <string>
#include <vector>

namespace tavix::jsonrpc {

struct LogOptions {
  // The client library's logger is named by this text and " json-rpc-inner-logger".
  std::string logger_name;
  bool enabled = false;
  std::vector<std::string> target_methods;
  std::vector<std::string> excluded_methods;
  // 1, 2 or 3; any other value counts as 3.
  int output_type = 0;
  bool show_panic = false;
};

}  // namespace tavix::jsonrpc
