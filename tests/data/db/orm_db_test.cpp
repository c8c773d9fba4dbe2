// The pooled handle against a real server: bound arguments, transactions, the
// pool's bound and connection lifetime, closing, and the statement log.
#include "data/db/orm_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "data/db/statement_logger.h"
#include "support/fake_clock.h"

namespace tavix::db {
namespace TAVIX_TEST_UNIT {

using testing::CaptureLogger;
using testing::TestProps;

using tavix::testing::FakeClock;

// Only the connection settings are filled in. A test that needs another bound, clock or logger
// changes the returned options before it hands them to Open.
OrmOptions Options(const std::string& db) {
  OrmOptions o;
  o.conn = CreateDatabaseSource(*TestProps(db), db);
  return o;
}

// A handle that cannot be opened is turned into an exception, which GoogleTest reports as a
// failure of the running test, so callers can use the returned pointer without a check.
std::shared_ptr<OrmDB> Open(OrmOptions o) {
  auto db = NewOrmDB(std::move(o));
  if (!db) throw std::runtime_error(db.error().Text());
  return *db;
}

TEST(OrmDB, BindsEveryKindOfArgumentAndReadsItBack) {
  std::string name = tavix::testing::CreateTestDatabase("orm_bind");
  auto db = Open(Options(name));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (s text, b bytea, i bigint, f boolean, n text)"));
  // The length is given because the first byte is a NUL; without it the string would end up empty.
  // The six bytes are NUL, 0xff, a quote, a space, x and a backslash.
  std::string bytes("\x00\xff\x27 x\\", 6);
  std::string tricky = "it's \"quoted\"; DROP TABLE t; --";
  // $1 is used three times, so seven arguments and one literal NULL fill ten values. Row one gets
  // the text, the bytes, -42, true and NULL from the empty optional; row two gets the text, NULL,
  // 7, false and the text again.
  auto ins = db->Exec("INSERT INTO t VALUES ($1, $2, $3, $4, $5), ($1, NULL, $6, $7, $1)",
                      {tricky, Param::Bytes(bytes), int64_t{-42}, Param::Bool(true),
                       std::optional<std::string>(), 7, Param::Bool(false)});
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(*ins, 2);

  auto rows = db->Query("SELECT * FROM t ORDER BY i");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->Text(0, "s"), tricky);
  EXPECT_EQ(rows->At(0, "b"), bytes);  // bytea comes back as raw bytes
  EXPECT_EQ(rows->Int(0, "i"), -42);
  EXPECT_TRUE(rows->Bool(0, "f"));
  EXPECT_EQ(rows->At(0, "n"), std::nullopt);
  EXPECT_EQ(rows->At(1, "b"), std::nullopt);
  EXPECT_EQ(rows->Int(1, "i"), 7);
  EXPECT_FALSE(rows->Bool(1, "f"));
  // An unknown column reads like a NULL, so a misspelt name does not show up as an error.
  EXPECT_EQ(rows->At(0, "no_such_column"), std::nullopt);
}

TEST(OrmDB, ServerErrorsCarryTheirState) {
  std::string name = tavix::testing::CreateTestDatabase("orm_err");
  auto db = Open(Options(name));
  auto r = db->Query("SELECT * FROM missing_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(SqlState(r.error()), "42P01");
  EXPECT_NE(r.error().Text().find("relation \"missing_table\" does not exist"), std::string::npos);
}

// The server reads a text parameter up to its first NUL: "e1\0zzz" would
// match the row "e1", a pattern "%\0%" every row. Such text never leaves.
TEST(OrmDB, TextParameterWithNulIsRefusedBeforeItIsSent) {
  std::string name = tavix::testing::CreateTestDatabase("orm_nul");
  auto db = Open(Options(name));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (s text, b bytea)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ('e1', NULL), ('e2', NULL)"));
  // Each length counts the NUL: a string built from the plain literal would be cut before it, and
  // nothing would be refused.
  for (std::string value :
       {std::string("e1\0zzz", 6), std::string("%\0%", 3), std::string(1, '\0')}) {
    auto r = db->Query("SELECT s FROM t WHERE s LIKE $1", {value});
    ASSERT_FALSE(r) << "matched " << r->size() << " rows";
    EXPECT_EQ(SqlState(r.error()), kNulInText);
    EXPECT_NE(r.error().Text().find("$1 holds a NUL"), std::string::npos) << r.error().Text();
  }
  // Bytes are sent as bytes and may hold NULs.
  auto bin = db->Exec("UPDATE t SET b = $1 WHERE s = $2",
                      {Param::Bytes(std::string("a\0b", 3)), std::string("e1")});
  ASSERT_TRUE(bin) << bin.error().Text();
  EXPECT_EQ(*bin, 1);
}

TEST(OrmDB, TransactionCommitsOnSuccessAndRollsBackOnFailure) {
  std::string name = tavix::testing::CreateTestDatabase("orm_tx");
  auto db = Open(Options(name));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v int)"));
  ASSERT_TRUE(db->Transaction([](Executor& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (1)"); !r) return Fail(r.error());
    return Ok();
  }));
  // The insert itself succeeds before the callback fails, so the row 2 missing from the later
  // SELECT shows a rollback and not a failed statement.
  Status failed = db->Transaction([](Executor& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (2)"); !r) return Fail(r.error());
    return Fail("stop here");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stop here");
  auto rows = db->Query("SELECT v FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->Int(0, "v"), 1);
  // Both the commit and the rollback have to give their connection back to the pool.
  EXPECT_EQ(db->Stats().in_use, 0);
}

TEST(OrmDB, FiftyCallersNeverHoldMoreThanFiveBackends) {
  std::string name = tavix::testing::CreateTestDatabase("orm_pool");
  auto props = TestProps(name);
  auto made = CreateOrmDB(*props, name, nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  auto db = *made;
  std::atomic<int64_t> most{0};
  std::atomic<int> failures{0};
  std::mutex pids_mu;
  std::set<std::string> pids;  // guarded by pids_mu
  // Declared after everything the threads capture by reference: when the test leaves early, the
  // threads are joined before the objects they use are destroyed.
  std::vector<std::jthread> callers;
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        // The statement counts the client backends of its own database, itself included, and
        // sleeps 10 ms so that the callers overlap and compete for connections.
        auto r = db->Query(
            "SELECT (SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND backend_type = 'client backend') AS n, pg_backend_pid() AS pid, "
            "pg_sleep(0.01)");
        if (!r) {
          ++failures;
          continue;
        }
        {
          std::lock_guard lock(pids_mu);
          pids.insert(r->Text(0, "pid"));
        }
        int64_t n = r->Int(0, "n");
        int64_t prev = most.load();
        // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends once
        // the stored value is at least n: with n at 3, a thread that finds 4 stored in the
        // meantime stops.
        while (n > prev && !most.compare_exchange_weak(prev, n)) {
        }
        EXPECT_LE(db->Stats().open, 5);
      }
    });
  }
  // Destroying the jthreads joins them, which is why pids can be read below without its mutex.
  callers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 5);
  EXPECT_LE(db->Stats().open, 5);
  // The 150 statements must share connections. One connection per statement could also stay within
  // five at a time, but would leave far more than ten process ids.
  EXPECT_LE(pids.size(), 10u);
}

TEST(OrmDB, WaitingStatementIsHandedTheConnectionThatComesFree) {
  std::string name = tavix::testing::CreateTestDatabase("orm_handover");
  auto o = Options(name);
  o.max_open = 1;
  o.max_idle = 0;  // nothing is kept idle, yet a waiter must not cost a new connection
  auto db = Open(std::move(o));
  std::string holder_pid, waiter_pid;
  std::jthread waiter;
  ASSERT_TRUE(db->WithConn([&](Conn& c) -> Status {
    holder_pid = c.Query("SELECT pg_backend_pid() AS p")->Text(0, "p");
    // The only connection is held here, so the statement of this thread has to queue. The callback
    // returns only once Stats counts it as waiting; returning earlier could let the connection be
    // closed, as max_idle is 0, and the waiter would open another.
    waiter =
        std::jthread([&] { waiter_pid = db->Query("SELECT pg_backend_pid() AS p")->Text(0, "p"); });
    while (db->Stats().waiting == 0) std::this_thread::yield();
    return Ok();
  }));
  waiter.join();
  EXPECT_EQ(waiter_pid, holder_pid);
  // With nobody left waiting, the idle bound of 0 applies and the connection is closed.
  EXPECT_EQ(db->Stats().open, 0);
}

TEST(OrmDB, WaitingStatementsAreServedInTheOrderTheyCame) {
  std::string name = tavix::testing::CreateTestDatabase("orm_fifo");
  auto o = Options(name);
  o.max_open = 1;
  auto db = Open(std::move(o));
  std::mutex order_mu;
  std::vector<int> order;  // guarded by order_mu
  std::vector<std::jthread> waiters;
  ASSERT_TRUE(db->WithConn([&](Conn&) -> Status {
    for (int i = 0; i < 6; ++i) {
      waiters.emplace_back([&, i] {
        EXPECT_TRUE(db->WithConn([&](Conn&) -> Status {
          std::lock_guard lock(order_mu);
          order.push_back(i);
          return Ok();
        }));
      });
      // The next one comes only once this one waits.
      while (db->Stats().waiting < i + 1) std::this_thread::yield();
    }
    return Ok();
  }));
  // The caller that just gave its connection back comes again at once: it
  // queues behind the statements that were waiting, it does not pass them.
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(db->WithConn([&](Conn&) -> Status {
      std::lock_guard lock(order_mu);
      order.push_back(-1);
      return Ok();
    }));
  }
  waiters.clear();
  // Six waiters and twenty later turns make 26 entries; the vector is read without its mutex
  // because clear has joined the threads.
  ASSERT_EQ(order.size(), 26u);
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 6),
            (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(OrmDB, ConnectionIsReplacedOnceItIsAnHourOld) {
  std::string name = tavix::testing::CreateTestDatabase("orm_life");
  auto clock = std::make_shared<FakeClock>();
  auto o = Options(name);
  o.clock = clock;
  auto db = Open(std::move(o));
  auto pid = [&] { return db->Query("SELECT pg_backend_pid() AS p")->Text(0, "p"); };
  std::string first = pid();
  // One second short of the hour the connection is still reused; the next step makes it exactly
  // 3600 s, so the limit itself already counts as too old.
  clock->Advance(std::chrono::seconds(3599));
  EXPECT_EQ(pid(), first);
  clock->Advance(std::chrono::seconds(1));
  std::string second = pid();
  EXPECT_NE(second, first);
  // The old connection is closed rather than kept beside the new one, whose age counts from its
  // own opening: the next statement gets it again.
  EXPECT_EQ(db->Stats().open, 1);
  EXPECT_EQ(pid(), second);
}

TEST(OrmDB, WaitingForAFreeConnectionIsBounded) {
  std::string name = tavix::testing::CreateTestDatabase("orm_wait");
  auto o = Options(name);
  o.max_open = 1;
  o.wait_timeout = std::chrono::milliseconds(50);
  auto db = Open(std::move(o));
  Status held = db->WithConn([&](Conn&) -> Status {
    // This goes through the pool and not through the connection the callback was given. That one
    // is the only one allowed, so the wait could not end without wait_timeout.
    auto r = db->Exec("SELECT 1");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().Text().find("no free database connection"), std::string::npos);
    }
    return Ok();
  });
  ASSERT_TRUE(held);
  EXPECT_TRUE(db->Exec("SELECT 1"));
}

TEST(OrmDB, ClosedHandleRefusesEveryStatement) {
  std::string name = tavix::testing::CreateTestDatabase("orm_close");
  auto db = Open(Options(name));
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(db->IsClosed());
  auto r = db->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kDatabaseClosed);
  EXPECT_FALSE(db->Transaction([](Executor&) { return Ok(); }));
  EXPECT_EQ(db->Stats().open, 0);
}

TEST(OrmDB, DatabaseNameCannotCarryOtherConnectionParameters) {
  std::string name = "nope host=192.0.2.1 port=1";
  auto o = Options("postgres");
  for (auto& [k, v] : o.conn) {
    if (k == "dbname") v = name;
  }
  auto db = NewOrmDB(std::move(o));
  ASSERT_FALSE(db);
  // The server names the whole text as the missing database: it was passed as one value, and
  // neither the host nor the port in it took effect.
  EXPECT_NE(db.error().Text().find("database \"" + name + "\" does not exist"), std::string::npos)
      << db.error().Text();
}

TEST(StatementLog, InfoLevelLogsEveryStatementWithPlaceholdersOnly) {
  std::string name = tavix::testing::CreateTestDatabase("orm_log");
  auto logger = std::make_shared<CaptureLogger>("DatabaseService");
  auto o = Options(name);
  o.logger = NewStatementLogger(logger, StatementLogLevel::kInfo);
  auto db = Open(std::move(o));
  ASSERT_TRUE(db->Query("SELECT $1::text AS secret", {"hunter2-password"}));
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 1u) << logger->All();
  EXPECT_NE(lines[0].find("warning"), std::string::npos);
  EXPECT_NE(lines[0].find("orm_db_test.cpp:"), std::string::npos);
  EXPECT_NE(lines[0].find("[rows:1] SELECT $1::text AS secret"), std::string::npos);
  EXPECT_EQ(logger->All().find("hunter2"), std::string::npos);
}

TEST(StatementLog, WarnLevelLogsOnlyFailedAndSlowStatements) {
  std::string name = tavix::testing::CreateTestDatabase("orm_slow");
  auto logger = std::make_shared<CaptureLogger>("DatabaseService");
  auto clock = std::make_shared<FakeClock>();
  auto o = Options(name);
  o.clock = clock;
  o.logger = NewStatementLogger(logger, StatementLogLevel::kWarn);
  auto db = Open(std::move(o));

  ASSERT_TRUE(db->Exec("SELECT 1"));
  EXPECT_TRUE(logger->Lines().empty()) << logger->All();

  // A failed statement is logged however quick it was, with a dash for the row count it does not
  // have.
  ASSERT_FALSE(db->Exec("SELECT * FROM missing_table WHERE a = $1", {"value-not-logged"}));
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_NE(logger->Lines()[0].find("relation \"missing_table\" does not exist"),
            std::string::npos);
  EXPECT_NE(logger->Lines()[0].find("[rows:-] SELECT * FROM missing_table WHERE a = $1"),
            std::string::npos);

  // Every reading of the clock now moves it on by 1.001 s.
  auto slow = Options(name);
  // A start and an end reading are then 1001 ms apart, just over the 1 s threshold. The expected
  // 1001.000ms also means that no third reading falls between them, since that would give
  // 2002.000ms.
  clock->SetTickPerRead(std::chrono::milliseconds(1001));
  slow.clock = clock;
  slow.logger = NewStatementLogger(logger, StatementLogLevel::kWarn);
  auto slow_db = Open(std::move(slow));
  ASSERT_TRUE(slow_db->Exec("SELECT 2"));
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 2u) << logger->All();
  EXPECT_NE(lines[1].find("SLOW SQL >= 1s\n[1001.000ms] [rows:1] SELECT 2"), std::string::npos)
      << lines[1];
  EXPECT_EQ(logger->All().find("value-not-logged"), std::string::npos);
}

}  // namespace
}  // namespace tavix::db
