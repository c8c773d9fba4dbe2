#include "idp/scim/shared_run.h"

namespace tavix::scim {

Status SharedRun::Run(const std::function<Status()>& task) {
  std::unique_lock l(mu_);
  // Any run that begins from now on serves this caller.
  const uint64_t wanted = started_ + 1;
  cv_.wait(l, [&] { return finished_ >= wanted || !running_; });
  if (finished_ >= wanted) return last_;
  running_ = true;
  ++started_;
  l.unlock();
  // Ends the run even if the task throws, so the waiters go on.
  struct End {
    SharedRun& self;
    Status outcome = Fail("the shared run ended without an outcome");
    ~End() {
      std::lock_guard g(self.mu_);
      self.running_ = false;
      ++self.finished_;
      self.last_ = outcome;
      self.cv_.notify_all();
    }
  } end{*this};
  end.outcome = task();
  return end.outcome;
}

}  // namespace tavix::scim
