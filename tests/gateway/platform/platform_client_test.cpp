#include "gateway/platform/platform_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"
#include "support/build_paths.h"
#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::gateway {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::CaptureLogger;
using ::tavix::testing::FakeLocalConfigs;
using ::tavix::testing::PlatformHook;
using ::tavix::testing::SubstituteUserPlatform;

std::shared_ptr<props::AppPropsImpl> Props(
    std::vector<std::pair<std::string, std::string>> values) {
  auto p = std::make_shared<props::AppPropsImpl>();
  for (auto& [k, v] : values) p->Set(k, v);
  return p;
}

PlatformHook ErrorHook(std::string message, int times = 1) {
  PlatformHook h;
  h.kind = PlatformHook::Kind::kError;
  h.message = std::move(message);
  h.times = times;
  return h;
}

model::QRVGroup Group(std::string id) {
  model::QRVGroup g;
  g.UniqueId = std::move(id);
  return g;
}

struct VqsFixture {
  VqsFixture() {
    platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}, {"email", "ada@example.test"}});
    platform.AddGroup({{"unique_id", "g1"}, {"name", "Staff"}});
    platform.ListenHttp();
    client = NewVQSClient(cfg, Props({{"vqs.api", platform.HttpBaseUrl()}}), logger);
  }
  SubstituteUserPlatform platform;
  std::shared_ptr<FakeLocalConfigs> cfg = std::make_shared<FakeLocalConfigs>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::unique_ptr<VQSClient> client;
};

// Every operation of the VQS client: the method and params it sends.
TEST(VqsClient, EveryOperationSendsItsRow) {
  VqsFixture f;
  model::ActorData actor;
  actor.Type = "directory";
  model::AddUserParams add;
  add.UserId = "u9";
  add.FirstName = "New";
  struct Row {
    std::function<void(VQSClient&)> call;
    std::string method;
    std::string params_prefix;  // what the params array starts with ("" : no params member)
  };
  const Row rows[] = {
      {[&](auto& c) { (void)c.ActivateUser("u1", actor); }, "user_activateUser",
       R"(["u1",{"type":"directory")"},
      {[&](auto& c) { (void)c.AddGroups(model::QRVGroups{Group("g2")}); }, "userGroup_addGroups",
       R"([[{"unique_id":"g2")"},
      {[&](auto& c) { (void)c.AddUser(actor, add); }, "user_addUserSL", R"([{"user_id":"u9")"},
      {[&](auto& c) { (void)c.AddUserGroup(Group("g3")); }, "userGroup_addUserGroup",
       R"([{"unique_id":"g3")"},
      {[&](auto& c) { (void)c.AddUserToGroups("u1", {"g1"}); }, "userGroup_addUserToGroups",
       R"(["u1",["g1"]])"},
      {[&](auto& c) { (void)c.AddUsersToGroup(Group("g1"), {"u1"}); }, "userGroup_addUsersToGroup",
       R"([{"unique_id":"g1")"},
      {[&](auto& c) { (void)c.AssignResourcesToSubject("", "user", "u1", {}); },
       "assignment_assignResourcesToSubject", R"(["","user","u1",{)"},
      {[&](auto& c) { (void)c.BatchAddUserSL({}, actor); }, "user_batchAddUserSL", "[{"},
      {[&](auto& c) { (void)c.DeactivateUser("u1", actor); }, "user_deactivateUser", R"(["u1",)"},
      {[&](auto& c) { (void)c.DeleteGroups({"g7"}); }, "userGroup_deleteGroups", R"([["g7"]])"},
      {[&](auto& c) { (void)c.DeleteUserGroup(Group("g7")); }, "userGroup_deleteUserGroup",
       R"([{"unique_id":"g7")"},
      {[&](auto& c) { (void)c.GetAllSimpleUserList({}); }, "user_listSimpleUsers",
       R"([{"user_ids")"},
      {[&](auto& c) { (void)c.GetAllUserList(); }, "user_getAllUserList", ""},
      {[&](auto& c) { (void)c.GetByUserEmail("a@b"); }, "user_getUserByUserEmail", R"(["a@b"])"},
      {[&](auto& c) { (void)c.GetInvitationLink("u1"); }, "user_getInvitationLink", R"(["u1"])"},
      {[&](auto& c) { (void)c.GetUserByEmail("a@b"); }, "user_getUserInfoByEmail", R"(["a@b"])"},
      {[&](auto& c) { (void)c.GetUserByID("u1"); }, "user_getUserInfoByUniqueId", R"(["u1"])"},
      {[&](auto& c) { (void)c.GetUserCredential("u1"); }, "credential_storeRecordAndCode",
       R"(["u1"])"},
      {[&](auto& c) { (void)c.GetUserGroup("g1"); }, "userGroup_getUserGroup", R"(["g1"])"},
      {[&](auto& c) { (void)c.GetUserListByUniqueIds({"u1"}); }, "user_getUserListByUniqueIds",
       R"([["u1"]])"},
      {[&](auto& c) { (void)c.GroupCheckIfNameExist("Staff", "root"); },
       "userGroup_groupCheckIfNameExist", R"(["Staff"])"},
      {[&](auto& c) { (void)c.ListAllUserIdsInGroup(Group("g1")); },
       "userGroup_listAllUserIdsInGroup", R"([{"unique_id":"g1")"},
      {[&](auto& c) { (void)c.ListAllUserInGroups(); }, "userGroup_listAllUserInGroups", ""},
      {[&](auto& c) { (void)c.ListGroups(); }, "userGroup_getAllUserGroup", ""},
      {[&](auto& c) {
         (void)c.ListResources("user", "u1", {"wifi", "vpn"});
       },
       "assignment_listByResourceTypes", R"(["user","u1",["wifi","vpn"]])"},
      {[&](auto& c) { (void)c.ListRolesOfUser("u1"); }, "role_listRolesOfUser", R"(["u1"])"},
      {[&](auto& c) { (void)c.ListUserByIDs({"u1"}); }, "user_listUserByIDs", R"([["u1"]])"},
      {[&](auto& c) { (void)c.ListUserInGroupsByUserId("u1"); },
       "userGroup_listUserInGroupsByUserId", R"(["u1"])"},
      {[&](auto& c) { (void)c.ProfileMasterUpdateUsersAttributes({}); },
       "user_profileMasterUpdateUsersAttributes", "[{"},
      {[&](auto& c) { (void)c.ProfileMasterUpdateUsersLifecycle({}); },
       "user_profileMasterUpdateUsersLifecycleStatus", "[{"},
      {[&](auto& c) { (void)c.PublishLog({}); }, "logs_syncPublish", "[{"},
      {[&](auto& c) { (void)c.RemoveUserFromGroups("u1", {"g1"}); },
       "userGroup_removeUserFromGroups", R"(["u1",["g1"]])"},
      {[&](auto& c) { (void)c.RemoveUsersFromGroup(Group("g1"), {"u1"}); },
       "userGroup_removeUsersFromGroup", R"([{"unique_id":"g1")"},
      {[&](auto& c) { (void)c.SaveGroups({}); }, "userGroup_saveGroups", "[[]]"},
      {[&](auto& c) { (void)c.SystemGetHubInfo(); }, "system_getHubInfo", ""},
      {[&](auto& c) { (void)c.SystemGetOrgID(); }, "system_getOrgId", ""},
      {[&](auto& c) { (void)c.SystemIdpScopeSelected(); }, "system_idpScopeSelected", ""},
      {[&](auto& c) { (void)c.SystemIdpSetuped(); }, "system_idpSetuped", ""},
      {[&](auto& c) { (void)c.SystemIdpUpdated(); }, "system_idpUpdated", ""},
      {[&](auto& c) { (void)c.TokenGetStandardAccessToken(); }, "token_getAccessToken", ""},
      {[&](auto& c) { (void)c.UpdateGroups(model::QRVGroups{Group("g1")}); },
       "userGroup_updateGroups", R"([[{"unique_id":"g1")"},
      {[&](auto& c) { c.UpdateSsoTestSuccess(); }, "user_updateSsoTestSuccess", ""},
      {[&](auto& c) { (void)c.UpdateUserGroup(Group("g1")); }, "userGroup_updateUserGroup",
       R"([{"unique_id":"g1")"},
      {[&](auto& c) { (void)c.UpdateUserGroups({}); }, "userGroup_updateUserGroups",
       R"([{"user_id")"},
      {[&](auto& c) { (void)c.UpdateUsersProfileMaster({}); }, "user_updateUsersProfileMaster",
       "[{"},
      {[&](auto& c) { (void)c.UserIdPSyncStarted("entra-id"); }, "user_idpSyncStarted",
       R"(["entra-id"])"},
      {[&](auto& c) { (void)c.UserSyncDone(); }, "user_syncDone", ""},
      {[&](auto& c) { c.UserUpdateImportStats({}); }, "user_updateImportStats", R"([{"failed":0)"},
  };
  for (const auto& row : rows) {
    f.platform.ClearCalls();
    row.call(*f.client);
    auto calls = f.platform.Calls();
    ASSERT_EQ(calls.size(), 1u) << row.method;
    EXPECT_EQ(calls[0].method, row.method);
    if (row.params_prefix.empty()) {
      EXPECT_EQ(calls[0].params, "") << row.method;
    } else {
      EXPECT_TRUE(calls[0].params.starts_with(row.params_prefix))
          << row.method << ": " << calls[0].params;
    }
  }
  EXPECT_TRUE(f.logger->Has("vqs rpc call, method: user_getAllUserList, args: null"));
  EXPECT_TRUE(f.logger->Has("vqs rpc call, method: user_getUserInfoByUniqueId, args: [\"u1\"]"));
}

TEST(VqsClient, ResultsAndNotFound) {
  VqsFixture f;
  auto user = f.client->GetUserByID("u1");
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->FirstName, "Ada");
  auto nobody = f.client->GetUserByID("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  // "does not exist" means not found for the two group look-ups only.
  auto missing = f.client->GetUserGroup("gone");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(f.logger->Has("failed to get user group gone: The requested item does not exist."));
  auto by_name = f.client->GroupCheckIfNameExist("Nope", "");
  ASSERT_TRUE(by_name);
  EXPECT_FALSE(*by_name);
  f.platform.AddHook("user_getUserInfoByUniqueId", ErrorHook("The requested item does not exist."));
  auto err = f.client->GetUserByID("u1");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "The requested item does not exist.");
  EXPECT_TRUE(f.logger->Has("vqs rpc call failed The requested item does not exist."));
  f.platform.AddHook("userGroup_getAllUserGroup", ErrorHook("down"));
  EXPECT_EQ(f.client->ListGroups().error().Text(), "down");
  EXPECT_TRUE(f.logger->Has("rpc call failed down"));
  f.platform.AddHook("user_activateUser", ErrorHook("refused"));
  EXPECT_FALSE(f.client->ActivateUser("u1", {}));
  EXPECT_TRUE(f.logger->Has("failed to activate user u1: refused"));
}

// Answers of the user list that are no list, or hold a user that does not
// read: null is no user, the others fail the call after the users before.
void ExpectSimpleUserCases(PlatformClient& client, SubstituteUserPlatform& platform) {
  model::SimpleUserQueryParams all;
  all.AllUsers = true;
  std::vector<model::User> one_by_one;
  auto each = [&](model::User&& u) { one_by_one.push_back(std::move(u)); };
  struct Case {
    const char* result;
    size_t users;  // handed over
    bool ok;
  };
  const Case cases[] = {
      {"null", 0, true},
      {"[]", 0, true},
      {R"({"unique_id":"u1"})", 0, false},
      {R"([{"unique_id":"u1"},7,{"unique_id":"u3"}])", 1, false},
  };
  for (const auto& c : cases) {
    PlatformHook h;
    h.kind = PlatformHook::Kind::kResult;
    h.result = c.result;
    h.times = 1;
    platform.AddHook("user_listSimpleUsers", h);
    one_by_one.clear();
    EXPECT_EQ(static_cast<bool>(client.ForEachSimpleUser(all, each)), c.ok) << c.result;
    EXPECT_EQ(one_by_one.size(), c.users) << c.result;
  }
}

// The user list handed over one user at a time: the same users as the whole
// list.
TEST(VqsClient, SimpleUsersOneAtATime) {
  VqsFixture f;
  f.platform.AddUser({{"unique_id", "u2"}, {"first_name", "Bo"}, {"email", "bo@example.test"}});
  model::SimpleUserQueryParams all;
  all.AllUsers = true;
  auto whole = f.client->GetAllSimpleUserList(all);
  ASSERT_TRUE(whole) << whole.error().Text();
  std::vector<model::User> one_by_one;
  auto each = [&](model::User&& u) { one_by_one.push_back(std::move(u)); };
  ASSERT_TRUE(f.client->ForEachSimpleUser(all, each));
  ASSERT_EQ(one_by_one.size(), 2u);
  EXPECT_EQ(one_by_one, *whole);
  ExpectSimpleUserCases(*f.client, f.platform);
}

TEST(VqsClient, OwnSteps) {
  VqsFixture f;
  // sync.done true: nothing sent, nothing logged.
  ASSERT_TRUE(f.cfg->SetBool(cfgs::kSyncDone, true));
  f.client->UserUpdateImportStats({});
  EXPECT_EQ(f.platform.CallCount(), 0u);
  EXPECT_FALSE(f.logger->Has("UserUpdateImportStats"));
  // A failing SSO test notice still records the success locally.
  f.platform.AddHook("user_updateSsoTestSuccess", ErrorHook("boom"));
  f.client->UpdateSsoTestSuccess();
  EXPECT_TRUE(f.logger->Has("failed to user_updateSsoTestSuccess: boom"));
  EXPECT_TRUE(f.cfg->GetDefBool(cfgs::kSsoTestSuccess, false).value());
  // Hosts lose their schemes; the key set arrives as bytes.
  f.platform.EditHubInfo([](nlohmann::json& hub) {
    hub["host"] = "https://hub.example.test/x http://y";
    hub["sig_jwks"] = "AAEC";  // bytes 0, 1, 2
  });
  auto hub = f.client->SystemGetHubInfo();
  ASSERT_TRUE(hub) << hub.error().Text();
  EXPECT_EQ(hub->Host, "hub.example.test/x y");
  EXPECT_EQ(hub->SigJwks.data, std::string("\x00\x01\x02", 3));
  // A 503 passes the transport's text up.
  f.platform.http().Enqueue(::tavix::testing::ScriptedResponse::Text(503, "busy"));
  EXPECT_EQ(f.client->GetUserByID("u1").error().Text(), "503 Service Unavailable busy");
}

TEST(VqsClient, EmptyAddressFailsEveryCallWithTheDialError) {
  auto logger = std::make_shared<CaptureLogger>();
  auto client = NewVQSClient(std::make_shared<FakeLocalConfigs>(), Props({}), logger);
  EXPECT_TRUE(logger->Has("dial vqsApi failed dial unix /api/v1/internal/rpc"));
  EXPECT_TRUE(logger->Has("init vqs rpc client err: dial unix /api/v1/internal/rpc"));
  auto r = client->GetUserByID("u1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("dial unix /api/v1/internal/rpc")) << r.error().Text();
}

// The lines at warning level or above.
size_t Warnings(const CaptureLogger& logger) {
  auto lines = logger.Entries();
  return std::count_if(lines.begin(), lines.end(),
                       [](const auto& l) { return l.level <= log::Level::kWarning; });
}

class QrvClientTest : public ::testing::Test {
 protected:
  ::tavix::testing::TempDir dir{"qrv-client"};
  std::string path = (dir / "qrv.sock").string();
  SubstituteUserPlatform platform;
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
};

TEST_F(QrvClientTest, LocalAnswersNeedNoPeer) {
  auto client = NewQRVClient(std::make_shared<FakeLocalConfigs>(), Props({}), logger);
  size_t lines = logger->Lines().size();
  EXPECT_EQ(client->SystemGetHubInfo().value(), model::HubInfoBo{});
  EXPECT_EQ(client->SystemGetOrgID().value(), "");
  EXPECT_TRUE(client->SystemIdpSetuped());
  EXPECT_TRUE(client->SystemIdpUpdated());
  EXPECT_TRUE(client->UserIdPSyncStarted("entra-id"));
  EXPECT_TRUE(client->UserSyncDone());
  client->UpdateSsoTestSuccess();
  client->UserUpdateImportStats({});
  EXPECT_EQ(logger->Lines().size(), lines);
}

TEST_F(QrvClientTest, BuiltWithoutTheSocketThenServedOnceItListens) {
  auto client = NewQRVClient(std::make_shared<FakeLocalConfigs>(),
                             Props({{"path.qrv_go.jsonrpc_sock", path}}), logger);
  EXPECT_TRUE(logger->Has("dial qrv-go unix socket failed dial unix " + path));
  EXPECT_TRUE(logger->Has("init qrv go rpc client err: dial unix " + path));
  // Every call while it is away says so for the caller; the outage is
  // logged once, at error level, and its dials are not logged again.
  size_t after_first = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = client->GetUserByID("u1");
    if (i == 0) after_first = Warnings(*logger);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("dial unix " + path));
    EXPECT_EQ(errs::GetCodeErr(r.error()).GetReason(),
              "user platform unreachable: socket " + path + ": " + r.error().Text());
  }
  auto lines = logger->Entries();
  auto count = [&](std::string_view text, std::optional<log::Level> level = std::nullopt) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.message.find(text) != std::string::npos && (!level || l.level == *level);
    });
  };
  EXPECT_EQ(count("user platform unreachable: socket " + path, log::Level::kError), 1)
      << logger->All();
  EXPECT_EQ(count("dial qrv-go unix socket failed"), 2) << logger->All();  // start, first call
  EXPECT_EQ(Warnings(*logger), after_first) << logger->All();
  platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}});
  platform.ListenUnix(path);
  // Many first calls at once dial once.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      auto u = client->GetUserByID("u1");
      if (u && *u && (*u)->FirstName == "Ada") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(platform.UnixConnectionsAccepted(), 1u);
  EXPECT_TRUE(logger->Has("user platform reachable again: socket " + path)) << logger->All();
  // The QRV forms of the group look-ups.
  platform.ClearCalls();
  (void)client->GroupCheckIfNameExist("Staff", "");
  (void)client->GetRootUserGroup();
  auto calls = platform.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "userGroup_checkIfNameExist");
  EXPECT_EQ(calls[0].params, R"(["Staff",""])");
  EXPECT_EQ(calls[1].method, "userGroup_getRootUserGroup");
  EXPECT_EQ(calls[1].params, "");
}

TEST_F(QrvClientTest, PeerOutsideTheAllowedUsersIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  // The substitute platform as a child running as user 65534.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  ::tavix::testing::ChildProcess peer(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       std::string(TAVIX_TEST_BIN_DIR) + "/user_platform_main", "--socket", path});
  ASSERT_TRUE(peer.WaitForOutput("substitute user platform"));
  auto refused = NewQRVClient(std::make_shared<FakeLocalConfigs>(),
                              Props({{"path.qrv_go.jsonrpc_sock", path}}), logger);
  EXPECT_TRUE(logger->Has("peer user 65534 is not allowed")) << logger->All();
  EXPECT_FALSE(refused->GetUserByID("admin"));
  // The user list, read on a socket of its own, is refused alike.
  model::SimpleUserQueryParams all;
  all.AllUsers = true;
  size_t handed = 0;
  EXPECT_FALSE(refused->ForEachSimpleUser(all, [&](model::User&&) { ++handed; }));
  EXPECT_EQ(handed, 0u);
  auto allowed = NewQRVClient(
      std::make_shared<FakeLocalConfigs>(),
      Props({{"path.qrv_go.jsonrpc_sock", path}, {std::string(kQrvPeerUidsProperty), "1,65534"}}),
      std::make_shared<CaptureLogger>());
  auto admin = allowed->GetUserByID("admin");
  ASSERT_TRUE(admin) << admin.error().Text();
  EXPECT_TRUE(*admin);
  peer.Signal(SIGTERM);
  peer.Wait();
}

TEST_F(QrvClientTest, NoSecretInTheLog) {
  platform.ListenUnix(path);
  auto client = NewQRVClient(std::make_shared<FakeLocalConfigs>(),
                             Props({{"path.qrv_go.jsonrpc_sock", path}}), logger);
  model::AddUserParams add;
  add.UserId = "u5";
  add.Password = std::string("hunter2-planted");
  ASSERT_TRUE(client->AddUser({}, add));
  platform.SetAccessToken("token-planted");
  EXPECT_EQ(client->TokenGetStandardAccessToken().value(), "token-planted");
  ASSERT_TRUE(client->GetUserCredential("u5"));
  EXPECT_TRUE(logger->Has("rpc call user_addUserSL params: {\"user_id\":\"u5\""));
  std::string all = logger->All();
  EXPECT_EQ(all.find("hunter2-planted"), std::string::npos) << all;
  EXPECT_EQ(all.find("token-planted"), std::string::npos);
  EXPECT_EQ(all.find("code-u5"), std::string::npos);
}

// The local platform's user list is read as it arrives: a user is handed
// over while the rest of the answer is still to come, so neither the
// answer's length nor its time in coming is bounded by a whole-call deadline.
TEST_F(QrvClientTest, UserListHandedOverAsItArrives) {
  for (int i = 0; i < 2000; ++i) {
    platform.AddUser({{"unique_id", "u" + std::to_string(i)},
                      {"email", "user" + std::to_string(i) + "@example.test"}});
  }
  platform.ListenUnix(path);
  auto client = NewQRVClient(std::make_shared<FakeLocalConfigs>(),
                             Props({{"path.qrv_go.jsonrpc_sock", path}}), logger);
  model::SimpleUserQueryParams all;
  all.AllUsers = true;
  auto whole = client->GetAllSimpleUserList(all);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_EQ(whole->size(), 2000u);

  PlatformHook pause;
  pause.kind = PlatformHook::Kind::kPause;
  pause.split = 64 * 1024;  // well inside the answer, which is some 600 KB
  pause.delay = std::chrono::seconds(20);
  pause.times = 1;
  platform.AddHook("user_listSimpleUsers", pause);
  std::vector<model::User> one_by_one;
  bool released_by_a_user = false;
  const auto start = std::chrono::steady_clock::now();
  auto s = client->ForEachSimpleUser(all, [&](model::User&& u) {
    if (one_by_one.empty()) released_by_a_user = platform.ReleasePaused();
    one_by_one.push_back(std::move(u));
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(released_by_a_user);
  EXPECT_LT(std::chrono::steady_clock::now() - start, pause.delay);
  EXPECT_EQ(one_by_one, *whole);
  ExpectSimpleUserCases(*client, platform);

  // A platform that hangs up instead of answering fails the read; the next
  // read is whole again.
  PlatformHook hang_up;
  hang_up.kind = PlatformHook::Kind::kDisconnect;
  hang_up.times = 1;
  platform.AddHook("user_listSimpleUsers", hang_up);
  one_by_one.clear();
  auto each = [&](model::User&& u) { one_by_one.push_back(std::move(u)); };
  auto cut = client->ForEachSimpleUser(all, each);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(one_by_one.empty());
  ASSERT_TRUE(client->ForEachSimpleUser(all, each));
  EXPECT_EQ(one_by_one.size(), 2000u);
}

}  // namespace
}  // namespace tavix::gateway
