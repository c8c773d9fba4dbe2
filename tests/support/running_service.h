// The service binary started for a test: a throw-away workspace, a real
// database, a free HTTP port on the loopback address, and readiness awaited
// through the service manager's notification socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/pg_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavix::testing {

// Lays out a throw-away workspace for the service binary in `dir` ("ws", "log",
// a secrets file) on a fresh database of the shared server, and writes its
// properties file with `extra` (top-level YAML sections) appended; `debug_log`
// turns on debug lines. Returns the properties path.
std::string WriteServiceProperties(const std::filesystem::path& dir, const std::string& db_prefix,
                                   const std::string& extra = "", bool debug_log = false);
// The same on a fresh database of `server` (a durable one, say).
std::string WriteServiceProperties(const std::filesystem::path& dir, const PgServer& server,
                                   const std::string& db_prefix, const std::string& extra = "",
                                   bool debug_log = false);

class RunningService {
 public:
  struct Options {
    std::optional<int> port;  // default: a free port
    std::map<std::string, std::string> env;
    // YAML appended to the properties file (sections it does not have yet).
    std::string extra_props;
    // Runs once the workspace and the properties file are written, before
    // the service starts (to seed its stored settings, say).
    std::function<void(const std::filesystem::path& props_file)> before_start;
  };
  RunningService() : RunningService(Options{}) {}
  explicit RunningService(Options options);
  ~RunningService();

  // Waits for the process to end (see ChildProcess::Wait) and starts the
  // binary again on the same workspace, database and properties.
  void Restart();
  // Waits for "READY=1"; false when the process ended or the time ran out.
  bool WaitReady(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Whether any readiness datagram arrived (without waiting).
  bool SawReadiness();
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  ChildProcess& process() { return *child_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  const std::string& props_file() const { return props_; }
  // The service's database on the shared server.
  const std::string& database() const { return database_; }

 private:
  TempDir tmp_;
  std::string props_;
  std::string database_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  int notify_fd_ = -1;
  bool saw_ready_ = false;
  std::unique_ptr<ChildProcess> child_;
};

// The database named in a properties file WriteServiceProperties wrote.
std::string ServiceDatabase(const std::filesystem::path& props_file);

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased, last value
  std::string body;
};

// Runs curl with the arguments (plus the URL) and reads status, headers and
// body exactly.
HttpAnswer Curl(const std::string& url, const std::vector<std::string>& args = {});

}  // namespace tavix::testing
