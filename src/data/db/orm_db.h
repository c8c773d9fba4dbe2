// The database handle every store runs its statements through: a bounded pool
// of libpq connections with bound-parameter statements, transactions and a
// statement log.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"

typedef struct pg_conn PGconn;

namespace tavix::db {

class StatementLogger;

// One bound statement argument. Texts, numbers and booleans are sent as text
// for the server to type; `Binary` is sent as raw bytes (a bytea value).
class Param {
 public:
  struct Binary {
    std::string bytes;
  };

  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  Param(std::string text) : kind_(Kind::kText), wire_(std::move(text)) {}
  Param(std::string_view text) : kind_(Kind::kText), wire_(text) {}
  Param(const char* text) : kind_(Kind::kText), wire_(text) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Param(T v) : kind_(Kind::kText), wire_(std::to_string(v)) {}
  Param(bool) = delete;  // use Param::Bool
  Param(double v);
  Param(Binary b) : kind_(Kind::kBinary), wire_(std::move(b.bytes)) {}
  // A text or NULL.
  Param(const std::optional<std::string>& text) {
    if (text) {
      kind_ = Kind::kText;
      wire_ = *text;
    }
  }
  static Param Bool(bool v) { return Param(v ? "true" : "false"); }
  static Param Bytes(std::string bytes) { return Param(Binary{std::move(bytes)}); }

  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBinary() const { return kind_ == Kind::kBinary; }
  // The value as it goes on the wire; empty for NULL.
  const std::string& Wire() const { return wire_; }

 private:
  enum class Kind { kNull, kText, kBinary };
  Kind kind_ = Kind::kNull;
  std::string wire_;
};

using Params = std::vector<Param>;

// The rows of a statement. Values are texts as the server prints them, except
// bytea columns, which hold their raw bytes; NULL is an absent value.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<std::optional<std::string>>> rows,
       int64_t affected)
      : columns_(std::move(columns)), rows_(std::move(rows)), affected_(affected) {}

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const std::vector<std::string>& columns() const { return columns_; }
  // Rows inserted, updated or deleted (or returned by a select).
  int64_t affected() const { return affected_; }

  // The column's index; -1 when there is none of that name.
  int Column(std::string_view name) const;
  const std::optional<std::string>& At(size_t row, size_t col) const { return rows_[row][col]; }
  const std::optional<std::string>& At(size_t row, std::string_view col) const;
  // Typed reads; NULL reads as empty, 0 or false. Out-of-range reads as NULL.
  std::string Text(size_t row, std::string_view col) const;
  int64_t Int(size_t row, std::string_view col) const;
  bool Bool(size_t row, std::string_view col) const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  int64_t affected_ = 0;
};

// Something statements can run on: the pool, one connection, a transaction.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs a statement with bound arguments ($1, $2, ...); answers the rows
  // affected.
  Result<int64_t> Exec(std::string_view sql, const Params& params = {},
                       std::source_location loc = std::source_location::current());
  // Runs a statement with bound arguments and answers its rows.
  Result<Rows> Query(std::string_view sql, const Params& params = {},
                     std::source_location loc = std::source_location::current());

 protected:
  virtual Result<Rows> Run(std::string_view sql, const Params& params,
                           const std::source_location& loc) = 0;
};

// One connection taken from the pool for a while (a transaction, a session
// lock, a COPY).
class Conn : public Executor {
 public:
  // Runs a text of several statements without arguments (a migration file).
  virtual Status ExecScript(std::string_view sql,
                            std::source_location loc = std::source_location::current()) = 0;
  // The libpq connection, for what the helpers above do not cover.
  virtual PGconn* native() = 0;

  // Runs `copy` ("COPY t (cols) FROM STDIN", text format) and sends `data`
  // (lines of tab-separated fields) as its input; answers the rows copied.
  // The statement is all or nothing.
  virtual Result<int64_t> CopyIn(std::string_view copy, std::string_view data,
                                 std::source_location loc = std::source_location::current()) = 0;
};

struct PoolStats {
  int open = 0;    // connections open, idle or in use
  int in_use = 0;  // connections handed out
  int idle = 0;
  int waiting = 0;  // statements waiting for a free connection
};

// Connection keywords and values for PQconnectdbParams.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

struct OrmOptions {
  ConnParams conn;
  int max_open = 5;
  std::chrono::seconds max_lifetime{3600};
  int max_idle = 2;
  // How long a statement waits for a free connection before it fails.
  std::chrono::milliseconds wait_timeout{30000};
  std::shared_ptr<StatementLogger> logger;  // may be null
  // The clock of connection ages and statement times; the real clock when unset.
  clock::ClockPtr clock;
};

class OrmDB : public Executor {
 public:
  // Runs `fn` in one transaction: committed when it succeeds, rolled back when
  // it fails (its error is answered).
  virtual Status Transaction(const std::function<Status(Executor&)>& fn) = 0;
  // Runs `fn` with one connection of the pool held for the whole call.
  virtual Status WithConn(const std::function<Status(Conn&)>& fn) = 0;
  // Closes every connection; every statement afterwards fails.
  virtual Status Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual PoolStats Stats() const = 0;
};

// A failure the server reported; the error text is "ERROR: <message>
// (SQLSTATE <code>)".
class PgErrorNode : public ErrorNode {
 public:
  PgErrorNode(std::string severity, std::string message, std::string sqlstate)
      : severity_(std::move(severity)),
        message_(std::move(message)),
        sqlstate_(std::move(sqlstate)) {}
  std::string Text() const override;
  const std::string& message() const { return message_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string severity_, message_, sqlstate_;
};

// The SQLSTATE of the server error in `err`'s chain; empty when there is none.
std::string SqlState(const Error& err);

// The SQLSTATE of a statement refused before it was sent because a text
// parameter holds a NUL character (the server's own code for such text).
inline constexpr std::string_view kNulInText = "22021";

// The error text of a statement on a closed handle.
inline constexpr std::string_view kDatabaseClosed = "sql: database is closed";

// Opens the handle and checks that one connection can be made.
Result<std::shared_ptr<OrmDB>> NewOrmDB(OrmOptions options);

}  // namespace tavix::db
