// The administrator's listing of staged users over 100,000 rows of one
// source, encryption on: the first and the last page of 50 as the staging
// store reads them (the count, the page in the listing's order, the rows
// decrypted), and as the import service answers the listing (the same page,
// matched anew against the platform users its rows are bound to, on the
// substitute user platform),
// each against the same two statements run by `psql` in the same run.
// `psql` runs each statement 20 times in one session, so its start-up is
// spread over the repetitions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "bench_db.h"
#include "bench_gateway.h"
#include "data/dao/cron_task_dao.h"
#include "data/dao/import_settings_dao.h"
#include "data/dao/import_user_dao.h"
#include "data/db/cipher_text.h"
#include "data/db/database_service.h"
#include "frame/cache/cache.h"
#include "importer/cron/cron_task_service.h"
#include "importer/import_service.h"
#include "support/pg_harness.h"
#include "support/temp_dir.h"

namespace tavix::dao {
namespace {

constexpr int kUsers = 100000;
constexpr int kPageSize = 50;
constexpr int kLastPage = kUsers / kPageSize;
constexpr int kPsqlRepeats = 20;
// Each row is bound to one of these platform users, whose e-mail is that of
// the first row bound to it.
constexpr int kPlatformUsers = 100;

const char* kFirst[] = {"Anna",   "Bernd", "Chloé", "Dmitri", "Elif",  "Farid", "Greta", "Hiroshi",
                        "Ingrid", "José",  "Kwame", "Lena",   "Mateo", "Nadia", "Oskar", "Priya"};

std::string EmailOf(int i) {
  return fmt::format("{}.Family{}{}@corp.example.com", kFirst[i % 16], i % 977, i);
}

po::ImportUser MakeUser(int i) {
  po::ImportUser u;
  u.UniqueID = fmt::format("00000000-0000-4000-8000-{:012}", i);
  u.Source = define::ImportUserSource::kLdap;
  std::string first = kFirst[i % 16];
  std::string last = fmt::format("Family{}", i % 977);
  u.FirstName = db::CipherText{first};
  u.LastName = db::CipherText{last};
  u.Email = db::CipherText{EmailOf(i)};
  u.Attribute = db::CipherText{fmt::format(R"({{"cn":"{} {}","uid":"u{}"}})", first, last, i)};
  u.ThirdPartyID = fmt::format("uid={},ou=people,dc=corp,dc=example,dc=com", i);
  u.Status = 1;
  u.MatchStatus = 1 + i % 3;
  u.Action = 1;
  u.Type = "full_import";
  u.MatchWorkerID = fmt::format("p-{}", i % kPlatformUsers);
  return u;
}

struct Env {
  Env() {
    server = tavix::testing::DurablePgServer();
    service = bench::NewEncryptedDatabase(server, "listbench");
    auto name = service->OrmDB()->Query("SELECT current_database() AS name");
    if (!name || name->empty()) throw std::runtime_error("no database name");
    dbname = name->Text(0, "name");
    dao = NewImportUserDao(service);
    std::vector<po::ImportUser> rows;
    rows.reserve(kUsers);
    for (int i = 0; i < kUsers; ++i) rows.push_back(MakeUser(i));
    for (const Status& s : dao->InsertPage(rows)) {
      if (!s) throw std::runtime_error(s.error().Text());
    }
    if (!service->OrmDB()->Exec("ANALYZE import_user")) throw std::runtime_error("analyze");
  }

  tavix::testing::PgServer server;
  std::string dbname;
  std::shared_ptr<db::DatabaseService> service;
  std::unique_ptr<ImportUserDao> dao;
  tavix::testing::TempDir dir{"listbench"};
};

// The import service over the same store, its platform the substitute one
// on a unix socket.
struct ServiceEnv {
  explicit ServiceEnv(Env& e) : gateway((e.dir / "qrv.sock").string()) {
    for (int i = 0; i < kPlatformUsers; ++i) {
      gateway.platform.AddUser({{"unique_id", fmt::format("p-{}", i)}, {"email", EmailOf(i)}});
    }
    importer::ImportServiceDeps d;
    d.cfg = gateway.cfg;
    d.props = gateway.props;
    d.logger = gateway.logger;
    d.import_user_dao = NewImportUserDao(e.service);
    d.strategy_manager = gateway.manager;
    d.cache = cache::NewMemoryCache(gateway.logger);
    d.import_settings_dao = NewImportSettingsDao(e.service);
    d.env_manager = gateway.env;
    cron = importer::NewCronTaskService(gateway.logger, NewCronTaskDao(e.service));
    d.cron_task_service = cron;
    d.cloud_api = rest::CloudApiOptions{};
    auto made = importer::NewImportUserService(std::move(d));
    if (!made) throw std::runtime_error(made.error().Text());
    service = std::move(*made);
  }

  bench::BenchGateway gateway;
  std::shared_ptr<importer::CronTaskService> cron;
  std::unique_ptr<importer::ImportService> service;
};

Env& Shared() {
  static Env env;
  return env;
}

ImportUserQuery Listing(int page) {
  ImportUserQuery q;
  q.Source = define::ImportUserSource::kLdap;
  q.Page = PageQuery{.PageSize = kPageSize, .PageNum = page};
  q.Order = ImportUserOrder::kAdminListing;
  return q;
}

ServiceEnv& SharedService() {
  static ServiceEnv env(Shared());
  return env;
}

// The listing as the administrator's request asks for it (no filter).
void BM_ServicePage(benchmark::State& state) {
  ServiceEnv& e = SharedService();
  model::ImportUserQuery q;
  q.Source = define::ImportUserSource::kLdap;
  model::PageQuery page;
  page.PageSize = kPageSize;
  page.PageNum = state.range(0);
  q.PageQuery = page;
  for (auto _ : state) {
    auto got = e.service->ListImportUsers(Context::Background(), q);
    if (!got || !got->items || got->items->size() != kPageSize) {
      state.SkipWithError(got ? "a short page" : got.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->items->back().Email);
  }
}

void BM_StorePage(benchmark::State& state) {
  Env& e = Shared();
  const int page = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto got = e.dao->GetByQuery(Listing(page));
    if (!got || got->rows.size() != kPageSize) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(got->rows.back().Email.String());
  }
}

// The store's two statements, written out for psql.
std::string PsqlScript(int page) {
  const std::string where = "WHERE deleted_at IS NULL AND source = 4";
  std::string count = fmt::format("SELECT count(*) FROM import_user {};\n", where);
  std::string select = fmt::format(
      "SELECT {} FROM import_user {} ORDER BY match_status asc, "
      "upper(name_encrypt_data::jsonb->>'order'), id desc LIMIT {} OFFSET {};\n",
      po::ImportUserTable().SelectList(), where, kPageSize, (page - 1) * kPageSize);
  std::string out;
  for (int i = 0; i < kPsqlRepeats; ++i) out += count + select;
  return out;
}

void BM_PsqlPage(benchmark::State& state) {
  Env& e = Shared();
  const int page = static_cast<int>(state.range(0));
  std::string script = (e.dir / fmt::format("page{}.sql", page)).string();
  std::ofstream(script) << PsqlScript(page);
  std::string cmd = fmt::format("psql -X -q -h {} -p {} -U {} -d {} -f {} -o /dev/null",
                                e.server.host, e.server.port, e.server.user, e.dbname, script);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / kPsqlRepeats);
  }
}

BENCHMARK(BM_StorePage)->Arg(1)->Arg(kLastPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServicePage)->Arg(1)->Arg(kLastPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsqlPage)->Arg(1)->Arg(kLastPage)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavix::dao

BENCHMARK_MAIN();
