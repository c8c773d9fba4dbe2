/*
 * Runs a callable behind a catch-all, because an exception that leaves a thread's function would
 * end the process through std::terminate. SafeBackgroundTask is RunSafely on a detached thread.
 */
#include "frame/helper/background.h"

#include <exception>
#include <string>
#include <thread>

#include "lib/errors/errs.h"
#include "lib/utils/std_log.h"

namespace tavix::helper {
namespace {

void LogCaught(const log::LoggerPtr& logger, const std::string& what) {
  if (!logger) {
    utils::StdLog("SafeBackgroundTask recovered from panic: " + what + "\n" + CaptureStack(2));
    return;
  }
  logger->Warnf("SafeBackgroundTask recovered from panic: {}\n{}", what, CaptureStack(2));
}

}  // namespace

void RunSafely(const log::LoggerPtr& logger, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errs::RaisedError& e) {
    // The raised error carries the stacks recorded where it was made.
    LogCaught(logger, e.error().Verbose());
  } catch (const std::exception& e) {
    LogCaught(logger, e.what());
  } catch (...) {
    // A thrown value of some other type, such as an int, offers no text to log.
    LogCaught(logger, "unknown exception");
  }
}

void SafeBackgroundTask(log::LoggerPtr logger, std::function<void()> fn) {
  // The thread owns its logger and callable, since this call returns before they are done with.
  // Nothing can join a detached thread, so whatever `fn` refers to must outlive it.
  std::thread([logger = std::move(logger), fn = std::move(fn)] { RunSafely(logger, fn); }).detach();
}

}  // namespace tavix::helper
