// The staging store on the real schema, with the identity and the AES column
// cipher: every query condition, paging, fragment search, the look-ups, the
// updates and deletes, a bulk update of 50,000 ids, failing statements, and
// concurrent inserts grouped into batches, and pages written together.
#include "data/dao/import_user_dao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "data/po/schema_env.h"

namespace tavix::dao {
namespace TAVIX_TEST_UNIT {

using db::CipherText;
using db::testing::Peek;
using define::ImportUserSource;
using po::ImportUser;
using Ids = std::vector<std::string>;

const Context kCtx = Context::Background();

// Filled by position in the tests, so the order of the fields matters. The optional texts tell a
// null column from an empty one: std::nullopt passes a CipherText with no value, "" passes one
// with an empty text.
struct Seed {
  std::string id;
  ImportUserSource source;
  std::optional<std::string> first, last, email;
  std::string third;
  int64_t status, match, action;
  std::string worker;
};

// Each case runs against its own schema database, once with the column cipher off and once with it
// on. The store under test is dao_; peek_ is a second connection to the same database that runs
// plain SQL, so what was written can be checked without going through the store's own reading
// code.
class ImportUsers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch is set before the database and the store are created. It is not part of the
    // fixture and would outlast the test, which is why TearDown puts it back to off.
    po::testing::UseEncryption(GetParam());
    db_ = po::testing::NewSchemaDb("iu");
    // Ownership leaves db_ here, so later code must use service_. Sharing it lets a test build a
    // second store with other options on the same database.
    service_ = std::shared_ptr<db::DatabaseService>(std::move(db_.service));
    dao_ = NewImportUserDao(service_);
    peek_ = std::make_unique<Peek>(db_.name);
  }
  void TearDown() override { po::testing::UseEncryption(false); }

  // Goes through the store's own Insert, so searchable and encrypted columns are filled as in real
  // use. The function returns void because ASSERT macros need that; a failed assertion ends only
  // this call, and the calling test carries on with the failure recorded.
  void Add(const Seed& s) {
    ImportUser u;
    u.UniqueID = s.id;
    u.Source = s.source;
    u.FirstName = CipherText{s.first};
    u.LastName = CipherText{s.last};
    u.Email = CipherText{s.email};
    u.ThirdPartyID = s.third;
    u.Status = s.status;
    u.MatchStatus = s.match;
    u.Action = s.action;
    u.MatchWorkerID = s.worker;
    auto st = dao_->Insert(u);
    ASSERT_TRUE(st) << st.error().Text();
    // Insert writes the generated key back into the record it was given; a zero would mean the row
    // was stored without its caller learning the id.
    ASSERT_GT(u.Id, 0);
  }

  // A small population: LDAP and AD users in every state, one deleted.
  void Population() {
    // The last four columns are status, match status, action and worker. The rows differ on
    // purpose: b has no last name and an upper-case address, c a non-ASCII first name, d no first
    // name, and a and e share third id t1 across two sources, so a look-up that forgets the source
    // is noticed.
    const Seed seeds[] = {
        {"a", ImportUserSource::kLdap, "Ann", "Lee", "ann.lee@example.com", "t1", 1, 1, 1, "w1"},
        {"b", ImportUserSource::kLdap, "Bob", std::nullopt, "BOB@example.com", "t2", 1, 2, 2, "w2"},
        {"c", ImportUserSource::kLdap, "Émile", "Zola", "ez@example.com", "t3", 2, 3, 5, "w1"},
        {"d", ImportUserSource::kLdap, std::nullopt, "Solo", "solo@corp.org", "t4", 3, 4, 3, ""},
        {"e", ImportUserSource::kAd, "Eve", "Ng", "eve@example.com", "t1", 1, 2, 3, "w2"},
        {"gone", ImportUserSource::kLdap, "Ann", "Gone", "gone@example.com", "t9", 1, 1, 1, "w1"},
    };
    for (const auto& s : seeds) Add(s);
    // BulkDelete marks the row through deleted_at and leaves it in the table. It matches a in
    // source, status, match status, action and worker, so a query that forgets to leave out
    // deleted rows returns one id too many.
    ASSERT_TRUE(dao_->BulkDelete(kCtx, {"gone"}));
  }

  // Runs one query in three forms, GetByQuery, Count and GetIdsByQuery, and expects them to agree,
  // so a condition added to one form alone is caught. Ids are sorted because row order is not the
  // subject here. The query must not set Page: the count is compared with the number of rows
  // returned, which holds only for an unpaged query.
  Ids Find(const ImportUserQuery& q) {
    auto page = dao_->GetByQuery(q);
    EXPECT_TRUE(page) << page.error().Text();
    // The failure is already recorded above; returning early avoids reading rows from a result
    // that holds an error.
    if (!page) return {};
    Ids out;
    for (const auto& r : page->rows) out.push_back(r.UniqueID);
    std::sort(out.begin(), out.end());
    auto n = dao_->Count(q);
    EXPECT_TRUE(n && *n == static_cast<int64_t>(out.size()));
    auto ids = dao_->GetIdsByQuery(q);
    EXPECT_TRUE(ids);
    if (ids) {
      std::sort(ids->begin(), ids->end());
      EXPECT_EQ(*ids, out);
    }
    return out;
  }

  po::testing::SchemaDb db_;
  std::shared_ptr<db::DatabaseService> service_;
  std::unique_ptr<ImportUserDao> dao_;
  std::unique_ptr<Peek> peek_;
};

TEST_P(ImportUsers, QueryConditions) {
  Population();
  // Starts from a default query and lets the lambda set a few fields, so whatever a case leaves
  // out stays no condition.
  auto q = [](auto&& fill) {
    ImportUserQuery x;
    fill(x);
    return x;
  };
  struct Case {
    std::string name;
    ImportUserQuery query;
    Ids want;
  };
  // Zero is treated differently by two fields: MatchStatus 0 adds no condition and returns the
  // five live rows, while Action 0 is compared and finds none. A key matches a fragment regardless
  // of case, in the e-mail or in first and last name joined by a space: "n l" finds "Ann Lee", and
  // "é" finds "Émile", so folding must go beyond ASCII.
  const Case cases[] = {
      {"all live", {}, {"a", "b", "c", "d", "e"}},
      {"ldap pending",
       q([](auto& x) {
         x.Source = ImportUserSource::kLdap;
         x.Status = 1;
       }),
       {"a", "b"}},
      {"any source pending", q([](auto& x) { x.Status = 1; }), {"a", "b", "e"}},
      {"statuses",
       q([](auto& x) {
         x.Statuses = {2, 3};
       }),
       {"c", "d"}},
      {"match 0 is no condition", q([](auto& x) { x.MatchStatus = 0; }), {"a", "b", "c", "d", "e"}},
      {"match 2", q([](auto& x) { x.MatchStatus = 2; }), {"b", "e"}},
      {"match statuses",
       q([](auto& x) {
         x.MatchStatuses = {1, 4};
       }),
       {"a", "d"}},
      {"worker", q([](auto& x) { x.MatchWorkerID = "w1"; }), {"a", "c"}},
      {"action 0 is a condition", q([](auto& x) { x.Action = 0; }), Ids{}},
      {"action 3", q([](auto& x) { x.Action = 3; }), {"d", "e"}},
      {"exclude actions",
       q([](auto& x) {
         // Drops a (action 1), d and e (action 3); b with 2 and c with 5 remain.
         x.ExcludeActions = {1, 3};
       }),
       {"b", "c"}},
      {"include actions",
       q([](auto& x) {
         x.IncludeActions = {2, 5};
       }),
       {"b", "c"}},
      {"include third", q([](auto& x) { x.IncludeThirdIDs = {"t1"}; }), {"a", "e"}},
      {"exclude third", q([](auto& x) { x.ExcludeThirdIDs = {"t1"}; }), {"b", "c", "d"}},
      {"include and exclude ids",
       q([](auto& x) {
         // An id in both lists is left out: the conditions are joined, so b passes the first and
         // fails the second.
         x.IncludeIDs = {"a", "b"};
         x.ExcludeIDs = {"b"};
       }),
       {"a"}},
      {"exclude ids", q([](auto& x) { x.ExcludeIDs = {"b"}; }), {"a", "c", "d", "e"}},
      {"deleted id", q([](auto& x) { x.IncludeIDs = {"gone"}; }), Ids{}},
      {"key of e-mail, other case",
       q([](auto& x) { x.Key = "EXAMPLE.COM"; }),
       {"a", "b", "c", "e"}},
      {"key of a name across first and last", q([](auto& x) { x.Key = "n l"; }), {"a"}},
      {"key non-ASCII", q([](auto& x) { x.Key = "é"; }), {"c"}},
      {"key without first name: e-mail only", q([](auto& x) { x.Key = "solo"; }), {"d"}},
      {"key matching nothing", q([](auto& x) { x.Key = "zzz"; }), Ids{}},
      {"empty key is no condition",
       q([](auto& x) {
         x.Key = "";
         x.Source = ImportUserSource::kAd;
       }),
       {"e"}},
      {"all together",
       q([](auto& x) {
         // The source leaves a, b, c and d; the statuses drop d, which has 3; the actions 1, 2 and
         // 5 keep the other three; each of them contains an "e"; the excluded id then removes b.
         x.Source = ImportUserSource::kLdap;
         x.Statuses = {1, 2};
         x.IncludeActions = {1, 2, 5};
         x.Key = "e";
         x.ExcludeIDs = {"b"};
       }),
       {"a", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.query), c.want) << c.name;
}

TEST_P(ImportUsers, PagingAndOrder) {
  for (int i = 1; i <= 25; ++i) {
    // Numbers are padded to two digits so that names follow insertion order. Even rows get match
    // status 1 and odd rows 3, which the admin ordering below relies on.
    Add({fmt::format("u{:02}", i), ImportUserSource::kLdap, "N", "", "", "", 1, i % 2 == 0 ? 1 : 3,
         1, ""});
  }
  struct Case {
    PageQuery page;
    size_t rows;
    std::string first;
    PageResult want;
  };
  // A page query is size then number; the result is number, size, total. With 25 rows and size 10
  // there are three pages: page 3 skips 20 of the newest-first rows and holds u05 to u01. Page 4
  // is past the end and is answered as page 3. Size -1 returns all rows, and size 0 returns none
  // but still reports the total of 25.
  const Case cases[] = {
      {{10, 3}, 5, "u05", {3, 10, 25}},  {{10, 4}, 5, "u05", {3, 10, 25}},
      {{10, 1}, 10, "u25", {1, 10, 25}}, {{-1, 1}, 25, "u25", {1, -1, 25}},
      {{0, 1}, 0, "", {1, 0, 25}},
  };
  for (const auto& c : cases) {
    ImportUserQuery q;
    q.Page = c.page;
    auto got = dao_->GetByQuery(q);
    ASSERT_TRUE(got) << got.error().Text();
    // Must stop the test on a mismatch, because front() on an empty list below would be undefined.
    ASSERT_EQ(got->rows.size(), c.rows) << c.page.PageSize << "/" << c.page.PageNum;
    if (c.rows > 0) EXPECT_EQ(got->rows.front().UniqueID, c.first);
    EXPECT_EQ(got->page, c.want);
  }
  auto all = dao_->GetByQuery({});
  ASSERT_TRUE(all);
  // Without a page request the result carries no paging data at all, rather than a zeroed one.
  EXPECT_FALSE(all->page);
  EXPECT_EQ(all->rows.front().UniqueID, "u25");  // newest first

  ImportUserQuery admin;
  admin.Order = ImportUserOrder::kAdminListing;
  auto listed = dao_->GetByQuery(admin);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->rows.front().UniqueID, "u24");  // match 1 first, newest first
  EXPECT_EQ(listed->rows.back().UniqueID, "u01");
}

TEST_P(ImportUsers, LookUps) {
  Population();
  auto byEmail = dao_->GetByEmail(ImportUserSource::kLdap, "BOB@example.com");
  // Two levels are checked: the outer value says the statement ran, the inner one that a row was
  // found.
  ASSERT_TRUE(byEmail && *byEmail);
  EXPECT_EQ((*byEmail)->UniqueID, "b");
  EXPECT_EQ((*byEmail)->FirstName.String(), "Bob");
  // Three near misses: the address in another case, the right address under the wrong source, and
  // a deleted row. Each must come back as success with no row, not as an error. The address is
  // compared exactly here, unlike the key search.
  for (auto [source, email] : std::vector<std::pair<ImportUserSource, std::string>>{
           {ImportUserSource::kLdap, "bob@example.com"},
           {ImportUserSource::kAd, "BOB@example.com"},
           {ImportUserSource::kLdap, "gone@example.com"}}) {
    auto none = dao_->GetByEmail(source, email);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << email;
  }
  auto third = dao_->GetByThirdID(ImportUserSource::kLdap, "t3");
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->UniqueID, "c");

  // Bound: applied, or pending with neither new nor merge.
  Add({"p5", ImportUserSource::kAd, "P", "", "", "", 1, 1, 5, "w5"});
  // Together with p5 these rows cover the rule one case at a time: pending with actions 5, 3, 1
  // and 2, then status 3 with action 5, then status 2 with action 1.
  Add({"p3", ImportUserSource::kAd, "P", "", "", "", 1, 1, 3, "w3"});
  Add({"p1", ImportUserSource::kAd, "P", "", "", "", 1, 1, 1, "w1"});
  Add({"p2", ImportUserSource::kAd, "P", "", "", "", 1, 1, 2, "w2"});
  Add({"i5", ImportUserSource::kAd, "P", "", "", "", 3, 1, 5, "w6"});
  Add({"ap", ImportUserSource::kAd, "P", "", "", "", 2, 1, 1, "w7"});
  struct Case {
    std::string worker;
    std::optional<std::string> want;
  };
  // The answer is the unique id of the bound row. For w2 both p2 and e are pending, but p2 has
  // action 2 and does not count, so e is returned. For w6 the status 3 rules the row out although
  // its action alone would qualify, and for w7 status 2 is enough whatever the action.
  for (const auto& c : std::vector<Case>{{"w5", "p5"},
                                         {"w3", "p3"},
                                         {"w1", std::nullopt},
                                         {"w2", "e"},  // e: pending, action 3
                                         {"w6", std::nullopt},
                                         {"w7", "ap"}}) {
    auto got = dao_->CheckUserIsBind(kCtx, ImportUserSource::kAd, c.worker);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.worker;
  }

  auto thirds = dao_->GetAllThirdIDs(kCtx, ImportUserSource::kLdap);
  ASSERT_TRUE(thirds);
  std::sort(thirds->begin(), thirds->end());
  // The deleted row's t9 must be missing, and so must anything from the other source.
  EXPECT_EQ(*thirds, (Ids{"t1", "t2", "t3", "t4"}));
  auto ids = dao_->GetAllIDs(kCtx, ImportUserSource::kLdap);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 4u);
  auto keys = dao_->GetAllBySource(ImportUserSource::kAd);
  ASSERT_TRUE(keys);
  // The seeded e plus the six rows added above.
  ASSERT_EQ(keys->size(), 7u);
  // The order of the list is not assumed. The six added rows have an empty third id, so t1 can
  // only be e here.
  auto eve =
      std::find_if(keys->begin(), keys->end(), [](auto& k) { return k.ThirdPartUid == "t1"; });
  ASSERT_NE(eve, keys->end());
  EXPECT_EQ(eve->Email.String(), "eve@example.com");
  EXPECT_EQ(eve->Status, 1);
  EXPECT_EQ(eve->MatchStatus, 2);
}

// The steps build on one another: each expected value depends on the states left by the earlier
// calls, so a step cannot be moved or removed without tracing those that follow.
TEST_P(ImportUsers, UpdatesAndDeletes) {
  Population();
  // Update refreshes the searchable columns and writes zeros; updated_at stays.
  auto row = dao_->GetByThirdID(ImportUserSource::kLdap, "t1");
  ASSERT_TRUE(row && *row);
  // The whole record is copied and sent back, since Update writes the fields as given, including
  // empty and zero ones.
  ImportUser u = **row;
  std::string updated_before = peek_->One("SELECT updated_at FROM import_user WHERE unique_id='a'");
  u.FirstName = CipherText{"Zed"};
  u.MatchWorkerID = "";
  u.Action = 0;
  ASSERT_TRUE(dao_->Update(u));
  ImportUserQuery byOld;
  byOld.Key = "ann l";
  // The row was "Ann Lee" and is now "Zed Lee". If only the name column were written, the old
  // fragment would still find it and the new one would not.
  EXPECT_EQ(Find(byOld), Ids{});
  ImportUserQuery byNew;
  byNew.Key = "zed l";
  EXPECT_EQ(Find(byNew), Ids{"a"});
  // The separator keeps an empty worker visible: the expected text is nothing, the bar, then
  // action 0.
  EXPECT_EQ(peek_->One("SELECT match_worker_id || '|' || action FROM import_user WHERE "
                       "unique_id='a'"),
            "|0");
  EXPECT_EQ(peek_->One("SELECT updated_at FROM import_user WHERE unique_id='a'"), updated_before);

  // BindWorker and UpdateActionByIDs write a partial record and updated_at.
  ASSERT_TRUE(dao_->BindWorker(kCtx, "a", "w9"));
  EXPECT_EQ(peek_->One("SELECT match_worker_id || ' ' || (updated_at > created_at)::text FROM "
                       "import_user WHERE unique_id='a'"),
            "w9 true");
  ASSERT_TRUE(dao_->UpdateStatus(kCtx, "b", 3));
  // A row that already has the value must not turn the call into a failure. The statuses in the
  // check below show that the other columns are left alone.
  ASSERT_TRUE(dao_->UpdateActionByIDs(kCtx, {"a", "b"}, 2));  // b has action 2 already
  EXPECT_EQ(peek_->Column("SELECT unique_id || ':' || status || ':' || action FROM import_user "
                          "WHERE unique_id IN ('a','b') ORDER BY unique_id"),
            (Ids{"a:1:2", "b:3:2"}));

  ASSERT_TRUE(dao_->UpdateMatchStatusByIDs(kCtx, {"a", "c"}, 4));
  // Naming a deleted row is no error; it is passed over while a moves from 1 to 2. Row c keeps
  // status 2 from its seed, so only its match status changes in this group.
  ASSERT_TRUE(dao_->UpdateStatusByIDs(kCtx, {"a", "gone"}, 2));
  ASSERT_TRUE(dao_->UpdateStatus(kCtx, "gone", 3));  // deleted: unchanged
  EXPECT_EQ(peek_->Column("SELECT unique_id || ':' || status || ':' || match_status FROM "
                          "import_user WHERE unique_id IN ('a','c','gone') ORDER BY unique_id"),
            (Ids{"a:2:4", "c:2:4", "gone:1:1"}));
  // The arguments are status, then match status: c goes from 2:4 to 1:3. The empty list in the
  // next call must change nothing, which the same check would reveal.
  ASSERT_TRUE(dao_->UpdateStatusAndMatchByIDs(kCtx, {"c", "gone"}, 1, 3));
  ASSERT_TRUE(dao_->UpdateStatusAndMatchByIDs(kCtx, {}, 2, 3));
  EXPECT_EQ(peek_->Column("SELECT unique_id || ':' || status || ':' || match_status FROM "
                          "import_user WHERE unique_id IN ('a','c','gone') ORDER BY unique_id"),
            (Ids{"a:2:4", "c:1:3", "gone:1:1"}));
  // Puts c back to applied. The deletes below spare applied rows, and c would otherwise go with
  // third id t3.
  ASSERT_TRUE(dao_->UpdateStatus(kCtx, "c", 2));

  // The source-limited form leaves another source's row alone.
  ASSERT_TRUE(dao_->UpdateSourceStatusByIDs(kCtx, ImportUserSource::kLdap, {"b", "e"}, 3));
  EXPECT_EQ(peek_->Column("SELECT unique_id || ':' || status FROM import_user WHERE unique_id "
                          "IN ('b','e') ORDER BY unique_id"),
            (Ids{"b:3", "e:1"}));
  ASSERT_TRUE(dao_->UpdateSourceStatusByIDs(kCtx, ImportUserSource::kLdap, {}, 2));

  // Not-confirmed deletes keep applied rows and those to be deactivated.
  ASSERT_TRUE(dao_->DeleteUmConfirmByIDs(kCtx, {"a", "b", "d"}));  // a applied, d action 3
  // Only b went: it had status 3 and action 2.
  EXPECT_EQ(Find({}), (Ids{"a", "c", "d", "e"}));
  ASSERT_TRUE(dao_->DeleteUmConfirmByThirdIDs(kCtx, {"t3", "t1", "t4"}));  // c applied
  // The third-id form spares applied rows but not those with action 3, so d (t4) goes now. It also
  // takes no source: t1 names both a and e, a stays because it is applied, and e is deleted.
  EXPECT_EQ(Find({}), (Ids{"a", "c"}));
  // Turns the remaining a and c back to pending, so that the delete by source has no applied row
  // left to keep.
  ASSERT_TRUE(dao_->UpdateStatusBySource(kCtx, ImportUserSource::kLdap, 1));
  ASSERT_TRUE(dao_->DeleteUmConfirm(kCtx, ImportUserSource::kLdap));
  EXPECT_EQ(Find({}), Ids{});

  // Empty lists match nothing and succeed.
  ASSERT_TRUE(dao_->BulkDelete(kCtx, {}));
  ASSERT_TRUE(dao_->UpdateStatusByIDs(kCtx, {}, 2));
  ASSERT_TRUE(dao_->DeleteUmConfirmByIDs(kCtx, {}));
  // An applied row, which the not-confirmed deletes would spare; DeleteAll must remove it too. The
  // LDAP rows are already gone, so the live count of the whole table drops to zero.
  Add({"z", ImportUserSource::kAd, "Z", "", "", "", 2, 1, 1, ""});
  ASSERT_TRUE(dao_->DeleteAll(kCtx, ImportUserSource::kAd));
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_user WHERE deleted_at IS NULL"), "0");
}

TEST_P(ImportUsers, ManyRowBindingAndBoundCheck) {
  Population();
  // Bindings of 450 rows in statements of 200: a refused worker fails its row alone.
  peek_->Run(
      "INSERT INTO import_user (unique_id, source, status, action) "
      "SELECT 'm' || g, 4, 1, 1 FROM generate_series(1, 450) g");
  // Gives the database a reason to refuse one particular value, so a failure can be placed on a
  // chosen row.
  peek_->Run("ALTER TABLE import_user ADD CONSTRAINT no_bad CHECK (match_worker_id <> 'bad')");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 1; i <= 450; ++i) {
    // Row 300 falls in the second statement, rows 201 to 400, so the other 199 rows of that
    // statement have to be bound despite its failure.
    pairs.emplace_back(fmt::format("m{}", i), i == 300 ? "bad" : fmt::format("p{}", i));
  }
  // An id without a row is reported as success, like the updates by id elsewhere.
  pairs.emplace_back("no-such-row", "p0");
  auto out = dao_->BindWorkers(kCtx, pairs);
  ASSERT_EQ(out.size(), pairs.size());
  // Results keep the order of the pairs; index 299 is m300.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].has_value(), i != 299) << i;
  // Cutting the leading letter off the id ties each row to its own worker, m7 to p7, so values
  // swapped between rows would lower the count. The refused row makes it 449, not 450.
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_user WHERE match_worker_id = 'p' || "
                       "substr(unique_id, 2) AND updated_at > created_at"),
            "449");
  EXPECT_EQ(peek_->One("SELECT match_worker_id FROM import_user WHERE unique_id = 'm300'"), "");

  // Applied, or pending beyond new and merge; the first row per worker;
  // another source and deleted rows do not count.
  auto bound = dao_->CheckUsersAreBound(kCtx, ImportUserSource::kLdap, {"w1", "w2", "w9", ""});
  ASSERT_TRUE(bound) << bound.error().Text();
  // For w1 the pending row a has action 1 and does not count, but the applied c does. For w2, b is
  // pending with action 2 and e belongs to the other source. Workers without a bound row are
  // absent from the map, not present with an empty value.
  EXPECT_EQ(*bound, (std::map<std::string, std::string>{{"w1", "c"}}));
  // Now a and c both qualify for w1, and the one inserted first wins.
  ASSERT_TRUE(dao_->UpdateActionByIDs(kCtx, {"a"}, 5));  // pending update of w1, older than c
  bound = dao_->CheckUsersAreBound(kCtx, ImportUserSource::kLdap, {"w1", "w2"});
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, (std::map<std::string, std::string>{{"w1", "a"}}));
  // The single look-up must give the same answer as the one for many workers, including for those
  // with no bound row.
  for (const std::string w : {"w1", "w2", "w9"}) {
    auto one = dao_->CheckUserIsBind(kCtx, ImportUserSource::kLdap, w);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->value_or(""), bound->contains(w) ? bound->at(w) : "") << w;
  }
  bound = dao_->CheckUsersAreBound(kCtx, ImportUserSource::kAd, {"w2"});
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, (std::map<std::string, std::string>{{"w2", "e"}}));
  EXPECT_TRUE(dao_->CheckUsersAreBound(kCtx, ImportUserSource::kLdap, {})->empty());
}

TEST_P(ImportUsers, BulkUpdateOfFiftyThousandIds) {
  // One row more than the ids listed below: u50001 has to keep its status and survive the delete,
  // which proves that both statements stay within the list.
  peek_->Run(
      "INSERT INTO import_user (unique_id, source, status) "
      "SELECT 'u' || g, 4, 1 FROM generate_series(1, 50001) g");
  Ids ids;
  for (int i = 1; i <= 50000; ++i) ids.push_back("u" + std::to_string(i));
  auto st = dao_->UpdateStatusByIDs(kCtx, ids, 2);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_user WHERE status = 2"), "50000");
  ASSERT_TRUE(dao_->BulkDelete(kCtx, ids));
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_user WHERE deleted_at IS NULL"), "1");
}

TEST_P(ImportUsers, AFailingStatementIsAnErrorNotAMissingRow) {
  Population();
  peek_->Run("ALTER TABLE import_user RENAME TO import_user_away");
  // Only the outer value is tested: false means an error. A missing row would give a true outer
  // value with an empty one inside, and a caller confusing the two could take a failed look-up for
  // a new user.
  EXPECT_FALSE(dao_->GetByEmail(ImportUserSource::kLdap, "BOB@example.com"));
  EXPECT_FALSE(dao_->GetByThirdID(ImportUserSource::kLdap, "t1"));
  EXPECT_FALSE(dao_->CheckUserIsBind(kCtx, ImportUserSource::kLdap, "w1"));
  EXPECT_FALSE(dao_->GetByQuery({}));
  peek_->Run("ALTER TABLE import_user_away RENAME TO import_user");
  // With the table back under its name, the same store must work again; the earlier errors may not
  // leave its connections unusable.
  EXPECT_TRUE(dao_->GetByEmail(ImportUserSource::kLdap, "BOB@example.com"));
}

TEST_P(ImportUsers, ConcurrentInsertsGetDistinctIds) {
  if (!GetParam()) GTEST_SKIP() << "runs once, with encryption on";
  constexpr int kThreads = 1000, kEach = 20;
  std::mutex mu;
  std::set<int64_t> ids;  // guarded by mu
  std::atomic<int> failures{0};
  {
    // The threads join when this block ends, so the counters and ids below are read after the last
    // insert.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ImportUser u;
          u.UniqueID = fmt::format("{}-{}", t, i);
          u.Source = ImportUserSource::kLdap;
          u.Email = CipherText{fmt::format("user{}.{}@example.com", t, i)};
          u.FirstName = CipherText{"Name"};
          if (!dao_->Insert(u) || u.Id <= 0) {
            ++failures;
            continue;
          }
          std::lock_guard lock(mu);
          ids.insert(u.Id);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // The set drops duplicates, so it reaches 20,000 only if no two callers were given the same id.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(peek_->One("SELECT count(DISTINCT id) FROM import_user"), "20000");
  auto one = dao_->GetByEmail(ImportUserSource::kLdap, "user999.19@example.com");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->UniqueID, "999-19");
  // The id stored with the row is one that a caller received, so the ids handed out are real keys.
  EXPECT_TRUE(ids.contains((*one)->Id));
}

TEST_P(ImportUsers, ABadRowInABatchFailsItsCallerAlone) {
  peek_->Run("ALTER TABLE import_user ADD CONSTRAINT no_bad CHECK (third_party_id <> 'bad')");
  std::mutex mu;
  std::vector<std::pair<size_t, bool>> batches;  // guarded by mu
  ImportUserDaoOptions o;
  // With a single writer, one blocked statement makes the other callers queue, and the queued rows
  // then leave as batches.
  o.max_writers = 1;
  o.on_batch = [&](size_t n, bool ok) {
    std::lock_guard lock(mu);
    batches.emplace_back(n, ok);
  };
  std::atomic<size_t> waiting{0};
  // Keeps only the latest queue length, which is what the wait below polls.
  o.on_queue = [&](size_t n) { waiting = n; };
  auto dao = NewImportUserDao(service_, o);

  // Hold the table so the first writer waits and the others queue behind it;
  // the bad row's caller comes once that writer is blocked, so it queues with
  // the others, and the table is let go once every other caller waits.
  Peek holder(db_.name);
  // The lock lasts as long as this transaction, so it needs a connection of its own; peek_ must
  // stay free for polling.
  holder.Run("BEGIN");
  // EXCLUSIVE mode conflicts with the lock an INSERT takes but still allows plain reads.
  holder.Run("LOCK TABLE import_user IN EXCLUSIVE MODE");
  constexpr int kCallers = 40;
  constexpr int kBad = 17;
  // Sized up front so that each caller writes its own element, and no lock is needed; the elements
  // are read after the threads have joined.
  std::vector<Status> results(kCallers, Ok());
  {
    std::vector<std::jthread> threads;
    auto call = [&](int i) {
      threads.emplace_back([&, i] {
        ImportUser u;
        u.UniqueID = fmt::format("r{}", i);
        u.ThirdPartyID = i == kBad ? "bad" : fmt::format("ok{}", i);
        results[i] = dao->Insert(u);
      });
    };
    for (int i = 0; i < kCallers; ++i) {
      if (i != kBad) call(i);
    }
    // Wait until the first writer's statement is blocked on the lock.
    while (peek_->One("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") ==
           "0") {
      std::this_thread::yield();
    }
    // The 39 callers started so far are one in the blocked statement and 38 in the queue. This one
    // brings the queue to 39, the number the next line waits for.
    call(kBad);
    while (waiting.load() < kCallers - 1) std::this_thread::yield();
    // Has to come before the block ends: the threads join there, and they cannot finish while the
    // table is held.
    holder.Run("COMMIT");
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i].has_value(), i != kBad) << i;
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_user"), std::to_string(kCallers - 1));
  std::lock_guard lock(mu);
  // Proves that the case was really met: some statement of several rows failed, so the callers
  // that shared it succeeded through a later write and not by luck of grouping.
  bool failed_batch =
      std::any_of(batches.begin(), batches.end(), [](auto& b) { return b.first > 1 && !b.second; });
  EXPECT_TRUE(failed_batch);
}

// With the table held, every writer's place fills with a statement of its
// own instead of one writer holding the others back, so their commits can
// overlap once the table is free.
TEST_P(ImportUsers, WritersOverlapUpToTheirLimit) {
  if (!GetParam()) GTEST_SKIP() << "runs once, with encryption on";
  ImportUserDaoOptions o;
  // Three statements must be blocked at the same moment before the wait below ends. If one writer
  // held the others back, the number of blocked sessions would stay at one and the table would not
  // be released.
  o.max_writers = 3;
  auto dao = NewImportUserDao(service_, o);
  Peek holder(db_.name);
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE import_user IN EXCLUSIVE MODE");
  // The wait compares with an exact number, so sessions of other databases on the same server must
  // not be counted.
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
      "AND datname = current_database()";
  constexpr int kCallers = 24;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        ImportUser u;
        u.UniqueID = fmt::format("w{}", i);
        if (!dao->Insert(u) || u.Id <= 0) ++failures;
      });
    }
    while (peek_->One(waiting) != "3") std::this_thread::yield();
    // Released before the threads join at the end of the block, as the inserts cannot finish
    // without it.
    holder.Run("COMMIT");
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(peek_->One("SELECT count(DISTINCT id) FROM import_user"), std::to_string(kCallers));
}

// The multi-row statements a store reports, each with whether it was written.
struct BatchLog {
  // The callback keeps a pointer to this log, so the log must outlive the store that uses the
  // options; the tests declare it first.
  ImportUserDaoOptions Options(size_t max_batch) {
    ImportUserDaoOptions o;
    o.max_batch = max_batch;
    o.on_batch = [this](size_t n, bool ok) {
      std::lock_guard lock(mu);
      batches.emplace_back(n, ok);
    };
    return o;
  }
  // Hands over the entries and empties the list in one locked step, so the next call shows only
  // what was written since.
  std::vector<std::pair<size_t, bool>> Take() {
    std::lock_guard lock(mu);
    return std::exchange(batches, {});
  }

  std::mutex mu;
  std::vector<std::pair<size_t, bool>> batches;  // guarded by mu
};

// A page is written together; a row the table refuses fails alone, and the
// others get their ids and times as Insert gives them.
TEST_P(ImportUsers, APageIsWrittenTogetherAndABadRowFailsAlone) {
  peek_->Run("ALTER TABLE import_user ADD CONSTRAINT no_bad CHECK (third_party_id <> 'bad')");
  BatchLog log;
  auto dao = NewImportUserDao(service_, log.Options(4));
  std::vector<ImportUser> page(10);
  for (size_t i = 0; i < page.size(); ++i) {
    page[i].UniqueID = fmt::format("p{}", i);
    page[i].Source = ImportUserSource::kLdap;
    page[i].Email = CipherText{fmt::format("p{}@example.com", i)};
    // With four rows a statement, row 5 lands in the second group, rows 4 to 7, and has neighbours
    // on both sides.
    page[i].ThirdPartyID = i == 5 ? "bad" : fmt::format("ok{}", i);
  }
  // The records are filled in place: ids and creation times are read from the same page
  // afterwards, and the results follow its order.
  auto results = dao->InsertPage(page);
  ASSERT_EQ(results.size(), page.size());
  std::set<int64_t> ids;
  for (size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(results[i].has_value(), i != 5) << i;
    if (i == 5) continue;
    EXPECT_GT(page[i].Id, 0) << i;
    EXPECT_NE(page[i].CreatedAt, po::Time{}) << i;
    ids.insert(page[i].Id);
  }
  EXPECT_EQ(ids.size(), page.size() - 1);
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_user"), "9");
  auto one = dao->GetByEmail(ImportUserSource::kLdap, "p9@example.com");
  ASSERT_TRUE(one && *one);
  // Distinct ids alone would not show that they went to the right records; this compares the last
  // record's id with the row found by its address.
  EXPECT_EQ((*one)->Id, page[9].Id);
  using B = std::pair<size_t, bool>;
  // Ten rows make groups of 4, 4 and 2. The middle one fails because of row 5, and its rows are
  // then written singly, which adds no entry since the log takes only statements of several rows.
  EXPECT_EQ(log.Take(), (std::vector<B>{{4, true}, {4, false}, {2, true}}));
  EXPECT_TRUE(dao->InsertPage({}).empty());
}

// The rows of a page are looked up by their ids within the source and
// updated together; a row the table refuses fails alone.
TEST_P(ImportUsers, APageIsLookedUpAndUpdatedTogether) {
  BatchLog log;
  auto dao = NewImportUserDao(service_, log.Options(4));
  std::vector<ImportUser> page(6);
  std::vector<std::string> ids;
  for (size_t i = 0; i < page.size(); ++i) {
    page[i].UniqueID = fmt::format("p{}", i);
    page[i].Source = ImportUserSource::kLdap;
    page[i].Email = CipherText{fmt::format("p{}@example.com", i)};
    page[i].ThirdPartyID = fmt::format("t{}", i);
    page[i].Status = po::kImportUserPending;
    ids.push_back(page[i].ThirdPartyID);
  }
  for (const auto& s : dao->InsertPage(page)) ASSERT_TRUE(s.has_value());
  // Shares third id t0 and the e-mail with page[0] but belongs to the other source, so both the
  // look-up and the update below can show whether they respect the source.
  ImportUser other = page[0];
  other.UniqueID = "other";
  other.Source = ImportUserSource::kAd;
  ASSERT_TRUE(dao->Insert(other));
  (void)log.Take();

  // An id without a row adds nothing to the result: seven are asked for and six rows come back.
  ids.push_back("t-missing");
  auto found = dao->GetByThirdIDs(ImportUserSource::kLdap, ids);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_EQ(found->size(), page.size());
  for (size_t i = 0; i < found->size(); ++i) {
    EXPECT_EQ((*found)[i].Source, ImportUserSource::kLdap);
    EXPECT_EQ((*found)[i].UniqueID, page[i].UniqueID);  // in the order they were written
  }
  auto none = dao->GetByThirdIDs(ImportUserSource::kLdap, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  peek_->Run("ALTER TABLE import_user ADD CONSTRAINT no_bad CHECK (match_worker_id <> 'bad')");
  // Copies of the rows as read, so they carry the keys by which UpdatePage has to find them.
  std::vector<ImportUser> changed = *found;
  for (size_t i = 0; i < changed.size(); ++i) {
    changed[i].Email = CipherText{fmt::format("moved{}@example.com", i)};
    changed[i].Action = po::kActionMerge;
    // p5 sits in the second statement with p4, so p4 has to be updated although the statement they
    // share is refused.
    changed[i].MatchWorkerID = changed[i].UniqueID == "p5" ? "bad" : "w";
  }
  auto results = dao->UpdatePage(changed);
  ASSERT_EQ(results.size(), changed.size());
  for (size_t i = 0; i < changed.size(); ++i) {
    const bool bad = changed[i].UniqueID == "p5";
    EXPECT_EQ(results[i].has_value(), !bad) << changed[i].UniqueID;
    auto row = dao->GetByThirdID(ImportUserSource::kLdap, changed[i].ThirdPartyID);
    ASSERT_TRUE(row && *row);
    // The refused row keeps its old e-mail as well as its empty worker: a row is changed as a
    // whole or not at all.
    EXPECT_EQ((*row)->Email.String(), bad ? "p5@example.com" : changed[i].Email.String());
    EXPECT_EQ((*row)->MatchWorkerID, bad ? "" : "w");
  }
  // The other source's row under the same id stays as it was.
  auto kept = dao->GetByThirdID(ImportUserSource::kAd, "t0");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Email.String(), "p0@example.com");
  using B = std::pair<size_t, bool>;
  // Rows are updated 4 a statement: the batch holding the bad row is written
  // again row by row.
  EXPECT_EQ(log.Take(), (std::vector<B>{{4, true}, {2, false}}));
  EXPECT_TRUE(dao->UpdatePage({}).empty());
}

// Runs the suite with the parameter false and true; the suffix tells in a failing test's name
// whether the cipher was on.
INSTANTIATE_TEST_SUITE_P(Encryption, ImportUsers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Aes" : "Plain"; });

}  // namespace TAVIX_TEST_UNIT
}  // namespace tavix::dao
