// The directory user data source of imports and the administrator's user search.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "data/db/upper_case.h"
#include "directory/directory_import_service_impl.h"
#include "directory/list_page.h"
#include "directory/previous_user_id.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"

namespace tavix::directory {
namespace {

// Reads directory users and turns them into import records, as one whole list or as a stream of
// pages. For Entra ID, refreshCache reads the whole list into cachedUsers_, Count keeps it as the
// task's snapshot and FetchByPage cuts pages from it. For the other kinds a task's Count streams
// the directory and stores only its group rules; page 0 then starts a RecordCursor, and the later
// pages must be asked for in order. cacheMu_ guards the shared list, the snapshots and the
// cursors, and is not held while the directory is read. The administrator's search goes past all
// three.
constexpr std::string_view kImportTypeRule = "rule_import";
constexpr std::string_view kCursorPager = "cursor";
// How long a task's list is kept after its last read.
constexpr auto kSnapshotIdle = std::chrono::seconds(600);

template <typename T>
std::string JsonText(const T& record) {
  auto json = models::EncodeJSON(record);
  return json ? *json : std::string();
}
std::string JsonText(const std::vector<model::ImportUserDTO>& users) {
  std::string out = "[";
  for (const auto& u : users) out += (out.size() > 1 ? "," : "") + JsonText(u);
  return out + "]";
}

// Which users the query's included and excluded ids select.
class QuerySelection {
 public:
  // An absent or empty include list leaves in_ unset, which means no restriction rather than
  // nobody. Exclusion wins over inclusion: including a and b while excluding b keeps only a.
  explicit QuerySelection(const model::ImportDataSourceQuery& q) {
    if (q.IncludeIDs && !q.IncludeIDs->empty()) {
      in_.emplace(q.IncludeIDs->begin(), q.IncludeIDs->end());
    }
    if (q.ExcludeIDs) out_.insert(q.ExcludeIDs->begin(), q.ExcludeIDs->end());
  }
  bool All() const { return !in_ && out_.empty(); }
  bool Keeps(const model::ImportUserDTO& u) const {
    return (!in_ || in_->contains(u.ID)) && !out_.contains(u.ID);
  }
  // Drops the users the query does not select, keeping the order.
  void Narrow(std::vector<model::ImportUserDTO>& users) const {
    if (!All()) std::erase_if(users, [&](const model::ImportUserDTO& u) { return !Keeps(u); });
  }

 private:
  std::optional<std::unordered_set<std::string>> in_;
  std::unordered_set<std::string> out_;
};

// The users the query selects, in cache order; the cache itself when it
// selects all.
UserList Select(const UserList& users, const model::ImportDataSourceQuery& q) {
  const QuerySelection selection(q);
  if (!users || selection.All()) return users;
  auto kept = std::make_shared<std::vector<model::ImportUserDTO>>();
  for (const auto& u : *users) {
    if (selection.Keeps(u)) kept->push_back(u);
  }
  return kept;
}

// The records of the LDAP kinds' reads as they come, a page at a time.
using RecordSink = RecordCursor::Sink;

// Pages of a task's read that wait for the task, beside the one being read.
constexpr size_t kCursorPagesAhead = 3;

}  // namespace

// Works in 128 bits so that page number times page size cannot overflow. With 10 users and size 4,
// page 1 is users 4 to 7, and page 2 starts at 8, ends at 10 and is the last. A page past the end
// is empty and last.
SourcePage CutSourcePage(const std::vector<model::ImportUserDTO>& users, int64_t page_num,
                         int64_t page_size) {
  const auto n = static_cast<__int128>(users.size());
  if (n == 0) return {{}, true};
  __int128 offset = static_cast<__int128>(page_num) * page_size;
  // A negative page counts back from the end: with 10 users and size 4, page -1 starts at -4 + 10
  // = 6. Page -3 would start at -2 and is moved up to 0.
  if (offset < 0) offset += n;
  if (offset < 0) offset = 0;
  if (offset >= n) return {{}, true};
  // Through uint64_t a negative page size becomes a huge count, so the page runs to the end of the
  // list: size -1 with page 0 gives every user as the last page.
  const auto want = static_cast<__int128>(static_cast<uint64_t>(page_size));
  const __int128 end = std::min(n, offset + want);
  return {std::vector<model::ImportUserDTO>(users.begin() + static_cast<int64_t>(offset),
                                            users.begin() + static_cast<int64_t>(end)),
          end == n};
}

model::FetchEntriesReq directoryImportService::sourceRequest(const model::ImportDataSourceQuery& q,
                                                             bool refresh) const {
  model::FetchEntriesReq req;
  req.ImportByRule = q.ImportType == kImportTypeRule;
  req.Refresh = refresh;
  req.Source = q.Source;
  req.SetTopGroup = q.Options && q.Options->SetTopGroup == 1;
  return req;
}

model::FetchEntriesReq directoryImportService::taskRequest(const model::ImportDataSourceQuery& q,
                                                           std::string_view kind) const {
  auto req = sourceRequest(q, true);
  req.AllGroup = kind == define::kLdapImplGoogleLdap;
  return req;
}

Result<int64_t> directoryImportService::Count(const Context& ctx,
                                              const model::ImportDataSourceQuery& q) {
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("Count entries, query: {}", JsonText(q));
  if (!q.TaskID.empty()) {
    auto base = directoryService_->GetLdapBaseConfig(ctx);
    if (!base) return Fail(base.error());
    // A task of an LDAP kind reads its pages from the directory again, a page
    // at a time, so its count keeps nothing but the number.
    if (base->LdapImpl != define::kLdapImplEntraID) return countTask(ctx, q, base->LdapImpl);
  }
  auto users = refreshCache(ctx, sourceRequest(q, true));
  if (!users) return Fail(users.error());
  markImported();
  auto selected = Select(*users, q);
  if (q.ImportType == kImportTypeRule && l_->Enabled(log::Level::kDebug)) {
    std::vector<model::ImportUserDTO> top(
        selected->begin(), selected->begin() + std::min<size_t>(selected->size(), 5));
    l_->Debugf("Fetch entries, top10 users: {}", JsonText(top));
  }
  l_->Infof("Count entries, count: {}", selected->size());
  // The whole list is kept, not the selection: FetchByPage applies its own query to it, and
  // dropSnapshot compares this very pointer with cachedUsers_ to tell whether the shared list can
  // go too.
  if (!q.TaskID.empty()) keepSnapshot(q.TaskID, *users);
  return static_cast<int64_t>(selected->size());
}

// Counts without holding the directory: each page is narrowed to the selection, its size is added,
// and the records go. The rules are stored only once the read has succeeded, so after a failed
// count page 0 has to list them itself.
Result<int64_t> directoryImportService::countTask(const Context& ctx,
                                                  const model::ImportDataSourceQuery& q,
                                                  std::string_view kind) {
  // A new count starts the task's reading over.
  dropCursor(q.TaskID);
  const QuerySelection selection(q);
  const bool log_top = q.ImportType == kImportTypeRule && l_->Enabled(log::Level::kDebug);
  std::vector<model::ImportUserDTO> top;
  int64_t count = 0;
  auto req = taskRequest(q, kind);
  auto rules = ldapRules(ctx, req);
  if (!rules) return Fail(rules.error());
  // Shared and immutable, because the cursor's reader thread may still be using the rules after
  // the task's slot has been replaced or erased.
  auto kept = std::make_shared<const LdapRules>(std::move(*rules));
  auto read =
      streamLdapUsers(ctx, std::move(req), *kept, [&](std::vector<model::ImportUserDTO>& page) {
        selection.Narrow(page);
        count += static_cast<int64_t>(page.size());
        // Moving users out of the page is fine here, as its size has already been counted and
        // nothing reads the page after this sink.
        for (auto& u : page) {
          if (!log_top || top.size() >= 5) break;
          top.push_back(std::move(u));
        }
        return Ok();
      });
  if (!read) return Fail(read.error());
  // The task's pages go by the rules it counted by: the rules listing asks
  // the user platform, which the pages do not need again.
  {
    std::lock_guard lock(cacheMu_);
    // The slot holds rules but no cursor until page 0 is fetched. A later page asked for in this
    // state finds the null cursor and fails.
    cursors_[q.TaskID] = {kept, nullptr, options_.clock->Steady()};
  }
  markImported();
  if (log_top) l_->Debugf("Fetch entries, top10 users: {}", JsonText(top));
  l_->Infof("Count entries, count: {}", count);
  return count;
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::Fetch(
    const Context& ctx, const model::ImportDataSourceQuery& q) {
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("Fetch entries, query: {}", JsonText(q));
  auto users = refreshCache(ctx, sourceRequest(q, true));
  if (!users) return Fail(users.error());
  markImported();
  auto selected = Select(*users, q);
  l_->Infof("Fetch entries, count: {}", selected->size());
  // A copy, since without a selection this is the shared cached list itself, which other readers
  // may hold.
  return *selected;
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::FetchByPage(
    const Context& ctx, const model::ImportDataSourceQuery& q, model::NextPager& pager) {
  UserList users;
  if (!q.TaskID.empty()) {
    // The snapshot comes first, so a task counted under Entra ID keeps paging through its own
    // list. Without one, an Entra ID task falls through to the shared cache, and a task of another
    // kind goes to its cursor.
    users = takeSnapshot(q.TaskID);
    if (!users) {
      auto base = directoryService_->GetLdapBaseConfig(ctx);
      if (!base) return Fail(base.error());
      if (base->LdapImpl != define::kLdapImplEntraID) {
        return fetchTaskPage(ctx, q, base->LdapImpl, pager);
      }
    }
  }
  if (!users) {
    auto refreshed = refreshCache(ctx, sourceRequest(q, false));
    if (!refreshed) return Fail(refreshed.error());
    users = std::move(*refreshed);
  }
  auto selected = Select(users, q);
  auto page = CutSourcePage(*selected, pager.PageNum, pager.PageSize);
  // The page that reaches the end is the task's last: its list goes.
  if (!q.TaskID.empty() && page.last) dropSnapshot(q.TaskID);
  return std::move(page.users);
}

// Page 0 starts a fresh read, even when one is under way, and reuses the rules stored by the
// count. Any other page must be the one the running cursor is about to give. The cursor is dropped
// after the last page, a failure or a page out of order.
Result<std::vector<model::ImportUserDTO>> directoryImportService::fetchTaskPage(
    const Context& ctx, const model::ImportDataSourceQuery& q, std::string_view kind,
    model::NextPager& pager) {
  std::shared_ptr<RecordCursor> cursor;
  std::shared_ptr<const LdapRules> rules;
  std::shared_ptr<std::vector<std::string>> referrals;
  {
    // Declared before the lock, so destroyed after it is released. Letting go of a cursor can wait
    // for its reader thread to end, and doing that under cacheMu_ would hold up every other task.
    std::vector<TaskCursor> gone;  // let go once the lock is
    std::lock_guard lock(cacheMu_);
    // Runs before the lookup, so a slot left unread for 600 seconds is gone even for its own task:
    // page 0 then lists the rules again, and a later page fails.
    dropIdleCursors(gone);
    auto it = cursors_.find(q.TaskID);
    if (it != cursors_.end()) {
      it->second.last_read = options_.clock->Steady();
      if (pager.PageNum == 0) {
        rules = it->second.rules;
        gone.push_back(std::move(it->second));
        cursors_.erase(it);
      } else {
        cursor = it->second.cursor;
        referrals = it->second.referrals;
      }
    }
  }
  if (pager.PageNum == 0) {
    auto req = taskRequest(q, kind);
    // No stored rules means that the task was not counted, or that its slot went idle since.
    if (!rules) {
      auto read = ldapRules(ctx, req);
      if (!read) return Fail(read.error());
      rules = std::make_shared<const LdapRules>(std::move(*read));
    }
    // The first page starts the task's read, over a connection of its own.
    req.OwnConnection = true;
    // The reader thread fills this when its fetch ends, and it is read below only with the last
    // page. Sharing it keeps it alive for both the reader and the slot.
    referrals = std::make_shared<std::vector<std::string>>();
    // Runs on the cursor's thread after this call has returned, so the context, request, rules and
    // selection are captured by value. The service is captured as a bare pointer and must outlive
    // the read.
    auto reader = [this, ctx, req = std::move(req), rules, referrals,
                   selection = QuerySelection(q)](const RecordSink& sink) {
      return streamLdapUsers(
          ctx, req, *rules,
          [&](std::vector<model::ImportUserDTO>& page) {
            selection.Narrow(page);
            return sink(page);
          },
          referrals.get());
    };
    // A page size of zero or less becomes 1, so a full page always holds a record.
    cursor = std::make_shared<RecordCursor>(
        std::move(reader), static_cast<size_t>(std::max<int64_t>(1, pager.PageSize)),
        kCursorPagesAhead);
    std::vector<TaskCursor> gone;
    std::lock_guard lock(cacheMu_);
    auto& slot = cursors_[q.TaskID];
    // The lock was released since the lookup, so another call may have filled the slot for this
    // task. Its cursor is swapped out into gone and let go after the unlock.
    gone.push_back(std::exchange(slot, {rules, cursor, options_.clock->Steady(), referrals}));
  }
  if (!cursor) {
    return Fail(
        Error::Newf("page {} of task {} asked for, but its read of the directory has "
                    "ended or was never started",
                    pager.PageNum, q.TaskID));
  }
  // A cursor only moves forward: when it is at page 3, asking for page 2 again or for page 4 ends
  // the read, and the task has to start over from page 0.
  if (const int64_t next = cursor->NextPageNum(); next != pager.PageNum) {
    dropCursor(q.TaskID);
    return Fail(Error::Newf("page {} of task {} asked for, its read of the directory is at page {}",
                            pager.PageNum, q.TaskID, next));
  }
  auto page = cursor->Next(ctx);
  // This only empties the slot. The local pointer keeps the cursor alive until the function
  // returns, so the page can still be used.
  if (!page || page->last) dropCursor(q.TaskID);
  if (!page) return Fail(page.error());
  // The read has ended: the parts of the directory it could not show go
  // with its last page.
  if (page->last && referrals) pager.Unseen = *referrals;
  // The read goes on until the directory has no more: the pages follow the
  // directory, not the count.
  pager.NextType = kCursorPager;
  pager.NextPageToken = page->last ? std::string() : std::to_string(pager.PageNum + 1);
  return std::move(page->users);
}

void directoryImportService::dropCursor(const std::string& task_id) {
  // Must stay above the lock, as in fetchTaskPage, so that the wait for the reader thread happens
  // after the unlock.
  TaskCursor gone;
  std::lock_guard lock(cacheMu_);
  auto it = cursors_.find(task_id);
  if (it == cursors_.end()) return;
  gone = std::move(it->second);
  cursors_.erase(it);
}

// The caller holds cacheMu_ and must destroy the collected cursors only after releasing it. A slot
// counts as idle from exactly 600 seconds after its last read.
void directoryImportService::dropIdleCursors(std::vector<TaskCursor>& gone) {
  const auto now = options_.clock->Steady();
  std::erase_if(cursors_, [&](auto& c) {
    if (now - c.second.last_read < kSnapshotIdle) return false;
    gone.push_back(std::move(c.second));
    return true;
  });
}

void directoryImportService::stopCursors() {
  // The swap empties the map under the lock; the cursors are destroyed, and their reads stopped,
  // once the lock is released.
  std::map<std::string, TaskCursor> gone;
  std::lock_guard lock(cacheMu_);
  gone.swap(cursors_);
}

void directoryImportService::markImported() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch())
          .count();
  // The users have been read by now, so a failure to store the time is logged and does not fail
  // the import.
  if (auto st = configs_->SetInt64(cfgs::kLdapLastImportedAt, now); !st) {
    l_->Warnf("store ldap.last_imported_at failed: {}", st.error());
  }
}

void directoryImportService::keepSnapshot(const std::string& task_id, UserList users) {
  std::lock_guard lock(cacheMu_);
  dropIdleSnapshots();
  snapshots_[task_id] = {std::move(users), options_.clock->Steady()};
}

// Renews the idle time with each page. The caller gets a shared pointer, so the list stays valid
// even if the snapshot is dropped while a page is being cut.
UserList directoryImportService::takeSnapshot(const std::string& task_id) {
  std::lock_guard lock(cacheMu_);
  dropIdleSnapshots();
  auto it = snapshots_.find(task_id);
  if (it == snapshots_.end()) return nullptr;
  it->second.last_read = options_.clock->Steady();
  return it->second.users;
}

void directoryImportService::dropSnapshot(const std::string& task_id) {
  std::lock_guard lock(cacheMu_);
  auto it = snapshots_.find(task_id);
  if (it == snapshots_.end()) return;
  // The shared list is still the one the task counted unless a read renewed
  // it meanwhile. Once the task has read its last page it holds the whole
  // directory for nobody: it goes, and a later read without a task reads
  // the directory again.
  if (cachedUsers_ == it->second.users) cachedUsers_.reset();
  snapshots_.erase(it);
}

// Expects cacheMu_ to be held already; taking it here would lock it twice in the same thread.
void directoryImportService::dropIdleSnapshots() {
  const auto now = options_.clock->Steady();
  std::erase_if(snapshots_,
                [&](const auto& s) { return now - s.second.last_read >= kSnapshotIdle; });
}

Result<UserList> directoryImportService::refreshCache(const Context& ctx,
                                                      model::FetchEntriesReq req) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  if (!req.Refresh) {
    std::lock_guard lock(cacheMu_);
    // An empty cached list is not trusted as an answer: the directory is read again.
    if (cachedUsers_ && !cachedUsers_->empty()) return cachedUsers_;
  }
  // The comma expression sets AllGroup before the LDAP read starts, by the same test as
  // taskRequest, so a whole read and a task's read ask alike.
  Result<std::vector<model::ImportUserDTO>> fresh =
      base->LdapImpl == define::kLdapImplEntraID
          ? cacheEntraUsers(ctx, req)
          : (req.AllGroup = base->LdapImpl == define::kLdapImplGoogleLdap,
             cacheLdapUsers(ctx, req));
  if (!fresh) return Fail(fresh.error());
  auto list = std::make_shared<const std::vector<model::ImportUserDTO>>(std::move(*fresh));
  // Taken only after the directory read, so readers of the cache are not blocked meanwhile. When
  // two refreshes overlap, the one that finishes last leaves its list.
  std::lock_guard lock(cacheMu_);
  cachedUsers_ = list;
  return UserList(list);
}

Result<directoryImportService::RuleMap> directoryImportService::groupRuleMap(const Context& ctx) {
  auto rules = ListImportRules(ctx);
  if (!rules) return Fail(rules.error());
  auto vqs = envManager_->IsVQSEnabled(ctx);
  if (!vqs) return Fail(vqs.error());
  RuleMap out;
  // Explicit rules decide the map whenever there are some. Only with VQS on and no rules are
  // groups matched by external id: a QRV group with ExternalId g1 and UniqueId 7 gives g1 -> [7]
  // if a third-party group g1 is listed.
  if (!*vqs || !rules->Rules.empty()) {
    for (const auto& r : rules->Rules) out.map[r.ThirdPartGroupID].push_back(r.QRVGroupID);
  } else {
    std::map<std::string, std::string> by_external;
    for (const auto& g : rules->QRVGroups) by_external[g.ExternalId] = g.UniqueId;
    for (const auto& g : rules->ThirdPartGroups) {
      auto it = by_external.find(g.ID);
      if (it != by_external.end()) out.map[g.ID].push_back(it->second);
    }
    if (l_->Enabled(log::Level::kDebug)) {
      l_->Debugf("getGroupRule, vqs group rule map: {}", nlohmann::json(out.map).dump());
    }
  }
  // Moved last, because both branches above read the listing while building the map.
  out.listing = std::move(*rules);
  return out;
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::cacheLdapUsers(
    const Context& ctx, model::FetchEntriesReq req) {
  auto rules = ldapRules(ctx, req);
  if (!rules) return Fail(rules.error());
  std::vector<model::ImportUserDTO> users;
  auto read =
      streamLdapUsers(ctx, std::move(req), *rules, [&](std::vector<model::ImportUserDTO>& page) {
        // The first page with users is taken over whole, which saves moving its records one by
        // one; the later ones are appended in order.
        if (users.empty()) {
          users = std::move(page);
        } else {
          users.insert(users.end(), std::make_move_iterator(page.begin()),
                       std::make_move_iterator(page.end()));
        }
        return Ok();
      });
  if (!read) return Fail(read.error());
  return users;
}

Result<directoryImportService::LdapRules> directoryImportService::ldapRules(
    const Context& ctx, const model::FetchEntriesReq& req) {
  if (l_->Enabled(log::Level::kDebug)) {
    l_->Debugf(
        "fetchEntries, req: {}",
        fmt::format("{{OnlyGroup:{} ImportByRule:{} Refresh:{} Source:{} SetTopGroup:{} "
                    "AllGroup:{} SkipFiltering:{}}}",
                    req.OnlyGroup, req.ImportByRule, req.Refresh, static_cast<int64_t>(req.Source),
                    req.SetTopGroup, req.AllGroup, req.SkipFiltering));
  }
  auto rules = groupRuleMap(ctx);
  if (!rules) return Fail(rules.error());
  LdapRules out;
  if (req.ImportByRule) {
    l_->Debugf("fetchEntries, list rules");
    // The rule list is tested rather than the map, since the map can be filled by external ids
    // without a single rule.
    if (rules->listing.Rules.empty()) {
      return Fail(errs::NewError(kCodeEmptyImportRule, Error::New("empty import rule")));
    }
    for (const auto& g : rules->listing.ThirdPartGroups) {
      if (rules->map.contains(g.ID)) out.accept_group_dns.push_back(g.Dn);
    }
    // Happens when no group named by a rule is in the current listing. An empty list is also what
    // an import without rules carries, so going on would lose the limit to the rules' groups.
    if (out.accept_group_dns.empty()) {
      return Fail(
          errs::NewError(kCodeEmptyImportRuleGroups, Error::New("import rule empty groups")));
    }
  }
  out.map = std::move(rules->map);
  return out;
}

// Hands records to the sink page by page while the fetch is running, so the sink may have received
// many before a failure is known. Callers must therefore treat what they collected as void unless
// this returns Ok. The referrals are written only after a successful fetch.
Status directoryImportService::streamLdapUsers(const Context& ctx, model::FetchEntriesReq req,
                                               const LdapRules& rules, const RecordSink& sink,
                                               std::vector<std::string>* referrals) {
  req.AcceptGroupDNs.insert(req.AcceptGroupDNs.end(), rules.accept_group_dns.begin(),
                            rules.accept_group_dns.end());
  model::LdapIntegrationConfig mapping;
  // A mapping given with the request takes the place of the stored one, which is then not read.
  if (req.AttrMapping) {
    mapping = *req.AttrMapping;
  } else {
    l_->Debugf("fetchEntries, get ldap integration config");
    auto read = directoryService_->GetLdapIntegrationConfig(ctx);
    if (!read) return Fail(read.error());
    mapping = std::move(*read);
  }
  model::ImportEntriesReq transfer_req;
  transfer_req.ImportByRule = req.ImportByRule;
  transfer_req.GroupMatchQrvGroupsM = rules.map;
  transfer_req.GroupOnly = req.OnlyGroup;
  transfer_req.AttributeMapping = mapping;
  transfer_req.Source = req.Source;
  transfer_req.AcceptGroupDNs = req.AcceptGroupDNs;
  transfer_req.QrvTopGroupID = req.QrvTopGroupID;
  transfer_req.SetTopGroup = req.SetTopGroup;
  // After a change of the identifier attribute the users are also read by
  // the old one, so that each can be told from the row it held.
  auto previous_id = ReadPreviousUserId(*configs_);
  if (!previous_id) return Fail(previous_id.error());
  if (*previous_id) req.ExtraUserFields.push_back((*previous_id)->AttributeName);
  // Each page of user entries is parsed as it is read, goes, and its records
  // go on: the whole directory is never held as entries.
  auto transfer = directoryEntryService_->StartTransfer(mapping, *previous_id);
  size_t entries = 0;
  size_t records = 0;
  // Captures locals by reference, so it must not be called after this function returns. The sink's
  // status is passed back to the fetch, which is how a stopped cursor ends the read.
  req.OnUserPage = [&](model::LDAPEntries& page, const model::LDAPEntries& groups) -> Status {
    entries += page.size();
    transfer->AddPage(page, groups);
    // The entries go before the records are made, so the two are not held in full together.
    // AddPage has to come first, as nothing is left to parse afterwards.
    page.Items.clear();
    auto made = transfer->TakeRecords(ctx, transfer_req, groups);
    if (!made) return Fail(made.error());
    records += made->size();
    return sink(*made);
  };
  l_->Debugf("fetchEntries, do fetch entries");
  auto fetched = directoryService_->FetchEntries(ctx, req);
  if (!fetched) return Fail(fetched.error());
  if (referrals != nullptr) *referrals = std::move(fetched->Referrals);
  // Counts the entries read, not the records made: a directory whose entries yield no record
  // passes this test, while one without user entries fails.
  if (entries == 0) {
    return Fail(errs::NewError(kCodeEntriesEmpty, Error::New("user entries is empty")));
  }
  l_->Debugf("fetchEntries, transfer entries");
  // Needs every page to have been added, so it comes after the fetch; a failure here reaches the
  // caller although the records have already gone to the sink.
  if (auto st = transfer->Check(); !st) return st;
  l_->Infof("fetchEntries, transfer: {}", records);
  return Ok();
}

// Chooses whom an Entra ID import reads. By rule, the groups named by the rules limit it;
// otherwise the connected scope does, either as all users or as the members of the connected
// units' groups.
Result<directoryImportService::EntraGroupRule> directoryImportService::getGroupRule(
    const Context& ctx, bool by_rule) {
  auto rules = groupRuleMap(ctx);
  if (!rules) return Fail(rules.error());
  EntraGroupRule out;
  auto rule_groups = [&] {
    for (const auto& g : rules->listing.ThirdPartGroups) {
      if (rules->map.contains(g.ID)) out.GroupIds.push_back(g.ID);
    }
  };
  if (by_rule) {
    if (rules->listing.Rules.empty()) {
      return Fail(errs::NewError(kCodeEmptyImportRule, Error::New("empty import rule")));
    }
    rule_groups();
    if (out.GroupIds.empty()) {
      return Fail(
          errs::NewError(kCodeEmptyImportRuleGroups, Error::New("import rule empty groups")));
    }
  } else {
    auto mapping = directoryService_->GetLdapIntegrationConfig(ctx);
    if (!mapping) return Fail(mapping.error());
    if (mapping->ConnectAllOus) {
      out.AllUser = true;
      // With all users connected these groups limit nobody. They only tell cacheEntraUsers which
      // memberships to look up for the group mapping.
      rule_groups();
    } else {
      auto ids =
          adOuDao_->ListOuIdsByIds(ctx, mapping->ConnectOuIds.value_or(std::vector<std::string>{}));
      if (!ids) return Fail(ids.error());
      out.GroupIds = std::move(*ids);
    }
  }
  // Moved last, since rule_groups reads this map.
  out.GroupQrvM = std::move(rules->map);
  return out;
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::cacheEntraUsers(
    const Context& ctx, const model::FetchEntriesReq& req) {
  l_->Debugf("cacheEntraUsers, req: {{ImportByRule:{} Source:{}}}", req.ImportByRule,
             static_cast<int64_t>(req.Source));
  auto rule = getGroupRule(ctx, req.ImportByRule);
  if (!rule) return Fail(rule.error());
  std::vector<model::EntraUser> users;
  if (rule->AllUser) {
    auto all = entraService_->ListAllUsers(ctx);
    if (!all) {
      l_->Warnf("Failed to fetch entra users: {}", all.error());
      return Fail(all.error());
    }
    auto groups = entraService_->ListUserGroupsMap(ctx, rule->GroupIds);
    if (!groups) {
      l_->Warnf("Failed to fetch entra users groups: {}", groups.error());
      return Fail(groups.error());
    }
    users = std::move(*all);
    for (auto& u : users) {
      auto it = groups->find(u.ID);
      // A user in none of the groups is missing from the map and gets an empty list, not an error.
      u.GroupIds = it == groups->end() ? std::vector<std::string>{} : it->second;
    }
  } else {
    auto members = entraService_->ListGroupMembers(ctx, rule->GroupIds);
    if (!members) {
      l_->Warnf("Failed to fetch entra users: {}", members.error());
      return Fail(members.error());
    }
    users = std::move(*members);
  }
  std::vector<model::ImportUserDTO> out;
  out.reserve(users.size());
  for (auto& u : users) {
    if (!u.AccountEnabled) continue;
    model::ImportUserDTO dto;
    dto.ID = u.ID;
    dto.ThirdPartyID = u.ID;
    dto.FirstName = std::move(u.GivenName);
    dto.LastName = std::move(u.Surname);
    // The principal name is used when the option asks for it or when the user has no mail address.
    // Only the chosen field is moved from.
    dto.Email = !options_.entra_use_upn && !u.Email.empty() ? std::move(u.Email)
                                                            : std::move(u.UserPrincipalName);
    std::vector<std::string> ids;
    // Groups without a mapping add nothing: a user in g1, mapped to 7 and 8, and in the unmapped
    // g2 gets 7 and 8.
    for (const auto& g : u.GroupIds.value_or(std::vector<std::string>{})) {
      auto it = rule->GroupQrvM.find(g);
      if (it == rule->GroupQrvM.end()) continue;
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    dto.QrvGroupsIds = std::move(ids);
    out.push_back(std::move(dto));
  }
  // Nothing connected, or connected groups without an enabled member, is no
  // answer to import, as with the other directories: an import of nobody
  // would take every user it brought before for gone.
  if (out.empty()) {
    l_->Warnf("cacheEntraUsers, no enabled user in the import scope");
    return Fail(errs::NewError(kCodeEntriesEmpty, Error::New("user entries is empty")));
  }
  return out;
}

// Entra ID does the search and the paging itself and reports its own total. For the other kinds
// the users are all fetched and parsed, then filtered and cut here, so each page costs a full
// read.
Result<ListPage<model::LdapUser>> directoryImportService::ListAdUsersByPage(
    const Context& ctx, const model::ListAdUsersParams& params) {
  auto entra = isEntra(ctx);
  if (!entra) return Fail(entra.error());
  if (*entra) {
    auto page = entraService_->ListUsersByPage(ctx, params.Query, static_cast<int>(params.Num),
                                               static_cast<int>(params.Size));
    if (!page) return Fail(page.error());
    std::vector<model::LdapUser> users;
    for (auto& u : page->users) {
      model::LdapUser l;
      l.UniqueIdentifier = u.ID;
      l.Email = u.Email;
      l.FirstName = u.GivenName;
      l.LastName = u.Surname;
      l.Username = u.UserPrincipalName;
      l.DN = u.UserPrincipalName;
      users.push_back(std::move(l));
    }
    const auto count = static_cast<int64_t>(users.size());
    return ListPage<model::LdapUser>{std::move(users), {params.Num, count, page->total}};
  }
  model::FetchEntriesReq req;
  req.SkipFiltering = true;
  auto fetched = directoryService_->FetchEntries(ctx, req);
  if (!fetched) return Fail(fetched.error());
  model::ImportEntriesReq parse;
  parse.Users = std::move(fetched->Users);
  parse.Groups = std::move(fetched->Groups);
  parse.AttributeMapping = std::move(fetched->AttributeMapping);
  auto users = directoryEntryService_->ParseUserEntries(ctx, parse);
  if (!users) return Fail(users.error());
  if (params.Query && !params.Query->empty()) {
    // Both sides are uppercased, so case does not matter, and a user stays if the text occurs
    // anywhere in one of the four fields.
    const std::string q = db::ToUpperSimple(*params.Query);
    std::erase_if(*users, [&](const model::LdapUser& u) {
      for (const auto* field : {&u.Email, &u.Username, &u.FirstName, &u.LastName}) {
        if (db::ToUpperSimple(*field).find(q) != std::string::npos) return false;
      }
      return true;
    });
  }
  // Taken after the filter and before CutPage takes the list over: it is the number of matches,
  // while count is only what this page holds.
  const auto total = static_cast<int64_t>(users->size());
  auto page = CutPage(std::move(*users), params.Num, params.Size);
  const auto count = static_cast<int64_t>(page.size());
  return ListPage<model::LdapUser>{std::move(page), {params.Num, count, total}};
}

// Only asks for the flag and stores nothing, under a background context rather than a caller's.
Result<bool> directoryImportService::CheckAndSetVqsEnabled() {
  return envManager_->IsVQSEnabled(Context::Background());
}

}  // namespace tavix::directory
