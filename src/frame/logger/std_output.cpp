/*
 * Puts a log file on the process's output descriptors and swaps in a fresh file when it has grown
 * to a given size. RedirectStdOutput does the first placing; StdOutputRotator then runs a thread
 * that waits on a Ticker and makes one size check per tick. Both paths open with the same flags
 * and switch through dup2, so writers go on using the same descriptor numbers.
 */
#include "frame/logger/std_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "frame/logger/log_record.h"

namespace tavix::logger {
namespace {

// O_CLOEXEC covers only the descriptor opened here. dup2 does not carry the flag over, so child
// processes still inherit the redirected output.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t kStdLogMode = 0644;
constexpr mode_t kBackupMode = 0640;

std::string ErrnoText() { return std::strerror(errno); }

class intervalTicker : public Ticker {
 public:
  explicit intervalTicker(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (!started_) {
      // The schedule starts at the first Wait, not at construction.
      next_ = std::chrono::steady_clock::now() + interval_;
      started_ = true;
    }
    // The predicate is constantly false, so a spurious wakeup does not end the wait; only the
    // deadline or a stop request does.
    cv_.wait_until(lock, stop, next_, [] { return false; });
    if (stop.stop_requested()) return false;
    // Advancing the old deadline keeps the work between calls from shifting the schedule: with a
    // 10 s interval and 3 s of work, the next wait lasts about 7 s.
    next_ += interval_;
    return true;
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;  // guards started_ and next_
  bool started_ = false;
  std::chrono::steady_clock::time_point next_;
  std::condition_variable_any cv_;
};

// Stops at the first failure, with the earlier targets already switched.
bool PutOnFds(int fd, const std::vector<int>& fds) {
  for (int target : fds) {
    if (::dup2(fd, target) < 0) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Ticker> NewIntervalTicker(std::chrono::steady_clock::duration interval) {
  return std::make_shared<intervalTicker>(interval);
}

Status RedirectStdOutput(const std::string& path, const std::vector<int>& fds) {
  int fd = ::open(path.c_str(), kOpenFlags, kStdLogMode);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText());
  // Text still buffered belongs to the old output, so it is flushed before the descriptors change.
  std::fflush(stdout);
  std::fflush(stderr);
  bool ok = PutOnFds(fd, fds);
  ::close(fd);
  if (!ok) return Failf("dup2 {}: {}", path, ErrnoText());
  if (!fds.empty()) {
    std::string line = Rfc3339(std::chrono::system_clock::now()) + " app start\n";
    if (::write(fds.front(), line.data(), line.size()) < 0) {
      return Failf("write {}: {}", path, ErrnoText());
    }
  }
  return Ok();
}

bool RotateStdOutputIfFull(const std::string& path, int64_t max_size, log::Logger& l,
                           const std::vector<int>& fds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < max_size) return false;
  l.Infof("start rotate {}", path);
  std::string backup = path + ".backup";
  if (::access(backup.c_str(), F_OK) == 0) l.Infof("delete backup");
  // Renaming keeps the open descriptors on the same file, so every write
  // until the switch below still lands in the backup.
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    l.Infof("copy daemon log file to backup failed {}", ErrnoText());
    return false;
  }
  ::chmod(backup.c_str(), kBackupMode);
  int fd = ::open(path.c_str(), kOpenFlags, kStdLogMode);
  if (fd < 0) {
    l.Infof("open std output failed {}", ErrnoText());
    // The output still goes to the renamed file: give it its name back so
    // that the next check tries again.
    ::rename(backup.c_str(), path.c_str());
    return false;
  }
  bool ok = PutOnFds(fd, fds);
  ::close(fd);
  if (!ok) {
    l.Infof("open std output failed {}", ErrnoText());
    return false;
  }
  l.Warnf("rotate success");
  return true;
}

// The task owns copies of all it needs. Destroying the jthread requests a stop and joins, so
// destruction waits for a running check to finish.
StdOutputRotator::StdOutputRotator(std::string path, int64_t max_size, log::LoggerPtr l,
                                   std::shared_ptr<Ticker> ticker, std::vector<int> fds)
    : task_([path = std::move(path), max_size, l = std::move(l), ticker = std::move(ticker),
             fds = std::move(fds)](std::stop_token stop) {
        while (ticker->Wait(stop)) RotateStdOutputIfFull(path, max_size, *l, fds);
      }) {}

}  // namespace tavix::logger
