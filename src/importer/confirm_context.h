// The state of one confirm run, handed from step to step, and the steps
// themselves. A step never fails by itself: a per-user failure goes into
// that user's result and the progress record; a failure that must end the
// run is stored in the context's `Err`, and the run stops after that step.
#pragma once

#include <deque>
#include <initializer_list>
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
#include "lib/strings/packed.h"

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

// A run's results, each held packed: a run of many users costs about the
// bytes of its results' texts. Read and written a whole result at a time.
class ConfirmResultList {
 public:
  using const_iterator = strings::IndexIterator<ConfirmResultList, ConfirmResult>;
  using iterator = const_iterator;
  using value_type = ConfirmResult;

  ConfirmResultList() = default;
  ConfirmResultList(std::initializer_list<ConfirmResult> results);
  template <typename It>
  void assign(It first, It last) {
    packed_.clear();
    for (; first != last; ++first) push_back(*first);
  }

  void push_back(const ConfirmResult& r);
  size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  // A copy of the result at `at`.
  ConfirmResult operator[](size_t at) const;
  void Set(size_t at, const ConfirmResult& r);
  // Changes the result at `at` with `change(ConfirmResult&)`.
  template <typename Change>
  void Edit(size_t at, Change&& change) {
    ConfirmResult r = (*this)[at];
    change(r);
    Set(at, r);
  }
  // The packed staged id of the result at `at`: equal ids have equal keys.
  // Valid until that result changes.
  std::string_view IdKey(size_t at) const;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  // A deque: a run of many users adds its results without ever holding
  // them twice while a vector would move them to a larger one.
  std::deque<std::string> packed_;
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
  strings::PackedList NewUsers;
  strings::PackedList IgnoreUsers;
  strings::PackedList UpdateUsers;
  po::ImportRecord Record;
  ConfirmResultList ConfirmResults;
  // The run's lists of ids are held packed (a list of 100,000 ids is some
  // 2 MB).
  strings::PackedList NeedApplyImportUsers;
  strings::PackedList NeedUpdatePMUserIDs;
  strings::PackedList NeedReactivateUsers;
  strings::PackedList NeedDeactivateUsers;
  // Rows of NeedDeactivateUsers whose deactivation call failed as a whole:
  // they stay staged for the next run.
  strings::PackedList KeepDeactivateUsers;
  strings::PackedList NeedBindUserIDs;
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
