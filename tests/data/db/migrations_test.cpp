// Migrations at start-up against a real server, one fixture folder per path:
// a clean run, repair of a half-applied migration, a database newer than the
// files, old bookkeeping rows, the skip flag, broken files and the lock.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "data/db/cipher_text.h"
#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "data/db/migrate/migrator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace tavix::db {
namespace TAVIX_TEST_UNIT {

using testing::CaptureLogger;
using testing::FixtureMigrations;
using testing::Peek;
using testing::TestProps;
using Strings = std::vector<std::string>;

class Migrations : public ::testing::Test {
 protected:
  void SetUp() override { SetColumnCipher(std::make_shared<PlainCipher>()); }

  // A fresh database with the fixture's properties.
  void Use(const std::string& fixture) {
    db_ = tavix::testing::CreateTestDatabase("migr");
    props_ = TestProps(db_, fixture);
    fixture_ = fixture;
    peek_ = std::make_unique<Peek>(db_);
  }

  Result<std::unique_ptr<DatabaseService>> Start() {
    return NewDatabaseService(logger_, props_, nullptr);
  }

  // Runs the fixture's files up to `version` with the runner alone.
  void MigrateTo(int64_t version) {
    auto handle = CreateOrmDB(*props_, db_, nullptr);
    ASSERT_TRUE(handle) << handle.error().Text();
    auto src = migrate::Source::Open(FixtureMigrations(fixture_));
    ASSERT_TRUE(src) << src.error().Text();
    migrate::Migrator m(*handle, std::move(*src));
    auto r = m.Migrate(version);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::string Version() {
    return peek_->One("SELECT version || ' ' || dirty FROM schema_migrations");
  }
  Strings Journal() { return peek_->Column("SELECT step FROM journal ORDER BY n"); }

  std::string db_, fixture_;
  std::shared_ptr<props::AppPropsImpl> props_;
  std::unique_ptr<Peek> peek_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>("Default");
};

TEST_F(Migrations, CleanRunAppliesEveryFileInOrder) {
  Use("clean");
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text() << logger_->All();
  EXPECT_EQ(Version(), "2 false");
  EXPECT_EQ(peek_->One("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                       "'items' AND column_name = 'note'"),
            "1");
  EXPECT_TRUE(logger_->Has("Default-DatabaseService: migrate database"));
  EXPECT_TRUE(logger_->Has("migration from file://"));

  // A second start finds nothing to do.
  auto again = Start();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Version(), "2 false");
}

TEST_F(Migrations, DirtyVersionIsSteppedDownAndAppliedAgain) {
  Use("steps");
  MigrateTo(7);
  peek_->Run("UPDATE schema_migrations SET dirty = true");
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text() << logger_->All();
  EXPECT_EQ(Journal(), (Strings{"5 up", "7 up", "7 down", "7 up", "8 up"}));
  EXPECT_EQ(Version(), "8 false");
  EXPECT_TRUE(logger_->Has("Migrate 7 is dirty"));
  EXPECT_TRUE(logger_->Has("Rollback Prev version:5"));
  EXPECT_TRUE(logger_->Has("Run Migration Down Success"));
}

// The first file's session is killed while it runs: the version is left
// dirty with nothing of the file applied. The next start runs it again.
TEST_F(Migrations, KilledFirstMigrationRunsAgain) {
  Use("slowfirst");
  peek_->Run("CREATE TABLE slow_gate (id int)");  // makes the first file wait
  std::thread killer([this] {
    Peek watch(db_);
    for (int i = 0; i < 3000; ++i) {
      auto pids = watch.Column(
          "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
          "query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid()");
      if (!pids.empty()) {
        watch.Run("SELECT pg_terminate_backend(" + pids[0] + ")");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto first = Start();
  killer.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(Version(), "1 true");
  EXPECT_EQ(peek_->One("SELECT to_regclass('first_table')::text"), "<null>");

  peek_->Run("DROP TABLE slow_gate");
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text() << logger_->All();
  EXPECT_EQ(Version(), "2 false");
  EXPECT_EQ(peek_->One("SELECT to_regclass('first_table')::text"), "first_table");
  EXPECT_EQ(peek_->One("SELECT to_regclass('second_table')::text"), "second_table");
}

// A broken second file leaves its version dirty; its down file has nothing to
// undo and fails too. Restarts keep failing on that version and never step
// down the healthy first one.
TEST_F(Migrations, FailedRepairNeverRollsBackAHealthyVersion) {
  Use("repair");
  auto first = Start();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Text().find("migration 2 up failed"), std::string::npos);
  EXPECT_EQ(Version(), "2 true");
  for (int restart = 0; restart < 2; ++restart) {
    auto again = Start();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().Text().find("migration 2 down failed"), std::string::npos)
        << again.error().Text();
    EXPECT_EQ(Version(), "2 true");
    EXPECT_EQ(peek_->One("SELECT count(*) FROM items"), "1000");
  }
  EXPECT_TRUE(logger_->Has("Run Migration Down failed:"));
}

TEST_F(Migrations, EmptyFolderWithoutVersionFailsStartUp) {
  tavix::testing::TempDir dir("empty-static");
  std::filesystem::create_directories(dir.path() / "migrations");
  Use("clean");
  props_->Set("path.static", dir.path().string());
  auto s = Start();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("no migration files"), std::string::npos) << s.error().Text();
}

// Two processes start on one database at once while the first runs a slow
// migration: the second waits for the lock, finds everything applied and
// never runs a down file.
TEST_F(Migrations, SecondProcessWaitsForTheFirstOnesMigration) {
  Use("race");
  const auto& pg = tavix::testing::SharedPgServer();
  std::vector<std::string> argv = {std::string(TAVIX_TEST_BIN_DIR) + "/migrate_main",
                                   pg.host,
                                   std::to_string(pg.port),
                                   pg.user,
                                   db_,
                                   std::string(TAVIX_SOURCE_DIR) + "/tests/data/db/fixtures/race"};
  tavix::testing::ChildProcess a(argv);
  // Once the first process is inside the slow file, start the second.
  bool inside = false;
  for (int i = 0; i < 3000 && !inside; ++i) {
    try {
      inside = Version() == "2 true";
    } catch (const std::exception&) {
      // the bookkeeping table is not there yet
    }
    if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(inside) << a.output();
  tavix::testing::ChildProcess b(argv);
  EXPECT_EQ(a.Wait(std::chrono::seconds(60)), 0) << a.output();
  EXPECT_EQ(b.Wait(std::chrono::seconds(60)), 0) << b.output();
  EXPECT_EQ(peek_->One("SELECT to_regclass('down_ran')::text"), "<null>") << b.output();
  EXPECT_EQ(peek_->One("SELECT count(*) FROM slow_done"), "1");
  EXPECT_EQ(peek_->One("SELECT count(*) FROM items"), "1000");
  EXPECT_EQ(Version(), "2 false");
}

// Two instances started at the same instant on one empty database: the
// bookkeeping table is made under the migration lock, so both come up.
TEST_F(Migrations, TwoFirstStartsAtOnceBothComeUp) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Use("clean");
    std::latch go(2);
    std::array<std::optional<std::string>, 2> failed;
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      starts.emplace_back([&, i] {
        auto logger = std::make_shared<CaptureLogger>("Default");
        go.arrive_and_wait();
        auto s = NewDatabaseService(logger, props_, nullptr);
        if (!s) failed[i] = s.error().Text() + "\n" + logger->All();
      });
    }
    for (auto& t : starts) t.join();
    EXPECT_FALSE(failed[0]) << *failed[0];
    EXPECT_FALSE(failed[1]) << *failed[1];
    EXPECT_EQ(Version(), "2 false");
  }
}

TEST_F(Migrations, DatabaseNewerThanTheFilesIsADowngrade) {
  Use("clean");
  MigrateTo(2);
  peek_->Run("UPDATE schema_migrations SET version = 12");
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text() << logger_->All();
  EXPECT_TRUE(logger_->Has("consider it is downgrade action, dont panic"));
  EXPECT_EQ(Version(), "12 false");
}

TEST_F(Migrations, VersionMissingBetweenTheFilesFailsStartUp) {
  Use("steps");
  MigrateTo(5);
  peek_->Run("UPDATE schema_migrations SET version = 6");
  auto s = Start();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("no migration found for version 6"), std::string::npos);
  EXPECT_TRUE(logger_->Has("main database migrate up failed"));
  EXPECT_TRUE(logger_->Has("apply migrations failed"));
}

TEST_F(Migrations, OldBookkeepingRowsAreRemovedBeforeTheRunnerStarts) {
  Use("steps");
  MigrateTo(7);
  peek_->Run("DROP TABLE schema_migrations");
  peek_->Run("CREATE TABLE schema_migrations (version bigint, dirty boolean)");
  peek_->Run("INSERT INTO schema_migrations VALUES (3, false), (7, false), (5, false)");
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text() << logger_->All();
  EXPECT_EQ(peek_->Column("SELECT version || ' ' || dirty FROM schema_migrations"),
            (Strings{"8 false"}));
  EXPECT_EQ(Journal(), (Strings{"5 up", "7 up", "8 up"}));
  EXPECT_TRUE(logger_->Has("removed 2 old migration records, kept version 7"));
}

TEST_F(Migrations, SkipFlagTouchesNothing) {
  Use("clean");
  props_->Set("db.skip_migration", "true");
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(peek_->One("SELECT to_regclass('schema_migrations')::text"), "<null>");
  EXPECT_EQ(peek_->One("SELECT to_regclass('items')::text"), "<null>");
  EXPECT_TRUE(logger_->Has(
      "skip database migration because of propertity db.skip_migration, this only for testing"));
}

TEST_F(Migrations, BrokenFilesFailStartUp) {
  struct Case {
    std::string fixture;
    std::string error;
    std::string version;  // the bookkeeping left behind; empty: not even its table
  };
  for (const Case& c : {
           Case{"broken", "migration 2 up failed", "2 true"},
           Case{"badname", "malformed migration file name first.up.sql", ""},
           Case{"no_such_fixture", "open ", ""},
       }) {
    SCOPED_TRACE(c.fixture);
    Use(c.fixture);
    auto s = Start();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    if (c.version.empty()) {
      // Files that cannot be read stop start-up before the database is touched.
      EXPECT_EQ(peek_->One("SELECT to_regclass('schema_migrations')::text"), "<null>");
    } else {
      EXPECT_EQ(Version(), c.version);
    }
  }
  // The failed file ran in one transaction: nothing of it is left.
  EXPECT_EQ(peek_->One("SELECT to_regclass('bad_table')::text"), "<null>");
}

TEST_F(Migrations, RunnerWaitsForTheMigrationLockOnlyAsLongAsAllowed) {
  Use("clean");
  Peek holder(db_);
  holder.Run(
      "SELECT pg_advisory_lock(hashtext(current_database() || '.' || "
      "coalesce(current_schema(), '') || '.schema_migrations')::bigint)");
  auto handle = CreateOrmDB(*props_, db_, nullptr);
  ASSERT_TRUE(handle);
  auto src = migrate::Source::Open(FixtureMigrations("clean"));
  ASSERT_TRUE(src);
  migrate::Migrator m(*handle, std::move(*src),
                      migrate::MigratorOptions{std::chrono::milliseconds(100)});
  auto blocked = m.Up();
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("can't acquire migration lock within 100 ms"),
            std::string::npos)
      << blocked.error().Text();
  EXPECT_EQ(peek_->One("SELECT to_regclass('items')::text"), "<null>");

  holder.Run("SELECT pg_advisory_unlock_all()");
  auto up = m.Up();
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 2);
  // Down to the first version and back.
  auto down = m.Migrate(1);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(Version(), "1 false");
  EXPECT_EQ(peek_->One("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                       "'items' AND column_name = 'note'"),
            "0");
}

// The runner changes the lock and statement limits of its session only while
// it holds the lock: the pooled connection goes back with the limits the
// connection was opened with, not with the runner's or the server's built-in
// defaults.
TEST_F(Migrations, RunnerGivesItsConnectionBackWithItsOwnLimits) {
  Use("clean");
  OrmOptions o;
  o.conn = CreateDatabaseSource(*props_, db_);
  for (auto& [k, v] : o.conn) {
    if (k == "options") v += " -c lock_timeout=7s";
  }
  o.max_open = 1;  // the runner's connection is the one looked at afterwards
  auto handle = NewOrmDB(std::move(o));
  ASSERT_TRUE(handle) << handle.error().Text();
  auto src = migrate::Source::Open(FixtureMigrations("clean"));
  ASSERT_TRUE(src);
  migrate::Migrator m(*handle, std::move(*src));
  ASSERT_TRUE(m.Up());
  auto limits = (*handle)->Query(
      "SELECT current_setting('lock_timeout') AS l, current_setting('statement_timeout') AS s");
  ASSERT_TRUE(limits) << limits.error().Text();
  EXPECT_EQ(limits->Text(0, "l"), "7s");
  EXPECT_EQ(limits->Text(0, "s"), "1min");
}

TEST(MigrationSource, SchemeFromURL) {
  struct Case {
    std::string url;
    std::string want;  // the scheme, or the error text
    bool ok;
  };
  for (const Case& c :
       {Case{"file:///srv/static/migrations", "file", true}, Case{"", "URL cannot be empty", false},
        Case{"/srv/x", "no scheme", false}, Case{":x", "no scheme", false}}) {
    auto r = migrate::SchemeFromURL(c.url);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace tavix::db
