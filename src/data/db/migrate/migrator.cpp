/*
 * Moves the schema between numbered versions by running migration files, and records the current
 * version in a single row of schema_migrations. Changes go through Locked, which holds one
 * session-level advisory lock on one connection, so instances sharing the database take turns.
 * Step records its target as dirty before running a file and as clean afterwards. Up repairs a
 * dirty version and carries on, while Migrate refuses to start from one.
 */
#include "data/db/migrate/migrator.h"

#include <fmt/format.h>

namespace tavix::db::migrate {
namespace {

constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kLockNotAvailable = "55P03";

// One lock per database, schema and bookkeeping table.
constexpr const char* kLockKey =
    "hashtext(current_database() || '.' || coalesce(current_schema(), '') || "
    "'.schema_migrations')::bigint";

// A missing table and an empty one both mean "no version yet"; other failures stay errors. LIMIT 1
// has no ordering, so this relies on the table holding at most one row.
Result<std::optional<VersionState>> ReadVersion(Executor& e) {
  auto rows = e.Query("SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!rows) {
    if (SqlState(rows.error()) == kUndefinedTable) return std::optional<VersionState>();
    return Fail(rows.error());
  }
  if (rows->empty()) return std::optional<VersionState>();
  return std::optional<VersionState>(VersionState{rows->Int(0, "version"), rows->Bool(0, "dirty")});
}

// Replaces the row inside a transaction, so other sessions see the old state or the new one. A
// negative version only deletes, leaving "no version".
Status SetVersion(Conn& c, int64_t version, bool dirty) {
  if (auto b = c.Exec("BEGIN"); !b) return Fail(b.error());
  auto body = [&]() -> Status {
    if (auto d = c.Exec("DELETE FROM schema_migrations"); !d) return Fail(d.error());
    if (version >= 0) {
      auto i = c.Exec("INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)",
                      {version, Param::Bool(dirty)});
      if (!i) return Fail(i.error());
    }
    return Ok();
  }();
  // The rollback frees the connection from the failed transaction; its own result is ignored so
  // that the first error is the one reported.
  if (!body) {
    (void)c.Exec("ROLLBACK");
    return body;
  }
  if (auto e = c.Exec("COMMIT"); !e) return Fail(e.error());
  return Ok();
}

Error Missing(int64_t version, const Source& src) {
  return Error(std::make_shared<MissingVersionNode>(version, src.Last()));
}

}  // namespace

std::string MissingVersionNode::Text() const {
  return fmt::format("no migration found for version {}: file does not exist", version_);
}

std::string DirtyNode::Text() const {
  return fmt::format("Dirty database version {}. Fix and force version.", version_);
}

Migrator::Migrator(std::shared_ptr<OrmDB> db, Source source, MigratorOptions options)
    : db_(std::move(db)), source_(std::move(source)), options_(options) {}

Status Migrator::Locked(const std::function<Status(Conn&)>& fn) {
  // Advisory locks belong to the session, so locking, work and unlocking must share this one
  // connection.
  return db_->WithConn([&](Conn& c) -> Status {
    std::string timeout = fmt::format("{}ms", options_.lock_timeout.count());
    // The `false` makes the setting last for the session rather than one transaction. It is reset
    // right after the lock attempt, so it bounds that wait and not the locks taken by migrations.
    if (auto t = c.Exec("SELECT set_config('lock_timeout', $1, false)", {timeout}); !t) {
      return Fail(t.error());
    }
    auto locked = c.Exec(fmt::format("SELECT pg_advisory_lock({})", kLockKey));
    (void)c.Exec("RESET lock_timeout");
    if (!locked) {
      if (SqlState(locked.error()) == kLockNotAvailable) {
        return Fail(Error::Wrapf(locked.error(), "can't acquire migration lock within {} ms",
                                 options_.lock_timeout.count()));
      }
      return Fail(Error::Wrap(locked.error(), "can't acquire migration lock"));
    }
    // Running the work in a lambda lets its early returns still reach the unlock and the reset of
    // the statement limit.
    Status s = [&]() -> Status {
      // Migrations may run long: no statement limit for this session.
      if (auto t = c.Exec("SELECT set_config('statement_timeout', '0', false)"); !t) {
        return Fail(t.error());
      }
      // Made before `fn` runs, since SetVersion deletes from this table and would fail on a fresh
      // database.
      auto made = c.Exec(
          "CREATE TABLE IF NOT EXISTS schema_migrations "
          "(version bigint NOT NULL DEFAULT 0 PRIMARY KEY, dirty boolean NOT NULL DEFAULT false)");
      if (!made) return Fail(made.error());
      return fn(c);
    }();
    // A broken connection is dropped by the pool, which ends the lock too.
    (void)c.Exec(fmt::format("SELECT pg_advisory_unlock({})", kLockKey));
    (void)c.Exec("RESET statement_timeout");
    return s;
  });
}

// Takes no lock, so it can report a dirty version while another instance is in the middle of a
// step.
Result<std::optional<VersionState>> Migrator::Version() { return ReadVersion(*db_); }

Status Migrator::Force(int64_t version) {
  // Rewrites the record only: no file runs and the version is not looked up in the source.
  return Locked([&](Conn& c) { return SetVersion(c, version, false); });
}

// Runs the up file of `version`, or its down file (which leaves the version
// before it applied). The version is marked dirty while the file runs.
Status Migrator::Step(Conn& c, int64_t version, bool up) {
  // Read before anything is recorded, so an unreadable file leaves the version as it was.
  auto body = up ? source_.ReadUp(version) : source_.ReadDown(version);
  if (!body) return Fail(body.error());
  int64_t target = version;
  // With files 1, 2 and 3, going up to 3 records 3, and undoing 3 records 2. Undoing 1 has no
  // predecessor and gives -1, which empties the table.
  if (!up) target = source_.Prev(version).value_or(-1);
  if (auto s = SetVersion(c, target, true); !s) return s;
  // An absent or blank file runs nothing, yet the version still moves.
  if (*body && (*body)->find_first_not_of(" \t\r\n") != std::string::npos) {
    if (auto s = c.ExecScript(**body); !s) {
      return Fail(Error::Wrapf(s.error(), "migration {} {} failed", version, up ? "up" : "down"));
    }
  }
  return SetVersion(c, target, false);
}

Result<int> Migrator::Migrate(int64_t version) {
  int ran = 0;
  Status s = Locked([&](Conn& c) -> Status {
    auto cur = ReadVersion(c);
    if (!cur) return Fail(cur.error());
    if (*cur && (*cur)->dirty) return Fail(Error(std::make_shared<DirtyNode>((*cur)->version)));
    // Checked before any step, so an unknown target changes nothing.
    if (!source_.Has(version)) return Fail(Missing(version, source_));
    std::optional<int64_t> from = *cur ? std::optional<int64_t>((*cur)->version) : std::nullopt;
    if (from && *from == version) return Ok();
    if (from && !source_.Has(*from)) return Fail(Missing(*from, source_));
    if (!from || *from < version) {
      // Versions may have gaps: with files 1, 4 and 7, going from 1 to 7 runs 4 and 7 and returns
      // 2.
      std::optional<int64_t> next = from ? source_.Next(*from) : source_.First();
      while (next && *next <= version) {
        if (auto st = Step(c, *next, true); !st) return st;
        ++ran;
        next = source_.Next(*next);
      }
      return Ok();
    }
    // The target itself stays applied: from 7 down to 1 undoes 7, then 4, and stops.
    for (int64_t v = *from; v > version;) {
      if (auto st = Step(c, v, false); !st) return st;
      ++ran;
      auto prev = source_.Prev(v);
      if (!prev) break;
      v = *prev;
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return ran;
}

// Undoes the half-applied `version` so that its up file can run again. The
// version stays dirty while its down file runs and when that fails: the
// version before it is healthy and must never be stepped down.
Status Migrator::RepairDirty(Conn& c, int64_t version) {
  auto& l = options_.logger;
  if (l) l->Warnf("Migrate {} is dirty", version);
  if (!source_.Has(version)) return Fail(Missing(version, source_));
  auto prev = source_.Prev(version);
  if (!prev) {
    // The first file: its run was one transaction, so nothing of it is left.
    if (l) l->Warnf("Dirty first version {}: run it again", version);
    // Empties the table, so Up reads "no version" next and starts again from the first file.
    return SetVersion(c, -1, false);
  }
  if (l) l->Warnf("Rollback Prev version:{}", *prev);
  auto body = source_.ReadDown(version);
  if (!body) return Fail(body.error());
  if (*body && (*body)->find_first_not_of(" \t\r\n") != std::string::npos) {
    if (auto s = c.ExecScript(**body); !s) {
      if (l) l->Warnf("Run Migration Down failed:{}", s.error());
      return Fail(Error::Wrapf(s.error(), "repair of dirty version {}: migration {} down failed",
                               version, version));
    }
  }
  // Reached only once the down file has succeeded. With 3 dirty after 2, the record becomes a
  // clean 2 and Up then runs 3 again.
  if (auto s = SetVersion(c, *prev, false); !s) return s;
  if (l) l->Warnf("Run Migration Down Success");
  return Ok();
}

Result<int> Migrator::Up() {
  int ran = 0;
  Status s = Locked([&](Conn& c) -> Status {
    auto cur = ReadVersion(c);
    if (!cur) return Fail(cur.error());
    if (*cur && (*cur)->dirty) {
      if (auto st = RepairDirty(c, (*cur)->version); !st) return st;
      // The repair rewrote the row, so the value read earlier is stale and would still say dirty.
      cur = ReadVersion(c);
      if (!cur) return Fail(cur.error());
    }
    // Without this, an empty folder would count as success with 0 files run and leave a database
    // without tables.
    if (!*cur && source_.empty()) {
      return Fail("no migration files: the database has no version and nothing would set it up");
    }
    std::optional<int64_t> next;
    if (*cur) {
      if ((*cur)->dirty) return Fail(Error(std::make_shared<DirtyNode>((*cur)->version)));
      // ApplyMigrations looks for this error and tolerates it when the database is newer than the
      // files.
      if (!source_.Has((*cur)->version)) return Fail(Missing((*cur)->version, source_));
      next = source_.Next((*cur)->version);
    } else {
      next = source_.First();
    }
    // Each step records its own version, so when a later file fails the earlier ones stay applied
    // and the next Up does not repeat them.
    for (; next; next = source_.Next(*next)) {
      if (auto st = Step(c, *next, true); !st) return st;
      ++ran;
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return ran;
}

Status Migrator::Drop() {
  return Locked([&](Conn& c) -> Status {
    // The list includes schema_migrations, which Locked has just ensured, so the recorded version
    // goes too.
    auto names = c.Query(
        "SELECT quote_ident(schemaname) || '.' || quote_ident(tablename) AS name "
        "FROM pg_tables WHERE schemaname = current_schema() ORDER BY tablename");
    if (!names) return Fail(names.error());
    // One transaction for all drops: if one fails, every table remains. CASCADE removes foreign
    // keys that would otherwise make the order matter, and IF EXISTS covers a table already gone
    // with an earlier one, such as a partition dropped with its parent.
    if (auto b = c.Exec("BEGIN"); !b) return Fail(b.error());
    for (size_t i = 0; i < names->size(); ++i) {
      // The names were quoted by the server itself.
      auto d = c.Exec(fmt::format("DROP TABLE IF EXISTS {} CASCADE", names->Text(i, "name")));
      if (!d) {
        (void)c.Exec("ROLLBACK");
        return Fail(d.error());
      }
    }
    if (auto e = c.Exec("COMMIT"); !e) return Fail(e.error());
    return Ok();
  });
}

}  // namespace tavix::db::migrate
