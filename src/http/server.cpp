#include "http/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api_errors.h"

namespace tavix::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class ServerImpl;

// Descriptors left to the rest of the process when the limit caps connections.
constexpr uint64_t kReservedDescriptors = 128;
// Threads kept free of handlers for reading, writing and time-outs.
constexpr int kSpareThreads = 2;
// A handler still running this long holds its thread: the pool grows then,
// not for the many handlers that end sooner (a thread spawned for each would
// only add switching between threads).
constexpr std::chrono::milliseconds kGrowAfter(10);
// A thread beyond the base pool ends after this long without work.
constexpr std::chrono::seconds kRetireAfter(60);
// What is left of a body the handler did not read is read and dropped, up to
// this much, so the connection can serve the next request; beyond it the
// connection closes.
constexpr uint64_t kDrainLimit = 256 * 1024;

// A connection whose body has made no progress for this long may be closed
// for a newcomer when the connections are at their cap.
constexpr std::chrono::seconds kStalledAfter(1);

// How a request waits for a handler: each kind of request that may wait on
// a peer, and the other requests whose bodies are still on their way, hold
// at most a share of the pool, so that one kind never waits behind another
// and cheap requests always find a thread. Waiting requests are taken in
// this order.
enum Lane { kCheapLane, kSignOnLane, kAdminLane, kEndUserLane, kBodyLane, kLanes };

// The socket read synchronously by the thread serving the request, each read
// bounded in time and all of them by a deadline. Nothing else reads the
// socket while a handler runs.
class PolledSocket {
 public:
  PolledSocket(tcp::socket& socket, std::chrono::milliseconds timeout,
               std::chrono::steady_clock::time_point deadline)
      : socket_(socket), timeout_(timeout), deadline_(deadline) {}
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    int ready;
    do {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               std::chrono::steady_clock::now());
      ready =
          left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::min(timeout_, left).count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ec = beast::error::timeout;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
};

// The answer to a body that did not come in time.
constexpr std::string_view kBodyLate = "the request body did not arrive in time";

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerImpl& server)
      : peer_(PeerAddress(socket)), stream_(std::move(socket)), server_(server) {}
  void Start();
  void Close();
  // Since when the connection waits for a request (steady nanoseconds); 0
  // while one is served.
  int64_t idle_since() const { return idle_since_.load(); }
  // Claims the idle connection for closing; false when it is no longer idle
  // or another caller claimed it.
  bool ClaimIdle(int64_t since) { return idle_since_.compare_exchange_strong(since, 0); }
  // Runs the handler (on the session's strand) and answers.
  void Handle();
  // Starts Handle on the session's strand.
  void PostHandle();
  // Answers a request that waited for a handler 503 (the server stops).
  void PostRefuseStopping();
  // Ends the connection's traffic at once from any thread: a handler
  // reading the body fails, and its answer is not sent.
  void Abandon();
  // Since when the body on its way has made no progress (steady
  // nanoseconds); 0 when no body is awaited.
  int64_t body_stalled_since() const { return body_since_.load(); }
  // Claims the connection for closing in a newcomer's favour; false when
  // another caller did.
  bool ClaimStalled() { return !evicted_.exchange(true); }
  // Answers the request 408 and closes the connection: at once when it
  // waits for a handler (`queued`), else its handler's next read of the
  // body fails so.
  void EvictStalled(bool queued);
  Lane lane() const { return lane_; }
  // The place the running handler holds among the pool's handlers.
  void set_handler_slot(int slot) { handler_slot_ = slot; }
  int handler_slot() const { return handler_slot_; }
  // The time limit of the read or write in progress (steady nanoseconds);
  // 0 when none runs against one.
  int64_t deadline() const { return deadline_.load(); }
  // Closes the connection when its read or write is still past its limit
  // (on the session's strand): that operation fails, as a read or write
  // that timed out.
  void PostExpire();

 private:
  void ExpireAfter(std::chrono::milliseconds limit) {
    deadline_.store(SteadyNanos() + std::chrono::nanoseconds(limit).count());
  }
  void ExpireNever() { deadline_.store(0); }
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  // The body's source: the next bytes of the body, read on the handler's
  // thread. A failure stays: every later pull reports it.
  Result<size_t> PullBody(char* buf, size_t n);
  // Reads and drops what is left of a small body; false when the connection
  // cannot serve another request.
  bool DrainBody();
  void Refuse(bhttp::status status, std::string_view message = {});
  void Send(bool keep_alive);
  void OnWrite(beast::error_code ec, bool keep_alive);
  void EndRequest();
  void CloseNow();
  // Closes the socket (shut down first when `shutdown`); with Abandon, the
  // only places that end the descriptor.
  void CloseSocket(bool shutdown);
  void SetInHandler(bool in);

  static std::string PeerAddress(const tcp::socket& socket);

  const std::string peer_;  // the peer's address, fixed for the connection
  beast::tcp_stream stream_;
  // The rest below is touched on the session's strand, or by the handler's
  // thread while the handler runs (nothing else runs on the strand then).
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<api::BodyLedger> ledger_;
  uint64_t limit_ = 0;     // the most bytes of this request's body
  uint64_t received_ = 0;  // bytes of the body read so far
  bool multipart_ = false;
  bool expect_continue_ = false;  // the client waits for "100 Continue"
  bool continue_sent_ = false;
  std::optional<Error> body_failure_;  // why the body cannot be read further
  bool lost_ = false;                  // the connection failed while reading the body
  bool active_ = false;                // a request is being served
  Lane lane_ = kCheapLane;
  std::string path_;  // the request's cleaned path, read with its header
  std::chrono::steady_clock::time_point body_deadline_{};
  std::mutex socket_mu_;  // guards the two flags below and the descriptor's end
  bool socket_closed_ = false;
  bool in_handler_ = false;  // the handler runs (no time limit closes the socket then)
  std::atomic<int64_t> idle_since_{0};
  std::atomic<int64_t> body_since_{0};
  std::atomic<int64_t> deadline_{0};
  int handler_slot_ = -1;             // pool_mu_ of the server
  std::atomic<bool> evicted_{false};  // closed for a newcomer
  bhttp::response<bhttp::string_body> res_;
  ServerImpl& server_;
};

std::vector<int> FreeSlots(int count) {
  std::vector<int> slots(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) slots[static_cast<size_t>(i)] = count - 1 - i;
  return slots;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(api::Handler root, ServerOptions options, log::LoggerPtr logger)
      : root_(std::move(root)),
        options_(std::move(options)),
        logger_(std::move(logger)),
        acceptor_(net::make_strand(io_)),
        accept_timer_(acceptor_.get_executor()) {
    std::tie(requests_ctx_, cancel_requests_) = Context::Background().WithCancel();
  }
  ~ServerImpl() override { Stop(); }

  Status Run(const Context&) override {
    beast::error_code ec;
    auto address = net::ip::make_address(options_.address, ec);
    if (ec) return Failf("listen tcp {}:{}: {}", options_.address, options_.port, ec.message());
    tcp::endpoint ep(address, static_cast<unsigned short>(options_.port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return Failf("listen tcp {}:{}: {}", options_.address, options_.port, ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    Accept();
    {
      std::lock_guard lock(pool_mu_);
      for (int i = 0; i < base_threads_; ++i) SpawnLocked(true);
    }
    monitor_ = std::thread([this] { Monitor(); });
    return Ok();
  }

  Status Shutdown(const Context& ctx) override {
    const auto started = std::chrono::steady_clock::now();
    auto deadline = started + options_.stop_timeout;
    if (auto remaining = ctx.Remaining()) deadline = std::min(deadline, started + *remaining);
    const auto grace = started + (deadline - started) / 2;
    {
      std::lock_guard lock(mu_);
      if (stopping_.exchange(true)) return Ok();
    }
    // Handlers waiting on the user platform or a lock see their request end.
    cancel_requests_();
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      accept_timer_.cancel();
    });
    for (auto& s : Sessions()) s->Close();
    // Requests that have not started are answered at once.
    std::vector<std::shared_ptr<Session>> queued;
    {
      std::lock_guard lock(pool_mu_);
      pool_draining_ = true;
      for (auto& q : waiting_) {
        queued.insert(queued.end(), q.begin(), q.end());
        q.clear();
      }
    }
    for (auto& s : queued) s->PostRefuseStopping();
    // Handlers still running halfway (waiting on a body or on a peer) lose
    // their connections.
    if (!AwaitRequestsUntil(grace)) {
      for (auto& s : Sessions()) s->Abandon();
    }
    if (!AwaitRequestsUntil(deadline)) {
      left_running_.store(true);
      logger_->Warnf("Http stopped with {} requests still running", active_.load());
      return Ok();
    }
    Stop();
    return Ok();
  }

  bool LeftRequestsRunning() const override { return left_running_.load(); }

  int Port() const override { return port_; }
  // What each request's context derives from: cancelled when the server stops.
  const Context& requests_context() const { return requests_ctx_; }

  const ServerOptions& options() const { return options_; }
  const api::Handler& root() const { return root_; }
  const log::LoggerPtr& logger() const { return logger_; }

  void Register(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    sessions_[s.get()] = s;
  }
  void Unregister(Session* s) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
  }

  // A request begins; false while shutting down. The count and the flag
  // take no lock: only the last request to end while Shutdown waits does.
  bool BeginRequest() {
    active_.fetch_add(1);
    if (!stopping_.load()) return true;
    EndRequest();
    return false;
  }
  void EndRequest() {
    if (active_.fetch_sub(1) == 1 && stopping_.load()) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  bool stopping() const { return stopping_.load(); }

  // A request's header is read: its handler runs now, on the session's
  // strand, or once another handler ends when `max_threads` are busy or its
  // lane has used its share. False once the server stops.
  bool Admit(const std::shared_ptr<Session>& s) {
    {
      std::lock_guard lock(pool_mu_);
      if (pool_draining_) return false;
      if (!RoomLocked(s->lane())) {
        waiting_[s->lane()].push_back(s);
        return true;
      }
      TakeLocked(*s);
    }
    s->Handle();
    return true;
  }
  // A handler ended: the longest-waiting requests that now have room take
  // its place, cheap ones first.
  void HandlerEnded(Session& ended) {
    std::vector<std::shared_ptr<Session>> next;
    {
      std::lock_guard lock(pool_mu_);
      --handlers_;
      --lane_handlers_[ended.lane()];
      handler_since_[ended.handler_slot()] = 0;
      free_slots_.push_back(ended.handler_slot());
      for (auto& q : waiting_) {
        while (!q.empty() && RoomLocked(q.front()->lane())) {
          TakeLocked(*q.front());
          next.push_back(std::move(q.front()));
          q.pop_front();
        }
      }
    }
    for (auto& s : next) s->PostHandle();
  }
  // The lane a request waits in: by the kind of its path, then, for cheap
  // and administrator requests, by its body (`body_pending`: not all of it
  // came with the header). Sign-on and end-user requests keep their lane
  // whatever their bodies do.
  Lane LaneOf(bool body_pending, std::string_view path) const {
    RequestKind kind = options_.kind ? options_.kind(path) : RequestKind::kCheap;
    switch (kind) {
      case RequestKind::kSignOn:
        return kSignOnLane;
      case RequestKind::kEndUser:
        return kEndUserLane;
      case RequestKind::kAdmin:
        return body_pending ? kBodyLane : kAdminLane;
      case RequestKind::kCheap:
        break;
    }
    return body_pending ? kBodyLane : kCheapLane;
  }

  // Takes a request out of the queue of its lane; false when it is not
  // waiting there (its handler was admitted).
  bool Unqueue(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(pool_mu_);
    auto& q = waiting_[s->lane()];
    auto it = std::find(q.begin(), q.end(), s);
    if (it == q.end()) return false;
    q.erase(it);
    return true;
  }

 private:
  bool RoomLocked(Lane lane) const {
    return handlers_ < max_handlers_ && lane_handlers_[lane] < shares_[lane];
  }
  void TakeLocked(Session& s) {
    ++handlers_;
    ++lane_handlers_[s.lane()];
    const int slot = free_slots_.back();
    free_slots_.pop_back();
    const int64_t now = SteadyNanos();
    handler_since_[slot] = now;
    s.set_handler_slot(slot);
    // Enough threads stay free for everything but handlers: at once while
    // handlers hold threads (this one likely will too), else once the
    // handlers running now have run for a while, when the monitor looks again.
    if (threads_ - handlers_ < kSpareThreads && threads_ < max_threads_ && !pool_stopped_) {
      if (HeldLocked(now - std::chrono::nanoseconds(kGrowAfter).count()) > 0) {
        SpawnLocked(false);
      } else if (!grow_armed_) {
        grow_armed_ = true;
        grow_check_at_ = std::chrono::steady_clock::now() + kGrowAfter;
        monitor_cv_.notify_one();
      }
    }
  }

  // The handlers running since `before` (steady nanoseconds) or longer.
  int HeldLocked(int64_t before) const {
    int held = 0;
    for (int64_t since : handler_since_) held += since != 0 && since <= before ? 1 : 0;
    return held;
  }

  // Spawns threads for the handlers that have run since before `now` -
  // kGrowAfter, so that two threads stay free beside them; looks again later
  // while threads are short (pool_mu_ held).
  void GrowLocked(std::chrono::steady_clock::time_point now) {
    const int64_t before =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - kGrowAfter).time_since_epoch())
            .count();
    const int held = HeldLocked(before);
    while (threads_ - held < kSpareThreads && threads_ < max_threads_ && !pool_stopped_) {
      SpawnLocked(false);
    }
    grow_armed_ = threads_ - handlers_ < kSpareThreads && threads_ < max_threads_;
    grow_check_at_ = now + kGrowAfter;
  }

  // The pool's monitor, on a thread of its own so that it runs while every
  // thread of the pool is in a handler: grows the pool for handlers that
  // hold their threads, and ends reads and writes past their time limits.
  void Monitor() {
    std::unique_lock lock(pool_mu_);
    auto next_sweep = std::chrono::steady_clock::now() + sweep_every_;
    while (!pool_stopped_) {
      auto wake = grow_armed_ ? std::min(next_sweep, grow_check_at_) : next_sweep;
      monitor_cv_.wait_until(lock, wake);
      if (pool_stopped_) break;
      auto now = std::chrono::steady_clock::now();
      if (grow_armed_ && now >= grow_check_at_) GrowLocked(now);
      if (now >= next_sweep) {
        next_sweep = now + sweep_every_;
        lock.unlock();
        ExpireLate();
        lock.lock();
      }
    }
  }

  // Closes the connections whose read or write is past its time limit.
  void ExpireLate() {
    const int64_t now = SteadyNanos();
    std::vector<std::shared_ptr<Session>> late;
    {
      std::lock_guard lock(mu_);
      for (auto& [p, w] : sessions_) {
        auto s = w.lock();
        if (!s) continue;
        int64_t deadline = s->deadline();
        if (deadline != 0 && deadline <= now) late.push_back(std::move(s));
      }
    }
    for (auto& s : late) s->PostExpire();
  }

  std::vector<std::shared_ptr<Session>> Sessions() {
    std::vector<std::shared_ptr<Session>> all;
    std::lock_guard lock(mu_);
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
    return all;
  }
  // Waits for the requests in progress to end; false when `until` came first.
  bool AwaitRequestsUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return active_.load() == 0; });
  }

  // Starts a thread of the pool (pool_mu_ held); those beyond the base pool
  // end when they have been without work for a while and enough others are
  // free. Threads that ended are joined here.
  void SpawnLocked(bool base) {
    for (uint64_t id : finished_) {
      auto it = workers_.find(id);
      if (it != workers_.end()) {
        it->second.join();
        workers_.erase(it);
      }
    }
    finished_.clear();
    uint64_t id = next_worker_++;
    ++threads_;
    workers_.emplace(id, std::thread([this, id, base] { Work(id, base); }));
  }
  void Work(uint64_t id, bool base) {
    if (base) {
      io_.run();
    } else {
      while (true) {
        size_t ran = io_.run_one_for(kRetireAfter);
        if (io_.stopped()) break;
        if (ran == 0) {
          std::lock_guard lock(pool_mu_);
          if (threads_ - handlers_ > kSpareThreads) {
            --threads_;
            finished_.push_back(id);
            return;
          }
        }
      }
    }
    std::lock_guard lock(pool_mu_);
    --threads_;
  }

  // The accept loop, on the listener's strand. After a failure (out of
  // descriptors, say) it waits before the next accept, 100 ms doubling to
  // 1 s, and reports failures at most once a second.
  void Accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (!acceptor_.is_open()) return;
        if (ec != net::error::operation_aborted && !stopping()) ReportAcceptFailure(ec);
        // Out of descriptors below the cap (other parts of the process hold
        // more than were left to them): an idle connection gives its own up.
        if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
          (void)CloseLongestIdle();
        }
        accept_delay_ = std::clamp(accept_delay_ * 2, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(1000));
        accept_timer_.expires_after(accept_delay_);
        accept_timer_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec && acceptor_.is_open()) Accept();
        });
        return;
      }
      accept_delay_ = std::chrono::milliseconds(0);
      if (MakeRoom()) {
        auto s = std::make_shared<Session>(std::move(socket), *this);
        Register(s);
        s->Start();
      } else {
        beast::error_code ignored;
        socket.close(ignored);
        Report(refused_,
               fmt::format("Http refused a connection: {} connections are open", ConnectionCap()));
      }
      Accept();
    });
  }

  // At most one line a second for a repeated failure, with the count of
  // those not logged.
  struct Throttle {
    std::chrono::steady_clock::time_point last{};
    uint64_t skipped = 0;
  };
  void Report(Throttle& t, const std::string& text) {
    auto now = std::chrono::steady_clock::now();
    if (t.last != std::chrono::steady_clock::time_point{} &&
        now - t.last < std::chrono::seconds(1)) {
      ++t.skipped;
      return;
    }
    if (t.skipped > 0) {
      logger_->Warnf("{} ({} more in the last {} ms)", text, t.skipped,
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last).count());
    } else {
      logger_->Warnf("{}", text);
    }
    t.last = now;
    t.skipped = 0;
  }
  void ReportAcceptFailure(const beast::error_code& ec) {
    Report(accept_failures_, fmt::format("Http failed {}", ec.message()));
  }

  // The most connections open at once: the option, and below the process's
  // descriptor limit (read each time: it may be changed while running).
  size_t ConnectionCap() const {
    size_t cap = std::max<size_t>(1, options_.max_connections);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      uint64_t room = lim.rlim_cur > 2 * kReservedDescriptors ? lim.rlim_cur - kReservedDescriptors
                                                              : lim.rlim_cur / 2;
      cap = std::min<size_t>(cap, std::max<uint64_t>(1, room));
    }
    return cap;
  }

  // True when one more connection may open: below the cap, or once the
  // longest-idle connection, or else the one whose body stalled longest,
  // has been told to close (until it has, the count is one over the cap).
  bool MakeRoom() {
    {
      std::lock_guard lock(mu_);
      if (sessions_.size() < ConnectionCap()) return true;
    }
    return CloseLongestIdle() || CloseLongestStalled();
  }

  // Answers 408 and closes the connection whose body has stalled longest,
  // when one has for kStalledAfter at least; false when none has.
  bool CloseLongestStalled() {
    const int64_t stalled_before = SteadyNanos() - std::chrono::nanoseconds(kStalledAfter).count();
    std::shared_ptr<Session> oldest;
    {
      std::lock_guard lock(mu_);
      int64_t oldest_since = 0;
      for (auto& [p, w] : sessions_) {
        auto s = w.lock();
        if (!s) continue;
        int64_t since = s->body_stalled_since();
        if (since != 0 && since <= stalled_before && (oldest_since == 0 || since < oldest_since)) {
          oldest = std::move(s);
          oldest_since = since;
        }
      }
      if (!oldest || !oldest->ClaimStalled()) return false;
    }
    oldest->EvictStalled(Unqueue(oldest));
    return true;
  }

  // Tells the connection idle for longest to close; false when none is idle.
  bool CloseLongestIdle() {
    std::shared_ptr<Session> oldest;
    int64_t oldest_since = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& [p, w] : sessions_) {
        auto s = w.lock();
        if (!s) continue;
        int64_t since = s->idle_since();
        if (since != 0 && (oldest_since == 0 || since < oldest_since)) {
          oldest = std::move(s);
          oldest_since = since;
        }
      }
      if (!oldest || !oldest->ClaimIdle(oldest_since)) return false;
    }
    oldest->Close();
    return true;
  }

  void Stop() {
    io_.stop();
    std::map<uint64_t, std::thread> workers;
    {
      std::lock_guard lock(pool_mu_);
      pool_stopped_ = true;
      workers.swap(workers_);
      finished_.clear();
      for (auto& q : waiting_) q.clear();
      monitor_cv_.notify_all();
    }
    if (monitor_.joinable()) monitor_.join();
    for (auto& [id, t] : workers) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the server is dropped from one of its own handlers
      } else {
        t.join();
      }
    }
  }

  api::Handler root_;
  ServerOptions options_;
  log::LoggerPtr logger_;
  net::io_context io_;
  // On a strand of its own: the accept handler re-arms the next accept and
  // Shutdown closes the listener, from whichever pool threads run them.
  tcp::acceptor acceptor_;
  // The pause after a failed accept, and the throttled reports (listener's
  // strand).
  net::steady_timer accept_timer_;
  std::chrono::milliseconds accept_delay_{0};
  Throttle accept_failures_, refused_;
  const int base_threads_ = std::max(1, options_.threads);
  const int max_threads_ = std::max(base_threads_ + kSpareThreads, options_.max_threads);
  const int max_handlers_ = max_threads_ - kSpareThreads;
  // The most handlers of each lane; the four lanes of requests that may wait
  // leave a fifth of the pool to cheap requests.
  const int share_ = std::max(1, max_threads_ / 5);
  const std::array<int, kLanes> shares_ = {max_handlers_, share_, share_, share_, share_};
  std::mutex pool_mu_;  // guards the pool's fields below
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;  // threads that ended, joined by the next spawn
  uint64_t next_worker_ = 0;
  int threads_ = 0;                          // threads running
  int handlers_ = 0;                         // handlers running
  std::array<int, kLanes> lane_handlers_{};  // handlers running, by lane
  bool pool_stopped_ = false;
  // When each running handler began (steady nanoseconds, 0 for a free
  // place), and the free places; a handler holds its place until it ends.
  std::vector<int64_t> handler_since_ = std::vector<int64_t>(max_handlers_, 0);
  std::vector<int> free_slots_ = FreeSlots(max_handlers_);
  // The monitor looks at the pool again at grow_check_at_ while armed.
  std::condition_variable monitor_cv_;
  bool grow_armed_ = false;
  std::chrono::steady_clock::time_point grow_check_at_{};
  // How often the monitor looks for reads and writes past their limits: an
  // eighth of the shortest limit, between 10 ms and a second.
  const std::chrono::milliseconds sweep_every_ = std::clamp(
      std::min({options_.header_timeout, options_.idle_timeout, options_.body_read_timeout}) / 8,
      std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  std::thread monitor_;
  bool pool_draining_ = false;  // Shutdown has begun: nothing waits any more
  // Requests waiting for a handler's turn, by lane.
  std::array<std::deque<std::shared_ptr<Session>>, kLanes> waiting_;
  int port_ = 0;
  std::mutex mu_;  // guards sessions_; Shutdown waits on cv_ under it
  std::condition_variable cv_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<int> active_{0};  // requests being served
  std::atomic<bool> stopping_{false};
  std::atomic<bool> left_running_{false};
  Context requests_ctx_ = Context::Background();
  Context::CancelFunc cancel_requests_;
};

// The path and query of a request target; the absolute form
// ("http://host/path?q") gives its path, "/" when it has none.
std::string OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() ||
        ::strncasecmp(target.data(), scheme.data(), scheme.size()) != 0) {
      continue;
    }
    std::string_view rest = target.substr(scheme.size());
    size_t start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return "/";
    if (rest[start] == '?') return "/" + std::string(rest.substr(start));
    return std::string(rest.substr(start));
  }
  return std::string(target);
}

// The cleaned path of a request's target, without its query; empty when the
// request line was not read.
std::string RequestPath(const bhttp::request<bhttp::buffer_body>& req) {
  std::string origin = OriginForm(std::string_view(req.target().data(), req.target().size()));
  if (origin.empty()) return {};
  return api::CleanPath(std::string_view(origin).substr(0, origin.find('?')));
}

bool IsMultipart(std::string_view content_type) {
  return content_type.size() >= 10 && ::strncasecmp(content_type.data(), "multipart/", 10) == 0;
}

std::string Session::PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

void Session::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Session::PostExpire() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    int64_t deadline = self->deadline_.load();
    if (deadline == 0 || deadline > SteadyNanos()) return;
    self->deadline_.store(0);
    self->CloseSocket(false);
  });
}

void Session::Close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->active_) return;  // the request in progress finishes first
    self->CloseSocket(true);
  });
}

void Session::CloseSocket(bool shutdown) {
  std::lock_guard lock(socket_mu_);
  beast::error_code ignored;
  if (shutdown) stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  socket_closed_ = true;
}

void Session::Abandon() {
  std::lock_guard lock(socket_mu_);
  if (in_handler_ && !socket_closed_) ::shutdown(stream_.socket().native_handle(), SHUT_RDWR);
}

void Session::SetInHandler(bool in) {
  std::lock_guard lock(socket_mu_);
  in_handler_ = in;
}

void Session::EvictStalled(bool queued) {
  if (queued) {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->Refuse(bhttp::status::request_timeout, kBodyLate);
    });
    return;
  }
  // Wakes the handler's read; the answer can still be written.
  std::lock_guard lock(socket_mu_);
  if (!socket_closed_) ::shutdown(stream_.socket().native_handle(), SHUT_RD);
}

void Session::PostRefuseStopping() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->Refuse(bhttp::status::service_unavailable, "the service is stopping");
  });
}

void Session::ReadHeader() {
  if (server_.stopping()) {
    CloseSocket(false);
    return server_.Unregister(this);
  }
  idle_since_.store(SteadyNanos());
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.options().header_limit));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // our own limits apply
  ExpireAfter(buffer_.size() > 0 ? server_.options().header_timeout
                                 : server_.options().idle_timeout);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

// A syntax error of the request itself, which is answered 400 (a
// connection closed or timed out is not).
bool IsMalformed(const beast::error_code& ec) {
  using E = bhttp::error;
  for (E e : {E::bad_line_ending, E::bad_method, E::bad_target, E::bad_version, E::bad_field,
              E::bad_value, E::bad_content_length, E::bad_transfer_encoding, E::bad_chunk,
              E::bad_chunk_extension, E::bad_obs_fold}) {
    if (ec == e) return true;
  }
  return false;
}

void Session::OnHeader(beast::error_code ec) {
  ExpireNever();
  idle_since_.store(0);
  if (ec) {
    if (ec == bhttp::error::header_limit || IsMalformed(ec)) {
      if (server_.BeginRequest()) {
        active_ = true;
        if (ec == bhttp::error::header_limit) {
          return Refuse(bhttp::status::request_header_fields_too_large);
        }
        return Refuse(bhttp::status::bad_request, "malformed request: " + ec.message());
      }
    }
    return CloseNow();
  }
  if (!server_.BeginRequest()) return CloseNow();
  active_ = true;
  auto& req = parser_->get();
  auto ct = req[bhttp::field::content_type];
  multipart_ = IsMultipart(std::string_view(ct.data(), ct.size()));
  limit_ = multipart_ ? server_.options().multipart_limit : server_.options().body_limit;
  received_ = 0;
  body_failure_.reset();
  lost_ = false;
  continue_sent_ = false;
  expect_continue_ =
      ::strcasecmp(std::string(req[bhttp::field::expect]).c_str(), "100-continue") == 0 &&
      !parser_->is_done();
  ledger_.reset();
  if (!parser_->is_done()) {
    ledger_ = std::make_shared<api::BodyLedger>(server_.options().body_budget,
                                                server_.options().body_disk_budget);
  }
  auto len = parser_->content_length();
  if (len && *len > limit_) {
    return Refuse(bhttp::status::payload_too_large);
  }
  // A multipart body that will go to a file takes its declared length from
  // the disk budget now, so it is either refused unread or read whole.
  if (multipart_ && len && *len > server_.options().memory_limit && !ledger_->ReserveDisk(*len)) {
    return Refuse(bhttp::status::service_unavailable, api::kBodiesBusy);
  }
  const bool body_pending = !parser_->is_done() && !(len && buffer_.size() >= *len);
  path_ = RequestPath(req);
  lane_ = server_.LaneOf(body_pending, path_);
  if (!parser_->is_done()) body_since_.store(SteadyNanos());
  // The body is read by the handler, as far as it needs it.
  if (!server_.Admit(shared_from_this())) {
    Refuse(bhttp::status::service_unavailable, "the service is stopping");
  }
}

void Session::PostHandle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->Handle(); });
}

Result<size_t> Session::PullBody(char* buf, size_t n) {
  if (body_failure_) return Fail(*body_failure_);
  if (parser_->is_done() || n == 0) return size_t{0};
  auto fail = [&](Error e) -> Result<size_t> {
    body_failure_ = e;
    return Fail(std::move(e));
  };
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    net::write(stream_.socket(), net::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) {
      lost_ = true;
      return fail(Error::New("writing 100 Continue failed: " + ec.message()));
    }
  }
  PolledSocket socket(stream_.socket(), server_.options().body_read_timeout, body_deadline_);
  while (true) {
    auto& b = parser_->get().body();
    b.data = buf;
    b.size = n;
    beast::error_code ec;
    if (evicted_.load()) return fail(ledger_->Refuse(408, std::string(kBodyLate)));
    bhttp::read_some(socket, buffer_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - parser_->get().body().size;
    // Closed for a newcomer while it waited.
    if (evicted_.load()) return fail(ledger_->Refuse(408, std::string(kBodyLate)));
    if (ec) {
      if (IsMalformed(ec)) return fail(ledger_->Refuse(400, "malformed request: " + ec.message()));
      if (ec == beast::error::timeout) return fail(ledger_->Refuse(408, std::string(kBodyLate)));
      lost_ = true;
      return fail(Error::New("reading the request body failed: " + ec.message()));
    }
    if (got > 0) {
      received_ += got;
      if (received_ > limit_) return fail(ledger_->Refuse(413, ""));
      body_since_.store(parser_->is_done() ? 0 : SteadyNanos());
      return got;
    }
    if (parser_->is_done()) return size_t{0};
  }
}

bool Session::DrainBody() {
  if (parser_->is_done()) return true;
  if (lost_ || body_failure_) return false;
  // A client waiting for "100 Continue" has not sent the body.
  if (expect_continue_ && !continue_sent_) return false;
  auto remaining = parser_->content_length_remaining();
  if (remaining && *remaining > kDrainLimit) return false;
  char sink[16 * 1024];
  uint64_t drained = 0;
  while (!parser_->is_done() && drained <= kDrainLimit) {
    auto got = PullBody(sink, sizeof sink);
    if (!got) return false;
    drained += *got;
  }
  return parser_->is_done();
}

void Session::Handle() {
  auto& req = parser_->get();
  bool keep_alive = req.keep_alive();
  SetInHandler(true);
  // The body's time runs from here: waiting for a handler is not the
  // client's doing.
  body_deadline_ = std::chrono::steady_clock::now() + server_.options().body_timeout;
  {
    api::Request r;
    r.method = std::string(req.method_string());
    const std::string origin =
        OriginForm(std::string_view(req.target().data(), req.target().size()));
    std::string_view target = origin;
    size_t q = target.find('?');
    r.path = std::move(path_);
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& f : req) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    // What the handler keeps of a multipart body beyond its memory allowance
    // goes to a file; before it keeps the first byte, the declared length
    // (up to that allowance) is counted against the memory budget.
    uint64_t reserve = 0;
    auto len = parser_->content_length();
    if (len) reserve = multipart_ ? std::min<uint64_t>(*len, server_.options().memory_limit) : *len;
    if (parser_->is_done()) {
      r.body = api::RequestBody();
    } else {
      r.body = api::RequestBody([this](char* buf, size_t n) { return PullBody(buf, n); }, ledger_,
                                reserve);
    }
    if (multipart_) {
      r.body.SetSpill(server_.options().memory_limit, server_.options().spill_dir, ledger_);
    }
    r.body.declared_length = len ? std::optional<uint64_t>(*len) : std::nullopt;
    r.peer_address = peer_;
    r.ctx = server_.requests_context();
    api::ResponseWriter w;
    try {
      server_.root()(r, w);
    } catch (...) {
      std::fprintf(stderr, "http: a handler raised a failure that nothing caught\n");
      w = api::ResponseWriter();
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("Internal Server Error");
    }
    res_ = {};
    res_.version(req.version());
    res_.result(static_cast<unsigned>(w.status()));
    for (const auto& h : w.headers().items()) res_.insert(h.name, h.value);
    res_.body() = w.body();
  }  // the request, its parts and their temporary files end here
  // A body refused while the handler read it is answered by its refusal.
  int refused = ledger_ ? ledger_->refused_status() : 0;
  if (refused == 0 && !lost_ && !DrainBody()) keep_alive = false;
  body_since_.store(0);
  if (evicted_.load()) keep_alive = false;
  SetInHandler(false);
  server_.HandlerEnded(*this);
  if (lost_) {
    EndRequest();
    return CloseNow();
  }
  if (refused != 0) {
    std::string message = ledger_->refused_message();
    return Refuse(static_cast<bhttp::status>(refused), message);
  }
  ledger_.reset();
  res_.keep_alive(keep_alive);
  res_.prepare_payload();
  // An answer to HEAD has the headers of the full answer and no body, or the
  // client would read the body as the next answer.
  if (req.method() == bhttp::verb::head) {
    res_.body().clear();
  }
  Send(keep_alive);
}

void Session::Refuse(bhttp::status status, std::string_view message) {
  body_since_.store(0);
  ledger_.reset();
  res_ = {};
  res_.version(11);
  res_.result(status);
  {
    // The path, when the request line was read, picks the answer's form.
    std::string path = parser_ ? RequestPath(parser_->get()) : std::string();
    api::ResponseWriter w;
    const RefusalWriter& write = server_.options().refusal_body;
    (write ? write : StandardRefusalBody)(path, static_cast<int>(status), message, w);
    for (const auto& h : w.headers().items()) res_.set(h.name, h.value);
    res_.body() = w.body();
  }
  if (status == bhttp::status::service_unavailable) res_.set(bhttp::field::retry_after, "1");
  res_.keep_alive(false);
  res_.prepare_payload();
  Send(false);
}

void Session::Send(bool keep_alive) {
  if (server_.stopping()) {
    keep_alive = false;
    res_.keep_alive(false);
  }
  ExpireAfter(server_.options().body_read_timeout);
  bhttp::async_write(stream_, res_,
                     [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                       self->OnWrite(ec, keep_alive);
                     });
}

void Session::EndRequest() {
  ledger_.reset();
  if (!active_) return;
  active_ = false;
  server_.EndRequest();
}

void Session::CloseNow() {
  CloseSocket(false);
  server_.Unregister(this);
}

void Session::OnWrite(beast::error_code ec, bool keep_alive) {
  ExpireNever();
  EndRequest();
  if (ec || !keep_alive) {
    {
      std::lock_guard lock(socket_mu_);
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    CloseSocket(false);
    return server_.Unregister(this);
  }
  ReadHeader();
}

}  // namespace

void StandardRefusalBody(std::string_view, int status, std::string_view message,
                         api::ResponseWriter& w) {
  if (message.empty()) return;
  api::StandardErrorWriter(w, api::Request(), api::NewApiError(status, std::string(message)));
}

std::unique_ptr<Server> NewServer(api::Handler root, ServerOptions options, log::LoggerPtr logger) {
  return std::make_unique<ServerImpl>(std::move(root), std::move(options), std::move(logger));
}

}  // namespace tavix::http
