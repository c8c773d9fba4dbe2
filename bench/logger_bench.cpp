// Entries per second of the application logger (masking on and off, 1 and 16
// threads) against a baseline that appends the same preformatted records to
// the same files with plain writes; a debug line with a 3,000-element list
// while debug is off against an empty loop; and the masking of a line of
// 10,000 and 40,000 ids (linear: the second takes about 4 times the first).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/logger/log_record.h"
#include "frame/logger/logger_service.h"
#include "lib/mask/sensitive_protector.h"

namespace tavix::logger {
namespace {

constexpr char kUuid[] = "123e4567-e89b-12d3-a456-426614174000";
constexpr char kMail[] = "john.doe@example.com";
constexpr char kAddress[] = "192.168.10.20";
constexpr char kSalt[] = "bench-salt-0123456789";

std::string BenchDir(const std::string& name) {
  // Never destroyed: the clean-up at exit runs after the static objects
  // built before it are gone, and needs the path.
  static const std::string& root = *[] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavix-logbench-XXXXXX").string();
    auto* dir = new std::string(mkdtemp(tmpl.data()));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return dir;
  }();
  std::string dir = root + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// One service per masking mode, built once and shared by every thread.
log::LoggerPtr BenchLogger(bool masking) {
  auto build = [](bool masking) {
    LoggerOptions o;
    o.Path = BenchDir(masking ? "masked" : "plain");
    o.DefaultItem = LoggerItemOption{
        .Name = "all", .MaxSize = 64, .MaxBackups = 1, .MaxAge = 0, .Levels = {"info", "warn"}};
    o.ItemsByLevels = {LoggerItemOption{.Name = "error", .Levels = {"warn"}},
                       LoggerItemOption{.Name = "info", .Levels = {"info"}}};
    o.DisableSensitiveProtect = !masking;
    o.HashSalt = kSalt;
    auto svc = NewLoggerService(std::move(o));
    if (!svc) std::abort();
    return std::shared_ptr<LoggerService>(std::move(*svc));
  };
  static auto masked = build(true);
  static auto plain = build(false);
  return (masking ? masked : plain)->NewDefaultLogger("Default-Bench");
}

void BM_Infof(benchmark::State& state) {
  bool masking = state.range(0) != 0;
  auto l = BenchLogger(masking);
  for (auto _ : state) {
    l->Infof("[ImportConfirm] user {} <{}> signed in from {}", kUuid, kMail, kAddress);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(masking ? "masking on" : "masking off");
}
BENCHMARK(BM_Infof)->Arg(1)->Arg(0)->Threads(1)->Threads(16)->UseRealTime();

// A debug entry that no item takes: neither formatted as a record nor masked.
void BM_DebugfNotTaken(benchmark::State& state) {
  auto l = BenchLogger(true);
  for (auto _ : state) {
    l->Debugf("[ImportConfirm] user {} <{}> signed in from {}", kUuid, kMail, kAddress);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugfNotTaken)->Threads(1)->Threads(16)->UseRealTime();

const std::vector<std::string>& Members() {
  static const auto* ids = [] {
    auto* v = new std::vector<std::string>;
    for (int i = 0; i < 3000; ++i) v->push_back(fmt::format("{:08x}-e89b-12d3-a456-{:012x}", i, i));
    return v;
  }();
  return *ids;
}

// What ./scripts/run starts: the text copy on, debug off.
log::LoggerPtr CopyOnDebugOffLogger() {
  static auto svc = [] {
    LoggerOptions o;
    o.Path = BenchDir("copy");
    o.LogToStd = true;
    o.DefaultItem = LoggerItemOption{
        .Name = "all", .MaxSize = 64, .MaxBackups = 1, .MaxAge = 0, .Levels = {"info", "warn"}};
    o.HashSalt = kSalt;
    auto s = NewLoggerService(std::move(o));
    if (!s) std::abort();
    return std::shared_ptr<LoggerService>(std::move(*s));
  }();
  return svc->NewDefaultLogger("Default-Scim");
}

// A SCIM group's member list logged at debug level while debug is off.
void BM_DebugListWhileDebugOff(benchmark::State& state) {
  auto l = CopyOnDebugOffLogger();
  const auto& ids = Members();
  for (auto _ : state) {
    l->Debugf("[SCIM] Replace, newMembers:[{}]", fmt::join(ids, " "));
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugListWhileDebugOff);

// Baseline: the same loop without the line.
void BM_EmptyLoop(benchmark::State& state) {
  const auto& ids = Members();
  for (auto _ : state) benchmark::DoNotOptimize(ids.data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyLoop);

// One line of `range(0)` ids and e-mail addresses through the masker.
void BM_MaskLineOfIds(benchmark::State& state) {
  std::string line = "[ImportConfirm] actionNewUsers: [";
  for (int64_t i = 0; i < state.range(0); ++i) {
    line += fmt::format("{:08x}-e89b-12d3-a456-{:012x} user{}@example.test ", i, i, i);
  }
  line += "]";
  auto p = mask::NewSensitiveProtecter(kSalt);
  for (auto _ : state) benchmark::DoNotOptimize(p->ProtectLog(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskLineOfIds)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// The same records, already formatted and masked, appended to "info.log" and
// "all.log" of a folder of their own.
void BM_BaselinePreformatted(benchmark::State& state) {
  static const std::string record = [] {
    log::Entry e{std::chrono::system_clock::now(),
                 log::Level::kInfo,
                 "[: 58] Default-Bench: [ImportConfirm] user 123e***4000 <john***> signed in "
                 "from ***0.20",
                 {}};
    return FormatLogRecord(e);
  }();
  static const std::string dir = BenchDir("baseline");
  static const int info = ::open((dir + "/info.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  static const int all = ::open((dir + "/all.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(info, record.data(), record.size()));
    benchmark::DoNotOptimize(::write(all, record.data(), record.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselinePreformatted)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace tavix::logger

BENCHMARK_MAIN();
