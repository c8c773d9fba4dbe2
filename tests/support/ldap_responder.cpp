#include "support/ldap_responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <lber.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/ldap/message.h"

namespace tavix::testing {
namespace {

constexpr ber_tag_t kBindRequest = 0x60;
constexpr ber_tag_t kBindResponse = 0x61;
constexpr ber_tag_t kUnbindRequest = 0x42;
constexpr ber_tag_t kSearchRequest = 0x63;
constexpr ber_tag_t kSearchEntry = 0x64;
constexpr ber_tag_t kSearchDone = 0x65;
constexpr ber_tag_t kControls = 0xa0;

// The length of the first complete BER element in `buf`, or 0.
size_t ElementLength(const std::string& buf) {
  if (buf.size() < 2) return 0;
  auto first = static_cast<unsigned char>(buf[1]);
  size_t header = 2;
  size_t len = first;
  if (first & 0x80) {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4 || buf.size() < 2 + n) return 0;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    header += n;
  }
  return buf.size() >= header + len ? header + len : 0;
}

std::string Flatten(BerElement* ber) {
  berval* flat = nullptr;
  std::string out;
  if (ber_flatten(ber, &flat) == 0) {
    out.assign(flat->bv_val, flat->bv_len);
    ber_bvfree(flat);
  }
  ber_free(ber, 1);
  return out;
}

std::string Result(ber_int_t msgid, ber_tag_t tag, int code, const std::string& matched,
                   const std::string& diagnostic, const std::optional<std::string>& paging) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess}", msgid, tag, code, matched.c_str(), diagnostic.c_str());
  if (paging) {
    std::string oid(ldap::kPagingOid);
    berval value{paging->size(), const_cast<char*>(paging->data())};
    ber_printf(ber, "t{{sO}}", kControls, oid.c_str(), &value);
  }
  ber_printf(ber, "}");
  return Flatten(ber);
}

std::string SearchEntry(ber_int_t msgid, int i) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  std::string dn = LdapResponder::EntryDn(i);
  std::string cn = fmt::format("entry-{:04d}", i);
  ber_printf(ber, "{it{s{{s[s]}}}}", msgid, kSearchEntry, dn.c_str(), "cn", cn.c_str());
  return Flatten(ber);
}

struct Request {
  ber_int_t msgid = 0;
  ber_tag_t op = 0;
  std::optional<ldap::PagingValue> paging;
};

std::optional<Request> Decode(const std::string& bytes) {
  berval in{bytes.size(), const_cast<char*>(bytes.data())};
  BerElement* ber = ber_init(&in);
  if (ber == nullptr) return std::nullopt;
  Request r;
  ber_len_t len = 0;
  if (ber_scanf(ber, "{i", &r.msgid) == LBER_ERROR) {
    ber_free(ber, 1);
    return std::nullopt;
  }
  r.op = ber_peek_tag(ber, &len);
  if (r.op == kSearchRequest) {
    ber_scanf(ber, "x");  // the request itself is not read
    if (ber_peek_tag(ber, &len) == kControls) {
      char* last = nullptr;
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT;
           t = ber_next_element(ber, &len, last)) {
        berval oid{0, nullptr};
        berval value{0, nullptr};
        ber_int_t critical = 0;
        ber_scanf(ber, "{m", &oid);
        if (ber_peek_tag(ber, &len) == LBER_BOOLEAN) ber_scanf(ber, "b", &critical);
        if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING) ber_scanf(ber, "m", &value);
        ber_scanf(ber, "}");
        ldap::Control c;
        c.oid.assign(oid.bv_val, oid.bv_len);
        if (value.bv_val != nullptr) c.value.assign(value.bv_val, value.bv_len);
        if (c.oid == ldap::kPagingOid) r.paging = ldap::ParsePagingControl(c);
      }
    }
  }
  ber_free(ber, 1);
  return r;
}

}  // namespace

struct LdapResponder::Impl {
  LdapResponder* owner;
  ResponderScript script;
  int listen_fd = -1;
  int wake_fd = -1;
  std::mutex mu;  // guards threads
  std::vector<std::thread> threads;

  // Pages answered per connection: the cookie carries the next offset.
  void Serve(int fd) {
    std::string buf;
    int page = 0;
    char chunk[4096];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      if (script.silent || owner->silenced_.load()) continue;
      buf.append(chunk, static_cast<size_t>(n));
      bool open = true;
      for (size_t len; open && (len = ElementLength(buf)) > 0;) {
        std::string element = buf.substr(0, len);
        buf.erase(0, len);
        auto req = Decode(element);
        if (!req || req->op == kUnbindRequest) {
          open = false;
          break;
        }
        std::string out;
        if (req->op == kBindRequest) {
          ++owner->binds_;
          out = Result(req->msgid, kBindResponse, script.bind_code, script.bind_matched_dn,
                       script.bind_diagnostic, std::nullopt);
        } else if (req->op == kSearchRequest) {
          ++owner->searches_;
          out = Answer(*req, ++page);
        } else {
          continue;  // abandon and others: no answer
        }
        if (!WriteAll(fd, out)) open = false;
      }
      if (!open) break;
    }
    close(fd);
  }

  // The cookie of a paged answer names the search and the next offset.
  std::string Answer(const Request& req, int page) {
    if (script.fail_page == page) {
      return Result(req.msgid, kSearchDone, script.fail_code, "", "scripted failure", std::nullopt);
    }
    int search = 0;
    int offset = 0;
    int count = script.entries;
    bool paged = script.paging && req.paging.has_value() && req.paging->size > 0;
    const std::string cookie = req.paging ? req.paging->cookie : "";
    if (paged && !cookie.empty()) {
      size_t colon = cookie.find(':');
      search = std::stoi(cookie.substr(0, colon));
      offset = std::stoi(cookie.substr(colon + 1));
    } else {
      search = ++owner->started_;
    }
    if (paged) count = std::min<int>(static_cast<int>(req.paging->size), script.entries - offset);
    int search_page = paged ? offset / static_cast<int>(req.paging->size) + 1 : 1;
    if (script.fail_search == search && script.fail_search_page == search_page) {
      return Result(req.msgid, kSearchDone, script.fail_search_code, "", "scripted failure",
                    std::nullopt);
    }
    std::string out;
    for (int i = offset; i < offset + count; ++i) out += SearchEntry(req.msgid, i);
    std::optional<std::string> control;
    if (paged) {
      int next = offset + count;
      std::string more = next < script.entries ? fmt::format("{}:{}", search, next) : "";
      control = ldap::PagingControl(0, more).value;
    }
    bool last = !paged || offset + count >= script.entries;
    out += Result(req.msgid, kSearchDone, last ? script.search_code : 0, "", "", control);
    return out;
  }

  static bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void AcceptLoop() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      threads.emplace_back([this, fd] { Serve(fd); });
    }
  }
};

LdapResponder::LdapResponder(ResponderScript script) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->script = std::move(script);
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 64) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("LDAP responder: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC);
  std::lock_guard lock(impl_->mu);
  impl_->threads.emplace_back([impl = impl_.get()] { impl->AcceptLoop(); });
}

LdapResponder::~LdapResponder() {
  uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
  std::vector<std::thread> threads;
  // The accept loop may add a thread until it has seen the wake-up.
  while (true) {
    {
      std::lock_guard lock(impl_->mu);
      for (auto& t : impl_->threads) threads.push_back(std::move(t));
      impl_->threads.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  close(impl_->listen_fd);
  close(impl_->wake_fd);
}

std::string LdapResponder::EntryDn(int i) { return fmt::format("cn=entry-{:04d},{}", i, kBase); }

}  // namespace tavix::testing
