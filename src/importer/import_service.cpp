// The service frame: construction, the progress and result look-ups, the
// per-source lock, the job engine, the pre-import check, the settings
// look-up and the sync-done signal.
#include "importer/import_service_impl.h"

namespace tavix::importer {

importService::importService(ImportServiceDeps deps,
                             std::unique_ptr<rest::StandardCloudAPI> cloud_api)
    : d_(std::move(deps)), cloud_api_(std::move(cloud_api)) {}

importService::~importService() = default;

Result<std::optional<models::ImportResult>> importService::GetImportResult(const Context&,
                                                                           std::string_view) {
  return Fail(ImplementMe());
}

Result<std::optional<models::ImportTaskMeta>> importService::GetProgressBar(const Context&,
                                                                            std::string_view) {
  return Fail(ImplementMe());
}

void importService::SyncDoneWithTimeout(const Context&) {}

Result<std::string> importService::ImportLocker(const Context&, std::string_view,
                                                std::string_view) {
  return Fail(ImplementMe());
}

Status importService::ReleaseImportLocker(const Context&, std::string_view, std::string_view) {
  return Fail(ImplementMe());
}

Status importService::importEngine(const Context&, std::vector<std::unique_ptr<Job>>,
                                   const ImportManagerPtr&) {
  return Fail(ImplementMe());
}

Status importService::checkCanImport(const Context&) { return Fail(ImplementMe()); }

Result<po::ImportSettings> importService::getOrInitImportSettings(define::ImportUserSource) {
  return Fail(ImplementMe());
}

CronCallback importService::ScheduleImportCallback(define::ImportUserSource,
                                                   std::shared_ptr<const CronTaskCell>) {
  return [] { return Status(Fail(ImplementMe())); };
}

std::shared_ptr<ImportDataSource> importService::DataSource(define::ImportUserSource source) {
  auto it = d_.sources.find(source);
  return it == d_.sources.end() ? nullptr : it->second;
}

ImportManagerPtr importService::NewRecorder(std::string, bool) { return nullptr; }

Result<std::unique_ptr<ImportService>> NewImportUserService(ImportServiceDeps deps) {
  deps.clock = clock::OrSystem(std::move(deps.clock));
  // Only the environment question can fail the start-up; its answer is not kept.
  if (auto vqs = deps.env_manager->IsVQSEnabled(Context::Background()); !vqs) {
    return Fail(vqs.error());
  }
  std::string token;
  if (auto t = deps.strategy_manager->Strategy().TokenGetStandardAccessToken(); t) {
    token = std::move(*t);
  } else {
    deps.logger->Warnf("Failed to execute strategy for token: {}", t.error());
  }
  rest::CloudApiOptions cloud =
      deps.cloud_api ? *deps.cloud_api : rest::CloudApiOptionsFromProps(*deps.props);
  auto cloud_api = rest::NewStandardCloudAPI(std::move(token), deps.logger, std::move(cloud));
  return std::make_unique<importService>(std::move(deps), std::move(cloud_api));
}

}  // namespace tavix::importer
