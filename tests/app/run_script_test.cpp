// scripts/run as a user starts it: on a throw-away folder of its own (never
// the checkout's .local) and free ports, with the already built binaries.
// The service must be the process that was started (its readiness, its exit
// status) and the substitute user platform must never outlive it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/build_paths.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace tavix::testing {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process that has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The child of `parent` running the substitute user platform, if any.
std::optional<pid_t> SubstituteOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    if (ReadFile(entry.path() / "cmdline").find("user_platform_main") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

// The service manager's notification socket; tells who sent "READY=1".
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() {
    close(fd_);
    fs::remove(path_);
  }
  const std::string& path() const { return path_; }

  // The pid of the first sender of "READY=1", or nullopt after the timeout.
  std::optional<pid_t> WaitReady(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, 0);
      if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find("READY=1") == std::string::npos) {
        continue;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          return cred.pid;
        }
      }
      return -1;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Stops the cluster scripts/run started under `local`, if it runs.
void StopCluster(const fs::path& local) {
  fs::path pg = local / "pg";
  if (!fs::exists(pg / "postmaster.pid")) return;
  std::vector<std::string> stop = {
      "/usr/lib/postgresql/15/bin/pg_ctl", "-D", pg.string(), "stop", "-m", "fast"};
  if (getuid() == 0) stop.insert(stop.begin(), {"runuser", "-u", "postgres", "--"});
  RunCommand(stop);
}

// A local folder of a test's own, its cluster stopped at the end.
struct OwnFolder {
  explicit OwnFolder(const std::string& prefix) : dir(prefix), local(dir.path() / "local") {
    // The cluster below it belongs to the postgres user when run as root.
    chmod(dir.path().c_str(), 0755);
  }
  ~OwnFolder() { StopCluster(local); }
  TempDir dir;
  fs::path local;
};

// The ports a first run is given.
struct Ports {
  int pg = FreeLoopbackPort(), http = FreeLoopbackPort(), vqs = FreeLoopbackPort(),
      zorvo = FreeLoopbackPort();
};

const std::vector<std::string> kPortVariables = {"TAVIX_PG_PORT", "TAVIX_HTTP_PORT",
                                                 "TAVIX_VQS_PORT", "TAVIX_ZORVO_PORT"};

class RunScriptTest : public ::testing::Test {
 protected:
  // One folder for the whole suite: the first run creates the cluster, the
  // secrets and the properties, the later ones reuse them, as a user's do.
  static void SetUpTestSuite() {
    dir_ = new TempDir("run-script");
    // The cluster below it belongs to the postgres user when run as root.
    chmod(dir_->path().c_str(), 0755);
    fs::create_directories(bin());
    fs::create_symlink(TAVIX_BINARY, bin() / "tavix-directory");
    fs::create_symlink(std::string(TAVIX_TEST_BIN_DIR) + "/user_platform_main",
                       bin() / "user_platform_main");
    ports_ = new Ports;
  }
  static void TearDownTestSuite() {
    StopCluster(local());
    delete dir_;
    delete ports_;
  }
  static fs::path bin() { return dir_->path() / "bin"; }
  static fs::path local() { return dir_->path() / "local"; }

  // scripts/run on `local_dir`, given the port variables of `ports` (none
  // when null); `platform` is TAVIX_USER_PLATFORM.
  static std::unique_ptr<ChildProcess> StartScript(const std::string& platform,
                                                   const NotifySocket& notify,
                                                   const fs::path& local_dir, const Ports* ports,
                                                   std::map<std::string, std::string> env = {}) {
    env.insert({{"TAVIX_LOCAL_DIR", local_dir.string()},
                {"TAVIX_BIN_DIR", bin().string()},
                {"TAVIX_USER_PLATFORM", platform},
                {"NOTIFY_SOCKET", notify.path()}});
    if (ports != nullptr) {
      env.insert({{"TAVIX_PG_PORT", std::to_string(ports->pg)},
                  {"TAVIX_HTTP_PORT", std::to_string(ports->http)},
                  {"TAVIX_VQS_PORT", std::to_string(ports->vqs)},
                  {"TAVIX_ZORVO_PORT", std::to_string(ports->zorvo)}});
    }
    std::vector<std::string> unset;
    for (const auto& name : kPortVariables) {
      if (!env.contains(name)) unset.push_back(name);
    }
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"bash", std::string(TAVIX_SOURCE_DIR) + "/scripts/run"}, env,
        unset);
  }
  std::unique_ptr<ChildProcess> StartScript(bool with_platform, const NotifySocket& notify) {
    return StartScript(with_platform ? "1" : "0", notify, local(), ports_);
  }

  // Runs the script until the service is ready and answers on `http_port`,
  // then stops it with SIGTERM.
  static void RunToReadiness(const fs::path& local_dir, const Ports* ports, int http_port) {
    NotifySocket notify(local_dir.parent_path() / "notify.sock");
    auto script = StartScript("0", notify, local_dir, ports);
    ASSERT_TRUE(notify.WaitReady(std::chrono::seconds(120)).has_value()) << script->output();
    EXPECT_NE(Curl("http://127.0.0.1:" + std::to_string(http_port) + "/").status, 0);
    kill(script->pid(), SIGTERM);
    EXPECT_EQ(script->Wait(std::chrono::seconds(60)), 0) << script->output();
  }

  static TempDir* dir_;
  static Ports* ports_;
};

TempDir* RunScriptTest::dir_ = nullptr;
Ports* RunScriptTest::ports_ = nullptr;

TEST_F(RunScriptTest, TheStartedProcessIsTheServiceAndTheSubstituteEndsWithIt) {
  struct Case {
    std::string platform;  // TAVIX_USER_PLATFORM
    int signal;
    int exit_code;  // -1: ended by the signal
  };
  for (const Case& c : {Case{"1", SIGTERM, 0}, Case{"cloud", SIGKILL, -1}, Case{"0", SIGTERM, 0}}) {
    SCOPED_TRACE("TAVIX_USER_PLATFORM=" + c.platform + ", signal " + std::to_string(c.signal));
    NotifySocket notify(dir_->path() / "notify.sock");
    auto script = StartScript(c.platform, notify, local(), ports_);
    auto ready_from = notify.WaitReady(std::chrono::seconds(120));
    ASSERT_TRUE(ready_from.has_value()) << script->output();
    EXPECT_EQ(*ready_from, script->pid());
    ASSERT_TRUE(script->WaitForOutput("App started")) << script->output();
    // The service answers on the port of its properties.
    EXPECT_NE(Curl("http://127.0.0.1:" + std::to_string(ports_->http) + "/").status, 0);

    std::optional<pid_t> substitute = SubstituteOf(script->pid());
    if (c.platform != "0") {
      ASSERT_TRUE(substitute.has_value()) << script->output();
      // It answers where the properties say: the socket, the port of
      // "vqs.api" and, as the console core, the port of "zorvo.api".
      EXPECT_TRUE(fs::exists(local() / "run" / "qrv-go.sock"));
      const std::string vqs = "http://127.0.0.1:" + std::to_string(ports_->vqs);
      HttpAnswer rpc = Curl(vqs + "/api/v1/internal/rpc",
                            {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                             R"({"jsonrpc":"2.0","id":1,"method":"no.such","params":{}})"});
      EXPECT_EQ(rpc.status, 200) << rpc.body;
      HttpAnswer info = Curl("http://127.0.0.1:" + std::to_string(ports_->zorvo) + "/api/info");
      EXPECT_EQ(info.status, 200) << info.body;
      // Only the cloud-side option reports the cloud-side service set up.
      HttpAnswer page = Curl(vqs + "/ipc/api/v1/info");
      auto doc = nlohmann::json::parse(page.body, nullptr, false);
      EXPECT_EQ(doc.is_object() && doc["data"].value("is_setup", false), c.platform == "cloud")
          << page.status << " " << page.body;
    } else {
      EXPECT_FALSE(substitute.has_value());
    }

    kill(script->pid(), c.signal);
    EXPECT_EQ(script->Wait(std::chrono::seconds(60)), c.exit_code) << script->output();
    if (substitute) {
      EXPECT_TRUE(EndsWithin(*substitute, std::chrono::seconds(5)));
    }
  }
}

// A later run, after the machine restarted (the cluster stopped), without the
// port variables: every port comes from the properties file; a variable that
// disagrees with it stops the run before anything starts.
TEST_F(RunScriptTest, ALaterRunTakesItsPortsFromThePropertiesFile) {
  const OwnFolder own("run-ports");
  const fs::path& here = own.local;
  const Ports first;
  RunToReadiness(here, &first, first.http);
  StopCluster(here);

  RunToReadiness(here, nullptr, first.http);
  const std::string props = ReadFile(here / "tavix-directory.yaml");
  EXPECT_NE(props.find("port: " + std::to_string(first.pg)), std::string::npos) << props;

  const int other = FreeLoopbackPort();
  NotifySocket notify(own.dir.path() / "notify.sock");
  auto refused =
      StartScript("0", notify, here, nullptr, {{"TAVIX_HTTP_PORT", std::to_string(other)}});
  EXPECT_EQ(refused->Wait(std::chrono::seconds(60)), 1) << refused->output();
  EXPECT_NE(refused->output().find("TAVIX_HTTP_PORT=" + std::to_string(other)), std::string::npos)
      << refused->output();
  EXPECT_NE(refused->output().find(std::to_string(first.http)), std::string::npos)
      << refused->output();
}

// What an interrupted first run left (a vault secrets file cut short by an
// earlier version of the script, a cluster folder initdb did not finish, no
// properties file) is finished by the next run.
TEST_F(RunScriptTest, ANextRunFinishesAnInterruptedFirstRun) {
  const OwnFolder own("run-interrupted");
  const fs::path& here = own.local;
  fs::create_directories(here / "secrets");
  std::ofstream(here / "secrets" / "db.password") << "0123456789abcdef0123456789abcdef\n";
  std::ofstream(here / "secrets" / "vault.secrets") << std::string(49, 'a') << "\n";
  fs::create_directories(here / "pg.new");
  std::ofstream(here / "pg.new" / "half-written") << "x";

  const Ports ports;
  RunToReadiness(here, &ports, ports.http);
  EXPECT_EQ(fs::file_size(here / "secrets" / "vault.secrets"), 102u);
  EXPECT_TRUE(fs::exists(here / "secrets" / "log.salt"));
  EXPECT_FALSE(fs::exists(here / "pg.new"));
  for (const auto& entry : fs::directory_iterator(here / "secrets")) {
    EXPECT_EQ(entry.path().filename().string().find(".password."), std::string::npos)
        << "a temporary file is left: " << entry.path();
  }
}

// Two first runs started together on one empty folder: one sets it up and
// serves, the other is refused at once with the folder named, and nothing of
// the set-up is disturbed (the first is ready and stops cleanly).
TEST_F(RunScriptTest, OfTwoFirstRunsOnOneFolderOneIsRefused) {
  const OwnFolder own("run-twice");
  const Ports ports;
  NotifySocket notify(own.dir.path() / "notify-both.sock");
  auto a = StartScript("0", notify, own.local, &ports);
  auto b = StartScript("0", notify, own.local, &ports);
  auto ready_from = notify.WaitReady(std::chrono::seconds(120));
  ASSERT_TRUE(ready_from.has_value()) << a->output() << b->output();
  ChildProcess* served = *ready_from == a->pid() ? a.get() : b.get();
  ChildProcess* refused = served == a.get() ? b.get() : a.get();
  ASSERT_EQ(*ready_from, served->pid());
  EXPECT_EQ(refused->Wait(std::chrono::seconds(60)), 1) << refused->output();
  EXPECT_NE(
      refused->output().find(own.local.string() + " is being set up or served by another run"),
      std::string::npos)
      << refused->output();
  EXPECT_NE(Curl("http://127.0.0.1:" + std::to_string(ports.http) + "/").status, 0);
  kill(served->pid(), SIGTERM);
  EXPECT_EQ(served->Wait(std::chrono::seconds(60)), 0) << served->output();
  // Once it ended, the folder is free for the next run.
  RunToReadiness(own.local, nullptr, ports.http);
}

// A substitute whose parent is gone before it could ask to follow it ends
// at once instead of serving on, an orphan.
TEST_F(RunScriptTest, SubstituteOfAParentAlreadyGoneEnds) {
  TempDir tmp("orphan");
  ChildProcess substitute({std::string(TAVIX_TEST_BIN_DIR) + "/user_platform_main", "--socket",
                           (tmp.path() / "p.sock").string(), "--parent-pid", "1"});
  EXPECT_EQ(substitute.Wait(std::chrono::seconds(10)), 0) << substitute.output();
  EXPECT_EQ(substitute.output().find("substitute user platform:"), std::string::npos);
}

}  // namespace
}  // namespace tavix::testing
