// The PostgreSQL harness end to end: connect, create a table, read it back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/pg_harness.h"

namespace tavix::testing {
namespace TAVIX_TEST_UNIT {

TEST(PgHarness, CreatesWritesAndReadsBack) {
  std::string db = CreateTestDatabase("smoke");
  PGconn* conn = PQconnectdb(PgConnString(db).c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* r = PQexec(conn, "CREATE TABLE t (id int, name text)");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(r);
  const char* values[] = {"7", "seven"};
  r = PQexecParams(conn, "INSERT INTO t VALUES ($1::int, $2)", 2, nullptr, values, nullptr, nullptr,
                   0);
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(r);
  r = PQexec(conn, "SELECT id, name, version() FROM t");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "7");
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "seven");
  EXPECT_NE(std::string(PQgetvalue(r, 0, 2)).find("PostgreSQL 15"), std::string::npos);
  PQclear(r);
  PQfinish(conn);
}

}  // namespace
}  // namespace tavix::testing
