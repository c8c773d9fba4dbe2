/*
 * Runs a real OpenLDAP server for tests, with its configuration, databases and log in a temporary
 * folder. Start writes the configuration, loads the seeds offline with slapadd and then calls
 * Launch until slapd answers on a plain and a TLS port. A watchdog process is tied to each launch,
 * so slapd and the folder also go away when the test process dies without running destructors. The
 * shared servers at the end rely on this, as they are never destroyed.
 */
#include "support/slapd_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace tavix::testing {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSchemaDir = "/etc/ldap/schema";

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("slapd harness: cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Success only means that the port accepts TCP connections; no LDAP or TLS is spoken.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string Config(const std::filesystem::path& dir, const SlapdOptions& options) {
  const TestPki& pki = SharedTestPki();
  const TestCert& served = options.other_name_cert ? pki.other_name : pki.localhost;
  std::string c;
  // The order matters: cosine builds on core, and inetorgperson on both.
  for (const char* schema : {"core", "cosine", "inetorgperson", "nis"}) {
    c += fmt::format("include {}/{}.schema\n", kSchemaDir, schema);
  }
  c += "modulepath /usr/lib/ldap\nmoduleload back_mdb\nmoduleload memberof\n";
  c += fmt::format("pidfile {}\n", (dir / "slapd.pid").string());
  c += fmt::format("TLSCACertificateFile {}\n", pki.ca.ca_file().string());
  c += fmt::format("TLSCertificateFile {}\n", served.cert_file.string());
  c += fmt::format("TLSCertificateKeyFile {}\n", served.key_file.string());
  c += fmt::format("TLSVerifyClient {}\n", options.demand_client_cert ? "demand" : "never");
  if (options.require_tls) c += "security tls=1\n";
  c += "sizelimit unlimited\n";
  // slapd applies the first access rule that matches, so the password rule must stand before the
  // general one, which would otherwise let everybody read the hashes.
  c += "access to attrs=userPassword by self write by anonymous auth by * none\n";
  c += "access to * by * read\n";
  const std::pair<const char*, const char*> bases[] = {{SlapdServer::kBase, "db"},
                                                       {SlapdServer::kSecondBase, "db2"}};
  // Lines after a "database" line belong to that database until the next one, so the global
  // settings have to be written above this loop.
  for (const auto& [base, folder] : bases) {
    // slapd does not create a database's folder itself and fails to start without it.
    std::filesystem::create_directories(dir / folder);
    // The map is sparse: room for the largest seeded directories costs nothing.
    c += "database mdb\nmaxsize 4294967296\n";
    c += fmt::format("suffix \"{}\"\n", base);
    c += fmt::format("rootdn \"cn=admin,{}\"\n", base);
    c += fmt::format("rootpw {}\n", SlapdServer::kAdminPassword);
    c += fmt::format("directory {}\n", (dir / folder).string());
    c += "limits * size=unlimited time=unlimited\n";
    c += "index objectClass eq\nindex uid eq\n";
    c += "overlay memberof\n";
  }
  return c;
}

}  // namespace

SlapdServer::SlapdServer(SlapdOptions options) { Start(options); }

void SlapdServer::Start(const SlapdOptions& options) {
  char tmpl[] = "/tmp/tavix-slapd-XXXXXX";
  char* made = mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("slapd harness: mkdtemp failed");
  dir_ = made;
  WriteFile(dir_ / "slapd.conf", Config(dir_, options));
  const std::pair<const std::string*, const char*> seeds[] = {
      {&options.seed_ldif, kBase}, {&options.second_seed_ldif, kSecondBase}};
  for (const auto& [ldif, base] : seeds) {
    // A base without a seed starts with no entries at all, not even the suffix entry.
    if (ldif->empty()) continue;
    auto file = dir_ / (std::string(base) + ".ldif");
    WriteFile(file, *ldif);
    // slapadd writes the database files directly, so it has to run before slapd opens them.
    auto added = RunCommand(
        {"slapadd", "-q", "-f", (dir_ / "slapd.conf").string(), "-b", base, "-l", file.string()});
    if (added.exit_code != 0) {
      throw std::runtime_error("slapd harness: slapadd failed:\n" + added.output);
    }
  }
  // Each attempt picks new ports but keeps the folder, so the seeds are loaded only once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Launch()) return;
  }
  throw std::runtime_error("slapd harness: slapd did not start:\n" + ReadFile(dir_ / "slapd.log"));
}

bool SlapdServer::Launch() {
  // The ports are free when asked for but not reserved, so another process can take one before
  // slapd binds it; Launch then returns false and Start tries again.
  port_ = FreeLoopbackPort();
  tls_port_ = FreeLoopbackPort();
  std::string urls = fmt::format("ldap://{}:{}/ ldaps://{}:{}/", host_, port_, host_, tls_port_);
  std::string conf = (dir_ / "slapd.conf").string();
  std::string log = (dir_ / "slapd.log").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("slapd harness: fork failed");
  if (pid_ == 0) {
    // A process group of its own keeps a Ctrl-C in the terminal, which signals the test's group,
    // from reaching slapd.
    setpgid(0, 0);
    // Truncated at each launch, so the log quoted when Start gives up is that of the last attempt.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    // -d keeps slapd in the foreground, so it is our child and ends with us.
    execl(kSlapd, kSlapd, "-d", "0", "-f", conf.c_str(), "-h", urls.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl failed. The parent then sees the child end and treats it like any
    // other failed launch.
    _exit(127);
  }
  // Ends slapd and removes the folder once this process is gone.
  watchdog_fd_ = StartWatchdog(R"(kill -KILL "$1"; rm -rf "$2")", {std::to_string(pid_), dir_});
  if (watchdog_fd_ < 0) {
    Kill();
    throw std::runtime_error("slapd harness: the watchdog did not start");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This also reaps the child, after which its pid may be given to another process. So pid_ is
    // cleared, and the watchdog is stopped before it could kill that pid or remove the folder the
    // next attempt needs.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      StopWatchdog();
      return false;  // most likely a port was taken meanwhile: try others
    }
    // Both listeners must answer, since a test may use either URL at once.
    if (CanConnect(port_) && CanConnect(tls_port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  StopWatchdog();
  return false;
}

void SlapdServer::StopWatchdog() {
  // The descriptor is set to -1 below, so a second call, such as the destructor's after a failed
  // launch, does nothing.
  if (watchdog_fd_ < 0) return;
  (void)!write(watchdog_fd_, "\n", 1);  // stopped in order: nothing left to do
  close(watchdog_fd_);
  watchdog_fd_ = -1;
}

std::string SlapdServer::Url() const { return fmt::format("ldap://{}:{}", host_, port_); }
std::string SlapdServer::TlsUrl() const { return fmt::format("ldaps://{}:{}", host_, tls_port_); }

void SlapdServer::Kill() {
  // The guard matters beyond saving a call: kill with pid 0 would signal the test's own process
  // group, and with -1 every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Waits for the end, so when Kill returns the process is gone and its ports are closed.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

SlapdServer::~SlapdServer() {
  if (pid_ > 0) {
    // Asks slapd to shut down in order and checks every 5 ms; after 10 seconds Kill ends it by
    // force.
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  StopWatchdog();
  std::error_code ec;
  // The error code form does not throw on a file system error, which in a destructor would end the
  // program.
  std::filesystem::remove_all(dir_, ec);
}

// Starts the server at the first call, and later calls return the same one, so entries a test
// changes stay changed for later tests in the process.
SlapdServer& SharedSlapd() {
  static SlapdServer* server = [] {
    SeedLdif seed = MakeSeedLdif();
    SlapdOptions options;
    options.seed_ldif = seed.first;
    options.second_seed_ldif = seed.second;
    return new SlapdServer(options);  // ends with the process, through the watchdog
  }();
  return *server;
}

SlapdServer& SharedSeededSlapd(int users) {
  static std::mutex mu;
  // Never destroyed, like the servers: they stay reachable to the end (the
  // leak checker runs after static destructors).
  static auto* servers = new std::map<int, SlapdServer*>;
  // Held while the server starts, so two threads asking for the same number of users get one
  // server; calls for other numbers wait as well.
  std::lock_guard lock(mu);
  // A new key begins as a null pointer. If the constructor throws, the slot stays null and the
  // next call tries again.
  SlapdServer*& server = (*servers)[users];
  if (server == nullptr) {
    SeedOptions seed;
    seed.users = users;
    SlapdOptions options;
    // Only the first base is seeded here; the second one is configured but stays empty.
    options.seed_ldif = MakeSeedLdif(seed).first;
    server = new SlapdServer(options);  // ends with the process, through the watchdog
  }
  return *server;
}

}  // namespace tavix::testing
