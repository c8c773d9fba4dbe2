// A fresh database migrated with the shipped migration files, for the tests
// of the row models and the stores.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/db/cipher_text.h"
#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "support/build_paths.h"

namespace tavix::po::testing {

inline std::string ShippedStatic() { return std::string(TAVIX_SOURCE_DIR) + "/static"; }

// The AES column cipher of the fixed test vault.
inline std::shared_ptr<const ciphers::Block> TestAesCipher() {
  db::testing::FixedVault vault;
  auto c = db::CreateDatabaseCipher(vault);
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

// Installs the AES or the identity column cipher.
inline void UseEncryption(bool on) {
  db::SetColumnCipher(on ? TestAesCipher() : std::make_shared<db::PlainCipher>());
}

struct SchemaDb {
  std::string name;
  std::shared_ptr<props::AppPropsImpl> props;
  std::unique_ptr<db::DatabaseService> service;
  // The service's logger; with `show_sql` it holds every statement.
  std::shared_ptr<db::testing::CaptureLogger> logger;

  std::shared_ptr<db::OrmDB> Orm() const { return service->OrmDB(); }
};

// A new database with every shipped migration applied. The cipher in place is
// left alone ("db.encrypted" stays off; call UseEncryption).
inline SchemaDb NewSchemaDb(const std::string& prefix, bool show_sql = false) {
  SchemaDb out;
  out.name = tavix::testing::CreateTestDatabase(prefix);
  out.props = db::testing::TestProps(out.name);
  out.props->Set("path.static", ShippedStatic());
  if (show_sql) out.props->Set("db.show_sql", "true");
  out.logger = std::make_shared<db::testing::CaptureLogger>("Default");
  auto s = db::NewDatabaseService(out.logger, out.props, nullptr);
  if (!s) throw std::runtime_error("migrating a test database: " + s.error().Text());
  out.service = std::move(*s);
  return out;
}

}  // namespace tavix::po::testing
