// Step 9 of the confirm run, the completion: applied, removed and bound rows,
// the log lines with their events, the closed record, the user count, the
// platform's signals and the result record.
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <unordered_map>

#include "data/dao/import_record_dao.h"
#include "data/dao/query.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/systemlog/system_log.h"
#include "importer/confirm_context.h"
#include "importer/import_errors.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"

namespace tavix::importer {
namespace {

// Store statements in flight at once (of the pool's 5 connections).
constexpr size_t kStoreInFlight = 4;
// Events published at once.
constexpr size_t kEventsInFlight = 8;

// Whether the service is stopping; then the run ends with that failure.
bool Stopped(importService& s, ImportConfirmContext& c) {
  auto stop = s.StopCheck();
  if (!stop) c.Err = stop.error();
  return !stop;
}

// `write` over the ids in batches of 200, sent in order, up to
// kStoreInFlight at once: each batch commits on its own, and commits that
// meet share the database's flush. False when the run ends: at the first
// failure (the database's; the batches under way still end), or when the
// service is stopping before a batch (the rows not written yet stay as they
// are for the next run).
bool InBatches(importService& s, ImportConfirmContext& c, const strings::PackedList& ids,
               const std::function<Status(const std::vector<std::string>&)>& write) {
  std::deque<std::future<Status>> going;
  std::optional<Error> failed;
  auto settle = [&] {
    Status st = going.front().get();
    going.pop_front();
    if (!st && !failed) failed = st.error();
  };
  bool stopped = false;
  for (size_t at = 0; at < ids.size(); at += kStoreBatch) {
    if (going.size() >= kStoreInFlight) {
      settle();
      if (failed) break;
    }
    if ((stopped = Stopped(s, c))) break;
    std::vector<std::string> batch = ids.Slice(at, std::min(ids.size(), at + kStoreBatch));
    going.push_back(std::async(std::launch::async,
                               [&write, batch = std::move(batch)] { return write(batch); }));
  }
  while (!going.empty()) settle();
  if (stopped) return false;
  if (failed) {
    c.Err = errs::NewError(kCodeDb, *failed);
    return false;
  }
  return true;
}

struct LogNames {
  const std::string& first;
  const std::string& last;
  const std::string& email;
};

// A line of the run's import log.
po::ImportLog LogLine(const ImportConfirmContext& c, const std::string& user_id,
                      const std::string& import_user_id, po::ImportAction action,
                      const LogNames& names, const std::string& msg) {
  po::ImportLog l;
  l.Source = c.Source;
  l.RecordID = c.Record.UniqueID;
  l.Trigger = c.ImportTrigger;
  l.UserID = user_id;
  l.ImportUserID = import_user_id;
  l.Action = action;
  l.FirstName = db::CipherText(names.first);
  l.LastName = db::CipherText(names.last);
  l.Email = db::CipherText(names.email);
  l.Msg = db::CipherText(msg);
  return l;
}

model::Entity Named(std::string type, std::string name) {
  model::Entity e;
  e.Type = std::move(type);
  e.DisplayName = std::move(name);
  return e;
}

void PublishEvent(importService& s, const ImportConfirmContext& c, const ConfirmResult& r) {
  std::string_view type;
  if (r.Action == po::kActionNew && r.Msg.empty()) {
    type = systemlog::kEventConfirmNew;
  } else if (r.Action == po::kActionMerge) {
    type = r.Msg.empty() ? systemlog::kEventConfirmMerge : systemlog::kEventConfirmMergeFailed;
  } else {
    return;
  }
  if (!s.deps().system_log) return;
  const std::string full = r.FirstName + " " + r.LastName;
  model::Entity user;
  user.Type = "user";
  if (r.QrvUser) {
    user.ID = r.QrvUser->UserId;
    user.DisplayName = r.QrvUser->Name;
  } else {
    user.ID = r.UserID;
    user.DisplayName = full;
  }
  auto b = s.deps().system_log->ToBuilder();
  b.Tag("directory").EventType(std::string(type)).Actor(Named("service", "Directory"));
  b.Target(Named("ldap", std::string(c.LdapImpl.GetSingleName())));
  if (r.Action == po::kActionMerge) b.Target(Named("third_user", full));
  b.Target(user).EventResultByError(std::nullopt).Post();
}

// Publishes the events of those results, up to kEventsInFlight calls at
// once (each event stands alone; the platform's answers take most of a
// call's time). Counts each result handled. False when the service began
// stopping: the run then ends with that, once the calls under way ended.
bool PublishEvents(importService& s, ImportConfirmContext& c, const ConfirmResultList& results,
                   const std::vector<size_t>& which, int64_t& count) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> handled{0};
  std::atomic<bool> stopped{false};
  auto publish = [&] {
    for (size_t k; (k = next.fetch_add(1)) < which.size();) {
      if (stopped.load() || !s.StopCheck()) {
        stopped = true;
        return;
      }
      PublishEvent(s, c, results[which[k]]);
      handled.fetch_add(1);
    }
  };
  std::vector<std::future<void>> others;
  for (size_t n = 1; n < std::min(kEventsInFlight, which.size()); ++n) {
    others.push_back(std::async(std::launch::async, publish));
  }
  publish();
  for (auto& f : others) f.get();
  count += handled.load();
  return !(stopped.load() && Stopped(s, c));
}

// The code of the run's first failed user: a step's result, else a user the
// fetch could not stage, else the completion's shortfall.
std::string FirstFailure(const ImportConfirmContext& c) {
  for (const ConfirmResult r : c.ConfirmResults) {
    if (r.Failed && !r.Msg.empty()) return r.Msg;
  }
  for (const models::ImportResultUser& f : c.FetchFailures) {
    if (!f.FailMsg.empty()) return f.FailMsg;
  }
  return std::string(kCodeDirectoryError);
}

// The run's import log: one line per staged user, its first result with
// the last message of all its results (written into the first), then one for
// each user the handing fetch could not stage, with its reason. Results
// added later (users the run did not reach) add lines at the end only.
struct RunLines {
  std::vector<size_t> reps;  // the first result of each user

  size_t size(const ImportConfirmContext& c) const { return reps.size() + c.FetchFailures.size(); }
  po::ImportLog At(const ImportConfirmContext& c, size_t k) const {
    if (k < reps.size()) {
      const ConfirmResult r = c.ConfirmResults[reps[k]];
      return LogLine(c, r.UserID, r.ImportUserID, r.Action, {r.FirstName, r.LastName, r.Email},
                     r.Msg);
    }
    const models::ImportResultUser& f = c.FetchFailures[k - reps.size()];
    return LogLine(c, f.UserID, f.ImportUserID, f.Action, {f.FirstName, f.LastName, f.Email},
                   f.FailMsg);
  }
};

RunLines LinesOf(ImportConfirmContext& c) {
  RunLines out;
  std::unordered_map<std::string_view, size_t> rep_of;  // by packed staged id
  std::unordered_map<size_t, std::string> last_msg;     // of the first results
  rep_of.reserve(c.ConfirmResults.size());
  for (size_t i = 0; i < c.ConfirmResults.size(); ++i) {
    auto [it, fresh] = rep_of.try_emplace(c.ConfirmResults.IdKey(i), i);
    if (fresh) {
      out.reps.push_back(i);
    } else if (ConfirmResult r = c.ConfirmResults[i]; !r.Msg.empty()) {
      last_msg[it->second] = std::move(r.Msg);
    }
  }
  rep_of.clear();  // its keys are the results' own bytes
  for (auto& [at, msg] : last_msg) {
    c.ConfirmResults.Edit(at, [&](ConfirmResult& r) { r.Msg = std::move(msg); });
  }
  return out;
}

// Writes the run's log lines from the first not written yet, a statement at
// a time. With `events` each statement is followed by its users' events (a
// platform call each), so that a stop ends the writing between two calls,
// and the next statement is built and written while the events of the one
// before go; only the lines of those two statements are held. Without them
// the writing ends at a statement none of whose lines could be written (the
// database is away). `count` grows by the events published. False when the
// run ends (the service is stopping); the lines of a statement under way
// are written all the same and counted as written.
bool WriteLines(importService& s, const Context& ctx, ImportConfirmContext& c, bool events,
                int64_t& count) {
  const auto& log = s.logger();
  const RunLines lines = LinesOf(c);
  const size_t total = lines.size(c);
  const size_t per = dao::ImportLogDao::kLogBatch;
  auto write_from = [&](size_t from) {
    std::vector<po::ImportLog> chunk;
    chunk.reserve(std::min(per, total - from));
    for (size_t k = from; k < std::min(total, from + per); ++k) chunk.push_back(lines.At(c, k));
    return std::async(std::launch::async,
                      [&logs = *s.deps().import_log_dao, &ctx, chunk = std::move(chunk)]() mutable {
                        return logs.InsertMany(ctx, chunk);
                      });
  };
  auto go_on = [&] { return !events || !Stopped(s, c); };
  std::future<std::vector<Status>> next;
  size_t from = c.LinesWritten;
  if (from < total && go_on()) next = write_from(from);
  for (; from < total; from += per) {
    if (!next.valid()) return false;  // stopped before the statement
    auto written = next.get();
    c.LinesWritten = from + written.size();
    if (from + per < total && go_on()) next = write_from(from + per);
    std::vector<size_t> users;  // the results whose lines were written
    bool any = false;
    for (size_t k = 0; k < written.size(); ++k) {
      const size_t i = from + k;
      if (!written[k]) {
        log->Warnf("[ImportConfirm] doneImportUser insert log: {}", written[k].error());
        continue;
      }
      any = true;
      if (i < lines.reps.size()) users.push_back(lines.reps[i]);
    }
    if (!events) {
      if (!any) {
        if (next.valid()) c.LinesWritten += next.get().size();
        return true;
      }
      continue;
    }
    if (!PublishEvents(s, c, c.ConfirmResults, users, count)) {
      if (next.valid()) c.LinesWritten += next.get().size();
      return false;
    }
  }
  return true;
}

}  // namespace

void doneImportUser(importService& s, const Context& ctx, ImportConfirmContext& c) {
  const auto& log = s.logger();
  auto& store = *s.deps().import_user_dao;
  log->Infof("[ImportConfirm] doneImportUser: {}", c.NeedApplyImportUsers.size());
  struct SaveOnExit {
    ImportConfirmContext& c;
    ~SaveOnExit() { c.importManager->SaveImportResult(c.Record); }
  } save{c};

  // The completion's failures are the database's.
  auto fail = [&](Status st) {
    if (st) return false;
    c.Err = errs::NewError(kCodeDb, st.error());
    return true;
  };
  // Applied, and bound as well once the run bound any row: each row written
  // once (a row merged in one step and updated in another is listed twice;
  // a deleted row below is no longer seen, bound or not).
  const bool bound = !c.NeedBindUserIDs.empty();
  if (!InBatches(s, c, c.NeedApplyImportUsers.Unique(), [&](const auto& ids) {
        return bound ? store.UpdateStatusAndMatchByIDs(ctx, ids, po::kImportUserApplied,
                                                       po::kMatchBound)
                     : store.UpdateStatusByIDs(ctx, ids, po::kImportUserApplied);
      })) {
    return;
  }
  // Rows whose deactivation call failed as a whole stay for the next run.
  std::set<std::string> keep(c.KeepDeactivateUsers.begin(), c.KeepDeactivateUsers.end());
  strings::PackedList gone;
  for (const std::string id : c.NeedDeactivateUsers) {
    if (!keep.contains(id)) gone.push_back(id);
  }
  if (!InBatches(s, c, gone, [&](const auto& ids) { return store.BulkDelete(ctx, ids); })) return;

  models::ImportTaskMeta meta = c.importManager->Meta();
  if (meta.Progress < meta.Total) {
    c.importManager->Append(false, meta.Total - meta.Progress, po::kActionNew);
  }

  int64_t count = 0;
  if (!WriteLines(s, ctx, c, true, count)) return;

  c.Record.Step = define::ImportStep::kDone;
  c.Record.Status = po::kImportRecordDone;
  if (count > 0) c.Record.OverImportNum = count;
  // The record says what happened: the counts of what each step did, how
  // many users failed (those the fetch could not stage among them), and a
  // run in which every user it was asked to handle failed failed itself.
  CountRecord(c);
  meta = c.importManager->Meta();
  std::optional<std::string> all_failed;
  c.Record.ErrorMsg.clear();  // what a refused run before it said
  if (meta.Failed > 0) {
    c.Record.ErrorMsg =
        fmt::format("{} users could not be imported: see the import log", meta.Failed);
    const auto fetch_failed = static_cast<int64_t>(c.FetchFailures.size());
    if (meta.Success == 0 && meta.Failed > fetch_failed) {
      all_failed = FirstFailure(c);
      c.Record.Status = po::kImportRecordFailed;
      c.Record.ErrorMsg = *all_failed;
    }
  }
  if (fail(s.deps().import_record_dao->Finish(ctx, c.Record))) return;

  dao::ImportUserQuery q;
  q.Source = c.Source;
  auto staged = store.Count(q);
  if (!staged) {
    c.Err = staged.error();
    return;
  }
  if (auto st = s.deps().cfg->SetInt(cfgs::kSyncUserCount, static_cast<int>(*staged)); !st) {
    log->Warnf("[ImportConfirm] doneImportUser sync.user.count: {}", st.error());
  }
  (void)s.Proxy().SystemIdpUpdated(ctx);
  (void)s.sync_done().SyncDone(ctx);
  meta = c.importManager->Meta();
  s.Proxy().UserUpdateImportStats(
      Context::Background(),
      model::DirectoryImportStats{
          .Failed = meta.Failed, .Success = meta.Success, .Total = meta.Total});
  if (all_failed) c.Err = Error::New(*all_failed);
}

void closeFailedRun(importService& s, const Context& ctx, ImportConfirmContext& c,
                    std::string_view code) {
  FailUnhandled(c, code);
  int64_t events = 0;
  (void)WriteLines(s, ctx, c, false, events);
  CountRecord(c);
  const RunTally::Counts& n = c.Tally.counts();
  c.Record.OverImportNum = n.created + n.merged + n.updated;
  c.importManager->SaveImportResult(c.Record);
}

}  // namespace tavix::importer
