// Calls per second of the JSON-RPC client over a unix socket to the
// substitute user platform, at 1, 16, 64, 256 and 1000 concurrent callers
// that share one client (one connection), in the same run against the same
// substitute as two baselines: a minimal blocking client that writes a
// prepared request and reads its answer line on a connection of its own (one
// caller), and the same client guarded by a mutex on one shared connection
// (1, 64 and 1000 callers).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "lib/jsonrpc/client.h"
#include "support/user_platform.h"

namespace tavix::jsonrpc {
namespace {

struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavix-rpcbench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = dir + "/qrv.sock";
    platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}, {"email", "ada@example.test"}});
    platform.ListenUnix(path);
    client = DialContext(Context::Background(), path, LogOptions{}).value();
  }
  ~World() {
    client->Close();
    platform.StopUnix();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::string path;
  ::tavix::testing::SubstituteUserPlatform platform;
  ClientPtr client;
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_Client(benchmark::State& state) {
  World& w = TheWorld();
  const std::vector<Value> args = {"u1"};
  std::string raw;
  ResultSink sink = [&raw](std::string_view r) {
    raw.assign(r);
    return Ok();
  };
  for (auto _ : state) {
    auto s = w.client->CallWithTimeOut(sink, "user_getUserInfoByUniqueId", args);
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Client)
    ->Threads(1)
    ->Threads(16)
    ->Threads(64)
    ->Threads(256)
    ->Threads(1000)
    ->UseRealTime();

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string kRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"user_getUserInfoByUniqueId","params":["u1"]})"
    "\n";

// Writes the prepared request and reads one answer line.
bool RoundTrip(int fd, std::string& buf) {
  if (::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  size_t got = 0;
  while (got == 0 || buf[got - 1] != '\n') {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The baseline of one caller: prepared bytes on a blocking socket of its
// own, one answer line read.
void BM_BlockingBaseline(benchmark::State& state) {
  World& w = TheWorld();
  int fd = Connect(w.path);
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    if (!RoundTrip(fd, buf)) {
      state.SkipWithError("round trip");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingBaseline)->Threads(1)->UseRealTime();

// The baseline of many callers on one connection: a plain blocking client
// whose mutex holds the connection for a whole round trip.
struct SharedConn {
  std::mutex mu;
  int fd = -1;                                     // guarded by mu
  std::string buf = std::string(64 * 1024, '\0');  // guarded by mu
};

SharedConn& Shared() {
  static SharedConn& c = *[] {
    auto* c = new SharedConn;  // lives as long as the process
    c->fd = Connect(TheWorld().path);
    return c;
  }();
  return c;
}

void BM_SharedBlockingBaseline(benchmark::State& state) {
  SharedConn& c = Shared();
  for (auto _ : state) {
    std::lock_guard lock(c.mu);
    if (c.fd < 0 || !RoundTrip(c.fd, c.buf)) {
      state.SkipWithError("round trip");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedBlockingBaseline)->Threads(1)->Threads(64)->Threads(1000)->UseRealTime();

}  // namespace
}  // namespace tavix::jsonrpc

BENCHMARK_MAIN();
