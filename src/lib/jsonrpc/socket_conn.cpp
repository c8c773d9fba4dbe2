/*
 * Carries codec streams over connected socket descriptors and dials unix sockets. DialUnix
 * connects without blocking, lets the optional peer check decide, then hands the descriptor to a
 * socketConn, which owns it until destruction. Deadlines are atomics holding clock ticks, so
 * another thread may set them, but each Read or Write loads its deadline once at the start and a
 * change counts from the next call.
 */
#include "lib/jsonrpc/socket_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavix::jsonrpc {
namespace {

using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  // One is added because the cast rounds down: 2.4 ms left becomes 3, so poll does not wake early.
  // The cap keeps a far deadline, such as the default maximum, within int.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

class socketConn : public Conn {
 public:
  explicit socketConn(int fd) : fd_(fd) {}
  // The descriptor is closed only here. Closing it in Close could let the system reuse its number
  // while another thread is still reading or writing.
  ~socketConn() override { ::close(fd_); }

  Status Close() override {
    // shutdown wakes a blocked recv, and the exchange makes repeated calls harmless.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }

  // With a read deadline, waits for bytes with poll and gives up at the
  // deadline; without one, blocks in recv.
  Result<size_t> Read(char* buf, size_t size) override {
    auto deadline = SteadyClock::time_point(SteadyClock::duration(read_deadline_.load()));
    bool timed = deadline != SteadyClock::time_point::max();
    while (true) {
      if (timed) {
        pollfd p{fd_, POLLIN, 0};
        // With the deadline already past this polls for 0 ms, so bytes that are waiting are still
        // read before a timeout is reported.
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r == 0) return Fail(ErrIOTimeout());
        if (r < 0 && errno != EINTR) return Failf("read: {}", std::strerror(errno));
        if (r < 0) continue;
      }
      ssize_t n = ::recv(fd_, buf, size, timed ? MSG_DONTWAIT : 0);
      // Zero is passed on as a count, not an error; on a stream socket it means the peer has
      // finished sending.
      if (n >= 0) return static_cast<size_t>(n);
      // Readiness from poll is no promise that recv finds bytes, so a timed read that would block
      // goes back to poll with the time that remains.
      if (errno == EINTR || (timed && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      if (closed_) return Fail("use of closed network connection");
      return Failf("read: {}", std::strerror(errno));
    }
  }

  Status SetReadDeadline(SteadyClock::time_point deadline) override {
    read_deadline_ = deadline.time_since_epoch().count();
    return Ok();
  }

  Status SetWriteDeadline(SteadyClock::time_point deadline) override {
    write_deadline_ = deadline.time_since_epoch().count();
    return Ok();
  }

  Status Write(std::string_view data) override {
    auto deadline = SteadyClock::time_point(SteadyClock::duration(write_deadline_.load()));
    while (!data.empty()) {
      if (closed_) return Fail("use of closed network connection");
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
      // the process. send may take only part of the data, and the loop goes on with the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Failf("write: {}", std::strerror(errno));
      }
      // The deadline matters only once the socket is full. On a timeout, part of the data may
      // already have been sent.
      int wait = RemainingMs(deadline);
      if (wait == 0) return Fail(ErrIOTimeout());
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return Failf("write: {}", std::strerror(errno));
    }
    return Ok();
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<SteadyClock::rep> write_deadline_{
      SteadyClock::time_point::max().time_since_epoch().count()};
  std::atomic<SteadyClock::rep> read_deadline_{
      SteadyClock::time_point::max().time_since_epoch().count()};
};

}  // namespace

const Error& ErrIOTimeout() {
  // Allocated and never freed, so the reference stays valid even while other statics are being
  // destroyed.
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}

std::shared_ptr<Conn> NewSocketConn(int fd) { return std::make_shared<socketConn>(fd); }

Result<std::shared_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path,
                                       const std::function<Status(int fd)>& check_peer) {
  auto fail = [&](std::string_view why) { return Failf("dial unix {}: {}", path, why); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, which the zeroed `addr` supplies; a path that
  // exactly fills sun_path is refused.
  if (path.size() >= sizeof(addr.sun_path)) return fail(std::strerror(EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (r < 0 && errno == EAGAIN) {
    // The listener's queue is full: wait for room until the deadline.
    auto deadline = ctx.Deadline().value_or(SteadyClock::now() + std::chrono::seconds(10));
    while (r < 0 && errno == EAGAIN) {
      if (ctx.Done() || SteadyClock::now() >= deadline) {
        ::close(fd);
        return fail("i/o timeout");
      }
      // No single wait exceeds 50 ms, so a cancelled context is noticed without waiting for the
      // deadline.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, std::min(RemainingMs(deadline), 50));
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
  }
  // EISCONN on a repeated connect means the connection is already made, so it counts as success.
  if (r < 0 && errno != EISCONN) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  if (check_peer) {
    if (auto s = check_peer(fd); !s) {
      ::close(fd);
      return Failf("dial unix {}: {}", path, s.error().Text());
    }
  }
  // Reads block; writes use MSG_DONTWAIT with their own deadline.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The descriptor is blocking again by now, which a Read without a deadline relies on: it would
  // return EAGAIN as an error. Ownership passes here, so the failure paths above close the
  // descriptor themselves.
  return NewSocketConn(fd);
}

}  // namespace tavix::jsonrpc
