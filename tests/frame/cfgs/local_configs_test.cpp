// The key-value store and the local settings over a real PostgreSQL.
#include "frame/cfgs/local_configs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/local_configs_provider.h"
#include "data/apitypes/import.h"
#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "data/leveldb/postgres_level_db.h"
#include "frame/cfgs/local_configs_json.h"
#include "support/build_paths.h"

namespace tavix::cfgs {
namespace TAVIX_TEST_UNIT {

using db::testing::CaptureLogger;
using db::testing::FixedVault;
using db::testing::Peek;

// Gives each test its own database, so rows and counts are not disturbed by other tests. peek_
// looks at the stored rows directly with SQL, apart from the code under test.
class LocalConfigsTest : public ::testing::Test {
 protected:
  // The order matters: the database name goes into the properties, and the service is opened from
  // those.
  void SetUp() override {
    name_ = tavix::testing::CreateTestDatabase("cfgs");
    props_ = db::testing::TestProps(name_);
    props_->Set("path.static", std::string(TAVIX_SOURCE_DIR) + "/static");
    logger_ = std::make_shared<CaptureLogger>("Default");
    auto s = db::NewDatabaseService(logger_, props_, vault_);
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
    peek_ = std::make_unique<Peek>(name_);
  }
  // The flag must be in the properties before the provider reads them. A second call in the same
  // test gives another object over the same table, which lets a test mix plain and encrypted
  // values.
  std::shared_ptr<LocalConfigs> Make(bool encrypted) {
    props_->Set("db.encrypted", encrypted ? "true" : "false");
    auto c = app::ProvideLocalConfigs(logger_, db::ProvideOrmDB(*service_), *props_, *vault_);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  std::string name_;
  std::shared_ptr<props::AppPropsImpl> props_;
  std::shared_ptr<CaptureLogger> logger_;
  std::shared_ptr<FixedVault> vault_ = std::make_shared<FixedVault>();
  std::unique_ptr<db::DatabaseService> service_;
  std::unique_ptr<Peek> peek_;
};

TEST_F(LocalConfigsTest, StoreKeepsDeletedRowsAndOneLiveRow) {
  auto store = leveldb::NewPostgresLevelDB(logger_, db::ProvideOrmDB(*service_), nullptr);
  // At this level a missing key is a not-found error; LocalConfigs turns it into an empty
  // optional, a default or an empty string.
  EXPECT_TRUE(ldb::IsNotFound(store->Get("k").error()));
  ASSERT_TRUE(store->Set("k", "one"));
  ASSERT_TRUE(store->Set("k", "two"));  // an update keeps one row
  // Both times are joined into one text, so a single comparison later covers the two.
  std::string times = peek_->One("SELECT create_time::text || update_time::text FROM leveldb");
  ASSERT_TRUE(store->Delete("k"));
  EXPECT_TRUE(ldb::IsNotFound(store->Get("k").error()));
  ASSERT_TRUE(store->Set("k", "three"));
  EXPECT_EQ(*store->Get("k"), "three");
  // Status 2 marks the deleted row and 1 the live one. Setting the key again added a new row and
  // did not revive the old one.
  EXPECT_EQ(peek_->Column("SELECT status::text FROM leveldb ORDER BY id"),
            (std::vector<std::string>{"2", "1"}));
  // The oldest row is the deleted one, and neither Delete nor the later Set may change its times.
  EXPECT_EQ(peek_->One("SELECT create_time::text || update_time::text FROM leveldb ORDER BY id"),
            times);
  // Prefixes are patterns: "a_" also matches "ab".
  ASSERT_TRUE(store->Set("ab1", "x"));
  ASSERT_TRUE(store->Set("a_2", "y"));
  // In an SQL LIKE pattern an underscore stands for any one character, so "ab1" and "a_2" both
  // match while "k" does not.
  EXPECT_EQ(store->GetPrefix("a_")->size(), 2u);
  EXPECT_EQ(store->CountByPrefix("a_"), 2);
  EXPECT_TRUE(store->AddLink().error().Is(ImplementMe()));
  EXPECT_EQ(store->HasLinks().error().Text(), "implement me");
}

// With no row for the key yet, 20 writers may all find nothing to update and try to insert. Just
// one live row may result; which value wins is left open, so it is not checked.
TEST_F(LocalConfigsTest, ConcurrentFirstWritesLeaveOneLiveRow) {
  auto cfg = Make(false);
  std::vector<std::thread> writers;
  for (int i = 0; i < 20; ++i) {
    writers.emplace_back([&, i] { EXPECT_TRUE(cfg->Set("race", std::to_string(i))); });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(peek_->One("SELECT count(*) FROM leveldb WHERE key='config-local-race' AND status=1"),
            "1");
}

TEST_F(LocalConfigsTest, TypedReadsAndDefaults) {
  auto cfg = Make(false);
  EXPECT_EQ(*cfg->GetDefInt64(kLdapSafeguardStatus, 1), 1);
  EXPECT_EQ(*cfg->GetDefBool(kVqsEnable, false), false);
  EXPECT_FALSE(cfg->GetString(kLdapLastImportFailMsg)->has_value());
  EXPECT_EQ(*cfg->GetDefString(kLdapLastImportFailMsg, "d"), "d");
  size_t lines = logger_->Lines().size();
  EXPECT_EQ(cfg->Get("never"), "");
  // A key that is merely absent must not add a log line; only a failing read does.
  EXPECT_EQ(logger_->Lines().size(), lines) << logger_->All();

  ASSERT_TRUE(cfg->SetBool(kVqsEnable, true));
  EXPECT_EQ(peek_->One("SELECT convert_from(value, 'UTF8') FROM leveldb WHERE "
                       "key='config-local-vqs.enable'"),
            "true");
  EXPECT_EQ(*cfg->GetBool(kVqsEnable), std::optional<bool>(true));

  constexpr IntConfigKey kAbc{"t.abc"};
  ASSERT_TRUE(cfg->Set("t.abc", "abc"));
  // Text that is not a number reads as 0 and not as an error. The key is present, so the default
  // of 5 is not used either.
  EXPECT_EQ(*cfg->GetInt(kAbc), std::optional<int>(0));
  EXPECT_EQ(*cfg->GetDefInt(kAbc, 5), 0);
  constexpr BoolConfigKey kYes{"t.yes"};
  ASSERT_TRUE(cfg->Set("t.yes", "yes"));
  // "yes" does not count as true and reads as false, again with no error.
  EXPECT_EQ(*cfg->GetBool(kYes), std::optional<bool>(false));
  ASSERT_TRUE(cfg->SetInt64(kLdapLastImportedAt, -17));
  EXPECT_EQ(*cfg->GetInt64(kLdapLastImportedAt), std::optional<int64_t>(-17));

  std::vector<std::string> types{"a", "b"};
  ASSERT_TRUE(SetJson(*cfg, kWevloUpdateTypes, std::optional(types)));
  std::vector<std::string> back;
  EXPECT_TRUE(*GetJson(*cfg, kWevloUpdateTypes, back));
  EXPECT_EQ(back, types);
  // Writing nullopt removes the key, after which GetJson answers false: not found, but no failure.
  ASSERT_TRUE(SetJson<std::vector<std::string>>(*cfg, kWevloUpdateTypes, std::nullopt));
  EXPECT_FALSE(cfg->Exits(kWevloUpdateTypes));
  EXPECT_FALSE(*GetJson(*cfg, kWevloUpdateTypes, back));
}

TEST_F(LocalConfigsTest, ApiRecordReadsBackEqual) {
  auto cfg = Make(true);
  models::ImportResult in;
  in.TaskID = "task-9";
  in.MergeUsers = 2;
  in.CreatedAt = models::DateTime::FromUnix(1704164645, 0, -7200);
  ASSERT_TRUE(SetJson(*cfg, kLdapConfigImport, std::optional(in)));
  // Encryption is on, yet Get returns the clear JSON, so callers need not know how the value is
  // stored.
  EXPECT_EQ(cfg->Get(kLdapConfigImport.Text()), *models::EncodeJSON(in));
  models::ImportResult out;
  ASSERT_TRUE(*GetJson(*cfg, kLdapConfigImport, out));
  EXPECT_EQ(*models::EncodeJSON(out), *models::EncodeJSON(in));
  EXPECT_EQ(out.CreatedAt, in.CreatedAt);
}

TEST_F(LocalConfigsTest, DumpWritesKeyAndValueLines) {
  auto cfg = Make(false);
  ASSERT_TRUE(cfg->Set("a", "1"));
  ASSERT_TRUE(cfg->Set("b", "2"));
  std::ostringstream out;
  ASSERT_TRUE(cfg->DumpTo(out));
  // The dump shows the full stored keys with their "config-local-" prefix, each followed by its
  // value on a line of its own.
  EXPECT_EQ(out.str(), "config-local-a\n1\nconfig-local-b\n2\n");
}

TEST_F(LocalConfigsTest, EncryptedValuesAndClearKeys) {
  auto cfg = Make(true);
  ASSERT_TRUE(cfg->SetBool(kVqsEnable, true));
  ASSERT_TRUE(cfg->Set("four", "abcd"));
  // "abcd" and "true" are 4 bytes each but take 16 when encrypted. The keys stay in clear text, or
  // these queries would find no row.
  EXPECT_EQ(peek_->One("SELECT length(value) FROM leveldb WHERE key='config-local-four'"), "16");
  EXPECT_EQ(peek_->One("SELECT length(value) FROM leveldb WHERE key='config-local-vqs.enable'"),
            "16");
  EXPECT_EQ(cfg->Get("four"), "abcd");
  EXPECT_EQ(*cfg->GetBool(kVqsEnable), std::optional<bool>(true));
  // A value stored before encryption was on reads back unchanged.
  auto plain = Make(false);
  // This object writes without encryption into the table that cfg reads with encryption on.
  ASSERT_TRUE(plain->Set("old", "12345"));
  EXPECT_EQ(cfg->Get("old"), "12345");
}

TEST_F(LocalConfigsTest, FailingDatabaseIsAnErrorNotAbsence) {
  auto cfg = Make(false);
  // Without the table every later query fails, which stands in for a broken database.
  peek_->Run("DROP TABLE leveldb");
  auto b = cfg->GetBool(kVqsEnable);
  EXPECT_FALSE(b);
  // The default covers only a missing key. Returning it here would make a database failure look
  // like a setting that was never made.
  EXPECT_FALSE(cfg->GetDefBool(kVqsEnable, true));
  EXPECT_FALSE(cfg->GetString(kLdapLastImportFailMsg));
  EXPECT_FALSE(cfg->SetBool(kVqsEnable, true));
  // Get returns a bare string and cannot report an error, so the log line is what tells this
  // failure from an absent key.
  EXPECT_EQ(cfg->Get("x"), "");
  EXPECT_TRUE(logger_->Has("Get x failed")) << logger_->All();
}

}  // namespace
}  // namespace tavix::cfgs
