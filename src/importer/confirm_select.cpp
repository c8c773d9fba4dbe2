// Step 1 of the confirm run: the staged users of each action, their counts,
// and the mass-deactivation safeguard with its settings.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

#include "data/dao/query.h"
#include "frame/cfgs/config_keys.h"
#include "frame/helper/convert.h"
#include "importer/confirm_context.h"
#include "importer/confirm_pages.h"
#include "importer/import_errors.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/jsontext/shortest.h"

namespace tavix::importer {
namespace {

// GetSafeguard falls back to this share when no usable threshold is stored; 0.2 lets up to a fifth
// of the counted rows be deactivated.
constexpr double kDefaultThreshold = 0.2;
constexpr std::string_view kCodeSafeguard = "CODE_DIRECTORY_U_IMPORT_SAFEGUARD";
constexpr std::string_view kCodeParamsInvalid = "CODE_DIRECTORY_PARAMS_INVALID";

// The ids of the source's pending rows of one action, newest first.
Result<strings::PackedList> PendingIds(dao::ImportUserDao& store, define::ImportUserSource source,
                                       po::ImportAction action, size_t page) {
  dao::ImportUserQuery q;
  q.Source = source;
  q.Status = po::kImportUserPending;
  q.Action = action;
  return IdsInPages(store, std::move(q), page);
}

}  // namespace

// Used for the percentage in the safeguard's error code. An exponent below -4 or from 6 upward is
// written in exponent form, anything between in positional form; zero is kept out of the exponent
// test and is always positional.
std::string FormatG(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  const jsontext::ShortestDigits s = jsontext::ShortestOf(v);
  if (v != 0 && (s.exponent < -4 || s.exponent >= 6)) return jsontext::ExponentText(s, 2);
  return jsontext::PositionalText(s);
}

// Never switches to exponent form, so even a very small threshold is stored as plain digits.
std::string FormatPlain(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  return jsontext::PositionalText(jsontext::ShortestOf(v));
}

// Keeps the first showing of a repeated pair and the order of the rest. The key holds both ids, so
// (s1, u1) and (s1, u2) both stay; the merge step later settles such a staged id on its last pair,
// u2.
std::vector<models::BindImportUser> RemoveRepeatBindInfo(
    const std::vector<models::BindImportUser>& pairs) {
  std::vector<models::BindImportUser> out;
  std::set<std::string> seen;
  for (const auto& p : pairs) {
    if (seen.insert(p.ImportUserID + "_" + p.UserID).second) out.push_back(p);
  }
  return out;
}

// Returns the reason for refusal, or nullopt when both settings are acceptable. Presence is tested
// before each value is dereferenced.
std::optional<std::string> SafeguardRefusal(const models::Safeguard& safeguard) {
  if (!safeguard.Status) return "status is required: 0 (off) or 1 (on)";
  if (*safeguard.Status != 0 && *safeguard.Status != 1) {
    return "status must be 0 (off) or 1 (on)";
  }
  if (!safeguard.Threshold) return "threshold is required: above 0 and at most 1";
  // Written as a negated range so that NaN is refused too: every comparison with NaN is false.
  if (!(*safeguard.Threshold > 0 && *safeguard.Threshold <= 1)) {
    return "threshold must be above 0 and at most 1";
  }
  return std::nullopt;
}

Result<models::Safeguard> importService::SaveSafeguard(const models::Safeguard& safeguard) {
  // Checked before anything is written, so refused settings leave the stored ones as they were.
  if (auto refusal = SafeguardRefusal(safeguard)) {
    errs::Error refused = errs::NewErrorByMsg(kCodeParamsInvalid, *refusal);
    refused.SetErrorReason(*refusal);
    return Fail(refused.AsError());
  }
  (void)d_.cfg->SetInt64(cfgs::kLdapSafeguardStatus, *safeguard.Status);
  if (auto s = d_.cfg->SetString(cfgs::kLdapSafeguardThreshold, FormatPlain(*safeguard.Threshold));
      !s) {
    return Fail(s.error());
  }
  return safeguard;
}

Result<models::Safeguard> importService::GetSafeguard() {
  models::Safeguard out;
  auto status = d_.cfg->GetDefInt64(cfgs::kLdapSafeguardStatus, 1);
  // A status that can't be read counts as 1, so a failing settings store does not switch the
  // safeguard off.
  out.Status = status ? *status : 1;
  out.Threshold = kDefaultThreshold;
  auto text = d_.cfg->GetString(cfgs::kLdapSafeguardThreshold);
  if (text && *text && !(*text)->empty()) {
    const std::string& t = **text;
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must parse to a number above 0: "0.3" is taken, while "0.3x" or "0" leaves
    // the default of 0.2.
    if (ec == std::errc() && end == t.data() + t.size() && v > 0) out.Threshold = v;
  }
  return out;
}

Result<model::ThresholdRes> importService::checkSafeguardThreshold(const Context&,
                                                                   define::ImportUserSource source,
                                                                   int64_t want) {
  model::ThresholdRes res;
  res.IsAllow = true;
  res.Want = want;
  auto sg = GetSafeguard();
  // With the safeguard off nothing is counted: the result allows the run and carries only Want.
  if (!sg || sg->Status != 1) return res;
  dao::ImportUserQuery q;
  q.Source = source;
  // The share is taken of the source's applied and pending rows together; ignored rows are not in
  // the total.
  q.Statuses = {po::kImportUserApplied, po::kImportUserPending};
  auto total = d_.import_user_dao->Count(q);
  if (!total) return Fail(total.error());
  res.Total = *total;
  res.Threshold = sg->Threshold.value_or(kDefaultThreshold);
  res.Deactivated = want;
  res.Ratio = helper::IntDivTo4Precision(want, *total);
  // Reaching the threshold is still allowed. At 0.2 with 100 rows, 20 deactivations give 0.2 and
  // pass, while 30 give 0.3 and are blocked.
  res.IsAllow = res.Threshold >= res.Ratio;
  return res;
}

// Failures are left in c.Err with an early return, so the caller must look there before going on
// to the next step.
void collectOtherUsers(importService& s, const Context& ctx, ImportConfirmContext& c) {
  const auto& log = s.logger();
  auto& store = *s.deps().import_user_dao;
  const size_t page = s.deps().staged_page;
  log->Infof("[ImportConfirm] collectOtherUsers: {}", static_cast<int64_t>(c.Source));
  // The destructor publishes the progress record on every return below, the failing ones included.
  struct Publish {
    ImportManagerPtr m;
    ~Publish() { m->Record(std::nullopt); }
  } publish{c.importManager};

  // Pairs chosen by the caller win: the matched rows are read only when none were given and all
  // matches were asked for.
  if (c.BindUsers.empty() && c.AllMatchingUsers) {
    dao::ImportUserQuery q;
    q.Source = c.Source;
    q.Status = po::kImportUserPending;
    q.MatchStatuses = {po::kMatchExact, po::kMatchPartial, po::kMatchBound};
    q.Action = po::kActionMerge;
    size_t found = 0;
    auto read =
        ForEachRefPage(store, std::move(q), page, [&](std::vector<dao::ImportUserRef>& refs) {
          for (auto& r : refs) {
            c.BindUsers.push_back({std::move(r.UniqueID), std::move(r.MatchWorkerID)});
          }
          // Moving the strings out leaves the vector's size unchanged, so the count is still right
          // here.
          found += refs.size();
          return true;
        });
    if (!read) {
      c.Err = errs::NewError(kCodeDb, read.error());
      return;
    }
    log->Infof("[ImportConfirm] collectOtherUsers get users: {}", found);
  }

  // Unmatched rows become users to create. Without AllUsers and without either id list none are
  // added; with AllUsers the lists are not applied.
  if (c.AllUsers || !c.IncludeIds.empty() || !c.ExcludeIds.empty()) {
    dao::ImportUserQuery q;
    q.Source = c.Source;
    q.Status = po::kImportUserPending;
    q.MatchStatus = po::kMatchNone;
    q.IncludeActions = {po::kActionNew, po::kActionMerge};
    if (!c.AllUsers) {
      q.IncludeIDs = c.IncludeIds;
      q.ExcludeIDs = c.ExcludeIds;
    }
    auto ids = IdsInPages(store, std::move(q), page);
    if (!ids) {
      c.Err = errs::NewError(kCodeDb, ids.error());
      return;
    }
    log->Infof("[ImportConfirm] collectOtherUsers get users: {}", ids->size());
    c.NewUsers.Append(*ids);
  }

  if (c.options.ProfileMaster == 1) {
    struct Pick {
      po::ImportAction action;
      strings::PackedList& to;
      std::string_view line;
    };
    Pick picks[] = {
        {po::kActionUpdate, c.UpdateUsers, "UpdateUsers"},
        {po::kActionDeactivate, c.NeedDeactivateUsers, "NeedDeactivateUsers"},
        {po::kActionReactivate, c.NeedReactivateUsers, "NeedReactivateUsers"},
    };
    for (auto& p : picks) {
      auto ids = PendingIds(store, c.Source, p.action, page);
      if (!ids) {
        c.Err = errs::NewError(kCodeDb, ids.error());
        return;
      }
      p.to.Append(*ids);
      // The size logged covers ids already in the list and is taken before repeats are removed.
      log->Infof("[ImportConfirm] collectOtherUsers {}: {}", p.line, p.to.size());
    }
  }

  if (c.IgnoreUsers.empty()) {
    auto ids = PendingIds(store, c.Source, po::kActionIgnore, page);
    if (!ids) {
      c.Err = errs::NewError(kCodeDb, ids.error());
      return;
    }
    c.IgnoreUsers.Append(*ids);
  }

  // Lists may arrive filled and then be appended to, so repeats go before the counts and the
  // safeguard share are worked out.
  for (auto* list : {&c.NewUsers, &c.IgnoreUsers, &c.UpdateUsers, &c.NeedReactivateUsers,
                     &c.NeedDeactivateUsers}) {
    *list = list->Unique();
  }
  c.BindUsers = RemoveRepeatBindInfo(c.BindUsers);

  const auto n = [](const auto& list) { return static_cast<int64_t>(list.size()); };
  c.Record.MergeUserNum = n(c.BindUsers);
  c.Record.NewUserNum = n(c.NewUsers);
  c.Record.IgnoreUserNum = n(c.IgnoreUsers);
  c.Record.DeactivateUserNum = n(c.NeedDeactivateUsers);
  // Deactivations count here as well as in their own field. With 2 merges, 3 new, 4 updates, 1
  // reactivation and 2 deactivations this is 7 and OverImportNum is 12; ignored rows enter only
  // the task total.
  c.Record.UpdateUserNum = n(c.UpdateUsers) + n(c.NeedReactivateUsers) + n(c.NeedDeactivateUsers);
  c.Record.OverImportNum = c.Record.MergeUserNum + c.Record.NewUserNum + c.Record.UpdateUserNum;
  // The users the handing fetch failed are part of what this task handled.
  const int64_t total = n(c.BindUsers) + n(c.NewUsers) + n(c.IgnoreUsers) + n(c.UpdateUsers) +
                        n(c.NeedReactivateUsers) + n(c.NeedDeactivateUsers) + n(c.FetchFailures);
  c.importManager->UpdateMeta([&](models::ImportTaskMeta& m) { m.Total = total; });

  // Judged before the record is stored, so a blocked run returns without writing these counts to
  // the database.
  if (!c.NeedDeactivateUsers.empty()) {
    auto verdict = s.checkSafeguardThreshold(ctx, c.Source, n(c.NeedDeactivateUsers));
    if (!verdict) {
      c.Err = verdict.error();
      return;
    }
    if (!verdict->IsAllow) {
      log->Infof("safeguard block: {}", models::EncodeJSON(*verdict).value_or(""));
      // The code's suffix is the threshold as a percentage, 20 for 0.2, not the share that was
      // reached.
      c.Err = Error::New(fmt::format("{}_{}", kCodeSafeguard, FormatG(100 * verdict->Threshold)));
      return;
    }
  }

  if (auto st = s.deps().import_record_dao->Update(ctx, c.Record); !st) {
    c.Err = st.error();
    return;
  }
  // Reached only once the record is stored. The background context keeps this call independent of
  // the run's own cancellation.
  s.Proxy().UserUpdateImportStats(
      Context::Background(),
      model::DirectoryImportStats{.Failed = 0, .Success = 0, .Total = total});
}

}  // namespace tavix::importer
