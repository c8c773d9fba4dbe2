/*
 * Carries a connection's bytes over two descriptors supplied by the caller and builds clients on
 * top of it. Read sleeps in poll on the input and on a private pipe; Close sets a flag and writes
 * one byte to that pipe, which ends a blocked Read as if the input had ended. Only the private
 * pipe is closed on destruction. DialStdIO goes through DialIO, whose dial function wraps the same
 * two descriptors in a new connection and codec at each run.
 */
#include "lib/jsonrpc/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/utils/sigpipe_guard.h"

namespace tavix::jsonrpc {
namespace {

class stdioConn : public Conn {
 public:
  stdioConn(int in, int out) : in_(in), out_(out) {
    // -1 marks the pipe as absent; the destructor, Close and Read each test for it before using an
    // end.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~stdioConn() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Status Close() override {
    // The exchange lets only the first Close write. Nothing reads the byte back, so the pipe stays
    // readable for later polls too.
    if (!closed_.exchange(true) && wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t size) override {
    while (true) {
      if (closed_) return size_t{0};
      pollfd p[2] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Failf("read /dev/stdin: {}", std::strerror(errno));
      }
      // A close wins over input that became ready at the same time: those bytes are left unread.
      if (closed_ || (wake_[0] >= 0 && p[1].revents != 0)) return size_t{0};
      ssize_t n = ::read(in_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      // Going back to poll waits for real input instead of reporting an interrupted or empty read
      // as a failure.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Failf("read /dev/stdin: {}", std::strerror(errno));
    }
  }

  Status SetWriteDeadline(std::chrono::steady_clock::time_point) override {
    return Fail("set stdio: deadline not supported");
  }

  // A reader that has gone (a child that ended) fails the write with EPIPE
  // rather than raising SIGPIPE, which would end the process.
  Status Write(std::string_view data) override {
    utils::SigpipeGuard guard;
    while (!data.empty()) {
      ssize_t n = ::write(out_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("write /dev/stdout: {}", std::strerror(errno));
      }
      // A write may take only part of the data: if 4 of 10 bytes went out, the next turn sends the
      // other 6.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  std::optional<std::string> RemoteAddr() const override { return "/dev/stdin"; }

 private:
  const int in_;
  const int out_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Conn> NewStdioConn(int in_fd, int out_fd) {
  return std::make_shared<stdioConn>(in_fd, out_fd);
}

Result<ClientPtr> DialIO(const Context& ctx, int in_fd, int out_fd,
                         std::shared_ptr<const JsonRpcLogger> log) {
  DialFunc dial = [in_fd, out_fd](const Context&) -> Result<std::shared_ptr<ServerCodec>> {
    return NewCodec(NewStdioConn(in_fd, out_fd));
  };
  return NewClient(ctx, std::move(dial), std::move(log));
}

Result<ClientPtr> DialStdIO(const Context& ctx, std::shared_ptr<const JsonRpcLogger> log) {
  return DialIO(ctx, STDIN_FILENO, STDOUT_FILENO, std::move(log));
}

}  // namespace tavix::jsonrpc
