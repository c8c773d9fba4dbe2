// The staging store on a cluster with PostgreSQL's default durability (fsync
// and synchronous commit on), encryption on, each against a baseline in the
// same run:
// - 100,000 users (names, e-mails, 1 KB attribute JSON) staged through
//   `Insert` from 1000 and from 64 concurrent callers, and by one caller a
//   page of 1000 at a time through `InsertPage`, against one COPY of the
//   same rows encrypted beforehand;
// - a fragment search over those rows (count and first page) against a plain
//   LIKE over an unencrypted copy of the "FIRST LAST" text.
#include <benchmark/benchmark.h>

#include <functional>
#include <span>
#include <stdexcept>
#include <thread>

#include "bench_db.h"
#include "data/dao/import_user_dao.h"
#include "data/db/cipher_text.h"
#include "data/db/database_service.h"
#include "frame/props/app_props.h"
#include "lib/log/logger.h"
#include "support/pg_harness.h"

namespace tavix::dao {
namespace {

// Rows staged per round. The SQL in `EnsureSearchData` spells the same range as 0 to 99999, so
// both must change together.
constexpr int kUsers = 100000;

// 16 first names and, below, 12 last names. `MakeUser` and the SQL in `EnsureSearchData` repeat
// these sizes as literals: a name added here alone is not picked, and one removed makes `MakeUser`
// index past the array.
const char* kFirst[] = {"Anna",   "Bernd", "Chloé", "Dmitri", "Elif",  "Farid", "Greta", "Hiroshi",
                        "Ingrid", "José",  "Kwame", "Lena",   "Mateo", "Nadia", "Oskar", "Priya"};
const char* kLast[] = {"Schmidt", "Dubois", "Kowalski", "Nakamura", "García", "O'Brien",
                       "Rossi",   "Larsen", "Öztürk",   "Silva",    "Novak",  "Hughes"};

// Builds user `i` from its index alone, so each run stages the same rows. The first name follows
// `i % 16` and the last name moves on after 16 users: 173 gives 13 and 173 / 16 = 10, "Nadia
// Novak". Name pairs repeat every 192 users; the index inside the ID, e-mail and uid keeps those
// users distinct.
po::ImportUser MakeUser(int i) {
  po::ImportUser u;
  u.UniqueID = fmt::format("00000000-0000-4000-8000-{:012}", i);
  u.Source = define::ImportUserSource::kLdap;
  std::string first = kFirst[i % 16], last = kLast[(i / 16) % 12];
  u.FirstName = db::CipherText{first};
  u.LastName = db::CipherText{last};
  u.Email = db::CipherText{fmt::format("{}.{}{}@corp.example.com", first, last, i)};
  // The doubled brace is fmt's escape for a single one. The object stays open here so that the
  // padding can add members.
  std::string attr = fmt::format(
      R"({{"cn":"{0} {1}","department":"Engineering","title":"Senior Engineer","uid":"u{2}")",
      first, last, i);
  // The current length serves as the key, and as it grows with each turn no key repeats. The last
  // turn starts at 999 bytes or less and adds 34, so the finished JSON has 1001 to 1034 bytes.
  while (attr.size() < 1000)
    attr += fmt::format(R"(,"x{}":"{}")", attr.size(), std::string(24, 'v'));
  attr += "}";
  u.Attribute = db::CipherText{attr};
  u.ThirdPartyID = fmt::format("uid={},ou=people,dc=corp,dc=example,dc=com", i);
  u.Status = 1;
  u.MatchStatus = 3;
  u.Action = 1;
  u.GroupIDs = std::vector<std::string>{"g1", "g2"};
  u.Type = "full_import";
  return u;
}

// Process-wide counters, because the DAO is built once with its batch callback, while `Stage`
// zeroes and reads them for each run.
std::atomic<int64_t>& Batches() {
  static std::atomic<int64_t> n{0};
  return n;
}
std::atomic<int64_t>& BatchedRows() {
  static std::atomic<int64_t> n{0};
  return n;
}

struct Env {
  std::shared_ptr<db::DatabaseService> service;
  std::unique_ptr<ImportUserDao> dao;
  std::vector<po::ImportUser> users;
};

// Builds the database, the DAO and the users on the first call and returns the same environment
// afterwards. The benchmarks share its one `import_user` table and call this ahead of their loops,
// which keeps the set-up out of the timing.
Env& Shared() {
  static Env env = [] {
    Env e;
    e.service = bench::NewEncryptedDatabase(tavix::testing::DurablePgServer(), "iubench");
    ImportUserDaoOptions o;
    o.on_batch = [](size_t n, bool) {
      Batches().fetch_add(1);
      BatchedRows().fetch_add(n);
    };
    e.dao = NewImportUserDao(e.service, o);
    for (int i = 0; i < kUsers; ++i) e.users.push_back(MakeUser(i));
    return e;
  }();
  return env;
}

void Truncate(Env& e) {
  if (!e.service->OrmDB()->Exec("TRUNCATE import_user")) throw std::runtime_error("truncate");
}

// Each round stages a fresh copy of the users into an empty table through
// `write`, which answers whether every row was written.
void Stage(benchmark::State& state,
           const std::function<bool(Env&, std::vector<po::ImportUser>&)>& write) {
  Env& e = Shared();
  Batches() = 0;
  BatchedRows() = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Truncate(e);
    // `write` gets the rows by mutable reference, so each round works on a copy and `e.users`
    // stays as generated.
    std::vector<po::ImportUser> rows = e.users;
    state.ResumeTiming();
    if (!write(e, rows)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
  // The counts run over all rounds and are averaged here: 400 batches in 2 iterations show as 200.
  state.counters["batches"] = static_cast<double>(Batches().load()) / state.iterations();
  state.counters["batched_rows"] = static_cast<double>(BatchedRows().load()) / state.iterations();
}

// Every user through `Insert`, from range(0) concurrent callers.
void BM_StageThroughInsert(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  Stage(state, [callers](Env& e, std::vector<po::ImportUser>& rows) {
    std::atomic<int> failed{0};
    {
      // The inner block is what waits for the callers: a `jthread` joins in its destructor, so
      // `failed` is final when it is read below. Without the block the return value would be
      // computed while callers still ran.
      std::vector<std::jthread> threads;
      for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
          // Rows are dealt out in strides: of 64 callers, caller 3 inserts rows 3, 67, 131 and so
          // on. No two threads touch the same row, so `rows` needs no lock.
          for (int i = c; i < kUsers; i += callers) {
            if (!e.dao->Insert(rows[i])) ++failed;
          }
        });
      }
    }
    return failed == 0;
  });
}
BENCHMARK(BM_StageThroughInsert)
    ->ArgName("callers")
    ->Arg(1000)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// One caller staging the users a page of 1000 at a time, as a fetch reads
// them.
void BM_StageThroughPages_1Caller(benchmark::State& state) {
  Stage(state, [](Env& e, std::vector<po::ImportUser>& rows) {
    constexpr size_t kPage = 1000;
    bool ok = true;
    for (size_t at = 0; at < rows.size(); at += kPage) {
      // A view into `rows`, not a copy. The minimum shortens the last page if the size is no
      // multiple of 1000; 100,000 rows make 100 full pages.
      std::span<po::ImportUser> page(rows.data() + at, std::min(kPage, rows.size() - at));
      for (const auto& s : e.dao->InsertPage(page)) ok = ok && s.has_value();
    }
    return ok;
  });
}
BENCHMARK(BM_StageThroughPages_1Caller)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Encrypts and formats all rows into one COPY text before the loop, so the timed part is sending
// that text and having the server store it.
void BM_Baseline_OneCopyOfEncryptedRows(benchmark::State& state) {
  Env& e = Shared();
  std::string data;
  for (int i = 0; i < kUsers; ++i) {
    po::ImportUser u = e.users[i];
    if (!u.InitEncryptData()) throw std::runtime_error("searchable form");
    u.Id = i + 1;
    u.CreatedAt = u.UpdatedAt = po::Time(std::chrono::microseconds(1765000000000000));
    if (!po::ImportUserTable().CopyLine(u, data)) throw std::runtime_error("copy line");
  }
  for (auto _ : state) {
    state.PauseTiming();
    Truncate(e);
    state.ResumeTiming();
    auto st = e.service->OrmDB()->WithConn([&](db::Conn& c) -> Status {
      auto n = c.CopyIn(po::ImportUserTable().CopyStatement(), data);
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_Baseline_OneCopyOfEncryptedRows)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Stages the users once (by COPY) and a plain table of their names.
void EnsureSearchData(Env& e) {
  // The static initialiser runs once, for whichever search benchmark comes first. The staging
  // benchmarks truncate the same table and nothing would load it again, so they must stay
  // registered ahead of the searches.
  static bool done = [&] {
    Truncate(e);
    std::string data;
    for (int i = 0; i < kUsers; ++i) {
      po::ImportUser u = e.users[i];
      (void)u.InitEncryptData();
      u.Id = i + 1;
      u.CreatedAt = u.UpdatedAt = po::Time(std::chrono::microseconds(1765000000000000));
      (void)po::ImportUserTable().CopyLine(u, data);
    }
    // SQL arrays count from 1, hence the `+ 1` on both indexes in the insert below: g = 173 takes
    // elements 14 and 11, "NADIA NOVAK", the name that `MakeUser(173)` builds.
    auto db = e.service->OrmDB();
    (void)db->WithConn([&](db::Conn& c) -> Status {
      (void)c.CopyIn(po::ImportUserTable().CopyStatement(), data);
      return Ok();
    });
    (void)db->Exec("DROP TABLE IF EXISTS plain_names");
    (void)db->Exec("CREATE TABLE plain_names (id bigint, name text)");
    (void)db->Exec(
        "INSERT INTO plain_names SELECT g, upper(($1::text[])[g % 16 + 1] || ' ' || "
        "($2::text[])[(g / 16) % 12 + 1]) FROM generate_series(0, 99999) g",
        {po::TextArray(std::vector<std::string>(std::begin(kFirst), std::end(kFirst))),
         po::TextArray(std::vector<std::string>(std::begin(kLast), std::end(kLast)))});
    (void)db->Exec("ANALYZE");
    return true;
  }();
  (void)done;
}

void BM_FragmentSearch_Encrypted(benchmark::State& state) {
  Env& e = Shared();
  EnsureSearchData(e);
  ImportUserQuery q;
  // The fragment spans the space between the two names. One pair in 192 contains it, at users 173,
  // 365 and so on, which makes 520 matches in 100,000.
  q.Key = "dia nov";  // "NADIA NOVAK"
  q.Page = PageQuery{20, 1};
  int64_t total = 0;
  for (auto _ : state) {
    // One call yields both the total and the page, which is why the baseline times two statements.
    auto r = e.dao->GetByQuery(q);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    total = r->page->Total;
  }
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_FragmentSearch_Encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_PlainLike(benchmark::State& state) {
  Env& e = Shared();
  EnsureSearchData(e);
  auto db = e.service->OrmDB();
  int64_t total = 0;
  for (auto _ : state) {
    // LIKE is case-sensitive, so the pattern is in upper case like the stored text. With a leading
    // wildcard and no index on the table, PostgreSQL has to scan the rows.
    auto n = db->Query("SELECT count(*) AS n FROM plain_names WHERE name LIKE $1", {"%DIA NOV%"});
    auto rows =
        db->Query("SELECT id, name FROM plain_names WHERE name LIKE $1 ORDER BY id desc LIMIT 20",
                  {"%DIA NOV%"});
    if (!n || !rows) state.SkipWithError("like failed");
    total = n->Int(0, "n");
  }
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_Baseline_PlainLike)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavix::dao

BENCHMARK_MAIN();
