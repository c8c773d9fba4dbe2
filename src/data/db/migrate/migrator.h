// The migration runner: applies the files of a `Source` to a database and
// keeps the applied version in the table schema_migrations (version, dirty).
// Every change runs under a session advisory lock of the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "data/db/migrate/source.h"
#include "data/db/orm_db.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::db::migrate {

inline constexpr const char* kMigrationsTable = "schema_migrations";

struct VersionState {
  int64_t version = 0;
  bool dirty = false;
};

// The database's version (or the wanted one) has no file in the source.
class MissingVersionNode : public ErrorNode {
 public:
  MissingVersionNode(int64_t version, std::optional<int64_t> newest)
      : version_(version), newest_(newest) {}
  std::string Text() const override;
  int64_t version() const { return version_; }
  // Whether the version lies above every file of the source (the files are
  // older than the database).
  bool NewerThanSource() const { return newest_ && version_ > *newest_; }

 private:
  int64_t version_;
  std::optional<int64_t> newest_;
};

// The database was left half-way through a migration.
class DirtyNode : public ErrorNode {
 public:
  explicit DirtyNode(int64_t version) : version_(version) {}
  std::string Text() const override;
  int64_t version() const { return version_; }

 private:
  int64_t version_;
};

struct MigratorOptions {
  // How long a change waits for the migration lock.
  std::chrono::milliseconds lock_timeout{15000};
  // Where the repair of a half-applied migration is reported; may be null.
  log::LoggerPtr logger;
};

class Migrator {
 public:
  Migrator(std::shared_ptr<OrmDB> db, Source source, MigratorOptions options = {});

  const Source& source() const { return source_; }
  // The applied version; nothing when no migration was ever applied.
  Result<std::optional<VersionState>> Version();
  // Records `version` as applied and clean without running anything; -1
  // records that nothing is applied.
  Status Force(int64_t version);
  // Runs up or down files until `version` is the applied version; answers how
  // many files ran.
  Result<int> Migrate(int64_t version);
  // Runs every up file above the applied version; answers how many ran
  // (0 when there was nothing to apply). Under the same hold of the lock, a
  // version left dirty is repaired first: its down file runs and the version
  // before it becomes the applied one (a dirty first version becomes "no
  // version"), so that its up file runs again. A down file that fails leaves
  // the dirty version as it is and fails the call. A source without files and
  // a database without a version is an error too: nothing would be set up.
  Result<int> Up();
  // Drops every table of the current schema, schema_migrations included.
  Status Drop();
  // Runs `fn` on one connection holding the migration lock, with the
  // bookkeeping table in place. The lock needs no table, so two first starts
  // on one empty database take turns instead of racing to create it.
  Status Locked(const std::function<Status(Conn&)>& fn);

 private:
  Status Step(Conn& c, int64_t version, bool up);
  Status RepairDirty(Conn& c, int64_t version);

  std::shared_ptr<OrmDB> db_;
  Source source_;
  MigratorOptions options_;
};

}  // namespace tavix::db::migrate
