// The import service's one implementation, shared by the files that build its
// operations: the listings (import_listings.cpp), the import rules
// (import_rules.cpp) and the user data source (user_source.cpp).
// Internal to the directory connectors: other subsystems hold
// DirectoryImportService.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "directory/codes.h"
#include "directory/directory_import_service.h"
#include "directory/record_cursor.h"
#include "frame/helper/background_tasks.h"

namespace tavix::directory {

// The import records of one refresh, shared by every reader and never changed.
using UserList = std::shared_ptr<const std::vector<model::ImportUserDTO>>;

// Page `page_num` (from 0) of `page_size` users: a negative offset counts
// back from the end (and stops at the start), a negative size takes all the
// rest. `last` tells that the page reaches the end of the list.
struct SourcePage {
  std::vector<model::ImportUserDTO> users;
  bool last = false;
};
SourcePage CutSourcePage(const std::vector<model::ImportUserDTO>& users, int64_t page_num,
                         int64_t page_size);

// The units of a Google Workspace directory named by one unit alone, "Users"
// or "Groups", are hidden; every unit of the other kinds is visible.
std::pair<std::vector<model::AdOu>, std::vector<model::AdOu>> filterHiddenOus(
    std::string_view kind, std::vector<model::AdOu> ous);
// The groups linked to their parents by DN, with full names from the top
// down and the ids of the groups below the top one.
std::vector<model::ThirdPartGroup> LinkGroups(std::vector<model::LdapGroup> groups);

class directoryImportService : public DirectoryImportService {
 public:
  directoryImportService(DirectoryImportServiceDeps deps, DirectoryImportServiceOptions options);
  ~directoryImportService() override;

  // Listings (import_listings.cpp).
  Result<std::vector<model::AdOu>> ListAdOus(
      const Context& ctx, bool refresh, const define::LdapImplType& kind,
      const std::vector<std::string>& connect_ou_ids) override;
  Result<ListPage<model::AdOu>> ListAdOusByPage(const Context& ctx,
                                                const model::ListAdOusParams& params) override;
  Result<ListPage<model::ThirdPartGroup>> ListAdGroupsByPage(
      const Context& ctx, const model::ListAdGroupsParams& params) override;
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override;
  // The directory groups the rules are made of, under the current scope.
  Result<std::vector<model::ThirdPartGroup>> fetchRuleGroups(const Context& ctx);

  // Import rules (import_rules.cpp).
  Result<model::ListImportRuleResp> ListImportRules(const Context& ctx) override;
  Status SaveImportRules(const Context& ctx, const std::vector<model::ImportRule>& rules) override;
  Result<bool> CheckHasRules(const Context& ctx) override;

  // User data source (user_source.cpp).
  Result<int64_t> Count(const Context& ctx, const model::ImportDataSourceQuery& query) override;
  Result<std::vector<model::ImportUserDTO>> Fetch(
      const Context& ctx, const model::ImportDataSourceQuery& query) override;
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context& ctx,
                                                        const model::ImportDataSourceQuery& query,
                                                        model::NextPager& pager) override;
  Result<ListPage<model::LdapUser>> ListAdUsersByPage(
      const Context& ctx, const model::ListAdUsersParams& params) override;
  Result<bool> CheckAndSetVqsEnabled() override;

 private:
  Result<bool> isEntra(const Context& ctx);
  // The visible units of the directory (the hidden ones into `hidden`).
  Result<std::vector<model::AdOu>> readOus(const Context& ctx, std::string_view kind,
                                           std::vector<model::AdOu>* hidden);
  // The full unit synchronisation, one at a time.
  Result<std::vector<model::AdOu>> fullSyncOus(const Context& ctx, const define::LdapImplType& kind,
                                               const std::vector<std::string>& connect_ou_ids);
  Result<std::vector<model::ThirdPartGroup>> fetchRuleEntraGroups(const Context& ctx);
  Result<std::vector<model::ThirdPartGroup>> fetchLDAPGroups(const Context& ctx, bool all_group,
                                                             bool skip_filtering);
  // The ids of every group of the directory, whatever the scope; none when
  // they cannot be read.
  std::optional<std::unordered_set<std::string>> directoryGroupIds(const Context& ctx);
  void postRuleEvents(const std::string& user_id, size_t added, size_t removed);

  // The user data source.
  struct RuleMap {
    std::map<std::string, std::vector<std::string>> map;  // directory group to platform groups
    model::ListImportRuleResp listing;
  };
  struct EntraGroupRule {
    std::vector<std::string> GroupIds;
    std::map<std::string, std::vector<std::string>> GroupQrvM;
    bool AllUser = false;
  };
  model::FetchEntriesReq sourceRequest(const model::ImportDataSourceQuery& q, bool refresh) const;
  // A task's read of an LDAP kind: refreshed, and every group for the kind
  // that lists them all.
  model::FetchEntriesReq taskRequest(const model::ImportDataSourceQuery& q,
                                     std::string_view kind) const;
  // The cache, read from the directory when `req.Refresh` or when empty.
  Result<UserList> refreshCache(const Context& ctx, model::FetchEntriesReq req);
  Result<RuleMap> groupRuleMap(const Context& ctx);
  Result<std::vector<model::ImportUserDTO>> cacheLdapUsers(const Context& ctx,
                                                           model::FetchEntriesReq req);
  // What an LDAP kind's read takes of the import rules: the rule map and,
  // for a rule import, the DNs of the rules' groups.
  struct LdapRules {
    std::map<std::string, std::vector<std::string>> map;
    std::vector<std::string> accept_group_dns;
  };
  Result<LdapRules> ldapRules(const Context& ctx, const model::FetchEntriesReq& req);
  // The LDAP kinds' read: the records of each page of entries go to `sink`
  // as soon as they are made; fails as the cache's refresh does, also after
  // the last page (most entries without an identifier).
  // The DNs of the referrals met go to `referrals` when given.
  Status streamLdapUsers(const Context& ctx, model::FetchEntriesReq req, const LdapRules& rules,
                         const RecordCursor::Sink& sink,
                         std::vector<std::string>* referrals = nullptr);
  // A task's count and pages of an LDAP kind: the count reads the directory
  // and keeps nothing of it; page 0 starts a second read (the task's cursor)
  // that the following pages take a page at a time, to its end.
  Result<int64_t> countTask(const Context& ctx, const model::ImportDataSourceQuery& query,
                            std::string_view kind);
  Result<std::vector<model::ImportUserDTO>> fetchTaskPage(const Context& ctx,
                                                          const model::ImportDataSourceQuery& query,
                                                          std::string_view kind,
                                                          model::NextPager& pager);
  struct TaskCursor {
    std::shared_ptr<const LdapRules> rules;  // as the task's count read them
    std::shared_ptr<RecordCursor> cursor;    // from its page 0 on
    clock::SteadyTime last_read;
    // The referrals of the cursor's read, written by its reader before the
    // read ends, so read once its last page is out.
    std::shared_ptr<std::vector<std::string>> referrals;
  };
  void dropCursor(const std::string& task_id);
  // Takes the tasks idle for as long as a snapshot is kept into `gone`.
  void dropIdleCursors(std::vector<TaskCursor>& gone);  // cacheMu_ held
  void stopCursors();
  Result<EntraGroupRule> getGroupRule(const Context& ctx, bool by_rule);
  Result<std::vector<model::ImportUserDTO>> cacheEntraUsers(const Context& ctx,
                                                            const model::FetchEntriesReq& req);
  void markImported();
  // A task's list from its count on, so that its pages are cut from the list
  // it counted whatever refreshes meanwhile.
  void keepSnapshot(const std::string& task_id, UserList users);
  UserList takeSnapshot(const std::string& task_id);
  // Lets the task's list go, and the shared list with it while it is the same.
  void dropSnapshot(const std::string& task_id);
  void dropIdleSnapshots();  // cacheMu_ held

  std::shared_ptr<cfgs::LocalConfigs> configs_;
  log::LoggerPtr l_;
  std::shared_ptr<closer::EventBus> eventBus_;
  std::shared_ptr<env::EnvManager> envManager_;
  std::shared_ptr<DirectoryService> directoryService_;
  std::shared_ptr<DirectoryEntryService> directoryEntryService_;
  std::shared_ptr<dao::ImportRuleDao> importRuleDao_;
  std::shared_ptr<dao::AdOuDao> adOuDao_;
  std::shared_ptr<EntraService> entraService_;
  std::shared_ptr<gateway::ServiceStrategyManager> serviceStrategyManager_;
  std::shared_ptr<systemlog::SystemLog> systemLog_;
  DirectoryImportServiceOptions options_;

  std::mutex clearInvalidImportRuleMutex_;  // one stale-rule clean-up at a time
  std::mutex ouFullSyncMutex_;              // one full unit synchronisation at a time
  // Held by the unit writes (a page's and a synchronisation's), so that the
  // two never insert one new unit twice; the directory reads stay outside.
  std::mutex ouStoreMutex_;

  struct Snapshot {
    UserList users;
    clock::SteadyTime last_read;
  };
  std::mutex cacheMu_;
  UserList cachedUsers_;                       // guarded by cacheMu_
  std::map<std::string, Snapshot> snapshots_;  // by task id; guarded by cacheMu_
  // The reads of the tasks between their pages, by task id; guarded by
  // cacheMu_. A cursor is let go outside the lock, since that waits for its
  // read to stop.
  std::map<std::string, TaskCursor> cursors_;
  // The unit refreshes, stale-rule clean-ups and rule events started by
  // requests: they use the service, so the service waits for them first.
  helper::BackgroundTasks background_{l_};
};

}  // namespace tavix::directory
