// One run of a task serving every caller that asked for it before the run
// began: a caller whose change is written needs a run that starts after it
// asks, so callers that arrive while a run is going wait for the next one,
// which the first of them leads for all. Runs never overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "lib/errors/error.h"

namespace tavix::scim {

class SharedRun {
 public:
  // The outcome of a run of `task` that began after this call did: this
  // caller's own run, or one led by another caller (whose `task` it ran).
  Status Run(const std::function<Status()>& task);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;   // guarded by mu_
  uint64_t started_ = 0;   // runs begun; guarded by mu_
  uint64_t finished_ = 0;  // runs ended; guarded by mu_
  Status last_;            // outcome of the run ended last; guarded by mu_
};

}  // namespace tavix::scim
