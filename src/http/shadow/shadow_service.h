// Whether this console is at present the shadow member of a console group
// (its directory data is then read-only).
#pragma once

#include <memory>

#include "gateway/rest/zorvo_api.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::shadow {

class ShadowService {
 public:
  virtual ~ShadowService() = default;
  // The answer is kept 30 seconds; concurrent misses share one look-up. A
  // failed look-up is not kept and answers false with its error.
  virtual Result<bool> IsShadowMode() = 0;
};

// `logger` is the parent of the service's "ShadowService" logger.
std::shared_ptr<ShadowService> NewShadowService(log::LoggerPtr logger,
                                                std::shared_ptr<rest::ZorvoAPI> zorvo,
                                                clock::ClockPtr clock = nullptr);

}  // namespace tavix::shadow
