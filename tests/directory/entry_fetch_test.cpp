// The entry fetch against a real slapd (nested units, groups with a nested
// group, a second base), the units on PostgreSQL, every search recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "app/local_configs_provider.h"
#include "data/dao/ad_ou_dao.h"
#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "directory/directory_service.h"
#include "directory/kind_defaults.h"
#include "directory/member_lookup.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"
#include "support/build_paths.h"
#include "support/engine_stack.h"
#include "support/ldap_responder.h"
#include "support/ldap_seed.h"
#include "support/recording_dialer.h"
#include "support/slapd_harness.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using tavix::testing::LdapResponder;
using tavix::testing::RecordingDialer;
using tavix::testing::ResponderScript;
using tavix::testing::SeedGroupDn;
using tavix::testing::SeedUserDn;
using tavix::testing::SlapdServer;
using V = std::vector<std::string>;

// The expected answers below are worked out from these counts. User i belongs to group i %
// kGroups, so each of the 4 groups holds 6 of the 24 users, and group-00 gets user 1 on top.
// Changing a count also changes numbers written out in the case table, such as the 13 look-ups.
constexpr int kUsers = 24;
constexpr int kGroups = 4;
constexpr int kSecondUsers = 3;
const std::string kBase = SlapdServer::kBase;
const std::string kPeople = tavix::testing::kSeedPeopleDn;
const std::string kEng = "ou=eng," + kPeople;
const std::string kStatic = std::string(TAVIX_SOURCE_DIR) + "/static";

// The seed, with user 1 (of group-01) also a member of group-00, so that
// connecting both groups names it twice.
tavix::testing::SlapdOptions Seed(int users, int groups) {
  // The seed comes as a pair of LDIF texts, and the edit below touches the first one.
  auto ldif = tavix::testing::MakeSeedLdif({users, groups, kSecondUsers});
  // The seed text has to contain this exact line: the position found is used unchecked. The new
  // member line goes right behind it and so lands inside the entry of group-00.
  const std::string head = "cn: group-00\n";
  ldif.first.insert(ldif.first.find(head) + head.size(), "member: " + SeedUserDn(1) + "\n");
  return {ldif.first, ldif.second};
}

// Takes its argument by value, so the caller's list keeps its order. Both sides of a comparison
// are sorted, which makes the order of the server's answers irrelevant.
V Sorted(V v) {
  std::sort(v.begin(), v.end());
  return v;
}
// Duplicates stay in the list, so a user answered twice fails the comparison with a list that
// names it once.
V DnsOf(const model::LDAPEntries& entries) {
  V out;
  for (const auto& e : entries.Items) out.push_back(e.DN);
  return Sorted(out);
}
// Builds the expected DNs from the seed numbers 0 to 23. The result is in string order, the same
// order DnsOf gives, so the two can be compared directly.
V UsersWhere(const std::function<bool(int)>& pred) {
  V out;
  for (int i = 0; i < kUsers; ++i) {
    if (pred(i)) out.push_back(SeedUserDn(i));
  }
  return Sorted(out);
}

// Fixture that runs a directory service against a slapd shared by the suite, with its units in a
// database also shared by the suite. SetUp builds the service anew for each test around a
// recording dialer. UseServer then points it at a server with a chosen mapping, a test calls
// FetchEntries, and Searches tells which LDAP operations that took. Ids supplies the directory ids
// that the mapping's connect lists expect in place of DNs. A test that kills its server starts one
// of its own, because the shared one has to last for the tests after it.
class EntryFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new SlapdServer(Seed(kUsers, kGroups));
    db_name_ = new std::string(tavix::testing::CreateTestDatabase("fetch"));
  }
  static void TearDownTestSuite() {
    delete slapd_;
    delete db_name_;
  }

  // The order follows the dependencies: properties before the database, the database before the
  // configs and the unit store, and all of them before the service.
  void SetUp() override {
    props_ = db::testing::TestProps(*db_name_);
    props_->Set("db.encrypted", "false");
    props_->Set("path.static", kStatic);
    auto s = db::NewDatabaseService(logger_, props_, vault_);
    ASSERT_TRUE(s) << s.error().Text();
    db_ = std::move(*s);
    auto c = app::ProvideLocalConfigs(logger_, db::ProvideOrmDB(*db_), *props_, *vault_);
    ASSERT_TRUE(c) << c.error().Text();
    cfg_ = *c;
    ous_ = dao::NewAdOuDao(db_, logger_);
    // The database outlives a single test, so units saved by an earlier one have to go first.
    ASSERT_TRUE(ous_->DeleteAll(ctx_));
    // Set for each test, since DeactivatedDirectoryIsNotRead switches it off and leaves it off.
    ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, true));
    dialer_ = std::make_shared<RecordingDialer>(NewDialer(logger_));
    entries_ = NewImportEntryService(nullptr, logger_);
    svc_ = tavix::testing::NewBareDirectory(cfg_, logger_, dialer_, entries_, ous_, kStatic);
    // Comes last because it needs both the configs and the service. It stores settings and a
    // mapping but runs no fetch, so a test starts with no search recorded.
    UseServer(slapd_->host(), slapd_->port());
  }

  // Stores the connection settings and, from the kind's defaults, the mapping
  // in use; `edit` changes the mapping first.
  void UseServer(const std::string& host, int port, V extra_bases = {},
                 const std::function<void(model::LdapIntegrationConfig&)>& edit = {}) {
    // Connections to the server used before must not serve the next fetch, which may be meant for
    // another host and port.
    svc_->closeConns();
    auto b = tavix::testing::SlapdBase(host, port, kBase, /*type=*/"");
    b.ExternalBaseDNs = std::move(extra_bases);
    ASSERT_TRUE(tavix::testing::StoreDirectory(*cfg_, b));
    // The mapping is derived afresh on each call, so an edit made for one case does not leak into
    // the next.
    auto m = DefaultAttrMapping(b, kStatic, *logger_);
    if (edit) edit(m);
    // The edited mapping is handed straight to the service; what StoreDirectory wrote above holds
    // none of the edits.
    tavix::testing::UseCached(*svc_, std::move(m));
  }

  // Directory ids by DN of every seeded user and group.
  std::map<std::string, std::string> Ids() {
    model::FetchEntriesReq all;
    // Reads past the connect lists, so the result does not depend on what is connected at the
    // moment.
    all.SkipFiltering = true;
    auto r = svc_->FetchEntries(ctx_, all);
    EXPECT_TRUE(r) << r.error().Text();
    std::map<std::string, std::string> out;
    if (!r) return out;
    model::ImportEntriesReq parse;
    parse.Users = r->Users;
    // Parsed with the mapping the fetch itself answered, so the ids are read from the attributes
    // that mapping names.
    parse.AttributeMapping = r->AttributeMapping;
    auto users = entries_->ParseUserEntries(ctx_, parse);
    auto groups = entries_->ParseGroupEntries(ctx_, r->Groups, r->AttributeMapping);
    EXPECT_TRUE(users && groups);
    // A failed parse has been reported above and counts as an empty list here, so the caller gets
    // a smaller map and no crash.
    for (const auto& u : users.value_or(std::vector<model::LdapUser>{})) {
      out[u.DN] = u.UniqueIdentifier;
    }
    for (const auto& g : groups.value_or(std::vector<model::LdapGroup>{})) out[g.DN] = g.ID;
    // Forgets the searches made here, so a test that records afterwards sees its own alone.
    dialer_->ClearSearches();
    return out;
  }

  // The searches so far as "<op> <base>", look-ups of single members counted.
  std::pair<V, int> Searches() {
    V out;
    int gets = 0;
    for (const auto& s : dialer_->Searches()) {
      // Look-ups of members can be in flight side by side, so their order is not fixed and their
      // number is compared instead. The other searches keep their order.
      if (s.op == "Get") {
        ++gets;
      } else {
        out.push_back(s.op + " " + s.base);
      }
    }
    return {out, gets};
  }

  // Raw pointers, created and deleted by the suite's set-up and tear-down, so that the server
  // starts once and not for each test.
  static SlapdServer* slapd_;
  static std::string* db_name_;
  std::shared_ptr<props::AppPropsImpl> props_;
  // Keeps what is logged, so that a test can look for a message, as
  // FailedUnitSearchFailsOnlyAUnitFetch does.
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>("Default");
  std::shared_ptr<db::testing::FixedVault> vault_ = std::make_shared<db::testing::FixedVault>();
  std::shared_ptr<db::DatabaseService> db_;
  std::shared_ptr<cfgs::LocalConfigs> cfg_;
  std::shared_ptr<dao::AdOuDao> ous_;
  std::shared_ptr<RecordingDialer> dialer_;
  std::shared_ptr<DirectoryEntryService> entries_;
  // Declared after the parts it is built from and therefore destroyed before them.
  std::unique_ptr<DirectoryService> svc_;
  Context ctx_ = Context::Background();
};
SlapdServer* EntryFetchTest::slapd_ = nullptr;
std::string* EntryFetchTest::db_name_ = nullptr;

// Runs each scope through the fetch and checks both the answer and the searches it took, so a
// fetch that finds the right users by reading too much fails as well.
TEST_F(EntryFetchTest, ScopeModesDecideTheSearches) {
  const auto ids = Ids();
  // 24 users and 4 groups make 28 different DNs. The three users of the second base are not among
  // them, as no extra base is set yet.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kUsers + kGroups));
  // Stored units: people and eng available, backend gone from the directory
  // but still connected (status 2).
  model::AdOu people{.DN = kPeople, .OuID = "people"};
  model::AdOu eng{.DN = kEng, .OuID = "eng"};
  model::AdOu backend{.DN = "ou=backend," + kEng, .OuID = "backend"};
  // Saving gives the units their unique ids, which the connect list needs; they are picked up by
  // unit name below.
  auto saved = ous_->SaveOnly(ctx_, {people, eng, backend});
  ASSERT_TRUE(saved) << saved.error().Text();
  std::map<std::string, std::string> unit_id;
  for (const auto& ou : *saved) unit_id[ou.OuID] = ou.UniqueID;
  // The third list takes the ids of units to mark as not found, which brings backend to status 2
  // while its row stays.
  ASSERT_TRUE(ous_->SaveOus(ctx_, {people, eng}, {}, {unit_id["backend"]}));

  struct Case {
    const char* name;
    std::function<void(model::FetchEntriesReq&)> req;
    // Names are resolved through unit_id.at, so a name that was not saved above throws.
    V units;                 // connected unit names
    V groups;                // connected group DNs; "gone" names no group
    std::vector<int> users;  // connected seed users
    // Goes to ConnectAllOus.
    bool all_units = false;
    // Empty keeps the default attribute of the mapping.
    std::string member_attr;  // the mapping's member attribute when set
    V extra_bases;
    // What the fetch searched and answered.
    V searches;
    int gets = 0;
    // Has to be in sorted order, since it is compared with the output of DnsOf.
    V users_out;
    size_t groups_out = 0;
    // Empty means the filter is not checked.
    std::string user_filter;  // of the last search, when set
  };
  const std::string g0 = SeedGroupDn(0), g1 = SeedGroupDn(1), g2 = SeedGroupDn(2);
  // The unit search, which opens the fetch in each of the cases, even when nothing is connected.
  const std::string list_units = "List " + kBase;
  // Group and user searches from the root look the same here. Where it stands twice in a row, one
  // reads the groups and the other the users.
  const std::string paged_base = "ListByPaging " + kBase;
  auto none = [](auto&) {};
  // The values are positional, in the order of the fields, and those left off at the end keep
  // their defaults. For the two connected groups, i % 4 <= 1 holds for 12 of the 24 users; user 1
  // is a member of both groups but appears once in the answer. Where units and users are both
  // connected, the answer is their overlap: users 1 and 0 are connected, but just user 1 lies
  // below eng.
  const std::vector<Case> cases = {
      {"units only, with everything connected",
       [](auto& r) { r.OnlyOu = true; },
       {"people"},
       {g0},
       {0},
       false,
       "",
       {},
       {list_units}},
      {"nothing connected", none, {}, {}, {}, false, "", {}, {list_units}},
      {"groups only, nothing connected",
       [](auto& r) { r.OnlyGroup = true; },
       {},
       {},
       {},
       false,
       "",
       {},
       {list_units}},
      {"only connected users",
       none,
       {},
       {},
       {0, 5},
       false,
       "",
       {},
       {list_units, paged_base},
       0,
       V{SeedUserDn(0), SeedUserDn(5)}},
      {"units narrowed to connected users",
       none,
       {"eng"},
       {},
       {1, 0},
       false,
       "",
       {},
       {list_units, "ListByPaging " + kEng, "ListByPaging " + kEng},
       0,
       V{SeedUserDn(1)}},
      {"units at status 2 are not searched",
       none,
       {"backend"},
       {},
       {},
       false,
       "",
       {},
       {list_units}},
      {"connected groups: their members once, a nested group skipped",
       none,
       {},
       {g0, g1},
       {},
       false,
       "",
       {},
       {list_units, paged_base, "List " + g0, "List " + g1},
       13,
       UsersWhere([](int i) { return i % kGroups <= 1; }),
       2},
      {"skip filtering reads everything",
       [](auto& r) { r.SkipFiltering = true; },
       {"eng"},
       {g0},
       {0},
       false,
       "",
       {},
       {list_units, paged_base, paged_base},
       0,
       UsersWhere([](int) { return true; }),
       kGroups},
      {"by rule, memberOf without groups matches no user",
       [](auto& r) { r.ImportByRule = true; },
       {},
       {},
       {},
       true,
       "memberOf",
       {},
       {list_units, paged_base, paged_base},
       0,
       {},
       kGroups,
       "(&(objectClass=inetOrgPerson)(|))"},
      {"by rule, member reads every user",
       [](auto& r) { r.ImportByRule = true; },
       {},
       {},
       {},
       true,
       "",
       {},
       {list_units, paged_base, paged_base},
       0,
       UsersWhere([](int) { return true; }),
       kGroups,
       "(&(objectClass=inetOrgPerson))"},
      {"by rule, memberOf of a connected group",
       [](auto& r) { r.ImportByRule = true; },
       {},
       {g2},
       {},
       false,
       "memberOf",
       {},
       {list_units, paged_base, paged_base},
       0,
       UsersWhere([](int i) { return i % kGroups == 2; }),
       1,
       "(&(objectClass=inetOrgPerson)(memberOf=" + g2 + "))"},
      {"an extra base re-roots the unit",
       none,
       {"people"},
       {},
       {},
       false,
       "",
       {SlapdServer::kSecondBase},
       {list_units, "ListByPaging " + kPeople,
        "ListByPaging ou=people," + std::string(SlapdServer::kSecondBase)},
       0,
       Sorted({tavix::testing::SeedSecondUserDn(0), tavix::testing::SeedSecondUserDn(1),
               tavix::testing::SeedSecondUserDn(2)})},
      {"every connected group gone: no user search",
       none,
       {},
       {"gone"},
       {},
       false,
       "",
       {},
       {list_units, paged_base}},
  };
  // The second round wraps the stored filters in parentheses and expects the very same searches.
  // "(objectClass=inetOrgPerson)" must still lead to "(&(objectClass=inetOrgPerson))", without a
  // doubled pair.
  for (bool parenthesised : {false, true}) {
    for (const auto& c : cases) {
      const std::string name =
          std::string(c.name) + (parenthesised ? " (stored filters in parentheses)" : "");
      UseServer(slapd_->host(), slapd_->port(), c.extra_bases, [&](auto& m) {
        if (parenthesised) {
          m.UserObjectFilter = "(" + m.UserObjectFilter + ")";
          m.GroupObjectFilter = "(" + m.GroupObjectFilter + ")";
        }
        if (!c.member_attr.empty()) {
          m.MemberAttr = c.member_attr;
          // The association has to follow the attribute: it decides whether membership is read
          // from the user's entry or from the group's, and with it the filter of the user search.
          m.UserGroupAssociation = model::AssociationOfMemberAttr(c.member_attr);
        }
        m.ConnectAllOus = c.all_units;
        V units, groups, users;
        for (const auto& u : c.units) units.push_back(unit_id.at(u));
        // "gone" is not a known DN and passes through as it is, giving an id that matches no group
        // of the directory.
        for (const auto& g : c.groups) groups.push_back(ids.contains(g) ? ids.at(g) : g);
        for (int i : c.users) users.push_back(ids.at(SeedUserDn(i)));
        m.ConnectOuIds = units;
        m.ConnectGroupIds = groups;
        m.ConnectUserIds = users;
      });
      // Cleared right before the fetch, so the recorded list holds nothing but its searches.
      dialer_->ClearSearches();
      model::FetchEntriesReq req;
      c.req(req);
      auto r = svc_->FetchEntries(ctx_, req);
      ASSERT_TRUE(r) << name << ": " << r.error().Text();
      auto [searches, gets] = Searches();
      // Compared unsorted, so the order of the searches is part of what is checked.
      EXPECT_EQ(searches, c.searches) << name;
      EXPECT_EQ(gets, c.gets) << name;
      EXPECT_EQ(DnsOf(r->Users), c.users_out) << name;
      EXPECT_EQ(r->Groups.size(), c.groups_out) << name;
      EXPECT_EQ(r->OtherEntries.size(), 4u) << name;  // people, eng, backend, groups
      if (!c.user_filter.empty()) {
        // In the cases that set a filter, the user search is the last one to run.
        EXPECT_EQ(dialer_->Searches().back().filter, c.user_filter) << name;
      }

      // Handed over a page at a time, the same users arrive, with the
      // groups, and the answer holds none of them.
      model::LDAPEntries handed;
      // The same request runs a second time, now with a callback, so the scope is identical and
      // only the way of delivery differs.
      req.OnUserPage = [&](model::LDAPEntries& page, const model::LDAPEntries& groups) {
        EXPECT_EQ(groups.size(), c.groups_out) << name;
        // The page is handed over by mutable reference, so its entries can be moved out instead of
        // copied.
        std::ranges::move(page.Items, std::back_inserter(handed.Items));
        return Ok();
      };
      auto paged = svc_->FetchEntries(ctx_, req);
      ASSERT_TRUE(paged) << name << ": " << paged.error().Text();
      EXPECT_TRUE(paged->Users.empty()) << name;
      // Also holds where no user is expected: the collected list must then be empty.
      EXPECT_EQ(DnsOf(handed), c.users_out) << name;
    }
  }
}

TEST_F(EntryFetchTest, ConnectedUnitsListedFromTheStore) {
  auto saved =
      ous_->SaveOnly(ctx_, {{.DN = kPeople, .OuID = "people"}, {.DN = kEng, .OuID = "eng"}});
  ASSERT_TRUE(saved);
  // Leaves the first unit available and marks the second, eng, as not found.
  ASSERT_TRUE(ous_->SaveOus(ctx_, {(*saved)[0]}, {}, {(*saved)[1].UniqueID}));
  // Asks for eng and for an id that no unit has. The unknown id is passed over without an error,
  // so one unit comes back.
  auto listed = svc_->ListAdConnectOus(ctx_, false, {(*saved)[1].UniqueID, "nope"});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].DN, kEng);
  EXPECT_EQ((*listed)[0].Status, model::AdOu::kStatusNotFound);  // whatever its status

  // Connecting every unit reads no store at all.
  auto storeless = NewDirectoryService({.configs = cfg_, .logger = logger_}, {kStatic});
  // With the flag set, the given id plays no part and the answer is an empty list, though that
  // unit exists.
  auto all = storeless->ListAdConnectOus(ctx_, true, {(*saved)[0].UniqueID});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(EntryFetchTest, FailedUnitSearchFailsOnlyAUnitFetch) {
  ResponderScript script;
  // Three entries for a search, hence the three groups and three users expected at the end.
  script.entries = 3;
  script.fail_search = 1;  // the unit search comes first
  script.fail_search_code = 51;
  {
    // Each of the two fetches gets a responder of its own, so that the failing first search is the
    // unit search both times.
    LdapResponder responder(script);
    UseServer(responder.host(), responder.port());
    model::FetchEntriesReq units;
    units.OnlyOu = true;
    auto r = svc_->FetchEntries(ctx_, units);
    ASSERT_FALSE(r);
    // When units are all that was asked for, there is nothing else to answer, so the server's
    // error reaches the caller.
    EXPECT_EQ(r.error().Text(), "LDAP Result Code 51 \"Busy\": ldap error");
  }
  LdapResponder responder(script);
  UseServer(responder.host(), responder.port());
  model::FetchEntriesReq everything;
  everything.SkipFiltering = true;
  auto r = svc_->FetchEntries(ctx_, everything);
  ASSERT_TRUE(r) << r.error().Text();
  // The same failure costs a full fetch its units alone: groups and users still arrive, and the
  // log message checked below is the trace it leaves.
  EXPECT_TRUE(r->OtherEntries.empty());
  EXPECT_EQ(r->Groups.size(), 3u);
  EXPECT_EQ(r->Users.size(), 3u);
  EXPECT_TRUE(logger_->Has("list other entries failed, LDAP Result Code 51"));
}

TEST_F(EntryFetchTest, LostNetworkEndsTheMemberLookups) {
  // Serially: the members before the lost one, in order.
  {
    // A server for this block alone, as it gets killed halfway through.
    SlapdServer server(Seed(6, 1));
    auto conn = dialer_->DialBind(server.host(), server.port(), false, SlapdServer::kAdminDn,
                                  SlapdServer::kAdminPassword);
    ASSERT_TRUE(conn) << conn.error().Text();
    // The hook runs before the third look-up, so users 0 and 1 have been answered when the server
    // goes away.
    dialer_->BeforeSearch("Get", 3, [&] { server.Kill(); });
    V members;
    for (int i = 0; i < 6; ++i) members.push_back(SeedUserDn(i));
    // The last argument keeps it to one look-up at a time, which makes it certain which members
    // were found before the loss.
    auto found =
        ListUsersByEntryDns(**conn, *logger_, members, "(objectClass=inetOrgPerson)", {"uid"}, 1);
    // The result carries an error and entries together: what was read before the loss is kept.
    ASSERT_TRUE(found.error.has_value());
    EXPECT_TRUE(errs::IsCode(found.error, "CODE_DIRECTORY_LDAP_RESPONSE_NETWORK_ERROR"));
    EXPECT_EQ(DnsOf(found.entries), Sorted({SeedUserDn(0), SeedUserDn(1)}));
    // Checked without sorting, to show that the entries follow the order of the member list.
    EXPECT_EQ(found.entries.Items[0].DN, SeedUserDn(0));
  }
  // Through the fetch, with look-ups in flight.
  SlapdServer server(Seed(6, 1));
  UseServer(server.host(), server.port());
  // Has to run while the server is still up: connecting the group below takes its id.
  const auto ids = Ids();
  UseServer(server.host(), server.port(), {},
            [&](auto& m) { m.ConnectGroupIds = V{ids.at(SeedGroupDn(0))}; });
  // Set after Ids and the second UseServer, so that the server dies during the fetch under test.
  dialer_->BeforeSearch("Get", 3, [&] { server.Kill(); });
  auto r = svc_->FetchEntries(ctx_, {});
  // Unlike the direct look-up above, the fetch hands out no partial answer: missing members would
  // look as if they had left the group.
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::IsCode(r.error(), "CODE_DIRECTORY_LDAP_RESPONSE_NETWORK_ERROR"));
  EXPECT_NE(r.error().Text().find("LDAP Network Error"), std::string::npos) << r.error().Text();
}

TEST_F(EntryFetchTest, DeactivatedDirectoryIsNotRead) {
  ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, false));
  auto r = svc_->FetchEntries(ctx_, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::IsCode(r.error(), "CODE_DIRECTORY_U_LDAP_DEACTIVATED"));
  // The refusal comes before any search reaches the server. The dialer is new for this test, so an
  // empty record proves it.
  EXPECT_TRUE(dialer_->Searches().empty());
}

}  // namespace
}  // namespace tavix::directory
