// The loopback HTTP server: accepts on the loopback address, reads each
// request's header (bounded in size and time), hands the request to one
// handler, which reads the body as far as it needs it (bounded in size, time
// and the memory and disk all bodies hold at once), and writes the answer.
// A handler that waits (on a directory, a backup) holds its thread only: the
// pool grows so that reading, writing, time-outs and other requests go on,
// and requests that wait on their bodies or on peers hold at most a share of
// it, so cheap requests always find a thread.
// Honours the application's HttpServer contract: a failure to listen is an
// error of Run, and Shutdown ends within its time limit whatever clients and
// handlers do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "frame/app/http_server.h"
#include "lib/log/logger.h"

namespace tavix::http {

using RefusalWriter = std::function<void(std::string_view path, int status,
                                         std::string_view message, api::ResponseWriter& w)>;

// A refusal's message, when it has one, in the standard error form.
void StandardRefusalBody(std::string_view path, int status, std::string_view message,
                         api::ResponseWriter& w);

// What a request may wait on, by its path.
enum class RequestKind {
  kCheap,    // nothing: the description, static files, the status
  kSignOn,   // the sign-on and SCIM requests of outside identity providers
  kEndUser,  // end users' operations and delegated log-ins (the directory)
  kAdmin,    // the administrator's operations and the other API requests
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a port chosen by the system
  // The threads serving every connection. While handlers run, the pool
  // grows so that two threads stay free for everything else, up to
  // `max_threads`; beyond that, requests wait for a handler to end. Threads
  // beyond `threads` end after a minute without work.
  int threads = 4;
  int max_threads = 256;
  // The kind of each request by its path (every request is cheap without
  // it). Handlers of sign-on, end-user and administrator requests each hold
  // at most a fifth of `max_threads`, and so do those of the other requests
  // whose bodies had not arrived with the header; further requests wait in a
  // queue of their lane. So requests of one kind waiting on a peer or on
  // their bodies never hold the threads another kind needs, and cheap
  // requests always find a thread.
  std::function<RequestKind(std::string_view path)> kind;
  // Reading a request's header, and waiting for the next request on a kept
  // connection, may take this long; slower clients are dropped.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Each read of the body (as the handler asks for it) may take this long,
  // and the whole body must have arrived this long after its handler began
  // (time spent waiting for a handler does not count); a body late by
  // either is answered 408 and its connection closes.
  std::chrono::milliseconds body_read_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Shutdown answers the requests waiting for a handler 503, leaves the
  // handlers running half of this to end, then closes the connections of
  // those still running (waiting on a body or a peer) and returns once they
  // have ended or the whole time has passed.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(6);
  size_t header_limit = 64 * 1024;
  // Bodies above this are refused with 413 before they are read.
  uint64_t body_limit = 64ull << 20;
  // Multipart bodies have a limit of their own; what a handler keeps of one
  // beyond `memory_limit` goes to a temporary file in `spill_dir`.
  uint64_t multipart_limit = 1ull << 30;
  size_t memory_limit = 32u << 20;
  std::string spill_dir = "/tmp";
  // Open connections beyond this (or beyond what the descriptor limit
  // leaves) close the longest-idle one; when none is idle, the one whose
  // body has stalled longest (a second at least) is answered 408 and closed
  // instead; else the new connection is refused.
  size_t max_connections = 4096;
  // What request bodies hold in memory (beyond the first MiB of each,
  // decoding included) and in temporary files counts against budgets shared
  // by every server of the process; a request that would pass one is
  // answered 503 with "Retry-After". A multipart body of a declared length
  // beyond `memory_limit` takes that length from the disk budget before it
  // is read, or is answered so at once.
  uint64_t body_budget = 256ull << 20;
  uint64_t body_disk_budget = 2048ull << 20;
  // Writes the body (and its headers) of a refusal the server answers itself
  // (a body too large, bad framing, the body budget spent), for the path the
  // request named (empty when it named none); StandardRefusalBody when unset.
  RefusalWriter refusal_body;
};

class Server : public app::HttpServer {
 public:
  // The port the listener got (after Run).
  virtual int Port() const = 0;
};

// `root` answers every request; whatever it throws is answered 500.
std::unique_ptr<Server> NewServer(api::Handler root, ServerOptions options, log::LoggerPtr logger);

}  // namespace tavix::http
