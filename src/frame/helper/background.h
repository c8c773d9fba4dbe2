// The starter of background tasks that survive failures.
#pragma once

#include <functional>

#include "lib/log/logger.h"

namespace tavix::helper {

// Runs `fn` on a new background task and returns at once. Whatever the task
// throws is caught and logged once at warning level on `logger`, with the
// caught value and the stack trace; the process goes on.
void SafeBackgroundTask(log::LoggerPtr logger, std::function<void()> fn);

// Runs `fn` on the calling thread, catching and logging whatever it throws as
// `SafeBackgroundTask` does.
void RunSafely(const log::LoggerPtr& logger, const std::function<void()>& fn);

}  // namespace tavix::helper
