/*
 * Runs the service binary as a child process for a test and talks to it from outside. The
 * constructor writes a workspace and properties file on a new database, binds a datagram socket,
 * and only then starts the child with that socket's path in its environment. WaitReady and
 * SawReadiness look at that one socket and share a flag that remembers readiness, which Restart
 * clears before it starts the binary again on the same files. Curl is independent of all this and
 * turns one run of the curl command into a status, headers and a body.
 */
#include "support/running_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/pg_harness.h"
#include "support/build_paths.h"

namespace tavix::testing {

namespace fs = std::filesystem;

std::string WriteServiceProperties(const fs::path& dir, const std::string& db_prefix,
                                   const std::string& extra, bool debug_log) {
  return WriteServiceProperties(dir, SharedPgServer(), db_prefix, extra, debug_log);
}

std::string WriteServiceProperties(const fs::path& dir, const PgServer& pg,
                                   const std::string& db_prefix, const std::string& extra,
                                   bool debug_log) {
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "log");
  std::string secrets = (dir / "secrets").string();
  { std::ofstream(secrets) << std::string(50, 'a') << std::string(50, 'b') << "\n"; }
  // Leaves the file readable and writable by its owner alone, whatever the umask gave it.
  fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
  std::string db = CreateTestDatabase(pg, db_prefix);
  std::string props = (dir / "props.yaml").string();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned. The text in `extra` lands right after the log section and so has
  // to start with an unindented key.
  std::ofstream(props) << "app:\n  name: tavix-directory\n"
                       << "path:\n  workspace: " << (dir / "ws").string()
                       << "\n  log: " << (dir / "log").string()
                       << "\n  static: " << TAVIX_SOURCE_DIR << "/static\n"
                       << "db:\n  host: " << pg.host << "\n  port: " << pg.port
                       << "\n  username: " << pg.user << "\n  name: " << db
                       << "\n  encrypted: true\n"
                       << "vault:\n  secrets_file: " << secrets << "\n"
                       << "log:\n  std: true\n"
                       << (debug_log ? "  debug: true\n" : "") << "  hash_salt: test-salt\n"
                       << extra;
  return props;
}

// Scans lines instead of parsing YAML, relying on the layout written above. Each unindented line
// opens a section, and the flag is needed because the app section has a name too. In the db
// section "  name: svc1" loses its first 8 characters and gives "svc1"; with no such line the
// result is empty.
std::string ServiceDatabase(const fs::path& props_file) {
  std::ifstream in(props_file);
  bool in_db = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(" ")) in_db = line == "db:";
    if (in_db && line.starts_with("  name: ")) return line.substr(8);
  }
  return "";
}

RunningService::RunningService(Options options) : tmp_("svc") {
  const auto& dir = tmp_.path();
  port_ = options.port.value_or(FreeLoopbackPort());
  std::string props = WriteServiceProperties(
      dir, "svc", "port:\n  http: " + std::to_string(port_) + "\n" + options.extra_props);
  props_ = props;
  database_ = ServiceDatabase(props);
  // The database exists by now but no service uses it yet, so the hook can still change what the
  // service will find at its start.
  if (options.before_start) options.before_start(props);

  std::string sock_path = (dir / "notify.sock").string();
  notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof(addr.sun_path) - 1);
  // Bound before the child starts, so a datagram sent early waits in the socket's queue until
  // somebody reads it.
  bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  env_ = options.env;
  // Set after the copy, so it replaces a NOTIFY_SOCKET given in the options.
  env_["NOTIFY_SOCKET"] = sock_path;
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{TAVIX_BINARY, "-prop", props_},
                                          env_);
}

void RunningService::Restart() {
  // This only waits and sends no signal, so the caller must already have made the process end.
  child_->Wait();
  child_.reset();
  saw_ready_ = false;
  // Throws away datagrams the earlier run left behind; otherwise WaitReady could take an old
  // "READY=1" for the new process.
  for (char buf[4096]; recv(notify_fd_, buf, sizeof buf, MSG_DONTWAIT) > 0;) {
  }
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{TAVIX_BINARY, "-prop", props_},
                                          env_);
}

RunningService::~RunningService() {
  // The child goes first, while its socket and workspace still exist; tmp_ is destroyed only after
  // this body.
  child_.reset();
  if (notify_fd_ >= 0) close(notify_fd_);
}

bool RunningService::WaitReady(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!saw_ready_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{notify_fd_, POLLIN, 0};
    // Polls in slices of 200 ms so that the deadline is looked at again, and the call can overrun
    // it by about one slice. A datagram without "READY=1" is consumed and the wait goes on.
    if (poll(&p, 1, 200) > 0) {
      char buf[4096];
      ssize_t n = recv(notify_fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("READY=1") != std::string::npos) {
        saw_ready_ = true;
      }
    }
  }
  return saw_ready_;
}

bool RunningService::SawReadiness() {
  pollfd p{notify_fd_, POLLIN, 0};
  // Polls without reading, so a queued datagram is still there for WaitReady.
  return saw_ready_ || poll(&p, 1, 0) > 0;
}

std::string RunningService::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpAnswer Curl(const std::string& url, const std::vector<std::string>& args) {
  TempDir tmp("curl");
  std::string head = (tmp.path() / "head").string();
  std::string body = (tmp.path() / "body").string();
  std::vector<std::string> argv = {"curl", "-s", "--path-as-is", "-D", head,
                                   "-o",   body, "--max-time",   "60"};
  // The caller's arguments follow the defaults, so a second --max-time, for example, overrides the
  // 60 seconds.
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  // The exit code is not looked at: when no answer came, the status stays 0 and the headers and
  // body stay empty.
  RunCommand(argv);
  HttpAnswer a;
  std::ifstream h(head, std::ios::binary);
  std::string line;
  while (std::getline(h, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // From "HTTP/1.1 200 OK" the text after the first space is "200 OK", of which atoi takes
      // 200.
      a.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
      a.headers.clear();  // a "100 Continue" comes first
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers[name] = value;
  }
  std::ifstream b(body, std::ios::binary);
  std::stringstream ss;
  ss << b.rdbuf();
  a.body = ss.str();
  return a;
}

}  // namespace tavix::testing
