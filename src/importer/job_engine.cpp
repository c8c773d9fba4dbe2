#include "importer/job_engine.h"

namespace tavix::importer {
namespace {

constexpr int64_t kActionNew = 1;

}  // namespace

Status RunJobs(JobSubmitter& pool, const log::LoggerPtr& logger, const Context& ctx,
               std::vector<std::unique_ptr<Job>> jobs, const ImportManagerPtr& recorder) {
  for (auto& owned : jobs) {
    std::shared_ptr<Job> job(std::move(owned));
    recorder->wg().Add(1);
    auto submitted = pool.Submit([ctx, job, recorder] {
      struct Done {
        WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{recorder->wg()};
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
