// Doubles shared by the tests of the REST clients.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/props/app_props.h"
#include "lib/http/client.h"
#include "lib/log/logger.h"

namespace tavix::rest::testing {

// Keeps every line; every level is on (as with debug logging switched on).
class LinesLogger : public log::Logger {
 public:
  explicit LinesLogger(std::string name = "ZorvoService") : name_(std::move(name)) {}
  log::LoggerPtr CreateChildLogger(std::string_view) override { return nullptr; }
  log::LoggerPtr WithField(std::string_view, log::FieldValue) override { return nullptr; }
  const std::string& Name() const override { return name_; }
  void Write(log::Level level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(log::LevelText(level)) + " " + message);
  }
  [[noreturn]] void Exit() override { std::abort(); }
  bool Enabled(log::Level) const override { return true; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Properties set by the test alone.
inline std::shared_ptr<props::AppPropsImpl> Props(
    std::vector<std::pair<std::string, std::string>> values) {
  auto p = std::make_shared<props::AppPropsImpl>();
  for (auto& [k, v] : values) p->Set(k, v);
  return p;
}

// An HTTP client that sends nothing: it records the request and answers 200.
class RecordingClient : public http::Client {
 public:
  Result<http::Response> Do(const Context&, const http::Request& request) override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    return http::Response{200, "OK", {}, ""};
  }
  std::mutex mu_;
  std::vector<http::Request> requests;  // guarded by mu_
};

}  // namespace tavix::rest::testing
