// The state of one confirm run, handed from step to step, and the steps
// themselves. A step never fails by itself: a per-user failure goes into
// that user's result and the progress record; a failure that must end the
// run is stored in the context's `Err`, and the run stops after that step.
#pragma once

#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/apitypes/import.h"
#include "data/dao/import_record_dao.h"
#include "data/define/enums.h"
#include "data/platform/transfer.h"
#include "data/platform/users.h"
#include "data/po/import_log_po.h"
#include "data/po/import_record_po.h"
#include "importer/import_manager.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/strings/packed.h"
#include "lib/strings/text_map.h"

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

// What a run did to each staged user, counted result by result as the steps
// count them: the record's counts at any moment of the run. The first result
// of a user is that of the step that selected it; the user counts under that
// step's action when that step did its part.
class RunTally {
 public:
  struct Counts {
    int64_t created = 0;
    int64_t merged = 0;
    int64_t updated = 0;
    int64_t ignored = 0;
    int64_t deactivated = 0;
  };
  // Counts a result of the user whose packed staged id is `key`.
  void Count(std::string_view key, const ConfirmResult& r);
  // Whether the user has a result counted.
  bool Has(std::string_view key) const { return users_.contains(key); }
  const Counts& counts() const { return counts_; }
  // The results counted so far.
  size_t results() const { return results_; }

 private:
  struct Done {
    bool created = false;
    bool deactivated = false;
  };
  strings::TextMap<Done> users_;
  Counts counts_;
  size_t results_ = 0;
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
  // What the run did so far, user by user (see CountOutcome).
  RunTally Tally;
  // Where the run's record is kept while the run goes (none: not kept).
  std::shared_ptr<dao::ImportRecordDao> RecordStore;
  // The import log lines tried so far: the first ones of the run's lines
  // (see doneImportUser); none is written twice.
  size_t LinesWritten = 0;

  // For log lines.
  std::string ToJson() const;
};

// Counts the outcome of the run's result at `at` for its staged user: in
// the progress record, once per user (see importManager::Outcome), and in
// the run's tally. Every result of a run is counted here, once, so that the
// progress, the record, the result and the log cannot disagree. Every
// kStoreBatch results the record's counts are written to the store, so that
// a run cut short leaves what it did.
void CountOutcome(ImportConfirmContext& c, size_t at, bool success);

// What the run did, user by user, from its tally: the record's new, merge,
// update, ignore and deactivate counts.
void CountRecord(ImportConfirmContext& c);

// Writes the record's counts as the tally has them to the store, the record
// still running (nothing without a store; a failed write is tried again by
// the next).
void KeepRecord(ImportConfirmContext& c);

// Gives every user the run selected and did not reach a failed result with
// `code`, under the action of its list; each is counted (the progress record
// published once, the user platform not told).
void FailUnhandled(ImportConfirmContext& c, std::string_view code);

// Store writes of a step go in statements of this many rows.
inline constexpr size_t kStoreBatch = 200;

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

// The way out of a run that failed with `code`: every user it selected and
// did not reach fails with that code, the log lines not written yet are
// written (no events), and the result record is saved with the record's
// counts as the run's tally has them.
void closeFailedRun(importService& s, const Context& ctx, ImportConfirmContext& c,
                    std::string_view code);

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
