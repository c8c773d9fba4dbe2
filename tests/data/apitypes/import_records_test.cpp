/*
 * Pins the JSON text of the import records, checks that stored records survive a write and a read,
 * and shows which request bodies are accepted. A golden case pairs a lambda that builds and
 * encodes a record with the exact text expected, so a renamed key, a moved key or a changed
 * default shows up as a text difference. Defaults() feeds both the golden case and the read-back
 * test, so a change to it reaches both.
 */
#include <gtest/gtest.h>

#include <functional>

#include "data/apitypes/import.h"
#include "record_checks.h"

namespace tavix::models::testing {
namespace TAVIX_TEST_UNIT {

// Sets five fields and leaves the others at their defaults, which the golden text shows as 0. The
// result is returned by value, so a test can alter its copy without touching another test.
ProvisionSettings Defaults() {
  ProvisionSettings p;
  p.AllowExactMatch = 1;
  p.ModifyGroupBy = 2;
  p.ScheduleImport = -1;
  p.ScheduleImportType = "full_import";
  p.QENUsernameFormat = "email";
  return p;
}

TEST(ImportRecordsTest, GoldenJson) {
  // Keys must stand in the order the record writes them, which is not simply alphabetical:
  // qen_username_format comes after set_top_group. Sorting the expected text would break the case.
  const Golden cases[] = {
      {"provision settings in the order of the stored options", [] { return Encode(Defaults()); },
       R"({"active_new_user":0,"allow_exact_match":1,"allow_partial_match":0,)"
       R"("confirm_match_user":0,"confirm_new_user":0,"confirm_partial_user":0,)"
       R"("delegate_auth":0,"import_rule_assign_scope":0,"modify_group_by":2,)"
       R"("profile_master":0,"reactivate_deactivated_user":0,"schedule_import":-1,)"
       R"("schedule_import_type":"full_import","set_top_group":0,)"
       R"("qen_username_format":"email","when_deactivated":0})"},
      {"empty user outcome", [] { return Encode(ImportResultUser{}); }, "{}"},
      {"new user without failure",
       [] {
         // A record with nothing set writes {}, so these four keys appear only because their
         // fields hold a value.
         ImportResultUser u;
         u.Action = 1;
         u.Email = "a@example.com";
         u.ImportUserID = "iu1";
         u.UserID = "u1";
         return Encode(u);
       },
       R"({"action":1,"email":"a@example.com","import_user_id":"iu1","user_id":"u1"})"},
      {"task progress",
       [] {
         // Unlike the user outcome above, this record writes its zero counts, false flags and
         // empty texts too.
         ImportTaskMeta m;
         m.TaskID = "t1";
         m.Total = 1;
         return Encode(m);
       },
       R"({"confirm":false,"create_failed":0,"error":"","error_code":"","failed":0,)"
       R"("finished":false,"new":0,"progress":0,"success":0,"task_id":"t1","total":1,)"
       R"("update":0,"update_failed":0})"},
      {"fetch without options", [] { return Encode(FetchParams{}); },
       R"({"actor_id":"","exclude_ids":null,"import_type":"","include_ids":null,)"
       R"("options":null,"trigger":""})"},
      {"confirm with a binding",
       [] {
         ConfirmParams c;
         c.AllUsers = true;
         c.BindUsers = std::vector<Ref<BindImportUser>>{BindImportUser{"iu1", "u1"}};
         // A list that is set but empty writes [], while the lists never set, such as the one
         // under update_users, write null.
         c.NewUsers = std::vector<std::string>{};
         c.Trigger = "auto";
         return Encode(c);
       },
       R"({"actor_id":"","all_matching_users":false,"all_users":true,)"
       R"("bind_users":[{"import_user_id":"iu1","user_id":"u1"}],"exclude_ids":null,)"
       R"("group_id":"","ignore_users":null,"import_type":"","include_ids":null,)"
       R"("new_users":[],"options":null,"task_id":"","trigger":"auto","update_users":null})"},
      {"staged user without a match",
       [] {
         ImportUserPageItem i;
         // Free-form JSON is written in place as a nested object, not as quoted text.
         i.Attribute = Any::Object{{"mail", "a@example.com"}};
         i.GroupIds = Any::Array{"g1"};
         i.MatchStatus = 3;
         return Encode(i);
       },
       R"({"action":0,"attribute":{"mail":"a@example.com"},"created_at":0,"email":"",)"
       R"("first_name":"","group_ids":["g1"],"id":"","last_name":"","match_status":3,)"
       R"("match_user":null,"match_user_id":"","status":0,"third_party_id":"","type":""})"},
      {"safeguard",
       [] {
         return Encode(Safeguard{1, 0.2});
       },
       R"({"status":1,"threshold":0.2})"},
      {"profile master",
       [] {
         // Braces fill the members in declaration order, so reordering the record changes what
         // these arguments mean: "agent" is the id and "ad" the name.
         return Encode(ProfileMasterInfo{1, "agent", "ad", 1});
       },
       R"({"delegate_auth":1,"id":"agent","name":"ad","status":1})"},
      {"import run",
       [] {
         ImportRecordPageItem r;
         r.Source = "AD";
         r.Status = 3;
         r.Step = 4;
         return Encode(r);
       },
       R"({"created_at":0,"deactivate_user_num":0,"error_msg":"","ignore_user_num":0,)"
       R"("merge_user_num":0,"new_user_num":0,"over_import_num":0,"source":"AD","status":3,)"
       R"("step":4,"trigger":"","unique_id":"","update_user_num":0})"},
  };
  ExpectGolden(cases);
}

// The cache keeps these as JSON: what is read back equals what was written.
TEST(ImportRecordsTest, CachedRecordsReadBackEqual) {
  // Every member gets a value other than its default, and the numbers differ from each other, so a
  // dropped key or two swapped counters break the equality.
  ImportTaskMeta m{true, 1, "boom", "CODE_DIRECTORY_ERROR", 2, true, 3, 4, 5, "t", 6, 7, 8};
  // Written in the binary form and read as plain JSON, which shows that both are the same text.
  auto meta = DecodeJSON<ImportTaskMeta>(*m.MarshalBinary());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*meta, m);

  // The fraction is exactly 250 milliseconds because the JSON text holds three fraction digits;
  // finer digits would be lost on the way.
  ImportResult r{1, DateTime::FromUnix(1700000000, 250000000, 3600), 2, 3, 4, 5, 12, "t", 6};
  ImportResult back;
  ASSERT_TRUE(back.UnmarshalBinary(*r.MarshalBinary()).has_value());
  EXPECT_EQ(back, r);

  ProvisionSettings p = Defaults();
  p.QENUsernameFormat = "sAMAccountName";
  p.ScheduleImportType = "rule_import";
  auto settings = DecodeJSON<ProvisionSettings>(Encode(p));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(*settings, p);
}

TEST(ImportRecordsTest, RequestBodiesNeverFailValidation) {
  // Failures also expects the read itself to succeed, so this shows that a null list item and a
  // binding without a user_id are both readable and valid.
  EXPECT_TRUE(
      Failures<ConfirmParams>(
          R"({"bind_users":[null,{"import_user_id":"x"}],"options":{"schedule_import":-1}})")
          .empty());
  EXPECT_TRUE(Failures<FetchParams>(R"({"options":null,"import_type":"rule_import"})").empty());
  // Wrong JSON types still fail the read itself.
  EXPECT_FALSE(DecodeJSON<ConfirmParams>(R"({"bind_users":{"import_user_id":"x"}})").has_value());
  // A JSON true is not converted to the number 1.
  EXPECT_FALSE(DecodeJSON<Safeguard>(R"({"status":true})").has_value());
  // A key the body lacks stays unset: the save tells it from 0 (off).
  auto safeguard = DecodeJSON<Safeguard>(R"({"enable":0,"threshold":100})");
  ASSERT_TRUE(safeguard.has_value());
  // The body's "enable" is not the key "status", so its 0 must not end up here.
  EXPECT_EQ(safeguard->Status, std::nullopt);
  EXPECT_EQ(safeguard->Threshold, 100);
}

}  // namespace
}  // namespace tavix::models::testing
