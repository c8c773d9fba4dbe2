#include "importer/job_pool.h"

#include <pthread.h>

#include <exception>

namespace tavix::importer {

JobPool::JobPool(JobPoolOptions options) : options_(std::move(options)) {
  if (options_.size == 0) options_.size = 1;
}

JobPool::~JobPool() {
  std::vector<unsigned long> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  space_cv_.notify_all();
  for (unsigned long t : threads) pthread_join(static_cast<pthread_t>(t), nullptr);
}

size_t JobPool::Workers() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

Status JobPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closing_) return Fail("job pool closed");
    // Hand over to an idle worker: every queued task has an idle worker waiting for it.
    if (idle_ > queue_.size()) break;
    if (threads_.size() < options_.size) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, options_.stack_size);
      pthread_t t;
      int rc = pthread_create(&t, &attr, &JobPool::RunWorker, this);
      pthread_attr_destroy(&attr);
      if (rc == 0) {
        threads_.push_back(static_cast<unsigned long>(t));
        ++idle_;  // the new worker counts as idle until it takes a task
        break;
      }
      // No worker could be started: wait for a running one, unless there is none.
      if (threads_.empty()) return Failf("start worker: error {}", rc);
    }
    space_cv_.wait(lock);
  }
  queue_.push_back(std::move(task));
  work_cv_.notify_one();
  return Ok();
}

void* JobPool::RunWorker(void* self) {
  static_cast<JobPool*>(self)->WorkerLoop();
  return nullptr;
}

void JobPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      if (options_.panic_handler) options_.panic_handler(e.what());
    } catch (...) {
      if (options_.panic_handler) options_.panic_handler("unknown exception");
    }
    task = nullptr;
    lock.lock();
    ++idle_;
    space_cv_.notify_one();
  }
}

}  // namespace tavix::importer
