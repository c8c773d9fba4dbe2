// The logging contract every component writes through.
//
// Each line starts with "[file.cpp:%3d] " (the caller's file and line), the
// logger's name and ": ". The formatted forms take fmt-style formats ("{}"); the plain
// forms join their values, with a blank only between two values that are both
// not text.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::log {

// Smaller is more severe, as in the structured logger.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelText(Level level);

using FieldValue = std::variant<std::string, int64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;  // ascending key order
std::string FieldText(const FieldValue& value);

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

// Receives the entries of the levels it lists; a hook may change the entry.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Status Fire(Entry& entry) = 0;
};

// "[file.cpp:%3d] ": the caller's file (base name) and line, in three places.
std::string LinePrefix(const std::source_location& loc);

// A format text that also records where the logging statement stands.
template <typename... Args>
struct LocFormat {
  template <typename S>
  consteval LocFormat(const S& s, std::source_location l = std::source_location::current())
      : format(s), loc(l) {}
  fmt::format_string<Args...> format;
  std::source_location loc;
};

// The first value of a plain-form call, turned into text, and the call's place.
struct LocValue {
  template <typename T>
  LocValue(const T& v, std::source_location l = std::source_location::current())
      : text(fmt::format("{}", v)), is_text(IsText<T>()), loc(l) {}
  template <typename T>
  static constexpr bool IsText() {
    using D = std::decay_t<T>;
    return std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
           std::is_same_v<D, const char*> || std::is_same_v<D, char*>;
  }
  std::string text;
  bool is_text;
  std::source_location loc;
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  virtual LoggerPtr CreateChildLogger(std::string_view child) = 0;
  virtual LoggerPtr WithField(std::string_view key, FieldValue value) = 0;
  virtual const std::string& Name() const = 0;
  // Writes one entry whose message is complete (prefix and name included).
  virtual void Write(Level level, std::string message) = 0;
  // Ends the process with exit status 1 (after a fatal entry).
  [[noreturn]] virtual void Exit() = 0;
  // Whether an entry of this level goes anywhere; lets callers skip building
  // expensive debug texts.
  virtual bool Enabled(Level level) const = 0;

  // The debug forms build their text only when debug entries go anywhere.
  template <typename... Args>
  void Debugf(LocFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::kDebug)) return;
    Formatted(Level::kDebug, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(LocFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::kInfo, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Printf(LocFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::kInfo, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(LocFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::kWarning, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(LocFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::kError, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(LocFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::kFatal, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
    Exit();
  }

  template <typename... Args>
  void Debug(LocValue first, const Args&... rest) {
    if (!Enabled(Level::kDebug)) return;
    Plain(Level::kDebug, std::move(first), rest...);
  }
  template <typename... Args>
  void Info(LocValue first, const Args&... rest) {
    Plain(Level::kInfo, std::move(first), rest...);
  }
  template <typename... Args>
  void Warn(LocValue first, const Args&... rest) {
    Plain(Level::kWarning, std::move(first), rest...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(LocValue first, const Args&... rest) {
    Plain(Level::kFatal, std::move(first), rest...);
    Exit();
  }

 private:
  void Formatted(Level level, const std::source_location& loc, std::string text) {
    Write(level, LinePrefix(loc) + Name() + ": " + text);
  }
  template <typename... Args>
  void Plain(Level level, LocValue first, const Args&... rest) {
    std::string text = std::move(first.text);
    [[maybe_unused]] bool prev_text = first.is_text;
    (Join(text, prev_text, rest), ...);
    Write(level, LinePrefix(first.loc) + Name() + ": " + text);
  }
  template <typename T>
  static void Join(std::string& out, bool& prev_text, const T& v) {
    constexpr bool is_text = LocValue::IsText<T>();
    if (!is_text && !prev_text) out += ' ';
    out += fmt::format("{}", v);
    prev_text = is_text;
  }
};

// Where the structured logger writes its text lines.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view line) = 0;
  virtual bool IsTerminal() const { return false; }
  virtual bool Discards() const { return false; }
};
std::shared_ptr<Output> DiscardOutput();
std::shared_ptr<Output> StdoutOutput();

// A logger name and level to a logger; installed once by the logger service.
using LoggerFactory = std::function<LoggerPtr(const std::string& name, Level level)>;
void SetLoggerFactory(LoggerFactory factory);
bool HasLoggerFactory();

// The process-wide way to get a named logger: before the factory is installed
// it writes nowhere; afterwards it is the factory's logger of that name.
LoggerPtr CreateDebugLogger(std::string_view name);
LoggerPtr CreateLogger(std::string_view name, Level level);

}  // namespace tavix::log
