// The structured logger behind every `Logger`, and the two loggers built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/logger.h"

namespace tavix::log {

// The text line: time, level, msg, then the fields in key order.
std::string FormatTextLine(const Entry& entry, bool terminal);

// Writes entries through per-level hook lists and a text output. Entries
// above `threshold` are dropped; the output takes those up to `output_level`
// (by default the threshold).
class StructuredLogger {
 public:
  StructuredLogger(std::shared_ptr<Output> output, Level threshold);
  StructuredLogger(std::shared_ptr<Output> output, Level threshold, Level output_level);

  // Appends the hook to the list of each level it asks for.
  void AddHook(std::shared_ptr<Hook> hook);
  void Log(Level level, std::string message, const Fields& fields);
  Level threshold() const { return threshold_; }
  // Whether an entry of the level reaches a hook or the output; one load.
  bool Enabled(Level level) const;
  // The exit action of the fatal operations (the default ends the process).
  void SetExitAction(std::function<void(int)> exit);
  [[noreturn]] void Exit(int status);

 private:
  std::shared_ptr<Output> output_;
  const Level threshold_;
  const Level output_level_;
  std::atomic<uint32_t> levels_{0};  // a bit per level; written under mu_, read without it
  mutable std::mutex mu_;            // guards hooks_, exit_ and writes to output_
  std::map<Level, std::vector<std::shared_ptr<Hook>>> hooks_;
  std::function<void(int)> exit_;
};

class LevelLogger : public Logger, public std::enable_shared_from_this<LevelLogger> {
 public:
  LevelLogger(std::string name, Level level, std::shared_ptr<StructuredLogger> logger);

  LoggerPtr CreateChildLogger(std::string_view child) override;
  LoggerPtr WithField(std::string_view key, FieldValue value) override;
  const std::string& Name() const override { return name_; }
  void Write(Level level, std::string message) override;
  [[noreturn]] void Exit() override;
  bool Enabled(Level level) const override;

  StructuredLogger& structured() const { return *logger_; }
  Level level() const { return level_; }

 private:
  std::string name_;
  Level level_;
  std::shared_ptr<StructuredLogger> logger_;
};

// The logger made by WithField: the parent's name and output, plus fields.
class LevelEntry : public Logger {
 public:
  LevelEntry(std::shared_ptr<LevelLogger> parent, Fields fields);

  LoggerPtr CreateChildLogger(std::string_view child) override;
  LoggerPtr WithField(std::string_view key, FieldValue value) override;
  const std::string& Name() const override { return parent_->Name(); }
  void Write(Level level, std::string message) override;
  [[noreturn]] void Exit() override;
  bool Enabled(Level level) const override { return parent_->Enabled(level); }

  const Fields& fields() const { return fields_; }

 private:
  std::shared_ptr<LevelLogger> parent_;
  Fields fields_;
};

}  // namespace tavix::log
