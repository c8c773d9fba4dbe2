// Shared doubles of the database tests: a vault with fixed values, properties
// pointing at a fresh test database and a plain connection beside the service.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/props/app_props.h"
#include "frame/vault/vault_service.h"
#include "support/capture_logger.h"
#include "support/pg_harness.h"
#include "support/build_paths.h"

namespace tavix::db::testing {

using tavix::testing::CaptureLogger;

class FixedVault : public vault::VaultService {
 public:
  Result<std::string> GetLDBIV() override {
    return std::string("0123456789abcdef0123456789abcdef");
  }
  Result<std::string> GetLDBKey() override {
    return std::string("fedcba9876543210fedcba9876543210");
  }
  Result<std::string> GetPQIV() override {
    if (fail_iv) return Fail("vault file unreadable");
    return std::string("00112233445566778899aabbccddeeff");
  }
  Result<std::string> GetPQKey() override {
    if (fail_key) return Fail("vault file unreadable");
    return std::string("ffeeddccbbaa99887766554433221100");
  }
  bool fail_key = false;
  bool fail_iv = false;
};

// Properties for a fresh database of the shared test server; "path.static"
// is the fixture folder `fixture` (holding "migrations"), when given.
inline std::shared_ptr<props::AppPropsImpl> TestProps(const std::string& dbname,
                                                      const std::string& fixture = "") {
  const auto& server = tavix::testing::SharedPgServer();
  auto p = std::make_shared<props::AppPropsImpl>();
  p->Set("db.host", server.host);
  p->Set("db.port", std::to_string(server.port));
  p->Set("db.username", server.user);
  p->Set("db.name", dbname);
  if (!fixture.empty()) {
    p->Set("path.static", std::string(TAVIX_SOURCE_DIR) + "/tests/data/db/fixtures/" + fixture);
  }
  return p;
}

inline std::string FixtureMigrations(const std::string& fixture) {
  return std::string(TAVIX_SOURCE_DIR) + "/tests/data/db/fixtures/" + fixture + "/migrations";
}

// A plain libpq connection beside the service, to look at what it did.
class Peek {
 public:
  explicit Peek(const std::string& dbname)
      : conn_(PQconnectdb(tavix::testing::PgConnString(dbname).c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Peek() { PQfinish(conn_); }
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // The first column of every row, NULL as "<null>"; a failing statement
  // throws.
  std::vector<std::string> Column(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      std::string msg = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(sql + ": " + msg);
    }
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r); ++i) {
      out.push_back(PQgetisnull(r, i, 0) ? "<null>" : PQgetvalue(r, i, 0));
    }
    PQclear(r);
    return out;
  }
  std::string One(const std::string& sql) {
    auto c = Column(sql);
    return c.empty() ? "<none>" : c[0];
  }
  void Run(const std::string& sql) { Column(sql); }
  PGconn* conn() { return conn_; }

 private:
  PGconn* conn_;
};

}  // namespace tavix::db::testing
