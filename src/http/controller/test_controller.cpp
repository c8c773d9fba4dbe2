/*
 * Serves the test group: a health report, the read and write of a local setting, and a database
 * reset followed by a restart. The health report takes its directory from the first source that
 * has one, the identity providers before the LDAP configuration, and adds the last import if there
 * is one. The reset answers the client while a background task restarts the service. The handlers
 * do not read test_enable; TestEnabled exposes it to whoever binds them.
 */
#include "http/controller/test_controller.h"

#include <string>
#include <thread>
#include <utility>

#include "frame/helper/background.h"
#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"
#include "http/system/wrapper_command.h"
#include "lib/errors/errs.h"

namespace tavix::controller {
namespace {

using helper::CheckError;
namespace test_api = api::test;

constexpr std::string_view kNotRegistered = "CODE_DIRECTORY_NOT_REGISTERED";

// A failure other than "not registered" is raised.
template <typename T>
bool Found(const Context& ctx, const Result<T>& result) {
  // "Not registered" is an expected state, so it becomes false and the caller can try the next
  // source. After true the result holds a value and may be dereferenced.
  if (!result && errs::IsCode(result.error(), kNotRegistered)) return false;
  CheckError(ctx, result);
  return true;
}

}  // namespace

TestControllerOptions TestControllerOptionsFromProps(const props::AppProps& props) {
  TestControllerOptions o;
  o.test_enable = props.GetBool("test.enable");
  // Asked with IsSet so that an absent property keeps the default folder.
  if (props.IsSet("system.wrapper_dir")) o.wrapper_dir = props.GetString("system.wrapper_dir");
  return o;
}

TestController::TestController(log::LoggerPtr l, std::shared_ptr<cfgs::LocalConfigs> local_configs,
                               std::shared_ptr<db::DatabaseService> database_service,
                               std::shared_ptr<idp::IdpService> idp_service,
                               std::shared_ptr<directory::DirectoryService> directory_service,
                               std::shared_ptr<importer::ImportService> import_service,
                               TestControllerOptions options)
    : l_(std::move(l)),
      local_configs_(std::move(local_configs)),
      database_service_(std::move(database_service)),
      idp_service_(std::move(idp_service)),
      directory_service_(std::move(directory_service)),
      import_service_(std::move(import_service)),
      options_(std::move(options)) {}

api::ResponderPtr TestController::ActuatorHealth(test_api::ActuatorHealthParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  models::ActuatorHealth health;
  auto& directory = health.Directory.emplace();
  auto idps = idp_service_->GetIdps(ctx);
  // An empty provider list falls through to LDAP just as "not registered" does. With several
  // providers, only the first is reported.
  if (Found(ctx, idps) && !idps->empty()) {
    directory.Name = idps->front().Name;
    directory.Status = idps->front().Status;
    directory.Type = "IDP";
  } else if (auto base = directory_service_->GetLdapBaseConfig(ctx); Found(ctx, base)) {
    directory.Name = base->LdapImpl;
    directory.Status = base->Status;
    directory.Type = base->Type;
  } else {
    directory.Status = "unregistered";
  }
  auto record = import_service_->GetLastImportRecord(ctx);
  CheckError(ctx, record);
  // The lookup can succeed without a record; LastImport then stays absent.
  if (*record) {
    const auto& r = **record;
    auto& last = health.LastImport.emplace();
    last.IgnoreUsers = r.IgnoreUserNum;
    last.MergeUsers = r.MergeUserNum;
    last.NewUsers = r.NewUserNum;
    last.UpdateUsers = r.UpdateUserNum;
    // Updated users are not in this sum: 2 ignored, 3 merged, 5 new and 4 updated give 10.
    last.Success = r.IgnoreUserNum + r.MergeUserNum + r.NewUserNum;
    last.TaskID = r.UniqueID;
    last.CreatedAt = models::DateTime::FromTimePoint(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(r.CreatedAt));
  }
  return WithData<test_api::ActuatorHealthOK>(std::move(health));
}

api::ResponderPtr TestController::DeleteOrg(test_api::DeleteOrgParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  l_->Info("org delete reset database");
  // A failed reset leaves here, so no restart is scheduled.
  CheckError(ctx, database_service_->Reset());
  // The task holds its own copies of the logger and the options, so it does not depend on this
  // controller's lifetime.
  helper::SafeBackgroundTask(l_, [l = l_, options = options_] {
    l->Info("directory restart");
    // Gives the answer time to reach the client before the restart.
    std::this_thread::sleep_for(options.restart_delay);
    auto outcome = utils::RunCommand(
        system::WrapperCommand(options.wrapper_dir, "restart.sh", {}, options.restart_timeout));
    if (!outcome.ok()) {
      l->Warnf("do_command: tavix-directory restart failed, {} out: {}", *outcome.error,
               outcome.output);
      // Ends in the background task's wrapper, not in the client's answer.
      throw *outcome.error;
    }
  });
  return Envelope<test_api::DeleteOrgOK>();
}

api::ResponderPtr TestController::GetConfig(test_api::GetConfigParams p) {
  return WithData<test_api::GetConfigOK>(local_configs_->Get(p.Key));
}

api::ResponderPtr TestController::SetConfig(test_api::SetConfigParams p) {
  (void)local_configs_->Set(p.Key, p.Value);
  // Reads the setting back, so the answer shows the value in force, not the one sent.
  return WithData<test_api::GetConfigOK>(local_configs_->Get(p.Key));
}

}  // namespace tavix::controller
