// Steps 4 to 7 of the confirm run: reactivate, update and deactivate the
// platform users bound to staged rows (under the profile master), and attach
// the profile master to the users applied in this run.
#include <fmt/format.h>

#include <future>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "data/dao/query.h"
#include "importer/confirm_context.h"
#include "importer/confirm_pages.h"
#include "importer/import_errors.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/log/list_head.h"
#include "lib/strings/key_index.h"

namespace tavix::importer {
namespace {

// Users per lifecycle or attribute call, and per profile-master call.
constexpr size_t kPlatformBatch = 50;
constexpr size_t kProfileMasterBatch = 200;

struct PublishOnExit {
  ImportManagerPtr m;
  ~PublishOnExit() { m->Record(std::nullopt); }
};

// A read of the staged rows that failed (read twice) ends the run with the
// database's code: the users not reached are named failed by the run's end.
void FailRead(importService& s, ImportConfirmContext& c, const Error& err) {
  s.logger()->Warnf("[ImportConfirm] read staged users: {}", err);
  if (!c.Err) c.Err = errs::NewError(kCodeDb, err);
}

// The source's rows of those ids; without ids, its pending rows of the
// fallback action (none without one); a page at a time. A failed read ends
// the run: the rows read before it are handled, the others stay staged.
void StepPages(importService& s, ImportConfirmContext& c, const strings::PackedList& ids,
               po::ImportAction fallback, const RowPageFn& each) {
  dao::ImportUserQuery q;
  q.Source = c.Source;
  dao::ImportUserDao& store = *s.deps().import_user_dao;
  Status read = Ok();
  if (!ids.empty()) {
    read = ForEachRowPageOf(store, std::move(q), ids, s.deps().staged_page, each);
  } else if (fallback != 0) {
    q.Status = po::kImportUserPending;
    q.Action = fallback;
    read = ForEachRowPage(store, std::move(q), s.deps().staged_page, each);
  }
  if (!read) FailRead(s, c, read.error());
}

// Whether a packed id is one of a list's, valid while the list does not
// change: the keys stay in the list, the index holds a slot for each.
class KeysOf {
  auto KeyOf() const {
    return [this](uint32_t at) { return ids_.Key(at); };
  }

 public:
  explicit KeysOf(const strings::PackedList& ids) : ids_(ids) {
    index_.Reserve(ids.size(), KeyOf());
    for (size_t i = 0; i < ids.size(); ++i) {
      index_.Put(ids.Key(i), static_cast<uint32_t>(i), false, KeyOf());
    }
  }
  bool contains(std::string_view key) const { return index_.Find(key, KeyOf()).has_value(); }

 private:
  const strings::PackedList& ids_;
  strings::KeyIndex index_;
};

// Rows by their platform user (the later row wins), and the platform ids to
// look up, empty ones left out, in row order.
struct RowIndex {
  std::map<std::string, const po::ImportUser*> by_worker;
  std::vector<std::string> workers;
};

RowIndex Index(const std::vector<po::ImportUser>& rows) {
  RowIndex out;
  for (const auto& r : rows) {
    out.by_worker[r.MatchWorkerID] = &r;
    if (!r.MatchWorkerID.empty()) out.workers.push_back(r.MatchWorkerID);
  }
  return out;
}

std::map<std::string, model::User> ById(std::vector<model::User> users) {
  std::map<std::string, model::User> out;
  for (auto& u : users) {
    std::string id = u.UserId;
    out.emplace(std::move(id), std::move(u));
  }
  return out;
}

// What the calls of a step answered, gathered over its batches. `whole`
// holds the users of batches whose call failed as a whole; once the service
// is stopping, the batches not sent yet fail so, and stay for the next run.
struct Gathered {
  std::vector<std::string> success;
  std::vector<model::ProfileMasterUpdateFailureResult> failures;
  std::set<std::string> whole;
};

template <typename Item, typename Send>
Gathered SendBatches(importService& s, const std::vector<Item>& items,
                     const std::function<std::string(const Item&)>& id_of, Send send) {
  Gathered g;
  for (size_t at = 0; at < items.size(); at += kPlatformBatch) {
    std::vector<Item> batch(items.begin() + at,
                            items.begin() + std::min(items.size(), at + kPlatformBatch));
    Status stop = s.StopCheck();
    auto answer = stop ? send(batch) : decltype(send(batch))(Fail(stop.error()));
    if (!answer) {
      std::string msg = wrapperImportError(answer.error());
      for (const auto& item : batch) {
        g.failures.push_back({id_of(item), msg});
        g.whole.insert(id_of(item));
      }
      continue;
    }
    if (!*answer) continue;
    const model::ProfileMasterUpdateUserResult& r = **answer;
    if (r.SuccessUserIDs)
      g.success.insert(g.success.end(), r.SuccessUserIDs->begin(), r.SuccessUserIDs->end());
    if (r.Failures) g.failures.insert(g.failures.end(), r.Failures->begin(), r.Failures->end());
  }
  return g;
}

ConfirmResult RowResult(const po::ImportUser& row, po::ImportAction action, std::string user_id) {
  ConfirmResult r;
  r.FirstName = row.FirstName.String();
  r.LastName = row.LastName.String();
  r.Email = row.Email.String();
  r.ImportUserID = row.UniqueID;
  r.UserID = std::move(user_id);
  r.Action = action;
  return r;
}

// Steps 9 and 10 of the common course: the gathered answers matched back to
// their rows. `on_success` and `on_failure` do the step's own bookkeeping.
void Results(ImportConfirmContext& c, const RowIndex& index, const Gathered& g,
             po::ImportAction action, const std::function<void(const po::ImportUser&)>& on_success,
             const std::function<void(const po::ImportUser&, const std::string&)>& on_failure) {
  for (const auto& id : g.success) {
    auto it = index.by_worker.find(id);
    if (it == index.by_worker.end()) continue;
    c.ConfirmResults.push_back(RowResult(*it->second, action, id));
    on_success(*it->second);
    CountOutcome(c, c.ConfirmResults.size() - 1, true);
  }
  for (const auto& f : g.failures) {
    auto it = index.by_worker.find(f.UserID);
    if (it == index.by_worker.end()) continue;
    ConfirmResult r = RowResult(*it->second, action, f.UserID);
    r.Msg = ImportErrorMsg(f.ErrorMsg);
    c.ConfirmResults.push_back(std::move(r));
    CountOutcome(c, c.ConfirmResults.size() - 1, false);
    if (on_failure) on_failure(*it->second, f.UserID);
  }
}

model::ProfileMasterUpdateUsersLifecycleParams Lifecycle(const ImportConfirmContext& c,
                                                         std::string_view operation,
                                                         std::vector<std::string> ids) {
  model::ProfileMasterUpdateUsersLifecycleParams p;
  p.PmID = c.PmID;
  p.PmName = std::string(c.LdapImpl.GetName());
  p.UserIDs = std::move(ids);
  p.Operation = std::string(operation);
  return p;
}

// The platform users of those ids, by id.
Result<std::map<std::string, model::User>> ListUsers(importService& s,
                                                     const std::vector<std::string>& ids) {
  auto listed = s.Proxy().ListUserByIDs(ids);
  if (!listed) return Fail(listed.error());
  if (!*listed || !(*listed)->Users) return std::map<std::string, model::User>{};
  return ById(std::move(*(*listed)->Users));
}

// A page of rows with its index and the look-up of its platform users.
struct LookedPage {
  std::vector<po::ImportUser> rows;
  RowIndex index;  // into `rows`, whose buffer a move keeps
  std::future<Result<std::map<std::string, model::User>>> users;
};

// The pages of StepPages, each with its platform users by id: a page's
// users are looked up while the page before is handled (its calls made), so
// that the platform's time overlaps. `each` answers false to stop; a failed
// look-up ends the run, the rows of its page and after stay staged.
void StepPagesWithUsers(
    importService& s, ImportConfirmContext& c, const strings::PackedList& ids,
    po::ImportAction fallback,
    const std::function<bool(std::vector<po::ImportUser>& rows, const RowIndex& index,
                             std::map<std::string, model::User>& users)>& each) {
  std::optional<LookedPage> pending;
  bool going = true;
  auto handle = [&] {
    LookedPage p = std::move(*pending);
    pending.reset();
    auto users = p.users.get();
    if (!users) {
      c.Err = users.error();
      going = false;
      return;
    }
    going = each(p.rows, p.index, *users);
  };
  StepPages(s, c, ids, fallback, [&](std::vector<po::ImportUser>& rows) {
    LookedPage next;
    next.rows = std::move(rows);
    next.index = Index(next.rows);
    next.users = std::async(std::launch::async,
                            [&s, workers = next.index.workers] { return ListUsers(s, workers); });
    if (pending) handle();
    if (!going) return false;
    pending = std::move(next);
    return true;
  });
  if (pending && going) handle();
}

// The platform ids of the rows whose user was found, in row order.
std::vector<std::string> FoundWorkers(const std::vector<po::ImportUser>& rows,
                                      const std::map<std::string, model::User>& users) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (!r.MatchWorkerID.empty() && users.contains(r.MatchWorkerID)) out.push_back(r.MatchWorkerID);
  }
  return out;
}

// The lifecycle calls of a step, 50 users a call.
Gathered SendLifecycle(importService& s, const ImportConfirmContext& c, std::string_view operation,
                       const std::vector<std::string>& ids) {
  return SendBatches<std::string>(
      s, ids, [](const std::string& id) { return id; },
      [&](const std::vector<std::string>& batch) {
        return s.Proxy().ProfileMasterUpdateUsersLifecycle(Lifecycle(c, operation, batch));
      });
}

}  // namespace

void reactivateDeactivatedUser(importService& s, const Context&, ImportConfirmContext& c) {
  const auto& log = s.logger();
  log->Infof("[ImportConfirm] reactivateDeactivatedUser: {}", c.NeedReactivateUsers.size());
  if (c.options.ProfileMaster != 1 || c.options.ReactivateDeactivatedUser != 1) return;
  PublishOnExit publish{c.importManager};
  StepPages(s, c, c.NeedReactivateUsers, po::kActionReactivate,
            [&](std::vector<po::ImportUser>& rows) {
              log->Infof("[ImportConfirm] reactivateDeactivatedUser2: {}", rows.size());
              RowIndex index = Index(rows);
              model::SimpleUserQueryParams q;
              q.UserIds = index.workers;
              q.AllUsers = false;
              auto listed = s.Proxy().GetAllSimpleUserList(q);
              if (!listed) {
                c.Err = listed.error();
                return false;
              }
              auto users = ById(std::move(*listed));
              std::vector<std::string> send = FoundWorkers(rows, users);
              if (send.empty()) return true;
              Gathered g = SendLifecycle(s, c, model::kLifeCycleActivate, send);
              Results(
                  c, index, g, po::kActionReactivate,
                  [&](const po::ImportUser& row) {
                    c.UpdateUsers.push_back(row.UniqueID);
                    c.NeedUpdatePMUserIDs.push_back(row.UniqueID);
                    c.NeedApplyImportUsers.push_back(row.UniqueID);
                  },
                  [&](const po::ImportUser& row, const std::string& user_id) {
                    // A user that refuses directory updates never will: the row is done.
                    auto u = users.find(user_id);
                    if (u != users.end() && u->second.AllowDirectoryUpdateAttributes &&
                        !*u->second.AllowDirectoryUpdateAttributes) {
                      c.NeedApplyImportUsers.push_back(row.UniqueID);
                    }
                  });
              return true;
            });
}

void actionUpdateUser(importService& s, const Context& ctx, ImportConfirmContext& c) {
  const auto& log = s.logger();
  log->Infof("[ImportConfirm] actionUpdateUser: {}", c.UpdateUsers.size());
  if (c.UpdateUsers.empty()) return;
  PublishOnExit publish{c.importManager};
  const bool pm = c.options.ProfileMaster == 1;
  const bool may_reactivate = pm && c.options.ReactivateDeactivatedUser == 1;
  const bool groups_allowed = s.Proxy().AllowUpdateUserGroups();
  const bool local = groups_allowed && s.Proxy().IsStrategy("qrv");
  // Neither list grows while the step reads them (a user reactivated here is
  // the row at hand).
  const KeysOf bound(c.NeedBindUserIDs);
  const KeysOf reactivated(c.NeedReactivateUsers);
  std::vector<std::string> reactivated_here;
  StepPagesWithUsers(
      s, c, c.UpdateUsers, 0,
      [&](std::vector<po::ImportUser>& rows, const RowIndex& index,
          std::map<std::string, model::User>& users) {
        log->Infof("[ImportConfirm] actionUpdateUser2: {}", rows.size());
        std::vector<model::PMUserAttribute> send;
        for (const auto& row : rows) {
          // A group change may be a platform call a user: a stop ends the step
          // before anything more is sent, and every row not sent stays staged.
          if (auto stop = s.StopCheck(); !stop) {
            c.Err = stop.error();
            return false;
          }
          auto u = users.find(row.MatchWorkerID);
          if (row.MatchWorkerID.empty() || u == users.end()) {
            ConfirmResult r = RowResult(row, po::kActionUpdate, "");
            r.Msg = std::string(kCodeMergeUserNotFound);
            log->Warnf("[ImportConfirm] actionMergeUser user: {}", row.UniqueID);
            c.ConfirmResults.push_back(std::move(r));
            CountOutcome(c, c.ConfirmResults.size() - 1, false);
            continue;
          }
          const std::string key = strings::Packed(row.UniqueID);
          bool reactivating = reactivated.contains(key);
          if (u->second.Status == "DEACTIVATED" && may_reactivate) {
            reactivated_here.push_back(row.UniqueID);
            reactivating = true;
          }
          model::PMUserAttribute entry;
          entry.UserID = row.MatchWorkerID;
          const std::vector<std::string> groups = row.GroupIDs.value_or(std::vector<std::string>{});
          bool to_send = false;
          if (groups_allowed) {
            if (local) {
              entry.GroupIds = groups;
            } else {
              auto change = s.Proxy().CalculateUserGroupsChange(ctx, row.MatchWorkerID, groups);
              if (!change) {
                c.Err = change.error();
                return false;
              }
              entry.AddGroupIds = change->to_add;
              entry.RemoveGroupIds = change->to_del;
            }
            to_send = true;
          } else if (bound.contains(key) || reactivating) {
            entry.AddGroupIds = groups;
            to_send = true;
          }
          if (pm) {
            entry.FirstName = row.FirstName.String();
            entry.LastName = row.LastName.String();
            entry.Email = row.Email.String();
            to_send = true;
          }
          if (to_send) send.push_back(std::move(entry));
        }
        Gathered g = SendBatches<model::PMUserAttribute>(
            s, send, [](const model::PMUserAttribute& a) { return a.UserID; },
            [&](const std::vector<model::PMUserAttribute>& batch) {
              model::ProfileMasterUpdateUsersAttributeParams p;
              p.TaskId = c.importManager->TaskID();
              p.PmID = c.PmID;
              p.PmName = std::string(c.LdapImpl.GetName());
              p.Users = batch;
              return s.Proxy().ProfileMasterUpdateUsersAttributes(p);
            });
        log->Debugf("[ImportConfirm] actionUpdateUser3: success {}, failures {}",
                    log::ListHead(g.success), g.failures.size());
        Results(
            c, index, g, po::kActionUpdate,
            [&](const po::ImportUser& row) { c.NeedApplyImportUsers.push_back(row.UniqueID); },
            nullptr);
        return true;
      });
  for (const std::string& id : reactivated_here) c.NeedReactivateUsers.push_back(id);
}

void deactivateUser(importService& s, const Context& ctx, ImportConfirmContext& c) {
  const auto& log = s.logger();
  log->Infof("[ImportConfirm] deactivateUser: {}", c.NeedDeactivateUsers.size());
  if (c.options.ProfileMaster != 1 || c.options.WhenDeactivated != 1) return;
  PublishOnExit publish{c.importManager};
  if (c.NeedDeactivateUsers.empty()) {
    // Rows chosen here were not weighed by the selection: the safeguard
    // weighs them before any call.
    dao::ImportUserDao& store = *s.deps().import_user_dao;
    dao::ImportUserQuery q;
    q.Source = c.Source;
    q.Status = po::kImportUserPending;
    q.Action = po::kActionDeactivate;
    auto n = store.Count(q);
    if (!n) {
      FailRead(s, c, n.error());
      return;
    }
    if (*n == 0) return;
    auto verdict = s.checkSafeguardThreshold(ctx, c.Source, *n);
    if (!verdict) {
      c.Err = verdict.error();
      return;
    }
    if (!verdict->IsAllow) {
      log->Infof("safeguard block: {}", models::EncodeJSON(*verdict).value_or(""));
      c.Err = Error::New(
          fmt::format("CODE_DIRECTORY_U_IMPORT_SAFEGUARD_{}", FormatG(100 * verdict->Threshold)));
      return;
    }
    auto ids = IdsInPages(store, std::move(q), s.deps().staged_page);
    if (!ids) {
      FailRead(s, c, ids.error());
      return;
    }
    c.NeedDeactivateUsers = std::move(*ids);
  }
  StepPagesWithUsers(
      s, c, c.NeedDeactivateUsers, 0,
      [&](std::vector<po::ImportUser>& rows, const RowIndex& index,
          std::map<std::string, model::User>& users) {
        std::vector<std::string> send = FoundWorkers(rows, users);
        if (send.empty()) {
          log->Debugf("[ImportConfirm] deactivateUser deactiveUserIDs: [], {}",
                      log::ListHead(c.NeedDeactivateUsers));
          return true;
        }
        Gathered g = SendLifecycle(s, c, model::kLifeCycleDeactivate, send);
        Results(
            c, index, g, po::kActionDeactivate,
            [&](const po::ImportUser& row) { c.NeedApplyImportUsers.push_back(row.UniqueID); },
            [&](const po::ImportUser& row, const std::string& user_id) {
              // A call that failed as a whole (a time-out) is tried again by the
              // next run: the row stays pending with its action.
              if (g.whole.contains(user_id)) c.KeepDeactivateUsers.push_back(row.UniqueID);
            });
        return true;
      });
}

void updateUserPmInfo(importService& s, const Context&, ImportConfirmContext& c) {
  const auto& log = s.logger();
  log->Infof("[ImportConfirm] updateUserPmInfo: {}", c.NeedUpdatePMUserIDs.size());
  if (c.NeedUpdatePMUserIDs.empty()) return;
  PublishOnExit publish{c.importManager};
  // The platform users of the rows, 200 a call as the pages of rows fill
  // them: `send` sends the full batches (with `all` the rest too), and what
  // it sent leaves the list.
  std::vector<std::string> ids;
  auto send = [&](bool all) {
    size_t at = 0;
    while (ids.size() - at >= kProfileMasterBatch || (all && at < ids.size())) {
      if (auto stop = s.StopCheck(); !stop) {
        c.Err = stop.error();
        return false;
      }
      const size_t end = std::min(ids.size(), at + kProfileMasterBatch);
      model::UpdateUsersPMParams p;
      p.PmID = c.PmID;
      p.PmName = std::string(c.LdapImpl.GetName());
      p.ClearAll = false;
      p.UserIDs = std::vector<std::string>(ids.begin() + at, ids.begin() + end);
      if (auto st = s.Proxy().UpdateUsersProfileMaster(p); !st) {
        c.Err = st.error();
        return false;
      }
      at = end;
    }
    ids.erase(ids.begin(), ids.begin() + at);
    return true;
  };
  dao::ImportUserQuery q;
  q.Source = c.Source;
  auto read = ForEachRefPageOf(*s.deps().import_user_dao, std::move(q), c.NeedUpdatePMUserIDs,
                               s.deps().staged_page, [&](std::vector<dao::ImportUserRef>& refs) {
                                 for (auto& r : refs) {
                                   if (!r.MatchWorkerID.empty())
                                     ids.push_back(std::move(r.MatchWorkerID));
                                 }
                                 return send(false);
                               });
  if (!read) {
    FailRead(s, c, read.error());
    return;
  }
  if (!c.Err) send(true);
}

}  // namespace tavix::importer
