#include "data/db/database_service.h"

#include <arpa/inet.h>

#include <filesystem>
#include <mutex>

#include "data/db/cipher_text.h"
#include "data/db/migrate/migrator.h"
#include "lib/ciphers/aes_cbc_block.h"

namespace tavix::db {
namespace {

constexpr std::string_view kSkipMigration = "db.skip_migration";
// The system's trust store: libpq has no name for it of its own.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Whether one libpq host is this machine: a unix-socket folder, "localhost"
// or a loopback address.
bool LoopbackHost(std::string_view host) {
  if (host.empty() || host.front() == '/' || host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// "db.sslmode" when set; otherwise none for this machine and a checked TLS
// connection (chain and host name) for any other, since the password and the
// data cross the network. A list of hosts is this machine only when every
// one is.
std::string SslMode(const props::AppProps& props) {
  std::string mode = props.GetString("db.sslmode");
  if (!mode.empty()) return mode;
  const std::string hosts = props.GetString("db.host");
  std::string_view rest = hosts;
  while (true) {
    size_t comma = rest.find(',');
    if (!LoopbackHost(rest.substr(0, comma))) return "verify-full";
    if (comma == std::string_view::npos) return "disable";
    rest.remove_prefix(comma + 1);
  }
}

class databaseService : public DatabaseService {
 public:
  databaseService(log::LoggerPtr l, std::shared_ptr<props::AppProps> props,
                  std::shared_ptr<vault::VaultService> vault)
      : l_(std::move(l)), props_(std::move(props)), vault_(std::move(vault)) {}

  Status InitDBEngine() override {
    l_->Infof("init database engine");
    auto db = OpenHandle();
    if (!db) return Fail(db.error());
    if (props_->GetBool("db.encrypted")) {
      auto cipher = createDatabaseCipher();
      if (!cipher) {
        SetColumnCipher(nullptr);
        l_->Warnf("createDatabaseCipher failed {}", cipher.error());
        return Fail(cipher.error());
      }
      SetColumnCipher(std::move(*cipher));
    } else {
      l_->Warnf("db.encrypted is off, secrets in encrypted columns are stored unencrypted");
    }
    std::lock_guard lock(mu_);
    db_ = std::move(*db);
    return Ok();
  }

  Status ApplyMigrations() override {
    l_->Infof("migrate database");
    if (props_->GetBool(kSkipMigration)) {
      l_->Warnf("skip database migration because of propertity {}, this only for testing",
                kSkipMigration);
      return Ok();
    }
    auto db = OrmDB();
    auto migrator = NewMigrator(db);
    if (!migrator) return Fail(migrator.error());
    // The bookkeeping table is brought to shape under the migration lock: a
    // second instance starting at the same time waits, then finds it done.
    auto prepared = (*migrator)->Locked([&](Conn& c) -> Status {
      if (auto s = SyncMigrationsTable(c); !s) return s;
      return KeepLatestMigrationRow(c);
    });
    if (!prepared) return prepared;
    {
      std::lock_guard lock(mu_);
      migrator_ = *migrator;
    }
    auto up = (*migrator)->Up();
    if (!up) {
      auto missing = up.error().Find<migrate::MissingVersionNode>();
      if (missing && missing->NewerThanSource()) {
        l_->Warnf("migration file not exist {}, consider it is downgrade action, dont panic",
                  up.error());
        return Ok();
      }
      l_->Warnf("main database migrate up failed {}", up.error());
      return Fail(up.error());
    }
    return Ok();
  }

  std::shared_ptr<tavix::db::OrmDB> OrmDB() override {
    std::lock_guard lock(mu_);
    return db_;
  }

  Status Reset() override {
    if (auto s = DropTables(); !s) {
      l_->Warnf("drop tables failed {}", s.error());
      return s;
    }
    if (auto s = InitDBEngine(); !s) {
      l_->Warnf("init db engine failed {}", s.error());
      return s;
    }
    if (auto s = ApplyMigrations(); !s) {
      l_->Warnf("apply migrations failed {}", s.error());
      return s;
    }
    return Ok();
  }

  Status DropTables() override {
    auto current = OrmDB();
    if (!current) {
      Error e = Error::New("no database handle");
      l_->Warnf("get db failed {}", e);
      return Fail(e);
    }
    if (auto s = current->Close(); !s) {
      l_->Warnf("close db failed {}", s.error());
      return s;
    }
    auto temp = OpenHandle();
    if (!temp) return Fail(temp.error());
    auto migrator = NewMigrator(*temp, "new migrator failed ");
    if (!migrator) return Fail(migrator.error());
    if (auto s = (*migrator)->Drop(); !s) {
      l_->Warnf("drop db failed {}", s.error());
      return s;
    }
    return (*temp)->Close();
  }

 private:
  // Steps 2 and 3 of opening: a new pool with the statement logger.
  Result<std::shared_ptr<tavix::db::OrmDB>> OpenHandle() {
    auto db = CreateOrmDB(*props_, props_->GetString("db.name"), newOrmLogger());
    if (!db) {
      l_->Warnf("init database engine failed: {}", db.error());
      return Fail(db.error());
    }
    return db;
  }

  std::shared_ptr<StatementLogger> newOrmLogger() {
    auto level =
        props_->GetBool("db.show_sql") ? StatementLogLevel::kInfo : StatementLogLevel::kWarn;
    return NewStatementLogger(l_, level);
  }

  Result<std::shared_ptr<const ciphers::Block>> createDatabaseCipher() {
    if (!vault_) return Fail("no vault to read the database key from");
    return CreateDatabaseCipher(*vault_);
  }

  Status SyncMigrationsTable(Executor& db) {
    static constexpr const char* kSync[] = {
        "CREATE TABLE IF NOT EXISTS schema_migrations "
        "(version bigint NOT NULL DEFAULT 0 PRIMARY KEY, dirty boolean NOT NULL DEFAULT false)",
        "ALTER TABLE schema_migrations ADD COLUMN IF NOT EXISTS version bigint NOT NULL DEFAULT 0",
        "ALTER TABLE schema_migrations ADD COLUMN IF NOT EXISTS dirty boolean NOT NULL "
        "DEFAULT false",
    };
    for (const char* sql : kSync) {
      if (auto r = db.Exec(sql); !r) {
        l_->Warnf("sync schema_migrations failed {}", r.error());
        return Fail(r.error());
      }
    }
    return Ok();
  }

  // The runner needs exactly one bookkeeping row: the latest version.
  Status KeepLatestMigrationRow(Executor& db) {
    auto count = db.Query("SELECT count(*) AS n FROM schema_migrations");
    if (!count) {
      l_->Warnf("count schema_migrations failed {}", count.error());
      return Fail(count.error());
    }
    if (count->Int(0, "n") <= 1) return Ok();
    auto max = db.Query("select max(version) AS v from schema_migrations");
    if (!max) {
      l_->Warnf("query max version failed {}", max.error());
      return Fail(max.error());
    }
    // Of several rows of the latest version, a dirty one is kept so that its
    // repair still runs.
    auto del = db.Exec(
        "DELETE FROM schema_migrations WHERE ctid <> (SELECT ctid FROM schema_migrations "
        "ORDER BY version DESC, dirty DESC LIMIT 1)");
    if (!del) {
      l_->Warnf("delete old migration records failed {}", del.error());
      return Fail(del.error());
    }
    l_->Infof("removed {} old migration records, kept version {}", *del, max->Int(0, "v"));
    return Ok();
  }

  Result<std::shared_ptr<migrate::Migrator>> NewMigrator(
      std::shared_ptr<tavix::db::OrmDB> db,
      std::string_view open_failed = "open source url failed:") {
    std::string url =
        "file://" +
        (std::filesystem::path(props_->GetString("path.static")) / "migrations").string();
    l_->Infof("migration from {}", url);
    auto scheme = migrate::SchemeFromURL(url);
    if (!scheme) {
      l_->Warnf("SchemeFromURL failed:{}", scheme.error());
      return Fail(scheme.error());
    }
    auto source = migrate::Source::OpenURL(url);
    if (!source) {
      l_->Warnf("{}{}", open_failed, source.error());
      return Fail(source.error());
    }
    migrate::MigratorOptions options;
    options.logger = l_;
    return std::make_shared<migrate::Migrator>(std::move(db), std::move(*source), options);
  }

  const log::LoggerPtr l_;
  const std::shared_ptr<props::AppProps> props_;
  const std::shared_ptr<vault::VaultService> vault_;
  std::mutex mu_;  // guards db_ and migrator_
  std::shared_ptr<tavix::db::OrmDB> db_;
  std::shared_ptr<migrate::Migrator> migrator_;
};

}  // namespace

ConnParams CreateDatabaseSource(const props::AppProps& props, std::string_view dbname) {
  const std::string sslmode = SslMode(props);
  const bool verifies = sslmode == "verify-ca" || sslmode == "verify-full";
  ConnParams all = {
      {"sslmode", sslmode},
      // A checked peer is checked against the system's trust store.
      {"sslrootcert", verifies ? kSystemCaBundle : ""},
      // Server settings go through "options": the session time zone, and a
      // limit on every statement so a stuck query cannot hold a pooled
      // connection (the migration runner lifts it for its own session).
      {"options", "-c TimeZone=UTC -c statement_timeout=60000"},
      {"client_encoding", "UTF8"},
      {"connect_timeout", "10"},
      {"user", props.GetString("db.username")},
      {"password", props.GetString("db.password")},
      {"host", props.GetString("db.host")},
      {"port", props.GetString("db.port")},
      {"dbname", std::string(dbname)},
  };
  ConnParams out;
  for (auto& kv : all) {
    if (!kv.second.empty()) out.push_back(std::move(kv));
  }
  return out;
}

Result<std::shared_ptr<OrmDB>> CreateOrmDB(const props::AppProps& props, std::string_view dbname,
                                           std::shared_ptr<StatementLogger> logger) {
  OrmOptions o;
  o.conn = CreateDatabaseSource(props, dbname);
  o.max_open = 5;
  // Every open connection may stay idle: with fewer, a burst of statements
  // closes connections only to open them again (a new backend and a password
  // exchange each) a moment later.
  o.max_idle = o.max_open;
  o.max_lifetime = std::chrono::seconds(3600);
  o.logger = std::move(logger);
  return NewOrmDB(std::move(o));
}

Result<std::shared_ptr<const ciphers::Block>> CreateDatabaseCipher(vault::VaultService& vault) {
  auto key = vault.GetPQKey();
  if (!key) return Fail(Error::Wrap(key.error(), "GetPQKey failed"));
  auto iv = vault.GetPQIV();
  if (!iv) return Fail(Error::Wrap(iv.error(), "GetPQIV failed"));
  auto block = ciphers::NewAesCBCBlock(*key, *iv);
  if (!block) return Fail(Error::Wrap(block.error(), "prepare encryptDBBlock failed"));
  return std::shared_ptr<const ciphers::Block>(std::move(*block));
}

Result<std::unique_ptr<DatabaseService>> NewDatabaseService(
    log::LoggerPtr logger, std::shared_ptr<props::AppProps> props,
    std::shared_ptr<vault::VaultService> vault) {
  auto s = std::make_unique<databaseService>(logger->CreateChildLogger("DatabaseService"),
                                             std::move(props), std::move(vault));
  if (auto st = s->InitDBEngine(); !st) {
    logger->Warnf("init db engine failed {}", st.error());
    return Fail(st.error());
  }
  if (auto st = s->ApplyMigrations(); !st) {
    logger->Warnf("apply migrations failed {}", st.error());
    return Fail(st.error());
  }
  return std::unique_ptr<DatabaseService>(std::move(s));
}

std::shared_ptr<OrmDB> ProvideOrmDB(DatabaseService& service) { return service.OrmDB(); }

}  // namespace tavix::db
