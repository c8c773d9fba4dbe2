// The fixed-size worker pool on which the staging jobs of every fetch run.
// Workers start as they are needed, up to the pool's size, on small stacks,
// and stay until the pool goes; a submission waits while all are busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::importer {

struct JobPoolOptions {
  size_t size = 1000;
  size_t stack_size = 512 * 1024;
  log::LoggerPtr logger;
  // Called with the text of an exception that escaped a task.
  std::function<void(const std::string&)> panic_handler;
};

// Where the job engine hands its tasks.
class JobSubmitter {
 public:
  virtual ~JobSubmitter() = default;
  virtual Status Submit(std::function<void()> task) = 0;
};

class JobPool final : public JobSubmitter {
 public:
  explicit JobPool(JobPoolOptions options);
  // Waits for the running tasks and joins every worker.
  ~JobPool() override;
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Hands the task to an idle worker, starting one while fewer than the
  // pool's size run; waits while every worker is busy. Fails when no worker
  // can be started and none is running, or once the pool is closing.
  Status Submit(std::function<void()> task) override;

  size_t Size() const { return options_.size; }
  // Workers started so far.
  size_t Workers() const;

 private:
  struct Worker;
  static void* RunWorker(void* self);
  void WorkerLoop();

  JobPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;          // a task is queued, or the pool closes
  std::condition_variable space_cv_;         // a worker became idle
  std::deque<std::function<void()>> queue_;  // guarded by mu_; never longer than the idle workers
  std::vector<unsigned long> threads_;       // guarded by mu_ (pthread ids)
  size_t idle_ = 0;                          // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
};

}  // namespace tavix::importer
