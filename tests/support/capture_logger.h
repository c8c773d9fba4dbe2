// A logger that keeps every line written through it (and through its
// children) so that a test can look at them or wait for them.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/log/logger.h"

namespace tavix::testing {

class CaptureLogger : public log::Logger {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };
  // Shared by a logger and every logger made from it.
  struct Store {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Line> lines;  // guarded by mu
  };

  explicit CaptureLogger(std::string name = "Default", std::shared_ptr<Store> store = nullptr)
      : name_(std::move(name)), store_(store ? std::move(store) : std::make_shared<Store>()) {}

  log::LoggerPtr CreateChildLogger(std::string_view child) override {
    return std::make_shared<CaptureLogger>(name_ + "-" + std::string(child), store_);
  }
  log::LoggerPtr WithField(std::string_view, log::FieldValue) override {
    return std::make_shared<CaptureLogger>(name_, store_);
  }
  const std::string& Name() const override { return name_; }
  void Write(log::Level level, std::string message) override {
    std::lock_guard lock(store_->mu);
    store_->lines.push_back({level, std::move(message)});
    store_->cv.notify_all();
  }
  [[noreturn]] void Exit() override { std::abort(); }
  bool Enabled(log::Level) const override { return true; }

  // Each line as "<level> <message>".
  std::vector<std::string> Lines() const {
    std::lock_guard lock(store_->mu);
    std::vector<std::string> out;
    for (const auto& l : store_->lines) {
      out.push_back(std::string(log::LevelText(l.level)) + " " + l.message);
    }
    return out;
  }
  std::vector<Line> Entries() const {
    std::lock_guard lock(store_->mu);
    return store_->lines;
  }
  // Blocks until at least `n` lines were written; answers all of them.
  std::vector<Line> AwaitLines(size_t n) const {
    std::unique_lock lock(store_->mu);
    store_->cv.wait(lock, [&] { return store_->lines.size() >= n; });
    return store_->lines;
  }
  // Whether some line holds `text`.
  bool Has(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::string name_;
  std::shared_ptr<Store> store_;
};

}  // namespace tavix::testing
