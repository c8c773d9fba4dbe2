/*
 * Runs LDAP binds and searches of many callers over one libldap handle. Dial prepares the handle,
 * connects under a watchdog thread and passes it to a connection object. A caller sends its
 * request and enters it in the pending table under one lock, then waits. The connection's reader
 * thread polls the socket, files each answer under its message id and signals the final one, after
 * which the caller parses the messages itself. closing_ marks a connection that takes no new
 * requests, closed_ one on which Close was called.
 */
#include "lib/ldap/conn.h"

#include <fmt/format.h>
#include <ldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/ldap/dial_diagnosis.h"
#include "lib/utils/sigpipe_guard.h"

namespace tavix::ldap {
namespace {

// libldap reads its configuration files and LDAP* variables on the first
// handle unless LDAPNOINIT is set; set it once, before any handle exists.
void NoLibraryConfiguration() {
  // Dials may run at the same time; call_once lets one of them set the variable and holds the
  // others until it is set.
  static std::once_flag once;
  std::call_once(once, [] { setenv("LDAPNOINIT", "1", 1); });
}

using utils::SigpipeGuard;

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Copies a null-terminated array of controls; a null array gives an empty list. The caller still
// has to free `ctrls`.
std::vector<Control> ToControls(LDAPControl** ctrls) {
  std::vector<Control> out;
  for (LDAPControl** c = ctrls; c != nullptr && *c != nullptr; ++c) {
    Control control;
    control.oid = Text((*c)->ldctl_oid);
    control.critical = (*c)->ldctl_iscritical != 0;
    if ((*c)->ldctl_value.bv_val != nullptr) {
      // Copied by length, since a control value is binary and may hold zero bytes.
      control.value.assign((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len);
    }
    out.push_back(std::move(control));
  }
  return out;
}

// The socket of a dial in progress, so a watchdog can end a connect or
// handshake that takes too long. Lives as long as the libldap handle.
struct SocketWatch {
  // Its lc_arg points back to this object, which is how the static callbacks find it, so the
  // object must not move in memory.
  ldap_conncb callbacks{};
  std::mutex mu;  // guards fd
  int fd = -1;

  // libldap calls this when it has a socket for the handle; the 0 lets the connect go on.
  static int Added(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* ctx) {
    auto* self = static_cast<SocketWatch*>(ctx->lc_arg);
    int fd = -1;
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
    std::lock_guard lock(self->mu);
    self->fd = fd;
    return 0;
  }
  static void Deleted(LDAP*, Sockbuf*, ldap_conncb* ctx) {
    auto* self = static_cast<SocketWatch*>(ctx->lc_arg);
    std::lock_guard lock(self->mu);
    // Forgotten here so that a later Shutdown cannot hit an unrelated socket that got the same
    // number.
    self->fd = -1;
  }
  // Shuts the socket down without closing it, because libldap still owns the descriptor; a call
  // blocked on it then returns with an error. The lock keeps Deleted from running in between.
  void Shutdown() {
    std::lock_guard lock(mu);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
};

struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MsgPtr = std::unique_ptr<LDAPMessage, MsgFree>;

// The answers of one request, filled by the reader; its waiter is woken by
// the final answer only.
struct Pending {
  std::vector<MsgPtr> messages;
  bool done = false;
  clock::SteadyTime last;  // when the request was sent or its latest answer came
};

class connImpl final : public Conn, public std::enable_shared_from_this<connImpl> {
 public:
  // Takes ownership of the connected handle and of the watch its callbacks point to. The reader
  // starts in the body because ReadLoop uses the other members.
  connImpl(LDAP* ld, std::unique_ptr<SocketWatch> watch, int fd, const DialOptions& options)
      : url_(DialUrl(options)),
        ld_(ld),
        watch_(std::move(watch)),
        fd_(fd),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        clock_(clock::OrSystem(options.clock)),
        response_timeout_(options.response_timeout) {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // Close joins the reader before the handle is freed under it. Unbinding writes to a socket the
  // peer may have closed, hence the guard. watch_ is destroyed after this body, so the callbacks
  // still find it during the unbind.
  ~connImpl() override {
    Close();
    SigpipeGuard guard;
    ldap_unbind_ext(ld_, nullptr, nullptr);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Status SimpleBind(std::string_view dn, std::string_view password) override {
    // LDAP treats a name with an empty password as an unauthenticated bind, which a server may
    // answer with success though no password was checked.
    if (password.empty()) {
      return Fail(NewError(kErrorEmptyPassword, "empty password not allowed by the client"));
    }
    // The view need not end in a zero byte, which the C call requires.
    std::string name(dn);
    berval cred{password.size(), const_cast<char*>(password.data())};
    // Keeps the connection alive while this call waits, even if the last other owner lets go. The
    // object must therefore be held by a shared_ptr.
    auto self = shared_from_this();
    auto sent = Send([&](int* msgid) {
      return ldap_sasl_bind(ld_, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, msgid);
    });
    if (!sent) return Fail(sent.error());
    auto answers = Await(sent->first, sent->second);
    if (!answers) return Fail(answers.error());
    SearchResult ignored;
    return Finish(answers->back().get(), ignored);
  }

  Result<SearchResult> Search(const SearchRequest& request) override {
    std::string filter = UnwrapFilter(request.filter);
    std::vector<char*> attrs;
    for (const auto& a : request.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    // libldap finds the end of the list by this null. The pointers lead into `request`, which
    // outlives the send.
    attrs.push_back(nullptr);
    // Sized once up front: growing the vector later would leave the pointers in control_ptrs
    // dangling.
    std::vector<LDAPControl> controls(request.controls.size());
    std::vector<LDAPControl*> control_ptrs;
    for (size_t i = 0; i < request.controls.size(); ++i) {
      const Control& c = request.controls[i];
      controls[i].ldctl_oid = const_cast<char*>(c.oid.c_str());
      controls[i].ldctl_value = berval{c.value.size(), const_cast<char*>(c.value.data())};
      controls[i].ldctl_iscritical = c.critical ? 1 : 0;
      control_ptrs.push_back(&controls[i]);
    }
    control_ptrs.push_back(nullptr);
    auto self = shared_from_this();
    auto sent = Send([&](int* msgid) {
      // A null attribute list asks for all user attributes, and a null control list sends none.
      return ldap_search_ext(ld_, request.base.c_str(), static_cast<int>(request.scope),
                             filter.c_str(), request.attributes.empty() ? nullptr : attrs.data(), 0,
                             control_ptrs.size() > 1 ? control_ptrs.data() : nullptr, nullptr,
                             nullptr, request.size_limit, msgid);
    });
    if (!sent) return Fail(sent.error());
    auto answers = Await(sent->first, sent->second);
    if (!answers) return Fail(answers.error());
    SearchResult result;
    for (auto& m : *answers) {
      switch (ldap_msgtype(m.get())) {
        case LDAP_RES_SEARCH_ENTRY:
          result.entries.push_back(ToEntry(m.get()));
          break;
        case LDAP_RES_SEARCH_REFERENCE: {
          char** refs = nullptr;
          // The last argument 0 leaves the message with its MsgPtr, which frees it; only the array
          // of references is freed here.
          if (ldap_parse_reference(ld_, m.get(), &refs, nullptr, 0) == LDAP_SUCCESS) {
            for (char** r = refs; r != nullptr && *r != nullptr; ++r) {
              result.referrals.emplace_back(*r);
            }
            ldap_memvfree(reinterpret_cast<void**>(refs));
          }
          break;
        }
        default:
          break;
      }
    }
    // The last message is the final response and decides the outcome: with an error code the
    // entries gathered so far are dropped.
    auto status = Finish(answers->back().get(), result);
    if (!status) return Fail(status.error());
    return result;
  }

  Result<SearchResult> SearchWithPaging(SearchRequest request, uint32_t page_size) override {
    SearchResult all;
    std::string cookie;
    // Remembers where the paging control sits, so each round replaces it and leaves the caller's
    // controls alone.
    size_t slot = request.controls.size();
    request.controls.push_back(PagingControl(page_size, cookie));
    while (true) {
      auto page = Search(request);
      if (!page) return Fail(page.error());
      for (auto& e : page->entries) all.entries.push_back(std::move(e));
      for (auto& r : page->referrals) all.referrals.push_back(std::move(r));
      // Copied, not moved, because the paging control is looked up in this list just below.
      for (auto& c : page->controls) all.controls.push_back(c);
      const Control* paging = FindControl(page->controls, kPagingOid);
      std::optional<PagingValue> value;
      if (paging != nullptr) value = ParsePagingControl(*paging);
      // An empty cookie marks the last page. A reply without a readable paging control ends the
      // loop too, so a server that ignores paging gives one plain result.
      if (!value || value->cookie.empty()) return all;
      request.controls[slot] = PagingControl(page_size, value->cookie);
    }
  }

  bool IsClosing() const override {
    if (closing_.load()) return true;
    // Looks at the socket state without waiting and without reading, so no bytes are taken from
    // the reader thread. Once an end is seen, closing_ keeps it.
    pollfd p{fd_, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      closing_.store(true);
      return true;
    }
    return false;
  }

  // The flags go up first so that Send refuses new requests, then the reader is woken and joined,
  // and last the waiters are failed. Must not run on the reader thread, which would join itself.
  void Close() override {
    if (closed_.exchange(true)) return;
    closing_.store(true);
    // An eventfd takes 8-byte counts; a nonzero one makes it readable and ends the reader's poll.
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    // Wakes a request blocked in a write, and the reader.
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    FailAll();
  }

 private:
  Error Ended() const {
    return NewError(kErrorNetwork, "ldap: connection closed",
                    fmt::format("the connection to {} ended", url_));
  }

  // Sends under the table lock, so the reader cannot dispatch the answers
  // before the request is in the table. Answers the message id.
  template <typename F>
  Result<std::pair<int, std::shared_ptr<Pending>>> Send(F send) {
    std::lock_guard lock(mu_);
    // Checked under the lock. The reader sets closing_ before FailAll takes the same lock, so a
    // request is either refused here or already in the table when FailAll empties it.
    if (closing_.load()) return Fail(Ended());
    int msgid = -1;
    SigpipeGuard guard;
    int rc = send(&msgid);
    if (rc != LDAP_SUCCESS) {
      // The socket is gone, so later requests are refused at once.
      if (rc == LDAP_SERVER_DOWN) closing_.store(true);
      // libldap's own codes are negative, such as -1 for a lost server, and become the network
      // error; positive LDAP codes are kept.
      return Fail(NewError(rc < 0 ? kErrorNetwork : rc,
                           fmt::format("ldap: send failed: {}", ldap_err2string(rc))));
    }
    auto pending = std::make_shared<Pending>();
    pending->last = clock_->Steady();
    pending_[msgid] = pending;
    return std::make_pair(msgid, pending);
  }

  // Waits for the final answer of `msgid`; each answer starts the time limit
  // again. Answers every message received, the final one last.
  Result<std::vector<MsgPtr>> Await(int msgid, const std::shared_ptr<Pending>& pending) {
    std::unique_lock lock(mu_);
    while (!pending->done) {
      // The loop tests `done` first, so a complete reply wins over a close. An entry missing from
      // the table means that FailAll removed it.
      if (closed_.load() || !pending_.contains(msgid)) {
        pending_.erase(msgid);
        return Fail(Ended());
      }
      auto deadline = pending->last + response_timeout_;
      bool woke = clock_->WaitUntil(lock, cv_, deadline, [&] {
        return pending->done || closed_.load() || !pending_.contains(msgid);
      });
      // Answers that came meanwhile moved the limit on.
      if (!woke && pending->last + response_timeout_ <= deadline) {
        pending_.erase(msgid);
        // The entry is already gone, so Dispatch drops late answers. Abandoning writes to the
        // network, and without the lock a slow write does not hold up the reader's Dispatch.
        lock.unlock();
        SigpipeGuard guard;
        ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
        return Fail(NewError(kErrorNetwork, "ldap: response timed out",
                             NoAnswerReason(url_, response_timeout_)));
      }
    }
    pending_.erase(msgid);
    // Callers take back() of the list, so an empty one must not reach them.
    if (pending->messages.empty()) return Fail(Ended());
    return std::move(pending->messages);
  }

  // The outcome of a final response; its controls go into `result`.
  Status Finish(LDAPMessage* msg, SearchResult& result) {
    int code = LDAP_SUCCESS;
    char* matched = nullptr;
    char* diagnostic = nullptr;
    LDAPControl** ctrls = nullptr;
    // `rc` tells whether the message could be decoded, `code` what the server decided. The last
    // argument 0 leaves the message with its owner.
    int rc = ldap_parse_result(ld_, msg, &code, &matched, &diagnostic, nullptr, &ctrls, 0);
    std::string matched_text = Text(matched);
    std::string diagnostic_text = Text(diagnostic);
    // Copied before the first return below, so libldap's memory is freed on each path.
    result.controls = ToControls(ctrls);
    ldap_memfree(matched);
    ldap_memfree(diagnostic);
    ldap_controls_free(ctrls);
    if (rc != LDAP_SUCCESS) {
      return Fail(NewError(kErrorNetwork,
                           fmt::format("ldap: malformed response: {}", ldap_err2string(rc))));
    }
    if (code != LDAP_SUCCESS) {
      return Fail(NewServerError(code, std::move(matched_text), std::move(diagnostic_text)));
    }
    return Ok();
  }

  // The entry's DN, names and values are read in place from the message and
  // copied once.
  Entry ToEntry(LDAPMessage* msg) {
    Entry entry;
    BerElement* ber = nullptr;
    berval dn{};
    // `dn` points into the message, and `ber` is the cursor from which the attributes are read
    // next. A failure gives an entry without a name or attributes.
    if (ldap_get_dn_ber(ld_, msg, &ber, &dn) != LDAP_SUCCESS) {
      if (ber != nullptr) ber_free(ber, 0);
      return entry;
    }
    entry.dn.assign(dn.bv_val, dn.bv_len);
    berval name{};
    berval* values = nullptr;
    // The call still succeeds after the last attribute; a null name marks the end.
    while (ldap_get_attribute_ber(ld_, msg, ber, &name, &values) == LDAP_SUCCESS &&
           name.bv_val != nullptr) {
      Attribute attr;
      attr.name.assign(name.bv_val, name.bv_len);
      size_t n = 0;
      while (values != nullptr && values[n].bv_val != nullptr) ++n;
      attr.values.reserve(n);
      for (size_t i = 0; i < n; ++i) attr.values.emplace_back(values[i].bv_val, values[i].bv_len);
      // Frees the array alone, as the values themselves lie in the message.
      ber_memfree(values);
      values = nullptr;
      entry.attributes.push_back(std::move(attr));
    }
    // The 0 keeps the underlying buffer, which belongs to the message.
    ber_free(ber, 0);
    return entry;
  }

  // Reads every answer on the connection and hands it to its request.
  void ReadLoop() {
    // A TLS alert written to a closed socket must not raise SIGPIPE.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    while (!closed_.load()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // Waits without a time limit; Close ends it through the eventfd.
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0 || closed_.load()) return;
      if (fds[0].revents == 0) continue;
      // Drain every complete message, including what TLS has buffered.
      while (true) {
        timeval zero{0, 0};
        LDAPMessage* raw = nullptr;
        // LDAP_MSG_ONE returns each entry as it comes instead of a whole search, so every entry
        // can restart its request's time limit. The zero timeout gives 0 when no complete message
        // is ready.
        int rc = ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ONE, &zero, &raw);
        if (rc == 0) break;
        if (rc < 0) {
          closing_.store(true);
          FailAll();
          return;
        }
        Dispatch(MsgPtr(raw));
      }
    }
  }

  void Dispatch(MsgPtr msg) {
    int msgid = ldap_msgid(msg.get());
    int type = ldap_msgtype(msg.get());
    if (msgid == 0) {
      // An unsolicited notification: the server is ending the connection.
      closing_.store(true);
      return;
    }
    std::lock_guard lock(mu_);
    auto it = pending_.find(msgid);
    if (it == pending_.end()) return;  // abandoned
    Pending& p = *it->second;
    p.messages.push_back(std::move(msg));
    p.last = clock_->Steady();
    // Entries, references and intermediate responses come before the end of a request; any other
    // type is its final answer.
    if (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE &&
        type != LDAP_RES_INTERMEDIATE) {
      p.done = true;
      // All waiters share one condition variable, so all are woken and each checks its own
      // request.
      cv_.notify_all();
    }
  }

  // Fails every request still waiting for its final answer; one whose final
  // answer came keeps it, so its waiter still gets a whole reply.
  void FailAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : pending_) {
      if (!p->done) p->messages.clear();
    }
    // The waiters hold their own shared pointers, so a request outlives its removal from the
    // table.
    pending_.clear();
    cv_.notify_all();
  }

  const std::string url_;
  LDAP* ld_;
  std::unique_ptr<SocketWatch> watch_;  // referenced by the handle's callbacks
  // Belongs to libldap: it is shut down here, and closed by the unbind.
  int fd_;
  int wake_fd_;
  clock::ClockPtr clock_;
  clock::Duration response_timeout_;
  std::atomic<bool> closed_{false};
  // Goes up on an error, a notice from the server or a close, and is not lowered again. Mutable
  // because IsClosing is const.
  mutable std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards pending_; held while a request is sent
  std::condition_variable cv_;
  std::map<int, std::shared_ptr<Pending>> pending_;
  std::thread reader_;
};

}  // namespace

Result<ConnPtr> Dial(const DialOptions& options) {
  NoLibraryConfiguration();
  std::string url = DialUrl(options);
  // libldap would take the port modulo 65536.
  if (options.port < 1 || options.port > 65535) {
    return Fail(NewError(kErrorNetwork, fmt::format("ldap: bad address {}", url),
                         fmt::format("port {} is not a TCP port (1 to 65535)", options.port)));
  }
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr) {
    return Fail(NewError(kErrorNetwork, fmt::format("ldap: bad address {}", url),
                         fmt::format("{} is not an address libldap can dial", url)));
  }
  // Frees the handle, so every failure from here until the connection object takes it must return
  // through this. It runs while `watch` still exists, which the callbacks need.
  auto fail = [&](std::string text, std::string reason = "") -> Result<ConnPtr> {
    SigpipeGuard guard;
    ldap_unbind_ext(ld, nullptr, nullptr);
    return Fail(NewError(kErrorNetwork, text, std::move(reason)));
  };
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals come back as results instead of being followed by libldap.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(options.connect_timeout);
  // Seconds and the remaining microseconds: 2.5 s becomes 2 and 500000.
  timeval net{static_cast<time_t>(secs.count() / 1000000),
              static_cast<suseconds_t>(secs.count() % 1000000)};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
  if (options.tls) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, options.ca_file.c_str()) !=
            LDAP_OPT_SUCCESS) {
      return fail("ldap: TLS settings refused");
    }
    if (options.client) {
      berval cert{options.client->cert_der.size(),
                  const_cast<char*>(options.client->cert_der.data())};
      berval key{options.client->key_der.size(), const_cast<char*>(options.client->key_der.data())};
      if (ldap_set_option(ld, LDAP_OPT_X_TLS_CERT, &cert) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld, LDAP_OPT_X_TLS_KEY, &key) != LDAP_OPT_SUCCESS) {
        return fail("ldap: client certificate refused");
      }
    }
    int server = 0;
    // Builds the TLS context from the options set above, so it has to come after them; 0 asks for
    // a client context.
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server) != LDAP_OPT_SUCCESS) {
      return fail("ldap: TLS context failed");
    }
  }
  auto watch = std::make_unique<SocketWatch>();
  watch->callbacks.lc_add = &SocketWatch::Added;
  watch->callbacks.lc_del = &SocketWatch::Deleted;
  // The heap address stays the same when the unique_ptr is moved into the connection, so this
  // pointer remains valid.
  watch->callbacks.lc_arg = watch.get();
  ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &watch->callbacks);

  // libldap bounds the TCP connect but not the TLS handshake: a watchdog ends
  // the socket when the whole dial outlasts its time.
  clock::ClockPtr clk = clock::OrSystem(options.clock);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool expired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!clk->WaitUntil(lock, cv, clk->Steady() + options.connect_timeout,
                        [&] { return finished; })) {
      expired = true;
      watch->Shutdown();
    }
  });
  {
    SigpipeGuard guard;
    rc = ldap_connect(ld);
  }
  {
    std::lock_guard lock(mu);
    // Set under the lock, so the watchdog cannot miss the notification between its check and its
    // wait.
    finished = true;
  }
  cv.notify_all();
  // After the join `expired` can be read without the lock, and the locals the thread uses may go
  // out of scope.
  watchdog.join();
  // Expiry counts even when the connect reported success, because the watchdog has shut the socket
  // by then.
  if (rc != LDAP_SUCCESS || expired) {
    char* diag = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
    std::string detail = Text(diag);
    ldap_memfree(diag);
    if (expired) detail = "timed out";
    std::string reason =
        expired ? NoAnswerReason(url, options.connect_timeout) : ExplainDialFailure(options);
    if (reason.empty()) {
      reason = fmt::format("the dial of {} failed: {}{}{}", url, ldap_err2string(rc),
                           detail.empty() ? "" : ": ", detail);
    }
    return fail(fmt::format("ldap: dial {}: {}{}{}", url, ldap_err2string(rc),
                            detail.empty() ? "" : ": ", detail),
                std::move(reason));
  }
  int fd = -1;
  ldap_get_option(ld, LDAP_OPT_DESC, &fd);
  if (fd < 0) return fail(fmt::format("ldap: dial {}: no socket", url));
  return ConnPtr(std::make_shared<connImpl>(ld, std::move(watch), fd, options));
}

}  // namespace tavix::ldap
