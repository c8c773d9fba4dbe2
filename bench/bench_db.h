// Shared pieces of the store benchmarks: a vault with fixed column keys, a
// logger that writes nowhere, and a migrated database with encryption on.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "data/db/database_service.h"
#include "frame/props/app_props.h"
#include "lib/log/logger.h"
#include "support/pg_harness.h"
#include "support/build_paths.h"

namespace tavix::bench {

class BenchVault : public vault::VaultService {
 public:
  Result<std::string> GetLDBIV() override { return std::string(32, 'a'); }
  Result<std::string> GetLDBKey() override { return std::string(32, 'b'); }
  Result<std::string> GetPQIV() override { return std::string("00112233445566778899aabbccddeeff"); }
  Result<std::string> GetPQKey() override {
    return std::string("ffeeddccbbaa99887766554433221100");
  }
};

// Writes nowhere; levels up to `enabled` (none by default) are built as
// usual, so that their cost is measured.
class NullLogger : public log::Logger {
 public:
  explicit NullLogger(std::optional<log::Level> enabled = std::nullopt) : enabled_(enabled) {}
  log::LoggerPtr CreateChildLogger(std::string_view) override {
    return std::make_shared<NullLogger>(enabled_);
  }
  log::LoggerPtr WithField(std::string_view, log::FieldValue) override {
    return std::make_shared<NullLogger>(enabled_);
  }
  const std::string& Name() const override { return name_; }
  void Write(log::Level, std::string) override {}
  [[noreturn]] void Exit() override { std::abort(); }
  bool Enabled(log::Level level) const override { return enabled_ && level <= *enabled_; }

 private:
  std::optional<log::Level> enabled_;
  std::string name_ = "bench";
};

// A new database on `server`, migrated with the shipped files, with the AES
// column cipher installed.
inline std::shared_ptr<db::DatabaseService> NewEncryptedDatabase(
    const tavix::testing::PgServer& server, const std::string& prefix) {
  std::string name = tavix::testing::CreateTestDatabase(server, prefix);
  auto props = std::make_shared<props::AppPropsImpl>();
  props->Set("db.host", server.host);
  props->Set("db.port", std::to_string(server.port));
  props->Set("db.username", server.user);
  props->Set("db.name", name);
  props->Set("db.encrypted", "true");
  props->Set("path.static", std::string(TAVIX_SOURCE_DIR) + "/static");
  auto s =
      db::NewDatabaseService(std::make_shared<NullLogger>(), props, std::make_shared<BenchVault>());
  if (!s) throw std::runtime_error(s.error().Text());
  return std::shared_ptr<db::DatabaseService>(std::move(*s));
}

}  // namespace tavix::bench
