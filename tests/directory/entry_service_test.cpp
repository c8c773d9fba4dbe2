// Parsing real slapd entries into users, groups and units by the mapping.
#include "directory/entry_service.h"

#include <gtest/gtest.h>

#include "directory/entry_parser.h"
#include "directory/ldap/ldap_conn.h"
#include "lib/utils/digest.h"
#include "support/capture_logger.h"
#include "support/slapd_harness.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using tavix::testing::SlapdServer;
using V = std::vector<std::string>;

// These DNs are compared as exact text with what the server returns, so they must match the `dn:`
// lines of the two seeds character for character.
constexpr const char* kAnn = "uid=ann,ou=people,dc=tavix,dc=test";
constexpr const char* kBob = "uid=bob,ou=eng,ou=people,dc=tavix,dc=test";
constexpr const char* kStaff = "cn=staff,ou=groups,dc=tavix,dc=test";
constexpr const char* kEng = "cn=eng,ou=groups,dc=tavix,dc=test";
constexpr const char* kPosix = "cn=posix,ou=groups,dc=tavix,dc=test";
constexpr const char* kDana = "uid=dana,ou=people,dc=second,dc=test";

// The seed varies what the tests depend on. Ann has a 16-byte photo and Bob a 15-byte one, Carl
// has no mail, and the posix group lists bare uids under memberUid where the other two groups list
// full DNs under member. The group entries and the memberOf lines of the users have to agree,
// because the first test expects the same result from both.
const char* kFirst = R"(dn: dc=tavix,dc=test
objectClass: dcObject
objectClass: organization
dc: tavix
o: Tavix

dn: ou=people,dc=tavix,dc=test
objectClass: organizationalUnit
ou: people

dn: ou=eng,ou=people,dc=tavix,dc=test
objectClass: organizationalUnit
ou: eng

dn: ou=groups,dc=tavix,dc=test
objectClass: organizationalUnit
ou: groups

dn: uid=ann,ou=people,dc=tavix,dc=test
objectClass: inetOrgPerson
uid: ann
cn: Ann
sn: Lee
mail: ann@tavix.test
employeeNumber: 1001
jpegPhoto:: AAECAwQFBgcICQoLDA0ODw==
memberOf: cn=staff,ou=groups,dc=tavix,dc=test

dn: uid=bob,ou=eng,ou=people,dc=tavix,dc=test
objectClass: inetOrgPerson
uid: bob
cn: Bob
sn: Roe
mail: bob@tavix.test
employeeNumber: 1002
jpegPhoto:: AAECAwQFBgcICQoLDA0O
memberOf: cn=staff,ou=groups,dc=tavix,dc=test
memberOf: cn=eng,ou=groups,dc=tavix,dc=test

dn: uid=carl,ou=eng,ou=people,dc=tavix,dc=test
objectClass: inetOrgPerson
uid: carl
cn: Carl
sn: Nom

dn: cn=staff,ou=groups,dc=tavix,dc=test
objectClass: groupOfNames
cn: staff
member: uid=ann,ou=people,dc=tavix,dc=test
member: uid=bob,ou=eng,ou=people,dc=tavix,dc=test

dn: cn=eng,ou=groups,dc=tavix,dc=test
objectClass: groupOfNames
cn: eng
member: uid=bob,ou=eng,ou=people,dc=tavix,dc=test

dn: cn=posix,ou=groups,dc=tavix,dc=test
objectClass: posixGroup
cn: posix
gidNumber: 500
memberUid: ann
memberUid: carl
)";

// Dana has a mail address but belongs to no group, which gives each kind of association a user
// with an empty group list. This tree also has a unit named "people", so a unit name alone does
// not identify a unit across both suffixes.
const char* kSecond = R"(dn: dc=second,dc=test
objectClass: dcObject
objectClass: organization
dc: second
o: Second

dn: ou=people,dc=second,dc=test
objectClass: organizationalUnit
ou: people

dn: uid=dana,ou=people,dc=second,dc=test
objectClass: inetOrgPerson
uid: dana
cn: Dana
sn: Doe
mail: dana@second.test
)";

// Builds the mapping shared by the tests. Each schema row holds the target field, the directory
// attribute to read and the conversion to apply. There is no section for units, which are
// recognised by OuClass alone.
model::LdapIntegrationConfig Mapping(const std::string& member_attr) {
  model::LdapIntegrationConfig m;
  m.UserObjectClass = "inetOrgPerson";
  m.GroupObjectClass = "groupOfNames";
  m.OuClass = V{"organizationalUnit"};
  m.MemberAttr = member_attr;
  m.UserGroupAssociation = model::AssociationOfMemberAttr(member_attr);
  model::ImportSchemeDefinition s;
  // An entry that lacks the source attribute of one of these fields yields no user. Carl has an
  // entryUUID but no mail, so he fails on the e-mail.
  s.Metadata.RequiredField = V{"ldap.user.email", "ldap.user.id"};
  auto& u = s.AttributeSchema["user"].Attributes;
  u["id"] = {"ldap.user.id", "entryUUID", "string"};
  u["email"] = {"ldap.user.email", "mail", "string"};
  u["name"] = {"ldap.user.name", "cn", "string"};
  u["uid"] = {"ldap.user.uid", "uid", "string"};
  // The guid, bytes and md5 conversions are pointed at plain text fields so that their results can
  // be read directly from the parsed user. The photo feeds two fields, which shows two conversions
  // of the same bytes.
  u["guid"] = {"ldap.user.display_name", "jpegPhoto", "guid"};
  u["photo"] = {"ldap.user.first_name", "jpegPhoto", "bytes"};
  u["md5"] = {"ldap.user.update_time", "employeeNumber", "md5"};
  auto& g = s.AttributeSchema["group"].Attributes;
  g["id"] = {"ldap.group.id", "entryUUID", "string"};
  g["name"] = {"ldap.group.name", "cn", "string"};
  m.AttributeSchema = s;
  return m;
}

// One slapd is started for the suite and both trees are read into entries_ once. The tests then
// parse that shared list without a further search. They copy entries_ or read it, and must not
// change it, since later tests use the same list. The service and the logger are made anew for
// each test, so counts of log lines start from zero.
class EntryServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavix::testing::SlapdOptions options;
    options.seed_ldif = kFirst;
    options.second_seed_ldif = kSecond;
    slapd_ = new SlapdServer(options);
    auto conn = NewDialer(log::CreateDebugLogger("test"))
                    ->DialBind(slapd_->host(), slapd_->port(), false, SlapdServer::kAdminDn,
                               SlapdServer::kAdminPassword);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    entries_ = new model::LDAPEntries;
    for (const char* base : {SlapdServer::kBase, SlapdServer::kSecondBase}) {
      // entryUUID is an operational attribute, which "*" does not return, so it has to be asked
      // for by name. Without it the required user id would be missing.
      auto list = (*conn)->List(base, "(objectClass=*)", {"*", "entryUUID", "memberOf"});
      ASSERT_TRUE(list.has_value()) << list.error().Text();
      for (auto& e : list->Items) entries_->Items.push_back(std::move(e));
    }
    (void)(*conn)->Close();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the set-up stopped at an early
    // ASSERT.
    delete slapd_;
    delete entries_;
  }
  // The reference points into entries_ and stays valid until the suite is torn down. An unknown DN
  // throws, which fails the test with the DN in the message.
  static const model::LDAPEntry& Entry(std::string_view dn) {
    for (const auto& e : entries_->Items) {
      if (e.DN == dn) return e;
    }
    throw std::runtime_error("no entry " + std::string(dn));
  }
  // The seeds set no entryUUID, so the server assigns one at load time. Tests must look the value
  // up here and cannot hard-code it.
  static std::string Uuid(std::string_view dn) {
    return Entry(dn).GetAttributeValues("entryUUID").at(0);
  }

  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>("Default");
  std::unique_ptr<DirectoryEntryService> svc_ = NewImportEntryService(nullptr, logger_);
  Context ctx_ = Context::Background();
  static SlapdServer* slapd_;
  static model::LDAPEntries* entries_;
};
SlapdServer* EntryServiceTest::slapd_ = nullptr;
model::LDAPEntries* EntryServiceTest::entries_ = nullptr;

// Runs the same entries through three ways of finding a user's groups: from the user's own
// memberOf, from the groups' member DNs, and from the groups' memberUid values matched with the
// user's uid.
TEST_F(EntryServiceTest, UsersWithTheirGroupsByAssociation) {
  struct Case {
    std::string member_attr;
    std::vector<std::pair<std::string, V>> want;  // DN and group DNs, in entry order
  };
  // With memberUid only the posix group counts. It lists ann and carl, but Carl is dropped for his
  // missing mail, so Ann is the only user left with a group.
  const Case cases[] = {
      {"memberOf", {{kAnn, {kStaff}}, {kBob, {kStaff, kEng}}, {kDana, {}}}},
      {"member", {{kAnn, {kStaff}}, {kBob, {kStaff, kEng}}, {kDana, {}}}},
      {"memberUid", {{kAnn, {kPosix}}, {kBob, {}}, {kDana, {}}}},
  };
  for (const auto& c : cases) {
    model::ImportEntriesReq req;
    req.Users = *entries_;
    req.AttributeMapping = Mapping(c.member_attr);
    for (const auto& e : entries_->Items) {
      // Groups are picked by DN prefix and not by object class, because the posix group is a
      // posixGroup and would not match the configured groupOfNames.
      if (e.DN.rfind("cn=", 0) == 0) req.Groups.Items.push_back(e);
    }
    auto users = svc_->ParseUserEntries(ctx_, req);
    ASSERT_TRUE(users.has_value());
    std::vector<std::pair<std::string, V>> got;
    // Only the outer list is sorted later. The group DNs within a user keep the order the service
    // gave them, so staff before eng is part of the check.
    for (const auto& u : *users) got.emplace_back(u.DN, u.GroupDNs);
    // Entry order of a subtree search is the server's: compare as sets of pairs.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.member_attr;
  }
  // The user without a mail address was left out, reported once with a count.
  int lines = 0;
  // The input also holds units and groups, yet the count in the line is 1: entries that are not
  // users are skipped without being reported, and only Carl counts as left out.
  for (const auto& l : logger_->Lines()) {
    if (l.find("ParseUserEntries: 1 entries left out, first reason: attribute mail not found") !=
        std::string::npos) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 3) << logger_->All();  // one per call
}

// Covers each conversion and the three outcomes of parsing one entry: an error, a user, or success
// without a user.
TEST_F(EntryServiceTest, FieldConversions) {
  auto mapping = Mapping("memberOf");
  auto ann = svc_->ParseUserEntry(ctx_, Entry(kAnn), &mapping);
  ASSERT_TRUE(ann.has_value()) << ann.error().Text();
  ASSERT_TRUE(ann->has_value());
  const auto& a = **ann;
  EXPECT_EQ(a.UniqueIdentifier, Uuid(kAnn));
  EXPECT_EQ(a.Email, "ann@tavix.test");
  EXPECT_EQ(a.Username, "Ann");
  EXPECT_EQ(a.Uid, "ann");
  // The first three groups of the guid are byte-swapped: bytes 00 01 02 03 print as 03020100, 04
  // 05 as 0504 and 06 07 as 0706. The remaining eight bytes keep their order.
  EXPECT_EQ(a.DisplayName, "03020100-0504-0706-0809-0a0b0c0d0e0f");  // guid of 16 bytes
  EXPECT_EQ(a.FirstName, "AAECAwQFBgcICQoLDA0ODw==");                // bytes
  // The md5 form is the hex of the value's own bytes followed by the digest of empty input, not a
  // digest of the value. "1001" is 31 30 30 31 in hex.
  EXPECT_EQ(a.UpdateTime, "31303031" + utils::Md5String(""));        // md5 form
  EXPECT_EQ(a.GroupDNs, V{kStaff});
  EXPECT_EQ(a.DN, kAnn);

  auto bob = svc_->ParseUserEntry(ctx_, Entry(kBob), &mapping);
  ASSERT_TRUE(bob.has_value() && bob->has_value());
  // A value of the wrong length for a guid does not reject the entry. Bob is still returned, and
  // the same 15 bytes convert normally for the bytes field.
  EXPECT_EQ((*bob)->DisplayName, "");  // 15 bytes: set to the empty text
  EXPECT_EQ((*bob)->FirstName, "AAECAwQFBgcICQoLDA0O");

  auto carl =
      svc_->ParseUserEntry(ctx_, Entry("uid=carl,ou=eng,ou=people,dc=tavix,dc=test"), &mapping);
  // Parsed alone, Carl gives an error. In the list call of the first test the same reason is only
  // logged and the other users are returned.
  ASSERT_FALSE(carl.has_value());
  EXPECT_EQ(carl.error().Text(), "attribute mail not found");
  auto nil = svc_->ParseUserEntry(ctx_, Entry(kAnn), nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Text(), "attrMapping is nil");
  auto no_user = mapping;
  no_user.AttributeSchema->AttributeSchema.erase("user");
  // A schema without a user section is no error: the outer result succeeds and the inner optional
  // is empty.
  auto none = svc_->ParseUserEntry(ctx_, Entry(kAnn), &no_user);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(EntryServiceTest, GroupsAndUnits) {
  auto mapping = Mapping("member");
  // The posix group is absent from the result because its class is not the configured
  // groupOfNames.
  auto groups = svc_->ParseGroupEntries(ctx_, *entries_, mapping);
  ASSERT_TRUE(groups.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& g : *groups) {
    got.emplace_back(g.DN, g.Name);
    EXPECT_EQ(g.ID, Uuid(g.DN));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{kEng, "eng"}, {kStaff, "staff"}}));

  auto ous = svc_->ParseOuEntries(ctx_, *entries_, mapping);
  ASSERT_TRUE(ous.has_value());
  std::vector<std::pair<std::string, std::string>> units;
  for (const auto& ou : *ous) {
    units.emplace_back(ou.DN, ou.Name);
    // The mapping has no rows for units, yet their id still comes from entryUUID. Status and
    // UniqueID stay at their defaults after parsing.
    EXPECT_EQ(ou.OuID, Uuid(ou.DN));
    EXPECT_EQ(ou.Status, 0);
    EXPECT_EQ(ou.UniqueID, "");
  }
  std::sort(units.begin(), units.end());
  EXPECT_EQ(units, (std::vector<std::pair<std::string, std::string>>{
                       {"ou=eng,ou=people,dc=tavix,dc=test", "eng"},
                       {"ou=groups,dc=tavix,dc=test", "groups"},
                       {"ou=people,dc=second,dc=test", "people"},
                       {"ou=people,dc=tavix,dc=test", "people"}}));

  // An object type missing from the schema parses nothing, without an error.
  mapping.AttributeSchema->AttributeSchema.erase("group");
  groups = svc_->ParseGroupEntries(ctx_, *entries_, mapping);
  ASSERT_TRUE(groups.has_value());
  EXPECT_TRUE(groups->empty());
  // Units depend on the group section as well: the same entries gave four units before it was
  // erased and give none now.
  EXPECT_TRUE(svc_->ParseOuEntries(ctx_, *entries_, mapping)->empty());
  mapping.AttributeSchema.reset();
  // A fresh mapping still finds both groups, so the empty results come from the changed mapping
  // and not from the entries.
  EXPECT_TRUE(svc_->ParseGroupEntries(ctx_, *entries_, Mapping("member"))->size() == 2);
  EXPECT_TRUE(svc_->ParseGroupEntries(ctx_, *entries_, mapping)->empty());
}

// The attribute name objectClass is matched in any case but as a whole word, while the class value
// is matched with its case after surrounding quotes are removed.
TEST(ObjectClassTest, QuoteAndCaseRules) {
  auto mapping = Mapping("member");
  auto entry = [](std::string attr, V classes) {
    model::LDAPEntry e;
    e.DN = "ou=top";
    e.Attributes = {{std::move(attr), classes, classes},
                    {"Mail", {"upper@ex"}, {"upper@ex"}},
                    {"entryUUID", {"u"}, {"u"}}};
    return e;
  };
  struct Case {
    std::string attr;
    V classes;
    bool user, ou;
  };
  // Quotes need not balance, and a match on any value is enough: in the third case "top" does not
  // match but the second value does.
  const Case cases[] = {
      {"objectClass", {"inetOrgPerson"}, true, false},
      {"objectClass", {"\"inetOrgPerson\""}, true, false},
      {"OBJECTCLASS", {"top", "\"\"inetOrgPerson\""}, true, false},
      {"objectClass", {"inetorgperson"}, false, false},
      {"objectClasses", {"inetOrgPerson"}, false, false},
      {"objectclass", {"organizationalUnit"}, false, true},
  };
  for (const auto& c : cases) {
    auto e = entry(c.attr, c.classes);
    EXPECT_EQ(objectIsUser(e, mapping), c.user) << c.attr << " " << c.classes.back();
    EXPECT_EQ(objectIsOu(e, mapping), c.ou) << c.attr << " " << c.classes.back();
  }
  // "mail" is not read from an attribute spelled "Mail": the required e-mail is missing.
  auto svc = NewImportEntryService(nullptr, std::make_shared<CaptureLogger>("x"));
  auto user =
      svc->ParseUserEntry(Context::Background(), entry("objectClass", {"inetOrgPerson"}), &mapping);
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().Text(), "attribute mail not found");
  // A single-component DN is never a unit.
  model::LDAPEntries one{{entry("objectClass", {"organizationalUnit"})}};
  EXPECT_TRUE(svc->ParseOuEntries(Context::Background(), one, mapping)->empty());
  // Only the DN changes here. The entry has no ou attribute, so the name "Sales" can only come
  // from the first component of the DN.
  one.Items[0].DN = "ou=Sales,dc=ex,dc=com";
  auto ous = svc->ParseOuEntries(Context::Background(), one, mapping);
  ASSERT_EQ(ous->size(), 1u);
  EXPECT_EQ(ous->front().Name, "Sales");
  EXPECT_EQ(ous->front().OuID, "u");
}

// A user's DN is matched with member values as exact text, so "UID=a" does not match "uid=a". A
// group that lists the user twice appears twice in GroupDNs, since repeats are not removed.
TEST(MembershipTest, ExactTextAndRepeats) {
  auto mapping = Mapping("member");
  model::LDAPEntry user{"uid=a,dc=ex",
                        {{"objectClass", {"inetOrgPerson"}, {}},
                         {"mail", {"a@ex.com"}, {}},
                         {"entryUUID", {"1"}, {}}}};
  // These groups carry neither an object class nor an id. Membership needs only their DN and
  // member values.
  model::LDAPEntry twice{"cn=twice,dc=ex", {{"member", {"uid=a,dc=ex", "uid=a,dc=ex"}, {}}}};
  model::LDAPEntry other_case{"cn=case,dc=ex", {{"member", {"UID=a,dc=ex"}, {}}}};
  model::ImportEntriesReq req;
  req.Users.Items = {user};
  req.Groups.Items = {twice, other_case};
  req.AttributeMapping = mapping;
  auto svc = NewImportEntryService(nullptr, std::make_shared<CaptureLogger>("x"));
  auto users = svc->ParseUserEntries(Context::Background(), req);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ(users->front().GroupDNs, (V{"cn=twice,dc=ex", "cn=twice,dc=ex"}));
}

}  // namespace
}  // namespace tavix::directory
