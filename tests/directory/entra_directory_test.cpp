// A Microsoft Entra ID directory set up through the directory service and
// read through the import service against the substitute Graph: groups as
// units, pages, rule groups, members, the include and exclude ids and the
// empty scopes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "directory/codes.h"
#include "directory/directory_world.h"
#include "lib/errors/errs.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using testing::Query;
using testing::V;
using testing::World;

V Sorted(V v) {
  std::sort(v.begin(), v.end());
  return v;
}

class EntraDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // u000..u005, the odd ones disabled.
    for (int i = 0; i < 6; ++i) {
      const std::string id = fmt::format("u{:03d}", i);
      w_.graph.AddUser({{"id", id},
                        {"userPrincipalName", id + "@contoso.example"},
                        {"mail", id + "@mail.example"},
                        {"givenName", "G" + id},
                        {"surname", "S" + id},
                        {"accountEnabled", i % 2 == 0}});
    }
    w_.graph.AddGroup("g-sales", "Sales");
    w_.graph.AddGroup("g-ops", "Ops");
    w_.graph.AddGroup("g-idle", "Idle");
    w_.graph.AddGroup("g-old", "Expired", "2020-01-01T00:00:00Z");
    for (auto u : {"u000", "u001", "u002"}) w_.graph.AddUserMember("g-sales", u);
    for (auto u : {"u002", "u004"}) w_.graph.AddUserMember("g-ops", u);
    w_.graph.AddUserMember("g-idle", "u005");  // disabled
    w_.graph.AddOtherMember("g-ops", "#microsoft.graph.device", "printer");
    w_.local.AddGroup({{"unique_id", "top"}, {"name", "Everyone"}, {"up_id", ""}});
    w_.local.AddGroup({{"unique_id", "p1"}, {"name", "Sales"}, {"up_id", "top"}});
    w_.local.AddGroup({{"unique_id", "p2"}, {"name", "Ops"}, {"up_id", "top"}});

    auto s = w_.svc->LdapSetup(w_.ctx, w_.Entra());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    DirectoryImportServiceOptions options;
    options.on_background_task = [this] {
      std::lock_guard lock(mu_);
      ++background_done_;
      cv_.notify_all();
    };
    imports_ = w_.ImportService(std::move(options));
    auto units = imports_->ListAdOus(w_.ctx, true, define::LdapImplType("entra-id"), {});
    ASSERT_TRUE(units.has_value()) << units.error().Text();
    for (const auto& u : *units) unit_[u.OuID] = u.UniqueID;
  }

  // The events of the saved rules run beside the test: they end before the
  // world does.
  void TearDown() override { AwaitBackground(saves_); }

  void AwaitBackground(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return background_done_ >= n; }));
  }
  // Connects everything (no groups given) or the units of these groups.
  void Connect(const V& groups) {
    V units;
    for (const auto& g : groups) units.push_back(unit_.at(g));
    ASSERT_TRUE(w_.svc->UpdateAdImportScope(w_.ctx, groups.empty(), units, {}, {}).has_value());
  }
  void Rules(const std::vector<std::pair<std::string, std::string>>& rules) {
    std::vector<model::ImportRule> out;
    for (const auto& [group, platform] : rules) {
      model::ImportRule r;
      r.ThirdPartGroupID = group;
      r.QRVGroupID = platform;
      out.push_back(r);
    }
    ASSERT_TRUE(imports_->SaveImportRules(w_.ctx, out).has_value());
    ++saves_;
  }
  // "id:platform groups" of each user fetched.
  Result<V> Fetched(model::ImportDataSourceQuery q = Query()) {
    auto users = imports_->Fetch(w_.ctx, q);
    if (!users) return Fail(users.error());
    V out;
    for (const auto& u : *users) {
      std::string line = u.ID + ":";
      for (const auto& g : u.QrvGroupsIds.value_or(V{})) line += g;
      out.push_back(line);
    }
    return Sorted(out);
  }

  World w_;
  std::unique_ptr<DirectoryImportService> imports_;
  std::map<std::string, std::string> unit_;  // group id to its unit's unique id
  std::mutex mu_;
  std::condition_variable cv_;
  int background_done_ = 0;  // guarded by mu_
  int saves_ = 0;
};

TEST_F(EntraDirectoryTest, GroupsAreTheUnitsAndTheGroupListingInPages) {
  // The expired group is no unit; the settings check's own group is one.
  V names;
  for (const auto& [id, unique] : unit_) names.push_back(id);
  EXPECT_EQ(names, Sorted(V{"g-idle", "g-ops", "g-sales", "no-group"}));

  model::ListAdOusParams units;
  units.Num = 2;
  units.Size = 3;
  auto page = imports_->ListAdOusByPage(w_.ctx, units);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->page.Total, 5);  // Graph's own count, the expired group included
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].DN, page->items[0].Name);
  EXPECT_EQ(page->items[0].UniqueID, unit_.at(page->items[0].OuID));

  model::ListAdGroupsParams groups;
  groups.Num = 1;
  groups.Size = 10;
  groups.Query = "Ops";
  auto found = imports_->ListAdGroupsByPage(w_.ctx, groups);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].ID, "g-ops");

  model::ListAdUsersParams users;
  users.Num = 1;
  users.Size = 4;
  auto listed = imports_->ListAdUsersByPage(w_.ctx, users);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->page.Total, 6);
  ASSERT_EQ(listed->items.size(), 4u);
  EXPECT_EQ(listed->items[1].UniqueIdentifier, "u001");
  EXPECT_EQ(listed->items[1].Email, "u001@mail.example");
  EXPECT_EQ(listed->items[1].DN, "u001@contoso.example");
}

TEST_F(EntraDirectoryTest, RuleGroupsFollowTheScopeAndAreKeptOutsideIt) {
  Rules({{"g-sales", "p1"}, {"g-ops", "p2"}, {"g-gone", "p1"}});
  auto rule_groups = [&] {
    auto listed = imports_->ListImportRules(w_.ctx);
    EXPECT_TRUE(listed.has_value()) << listed.error().Text();
    V out;
    for (const auto& r : listed.value_or(model::ListImportRuleResp{}).Rules) {
      out.push_back(r.ThirdPartGroupID + ">" + r.QRVGroupName);
    }
    return Sorted(out);
  };
  Connect({});
  EXPECT_EQ(rule_groups(), (V{"g-ops>Ops", "g-sales>Sales"}));
  AwaitBackground(2);  // the saved rules' events, the clean-up of g-gone's rule
  EXPECT_EQ(w_.rule_dao->ListByType(w_.ctx, "AD")->size(), 2u);
  auto fetched = imports_->FetchGroup(w_.ctx, {});
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->size(), 4u);

  // Narrowed, g-ops is left out but kept; widened, it is back.
  Connect({"g-sales"});
  EXPECT_EQ(rule_groups(), V{"g-sales>Sales"});
  Connect({});
  EXPECT_EQ(rule_groups(), (V{"g-ops>Ops", "g-sales>Sales"}));
  EXPECT_EQ(w_.rule_dao->ListByType(w_.ctx, "AD")->size(), 2u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(background_done_, 2);
}

TEST_F(EntraDirectoryTest, UsersOfTheScopeWithTheirRuleGroups) {
  Rules({{"g-sales", "p1"}, {"g-ops", "p2"}});
  // Everything: every enabled user, with the platform groups of its rule
  // groups.
  Connect({});
  auto all = Fetched();
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, (V{"u000:p1", "u002:p1p2", "u004:p2"}));
  auto users = imports_->Fetch(w_.ctx, Query());
  EXPECT_EQ(users->front().Email, "u000@mail.example");
  EXPECT_EQ(users->front().FirstName, "Gu000");

  // Connected units: their enabled members, with the connected groups'
  // platform groups.
  Connect({"g-ops"});
  auto connected = Fetched();
  ASSERT_TRUE(connected.has_value()) << connected.error().Text();
  EXPECT_EQ(*connected, (V{"u002:p2", "u004:p2"}));

  // By rule: the enabled members of the rule groups.
  Connect({});
  auto by_rule = Fetched(Query("rule_import"));
  ASSERT_TRUE(by_rule.has_value()) << by_rule.error().Text();
  EXPECT_EQ(*by_rule, (V{"u000:p1", "u002:p1p2", "u004:p2"}));

  // The include and exclude ids pick out of the same users.
  struct Case {
    std::optional<V> include, exclude;
    int64_t count;
  };
  for (const Case& c : {Case{V{"u002", "u001"}, std::nullopt, 1}, Case{std::nullopt, V{"u000"}, 2},
                        Case{V{"u000", "u002"}, V{"u002"}, 1}, Case{V{}, V{}, 3}}) {
    auto q = Query();
    q.IncludeIDs = c.include;
    q.ExcludeIDs = c.exclude;
    auto count = imports_->Count(w_.ctx, q);
    ASSERT_TRUE(count.has_value()) << count.error().Text();
    EXPECT_EQ(*count, c.count);
  }
}

TEST_F(EntraDirectoryTest, AnEmptyScopeIsAnErrorAsWithLdap) {
  struct Case {
    std::string name;
    std::function<void()> scope;
    std::string type;
    std::string_view code;
  };
  const Case cases[] = {
      {"nothing connected",
       [&] { ASSERT_TRUE(w_.svc->UpdateAdImportScope(w_.ctx, false, {}, {}, {}).has_value()); },
       "full_import", kCodeEntriesEmpty},
      {"a group without an enabled member", [&] { Connect({"g-idle"}); }, "full_import",
       kCodeEntriesEmpty},
      {"a rule group without an enabled member",
       [&] {
         Rules({{"g-idle", "p1"}});
       },
       "rule_import", kCodeEntriesEmpty},
  };
  // No rule at all.
  auto none = imports_->Count(w_.ctx, Query("rule_import"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errs::IsCode(none.error(), kCodeEmptyImportRule)) << none.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.scope();
    auto count = imports_->Count(w_.ctx, Query(c.type));
    ASSERT_FALSE(count.has_value());
    EXPECT_TRUE(errs::IsCode(count.error(), c.code)) << count.error().Text();
  }
}

}  // namespace
}  // namespace tavix::directory
