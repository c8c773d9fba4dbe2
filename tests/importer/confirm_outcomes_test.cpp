// What a confirm run reports of each user when a step cannot read a page of
// its staged rows: the run ends failed with the database's code, and the
// record, the result, the progress and the import log all name every user,
// done or failed, as the platform's store has them. PostgreSQL and the
// substitute user platform.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "importer/confirm_world.h"

namespace tavix::importer::testing {
namespace TAVIX_TEST_UNIT {

constexpr int kUsers = 30;
constexpr size_t kPage = 10;

// Every step that reads staged rows a page at a time, with one row of the
// second page of three unreadable (its group ids are no list): the page
// before it is done, the rest named failed.
TEST(ConfirmOutcomes, AnUnreadablePageEndsTheRunAndEveryUserIsNamed) {
  struct Case {
    const char* name;
    po::ImportAction action;
    int64_t match;
    const char* platform_status;  // of the bound platform users; none when empty
    int64_t done;                 // users the step did before the page it could not read
    const char* done_check;       // a platform field the done users show, "key=value"
  };
  const Case cases[] = {
      {"create", po::kActionNew, po::kMatchNone, "", kPage, ""},
      {"merge", po::kActionMerge, po::kMatchExact, "ACTIVE", kPage, ""},
      {"reactivate", po::kActionReactivate, po::kMatchBound, "DEACTIVATED", kPage, "status=ACTIVE"},
      {"update", po::kActionUpdate, po::kMatchBound, "ACTIVE", kPage, "first_name=Renamed"},
      {"deactivate", po::kActionDeactivate, po::kMatchBound, "ACTIVE", kPage, "status=DEACTIVATED"},
      // The ignore step reads every page before it marks any row.
      {"ignore", po::kActionIgnore, po::kMatchNone, "", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConfirmWorld w(kPage);
    w.Directory("pm-1", "ldap");
    w.SafeguardOff();
    for (int i = 0; i < kUsers; ++i) {
      const std::string id = fmt::format("u{:02}", i);
      const std::string worker = *k.platform_status ? fmt::format("p{:02}", i) : "";
      if (!worker.empty()) w.PlatformUser(worker, k.platform_status);
      w.Stage(
          {.id = id, .match = k.match, .action = k.action, .worker = worker, .first = "Renamed"});
    }
    // Newest first: u29..u20, then u19..u10 (u15 unreadable), then u09..u00.
    w.peek.Run("UPDATE import_user SET group_ids = '{not a list' WHERE unique_id = 'u15'");
    models::ConfirmParams p;
    p.AllUsers = true;
    p.AllMatchingUsers = true;
    p.Options = models::ProvisionSettings{};
    p.Options->ProfileMaster = 1;
    p.Options->ReactivateDeactivatedUser = 1;
    p.Options->WhenDeactivated = 1;
    auto run = w.Confirm(p);
    ASSERT_TRUE(run) << run.error().Text();
    const std::string task = run->TaskID;

    const po::ImportRecord rec = w.Record(task);
    EXPECT_EQ(rec.Status, po::kImportRecordFailed);
    EXPECT_EQ(rec.ErrorMsg, "CODE_DIRECTORY_DB");
    const models::ImportTaskMeta meta = w.Meta(task);
    EXPECT_TRUE(meta.Finished);
    EXPECT_EQ(meta.ErrorCode, "CODE_DIRECTORY_DB");
    EXPECT_EQ(meta.Total, kUsers);
    EXPECT_EQ(meta.Progress, kUsers);
    EXPECT_EQ(meta.Success, k.done);
    EXPECT_EQ(meta.Failed, kUsers - k.done);
    // Failures count under the step that failed them.
    EXPECT_EQ(meta.CreateFailed, k.action == po::kActionNew ? kUsers - k.done : 0);
    auto result = w.service->GetImportResult(kCtx, task);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->Success, k.done);
    EXPECT_EQ((*result)->Failed, kUsers - k.done);
    // The record counts what was done, under the step's own count.
    const int64_t done_counts[] = {rec.NewUserNum, rec.MergeUserNum, rec.UpdateUserNum,
                                   rec.IgnoreUserNum};
    const int64_t counted = k.action == po::kActionNew      ? done_counts[0]
                            : k.action == po::kActionMerge  ? done_counts[1]
                            : k.action == po::kActionIgnore ? done_counts[3]
                                                            : done_counts[2];
    EXPECT_EQ(counted, k.done);
    EXPECT_EQ(rec.DeactivateUserNum, k.action == po::kActionDeactivate ? k.done : 0);

    // One line per user: the done ones plain, the others with the code.
    auto lines = w.logs->GetPage(kCtx, [&] {
      dao::ImportLogQuery q;
      q.RecordID = task;
      return q;
    }());
    ASSERT_TRUE(lines);
    std::map<std::string, std::string> msg_of;
    for (const auto& l : lines->rows) {
      EXPECT_EQ(l.Action, k.action) << l.ImportUserID;
      msg_of[l.ImportUserID] = l.Msg.String();
    }
    ASSERT_EQ(msg_of.size(), static_cast<size_t>(kUsers));
    int64_t plain = 0;
    for (const auto& [id, msg] : msg_of) {
      if (msg.empty()) {
        ++plain;
        EXPECT_GE(id, "u20") << "done out of order";
      } else {
        EXPECT_EQ(msg, "CODE_DIRECTORY_DB") << id;
      }
    }
    EXPECT_EQ(plain, k.done);

    // The platform's store agrees: the users done, and only those.
    const std::string check = k.done_check;
    if (!check.empty()) {
      const std::string key = check.substr(0, check.find('='));
      const std::string want = check.substr(check.find('=') + 1);
      int64_t shown = 0;
      for (int i = 0; i < kUsers; ++i) {
        auto u = w.platform.User(fmt::format("p{:02}", i));
        ASSERT_TRUE(u);
        shown += u->value(key, "") == want;
      }
      EXPECT_EQ(shown, k.done);
    }
    if (k.action == po::kActionNew) {
      EXPECT_EQ(w.Calls("user_addUserSL"), static_cast<size_t>(k.done));
    }
    EXPECT_EQ(w.Lock(), std::nullopt);
  }
}

}  // namespace
}  // namespace tavix::importer::testing
