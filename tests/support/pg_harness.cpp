#include "support/pg_harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "support/build_paths.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

std::vector<std::string> AsPostgres(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> out = {"runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "PostgreSQL test harness: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

// initdb costs about two seconds of CPU, and most test programs start a
// server: the first program of a build keeps the cluster it made beside the
// test programs, and the others copy it (under a lock, so none copies a
// half-written one).
void InitCluster(const std::string& data) {
  const std::filesystem::path kept =
      std::filesystem::path(TAVIX_TEST_BIN_DIR).parent_path() / "pg-initdb-15";
  std::error_code ec;
  std::filesystem::create_directories(kept.parent_path(), ec);
  const std::string lock_path = kept.string() + ".lock";
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) Die("cannot lock " + lock_path);
  if (std::filesystem::exists(kept / "PG_VERSION")) {
    auto copy = RunCommand({"cp", "-a", kept.string(), data});
    if (copy.exit_code != 0) Die("copying the kept cluster failed:\n" + copy.output);
  } else {
    auto init = RunCommand(AsPostgres({std::string(kPgBin) + "/initdb", "-D", data, "-A", "trust",
                                       "-U", "postgres", "-E", "UTF8", "--no-sync", "--locale=C"}));
    if (init.exit_code != 0) Die("initdb failed:\n" + init.output);
    const std::string part = fmt::format("{}.{}", kept.string(), getpid());
    std::filesystem::remove_all(part, ec);
    auto keep = RunCommand({"cp", "-a", data, part});
    if (keep.exit_code != 0 || std::rename(part.c_str(), kept.c_str()) != 0) {
      std::filesystem::remove_all(part, ec);  // the next program runs initdb again
    }
  }
  close(lock);
}

PgServer Start(bool durable) {
  char tmpl[] = "/tmp/tavix-pg-XXXXXX";
  char* made = mkdtemp(tmpl);
  if (made == nullptr) Die("mkdtemp failed");
  PgServer server;
  server.dir = made;
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) Die("no postgres user to run the server as");
    if (chown(made, pw->pw_uid, pw->pw_gid) != 0) Die("chown failed");
  }
  std::string data = server.dir + "/data";
  InitCluster(data);
  // Stops the server and removes its folder once this process is gone; the
  // pipe's end stays open for our life.
  auto stop =
      AsPostgres({std::string(kPgBin) + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"});
  stop.insert(stop.begin(), server.dir);
  if (StartWatchdog(R"(dir=$1; shift; "$@"; rm -rf "$dir")", stop) < 0)
    Die("the watchdog did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    server.port = FreeLoopbackPort();
    std::string opts = fmt::format(
        "-p {} -c listen_addresses=127.0.0.1 -k {} -c max_connections=200{}", server.port,
        server.dir,
        durable ? "" : " -c fsync=off -c synchronous_commit=off -c full_page_writes=off");
    auto start =
        RunCommand(AsPostgres({std::string(kPgBin) + "/pg_ctl", "-D", data, "-l",
                               server.dir + "/server.log", "-o", opts, "-w", "-t", "60", "start"}));
    if (start.exit_code == 0) return server;
  }
  Die("pg_ctl start failed; see " + server.dir + "/server.log");
}

PGconn* ConnectAdmin(const PgServer& server) {
  PGconn* conn = PQconnectdb(PgConnString(server, "postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connect to the test server: " + msg);
  }
  return conn;
}

}  // namespace

const PgServer& SharedPgServer() {
  static const PgServer server = Start(false);
  return server;
}

const PgServer& DurablePgServer() {
  static const PgServer server = Start(true);
  return server;
}

std::string PgConnString(std::string_view dbname) { return PgConnString(SharedPgServer(), dbname); }

std::string PgConnString(const PgServer& s, std::string_view dbname) {
  return fmt::format("host={} port={} user={} dbname={} connect_timeout=10", s.host, s.port, s.user,
                     dbname);
}

std::vector<std::vector<std::string>> PgRows(std::string_view dbname, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  PGconn* conn = PQconnectdb(PgConnString(dbname).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "connect to " << dbname << ": " << PQerrorMessage(conn);
    PQfinish(conn);
    return rows;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
  } else {
    for (int r = 0; r < PQntuples(res); ++r) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(res); ++c) row.emplace_back(PQgetvalue(res, r, c));
    }
  }
  PQclear(res);
  PQfinish(conn);
  return rows;
}

std::string CreateTestDatabase(std::string_view prefix) {
  return CreateTestDatabase(SharedPgServer(), prefix);
}

std::string CreateTestDatabase(const PgServer& server, std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::string name = fmt::format("{}_{}_{}", prefix, getpid(), counter++);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  PGconn* conn = ConnectAdmin(server);
  PGresult* res = PQexec(conn, fmt::format("CREATE DATABASE \"{}\"", name).c_str());
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  std::string msg = PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + msg);
  return name;
}

}  // namespace tavix::testing
