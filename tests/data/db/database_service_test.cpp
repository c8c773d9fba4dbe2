// The database service's life: start-up with and without encryption, the
// connection parameters, dropping the tables and resetting the database.
#include "data/db/database_service.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "data/db/cipher_text.h"
#include "data/db/db_test_env.h"

namespace tavix::db {
namespace TAVIX_TEST_UNIT {

using testing::CaptureLogger;
using testing::FixedVault;
using testing::Peek;
using testing::TestProps;

// The value of one connection parameter, if it is there.
std::optional<std::string> Find(const ConnParams& p, std::string_view key) {
  // The first match wins. An empty optional means the parameter was left out, which the tests
  // below tell apart from a parameter set to an empty text.
  for (const auto& [k, v] : p) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Each test gets its own database, properties, vault and logger and may change them freely. The
// column cipher is shared by the whole process, so it is reset both before and after a test.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    SetColumnCipher(std::make_shared<PlainCipher>());
    name_ = tavix::testing::CreateTestDatabase("svc");
    // The migrations of this fixture create the items table that the tests write to.
    props_ = TestProps(name_, "clean");
  }
  void TearDown() override { SetColumnCipher(std::make_shared<PlainCipher>()); }

  std::string name_;
  std::shared_ptr<props::AppPropsImpl> props_;
  std::shared_ptr<FixedVault> vault_ = std::make_shared<FixedVault>();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>("Default");
};

TEST_F(Service, UnencryptedStartKeepsTheIdentityCipherAndWarns) {
  auto s = NewDatabaseService(logger_, props_, vault_);
  ASSERT_TRUE(s) << s.error().Text();
  // Four digits for two bytes show the identity at work; AES would give 64.
  EXPECT_EQ(*GetEncryptedSubStringHexsV2("AB"), "4142");
  EXPECT_TRUE(logger_->Has("Default-DatabaseService: init database engine"));
  EXPECT_TRUE(logger_->Has("db.encrypted is off"));
  EXPECT_EQ(ProvideOrmDB(**s), (*s)->OrmDB());
  auto r = (*s)->OrmDB()->Exec("INSERT INTO items (name) VALUES ($1)", {"one"});
  ASSERT_TRUE(r) << r.error().Text();
  // Statements are time-limited; the migrations' session lift is undone.
  auto limit = (*s)->OrmDB()->Query("SHOW statement_timeout");
  ASSERT_TRUE(limit) << limit.error().Text();
  // The limit is set as 60000 milliseconds in the connection options, and PostgreSQL shows it in
  // the largest unit that fits evenly.
  EXPECT_EQ(limit->Text(0, "statement_timeout"), "1min");
}

TEST_F(Service, EncryptedStartInstallsTheVaultKeyedCipher) {
  props_->Set("db.encrypted", "true");
  auto s = NewDatabaseService(logger_, props_, vault_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(logger_->Has("db.encrypted is off"));
  auto one = GetEncryptedSubStringHexsV2("A");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 32u);
  auto expected = CreateDatabaseCipher(*vault_);
  ASSERT_TRUE(expected);
  // The cipher is rebuilt from the same vault and must agree with the installed one. If anything
  // random entered its construction, rows written before a restart could not be read after it.
  EXPECT_EQ(ColumnCipher()->Encrypt("ann"), (*expected)->Encrypt("ann"));
}

TEST_F(Service, VaultFailureLeavesNoCipherAndFailsStartUp) {
  props_->Set("db.encrypted", "true");
  struct Case {
    bool key, iv;
    std::string want;
  };
  // The key and the IV fail in separate rounds, so each error must name the call that failed and
  // carry the vault's own text after it.
  for (const Case& c : {Case{true, false, "GetPQKey failed: vault file unreadable"},
                        Case{false, true, "GetPQIV failed: vault file unreadable"}}) {
    // Installed afresh in each round, so that the last check shows this failed start removed the
    // cipher, and not the round before.
    SetColumnCipher(std::make_shared<PlainCipher>());
    vault_->fail_key = c.key;
    vault_->fail_iv = c.iv;
    auto s = NewDatabaseService(logger_, props_, vault_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_TRUE(logger_->Has("createDatabaseCipher failed " + c.want));
    EXPECT_TRUE(logger_->Has("init db engine failed " + c.want));
    // Once an encrypted start has failed, using a column is an error. Had the identity stayed
    // installed, plain bytes would go into columns meant to be encrypted.
    EXPECT_EQ(CipherText{"x"}.Value().error().Text(), kNeedSetCipher);
  }
}

TEST_F(Service, UnreachableServerFailsStartUp) {
  props_->Set("db.port", "1");
  auto s = NewDatabaseService(logger_, props_, vault_);
  ASSERT_FALSE(s);
  // The rest of the message comes from the connection attempt and can vary by system, so only the
  // prefix is compared.
  EXPECT_TRUE(logger_->Has("init database engine failed: "));
}

TEST_F(Service, ConnectionParametersLeaveOutEmptyValues) {
  props_->Set("db.password", "p w'd x=y");
  auto with = CreateDatabaseSource(*props_, "directory");
  EXPECT_EQ(Find(with, "password"), "p w'd x=y");  // one value, passed as it is
  EXPECT_EQ(Find(with, "dbname"), "directory");
  EXPECT_EQ(Find(with, "sslmode"), "disable");
  // Both settings travel with the connection parameters, so they hold from the first statement of
  // a connection, with no SET needed after connecting.
  EXPECT_EQ(Find(with, "options"), "-c TimeZone=UTC -c statement_timeout=60000");
  props_->Set("db.password", "");
  EXPECT_EQ(Find(CreateDatabaseSource(*props_, "directory"), "password"), std::nullopt);
}

// The database peer is checked (chain against the system's trust store, and
// host name) unless it is this machine; "db.sslmode" chooses another mode.
TEST_F(Service, RemoteHostsAreReachedOverCheckedTls) {
  struct Case {
    std::string host;
    std::string sslmode;  // the property; empty: not set
    std::string want;
  };
  const Case cases[] = {
      {"", "", "disable"},
      {"127.0.0.1", "", "disable"},
      {"127.3.4.5", "", "disable"},
      {"localhost", "", "disable"},
      {"::1", "", "disable"},
      {"::ffff:127.0.0.1", "", "disable"},
      {"/var/run/postgresql", "", "disable"},
      {"db.example.test", "", "verify-full"},
      {"10.0.0.7", "", "verify-full"},
      {"128.0.0.1", "", "verify-full"},
      {"localhost.example.test", "", "verify-full"},
      {"fe80::1", "", "verify-full"},
      {"127.0.0.1,db.example.test", "", "verify-full"},
      {"db.example.test", "require", "require"},
      {"127.0.0.1", "verify-ca", "verify-ca"},
  };
  for (const auto& c : cases) {
    props_->Set("db.host", c.host);
    // Written on every pass, even when empty, to clear the mode left by the case before; an empty
    // property therefore has to count as not set.
    props_->Set("db.sslmode", c.sslmode);
    auto params = CreateDatabaseSource(*props_, "directory");
    EXPECT_EQ(Find(params, "sslmode"), c.want) << c.host << " " << c.sslmode;
    // The root file goes only with the modes that verify. Under require it must be absent, because
    // libpq checks the chain in that mode too once it has a root file.
    const bool verifies = c.want == "verify-full" || c.want == "verify-ca";
    EXPECT_EQ(
        Find(params, "sslrootcert"),
        verifies ? std::optional<std::string>("/etc/ssl/certs/ca-certificates.crt") : std::nullopt)
        << c.host;
  }
}

// The mode reaches the server: the test server speaks no TLS, so a checked
// connection to it is refused.
TEST_F(Service, ACheckedModeRefusesAServerWithoutTls) {
  // The first test comes up on the same kind of set-up without this property, so the refusal is
  // due to the mode.
  props_->Set("db.sslmode", "verify-full");
  auto s = NewDatabaseService(logger_, props_, vault_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(logger_->Has("init database engine failed: "));
}

// Waves of statements that fill the pool and then leave it idle: every wave
// runs on the connections the first opened, so no backend is started twice.
TEST_F(Service, IdleConnectionsStayOpenBetweenBursts) {
  auto s = NewDatabaseService(logger_, props_, vault_);
  ASSERT_TRUE(s) << s.error().Text();
  auto db = (*s)->OrmDB();
  // The pool must keep this many connections while idle. If it kept fewer, it would close the
  // surplus after a wave, the next wave would start new backends, and the set would grow past 5.
  constexpr int kPool = 5;
  constexpr int kWaves = 3;
  std::mutex mu;
  std::set<int64_t> backends;         // guarded by mu
  std::vector<std::string> failures;  // guarded by mu
  for (int wave = 0; wave < kWaves; ++wave) {
    // A latch cannot be reset, so each wave needs its own.
    std::latch all_running(kPool);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPool; ++i) {
      threads.emplace_back([&] {
        all_running.arrive_and_wait();
        // Long enough that all of them hold a connection at once.
        auto rows = db->Query("SELECT pg_backend_pid() AS pid, pg_sleep(0.05)");
        // Taken only after the query has returned. Holding it during the query would run the
        // statements one at a time, and a single connection could serve them all.
        std::lock_guard lock(mu);
        if (rows) {
          backends.insert(rows->Int(0, "pid"));
        } else {
          failures.push_back(rows.error().Text());
        }
      });
    }
    // Joining leaves the pool idle before the next wave, and keeps the latch alive until the
    // threads that refer to it are done.
    for (auto& t : threads) t.join();
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Fifteen statements should show five process ids. More would mean a connection was replaced
  // between waves; fewer, that the statements did not overlap as intended.
  EXPECT_EQ(backends.size(), static_cast<size_t>(kPool));
  EXPECT_EQ(db->Stats().open, kPool);
}

TEST_F(Service, DropTablesClosesTheHandleAndDropsEverything) {
  auto s = NewDatabaseService(logger_, props_, vault_);
  ASSERT_TRUE(s) << s.error().Text();
  // This connection is outside the service's pool, so it still works after the handle is closed.
  Peek peek(name_);
  peek.Run("CREATE TABLE leveldb (key text)");
  // The name holds a capital, a space and a quote, so the drop succeeds only if table names are
  // quoted and their inner quotes doubled.
  peek.Run("CREATE TABLE \"Odd \"\"name\" (id int)");
  auto kept = (*s)->OrmDB();
  ASSERT_TRUE((*s)->DropTables());
  // The count takes in the migrations' bookkeeping table, so that has to go as well.
  EXPECT_EQ(peek.One("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  // The handle kept from before and the one the service returns now must both be closed: dropping
  // the tables puts no working handle in place.
  for (auto db : {kept, (*s)->OrmDB()}) {
    auto r = db->Exec("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kDatabaseClosed);
  }
}

TEST_F(Service, ResetGivesAFreshlyMigratedEmptyDatabase) {
  props_->Set("db.encrypted", "true");
  auto s = NewDatabaseService(logger_, props_, vault_);
  ASSERT_TRUE(s) << s.error().Text();
  auto old = (*s)->OrmDB();
  ASSERT_TRUE(old->Exec("INSERT INTO items (name) VALUES ('before')"));
  SetColumnCipher(nullptr);  // Reset builds the cipher again

  ASSERT_TRUE((*s)->Reset());
  EXPECT_TRUE(old->IsClosed());
  auto now = (*s)->OrmDB();
  // Reset makes a new handle and does not reopen the old one, so code that kept the old pointer
  // must ask the service again.
  ASSERT_NE(now, old);
  auto rows = now->Query("SELECT count(*) AS n FROM items");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Int(0, "n"), 0);
  Peek peek(name_);
  // Version 2 and not dirty means the migrations ran again to the end.
  EXPECT_EQ(peek.One("SELECT version || ' ' || dirty FROM schema_migrations"), "2 false");
  EXPECT_TRUE(CipherText{"x"}.Value());
}

}  // namespace
}  // namespace tavix::db
