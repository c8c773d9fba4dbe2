// Local settings in memory, with a switch that makes every read and write
// fail and a count of the reads.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "frame/cfgs/local_configs.h"

namespace tavix::testing {

class FakeLocalConfigs : public cfgs::LocalConfigs {
 public:
  Result<std::optional<std::string>> Read(std::string_view key) override {
    ++reads;
    if (fail) return Fail("connection refused");
    std::lock_guard l(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status Set(std::string_view key, std::string_view text) override {
    if (fail) return Fail("connection refused");
    std::lock_guard l(mu_);
    values_[std::string(key)] = std::string(text);
    return Ok();
  }
  Status DeleteConfig(std::string_view key) override {
    if (fail) return Fail("connection refused");
    std::lock_guard l(mu_);
    values_.erase(std::string(key));
    return Ok();
  }
  bool Exits(std::string_view key) override {
    std::lock_guard l(mu_);
    return !fail && values_.contains(std::string(key));
  }
  Status DumpTo(std::ostream& w) override {
    if (fail) return Fail("connection refused");
    std::lock_guard l(mu_);
    for (const auto& [k, v] : values_) w << cfgs::configKey(k) << "\n" << v << "\n";
    return Ok();
  }

  // The stored texts by key (without the "config-local-" prefix).
  std::map<std::string, std::string> Values() const {
    std::lock_guard l(mu_);
    return values_;
  }

  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;  // guarded by mu_
};

}  // namespace tavix::testing
