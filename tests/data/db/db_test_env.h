// Shared doubles of the database tests: a logger that keeps its lines, a vault
// with fixed values, and properties pointing at a fresh test database.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/props/app_props.h"
#include "frame/vault/vault_service.h"
#include "lib/log/logger.h"
#include "support/pg_harness.h"

namespace tavix::db::testing {

class CaptureLogger : public log::Logger {
 public:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };

  explicit CaptureLogger(std::string name, std::shared_ptr<Store> store = nullptr)
      : name_(std::move(name)), store_(store ? std::move(store) : std::make_shared<Store>()) {}

  log::LoggerPtr CreateChildLogger(std::string_view child) override {
    return std::make_shared<CaptureLogger>(name_ + "-" + std::string(child), store_);
  }
  log::LoggerPtr WithField(std::string_view, log::FieldValue) override {
    return std::make_shared<CaptureLogger>(name_, store_);
  }
  const std::string& Name() const override { return name_; }
  void Write(log::Level level, std::string message) override {
    std::lock_guard lock(store_->mu);
    store_->lines.push_back(std::string(log::LevelText(level)) + " " + message);
  }
  [[noreturn]] void Exit() override { std::abort(); }
  bool Enabled(log::Level) const override { return true; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(store_->mu);
    return store_->lines;
  }
  // Whether some line holds `text`.
  bool Has(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::string name_;
  std::shared_ptr<Store> store_;
};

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
