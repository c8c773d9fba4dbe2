#include "importer/job_engine.h"

#include <condition_variable>
#include <mutex>

namespace tavix::importer {
namespace {

constexpr int64_t kActionNew = 1;

// The batch's jobs still running, bounded.
class InFlight {
 public:
  explicit InFlight(size_t limit) : limit_(limit) {}
  void Enter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return limit_ == 0 || running_ < limit_; });
    ++running_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_one();
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace

Status RunJobs(JobSubmitter& pool, const log::LoggerPtr& logger, const Context& ctx,
               std::vector<std::unique_ptr<Job>> jobs, const ImportManagerPtr& recorder,
               size_t max_in_flight) {
  auto in_flight = std::make_shared<InFlight>(max_in_flight);
  for (auto& owned : jobs) {
    std::shared_ptr<Job> job(std::move(owned));
    in_flight->Enter();
    recorder->wg().Add(1);
    auto submitted = pool.Submit([ctx, job, recorder, in_flight] {
      struct Done {
        WaitGroup& wg;
        InFlight& in_flight;
        ~Done() {
          in_flight.Leave();
          wg.Done();
        }
      } done{recorder->wg(), *in_flight};
      models::ImportResultUser result;
      try {
        result = job->Do(ctx);
      } catch (const std::exception& e) {
        // A job that throws counts as failed: with no result its user would
        // look gone from the source.
        result = models::ImportResultUser{};
        result.Action = kActionNew;
        result.FailMsg = e.what();
        result.ThirdUserID = job->ThirdUserID();
      }
      recorder->Record(result);
    });
    if (!submitted) {
      in_flight->Leave();
      recorder->wg().Done();
      logger->Warnf("NewPoolWithFunc err: {}", submitted.error());
      // The jobs already submitted still stage their users; they end before
      // the caller goes on (and, say, releases the source's lock).
      recorder->wg().Wait();
      return submitted;
    }
  }
  recorder->wg().Wait();
  return Ok();
}

}  // namespace tavix::importer
