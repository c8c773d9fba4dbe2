// Directory users turned into import records: which users an import keeps and
// which platform groups the rules give them.
#include <gtest/gtest.h>

#include "data/apitypes/json_writer.h"
#include "directory/entry_service.h"
#include "support/capture_logger.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using V = std::vector<std::string>;

// AcceptGroupDNs takes these whole DNs, while the rule tables in the cases are keyed by the cn
// alone, such as "sales".
constexpr const char* kSales = "cn=sales,ou=groups,dc=x";
constexpr const char* kOps = "cn=ops,ou=groups,dc=x";
constexpr const char* kOther = "cn=other,ou=groups,dc=x";

// Each attribute triple holds the platform field, the directory attribute it is read from, and the
// value type. User sets no displayName, so display_name comes out empty in the record.
model::LdapIntegrationConfig Mapping() {
  model::LdapIntegrationConfig m;
  m.UserObjectClass = "inetOrgPerson";
  m.GroupObjectClass = "groupOfNames";
  m.MemberAttr = "memberOf";
  m.UserGroupAssociation = model::UserGroupAssociationType::kMemberOf;
  model::ImportSchemeDefinition schema;
  schema.Metadata.RequiredField = V{"ldap.user.id"};
  auto& user = schema.AttributeSchema["user"].Attributes;
  user["id"] = {"ldap.user.id", "uid", "string"};
  user["email"] = {"ldap.user.email", "mail", "string"};
  user["first_name"] = {"ldap.user.first_name", "givenName", "string"};
  user["last_name"] = {"ldap.user.last_name", "sn", "string"};
  user["display_name"] = {"ldap.user.display_name", "displayName", "string"};
  // The test users carry "512" or "514" here. 514 is 512 plus the Active Directory
  // account-disabled bit 2, and the cases expect it as kDisabled.
  user["status"] = {"ldap.user.status", "userAccountControl", "integer"};
  auto& group = schema.AttributeSchema["group"].Attributes;
  // Both the id and the name of a group come from cn, which is why a rule key like "ops" finds the
  // group whose DN starts with cn=ops.
  group["id"] = {"ldap.group.id", "cn", "string"};
  group["name"] = {"ldap.group.name", "cn", "string"};
  m.AttributeSchema = std::move(schema);
  return m;
}

model::LDAPEntry Entry(std::string dn, std::vector<std::pair<std::string, V>> attrs) {
  model::LDAPEntry e;
  e.DN = std::move(dn);
  for (auto& [name, values] : attrs) {
    model::EntryAttribute a;
    a.Name = name;
    // The values are copied into both fields, so neither assignment may move from them.
    a.Values = values;
    a.ByteValues = values;
    e.Attributes.push_back(std::move(a));
  }
  return e;
}

model::LDAPEntry User(const std::string& uid, V groups, const std::string& control = "512") {
  return Entry("uid=" + uid + ",dc=x", {{"objectClass", {"inetOrgPerson"}},
                                        {"uid", {uid}},
                                        {"mail", {uid + "@x.test"}},
                                        {"givenName", {"G" + uid}},
                                        {"sn", {"S" + uid}},
                                        {"userAccountControl", {control}},
                                        {"memberOf", std::move(groups)}});
}

model::LDAPEntry Group(const std::string& dn) {
  // Skips the three characters of "cn=" and stops before the first comma. For kSales the comma is
  // at 8, so 8 - 3 = 5 characters are taken: "sales". The DN must start with a prefix of that
  // length.
  const std::string cn = dn.substr(3, dn.find(',') - 3);
  return Entry(dn, {{"objectClass", {"groupOfNames"}}, {"cn", {cn}}});
}

struct Outcome {
  std::string id;
  V groups;
  model::UserAttributeStatus status = model::UserAttributeStatus::kNormal;
  // The vectors compare in order, so a case also fixes the order of the platform groups.
  bool operator==(const Outcome&) const = default;
};
// Lets gtest print readable outcomes when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.id << " [";
  for (const auto& g : o.groups) os << g << " ";
  return os << "] " << static_cast<int>(o.status);
}

TEST(TransferAndFilterEntries, KeepsAndGroupsUsersByTheRequest) {
  model::LDAPEntries users;
  // Between them the users cover one group, two groups, a group that no case accepts or maps, no
  // group, and a disabled account.
  users.Items = {User("ann", {kSales}), User("bob", {kSales, kOps}), User("cy", {kOther}),
                 User("dee", {}), User("eve", {kOps}, "514")};
  model::LDAPEntries groups;
  groups.Items = {Group(kSales), Group(kOps), Group(kOther)};

  struct Case {
    const char* name;
    // Runs on a request that already has users, groups, mapping and the LDAP source, so a case
    // states just what differs from that.
    std::function<void(model::ImportEntriesReq&)> set;
    std::vector<Outcome> want;
  };
  using S = model::UserAttributeStatus;
  const std::vector<Case> cases = {
      {"disabled user dropped from Active Directory",
       [](auto& r) { r.Source = define::ImportUserSource::kAd; },
       {{"ann", {}, S::kNormal},
        {"bob", {}, S::kNormal},
        {"cy", {}, S::kNormal},
        {"dee", {}, S::kNormal}}},
      {"disabled user kept from LDAP with its status",
       [](auto& r) { r.Source = define::ImportUserSource::kLdap; },
       {{"ann", {}, S::kNormal},
        {"bob", {}, S::kNormal},
        {"cy", {}, S::kNormal},
        {"dee", {}, S::kNormal},
        {"eve", {}, S::kDisabled}}},
      {"by rule: outside the accepted groups or without groups dropped",
       [](auto& r) {
         // cy is dropped because its one group is not accepted, and dee because it has none. eve
         // is disabled but stays, as the source is still LDAP.
         r.ImportByRule = true;
         r.AcceptGroupDNs = {kSales, kOps};
         r.GroupMatchQrvGroupsM = {{"sales", {"p1"}}, {"ops", {"p2"}}};
       },
       {{"ann", {"p1"}, S::kNormal},
        {"bob", {"p1", "p2"}, S::kNormal},
        {"eve", {"p2"}, S::kDisabled}}},
      {"two rules to one platform group give it once, in first place",
       [](auto& r) {
         // The rules merge in the order of the user's groups, and a repeated id keeps its first
         // place. bob gets p1, p9 from sales and then p9, p1 from ops, which leaves p1, p9. eve is
         // in ops alone and keeps p9, p1.
         r.GroupMatchQrvGroupsM = {{"sales", {"p1", "p9"}}, {"ops", {"p9", "p1"}}};
       },
       {{"ann", {"p1", "p9"}, S::kNormal},
        {"bob", {"p1", "p9"}, S::kNormal},
        {"cy", {}, S::kNormal},
        {"dee", {}, S::kNormal},
        {"eve", {"p9", "p1"}, S::kDisabled}}},
      {"top group for users of no rule group",
       [](auto& r) {
         // The top group is a fallback: ann and bob have p1 and do not get it, while eve's group
         // ops has no rule here, so eve does.
         r.SetTopGroup = true;
         r.QrvTopGroupID = "top";
         r.GroupMatchQrvGroupsM = {{"sales", {"p1"}}};
       },
       {{"ann", {"p1"}, S::kNormal},
        {"bob", {"p1"}, S::kNormal},
        {"cy", {"top"}, S::kNormal},
        {"dee", {"top"}, S::kNormal},
        {"eve", {"top"}, S::kDisabled}}},
      {"no top group by rule",
       [](auto& r) {
         // bob and eve pass through kOps but no rule maps it, so they would qualify for the top
         // group. With ImportByRule set their lists stay empty.
         r.ImportByRule = true;
         r.AcceptGroupDNs = {kOps};
         r.SetTopGroup = true;
         r.QrvTopGroupID = "top";
       },
       {{"bob", {}, S::kNormal}, {"eve", {}, S::kDisabled}}},
      {"no top group for an empty id",
       [](auto& r) { r.SetTopGroup = true; },
       {{"ann", {}, S::kNormal},
        {"bob", {}, S::kNormal},
        {"cy", {}, S::kNormal},
        {"dee", {}, S::kNormal},
        {"eve", {}, S::kDisabled}}},
  };
  // One logger serves all the cases, so the check after the loop searches the messages of the
  // whole run.
  auto logger = std::make_shared<CaptureLogger>("Default");
  auto svc = NewImportEntryService(nullptr, logger);
  for (const auto& c : cases) {
    model::ImportEntriesReq req;
    req.Users = users;
    req.Groups = groups;
    req.AttributeMapping = Mapping();
    // Set before the case runs, so that a case can replace it, as the Active Directory one does.
    req.Source = define::ImportUserSource::kLdap;
    c.set(req);
    auto got = svc->TransferAndFilterEntries(Context::Background(), req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<Outcome> outcomes;
    for (const auto& u : *got) {
      // A record without a group list reads as an empty one here, so these outcomes do not tell
      // the two apart.
      outcomes.push_back({u.ID, u.QrvGroupsIds.value_or(V{}), u.SourceStatus});
      EXPECT_EQ(u.Source, req.Source) << c.name;
    }
    // The wanted lists follow the order of the users in the request, and a changed order fails
    // too.
    EXPECT_EQ(outcomes, c.want) << c.name;

    // The same users added one entry a page give the same records.
    auto transfer = svc->StartTransfer(req.AttributeMapping, std::nullopt);
    // The mapping is given at the start and the rules come with the request in Finish, so the
    // pages are added before any rule is known. Each page brings one user and the full set of
    // groups.
    for (const auto& entry : users.Items) {
      model::LDAPEntries page;
      page.Items = {entry};
      transfer->AddPage(page, groups);
    }
    auto paged = transfer->Finish(Context::Background(), req);
    ASSERT_TRUE(paged) << c.name << ": " << paged.error().Text();
    // Compares whole records, including the fields that Outcome leaves out.
    EXPECT_EQ(*paged, *got) << c.name;
  }
  // The first by-rule case is the one that keeps three users: ann, bob and eve.
  EXPECT_TRUE(logger->Has("Transfer entries, filtered after users counts: 3"));
}

TEST(TransferAndFilterEntries, RecordOfOneUser) {
  model::ImportEntriesReq req;
  req.Users.Items = {User("ann", {kSales}, "514")};
  req.Groups.Items = {Group(kSales)};
  req.AttributeMapping = Mapping();
  req.Source = define::ImportUserSource::kLdap;
  req.GroupMatchQrvGroupsM = {{"sales", {"p1"}}};
  auto svc = NewImportEntryService(nullptr, std::make_shared<CaptureLogger>("Default"));
  auto got = svc->TransferAndFilterEntries(Context::Background(), req);
  ASSERT_TRUE(got) << got.error().Text();
  // Must hold before front() is called, which is undefined on an empty vector.
  ASSERT_EQ(got->size(), 1u);
  // The text is compared exactly, field order included. The disabled account shows as 1 in
  // attribute.status and source_status, while the record's own status stays 0.
  EXPECT_EQ(*models::EncodeJSON(got->front()),
            R"({"id":"ann","first_name":"Gann","last_name":"Sann","email":"ann@x.test",)"
            R"("attribute":{"display_name":"","dn":"uid=ann,dc=x","status":1},"status":0,)"
            R"("match_status":0,"match_worker_id":"","source":4,"third_party_id":"",)"
            R"("qrv_groups_ids":["p1"],"source_status":1})");
}

}  // namespace
}  // namespace tavix::directory
