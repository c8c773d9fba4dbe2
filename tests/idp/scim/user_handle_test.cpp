// The SCIM user handler on a real database (encryption on) and the
// substitute user platform over its unix socket, in the request shapes of
// the common cloud SCIM client.
#include "idp/scim/user_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "data/po/schema_env.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/strategy/strategy_doubles.h"
#include "idp/scim/text.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_local_configs.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::PlatformHook;

const Context kCtx = Context::Background();
constexpr std::string_view kPatchOp = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

// Decodes a literal of the test. It returns a value, so it cannot use ASSERT: a bad literal is
// recorded as a failure and the test goes on with empty attributes.
models::ResourceAttributes Attrs(std::string_view text) {
  auto a = models::DecodeResourceAttributes(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : models::ResourceAttributes();
}

// Like Attrs, a body that does not decode is recorded with its error and replaced by an empty
// patch, so the failure to look at first is the one reported here.
models::Patch PatchBody(std::string_view text) {
  auto p = models::DecodeJSON<models::Patch>(text);
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().Text());
  return p ? *p : models::Patch();
}

// Wraps operations in a PatchOp message. The text is pasted in unquoted, so it must be a complete
// JSON array, for instance [{"op":"remove","path":"externalId"}], even for a single operation.
std::string PatchOps(const std::string& ops) {
  return R"({"schemas":[")" + std::string(kPatchOp) + R"("],"Operations":)" + ops + "}";
}

// The SCIM error of a failed result.
template <typename T>
ErrorResponse ScimErr(const Result<T>& r) {
  // Two things can go wrong, and both are recorded: the call succeeded, or it failed with an error
  // that carries no SCIM answer. Either way an empty ErrorResponse comes back, so the caller can
  // compare its fields without reading an error that is not there.
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  auto e = AsScimError(r.error());
  EXPECT_TRUE(e.has_value()) << r.error().Text();
  return e.value_or(ErrorResponse{});
}

// Goes through the encoder, so tests compare what a client would receive instead of the struct.
// The "{}" fallback keeps the parser from throwing after a failed encode has been recorded.
json AsJson(const models::ResourceResponse& r) {
  auto text = models::EncodeJSON(r);
  EXPECT_TRUE(text);
  return json::parse(text.value_or("{}"));
}

// A handler with a database, a served user platform and recording callbacks of its own. The order
// of the members matters: the DAOs are initialised from db, db from schema, and socket from dir,
// so moving one above its source would read an unconstructed member. A test that needs a clean
// state builds a new World.
struct World {
  World() {
    // This runs after the member initialisers have opened the database, but before a test has
    // stored a row, so the CipherText columns the tests write and read go through encryption.
    po::testing::UseEncryption(true);
    ::tavix::testing::ServePlatform(platform, *props, socket);
    manager = ::tavix::testing::NewStandInManager(cfg, props, logger, env);
    UserHandleDeps deps;
    deps.logger = logger;
    deps.cfg = cfg;
    deps.scim_group_dao = groups;
    deps.strategy_manager = manager;
    deps.scim_user_dao = users;
    deps.scim_group_member_dao = members;
    // The callback reads pm through this at call time, which is why pm may be filled in below,
    // after the callback is made, and why a test can set pm_fails once the World exists. The
    // failure text is distinctive so that a test can tell whether it leaks into the client's
    // answer.
    deps.get_pm_info = [this](const Context&) -> Result<model::ProfileMasterInfo> {
      ++pm_reads;
      if (pm_fails) return Fail("import settings unreadable");
      return pm;
    };
    // Records the platform user ids it is given instead of assigning anything. The lock is needed
    // because the concurrent creates call this from several threads.
    deps.auto_assign = [this](const Context&, const std::string& id) {
      std::lock_guard l(mu);
      assigned.push_back(id);
    };
    pm.Info = models::ProfileMasterInfo{};
    pm.Info->ID = "pm-1";
    pm.Info->Name = "Corp IdP";
    pm.Source = define::ImportUserSource::kIdentityProvider;
    handle = NewUserResourceTypeHandle(std::move(deps));
  }

  // A SCIM group mirrored as platform group `group_id`, with these members.
  void Group(const std::string& group_id, const std::vector<std::string>& scim_ids) {
    // Sets up the platform group, its SCIM row and the member rows, but puts nobody into the group
    // on the platform. Later membership there is thus the handler's doing. The scim_ids are ids of
    // SCIM user rows, not of platform users.
    platform.AddGroup({{"unique_id", group_id}, {"name", group_id}, {"up_id", "root"}});
    po::ScimGroupPO g;
    g.UniqueID = "scim-" + group_id;
    g.GroupID = group_id;
    g.DisplayName = db::CipherText{group_id};
    // A failed ASSERT returns from this helper alone; the test that called it runs on without the
    // group.
    ASSERT_TRUE(groups->Create(kCtx, g));
    std::vector<po::ScimGroupMember> rows;
    for (const auto& id : scim_ids) {
      po::ScimGroupMember m;
      m.UniqueID = "m-" + group_id + "-" + id;
      m.UpID = g.UniqueID;
      m.Type = "User";
      m.Value = id;
      rows.push_back(m);
    }
    ASSERT_TRUE(members->BatchCreate(kCtx, rows));
  }
  // Gives a null JSON when the platform has no such user, so reading a field of it yields null and
  // fails a comparison instead of throwing.
  json PlatformUser(const std::string& id) { return platform.User(id).value_or(json()); }
  bool InGroup(const std::string& group_id, const std::string& user_id) {
    auto m = platform.GroupMembers(group_id);
    return std::find(m.begin(), m.end(), user_id) != m.end();
  }
  // The read has two layers: it may fail, or succeed and find no row. Both are recorded as
  // failures and answered with an empty row.
  po::ScimUserPO Row(const std::string& id) {
    auto r = users->GetByID(kCtx, id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : po::ScimUserPO{};
  }
  size_t Calls(const std::string& method) {
    auto calls = platform.Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const auto& c) { return c.method == method; });
  }
  // Returns a copy taken under the lock, so a caller can inspect it without holding mu.
  std::vector<std::string> Assigned() {
    std::lock_guard l(mu);
    return assigned;
  }
  // The count the handler stored in the configuration, not a count of rows. It is -1 when nothing
  // has been stored and -2 when the read gives no value; neither can be mistaken for a real count
  // such as the 0 expected after the last delete.
  int UserCount() { return cfg->GetDefInt(cfgs::kSyncUserCount, -1).value_or(-2); }

  po::testing::SchemaDb schema = po::testing::NewSchemaDb("scimuser");
  // The service is moved out of schema into the pointer the DAOs share. The schema object itself
  // stays a member and, being declared first, is destroyed last.
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  std::shared_ptr<dao::ScimUserDao> users = dao::NewScimUserDao(db);
  std::shared_ptr<dao::ScimGroupDao> groups = dao::NewScimGroupDao(db);
  std::shared_ptr<dao::ScimGroupMemberDao> members = dao::NewScimGroupMemberDao(db);
  ::tavix::testing::TempDir dir{"scimuser"};
  std::string socket = (dir / "qrv.sock").string();
  ::tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<::tavix::testing::CaptureLogger> logger =
      std::make_shared<::tavix::testing::CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  model::ProfileMasterInfo pm;
  std::atomic<int> pm_reads{0};
  std::atomic<bool> pm_fails{false};
  std::mutex mu;
  std::vector<std::string> assigned;  // guarded by mu
  // Declared last, so it is destroyed first. Its callbacks capture this and use pm, mu and
  // assigned, which must outlive it.
  std::unique_ptr<ResourceHandle> handle;
};

// The user name has outer blanks and capitals, and the body carries an enterprise extension. Both
// are there to be normalised or dropped, and the first test checks what becomes of them in the
// answer, the row and the platform user.
const char* kCreateAnn = R"({
  "schemas": ["urn:ietf:params:scim:schemas:core:2.0:User",
              "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"],
  "externalId": "ext-ann",
  "userName": " Ann.Lee@Corp.Example ",
  "active": true,
  "displayName": "Ann Lee",
  "emails": [{"primary": true, "type": "work", "value": "ann.lee@corp.example"}],
  "meta": {"resourceType": "User"},
  "name": {"formatted": "Ann Lee", "familyName": "Lee", "givenName": "Ann"},
  "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User": {"department": "R&D"}
})";

// Follows one user through a client's life cycle: a search that finds nothing, the create, a
// search that finds it, patches, a PUT and the delete. State carries over from step to step, so
// moving or removing one changes what the later ones must expect.
TEST(ScimUserHandle, TheCloudClientsSequence) {
  World w;
  EXPECT_EQ(w.handle->GetType().endpoint, "/Users");
  auto none = w.handle->SearchViaGet(kCtx, R"(userName eq "ann.lee@corp.example")", 100, 0);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->TotalResults, 0);
  // An empty result must still hold a resource list. An absent list and an empty one are different
  // answers, so presence is asserted before emptiness.
  ASSERT_TRUE(none->Resources);
  EXPECT_TRUE(none->Resources->empty());

  auto created = w.handle->Create(kCtx, Attrs(kCreateAnn));
  ASSERT_TRUE(created) << created.error().Text();
  const std::string id = created->ID;
  json body = AsJson(*created);
  EXPECT_EQ(body["active"], true);
  EXPECT_EQ(body["externalId"], "ext-ann");
  EXPECT_EQ(body["userName"], " Ann.Lee@Corp.Example ");
  EXPECT_EQ(body["meta"]["location"], "Users/" + id);
  EXPECT_EQ(body["meta"]["resourceType"], "User");
  // The request named two schemas, but the answer claims the core one alone, in step with the
  // extension's attributes being left out of it.
  EXPECT_EQ(body["schemas"], json::array({"urn:ietf:params:scim:schemas:core:2.0:User"}));
  EXPECT_FALSE(body.contains("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"));

  po::ScimUserPO row = w.Row(id);
  EXPECT_EQ(row.Username.String(), "ann.lee@corp.example");
  EXPECT_EQ(row.Status, 1);
  // Two ids are in play from here on: id names the SCIM row and is what the client sends, uid
  // names the platform user the row is bound to.
  const std::string uid = row.UserID;
  json user = w.PlatformUser(uid);
  EXPECT_EQ(user["user_email"], "ann.lee@corp.example");
  EXPECT_EQ(user["first_name"], "Ann");
  EXPECT_EQ(user["last_name"], "Lee");
  EXPECT_EQ(user["pm_id"], "pm-1");
  // The assignment callback must have run exactly once and with the platform user's id, not the
  // row's, because this create made a new platform user.
  EXPECT_EQ(w.Assigned(), std::vector<std::string>{uid});
  EXPECT_EQ(w.UserCount(), 1);
  auto calls = w.platform.Calls();
  auto add = std::find_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.method == "user_addUserSL"; });
  ASSERT_NE(add, calls.end());
  // The call's parameters are a JSON array. The source sits in its first element and the type in
  // its second, so both positions are part of what is checked.
  EXPECT_EQ(json::parse(add->params)[0]["source"], "IDENTITY_PROVIDER");
  EXPECT_EQ(json::parse(add->params)[1]["type"], "directory");

  auto found = w.handle->SearchViaGet(kCtx, R"(userName eq "ann.lee@corp.example")", 100, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->TotalResults, 1);

  // The group is made after the create, so the user is not in it on the platform yet. The first
  // step deactivates and expects no membership; the second reactivates and expects it, which the
  // handler can learn from the member row alone.
  w.Group("g-sales", {id});
  struct Step {
    std::string name;
    std::string body;  // a PATCH body, or a PUT body when `put`
    bool put = false;
    bool active;        // the answer's and the platform user's state
    std::string check;  // a JSON pointer into the answer and its value
    std::string want;
    std::string names;  // the platform user's first and last name afterwards, when given
  };
  // Names build up over the steps: "Ann Lee" becomes "Bea Lee" and then "Bea Kim", each patch
  // leaving the other part alone. The closing PUT sends neither a name nor "active" and must leave
  // the platform user deactivated and named "Ann Lee" again. A PUT without "active" thus means
  // inactive, whereas a create without it makes an active user. The "True" and "False" strings
  // must work as booleans here.
  const std::vector<Step> steps = {
      {"path form deactivates", PatchOps(R"([{"op":"Replace","path":"active","value":"False"}])"),
       false, false},
      {"path form reactivates", PatchOps(R"([{"op":"Replace","path":"active","value":"True"}])"),
       false, true},
      {"path-less deactivates", PatchOps(R"([{"op":"replace","value":{"active":false}}])"), false,
       false},
      {"path-less reactivates", PatchOps(R"([{"op":"replace","value":{"active":true}}])"), false,
       true},
      {"path-less given name", PatchOps(R"([{"op":"replace","value":{"name.givenName":"Bea"}}])"),
       false, true, "/name/givenName", "Bea", "Bea Lee"},
      {"path family name", PatchOps(R"([{"op":"replace","path":"name.familyName","value":"Kim"}])"),
       false, true, "/name/familyName", "Kim", "Bea Kim"},
      {"work e-mail",
       PatchOps(
           R"([{"op":"replace","path":"emails[type eq \"work\"].value","value":"bea@corp.example"}])"),
       false, true, "/emails/0/value", "bea@corp.example"},
      {"external id removed", PatchOps(R"([{"op":"remove","path":"externalId"}])"), false, true,
       "/externalId", ""},
      {"put without active",
       R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"ann.lee@corp.example"})",
       true, false, "", "", "Ann Lee"},
  };
  // The platform lets the directory update this user's names.
  user = w.PlatformUser(uid);
  user["allow_directory_update_attributes"] = true;
  w.platform.AddUser(user);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = s.put ? w.handle->Replace(kCtx, id, Attrs(s.body), false)
                   : w.handle->Patch(kCtx, id, PatchBody(s.body));
    ASSERT_TRUE(r) << r.error().Text();
    json answer = AsJson(*r);
    EXPECT_EQ(answer["active"], s.active);
    // Row status 1 stands for active and 2 for inactive; the platform spells the same state out,
    // and the two must agree after each step.
    EXPECT_EQ(w.Row(id).Status, s.active ? 1 : 2);
    json u = w.PlatformUser(uid);
    EXPECT_EQ(u["status"], s.active ? "ACTIVE" : "DEACTIVATED");
    // Deactivation also clears the link to the profile master, and reactivation has to restore it.
    // Checking the status alone would miss a user who is active again but no longer tied to
    // "pm-1".
    EXPECT_EQ(u["pm_id"], s.active ? "pm-1" : "");
    EXPECT_EQ(w.InGroup("g-sales", uid), s.active);
    if (!s.names.empty()) {
      EXPECT_EQ(u["first_name"].get<std::string>() + " " + u["last_name"].get<std::string>(),
                s.names);
    }
    if (!s.check.empty()) {
      // A removed external id is expected as an empty string in the answer. If the member were
      // missing, the pointer lookup would yield null, which does not equal "".
      EXPECT_EQ(answer[json::json_pointer(s.check)], s.want) << answer;
    }
    // The answer is what the next read answers, the time of the change
    // included.
    auto read = w.handle->GetByID(kCtx, id);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(answer, AsJson(*read));
  }

  // The PUT left the user deactivated. Without this patch the checks after the delete would hold
  // already and prove nothing about it.
  ASSERT_TRUE(w.handle->Patch(
      kCtx, id, PatchBody(PatchOps(R"([{"op":"replace","path":"active","value":true}])"))));
  // Delete removes the SCIM row but not the platform user, who stays behind deactivated, without a
  // profile master and out of the group.
  ASSERT_TRUE(w.handle->Delete(kCtx, id));
  EXPECT_EQ(w.PlatformUser(uid)["status"], "DEACTIVATED");
  EXPECT_EQ(w.PlatformUser(uid)["pm_id"], "");
  EXPECT_FALSE(w.InGroup("g-sales", uid));
  EXPECT_EQ(w.UserCount(), 0);
  auto gone = ScimErr(w.handle->GetByID(kCtx, id));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.detail, "Not Found");
  // Deleting twice is not silently accepted: the second call answers "Not Found", just as a read
  // of the deleted id does.
  Status again = w.handle->Delete(kCtx, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(AsScimError(again.error()).value_or(ErrorResponse{}).detail, "Not Found");
  // The member rows that name the user stay.
  EXPECT_EQ(w.members->GetByTypeID(kCtx, "User", id)->size(), 1u);
}

// Each PATCH form of a provisioning client is done as asked, and a GET after
// it answers the same, or refused with its SCIM type, and then nothing
// changed.
TEST(ScimUserHandle, PatchFormsDoWhatTheyAskOrAreRefused) {
  // The starting point of the table: a primary work address followed by a home address. JSON
  // arrays compare in order, so a patch that reorders the entries fails as well.
  const json emails = json::parse(R"([{"type":"work","value":"w1@corp.example","primary":true},)"
                                  R"({"type":"home","value":"h1@corp.example"}])");
  struct Case {
    std::string name;
    std::string ops;      // the PatchOp's operations
    std::string refused;  // the SCIM type, or "" when applied
    // Set for refused rows too, where it repeats the starting list. It has no default worth
    // relying on: a null here claims that the answer has no "emails" member.
    json emails;          // the answer's "emails" afterwards (null: none)
    bool active = true;
  };
  const std::vector<Case> cases = {
      {"active that is no boolean", R"([{"op":"replace","path":"active","value":"notbool"}])",
       "invalidValue", emails},
      {"active in capitals", R"([{"op":"replace","path":"active","value":"FALSE"}])", "", emails,
       false},
      {"remove the e-mails", R"([{"op":"remove","path":"emails"}])", "", nullptr},
      {"remove the user name", R"([{"op":"remove","path":"userName"}])", "invalidValue", emails},
      {"remove by a type in another case", R"([{"op":"remove","path":"emails[type eq \"WORK\"]"}])",
       "", json::array({emails[1]})},
      {"remove a value the filter does not select",
       R"([{"op":"remove","path":"emails[type eq \"other\"]"}])", "noTarget", emails},
      {"remove a sub-attribute of the selected",
       R"([{"op":"remove","path":"emails[type eq \"work\"].primary"}])", "",
       json::parse(R"([{"type":"work","value":"w1@corp.example"},)"
                   R"({"type":"home","value":"h1@corp.example"}])")},
      {"add one e-mail as an object",
       R"([{"op":"add","path":"emails","value":{"type":"other","value":"o@corp.example"}}])", "",
       json::parse(R"([{"type":"work","value":"w1@corp.example","primary":true},)"
                   R"({"type":"home","value":"h1@corp.example"},)"
                   R"({"type":"other","value":"o@corp.example"}])")},
      {"add the primary e-mail again",
       R"([{"op":"add","path":"emails","value":[{"type":"work","value":"W1@corp.example","primary":true}]}])",
       "",
       json::parse(R"([{"type":"work","value":"W1@corp.example","primary":true},)"
                   R"({"type":"home","value":"h1@corp.example"}])")},
      {"add another primary e-mail",
       R"([{"op":"add","path":"emails","value":[{"type":"home","value":"h1@corp.example","primary":true}]}])",
       "",
       json::parse(R"([{"type":"work","value":"w1@corp.example","primary":false},)"
                   R"({"type":"home","value":"h1@corp.example","primary":true}])")},
      {"replace the selected e-mail",
       R"([{"op":"replace","path":"emails[type eq \"work\"]","value":{"type":"work","value":"w2@corp.example"}}])",
       "",
       json::parse(R"([{"type":"work","value":"w2@corp.example"},)"
                   R"({"type":"home","value":"h1@corp.example"}])")},
      {"replace a value no e-mail has",
       R"([{"op":"replace","path":"emails[type eq \"other\"].value","value":"x@corp.example"}])",
       "noTarget", emails},
      {"replace by a filter of another operator",
       R"([{"op":"replace","path":"emails[value ew \"h1@corp.example\" and not (type eq \"work\")].value","value":"h2@corp.example"}])",
       "",
       json::parse(R"([{"type":"work","value":"w1@corp.example","primary":true},)"
                   R"({"type":"home","value":"h2@corp.example"}])")},
      {"a name part the resource lacks",
       R"([{"op":"replace","path":"name.middleName","value":"M"}])", "invalidPath", emails},
      {"an extension attribute",
       R"([{"op":"add","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:department","value":"R"}])",
       "invalidPath", emails},
      {"a path-less member the resource lacks", R"([{"op":"replace","value":{"title":"Boss"}}])",
       "invalidPath", emails},
      {"the id", R"([{"op":"replace","path":"id","value":"x"}])", "mutability", emails},
      {"an e-mail that is no object", R"([{"op":"add","path":"emails","value":"o@corp.example"}])",
       "invalidValue", emails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World per row, so a patch cannot affect the rows that follow.
    World w;
    json create = {{"userName", "ann@corp.example"},
                   {"active", true},
                   {"name", {{"givenName", "Ann"}, {"familyName", "Lee"}}},
                   {"emails", emails}};
    auto created = w.handle->Create(kCtx, Attrs(create.dump()));
    ASSERT_TRUE(created) << created.error().Text();
    const std::string id = created->ID;
    // Taken from a read, not from the create's answer, so that before and after come from the same
    // path and compare in full, change time included.
    const json before = AsJson(*w.handle->GetByID(kCtx, id));
    auto r = w.handle->Patch(kCtx, id, PatchBody(PatchOps(c.ops)));
    auto read = w.handle->GetByID(kCtx, id);
    ASSERT_TRUE(read) << read.error().Text();
    const json after = AsJson(*read);
    if (!c.refused.empty()) {
      auto e = ScimErr(r);
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.scimType, c.refused) << e.detail;
      // The whole resource is compared, not just the attribute the patch aimed at, which would
      // also catch an operation half applied before the refusal.
      EXPECT_EQ(after, before);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(AsJson(*r), after);
    }
    // A missing "emails" member is turned into null, which is what the row for removing the
    // e-mails expects.
    EXPECT_EQ(after.value("emails", json()), c.emails) << after;
    EXPECT_EQ(after["active"], c.active);
    EXPECT_EQ(after["userName"], "ann@corp.example");
    // The platform must follow the resource: the "FALSE" row ends deactivated there, and a refused
    // patch leaves the user active.
    EXPECT_EQ(w.PlatformUser(w.Row(id).UserID)["status"], c.active ? "ACTIVE" : "DEACTIVATED");
  }

  // A user without e-mails: a replace of the work address adds it.
  World w;
  // Contrast with the noTarget row above, where a list exists but no entry matches. Here there is
  // no list, and the patch builds an entry, taking the type "work" from the filter and the address
  // from the value.
  auto created = w.handle->Create(kCtx, Attrs(R"({"userName":"bo@corp.example","active":true})"));
  ASSERT_TRUE(created) << created.error().Text();
  auto r = w.handle->Patch(
      kCtx, created->ID,
      PatchBody(PatchOps(
          R"([{"op":"Replace","path":"emails[type eq \"work\"].value","value":"bo@corp.example"}])")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(AsJson(*r)["emails"], json::parse(R"([{"type":"work","value":"bo@corp.example"}])"));
}

TEST(ScimUserHandle, CreateCases) {
  struct Case {
    std::string name;
    // Prepares the World before the create; a null function means the platform and the table start
    // empty.
    std::function<void(World&)> given;
    std::string body;
    int status;  // 0: success
    std::string detail;
    std::string platform_user;  // success: the id the row must be bound to ("" a new one)
  };
  // A platform user that predates provisioning: deactivated and without a SCIM row. A create for
  // its address must adopt and activate it instead of making a second user.
  auto existing = [](World& w) {
    w.platform.AddUser(
        {{"unique_id", "u-old"}, {"user_email", "old@corp.example"}, {"status", "DEACTIVATED"}});
  };
  const std::vector<Case> cases = {
      {"no at sign", nullptr, R"({"userName":"bob"})", 400, "The userName must is email address."},
      {"no user name", nullptr, R"({"displayName":"Bob"})", 400, InvalidValue().detail},
      {"blank user name", nullptr, R"({"userName":"   "})", 400, InvalidValue().detail},
      {"platform user without a row", existing, R"({"userName":"OLD@corp.example"})", 0, "",
       "u-old"},
      {"row bound to another platform user",
       [&](World& w) {
         // The address belongs to platform user "u-old", but a row with the same user name is
         // already bound to "u-other". Adopting either would break a binding, so the create is
         // answered with the 409 of Uniqueness.
         existing(w);
         po::ScimUserPO row;
         row.UniqueID = "row-old";
         row.UserID = "u-other";
         row.Username = db::CipherText{std::string("old@corp.example")};
         row.Status = 1;
         ASSERT_TRUE(w.users->Create(kCtx, row));
       },
       R"({"userName":"old@corp.example"})", 409, Uniqueness().detail},
      {"email is used, then found",
       [](World& w) {
         // Plays a user appearing between lookup and add: the lookup by e-mail first answers null
         // although the user exists, the add is then refused with "email is used", and looking
         // again finds "u-race". The create must end as a success bound to that user.
         w.platform.AddUser({{"unique_id", "u-race"}, {"user_email", "race@corp.example"}});
         w.platform.AddHook("user_getUserByUserEmail",
                            {PlatformHook::Kind::kResult, 0, "", {}, "null", 1});
         w.platform.AddHook("user_addUserSL",
                            {PlatformHook::Kind::kError, -32000, "email is used", {}, "", 1});
       },
       R"({"userName":"race@corp.example","active":true})", 0, "", "u-race"},
      {"email is used, not found",
       [](World& w) {
         // The same refusal, but no platform user has this address, so looking again finds
         // nothing. The result is a 409 that names the address, not a 500.
         w.platform.AddHook("user_addUserSL",
                            {PlatformHook::Kind::kError, -32000, "email is used", {}, "", 1});
       },
       R"({"userName":"ghost@corp.example"})", 409,
       "user email ghost@corp.example exists but lookup failed"},
      {"platform refuses", [](World& w) { w.platform.AddHook("user_addUserSL", {}); },
       R"({"userName":"down@corp.example"})", 500, "InternalServerError"},
      {"no profile master", [](World& w) { w.pm_fails = true; },
       R"({"userName":"nopm@corp.example"})", 500, "InternalServerError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.given) c.given(w);
    auto r = w.handle->Create(kCtx, Attrs(c.body));
    if (c.status != 0) {
      auto e = ScimErr(r);
      EXPECT_EQ(e.status, c.status);
      // The last two rows show that causes inside the service stay there: the client reads
      // "InternalServerError" and not, for example, "import settings unreadable".
      EXPECT_EQ(e.detail, c.detail);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    po::ScimUserPO row = w.Row(r->ID);
    EXPECT_EQ(row.UserID, c.platform_user);
    // Some bodies that reach this point leave "active" out, as the one for "u-old" does, and the
    // user must still come out active.
    EXPECT_EQ(AsJson(*r)["active"], true);
    EXPECT_EQ(w.PlatformUser(c.platform_user)["status"], "ACTIVE");
    EXPECT_TRUE(w.Assigned().empty());  // nobody was created
    EXPECT_EQ(w.UserCount(), 1);
  }
}

TEST(ScimUserHandle, ReplaceCases) {
  struct Case {
    std::string name;
    // A null leaves the row pointing at "u-a" while the platform has no such user.
    json platform_user;  // the row's platform user ("u-a"), absent: gone
    std::string body;
    int status;  // 0: success
    std::string detail;
    std::string bound;  // success: the row's platform user afterwards ("new": just created)
  };
  // An account with an sso_uuid does not simply get the new e-mail: the row moves to the user who
  // has that address ("b@" leads to "u-b"), or to a new one when nobody has it ("c@"). When the
  // bound user is gone, an active request makes a new one, but an inactive request is answered
  // 404, since there is nobody to deactivate.
  const std::vector<Case> cases = {
      {"sso account moves to the new e-mail's user",
       {{"unique_id", "u-a"}, {"user_email", "a@corp.example"}, {"sso_uuid", "sso-1"}},
       R"({"userName":"b@corp.example","active":true})",
       0,
       "",
       "u-b"},
      {"sso account, no user of the new e-mail",
       {{"unique_id", "u-a"}, {"user_email", "a@corp.example"}, {"sso_uuid", "sso-1"}},
       R"({"userName":"c@corp.example","active":true})",
       0,
       "",
       "new"},
      {"gone platform user, active", nullptr, R"({"userName":"d@corp.example","active":true})", 0,
       "", "new"},
      {"gone platform user, inactive", nullptr, R"({"userName":"d@corp.example"})", 404,
       "user not found"},
      {"no such row", nullptr, "", 404, "Not Found"},
      {"bad active", nullptr, R"({"userName":"a@corp.example","active":[]})", 400,
       InvalidValue().detail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.platform.AddUser({{"unique_id", "u-b"}, {"user_email", "b@corp.example"}});
    if (!c.platform_user.is_null()) w.platform.AddUser(c.platform_user);
    po::ScimUserPO row;
    row.UniqueID = "row-a";
    row.UserID = "u-a";
    row.Username = db::CipherText{std::string("a@corp.example")};
    row.ExternalID = "ext-a";
    row.Status = 1;
    ASSERT_TRUE(w.users->Create(kCtx, row));
    // An empty body selects the missing-row case: the id becomes "row-x", which was never stored,
    // and a valid body is sent so that the 404 can come from the id alone.
    auto r = w.handle->Replace(kCtx, c.body.empty() ? "row-x" : "row-a",
                               Attrs(c.body.empty() ? R"({"userName":"a@corp.example"})" : c.body),
                               false);
    if (c.status != 0) {
      auto e = ScimErr(r);
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.detail, c.detail);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    po::ScimUserPO after = w.Row("row-a");
    // The id of a newly made platform user is not known beforehand. The assignment callback
    // recorded it, so the row must be bound to that one; for an existing user nothing may have
    // been assigned.
    if (c.bound == "new") {
      ASSERT_EQ(w.Assigned().size(), 1u);
      EXPECT_EQ(after.UserID, w.Assigned()[0]);
    } else {
      EXPECT_EQ(after.UserID, c.bound);
      EXPECT_TRUE(w.Assigned().empty());
    }
    // Whichever user the row ends up with must be linked to the profile master, including "u-b",
    // who was added without one.
    EXPECT_EQ(w.PlatformUser(after.UserID)["pm_id"], "pm-1");
    // The comparison is direct because the successful bodies already use lower case without
    // blanks, the form in which names are stored.
    EXPECT_EQ(after.Username.String(), json::parse(c.body)["userName"]);
    // The request is the whole user: without an external id it has none,
    // and the answer is what the next read answers.
    EXPECT_EQ(after.ExternalID, "");
    auto read = w.handle->GetByID(kCtx, "row-a");
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(AsJson(*r), AsJson(*read));
  }
}

TEST(ScimUserHandle, SearchPagesInIdOrder) {
  World w;
  // "aXbYc" is the trap for "a%b_c": if the search took % and _ as pattern wildcards, the contains
  // filter would return row-3 along with row-2.
  const std::vector<std::string> external = {"x1", "a%b_c", "aXbYc", "x4", "x5"};
  for (size_t i = 0; i < external.size(); ++i) {
    po::ScimUserPO row;
    row.UniqueID = "row-" + std::to_string(i + 1);
    row.UserID = "u-" + std::to_string(i + 1);
    row.Username = db::CipherText{"user" + std::to_string(i + 1) + "@corp.example"};
    row.ExternalID = external[i];
    row.Status = 1;
    ASSERT_TRUE(w.users->Create(kCtx, row));
  }
  struct Case {
    std::optional<std::string> filter;
    // The start is 1-based, and 0 is treated as 1. A count of 0 sets no limit.
    int64_t count, start;
    std::vector<std::string> ids;
    // The expected page size, start index and total. The total counts the matches before paging,
    // so it stays 5 on a page of two.
    int64_t items, start_answer, total;
  };
  // With five rows, count 2 and start 3 give row-3 and row-4. Start 9 lies past the end and gives
  // an empty page that still reports start 9 and total 5, not an error. Count 5000 from start 5
  // gives the one row left. A blank filter behaves like none.
  const std::vector<Case> cases = {
      {std::nullopt, 2, 1, {"row-1", "row-2"}, 2, 1, 5},
      {std::nullopt, 2, 3, {"row-3", "row-4"}, 2, 3, 5},
      {std::nullopt, 2, 0, {"row-1", "row-2"}, 2, 1, 5},
      // "itemsPerPage" counts the resources of this answer.
      {std::nullopt, 0, 0, {"row-1", "row-2", "row-3", "row-4", "row-5"}, 5, 1, 5},
      {"  ", 5000, 5, {"row-5"}, 1, 5, 5},
      {std::nullopt, 2, 9, {}, 0, 9, 5},
      {R"(externalId co "a%b_c")", 100, 0, {"row-2"}, 1, 1, 1},
      {R"(userName eq "user4@corp.example")", 100, 0, {"row-4"}, 1, 1, 1},
      // User names are stored trimmed and in lower case, and compared so.
      {R"(USERNAME eq " User4@CORP.example ")", 100, 0, {"row-4"}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("none") + " " + std::to_string(c.count) + " " +
                 std::to_string(c.start));
    auto r = w.handle->SearchViaGet(kCtx, c.filter, c.count, c.start);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<std::string> ids;
    for (const auto& res :
         r->Resources.value_or(std::vector<models::Ref<models::ResourceResponse>>{})) {
      ids.push_back(res->ID);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(r->ItemsPerPage, c.items);
    EXPECT_EQ(r->StartIndex, c.start_answer);
    EXPECT_EQ(r->TotalResults, c.total);
  }
  // Attributes the user table does not keep are the client's mistake.
  for (const char* filter : {R"(displayName eq "x")", R"(userName eq "a" or displayName pr)",
                             R"(name.givenName eq "x")"}) {
    // The second filter is refused as a whole although its userName half is supported; answering
    // from that half would drop matches without telling the client.
    SCOPED_TRACE(filter);
    auto e = ScimErr(w.handle->SearchViaGet(kCtx, std::string(filter), 100, 0));
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.scimType, "invalidFilter");
    EXPECT_NE(e.detail.find(" is not supported."), std::string::npos) << e.detail;
  }
  // A filter that does not parse gets the same scimType as an unsupported one, but its detail is
  // not pinned down.
  auto bad = ScimErr(w.handle->SearchViaGet(kCtx, R"(userName eq)", 100, 0));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.scimType, "invalidFilter");
}

// Each operator on each attribute the user table keeps, against what the
// comparison means: ids and external ids compare case-exact, user names in
// any case, and an empty external id is none. The user name is kept
// encrypted, so its other operators are refused, never answered with a
// wrong set.
TEST(ScimUserHandle, FiltersAnswerExactlyOrRefuse) {
  World w;
  struct Seed {
    std::string id, name, external;
  };
  // The values are picked to separate near misses: "Ext-B" and "ext-a" differ in the case of the
  // first letter, one external id is empty, and one ends in a literal percent sign. The seeds are
  // listed in id order, which the comparison below relies on.
  const std::vector<Seed> seeds = {
      {"a-1", "ann@corp.example", "Ext-B"},
      {"b-2", "bob@corp.example", "ext-a"},
      {"c-3", "carl@other.example", ""},
      {"d-4", "dora@corp.example", "ext-c%"},
  };
  for (const Seed& seed : seeds) {
    po::ScimUserPO row;
    row.UniqueID = seed.id;
    row.UserID = "u-" + seed.id;
    row.Username = db::CipherText{seed.name};
    row.ExternalID = seed.external;
    row.Status = 1;
    ASSERT_TRUE(w.users->Create(kCtx, row));
  }
  // The expected meaning of each operator, computed apart from the database. The order of the
  // checks matters: "pr" and "ne" are decided before the test for an empty value, so an absent
  // external id does satisfy "ne". After that test it matches nothing: externalId lt "ext-" must
  // not return c-3, although an empty string sorts first. The final return is "le".
  auto holds = [](const std::string& op, std::string v, std::string x, bool exact) {
    if (!exact) {
      v = LowerAscii(v);
      x = LowerAscii(x);
    }
    if (op == "pr") return !v.empty();
    if (op == "ne") return v != x;
    if (v.empty()) return false;
    if (op == "eq") return v == x;
    if (op == "co") return v.find(x) != std::string::npos;
    if (op == "sw") return v.starts_with(x);
    if (op == "ew") return v.ends_with(x);
    if (op == "gt") return v > x;
    if (op == "ge") return v >= x;
    if (op == "lt") return v < x;
    return v <= x;
  };
  struct Attribute {
    std::string name;
    // A pointer to member, so that one loop can read the matching field of each seed.
    std::string Seed::*field;
    std::vector<std::string> values;
    bool encrypted;
  };
  const std::vector<Attribute> attributes = {
      {"id", &Seed::id, {"b-2", "c", "-"}, false},
      {"externalId", &Seed::external, {"ext-", "Ext-B", "e", "c%"}, false},
      {"userName", &Seed::name, {"Bob@Corp.Example", "corp"}, true},
  };
  for (const Attribute& a : attributes) {
    for (const std::string op : {"eq", "ne", "co", "sw", "ew", "gt", "ge", "lt", "le", "pr"}) {
      // "pr" takes no operand, so it runs once per attribute with a placeholder that the filter
      // text leaves out.
      for (const std::string& x : op == "pr" ? std::vector<std::string>{""} : a.values) {
        const std::string filter = a.name + " " + op + (op == "pr" ? "" : " \"" + x + "\"");
        SCOPED_TRACE(filter);
        auto r = w.handle->SearchViaGet(kCtx, filter, 100, 0);
        // Equality, inequality and presence must still work on the encrypted name. The others need
        // the order or the parts of the plain text, so the refusal has to name both the operator
        // and the attribute.
        if (a.encrypted && op != "eq" && op != "ne" && op != "pr") {
          auto e = ScimErr(r);
          EXPECT_EQ(e.status, 400);
          EXPECT_EQ(e.scimType, "invalidFilter");
          EXPECT_NE(
              e.detail.find("operator " + op + " is not supported on the attribute " + a.name),
              std::string::npos)
              << e.detail;
          continue;
        }
        ASSERT_TRUE(r) << r.error().Text();
        std::vector<std::string> got, want;
        for (const auto& res : *r->Resources) got.push_back(res->ID);
        for (const Seed& seed : seeds) {
          // Walks the seeds in id order, so the equality below checks the order of the answer as
          // well as its members.
          if (holds(op, seed.*a.field, x, !a.encrypted)) want.push_back(seed.id);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(r->TotalResults, static_cast<int64_t>(want.size()));
      }
    }
  }
  // The core schema's URN names the same attribute; "not" needs its
  // parentheses, and refuses what it would negate.
  struct Case {
    std::string filter;
    std::vector<std::string> ids;  // empty: refused
  };
  // In the second filter "not" covers just its parentheses: ann is excluded, then c-3 falls out
  // for lack of an external id, leaving b-2 and d-4. Were the whole expression negated, c-3 would
  // be returned. In the last one, negation does not make "sw" on the encrypted name acceptable.
  const std::vector<Case> cases = {
      {R"(urn:ietf:params:scim:schemas:core:2.0:User:userName eq "ANN@corp.example")", {"a-1"}},
      {R"(not (userName eq "ann@corp.example") and externalId pr)", {"b-2", "d-4"}},
      {R"(not userName eq "ann@corp.example")", {}},
      {R"(not (userName sw "ann"))", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = w.handle->SearchViaGet(kCtx, c.filter, 100, 0);
    // An empty list marks a refusal, so this table cannot express a filter that is valid but
    // matches nothing.
    if (c.ids.empty()) {
      EXPECT_EQ(ScimErr(r).scimType, "invalidFilter");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<std::string> got;
    for (const auto& res : *r->Resources) got.push_back(res->ID);
    EXPECT_EQ(got, c.ids);
  }
}

// A create the identity provider marks inactive leaves the platform user
// deactivated, whether the create makes it or finds it, and is never
// activated on the way.
TEST(ScimUserHandle, InactiveCreateStaysInactive) {
  struct Case {
    std::string name;
    json platform_user;  // null: the create makes one
  };
  const std::vector<Case> cases = {
      {"new platform user", nullptr},
      {"deactivated platform user",
       {{"unique_id", "u-old"}, {"user_email", "old@corp.example"}, {"status", "DEACTIVATED"}}},
      {"active platform user",
       {{"unique_id", "u-old"}, {"user_email", "old@corp.example"}, {"status", "ACTIVE"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!c.platform_user.is_null()) w.platform.AddUser(c.platform_user);
    auto r = w.handle->Create(kCtx, Attrs(R"({"userName":"Old@corp.example","active":false})"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(AsJson(*r)["active"], false);
    po::ScimUserPO row = w.Row(r->ID);
    EXPECT_EQ(row.Status, 2);
    EXPECT_EQ(w.PlatformUser(row.UserID)["status"], "DEACTIVATED") << w.PlatformUser(row.UserID);
    EXPECT_EQ(w.UserCount(), 1);
    for (const auto& call : w.platform.Calls()) {
      // The quotes are part of the search: "deactivate" contains the letters of "activate" but not
      // the opening quote before them, so the expected deactivation does not trip this check.
      // Looking through the recorded calls catches a brief activation that the final status would
      // hide.
      EXPECT_EQ(call.params.find("\"activate\""), std::string::npos) << call.method;
    }
  }
}

TEST(ScimUserHandle, ConcurrentCreates) {
  World w;
  // One name from two requests at once: one row.
  {
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        // Both requests must succeed: the one that comes second is answered with the existing row,
        // not with a conflict.
        if (w.handle->Create(kCtx, Attrs(R"({"userName":"same@corp.example","active":true})"))) {
          ++ok;
        }
      });
    }
    // Destroying the threads joins them, so ok and the row count are read after both requests have
    // finished.
    threads.clear();
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(*w.users->Count(kCtx), 1);
  }
  // 32 distinct names: 32 rows, and the stored count is the final one.
  {
    // The vector goes out of scope at the end of this block, which joins the 32 threads before the
    // counts below are taken.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&, i] {
        auto r = w.handle->Create(
            kCtx, Attrs(R"({"userName":"user)" + std::to_string(i) + R"(@corp.example"})"));
        EXPECT_TRUE(r) << r.error().Text();
      });
    }
  }
  EXPECT_EQ(*w.users->Count(kCtx), 33);
  // 33 is the 32 new names plus the one above. The stored count must match the table: if a slower
  // request wrote an older count last, the value here would be below 33.
  EXPECT_EQ(w.UserCount(), 33);
}

TEST(ScimUserHandle, PasswordsNeverReachTheLog) {
  World w;
  auto created = w.handle->Create(kCtx, Attrs(R"({"userName":"pw@corp.example","active":true})"));
  ASSERT_TRUE(created) << created.error().Text();
  // A password planted in the stored attributes, and requests that carry one.
  po::ScimUserPO row = w.Row(created->ID);
  // Written through the DAO, past the handler's own checks. The key sits inside "name" and has a
  // capital P, so a log filter that looked just at the top level or at one spelling would let the
  // value through.
  row.Attribute = db::CipherText{
      std::string(R"({"userName":"pw@corp.example","active":true,"name":{"Password":"hunter2"}})")};
  ASSERT_TRUE(w.users->Update(kCtx, row));
  // These patches must succeed, unlike the unknown "title" that is refused with invalidPath. They
  // cover a password given by path and one inside a path-less value next to an ordinary attribute.
  ASSERT_TRUE(w.handle->Patch(
      kCtx, created->ID,
      PatchBody(PatchOps(R"([{"op":"replace","path":"password","value":"hunter2"},)"
                         R"({"op":"add","value":{"userPassword":"hunter2","nickName":"pw"}}])"))));
  ASSERT_TRUE(w.handle->Replace(
      kCtx, created->ID,
      Attrs(R"({"userName":"pw@corp.example","active":true,"password":"hunter2"})"), false));
  // A body without "Operations" whose attributes stand at the top level, with the key in capitals:
  // another shape in which a password can reach the log.
  ASSERT_TRUE(w.handle->Patch(
      kCtx, created->ID,
      PatchBody(R"({"schemas":[],"userName":"pw@corp.example","PASSWORD":"hunter2"})")));
  bool any_debug = false;
  for (const std::string& line : w.logger->Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // Guards against an empty pass: at least one "before attributes" line must have been written,
    // otherwise finding no password in the log would mean nothing.
    any_debug = any_debug || line.find("before attributes") != std::string::npos;
  }
  EXPECT_TRUE(any_debug);
}

}  // namespace
}  // namespace tavix::scim
