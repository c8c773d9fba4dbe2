// An Active Directory as the scripted LDAP responder answers it (escaped
// commas in DNs, binary objectGUIDs, userAccountControl, a referral beside
// every subtree search, members in ranges of 1,500), set up through the
// directory service and read through the import service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "directory/codes.h"
#include "directory/directory_world.h"
#include "directory/ranged_values.h"
#include "lib/errors/errs.h"
#include "support/ldap_responder.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::LdapResponder;
using ::tavix::testing::ResponderEntry;
using ::tavix::testing::ResponderScript;
using testing::Query;
using testing::V;
using testing::World;

constexpr const char* kRoot = "DC=corp,DC=example";
constexpr const char* kStaff = "OU=Staff,DC=corp,DC=example";
constexpr const char* kSales = "OU=Sales,DC=corp,DC=example";
constexpr int kUsers = 1606;
constexpr int kBigMembers = 1600;

// A 16-byte objectGUID, told apart by `kind` and `i`.
std::string Guid(unsigned char kind, int i) {
  std::string raw(16, '\0');
  for (int b = 0; b < 4; ++b)
    raw[static_cast<size_t>(b)] = static_cast<char>((i >> (8 * b)) & 0xff);
  raw[4] = static_cast<char>(kind);
  for (size_t b = 5; b < 16; ++b) raw[b] = static_cast<char>(0xa0 + b);
  return raw;
}
std::string UserDn(int i) { return fmt::format("CN=Doe\\, Jo {:04d},{}", i, kStaff); }
std::string Account(int i) { return fmt::format("jdoe{:04d}", i); }

ResponderEntry Unit(const std::string& dn, int i) {
  return {dn, {{"objectClass", {"top", "organizationalUnit"}}, {"objectGUID", {Guid(1, i)}}}};
}
ResponderEntry Group(const std::string& dn, const std::string& cn, int i, V members) {
  return {dn,
          {{"objectClass", {"top", "group"}},
           {"cn", {cn}},
           {"objectGUID", {Guid(2, i)}},
           {"groupType", {"-2147483646"}},
           {"member", std::move(members)}}};
}

ResponderScript AdDirectory() {
  ResponderScript s;
  s.directory.push_back({kRoot, {{"objectClass", {"top", "domain", "domainDNS"}}}});
  s.directory.push_back(Unit(kStaff, 1));
  s.directory.push_back(Unit(kSales, 2));
  V big, small;
  for (int i = 0; i < kUsers; ++i) {
    // Two accounts disabled (userAccountControl bit 2).
    s.directory.push_back({UserDn(i),
                           {{"objectClass", {"top", "person", "organizationalPerson", "user"}},
                            {"objectGUID", {Guid(3, i)}},
                            {"sAMAccountName", {Account(i)}},
                            {"mail", {Account(i) + "@corp.example"}},
                            {"givenName", {"Jo"}},
                            {"sn", {fmt::format("Doe {:04d}", i)}},
                            {"userAccountControl", {i < 2 ? "514" : "512"}}}});
    if (i < kBigMembers) big.push_back(UserDn(i));
    if (i >= kBigMembers) small.push_back(UserDn(i));
  }
  s.directory.push_back(Group(std::string("CN=Big,") + kSales, "Big", 1, big));
  s.directory.push_back(Group(std::string("CN=Small,") + kStaff, "Small", 2, small));
  s.referrals = {"ldap://DomainDnsZones.corp.example/DC=DomainDnsZones,DC=corp,DC=example"};
  return s;
}

constexpr const char* kBindDn = "CN=svc-tavix,CN=Users,DC=corp,DC=example";
constexpr const char* kBindPassword = "service-password";

// Sets the directory up against the responder.
void SetUpAd(World& w, const LdapResponder& ad) {
  model::RegistrationParams p = w.Ldap();
  p.Host = ad.host();
  p.Port = ad.port();
  p.BindDn = kBindDn;
  p.BindPassword = kBindPassword;
  p.RootDn = kRoot;
  p.Type = "AD";
  p.LdapImpl = "ad";
  auto s = w.svc->LdapSetup(w.ctx, p);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
}

std::string BigGroupDn() { return std::string("CN=Big,") + kSales; }

class AdDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpAd(w_, ad_);
    DirectoryImportServiceOptions options;
    options.on_background_task = [this] {
      std::lock_guard lock(mu_);
      ++background_done_;
      cv_.notify_all();
    };
    imports_ = w_.ImportService(std::move(options));
  }

  // Waits until `n` background tasks have ended since the start.
  void AwaitBackground(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return background_done_ >= n; }));
  }

  // Connects the whole directory, or only the given groups.
  void Connect(V group_ids) {
    const bool all = group_ids.empty();
    ASSERT_TRUE(w_.svc->UpdateAdImportScope(w_.ctx, all, {}, group_ids, {}).has_value());
  }
  std::vector<model::ImportUserDTO> Users(model::ImportDataSourceQuery q = Query()) {
    auto users = imports_->Fetch(w_.ctx, q);
    EXPECT_TRUE(users.has_value()) << users.error().Text();
    return users.value_or(std::vector<model::ImportUserDTO>{});
  }
  static std::string GroupId(int i) { return model::GuidText(Guid(2, i)); }

  LdapResponder ad_{AdDirectory()};
  World w_;
  std::unique_ptr<DirectoryImportService> imports_;
  std::mutex mu_;
  std::condition_variable cv_;
  int background_done_ = 0;  // guarded by mu_
};

TEST_F(AdDirectoryTest, AConnectedGroupBeyondOneRangeGivesAllItsMembers) {
  Connect({GroupId(1)});
  // Every member but the two disabled accounts.
  auto users = Users();
  ASSERT_EQ(users.size(), static_cast<size_t>(kBigMembers - 2));
  EXPECT_EQ(users.front().ID, model::GuidText(Guid(3, 2)));
  EXPECT_EQ(users.back().ID, model::GuidText(Guid(3, kBigMembers - 1)));
  auto searches = ad_.DirectorySearches();
  EXPECT_NE(std::find(searches.begin(), searches.end(),
                      std::string("CN=Big,") + kSales + "|(objectClass=*)|member;range=1500-*"),
            searches.end());
}

TEST_F(AdDirectoryTest, RuleImportsReadTheRangedMembersOfTheRuleGroups) {
  w_.local.AddGroup({{"unique_id", "top"}, {"name", "Everyone"}, {"up_id", ""}});
  w_.local.AddGroup({{"unique_id", "p-big"}, {"name", "Big"}, {"up_id", "top"}});
  model::ImportRule rule;
  rule.ThirdPartGroupID = GroupId(1);
  rule.QRVGroupID = "p-big";
  ASSERT_TRUE(imports_->SaveImportRules(w_.ctx, {rule}).has_value());
  Connect({});
  size_t in_rule_group = 0;
  for (const auto& u : Users(Query("rule_import"))) {
    in_rule_group += u.QrvGroupsIds == V{"p-big"};
  }
  EXPECT_EQ(in_rule_group, static_cast<size_t>(kBigMembers - 2));
  AwaitBackground(1);  // the saved rule's event
}

TEST_F(AdDirectoryTest, ChangingTheIdentifierReadsItWithTheNewAttributesType) {
  Connect({});
  auto mapping = w_.svc->GetLdapIntegrationConfig(w_.ctx);
  ASSERT_TRUE(mapping.has_value());
  auto form_for = [&](const std::string& id_attribute) {
    model::UpdateLdapIntegrationConfig f;
    f.GroupObjectClass = mapping->GroupObjectClass;
    f.GroupObjectFilter = mapping->GroupObjectFilter;
    f.LdapImpl = mapping->LdapImpl;
    f.MemberAttribute = mapping->MemberAttr;
    f.UserObjectClass = mapping->UserObjectClass;
    f.UserObjectFilter = mapping->UserObjectFilter;
    f.UniqueIdentifierAttribute = id_attribute;
    f.UserNameAttribute = "sAMAccountName";
    f.UserMailAttribute = "mail";
    f.UpdateTimeAttribute = "whenChanged";
    f.GroupNameAttribute = "cn";
    return f;
  };
  struct Case {
    std::string attribute, type;
  };
  for (const Case& c : {Case{"objectGUID", "guid"}, Case{"mS-DS-ConsistencyGuid", "guid"},
                        Case{"entryUUID", "string"}, Case{"sAMAccountName", "string"}}) {
    SCOPED_TRACE(c.attribute);
    auto changed = w_.svc->TransferIntegrationConfig(w_.ctx, form_for(c.attribute));
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    EXPECT_EQ(changed->AttributeSchema->Find("user")->Attributes.at("id").Type, c.type);
    EXPECT_EQ(changed->AttributeSchema->Find("group")->Attributes.at("id").Type, c.type);
  }

  // Stored through the form, the new identifier reads every user.
  auto changed = w_.svc->TransferIntegrationConfig(w_.ctx, form_for("sAMAccountName"));
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE(w_.svc->UpdateLdapIntegrationConfig(w_.ctx, *changed).has_value());
  auto users = Users();
  ASSERT_EQ(users.size(), static_cast<size_t>(kUsers - 2));
  EXPECT_EQ(users.front().ID, Account(2));
  model::ListAdUsersParams search;
  search.Num = 1;
  search.Size = 3;
  auto listed = imports_->ListAdUsersByPage(w_.ctx, search);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  for (const auto& u : listed->items) EXPECT_EQ(u.UniqueIdentifier.rfind("jdoe", 0), 0u);

  // Edited attribute by attribute, back to the GUID.
  auto schema = w_.svc->GetLdapAttrMapping(w_.ctx);
  ASSERT_TRUE(schema.has_value());
  for (auto& a : *schema) {
    if (a.Title == "ldap.user.id") a.AttributeName = "objectGUID";
  }
  ASSERT_TRUE(w_.svc->UpdateLdapAttrMapping(w_.ctx, *schema).has_value());
  auto in_use = w_.svc->GetLdapIntegrationConfig(w_.ctx);
  EXPECT_EQ(in_use->AttributeSchema->Find("user")->Attributes.at("id").Type, "guid");
  EXPECT_EQ(Users().front().ID, model::GuidText(Guid(3, 2)));
}

TEST_F(AdDirectoryTest, IdentifiersThatComeOutEmptyNeverReachAnImport) {
  Connect({});
  auto mapping = *w_.svc->GetLdapIntegrationConfig(w_.ctx);
  auto& id = mapping.AttributeSchema->AttributeSchema["user"].Attributes["id"];
  // A stored mapping that reads a text attribute as a binary GUID.
  id.AttributeName = "sAMAccountName";
  ASSERT_EQ(id.Type, "guid");
  ASSERT_TRUE(w_.svc->UpdateLdapIntegrationConfig(w_.ctx, mapping).has_value());
  auto count = imports_->Count(w_.ctx, Query());
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(errs::IsCode(count.error(), kCodeEntriesEmpty)) << count.error().Text();
  EXPECT_NE(count.error().Text().find("1606 of 1606 user entries have no unique identifier"),
            std::string::npos)
      << count.error().Text();

  // The administrator's search shows no empty identifier either.
  model::ListAdUsersParams search;
  search.Num = 1;
  search.Size = 10;
  auto listed = imports_->ListAdUsersByPage(w_.ctx, search);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->items.empty());
  EXPECT_TRUE(w_.logger->Has("ParseUserEntries: 1606 entries left out"));
}

TEST_F(AdDirectoryTest, ANarrowedScopeLeavesRulesOutWithoutDeletingThem) {
  w_.local.AddGroup({{"unique_id", "top"}, {"name", "Everyone"}, {"up_id", ""}});
  w_.local.AddGroup({{"unique_id", "p1"}, {"name", "Sales"}, {"up_id", "top"}});
  model::ImportRule big, small, gone;
  big.ThirdPartGroupID = GroupId(1);
  small.ThirdPartGroupID = GroupId(2);
  gone.ThirdPartGroupID = GroupId(9);
  big.QRVGroupID = small.QRVGroupID = gone.QRVGroupID = "p1";
  ASSERT_TRUE(imports_->SaveImportRules(w_.ctx, {big, small, gone}).has_value());
  auto units = imports_->ListAdOus(w_.ctx, true, define::LdapImplType("ad"), {});
  ASSERT_TRUE(units.has_value()) << units.error().Text();
  std::string staff;
  for (const auto& u : *units) {
    if (u.DN == kStaff) staff = u.UniqueID;
  }
  ASSERT_FALSE(staff.empty());

  auto listed_groups = [&] {
    auto listed = imports_->ListImportRules(w_.ctx);
    EXPECT_TRUE(listed.has_value()) << listed.error().Text();
    V out;
    for (const auto& r : listed.value_or(model::ListImportRuleResp{}).Rules) {
      out.push_back(r.ThirdPartGroupName);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto stored = [&] { return w_.rule_dao->ListByType(w_.ctx, "AD")->size(); };

  // Narrowed to the unit that holds only Small: Big is left out, kept.
  ASSERT_TRUE(w_.svc->UpdateAdImportScope(w_.ctx, false, {staff}, {}, {}).has_value());
  EXPECT_EQ(listed_groups(), V{"Small"});
  // Only the rule of the group the directory no longer has goes (after the
  // events of the saved rules and the unit refresh).
  AwaitBackground(2);
  EXPECT_EQ(stored(), 2u);
  // Widened again: both rules are back.
  Connect({});
  EXPECT_EQ(listed_groups(), (V{"Big", "Small"}));
  EXPECT_EQ(stored(), 2u);
}

// A member read whose next range is not a well-formed continuation of the
// last one fails the read with its code: taken as complete, the members
// past it would look gone from the directory.
TEST(AdRanges, AMalformedContinuationFailsTheRead) {
  struct Case {
    const char* name;
    std::string answered;  // the name of the range answered from `from` on
    size_t from = 1500;
  };
  const Case cases[] = {
      {"a range that ends below its start", "member;range=1500-1499"},
      {"no range after the option", "member;range=from-here"},
      {"a range that does not start after the last one", "member;range=1400-*"},
      {"a range short of the values it names", "member;range=1500-1600"},
      {"a plain attribute in place of the range", "member"},
      // The first answer holds as many values as it names, from 100.
      {"a first range that does not start at 0", "member;range=100-1599", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponderScript script = AdDirectory();
    script.bad_range_from = c.from;
    script.bad_range_name = c.answered;
    LdapResponder ad(script);
    World w;
    SetUpAd(w, ad);
    auto imports = w.ImportService({});
    ASSERT_TRUE(w.svc->UpdateAdImportScope(w.ctx, false, {}, {model::GuidText(Guid(2, 1))}, {})
                    .has_value());
    auto users = imports->Fetch(w.ctx, Query());
    ASSERT_FALSE(users.has_value()) << users->size() << " users";
    EXPECT_TRUE(errs::IsCode(users.error(), kCodeRangeIncomplete)) << users.error().Text();
  }
}

// A server that never ends its ranges is refused once one attribute holds
// more values than the bound, not read until the memory is gone.
TEST(AdRanges, ValuesBeyondTheBoundFailTheRead) {
  ResponderScript script = AdDirectory();
  script.endless_ranges = true;
  LdapResponder ad(script);
  auto conn = NewDialer(log::CreateDebugLogger("test"))
                  ->DialBind(ad.host(), ad.port(), false, kBindDn, kBindPassword);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto group = (*conn)->GetByDN(BigGroupDn(), {"member"});
  ASSERT_TRUE(group.has_value()) << group.error().Text();
  model::LDAPEntries entries;
  entries.Items.push_back(*group);
  auto read = CompleteRangedValues(**conn, entries, "member", {.max_values = 5000});
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(errs::IsCode(read.error(), kCodeRangeTooLarge)) << read.error().Text();
  EXPECT_EQ(ad.DirectorySearches().size(), 4u);  // the first range and three more
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace tavix::directory
