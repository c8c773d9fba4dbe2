#include "frame/sdnotify/sd_notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
  fchmod(fd, 0644);
  ssize_t ignored = ::write(fd, "1", 1);
  (void)ignored;
  ::close(fd);
}

class SDNotifyServiceImpl : public SDNotifyService,
                            public std::enable_shared_from_this<SDNotifyServiceImpl> {
 public:
  SDNotifyServiceImpl(log::LoggerPtr l, std::string workspace)
      : l_(std::move(l)),
        workspace_(std::move(workspace)),
        throttle_(std::chrono::seconds(10), [this] { notifySystemdConfiguredStatus(); }) {}

  void NotifyReady() override {
    if (auto st = notifyNewState("READY=1\n"); !st) {
      l_->Warnf("notifyNewState failed {}", st.error());
    }
    auto self = shared_from_this();
    std::thread([self] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      (void)self->notifySystemdConfiguredStatus();
      WriteMarker(self->workspace_);
    }).detach();
  }

  void NotifyControllerBusy() { SetControllerStatus("BUSY"); }
  void NotifyControllerReady() { SetControllerStatus("READY"); }

 private:
  void SetControllerStatus(const char* status) {
    {
      std::lock_guard lock(mu_);
      controller_status_ = status;
    }
    throttle_.Trigger();
  }

  Status notifySystemdConfiguredStatus() {
    std::string status;
    {
      std::lock_guard lock(mu_);
      status = controller_status_;
    }
    auto st = notifyNewState(StatusMessage(status));
    if (!st) l_->Warnf("notifySystemdConfiguredStatus {}", st.error());
    return st;
  }

  log::LoggerPtr l_;
  std::string workspace_;
  std::mutex mu_;  // guards controller_status_
  std::string controller_status_;
  throttle::Throttle throttle_;
};

}  // namespace

std::string StatusMessage(const std::string& controller_status) {
  nlohmann::ordered_json j;
  j["controllerStatus"] = controller_status;
  j["info"] = nlohmann::ordered_json::object();
  j["isConfigured"] = true;
  j["version"] = std::string(build::VersionName());
  return "STATUS=" + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status notifyNewState(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return Fail("No socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p(path);
  if (p.size() >= sizeof(addr.sun_path)) return Fail("dial unixgram " + p + ": path too long");
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (p[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial unixgram {}: {}", p, std::strerror(errno));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    return Failf("dial unixgram {}: connect: {}", p, std::strerror(e));
  }
  ssize_t n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
  int e = errno;
  ::close(fd);
  if (n < 0) return Failf("write unixgram {}: {}", p, std::strerror(e));
  return Ok();
}

std::shared_ptr<SDNotifyService> NewSDNotifyService(log::LoggerPtr logger, std::string workspace) {
  return std::make_shared<SDNotifyServiceImpl>(logger->CreateChildLogger("SDNotifyService"),
                                               std::move(workspace));
}

std::shared_ptr<SDNotifyMiddleware> NewSDNotifyMiddleware(std::shared_ptr<SDNotifyService> s) {
  return std::make_shared<SDNotifyMiddleware>(std::move(s));
}

}  // namespace tavix::sdnotify
