// `BackgroundTasks`: the background tasks a component starts (after a
// request, on an event), each on a thread of its own, which the component
// waits for before it goes. Whatever a task throws is logged as
// `SafeBackgroundTask` logs it. Declare the group after the members its
// tasks use, and stop it first in the owner's destructor, so that no task
// runs on once they are gone.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/log/logger.h"

namespace tavix::helper {

class BackgroundTasks {
 public:
  // `logger` may be null (standard error).
  explicit BackgroundTasks(log::LoggerPtr logger);
  // Stops the group.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `fn` on a new thread and returns at once; false (and nothing run)
  // once the group is stopping.
  bool Start(std::function<void()> fn);
  // Refuses new tasks and waits until every running one has returned. Safe
  // to call more than once; never from a task of the group.
  void Stop();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  log::LoggerPtr logger_;
  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace tavix::helper
