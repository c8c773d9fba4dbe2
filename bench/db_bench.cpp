// Encrypted columns and the pool on a durable cluster (fsync and synchronous
// commit on), each against a baseline in the same run:
// - the searchable form of a 40-byte text against one AES encryption of it;
// - 20,000 rows with four encrypted columns inserted through the pool from 1
//   and 64 threads against one COPY of the same rows.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <stdexcept>
#include <thread>

#include "bench_db.h"
#include "data/db/cipher_text.h"
#include "data/db/database_service.h"
#include "frame/props/app_props.h"
#include "support/pg_harness.h"

namespace tavix::db {
namespace {

// Shared by both insert benchmarks, so their items per second refer to the same amount of data.
constexpr int kRows = 20000;
const std::string kText40 = "Ann-Marie.Delacroix-Whitfield@example.io";  // 40 bytes

using tavix::bench::BenchVault;

// Builds the cipher from the fixed keys of BenchVault and installs it for the column code. Each
// benchmark calls this itself, so any of them can be run alone with a filter.
void InstallAes() {
  BenchVault vault;
  auto c = CreateDatabaseCipher(vault);
  if (!c) throw std::runtime_error(c.error().Text());
  SetColumnCipher(*c);
}

void BM_SearchableForm40(benchmark::State& state) {
  InstallAes();
  for (auto _ : state) {
    auto form = GetEncryptedSubStringHexsV2(kText40);
    benchmark::DoNotOptimize(form);
  }
}
BENCHMARK(BM_SearchableForm40);

void BM_Baseline_AesWholeText40(benchmark::State& state) {
  InstallAes();
  // Fetched after the installation and outside the loop, so only the encryption is timed.
  auto block = ColumnCipher();
  for (auto _ : state) {
    auto out = block->Encrypt(kText40);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Baseline_AesWholeText40);

struct Fixture {
  std::string name;
  std::shared_ptr<OrmDB> db;
};

// The database and its table are made on the first call and kept for the rest of the process. If
// the set-up throws, the static stays uninitialised and the next call starts again.
Fixture& Db() {
  static Fixture f = [] {
    Fixture out;
    const auto& server = tavix::testing::DurablePgServer();
    out.name = tavix::testing::CreateTestDatabase(server, "bench");
    props::AppPropsImpl p;
    p.Set("db.host", server.host);
    p.Set("db.port", std::to_string(server.port));
    p.Set("db.username", server.user);
    auto db = CreateOrmDB(p, out.name, nullptr);
    if (!db) throw std::runtime_error(db.error().Text());
    out.db = *db;
    // The encrypted columns are bytea because ciphertext is arbitrary bytes. The table has no key
    // or index, so neither side pays for maintaining one.
    auto made = out.db->Exec(
        "CREATE TABLE bench_user (id bigint, email bytea, first_name bytea, last_name bytea, "
        "user_name bytea)");
    if (!made) throw std::runtime_error(made.error().Text());
    return out;
  }();
  return f;
}

std::array<std::string, 4> RowTexts(int i) {
  return {fmt::format("user{}@example.com", i), fmt::format("First{}", i), fmt::format("Last{}", i),
          fmt::format("user{}", i)};
}

// Called with the timer paused, so each iteration starts from an empty table at no cost to the
// result.
void Truncate() {
  if (!Db().db->Exec("TRUNCATE bench_user")) throw std::runtime_error("truncate failed");
}

// Writes the half-open range from `from` up to but not including `to`, one statement per row, so
// neighbouring ranges can share a bound without a duplicate.
void InsertRange(OrmDB& db, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto t = RowTexts(i);
    Params params{i};
    // Encryption happens here for each value, inside the measured time, as it does in the COPY
    // baseline.
    for (const auto& text : t) params.push_back(*CipherText{text}.Value());
    auto r = db.Exec(
        "INSERT INTO bench_user (id, email, first_name, last_name, user_name) "
        "VALUES ($1, $2, $3, $4, $5)",
        params);
    if (!r) throw std::runtime_error(r.error().Text());
  }
}

void BM_InsertThroughPool(benchmark::State& state) {
  InstallAes();
  int threads = static_cast<int>(state.range(0));
  auto& db = *Db().db;
  for (auto _ : state) {
    state.PauseTiming();
    Truncate();
    state.ResumeTiming();
    std::vector<std::jthread> workers;
    int per = kRows / threads;
    for (int t = 0; t < threads; ++t) {
      // The last thread takes the remainder of the division. With 64 threads, per is 312, and the
      // last one runs from 19656 to 20000, which is 344 rows.
      int from = t * per, to = t == threads - 1 ? kRows : from + per;
      // The bounds are captured by value because they go out of scope while the worker may still
      // be running.
      workers.emplace_back([&db, from, to] { InsertRange(db, from, to); });
    }
    // Destroying a jthread joins it, so the iteration ends only when all rows have been sent.
    workers.clear();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
// Real time is needed because the inserts run on the workers while the benchmark's own thread
// waits.
BENCHMARK(BM_InsertThroughPool)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Backslash is an escape in COPY's text format, so two are written for the server to read one,
// giving the \x that starts hex bytea. A byte 0x3c becomes "3c". Reading the bytes as unsigned
// keeps the shifted index from going negative.
void AppendByteaHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\\\x";
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
}

void BM_Baseline_CopySameRows(benchmark::State& state) {
  InstallAes();
  auto block = ColumnCipher();
  for (auto _ : state) {
    state.PauseTiming();
    Truncate();
    state.ResumeTiming();
    Status s = Db().db->WithConn([&](Conn& c) -> Status {
      PGconn* pg = c.native();
      PGresult* r = PQexec(pg, "COPY bench_user FROM STDIN");
      if (PQresultStatus(r) != PGRES_COPY_IN) {
        PQclear(r);
        return Fail(PQerrorMessage(pg));
      }
      PQclear(r);
      std::string buf;
      for (int i = 0; i < kRows; ++i) {
        buf += std::to_string(i);
        for (const auto& text : RowTexts(i)) {
          buf += '\t';
          AppendByteaHex(buf, block->Encrypt(text));
        }
        buf += '\n';
        // Sends the buffer once it passes 65536 bytes, which bounds memory, and after the last
        // row, so that no tail is left behind.
        if (buf.size() > (1 << 16) || i == kRows - 1) {
          if (PQputCopyData(pg, buf.data(), static_cast<int>(buf.size())) != 1) {
            return Fail(PQerrorMessage(pg));
          }
          buf.clear();
        }
      }
      // A null message ends the COPY normally; a text here would make the server abort it.
      if (PQputCopyEnd(pg, nullptr) != 1) return Fail(PQerrorMessage(pg));
      r = PQgetResult(pg);
      // The outcome is read before the result is freed. The remaining results are then drained
      // until null, because libpq accepts no new command on the connection before that.
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      while ((r = PQgetResult(pg)) != nullptr) PQclear(r);
      if (!ok) return Fail(PQerrorMessage(pg));
      return Ok();
    });
    if (!s) throw std::runtime_error(s.error().Text());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Baseline_CopySameRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavix::db

BENCHMARK_MAIN();
