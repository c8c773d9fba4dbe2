// Methods a JSON-RPC connection serves to its peer, by their full name
// ("service_method").
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/jsonrpc/args.h"

namespace tavix::jsonrpc {

// The outcome of one served call: the result's JSON text or the error, and
// the fault's stack when the method faulted.
struct CallOutcome {
  Result<std::string> result;
  std::optional<std::string> fault_stack;
};

struct Callback {
  std::vector<ArgSpec> args;
  std::function<CallOutcome(const Context&, std::vector<std::any>&)> fn;
};

class ServiceRegistry {
 public:
  void Register(std::string method, Callback callback) {
    std::unique_lock lock(mu_);
    callbacks_[std::move(method)] = std::make_shared<const Callback>(std::move(callback));
  }
  std::shared_ptr<const Callback> Find(std::string_view method) const {
    std::shared_lock lock(mu_);
    auto it = callbacks_.find(method);
    return it == callbacks_.end() ? nullptr : it->second;
  }
  // The subscription callback of a namespace; none are registered.
  std::shared_ptr<const Callback> FindSubscription(std::string_view, std::string_view) const {
    return nullptr;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Callback>, std::less<>> callbacks_;  // guarded by mu_
};

}  // namespace tavix::jsonrpc
