// The import engine as a program of its own, for tests and benchmarks that
// kill, restart or measure a real process:
//   import_driver_main --prop FILE --ldap HOST:PORT [--source 4] [--op fetch|confirm]
//                      [--trigger auto] [--task ID] [--socket PATH]
// builds the engine as the service does (properties, logger, vault, database
// with its migrations, local settings, strategy manager, directory service and
// its import service, cache, import service) from the service's properties
// file, stores the directory's settings for the slapd at HOST:PORT (the seed's
// base, its admin bind, every unit connected) unless some are stored, runs one
// fetch or confirm of the source, waits for it and prints the final progress
// record as one line "PROGRESS <json>", then its peak resident size as
// "PEAK_RSS_KB <n>" (VmHWM), its resident size once the task has ended as
// "RSS_AFTER_KB <n>" (VmRSS), and before it starts, all built, as
// "RSS_IDLE_KB <n>". "STARTED <task id>" is printed once the task
// runs. Exit status 0 when the task ended without an error, 1 when
// it ended with one, 2 when it could not start.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "app/local_configs_provider.h"
#include "data/dao/ad_ou_dao.h"
#include "data/dao/cron_task_dao.h"
#include "data/dao/idp_dao.h"
#include "data/dao/import_record_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/dao/import_settings_dao.h"
#include "data/dao/import_user_dao.h"
#include "data/db/database_service.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entry_service.h"
#include "directory/kind_defaults.h"
#include "directory/ldap/ldap_conn.h"
#include "frame/app/allocator.h"
#include "frame/cache/cache.h"
#include "frame/cfgs/config_keys.h"
#include "frame/env/env_manager.h"
#include "frame/logger/logger_service.h"
#include "frame/props/app_props.h"
#include "frame/vault/vault_service.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "importer/cron/cron_task_service.h"
#include "importer/import_service_impl.h"
#include "support/engine_stack.h"
#include "support/slapd_harness.h"
#include "support/strategy_doubles.h"

namespace tavix {
namespace {

struct Flags {
  std::string prop;
  std::string ldap;
  std::string socket;
  int64_t source = 4;
  std::string op = "fetch";
  std::string trigger = "auto";
  std::string task;
};

int Usage(const char* why) {
  std::fprintf(stderr, "import_driver_main: %s\n", why);
  return 2;
}

template <typename T>
T OrDie(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "import_driver_main: %s: %s\n", what, r.error().Text().c_str());
    std::exit(2);
  }
  return std::move(*r);
}

void OrDie(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "import_driver_main: %s: %s\n", what, s.error().Text().c_str());
    std::exit(2);
  }
}

// The directory's settings for the seeded slapd, unless some are stored.
void StoreDirectory(cfgs::LocalConfigs& cfg, const std::string& ldap, const std::string& statics,
                    log::Logger& logger) {
  if (cfg.Exits(cfgs::kLdapConfigBase.Text())) return;
  auto colon = ldap.rfind(':');
  if (colon == std::string::npos) std::exit(Usage("--ldap wants HOST:PORT"));
  auto b = testing::SlapdBase(ldap.substr(0, colon), std::atoi(ldap.c_str() + colon + 1));
  auto m = testing::ConnectAllMapping(b, statics, logger);
  OrDie(testing::StoreDirectory(cfg, b, &m), "store directory");
  OrDie(cfg.SetBool(cfgs::kLdapIsActivated, true), "store activation");
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in KiB; 0 when unknown.
long StatusKb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

int Run(const Flags& f) {
  auto props = OrDie(props::InitAppPropsFromFile(f.prop), "properties");
  if (!f.socket.empty()) props->Set("path.qrv_go.jsonrpc_sock", f.socket);
  std::shared_ptr<logger::LoggerService> logs =
      OrDie(logger::NewAppLoggerService(*props), "logger service");
  log::LoggerPtr l = logs->NewDefaultLogger("Default");
  std::shared_ptr<vault::VaultService> vault =
      OrDie(vault::NewVaultService(l, props, "driver"), "vault");
  std::shared_ptr<db::DatabaseService> database =
      OrDie(db::NewDatabaseService(l, props, vault), "database");
  auto cfg = OrDie(app::ProvideLocalConfigs(l, db::ProvideOrmDB(*database), *props, *vault),
                   "local settings");
  auto env = env::NewEnvManager(cfg, l);
  std::shared_ptr<dao::ImportSettingsDao> settings = dao::NewImportSettingsDao(database);
  const std::string statics = props->GetString("path.static");
  StoreDirectory(*cfg, f.ldap, statics, *l);
  testing::EngineStack stack = testing::BuildStack({.cfg = cfg,
                                                    .props = props,
                                                    .logger = l,
                                                    .env = env,
                                                    .db = database,
                                                    .settings = settings,
                                                    .static_path = statics});
  auto manager = stack.manager;
  std::shared_ptr<systemlog::SystemLog> system_log = stack.system_log;
  std::shared_ptr<directory::DirectoryService> directory = stack.directory;
  std::shared_ptr<directory::DirectoryImportService> directory_import =
      stack.DirectoryImport(directory::DirectoryImportServiceOptionsFromProps(*props));
  // The groups come from the directory itself.
  manager->SetProviders(directory_import, std::make_shared<gateway::testing::FakeShadow>());
  std::shared_ptr<importer::CronTaskService> cron =
      importer::NewCronTaskService(l, dao::NewCronTaskDao(database));

  importer::ImportServiceDeps d;
  d.cfg = cfg;
  d.props = props;
  d.logger = logs->NewDefaultLogger("ImportService");
  d.import_user_dao = dao::NewImportUserDao(database);
  d.strategy_manager = manager;
  d.directory_import = directory_import;
  d.directory_service = directory;
  d.cache = cache::NewMemoryCache(l);
  d.import_settings_dao = settings;
  d.cron_task_service = cron;
  d.import_log_dao = dao::NewImportLogDao(database);
  d.import_record_dao = dao::NewImportRecordDao(database);
  d.idp_dao = dao::NewIdpDao(database);
  d.system_log = system_log;
  d.env_manager = env;
  auto made = OrDie(importer::NewImportUserService(std::move(d)), "import service");
  auto& svc = static_cast<importer::importService&>(*made);

  std::printf("RSS_IDLE_KB %ld\n", StatusKb("VmRSS:"));
  const auto source = static_cast<define::ImportUserSource>(f.source);
  const Context ctx = Context::Background();
  std::string task_id;
  if (f.op == "fetch") {
    model::ImportDataSourceQuery q;
    q.ImportType = "full_import";
    q.Trigger = f.trigger;
    q.TaskID = f.task;
    task_id = OrDie(svc.FetchUserBySource(ctx, source, std::move(q)), "fetch").TaskID;
  } else if (f.op == "confirm") {
    models::ConfirmParams p;
    p.AllUsers = true;
    p.AllMatchingUsers = true;
    p.ImportType = "full_import";
    p.Trigger = f.trigger;
    p.TaskID = f.task;
    task_id = OrDie(svc.ImportConfirm(ctx, source, std::move(p)), "confirm").TaskID;
  } else {
    return Usage("--op is fetch or confirm");
  }
  std::printf("STARTED %s\n", task_id.c_str());
  std::fflush(stdout);
  svc.WaitTasks();
  auto meta = OrDie(svc.GetProgressBar(ctx, task_id), "progress");
  if (!meta) return Usage("no progress record");
  std::printf("PROGRESS %s\n", OrDie(models::EncodeJSON(*meta), "encode progress").c_str());
  std::printf("PEAK_RSS_KB %ld\n", StatusKb("VmHWM:"));
  std::printf("RSS_AFTER_KB %ld\n", StatusKb("VmRSS:"));
  std::fflush(stdout);
  return meta->ErrorCode.empty() && meta->Error.empty() ? 0 : 1;
}

}  // namespace
}  // namespace tavix

int main(int argc, char** argv) {
  tavix::app::SetUpAllocator();  // as the service does
  tavix::Flags f;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--prop") {
      f.prop = value;
    } else if (flag == "--ldap") {
      f.ldap = value;
    } else if (flag == "--socket") {
      f.socket = value;
    } else if (flag == "--source") {
      f.source = std::atoll(value.c_str());
    } else if (flag == "--op") {
      f.op = value;
    } else if (flag == "--trigger") {
      f.trigger = value;
    } else if (flag == "--task") {
      f.task = value;
    } else {
      return tavix::Usage("unknown flag");
    }
  }
  if (f.prop.empty() || f.ldap.empty()) return tavix::Usage("--prop and --ldap are required");
  return tavix::Run(f);
}
