// An import service for tests of its callers: the operations the identity
// provider, the SCIM handlers and the scheduled-task start-up use are
// recorded and scriptable; every other one answers "implement me".
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "importer/import_service.h"

namespace tavix::testing {

// Keeps scripted answers and call records in one object shared by the test thread and the code
// under test. ClearImportData, GetPmInfo and ScheduleImport write down an argument or two under
// `mu`; the first two then pick success or failure from the scripted fields. ScheduleImport also
// signals `scheduled_cv`, which lets AwaitScheduled block until work started on another thread has
// arrived. The setters and copying readers take `mu` themselves, so they must not be called with
// it held.
class FakeImportService : public importer::ImportService {
 public:
  // ----- scripted answers and records (guarded by mu)
  mutable std::mutex mu;
  // Changes only the answer of ClearImportData; the source is recorded either way.
  bool fail_clear = false;
  std::vector<define::ImportUserSource> cleared;
  std::vector<std::string> pm_info_asked;
  std::optional<models::ProfileMasterInfo> pm_info;             // nothing: a failure
  std::optional<models::ProvisionSettings> provision_settings;  // nothing: "not found ..."
  std::atomic<int> sync_done_calls{0};
  // Gains one entry per ScheduleImport call, in the order the calls took `mu`. AwaitScheduled
  // compares its size, so clearing it restarts the count.
  std::vector<std::pair<define::ImportUserSource, bool>> scheduled;  // source, force
  std::condition_variable scheduled_cv;

  // Scripted answers and copies of the records, taking `mu`: for tests whose
  // calls come from server threads while the test thread sets or reads them.
  void SetPmInfo(std::optional<models::ProfileMasterInfo> pm) {
    // An empty optional is a valid argument and puts GetPmInfo back to failing.
    std::lock_guard l(mu);
    pm_info = std::move(pm);
  }
  void SetProvisionSettings(std::optional<models::ProvisionSettings> settings) {
    std::lock_guard l(mu);
    provision_settings = std::move(settings);
  }
  std::vector<define::ImportUserSource> Cleared() const {
    std::lock_guard l(mu);
    // Copied while the lock is held, so the test can walk the result while server threads go on
    // appending.
    return cleared;
  }
  std::vector<std::string> PmInfoAsked() const {
    std::lock_guard l(mu);
    return pm_info_asked;
  }

  // Waits until ScheduleImport was called `n` times.
  void AwaitScheduled(size_t n) {
    std::unique_lock l(mu);
    // The predicate is checked before sleeping, so earlier calls count: with one entry present, n
    // = 1 returns at once and n = 2 sleeps until the next call. There is no time-out, so too few
    // calls block the test for good.
    scheduled_cv.wait(l, [&] { return scheduled.size() >= n; });
  }

  Status ClearImportData(const Context&, define::ImportUserSource source,
                         const std::optional<model::LdapBaseConfig>&) override {
    std::lock_guard l(mu);
    // Recorded before the failure check, so a test can tell a clear that was tried and failed from
    // one never tried.
    cleared.push_back(source);
    if (fail_clear) return Fail("clear import data failed");
    return Ok();
  }
  Result<models::ProfileMasterInfo> GetPmInfo(const Context&, std::string_view pm_id) override {
    std::lock_guard l(mu);
    // Stored as an owned string, because the view may not outlive the call. Ids of failing lookups
    // are kept as well, repeats included.
    pm_info_asked.emplace_back(pm_id);
    if (!pm_info) return Fail("no profile master");
    return *pm_info;
  }
  Result<models::ProvisionSettings> GetLastProvisionSettings(const Context&) override {
    std::lock_guard l(mu);
    if (!provision_settings) return Fail("not found provision settings");
    return *provision_settings;
  }
  void SyncDoneWithTimeout(const Context&) override { ++sync_done_calls; }

  // ----- the rest
  Status ClearUmConfirmUser(const Context&, define::ImportUserSource) override {
    return Fail(ImplementMe());
  }
  Status DelProvisionSettings(const Context&, define::ImportUserSource) override {
    return Fail(ImplementMe());
  }
  Result<models::ImportTaskMeta> FetchUserBySource(const Context&, define::ImportUserSource,
                                                   model::ImportDataSourceQuery) override {
    return Fail(ImplementMe());
  }
  Result<std::vector<models::ImportUserPageItem>> GetBindUser(const Context&,
                                                              std::string_view) override {
    return Fail(ImplementMe());
  }
  Result<std::optional<models::ImportResult>> GetImportResult(const Context&,
                                                              std::string_view) override {
    return Fail(ImplementMe());
  }
  Result<std::optional<po::ImportRecord>> GetLastImportRecord(const Context&) override {
    return Fail(ImplementMe());
  }
  Result<model::CloudDirectoryBaseConfig> GetOauthImportBaseConfig(const Context&) override {
    return Fail(ImplementMe());
  }
  Result<std::optional<models::ImportTaskMeta>> GetProgressBar(const Context&,
                                                               std::string_view) override {
    return Fail(ImplementMe());
  }
  // Unlike GetLastProvisionSettings, this lookup by source ignores `provision_settings` and fails
  // even after SetProvisionSettings.
  Result<models::ProvisionSettings> GetProvisionSettings(const Context&,
                                                         define::ImportUserSource) override {
    return Fail(ImplementMe());
  }
  Result<models::Safeguard> GetSafeguard() override { return Fail(ImplementMe()); }
  Result<models::ImportTaskMeta> ImportConfirm(const Context&, define::ImportUserSource,
                                               models::ConfirmParams) override {
    return Fail(ImplementMe());
  }
  Result<importer::ImportPage<models::ImportLogPageItem>> ImportLogs(
      const Context&, const model::ImportLogQuery&) override {
    return Fail(ImplementMe());
  }
  Result<importer::ImportPage<models::ImportRecordPageItem>> ImportRecords(
      const Context&, const model::ImportRecordQuery&) override {
    return Fail(ImplementMe());
  }
  Result<importer::ImportPage<models::ImportUserPageItem>> ListImportUsers(
      const Context&, const model::ImportUserQuery&) override {
    return Fail(ImplementMe());
  }
  Result<std::string> OpenImportAuthorize(define::ImportUserSource) override {
    return Fail(ImplementMe());
  }
  Status RemoveOauthImportBaseConfig(const Context&) override { return Fail(ImplementMe()); }
  Result<models::ProvisionSettings> SaveProvisionSettings(
      const Context&, define::ImportUserSource, const models::ProvisionSettings&) override {
    return Fail(ImplementMe());
  }
  Result<models::Safeguard> SaveSafeguard(const models::Safeguard&) override {
    return Fail(ImplementMe());
  }
  Status ScheduleImport(const Context&, define::ImportUserSource source, bool force) override {
    {
      // The inner scope frees `mu` before the notify, so a woken waiter can take it without first
      // blocking on this thread.
      std::lock_guard l(mu);
      scheduled.emplace_back(source, force);
    }
    // Wakes all waiters, since they may wait for different counts and only those whose count is
    // reached go on.
    scheduled_cv.notify_all();
    return Ok();
  }
  Status UndoIgnore(const Context&, define::ImportUserSource,
                    const models::ImportUndoIgnoreParams&) override {
    return Fail(ImplementMe());
  }
};

}  // namespace tavix::testing
