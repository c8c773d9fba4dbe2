// The JSON-RPC library's logger: request and response lines are debug lines
// that per-method filters can hold back; failures go to the inner logger
// unfiltered.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/jsonrpc/log_options.h"
#include "lib/log/logger.h"

namespace tavix::jsonrpc {

enum class LogContent : int { kRequest = 1, kResponse = 2 };

// What a debug line is about.
struct LogSite {
  int content = 0;  // 1 request, 2 response, other: neither
  std::string_view method;
};

inline LogSite RequestSite(std::string_view method) { return {1, method}; }
inline LogSite ResponseSite(std::string_view method) { return {2, method}; }

class JsonRpcLogger {
 public:
  // `inner` overrides the logger made through the logger factory (for tests).
  explicit JsonRpcLogger(const LogOptions& options, log::LoggerPtr inner = nullptr);

  // Whether a request or response line is written.
  bool CheckLogOutput(const LogSite& site) const;

  // Whether a debug line of this site would be written; lets callers skip
  // building its text.
  bool DebugOn(const LogSite& site) const {
    return CheckLogOutput(site) && logger_->Enabled(log::Level::kDebug);
  }

  // A debug line, written when there is no site or the site passes.
  template <typename... Args>
  void Debugf(const std::optional<LogSite>& site, log::LocFormat<std::type_identity_t<Args>...> f,
              Args&&... args) const {
    if (site && !CheckLogOutput(*site)) return;
    if (!logger_->Enabled(log::Level::kDebug)) return;
    logger_->Write(log::Level::kDebug, log::LinePrefix(f.loc) + logger_->Name() + ": " +
                                           fmt::format(f.format, std::forward<Args>(args)...));
  }
  // The stack of a faulting served method, at warning level when enabled.
  template <typename... Args>
  void OutPutPanicStackf(log::LocFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!show_panic_) return;
    logger_->Write(log::Level::kWarning, log::LinePrefix(f.loc) + logger_->Name() + ": " +
                                             fmt::format(f.format, std::forward<Args>(args)...));
  }
  // The inner logger, for the unfiltered lines.
  log::Logger& Logger() const { return *logger_; }
  const log::LoggerPtr& LoggerPtr() const { return logger_; }

 private:
  log::LoggerPtr logger_;
  bool enable_;
  std::optional<std::set<std::string, std::less<>>> target_;
  std::optional<std::set<std::string, std::less<>>> exclude_;
  bool show_panic_;
  int out_put_type_;
};

// The JSON text with the values of members that carry secrets ("password",
// "bind_password", "client_secret", "refresh_token", "access_token", "token",
// "key"), at any depth, replaced by "******". Text that is not JSON is
// described by its length only.
std::string RedactSecrets(std::string_view json);

}  // namespace tavix::jsonrpc
