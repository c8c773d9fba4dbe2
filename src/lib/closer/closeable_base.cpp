/*
 * Runs the close and error callbacks at most once each, logging instead when none is set.
 */
#include "lib/closer/closeable_base.h"

#include <mutex>

#include "lib/utils/std_log.h"

namespace tavix::closer {
namespace {

std::mutex& SharedCloseLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void CloseableBase::Close() {
  {
    // The scope ends before the callback runs, so a callback may close another base without
    // deadlocking on the shared mutex.
    std::lock_guard lock(SharedCloseLock());
    if (closed_.load()) return;
    closed_.store(true);
  }
  if (close_func_) {
    close_func_();
  } else {
    utils::StdLog("did not SetCloseCallback,  CloseableBase");
  }
}

void CloseableBase::Report(const Error& err) {
  if (reported_.exchange(true)) return;
  if (error_func_) {
    error_func_(err);
  } else {
    utils::StdLog("did not SetErrorCallback,  CloseableBase \n----------\n " + err.Text());
  }
}

}  // namespace tavix::closer
