#include "http/system/system_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>

#include "frame/helper/background_tasks.h"
#include "frame/metadata/action_record.h"
#include "http/system/archive_members.h"
#include "http/system/wrapper_command.h"
#include "lib/errors/errs.h"
#include "lib/http/client.h"
#include "lib/utils/safe_path.h"

namespace tavix::system {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kArchiveName = "backup-tavix-directory.zip";
constexpr std::array<std::string_view, 3> kRequiredMembers = {"backup/tavix-directory.sql",
                                                              "backup/ws/tavix-directory.vlt",
                                                              "backup/ws/tavix-directory.vlt.uuid"};
constexpr std::string_view kCodeDb = "CODE_DIRECTORY_DB";
constexpr std::string_view kRestoreInterrupted = "restore interrupted by a stop of the service";
constexpr std::string_view kCodeParamsInvalid = "CODE_DIRECTORY_PARAMS_INVALID";

std::string Normal(std::string_view path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The restore's shared part: background tasks hold it beyond the service.
struct RestoreRunner {
  log::LoggerPtr logger;
  SystemServiceOptions options;
  std::mutex one_at_a_time;  // held by the restore that runs its script
  // Requested by the service's stop: the scripts of a restore and of a
  // backup end, and a restore not yet begun never begins.
  std::stop_source stopping;
  std::mutex delay_mu;
  std::condition_variable_any delay_cv;  // never notified: only the stop ends the wait

  // Waits the restore's delay; false when the stop came first.
  bool Delay() {
    std::unique_lock lock(delay_mu);
    return !delay_cv.wait_for(lock, stopping.get_token(), options.restore_delay, [] {
      return false;
    }) && !stopping.stop_requested();
  }

  void Interrupted() {
    logger->Warnf("restore failed {}", kRestoreInterrupted);
    WriteStatus("FAILED", kRestoreInterrupted);
  }

  void WriteStatus(std::string_view status, std::string_view reason = "") {
    std::string content(status);
    if (status == "FAILED") content += ":" + std::string(reason);
    const std::string& file = options.restore_status_file;
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
    if (!ec) fs::permissions(fs::path(file).parent_path(), fs::perms(0755), ec);
    std::string tmp = file + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      logger->Warnf("Open Restore Status File failed {}", std::strerror(errno));
      return;
    }
    fchmod(fd, 0644);
    bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written || std::rename(tmp.c_str(), file.c_str()) != 0) {
      logger->Warnf("Open Restore Status File failed {}", std::strerror(errno));
      ::unlink(tmp.c_str());
    }
  }

  // The archive's checks before the script, each with its reason: its place,
  // its kind and its members.
  std::optional<std::string> Refusal(const std::string& path) {
    if (path.empty()) return std::string("no archive named: file_path is empty");
    if (path.front() != '/') return fmt::format("{} is not an absolute path", path);
    if (!utils::IsCleanAbsolutePath(path)) return fmt::format("{} is not a clean path", path);
    if (utils::ConfiningFolder(path, options.backup_dirs).empty()) {
      bool under = false;
      for (const auto& d : options.backup_dirs) under = under || utils::IsAtOrUnder(path, d);
      if (under) return fmt::format("{} passes through a symbolic link", path);
      return fmt::format("{} is outside the backup folders ({})", path,
                         fmt::join(options.backup_dirs, ", "));
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return path + " not exist";
    if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", path);
    if (fs::path(path).extension() != ".zip") return fmt::format("{} is not a .zip archive", path);
    auto members = ListArchiveMembers(path);
    if (!members) {
      logger->Warnf("list archive failed {}", members.error());
      return fmt::format("{} cannot be read as a zip archive", path);
    }
    for (const auto& m : *members) {
      if (!IsSafeMember(m)) {
        return fmt::format("{} holds an entry that may not be unpacked: {}", path, m.name);
      }
    }
    for (auto need : kRequiredMembers) {
      bool found = false;
      for (const auto& m : *members) found = found || m.name == need;
      if (!found) return fmt::format("{} lacks the member {}", path, need);
    }
    return std::nullopt;
  }

  void Run(const std::string& path) {
    std::lock_guard lock(one_at_a_time);
    if (stopping.stop_requested()) return Interrupted();
    WriteStatus("IN_PROGRESS");
    if (auto refusal = Refusal(path)) {
      WriteStatus("FAILED", *refusal);
      logger->Warnf("restored failed {}", *refusal);
      return;
    }
    logger->Infof("restore from {}", path);
    utils::Command command =
        WrapperCommand(options.wrapper_dir, "restore.sh", {path}, options.restore_timeout);
    command.stop = stopping.get_token();
    auto outcome = DoCommand(logger, command);
    if (stopping.stop_requested()) return Interrupted();
    if (!outcome.ok()) {
      logger->Warnf("restore failed {}", *outcome.error);
      WriteStatus("FAILED", "restore failed " + outcome.error->Text());
      return;
    }
    logger->Infof("restore success, from {}", path);
    WriteStatus("SUCCESS");
  }
};

class systemService final : public SystemService {
 public:
  systemService(log::LoggerPtr logger, std::shared_ptr<cfgs::LocalConfigs> config,
                std::shared_ptr<db::DatabaseService> database_service,
                std::shared_ptr<importer::ImportService> import_service,
                std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
                std::shared_ptr<env::EnvManager> env_manager, SystemServiceOptions options)
      : config_(std::move(config)),
        logger_(std::move(logger)),
        database_service_(std::move(database_service)),
        import_service_(std::move(import_service)),
        strategy_manager_(std::move(strategy_manager)),
        env_manager_(std::move(env_manager)),
        options_(std::move(options)),
        vqs_client_(http::NewClient(
            {.timeout = options_.vqs_timeout, .connect_timeout = options_.vqs_timeout})),
        restore_(std::make_shared<RestoreRunner>()) {
    restore_->logger = logger_;
    restore_->options = options_;
    std::tie(vqs_ctx_, cancel_vqs_) = Context::Background().WithCancel();
    RecoverInterruptedWork();
  }

  ~systemService() override { Stop(); }

  void Stop() override {
    cancel_vqs_();
    vqs_checks_run_.Stop();
    restore_->stopping.request_stop();
    restores_.Stop();
  }

  // What an earlier process left when it ended in the middle of a restore or
  // a backup: no restore of this process runs yet, so a restore still marked
  // in progress was cut short, and a backup's unfinished archive goes.
  void RecoverInterruptedWork() {
    std::ifstream status(options_.restore_status_file);
    std::string content((std::istreambuf_iterator<char>(status)), {});
    status.close();
    if (content == "IN_PROGRESS") restore_->Interrupted();
    if (options_.backup_marks_dir.empty()) return;
    std::error_code ec;
    for (const auto& mark : fs::directory_iterator(options_.backup_marks_dir, ec)) {
      std::ifstream in(mark.path());
      std::string fresh((std::istreambuf_iterator<char>(in)), {});
      in.close();
      // Only an archive name this service makes, named as its mark is.
      if (fs::path(fresh).filename() == mark.path().filename() &&
          IsFreshArchiveName(mark.path().filename().string()) && fs::path(fresh).is_absolute()) {
        std::error_code removed;
        if (fs::remove(fresh, removed)) {
          logger_->Infof("removed the unfinished backup archive {}", fresh);
        }
      }
      std::error_code ignored;
      fs::remove(mark.path(), ignored);
    }
  }

  Result<std::string> Backup(const Context&, const std::string& dir) override {
    std::string folder = utils::ConfiningFolder(dir, options_.backup_dirs);
    if (folder.empty()) {
      logger_->Warn("backup refused, invalid path");
      return std::unexpected(Error::New("invalid path"));
    }
    std::string path = (fs::path(Normal(dir)) / kArchiveName).string();
    // The script writes a new name beside the archive, which replaces the
    // archive only once it has passed the checks: a failed backup keeps the
    // last good one.
    std::string fresh = FreshArchiveName(Normal(dir));
    // The mark names the new archive until this backup has ended, so that a
    // stop in between leaves nothing that the next start does not remove.
    const std::string mark = MarkBackup(fresh);
    utils::Command command =
        WrapperCommand(options_.wrapper_dir, "backup.sh", {fresh}, options_.backup_timeout);
    command.stop = restore_->stopping.get_token();
    auto outcome = DoCommand(logger_, command);
    if (!outcome.ok()) logger_->Warnf("backup failed {}", *outcome.error);
    // A script ended by the stop may have left a partial archive.
    auto checked = restore_->stopping.stop_requested()
                       ? Status(std::unexpected(Error::New("backup stopped")))
                       : CheckNewArchive(fresh, path);
    std::error_code ec;
    if (checked) {
      fs::rename(fresh, path, ec);
      if (ec) {
        logger_->Warnf("backup failed {}", ec.message());
        checked = std::unexpected(Error::Newf("rename {}: {}", fresh, ec.message()));
      }
    }
    if (!checked) fs::remove(fresh, ec);
    if (!mark.empty()) fs::remove(mark, ec);
    if (!checked) return std::unexpected(checked.error());
    return path;
  }

  // Writes the mark of a backup's new archive; its path, or "" when marks
  // are not kept or it cannot be written (the backup goes on).
  std::string MarkBackup(const std::string& fresh) {
    if (options_.backup_marks_dir.empty()) return "";
    std::error_code ec;
    fs::create_directories(options_.backup_marks_dir, ec);
    const std::string mark =
        (fs::path(options_.backup_marks_dir) / fs::path(fresh).filename()).string();
    std::ofstream out(mark, std::ios::trunc);
    out << fresh;
    out.close();
    if (!out) {
      logger_->Warnf("cannot mark the backup archive {} in {}", fresh, options_.backup_marks_dir);
      return "";
    }
    return mark;
  }

  static bool IsFreshArchiveName(std::string_view name) {
    if (name.size() != 1 + 8 + 1 + kArchiveName.size() || name[0] != '.' || name[9] != '-') {
      return false;
    }
    for (char c : name.substr(1, 8)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(c)) return false;
    }
    return name.substr(10) == kArchiveName;
  }

  // A name in `folder` that no earlier run left behind.
  static std::string FreshArchiveName(const std::string& folder) {
    std::random_device random;
    for (;;) {
      fs::path candidate = fs::path(folder) / fmt::format(".{:08x}-{}", random(), kArchiveName);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
    }
  }

  // The script's archive at `fresh` must be a file that lists every required
  // member; failures name the archive's final `path`.
  Status CheckNewArchive(const std::string& fresh, const std::string& path) {
    struct stat st {};
    if (lstat(fresh.c_str(), &st) != 0) {
      logger_->Warnf("file {} no exist", path);
      return std::unexpected(Error::Newf("file {} no exist", path));
    }
    std::vector<ArchiveMember> members;
    if (S_ISREG(st.st_mode)) {
      if (auto listed = ListArchiveMembers(fresh)) members = std::move(*listed);
    }
    for (auto need : kRequiredMembers) {
      bool found = false;
      for (const auto& m : members) found = found || m.name == need;
      if (!found) {
        logger_->Warnf("no search must file: {}", need);
        return std::unexpected(Error::Newf("no search must file: {}", need));
      }
    }
    return Ok();
  }

  Result<SystemStatus> GetSystemStatus() override {
    CheckVqsWithin(options_.status_vqs_wait);
    auto vqs = env_manager_->IsVQSEnabled(Context::Background());
    if (!vqs) return std::unexpected(errs::NewError(kCodeDb, vqs.error()));
    auto registered = config_->GetDefBool(cfgs::kLdapIsRegistered, false);
    if (!registered) return std::unexpected(errs::NewError(kCodeDb, registered.error()));
    SystemStatus status;
    if (*registered) status.Services.push_back("directory-integration");
    if (config_->Exits(cfgs::kCloudDirectoryConfigBase))
      status.Services.push_back("cloud-directory");
    if (config_->Exits(cfgs::kIdpInited) || *vqs) status.Services.push_back("identity-provider");
    status.InUse = !status.Services.empty();
    status.VqsEnabled = *vqs;
    return status;
  }

  Result<models::SystemMetrics> Metrics(const Context& ctx) override {
    models::SystemMetrics m;
    m.DirectoryLatestSync =
        std::max(config_->GetDefInt64(cfgs::kCloudDirectoryLastImportedAt, 0).value_or(0),
                 config_->GetDefInt64(cfgs::kIdpScimLastUsedAt, 0).value_or(0));
    m.DirectorySyncGroupCount = config_->GetDefInt(cfgs::kSyncGroupCount, 0).value_or(0);
    m.DirectorySyncUserCount = config_->GetDefInt(cfgs::kSyncUserCount, 0).value_or(0);
    if (auto pm = import_service_->GetPmInfo(ctx, "")) {
      m.DirectoryType = pm->Name;
    } else {
      logger_->Warnf("GetPmInfo failed, {}", pm.error());
    }
    m.DirectoryImportError = config_->GetDefString(cfgs::kLdapLastImportFailMsg, "").value_or("");
    models::Any::Array records;
    for (const auto& r : metadata::ListActionRecord()) {
      if (auto v = models::Any::Parse(r->ToJson(), models::NumberMode::kExact)) {
        records.push_back(std::move(*v));
      }
    }
    m.ActionRecords = models::Any(std::move(records));
    return m;
  }

  Status OrgDelete(const Context&) override {
    if (auto st = database_service_->DropTables(); !st) {
      logger_->Warnf("org delete reset database failed:{}", st.error());
      return st;
    }
    return Ok();
  }

  Status Restore(const Context&, const std::string& path) override {
    // What can be seen at once is refused before anything starts; the status
    // of a restore in progress, or of the last one, stays as it is. The task
    // checks again, as the file may change meanwhile.
    if (auto refusal = restore_->Refusal(path)) {
      logger_->Warnf("restore refused {}", *refusal);
      errs::Error refused = errs::NewErrorByMsg(kCodeParamsInvalid, *refusal);
      refused.SetErrorReason(*refusal);
      return Fail(refused.AsError());
    }
    restore_->WriteStatus("IN_PROGRESS");
    auto runner = restore_;
    bool started = restores_.Start([runner, path] {
      if (!runner->Delay()) return runner->Interrupted();
      runner->Run(path);
    });
    if (!started) restore_->Interrupted();
    return Ok();
  }

  // Switches VQS mode on once the cloud-side user service reports that it
  // was set up on this console; never switches it off.
  Status CheckAndSetVqsEnabled(const Context& ctx) {
    if (options_.test_enable) return Ok();
    auto on = config_->GetDefBool(cfgs::kVqsEnable, false);
    if (!on) return std::unexpected(on.error());
    if (*on) return Ok();
    http::Request request;
    request.url = options_.vqs_api + "/ipc/api/v1/info";
    auto response = vqs_client_->Do(ctx, request);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) {
      if (response->status == 404) {
        // A console without the cloud-side user service: the normal state.
        if (!said_vqs_absent_.exchange(true)) {
          logger_->Infof("cloud-side user service not set up (vqs info answered 404)");
        }
        return Ok();
      }
      return std::unexpected(Error::Newf("get vqs info failed, status code: {}", response->status));
    }
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return std::unexpected(Error::New("get vqs info failed, invalid body"));
    }
    auto data = body.value("data", nlohmann::json::object());
    if (data.is_object() && data.value("is_setup", false) == true) {
      logger_->Infof("set vqs enable, vqs is setuped: {}",
                     data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return env_manager_->SetVqsEnv(true);
    }
    return Ok();
  }

 private:
  // Runs the VQS check on a thread of its own, one check at a time, and
  // waits at most `wait` for the check this call starts; a call made while
  // one runs does not wait at all. Either way VQS mode is then what the
  // checks so far have left, so a silent cloud-side service holds no request
  // and no more than one connection.
  void CheckVqsWithin(std::chrono::milliseconds wait) {
    std::unique_lock lock(vqs_mu_);
    if (vqs_running_) return;
    const uint64_t seen = vqs_checks_;
    vqs_running_ = vqs_checks_run_.Start([this] {
      (void)CheckAndSetVqsEnabled(vqs_ctx_);
      std::lock_guard done(vqs_mu_);
      vqs_running_ = false;
      ++vqs_checks_;
      vqs_cv_.notify_all();
    });
    vqs_cv_.wait_for(lock, wait, [&] { return !vqs_running_ || vqs_checks_ != seen; });
  }

  std::shared_ptr<cfgs::LocalConfigs> config_;
  log::LoggerPtr logger_;
  std::shared_ptr<db::DatabaseService> database_service_;
  std::shared_ptr<importer::ImportService> import_service_;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager_;  // held, not used
  std::shared_ptr<env::EnvManager> env_manager_;
  SystemServiceOptions options_;
  http::ClientPtr vqs_client_;
  std::shared_ptr<RestoreRunner> restore_;
  std::atomic<bool> said_vqs_absent_{false};  // the absence is logged once
  // The restore tasks; the stop ends their scripts and waits for them.
  helper::BackgroundTasks restores_{logger_};
  Context vqs_ctx_ = Context::Background();  // ends the check in flight at the stop
  Context::CancelFunc cancel_vqs_;
  std::mutex vqs_mu_;  // guards the two flags below
  std::condition_variable vqs_cv_;
  bool vqs_running_ = false;  // a check runs
  uint64_t vqs_checks_ = 0;   // checks ended so far
  helper::BackgroundTasks vqs_checks_run_{logger_};
};

}  // namespace

SystemServiceOptions SystemServiceOptionsFromProps(const props::AppProps& props) {
  SystemServiceOptions o;
  if (props.IsSet("system.wrapper_dir")) o.wrapper_dir = props.GetString("system.wrapper_dir");
  std::string data = props.GetString("path.data");
  std::vector<std::string> dirs;
  if (props.IsSet("system.backup_dirs")) {
    std::string list = props.GetString("system.backup_dirs");
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = std::min(list.find(',', at), list.size());
      std::string item = list.substr(at, end - at);
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      if (!item.empty()) dirs.push_back(item);
      at = end + 1;
    }
  } else {
    if (!data.empty()) dirs.push_back(data);
    std::error_code ec;
    dirs.push_back(fs::temp_directory_path(ec).string());
  }
  for (const auto& d : dirs) {
    if (!d.empty() && d.front() == '/') o.backup_dirs.push_back(Normal(d));
  }
  o.restore_status_file = data + "/tmp/.restore_status";
  o.backup_marks_dir = data + "/tmp/.backup_archives";
  o.vqs_api = props.GetString("vqs.api");
  o.test_enable = props.GetBool("test.enable");
  return o;
}

std::shared_ptr<SystemService> NewSystemService(
    log::LoggerPtr logger, std::shared_ptr<cfgs::LocalConfigs> config,
    std::shared_ptr<db::DatabaseService> database_service,
    std::shared_ptr<importer::ImportService> import_service,
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<env::EnvManager> env_manager, SystemServiceOptions options) {
  auto service = std::make_shared<systemService>(
      logger, std::move(config), std::move(database_service), std::move(import_service),
      std::move(strategy_manager), std::move(env_manager), std::move(options));
  if (auto st = service->CheckAndSetVqsEnabled(Context::Background()); !st) {
    logger->Warnf("check vqs enable failed {}", st.error());
  }
  return service;
}

}  // namespace tavix::system
