// The confirm run's reactivate, update, deactivate and profile-master steps
// and its completion, on PostgreSQL and the substitute user platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "importer/confirm_world.h"
#include "lib/errors/errs.h"

namespace tavix::importer::testing {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::PlatformHook;

// ProfileMaster is 1 in every settings object made here, and the two arguments switch reactivation
// and deactivation. Pm(0) therefore turns off reactivation alone. A test that needs the profile
// master off uses a default ProvisionSettings instead.
models::ProvisionSettings Pm(int64_t reactivate = 1, int64_t when_deactivated = 1) {
  models::ProvisionSettings o;
  o.ProfileMaster = 1;
  o.ReactivateDeactivatedUser = reactivate;
  o.WhenDeactivated = when_deactivated;
  return o;
}

// Builds the context a step needs when a test calls the step directly and not through
// ImportConfirm. A test that starts a second context in the same world passes another task id,
// such as "task-2".
ImportConfirmContext WithOptions(ConfirmWorld& w, models::ProvisionSettings o,
                                 std::string task = "task-1") {
  models::ConfirmParams p;
  p.Options = o;
  return w.RunContext(p, task);
}

// Indexes the results of one action by staged row id. A later result for the same row and action
// replaces an earlier one, so size() counts distinct rows, not results. Indexing the returned map
// with an absent id adds an empty result, so an empty Msg shows success only together with a size
// or UserID check.
std::map<std::string, ConfirmResult> ByRow(const ImportConfirmContext& c, po::ImportAction action) {
  std::map<std::string, ConfirmResult> out;
  for (const auto& r : c.ConfirmResults) {
    if (r.Action == action) out[r.ImportUserID] = r;
  }
  return out;
}

// Gives one size per recorded call, in call order. The list under `key` is read from the first
// parameter of each call, so the result shows both the number of calls and how the users were
// split among them.
std::vector<size_t> BatchSizes(ConfirmWorld& w, const std::string& method, const char* key) {
  std::vector<size_t> out;
  for (const auto& p : w.CallParams(method)) out.push_back(p[0][key].size());
  return out;
}

// Shows that a failed batch costs only its own rows. 120 rows go out as 50, 50 and 20; the first
// 50 time out and two users of the last batch are refused, which leaves 120 - 52 = 68 rows for the
// later steps.
TEST(ConfirmLifecycle, ReactivationInBatchesOfFifty) {
  ConfirmWorld w;
  w.Directory("pm-1", "ad");
  for (int i = 0; i < 120; ++i) {
    // The number is padded to three digits and rows are staged in rising order, so r119 is the
    // newest row and r000 the oldest.
    std::string id = fmt::format("r{:03}", i);
    w.PlatformUser("p" + id, "DEACTIVATED");
    w.Stage(
        {.id = id, .match = po::kMatchBound, .action = po::kActionReactivate, .worker = "p" + id});
  }
  // pr000 and pr001 belong to the oldest rows and so fall in the last batch, r019 to r000. The
  // timeout of the first batch cannot hide their refusals. This text is reported as a code, while
  // the other refusal's text is passed on unchanged.
  w.platform.RefuseUser("pr000",
                        "This user is an admin and cannot be deactivated by this directory.");
  w.platform.RefuseUser("pr001", "some other refusal");
  // The newest rows come first: the first batch (r119 to r070) times out.
  w.platform.AddHook("user_profileMasterUpdateUsersLifecycleStatus",
                     {.kind = PlatformHook::Kind::kSilence, .times = 1});
  // The selection comes from collectOtherUsers here, so it has to run before the reactivation on
  // the same context. The next test fills NeedReactivateUsers by hand instead.
  auto c = WithOptions(w, Pm());
  collectOtherUsers(w.svc(), kCtx, c);
  reactivateDeactivatedUser(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err) << c.Err->Text();

  auto calls = w.CallParams("user_profileMasterUpdateUsersLifecycleStatus");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(BatchSizes(w, "user_profileMasterUpdateUsersLifecycleStatus", "user_ids"),
            (std::vector<size_t>{50, 50, 20}));
  for (const auto& p : calls) {
    EXPECT_EQ(p[0]["operation"], "activate");
    EXPECT_EQ(p[0]["pm_id"], "pm-1");
    EXPECT_EQ(p[0]["pm_name"], "Microsoft Active Directory");
  }
  auto by = ByRow(c, po::kActionReactivate);
  // Each comparison adds 0 or 1, so this counts the rows that carry the timeout message. It must
  // equal the size of the silent batch, 50.
  size_t timeouts = 0;
  for (const auto& [id, r] : by) timeouts += r.Msg == "operation timeout";
  EXPECT_EQ(timeouts, 50u);
  EXPECT_EQ(by["r119"].Msg, "operation timeout");
  EXPECT_EQ(by["r000"].Msg, "CODE_DIRECTORY_MERGE_USER_IS_ADMIN");
  EXPECT_EQ(by["r001"].Msg, "some other refusal");
  EXPECT_EQ(by["r050"].Msg, "");
  EXPECT_EQ(by["r050"].UserID, "pr050");
  // 50 timed-out rows and 2 refused ones make 52 failures. The three lists below must each hold
  // the other 68 rows, because the update, profile-master and completion steps take their work
  // from them.
  EXPECT_EQ(w.Meta("task-1").UpdateFailed, 52);
  EXPECT_EQ(c.NeedApplyImportUsers.size(), 120u - 52u);
  EXPECT_EQ(c.UpdateUsers.size(), 120u - 52u);
  EXPECT_EQ(c.NeedUpdatePMUserIDs.size(), 120u - 52u);
}

// Both users are refused reactivation, but only p1 also disallows attribute updates from the
// directory. Row "a" is therefore applied although its reactivation failed, and "b" is not. Both
// rows still get a reactivation result.
TEST(ConfirmLifecycle, AReactivationRefusedByAUserThatRefusesUpdatesIsStillApplied) {
  ConfirmWorld w;
  w.Directory();
  auto u = w.PlatformUser("p1", "DEACTIVATED");
  // `u` is a local copy, so the changed flag reaches the platform only through the AddUser call
  // that follows.
  u["allow_directory_update_attributes"] = false;
  w.platform.AddUser(u);
  w.PlatformUser("p2", "DEACTIVATED");
  w.platform.RefuseUser("p1", "no");
  w.platform.RefuseUser("p2", "no");
  w.Stage({{.id = "a", .match = po::kMatchBound, .action = po::kActionReactivate, .worker = "p1"},
           {.id = "b", .match = po::kMatchBound, .action = po::kActionReactivate, .worker = "p2"}});
  auto c = WithOptions(w, Pm());
  c.NeedReactivateUsers = {"a", "b"};
  reactivateDeactivatedUser(w.svc(), kCtx, c);
  EXPECT_EQ(c.NeedApplyImportUsers, Ids{"a"});
  EXPECT_EQ(ByRow(c, po::kActionReactivate).size(), 2u);

  // Reactivation off: nothing read, sent or published.
  ConfirmWorld off;
  // Calls are cleared before the context is built, so the zero expected below covers building the
  // context as well as the step.
  off.platform.ClearCalls();
  auto c2 = WithOptions(off, Pm(0));
  // A row is selected on purpose: the step must stop because of the setting, not because it has
  // nothing to do.
  c2.NeedReactivateUsers = {"a"};
  reactivateDeactivatedUser(off.svc(), kCtx, c2);
  EXPECT_EQ(off.platform.CallCount(), 0u);
  EXPECT_FALSE(off.service->GetProgressBar(kCtx, "task-1")->has_value());
}

// Runs the update step twice over the same staged rows and changes only the settings and the lists
// in the context. The rows differ in having groups, in having a worker id, and in whether that
// worker exists on the platform.
TEST(ConfirmLifecycle, UpdateRules) {
  ConfirmWorld w;
  w.Directory("pm-1", "ldap");
  w.SetOptions([](po::ImportOptions& o) { o.ImportRuleAssignScope = 0; });
  for (auto id : {"p1", "p2", "p3", "p4"}) w.PlatformUser(id);
  w.Stage(
      {{.id = "bound",
        .match = po::kMatchBound,
        .action = po::kActionUpdate,
        .worker = "p1",
        .first = "New",
        .groups = {"g1"}},
       {.id = "nogroups", .match = po::kMatchBound, .action = po::kActionUpdate, .worker = "p2"},
       {.id = "unbound",
        .match = po::kMatchBound,
        .action = po::kActionUpdate,
        .worker = "p3",
        .groups = {"g2"}},
       {.id = "noworker", .match = po::kMatchBound, .action = po::kActionUpdate},
       {.id = "gone", .match = po::kMatchBound, .action = po::kActionUpdate, .worker = "px"}});

  // Local platform, groups not allowed (no settings with the assign scope),
  // profile master off: only rows bound in this run send their groups.
  models::ProvisionSettings off;
  auto c = WithOptions(w, off);
  c.UpdateUsers = {"bound", "nogroups", "unbound", "noworker", "gone"};
  // Only this row counts as bound in the current run. "unbound" has a group too but is missing
  // from this list, so its group is not sent.
  c.NeedBindUserIDs = {"bound"};
  actionUpdateUser(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err);
  auto calls = w.CallParams("user_profileMasterUpdateUsersAttributes");
  // Five rows shrink to one user in one call: "nogroups" and "unbound" have nothing to send, and
  // "noworker" and "gone" have no platform user to send it to.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0][0]["users"].size(), 1u);
  const json& e = calls[0][0]["users"][0];
  EXPECT_EQ(e["user_id"], "p1");
  EXPECT_EQ(e["add_group_ids"], json({"g1"}));
  // The staged first name is "New", yet an empty one is sent because the profile master is off.
  // `e` is const, and the const operator[] of nlohmann::json requires the key to exist, so the
  // field is expected to be present and empty.
  EXPECT_EQ(e["first_name"], "");
  EXPECT_EQ(calls[0][0]["task_id"], "task-1");
  auto by = ByRow(c, po::kActionUpdate);
  EXPECT_EQ(by.size(), 3u);  // "nogroups" and "unbound" send nothing and get no result
  EXPECT_EQ(by["bound"].Msg, "");
  EXPECT_EQ(by["noworker"].Msg, "CODE_DIRECTORY_MERGE_USER_NOT_FOUND");
  EXPECT_EQ(by["noworker"].UserID, "");
  EXPECT_EQ(by["gone"].Msg, "CODE_DIRECTORY_MERGE_USER_NOT_FOUND");
  EXPECT_EQ(c.NeedApplyImportUsers, Ids{"bound"});

  // Local platform with the assign scope: every found row sends `group_ids`
  // (possibly empty); under the profile master the names and e-mail too.
  w.SetOptions([](po::ImportOptions& o) { o.ImportRuleAssignScope = 1; });
  // Without this, calls[0] below would still be the call of the first run.
  w.platform.ClearCalls();
  c = WithOptions(w, Pm(), "task-2");
  c.UpdateUsers = {"bound", "nogroups", "unbound"};
  actionUpdateUser(w.svc(), kCtx, c);
  calls = w.CallParams("user_profileMasterUpdateUsersAttributes");
  ASSERT_EQ(calls.size(), 1u);
  // Entries are looked up by user id so that the checks do not depend on the order of users inside
  // the batch.
  std::map<std::string, json> entry;
  for (const auto& u : calls[0][0]["users"]) entry[u["user_id"]] = u;
  ASSERT_EQ(entry.size(), 3u);
  EXPECT_EQ(entry["p2"]["group_ids"], json::array());
  EXPECT_EQ(entry["p3"]["group_ids"], json({"g2"}));
  // `entry` holds non-const json, where reading a missing key yields null. The check therefore
  // accepts an absent field as well as an explicit null.
  EXPECT_TRUE(entry["p3"]["add_group_ids"].is_null());
  EXPECT_EQ(entry["p1"]["first_name"], "New");
  EXPECT_EQ(entry["p1"]["email"], "bound@example.com");
  EXPECT_EQ(Sorted(c.NeedApplyImportUsers.ToVector()), (Ids{"bound", "nogroups", "unbound"}));
}

// On this side the step compares the staged groups with the memberships the platform reports and
// sends the difference. Staged {g-keep, g-new} against current {g-old, g-keep} gives one addition,
// g-new, and one removal, g-old.
TEST(ConfirmLifecycle, UpdateOnTheCloudSideAddsAndRemovesDirectoryMemberships) {
  ConfirmWorld w;
  w.platform.ListenHttp();
  w.props->Set("vqs.api", w.platform.HttpBaseUrl());
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kVqsEnable, true));
  // The address and the switch are both set before the cache is dropped, so that the step reads
  // the two new values together.
  w.env->InvalidateCache();
  w.PlatformUser("p1");
  w.platform.AddMember("g-old", "p1");
  w.platform.AddMember("g-keep", "p1");
  w.platform.AddMember("g-local", "p1", 7);  // another source: untouched
  w.Stage({.id = "a",
           .match = po::kMatchBound,
           .action = po::kActionUpdate,
           .worker = "p1",
           .groups = {"g-keep", "g-new"}});
  auto c = WithOptions(w, Pm());
  c.UpdateUsers = {"a"};
  actionUpdateUser(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err) << c.Err->Text();
  auto calls = w.CallParams("user_profileMasterUpdateUsersAttributes");
  ASSERT_EQ(calls.size(), 1u);
  const json& e = calls[0][0]["users"][0];
  // g-keep is in both sets and so appears in neither list. g-local must not turn up in the
  // removals although the row does not name it, because its membership belongs to another source.
  EXPECT_EQ(e["add_group_ids"], json({"g-new"}));
  EXPECT_EQ(e["remove_group_ids"], json({"g-old"}));
  EXPECT_TRUE(e["group_ids"].is_null());

  // A failing membership read ends the step before any attribute call.
  w.platform.ClearCalls();
  w.platform.AddHook("userGroup_listUserInGroupsByUserId", {.message = "down"});
  c = WithOptions(w, Pm(), "task-2");
  c.UpdateUsers = {"a"};
  actionUpdateUser(w.svc(), kCtx, c);
  EXPECT_TRUE(c.Err);
  EXPECT_EQ(w.Calls("user_profileMasterUpdateUsersAttributes"), 0u);
}

// Follows deactivation through to completion, since what happens to a staged row is decided by
// both steps: deactivateUser sorts the outcomes, and doneImportUser then deletes the row or leaves
// it pending. Two smaller worlds cover a run with no platform user left and a selection that is
// too large.
TEST(ConfirmLifecycle, Deactivation) {
  ConfirmWorld w;
  w.Directory();
  for (int i = 0; i < 60; ++i) w.PlatformUser(fmt::format("p{:02}", i));
  for (int i = 0; i < 60; ++i) {
    w.Stage({.id = fmt::format("d{:02}", i),
             .match = po::kMatchBound,
             .action = po::kActionDeactivate,
             .worker = fmt::format("p{:02}", i)});
  }
  w.Stage(
      {.id = "dgone", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "pz"});
  w.platform.RefuseUser("p00",
                        "This user is an admin and cannot be deactivated by this directory.");
  // The first batch (the newest 50 rows) fails as a whole.
  w.platform.AddHook("user_profileMasterUpdateUsersLifecycleStatus",
                     {.message = "call: context deadline exceeded", .times = 1});
  auto c = WithOptions(w, Pm());
  // The ids are listed with the missing user first and then from oldest to newest. The batches
  // still start with the newest rows, as the timeout on d59 shows, so the order of this list does
  // not set the order of the calls.
  c.NeedDeactivateUsers = {"dgone"};
  for (int i = 0; i < 60; ++i) c.NeedDeactivateUsers.push_back(fmt::format("d{:02}", i));
  deactivateUser(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err);
  // 61 rows are selected but only 60 users are sent, because dgone's platform user does not exist.
  // It takes no place in a batch and gets no result.
  EXPECT_EQ(BatchSizes(w, "user_profileMasterUpdateUsersLifecycleStatus", "user_ids"),
            (std::vector<size_t>{50, 10}));
  auto by = ByRow(c, po::kActionDeactivate);
  // A deadline error from the call is reported with the same message as a platform that does not
  // answer. It covers d59 to d10; d00 and d01 are in the second batch.
  EXPECT_EQ(by["d59"].Msg, "operation timeout");
  EXPECT_EQ(by["d00"].Msg, "CODE_DIRECTORY_MERGE_USER_IS_ADMIN");
  EXPECT_EQ(by["d01"].Msg, "");
  EXPECT_FALSE(by.contains("dgone"));
  // Only the timed-out rows are kept, since their outcome is unknown. The refused d00 has a
  // definite answer and is not among them.
  EXPECT_EQ(c.KeepDeactivateUsers.size(), 50u);
  // Needs the same context that deactivateUser worked on, because KeepDeactivateUsers tells it
  // which rows must survive. Of 61 rows, 50 stay and 11 are deleted.
  doneImportUser(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err) << c.Err->Text();
  // The timed-out rows stay pending with action 3; the refused, done and gone ones go.
  EXPECT_EQ(w.peek.One("SELECT count(*) FROM import_user WHERE deleted_at IS NULL AND status = 1 "
                       "AND action = 3"),
            "50");
  for (auto id : {"d00", "d01", "dgone"}) {
    EXPECT_NE(w.Column(id, "deleted_at"), "<null>") << id;
  }

  // All users gone: no call, the rows are deleted by the completion.
  ConfirmWorld g;
  g.Stage(
      {.id = "x", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "nobody"});
  auto c2 = WithOptions(g, Pm());
  c2.NeedDeactivateUsers = {"x"};
  deactivateUser(g.svc(), kCtx, c2);
  EXPECT_EQ(g.Calls("user_profileMasterUpdateUsersLifecycleStatus"), 0u);
  doneImportUser(g.svc(), kCtx, c2);
  EXPECT_NE(g.Column("x", "deleted_at"), "<null>");

  // A fallback selection over the threshold is refused before any call.
  ConfirmWorld f;
  f.PlatformUser("q1");
  f.PlatformUser("q2");
  f.Stage({{.id = "f1", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "q1"},
           {.id = "f2", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "q2"},
           {.id = "k1", .status = po::kImportUserApplied, .match = po::kMatchBound}});
  // NeedDeactivateUsers stays empty, so the step picks its rows from the store itself. Two
  // deactivations beside a single applied row are over the threshold.
  auto c3 = WithOptions(f, Pm());
  deactivateUser(f.svc(), kCtx, c3);
  ASSERT_TRUE(c3.Err);
  EXPECT_EQ(c3.Err->Text(), "CODE_DIRECTORY_U_IMPORT_SAFEGUARD_20");
  EXPECT_EQ(f.Calls("user_profileMasterUpdateUsersLifecycleStatus"), 0u);
  // The check comes even before the users are looked up on the platform, not merely before the
  // lifecycle call.
  EXPECT_EQ(f.Calls("user_listUserByIDs"), 0u);
}

// 450 users are sent as 200, 200 and 50. Unlike a failed lifecycle batch, which is recorded per
// row, a failed call here sets the context's error and ends the step.
TEST(ConfirmLifecycle, ProfileMasterInBatchesOf200EndingAtTheFirstFailure) {
  ConfirmWorld w;
  w.Directory("pm-1", "ldap");
  auto c = WithOptions(w, Pm());
  for (int i = 0; i < 450; ++i) {
    std::string id = fmt::format("u{:03}", i);
    w.Stage({.id = id, .match = po::kMatchBound, .worker = "p" + id});
    w.platform.AddUser({{"unique_id", "p" + id}});
    c.NeedUpdatePMUserIDs.push_back(id);
  }
  updateUserPmInfo(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err) << c.Err->Text();
  EXPECT_EQ(w.platform.User("pu449")->at("pm_id"), "pm-1");
  EXPECT_EQ(BatchSizes(w, "user_updateUsersProfileMaster", "user_ids"),
            (std::vector<size_t>{200, 200, 50}));
  auto first = w.CallParams("user_updateUsersProfileMaster")[0][0];
  EXPECT_EQ(first["pm_id"], "pm-1");
  EXPECT_EQ(first["pm_name"], "LDAP");
  EXPECT_EQ(first["clear_all"], false);

  w.platform.ClearCalls();
  // Only the first call fails. A second one would succeed, so the single call counted below shows
  // that the step stopped and did not move on to the next batch.
  w.platform.AddHook("user_updateUsersProfileMaster", {.message = "down", .times = 1});
  // The same context is used again; its list still holds all 450 ids, so this run too would need
  // three calls.
  updateUserPmInfo(w.svc(), kCtx, c);
  EXPECT_TRUE(c.Err);
  EXPECT_EQ(w.Calls("user_updateUsersProfileMaster"), 1u);
}

// Feeds hand-made results straight into the completion step and checks all it leaves behind: log
// lines, events, row states, the record, the saved result and the sync settings. No earlier step
// runs, so each case sets the results, lists and progress those steps would have produced.
TEST(ConfirmLifecycle, CompletionTable) {
  struct Case {
    const char* name;
    std::vector<ConfirmResult> results;
    Ids apply, bind;
    int64_t total;
    std::vector<std::pair<std::string, std::string>> want_lines;  // import id -> "action:msg"
    std::vector<std::string> want_events;
    std::string want_match;  // match status of the applied rows
  };
  // Builds one result. In the table below, action 1 is a creation, 2 a merge and 5 an update, and
  // an empty message means success.
  auto r = [](std::string id, int64_t action, std::string msg = "", std::string user = "") {
    ConfirmResult x;
    x.ImportUserID = std::move(id);
    x.Action = action;
    x.Msg = std::move(msg);
    x.UserID = std::move(user);
    x.FirstName = "Ann";
    x.LastName = "Lee";
    return x;
  };
  // In the merge case, two results for "m" become one line: it keeps the merge's action 2 and
  // takes the message of the failed update, and the event is the failed-merge one. Updates and
  // failed creations publish no event.
  const Case cases[] = {
      {"updates only: applied rows keep their match status",
       {r("a", 5, "", "p1")},
       {"a"},
       {},
       1,
       {{"a", "5:"}},
       {},
       "1"},
      {"one created among updates: every applied row becomes bound",
       {r("a", 1, "", "p1"), r("b", 5, "", "p2")},
       {"a", "b"},
       {"a"},
       2,
       {{"a", "1:"}, {"b", "5:"}},
       {"identity.directory.confirm.new"},
       "4"},
      {"a merged user whose update failed: one line, the update's message",
       {r("m", 2, "", "p3"), r("m", 5, "CODE_DIRECTORY_MERGE_USER_IS_ADMIN", "p3")},
       {"m"},
       {"m"},
       2,
       {{"m", "2:CODE_DIRECTORY_MERGE_USER_IS_ADMIN"}},
       {"identity.directory.confirm.merge.failed"},
       "4"},
      {"a failed creation: a line, no event",
       {r("f", 1, "CODE_DIRECTORY_ADD_USER_FAILED")},
       {},
       {},
       1,
       {{"f", "1:CODE_DIRECTORY_ADD_USER_FAILED"}},
       {},
       "1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConfirmWorld w;
    w.Directory("pm-1", "ad");
    // All four rows are staged in every case with an exact match, which the store holds as "1". An
    // applied row that still shows "1" was left alone, and "4" means it became bound.
    for (auto id : {"a", "b", "m", "f"}) w.Stage({.id = id, .match = po::kMatchExact});
    auto c = WithOptions(w, Pm());
    c.ConfirmResults.assign(k.results.begin(), k.results.end());
    c.NeedApplyImportUsers = strings::PackedList(k.apply);
    c.NeedBindUserIDs = strings::PackedList(k.bind);
    // Total and the number of handled users are made equal in every case, so that completion finds
    // no shortfall to count as extra failures. The next test covers the unequal case.
    c.importManager->UpdateMeta([&](models::ImportTaskMeta& m) { m.Total = k.total; });
    for (size_t i = 0; i < k.results.size() && i < static_cast<size_t>(k.total); ++i) {
      c.importManager->Append(true, 1, 5);
    }
    doneImportUser(w.svc(), kCtx, c);
    ASSERT_FALSE(c.Err) << c.Err->Text();
    auto got = w.logs->GetPage(kCtx, dao::ImportLogQuery{});
    ASSERT_TRUE(got);
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& l : got->rows) {
      read.emplace_back(l.ImportUserID, fmt::format("{}:{}", l.Action, l.Msg.String()));
      EXPECT_EQ(l.RecordID, "task-1");
      EXPECT_EQ(l.Trigger, "manual");
    }
    // The expected lines are written in id order, so the rows read are sorted before comparing and
    // the page's own order does not matter.
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, k.want_lines);
    std::vector<std::string> events;
    for (const auto& e : w.platform.PublishedLogs()) {
      events.push_back(e["event"]["type"]);
      EXPECT_EQ(e["tag"], "directory");
      EXPECT_EQ(e["target"][0]["display_name"], "an Microsoft Active Directory");
      EXPECT_EQ(e["actor"]["display_name"], "Directory");
    }
    EXPECT_EQ(events, k.want_events);
    for (const auto& id : k.apply) {
      EXPECT_EQ(w.Column(id, "status"), "2") << id;
      EXPECT_EQ(w.Column(id, "match_status"), k.want_match) << id;
    }
    auto rec = w.Record("task-1");
    EXPECT_EQ(rec.Status, po::kImportRecordDone);
    EXPECT_EQ(rec.Step, define::ImportStep::kDone);
    // The record counts log lines, not results: the merged user has two results but adds 1.
    EXPECT_EQ(rec.OverImportNum, static_cast<int64_t>(k.want_lines.size()));
    auto result = w.service->GetImportResult(kCtx, "task-1");
    ASSERT_TRUE(result && *result);
    // The count is that of the staged rows, 4 in each case, however few of them were applied.
    EXPECT_EQ(w.cfg->Get(cfgs::kSyncUserCount.Text()), "4");
    EXPECT_EQ(w.cfg->Get(cfgs::kSyncDone.Text()), "true");
  }
}

// Three separate worlds cover completion at its edges: more rows than one batch holds along with
// fewer handled users than expected, a log insert that the database rejects, and a store update
// that fails outright.
TEST(ConfirmLifecycle, CompletionShortfallBatchesAndFailures) {
  ConfirmWorld w;
  // 450 applied rows: status and match updates in batches of 200.
  auto c = WithOptions(w, Pm());
  // Creates a1 to a450 directly in the table, pending and with an exact match. The loop below
  // builds the same ids, so each one in the context has a row.
  w.peek.Run(
      "INSERT INTO import_user (unique_id, source, status, match_status, action) SELECT 'a' || g, "
      "4, 1, 1, 5 FROM generate_series(1, 450) g");
  for (int i = 1; i <= 450; ++i) c.NeedApplyImportUsers.push_back("a" + std::to_string(i));
  // One bound id is enough: all 450 applied rows must end with match status 4, not just a1.
  c.NeedBindUserIDs = {"a1"};
  // 10 expected, 7 handled: 3 more failures counted against creation.
  c.importManager->UpdateMeta([](models::ImportTaskMeta& m) { m.Total = 10; });
  for (int i = 0; i < 7; ++i) c.importManager->Append(true, 1, 5);
  c.Record.OverImportNum = 33;
  doneImportUser(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err) << c.Err->Text();
  EXPECT_EQ(w.peek.One("SELECT count(*) FROM import_user WHERE status = 2 AND match_status = 4"),
            "450");
  auto meta = w.Meta("task-1");
  EXPECT_EQ(meta.Failed, 3);
  EXPECT_EQ(meta.CreateFailed, 3);
  EXPECT_EQ(w.Record("task-1").OverImportNum, 33);  // no line written: the selection's value stays

  // A failed log insert lowers the count and publishes nothing for that user.
  ConfirmWorld f;
  f.Directory();
  // The constraint makes the database reject the line of this one user and accept the others.
  f.peek.Run("ALTER TABLE import_log ADD CONSTRAINT no_bad CHECK (import_user_id <> 'bad')");
  auto c2 = WithOptions(f, Pm());
  ConfirmResult good, bad;
  good.ImportUserID = "good";
  good.Action = 1;
  good.UserID = "p1";
  bad.ImportUserID = "bad";
  bad.Action = 1;
  // The rejected user comes first, so the line and the event for "good" show that completion
  // carries on after a failed insert.
  c2.ConfirmResults = {bad, good};
  CountOutcome(c2, 0, true);
  CountOutcome(c2, 1, true);
  c2.NeedBindUserIDs = {"good"};
  // A value that completion must replace: one line is written, so 9 becomes 1. With no line
  // written, as in the first world, the earlier value is kept.
  c2.Record.OverImportNum = 9;
  doneImportUser(f.svc(), kCtx, c2);
  ASSERT_FALSE(c2.Err);
  EXPECT_EQ(f.Record("task-1").OverImportNum, 1);
  EXPECT_EQ(f.platform.PublishedLogs().size(), 1u);

  // A failed store update ends the step; the result record is saved all the same.
  ConfirmWorld e;
  auto c3 = WithOptions(e, Pm());
  c3.NeedApplyImportUsers = {"x"};
  // Renamed only after the context is built, so the failure falls in the completion step. Updating
  // the applied rows then fails because the table is gone.
  e.peek.Run("ALTER TABLE import_user RENAME TO import_user_away");
  doneImportUser(e.svc(), kCtx, c3);
  EXPECT_TRUE(c3.Err);
  auto result = e.service->GetImportResult(kCtx, "task-1");
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(e.Calls("system_idpUpdated"), 0u);
}

// Runs every step through ImportConfirm on one row each of creation, merge, update and
// deactivation, so it also checks what the single-step tests bypass: the selection, the hand-over
// of lists between steps, the totals and the release of the lock.
TEST(ConfirmLifecycle, WholeRunFromStagedRows) {
  ConfirmWorld w;
  w.Directory("pm-1", "ldap");
  w.SafeguardOff();
  w.PlatformUser("p-merge");
  w.PlatformUser("p-upd");
  w.PlatformUser("p-leave");
  w.Stage(
      {{.id = "new1"},
       {.id = "merge1", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p-merge"},
       {.id = "upd1",
        .status = po::kImportUserPending,
        .match = po::kMatchBound,
        .action = po::kActionUpdate,
        .worker = "p-upd",
        .first = "Renamed"},
       {.id = "leave1",
        .match = po::kMatchBound,
        .action = po::kActionDeactivate,
        .worker = "p-leave"}});
  auto run = w.service->ImportConfirm(kCtx, Source::kLdap, [] {
    models::ConfirmParams p;
    p.AllUsers = true;
    p.AllMatchingUsers = true;
    p.Options = Pm();
    return p;
  }());
  ASSERT_TRUE(run) << run.error().Text();
  // ImportConfirm returns a task id while the work goes on in the background. Everything below
  // reads final state, so it has to wait here.
  w.svc().WaitTasks();
  auto rec = w.Record(run->TaskID);
  EXPECT_EQ(rec.Status, po::kImportRecordDone) << rec.ErrorMsg;
  EXPECT_EQ(w.Column("new1", "status"), "2");
  EXPECT_EQ(w.Column("merge1", "match_status"), "4");
  EXPECT_NE(w.Column("leave1", "deleted_at"), "<null>");
  EXPECT_EQ(w.platform.User("p-leave")->at("status"), "DEACTIVATED");
  EXPECT_EQ(w.platform.User("p-upd")->at("first_name"), "Renamed");
  // The new platform user's id is not known beforehand. Creation writes it to the staged row, and
  // it is read back from there to find the user.
  std::string created = w.Column("new1", "match_worker_id");
  EXPECT_EQ(w.platform.User(created)->at("pm_id"), "pm-1");
  EXPECT_EQ(w.platform.User("p-merge")->at("pm_id"), "pm-1");
  auto meta = w.Meta(run->TaskID);
  EXPECT_TRUE(meta.Finished);
  EXPECT_EQ(meta.Failed, 0);
  // Four users selected, each counted once: the merged user's update is
  // part of its merge.
  EXPECT_EQ(meta.Total, 4);
  EXPECT_EQ(meta.Progress, 4);
  EXPECT_EQ(meta.Success, 4);
  EXPECT_EQ(w.Lock(), std::nullopt);
  auto result = w.service->GetImportResult(kCtx, run->TaskID);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->NewUsers, 1);
  EXPECT_EQ((*result)->MergeUsers, 1);
  EXPECT_EQ((*result)->UpdateUsers, 2);  // the update and the deactivation
  EXPECT_EQ((*result)->Success, 4);
  EXPECT_EQ((*result)->Failed, 0);
  EXPECT_EQ(rec.ErrorMsg, "");
  EXPECT_EQ(rec.DeactivateUserNum, 1);
}

// The result, the record and the progress say what happened: the users each
// step did what was asked for, every failure with its reason, and a run in
// which nobody succeeded fails with the first failure's code.
TEST(ConfirmLifecycle, TheRunsNumbersAreItsOutcomes) {
  struct Case {
    const char* name;
    std::vector<Staged> rows;
    Ids gone;  // platform users deleted since the fetch matched them
    int64_t want_status;
    std::string want_msg;
    // new, merge, update, ignore, success, failed
    std::array<int64_t, 6> want;
  };
  const Case cases[] = {
      {"both merges' platform users were deleted",
       {{.id = "m1", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p1"},
        {.id = "m2", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p2"}},
       {"p1", "p2"},
       po::kImportRecordFailed,
       "CODE_DIRECTORY_MERGE_USER_NOT_FOUND",
       {0, 0, 0, 0, 0, 2}},
      {"one of two merges failed, an ignore and a creation went through",
       {{.id = "m1", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p1"},
        {.id = "m2", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p2"},
        {.id = "i1", .action = po::kActionIgnore},
        {.id = "n1"}},
       {"p2"},
       po::kImportRecordDone,
       "1 users could not be imported: see the import log",
       {1, 1, 0, 1, 3, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConfirmWorld w;
    w.Directory("pm-1", "ldap");
    w.SafeguardOff();
    for (const char* id : {"p1", "p2"}) {
      // A deleted user is simply not created, while its row is still staged with the worker id.
      // The merge then looks for a platform user that does not exist.
      if (std::find(k.gone.begin(), k.gone.end(), id) == k.gone.end()) w.PlatformUser(id);
    }
    for (const auto& r : k.rows) w.Stage(r);
    models::ConfirmParams p;
    p.AllUsers = true;
    p.AllMatchingUsers = true;
    p.Options = Pm();
    auto run = w.Confirm(p);
    ASSERT_TRUE(run) << run.error().Text();
    auto rec = w.Record(run->TaskID);
    EXPECT_EQ(rec.Status, k.want_status);
    EXPECT_EQ(rec.ErrorMsg, k.want_msg);
    auto result = w.service->GetImportResult(kCtx, run->TaskID);
    ASSERT_TRUE(result && *result);
    const models::ImportResult& r = **result;
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces. Comparing whole arrays also shows all six numbers when one
    // differs.
    EXPECT_EQ((std::array<int64_t, 6>{r.NewUsers, r.MergeUsers, r.UpdateUsers, r.IgnoreUsers,
                                      r.Success, r.Failed}),
              k.want);
    EXPECT_EQ((std::array<int64_t, 4>{rec.NewUserNum, rec.MergeUserNum, rec.UpdateUserNum,
                                      rec.IgnoreUserNum}),
              (std::array<int64_t, 4>{k.want[0], k.want[1], k.want[2], k.want[3]}));
    auto meta = w.Meta(run->TaskID);
    EXPECT_EQ(meta.Success, k.want[4]);
    EXPECT_EQ(meta.Failed, k.want[5]);
    // Failed users count as progress too. In the second case 3 successes and 1 failure make 4 of
    // 4.
    EXPECT_EQ(meta.Progress, meta.Total);
    // The error code is set only when the whole run failed. A partly successful run has its
    // message in the record and leaves this empty.
    EXPECT_EQ(meta.ErrorCode,
              k.want_status == po::kImportRecordFailed ? k.want_msg : std::string());
  }
}

}  // namespace
}  // namespace tavix::importer::testing
