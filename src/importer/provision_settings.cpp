// The provision settings of each source: their reads, the save that keeps the
// source's scheduled import in step with the schedule code, and the removal.
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "data/po/provision_settings.h"
#include "frame/metadata/request_context.h"
#include "importer/import_service_impl.h"

namespace tavix::importer {
namespace {

// Serialises every save of provision settings, whatever the source, so that
// two saves never interleave their task removals and registrations.
std::mutex& ProvisionSaveMutex() {
  static std::mutex mu;
  return mu;
}

std::string SettingsJson(const po::ImportSettings& row) {
  nlohmann::ordered_json j;
  j["source"] = static_cast<int64_t>(row.Source);
  j["options"] = nlohmann::json::parse(row.Options.ToJson(), nullptr, false);
  j["last_import_time"] = row.LastImportTime;
  j["schedule_import_task_id"] = row.ScheduleImportTaskID;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

model::Entity ScheduleEntity(std::string type, std::string name) {
  model::Entity e;
  e.Type = std::move(type);
  e.DisplayName = std::move(name);
  return e;
}

}  // namespace

Result<models::ProvisionSettings> importService::GetProvisionSettings(
    const Context&, define::ImportUserSource source) {
  auto settings = getOrInitImportSettings(source);
  if (!settings) return Fail(settings.error());
  return po::ToProvisionSettings(settings->Options);
}

Result<models::ProvisionSettings> importService::SaveProvisionSettings(
    const Context& ctx, define::ImportUserSource source,
    const models::ProvisionSettings& settings) {
  std::lock_guard lock(ProvisionSaveMutex());
  auto row = getOrInitImportSettings(source);
  if (!row) return Fail(row.error());
  po::ImportOptions old_options = row->Options;
  row->Options = po::FromProvisionSettings(settings);
  if (auto s = d_.import_settings_dao->Update(*row); !s) return Fail(s.error());
  if (old_options.ScheduleImport == row->Options.ScheduleImport) return settings;

  if (d_.logger->Enabled(log::Level::kDebug)) {
    d_.logger->Debugf("[SaveProvisionSettings] update ScheduleImport: {}", SettingsJson(*row));
  }
  const std::string old_task_id = row->ScheduleImportTaskID;
  if (!old_task_id.empty()) {
    if (auto s = d_.cron_task_service->DelTask(old_task_id); !s) return Fail(s.error());
  }
  auto new_task_id = RegisterScheduleImport(*row);
  if (!new_task_id) {
    // The row must not keep the id of the task just removed: the settings
    // look-up registers only rows without one, so the schedule would never
    // run again.
    if (!old_task_id.empty()) {
      if (auto s = d_.import_settings_dao->SetScheduleTaskID(source, ""); !s) {
        d_.logger->Warnf("[SaveProvisionSettings] clear task id {}: {}", old_task_id, s.error());
      }
    }
    return Fail(new_task_id.error());
  }
  if (*new_task_id != old_task_id) {
    if (auto s = d_.import_settings_dao->SetScheduleTaskID(source, *new_task_id); !s) {
      // A task the row does not name would run beside the next one registered.
      if (!new_task_id->empty()) {
        if (auto del = d_.cron_task_service->DelTask(*new_task_id); !del) {
          d_.logger->Warnf("[SaveProvisionSettings] remove task {}: {}", *new_task_id,
                           del.error());
        }
      }
      return Fail(s.error());
    }
  }
  d_.system_log->ToBuilder()
      .Tag(std::string(systemlog::kTagDirectory))
      .EventType(std::string(systemlog::kEventProvisionScheduled))
      .EventSuccess()
      .ActorUserByID(metadata::GetUserID(ctx))
      .Target(ScheduleEntity("newValue", row->Options.GetScheduledName()))
      .Target(ScheduleEntity("oldValue", old_options.GetScheduledName()))
      .Post();
  return settings;
}

Result<std::optional<po::ImportSettings>> importService::GetLastImportSettings(const Context& ctx) {
  auto row = d_.import_settings_dao->GetLast();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<po::ImportSettings>();
  auto vqs = d_.env_manager->IsVQSEnabled(ctx);
  if (!vqs) return Fail(vqs.error());
  (*row)->CheckNeedEnableOptions(*vqs);
  return row;
}

Result<models::ProvisionSettings> importService::GetLastProvisionSettings(const Context& ctx) {
  auto row = GetLastImportSettings(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return Fail("not found provision settings");
  return po::ToProvisionSettings((*row)->Options);
}

Status importService::DelProvisionSettings(const Context&, define::ImportUserSource source) {
  auto row = d_.import_settings_dao->Get(source);
  if (!row) return Fail(row.error());
  if (!*row) return Ok();
  if (!(*row)->ScheduleImportTaskID.empty()) {
    if (auto s = d_.cron_task_service->DelTask((*row)->ScheduleImportTaskID); !s) return s;
  }
  return d_.import_settings_dao->Delete(source);
}

}  // namespace tavix::importer
