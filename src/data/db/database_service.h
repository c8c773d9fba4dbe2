// The system's one PostgreSQL database: opened, pooled and migrated at
// start-up, with the process-wide column cipher installed. Data-access objects
// ask for the current handle on every statement.
#pragma once

#include <memory>
#include <string_view>

#include "data/db/orm_db.h"
#include "data/db/statement_logger.h"
#include "frame/props/app_props.h"
#include "frame/vault/vault_service.h"
#include "lib/ciphers/block.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::db {

class DatabaseService {
 public:
  virtual ~DatabaseService() = default;

  // Opens the database, bounds the pool, installs the column cipher when
  // "db.encrypted" is on and keeps the new handle.
  virtual Status InitDBEngine() = 0;
  // Brings the schema up to date from the "migrations" folder under
  // "path.static" (skipped with "db.skip_migration").
  virtual Status ApplyMigrations() = 0;
  // The current handle.
  virtual std::shared_ptr<tavix::db::OrmDB> OrmDB() = 0;
  // Drops every table, then opens and migrates again.
  virtual Status Reset() = 0;
  // Closes the pool and drops every table; statements fail afterwards.
  virtual Status DropTables() = 0;
};

// Builds the service: InitDBEngine, then ApplyMigrations. `vault` is used only
// for the column key and IV when "db.encrypted" is on.
Result<std::unique_ptr<DatabaseService>> NewDatabaseService(
    log::LoggerPtr logger, std::shared_ptr<props::AppProps> props,
    std::shared_ptr<vault::VaultService> vault);

// The handle given to the components that keep it (the key-value store).
std::shared_ptr<OrmDB> ProvideOrmDB(DatabaseService& service);

// The connection parameters from the "db.*" properties; empty values are
// left out.
ConnParams CreateDatabaseSource(const props::AppProps& props, std::string_view dbname);

// Opens a pool on the database `dbname` (at most 5 connections, each used for
// at most one hour, and each kept open while idle).
Result<std::shared_ptr<OrmDB>> CreateOrmDB(const props::AppProps& props, std::string_view dbname,
                                           std::shared_ptr<StatementLogger> logger);

// The AES-CBC column cipher keyed by the vault's "pq" and "pq-iv" values.
Result<std::shared_ptr<const ciphers::Block>> CreateDatabaseCipher(vault::VaultService& vault);

}  // namespace tavix::db
