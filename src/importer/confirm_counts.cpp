// What a confirm run did, counted from its results as the steps count them:
// each staged user once in the progress record, and the record's counts in
// the run's tally.
#include "data/po/import_user_po.h"
#include "importer/confirm_context.h"

namespace tavix::importer {

// Feeds each step result into the run's tally and the progress record, and copies the tally into
// the import record. CountOutcome and FailUnhandled both count a result that is already in
// ConfirmResults, because the tally's key is read from there. KeepRecord stores the counts while
// the run goes on.
void RunTally::Count(std::string_view key, const ConfirmResult& r) {
  ++results_;
  auto [done, fresh] = users_.Emplace(key, Done{});
  // Only a user's first result can count here, and a failed first result uses up that turn. A user
  // merged and then updated adds 1 to merged and 0 to updated.
  if (fresh) {
    if (!r.Failed) {
      switch (r.Action) {
        case po::kActionMerge:
          ++counts_.merged;
          break;
        case po::kActionIgnore:
          ++counts_.ignored;
          break;
        case po::kActionUpdate:
        case po::kActionReactivate:
        // A first, successful deactivation adds 1 here and 1 to deactivated below.
        case po::kActionDeactivate:
          ++counts_.updated;
          break;
        default:
          break;
      }
    }
  }
  Done& d = *done;
  // A user created whose binding failed is on the platform all the same.
  if (r.Action == po::kActionNew && !r.UserID.empty() && !d.created) {
    d.created = true;
    ++counts_.created;
  }
  if (r.Action == po::kActionDeactivate && !r.Failed && !d.deactivated) {
    d.deactivated = true;
    ++counts_.deactivated;
  }
}

void CountOutcome(ImportConfirmContext& c, size_t at, bool success) {
  ConfirmResult r = c.ConfirmResults[at];
  if (!success && !r.Failed) {
    r.Failed = true;
    // Must come before IdKey below, whose view is valid only until the result changes.
    c.ConfirmResults.Set(at, r);
  }
  c.Tally.Count(c.ConfirmResults.IdKey(at), r);
  c.importManager->Outcome(r.ImportUserID, success, r.Action);
  // Counts results, not users: the 200th, 400th and so on trigger a write.
  if (c.Tally.results() % kStoreBatch == 0) KeepRecord(c);
}

void CountRecord(ImportConfirmContext& c) {
  const RunTally::Counts& n = c.Tally.counts();
  c.Record.NewUserNum = n.created;
  c.Record.MergeUserNum = n.merged;
  c.Record.UpdateUserNum = n.updated;
  c.Record.IgnoreUserNum = n.ignored;
  c.Record.DeactivateUserNum = n.deactivated;
}

void KeepRecord(ImportConfirmContext& c) {
  if (!c.RecordStore) return;
  CountRecord(c);
  const RunTally::Counts& n = c.Tally.counts();
  // A copy, so the running status and the interim total stay out of the run's own record.
  po::ImportRecord kept = c.Record;
  kept.Status = po::kImportRecordRunning;
  kept.OverImportNum = n.created + n.merged + n.updated;
  (void)c.RecordStore->Finish(Context::Background(), kept);
}

void FailUnhandled(ImportConfirmContext& c, std::string_view code) {
  auto fail_rest = [&](std::string_view id, po::ImportAction action) {
    // Counting each failure below makes a repeated id stop here, so the first list holding it
    // decides its action: an id in both BindUsers and UpdateUsers fails once, as a merge.
    if (id.empty() || c.Tally.Has(strings::Packed(id))) return;
    ConfirmResult r;
    r.ImportUserID = std::string(id);
    r.Action = action;
    r.Msg = std::string(code);
    r.Failed = true;
    c.ConfirmResults.push_back(r);
    c.Tally.Count(c.ConfirmResults.IdKey(c.ConfirmResults.size() - 1), r);
    c.importManager->Outcome(r.ImportUserID, false, action, false);
  };
  for (const models::BindImportUser& b : c.BindUsers) fail_rest(b.ImportUserID, po::kActionMerge);
  struct List {
    const strings::PackedList& ids;
    po::ImportAction action;
  };
  for (const List& l : {List{c.NewUsers, po::kActionNew}, List{c.UpdateUsers, po::kActionUpdate},
                        List{c.NeedReactivateUsers, po::kActionReactivate},
                        List{c.NeedDeactivateUsers, po::kActionDeactivate},
                        List{c.IgnoreUsers, po::kActionIgnore}}) {
    for (const std::string id : l.ids) fail_rest(id, l.action);
  }
  c.importManager->Record(std::nullopt);
}

}  // namespace tavix::importer
