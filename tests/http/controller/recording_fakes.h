// Recording fakes of the services the controllers call, for the controller
// test program: every call prints one line "call <Service>.<Method> <args>"
// on standard output and answers a canned value. The local setting
// "fail.<Service>.<Method>" makes a call fail: "plain" with an error without
// a code, "coded:<CODE>:<reason>" with a coded error, "throw" by throwing
// std::runtime_error.
#pragma once

#include <concepts>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/apitypes/json_writer.h"
#include "data/db/database_service.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entra/entra_service.h"
#include "directory/ldap_user_sync.h"
#include "frame/cfgs/local_configs.h"
#include "frame/metadata/action_record.h"
#include "gateway/rest/zorvo_api.h"
#include "http/system/dump_support_files.h"
#include "http/system/system_service.h"
#include "idp/service/idp_service.h"
#include "importer/import_service.h"
#include "lib/errors/errs.h"
#include "support/fake_local_configs.h"
#include "support/guarded.h"

namespace tavix::testing {

// One call argument as JSON-ish text (records as their JSON form).
template <typename T>
std::string Show(const T& v) {
  // The order of the branches matters. Strings come first because they also have begin and end,
  // and the range branch would print them as lists of character numbers. Written as JSON strings
  // they keep their quotes, so an empty argument still shows as "" and one with spaces stays a
  // single item.
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    models::JsonWriter w;
    w.String(std::string_view(v));
    return w.Take();
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the arithmetic branch, which would take a bool as well and print 1 or 0.
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // Enums print as their number, since std::to_string does not accept a scoped enum.
    // ImportUserSource::kLdap shows as 4.
    return std::to_string(static_cast<int64_t>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (requires { models::EncodeJSON(v); }) {
    // Chosen when an EncodeJSON overload accepts the type. An encoding error turns into "?", so a
    // bad record cannot stop the call being logged.
    auto json = models::EncodeJSON(v);
    return json ? *json : "?";
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    // An empty optional prints null and a filled one prints its value, so a missing string (null)
    // and an empty string ("") can be told apart in the output.
    return v ? Show(*v) : "null";
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    std::string out = "[";
    // A size above 1 means something already follows the opening bracket, so a comma is due.
    // {"a","b"} gives ["a","b"] and an empty list gives [].
    for (const auto& e : v) out += (out.size() > 1 ? "," : "") + Show(e);
    return out + "]";
  } else {
    // Catches the types no branch above handles. They still compile as arguments, but their
    // content does not reach the log.
    return "{}";
  }
}

template <typename... A>
std::string Args(const A&... a) {
  // The fold over the comma operator runs from left to right, so arguments appear in the order
  // given, with one space between them: Args(false, ids) with ids {"ou1"} gives false ["ou1"].
  // Without arguments the result is empty, and the printed line then ends in a space after the
  // method name.
  std::string out;
  ((out += (out.empty() ? "" : " ") + Show(a)), ...);
  return out;
}

// Shared by the fakes of a test, so their calls form one sequence. A call is printed and stored
// before its failure switch is looked at, which means a call told to fail is still on record.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<cfgs::LocalConfigs> cfg) : cfg_(std::move(cfg)) {}

  // No value tells the fake to go on with its canned answer, and an Error is what the fake must
  // return in its place. In "throw" mode neither comes back, as the exception passes through the
  // fake to its caller.
  std::optional<Error> Call(const std::string& name, const std::string& args) {
    // One printf writes the whole line. POSIX locks the stream for the length of a call, so lines
    // from parallel requests do not mix.
    std::printf("call %s %s\n", name.c_str(), args.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a reading parent process would
    // wait for lines that are still held here.
    std::fflush(stdout);
    {
      // The lock covers the list alone and is released before the settings are read or an
      // exception is thrown.
      std::lock_guard l(mu_);
      calls_.push_back(name + " " + args);
    }
    // Looked up at the time of the call, so changing a switch between two requests affects the
    // second one. The key for a user sync is "fail.UserSync.Run".
    std::string mode = cfg_->Get("fail." + name);
    // "off" counts as unset, so a test can switch a failure off by writing a value without having
    // to remove the key.
    if (mode.empty() || mode == "off") return std::nullopt;
    if (mode == "throw") throw std::runtime_error("fake " + name + " threw");
    if (mode.starts_with("coded:")) {
      // 6 is the length of "coded:". The first colon after it ends the code, so
      // "coded:CODE_DIRECTORY_ERROR:disk: full" gives the code CODE_DIRECTORY_ERROR and the reason
      // "disk: full". With no second colon the whole rest is the code and the reason stays empty.
      std::string rest = mode.substr(6);
      auto colon = rest.find(':');
      return errs::NewErrorByMsg(rest.substr(0, colon),
                                 colon == std::string::npos ? "" : rest.substr(colon + 1))
          .AsError();
    }
    // Reached by "plain" and by any other value not matched above, so a misspelt mode still makes
    // the call fail.
    return Error::New("fake " + name + " failed");
  }

  // The calls so far, "<Service>.<Method> <args>" each, for tests in the
  // same process.
  std::vector<std::string> Calls() const {
    // Hands out a copy made under the lock, so a test can walk through it while requests go on
    // adding calls.
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<cfgs::LocalConfigs> cfg_;
  // Mutable because Calls is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Local settings in memory whose reads print "call Configs.Read <key>"
// (except the failure switches the fakes read).
class RecordingLocalConfigs : public FakeLocalConfigs {
 public:
  Result<std::optional<std::string>> Read(std::string_view key) override {
    // Recorder::Call reads a "fail." key for each recorded call. Printed, those reads would put a
    // line of the test's own machinery after each service call.
    if (!key.starts_with("fail.")) {
      std::printf("call Configs.Read %s\n", Show(key).c_str());
      std::fflush(stdout);
    }
    // The line is out before the lookup, so reads of keys that are not set show up too.
    return FakeLocalConfigs::Read(key);
  }
};

// Put this first in a method, so that a switched failure returns before a canned answer is built.
// __func__ supplies the method name, which ties the log line and the switch to the C++ name:
// renaming a method changes both. It needs a member called rec_ and must stand directly in the
// method, because inside a lambda __func__ would be operator().
#define TAVIX_FAKE_CALL(service, ...)                                                      \
  if (auto failure = rec_->Call(std::string(service) + "." + __func__, Args(__VA_ARGS__))) \
  return Fail(*failure)
// Answers with an error and records nothing. If a controller starts to use such a method, the test
// sees this text in the answer and no "call" line, which is the cue to write a real fake method.
#define TAVIX_FAKE_UNUSED return Fail("not reached by the controllers")

// Three different numbers, so fields swapped on the way to the answer would show. They do not
// depend on the page asked for or on the rows returned with them.
inline model::PageResult FakePage() { return model::PageResult{2, 3, 7}; }

// Stands in for the directory service. Methods without a recorder call leave no trace in the
// output, so a test cannot conclude from a missing line that they were not used.
class FakeDirectoryService : public directory::DirectoryService {
 public:
  explicit FakeDirectoryService(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // What GetLdapBaseConfig answers when set.
  Guarded<std::optional<model::LdapBaseConfig>> base_config;
  Result<model::LdapBaseConfig> GetLdapBaseConfig(const Context&) override {
    TAVIX_FAKE_CALL("Directory");
    // Comes after the recorder, so a failure switch wins over a value set here. With nothing set,
    // the fixed configuration below is the answer.
    if (auto set = base_config.Get()) return *set;
    model::LdapBaseConfig base;
    base.LdapImpl = "ldap";
    base.Type = "LDAP";
    base.Host = "ldap.example.test";
    // A fixed text that a test can search for in an answer to find out whether the bind password
    // got out.
    base.BindPassword = "bind-password";
    base.Status = "ACTIVATED";
    return base;
  }
  Result<model::LdapIntegrationConfig> GetAttrMappingConfig(const model::LdapBaseConfig&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<model::LdapIntegrationConfig> GetLdapIntegrationConfig(const Context&) override {
    TAVIX_FAKE_CALL("Directory");
    model::LdapIntegrationConfig m;
    // g1 and u1 are the ids that FakeDirectoryImportService lists as group and user, so connected
    // ids and listed entries overlap. Change them together.
    m.ConnectGroupIds = std::vector<std::string>{"g1"};
    m.ConnectUserIds = std::vector<std::string>{"u1"};
    return m;
  }
  Result<model::LdapDeployConfig> GetDeployConfig(const Context&) override { TAVIX_FAKE_UNUSED; }
  Result<bool> IsRegistered() override { TAVIX_FAKE_UNUSED; }
  Result<bool> IsActivated() override { TAVIX_FAKE_UNUSED; }
  Result<bool> IsConfigured() override { TAVIX_FAKE_UNUSED; }
  Status CheckActivated() override {
    // Reports an active directory by default. A test of the inactive case sets
    // "fail.Directory.CheckActivated".
    TAVIX_FAKE_CALL("Directory");
    return Ok();
  }
  bool IsInstalled() override { return false; }
  // The cache methods keep nothing, so GetLdapBaseConfig gives the same answer before and after a
  // call to them.
  void SetCachedConfigBase(model::LdapBaseConfig) override {}
  void ClearCachedConfigBase() override {}
  void SetCachedAttrMapping(model::LdapIntegrationConfig) override {}
  void ClearCachedAttrMapping() override {}
  Result<directory::BindLDAPConnPtr> GetOrCreateAuthConn(const Context&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<directory::LDAPConnPtr> getOrCreateUnAuthConn(const Context&) override {
    TAVIX_FAKE_UNUSED;
  }
  void closeConns() override {}
  Result<model::FetchEntriesResp> FetchEntries(const Context&,
                                               const model::FetchEntriesReq&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<std::vector<model::AdOu>> ListAdConnectOus(const Context&, bool all,
                                                    const std::vector<std::string>& ids) override {
    // With all false and one id the line reads: call Directory.ListAdConnectOus false ["ou1"].
    TAVIX_FAKE_CALL("Directory", all, ids);
    return std::vector<model::AdOu>{};
  }
  Result<model::LdapUser> DelegateAuth(const Context&, const std::string& email,
                                       const std::string& password, bool check) override {
    // The password is masked but its presence still shows: "***" for a given one and "" for an
    // empty one.
    TAVIX_FAKE_CALL("Directory", email, password.empty() ? "" : "***", check);
    model::LdapUser u;
    // The email is echoed from the request and the name is fixed, so the answer shows which
    // address the controller passed on.
    u.Email = email;
    u.FirstName = "Ada";
    u.Username = "ada";
    return u;
  }
  Result<model::LDAPEntry> GetUserByEmail(const Context&, const std::string&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<model::CheckIntegrationConfigResp> CheckIntegrationConfig(
      const Context&, model::CheckIntegrationConfig input) override {
    TAVIX_FAKE_CALL("Directory", input.Mail);
    model::CheckIntegrationConfigResp resp;
    // A negative finding inside a successful result. To test an error from the call itself, use
    // the failure switch.
    resp.Message = "no such user";
    return resp;
  }
  Status LdapSetup(const Context&, model::RegistrationParams p) override {
    TAVIX_FAKE_CALL("Directory", p.LdapImpl, p.Host);
    return Ok();
  }
  Status LdapBaseUpdate(const Context&, model::RegistrationParams p) override {
    // Logs the same two fields as LdapSetup, so the method name is what tells an update from a
    // first registration.
    TAVIX_FAKE_CALL("Directory", p.LdapImpl, p.Host);
    return Ok();
  }
  Status LdapUpdateStatus(const Context&, const std::string& action) override {
    TAVIX_FAKE_CALL("Directory", action);
    return Ok();
  }
  Result<std::optional<model::LdapBaseConfig>> LdapRemove(const Context&, bool skip) override {
    TAVIX_FAKE_CALL("Directory", skip);
    model::LdapBaseConfig removed;
    // Reports an Entra directory as removed, although GetLdapBaseConfig says "ldap".
    // FakeEntraService::Clear prints its own line, so a test can see whether the caller acted on
    // the removed type.
    removed.LdapImpl = "entra-id";
    return std::optional<model::LdapBaseConfig>(removed);
  }
  Status DraftRemoveLdap(const Context&) override {
    TAVIX_FAKE_CALL("Directory");
    return Ok();
  }
  Status InitLdapByType(const Context&, const std::string& kind) override {
    TAVIX_FAKE_CALL("Directory", kind);
    return Ok();
  }
  Status PublishServiceStatusEvent() override { TAVIX_FAKE_UNUSED; }
  Result<model::LdapIntegrationConfig> TransferIntegrationConfig(
      const Context&, const model::UpdateLdapIntegrationConfig& form) override {
    // Of the form only the test address is logged, and the answer is an empty configuration
    // whatever was sent.
    TAVIX_FAKE_CALL("Directory", form.TestEmail);
    return model::LdapIntegrationConfig{};
  }
  Status UpdateLdapIntegrationConfig(const Context&, model::LdapIntegrationConfig) override {
    TAVIX_FAKE_CALL("Directory");
    return Ok();
  }
  Result<std::vector<model::AttributeSchema>> GetLdapAttrMapping(const Context&) override {
    TAVIX_FAKE_CALL("Directory");
    // Filled by position, so the values depend on the order of the fields in AttributeSchema.
    return std::vector<model::AttributeSchema>{
        {"user", "ldap.user.email", "mail", "string", true, true}};
  }
  Status UpdateLdapAttrMapping(const Context&,
                               const std::vector<model::AttributeSchema>& items) override {
    // Logs how many items came, not their content: a list of two prints 2.
    TAVIX_FAKE_CALL("Directory", items.size());
    return Ok();
  }
  Status UpdateAdConnectOus(const Context&, bool all,
                            const std::vector<std::string>& ids) override {
    TAVIX_FAKE_CALL("Directory", all, ids);
    return Ok();
  }
  Status UpdateAdImportScope(const Context&, bool all, const std::vector<std::string>& ous,
                             const std::vector<std::string>& groups,
                             const std::vector<std::string>& users) override {
    // An empty list still prints [], so the positions hold. One unit, no groups and one user read:
    // false ["ou1"] [] ["u1"].
    TAVIX_FAKE_CALL("Directory", all, ous, groups, users);
    return Ok();
  }
  Result<model::ImportScopeResp> GetAdImportScope(const Context&) override {
    TAVIX_FAKE_CALL("Directory");
    return model::ImportScopeResp{};
  }
  Status RemoveGroupFromImportScope(const Context&, const std::vector<std::string>&) override {
    TAVIX_FAKE_UNUSED;
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeDirectoryImportService : public directory::DirectoryImportService {
 public:
  explicit FakeDirectoryImportService(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // What ListAdOus answers.
  Guarded<std::vector<model::AdOu>> ous;
  Result<std::vector<model::AdOu>> ListAdOus(const Context&, bool refresh,
                                             const define::LdapImplType& kind,
                                             const std::vector<std::string>&) override {
    // The kind is logged as text through String(). The list of ids is left out of the line.
    TAVIX_FAKE_CALL("DirectoryImport", refresh, kind.String());
    return ous.Get();
  }
  Result<directory::ListPage<model::AdOu>> ListAdOusByPage(
      const Context&, const model::ListAdOusParams& p) override {
    TAVIX_FAKE_CALL("DirectoryImport", p.Query, p.Num, p.Size, p.Refresh);
    // An empty list together with non-zero page numbers: the pager is passed on as given and is
    // not worked out from the rows.
    return directory::ListPage<model::AdOu>{{}, FakePage()};
  }
  Result<directory::ListPage<model::ThirdPartGroup>> ListAdGroupsByPage(
      const Context&, const model::ListAdGroupsParams& p) override {
    TAVIX_FAKE_CALL("DirectoryImport", p.Query, p.Num, p.Size);
    model::ThirdPartGroup g;
    // Must stay equal to the connected group id in FakeDirectoryService::GetLdapIntegrationConfig.
    g.ID = "g1";
    return directory::ListPage<model::ThirdPartGroup>{{g}, FakePage()};
  }
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context&, const model::ImportDataSourceQuery&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<model::ListImportRuleResp> ListImportRules(const Context&) override {
    TAVIX_FAKE_CALL("DirectoryImport");
    return model::ListImportRuleResp{};
  }
  Status SaveImportRules(const Context&, const std::vector<model::ImportRule>& rules) override {
    TAVIX_FAKE_CALL("DirectoryImport", rules.size());
    return Ok();
  }
  Result<bool> CheckHasRules(const Context&) override { TAVIX_FAKE_UNUSED; }
  Result<int64_t> Count(const Context&, const model::ImportDataSourceQuery&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<std::vector<model::ImportUserDTO>> Fetch(const Context&,
                                                  const model::ImportDataSourceQuery& q) override {
    // Two fields of the query are logged, and the answer is an empty list, which is a success
    // without users.
    TAVIX_FAKE_CALL("DirectoryImport", q.Source, q.ImportType);
    return std::vector<model::ImportUserDTO>{};
  }
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context&,
                                                        const model::ImportDataSourceQuery&,
                                                        model::NextPager&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<directory::ListPage<model::LdapUser>> ListAdUsersByPage(
      const Context&, const model::ListAdUsersParams& p) override {
    TAVIX_FAKE_CALL("DirectoryImport", p.Query, p.Num, p.Size);
    model::LdapUser u;
    // The counterpart of the connected user id "u1" in FakeDirectoryService.
    u.UniqueIdentifier = "u1";
    return directory::ListPage<model::LdapUser>{{u}, FakePage()};
  }
  Result<bool> CheckAndSetVqsEnabled() override { TAVIX_FAKE_UNUSED; }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeEntraService : public directory::EntraService {
 public:
  explicit FakeEntraService(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // Returns void, so the macro cannot be used and the name is spelled out by hand. An error from
  // the switch is dropped here, and of the failure modes only "throw" has an effect on the caller.
  void Clear() override { (void)rec_->Call("Entra.Clear", ""); }
  Result<std::unique_ptr<graph::Client>> GetEntraClient(const Context&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<std::vector<model::EntraUser>> ListAllUsers(const Context&) override { TAVIX_FAKE_UNUSED; }
  Result<std::vector<model::EntraUser>> ListGroupMembers(const Context&,
                                                         const std::vector<std::string>&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<std::vector<model::ThirdPartGroup>> ListGroups(const Context&, bool,
                                                        const std::vector<std::string>&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<directory::EntraGroupPage> ListGroupsByPage(const Context&,
                                                     const std::optional<std::string>&, int,
                                                     int) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<std::map<std::string, std::vector<std::string>>> ListUserGroupsMap(
      const Context&, const std::vector<std::string>&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<directory::EntraUserPage> ListUsersByPage(const Context&,
                                                   const std::optional<std::string>&, int,
                                                   int) override {
    TAVIX_FAKE_UNUSED;
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeUserSync : public directory::LdapSpecificUserSyncCmd {
 public:
  explicit FakeUserSync(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Status Run(const Context&, const std::string& user_id) override {
    // Prints the id in quotes, as in: call UserSync.Run "u1".
    TAVIX_FAKE_CALL("UserSync", user_id);
    return Ok();
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

// Covers the import calls of the controllers. Most answers are empty records, while the two
// guarded fields let a test in the same process choose what comes back.
class FakeImportService : public importer::ImportService {
 public:
  explicit FakeImportService(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // What GetLastImportRecord and GetPmInfo answer.
  Guarded<std::optional<po::ImportRecord>> last_record;
  // Empty until a test sets it, so GetPmInfo gives a record without a name by default.
  Guarded<std::string> pm_name;
  Status ClearImportData(const Context&, define::ImportUserSource source,
                         const std::optional<model::LdapBaseConfig>&) override {
    // The source prints as its number, so clearing the LDAP source reads: call
    // Import.ClearImportData 4.
    TAVIX_FAKE_CALL("Import", source);
    return Ok();
  }
  Status ClearUmConfirmUser(const Context&, define::ImportUserSource source) override {
    TAVIX_FAKE_CALL("Import", source);
    return Ok();
  }
  Status DelProvisionSettings(const Context&, define::ImportUserSource) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<models::ImportTaskMeta> FetchUserBySource(const Context&, define::ImportUserSource source,
                                                   model::ImportDataSourceQuery q) override {
    // Trigger and ImportType are printed separately ahead of the whole query, which keeps them at
    // fixed places in the line whatever form Show picks for the query.
    TAVIX_FAKE_CALL("Import", source, q.Trigger, q.ImportType, q);
    models::ImportTaskMeta meta;
    meta.TaskID = "task-1";
    return meta;
  }
  Result<std::vector<models::ImportUserPageItem>> GetBindUser(const Context&,
                                                              std::string_view user_id) override {
    TAVIX_FAKE_CALL("Import", user_id);
    return std::vector<models::ImportUserPageItem>{};
  }
  Result<std::optional<models::ImportResult>> GetImportResult(const Context&,
                                                              std::string_view task_id) override {
    TAVIX_FAKE_CALL("Import", task_id);
    // An empty optional is a successful answer meaning that there is no result. It is different
    // from the error the switch produces.
    return std::optional<models::ImportResult>();
  }
  Result<std::optional<po::ImportRecord>> GetLastImportRecord(const Context&) override {
    TAVIX_FAKE_CALL("Import");
    return last_record.Get();
  }
  Result<models::ProvisionSettings> GetLastProvisionSettings(const Context&) override {
    TAVIX_FAKE_CALL("Import");
    models::ProvisionSettings s;
    // Delegated log-in is on here, while GetProvisionSettings answers a default record, so the two
    // answers differ in a field that a test can look at.
    s.DelegateAuth = 1;
    return s;
  }
  Result<model::CloudDirectoryBaseConfig> GetOauthImportBaseConfig(const Context&) override {
    TAVIX_FAKE_CALL("Import");
    model::CloudDirectoryBaseConfig c;
    c.OauthImpl = "GSUITE";
    // A recognisable token, so a test can check how much of it the answer shows.
    c.Certificate.AccessToken = "access-token-0123456789";
    return c;
  }
  Result<models::ProfileMasterInfo> GetPmInfo(const Context&, std::string_view pm_id) override {
    TAVIX_FAKE_CALL("Import", pm_id);
    models::ProfileMasterInfo pm;
    pm.Name = pm_name.Get();
    return pm;
  }
  Result<std::optional<models::ImportTaskMeta>> GetProgressBar(const Context&,
                                                               std::string_view task_id) override {
    TAVIX_FAKE_CALL("Import", task_id);
    return std::optional<models::ImportTaskMeta>();
  }
  Result<models::ProvisionSettings> GetProvisionSettings(const Context&,
                                                         define::ImportUserSource source) override {
    TAVIX_FAKE_CALL("Import", source);
    return models::ProvisionSettings{};
  }
  Result<models::Safeguard> GetSafeguard() override {
    TAVIX_FAKE_CALL("Import");
    return models::Safeguard{};
  }
  Result<models::ImportTaskMeta> ImportConfirm(const Context&, define::ImportUserSource source,
                                               models::ConfirmParams) override {
    TAVIX_FAKE_CALL("Import", source);
    return models::ImportTaskMeta{};
  }
  Result<importer::ImportPage<models::ImportLogPageItem>> ImportLogs(
      const Context&, const model::ImportLogQuery& q) override {
    // Page size comes before page number here, the reverse of the ListAd...ByPage lines: page 2
    // with 10 rows prints 10 2.
    TAVIX_FAKE_CALL("Import", q.Source, q.PageQuery.PageSize, q.PageQuery.PageNum, q);
    return importer::ImportPage<models::ImportLogPageItem>{std::vector<models::ImportLogPageItem>{},
                                                           FakePage()};
  }
  Result<importer::ImportPage<models::ImportRecordPageItem>> ImportRecords(
      const Context&, const model::ImportRecordQuery& q) override {
    TAVIX_FAKE_CALL("Import", q.Source, q);
    return importer::ImportPage<models::ImportRecordPageItem>{
        std::vector<models::ImportRecordPageItem>{}, FakePage()};
  }
  Result<importer::ImportPage<models::ImportUserPageItem>> ListImportUsers(
      const Context&, const model::ImportUserQuery& q) override {
    TAVIX_FAKE_CALL("Import", q.Source, q.Status, q);
    // The item list is absent, where ImportLogs and ImportRecords hand over one that is present
    // but empty. A test thereby sees how the controller writes both forms.
    return importer::ImportPage<models::ImportUserPageItem>{std::nullopt, FakePage()};
  }
  Result<std::string> OpenImportAuthorize(define::ImportUserSource source) override {
    TAVIX_FAKE_CALL("Import", source);
    return std::string("https://cloud.example.test/authorize");
  }
  Status RemoveOauthImportBaseConfig(const Context&) override {
    TAVIX_FAKE_CALL("Import");
    return Ok();
  }
  Result<models::ProvisionSettings> SaveProvisionSettings(
      const Context&, define::ImportUserSource source,
      const models::ProvisionSettings& settings) override {
    TAVIX_FAKE_CALL("Import", source);
    // Echoes its input. The log line has the source alone, so the answer is where a test can see
    // how the request body was read.
    return settings;
  }
  Result<models::Safeguard> SaveSafeguard(const models::Safeguard& safeguard) override {
    TAVIX_FAKE_CALL("Import");
    // Also an echo, with nothing of the record in the log line.
    return safeguard;
  }
  Status ScheduleImport(const Context&, define::ImportUserSource source, bool force) override {
    // force is the last item in the line, so a scheduled import and a forced one differ there.
    TAVIX_FAKE_CALL("Import", source, force);
    return Ok();
  }
  void SyncDoneWithTimeout(const Context&) override {}
  Status UndoIgnore(const Context&, define::ImportUserSource source,
                    const models::ImportUndoIgnoreParams&) override {
    TAVIX_FAKE_CALL("Import", source);
    return Ok();
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeIdpService : public idp::IdpService {
 public:
  explicit FakeIdpService(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // What GetIdpDetail answers, and what GetIdps answers when set.
  Guarded<std::optional<models::IdpDetail>> detail;
  // An optional around the list, because unset and empty mean different things: unset gives the
  // sample provider "corp", and an empty list gives no providers.
  Guarded<std::optional<std::vector<models::IDPConfig>>> idps;
  Result<std::string> AddSamlIdp(const Context&, std::string_view actor, model::AddIdpParams p,
                                 std::string_view document) override {
    // The metadata document is logged whole. As a JSON string its line breaks are escaped, so the
    // record stays on one line.
    TAVIX_FAKE_CALL("Idp", actor, p.MetadataName, document);
    return std::string("idp-1");
  }
  Result<models::IDPConfigCheck> CheckConsoleIdpConfigs(
      const Context&, const std::optional<std::string>& domain) override {
    // Prints null when the caller gave no domain and "" when it gave an empty one.
    TAVIX_FAKE_CALL("Idp", domain);
    return models::IDPConfigCheck{};
  }
  Status DelSamlIdp(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    return Ok();
  }
  Result<models::LdapDelegateLoginResp> DelegateAuthorizeLogin(
      const Context&, const models::LdapDelegateReq& req) override {
    // Logs the user name alone, so the password of the request does not reach the output.
    TAVIX_FAKE_CALL("Idp", req.Username);
    models::LdapDelegateLoginResp resp;
    resp.UserID = "user-1";
    return resp;
  }
  Status DeleteDirectoryUser(const Context&, std::string_view user_id) override {
    TAVIX_FAKE_CALL("Idp", user_id);
    return Ok();
  }
  Status EndpointPing(const Context&, std::string_view ping_id) override {
    TAVIX_FAKE_CALL("Idp", ping_id);
    return Ok();
  }
  Result<models::GetIDPsResp> GetIdpAndOrgInfo(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    return models::GetIDPsResp{};
  }
  Result<std::optional<models::IdpDetail>> GetIdpDetail(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    // Empty unless a test sets it, which stands for no provider being configured.
    return detail.Get();
  }
  Result<models::IdpInitData> GetIdpInit(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    return models::IdpInitData{};
  }
  Result<std::string> GetIdpSsoTestURL(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    // Differs from the GetIdpSsoURL answer by ?test=1, so a controller that called the wrong one
    // would be noticed.
    return std::string("https://idp.example.test/sso?test=1");
  }
  Result<std::string> GetIdpSsoURL(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    return std::string("https://idp.example.test/sso");
  }
  Result<std::vector<models::IDPConfig>> GetIdps(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    if (auto set = idps.Get()) return *set;
    models::IDPConfig c;
    c.Name = "corp";
    c.Protocol = "saml";
    c.Status = "ACTIVATED";
    return std::vector<models::IDPConfig>{c};
  }
  Result<std::pair<std::string, bool>> GetOrgProxyDomainAndPingStatus(const Context&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<std::vector<models::ScimGroup>> GetScimGroups(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    return std::vector<models::ScimGroup>{};
  }
  Result<std::vector<models::ScimUser>> GetScimUsers(const Context&) override {
    TAVIX_FAKE_CALL("Idp");
    return std::vector<models::ScimUser>{};
  }
  Status InitIdpByType(const Context&, std::string_view kind, std::string_view org) override {
    TAVIX_FAKE_CALL("Idp", kind, org);
    return Ok();
  }
  Result<std::string> SamlSignOn(const Context&, const model::SAMLResponse& form) override {
    TAVIX_FAKE_CALL("Idp", form.Response, form.RelayState);
    // RelayState picks the outcome: "test" gives an empty URL and anything else the portal
    // address. A test can therefore reach both results of a sign-on through the request alone.
    return form.RelayState == "test" ? std::string() : std::string("https://portal.example.test/");
  }
  Result<models::ResourceResponse> ScimCreate(const Context&, std::string_view type,
                                              const models::ResourceAttributes&) override {
    // The resource type is logged and the attributes are not.
    TAVIX_FAKE_CALL("Idp", type);
    return models::ResourceResponse{};
  }
  Status ScimDelete(const Context&, std::string_view type, std::string_view id) override {
    TAVIX_FAKE_CALL("Idp", type, id);
    return Ok();
  }
  Result<models::ResourceResponse> ScimGetByID(const Context&, std::string_view type,
                                               std::string_view id) override {
    TAVIX_FAKE_CALL("Idp", type, id);
    return models::ResourceResponse{};
  }
  models::ServiceProviderConfig ScimGetServiceProviderConfig() override {
    (void)rec_->Call("Idp.ScimGetServiceProviderConfig", "");
    // This method returns a plain value, so it calls the recorder directly and drops any error. As
    // with Entra.Clear, only "throw" changes what the caller sees.
    return models::ServiceProviderConfig{};
  }
  models::SearchResponse ScimGetServiceResourceTypes() override { return {}; }
  Result<models::ResourceResponse> ScimPatch(const Context&, std::string_view type,
                                             std::string_view id, const models::Patch&) override {
    TAVIX_FAKE_CALL("Idp", type, id);
    return models::ResourceResponse{};
  }
  Result<models::ResourceResponse> ScimReplace(const Context&, std::string_view type,
                                               std::string_view id,
                                               const models::ResourceAttributes&) override {
    TAVIX_FAKE_CALL("Idp", type, id);
    return models::ResourceResponse{};
  }
  Result<models::SearchResponse> ScimSearchViaGet(const Context&, std::string_view type,
                                                  const std::optional<std::string>& filter,
                                                  int64_t count, int64_t start) override {
    // Count stands before start. A search without a filter, for 100 entries from the first, ends
    // in: null 100 1.
    TAVIX_FAKE_CALL("Idp", type, filter, count, start);
    return models::SearchResponse{};
  }
  Status UpdateIdPSSLCertID(const Context&, std::string_view cert_id) override {
    TAVIX_FAKE_CALL("Idp", cert_id);
    return Ok();
  }
  Status UpdateSamlIdp(const Context&, std::string_view actor, const model::AddIdpParams& p,
                       std::optional<std::string_view> document) override {
    // Prints null for the document when the update brings none, which sets it apart from an update
    // with an empty document.
    TAVIX_FAKE_CALL("Idp", actor, p.UniqueID, document);
    return Ok();
  }
  Status VerifyScimKey(const Context&, std::string_view) override {
    // Accepts any key and leaves it out of the log line. A refusal has to be set up with
    // "fail.Idp.VerifyScimKey".
    TAVIX_FAKE_CALL("Idp");
    return Ok();
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeSystemService : public system::SystemService {
 public:
  explicit FakeSystemService(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Result<std::string> Backup(const Context&, const std::string& dir) override {
    TAVIX_FAKE_CALL("System", dir);
    // Builds the path from the directory it was given and creates no file: "/tmp/x" gives
    // "/tmp/x/backup-tavix-directory.zip".
    return dir + "/backup-tavix-directory.zip";
  }
  void Stop() override {}
  Result<system::SystemStatus> GetSystemStatus() override {
    TAVIX_FAKE_CALL("System");
    // Filled by position, so it depends on the field order of SystemStatus. The two flags differ,
    // which would show a swap.
    return system::SystemStatus{true, false, {"directory-integration"}};
  }
  // The action records, as the real metrics carry them.
  Result<models::SystemMetrics> Metrics(const Context&) override {
    TAVIX_FAKE_CALL("System");
    models::Any::Array records;
    // Reads the real records of this process, so a test on the far side of HTTP can see what the
    // controllers recorded. The strings used as keys below are what such a test looks up.
    for (const auto& r : metadata::ListActionRecord()) {
      models::Any::Object o;
      o["category"] = models::Any(r->Category);
      o["action"] = models::Any(r->Action);
      o["succss"] = models::Any(r->Succss);
      o["from_vqs"] = models::Any(r->FromVqs);
      o["err_code"] = models::Any(r->ErrCode);
      o["err_string"] = models::Any(r->ErrString);
      records.push_back(models::Any(std::move(o)));
    }
    models::SystemMetrics m;
    m.ActionRecords = models::Any(std::move(records));
    return m;
  }
  Status OrgDelete(const Context&) override {
    TAVIX_FAKE_CALL("System");
    return Ok();
  }
  Status Restore(const Context&, const std::string& path) override {
    // Logs the path without opening it, so the file does not have to exist.
    TAVIX_FAKE_CALL("System", path);
    return Ok();
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeDumpSupportFiles : public system::DumpSupportFilesCommand {
 public:
  explicit FakeDumpSupportFiles(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Status Run(const Context&, const system::DumpSupportFilesParams& p) override {
    // The directory is the one parameter logged, and nothing is written into it.
    TAVIX_FAKE_CALL("Dump", p.Dir);
    return Ok();
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeDatabaseService : public db::DatabaseService {
 public:
  explicit FakeDatabaseService(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Status InitDBEngine() override { TAVIX_FAKE_UNUSED; }
  Status ApplyMigrations() override { TAVIX_FAKE_UNUSED; }
  // There is no database behind this fake, so code that needs a session cannot run on it. The
  // return type is qualified because inside the class the method name OrmDB hides the type of that
  // name.
  std::shared_ptr<tavix::db::OrmDB> OrmDB() override { return nullptr; }
  Status Reset() override {
    // Records the reset and wipes nothing, so state held by the other fakes survives it.
    TAVIX_FAKE_CALL("Database");
    return Ok();
  }
  Status DropTables() override { TAVIX_FAKE_UNUSED; }

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeZorvo : public rest::ZorvoAPI {
 public:
  explicit FakeZorvo(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Result<rest::UserCertificate> CreateUserCertificate(
      const rest::UserCertificateCreateParams&) override {
    TAVIX_FAKE_UNUSED;
  }
  Status DeleteUserCertificates(const std::string&) override { TAVIX_FAKE_UNUSED; }
  Result<rest::ZorvoInfo> GetInfo() override {
    TAVIX_FAKE_CALL("Zorvo");
    // A default record, with no model or version filled in by the fake.
    return rest::ZorvoInfo{};
  }
  Result<std::optional<rest::ConsoleGroupInfo>> GetSelfConsoleGroupInfo(const Context&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<rest::UserCertificate> GetUserCertificate(const std::string&) override {
    TAVIX_FAKE_UNUSED;
  }
  Result<std::vector<rest::UserCertificate>> GetUserCertificates() override {
    TAVIX_FAKE_CALL("Zorvo");
    rest::UserCertificate c;
    c.id = "cert-1";
    // Present so that a test can search an answer for this text and see whether the handler left
    // the key out.
    c.key = "PRIVATE KEY";
    return std::vector<rest::UserCertificate>{c};
  }
  Result<rest::UserCertificate> UpdateUserCertificateStatus(const std::string& id,
                                                            bool active) override {
    // Logs the id and the wanted state, for example "cert-1" true, and answers an empty
    // certificate that does not reflect either.
    TAVIX_FAKE_CALL("Zorvo", id, active);
    return rest::UserCertificate{};
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

#undef TAVIX_FAKE_CALL
#undef TAVIX_FAKE_UNUSED

}  // namespace tavix::testing
