// Builds the logger service from a properties file with standard output
// redirected, then writes numbered lines (alternately to standard output and
// standard error) from one thread while the main thread runs the size check
// once more than 1 MiB has been written.
// Usage: std_redirect_main <properties file> <number of lines>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "frame/logger/logger_service.h"
#include "frame/props/app_props.h"

namespace {

// Ticks only when told to, and lets the caller wait for the check to finish.
class ManualTicker : public tavix::logger::Ticker {
 public:
  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return pending_ > 0; });
    if (stop.stop_requested()) return false;
    --pending_;
    return true;
  }

  void TickAndWait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ > 0; });
    int64_t after = waits_;
    ++pending_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waits_ > after; });
  }

 private:
  std::mutex mu_;  // guards waits_ and pending_
  std::condition_variable_any cv_;
  int64_t waits_ = 0;
  int64_t pending_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto props = tavix::props::InitAppPropsFromFile(argv[1]);
  if (!props) return 3;
  auto ticker = std::make_shared<ManualTicker>();
  auto svc = tavix::logger::NewAppLoggerService(**props, {.std_rotation = ticker});
  if (!svc) return 4;

  const int lines = std::atoi(argv[2]);
  const std::string pad(190, 'x');
  std::atomic<bool> past_limit{false};
  std::atomic<bool> failed{false};
  std::jthread writer([&] {
    size_t written = 0;
    for (int i = 0; i < lines; ++i) {
      std::string line = fmt::format("line {:06d} {}\n", i, pad);
      if (::write(i % 2 == 0 ? 1 : 2, line.data(), line.size()) !=
          static_cast<ssize_t>(line.size())) {
        failed = true;
      }
      written += line.size();
      if (written > 1100000 && !past_limit.exchange(true)) past_limit.notify_all();
    }
    past_limit = true;
    past_limit.notify_all();
  });
  past_limit.wait(false);
  ticker->TickAndWait();  // rotates while the writer goes on
  writer.join();
  ticker->TickAndWait();  // the fresh file is far below the limit
  return failed ? 5 : 0;
}
