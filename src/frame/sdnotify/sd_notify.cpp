/*
 * Sends state messages to the service manager's datagram socket. NotifyReady reports readiness at
 * once and starts one thread, which a second later sends the status and writes the marker file. A
 * controller status change stores its text and goes through a throttle to the same status sender.
 * The mutex covers the status text, the stop flag and the thread handle, and is released before a
 * socket send.
 */
#include "frame/sdnotify/sd_notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "frame/build/version.h"
#include "lib/throttle/throttle.h"

namespace tavix::sdnotify {
namespace {

void WriteMarker(const std::string& workspace) {
  std::string path = workspace + "/started";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The umask may have cleared bits of the mode given to open, and a file that already existed
  // keeps its old mode, so the mode is set again here.
  fchmod(fd, 0644);
  ssize_t ignored = ::write(fd, "1", 1);
  (void)ignored;
  ::close(fd);
}

constexpr auto kStatusDelay = std::chrono::seconds(1);

bool HasNotifySocket() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return path != nullptr && *path != '\0';
}

class SDNotifyServiceImpl : public SDNotifyService {
 public:
  SDNotifyServiceImpl(log::LoggerPtr l, std::string workspace, clock::ClockPtr clock)
      : l_(std::move(l)),
        workspace_(std::move(workspace)),
        clock_(clock::OrSystem(std::move(clock))),
        throttle_(
            std::chrono::seconds(10), [this] { notifySystemdConfiguredStatus(); }, clock_) {}

  // Setting stopping_ under mu_ and then waking cv_ ends the wait in DelayedStatus early;
  // otherwise the join could last the whole delay. Once the flag is set, NotifyReady starts no
  // thread.
  ~SDNotifyServiceImpl() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (delayed_.joinable()) delayed_.join();
  }

  void NotifyReady() override {
    if (!HasNotifySocket()) {
      // Started by hand, not by a service manager: nothing to tell.
      l_->Infof("no service manager to notify (NOTIFY_SOCKET unset)");
    } else if (auto st = notifyNewState("READY=1\n"); !st) {
      l_->Warnf("notifyNewState failed {}", st.error());
    }
    // joinable() stays true after the thread's function has returned, so a second NotifyReady
    // sends "READY=1" again but starts no second thread.
    std::lock_guard lock(mu_);
    if (delayed_.joinable() || stopping_) return;  // the status goes once
    delayed_ = std::jthread([this] { DelayedStatus(); });
  }

  void NotifyControllerBusy() { SetControllerStatus("BUSY"); }
  void NotifyControllerReady() { SetControllerStatus("READY"); }

 private:
  // One second after readiness: the status, then the marker file; the
  // service going away first cancels both.
  void DelayedStatus() {
    {
      std::unique_lock lock(mu_);
      if (clock_->WaitFor(lock, cv_, kStatusDelay, [this] { return stopping_; })) return;
    }
    (void)notifySystemdConfiguredStatus();
    // The marker is written even when the status could not be sent or no socket is set.
    WriteMarker(workspace_);
  }

  // Stores the text before the trigger, so that the throttled send reads the new value. mu_ is
  // released first because notifySystemdConfiguredStatus locks it too and std::mutex is not
  // recursive.
  void SetControllerStatus(const char* status) {
    {
      std::lock_guard lock(mu_);
      controller_status_ = status;
    }
    throttle_.Trigger();
  }

  Status notifySystemdConfiguredStatus() {
    if (!HasNotifySocket()) return Ok();  // said once, at readiness
    std::string status;
    {
      // The text is copied so that mu_ is not held during the socket send.
      std::lock_guard lock(mu_);
      status = controller_status_;
    }
    auto st = notifyNewState(StatusMessage(status));
    if (!st) l_->Warnf("notifySystemdConfiguredStatus {}", st.error());
    return st;
  }

  log::LoggerPtr l_;
  std::string workspace_;
  const clock::ClockPtr clock_;
  std::mutex mu_;  // guards controller_status_, stopping_ and delayed_
  std::condition_variable cv_;
  std::string controller_status_;
  bool stopping_ = false;
  std::jthread delayed_;
  // Declared last and so destroyed first, while the members its callback uses still exist.
  throttle::Throttle throttle_;
};

}  // namespace

std::string StatusMessage(const std::string& controller_status) {
  // ordered_json keeps the keys in the order they are added here; the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  j["controllerStatus"] = controller_status;
  j["info"] = nlohmann::ordered_json::object();
  j["isConfigured"] = true;
  j["version"] = std::string(build::VersionName());
  // An indent of -1 gives one line, which matters because a line break ends a "STATUS=" entry.
  // Bytes that are not valid UTF-8 are replaced instead of making dump throw.
  return "STATUS=" + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status notifyNewState(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return Fail("No socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p(path);
  // One byte is kept for the terminating zero: with Linux's 108-byte sun_path, 107 bytes is the
  // longest name accepted.
  if (p.size() >= sizeof(addr.sun_path)) return Fail("dial unixgram " + p + ": path too long");
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (p[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial unixgram {}: {}", p, std::strerror(errno));
  // The length counts the name's own bytes only. In the abstract namespace trailing zeros would be
  // part of the name, so passing sizeof(addr) would address another socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return Failf("dial unixgram {}: connect: {}", p, std::strerror(e));
  }
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
  ssize_t n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
  int e = errno;
  ::close(fd);
  if (n < 0) return Failf("write unixgram {}: {}", p, std::strerror(e));
  return Ok();
}

std::shared_ptr<SDNotifyService> NewSDNotifyService(log::LoggerPtr logger, std::string workspace,
                                                    clock::ClockPtr clock) {
  return std::make_shared<SDNotifyServiceImpl>(logger->CreateChildLogger("SDNotifyService"),
                                               std::move(workspace), std::move(clock));
}

std::shared_ptr<SDNotifyMiddleware> NewSDNotifyMiddleware(std::shared_ptr<SDNotifyService> s) {
  return std::make_shared<SDNotifyMiddleware>(std::move(s));
}

}  // namespace tavix::sdnotify
