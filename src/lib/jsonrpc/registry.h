// The methods a JSON-RPC client serves to its peer. A receiver's methods are
// registered under a service name; each is reached as the service name, "_"
// and the method's name with its first character lowered. Methods are
// described explicitly (see service.h for the typed form).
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
  // What the fault said ("RPC method <method> crashed: <fault>\n" is the
  // caller's error then).
  std::optional<std::string> fault;
};

struct Callback {
  std::vector<ArgSpec> args;
  std::function<CallOutcome(const Context&, std::vector<std::any>&)> fn;
  bool is_subscribe = false;
};

// One method of a receiver as registration sees it: its name as written
// and its callback, or none when its signature does not qualify.
struct MethodDesc {
  std::string name;
  std::optional<Callback> callback;
};

// The name of a method as the peer calls it: the first character lowered.
std::string FormatName(std::string_view name);

class ServiceRegistry {
 public:
  // Registers the qualifying methods of a receiver (of type `type_name`)
  // under `service`; a method of the same name replaces an earlier one.
  Status RegisterName(std::string_view service, std::string_view type_name,
                      const std::vector<MethodDesc>& methods);

  // The callback of "service_method", or none.
  std::shared_ptr<const Callback> Find(std::string_view method) const;
  // The subscription callback `name` of a service, or none.
  std::shared_ptr<const Callback> FindSubscription(std::string_view service,
                                                   std::string_view name) const;

 private:
  struct Service {
    std::map<std::string, std::shared_ptr<const Callback>, std::less<>> callbacks;
    std::map<std::string, std::shared_ptr<const Callback>, std::less<>> subscriptions;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Service, std::less<>> services_;  // guarded by mu_
};

}  // namespace tavix::jsonrpc
