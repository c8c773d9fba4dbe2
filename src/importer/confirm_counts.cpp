// What a confirm run did, counted from its results: each staged user once in
// the progress record, and the record's counts from what each step did.
#include <unordered_map>

#include "importer/confirm_context.h"

namespace tavix::importer {

void CountOutcome(ImportConfirmContext& c, size_t at, bool success) {
  ConfirmResult r = c.ConfirmResults[at];
  if (!success && !r.Failed) {
    r.Failed = true;
    c.ConfirmResults.Set(at, r);
  }
  c.importManager->Outcome(r.ImportUserID, success, r.Action);
}

void CountRecord(ImportConfirmContext& c) {
  // The first result of a user is that of the step that selected it; the
  // user counts under that step's action when that step did its part.
  struct Done {
    po::ImportAction first = 0;
    bool first_ok = false;
    bool created = false;
    bool deactivated = false;
  };
  std::unordered_map<std::string_view, Done> users;  // by packed staged id
  users.reserve(c.ConfirmResults.size());
  for (size_t at = 0; at < c.ConfirmResults.size(); ++at) {
    const ConfirmResult r = c.ConfirmResults[at];
    auto [it, fresh] = users.try_emplace(c.ConfirmResults.IdKey(at));
    Done& d = it->second;
    if (fresh) {
      d.first = r.Action;
      d.first_ok = !r.Failed;
    }
    // A user created whose binding failed is on the platform all the same.
    if (r.Action == po::kActionNew && !r.UserID.empty()) d.created = true;
    if (r.Action == po::kActionDeactivate && !r.Failed) d.deactivated = true;
  }
  int64_t created = 0, merged = 0, updated = 0, ignored = 0, deactivated = 0;
  for (const auto& [id, d] : users) {
    created += d.created;
    deactivated += d.deactivated;
    if (!d.first_ok) continue;
    switch (d.first) {
      case po::kActionMerge:
        ++merged;
        break;
      case po::kActionIgnore:
        ++ignored;
        break;
      case po::kActionUpdate:
      case po::kActionReactivate:
      case po::kActionDeactivate:
        ++updated;
        break;
      default:
        break;
    }
  }
  c.Record.NewUserNum = created;
  c.Record.MergeUserNum = merged;
  c.Record.UpdateUserNum = updated;
  c.Record.IgnoreUserNum = ignored;
  c.Record.DeactivateUserNum = deactivated;
}

}  // namespace tavix::importer
