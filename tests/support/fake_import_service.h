// An import service for the tests of its callers: answers a set profile
// master (or a set failure), counts the sync-done signals, and answers
// "implement me" for every other operation.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "importer/import_service.h"

namespace tavix::testing {

class FakeImportService : public importer::ImportService {
 public:
  // ---- what the tests set and read
  void SetPmInfo(models::ProfileMasterInfo info) {
    std::lock_guard l(mu_);
    pm_info_ = std::move(info);
  }
  void FailPmInfo(std::string text) {
    std::lock_guard l(mu_);
    pm_failure_ = std::move(text);
  }
  int PmInfoReads() const { return pm_reads_; }
  int SyncDoneSignals() const { return sync_done_; }

  Result<models::ProfileMasterInfo> GetPmInfo(const Context&, std::string_view) override {
    ++pm_reads_;
    std::lock_guard l(mu_);
    if (pm_failure_) return Fail(*pm_failure_);
    return pm_info_;
  }
  void SyncDoneWithTimeout(const Context&) override { ++sync_done_; }

  // ---- the rest
  Status ClearImportData(const Context&, define::ImportUserSource,
                         const std::optional<model::LdapBaseConfig>&) override {
    return Fail(ImplementMe());
  }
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
  Result<models::ProvisionSettings> GetLastProvisionSettings(const Context&) override {
    return Fail(ImplementMe());
  }
  Result<model::CloudDirectoryBaseConfig> GetOauthImportBaseConfig(const Context&) override {
    return Fail(ImplementMe());
  }
  Result<std::optional<models::ImportTaskMeta>> GetProgressBar(const Context&,
                                                               std::string_view) override {
    return Fail(ImplementMe());
  }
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
  Status ScheduleImport(const Context&, define::ImportUserSource, bool) override {
    return Fail(ImplementMe());
  }
  Status UndoIgnore(const Context&, define::ImportUserSource,
                    const models::ImportUndoIgnoreParams&) override {
    return Fail(ImplementMe());
  }

 private:
  std::mutex mu_;
  models::ProfileMasterInfo pm_info_;      // guarded by mu_
  std::optional<std::string> pm_failure_;  // guarded by mu_
  std::atomic<int> pm_reads_{0};
  std::atomic<int> sync_done_{0};
};

}  // namespace tavix::testing
