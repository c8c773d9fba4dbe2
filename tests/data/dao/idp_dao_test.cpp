// The identity-provider and SCIM stores on the real schema, with the identity
// and the AES column cipher: deleted rows and restore, the token-hash look-up,
// exact-case name look-ups, Search over hand-built condition trees (plain and
// encrypted columns, wildcards taken literally, offset, limit, total), and
// batched memberships with full rollback.
#include "data/dao/idp_dao.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "data/po/schema_env.h"
#include "support/fake_clock.h"

namespace tavix::dao {
namespace TAVIX_TEST_UNIT {

using db::CipherText;
using db::testing::Peek;
using C = ScimCondition;
using Strings = std::vector<std::string>;

const Context kCtx = Context::Background();

// The bool parameter switches the column encryption, so each test body runs once with plain and
// once with encrypted columns and must hold for both.
class Idp : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // This switch outlives the fixture object, so TearDown puts it back to false for whatever test
    // runs next in the process.
    po::testing::UseEncryption(GetParam());
    db_ = po::testing::NewSchemaDb("idp", true);
    // The service is moved out of db_, so stores must be built from service_. The rest of db_
    // stays in use: its name opens the Peek connection and its logger supplies the statement
    // lines.
    service_ = std::shared_ptr<db::DatabaseService>(std::move(db_.service));
    peek_ = std::make_unique<Peek>(db_.name);
  }
  void TearDown() override { po::testing::UseEncryption(false); }

  size_t Inserts(std::string_view table) {
    size_t n = 0;
    for (const auto& l : db_.logger->Lines()) {
      // The space after the table name keeps longer names out of the count: looking for scim_group
      // does not count inserts into scim_group_member.
      n += l.find(fmt::format("INSERT INTO {} ", table)) != std::string::npos;
    }
    return n;
  }

  // Members are destroyed in reverse order, so peek_ and service_ go before db_.
  po::testing::SchemaDb db_;
  std::shared_ptr<db::DatabaseService> service_;
  std::unique_ptr<Peek> peek_;
};

TEST_P(Idp, DeletedRowsRestoreAndTheTokenHash) {
  auto clock = std::make_shared<tavix::testing::FakeClock>();
  auto dao = NewIdpDao(service_, clock);
  // Look-ups answer on two levels: the outer result says whether the statement worked, the inner
  // optional whether a row was found. An empty table is a success holding nothing.
  auto none = dao->GetLast(kCtx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  po::IdpPO a;
  a.UniqueID = "idp-a";
  a.Name = "A";
  a.Status = 1;
  a.SetApiKey("token-a");
  // The copy carries over every field of a, so the id, name, status and key are all set anew
  // below.
  po::IdpPO b = a;
  b.UniqueID = "idp-b";
  b.Name = "B";
  b.Status = 2;
  b.SetApiKey("token-b");
  ASSERT_TRUE(dao->Insert(kCtx, a));
  ASSERT_TRUE(dao->Insert(kCtx, b));
  EXPECT_EQ((*dao->GetLast(kCtx))->UniqueID, "idp-b");

  // Token hash: lower-case hex only, status answered, deleted rows absent.
  struct Case {
    // The expected status is optional because the look-up answers the row's status, or nothing
    // when no live row has that hash.
    std::string hash;
    std::optional<int64_t> status;
  };
  std::string upper = po::ApiKeyHash("token-a");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const auto& c : std::vector<Case>{{po::ApiKeyHash("token-a"), 1},
                                         {po::ApiKeyHash("token-b"), 2},
                                         {upper, std::nullopt},
                                         {po::ApiKeyHash("other"), std::nullopt}}) {
    auto got = dao->ExistByAPIKeyHash(kCtx, c.hash);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.status) << c.hash;
  }

  // After the delete, CheckIdExist still reports idp-b while GetByUniqueId and the hash look-up no
  // longer see it. That difference tells a caller that the id is taken and needs Restore instead
  // of Insert.
  ASSERT_TRUE(dao->Delete(kCtx, "idp-b"));
  EXPECT_EQ((*dao->GetLast(kCtx))->UniqueID, "idp-a");
  EXPECT_TRUE(*dao->CheckIdExist(kCtx, "idp-b"));
  EXPECT_FALSE(*dao->CheckIdExist(kCtx, "idp-c"));
  EXPECT_FALSE(*dao->GetByUniqueId(kCtx, "idp-b"));
  // The star matters: it tests the inner optional. Without it the line would expect a failed
  // statement, as the checks at the end of this test do.
  EXPECT_FALSE(*dao->ExistByAPIKeyHash(kCtx, po::ApiKeyHash("token-b")));

  // Saved again under the used id: restore, then update; empty fields keep
  // the restored values.
  ASSERT_TRUE(dao->Restore(kCtx, "idp-b"));
  po::IdpPO change;
  change.UniqueID = "idp-b";
  change.Status = 1;
  change.Domain = CipherText{"example.com"};
  ASSERT_TRUE(dao->Update(kCtx, change));
  auto restored = dao->GetByUniqueId(kCtx, "idp-b");
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->Name, "B");
  EXPECT_EQ((*restored)->Status, 1);
  EXPECT_EQ((*restored)->Domain.String(), "example.com");
  // The key was not set in the change, so it must come back from the restored row in readable
  // form.
  EXPECT_EQ((*restored)->ApiKey.String(), "token-b");

  ASSERT_TRUE(dao->UpdateLastSyncTime(kCtx));
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  // The update names no row, so both providers get the same time. The fake clock is not advanced
  // in between, which makes the exact second comparable.
  EXPECT_EQ(peek_->Column("SELECT last_sync_time FROM idp ORDER BY id"),
            (Strings{std::to_string(seconds), std::to_string(seconds)}));

  // A failing statement is an error, never an absent token.
  peek_->Run("ALTER TABLE idp RENAME TO away");
  EXPECT_FALSE(dao->ExistByAPIKeyHash(kCtx, po::ApiKeyHash("token-a")));
  EXPECT_FALSE(dao->CheckIdExist(kCtx, "idp-a"));
  EXPECT_FALSE(dao->GetLast(kCtx));
}

TEST_P(Idp, ScimUsersAndGroupsLookUpAndSearch) {
  auto users = NewScimUserDao(service_);
  auto groups = NewScimGroupDao(service_);
  // Each row serves a purpose: u2 has mixed case, u3 carries the LIKE wildcards and a quote, u4
  // has no external id, and u5 is deleted below so that no look-up or search may return it.
  const std::vector<std::array<std::string, 4>> seed = {
      // unique id, user id, user name, external id
      {"u1", "p1", "ann@example.com", "ext-1"},
      {"u2", "p2", "Bob@Example.com", "ext-2"},
      {"u3", "p3", "carl%_'@example.com", "100%_off's"},
      {"u4", "p4", "dora@corp.org", ""},
      {"u5", "p5", "gone@corp.org", "ext-5"},
  };
  for (const auto& s : seed) {
    po::ScimUserPO u;
    u.UniqueID = s[0];
    u.UserID = s[1];
    u.Username = CipherText{s[2]};
    u.ExternalID = s[3];
    u.Status = 1;
    ASSERT_TRUE(users->Create(kCtx, u));
  }
  ASSERT_TRUE(users->Delete(kCtx, "u5"));
  EXPECT_EQ(*users->Count(kCtx), 4);
  EXPECT_EQ(users->ListAll(kCtx)->size(), 4u);
  EXPECT_EQ((*users->GetByUsername(kCtx, "Bob@Example.com"))->UniqueID, "u2");
  EXPECT_FALSE(*users->GetByUsername(kCtx, "bob@example.com"));
  EXPECT_FALSE(*users->GetByUsername(kCtx, "gone@corp.org"));
  EXPECT_EQ((*users->GetByUserID(kCtx, "p3"))->UniqueID, "u3");
  // Deleted and unknown ids are skipped without an error, leaving u1 alone.
  EXPECT_EQ(users->GetByIDs(kCtx, {"u1", "u5", "zz"})->size(), 1u);
  // An empty id list must select nothing, not drop the filter and return every user.
  EXPECT_TRUE(users->GetByIDs(kCtx, {})->empty());
  EXPECT_EQ(*users->GetUserIDsByIDs(kCtx, {"u2"}), Strings{"p2"});
  EXPECT_TRUE(users->GetUserIDsByIDs(kCtx, {})->empty());

  // Sorting the ids makes the comparison one of sets, so the cases say nothing about the order
  // Search returns. The total is written only when the search succeeds.
  auto ids = [&](const std::optional<C>& c, int64_t offset = 0, int64_t limit = 0,
                 int64_t* total = nullptr) {
    auto r = users->Search(kCtx, c, offset, limit);
    EXPECT_TRUE(r) << r.error().Text();
    Strings out;
    if (!r) return out;
    for (const auto& u : r->rows) out.push_back(u.UniqueID);
    std::sort(out.begin(), out.end());
    if (total) *total = r->total;
    return out;
  };
  struct Case {
    std::string name;
    std::optional<C> cond;
    Strings want;
  };
  // Every case runs against the four live rows u1 to u4. For the literal wildcards, "t_" is the
  // telling one: read as a LIKE pattern, the underscore would match the dash in "ext-1" and find
  // rows, yet the result must be empty. For "lt" with "F", the digit that starts "100%_off's"
  // sorts before capitals and the small "e" of "ext-1" after them, so only u3 remains.
  const Case cases[] = {
      {"none", std::nullopt, {"u1", "u2", "u3", "u4"}},
      {"eq encrypted", C::Compare("username", ScimOp::kEq, "ann@example.com"), {"u1"}},
      {"eq encrypted other case", C::Compare("username", ScimOp::kEq, "bob@example.com"), {}},
      {"eq plain", C::Compare("external_id", ScimOp::kEq, "ext-2"), {"u2"}},
      {"co plain", C::Compare("external_id", ScimOp::kCo, "xt-"), {"u1", "u2"}},
      {"sw plain", C::Compare("unique_id", ScimOp::kSw, "u"), {"u1", "u2", "u3", "u4"}},
      {"ew plain", C::Compare("external_id", ScimOp::kEw, "-1"), {"u1"}},
      {"wildcards literal", C::Compare("external_id", ScimOp::kCo, "%_o"), {"u3"}},
      {"percent literal", C::Compare("external_id", ScimOp::kSw, "100%"), {"u3"}},
      {"underscore literal", C::Compare("external_id", ScimOp::kCo, "t_"), {}},
      {"quote", C::Compare("external_id", ScimOp::kEw, "'s"), {"u3"}},
      {"quote encrypted", C::Compare("username", ScimOp::kEq, "carl%_'@example.com"), {"u3"}},
      {"pr", C::Compare("external_id", ScimOp::kPr), {"u1", "u2", "u3"}},
      {"pr encrypted", C::Compare("username", ScimOp::kPr), {"u1", "u2", "u3", "u4"}},
      {"ne", C::Compare("unique_id", ScimOp::kNe, "u1"), {"u2", "u3", "u4"}},
      {"ne encrypted", C::Compare("username", ScimOp::kNe, "ann@example.com"), {"u2", "u3", "u4"}},
      // Texts order by their characters whatever the database's locale.
      {"gt plain", C::Compare("external_id", ScimOp::kGt, "ext-1"), {"u2"}},
      // u4's empty external id is none: it orders against nothing.
      {"lt plain, capitals first", C::Compare("external_id", ScimOp::kLt, "F"), {"u3"}},
      {"sw empty", C::Compare("external_id", ScimOp::kSw, ""), {"u1", "u2", "u3"}},
      // Nor does it equal anything, not even the empty text; so "ne", as
      // "not eq", finds it.
      {"eq empty", C::Compare("external_id", ScimOp::kEq, ""), {}},
      {"ne empty", C::Compare("external_id", ScimOp::kNe, ""), {"u1", "u2", "u3", "u4"}},
      {"ne plain", C::Compare("external_id", ScimOp::kNe, "ext-1"), {"u2", "u3", "u4"}},
      {"and",
       C::And(C::Compare("external_id", ScimOp::kSw, "ext"),
              C::Compare("username", ScimOp::kEq, "Bob@Example.com")),
       {"u2"}},
      {"or",
       C::Or(C::Compare("unique_id", ScimOp::kEq, "u1"),
             C::Compare("username", ScimOp::kEq, "dora@corp.org")),
       {"u1", "u4"}},
      {"not",
       C::Not(C::Or(C::Compare("unique_id", ScimOp::kEq, "u1"),
                    C::Compare("unique_id", ScimOp::kEq, "u2"))),
       {"u3", "u4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.cond), c.want) << c.name;

  int64_t total = 0;
  // Skipping two of four rows leaves two, while the total still counts every match before offset
  // and limit are applied.
  EXPECT_EQ(ids(std::nullopt, 2, 10, &total).size(), 2u);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(ids(C::Compare("unique_id", ScimOp::kSw, "u"), 0, 3, &total).size(), 3u);
  EXPECT_EQ(total, 4);
  // Negative values act like no offset and no limit.
  EXPECT_EQ(ids(std::nullopt, -1, -5, &total).size(), 4u);
  auto bad = users->Search(kCtx, C::Compare("password", ScimOp::kEq, "x"), 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid query field: password");
  // The accepted field names depend on the store: display_name is refused for users but is
  // searchable for groups at the end of this test.
  EXPECT_FALSE(users->Search(kCtx, C::Compare("display_name", ScimOp::kEq, "x"), 0, 0));
  // The stored form of an encrypted text holds no part of it and orders
  // nothing: such a comparison fails instead of answering a wrong set.
  for (ScimOp op : {ScimOp::kCo, ScimOp::kSw, ScimOp::kEw, ScimOp::kGt, ScimOp::kGe, ScimOp::kLt,
                    ScimOp::kLe}) {
    // Equality, inequality and presence are the operators that the cases above show working on the
    // encrypted username. The refusal holds in the plain run as well, so a query does not change
    // its meaning with the encryption setting.
    EXPECT_FALSE(users->Search(kCtx, C::Compare("username", op, "dora@corp.org"), 0, 0));
  }

  // Record update: empty fields keep their values, status 2 is written.
  po::ScimUserPO change;
  change.UniqueID = "u1";
  change.Status = 2;
  ASSERT_TRUE(users->Update(kCtx, change));
  auto u1 = users->GetByID(kCtx, "u1");
  ASSERT_TRUE(u1 && *u1);
  EXPECT_EQ((*u1)->ExternalID, "ext-1");
  EXPECT_EQ((*u1)->Status, 2);
  // Zero counts as an empty field here, so the stored 2 survives this second update.
  change.Status = 0;
  ASSERT_TRUE(users->Update(kCtx, change));
  EXPECT_EQ((*users->GetByID(kCtx, "u1"))->Status, 2);
  // A replace writes the external id also when it is empty; the other empty
  // fields keep their values.
  auto before = **users->GetByID(kCtx, "u2");
  // The reused record has status 0 and an empty external id. Only the latter may reach the row: u2
  // loses "ext-2" but keeps its name and status 1.
  change.UniqueID = "u2";
  ASSERT_TRUE(users->UpdateWithExternalID(kCtx, change));
  auto u2 = **users->GetByID(kCtx, "u2");
  EXPECT_EQ(u2.ExternalID, "");
  EXPECT_EQ(u2.Username.String(), "Bob@Example.com");
  EXPECT_EQ(u2.Status, 1);
  // The two stamps may be equal, hence no strict comparison.
  EXPECT_GE(u2.UpdatedAt, before.UpdatedAt);
  ASSERT_TRUE(users->DeleteAll(kCtx));
  // A second call finds nothing left to delete and must still succeed.
  ASSERT_TRUE(users->DeleteAll(kCtx));
  EXPECT_EQ(*users->Count(kCtx), 0);

  po::ScimGroupPO g;
  g.UniqueID = "g1";
  g.GroupID = "pg1";
  g.DisplayName = CipherText{"Sales Team"};
  ASSERT_TRUE(groups->Create(kCtx, g));
  EXPECT_EQ((*groups->GetByName(kCtx, "Sales Team"))->UniqueID, "g1");
  EXPECT_FALSE(*groups->GetByName(kCtx, "sales team"));
  EXPECT_EQ((*groups->GetByGroupID(kCtx, "pg1"))->UniqueID, "g1");
  auto found = groups->Search(kCtx, C::Compare("display_name", ScimOp::kEq, "Sales Team"), 0, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 1);
}

TEST_P(Idp, MembershipsIn50RowStatementsAllOrNothing) {
  auto members = NewScimGroupMemberDao(service_);
  // Values run from u0 upward under each parent, so a row's number tells which statement carries
  // it.
  auto rows = [](int n, std::string up) {
    std::vector<po::ScimGroupMember> out(n);
    for (int i = 0; i < n; ++i) {
      out[i].UniqueID = fmt::format("{}-m{}", up, i);
      out[i].UpID = up;
      out[i].Type = "User";
      out[i].Value = fmt::format("u{}", i);
    }
    return out;
  };
  size_t before = Inserts("scim_group_member");
  auto ok = rows(120, "g1");
  ASSERT_TRUE(members->BatchCreate(kCtx, ok));
  // With 50 rows to a statement, 120 rows take 50 + 50 + 20, which is three inserts.
  EXPECT_EQ(Inserts("scim_group_member") - before, 3u);
  // The generated ids are written back into the caller's vector, in row order.
  EXPECT_GT(ok[119].Id, ok[0].Id);
  EXPECT_EQ(*members->Count(kCtx), 120);

  // The third statement fails: none of the 120 rows stays.
  peek_->Run(
      "ALTER TABLE scim_group_member ADD CONSTRAINT no_m105 CHECK (up_id <> 'g2' OR value <> "
      "'u105')");
  // Row 105 falls in the third statement, which holds rows 100 to 119, so two statements have
  // already succeeded when it fails. The constraint is limited to g2 because the stored g1 rows
  // include a u105 as well and would keep the constraint from being added.
  auto failing = rows(120, "g2");
  ASSERT_FALSE(members->BatchCreate(kCtx, failing));
  EXPECT_EQ(peek_->One("SELECT count(*) FROM scim_group_member WHERE up_id = 'g2'"), "0");
  // A rolled-back batch must not leave ids in the caller's rows that belong to no stored row.
  EXPECT_EQ(failing[0].Id, 0);
  std::vector<po::ScimGroupMember> empty;
  ASSERT_TRUE(members->BatchCreate(kCtx, empty));

  EXPECT_EQ(members->GetByUpID(kCtx, "g1")->size(), 120u);
  EXPECT_EQ(members->GetByTypeID(kCtx, "User", "u7")->size(), 1u);
  EXPECT_EQ(members->GetByUpIDs(kCtx, {"g1", "g9"})->size(), 120u);
  EXPECT_TRUE(members->GetByUpIDs(kCtx, {})->empty());
  ASSERT_TRUE(members->DeleteByIds(kCtx, {"g1-m0", "g1-m1"}));
  // An empty list deletes nothing, so the count is 120 - 2 = 118 and not 0.
  ASSERT_TRUE(members->DeleteByIds(kCtx, {}));
  EXPECT_EQ(*members->Count(kCtx), 118);
  ASSERT_TRUE(members->DeleteByUpID(kCtx, "g1"));
  EXPECT_EQ(*members->Count(kCtx), 0);
}

// Bool() yields false and true; the lambda turns them into the test name suffixes Plain and Aes.
INSTANTIATE_TEST_SUITE_P(Encryption, Idp, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Aes" : "Plain"; });

}  // namespace
}  // namespace tavix::dao
