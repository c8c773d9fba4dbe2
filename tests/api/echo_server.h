// The echo program of the API tests (api_echo_main), started once per test
// suite on a free port with its own folder for spilled form parts.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace tavix::api {

class EchoServer {
 public:
  explicit EchoServer(const std::string& name) : tmp_(name) {
    std::filesystem::create_directories(spill_dir());
    child_ = std::make_unique<tavix::testing::ChildProcess>(std::vector<std::string>{
        std::string(TAVIX_TEST_BIN_DIR) + "/api_echo_main", "0", spill_dir().string()});
    if (!child_->WaitForOutput("listening ")) return;
    std::smatch m;
    std::string out = child_->output();
    if (std::regex_search(out, m, std::regex("listening (\\d+)"))) port_ = std::stoi(m[1]);
  }
  ~EchoServer() {
    child_->Signal(SIGTERM);
    child_->Wait();
  }

  // Zero when the program did not come up (its output says why).
  int port() const { return port_; }
  std::string output() const { return child_->output(); }
  pid_t pid() const { return child_->pid(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path spill_dir() const { return tmp_.path() / "spill"; }

 private:
  tavix::testing::TempDir tmp_;
  std::unique_ptr<tavix::testing::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace tavix::api
