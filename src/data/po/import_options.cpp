/*
 * Converts the import options to and from JSON and turns schedule codes into cron text, intervals,
 * names and a due decision. ForEachKey is the single key list behind both ToJson and Parse, so the
 * two directions cannot drift apart. The schedule functions likewise share kSchedules through
 * FindSchedule, and each picks its own result for a code that the table lacks.
 */
#include "data/po/import_options.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tavix::po {
namespace {

// The members in their JSON order.
template <typename F>
void ForEachKey(F&& f) {
  // Each call pairs a key with a member pointer, and the callback must be generic because the
  // members are integers and texts. A field left out here would be neither stored nor read back.
  f("active_new_user", &ImportOptions::ActiveNewUser);
  f("allow_exact_match", &ImportOptions::AllowExactMatch);
  f("allow_partial_match", &ImportOptions::AllowPartialMatch);
  f("confirm_match_user", &ImportOptions::ConfirmMatchUser);
  f("confirm_new_user", &ImportOptions::ConfirmNewUser);
  f("confirm_partial_user", &ImportOptions::ConfirmPartialUser);
  f("delegate_auth", &ImportOptions::DelegateAuth);
  f("import_rule_assign_scope", &ImportOptions::ImportRuleAssignScope);
  f("modify_group_by", &ImportOptions::ModifyGroupBy);
  f("profile_master", &ImportOptions::ProfileMaster);
  f("reactivate_deactivated_user", &ImportOptions::ReactivateDeactivatedUser);
  f("schedule_import", &ImportOptions::ScheduleImport);
  f("schedule_import_type", &ImportOptions::ScheduleImportType);
  f("set_top_group", &ImportOptions::SetTopGroup);
  f("qen_username_format", &ImportOptions::QENUsernameFormat);
  f("when_deactivated", &ImportOptions::WhenDeactivated);
}

struct Schedule {
  int64_t code;
  // 0: no expression; 1: "0 m */N * * ?"; 2: "0 m h * * ?"; 3: "0 m h 1/2 * ?";
  // 4: fixed text.
  int form;
  int every;  // N of form 1
  int64_t interval;
  std::string_view name;  // "Every %d Hours" is filled with `every`
};

// A cron form and its interval have to agree within a row: code 8 uses form 1 with N = 12 and
// 43200 seconds. Rows of the other forms keep 0 in `every`.
constexpr Schedule kSchedules[] = {
    {1, 1, 1, 3600, "Every Hour"},     {2, 1, 2, 7200, "Every %d Hours"},
    {3, 1, 3, 10800, "Every %d Hours"}, {4, 1, 4, 14400, "Every %d Hours"},
    {5, 1, 5, 18000, "Every %d Hours"}, {6, 1, 6, 21600, "Every %d Hours"},
    {7, 2, 0, 86400, "Once a day"},     {8, 1, 12, 43200, "Twice a day"},
    {9, 3, 0, 172800, "Every 2 day"},   {99, 4, 0, 180, "Every 3 min"},
    {-1, 0, 0, kNoInterval, "Never"},
};

// Gives nullptr for a code outside the table, including 0, the value of unset options. The pointer
// refers to static storage and stays valid.
const Schedule* FindSchedule(int64_t code) {
  for (const auto& s : kSchedules) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

}  // namespace

ImportOptions ImportOptions::Defaults() {
  ImportOptions o;
  o.AllowExactMatch = 1;
  o.ModifyGroupBy = 2;
  // Set explicitly because the zero value is no schedule code and would be named "unknown" rather
  // than "Never".
  o.ScheduleImport = kScheduleNever;
  o.ScheduleImportType = std::string(kFullImport);
  o.QENUsernameFormat = "email";
  return o;
}

std::string ImportOptions::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  ForEachKey([&](std::string_view key, auto field) { j[std::string(key)] = this->*field; });
  // Invalid UTF-8 is replaced instead of making dump throw, so a bad text cannot stop the options
  // from being written.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ImportOptions> ImportOptions::Parse(std::string_view json) {
  // The parser throws on malformed text and get_to on a wrong member type; both end as a failed
  // result.
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Fail("import options: not a JSON object");
    // Starts from zero values and not from Defaults(), so {"modify_group_by":2} gives
    // AllowExactMatch 0.
    ImportOptions o;
    ForEachKey([&](std::string_view key, auto field) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      it->get_to(o.*field);
    });
    return o;
  } catch (const std::exception& e) {
    return Fail(fmt::format("import options: {}", e.what()));
  }
}

std::string ImportOptions::GetScheduledName() const { return ScheduleName(ScheduleImport); }

CronExpression ScheduleCronExpression(int64_t code, const std::tm& local) {
  const Schedule* s = FindSchedule(code);
  int m = local.tm_min;
  int h = local.tm_hour;
  CronExpression out;
  if (s == nullptr) return out;
  switch (s->form) {
    case 1:
      out.spec = fmt::format("0 {} */{} * * ?", m, s->every);
      break;
    case 2:
      // Code 7 at 14:25 gives "0 25 14 * * ?".
      out.spec = fmt::format("0 {} {} * * ?", m, h);
      break;
    case 3:
      out.spec = fmt::format("0 {} {} 1/2 * ?", m, h);
      break;
    case 4:
      out.spec = "0 */3 * * * ?";
      break;
    default:
      break;
  }
  return out;
}

int64_t ScheduleInterval(int64_t code) {
  const Schedule* s = FindSchedule(code);
  return s == nullptr ? kNoInterval : s->interval;
}

std::string ScheduleName(int64_t code) {
  const Schedule* s = FindSchedule(code);
  if (s == nullptr) return "unknown";
  // The placeholder is not fmt syntax, so the whole name is compared and rebuilt: code 4 becomes
  // "Every 4 Hours".
  if (s->name == "Every %d Hours") return fmt::format("Every {} Hours", s->every);
  return std::string(s->name);
}

bool ScheduleDue(int64_t code, int64_t last, int64_t now) {
  // A source never imported is due under every code, even "Never".
  if (last == 0) return true;
  int64_t interval = ScheduleInterval(code);
  // Has to precede the sum below, where adding the largest 64-bit value to a positive `last` would
  // overflow.
  if (interval == kNoInterval) return false;
  // The slack lets a run start slightly early: with code 1 and last = 10000, the source is due
  // from 13300, since 13300 + 300 = 10000 + 3600.
  return now + kScheduleSlack >= last + interval;
}

}  // namespace tavix::po
