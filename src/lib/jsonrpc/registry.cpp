/*
 * Keeps the served methods by service name and looks them up for incoming calls. Registration
 * prepares its entries before taking the exclusive lock, and lookups share the lock. Plain methods
 * and subscriptions live in separate maps, so a name found in one is not visible through the
 * other's lookup.
 */
#include "lib/jsonrpc/registry.h"

#include <fmt/format.h>

#include <cctype>

namespace tavix::jsonrpc {

std::string FormatName(std::string_view name) {
  std::string out(name);
  // tolower is undefined for negative values, hence the unsigned char cast. "GetItem" becomes
  // "getItem".
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Status ServiceRegistry::RegisterName(std::string_view service, std::string_view type_name,
                                     const std::vector<MethodDesc>& methods) {
  if (service.empty()) return Failf("no service name for type {}", type_name);
  std::vector<std::pair<std::string, std::shared_ptr<const Callback>>> found;
  for (const auto& m : methods) {
    if (!m.callback || m.name.empty()) continue;
    found.emplace_back(FormatName(m.name), std::make_shared<const Callback>(*m.callback));
  }
  // Returning before services_ is touched means a failed registration leaves no empty service
  // behind.
  if (found.empty()) {
    return Failf("service {} doesn't have any suitable methods/subscriptions to expose", type_name);
  }
  std::unique_lock lock(mu_);
  // An existing service is extended, not replaced.
  auto& svc = services_[std::string(service)];
  for (auto& [name, cb] : found) {
    (cb->is_subscribe ? svc.subscriptions : svc.callbacks)[name] = cb;
  }
  return Ok();
}

std::shared_ptr<const Callback> ServiceRegistry::Find(std::string_view method) const {
  // Splits at the first "_", so "a_b_c" looks for "b_c" in service "a".
  size_t sep = method.find('_');
  if (sep == std::string_view::npos) return nullptr;
  std::shared_lock lock(mu_);
  auto svc = services_.find(method.substr(0, sep));
  if (svc == services_.end()) return nullptr;
  auto it = svc->second.callbacks.find(method.substr(sep + 1));
  // The shared pointer keeps the callback alive after the lock is released, even if a later
  // registration replaces it.
  return it == svc->second.callbacks.end() ? nullptr : it->second;
}

std::shared_ptr<const Callback> ServiceRegistry::FindSubscription(std::string_view service,
                                                                  std::string_view name) const {
  std::shared_lock lock(mu_);
  auto svc = services_.find(service);
  if (svc == services_.end()) return nullptr;
  auto it = svc->second.subscriptions.find(name);
  return it == svc->second.subscriptions.end() ? nullptr : it->second;
}

}  // namespace tavix::jsonrpc
