/*
 * Keeps each thread in a list beside a flag that the thread sets when its task is over. Start
 * clears out the ended threads and adds a new one; Stop closes the group and takes the whole list.
 * Both join only after releasing the mutex.
 */
#include "frame/helper/background_tasks.h"

#include "frame/helper/background.h"

namespace tavix::helper {

BackgroundTasks::BackgroundTasks(log::LoggerPtr logger) : logger_(std::move(logger)) {}

BackgroundTasks::~BackgroundTasks() { Stop(); }

bool BackgroundTasks::Start(std::function<void()> fn) {
  std::list<Task> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // The tasks that have returned are joined here, so the list holds only
    // the running ones.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which moves the node into `ended`; stepping from `it` afterwards
      // would walk the wrong list.
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([logger = logger_, fn = std::move(fn), done] {
                            RunSafely(logger, fn);
                            // Reached even when `fn` throws, because RunSafely swallows the
                            // exception.
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : ended) t.thread.join();
  return true;
}

void BackgroundTasks::Stop() {
  std::list<Task> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Leaves the member list empty, so a later Stop finds nothing to join twice.
    running.swap(tasks_);
  }
  size_t busy = 0;
  for (const auto& t : running) busy += t.done->load() ? 0 : 1;
  if (busy > 0 && logger_) logger_->Infof("waiting for {} background tasks to end", busy);
  for (auto& t : running) t.thread.join();
}

}  // namespace tavix::helper
