// The clients of one cloud directory kind by source key, each with the access
// token it was built on, so a look-up can tell a client on an old token.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::importer::cloud {

template <typename Client>
class ClientRegistry {
 public:
  // `missing` is the error text of a look-up of a key that holds nothing.
  explicit ClientRegistry(std::string missing) : missing_(std::move(missing)) {}

  // Registers the client under the key, replacing any earlier one.
  void Put(const std::string& key, std::string token, std::shared_ptr<Client> client) {
    std::lock_guard lock(mu_);
    entries_[key] = Entry{std::move(token), std::move(client)};
  }
  Result<std::shared_ptr<Client>> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return Fail(missing_);
    return it->second.client;
  }
  // The key's client while it was built on `token`; null otherwise.
  std::shared_ptr<Client> FindOnToken(const std::string& key, std::string_view token) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.token != token) return nullptr;
    return it->second.client;
  }
  void Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    std::string token;
    std::shared_ptr<Client> client;
  };
  const std::string missing_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace tavix::importer::cloud
