// Which user platform this console works with: "vqs" (the cloud-side user
// service) when the local setting "vqs.enable" is true, "qrv" otherwise. The
// answer is kept for 10 minutes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "frame/cfgs/local_configs.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/log/logger.h"

namespace tavix::env {

inline constexpr std::string_view kVqs = "vqs";
inline constexpr std::string_view kQrv = "qrv";

class EnvManager {
 public:
  virtual ~EnvManager() = default;
  virtual Result<std::string> GetCurrentEnvironment(const Context& ctx) = 0;
  virtual Result<bool> IsVQSEnabled(const Context& ctx) = 0;
  virtual Result<bool> IsQRVEnabled(const Context& ctx) = 0;
  // Writes the setting, then the cached answer (only once the write succeeded).
  virtual Status SetVqsEnv(bool on) = 0;
  virtual void InvalidateCache() = 0;
};

std::shared_ptr<EnvManager> NewEnvManager(std::shared_ptr<cfgs::LocalConfigs> cfg,
                                          log::LoggerPtr logger, clock::ClockPtr clock = nullptr);

}  // namespace tavix::env
