#include "frame/app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavix::app {
namespace {

// The write end of the pipe the signal handler posts signal numbers to.
std::atomic<int> signal_pipe_write{-1};

void OnStopSignal(int sig) {
  int fd = signal_pipe_write.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

constexpr unsigned char kStopListener = 0;

}  // namespace

App::App(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.Logger)
    parts_.Logger = [](const std::string& name) { return log::CreateDebugLogger(name); };
}

App::~App() {
  // Wake a listener that never saw a signal so its thread can end.
  int fd = signal_pipe_write.load();
  if (fd >= 0 && listener_.joinable()) {
    unsigned char b = kStopListener;
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
  // A shutdown sequence started by a signal while a start-up unit failed uses
  // the members below; let it finish before they go.
  if (listener_.joinable()) listener_.join();
}

void App::ListenStopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    L()->Warnf("listen stop signals failed {}", std::strerror(errno));
    return;
  }
  // The pipe has room for many pending bytes; only the first signal counts.
  signal_pipe_write.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  int read_fd = fds[0];
  listener_ = std::jthread([this, read_fd] {
    unsigned char b = 0;
    while (true) {
      ssize_t n = read(read_fd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    if (b == kStopListener) return;
    L()->Warnf("==========> APP SHUTTING DOWN (signal:{})... <==========", SignalName(b));
    ShutdownSequence();
    // Later signals are absorbed: the handler stays installed and nobody reads.
  });
}

void App::ShutdownSequence() {
  Context ctx = Context::Background();
  if (auto st = parts_.Units.Shutdown(ctx); !st) {
    L()->Warnf("Shutdown middlewares failed {}", st.error());
  }
  L()->Warn("stopping app(middlewares)...done");
  if (parts_.Http) {
    if (auto st = parts_.Http->Shutdown(ctx); !st) {
      L()->Warnf("Shutdown http serer failed {}", st.error());
    }
  }
  L()->Warn("stopping http server ...done");
  if (parts_.Http && parts_.Http->LeftRequestsRunning()) {
    // Handlers still waiting on peers use the components: the process ends
    // here, without taking them down under those handlers.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

Status App::Run() {
  L()->Info("App started");
  ListenStopSignals();
  InitContext ctx = Context::Background();
  if (parts_.Http) {
    if (auto st = parts_.Http->Run(ctx); !st) {
      L()->Warnf("App failed to run http server: {}", st.error());
      return st;
    }
  }
  if (auto st = parts_.Units.Run(ctx); !st) {
    L()->Warnf("App failed to run middlewares: {}", st.error());
    return st;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return Ok();
}

}  // namespace tavix::app
