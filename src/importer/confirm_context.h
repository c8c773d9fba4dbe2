// The state of one confirm run, handed from step to step, and the steps
// themselves. A step never fails by itself: a per-user failure goes into
// that user's result and the progress record; a failure that must end the
// run is stored in the context's `Err`, and the run stops after that step.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "data/apitypes/import.h"
#include "data/define/enums.h"
#include "data/platform/transfer.h"
#include "data/platform/users.h"
#include "data/po/import_log_po.h"
#include "data/po/import_record_po.h"
#include "importer/import_manager.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::importer {

class importService;

// One staged user's outcome in a step.
struct ConfirmResult {
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string ImportUserID;  // the staged row
  std::string UserID;        // the platform user, on success
  po::ImportAction Action = 0;
  std::string Msg;      // empty on success, else an import error code or a reason
  bool Failed = false;  // the step did not do what was asked (an ignore's reason is no failure)
  // The platform user the step had hold of: its id and full name are all
  // the completion reads of it.
  struct PlatformUser {
    std::string UserId;
    std::string Name;
  };
  std::optional<PlatformUser> QrvUser;
};

struct ImportConfirmContext {
  ImportManagerPtr importManager;
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::string PmID;  // the directory's agent id; empty without stored settings
  define::LdapImplType LdapImpl;
  model::ActorData Actor;
  models::ProvisionSettings options;
  std::string ImportTrigger;
  std::string ImportType;
  std::optional<Error> Err;  // what ends the run

  bool AllMatchingUsers = false;
  bool AllUsers = false;
  std::vector<std::string> ExcludeIds;
  std::vector<std::string> IncludeIds;
  std::vector<models::BindImportUser> BindUsers;
  std::vector<std::string> NewUsers;
  std::vector<std::string> IgnoreUsers;
  std::vector<std::string> UpdateUsers;
  po::ImportRecord Record;
  // A deque: a run of many users adds its results without ever holding
  // them twice while a vector would move them to a larger one.
  std::deque<ConfirmResult> ConfirmResults;
  std::vector<std::string> NeedApplyImportUsers;
  std::vector<std::string> NeedUpdatePMUserIDs;
  std::vector<std::string> NeedReactivateUsers;
  std::vector<std::string> NeedDeactivateUsers;
  // Rows of NeedDeactivateUsers whose deactivation call failed as a whole:
  // they stay staged for the next run.
  std::vector<std::string> KeepDeactivateUsers;
  std::vector<std::string> NeedBindUserIDs;
  std::string TargetGroupID;
  // The users the fetch that handed over to this run could not stage.
  std::vector<models::ImportResultUser> FetchFailures;

  // For log lines.
  std::string ToJson() const;
};

// Counts the outcome of the run's result at `at` for its staged user, once
// per user (see importManager::Outcome).
void CountOutcome(ImportConfirmContext& c, size_t at, bool success);

// What the run did, user by user, from its results: the record's new, merge,
// update, ignore and deactivate counts.
void CountRecord(ImportConfirmContext& c);

// The steps of a run, in the order the run calls them.
void collectOtherUsers(importService& s, const Context& ctx, ImportConfirmContext& c);
void actionNewUsers(importService& s, const Context& ctx, ImportConfirmContext& c);
void actionMergeUser(importService& s, const Context& ctx, ImportConfirmContext& c);
void reactivateDeactivatedUser(importService& s, const Context& ctx, ImportConfirmContext& c);
void actionUpdateUser(importService& s, const Context& ctx, ImportConfirmContext& c);
void deactivateUser(importService& s, const Context& ctx, ImportConfirmContext& c);
void updateUserPmInfo(importService& s, const Context& ctx, ImportConfirmContext& c);
void actionIgnoreUser(importService& s, const Context& ctx, ImportConfirmContext& c);
void doneImportUser(importService& s, const Context& ctx, ImportConfirmContext& c);

// The pairs without repeats (same staged id and platform user id), first
// kept, order kept.
std::vector<models::BindImportUser> RemoveRepeatBindInfo(
    const std::vector<models::BindImportUser>& pairs);

// "%g" of a real number: the shortest text that reads back exactly, plain
// from 0.0001 to below 1000000, with an exponent otherwise.
std::string FormatG(double v);
// The shortest text that reads back exactly, always plain.
std::string FormatPlain(double v);

}  // namespace tavix::importer
