// A real PostgreSQL 15 server for tests, started on loopback in a throw-away
// folder the first time a test asks for it and stopped when the test process
// ends (also when it dies: a watchdog process stops it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::testing {

struct PgServer {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "postgres";
  std::string dir;  // the throw-away folder
};

// The server of this test process. A failure to start it fails the test run.
const PgServer& SharedPgServer();

// A second server with PostgreSQL's default durability (fsync and synchronous
// commit on), for benchmarks where commit cost matters.
const PgServer& DurablePgServer();

// Creates a fresh, empty database with a unique name (starting with `prefix`)
// on the shared server and returns its name.
std::string CreateTestDatabase(std::string_view prefix);
std::string CreateTestDatabase(const PgServer& server, std::string_view prefix);

// Runs `sql` on a database of the shared server and answers its rows, each
// value as text ("" for NULL). A failing statement fails the test and answers
// no rows.
std::vector<std::vector<std::string>> PgRows(std::string_view dbname, const std::string& sql);

// A libpq connection string for a database of the shared server.
std::string PgConnString(std::string_view dbname);
std::string PgConnString(const PgServer& server, std::string_view dbname);

}  // namespace tavix::testing
