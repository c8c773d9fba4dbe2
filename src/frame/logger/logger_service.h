// The application logger service: turns the "log.*" properties into rotating
// JSON log files ("items") with masked messages, an optional text copy on
// standard output and the optional redirection of standard output and error
// into "std.log". Once built it installs the process-wide logger factory, so
// every logger obtained anywhere writes to these files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/logger/rotating_file.h"
#include "frame/logger/std_output.h"
#include "frame/props/app_props.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::logger {

// One log file: "<Name>.log" with its limits and the levels it takes
// ("debug", "info", "warn"; other texts are ignored).
struct LoggerItemOption {
  std::string Name;
  std::optional<int64_t> MaxSize;     // megabytes; 0 means 100
  std::optional<int64_t> MaxBackups;  // 0: no count limit
  std::optional<int64_t> MaxAge;      // days; 0: no age limit
  std::vector<std::string> Levels;

  // All three limits set and at least one level.
  bool IsValid() const;
  // Takes each unset limit, and the levels when it has none, from `other`.
  void Merge(const LoggerItemOption& other);
  // Compact JSON with the keys "name", "max_size", "max_backups", "max_age",
  // "levels".
  std::string ToJson() const;
};

struct LoggerOptions {
  std::string Path;  // the log folder; empty: the working directory
  bool RedirectStdOutputToFile = false;
  std::string FilenameOfRedirectStdOutput = "std.log";
  int64_t MaxSizeOfRedirectStdOutputFile = 1048576;
  bool LogToStd = false;
  std::optional<LoggerItemOption> DefaultItem;
  std::vector<LoggerItemOption> ItemsByLevels;
  std::vector<LoggerItemOption> ItemsByName;
  bool DisableSensitiveProtect = false;
  std::string HashSalt;  // required unless DisableSensitiveProtect
};

// The options of this system from the properties: the items "all" (default),
// "error" and "info" (by level) and "device" (by name). The salt is the
// property "log.hash_salt", left empty when the property is.
LoggerOptions LoggerOptionsFromProps(const props::AppProps& props);

// What the service takes from its surroundings; tests replace them.
struct LoggerServiceEnv {
  clock::ClockPtr clock;                 // rotation names and ages; the real clock
  std::shared_ptr<Ticker> std_rotation;  // paces the "std.log" check; every 30 s
};

class LoggerService {
 public:
  virtual ~LoggerService() = default;
  // A logger named `name` that writes to the level items ("error", "info",
  // "all"); what every component receives (as "Default").
  virtual log::LoggerPtr NewDefaultLogger(std::string_view name) = 0;
  // Like NewDefaultLogger, also writing to "device.log".
  virtual log::LoggerPtr NewDeviceLogger(std::string_view name) = 0;
  // A logger of the named item (if there is one) and the level items.
  virtual log::LoggerPtr NewLogger(std::string_view item, std::string_view name) = 0;
};

// Builds the service from the options and installs the logger factory. Fails
// with "no default item specified" or "invalid default logger item options
// ..." when the items are unusable.
Result<std::unique_ptr<LoggerService>> NewLoggerService(LoggerOptions options,
                                                        LoggerServiceEnv env = {});

// The service of this system from the properties. Without "log.hash_salt" the
// masker's salt is generated once and kept in "path.workspace"/"log.salt".
Result<std::unique_ptr<LoggerService>> NewAppLoggerService(const props::AppProps& props,
                                                           LoggerServiceEnv env = {});

}  // namespace tavix::logger
