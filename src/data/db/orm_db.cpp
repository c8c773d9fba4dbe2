/*
 * Runs SQL on PostgreSQL through libpq, over a bounded pool of connections shared between threads.
 * A call on the database takes a lease from Pool, wraps it in pooledConn, and runs one of the
 * statement helpers, which send the text, copy the result into Rows and report to the logger. The
 * destructor of pooledConn gives the lease back on each way out. Transaction and WithConn keep one
 * connection for the whole callback, while plain statements on the database may each land on a
 * different one.
 */
#include "data/db/orm_db.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "data/db/statement_logger.h"

namespace tavix::db {
namespace {

constexpr Oid kByteaOid = 17;

// libpq ends its messages with a newline, which would break up an error text that is joined with
// others.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error ConnError(PGconn* c) {
  const char* m = PQerrorMessage(c);
  return Error::New(TrimRight(m != nullptr && *m != '\0' ? m : "connection failed"));
}

// Prefers the fields the server sent. Without a result, or without a primary message in it, as
// when the connection drops, the text comes from the connection and carries no SQLSTATE.
Error ResultError(PGconn* c, const PGresult* r) {
  const char* primary = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return ConnError(c);
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return Error(std::make_shared<PgErrorNode>(sev ? sev : "ERROR", primary, state ? state : ""));
}

// Takes ownership of `r` and clears it on each path. The values are copied out first, so the Rows
// outlive both the result and the lease.
Result<Rows> ReadResult(PGconn* c, PGresult* r) {
  ExecStatusType st = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    // The error is built before PQclear because the field strings belong to `r`.
    Error e = ResultError(c, r);
    PQclear(r);
    return Fail(e);
  }
  int64_t affected = 0;
  const char* tuples = PQcmdTuples(r);
  if (tuples != nullptr && *tuples != '\0') affected = std::strtoll(tuples, nullptr, 10);
  int nf = PQnfields(r);
  int nt = PQntuples(r);
  std::vector<std::string> columns;
  columns.reserve(nf);
  std::vector<bool> bytea(nf);
  for (int f = 0; f < nf; ++f) {
    columns.emplace_back(PQfname(r, f));
    // In text format a bytea arrives escaped and has to be decoded; in binary format it would
    // already be the raw bytes.
    bytea[f] = PQftype(r, f) == kByteaOid && PQfformat(r, f) == 0;
  }
  std::vector<std::vector<std::optional<std::string>>> rows(nt);
  for (int t = 0; t < nt; ++t) {
    auto& row = rows[t];
    row.reserve(nf);
    for (int f = 0; f < nf; ++f) {
      if (PQgetisnull(r, t, f)) {
        row.emplace_back(std::nullopt);
      } else if (bytea[f]) {
        size_t len = 0;
        unsigned char* raw =
            PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, t, f)), &len);
        if (raw == nullptr) {
          PQclear(r);
          return Fail("out of memory decoding a bytea value");
        }
        row.emplace_back(std::string(reinterpret_cast<char*>(raw), len));
        PQfreemem(raw);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, t, f), PQgetlength(r, t, f)));
      }
    }
  }
  PQclear(r);
  // Falls back to the number of rows returned when the command tag gave no count.
  if (affected == 0 && nt > 0) affected = nt;
  return Rows(std::move(columns), std::move(rows), affected);
}

// What the statement helpers need beside the connection.
struct RunEnv {
  StatementLogger* logger = nullptr;
  const clock::Clock* clock = nullptr;
};

void TraceStatement(const RunEnv& env, const std::source_location& loc, std::string_view sql,
                    clock::SteadyTime start, const Result<Rows>& res) {
  if (env.logger == nullptr) return;
  StatementTrace t;
  t.loc = loc;
  t.sql = sql;
  t.elapsed = env.clock->Steady() - start;
  if (res) {
    t.rows = res->affected();
  } else {
    // Points into the caller's result, so a logger that wants the error after Trace returns has to
    // copy it.
    t.error = &res.error();
  }
  env.logger->Trace(t);
}

// Sends one statement with its parameters apart from the text. The extended protocol used by
// PQexecParams takes a single command, so several statements in one string belong in RunScript.
Result<Rows> RunParams(PGconn* c, const RunEnv& env, std::string_view sql, const Params& params,
                       const std::source_location& loc) {
  clock::SteadyTime start = env.clock->Steady();
  size_t n = params.size();
  std::vector<const char*> values(n, nullptr);
  std::vector<int> lengths(n, 0), formats(n, 0);
  std::vector<Oid> types(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // A null pointer in `values` is how libpq marks SQL NULL; an empty string keeps a non-null
    // pointer and stays an empty string.
    if (params[i].IsNull()) continue;
    // The server reads a text parameter up to its first NUL, so "a\0b" would
    // compare as "a"; refused with the code the server gives such text.
    if (!params[i].IsBinary() && params[i].Wire().find('\0') != std::string::npos) {
      return Fail(Error(std::make_shared<PgErrorNode>(
          "ERROR", fmt::format("text parameter ${} holds a NUL character", i + 1),
          std::string(kNulInText))));
    }
    // The pointers borrow from `params`, which must stay unchanged until PQexecParams returns.
    // Type 0 leaves the server to infer the type of a text parameter, and libpq uses the length
    // for binary ones only.
    values[i] = params[i].Wire().data();
    lengths[i] = static_cast<int>(params[i].Wire().size());
    if (params[i].IsBinary()) {
      formats[i] = 1;
      types[i] = kByteaOid;
    }
  }
  std::string text(sql);
  PGresult* r = PQexecParams(c, text.c_str(), static_cast<int>(n), types.data(), values.data(),
                             lengths.data(), formats.data(), 0);
  Result<Rows> res = ReadResult(c, r);
  TraceStatement(env, loc, sql, start, res);
  return res;
}

// PQexec accepts several statements and returns the last result, or the first error, after which
// the rest do not run. Unless the script holds its own BEGIN or COMMIT, the server treats it as
// one transaction. The trace shows a fixed label instead of the script text.
Result<Rows> RunScript(PGconn* c, const RunEnv& env, std::string_view sql,
                       const std::source_location& loc) {
  clock::SteadyTime start = env.clock->Steady();
  std::string text(sql);
  Result<Rows> res = ReadResult(c, PQexec(c, text.c_str()));
  TraceStatement(env, loc, "<script>", start, res);
  return res;
}

Result<Rows> CopyData(PGconn* c, std::string_view copy, std::string_view data) {
  std::string text(copy);
  PGresult* start = PQexec(c, text.c_str());
  if (PQresultStatus(start) != PGRES_COPY_IN) {
    // Not in COPY mode: a server error is passed on, and a statement that succeeded without being
    // a COPY from the client is refused too.
    auto failed = ReadResult(c, start);
    if (!failed) return Fail(failed.error());
    return Fail("COPY did not start");
  }
  PQclear(start);
  // libpq takes at most INT_MAX bytes a call, and its send buffer grows to
  // the largest call and keeps that room for the connection's life.
  constexpr size_t kChunk = 64 << 10;
  const char* abort_reason = nullptr;
  // 150000 bytes go out as 65536, 65536 and 18928. Empty data skips the loop and still ends the
  // COPY properly, with no rows.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    if (PQputCopyData(c, data.data() + at, static_cast<int>(n)) != 1) {
      abort_reason = "sending COPY data failed";
      break;
    }
  }
  // A non-null reason makes the server fail the COPY, so rows already sent are not kept.
  if (PQputCopyEnd(c, abort_reason) != 1) return Fail(ConnError(c));
  Result<Rows> last = Rows();
  // The outcome of the COPY, then nothing more.
  while (PGresult* r = PQgetResult(c)) {
    // Reading goes on after an error, since libpq needs PQgetResult to return null before the
    // connection takes another command. The first error is the one kept.
    auto one = ReadResult(c, r);
    if (!one && last) last = Fail(one.error());
    if (one && last) last = std::move(one);
  }
  // The server's own error is more exact than the local abort reason, so it is reported first.
  if (!last) return Fail(last.error());
  if (abort_reason != nullptr) return Fail(abort_reason);
  return last;
}

Result<Rows> RunCopy(PGconn* c, const RunEnv& env, std::string_view copy, std::string_view data,
                     const std::source_location& loc) {
  clock::SteadyTime start_at = env.clock->Steady();
  Result<Rows> res = CopyData(c, copy, data);
  TraceStatement(env, loc, copy, start_at, res);
  return res;
}

// Hands out at most max_open connections. `open_` counts idle ones, leased ones and slots reserved
// for a connect under way; `in_use_` counts leases and running connects. A slot is reserved under
// the lock before connecting, so parallel callers cannot pass the limit.
class Pool {
 public:
  struct Lease {
    PGconn* conn = nullptr;
    // Kept through every release, so the lifetime runs from the connect and not from the last use.
    clock::SteadyTime opened;
  };

  explicit Pool(OrmOptions o) : o_(std::move(o)) {}
  ~Pool() { (void)Close(); }

  // First come, first served: while statements wait, a returned
  // connection (or the room to open one) goes to the one that waited
  // longest, and a newcomer queues behind them.
  Result<Lease> Acquire() {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(Error::New(kDatabaseClosed));
    if (waiters_.empty()) {
      while (!idle_.empty()) {
        // Taken from the front while Release adds at the back, so the connection idle longest goes
        // first and the expired ones are dropped on the way.
        Lease l = idle_.front();
        idle_.pop_front();
        if (Expired(l)) {
          --open_;
          PQfinish(l.conn);
          continue;
        }
        ++in_use_;
        return l;
      }
      if (open_ < o_.max_open) {
        ++open_;
        return OpenLocked(lock);
      }
    }
    // Lives on this stack while the deque holds its address. Whoever grants it pops it, and a
    // waiter without a grant erases itself below, so no pointer outlives this call.
    Waiter w;
    waiters_.push_back(&w);
    const auto deadline = std::chrono::steady_clock::now() + o_.wait_timeout;
    const bool served =
        w.cv.wait_until(lock, deadline, [&] { return w.lease || w.may_open || closed_; });
    // Looks at the grant and not at the outcome of the wait. A grant that arrives right at the
    // deadline, or just before Close, is already counted and would be lost if it were not used.
    if (!w.lease && !w.may_open) {
      std::erase(waiters_, &w);
      if (!served && !closed_) {
        return Fail(
            Error::Newf("no free database connection within {} ms", o_.wait_timeout.count()));
      }
      return Fail(Error::New(kDatabaseClosed));
    }
    if (w.lease) return *w.lease;  // counted in use by the one that handed it over
    return OpenLocked(lock);       // the room was counted in open_ for us
  }

  // Gives the connection back; a broken one, or one past its lifetime, is
  // closed instead.
  void Release(Lease l) {
    // A connection still inside a transaction or a COPY is not idle, so it is closed and the
    // server rolls back its open work instead of passing it to the next user.
    bool reuse = PQstatus(l.conn) == CONNECTION_OK && PQtransactionStatus(l.conn) == PQTRANS_IDLE &&
                 !Expired(l);
    std::lock_guard lock(mu_);
    --in_use_;
    if (reuse && !closed_ && !waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      ++in_use_;
      // Notifying under the lock keeps the waiter, and with it the condition variable, alive until
      // notify_one is done.
      w->lease = l;
      w->cv.notify_one();
      return;
    }
    if (reuse && !closed_ && static_cast<int>(idle_.size()) < o_.max_idle) {
      idle_.push_back(l);
      return;
    }
    // The count drops first because GrantOpenLocked compares it with max_open.
    --open_;
    PQfinish(l.conn);
    GrantOpenLocked();
  }

  // Closes idle connections at once and does not wait for leased ones, which Release closes as
  // they come back. Woken waiters take themselves off the deque. A second call finds nothing left
  // to do.
  Status Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& l : idle_) {
      PQfinish(l.conn);
      --open_;
    }
    idle_.clear();
    for (Waiter* w : waiters_) w->cv.notify_one();
    return Ok();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  PoolStats Stats() const {
    std::lock_guard lock(mu_);
    return PoolStats{open_, in_use_, static_cast<int>(idle_.size()),
                     static_cast<int>(waiters_.size())};
  }

  RunEnv env() const { return RunEnv{o_.logger.get(), o_.clock.get()}; }

 private:
  // A statement waiting for a connection: handed one, or the room to open
  // one, by whoever frees it.
  struct Waiter {
    std::condition_variable cv;
    std::optional<Lease> lease;
    bool may_open = false;
  };

  bool Expired(const Lease& l) const { return o_.clock->Steady() - l.opened >= o_.max_lifetime; }

  // Opens a connection for a slot already counted in open_; `lock` is held
  // on entry and released for the connect.
  Result<Lease> OpenLocked(std::unique_lock<std::mutex>& lock) {
    ++in_use_;
    // Connecting can take long, and with the lock held it would stall every other Acquire and
    // Release.
    lock.unlock();
    auto conn = Connect();
    if (!conn) {
      lock.lock();
      --open_;
      --in_use_;
      // The slot is free again; without passing it on, the next waiter could sit until its timeout
      // although there is room.
      GrantOpenLocked();
      return Fail(conn.error());
    }
    return Lease{*conn, o_.clock->Steady()};
  }

  // Room for one more connection goes to the longest waiter.
  void GrantOpenLocked() {
    if (closed_ || waiters_.empty() || open_ >= o_.max_open) return;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++open_;
    w->may_open = true;
    w->cv.notify_one();
  }

  Result<PGconn*> Connect() const {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : o_.conn) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    // libpq finds the end of both arrays by a null key.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname 0: the database name is only ever a name.
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
    if (c == nullptr) return Fail("out of memory opening a database connection");
    if (PQstatus(c) != CONNECTION_OK) {
      // A failed connect still returns an object. Its message has to be copied before PQfinish
      // frees it.
      Error e = ConnError(c);
      PQfinish(c);
      return Fail(e);
    }
    // Server notices ("already exists, skipping") are not ours to print.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return c;
  }

  // Const, so env(), Expired() and Connect() read it without the lock.
  const OrmOptions o_;
  mutable std::mutex mu_;  // guards idle_, waiters_, open_, in_use_, closed_
  std::deque<Lease> idle_;
  std::deque<Waiter*> waiters_;  // oldest first
  int open_ = 0;
  int in_use_ = 0;
  bool closed_ = false;
};

// A connection held for one WithConn call.
class pooledConn : public Conn {
 public:
  pooledConn(Pool& pool, Pool::Lease lease) : pool_(pool), lease_(lease), env_(pool.env()) {}
  ~pooledConn() override { pool_.Release(lease_); }

  Status ExecScript(std::string_view sql, std::source_location loc) override {
    auto r = RunScript(lease_.conn, env_, sql, loc);
    if (!r) return Fail(r.error());
    return Ok();
  }
  PGconn* native() override { return lease_.conn; }
  Result<int64_t> CopyIn(std::string_view copy, std::string_view data,
                         std::source_location loc) override {
    auto r = RunCopy(lease_.conn, env_, copy, data, loc);
    if (!r) return Fail(r.error());
    return r->affected();
  }

 protected:
  Result<Rows> Run(std::string_view sql, const Params& params,
                   const std::source_location& loc) override {
    return RunParams(lease_.conn, env_, sql, params, loc);
  }

 private:
  Pool& pool_;
  Pool::Lease lease_;
  RunEnv env_;
};

class ormDB : public OrmDB {
 public:
  explicit ormDB(OrmOptions o) : pool_(std::move(o)) {}

  // Commits when `fn` succeeds and rolls back when it returns an error, which is what the caller
  // gets even if ROLLBACK fails too. Statements must go through the Executor passed in; a call on
  // the database itself would use another connection, outside the transaction.
  Status Transaction(const std::function<Status(Executor&)>& fn) override {
    return WithConn([&](Conn& c) -> Status {
      if (auto b = c.Exec("BEGIN"); !b) return Fail(b.error());
      Status s = fn(c);
      if (!s) {
        (void)c.Exec("ROLLBACK");
        return s;
      }
      if (auto e = c.Exec("COMMIT"); !e) return Fail(e.error());
      return Ok();
    });
  }

  // The lease lasts as long as `fn` runs. With max_open 1, a call on the database from inside `fn`
  // waits for the connection `fn` holds and fails after wait_timeout.
  Status WithConn(const std::function<Status(Conn&)>& fn) override {
    auto lease = pool_.Acquire();
    if (!lease) return Fail(lease.error());
    pooledConn c(pool_, *lease);
    return fn(c);
  }

  Status Close() override { return pool_.Close(); }
  bool IsClosed() const override { return pool_.closed(); }
  PoolStats Stats() const override { return pool_.Stats(); }

 protected:
  Result<Rows> Run(std::string_view sql, const Params& params,
                   const std::source_location& loc) override {
    auto lease = pool_.Acquire();
    if (!lease) {
      RunEnv env = pool_.env();
      Result<Rows> failed = Fail(lease.error());
      // Traces the failed statement too. The start is taken now, so the elapsed time is near zero
      // and leaves out the wait for a connection.
      TraceStatement(env, loc, sql, env.clock->Steady(), failed);
      return failed;
    }
    pooledConn c(pool_, *lease);
    return RunParams(c.native(), pool_.env(), sql, params, loc);
  }

 private:
  Pool pool_;
};

}  // namespace

// fmt writes the shortest text that reads back as the same double, so 0.1 is sent as "0.1".
Param::Param(double v) : kind_(Kind::kText), wire_(fmt::format("{}", v)) {}

int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// SQL NULL, an unknown column and a row past the end all look the same here. Otherwise the
// reference points into this Rows and lives no longer than it.
const std::optional<std::string>& Rows::At(size_t row, std::string_view col) const {
  static const std::optional<std::string> kNull;
  int c = Column(col);
  if (c < 0 || row >= rows_.size()) return kNull;
  return rows_[row][c];
}

std::string Rows::Text(size_t row, std::string_view col) const {
  const auto& v = At(row, col);
  return v ? *v : std::string();
}

// Reads the leading digits: "12abc" gives 12. NULL, text without a number and values outside
// int64_t give 0.
int64_t Rows::Int(size_t row, std::string_view col) const {
  const auto& v = At(row, col);
  int64_t out = 0;
  if (v) std::from_chars(v->data(), v->data() + v->size(), out);
  return out;
}

bool Rows::Bool(size_t row, std::string_view col) const {
  const auto& v = At(row, col);
  // The server writes a boolean as "t" or "f", and as "true" once it is cast to text.
  return v && (*v == "t" || *v == "true");
}

Result<int64_t> Executor::Exec(std::string_view sql, const Params& params,
                               std::source_location loc) {
  auto r = Run(sql, params, loc);
  if (!r) return Fail(r.error());
  return r->affected();
}

Result<Rows> Executor::Query(std::string_view sql, const Params& params, std::source_location loc) {
  return Run(sql, params, loc);
}

std::string PgErrorNode::Text() const {
  if (sqlstate_.empty()) return fmt::format("{}: {}", severity_, message_);
  return fmt::format("{}: {} (SQLSTATE {})", severity_, message_, sqlstate_);
}

// Empty for errors that carry no PgErrorNode, such as a failed connect or a pool timeout.
std::string SqlState(const Error& err) {
  auto pg = err.Find<PgErrorNode>();
  return pg ? pg->sqlstate() : std::string();
}

Result<std::shared_ptr<OrmDB>> NewOrmDB(OrmOptions options) {
  options.clock = clock::OrSystem(std::move(options.clock));
  // With a limit of 0, each Acquire would only wait for its timeout.
  if (options.max_open < 1) options.max_open = 1;
  auto db = std::make_shared<ormDB>(std::move(options));
  // Like opening any pool, this proves the server answers.
  Status ping = db->WithConn([](Conn&) { return Ok(); });
  if (!ping) return Fail(ping.error());
  return std::shared_ptr<OrmDB>(std::move(db));
}

}  // namespace tavix::db
