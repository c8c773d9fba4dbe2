#include "lib/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "lib/strings/ascii.h"
#include "lib/strings/percent.h"

namespace tavix::http {

namespace {

// How long one wait for socket activity lasts before the caller's context is
// looked at again: the upper bound of the delay between a cancellation and
// the end of the transfer.
constexpr int kPollMillis = 10;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as the error texts name the method.
std::string MethodWord(std::string_view method) {
  std::string out = strings::AsciiLower(method);
  if (!out.empty()) out[0] = strings::AsciiUpper(out.substr(0, 1))[0];
  return out;
}

// What the callbacks of one transfer fill in.
struct Exchange {
  Response response;
  size_t max_body = 0;
  bool too_large = false;
};

// One easy handle and the multi handle that drives it; the multi handle owns
// the connection cache, so keeping the pair keeps connections alive. The
// options that never change are set once, when the handle is made; each
// exchange sets only what its request needs.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Exchange ex;  // the callbacks' target, filled anew by each exchange
  // The header list of the latest exchange and what it was built from, kept
  // while the next request asks for the same.
  curl_slist* headers = nullptr;
  Headers headers_of;
  bool headers_with_body = false;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->response.body.size() + len > ex->max_body) {
    ex->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  ex->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or an interim answer) starts over.
    ex->response.headers.clear();
    ex->response.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos)
        ex->response.reason = std::string(Trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // the blank line ending the head
  std::string name(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1)));
  if (strings::AsciiEqualFold(name, "Content-Length")) {
    // Room for the whole body at once, within the limit.
    size_t n = std::strtoull(value.c_str(), nullptr, 10);
    if (n <= ex->max_body) ex->response.body.reserve(n);
  }
  ex->response.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

}  // namespace

const Error& BodyTooLong() {
  static const Error e = Error::New("answer body too long");
  return e;
}

namespace {

class curlClient final : public Client {
 public:
  explicit curlClient(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

  ~curlClient() override = default;

  Result<Response> Do(const Context& ctx, const Request& request) override {
    std::unique_ptr<Handle> h = Take();
    if (!h) return Fail("http: cannot create a transfer handle");
    auto result = Perform(*h, ctx, request);
    Give(std::move(h));
    return result;
  }

 private:
  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    Configure(*h);
    return h;
  }

  // The options every exchange shares.
  void Configure(Handle& h) const {
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.skip_tls_verify ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.skip_tls_verify ? 0L : 2L);
    // Loopback peers are never reached through a proxy from the environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &h.ex);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &h.ex);
    if (options_.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout.count()));
  }

  // The header list of `request`, built again only when it differs from the
  // one the handle holds.
  curl_slist* HeaderList(Handle& h, const Request& request, bool with_body) const {
    if (h.headers != nullptr && h.headers_with_body == with_body && h.headers_of == request.headers)
      return h.headers;
    curl_slist_free_all(h.headers);
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    for (const auto& [name, value] : options_.default_headers) {
      if (!FindHeader(request.headers, name)) add(name + ": " + value);
    }
    // libcurl's own additions that the peer did not ask for: a form content
    // type on bodies and the "Expect: 100-continue" pause.
    if (with_body && !FindHeader(request.headers, "Content-Type") &&
        !FindHeader(options_.default_headers, "Content-Type"))
      add("Content-Type:");
    add("Expect:");
    h.headers = list;
    h.headers_of = request.headers;
    h.headers_with_body = with_body;
    return list;
  }

  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  static std::string Prefix(const Request& request) {
    return fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  }
  static Error TransportError(const Request& request, std::string_view why) {
    return Error::Newf("{}: {}", Prefix(request), why);
  }

  Result<Response> Perform(Handle& h, const Context& ctx, const Request& request) {
    if (auto err = ctx.Err()) return Fail(Error::Wrap(*err, Prefix(request)));
    CURL* e = h.easy;
    Exchange& ex = h.ex;
    ex = Exchange{};
    ex.max_body = options_.max_body_bytes;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());

    // The whole-exchange limit: the client's time-out or what is left of the
    // caller's deadline, whichever is shorter.
    long limit_ms = static_cast<long>(options_.timeout.count());
    bool deadline_limits = false;
    if (auto remaining = ctx.Remaining()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*remaining);
      long left_ms = std::max<long>(1, static_cast<long>(left.count()));
      if (limit_ms == 0 || left_ms < limit_ms) {
        limit_ms = left_ms;
        deadline_limits = true;
      }
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(0, limit_ms));

    const std::string method = strings::AsciiUpper(request.method.empty() ? "GET" : request.method);
    bool with_body =
        !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    // What the previous exchange of the handle set is undone here.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, HeaderList(h, request, with_body));

    auto status = Run(h, ctx);
    // The body is the caller's: nothing of it stays with the handle.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);

    if (!status) return Fail(Error::Wrap(status.error(), Prefix(request)));
    CURLcode code = *status;
    if (code != CURLE_OK) {
      if (ex.too_large) {
        return Fail(Error::Wrapf(BodyTooLong(), "{}: answer body longer than {} bytes",
                                 Prefix(request), ex.max_body));
      }
      std::string why = curl_easy_strerror(code);
      if (code == CURLE_OPERATION_TIMEDOUT) {
        // Deadline-like: callers find DeadlineExceeded() in the chain.
        std::string text = Prefix(request);
        if (!deadline_limits) text += " (Client.Timeout exceeded while awaiting headers)";
        return Fail(Error::Wrap(DeadlineExceeded(), text));
      }
      return Fail(TransportError(request, why));
    }
    long rc = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &rc);
    ex.response.status = static_cast<int>(rc);
    return std::move(ex.response);
  }

  // Drives the transfer, looking at the caller's context between waits.
  // Answers libcurl's result, or the context's error when it ended first.
  Result<CURLcode> Run(Handle& h, const Context& ctx) {
    curl_multi_add_handle(h.multi, h.easy);
    CURLcode result = CURLE_OK;
    bool finished = false;
    std::optional<Error> ctx_err;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if ((ctx_err = ctx.Err())) break;
      // libcurl's own timer may be due sooner than our look at the context.
      long due = -1;
      curl_multi_timeout(h.multi, &due);
      if (due == 0) continue;
      int wait = due < 0 || due > kPollMillis ? kPollMillis : static_cast<int>(due);
      curl_multi_poll(h.multi, nullptr, 0, wait, nullptr);
    }
    curl_multi_remove_handle(h.multi, h.easy);
    if (ctx_err) return Fail(*ctx_err);
    return result;
  }

  // Idle handles kept, each with its open connection: enough for every
  // caller of a busy client to find one again.
  static constexpr size_t kMaxIdle = 256;
  const ClientOptions options_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (strings::AsciiEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string Response::StatusLine() const {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

ClientPtr NewClient(ClientOptions options) {
  return std::make_shared<curlClient>(std::move(options));
}

Result<std::string> Origin(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("http: cannot parse addresses");
  std::string text(url);
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string v(out);
    curl_free(out);
    return v;
  };
  std::optional<std::string> scheme, host, port;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    scheme = part(CURLUPART_SCHEME, 0);
    host = part(CURLUPART_HOST, 0);
    port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) {
    return Failf("not an http or https address: \"{}\"", url);
  }
  return strings::AsciiLower(*scheme + "://" + *host + ":" + *port);
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += strings::PercentEncode(k);
    out += '=';
    out += strings::PercentEncode(v);
  }
  return out;
}

}  // namespace tavix::http
