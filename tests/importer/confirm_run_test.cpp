// The confirm run's start, lock, context and record; step 1's selection and
// the safeguard; the create, merge and ignore steps. PostgreSQL and the
// substitute user platform over its unix socket.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "importer/confirm_world.h"
#include "lib/errors/errs.h"

namespace tavix::importer::testing {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;

// Only the task id is set here. The trigger stays empty, and ConfirmWorld's Confirm and RunContext
// fill it with "manual".
models::ConfirmParams Params(std::string task_id = "") {
  models::ConfirmParams p;
  p.TaskID = std::move(task_id);
  return p;
}

// One world goes through the states of the single "LDAP" lock, so the blocks depend on their
// order: each starts from the holder, or the free lock, that the block before it left.
TEST(ConfirmRun, LockTable) {
  ConfirmWorld w;
  auto fetch = w.svc().ImportLocker(kCtx, "LDAP", "fetch-1");
  ASSERT_TRUE(fetch);

  // No task id while a fetch runs: refused, twice; the fetch keeps its lock.
  for (int i = 0; i < 2; ++i) {
    // Confirm waits for the service's tasks before it returns, so the lock read below is the state
    // after the call has fully ended. The second turn shows that a refusal leaves nothing behind
    // that would let the next call through.
    auto refused = w.Confirm(Params());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errs::IsCode(refused.error(), "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING"));
    EXPECT_EQ(w.Lock(), "fetch-1");
  }
  // An invented id is refused the same way.
  auto invented = w.Confirm(Params("other"));
  ASSERT_FALSE(invented);
  EXPECT_TRUE(errs::IsCode(invented.error(), "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING"));
  EXPECT_EQ(w.Lock(), "fetch-1");

  // So is the fetch's own id: a request's id is no pass while a task holds
  // the lock.
  auto own = w.Confirm(Params("fetch-1"));
  ASSERT_FALSE(own);
  EXPECT_TRUE(errs::IsCode(own.error(), "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING"));
  EXPECT_EQ(w.Lock(), "fetch-1");

  // Only the engine's hand-over goes on under the holder's lock, and the run
  // frees it when it ends.
  models::ProvisionSettings options;
  // No row is staged yet, so this run has nothing to create. The block is only about who holds the
  // lock and who frees it.
  options.ConfirmNewUser = 1;
  auto handed =
      w.svc().AutoConfirm(kCtx, Source::kLdap, "manual", options, ConfirmHandover{"fetch-1", {}});
  ASSERT_TRUE(handed) << handed.error().Text();
  // AutoConfirm is called on the service itself and not through the Confirm helper, so the test
  // has to wait here before it reads the progress record and the lock.
  w.svc().WaitTasks();
  EXPECT_TRUE(w.Meta("fetch-1").Confirm);
  EXPECT_TRUE(w.Meta("fetch-1").Finished);
  EXPECT_EQ(w.Lock(), std::nullopt);

  // With the lock free no id gets a new one, an id of a run that awaits its
  // confirm takes it (an id no run has is refused); both runs end with the
  // lock free.
  models::ImportTaskMeta fetched;
  // The progress record is written straight into the cache under the key the service reads. An id
  // and Finished are enough for the run to accept "free-1"; without this record the id would be
  // refused.
  fetched.TaskID = "free-1";
  fetched.Finished = true;
  ASSERT_TRUE(w.cache->Set(kCtx, TaskMetaKey("free-1"), fetched, kTaskRecordTTL));
  for (std::string id : {"free-1", ""}) {
    auto run = w.Confirm(Params(id));
    ASSERT_TRUE(run) << run.error().Text();
    if (!id.empty()) {
      EXPECT_EQ(run->TaskID, id);
    }
    // Comparing two booleans covers both turns. For "" the new id has the 36 characters of a
    // UUID's text form and both sides are true; for "free-1" the size is 6 and both sides are
    // false.
    EXPECT_EQ(run->TaskID.size() == 36, id.empty());
    EXPECT_EQ(w.Lock(), std::nullopt);
    EXPECT_TRUE(w.Meta(run->TaskID).Finished);
    EXPECT_EQ(w.Record(run->TaskID).Trigger, "manual");
  }

  // A request context cancelled at once does not stop the run.
  w.Stage({.id = "n1"});
  // The Confirm helper passes kCtx and waits before it returns, which leaves no room for a cancel.
  // This block therefore calls ImportConfirmV2 itself, cancels its own child context and waits
  // only after that.
  auto [ctx, cancel] = kCtx.WithCancel();
  models::ConfirmParams p;
  p.AllUsers = true;
  p.Trigger = "manual";
  auto run = w.svc().ImportConfirmV2(ctx, Source::kLdap, p);
  cancel();
  ASSERT_TRUE(run);
  w.svc().WaitTasks();
  // The one add call and the worker id written to the row show that the work was carried through
  // to its end, and not just that the run closed its record.
  EXPECT_EQ(w.Calls("user_addUserSL"), 1u);
  EXPECT_NE(w.Column("n1", "match_worker_id"), "");
  EXPECT_EQ(w.Lock(), std::nullopt);
}

TEST(ConfirmRun, ContextAndRecord) {
  ConfirmWorld w;
  // The directory settings must be stored before the context is built, because PmID and LdapImpl
  // are filled from them at that moment.
  w.Directory("pm-7", "ad");
  // A new record without request options: the settings' last import time is set.
  auto c = w.RunContext(Params(), "t-new");
  EXPECT_EQ(c.PmID, "pm-7");
  EXPECT_EQ(c.LdapImpl.String(), "ad");
  EXPECT_EQ(c.Actor.Type, "directory");
  EXPECT_EQ(c.options.ProfileMaster, 1);  // re-applied for a directory source
  auto rec = w.Record("t-new");
  EXPECT_EQ(rec.Status, po::kImportRecordRunning);
  EXPECT_EQ(rec.Step, define::ImportStep::kStart);
  EXPECT_EQ(rec.Source, Source::kLdap);
  auto settings = w.settings_dao->GetOrInit(false, Source::kLdap);
  ASSERT_TRUE(settings);
  EXPECT_GT(settings->LastImportTime, 0);

  // A record that exists is reused as it is, and the time stays.
  ASSERT_TRUE(w.settings_dao->Update([&] {
    // A copy of the settings goes back with only the time changed. The value 5 is one that a real
    // import time would not produce, so reading 5 again later proves that nothing set the time in
    // between.
    auto s = *settings;
    s.LastImportTime = 5;
    return s;
  }()));
  // The stored trigger is "auto" while RunContext asks with "manual". Finding "auto" in the
  // context afterwards shows that the stored record was taken and not overwritten by the request.
  po::ImportRecord old;
  old.UniqueID = "t-old";
  old.Source = Source::kLdap;
  old.Status = po::kImportRecordRunning;
  old.Trigger = "auto";
  old.Step = define::ImportStep::kStart;
  ASSERT_TRUE(w.records->Insert(kCtx, old));
  c = w.RunContext(Params(), "t-old");
  EXPECT_EQ(c.Record.Trigger, "auto");
  EXPECT_EQ(w.settings_dao->GetOrInit(false, Source::kLdap)->LastImportTime, 5);

  // The request's options are used as given; the settings are not touched.
  models::ConfirmParams with = Params();
  // Default options with one field set. ProfileMaster stays 0 below, although the same directory
  // gave 1 when the request carried no options, so given options are not mixed with the settings.
  with.Options = models::ProvisionSettings{};
  with.Options->ConfirmNewUser = 1;
  c = w.RunContext(with, "t-opts");
  EXPECT_EQ(c.options.ProfileMaster, 0);
  EXPECT_EQ(w.settings_dao->GetOrInit(false, Source::kLdap)->LastImportTime, 5);

  // A failure while the context is built releases a lock the call took.
  w.peek.Run("ALTER TABLE import_record RENAME TO import_record_away");
  auto failed = w.Confirm(Params());
  EXPECT_FALSE(failed);
  EXPECT_EQ(w.Lock(), std::nullopt);
  // ... and leaves a lock it passed under with its holder.
  ASSERT_TRUE(w.svc().ImportLocker(kCtx, "LDAP", "fetch-2"));
  EXPECT_FALSE(w.Confirm(Params("fetch-2")));
  EXPECT_EQ(w.Lock(), "fetch-2");
}

// Each case gets a world of its own with the same staged rows, and only collectOtherUsers runs on
// it. Nothing is created or bound here; what is compared are the lists that the later steps would
// work through.
TEST(ConfirmRun, SelectionTable) {
  struct Case {
    const char* name;
    std::function<void(models::ConfirmParams&)> request;
    int64_t profile_master;
    // The lists are compared with their order, which for staged rows is newest first: m2 stands
    // before m1 because it was staged later. A bind is written as "import id:user id".
    Ids binds, news, ignores, updates, reactivates, deactivates;
  };
  auto bind = [](std::string id, std::string user) {
    return models::Ref<models::BindImportUser>(
        models::BindImportUser{std::move(id), std::move(user)});
  };
  const Case cases[] = {
      {"all matching users",
       [](auto& p) { p.AllMatchingUsers = true; },
       1,
       {"m2:p2", "m1:p1"},
       {},
       {"i1"},
       {"u1"},
       {"r1"},
       {"d1"}},
      {"bind pairs given beside all matching users, repeats dropped",
       [&](auto& p) {
         p.AllMatchingUsers = true;
         // The second m1:px is dropped, while m1:py stays because it names a different user. m2 is
         // missing from the result: once pairs are given, the rows' own matches are not added to
         // them.
         p.BindUsers = {{bind("m1", "px"), bind("m1", "px"), bind("m1", "py")}};
       },
       1,
       {"m1:px", "m1:py"},
       {},
       {"i1"},
       {"u1"},
       {"r1"},
       {"d1"}},
      {"all users beside include ids: every unmatched new or merge row",
       [](auto& p) {
         p.AllUsers = true;
         // The include list does not narrow AllUsers: n2 and n3 come along with n1. n2 has the
         // merge action but no match, so it is treated as a user to create.
         p.IncludeIds = Ids{"n1"};
       },
       1,
       {},
       {"n3", "n2", "n1"},
       {"i1"},
       {"u1"},
       {"r1"},
       {"d1"}},
      {"only exclude ids",
       [](auto& p) { p.ExcludeIds = Ids{"n2"}; },
       1,
       {},
       {"n3", "n1"},
       {"i1"},
       {"u1"},
       {"r1"},
       {"d1"}},
      {"include ids alone; repeated and empty new ids dropped",
       [](auto& p) {
         // m1 is included but has an exact match, so it does not become a new user, and it is not
         // bound either because matching users were not asked for. Only n2 comes through.
         p.IncludeIds = Ids{"n2", "m1"};
         // The new ids given by the request come ahead of the included ones. "x" is kept although
         // no staged row has that id, so this step does not check that the ids exist.
         p.NewUsers = Ids{"x", "", "x"};
       },
       1,
       {},
       {"x", "n2"},
       {"i1"},
       {"u1"},
       {"r1"},
       {"d1"}},
      {"ignore ids given: no other row is ignored",
       [](auto& p) {
         // The given list takes the place of the staged choice: i1 is not ignored here although
         // its action says so, and the repeated n1 counts once.
         p.IgnoreUsers = Ids{"n1", "n1"};
       },
       1,
       {},
       {},
       {"n1"},
       {"u1"},
       {"r1"},
       {"d1"}},
      {"profile master off: no update, deactivation or reactivation",
       [](auto& p) { p.UpdateUsers = Ids{"u9"}; },
       0,
       {},
       {},
       {"i1"},
       {"u9"},
       {},
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConfirmWorld w;
    // Two rows must not turn up in any list: mx, because it is already applied, and o1, because it
    // belongs to another source. The order of this list sets the order of the results, since later
    // rows are newer.
    w.Stage(
        {{.id = "m1", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p1"},
         {.id = "m2", .match = po::kMatchPartial, .action = po::kActionMerge, .worker = "p2"},
         {.id = "mx",
          .status = po::kImportUserApplied,
          .match = po::kMatchExact,
          .action = po::kActionMerge,
          .worker = "p3"},
         {.id = "n1"},
         {.id = "n2", .action = po::kActionMerge},
         {.id = "n3"},
         {.id = "i1", .action = po::kActionIgnore},
         {.id = "u1", .match = po::kMatchBound, .action = po::kActionUpdate, .worker = "p4"},
         {.id = "r1", .match = po::kMatchBound, .action = po::kActionReactivate, .worker = "p5"},
         {.id = "d1", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "p6"},
         {.id = "o1", .action = po::kActionDeactivate, .source = Source::kAd}});
    // With the safeguard off, the deactivation of d1 cannot be held back, so the lists depend on
    // the selection alone.
    w.SafeguardOff();
    models::ConfirmParams p;
    p.Trigger = "manual";
    k.request(p);
    // The options are replaced after the case has filled the request, so a case cannot set options
    // itself. Only ProfileMaster differs between the cases; everything else keeps its default.
    p.Options = models::ProvisionSettings{};
    p.Options->ProfileMaster = k.profile_master;
    auto c = w.RunContext(p);
    collectOtherUsers(w.svc(), kCtx, c);
    ASSERT_FALSE(c.Err) << c.Err->Text();
    Ids binds;
    for (const auto& b : c.BindUsers) binds.push_back(b.ImportUserID + ":" + b.UserID);
    EXPECT_EQ(binds, k.binds);
    EXPECT_EQ(c.NewUsers, k.news);
    EXPECT_EQ(c.IgnoreUsers, k.ignores);
    EXPECT_EQ(c.UpdateUsers, k.updates);
    EXPECT_EQ(c.NeedReactivateUsers, k.reactivates);
    EXPECT_EQ(c.NeedDeactivateUsers, k.deactivates);

    // The record's counters and the progress record's total.
    const int64_t updates = k.updates.size() + k.reactivates.size() + k.deactivates.size();
    auto rec = w.Record("task-1");
    EXPECT_EQ(rec.MergeUserNum, static_cast<int64_t>(k.binds.size()));
    EXPECT_EQ(rec.NewUserNum, static_cast<int64_t>(k.news.size()));
    EXPECT_EQ(rec.IgnoreUserNum, static_cast<int64_t>(k.ignores.size()));
    EXPECT_EQ(rec.DeactivateUserNum, static_cast<int64_t>(k.deactivates.size()));
    EXPECT_EQ(rec.UpdateUserNum, updates);
    EXPECT_EQ(rec.OverImportNum, rec.MergeUserNum + rec.NewUserNum + updates);
    EXPECT_EQ(w.Meta("task-1").Total,
              static_cast<int64_t>(k.binds.size() + k.news.size() + k.ignores.size()) + updates);
  }
}

// Three parts share one world: how a stored threshold is read, how saved values are written as
// text, and which verdict follows from the rows. The rows are staged only for the last part.
TEST(ConfirmRun, SafeguardTable) {
  ConfirmWorld w;
  // The stored forms and how they read back.
  struct Stored {
    std::optional<std::string> text;
    double threshold;
  };
  // A missing, zero, negative or unreadable value falls back to 0.2. "0.5x" does so too, which
  // means the text has to parse as a whole: its leading 0.5 is not used.
  const Stored stored[] = {
      {std::nullopt, 0.2}, {"0", 0.2}, {"-1", 0.2}, {"abc", 0.2}, {"0.5x", 0.2}, {"0.35", 0.35},
  };
  for (const auto& s : stored) {
    if (s.text) {
      ASSERT_TRUE(w.cfg->SetString(cfgs::kLdapSafeguardThreshold, *s.text));
    } else {
      ASSERT_TRUE(w.cfg->DeleteConfig(cfgs::kLdapSafeguardThreshold.Text()));
    }
    auto sg = w.service->GetSafeguard();
    ASSERT_TRUE(sg);
    EXPECT_EQ(sg->Threshold, s.threshold) << s.text.value_or("<none>");
    // The test has stored no status up to this point, yet it reads as 1, so the safeguard is on
    // unless it is switched off.
    EXPECT_EQ(sg->Status, 1);
  }
  for (auto [v, text] :
       std::initializer_list<std::pair<double, std::string>>{{0.2, "0.2"},
                                                             {1e-7, "0.0000001"},
                                                             {0.07, "0.07"},
                                                             {0.123456789, "0.123456789"},
                                                             {1, "1"}}) {
    ASSERT_TRUE(w.service->SaveSafeguard({.Status = 1, .Threshold = v}));
    // The stored text never has an exponent in these cases: 1e-7 is written as "0.0000001". The
    // next line compares the doubles exactly, so the text must keep enough digits to give the same
    // value back.
    EXPECT_EQ(w.cfg->Get(cfgs::kLdapSafeguardThreshold.Text()), text);
    EXPECT_EQ(w.service->GetSafeguard()->Threshold, v);
  }
  // This format does use an exponent, from 1000000 upward and below 0.0001; 999999 and 0.0001
  // themselves stay plain. Its text ends up in the refusal codes, which is why the inexact product
  // 100 * 0.07 is pinned down to its last digit.
  EXPECT_EQ(FormatG(20), "20");
  EXPECT_EQ(FormatG(100 * 0.07), "7.000000000000001");
  EXPECT_EQ(FormatG(0.0001), "0.0001");
  EXPECT_EQ(FormatG(0.00001), "1e-05");
  EXPECT_EQ(FormatG(999999), "999999");
  EXPECT_EQ(FormatG(1000000), "1e+06");
  EXPECT_EQ(FormatG(1e21), "1e+21");

  // The verdicts: 10 applied or pending rows of the source.
  for (int i = 0; i < 10; ++i) {
    w.Stage({.id = "s" + std::to_string(i),
             .status = i < 5 ? po::kImportUserApplied : po::kImportUserPending});
  }
  // Neither row may count toward the total. If one did, 2 wanted rows would give 2/11 and not the
  // 0.2 that the first verdict expects.
  w.Stage({{.id = "ign", .status = po::kImportUserIgnored}, {.id = "ad1", .source = Source::kAd}});
  struct Verdict {
    int64_t status;
    double threshold;
    int64_t want;
    bool allow;
    double ratio;
  };
  // The limit itself is allowed: 2 of 10 is 0.2 and passes, 3 of 10 is 0.3 and does not. With any
  // status other than 1 nothing is measured, so even 9 of 10 is allowed and both ratio and total
  // are 0.
  const Verdict verdicts[] = {
      {1, 0.2, 2, true, 0.2},
      {1, 0.2, 3, false, 0.3},
      {0, 0.2, 9, true, 0},
      {5, 0.2, 9, true, 0},  // stored by an earlier version: off
  };
  for (const auto& v : verdicts) {
    // The values are written to the configuration directly, because SaveSafeguard accepts only 0
    // and 1 as a status and the table also needs a stored 5.
    ASSERT_TRUE(w.cfg->SetInt64(cfgs::kLdapSafeguardStatus, v.status));
    ASSERT_TRUE(w.cfg->SetString(cfgs::kLdapSafeguardThreshold, FormatPlain(v.threshold)));
    auto res = w.svc().checkSafeguardThreshold(kCtx, Source::kLdap, v.want);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->IsAllow, v.allow) << v.want;
    EXPECT_EQ(res->Ratio, v.ratio) << v.want;
    EXPECT_EQ(res->Want, v.want);
    EXPECT_EQ(res->Total, v.status == 1 ? 10 : 0);
  }
  ASSERT_TRUE(w.service->SaveSafeguard({.Status = 1, .Threshold = 0.2}));
  // kAd has a single staged row, ad1, so one wanted row is 1/1 = 1 and lies above 0.2. The total
  // is counted for each source by itself, while the saved threshold holds for this source as well.
  auto third = w.svc().checkSafeguardThreshold(kCtx, Source::kAd, 1);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Ratio, 1);
  EXPECT_FALSE(third->IsAllow);
}

// All cases run on one world, so each starts from what the last accepted save left. A refused save
// is judged against the values read just before it, not against fixed ones.
TEST(ConfirmRun, SafeguardOutsideItsRangesIsNotSaved) {
  ConfirmWorld w;
  ASSERT_TRUE(w.service->SaveSafeguard({.Status = 1, .Threshold = 0.3}));
  // Every ordered comparison with NaN is false, so a check that only looks for values that are too
  // small or too large would let it pass. The case makes sure that it is refused like the others.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<int64_t> status;
    std::optional<double> threshold;
    std::string refusal;  // "" when saved
  };
  const std::string status_range = "status must be 0 (off) or 1 (on)";
  // Both ends of the range are tried: 0 is refused and 1e-7 is saved, 1 is saved and 1.0000001 is
  // refused.
  const std::string threshold_range = "threshold must be above 0 and at most 1";
  const Case cases[] = {
      {1, 20, threshold_range},  // a percentage
      {1, 0, threshold_range},
      {1, -1, threshold_range},
      {1, 1.0000001, threshold_range},
      {1, nan, threshold_range},
      {7, 0.2, status_range},
      {-1, 0.2, status_range},
      {std::nullopt, 1, "status is required: 0 (off) or 1 (on)"},
      {1, std::nullopt, "threshold is required: above 0 and at most 1"},
      {0, 1, ""},
      {1, 1e-7, ""},
      {1, 0.3, ""},
  };
  for (const auto& c : cases) {
    // The name marks the failing case in the output, with "-" for a field that was not given.
    const std::string name = fmt::format("{} {}", c.status ? std::to_string(*c.status) : "-",
                                         c.threshold ? fmt::format("{}", *c.threshold) : "-");
    auto before = w.service->GetSafeguard();
    auto saved = w.service->SaveSafeguard({.Status = c.status, .Threshold = c.threshold});
    auto after = w.service->GetSafeguard();
    ASSERT_TRUE(before && after) << name;
    if (c.refusal.empty()) {
      ASSERT_TRUE(saved) << name << ": " << saved.error().Text();
      EXPECT_EQ(after->Status, c.status) << name;
      EXPECT_EQ(after->Threshold, c.threshold) << name;
      continue;
    }
    ASSERT_FALSE(saved) << name;
    // The code is the same for every refusal, so the reason text is what shows which field was
    // turned down, and whether it was absent or out of range.
    auto coded = errs::GetWrappedErrorCode(saved.error());
    ASSERT_TRUE(coded) << name;
    EXPECT_EQ(coded->code, "CODE_DIRECTORY_PARAMS_INVALID") << name;
    EXPECT_EQ(coded->reason, c.refusal) << name;
    EXPECT_EQ(after->Status, before->Status) << name;
    EXPECT_EQ(after->Threshold, before->Threshold) << name;
  }
}

// A whole run is made here, not a single step, to show that a refusal by the safeguard stops it
// before it touches the platform or the rows.
TEST(ConfirmRun, ARefusedRunChangesNothingAndEndsFailed) {
  struct Case {
    double threshold;
    std::string code;
  };
  // The code ends with the threshold as a percentage in FormatG's form: 100 * 0.2 gives "20", and
  // 100 * 0.07 gives "7.000000000000001".
  for (const auto& k : {Case{0.2, "CODE_DIRECTORY_U_IMPORT_SAFEGUARD_20"},
                        Case{0.07, "CODE_DIRECTORY_U_IMPORT_SAFEGUARD_7.000000000000001"}}) {
    ConfirmWorld w;
    w.Directory();
    ASSERT_TRUE(w.service->SaveSafeguard({.Status = 1, .Threshold = k.threshold}));
    // Saves that would let the run through are refused and change nothing.
    EXPECT_FALSE(w.service->SaveSafeguard({.Status = 1, .Threshold = 20}));
    EXPECT_FALSE(w.service->SaveSafeguard({.Status = 7, .Threshold = k.threshold}));
    EXPECT_FALSE(w.service->SaveSafeguard({.Status = std::nullopt, .Threshold = 1}));
    w.PlatformUser("p1");
    // Ten pending or applied rows of one source, three of them to be deactivated: 3/10 = 0.3,
    // which is above both thresholds. The four applied rows only raise the total; without them the
    // share would be 3/6.
    w.Stage(
        {{.id = "n1"},
         {.id = "n2"},
         {.id = "m1", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p1"},
         {.id = "a1", .status = po::kImportUserApplied, .match = po::kMatchBound, .worker = "pa"},
         {.id = "a2", .status = po::kImportUserApplied, .match = po::kMatchBound, .worker = "pb"},
         {.id = "a3", .status = po::kImportUserApplied, .match = po::kMatchBound, .worker = "pc"},
         {.id = "a4", .status = po::kImportUserApplied, .match = po::kMatchBound, .worker = "pd"},
         {.id = "d1", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "pe"},
         {.id = "d2", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "pf"},
         {.id = "d3", .match = po::kMatchBound, .action = po::kActionDeactivate, .worker = "pg"}});
    // The request gives no options, so the profile master of the directory is in force and d1 to
    // d3 are selected for deactivation.
    models::ConfirmParams p = Params();
    p.AllUsers = true;
    p.AllMatchingUsers = true;
    auto run = w.Confirm(p);
    // The call itself succeeds, because the refusal comes only once the run has started. It has to
    // be looked for in the run's record and not in the returned result.
    ASSERT_TRUE(run) << run.error().Text();
    auto rec = w.Record(run->TaskID);
    EXPECT_EQ(rec.Status, po::kImportRecordFailed);
    EXPECT_EQ(rec.ErrorMsg, k.code);
    // The counts are what the run did: nothing.
    EXPECT_EQ(rec.NewUserNum, 0);
    EXPECT_EQ(rec.DeactivateUserNum, 0);
    auto meta = w.Meta(run->TaskID);
    EXPECT_TRUE(meta.Finished);
    // The six are n1, n2, m1 and the three deactivations. All of them count as failed although
    // only the deactivations went over the limit, since the run is refused as a whole.
    EXPECT_EQ(meta.Total, 6);
    EXPECT_EQ(meta.Failed, 6);
    EXPECT_EQ(meta.Success, 0);
    for (const char* m : {"user_addUserSL", "user_profileMasterUpdateUsersLifecycleStatus",
                          "user_updateImportStats", "user_listUserByIDs"}) {
      EXPECT_EQ(w.Calls(m), 0u) << m;
    }
    EXPECT_EQ(w.Lock(), std::nullopt);
    EXPECT_EQ(w.Column("m1", "status"), "1");
  }
}

// This drives actionNewUsers alone with a list of ids set by hand, so rows that the selection
// would have left out also reach the step and have to be sorted out there.
TEST(ConfirmRun, CreateTable) {
  ConfirmWorld w;
  w.Directory("pm-1", "okta-ldap");
  // Rows are handled newest first: "refused" meets the failing add.
  w.Stage({{.id = "ok", .groups = {"g1", "g2"}},
           {.id = "onlylast", .first = ""},
           {.id = "noname", .first = "", .last = ""},
           {.id = "bademail", .email = "ab"},
           {.id = "nobind"},
           {.id = "applied", .status = po::kImportUserApplied},
           {.id = "other", .source = Source::kAd},
           // One address in two cases: the platform tells them apart, the
           // matching of the next fetch would not.
           {.id = "twin-upper", .email = "Twin@Example.com"},
           {.id = "twin-lower", .email = "twin@example.com"},
           {.id = "refused"}});
  // Only one add call fails. "refused" is staged last and so is handled first; a row staged after
  // it would take the error in its place.
  w.platform.AddHook("user_addUserSL", {.kind = ::tavix::testing::PlatformHook::Kind::kError,
                                        .message = "email is used",
                                        .times = 1});
  // The trigger makes the database reject the binding of one row. By then its user already exists
  // on the platform, which is the half-done state that the checks on "nobind" are about.
  w.peek.Run(
      "CREATE FUNCTION no_bind() RETURNS trigger AS $$ BEGIN IF NEW.unique_id = 'nobind' "
      "AND NEW.match_worker_id <> '' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; "
      "END $$ LANGUAGE plpgsql");
  w.peek.Run(
      "CREATE TRIGGER no_bind BEFORE UPDATE ON import_user FOR EACH ROW EXECUTE FUNCTION "
      "no_bind()");
  models::ConfirmParams p = Params();
  p.GroupID = "gt";
  auto c = w.RunContext(p);
  // The order of these ids does not matter, since the rows are handled newest first. Ten are asked
  // for and eight get a result: "other" belongs to another source and "applied" is no longer
  // pending, and both are passed over silently.
  c.NewUsers = {"other",  "applied",  "nobind", "refused",    "bademail",
                "noname", "onlylast", "ok",     "twin-upper", "twin-lower"};
  actionNewUsers(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err);

  std::map<std::string, ConfirmResult> by;
  for (const auto& r : c.ConfirmResults) by[r.ImportUserID] = r;
  EXPECT_EQ(Sorted([&] {
              Ids ids;
              for (auto& [id, r] : by) ids.push_back(id);
              return ids;
            }()),
            (Ids{"bademail", "nobind", "noname", "ok", "onlylast", "refused", "twin-lower",
                 "twin-upper"}));
  EXPECT_EQ(by["noname"].Msg, "CODE_DIRECTORY_NAME_EMPTY");
  EXPECT_EQ(by["bademail"].Msg, "CODE_DIRECTORY_EMAIL_INVALID");
  // One name is enough: "onlylast" has an empty first name and is created, while "noname" has
  // neither and is refused.
  EXPECT_EQ(by["onlylast"].Msg, "");
  EXPECT_EQ(by["ok"].Msg, "");
  EXPECT_EQ(by["nobind"].Msg, "CODE_DIRECTORY_DB");
  EXPECT_EQ(by["refused"].Msg, "CODE_DIRECTORY_ADD_USER_FAILED");
  // The newer twin is created, the older one is not: its address is taken.
  EXPECT_EQ(by["twin-lower"].Msg, "");
  EXPECT_EQ(by["twin-upper"].Msg, "CODE_DIRECTORY_MERGE_USER_EMAIL_USED");
  EXPECT_EQ(w.Column("twin-upper", "match_worker_id"), "");
  for (auto id : {"noname", "bademail", "nobind", "refused", "twin-upper"})
    EXPECT_TRUE(by[id].Failed) << id;
  for (auto id : {"ok", "onlylast", "twin-lower"}) EXPECT_FALSE(by[id].Failed) << id;
  EXPECT_EQ(by["ok"].Action, po::kActionNew);
  ASSERT_TRUE(by["ok"].QrvUser);
  EXPECT_EQ(by["ok"].QrvUser->Name, "Ann Lee");
  EXPECT_EQ(w.Column("ok", "match_worker_id"), by["ok"].UserID);
  EXPECT_EQ(w.Column("nobind", "match_worker_id"), "");
  // These sets steer the steps that follow and hold import row ids. "nobind" is in none of them,
  // although its user was created, because its row was never bound.
  EXPECT_EQ(Sorted(c.NeedApplyImportUsers.ToVector()), (Ids{"ok", "onlylast", "twin-lower"}));
  EXPECT_EQ(Sorted(c.NeedBindUserIDs.ToVector()), (Ids{"ok", "onlylast", "twin-lower"}));
  EXPECT_EQ(Sorted(c.NeedUpdatePMUserIDs.ToVector()), (Ids{"ok", "onlylast", "twin-lower"}));

  // The create requests: the directory kind's source key under a profile
  // master, the row's groups then the request's.
  auto adds = w.CallParams("user_addUserSL");
  // The requests are looked up by their address, which is why the twins' two spellings are
  // separate keys here and the missing one can be checked for.
  std::map<std::string, json> add_of;
  for (const auto& a : adds) add_of[a[0]["user_email"].get<std::string>()] = a[0];
  ASSERT_TRUE(add_of.contains("ok@example.com"));
  const json& ok = add_of["ok@example.com"];
  EXPECT_EQ(ok["source"], "LDAP");
  EXPECT_EQ(ok["pm_id"], "pm-1");
  EXPECT_EQ(ok["first_name"], "Ann");
  EXPECT_EQ(ok["group_ids"], json({"g1", "g2", "gt"}));
  EXPECT_EQ(add_of["onlylast@example.com"]["group_ids"], json({"gt"}));
  EXPECT_TRUE(add_of.contains("nobind@example.com"));  // created, then not bound
  EXPECT_FALSE(add_of.contains("ab"));
  EXPECT_FALSE(add_of.contains("Twin@Example.com"));

  // A user created but refused its binding is created and failed (its row
  // stays pending); one refused row does not end the run.
  auto meta = w.Meta("task-1");
  // Eight rows are done: 3 succeeded and 5 failed. New is 4 and not 3 because "nobind" was created
  // before it failed, so New and Failed overlap by that row.
  EXPECT_EQ(meta.Progress, 8);
  EXPECT_EQ(meta.Success, 3);
  EXPECT_EQ(meta.Failed, 5);
  EXPECT_EQ(meta.CreateFailed, 5);
  EXPECT_EQ(meta.New, 4);
  CountRecord(c);
  // The record counts users that were really created, 4 with "nobind", and neither the 10 ids
  // asked for nor the 3 rows that were applied.
  EXPECT_EQ(c.Record.NewUserNum, 4);

  // Without a profile master the run's own source key, no pm id and no groups.
  ConfirmWorld plain;
  plain.Stage({.id = "p"});
  auto c2 = plain.RunContext();
  c2.NewUsers = {"p"};
  actionNewUsers(plain.svc(), kCtx, c2);
  auto add = plain.CallParams("user_addUserSL");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0][0]["source"], "LDAP");
  EXPECT_EQ(add[0][0]["pm_id"], "");
  EXPECT_FALSE(add[0][0].contains("group_ids"));
}

// actionMergeUser runs on nine hand-made pairs, twice on the same world with different options,
// and once more on a second world for the order between two pairs.
TEST(ConfirmRun, MergeTable) {
  ConfirmWorld w;
  w.Directory();
  for (auto id : {"p1", "p2", "p4"}) w.PlatformUser(id);
  w.PlatformUser("pd", "DEACTIVATED");
  // Older rows first: the newest staged row is handled first.
  w.Stage(
      {{.id = "same-old", .match = po::kMatchExact, .action = po::kActionMerge},
       {.id = "same-new", .match = po::kMatchExact, .action = po::kActionMerge},
       {.id = "dup", .match = po::kMatchExact, .action = po::kActionMerge},
       {.id = "bound-p2",
        .status = po::kImportUserApplied,
        .match = po::kMatchBound,
        .worker = "p2"},
       {.id = "selfbound",
        .status = po::kImportUserPending,
        .match = po::kMatchBound,
        .action = po::kActionUpdate,
        .worker = "p4"},
       {.id = "emptypair", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p9"},
       {.id = "gone", .match = po::kMatchExact, .action = po::kActionMerge},
       {.id = "deact", .match = po::kMatchExact, .action = po::kActionMerge},
       {.id = "ad", .match = po::kMatchExact, .action = po::kActionMerge, .source = Source::kAd}});
  // "selfbound" is pending with action 5 (bound to p4 from an earlier run):
  // binding it to p4 again goes on.
  auto run = [&](int64_t pm, int64_t reactivate) {
    // The task id is built from the two options, "t-10" and then "t-11", so each call has its own
    // record and progress and the counts of the first are not mixed with the second.
    models::ConfirmParams p = Params();
    p.Options = models::ProvisionSettings{};
    p.Options->ProfileMaster = pm;
    p.Options->ReactivateDeactivatedUser = reactivate;
    auto c = w.RunContext(p, fmt::format("t-{}{}", pm, reactivate));
    // Seven of the nine pairs get a result. "ad" belongs to another source and "nosuch" has no
    // staged row, so both are left out without an error.
    c.BindUsers = {{"same-old", "p1"},  {"same-new", "p1"}, {"dup", "p2"},
                   {"selfbound", "p4"}, {"emptypair", ""},  {"gone", "px"},
                   {"deact", "pd"},     {"ad", "p1"},       {"nosuch", "p1"}};
    actionMergeUser(w.svc(), kCtx, c);
    EXPECT_FALSE(c.Err);
    return c;
  };
  auto c = run(1, 0);
  std::map<std::string, ConfirmResult> by;
  for (const auto& r : c.ConfirmResults) by[r.ImportUserID] = r;
  EXPECT_EQ(by.size(), 7u);
  EXPECT_EQ(by["same-new"].Msg, "");
  EXPECT_EQ(by["same-new"].UserID, "p1");
  // Two rows want p1 in the same run: the newer one gets it and the older one is refused. "dup"
  // fails with a different code because p2 is already held by a row applied before this run.
  EXPECT_EQ(by["same-old"].Msg, "CODE_DIRECTORY_MERGE_SAME_NAME_USER");
  EXPECT_EQ(by["dup"].Msg, "CODE_DIRECTORY_MERGE_DUPLICATE_USER");
  EXPECT_EQ(by["selfbound"].Msg, "");
  // The pair has no user id, so the row's own p9 is used. That user does not exist in this world,
  // hence "not found"; the second world below has it, and there the same kind of pair succeeds.
  EXPECT_EQ(by["emptypair"].Msg, "CODE_DIRECTORY_MERGE_USER_NOT_FOUND");
  EXPECT_EQ(by["gone"].Msg, "CODE_DIRECTORY_MERGE_USER_NOT_FOUND");
  EXPECT_EQ(by["deact"].Msg, "CODE_DIRECTORY_MERGE_USER_DEACTIVATED");
  // The platform user is attached to the result even though the merge failed, so whoever reads the
  // result can tell which deactivated user was meant.
  ASSERT_TRUE(by["deact"].QrvUser);
  EXPECT_EQ(by["deact"].QrvUser->UserId, "pd");
  EXPECT_EQ(w.Column("same-new", "match_worker_id"), "p1");
  EXPECT_EQ(w.Column("same-old", "match_worker_id"), "");
  EXPECT_EQ(Sorted(c.NeedApplyImportUsers.ToVector()), (Ids{"same-new", "selfbound"}));
  // Merged rows are added to the update list, so that a later step can bring the platform user in
  // line with the directory.
  EXPECT_EQ(Sorted(c.UpdateUsers.ToVector()), (Ids{"same-new", "selfbound"}));
  EXPECT_EQ(c.NeedReactivateUsers, Ids{});
  auto meta = w.Meta("t-10");
  EXPECT_EQ(meta.Success, 2);
  EXPECT_EQ(meta.UpdateFailed, 5);
  // The platform users were asked for once, by the pairs' ids.
  auto lists = w.CallParams("user_listUserByIDs");
  ASSERT_EQ(lists.size(), 1u);
  // The request carries one entry for each pair. p1 is named by four of them and is not folded
  // into one.
  EXPECT_EQ(lists[0][0].size(), 9u);

  // With both reactivation options the deactivated user is bound and queued.
  c = run(1, 1);
  by.clear();
  for (const auto& r : c.ConfirmResults) by[r.ImportUserID] = r;
  EXPECT_EQ(by["deact"].Msg, "");
  EXPECT_EQ(c.NeedReactivateUsers, Ids{"deact"});
  EXPECT_EQ(w.Column("deact", "match_worker_id"), "pd");

  // A pair whose empty user id takes the row's own match, named by another pair.
  ConfirmWorld v;
  v.PlatformUser("p9");
  v.Stage(
      {{.id = "other", .match = po::kMatchExact, .action = po::kActionMerge},
       {.id = "emptypair", .match = po::kMatchExact, .action = po::kActionMerge, .worker = "p9"}});
  // "emptypair" is staged last and is handled first. Its empty id becomes p9, which has to be
  // marked as taken before "other" asks for it by name; the results are checked by position to
  // show that order.
  auto c3 = v.RunContext();
  c3.BindUsers = {{"emptypair", ""}, {"other", "p9"}};
  actionMergeUser(v.svc(), kCtx, c3);
  ASSERT_EQ(c3.ConfirmResults.size(), 2u);
  EXPECT_EQ(c3.ConfirmResults[0].ImportUserID, "emptypair");
  EXPECT_EQ(c3.ConfirmResults[0].Msg, "");
  EXPECT_EQ(c3.ConfirmResults[1].Msg, "CODE_DIRECTORY_MERGE_SAME_NAME_USER");
}

TEST(ConfirmRun, IgnoreTable) {
  ConfirmWorld w;
  w.Stage({{.id = "s3", .action = po::kActionIgnore, .attribute = R"({"status":3})"},
           {.id = "s9", .action = po::kActionIgnore, .attribute = R"({"status":9})"},
           {.id = "none",
            .action = po::kActionIgnore,
            .first = "",
            .last = "",
            .attribute = R"({"display_name":"Shown"})"},
           {.id = "text", .action = po::kActionIgnore, .attribute = R"({"status":"3"})"},
           {.id = "applied", .status = po::kImportUserApplied},
           {.id = "ad", .action = po::kActionIgnore, .source = Source::kAd}});
  // Only a number 3 in the attribute's status gives the suspended message: the text "3" and the
  // number 9 do not. A row without first and last name shows the attribute's display name as its
  // first name.
  auto c = w.RunContext();
  c.IgnoreUsers = {"s3", "s9", "none", "text", "applied", "ad"};
  actionIgnoreUser(w.svc(), kCtx, c);
  ASSERT_FALSE(c.Err);
  std::map<std::string, ConfirmResult> by;
  for (const auto& r : c.ConfirmResults) by[r.ImportUserID] = r;
  // Six ids give four results. "applied" gets none although its status ends as 3 below, and "ad"
  // is not touched at all.
  EXPECT_EQ(by.size(), 4u);
  EXPECT_EQ(by["s3"].Msg, "CODE_DIRECTORY_IMPORT_USER_SUSPENDED");
  EXPECT_EQ(by["s9"].Msg, "");
  EXPECT_EQ(by["text"].Msg, "");
  EXPECT_EQ(by["none"].FirstName, "Shown");
  EXPECT_EQ(by["none"].Action, po::kActionIgnore);
  for (auto id : {"s3", "s9", "none", "text", "applied"})
    EXPECT_EQ(w.Column(id, "status"), "3") << id;
  EXPECT_EQ(w.Column("ad", "status"), "1");  // another source's row is left alone
  // All four count as successes, "s3" included: its message says why the row is ignored and does
  // not mark a failure.
  EXPECT_EQ(w.Meta("task-1").Success, 4);
}

// A run's results are held packed: each reads back whole as it was set,
// whatever its texts, and a change of one leaves the others as they were.
TEST(ConfirmResults, EachReadsBackAsItWasSet) {
  // Every field goes into one line, so a single comparison covers the whole result. A missing
  // platform user shows as "-", which differs from a user whose id is empty, shown as "/" and the
  // name.
  auto text = [](const ConfirmResult& r) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", r.ImportUserID, r.UserID, r.FirstName,
                       r.LastName, r.Email, r.Action, r.Msg, r.Failed,
                       r.QrvUser ? r.QrvUser->UserId + "/" + r.QrvUser->Name : "-");
  };
  ConfirmResult plain;
  plain.ImportUserID = "0b9d2c4e-7f1a-4c3b-9e8d-112233445566";
  plain.FirstName = "Ann";
  plain.Email = "ann@example.com";
  plain.Action = po::kActionNew;
  ConfirmResult full = plain;
  full.ImportUserID = "row-2";
  full.UserID = "5f9d2c4e-7f1a-4c3b-9e8d-112233445566";
  // The values are chosen at the edges: a text longer than 255 characters, the largest action the
  // type can hold and, below, a name with a character of more than one byte.
  full.LastName = std::string(300, 'L');
  full.Action = std::numeric_limits<po::ImportAction>::max();
  full.Msg = "CODE_DIRECTORY_ERROR";
  full.Failed = true;
  // The id is empty but the user is present. It must read back as a user with an empty id, not as
  // no user.
  full.QrvUser = ConfirmResult::PlatformUser{"", "Ann \xc3\xa9"};
  ConfirmResult empty;
  ConfirmResultList list = {plain, full, empty};
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(text(list[0]), text(plain));
  EXPECT_EQ(text(list[1]), text(full));
  EXPECT_EQ(text(list[2]), text(empty));

  // The edit adds a user to the first entry, which makes it longer than it was. The second entry
  // is compared again to show that it did not shift or change.
  list.Edit(0, [](ConfirmResult& r) { r.QrvUser = ConfirmResult::PlatformUser{"u", "Ann"}; });
  plain.QrvUser = ConfirmResult::PlatformUser{"u", "Ann"};
  EXPECT_EQ(text(list[0]), text(plain));
  EXPECT_EQ(text(list[1]), text(full));
  // The key of an entry can be compared with a packed id without reading the whole result back.
  // Different ids, here "row-2" and the empty one, must give different keys.
  EXPECT_EQ(list.IdKey(0), strings::Packed(plain.ImportUserID));
  EXPECT_NE(list.IdKey(1), list.IdKey(2));
}

}  // namespace
}  // namespace tavix::importer::testing
