// The JSON forms of the records exchanged with the user platform.
#include <gtest/gtest.h>

#include "data/apitypes/record_checks.h"
#include "data/platform/groups.h"
#include "data/platform/profile_master.h"
#include "data/platform/system.h"
#include "data/platform/transfer.h"
#include "data/platform/users.h"

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

using models::testing::Encode;
using models::testing::ExpectGolden;
using models::testing::Golden;

// The five keys of the roles and groups stand at the top level, all or none.
TEST(PlatformRecordsTest, UsersAndTheirRequests) {
  // Each row holds a name, a function that builds and encodes one record, and the JSON expected of
  // it.
  const Golden cases[] = {
      {"new user without roles or groups",
       [] {
         // Values that were not set come out in two ways: optional ones as null, such as the
         // username, and plain texts as "". The group of role keys is absent as a whole because
         // RGP holds nothing.
         AddUserParams p;
         p.UserId = "u1";
         p.Email = "a@example.com";
         p.Source = "LDAP";
         return Encode(p);
       },
       R"({"user_id":"u1","username":null,"password":null,"first_name":"","last_name":"",)"
       R"("alias":"","email":"a@example.com","user_email":"","employee_number":"",)"
       R"("onboard_time":null,"status":null,"source":"LDAP","pm_id":""})"},
      {"new user with groups only",
       [] {
         AddUserParams p;
         p.OnboardTime = 1700000000;
         // RGP must hold a value before its members can be set. Its mere presence brings all five
         // keys, so the four left unset appear as null beside group_ids.
         p.RGP = UserRGPParams{};
         p.RGP->GroupIds = std::vector<std::string>{"g1"};
         return Encode(p);
       },
       R"({"user_id":"","username":null,"password":null,"first_name":"","last_name":"",)"
       R"("alias":"","email":"","user_email":"","employee_number":"","onboard_time":1700000000,)"
       R"("status":null,"source":"","pm_id":"","role_id":null,"role_system_key":null,)"
       R"("group_ids":["g1"],"permissions":null,"add_group_ids":null})"},
      {"partial update leaves unset values null",
       [] {
         // In an update, null marks a value the caller did not set, which keeps it apart from an
         // empty text.
         UpdateUserParams p;
         p.UserId = "u1";
         p.FirstName = "Ann";
         // This flag has no key in the expected text, although it is set to true.
         p.IsFromQEN = true;
         p.RGP = UserRGPParams{};
         p.RGP->RoleSystemKey = "member";
         p.RGP->Permissions = std::map<std::string, std::vector<std::string>>{{"wifi", {"a"}}};
         // The ampersand stays as it is in the output instead of turning into an escape sequence.
         p.Extras = models::Any::Object{{"dept", "R&D"}};
         return Encode(p);
       },
       R"({"user_id":"u1","username":null,"sso_id":null,"sso_account":null,"sso_picture":null,)"
       R"("qen_sso_id":null,"qen_sso_account":null,"qen_account_status":null,)"
       R"("only_local_account":null,"first_name":"Ann","last_name":null,"alias":null,)"
       R"("email":null,"email_status":null,"user_email":null,"extras":{"dept":"R&D"},)"
       R"("employee_number":null,"onboard_time":null,"clear_sso":null,"role_id":null,)"
       R"("role_system_key":"member","group_ids":null,"permissions":{"wifi":["a"]},)"
       R"("add_group_ids":null,"systemlog":null,"is_from_zorvo":false,)"
       R"("ids_introduce_popped":null})"},
      {"user",
       [] {
         // UserId is written as unique_id and Name as full_name, so the keys can't be derived from
         // the field names.
         User u;
         u.UserId = "u1";
         u.Name = "Ann Lee";
         u.AllowDirectoryUpdateAttributes = false;
         return Encode(u);
       },
       R"({"unique_id":"u1","first_name":"","last_name":"","alias":"","full_name":"Ann Lee",)"
       R"("email":"","user_email":"","email_status":"","phone":"","avatar_relative_path":"",)"
       R"("status":"","sso_account":"","sso_uuid":"","qen_sso_id":"","scopes":null,"avatar":"",)"
       R"("pm_id":"","allow_directory_update_attributes":false})"},
      {"page of users",
       [] {
         // The three page values in the inner braces are written at the top level, ahead of
         // update_time. The empty list of users comes out as null, not as [].
         return Encode(UserList{{2, 10, 11}, 5, {}});
       },
       R"({"page":2,"num":10,"total":11,"update_time":5,"users":null})"},
      {"role with trimmed fractions",
       [] {
         Role r;
         // The offset shifts the shown hour without moving the instant: 06:30 UTC is written as
         // 08:30 with +02:00. Trailing zeros of the fraction are dropped, so 250000000 ns becomes
         // .25, and the 120 ns below becomes .00000012.
         r.CreateTime = Time{models::DateTime::FromUnix(1714545000, 250000000, 2 * 3600)};
         // Without an offset argument the time is in UTC and ends in Z.
         r.UpdateTime = Time{models::DateTime::FromUnix(1714545000, 120)};
         return Encode(r);
       },
       R"({"unique_id":"","name":"","system_role":false,"system_key":"","level":0,)"
       R"("create_time":"2024-05-01T08:30:00.25+02:00",)"
       R"("update_time":"2024-05-01T06:30:00.00000012Z","is_private":null})"},
      {"credential leaves out empty code and id",
       [] {
         // These two empty texts lose their keys, unlike the empty texts of the user records,
         // which are written as "".
         return Encode(GenerateUserCredential{"", "https://hub", ""});
       },
       R"({"hub_endpoint":"https://hub"})"},
      {"actor",
       [] {
         return Encode(ActorData{"directory", utils::Meta().Set("k", "v")});
       },
       R"({"type":"directory","meta":{"k":"v"}})"},
      {"batch user without its failure reason",
       [] {
         // The last value, "dup", is kept in the record only and has no key.
         return Encode(BatchAddUser{"u", "A", "B", "7", "2024-01-01", "dup"});
       },
       R"({"user_id":"u","first_name":"A","last_name":"B","employee_id":"7",)"
       R"("onboard_time":"2024-01-01"})"},
  };
  ExpectGolden(cases);
}

TEST(PlatformRecordsTest, GroupsProfileMasterAndSystem) {
  const Golden cases[] = {
      {"group with its upIds spelling elsewhere",
       [] {
         // The parents of this group are written under up_ids, while the fetched group in the next
         // row uses upIds. A creation time that was not set is written as the first day of year 1,
         // not as null.
         QRVGroup g;
         g.UniqueId = "g2";
         g.UpIds = std::vector<std::string>{"g0", "g1"};
         return Encode(g);
       },
       R"({"unique_id":"g2","name":"","full_name":"","up_id":"","up_ids":["g0","g1"],)"
       R"("status":0,"external_id":"","system_name":"","create_time":"0001-01-01T00:00:00Z"})"},
      {"fetched group",
       [] {
         // A list that is present but empty is written as [], which keeps it apart from a list
         // that was not set.
         return Encode(ImportGroupDTO{"g", "Staff", "g0", std::vector<std::string>{}});
       },
       R"({"id":"g","name":"Staff","up_id":"g0","upIds":[]})"},
      {"profile master flattened with its source",
       [] {
         // The inner record's keys stand beside source instead of under a key of their own. When
         // the inner record is missing, as in the next row, source is the only key left.
         ProfileMasterInfo pm{models::ProfileMasterInfo{1, "agent", "ad", 1},
                              define::ImportUserSource::kAd};
         return Encode(pm);
       },
       R"({"delegate_auth":1,"id":"agent","name":"ad","status":1,"source":5})"},
      {"profile master without the record", [] { return Encode(ProfileMasterInfo{}); },
       R"({"source":0})"},
      {"hub information with its key set as base64",
       [] {
         HubInfoBo h;
         h.OrgID = "o1";
         // Raw bytes can't stand in JSON, so they are written as base64: these 11 bytes become 16
         // characters, the last one padding.
         h.SigJwks.data = R"({"keys":[]})";
         return Encode(h);
       },
       R"({"org_domain":"","org_icon":"","org_id":"o1","org_name":"","host":"",)"
       R"("sig_jwks":"eyJrZXlzIjpbXX0=","host_ping_passed":false})"},
      {"query of a source under its field name",
       [] {
         // This key has a capital S, unlike the lower-case source of the fetched user below. The
         // source is written as its number, 4 for kLdap.
         ImportDataSourceQuery q;
         q.Source = define::ImportUserSource::kLdap;
         q.Trigger = "manual";
         return Encode(q);
       },
       R"({"Source":4,"exclude_ids":null,"include_ids":null,"import_type":"",)"
       R"("trigger":"manual","options":null,"task_id":""})"},
      {"fetched user",
       [] {
         ImportUserDTO u;
         u.Attribute = models::Any::Object{{"mail", "a@x"}};
         u.Source = define::ImportUserSource::kAd;
         // The status is also written as its number, so the order of the enum values is part of
         // the exchanged format.
         u.SourceStatus = UserAttributeStatus::kNoEmail;
         return Encode(u);
       },
       R"({"id":"","first_name":"","last_name":"","email":"","attribute":{"mail":"a@x"},)"
       R"("status":0,"match_status":0,"match_worker_id":"","source":5,"third_party_id":"",)"
       R"("qrv_groups_ids":null,"source_status":4})"},
      {"log query leaves out what is unset",
       [] {
         ImportLogQuery q;
         q.Trigger = "auto";
         // The page is set here, yet no key for it appears in the expected text.
         q.PageQuery = {10, 2};
         return Encode(q);
       },
       R"({"Source":0,"trigger":"auto","order":""})"},
      {"membership",
       [] {
         return Encode(ServiceUserInGroup{"m", "g", "u", 1});
       },
       R"({"unique_id":"m","group_id":"g","user_id":"u","source":1})"},
  };
  ExpectGolden(cases);
}

// Reading has to keep null, an empty list and a missing key apart where the record can express the
// difference.
TEST(PlatformRecordsTest, ReadingAnAnswer) {
  // Unknown keys are ignored; the roles and groups exist only when one of
  // their keys is there.
  auto p = models::DecodeJSON<AddUserParams>(
      R"({"user_id":"u1","onboard_time":null,"group_ids":[],"extra":{"x":1}})");
  // Stops the test here on failure, since the lines below read through the result.
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE(p->RGP.has_value());
  // The key was there with an empty list, so the list exists and is empty; a null, as for the
  // onboard time, leaves the value unset.
  EXPECT_EQ(p->RGP->GroupIds, std::vector<std::string>{});
  EXPECT_FALSE(p->RGP->RoleId.has_value());
  EXPECT_FALSE(p->OnboardTime.has_value());
  auto plain = models::DecodeJSON<AddUserParams>(R"({"user_id":"u1"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->RGP.has_value());

  auto pm = models::DecodeJSON<ProfileMasterInfo>(R"({"id":"agent","source":4})");
  ASSERT_TRUE(pm.has_value());
  // One key of the inner record, here id, is enough to create it; the other keys may be missing.
  ASSERT_TRUE(pm->Info.has_value());
  EXPECT_EQ(pm->Info->ID, "agent");
  EXPECT_EQ(pm->Source, define::ImportUserSource::kLdap);

  // Written and read back, a record is the same.
  HubInfoBo hub{"d", "i", "o", "n", "h", Bytes{std::string("\x00\xff", 2)}, true};
  // The bytes 00 FF are not valid text and come back unchanged only because they travel as base64,
  // as "AP8=".
  EXPECT_EQ(models::DecodeJSON<HubInfoBo>(*models::EncodeJSON(hub)), hub);
  QRVGroup g;
  // 5000 ns and an offset of minus one hour check that neither the small fraction nor the zone is
  // lost on the way.
  g.CreateTime = Time{models::DateTime::FromUnix(1714545000, 5000, -3600)};
  EXPECT_EQ(models::DecodeJSON<QRVGroup>(*models::EncodeJSON(g)), g);
  // The list is a bare JSON array without a surrounding object, hence DecodeValue instead of
  // DecodeJSON.
  auto groups = models::DecodeValue<QRVGroups>(R"([{"unique_id":"a"},{"unique_id":"b"}])");
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->GetById("b")->UniqueId, "b");
  // Identifiers are compared by exact case, and an unknown one gives no group.
  EXPECT_FALSE(groups->GetById("B").has_value());

  // A wrong type fails the whole read and names the key.
  const std::pair<std::string_view, std::string_view> wrong[] = {
      {R"({"unique_id":"u","scopes":"admin"})", "User.scopes"},
      {R"({"unique_id":"u","allow_directory_update_attributes":1})",
       "User.allow_directory_update_attributes"},
  };
  for (const auto& [json, key] : wrong) {
    auto u = models::DecodeJSON<User>(json);
    ASSERT_FALSE(u.has_value()) << json;
    // Only the record and key are searched for, so the rest of the message may change freely.
    EXPECT_NE(u.error().Text().find(key), std::string::npos) << u.error().Text();
  }
  // A space in place of the T and a missing zone make the time unreadable. The other three inputs
  // fail on a text that is not base64, a list where an object belongs, and a number where a text
  // belongs.
  EXPECT_FALSE(models::DecodeJSON<QRVGroup>(R"({"create_time":"2024-05-01 08:30:00"})"));
  EXPECT_FALSE(models::DecodeJSON<HubInfoBo>(R"({"sig_jwks":"not base64"})"));
  EXPECT_FALSE(models::DecodeJSON<ImportUserDTO>(R"({"attribute":["a"]})"));
  EXPECT_FALSE(models::DecodeJSON<ActorData>(R"({"meta":{"k":1}})"));
}

TEST(PlatformRecordsTest, Helpers) {
  QRVGroup sales;
  sales.Name = "Sales";
  // Without parent identifiers the map of names has no effect.
  EXPECT_EQ(sales.GetFullName({{"b", "EMEA"}}), "Sales");
  sales.UpIds = std::vector<std::string>{"a", "b"};
  // Parent "a" has no name in the map and is left out, with no gap or stray separator in its
  // place.
  EXPECT_EQ(sales.GetFullName({{"b", "EMEA"}}), "EMEA / Sales");
  EXPECT_EQ(sales.GetFullName({{"a", "World"}, {"b", "EMEA"}}), "World / EMEA / Sales");

  EXPECT_FALSE(Roles{}.IsOwner());
  EXPECT_FALSE(Roles{}.Single().has_value());
  Role owner;
  owner.SystemKey = "owner";
  Role member;
  member.SystemKey = "member";
  EXPECT_TRUE((Roles{owner, member}.IsOwner()));
  // Only the first role decides: the same two roles in the other order do not make an owner.
  EXPECT_FALSE((Roles{member, owner}.IsOwner()));
  EXPECT_EQ(Roles{member}.Single()->SystemKey, "member");
  // An empty list of roles is written as [], not as null.
  EXPECT_EQ(*models::EncodeValue(Roles{}), "[]");

  User u;
  u.UserId = "u1";
  u.Name = "Ann";
  // The entity holds the type, identifier and display name in that order; its three remaining
  // texts stay empty.
  EXPECT_EQ(u.GetSystemlogEntity(), (Entity{"user", "u1", "Ann", "", "", ""}));

  SystemStatus st{true, false, std::vector<std::string>{"identity-provider"}};
  // The second value of the record, false, becomes vqs_enabled, which comes last in the JSON.
  EXPECT_EQ(*models::EncodeJSON(st.ToAPI()),
            R"({"in_use":true,"services":["identity-provider"],"vqs_enabled":false})");
}

}  // namespace
}  // namespace tavix::model
