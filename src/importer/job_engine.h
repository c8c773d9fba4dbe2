// Runs a batch of staging jobs on the worker pool and waits for them.
#pragma once

#include <memory>
#include <vector>

#include "importer/import_data_source.h"
#include "importer/import_manager.h"
#include "importer/job_pool.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::importer {

// Submits each job in order; each records its result with the recorder (a
// job that throws records a failure with action 1, new). At most
// `max_in_flight` jobs of the batch run at once (0: as many as the pool
// takes), so a batch never queues more database work than the connection
// pool serves. Returns once every submitted job has ended, also when a
// submission fails (that failure is then returned).
Status RunJobs(JobSubmitter& pool, const log::LoggerPtr& logger, const Context& ctx,
               std::vector<std::unique_ptr<Job>> jobs, const ImportManagerPtr& recorder,
               size_t max_in_flight = 0);

}  // namespace tavix::importer
