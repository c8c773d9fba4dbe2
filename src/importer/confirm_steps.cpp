// Steps 2, 3 and 8 of the confirm run: create users on the platform and bind
// them to their staged rows, bind staged rows to existing platform users, and
// mark staged rows ignored with the source's reason.
#include <fmt/format.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "data/dao/query.h"
#include "data/db/orm_db.h"
#include "frame/helper/checks.h"
#include "importer/confirm_context.h"
#include "importer/confirm_pages.h"
#include "importer/import_errors.h"
#include "importer/import_service_impl.h"
#include "importer/sync_job.h"
#include "lib/errors/errs.h"
#include "lib/log/list_head.h"
#include "lib/strings/key_index.h"
#include "lib/strings/text_map.h"

namespace tavix::importer {
namespace {

// Publishes the progress record on every way out of a step.
struct PublishOnExit {
  ImportManagerPtr m;
  ~PublishOnExit() { m->Record(std::nullopt); }
};

ConfirmResult StartResult(const po::ImportUser& row, po::ImportAction action) {
  ConfirmResult r;
  r.FirstName = row.FirstName.String();
  r.LastName = row.LastName.String();
  r.Email = row.Email.String();
  r.ImportUserID = row.UniqueID;
  r.Action = action;
  return r;
}

// The source's pending rows of those ids, a page at a time (newest first
// within a page).
Status PendingPages(importService& s, define::ImportUserSource source,
                    const strings::PackedList& ids, const RowPageFn& each) {
  dao::ImportUserQuery q;
  q.Source = source;
  q.Status = po::kImportUserPending;
  return ForEachRowPageOf(*s.deps().import_user_dao, std::move(q), ids, s.deps().staged_page, each);
}

// The source's pending rows of those ids (a page of them), newest first.
Result<std::vector<po::ImportUser>> PendingRows(importService& s, define::ImportUserSource source,
                                                const std::vector<std::string>& ids) {
  dao::ImportUserQuery q;
  q.Source = source;
  q.Status = po::kImportUserPending;
  q.IncludeIDs = ids;
  q.Order = dao::ImportUserOrder::kNewestFirst;
  q.WithoutSearchForms = true;
  auto page = s.deps().import_user_dao->GetByQuery(q);
  if (!page) return Fail(page.error());
  return std::move(page->rows);
}

// Each staged id once, where it first shows, with the platform user of its
// later pair: the places in `in` of its first pair and of its last, so that
// the pairs are not held a second time.
struct PairAt {
  size_t first;  // its staged id
  size_t last;   // its platform user
};
std::vector<PairAt> LastPairOfEach(const std::vector<models::BindImportUser>& in) {
  std::vector<PairAt> out;
  strings::KeyIndex at;  // staged id -> place in out
  auto key_of = [&](uint32_t k) -> std::string_view { return in[out[k].first].ImportUserID; };
  at.Reserve(in.size(), key_of);
  for (size_t i = 0; i < in.size(); ++i) {
    if (auto k = at.Find(in[i].ImportUserID, key_of)) {
      out[*k].last = i;
      continue;
    }
    out.push_back({i, i});
    at.Put(in[i].ImportUserID, static_cast<uint32_t>(out.size() - 1), false, key_of);
  }
  return out;
}

// A failure without the server's answer (the connection is gone, or none
// could be had) or from a server that is going away, as opposed to one
// statement the server refused.
bool DatabaseGone(const Error& err) {
  const std::string state = db::SqlState(err);
  return state.empty() || state.starts_with("08") || state.starts_with("57P");
}

std::string RowText(const po::ImportUser& row) {
  return fmt::format("{{UniqueID:{} ThirdPartyID:{} MatchWorkerID:{} Status:{} Action:{}}}",
                     row.UniqueID, row.ThirdPartyID, row.MatchWorkerID, row.Status, row.Action);
}

std::string UserText(const model::User& u) {
  return fmt::format("{{UserId:{} Status:{}}}", u.UserId, u.Status);
}

// The bindings of a step waiting for their statement: the row's result (by
// index) and the platform user it is bound to.
struct PendingBind {
  size_t result;
  std::string user_id;
  std::optional<ConfirmResult::PlatformUser> user;
};

// The (staged id, platform user id) pairs of the bindings.
std::vector<std::pair<std::string, std::string>> BindPairs(const ImportConfirmContext& c,
                                                           const std::vector<PendingBind>& binds) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(binds.size());
  for (const auto& b : binds)
    pairs.emplace_back(c.ConfirmResults[b.result].ImportUserID, b.user_id);
  return pairs;
}

// Bindings written on a thread of their own while the step goes on: Send
// writes a batch once the outcomes of the one before were taken, Take hands
// each binding of the batch under way with its outcome to `each`, Flush
// writes the batch and takes its outcomes at once.
class BindWriter {
 public:
  using Each = std::function<void(const PendingBind&, const Status&)>;
  BindWriter(importService& s, const Context& ctx, const ImportConfirmContext& c, Each each)
      : store_(*s.deps().import_user_dao), ctx_(ctx), c_(c), each_(std::move(each)) {}

  void Take() {
    if (!writing_.valid()) return;
    std::vector<Status> bound = writing_.get();
    std::vector<PendingBind> sent = std::move(sent_);
    sent_.clear();
    for (size_t i = 0; i < sent.size(); ++i) each_(sent[i], bound[i]);
  }

  void Send(std::vector<PendingBind>& binds) {
    Take();
    if (binds.empty()) return;
    auto pairs = BindPairs(c_, binds);
    sent_ = std::move(binds);
    binds.clear();
    writing_ = std::async(std::launch::async, [this, pairs = std::move(pairs)] {
      return store_.BindWorkers(ctx_, pairs);
    });
  }

  void Flush(std::vector<PendingBind>& binds) {
    Send(binds);
    Take();
  }

 private:
  dao::ImportUserDao& store_;
  const Context& ctx_;
  const ImportConfirmContext& c_;
  Each each_;
  std::vector<PendingBind> sent_;
  std::future<std::vector<Status>> writing_;
};

}  // namespace

void actionNewUsers(importService& s, const Context& ctx, ImportConfirmContext& c) {
  const auto& log = s.logger();
  if (log->Enabled(log::Level::kDebug)) {
    log->Debugf("[ImportConfirm] actionNewUsers: {}", log::ListHead(c.NewUsers));
  }
  if (c.NewUsers.empty()) return;
  PublishOnExit publish{c.importManager};

  // A user of a directory under a profile master is created as the
  // directory kind's source.
  const std::string source_key(c.PmID.empty() ? define::GetSourceKey(c.Source)
                                              : define::GetSourceKey(c.LdapImpl.GetSource()));
  auto fail = [&](size_t at, std::string_view code) {
    c.ConfirmResults.Edit(at, [&](ConfirmResult& r) { r.Msg = std::string(code); });
    CountOutcome(c, at, false);
  };
  // The addresses of the users created in this run, lower-cased: the
  // platform tells addresses apart by case, matching does not, so a second
  // user of one address would later be matched to the first one's user.
  std::unordered_set<std::string> mails;

  std::vector<PendingBind> binds;
  // The first binding that failed because the database went away; the run
  // ends with it once the users already created are accounted for, and
  // creates nobody more.
  std::optional<Error> unbound;
  // A batch of bindings is written while the next batch's users are
  // created; its outcomes are taken before the next batch is written, and
  // before the step ends.
  BindWriter writer(s, ctx, c, [&](const PendingBind& b, const Status& bound) {
    const size_t at = b.result;
    ConfirmResult r = c.ConfirmResults[at];
    r.UserID = b.user_id;
    r.QrvUser = b.user;
    if (!bound) r.Msg = std::string(kCodeDb);
    c.ConfirmResults.Set(at, r);
    if (!bound) {
      // Created but unbound: the platform user exists and its row stays
      // pending, so the next fetch matches it by its e-mail and the next
      // run binds it. It is created, and failed: its import is not done.
      log->Warnf("[ImportConfirm] actionNewUsers bind: {}", bound.error());
      c.importManager->UpdateMeta([](models::ImportTaskMeta& m) { ++m.New; });
      CountOutcome(c, at, false);
      if (!unbound && DatabaseGone(bound.error())) unbound = bound.error();
      return;
    }
    c.NeedUpdatePMUserIDs.push_back(r.ImportUserID);
    c.NeedBindUserIDs.push_back(r.ImportUserID);
    CountOutcome(c, at, true);
    c.NeedApplyImportUsers.push_back(r.ImportUserID);
  });

  // One creation at a time, in row order, a page of rows read at a time.
  auto create = [&](const po::ImportUser& row) {
    // The users created so far are still bound below.
    if (auto stop = s.StopCheck(); !stop) {
      c.Err = stop.error();
      return false;
    }
    if (unbound) return false;
    const size_t at = c.ConfirmResults.size();
    const ConfirmResult r = StartResult(row, po::kActionNew);
    c.ConfirmResults.push_back(r);
    if (r.FirstName.empty() && r.LastName.empty()) {
      fail(at, kCodeNameEmpty);
      return true;
    }
    if (!helper::CheckEmail(r.Email)) {
      fail(at, kCodeEmailInvalid);
      return true;
    }
    std::string mail = EmailKey(r.Email);
    if (mails.contains(mail)) {
      log->Warnf("[ImportConfirm] actionNewUsers e-mail taken in this run: {}", r.ImportUserID);
      fail(at, kCodeEmailUsed);
      return true;
    }
    model::AddUserParams add;
    add.FirstName = r.FirstName;
    add.LastName = r.LastName;
    add.UserEmail = r.Email;
    add.Source = source_key;
    if (!c.PmID.empty()) add.PmID = c.PmID;
    std::vector<std::string> groups = row.GroupIDs.value_or(std::vector<std::string>{});
    if (!c.TargetGroupID.empty()) groups.push_back(c.TargetGroupID);
    if (!groups.empty()) {
      add.RGP.emplace();
      add.RGP->GroupIds = std::move(groups);
    }
    auto user = s.Proxy().AddUser(c.Actor, add);
    if (!user || !*user) {
      log->Warnf("[ImportConfirm] actionNewUsers AddUser: {}",
                 user ? std::string("no user answered") : user.error().Text());
      fail(at, kCodeAddUserFailed);
      return true;
    }
    mails.insert(std::move(mail));
    binds.push_back(
        {at, (*user)->UserId, ConfirmResult::PlatformUser{(*user)->UserId, (*user)->Name}});
    if (binds.size() >= kStoreBatch) writer.Send(binds);
    return true;
  };
  auto read = PendingPages(s, c.Source, c.NewUsers, [&](std::vector<po::ImportUser>& rows) {
    for (const po::ImportUser& row : rows) {
      if (!create(row)) return false;
    }
    return true;
  });
  writer.Flush(binds);
  if (!read && !c.Err) c.Err = errs::NewError(kCodeDb, read.error());
  if (unbound && !c.Err) c.Err = errs::NewError(kCodeDb, *unbound);
}

void actionMergeUser(importService& s, const Context& ctx, ImportConfirmContext& c) {
  const auto& log = s.logger();
  if (log->Enabled(log::Level::kDebug)) {
    std::vector<std::string> pairs;
    for (const auto& b : c.BindUsers)
      pairs.push_back(fmt::format("{{{} {}}}", b.ImportUserID, b.UserID));
    log->Debugf("[ImportConfirm] actionMergeUser: {}", log::ListHead(pairs));
  }
  if (c.BindUsers.empty()) return;
  PublishOnExit publish{c.importManager};

  const std::vector<PairAt> pairs = LastPairOfEach(c.BindUsers);
  auto staged_of = [&](size_t k) -> const std::string& {
    return c.BindUsers[pairs[k].first].ImportUserID;
  };
  auto user_of = [&](size_t k) -> const std::string& { return c.BindUsers[pairs[k].last].UserID; };
  log->Infof("[ImportConfirm] actionMergeUser bindUserM: {}", pairs.size());

  const bool may_reactivate =
      c.options.ProfileMaster == 1 && c.options.ReactivateDeactivatedUser == 1;
  // Platform user id -> the result of the staged row bound to it in this step.
  strings::TextMap<size_t> claims;
  std::set<std::string> queued;  // targets of the bindings not yet written
  std::vector<PendingBind> binds;
  auto fail = [&](size_t at, std::string_view code) {
    c.ConfirmResults.Edit(at, [&](ConfirmResult& r) { r.Msg = std::string(code); });
    CountOutcome(c, at, false);
  };
  // A batch of bindings is written while the next pages are read; a row
  // whose target is in a batch not taken yet waits for its outcome.
  BindWriter writer(s, ctx, c, [&](const PendingBind& b, const Status& written) {
    queued.erase(b.user_id);
    if (!written) {
      log->Warnf("[ImportConfirm] actionMergeUser bind: {}", written.error());
      fail(b.result, kCodeDirectoryError);
      return;
    }
    ConfirmResult r = c.ConfirmResults[b.result];
    r.UserID = b.user_id;
    c.ConfirmResults.Set(b.result, r);
    c.UpdateUsers.push_back(r.ImportUserID);
    c.NeedBindUserIDs.push_back(r.ImportUserID);
    c.NeedUpdatePMUserIDs.push_back(r.ImportUserID);
    c.NeedApplyImportUsers.push_back(r.ImportUserID);
    *claims.Emplace(b.user_id, b.result).first = b.result;
    CountOutcome(c, b.result, true);
  });
  // A page of pairs at a time: their platform users, their staged rows and
  // the rows bound to their targets beyond a plain proposal are each read
  // in one call; rows bound earlier in this step are caught by the claims
  // (and the targets queued), so a page may be read while the one before is
  // handled and its bindings written.
  const size_t page = std::max<size_t>(1, s.deps().staged_page);
  struct MergePage {
    gateway::Maybe<model::UserList> listed;
    Result<std::vector<po::ImportUser>> rows;
    std::optional<Result<std::map<std::string, std::string>>> bound;
    std::vector<std::string> targets;  // of the rows, in row order
  };
  auto read_page = [&](size_t from) {
    const size_t to = std::min(pairs.size(), from + page);
    std::map<std::string, std::string> pair_of;  // staged id -> platform user id
    std::vector<std::string> user_ids;
    std::vector<std::string> staged_ids;
    for (size_t k = from; k < to; ++k) {
      pair_of[staged_of(k)] = user_of(k);
      user_ids.push_back(user_of(k));
      staged_ids.push_back(staged_of(k));
    }
    // The staged rows and their targets' bindings are read while the
    // platform answers.
    std::vector<std::string> targets;
    auto stored = std::async(std::launch::async, [&] {
      auto rows = PendingRows(s, c.Source, staged_ids);
      std::optional<Result<std::map<std::string, std::string>>> bound;
      if (!rows) return std::make_pair(std::move(rows), std::move(bound));
      for (const auto& row : *rows) {
        const std::string& pair = pair_of[row.UniqueID];
        targets.push_back(pair.empty() ? row.MatchWorkerID : pair);
      }
      bound = s.deps().import_user_dao->CheckUsersAreBound(ctx, c.Source, targets);
      return std::make_pair(std::move(rows), std::move(bound));
    });
    auto listed = s.Proxy().ListUserByIDs(user_ids);
    auto [rows, checked] = stored.get();
    return MergePage{std::move(listed), std::move(rows), std::move(checked), std::move(targets)};
  };
  std::future<MergePage> ahead;
  if (!pairs.empty()) ahead = std::async(std::launch::async, read_page, 0);
  for (size_t from = 0; from < pairs.size() && !c.Err; from += page) {
    MergePage read = ahead.get();
    if (from + page < pairs.size()) ahead = std::async(std::launch::async, read_page, from + page);
    auto& [listed, rows, checked, targets] = read;
    if (!listed) {
      c.Err = listed.error();
      break;
    }
    std::map<std::string, model::User> users;
    if (*listed && (*listed)->Users) {
      for (auto& u : *(*listed)->Users) users.emplace(u.UserId, std::move(u));
    }
    if (!rows) {
      c.Err = errs::NewError(kCodeDb, rows.error());
      break;
    }
    auto& bound = *checked;
    if (!bound) log->Warnf("[ImportConfirm] CheckUserIsBind: {}", bound.error());

    for (size_t k = 0; k < rows->size(); ++k) {
      // The bindings decided so far are still written below; the rows after
      // stay pending for the next run.
      if (auto stop = s.StopCheck(); !stop) {
        c.Err = stop.error();
        break;
      }
      const po::ImportUser& row = (*rows)[k];
      const std::string& target = targets[k];
      const size_t at = c.ConfirmResults.size();
      c.ConfirmResults.push_back(StartResult(row, po::kActionMerge));
      // Whether an earlier row took the target is known once its binding is written.
      if (queued.contains(target)) writer.Flush(binds);
      if (const size_t* claim = claims.Find(target);
          claim != nullptr && c.ConfirmResults.IdKey(*claim) != strings::Packed(row.UniqueID)) {
        log->Warnf("[ImportConfirm] actionMergeUser already bind: {}", RowText(row));
        fail(at, kCodeMergeSameNameUser);
        continue;
      }
      if (!bound) {
        log->Warnf("[ImportConfirm] CheckUserIsBind: {}", bound.error());
        fail(at, kCodeDirectoryError);
        continue;
      }
      if (auto it = bound->find(target); it != bound->end() && it->second != row.UniqueID) {
        log->Warnf("[ImportConfirm] actionMergeUser already bind: {}", RowText(row));
        fail(at, kCodeMergeDuplicateUser);
        continue;
      }
      auto user = users.find(target);
      if (user == users.end()) {
        log->Warnf("[ImportConfirm] actionMergeUser user: {}", RowText(row));
        fail(at, kCodeMergeUserNotFound);
        continue;
      }
      c.ConfirmResults.Edit(at, [&](ConfirmResult& r) {
        r.QrvUser = ConfirmResult::PlatformUser{user->second.UserId, user->second.Name};
      });
      if (user->second.Status == "DEACTIVATED") {
        if (!may_reactivate) {
          log->Warnf("[ImportConfirm] actionMergeUser user: {}", UserText(user->second));
          fail(at, kCodeMergeUserDeactivated);
          continue;
        }
        c.NeedReactivateUsers.push_back(row.UniqueID);
      }
      binds.push_back({at, target, std::nullopt});
      queued.insert(target);
      if (binds.size() >= kStoreBatch) writer.Send(binds);
    }
  }
  writer.Flush(binds);
}

void actionIgnoreUser(importService& s, const Context& ctx, ImportConfirmContext& c) {
  const auto& log = s.logger();
  log->Infof("[ImportConfirm] actionIgnoreUser: {}", c.IgnoreUsers.size());
  if (c.IgnoreUsers.empty()) return;
  PublishOnExit publish{c.importManager};

  // The rows' results are taken before they are marked: a marked row is no
  // longer pending.
  std::vector<ConfirmResult> results;
  auto read = PendingPages(s, c.Source, c.IgnoreUsers, [&](std::vector<po::ImportUser>& rows) {
    for (const po::ImportUser& row : rows) {
      ConfirmResult r = StartResult(row, po::kActionIgnore);
      nlohmann::json attr = row.GetAttribute();
      if (r.FirstName.empty() && r.LastName.empty()) {
        if (auto it = attr.find("display_name"); it != attr.end() && it->is_string()) {
          r.FirstName = it->get<std::string>();
        }
      }
      if (auto it = attr.find("status"); it != attr.end() && it->is_number()) {
        double v = it->get<double>();
        if (v == static_cast<double>(static_cast<int64_t>(v))) {
          r.Msg = std::string(IgnoreReason(static_cast<int64_t>(v)));
        }
      }
      results.push_back(std::move(r));
    }
    return true;
  });
  // Rows that could not be read are not marked: the run ends, and names
  // them failed.
  if (!read) {
    log->Warnf("[ImportConfirm] actionIgnoreUser GetByQuery failed: {}", read.error());
    c.Err = errs::NewError(kCodeDb, read.error());
    return;
  }
  // Only the run's source: an id of another source's row is left alone.
  if (auto st = s.deps().import_user_dao->UpdateSourceStatusByIDs(
          ctx, c.Source, c.IgnoreUsers.ToVector(), po::kImportUserIgnored);
      !st) {
    c.Err = st.error();
    return;
  }
  for (ConfirmResult& r : results) {
    c.ConfirmResults.push_back(std::move(r));
    CountOutcome(c, c.ConfirmResults.size() - 1, true);
  }
}

}  // namespace tavix::importer
