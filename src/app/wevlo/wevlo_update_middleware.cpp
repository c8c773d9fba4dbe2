/*
 * Back-fills external ids on platform groups and the profile master on active users, in the
 * background and with retries. Run checks that vqs is enabled and starts one task on the loop;
 * after a delay the task enters migrate, which repeats run until it succeeds, the attempts are
 * used up or the loop is stopped. Each run reads the list of finished parts from the local
 * settings, tries the missing ones and writes the list back, so that list carries progress across
 * attempts and restarts. Both parts choose between the directory and SCIM by the same LDAP
 * activation setting.
 */
#include "app/wevlo/wevlo_update_middleware.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "data/po/import_user_po.h"
#include "frame/cfgs/config_keys.h"
#include "lib/retry/retry.h"

namespace tavix::app {
namespace {

using namespace std::chrono_literals;

// These two names are stored in the settings as the progress record. If one were changed, an
// existing record would no longer match and that part would run again.
constexpr std::string_view kGroupPart = "group";
constexpr std::string_view kUserPart = "user";
constexpr auto kStartDelay = 10s;
constexpr int kMaxAttempts = 60;
constexpr int kMaxIntervalSeconds = 300;
constexpr size_t kProfileMasterBatch = 200;

bool Holds(const std::vector<std::string>& list, std::string_view part) {
  return std::find(list.begin(), list.end(), part) != list.end();
}

// The recorded parts in completion order; absent or not a list of texts:
// none (only a failed read is an error).
Result<std::vector<std::string>> ReadDoneParts(cfgs::LocalConfigs& cfg) {
  auto text = cfg.GetJsonText(cfgs::kWevloUpdateTypes);
  if (!text) return Fail(text.error());
  std::vector<std::string> parts;
  // Nothing has been stored yet, so no part counts as done.
  if (!*text) return parts;
  try {
    nlohmann::json::parse(**text).get_to(parts);
  } catch (const std::exception&) {
    // Covers both text that is not JSON and JSON of the wrong shape: ["group", 5] throws on the 5
    // and yields no parts, so both run again and the next successful write replaces the damaged
    // record.
    parts.clear();
  }
  return parts;
}

// Replaces the whole record, so the caller must pass the parts read earlier together with the new
// ones.
Status WriteDoneParts(cfgs::LocalConfigs& cfg, const std::vector<std::string>& parts) {
  return cfg.SetJsonText(cfgs::kWevloUpdateTypes, nlohmann::json(parts).dump());
}

// Each non-empty id once, in first-seen order: an empty id names no user and
// a repeated one would be attached twice.
std::vector<std::string> DistinctIds(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    // The set takes its own copy of the id, which is why the original can still be moved out
    // below. For example, "a", "", "b", "a" gives "a", "b".
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::string GroupsJson(const std::vector<models::ScimGroup>& groups) {
  std::string out = "[";
  for (const auto& g : groups) {
    auto json = models::EncodeJSON(g);
    // A length of 1 means only the opening bracket is there, so the first element gets no comma.
    if (out.size() > 1) out += ",";
    // A group that cannot be encoded becomes null, which keeps the array well formed and its
    // length equal to the number of groups.
    out += json ? *json : "null";
  }
  return out + "]";
}

}  // namespace

// The loop is given the member l_, not the logger parameter, so it logs on the child logger too.
// This relies on l_ being declared before loop_, as members are initialised in declaration order.
WevloUpdateMiddleware::WevloUpdateMiddleware(
    log::LoggerPtr logger, std::shared_ptr<cfgs::LocalConfigs> cfg,
    std::shared_ptr<dao::ImportUserDao> import_user_dao,
    std::shared_ptr<env::EnvManager> env_manager,
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<importer::ImportService> import_user_service,
    std::shared_ptr<idp::IdpService> idp_service,
    std::shared_ptr<gateway::DirectoryImportProvider> directory_import, clock::ClockPtr clock)
    : l_(logger->CreateChildLogger("wevlo_update_middleware")),
      cfg_(std::move(cfg)),
      importUserDao_(std::move(import_user_dao)),
      envManager_(std::move(env_manager)),
      serviceStrategyManager_(std::move(strategy_manager)),
      importUserService_(std::move(import_user_service)),
      idpService_(std::move(idp_service)),
      directoryImport_(std::move(directory_import)),
      loop_(l_, std::move(clock)) {}

WevloUpdateMiddleware::~WevloUpdateMiddleware() { loop_.Stop(); }

Status WevloUpdateMiddleware::Run(const InitContext& ctx) {
  l_->Info("wevlo update middleware started");
  auto vqs = envManager_->IsVQSEnabled(ctx);
  if (!vqs) {
    l_->Warnf("check vqs enabled failed: {}", vqs.error());
    return Fail(vqs.error());
  }
  if (!*vqs) {
    l_->Info("vqs is not enabled, skip full sync");
    return Ok();
  }
  // The exchange returns the old value, so the first call gets false and goes on while later ones
  // get true and leave. It comes after the environment check so that a failed or negative check
  // does not use up the single start.
  if (scheduled_.exchange(true)) return Ok();
  loop_.Start([this] {
    // A false answer means the wait was cut short by a stop, and the migration is then not begun
    // at all.
    if (loop_.SleepFor(kStartDelay)) migrate();
  });
  return Ok();
}

Status WevloUpdateMiddleware::Shutdown(const Context&) {
  l_->Info("wevlo update middleware stopped");
  return Ok();
}

void WevloUpdateMiddleware::migrate() {
  // A process stop cuts the wait short; the loop then gives up instead of
  // making another attempt.
  bool stopping = false;
  // Replaces the retry helper's own sleep with the loop's, so that stopping the loop also ends a
  // back-off wait. The sleeper returns nothing, hence the flag that tells the next attempt why the
  // wait ended.
  retry::SleeperFunc sleeper = [this, &stopping](retry::Duration d) {
    if (!loop_.SleepFor(d)) stopping = true;
  };
  // The result of Do is dropped because no caller waits for it; each failed attempt has already
  // been logged. After the last attempt this object does not start again, since scheduled_ stays
  // set, but the recorded parts remain for the next process start.
  auto backoff = retry::NewBackOff();
  (void)backoff->Do(
      [this, &stopping](retry::RetryContext&) -> retry::Attempt {
        // The second value tells the retry helper whether to try again: false ends the loop here,
        // while true after a failed run asks for another attempt.
        if (stopping) return {Error::New("process stopping"), false};
        auto st = run();
        if (st) return {};
        l_->Warnf("run wevlo update failed: {}", st.error());
        return {st.error(), true};
      },
      {retry::MaxRetryCount(kMaxAttempts), retry::BackoffMaxIntervalSeconds(kMaxIntervalSeconds),
       [sleeper](retry::RetryConfig& c) { c.Put("sleeper", sleeper); }});
}

Status WevloUpdateMiddleware::run() {
  const Context ctx = Context::Background();
  // A failed read must not be taken for "nothing done": the list written
  // back would then erase the recorded progress.
  auto done = ReadDoneParts(*cfg_);
  if (!done) {
    l_->Warnf("get wevlo update types failed: {}", done.error());
    return Fail(done.error());
  }
  // Both answers are taken before `done` grows below, so they describe the state at the start of
  // this attempt.
  const bool group_done = Holds(*done, kGroupPart);
  const bool user_done = Holds(*done, kUserPart);
  if (group_done && user_done) {
    l_->Info("group and user have both updated, skip wevlo update");
    return Ok();
  }

  // Errors are collected rather than returned at once, so a failing group part does not keep the
  // user part from running. If the group part succeeds and the user part fails, "group" is
  // recorded, the attempt still fails, and the next one runs only the user part.
  Errors errs;
  bool changed = false;
  // Logs the outcome of a part and records the part once it succeeded.
  auto part = [&](std::string_view name, std::string_view what, const Status& st) {
    if (!st) {
      l_->Warnf("{} failed: {}", what, st.error());
      errs.Add(st.error());
      return;
    }
    l_->Infof("{} success", what);
    done->emplace_back(name);
    changed = true;
  };
  // The part runs while the arguments are evaluated; the lambda only receives its finished status.
  if (!group_done) part(kGroupPart, "update group external id", updateGroupExternalId(ctx));
  if (!user_done) part(kUserPart, "update user pm id", updateUserPmId(ctx));
  if (changed) {
    // Unrecorded progress is redone by the next attempt; both parts may run
    // again without harm.
    if (auto st = WriteDoneParts(*cfg_, *done); !st) {
      l_->Warnf("save wevlo update types failed: {}", st.error());
      errs.Add(st.error());
    }
  }
  // One collected error, a failed save included, is enough to make the retry loop come back.
  if (auto err = errs.ToError()) return Fail(*err);
  return Ok();
}

// Sets the external ids from whichever source is active, then counts the platform groups that have
// one against the number of source groups. A mismatch is a failure, which leaves the part
// unrecorded and leads to another attempt.
Status WevloUpdateMiddleware::updateGroupExternalId(const Context& ctx) {
  auto activated = cfg_->GetDefBool(cfgs::kLdapIsActivated, false);
  if (!activated) {
    l_->Warnf("get ldap activate failed: {}", activated.error());
    return Fail(activated.error());
  }
  auto& strategy = serviceStrategyManager_->Strategy();
  size_t expected = 0;
  if (*activated) {
    // On the cloud-side service this mirrors the rules' directory groups and
    // gives each the directory group's id as external id.
    if (auto saved = strategy.SaveImportGroup(ctx, model::ImportDataSourceQuery{}); !saved) {
      l_->Warnf("update group external id failed: {}", saved.error());
      return Fail(saved.error());
    }
    // Fetched only for the number of groups the final count has to reach.
    auto groups = directoryImport_->FetchGroup(ctx, model::ImportDataSourceQuery{});
    if (!groups) return Fail(groups.error());
    // Having no groups counts as success, so the part is recorded as done and later runs skip it,
    // even if groups appear afterwards. The SCIM branch does the same.
    if (groups->empty()) {
      l_->Info("no ldap groups found, skip group external id update");
      return Ok();
    }
    expected = groups->size();
  } else {
    auto groups = idpService_->GetScimGroups(ctx);
    if (!groups) {
      l_->Warnf("get scim groups failed: {}", groups.error());
      return Fail(groups.error());
    }
    if (groups->empty()) {
      l_->Info("no scim groups found, skip group external id update");
      return Ok();
    }
    // The level is checked first so that the JSON of all groups is not built when debug logging is
    // off.
    if (l_->Enabled(log::Level::kDebug)) l_->Debugf("scim groups: {}", GroupsJson(*groups));
    for (const auto& g : *groups) {
      // Without a group id there is nothing to look the platform group up by.
      if (g.GroupID.empty()) continue;
      auto found = strategy.GetUserGroup(g.GroupID);
      if (!found) {
        l_->Warnf("get user group failed: {}", found.error());
        return Fail(found.error());
      }
      // The look-up succeeded but found no platform group; the SCIM group is passed over without
      // an error.
      if (!*found) continue;
      model::QRVGroup& platform_group = **found;
      // Skips the update when the platform group already holds the right id. With ExternalID "x"
      // on both sides nothing is sent; with an empty ExternalID and ID "7" the platform group gets
      // "7", and that update is sent on every attempt.
      if (!g.ExternalID.empty() && g.ExternalID == platform_group.ExternalId) continue;
      platform_group.ExternalId = g.ExternalID.empty() ? g.ID : g.ExternalID;
      if (auto st = strategy.UpdateUserGroup(platform_group); !st) {
        l_->Warnf("update user group failed: {}", st.error());
        return Fail(st.error());
      }
    }
    // Read afresh, so the expected count reflects the SCIM groups as they are after the updates.
    auto again = idpService_->GetScimGroups(ctx);
    if (!again) {
      l_->Warnf("get scim groups failed: {}", again.error());
      return Fail(again.error());
    }
    expected = again->size();
  }

  auto listed = strategy.ListGroups(ctx);
  if (!listed) {
    l_->Warnf("get groups from service strategy failed: {}", listed.error());
    return Fail(listed.error());
  }
  const auto with_external_id = static_cast<size_t>(std::count_if(
      listed->begin(), listed->end(), [](const auto& g) { return !g.ExternalId.empty(); }));
  // Only the numbers are compared: 5 source groups against 4 platform groups with an external id
  // fails, 5 against 5 passes.
  if (with_external_id == expected) return Ok();
  l_->Infof("group length mismatch, vqsGroupsLength: {}, importGroupLength: {}", with_external_id,
            expected);
  return Fail("exist groups external id not set in vqs");
}

// For SCIM, the user list itself tells who is active. For the directory, the staged import rows
// only give worker ids, so the platform is asked for those users and its own status decides. An
// empty result is not an error.
Result<std::vector<std::string>> WevloUpdateMiddleware::activeUserIds(const Context& ctx,
                                                                      bool directory) {
  std::vector<std::string> ids;
  if (!directory) {
    auto users = idpService_->GetScimUsers(ctx);
    if (!users) {
      l_->Warnf("get idps failed: {}", users.error());
      return Fail(users.error());
    }
    for (auto& u : *users) {
      // Moving the id out is fine as the user list is local and not read again.
      if (u.Status == 1) ids.push_back(std::move(u.UserID));
    }
    return DistinctIds(std::move(ids));
  }

  dao::ImportUserQuery q;
  q.Statuses = {po::kImportUserPending, po::kImportUserApplied};
  auto staged = importUserDao_->GetByQuery(q);
  if (!staged) {
    l_->Warnf("get all user ids failed: {}", staged.error());
    return Fail(staged.error());
  }
  std::vector<std::string> workers;
  workers.reserve(staged->rows.size());
  for (auto& row : staged->rows) workers.push_back(std::move(row.MatchWorkerID));
  // Cleaned before the look-up, so the platform is not asked for an empty or repeated id; rows
  // without a matched user drop out here.
  workers = DistinctIds(std::move(workers));
  // Pending rows of new users have no platform user yet.
  if (workers.empty()) return ids;
  auto users = serviceStrategyManager_->Strategy().ListUserByIDs(workers);
  if (!users) {
    l_->Warnf("get imported users from service strategy failed: {}", users.error());
    return Fail(users.error());
  }
  // Both the answer and its user list may be null; either counts as no users.
  if (!*users || !(*users)->Users) return ids;
  for (auto& u : *(*users)->Users) {
    if (u.Status == "ACTIVE") ids.push_back(std::move(u.UserId));
  }
  return DistinctIds(std::move(ids));
}

// Resolves the profile master first, so a failure there ends the part before any user is listed or
// changed. With no active users the loop is skipped and the part counts as done.
Status WevloUpdateMiddleware::updateUserPmId(const Context& ctx) {
  auto pm = importUserService_->GetPmInfo(ctx, "");
  if (!pm) return Fail(pm.error());
  auto activated = cfg_->GetDefBool(cfgs::kLdapIsActivated, false);
  if (!activated) return Fail(activated.error());
  auto ids = activeUserIds(ctx, *activated);
  if (!ids) return Fail(ids.error());

  auto& strategy = serviceStrategyManager_->Strategy();
  // Sends the ids in slices of at most 200: 450 ids go out as 0 to 199, 200 to 399 and 400 to 449.
  // If a slice fails, the earlier ones stay applied and the next attempt starts over from the
  // first, setting the same profile master again.
  for (size_t begin = 0; begin < ids->size(); begin += kProfileMasterBatch) {
    const size_t end = std::min(ids->size(), begin + kProfileMasterBatch);
    model::UpdateUsersPMParams params;
    params.PmID = pm->ID;
    params.PmName = pm->Name;
    params.ClearAll = false;
    params.UserIDs = std::vector<std::string>(ids->begin() + static_cast<ptrdiff_t>(begin),
                                              ids->begin() + static_cast<ptrdiff_t>(end));
    if (auto st = strategy.UpdateUsersProfileMaster(params); !st) return Fail(st.error());
  }
  return Ok();
}

std::shared_ptr<WevloUpdateMiddleware> NewWevloUpdateMiddleware(
    log::LoggerPtr logger, std::shared_ptr<cfgs::LocalConfigs> cfg,
    std::shared_ptr<dao::ImportUserDao> import_user_dao,
    std::shared_ptr<env::EnvManager> env_manager,
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<importer::ImportService> import_user_service,
    std::shared_ptr<idp::IdpService> idp_service,
    std::shared_ptr<gateway::DirectoryImportProvider> directory_import, clock::ClockPtr clock) {
  return std::make_shared<WevloUpdateMiddleware>(
      std::move(logger), std::move(cfg), std::move(import_user_dao), std::move(env_manager),
      std::move(strategy_manager), std::move(import_user_service), std::move(idp_service),
      std::move(directory_import), std::move(clock));
}

}  // namespace tavix::app
