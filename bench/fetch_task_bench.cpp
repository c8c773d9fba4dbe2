// The fetch task and the confirm run end to end, each in a process of its
// own (import_driver_main): the users of a slapd seeded by MakeSeedLdif
// counted, paged and staged on a cluster with PostgreSQL's default
// durability (fsync and synchronous commit on), column encryption on, against
// the substitute user platform as its own process holding half as many users
// as the directory, each matching one fetched user by e-mail. The fetch's
// trigger is "auto", so no confirm follows it.
//
// Fetch baseline in the same run: ldapsearch of the same base, filter and the
// mapping's attributes in pages of 1000 (output discarded), plus one COPY of
// as many staged rows encrypted beforehand. Reported beside the times: the
// time per user, the driver's peak resident size (VmHWM) over the seed
// LDIF's size, and its resident size before the task started and once it
// ended.
//
// The confirm confirms every user a fetch staged (half of them created, half
// bound to the platform user of their e-mail) against a fresh substitute.
// Its baseline: a bare client on the same socket making the platform calls
// such a run cannot do without, one at a time: one "user_addUserSL" per
// created user, one "user_profileMasterUpdateUsersAttributes" per 50 bound
// users, one "user_updateUsersProfileMaster" per 200 users and one
// "logs_syncPublish" event per user.
//
// TAVIX_BENCH_STEPS set: the runs' own log lines of their steps go to
// standard error. TAVIX_BENCH_WRAP: a command (words split at spaces) the
// driver runs under, e.g. a heap profiler. Sizes: 10,000, 100,000 and 300,000 users (each directory
// seeded once per run and shared by the benchmarks); 1,000,000 when
// TAVIX_BENCH_MILLION is set (its seed takes minutes to load).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_db.h"
#include "data/po/import_user_po.h"
#include "support/build_paths.h"
#include "support/ldap_seed.h"
#include "support/pg_harness.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/slapd_harness.h"
#include "support/temp_dir.h"

namespace tavix {
namespace {

using testing::SlapdServer;

const std::string kBin = TAVIX_TEST_BIN_DIR;
// The attributes the default LDAP mapping reads of a user.
const char* kAttributes = "uid cn sn givenName mail entryUUID memberOf objectClass modifyTimestamp";

struct Run {
  double seconds = 0;
  long peak_rss_kb = 0;
  long rss_after_kb = 0;  // once the task ended
  long rss_idle_kb = 0;   // before it started
  int64_t staged = 0;
};

// A directory of `users`, the substitute platform in a process of its own
// and a properties file on a fresh durable database.
class World {
 public:
  explicit World(int users)
      : users_(users), slapd_(testing::SharedSeededSlapd(users)), dir_("fetchbench") {
    ldif_bytes_ = testing::MakeSeedLdif({users, 10, 0}).first.size();
    socket_ = (dir_ / "qrv.sock").string();
    const std::string seed = (dir_ / "platform-users.jsonl").string();
    {
      std::ofstream out(seed);
      for (int i = 0; i < users; i += 2) {
        nlohmann::json u = {
            {"unique_id", fmt::format("p{}", i)},     {"first_name", "Platform"},
            {"last_name", fmt::format("User{}", i)},  {"email", testing::SeedUserMail(i)},
            {"user_email", testing::SeedUserMail(i)}, {"status", "ACTIVE"}};
        out << u.dump() << "\n";
      }
    }
    seed_ = seed;
    platform_bytes_ = std::filesystem::file_size(seed);
    StartPlatform();
    NewDatabase();
  }

  // A fresh substitute holding the seeded users only.
  void StartPlatform() {
    if (platform_) {
      platform_->Signal(SIGTERM);
      (void)platform_->Wait(std::chrono::seconds(30));
      platform_.reset();
    }
    platform_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{kBin + "/user_platform_main", "--socket", socket_, "--seed-users",
                                 seed_, "--parent-pid", std::to_string(getpid())});
    if (!platform_->WaitForOutput("substitute user platform", std::chrono::minutes(2))) {
      throw std::runtime_error("the substitute did not start: " + platform_->output());
    }
  }

  // A fresh database, so that the next fetch is a first one.
  void NewDatabase() {
    props_ = testing::WriteServiceProperties(dir_ / fmt::format("db{}", ++dbs_),
                                             testing::DurablePgServer(), "fetchbench");
  }

  Run Fetch() { return Drive("fetch"); }

  // A confirm of every staged user; timed from the moment its task runs
  // (the driver's start-up left out).
  Run Confirm() { return Drive("confirm"); }

  // The confirm's platform calls made by a bare client, one at a time.
  double BareCalls() {
    RpcLine rpc(socket_);
    auto start = std::chrono::steady_clock::now();
    int64_t id = 0;
    // Every user's platform id: the seeded one, or the one its creation answered.
    std::vector<std::string> user_ids(static_cast<size_t>(users_));
    for (int i = 0; i < users_; i += 2) user_ids[static_cast<size_t>(i)] = fmt::format("p{}", i);
    for (int i = 1; i < users_; i += 2) {
      nlohmann::json p = {{"first_name", "User"},
                          {"last_name", fmt::format("{:04d}", i)},
                          {"user_email", testing::SeedUserMail(i)},
                          {"source", "LDAP"},
                          {"pm_id", "pm-bench"}};
      auto answer = nlohmann::json::parse(rpc.Call(++id, "user_addUserSL", p));
      user_ids[static_cast<size_t>(i)] = answer["result"]["unique_id"].get<std::string>();
    }
    // The bound users' attributes, 50 a call.
    for (int from = 0; from < users_; from += 100) {
      nlohmann::json batch = nlohmann::json::array();
      for (int i = from; i < std::min(users_, from + 100); i += 2) {
        batch.push_back({{"user_id", user_ids[static_cast<size_t>(i)]},
                         {"first_name", "User"},
                         {"last_name", fmt::format("{:04d}", i)},
                         {"email", testing::SeedUserMail(i)}});
      }
      rpc.Call(
          ++id, "user_profileMasterUpdateUsersAttributes",
          {{"task_id", "bench"}, {"pm_id", "pm-bench"}, {"pm_name", "LDAP"}, {"users", batch}});
    }
    for (int from = 0; from < users_; from += 200) {
      nlohmann::json ids = nlohmann::json::array();
      for (int i = from; i < std::min(users_, from + 200); ++i)
        ids.push_back(user_ids[static_cast<size_t>(i)]);
      rpc.Call(
          ++id, "user_updateUsersProfileMaster",
          {{"pm_id", "pm-bench"}, {"pm_name", "LDAP"}, {"clear_all", false}, {"user_ids", ids}});
    }
    for (int i = 0; i < users_; ++i) {
      nlohmann::json event = {{"tag", "directory"},
                              {"event_type", i % 2 ? "identity.directory.confirm.new"
                                                   : "identity.directory.confirm.merge"},
                              {"actor", {{"type", "service"}, {"display_name", "Directory"}}},
                              {"target",
                               {{{"type", "ldap"}, {"display_name", "LDAP"}},
                                {{"type", "user"},
                                 {"id", user_ids[static_cast<size_t>(i)]},
                                 {"display_name", "User"}}}}};
      rpc.Call(++id, "logs_syncPublish", event);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  double Ldapsearch() {
    auto start = std::chrono::steady_clock::now();
    auto r = testing::RunCommand(
        {"sh", "-c",
         fmt::format(
             "ldapsearch -x -LLL -H {} -D {} -w {} -b {} -E pr=1000/noprompt '{}' {} > /dev/null",
             slapd_.Url(), SlapdServer::kAdminDn, SlapdServer::kAdminPassword, SlapdServer::kBase,
             testing::kSeedUserFilter, kAttributes)});
    if (r.exit_code != 0) throw std::runtime_error("ldapsearch: " + r.output);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  int users() const { return users_; }
  size_t ldif_bytes() const { return ldif_bytes_; }
  size_t platform_bytes() const { return platform_bytes_; }

 private:
  // One JSON-RPC call a line over a unix socket, each answer awaited.
  class RpcLine {
   public:
    explicit RpcLine(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("connect " + path);
      }
    }
    ~RpcLine() { close(fd_); }
    // The answer's line.
    std::string Call(int64_t id, std::string_view method, const nlohmann::json& param) {
      nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", {param}}};
      std::string line = m.dump() + "\n";
      for (size_t at = 0; at < line.size();) {
        ssize_t n = write(fd_, line.data() + at, line.size() - at);
        if (n <= 0) throw std::runtime_error("write");
        at += static_cast<size_t>(n);
      }
      size_t end;
      while ((end = in_.find('\n')) == std::string::npos) {
        char buf[65536];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("read");
        in_.append(buf, static_cast<size_t>(n));
      }
      if (in_.substr(0, end).find("\"error\"") != std::string::npos) {
        throw std::runtime_error(std::string(method) + ": " + in_.substr(0, end));
      }
      std::string answer = in_.substr(0, end);
      in_.erase(0, end + 1);
      return answer;
    }

   private:
    int fd_;
    std::string in_;
  };

  Run Drive(const std::string& op) {
    std::vector<std::string> command;
    if (const char* wrap = std::getenv("TAVIX_BENCH_WRAP")) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) command.push_back(w);
    }
    for (std::string arg :
         {kBin + "/import_driver_main", std::string("--prop"), props_, std::string("--ldap"),
          slapd_.host() + ":" + std::to_string(slapd_.port()), std::string("--socket"), socket_,
          std::string("--op"), op, std::string("--trigger"), std::string("auto")}) {
      command.push_back(std::move(arg));
    }
    testing::ChildProcess p(command);
    auto start = std::chrono::steady_clock::now();
    if (op == "confirm") {
      if (!p.WaitForOutput("STARTED ", std::chrono::minutes(5))) {
        throw std::runtime_error("the confirm did not start: " + p.output());
      }
      start = std::chrono::steady_clock::now();
    }
    int rc = p.Wait(std::chrono::minutes(60));
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string& out = p.output();
    auto progress = out.find("PROGRESS ");
    auto rss = out.find("PEAK_RSS_KB ");
    if (rc != 0 || progress == std::string::npos || rss == std::string::npos) {
      throw std::runtime_error("the " + op +
                               " failed: " + out.substr(out.size() > 4000 ? out.size() - 4000 : 0));
    }
    if (std::getenv("TAVIX_BENCH_STEPS")) {
      // The run's own lines, with their times, for where the time goes.
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("[ImportConfirm]") != std::string::npos ||
            line.find("[importData]") != std::string::npos) {
          std::fprintf(stderr, "%s\n", line.substr(0, 240).c_str());
        }
      }
    }
    auto meta =
        nlohmann::json::parse(out.substr(progress + 9, out.find('\n', progress) - progress - 9));
    r.staged = meta["success"].get<int64_t>();
    r.peak_rss_kb = std::atol(out.c_str() + rss + 12);
    if (auto after = out.find("RSS_AFTER_KB "); after != std::string::npos) {
      r.rss_after_kb = std::atol(out.c_str() + after + 13);
    }
    if (auto idle = out.find("RSS_IDLE_KB "); idle != std::string::npos) {
      r.rss_idle_kb = std::atol(out.c_str() + idle + 12);
    }
    return r;
  }

  int users_;
  SlapdServer& slapd_;
  testing::TempDir dir_;
  size_t ldif_bytes_ = 0;
  size_t platform_bytes_ = 0;  // the platform's users as the substitute serves them
  std::string socket_;
  std::string seed_;
  std::string props_;
  int dbs_ = 0;
  std::unique_ptr<testing::ChildProcess> platform_;
};

World& WorldOf(int users) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[users];
  if (!w) {
    w = std::make_unique<World>(users);
    (void)w->Ldapsearch();  // slapd read once before it is measured
  }
  return *w;
}

void Report(benchmark::State& state, const World& w, const Run& r) {
  state.counters["us_per_user"] = r.seconds * 1e6 / w.users();
  state.counters["staged"] = static_cast<double>(r.staged);
  state.counters["peak_rss_mb"] = static_cast<double>(r.peak_rss_kb) / 1024;
  state.counters["rss_after_mb"] = static_cast<double>(r.rss_after_kb) / 1024;
  state.counters["rss_idle_mb"] = static_cast<double>(r.rss_idle_kb) / 1024;
  state.counters["ldif_mb"] = static_cast<double>(w.ldif_bytes()) / (1 << 20);
  // The memory bound: three times the directory's LDIF plus the platform's
  // user list as JSON.
  const double bound =
      3.0 * static_cast<double>(w.ldif_bytes()) + static_cast<double>(w.platform_bytes());
  state.counters["bound_mb"] = bound / (1 << 20);
  state.counters["peak_over_bound"] = static_cast<double>(r.peak_rss_kb) * 1024 / bound;
  state.counters["rss_over_ldif"] =
      static_cast<double>(r.peak_rss_kb) * 1024 / static_cast<double>(w.ldif_bytes());
}

// A first fetch: every user staged into an empty table.
void BM_FirstFetch(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    w.NewDatabase();
    state.ResumeTiming();
    Run r = w.Fetch();
    state.SetIterationTime(r.seconds);
    Report(state, w, r);
  }
  state.SetItemsProcessed(state.iterations() * w.users());
}

// A second fetch over the rows the first one staged: every row re-staged
// ("over_first": its time over that of the first, run just before it).
void BM_SecondFetch(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    w.StartPlatform();  // the seeded users only, whatever ran before
    w.NewDatabase();
    const Run first = w.Fetch();
    state.ResumeTiming();
    Run r = w.Fetch();
    state.SetIterationTime(r.seconds);
    Report(state, w, r);
    // Against the first fetch just before it, in the same conditions.
    state.counters["over_first"] = r.seconds / first.seconds;
  }
  state.SetItemsProcessed(state.iterations() * w.users());
}

// The floor: the directory read by ldapsearch plus one COPY of as many
// encrypted staged rows.
void BM_Baseline_LdapsearchAndCopy(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  World& w = WorldOf(users);
  static std::map<int, std::shared_ptr<db::DatabaseService>> dbs;
  auto& database = dbs[users];
  if (!database) database = bench::NewEncryptedDatabase(testing::DurablePgServer(), "fetchfloor");
  std::string data;
  for (int i = 0; i < users; ++i) {
    po::ImportUser u;
    u.Id = i + 1;
    u.UniqueID = fmt::format("00000000-0000-4000-8000-{:012}", i);
    u.Source = define::ImportUserSource::kLdap;
    u.FirstName = db::CipherText{std::string("First")};
    u.LastName = db::CipherText{fmt::format("User{}", i)};
    u.Email = db::CipherText{testing::SeedUserMail(i)};
    u.Attribute =
        db::CipherText{fmt::format(R"({{"dn":"{}","uid":"{}","status":0,"member_of":[]}})",
                                   testing::SeedUserDn(i), testing::SeedUserUid(i))};
    u.ThirdPartyID = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    u.Status = 1;
    u.MatchStatus = i % 2 == 0 ? 1 : 3;
    u.Action = i % 2 == 0 ? 2 : 1;
    u.MatchWorkerID = i % 2 == 0 ? fmt::format("p{}", i) : "";
    u.GroupIDs = std::vector<std::string>{};
    u.Type = "full_import";
    u.CreatedAt = u.UpdatedAt = po::Time(std::chrono::microseconds(1765000000000000));
    if (!u.InitEncryptData()) throw std::runtime_error("searchable form");
    if (!po::ImportUserTable().CopyLine(u, data)) throw std::runtime_error("copy line");
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!database->OrmDB()->Exec("TRUNCATE import_user")) throw std::runtime_error("truncate");
    state.ResumeTiming();
    double seconds = w.Ldapsearch();
    auto start = std::chrono::steady_clock::now();
    auto st = database->OrmDB()->WithConn([&](db::Conn& c) -> Status {
      auto n = c.CopyIn(po::ImportUserTable().CopyStatement(), data);
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!st) state.SkipWithError(st.error().Text().c_str());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["us_per_user"] = seconds * 1e6 / users;
  }
  state.SetItemsProcessed(state.iterations() * users);
}

// A confirm of a first fetch's rows: half the users created, half bound.
void BM_Confirm(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    w.StartPlatform();
    w.NewDatabase();
    (void)w.Fetch();
    state.ResumeTiming();
    Run r = w.Confirm();
    state.SetIterationTime(r.seconds);
    Report(state, w, r);
  }
  state.SetItemsProcessed(state.iterations() * w.users());
}

// The confirm's floor: its platform calls from a bare client.
void BM_Baseline_ConfirmPlatformCalls(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    w.StartPlatform();
    state.ResumeTiming();
    double seconds = w.BareCalls();
    state.SetIterationTime(seconds);
    state.counters["us_per_user"] = seconds * 1e6 / w.users();
  }
  state.SetItemsProcessed(state.iterations() * w.users());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("users")->Arg(10000)->Arg(100000)->Arg(300000);
  if (std::getenv("TAVIX_BENCH_MILLION")) b->Arg(1000000);
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}
BENCHMARK(BM_Baseline_LdapsearchAndCopy)->Apply(Sizes);
BENCHMARK(BM_FirstFetch)->Apply(Sizes);
BENCHMARK(BM_Baseline_ConfirmPlatformCalls)->Apply(Sizes);
BENCHMARK(BM_Confirm)->Apply(Sizes);
BENCHMARK(BM_SecondFetch)->Apply(Sizes);

}  // namespace
}  // namespace tavix
BENCHMARK_MAIN();
