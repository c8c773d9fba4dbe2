// The import options and their schedules, and the small operations of the
// row models: defaults and forced options by source and environment, the cron
// expressions, names and due test, and the row helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/po/ad_ou_po.h"
#include "data/po/idp_po.h"
#include "data/po/import_settings_po.h"
#include "data/po/import_user_po.h"
#include "data/po/provision_settings.h"
#include "data/po/scim_po.h"

namespace tavix::po {
namespace TAVIX_TEST_UNIT {

using define::ImportUserSource;

// The options as the compact list of their integer values, in key order
// (the two texts left out): makes a table row readable.
std::vector<int64_t> Ints(const ImportOptions& o) {
  // The order is the one in the column heads above the expected rows. A field added here needs a
  // new column in both tables.
  return {o.ActiveNewUser,
          o.AllowExactMatch,
          o.AllowPartialMatch,
          o.ConfirmMatchUser,
          o.ConfirmNewUser,
          o.ConfirmPartialUser,
          o.DelegateAuth,
          o.ImportRuleAssignScope,
          o.ModifyGroupBy,
          o.ProfileMaster,
          o.ReactivateDeactivatedUser,
          o.ScheduleImport,
          o.SetTopGroup,
          o.WhenDeactivated};
}

// Only the source and the environment flag decide the defaults. Directory sources start with most
// confirmations on and a daily schedule, code 7; the others start with code -1, no schedule.
TEST(ImportOptions, DefaultsOfANewRow) {
  struct Case {
    ImportUserSource source;
    bool vqs;
    std::vector<int64_t> want;
  };
  //                 act exa par cmu cnu cpa del ras mgb pm  rea sch top wd
  const std::vector<int64_t> plain{0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, -1, 0, 0};
  const std::vector<int64_t> dir{1, 1, 0, 1, 1, 1, 0, 0, 2, 1, 1, 7, 0, 1};
  // Differs from the row above in two places: partial users need no confirmation and delegated
  // authentication is on.
  const std::vector<int64_t> dir_vqs{1, 1, 0, 1, 1, 0, 1, 0, 2, 1, 1, 7, 0, 1};
  // Differs from the plain row only in delegated authentication.
  const std::vector<int64_t> cloud_vqs{0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, -1, 0, 0};
  const Case cases[] = {
      {ImportUserSource::kLdap, false, dir},      {ImportUserSource::kAd, false, dir},
      {ImportUserSource::kLdap, true, dir_vqs},   {ImportUserSource::kGsuite, false, plain},
      {ImportUserSource::kEntraID, false, plain}, {ImportUserSource::kGsuite, true, cloud_vqs},
  };
  for (const auto& c : cases) {
    ImportSettings s;
    // The source has to be set before the call, as the defaults depend on it.
    s.Source = c.source;
    s.SetDefaultOptions(c.vqs);
    EXPECT_EQ(Ints(s.Options), c.want) << static_cast<int>(c.source) << " vqs=" << c.vqs;
    EXPECT_EQ(s.Options.ScheduleImportType, "full_import");
    EXPECT_EQ(s.Options.QENUsernameFormat, "email");
  }
}

TEST(ImportOptions, ForcedOnEveryRead) {
  // The stored values are chosen to contradict what gets forced; fields not named here stay 0.
  // Partial matching is cleared for all four rows, while the schedule code 3 survives. LDAP also
  // turns ProfileMaster on and SetTopGroup off, whereas the cloud sources keep both as stored.
  // With the flag set, either kind loses the confirmation of partial users and gains delegated
  // authentication.
  ImportOptions stored;
  stored.AllowPartialMatch = 1;
  stored.ProfileMaster = 0;
  stored.SetTopGroup = 1;
  stored.ScheduleImport = 3;
  stored.ConfirmPartialUser = 1;
  struct Case {
    ImportUserSource source;
    bool vqs;
    std::vector<int64_t> want;
  };
  //                                           act exa par cmu cnu cpa del ras mgb pm rea sch top wd
  const Case cases[] = {
      {ImportUserSource::kLdap, false, {1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 3, 0, 1}},
      {ImportUserSource::kLdap, true, {1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 3, 0, 1}},
      {ImportUserSource::kEntraID, false, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 1, 0}},
      {ImportUserSource::kGsuite, true, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 1, 0}},
  };
  for (const auto& c : cases) {
    ImportSettings s;
    s.Source = c.source;
    s.Options = stored;
    // Works in place on the loaded options, so they and the source must be set first.
    s.CheckNeedEnableOptions(c.vqs);
    EXPECT_EQ(Ints(s.Options), c.want) << static_cast<int>(c.source) << " vqs=" << c.vqs;
  }
}

TEST(ImportOptions, JsonKeepsTheKeyOrderAndReadsLeniently) {
  ImportOptions o = ImportOptions::Defaults();
  EXPECT_EQ(o.ToJson(),
            R"({"active_new_user":0,"allow_exact_match":1,"allow_partial_match":0,)"
            R"("confirm_match_user":0,"confirm_new_user":0,"confirm_partial_user":0,)"
            R"("delegate_auth":0,"import_rule_assign_scope":0,"modify_group_by":2,)"
            R"("profile_master":0,"reactivate_deactivated_user":0,"schedule_import":-1,)"
            R"("schedule_import_type":"full_import","set_top_group":0,)"
            R"("qen_username_format":"email","when_deactivated":0})");
  auto back = ImportOptions::Parse(o.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);

  // Missing keys become 0 or an empty text, not the defaults: modify_group_by reads as 0 here
  // although a new row starts with 2. Unknown keys are skipped.
  auto partial = ImportOptions::Parse(R"({"schedule_import":9,"unknown":true})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->ScheduleImport, 9);
  EXPECT_EQ(partial->ModifyGroupBy, 0);
  EXPECT_EQ(partial->QENUsernameFormat, "");

  // Empty input, null, a list, a value of the wrong type and cut-off text are all refused as a
  // whole.
  for (const char* bad : {"", "null", "[1]", "{\"schedule_import\":\"x\"}", "{"}) {
    EXPECT_FALSE(ImportOptions::Parse(bad)) << bad;
  }
}

TEST(Schedules, ExpressionsIntervalsAndNamesAt0905) {
  std::tm at{};
  at.tm_hour = 9;
  at.tm_min = 5;
  struct Case {
    int64_t code;
    std::string spec;
    int64_t interval;
    std::string name;
  };
  // The fields of an expression start with seconds. Codes are not sorted by length: 7 is a day but
  // 8 is twelve hours. Code 99 ignores the time of day. Code -1 and unknown codes share the empty
  // expression and kNoInterval and differ only in name.
  const Case cases[] = {
      {1, "0 5 */1 * * ?", 3600, "Every Hour"},
      {2, "0 5 */2 * * ?", 7200, "Every 2 Hours"},
      {4, "0 5 */4 * * ?", 14400, "Every 4 Hours"},
      {6, "0 5 */6 * * ?", 21600, "Every 6 Hours"},
      {7, "0 5 9 * * ?", 86400, "Once a day"},
      {8, "0 5 */12 * * ?", 43200, "Twice a day"},
      {9, "0 5 9 1/2 * ?", 172800, "Every 2 day"},
      {99, "0 */3 * * * ?", 180, "Every 3 min"},
      {-1, "", kNoInterval, "Never"},
      {0, "", kNoInterval, "unknown"},
      {10, "", kNoInterval, "unknown"},
  };
  for (const auto& c : cases) {
    ImportSettings s;
    s.Options.ScheduleImport = c.code;
    auto e = s.GetCronExpression(at);
    EXPECT_EQ(e.spec, c.spec) << c.code;
    EXPECT_EQ(e.one_shot, 0) << c.code;
    EXPECT_EQ(s.GetIntervalTime(), c.interval) << c.code;
    EXPECT_EQ(s.Options.GetScheduledName(), c.name) << c.code;
  }
}

TEST(Schedules, DueTestBoundaries) {
  const int64_t now = 1'765'000'000;
  struct Case {
    int64_t code;
    int64_t last;
    bool due;
  };
  // A last run of 0 is due under any code tried here, even -1. After that, a run is due up to 300
  // seconds early: for the hourly code 3600 - 300 = 3300 seconds are enough and 3299 are not, and
  // for two hours 6900 are enough. Unknown codes, such as 55, and a last run in the future are not
  // due.
  const Case cases[] = {
      {1, 0, true},          {-1, 0, true},          {-1, now - 10 * 86400, false},
      {1, now - 3300, true}, {1, now - 3299, false}, {1, now - 3200, false},
      {2, now - 6900, true}, {2, now - 6800, false}, {55, now - 10 * 86400, false},
      {99, now - 180, true}, {7, now + 5, false},
  };
  for (const auto& c : cases) {
    ImportSettings s;
    s.Options.ScheduleImport = c.code;
    EXPECT_EQ(s.CheckNeedImport(c.last, now), c.due) << c.code << " last=" << c.last;
  }
}

TEST(RowHelpers, SmallOperations) {
  IdpPO a, b;
  a.SetApiKey("t0ken");
  b.SetApiKey("t0ken");
  // Equal keys give equal hashes in different rows, so no row-specific salt may enter the hash.
  EXPECT_EQ(a.ApiKeyHash, b.ApiKeyHash);
  EXPECT_EQ(a.ApiKeyHash.size(), 64u);
  EXPECT_EQ(a.ApiKey.String(), "t0ken");
  // The plain SHA-256 of the text in lower-case hex, which is why the length above is 64.
  EXPECT_EQ(ApiKeyHash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");

  // Keys are matched by exact case, and an unknown key gives an empty text instead of an error.
  for (auto [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"google", "google-ldap"}, {"office365", "entra-id"}, {"Google", ""}, {"", ""}}) {
    IdpPO p;
    p.SystemKey = key;
    EXPECT_EQ(p.TransferSystemKeyToLdapImpl(), want) << key;
  }

  AdOuPO ou;
  EXPECT_EQ(ou.GetOuIdentifier(), "");
  ou.Dn = db::CipherText{"OU=A"};
  // The name is held as cipher text in the row, but the identifier is its readable form. It serves
  // only until OuID is set.
  EXPECT_EQ(ou.GetOuIdentifier(), "OU=A");
  ou.OuID = "id-1";
  EXPECT_EQ(ou.GetOuIdentifier(), "id-1");

  ImportUser u;
  // Missing, empty, non-object and malformed attributes all read as an empty object, so callers
  // can look up keys without a check first.
  for (std::optional<std::string> attr :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("[1]"), std::optional<std::string>("{bad")}) {
    u.Attribute.Data = attr;
    EXPECT_EQ(u.GetAttribute(), nlohmann::json::object());
  }
  u.Attribute.Data = R"({"cn":"Ann"})";
  EXPECT_EQ(u.GetAttribute()["cn"], "Ann");

  ScimUserPO su;
  // Unlike the import user above, this row reports an attribute that was not set as a failure.
  auto empty = su.GetAttribute();
  EXPECT_FALSE(empty);
  // Only an object is accepted; a list is refused.
  EXPECT_FALSE(su.SetAttribute(nlohmann::json::array()));
  ASSERT_TRUE(su.SetAttribute(nlohmann::json{{"a", 1}}));
  EXPECT_EQ(su.Attribute.String(), R"({"a":1})");
  EXPECT_EQ((*su.GetAttribute())["a"], 1);

  // A row without an import type counts as a full import.
  EXPECT_TRUE(IsFullImport(""));
  EXPECT_TRUE(IsFullImport("full_import"));
  EXPECT_FALSE(IsFullImport("rule_import"));
}

TEST(ImportOptions, ProvisionSettingsCarryEveryFieldBothWays) {
  // A distinct value in every field, so a swapped or forgotten one shows.
  ImportOptions o;
  // A new numeric option has to be added here as well, or it keeps its default and a conversion
  // that drops it could pass unnoticed.
  int64_t* fields[] = {&o.ActiveNewUser,
                       &o.AllowExactMatch,
                       &o.AllowPartialMatch,
                       &o.ConfirmMatchUser,
                       &o.ConfirmNewUser,
                       &o.ConfirmPartialUser,
                       &o.DelegateAuth,
                       &o.ImportRuleAssignScope,
                       &o.ModifyGroupBy,
                       &o.ProfileMaster,
                       &o.ReactivateDeactivatedUser,
                       &o.ScheduleImport,
                       &o.SetTopGroup,
                       &o.WhenDeactivated};
  int64_t v = 11;
  // Gives the 14 fields the values 11 to 24.
  for (int64_t* f : fields) *f = v++;
  o.ScheduleImportType = "rule_import";
  o.QENUsernameFormat = "sAMAccountName";
  models::ProvisionSettings p = ToProvisionSettings(o);
  // Both texts are parsed before they are compared, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(p.MarshalBinary().value()), nlohmann::json::parse(o.ToJson()));
  EXPECT_EQ(FromProvisionSettings(p), o);
}

}  // namespace
}  // namespace tavix::po
