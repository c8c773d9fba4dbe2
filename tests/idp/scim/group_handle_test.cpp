// The SCIM group handler on a real database (encryption on) and the
// substitute user platform with its group store, in the request shapes of
// the common cloud SCIM client.
#include "idp/scim/group_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "data/po/schema_env.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/strategy/strategy_doubles.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_local_configs.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::PlatformHook;
using Ids = std::vector<std::string>;

const Context kCtx = Context::Background();
// The text the scripted platform errors carry when a look-up is to find nothing. With it the
// handler goes on to create the group, where another failure would end the request.
constexpr std::string_view kNotExist = "The requested item does not exist.";

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller goes on
// with empty attributes. PatchBody below does the same.
models::ResourceAttributes Attrs(std::string_view text) {
  auto a = models::DecodeResourceAttributes(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : models::ResourceAttributes();
}

models::Patch PatchBody(std::string_view text) {
  auto p = models::DecodeJSON<models::Patch>(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : models::Patch();
}

// Takes the operations as JSON text, brackets included, and puts them in a body with the PatchOp
// schema. Without that schema a PATCH is handled as a full replacement.
std::string PatchOps(const std::string& ops) {
  return R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":)" + ops +
         "}";
}

// The ids s-a and s-b give [{"value":"s-a"},{"value":"s-b"}], and no ids give an empty array. No
// type is written, so cases can show what the handler assumes for it.
std::string Members(const Ids& ids) {
  json list = json::array();
  for (const auto& id : ids) list.push_back({{"value", id}});
  return list.dump();
}

// Passes only if the call failed and its error carries a SCIM error. Otherwise it records the
// failure and returns a default error, so a caller can compare members without testing an
// optional.
template <typename T>
ErrorResponse ScimErr(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  auto e = AsScimError(r.error());
  EXPECT_TRUE(e.has_value()) << r.error().Text();
  return e.value_or(ErrorResponse{});
}

// Keeps the order of the answer, which the tests compare with the order of the member rows. A
// response without a members array counts as having none.
Ids AnswerMembers(const models::ResourceResponse& r) {
  Ids out;
  auto it = r.ResourceAttributes.find("members");
  if (it == r.ResourceAttributes.end() || !it->second.IsArray()) return out;
  for (const auto& m : it->second.AsArray()) out.push_back(m.AsObject().at("value").AsString());
  return out;
}

// One complete installation per test: database, settings, substitute platform on a socket, and the
// handler on top. Members are built in the order they are declared, before the constructor's body
// runs, so a member may use only those above it.
struct World {
  World() {
    po::testing::UseEncryption(true);
    ::tavix::testing::ServePlatform(platform, *props, socket);
    // Built from the props that ServePlatform was handed just before, so the platform has to be
    // served first.
    manager = ::tavix::testing::NewStandInManager(cfg, props, logger, env);
    // Comes last because Deps copies the manager pointer, which is null until the line above has
    // run.
    handle = NewGroupResourceTypeHandle(Deps());
  }

  // Shares the same store, settings and manager with every handler made from it. A second handler
  // therefore behaves like a restarted process: it finds the persisted state but nothing the first
  // one held in memory.
  GroupHandleDeps Deps() {
    GroupHandleDeps deps;
    deps.logger = logger;
    deps.cfg = cfg;
    deps.scim_group_dao = groups;
    deps.scim_user_dao = users;
    deps.scim_group_member_dao = members;
    deps.strategy_manager = manager;
    return deps;
  }

  // A SCIM user with its platform user; answers the SCIM id.
  std::string User(const std::string& name, const std::string& status = "ACTIVE") {
    // The name "a" gives the platform user u-a and the SCIM user s-a; OnPlatform relies on these
    // prefixes. The status goes to the platform only, so a deactivated user still has an ordinary
    // SCIM row.
    platform.AddUser(
        {{"unique_id", "u-" + name}, {"user_email", name + "@corp.example"}, {"status", status}});
    po::ScimUserPO row;
    row.UniqueID = "s-" + name;
    row.UserID = "u-" + name;
    row.Username = db::CipherText{name + "@corp.example"};
    row.Status = 1;
    EXPECT_TRUE(users->Create(kCtx, row));
    return row.UniqueID;
  }
  // Records a failure and answers an empty row when the group is not there, so a lookup that went
  // wrong does not end the process.
  po::ScimGroupPO Row(const std::string& id) {
    auto r = groups->GetByID(kCtx, id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : po::ScimGroupPO{};
  }
  // The SCIM ids with a member row, in row order.
  Ids Recorded(const std::string& id) {
    // Reads the store directly, not through the handler, so a test can tell a wrong answer from
    // wrong rows.
    Ids out;
    auto rows = members->GetByUpID(kCtx, id);
    EXPECT_TRUE(rows);
    for (const auto& m : rows.value_or(std::vector<po::ScimGroupMember>{})) out.push_back(m.Value);
    return out;
  }
  // The platform members of the row's group, as SCIM ids ("s-" + name).
  Ids OnPlatform(const std::string& id) {
    Ids out;
    // Swaps the prefix: u-a loses two characters and becomes s-a. The result is sorted, so it has
    // to be compared with a sorted list.
    for (const auto& u : platform.GroupMembers(Row(id).GroupID)) out.push_back("s-" + u.substr(2));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The number in the settings, not a count of rows: -1 means that no number was stored, -2 that
  // the read failed.
  int GroupCount() { return cfg->GetDefInt(cfgs::kSyncGroupCount, -1).value_or(-2); }
  std::string Create(const std::string& body) {
    auto r = handle->Create(kCtx, Attrs(body));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->ID : "";
  }

  po::testing::SchemaDb schema = po::testing::NewSchemaDb("scimgroup", true);
  // Takes the service out of schema, so schema must be declared above it. The rest of schema stays
  // in use; its logger holds the SQL lines that the search test counts.
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  std::shared_ptr<dao::ScimUserDao> users = dao::NewScimUserDao(db);
  std::shared_ptr<dao::ScimGroupDao> groups = dao::NewScimGroupDao(db);
  std::shared_ptr<dao::ScimGroupMemberDao> members = dao::NewScimGroupMemberDao(db);
  ::tavix::testing::TempDir dir{"scimgroup"};
  // The socket lies in the temporary directory, which must therefore be declared first and outlive
  // the platform serving on it.
  std::string socket = (dir / "qrv.sock").string();
  ::tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<::tavix::testing::CaptureLogger> logger =
      std::make_shared<::tavix::testing::CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  // Declared last and so destroyed first, while the manager, the platform and the database it
  // works with still exist.
  std::unique_ptr<ResourceHandle> handle;
};

// The first part creates a group and creates it again; the second runs creation against a platform
// that already has a group of that name, with scripted failures.
TEST(ScimGroupHandle, CreateCases) {
  {
    World w;
    const std::string a = w.User("a");
    // Four entries leave one member: the unknown user and the nested group are skipped, and the
    // repeated user counts once. The display name is trimmed before it is stored or sent to the
    // platform.
    auto r = w.handle->Create(
        kCtx, Attrs(R"({"displayName":" Sales ","externalId":"ext-s","members":[{"value":")" + a +
                    R"("},{"value":"nobody"},{"value":"g-1","type":"Group"},{"value":")" + a +
                    R"(","display":"A"}]})"));
    ASSERT_TRUE(r) << r.error().Text();
    po::ScimGroupPO row = w.Row(r->ID);
    EXPECT_EQ(row.DisplayName.String(), "Sales");
    EXPECT_EQ(row.ExternalID, "ext-s");
    json group = *w.platform.Group(row.GroupID);
    EXPECT_EQ(group["name"], "Sales");
    EXPECT_EQ(group["up_id"], "root");
    EXPECT_EQ(group["external_id"], "ext-s");
    EXPECT_EQ(w.Recorded(r->ID), Ids{a});
    EXPECT_EQ(w.OnPlatform(r->ID), Ids{a});
    EXPECT_EQ(AnswerMembers(*r), Ids{a});
    EXPECT_EQ(r->Meta->Location, "Groups/" + r->ID);
    EXPECT_EQ(w.GroupCount(), 1);

    // Again, with one more member: the same row, each member recorded once.
    const std::string b = w.User("b");
    auto again = w.handle->Create(
        kCtx, Attrs(R"({"displayName":"Sales","members":)" + Members({a, b}) + "}"));
    ASSERT_TRUE(again) << again.error().Text();
    // Creating a known name again answers the existing row and adds the missing member instead of
    // refusing with a conflict.
    EXPECT_EQ(again->ID, r->ID);
    EXPECT_EQ(*w.groups->Count(kCtx), 1);
    EXPECT_EQ(w.Recorded(r->ID), (Ids{a, b}));
    EXPECT_EQ(w.OnPlatform(r->ID), (Ids{a, b}));

    // Blank after trimming counts as missing, so a name of spaces is refused.
    auto blank = ScimErr(w.handle->Create(kCtx, Attrs(R"({"displayName":"   "})")));
    EXPECT_EQ(blank.scimType, "invalidValue");
  }
  struct Case {
    std::string name;
    std::function<void(World&)> given;
    int status;  // 0: success, adopting "g-eng"
    std::string detail;
  };
  // The last number of a hook is how many calls it affects. With 1 on the name check, the first
  // look-up finds nothing, creation collides, and the second look-up finds g-eng; with 2 both
  // look-ups fail and the collision reaches the client as 409.
  const std::vector<Case> cases = {
      {"same-named root group adopted", [](World&) {}, 0, ""},
      {"name collision resolved by the second look-up",
       [](World& w) {
         w.platform.AddHook(
             "userGroup_checkIfNameExist",
             {PlatformHook::Kind::kError, -32000, std::string(kNotExist), {}, "", 1});
         w.platform.AddHook(
             "userGroup_addUserGroup",
             {PlatformHook::Kind::kError, -32000, "group name already exists", {}, "", 1});
       },
       0, ""},
      {"name collision the look-up cannot resolve",
       [](World& w) {
         w.platform.AddHook(
             "userGroup_checkIfNameExist",
             {PlatformHook::Kind::kError, -32000, std::string(kNotExist), {}, "", 2});
         w.platform.AddHook(
             "userGroup_addUserGroup",
             {PlatformHook::Kind::kError, -32000, "group name already exists", {}, "", 1});
       },
       409, "group name already exists"},
      {"platform down", [](World& w) { w.platform.AddHook("userGroup_getRootUserGroup", {}); }, 500,
       "InternalServerError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The group exists on the platform before the request and has no row in the store, which is
    // what adoption starts from.
    w.platform.AddGroup({{"unique_id", "g-eng"}, {"name", "Eng"}, {"up_id", "root"}});
    c.given(w);
    auto r = w.handle->Create(kCtx, Attrs(R"({"displayName":"Eng","externalId":"ext-e"})"));
    if (c.status != 0) {
      auto e = ScimErr(r);
      EXPECT_EQ(e.status, c.status);
      EXPECT_NE(e.detail.find(c.detail), std::string::npos) << e.detail;
      // A failed creation must leave no row behind; one without a usable platform group would be
      // listed to clients and match a later create of that name.
      EXPECT_EQ(*w.groups->Count(kCtx), 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(w.Row(r->ID).GroupID, "g-eng");
    // Adoption also writes the request's external id to the platform group, which had none.
    EXPECT_EQ((*w.platform.Group("g-eng"))["external_id"], "ext-e");
  }
}

// Every case starts from the group Sales with members s-a and s-b, changes the surroundings
// through given, and then sends one PUT. Store, platform and answer are checked separately because
// they may rightly differ, as for the deactivated member.
TEST(ScimGroupHandle, ReplaceCases) {
  struct Case {
    std::string name;
    std::function<void(World&)> given;
    std::string body;  // "%a" etc. stand for the users' SCIM ids
    Ids recorded, on_platform;
    std::string platform_name;  // of the row's group afterwards
    std::string group_id;       // "": unchanged, "new": another one
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"no members removes every member",
       nullptr,
       R"({"displayName":"Sales","members":[]})",
       {},
       {},
       "Sales"},
      {"rename",
       nullptr,
       R"({"displayName":"Sales EU","members":[{"value":"s-a"},{"value":"s-b"}]})",
       {"s-a", "s-b"},
       {"s-a", "s-b"},
       "Sales EU"},
      {"external id alone changes nothing",
       nullptr,
       R"({"displayName":"Sales","externalId":"other","members":[{"value":"s-a"},{"value":"s-b"}]})",
       {"s-a", "s-b"},
       {"s-a", "s-b"},
       "Sales"},
      {"a deactivated member gets a row only",
       nullptr,
       R"({"displayName":"Sales","members":[{"value":"s-a"},{"value":"s-b"},{"value":"s-off"}]})",
       {"s-a", "s-b", "s-off"},
       {"s-a", "s-b"},
       "Sales"},
      // Left alone on the platform, but recorded: the answer and the next
      // read list it, and a later removal finds it.
      {"a member already on the platform is recorded",
       [](World& w) {
         // The callback may look up "grp" because the loop gives the row that id before it calls
         // given.
         auto g = w.Row("grp").GroupID;
         w.platform.AddUser({{"unique_id", "u-c"}});
         po::ScimUserPO row;
         row.UniqueID = "s-c";
         row.UserID = "u-c";
         row.Username = db::CipherText{std::string("c@corp.example")};
         ASSERT_TRUE(w.users->Create(kCtx, row));
         // In the platform group already, without a member row.
         model::QRVGroup group;
         group.UniqueId = g;
         // Goes straight to the strategy, past the handler, so the platform gains the member and
         // the store does not.
         ASSERT_TRUE(w.manager->Strategy().AddUsersToGroup(group, {"u-c"}));
       },
       R"({"displayName":"Sales","members":[{"value":"s-a"},{"value":"s-b"},{"value":"s-c"}]})",
       {"s-a", "s-b", "s-c"},
       {"s-a", "s-b", "s-c"},
       "Sales"},
      {"platform group gone: adopted by name",
       [](World& w) {
         // The group of the same name sits below g-x and not below the root, and it is adopted all
         // the same once the recorded one is gone.
         w.platform.AddGroup({{"unique_id", "g-other"}, {"name", "Sales"}, {"up_id", "g-x"}});
         model::QRVGroup group;
         group.UniqueId = w.Row("grp").GroupID;
         // Deletes the platform group behind the handler's back; the row still names the old id
         // when the PUT arrives.
         ASSERT_TRUE(w.manager->Strategy().DeleteUserGroup(group));
       },
       R"({"displayName":"Sales","members":[{"value":"s-a"},{"value":"s-b"}]})",
       {"s-a", "s-b"},
       {"s-a", "s-b"},
       "Sales",
       "g-other"},
      {"platform group gone: recreated after a name collision",
       [](World& w) {
         model::QRVGroup group;
         group.UniqueId = w.Row("grp").GroupID;
         ASSERT_TRUE(w.manager->Strategy().DeleteUserGroup(group));
         // This group carries somebody else's external id. The PUT ends up on it only after
         // creation has been answered with a name collision, which the hook below forces once.
         w.platform.AddGroup(
             {{"unique_id", "g-taken"}, {"name", "Sales"}, {"external_id", "someone-else"}});
         w.platform.AddHook(
             "userGroup_addUserGroup",
             {PlatformHook::Kind::kError, -32000, "group name already exists", {}, "", 1});
       },
       R"({"displayName":"Sales","members":[{"value":"s-a"}]})",
       {"s-a"},
       {"s-a"},
       "Sales",
       "g-taken"},
      {"platform group gone: recreated",
       [](World& w) {
         model::QRVGroup group;
         group.UniqueId = w.Row("grp").GroupID;
         ASSERT_TRUE(w.manager->Strategy().DeleteUserGroup(group));
       },
       R"({"displayName":"Sales","members":[{"value":"s-a"}]})",
       {"s-a"},
       {"s-a"},
       "Sales",
       "new"},
      {"a failed user read answers 500",
       [](World& w) { w.platform.AddHook("user_listSimpleUsers", {}); },
       R"({"displayName":"Sales","members":[{"value":"s-a"},{"value":"s-b"},{"value":"s-off"}]})",
       {"s-a", "s-b"},
       {"s-a", "s-b"},
       "Sales",
       "",
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.User("a");
    w.User("b");
    // Deactivated on the platform only. The PUT that lists this user must record it without adding
    // it to the platform group.
    w.User("off", "DEACTIVATED");
    po::ScimGroupPO row;
    auto created = w.handle->Create(
        kCtx,
        Attrs(
            R"({"displayName":"Sales","externalId":"ext-s","members":[{"value":"s-a"},{"value":"s-b"}]})"));
    ASSERT_TRUE(created) << created.error().Text();
    // A fixed id, so the cases can name it.
    row = w.Row(created->ID);
    // Renames the only group, and the next line its member rows; both are needed, or the group
    // would lose its members. No condition is necessary because a new World holds no other group.
    ASSERT_TRUE(w.db->OrmDB()->Exec("UPDATE scim_group SET unique_id = 'grp'"));
    ASSERT_TRUE(w.db->OrmDB()->Exec("UPDATE scim_group_member SET up_id = 'grp'"));
    // The platform's id of the group, which the cases compare with the id after the PUT. It is not
    // the SCIM id that was just changed.
    const std::string before = row.GroupID;
    if (c.given) c.given(w);
    auto r = w.handle->Replace(kCtx, "grp", Attrs(c.body), false);
    if (c.status != 0) {
      EXPECT_EQ(ScimErr(r).status, c.status);
      // After the failed user read the rows are as before: s-off was not recorded although the
      // request named it.
      EXPECT_EQ(w.Recorded("grp"), c.recorded);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(w.Recorded("grp"), c.recorded);
    EXPECT_EQ(w.OnPlatform("grp"), c.on_platform);
    po::ScimGroupPO after = w.Row("grp");
    // Three expectations: empty means the platform group is kept, "new" means any other id, since
    // the platform chooses it, and anything else is the exact group to be adopted.
    if (c.group_id.empty()) {
      EXPECT_EQ(after.GroupID, before);
    } else if (c.group_id == "new") {
      EXPECT_NE(after.GroupID, before);
    } else {
      EXPECT_EQ(after.GroupID, c.group_id);
    }
    json group = *w.platform.Group(after.GroupID);
    EXPECT_EQ(group["name"], c.platform_name);
    EXPECT_EQ(after.DisplayName.String(), c.platform_name);
    Ids listed;
    const json body = json::parse(c.body);
    for (const auto& m : body["members"]) listed.push_back(m["value"]);
    // The answer lists the members in the order of the request, including a deactivated one that
    // the platform group does not hold.
    EXPECT_EQ(AnswerMembers(*r), listed);
    // The answer is what the next read answers, the time of the change
    // included.
    auto read = w.handle->GetByID(kCtx, "grp");
    ASSERT_TRUE(read);
    // The two fallbacks differ on purpose: if both encodings failed, equal ones would let the
    // comparison pass.
    EXPECT_EQ(models::EncodeJSON(*r).value_or("a"), models::EncodeJSON(*read).value_or("b"));
    // The time must move forward strictly, even for a PUT that repeats the name and members; row
    // was read before the change.
    EXPECT_GT(after.UpdatedAt, row.UpdatedAt);
  }
}

// The steps run on one group and build on each other, so their order matters: removing b by value
// list, for instance, needs the earlier step that added it.
TEST(ScimGroupHandle, PatchInTheCloudClientsForms) {
  World w;
  const std::string a = w.User("a"), b = w.User("b"), c = w.User("c");
  const std::string id = w.Create(R"({"displayName":"Sales","members":)" + Members({a}) + "}");
  struct Step {
    std::string name, body;
    Ids recorded;
    std::string display = "Sales";
  };
  // In "add again" the request names c before b, yet the rows read a, b, c: a known member keeps
  // its place and only new ones go to the end. The last step names no members and, as a
  // replacement, empties the group.
  const std::vector<Step> steps = {
      {"add",
       PatchOps(R"([{"op":"Add","path":"members","value":[{"value":")" + b + R"("}]}])"),
       {a, b}},
      {"add again",
       PatchOps(R"([{"op":"add","path":"members","value":[{"value":")" + c + R"("},{"value":")" +
                b + R"("}]}])"),
       {a, b, c}},
      {"remove by value list",
       PatchOps(R"([{"op":"Remove","path":"members","value":[{"value":")" + b + R"("}]}])"),
       {a, c}},
      {"remove by filter",
       PatchOps(R"([{"op":"remove","path":"members[value eq \")" + a + R"(\"]"}])"),
       {c}},
      {"replace displayName",
       PatchOps(R"([{"op":"replace","path":"displayName","value":"Sales EU"}])"),
       {c},
       "Sales EU"},
      {"no PatchOp schema: a full replacement",
       R"({"schemas":[],"displayName":"Sales DE"})",
       {},
       "Sales DE"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = w.handle->Patch(kCtx, id, PatchBody(s.body));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(AnswerMembers(*r), s.recorded);
    EXPECT_EQ(w.Recorded(id), s.recorded);
    // Recorded keeps row order and OnPlatform sorts, so the platform is compared with a sorted
    // copy.
    Ids sorted = s.recorded;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(w.OnPlatform(id), sorted);
    EXPECT_EQ((*w.platform.Group(w.Row(id).GroupID))["name"], s.display);
  }
  // A PatchOp without operations is refused as an invalid value instead of passing as a change
  // that does nothing.
  auto empty = ScimErr(w.handle->Patch(kCtx, id, PatchBody(PatchOps("[]"))));
  EXPECT_EQ(empty.scimType, "invalidValue");
  auto missing = ScimErr(w.handle->Patch(
      kCtx, "nope", PatchBody(PatchOps(R"([{"op":"replace","path":"displayName","value":"X"}])"))));
  EXPECT_EQ(missing.status, 404);
}

// Each PATCH form is done as asked, and a GET after it answers the same, or
// refused with its SCIM type, and then nothing changed.
TEST(ScimGroupHandle, PatchFormsDoWhatTheyAskOrAreRefused) {
  struct Case {
    std::string name;
    std::string ops;      // the PatchOp's operations
    std::string refused;  // the SCIM type, or "" when applied
    Ids members;          // afterwards, in order
    std::string external_id = "";
  };
  // An unknown user in an add refuses the whole operation, so s-d beside it is not added;
  // creation, by contrast, skips unknown users. The type filter matches s-a although the group was
  // created without types, so a user member counts as type User. Values compare without regard to
  // case, so S-B removes s-b.
  const std::vector<Case> cases = {
      {"remove by either of two values",
       R"([{"op":"remove","path":"members[value eq \"s-a\" or value eq \"s-b\"]"}])",
       "",
       {"s-c"}},
      {"remove by value and type",
       R"([{"op":"remove","path":"members[value eq \"s-a\" and type eq \"User\"]"}])",
       "",
       {"s-b", "s-c"}},
      {"remove every value but one",
       R"([{"op":"remove","path":"members[value ne \"s-a\"]"}])",
       "",
       {"s-a"}},
      {"remove by a value in another case",
       R"([{"op":"remove","path":"members[value eq \"S-B\"]"}])",
       "",
       {"s-a", "s-c"}},
      {"remove a member the group lacks",
       R"([{"op":"remove","path":"members[value eq \"s-z\"]"}])",
       "noTarget",
       {"s-a", "s-b", "s-c"}},
      {"add a member that names no user",
       R"([{"op":"add","path":"members","value":[{"value":"s-d"},{"value":"no-such-user"}]}])",
       "invalidValue",
       {"s-a", "s-b", "s-c"}},
      {"add a known member",
       R"([{"op":"add","path":"members","value":[{"value":"s-d"}]}])",
       "",
       {"s-a", "s-b", "s-c", "s-d"}},
      {"add a member already listed",
       R"([{"op":"add","path":"members","value":[{"value":"s-b","type":"User"}]}])",
       "",
       {"s-a", "s-b", "s-c"}},
      {"replace the external id",
       R"([{"op":"replace","path":"externalId","value":"ext-new"}])",
       "",
       {"s-a", "s-b", "s-c"},
       "ext-new"},
      {"path-less external id",
       R"([{"op":"Replace","value":{"externalId":"ext-new"}}])",
       "",
       {"s-a", "s-b", "s-c"},
       "ext-new"},
      {"external id of the wrong type",
       R"([{"op":"replace","path":"externalId","value":7}])",
       "invalidValue",
       {"s-a", "s-b", "s-c"}},
      {"the id",
       R"([{"op":"replace","path":"id","value":"x"}])",
       "mutability",
       {"s-a", "s-b", "s-c"}},
      {"an attribute groups lack",
       R"([{"op":"add","path":"description","value":"x"}])",
       "invalidPath",
       {"s-a", "s-b", "s-c"}},
      {"a filter on a single value",
       R"([{"op":"remove","path":"displayName[value eq \"x\"]"}])",
       "invalidPath",
       {"s-a", "s-b", "s-c"}},
      {"remove the display name",
       R"([{"op":"remove","path":"displayName"}])",
       "invalidValue",
       {"s-a", "s-b", "s-c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The user d exists but is not in the group, so a case can add a member that is known and new.
    for (const char* u : {"a", "b", "c", "d"}) w.User(u);
    // Created without an external id.
    const std::string id =
        w.Create(R"({"displayName":"Sales","members":)" + Members({"s-a", "s-b", "s-c"}) + "}");
    // A snapshot of the full answer, so a refused PATCH can be shown to have left every answered
    // attribute alone, not only the members.
    auto before = w.handle->GetByID(kCtx, id);
    ASSERT_TRUE(before);
    auto r = w.handle->Patch(kCtx, id, PatchBody(PatchOps(c.ops)));
    auto read = w.handle->GetByID(kCtx, id);
    ASSERT_TRUE(read) << read.error().Text();
    if (!c.refused.empty()) {
      auto e = ScimErr(r);
      // The refusals in this table share status 400 and are told apart by the SCIM type.
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.scimType, c.refused) << e.detail;
      EXPECT_EQ(models::EncodeJSON(*read).value_or("a"), models::EncodeJSON(*before).value_or("b"));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(models::EncodeJSON(*r).value_or("a"), models::EncodeJSON(*read).value_or("b"));
    }
    EXPECT_EQ(AnswerMembers(*read), c.members);
    EXPECT_EQ(w.Recorded(id), c.members);
    Ids sorted = c.members;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(w.OnPlatform(id), sorted);
    EXPECT_EQ(read->ExternalID, c.external_id);
    // The platform may leave the key out, and the default makes that equal to an empty external
    // id.
    EXPECT_EQ((*w.platform.Group(w.Row(id).GroupID)).value("external_id", ""), c.external_id);
  }

  // A PUT gives a group created without an external id one, and one without
  // it takes it away again.
  World w;
  w.User("a");
  const std::string id = w.Create(R"({"displayName":"Ops"})");
  // A recorded member whose user has gone since does not block a change.
  {
    w.User("b");
    const std::string kept =
        w.Create(R"({"displayName":"Kept","members":)" + Members({"s-b"}) + "}");
    ASSERT_TRUE(w.users->Delete(kCtx, "s-b"));
    auto r = w.handle->Patch(
        kCtx, kept,
        PatchBody(PatchOps(R"([{"op":"add","path":"members","value":[{"value":"s-a"}]}])")));
    ASSERT_TRUE(r) << r.error().Text();
    // The gone user keeps its place in the list and the new one follows it. The unknown-user check
    // must therefore cover what the request adds and not what was recorded earlier.
    EXPECT_EQ(AnswerMembers(*r), (Ids{"s-b", "s-a"}));
  }
  // The order matters: the second pass leaves the external id out of the body and must clear the
  // one the first pass set, in the row and on the platform.
  for (const std::string ext : {"ext-ops", ""}) {
    // The nested braces build an array holding one object, [{"value":"s-a"}], as a client would
    // send it.
    json body = {{"displayName", "Ops"}, {"members", {{{"value", "s-a"}}}}};
    if (!ext.empty()) body["externalId"] = ext;
    auto r = w.handle->Replace(kCtx, id, Attrs(body.dump()), false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(w.Row(id).ExternalID, ext);
    EXPECT_EQ((*w.platform.Group(w.Row(id).GroupID)).value("external_id", ""), ext);
    EXPECT_EQ(models::EncodeJSON(*r).value_or("a"),
              models::EncodeJSON(*w.handle->GetByID(kCtx, id)).value_or("b"));
  }
}

// Searches come first because the deletions at the end use up the groups. Alpha, Beta and Gamma
// are created in that order, and the pages answer them in it.
TEST(ScimGroupHandle, DeleteAndSearch) {
  World w;
  const std::string a = w.User("a");
  Ids ids;
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    ids.push_back(w.Create(std::string(R"({"displayName":")") + name + R"(","members":)" +
                           Members({a}) + "}"));
  }
  struct Case {
    std::optional<std::string> filter;
    int64_t count, start;
    Ids want;
    int64_t items, start_answer, total;
  };
  // Start counts from 1, and 0 is taken as 1. A count of 0 does not mean an empty page: with start
  // 3 it answers the third group. The total counts the matches and not the page, so a count of 2
  // over three groups still reports 3.
  const std::vector<Case> cases = {
      // "itemsPerPage" counts the resources of this answer.
      {std::nullopt, 2, 1, {ids[0], ids[1]}, 2, 1, 3},
      {std::nullopt, 2, 0, {ids[0], ids[1]}, 2, 1, 3},
      {std::nullopt, 0, 3, {ids[2]}, 1, 3, 3},
      {std::nullopt, 5000, 0, ids, 3, 1, 3},
      {R"(displayName eq "Beta")", 100, 0, {ids[1]}, 1, 1, 1},
      {R"(displayName ne "Beta")", 100, 0, {ids[0], ids[2]}, 2, 1, 2},
      {R"(not (displayName eq "Beta") and displayName pr)", 100, 0, {ids[0], ids[2]}, 2, 1, 2},
      {R"(urn:ietf:params:scim:schemas:core:2.0:Group:displayName eq "Gamma")",
       100,
       0,
       {ids[2]},
       1,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("none") + " " + std::to_string(c.count));
    // Remembers how long the SQL log is before the search, so that statements of earlier cases and
    // of the setup are not counted.
    const size_t from = w.schema.logger->Lines().size();
    auto r = w.handle->SearchViaGet(kCtx, c.filter, c.count, c.start);
    ASSERT_TRUE(r) << r.error().Text();
    Ids got;
    for (const auto& res : *r->Resources) {
      got.push_back(res->ID);
      EXPECT_EQ(AnswerMembers(*res), Ids{a});
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r->ItemsPerPage, c.items);
    EXPECT_EQ(r->StartIndex, c.start_answer);
    EXPECT_EQ(r->TotalResults, c.total);
    size_t member_reads = 0;
    auto lines = w.schema.logger->Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("FROM scim_group_member") != std::string::npos) ++member_reads;
    }
    // The members of a whole page come from one query. A read per group would show up here as two
    // or three lines.
    EXPECT_EQ(member_reads, 1u);
  }
  // The search turns a refused filter into a SCIM error of type invalidFilter with status 400, so
  // the client does not see a server failure.
  for (const char* filter : {"displayName eq", R"(not displayName eq "Beta")"}) {
    auto bad = ScimErr(w.handle->SearchViaGet(kCtx, std::string(filter), 100, 0));
    EXPECT_EQ(bad.status, 400) << filter;
    EXPECT_EQ(bad.scimType, "invalidFilter") << filter;
  }
  // The display name is kept encrypted: a part or an order of it cannot be
  // compared, and the client hears so instead of an empty list.
  EXPECT_EQ(ScimErr(w.handle->SearchViaGet(kCtx, R"(displayName co "eta")", 100, 0)),
            (ErrorResponse{"invalidFilter",
                           "The filter operator co is not supported on the attribute displayName, "
                           "which is compared with eq, ne and pr only.",
                           400}));
  // The group table has no user name: a client's mistake, named for it.
  EXPECT_EQ(
      ScimErr(w.handle->SearchViaGet(kCtx, R"(userName eq "x")", 100, 0)),
      (ErrorResponse{"invalidFilter", "The filter attribute userName is not supported.", 400}));

  // Delete: members off the platform group, the group and the rows gone.
  const std::string alpha_group = w.Row(ids[0]).GroupID;
  ASSERT_TRUE(w.handle->Delete(kCtx, ids[0]));
  // The id of the platform group was read before the deletion, because the row that holds it is
  // gone by now.
  EXPECT_FALSE(w.platform.Group(alpha_group).has_value());
  EXPECT_TRUE(w.Recorded(ids[0]).empty());
  // The stored count follows each deletion: three groups were created, two remain here and one at
  // the end.
  EXPECT_EQ(w.GroupCount(), 2);
  Status again = w.handle->Delete(kCtx, ids[0]);
  ASSERT_FALSE(again);
  // Deleting the same id twice is answered with 404 and does not count as a success.
  EXPECT_EQ(AsScimError(again.error())->status, 404);
  EXPECT_EQ(AsScimError(again.error())->detail, "Not Found");
  // With the platform group already gone only the rows go.
  model::QRVGroup gone;
  gone.UniqueId = w.Row(ids[1]).GroupID;
  // Removes the platform group first, so the deletion below meets a row that points to nothing and
  // must still succeed.
  ASSERT_TRUE(w.manager->Strategy().DeleteUserGroup(gone));
  ASSERT_TRUE(w.handle->Delete(kCtx, ids[1]));
  EXPECT_EQ(w.GroupCount(), 1);
  EXPECT_TRUE(w.Recorded(ids[1]).empty());
}

// The platform's membership changed and the store's did not: the change
// failed after the platform's write, or the process ended in between (its
// mark left in the settings). The store follows the platform.
TEST(ScimGroupHandle, AChangeCutBetweenThePlatformAndTheStoreIsRepaired) {
  World w;
  const std::string a = w.User("a"), b = w.User("b"), c = w.User("c"), d = w.User("d");
  const std::string id = w.Create(R"({"displayName":"Ops","members":)" + Members({a, b}) + "}");
  const std::string group = w.Row(id).GroupID;

  // The platform adds c and the answer never comes back.
  w.platform.AddHook("userGroup_addUsersToGroup",
                     {PlatformHook::Kind::kDisconnect, 0, "", {}, "", 1});
  // The client is told of a failure although the platform carried the change out. The handler then
  // brings the store in line, so c is recorded and a repeated request would find it there.
  EXPECT_FALSE(w.handle->Patch(
      kCtx, id,
      PatchBody(
          PatchOps(R"([{"op":"add","path":"members","value":[{"value":")" + c + R"("}]}])"))));
  EXPECT_EQ(w.Recorded(id), (Ids{a, b, c}));
  EXPECT_EQ(w.OnPlatform(id), (Ids{a, b, c}));
  // The mark must go once store and platform agree; left behind, it would call for another repair
  // later.
  EXPECT_FALSE(w.cfg->Exits(cfgs::kIdpScimGroupChanges.Text()));

  // An earlier process added d on the platform and ended before the store.
  w.platform.AddMember(group, "u-d");
  // The mark maps the SCIM id of the group to the SCIM ids being changed, here s-d alone. It is
  // written by hand to imitate a process that ended between the two writes.
  ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kIdpScimGroupChanges, json{{id, {d}}}.dump()));
  // A new handler knows nothing of the earlier changes but what the settings, the store and the
  // platform hold, as after a restart.
  auto restarted = NewGroupResourceTypeHandle(w.Deps());
  // A plain read is enough to set off the repair; no further change is needed before d shows up.
  auto read = restarted->GetByID(kCtx, id);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(AnswerMembers(*read), (Ids{a, b, c, d}));
  EXPECT_EQ(w.OnPlatform(id), (Ids{a, b, c, d}));
  EXPECT_FALSE(w.cfg->Exits(cfgs::kIdpScimGroupChanges.Text()));

  // The later remove takes effect on the platform.
  auto removed = restarted->Patch(
      kCtx, id,
      PatchBody(PatchOps(R"([{"op":"remove","path":"members[value eq \")" + d + R"(\"]"}])")));
  // Removing d works only because the repair recorded it; the platform is checked as well, since
  // the member must not linger there.
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(AnswerMembers(*removed), (Ids{a, b, c}));
  EXPECT_EQ(w.OnPlatform(id), (Ids{a, b, c}));
}

// A member on the platform group that the store never recorded goes from the
// platform when a removal names it, in either form; platform members that no
// removal names stay.
TEST(ScimGroupHandle, ARemoveReachesThePlatformForAMemberNeverRecorded) {
  // The store records only a, while the platform group holds others as well. The removal has to
  // reach b there without being taken as an order to make the platform equal to the rows.
  World w;
  const std::string a = w.User("a"), b = w.User("b");
  w.User("e");  // a SCIM user no removal names
  w.platform.AddUser({{"unique_id", "u-admin-added"}, {"user_email", "x@corp.example"}});
  const std::string id = w.Create(R"({"displayName":"Ops","members":)" + Members({a}) + "}");
  const std::string group = w.Row(id).GroupID;
  for (const std::string& body :
       {PatchOps(R"([{"op":"remove","path":"members[value eq \")" + b + R"(\"]"}])"),
        PatchOps(R"([{"op":"remove","path":"members","value":[{"value":")" + b + R"("}]}])")}) {
    SCOPED_TRACE(body);
    // Put back in each round, because the round before removed it.
    w.platform.AddMember(group, "u-b");
    w.platform.AddMember(group, "u-e");
    w.platform.AddMember(group, "u-admin-added");
    auto r = w.handle->Patch(kCtx, id, PatchBody(body));
    ASSERT_TRUE(r) << r.error().Text();
    // The answer shows the recorded members only, so neither u-e nor the user without a SCIM row
    // appears in it.
    EXPECT_EQ(AnswerMembers(*r), (Ids{a}));
    // Reads the platform's own ids, since u-admin-added has no SCIM id to translate to.
    auto on_platform = w.platform.GroupMembers(group);
    std::sort(on_platform.begin(), on_platform.end());
    EXPECT_EQ(on_platform, (Ids{"u-a", "u-admin-added", "u-e"}));
  }
}

// A change reads the membership and then writes it, so two at once could each work from the same
// old list and lose a member. The test expects changes to one group to take effect one after the
// other.
TEST(ScimGroupHandle, ConcurrentChangesWithSlowPlatform) {
  World w;
  Ids users;
  for (int i = 0; i < 16; ++i) users.push_back(w.User("p" + std::to_string(i)));
  const std::string id = w.Create(R"({"displayName":"Slow"})");
  // Delays each member listing by 20 ms, with -1 for no limit on the calls, which widens the gap
  // between reading and writing so that overlapping requests really meet.
  w.platform.AddHook("userGroup_listAllUserIdsInGroup",
                     {PlatformHook::Kind::kDelay, 0, "", std::chrono::milliseconds(20), "", -1});
  {
    // The threads join when the block ends, so the checks after it see the finished state of every
    // request.
    std::vector<std::jthread> threads;
    for (const auto& u : users) {
      threads.emplace_back([&, u] {
        auto r = w.handle->Patch(
            kCtx, id,
            PatchBody(
                PatchOps(R"([{"op":"add","path":"members","value":[{"value":")" + u + R"("}]}])")));
        EXPECT_TRUE(r) << r.error().Text();
      });
    }
  }
  Ids recorded = w.Recorded(id);
  // Which thread comes first is open, so the row order is too. Both lists are sorted as text,
  // where s-p10 stands before s-p2, which does no harm as long as both use the same order.
  std::sort(recorded.begin(), recorded.end());
  Ids sorted = users;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(recorded, sorted);
  EXPECT_EQ(w.OnPlatform(id), sorted);

  // A PATCH and a PUT interleaved: the rows end equal to the platform.
  {
    // Either order may win. If the PUT comes first, the removal names a member already gone and
    // must still succeed; if it comes second, its list decides. Only agreement between rows and
    // platform is required.
    std::jthread put([&] {
      auto r = w.handle->Replace(
          kCtx, id,
          Attrs(R"({"displayName":"Slow","members":)" + Members({users[0], users[1]}) + "}"),
          false);
      EXPECT_TRUE(r) << r.error().Text();
    });
    std::jthread patch([&] {
      auto r = w.handle->Patch(
          kCtx, id,
          PatchBody(PatchOps(R"([{"op":"remove","path":"members","value":[{"value":")" + users[2] +
                             R"("}]}])")));
      EXPECT_TRUE(r) << r.error().Text();
    });
  }
  recorded = w.Recorded(id);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, w.OnPlatform(id));

  // Two creates of one name at once: one row.
  {
    // Both requests must succeed: the one that comes second has to find the first one's group and
    // answer it, not fail on the name.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back(
          [&] { EXPECT_TRUE(w.handle->Create(kCtx, Attrs(R"({"displayName":"Twin"})"))); });
    }
  }
  // The two rows are Slow, created at the start, and a single Twin.
  EXPECT_EQ(*w.groups->Count(kCtx), 2);
}

}  // namespace
}  // namespace tavix::scim
