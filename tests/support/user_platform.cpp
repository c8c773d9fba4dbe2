/*
 * Stands in for the user platform in tests: it answers JSON-RPC requests from in-memory tables of
 * users, groups and memberships. Requests arrive over a unix socket or over HTTP, and both
 * transports pass the raw text to Answer, which records each message, takes a matching hook and
 * otherwise lets AllUsersTextLocked or Dispatch work out the result. Answer sends nothing itself:
 * it returns a Reply whose text and flags (delay, silence, disconnect, garbage, pause) the
 * transport acts on. Tables, hooks and recorded calls are guarded by mu_, while the socket server
 * keeps its connections, threads and paused answers under a mutex of its own.
 */
#include "support/user_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <list>
#include <set>
#include <thread>

#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/errors.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/socket_conn.h"

namespace tavix::testing {

namespace jr = tavix::jsonrpc;
using json = nlohmann::json;

namespace {

constexpr std::string_view kNotExist = "The requested item does not exist.";

// Thrown by Dispatch and its helpers to end a request with a JSON-RPC error. It does not derive
// from std::exception, so Answer needs a catch clause of its own for it; there the code and
// message go into the error answer unchanged.
struct Fault {
  int64_t code;
  std::string message;
};

// A position past the end is an error, while an explicit null is returned as a value; Text relies
// on that difference. With params ["a"], index 0 gives "a" and index 1 throws.
json Param(const json& params, size_t i) {
  if (!params.is_array() || i >= params.size()) {
    throw Fault{-32602, "missing value for required argument " + std::to_string(i)};
  }
  return params[i];
}

// Null counts as an empty text, but a missing argument still throws through Param.
std::string Text(const json& params, size_t i) {
  json v = Param(params, i);
  if (v.is_null()) return "";
  if (!v.is_string()) throw Fault{-32602, "invalid argument " + std::to_string(i) + ": not a text"};
  return v.get<std::string>();
}

// Lenient, unlike Text: anything but an array gives an empty list, and elements that are not
// strings are skipped, so ["a", 1, "b"] yields a and b.
std::vector<std::string> Texts(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// Every stored user starts from this record, so later code can read a field such as
// u["first_name"] as a string without first checking that the key is there.
json UserTemplate() {
  return json{{"unique_id", ""},
              {"first_name", ""},
              {"last_name", ""},
              {"alias", ""},
              {"full_name", ""},
              {"email", ""},
              {"user_email", ""},
              {"email_status", ""},
              {"phone", ""},
              {"avatar_relative_path", ""},
              {"status", "ACTIVE"},
              {"sso_account", ""},
              {"sso_uuid", ""},
              {"qen_sso_id", ""},
              {"scopes", json::array()},
              {"avatar", ""},
              {"pm_id", ""},
              {"allow_directory_update_attributes", nullptr}};
}

json GroupTemplate() {
  return json{{"unique_id", ""},
              {"name", ""},
              {"full_name", ""},
              {"up_id", ""},
              {"up_ids", json::array()},
              {"status", 1},
              {"external_id", ""},
              {"system_name", ""},
              {"create_time", "2026-01-01T00:00:00Z"}};
}

// Shallow: a key in from replaces the whole value in into, so arrays such as scopes are swapped
// and not joined. Keys that the template lacks are added, and a from that is not an object changes
// nothing.
void Merge(json& into, const json& from) {
  if (!from.is_object()) return;
  for (auto& [k, v] : from.items()) into[k] = v;
}

}  // namespace

// ---------------------------------------------------------------- unix socket

struct SubstituteUserPlatform::UnixServer {
  SubstituteUserPlatform* owner = nullptr;
  std::string path;
  int listen_fd = -1;
  // A pipe whose read end AcceptLoop polls beside the listening socket. Stop writes one byte to it
  // to end a poll that has no timeout.
  int wake[2] = {-1, -1};
  std::thread accept_thread;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool stopping = false;
  // Holds each accepted connection until Stop, including those whose serving thread has ended, so
  // Stop may close a connection a second time.
  std::list<std::shared_ptr<jr::Conn>> conns;
  // Holds both the serving threads and the threads that wait to send a delayed answer. Nothing is
  // taken out before Stop joins them.
  std::list<std::thread> threads;
  size_t accepted = 0;
  int paused = 0;        // answers held by a pause hook
  bool release = false;  // they go on

  struct Peer {
    std::shared_ptr<jr::Conn> conn;
    // The serving thread and delayed-answer threads may send on the same connection at once; this
    // keeps the bytes of one Send from mixing with those of another.
    std::mutex write_mu;
    void Send(std::string_view text, bool end_line = true) {
      std::lock_guard lock(write_mu);
      // Ten seconds, and one more a MiB for a reader that takes its time.
      (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10) +
                                   std::chrono::seconds(text.size() >> 20));
      // A long answer (a whole user list) is written as it is, its line feed
      // after it, rather than copied.
      if (text.size() > (1 << 20)) {
        // Both writes happen under the same write_mu, so no other answer can get between the text
        // and its line feed. A failed first write skips the second.
        if (conn->Write(text) && end_line) (void)conn->Write("\n");
        return;
      }
      std::string line(text);
      if (end_line) line += '\n';
      (void)conn->Write(line);
    }
  };

  // The ASSERT macros return from this function only, so after a failure ListenUnix still keeps
  // the half-started server. Stop allows for that by testing the descriptors and whether the
  // accept thread is joinable.
  void Start() {
    // bind fails if the path already exists, for instance as a socket file left by an earlier run.
    std::filesystem::remove(path);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is strict so that at least one zero byte of the cleared addr stays behind the
    // path as its terminator.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listen_fd, 1024), 0);
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    // Started last, when the socket is listening and the pipe exists, since the loop uses both. A
    // client can connect as soon as Start returns.
    accept_thread = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    while (true) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // A poll cut short, for instance by a signal, is simply tried again.
      if (::poll(p, 2, -1) < 0) continue;
      // Tested before accepting, so a stop request wins over connections still in the queue. The
      // byte is never read from the pipe, which therefore stays readable.
      if (p[1].revents != 0) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto peer = std::make_shared<Peer>();
      peer->conn = jr::NewSocketConn(fd);
      std::lock_guard lock(mu);
      // Stop sets this flag under mu while closing the listed connections. A connection accepted
      // too late for that is not added and gets no thread.
      if (stopping) return;
      ++accepted;
      conns.push_back(peer->conn);
      threads.emplace_back([this, peer] { Serve(peer); });
    }
  }

  // Runs on one thread per connection and handles its requests in order. Only delayed answers
  // leave this thread, so a later request can be answered before an earlier delayed one.
  void Serve(const std::shared_ptr<Peer>& peer) {
    jr::ValueReader reader(*peer->conn);
    while (true) {
      auto raw = reader.Next();
      if (!raw) {
        // Any read failure ends the loop, but only malformed JSON is answered first; the end of
        // the connection is not.
        if (jr::IsSyntaxError(raw.error())) {
          peer->Send(jr::ErrorMessage(jr::ParseError(raw.error().Text())).Encode());
        }
        break;
      }
      Reply r = owner->Answer(*raw, "unix");
      if (r.disconnect) {
        (void)peer->conn->Close();
        break;
      }
      if (r.garbage) {
        peer->Send("}{ this is not JSON");
        continue;
      }
      // No text means there is nothing to answer, as with a notification or a batch made up of
      // notifications.
      if (r.silence || !r.text) continue;
      // A split at 0 or at or past the end would leave one part empty, so such an answer is sent
      // whole further down. With a split at 10 in a 50-byte answer, 10 bytes go out without a line
      // feed, and the other 40 follow with one after the pause.
      if (r.pause_at > 0 && r.pause_at < r.text->size()) {
        {
          std::lock_guard l(mu);
          ++paused;  // before the first bytes, which a client may answer at once
        }
        peer->Send(std::string_view(*r.text).substr(0, r.pause_at), false);
        {
          std::unique_lock l(mu);
          // Ends at the time limit, at ReleasePaused or at Stop, whichever comes first. The rest
          // of the answer is sent in each case.
          cv.wait_for(l, r.pause_for, [&] { return stopping || release; });
          // One release frees all the answers held at that moment, and they wake one after
          // another. The flag must stay set until the last of them has passed, and is then cleared
          // so that the next pause holds again.
          if (--paused == 0) release = false;
        }
        peer->Send(std::string_view(*r.text).substr(r.pause_at));
        continue;
      }
      if (r.delay.count() > 0) {
        std::lock_guard lock(mu);
        // The wait runs on its own thread so that this one can read the next request meanwhile.
        // The text is copied because r ends with this loop pass, and the shared peer keeps the
        // connection object alive.
        threads.emplace_back([this, peer, text = *r.text, delay = r.delay] {
          std::unique_lock l(mu);
          // Waiting on cv rather than sleeping lets Stop end a long delay at once; the answer is
          // then dropped.
          if (cv.wait_for(l, delay, [&] { return stopping; })) return;
          // Send can block for seconds on a slow reader, and holding mu through it would stall
          // accepting, pausing and Stop.
          l.unlock();
          peer->Send(text);
        });
        continue;
      }
      peer->Send(*r.text);
    }
  }

  // The order matters: set the flag and close the connections so that blocked readers return, end
  // the accept thread so that no serving thread can be added from there, then join the rest.
  // Descriptors are closed last, since the accept loop polls them until it ends.
  void Stop() {
    std::list<std::thread> joining;
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& c : conns) (void)c->Close();
      cv.notify_all();
    }
    if (wake[1] >= 0) (void)::write(wake[1], "x", 1);
    if (accept_thread.joinable()) accept_thread.join();
    // Serving threads may add delayed answers until they end; take turns.
    while (true) {
      {
        std::lock_guard lock(mu);
        for (auto& c : conns) (void)c->Close();
        // The threads are moved out under the lock but joined without it, because they need mu to
        // finish. If serving thread A adds delayed thread B while A is being joined, the next
        // round finds B, which sees stopping and ends. An empty round means no thread is left that
        // could add another.
        joining.splice(joining.end(), threads);
      }
      if (joining.empty()) break;
      for (auto& t : joining) t.join();
      joining.clear();
    }
    conns.clear();
    if (listen_fd >= 0) ::close(listen_fd);
    for (int& fd : wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    listen_fd = -1;
    std::filesystem::remove(path);
  }
};

// ---------------------------------------------------------------- platform

SubstituteUserPlatform::SubstituteUserPlatform() {
  hub_info_ = json{{"org_domain", "example.test"},
                   {"org_icon", ""},
                   {"org_id", "org-1"},
                   {"org_name", "Example"},
                   {"host", "https://hub.example.test"},
                   {"sig_jwks", ""},
                   {"host_ping_passed", true}};
  // The root group always has the id "root", which userGroup_getRootUserGroup looks up, and it
  // comes first in group order.
  json root = GroupTemplate();
  root["unique_id"] = "root";
  root["name"] = "All users";
  root["system_name"] = "root";
  groups_["root"] = root;
  group_order_.push_back("root");
}

// Both servers call back into this object, so they are stopped before its tables are destroyed.
SubstituteUserPlatform::~SubstituteUserPlatform() {
  StopUnix();
  if (http_) http_->Stop();
}

// Ends any earlier socket server first, so calling it again acts as a platform restart: users,
// groups, hooks and recorded calls stay.
void SubstituteUserPlatform::ListenUnix(const std::string& path) {
  StopUnix();
  auto s = std::make_unique<UnixServer>();
  s->owner = this;
  s->path = path;
  s->Start();
  unix_ = std::move(s);
}

void SubstituteUserPlatform::StopUnix() {
  if (!unix_) return;
  unix_->Stop();
  {
    std::lock_guard lock(unix_->mu);
    // Carries the count over, so UnixConnectionsAccepted keeps growing across restarts. With 3
    // connections before a restart and 2 after it, the result is 5.
    unix_accepted_before_ += unix_->accepted;
  }
  unix_.reset();
}

// Returns false when no answer is being held, and then leaves release unset, so that a release
// that comes too early cannot let a later pause through.
bool SubstituteUserPlatform::ReleasePaused() {
  if (!unix_) return false;
  std::lock_guard lock(unix_->mu);
  if (unix_->paused == 0) return false;
  unix_->release = true;
  unix_->cv.notify_all();
  return true;
}

size_t SubstituteUserPlatform::UnixConnectionsAccepted() const {
  size_t n = unix_accepted_before_;
  if (unix_) {
    std::lock_guard lock(unix_->mu);
    n += unix_->accepted;
  }
  return n;
}

void SubstituteUserPlatform::ListenHttp(uint16_t port) {
  HttpTestServerOptions options;
  options.port = port;
  http_ = std::make_unique<HttpTestServer>(options);
  // The info page exists only after ServeInfoPage; until then its path falls through to the 404
  // below.
  http_->SetHandler([this](const RecordedRequest& req) -> ScriptedResponse {
    if (req.method == "GET" && req.Path() == "/ipc/api/v1/info") {
      std::lock_guard lock(mu_);
      if (info_page_setup_) {
        json page = {{"code", "ok"},
                     {"data", {{"is_setup", *info_page_setup_}, {"is_setup_draft", false}}}};
        return ScriptedResponse::Json(200, page.dump());
      }
    }
    if (req.Path() != "/api/v1/internal/rpc")
      return ScriptedResponse::Text(404, "404 page not found");
    if (req.method != "POST") return ScriptedResponse::Text(405, "method not allowed");
    // HTTP has no counterpart for a pause, so pause_at is ignored and the answer goes out whole. A
    // disconnect becomes a 502, and a notification gets status 200 with an empty body.
    Reply r = Answer(req.body, "http");
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    if (r.silence) return ScriptedResponse::Stall();
    if (r.disconnect) return ScriptedResponse::Text(502, "connection closed");
    if (r.garbage) return ScriptedResponse::Json(200, "}{ this is not JSON");
    return ScriptedResponse::Json(200, r.text.value_or(""));
  });
}

void SubstituteUserPlatform::SetHubInfo(json info) {
  std::lock_guard lock(mu_);
  hub_info_ = std::move(info);
}

// The callback runs with mu_ held, so it must not call other methods of this object that lock it.
void SubstituteUserPlatform::EditHubInfo(const std::function<void(json&)>& edit) {
  std::lock_guard lock(mu_);
  edit(hub_info_);
}

void SubstituteUserPlatform::SetOrgId(std::string id) {
  std::lock_guard lock(mu_);
  org_id_ = std::move(id);
}

void SubstituteUserPlatform::SetAccessToken(std::string token) {
  std::lock_guard lock(mu_);
  access_token_ = std::move(token);
}

void SubstituteUserPlatform::ServeInfoPage(bool is_setup) {
  std::lock_guard lock(mu_);
  info_page_setup_ = is_setup;
}

// This and http() dereference http_, so ListenHttp has to come first.
std::string SubstituteUserPlatform::HttpBaseUrl() const { return http_->BaseUrl(); }
HttpTestServer& SubstituteUserPlatform::http() { return *http_; }

json SubstituteUserPlatform::AddUser(json user) {
  std::lock_guard lock(mu_);
  json u = UserTemplate();
  Merge(u, user);
  // Users and groups draw on the same counter: with it at 7, a new user becomes u7 and a group
  // added next g8. The returned record tells the caller the id.
  if (u["unique_id"].get<std::string>().empty()) u["unique_id"] = "u" + std::to_string(next_id_++);
  std::string id = u["unique_id"];
  StoreUserLocked(id, u);
  return u;
}

// These users are kept apart from users_: lists and e-mail lookups do not see them. Only
// user_getUserInfoByUniqueId finds them, over HTTP and when no ordinary user has the id.
void SubstituteUserPlatform::AddCloudUser(json user) {
  std::lock_guard lock(mu_);
  json u = UserTemplate();
  Merge(u, user);
  std::string id = u["unique_id"];
  cloud_users_[id] = std::move(u);
}

constexpr const char* kMailFields[2] = {"email", "user_email"};

// Adds or removes the index entries for the mails that the stored record holds now. A removal must
// therefore run before the record changes and an addition after it; otherwise the old address
// would keep pointing at this user.
void SubstituteUserPlatform::IndexMailsLocked(const std::string& id, bool add) {
  auto it = users_.find(id);
  if (it == users_.end()) return;
  const size_t pos = user_pos_.at(id);
  for (int f = 0; f < 2; ++f) {
    std::string mail = it->second.value(kMailFields[f], "");
    if (mail.empty()) continue;
    if (add) {
      // Several users may hold one address, since AddUser does not check for that. Each is kept
      // under its position in user_order_.
      by_mail_[f][mail].emplace(pos, id);
      continue;
    }
    auto holders = by_mail_[f].find(mail);
    if (holders == by_mail_[f].end()) continue;
    holders->second.erase(pos);
    if (holders->second.empty()) by_mail_[f].erase(holders);
  }
}

// A new user takes the next position, so the third one stored gets 2. Storing a known id again
// replaces the record but keeps its position, and with it the order of lists and mail lookups.
void SubstituteUserPlatform::StoreUserLocked(const std::string& id, json u) {
  if (user_pos_.try_emplace(id, user_order_.size()).second) {
    user_order_.push_back(id);
  } else {
    IndexMailsLocked(id, false);
  }
  users_[id] = std::move(u);
  IndexMailsLocked(id, true);
}

const json* SubstituteUserPlatform::FindByMailLocked(int field, const std::string& mail) const {
  auto holders = by_mail_[field].find(mail);
  if (holders == by_mail_[field].end() || holders->second.empty()) return nullptr;
  return &users_.at(holders->second.begin()->second);
}

// Looks in both mail fields, so an address used as one user's email is also taken as another's
// user_email. The user named by except may keep its own address; an empty except makes any holder
// count.
bool SubstituteUserPlatform::MailTakenLocked(const std::string& mail,
                                             const std::string& except) const {
  for (const auto& index : by_mail_) {
    auto holders = index.find(mail);
    if (holders == index.end()) continue;
    for (const auto& [pos, id] : holders->second) {
      if (id != except) return true;
    }
  }
  return false;
}

void SubstituteUserPlatform::AddMember(const std::string& group_id, const std::string& user_id,
                                       int source) {
  std::lock_guard lock(mu_);
  // Neither the group nor the user has to exist. Adding a member twice leaves one entry, but the
  // source is overwritten.
  auto& m = members_[group_id];
  if (std::find(m.begin(), m.end(), user_id) == m.end()) m.push_back(user_id);
  member_source_[{group_id, user_id}] = source;
}

// Only the two profile master updates, of attributes and of lifecycle status, look at refusals;
// other methods change the user as usual.
void SubstituteUserPlatform::RefuseUser(const std::string& user_id, std::string text) {
  std::lock_guard lock(mu_);
  refusals_[user_id] = std::move(text);
}

json SubstituteUserPlatform::AddGroup(json group) {
  std::lock_guard lock(mu_);
  json g = GroupTemplate();
  Merge(g, group);
  if (g["unique_id"].get<std::string>().empty()) g["unique_id"] = "g" + std::to_string(next_id_++);
  std::string id = g["unique_id"];
  // A group stored again under a known id keeps its place in the order and has its record
  // replaced.
  if (!groups_.contains(id)) group_order_.push_back(id);
  groups_[id] = g;
  return g;
}

std::optional<json> SubstituteUserPlatform::User(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<json> SubstituteUserPlatform::UserByEmail(const std::string& email) const {
  std::lock_guard lock(mu_);
  const json* by_email = FindByMailLocked(0, email);
  const json* by_user_email = FindByMailLocked(1, email);
  if (by_email == nullptr && by_user_email == nullptr) return std::nullopt;
  if (by_email == nullptr || by_user_email == nullptr) {
    return by_email != nullptr ? *by_email : *by_user_email;
  }
  // Both fields hold it: the user earlier in platform order.
  return user_pos_.at(by_email->value("unique_id", "")) <=
                 user_pos_.at(by_user_email->value("unique_id", ""))
             ? *by_email
             : *by_user_email;
}

std::optional<json> SubstituteUserPlatform::Group(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(id);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SubstituteUserPlatform::GroupMembers(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(id);
  return it == members_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<json> SubstituteUserPlatform::PublishedLogs() const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  out.reserve(logs_.size());
  for (const std::string& text : logs_) out.push_back(json::parse(text));
  return out;
}

void SubstituteUserPlatform::AddHook(std::string method, PlatformHook hook) {
  std::lock_guard lock(mu_);
  hooks_.emplace(std::move(method), std::move(hook));
}

void SubstituteUserPlatform::ClearHooks() {
  std::lock_guard lock(mu_);
  hooks_.clear();
}

std::vector<PlatformCall> SubstituteUserPlatform::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t SubstituteUserPlatform::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

// A call counts as soon as it is recorded, before it is carried out, so a true result does not
// mean that its changes are visible yet. The count starts again from zero after ClearCalls.
bool SubstituteUserPlatform::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return calls_cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void SubstituteUserPlatform::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Called with mu_ held.
std::optional<PlatformHook> SubstituteUserPlatform::TakeHook(const std::string& method) {
  // Hooks for the method itself come first, then those under the empty name, which match any
  // method.
  for (const std::string& key : {method, std::string()}) {
    auto range = hooks_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      PlatformHook h = it->second;
      // The hook is copied above because this may erase it. With times at 2 it serves two calls
      // and is gone; with 0 it is never used up and stays until ClearHooks.
      if (it->second.times > 0 && --it->second.times == 0) hooks_.erase(it);
      return h;
    }
  }
  return std::nullopt;
}

// Runs on the threads of both transports at once, so it takes mu_ for short stretches and holds it
// neither while parsing nor while encoding the final answer. Text that is not valid JSON is
// answered with a parse error and not recorded as a call.
SubstituteUserPlatform::Reply SubstituteUserPlatform::Answer(const std::string& raw,
                                                             const std::string& transport) {
  Reply reply;
  if (auto ok = jr::CheckValue(raw); !ok) {
    reply.text = jr::ErrorMessage(jr::ParseError(ok.error().Text())).Encode();
    return reply;
  }
  auto [msgs, batch] = jr::ParseMessage(raw);
  if (batch && msgs.empty()) {
    reply.text = jr::ErrorMessage(jr::InvalidRequestError("empty batch")).Encode();
    return reply;
  }
  std::vector<jr::Message> answers;
  for (const auto& m : msgs) {
    std::optional<PlatformHook> hook;
    {
      std::lock_guard lock(mu_);
      // Each message of a batch is recorded as a call of its own, and so are messages without a
      // method.
      calls_.push_back({transport, m.method, m.params, m.id});
      calls_cv_.notify_all();
      if (!m.method.empty()) hook = TakeHook(m.method);
    }
    if (m.method.empty() && (m.error || !m.result.empty())) continue;  // an answer: nothing to say
    // The error carries the id of the message if that is usable, so the client can match it to its
    // request.
    if (!m.IsCall() && !m.IsNotification()) {
      answers.push_back(m.HasValidID()
                            ? m.ErrorResponse(jr::InvalidRequestError("invalid request"))
                            : jr::ErrorMessage(jr::InvalidRequestError("invalid request")));
      continue;
    }
    // These kinds change how the answer is delivered, not what is done: a silenced user_addUserSL
    // still stores the user. Delivery concerns the whole reply, so in a batch they have no effect,
    // although the hook has been used up; kError and kResult work there too.
    if (hook && !batch) {
      switch (hook->kind) {
        case PlatformHook::Kind::kDelay:
          reply.delay = hook->delay;
          break;
        case PlatformHook::Kind::kSilence:
          reply.silence = true;
          break;
        case PlatformHook::Kind::kDisconnect:
          reply.disconnect = true;
          break;
        case PlatformHook::Kind::kGarbage:
          reply.garbage = true;
          break;
        case PlatformHook::Kind::kPause:
          reply.pause_at = hook->split;
          reply.pause_for = hook->delay;
          break;
        default:
          break;
      }
    }
    jr::Message answer;
    if (hook && hook->kind == PlatformHook::Kind::kError) {
      answer = m.ErrorResponse(jr::FromJsonError({hook->code, hook->message, {}}));
    } else if (hook && hook->kind == PlatformHook::Kind::kResult) {
      answer = m.Response(hook->result);
    } else {
      try {
        json params = m.params.empty() ? json() : json::parse(m.params);
        json result;
        std::optional<std::string> list;
        {
          // Held for the whole method, so one request sees and changes the tables without another
          // coming in between.
          std::lock_guard lock(mu_);
          list = AllUsersTextLocked(m.method, params);
          if (!list) result = Dispatch(m.method, params, transport);
        }
        answer = m.Response(list ? std::move(*list) : jr::EncodeValue(jr::Value(result)));
      } catch (const Fault& f) {
        answer = m.ErrorResponse(jr::FromJsonError({f.code, f.message, {}}));
      } catch (const std::exception& e) {
        // Reached for params that do not parse and for fields of the wrong type, where the JSON
        // library throws; both are reported as invalid parameters.
        answer = m.ErrorResponse(jr::FromJsonError({-32602, e.what(), {}}));
      }
    }
    // A notification has been carried out by now, but gets no answer, not even an error.
    if (m.IsNotification()) continue;
    answers.push_back(std::move(answer));
  }
  if (answers.empty()) return reply;
  reply.text = batch ? jr::EncodeBatch(answers) : answers[0].Encode();
  return reply;
}

// Called with mu_ held.
std::optional<std::string> SubstituteUserPlatform::AllUsersTextLocked(const std::string& method,
                                                                      const json& p) const {
  // Handles the two requests for all users by writing the JSON text directly, which avoids copying
  // every user into one large array first. Any other request returns nullopt and goes on to
  // Dispatch, so user_getAllUserList has no branch there.
  if (method != "user_getAllUserList" &&
      !(method == "user_listSimpleUsers" && Param(p, 0).value("all_users", false))) {
    return std::nullopt;
  }
  std::string out = "[";
  for (const auto& id : user_order_) {
    // Only the opening bracket is there before the first user, so the comma is left out; without
    // users the result is [].
    if (out.size() > 1) out += ',';
    out += jr::EncodeJson(users_.at(id));
  }
  out += ']';
  return out;
}

// The reference points into users_ and may be used only while mu_ is held. A caller that changes a
// mail field through it would also have to call IndexMailsLocked before and after.
json& SubstituteUserPlatform::UserRef(const std::string& id) {
  auto it = users_.find(id);
  if (it == users_.end()) throw Fault{-32000, std::string(kNotExist)};
  return it->second;
}

// Called with mu_ held.
json SubstituteUserPlatform::Dispatch(const std::string& method, const json& p,
                                      const std::string& transport) {
  auto users_by_ids = [&](const std::vector<std::string>& ids) {
    // Follows the order of the ids asked for and leaves out unknown ones, so the result can be
    // shorter than the request.
    json out = json::array();
    for (const auto& id : ids) {
      if (auto it = users_.find(id); it != users_.end()) out.push_back(it->second);
    }
    return out;
  };
  auto find_user = [&](int field, const std::string& value) -> json {
    const json* u = FindByMailLocked(field, value);
    return u != nullptr ? *u : json();
  };
  auto group_of = [&](const json& g) -> std::string {
    return g.is_object() ? g.value("unique_id", "") : "";
  };
  auto add_member = [&](const std::string& gid, const std::string& uid) {
    auto& m = members_[gid];
    if (std::find(m.begin(), m.end(), uid) == m.end()) m.push_back(uid);
  };
  auto remove_member = [&](const std::string& gid, const std::string& uid) {
    auto& m = members_[gid];
    m.erase(std::remove(m.begin(), m.end(), uid), m.end());
  };
  // Repeats the steps of AddGroup, which takes mu_ itself and so cannot be called from here.
  // Updates use it too, and they start from the template: an update with only unique_id and name
  // resets the other fields, such as up_id, to their defaults.
  auto store_group = [&](const json& in) {
    json g = GroupTemplate();
    Merge(g, in);
    if (g["unique_id"].get<std::string>().empty())
      g["unique_id"] = "g" + std::to_string(next_id_++);
    std::string id = g["unique_id"];
    if (!groups_.contains(id)) group_order_.push_back(id);
    groups_[id] = g;
    return id;
  };
  auto set_status = [&](const std::string& id, const char* status) {
    UserRef(id)["status"] = status;
  };

  // users
  if (method == "user_activateUser") return set_status(Text(p, 0), "ACTIVE"), json();
  if (method == "user_deactivateUser") return set_status(Text(p, 0), "DEACTIVATED"), json();
  if (method == "user_addUserSL") {
    json params = Param(p, 0);
    // The platform refuses an e-mail address that another user has.
    for (const char* k : {"email", "user_email"}) {
      std::string mail = params.value(k, "");
      if (mail.empty()) continue;
      // Runs before anything is stored, so a refused request leaves the tables as they were.
      // Passing user_id lets an existing user be saved again with its own address.
      if (MailTakenLocked(mail, params.value("user_id", ""))) {
        throw Fault{-32000, "email is used"};
      }
    }
    json u = UserTemplate();
    for (const char* k : {"first_name", "last_name", "alias", "email", "user_email", "pm_id"}) {
      if (params.contains(k) && params[k].is_string()) u[k] = params[k];
    }
    if (params.contains("status") && params["status"].is_string()) u["status"] = params["status"];
    u["full_name"] = u["first_name"].get<std::string>() + " " + u["last_name"].get<std::string>();
    std::string id = params.value("user_id", "");
    if (id.empty()) id = "u" + std::to_string(next_id_++);
    u["unique_id"] = id;
    StoreUserLocked(id, u);
    // Both lists only add memberships; groups that the user is already in stay even if they are
    // not named.
    for (const auto& g : Texts(params.value("group_ids", json::array()))) add_member(g, id);
    for (const auto& g : Texts(params.value("add_group_ids", json::array()))) add_member(g, id);
    return u;
  }
  if (method == "user_batchAddUserSL") {
    json params = Param(p, 0);
    json ok = json::array();
    for (const auto& in : params.value("users", json::array())) {
      json u = UserTemplate();
      std::string id = in.value("user_id", "");
      if (id.empty()) id = "u" + std::to_string(next_id_++);
      u["unique_id"] = id;
      u["first_name"] = in.value("first_name", "");
      u["last_name"] = in.value("last_name", "");
      StoreUserLocked(id, u);
      for (const auto& g : Texts(params.value("group_ids", json::array()))) add_member(g, id);
      // The answer echoes the entry as it was sent, so an id made up here does not appear in it.
      ok.push_back(in);
    }
    return json{{"success_users", ok}, {"failed_users", json::array()}, {"uuid", "batch-1"}};
  }
  if (method == "user_getUserByUserEmail") return find_user(1, Text(p, 0));
  if (method == "user_getUserInfoByEmail") return find_user(0, Text(p, 0));
  if (method == "user_getUserInfoByUniqueId") {
    const std::string id = Text(p, 0);
    if (auto it = users_.find(id); it != users_.end()) return it->second;
    // Cloud users are visible over HTTP only; over the unix socket an unknown id gives null.
    auto cloud = transport == "http" ? cloud_users_.find(id) : cloud_users_.end();
    return cloud == cloud_users_.end() ? json() : cloud->second;
  }
  if (method == "user_getUserListByUniqueIds") return users_by_ids(Texts(Param(p, 0)));
  if (method == "user_listSimpleUsers") {
    json q = Param(p, 0);
    return users_by_ids(Texts(q.value("user_ids", json::array())));
  }
  if (method == "user_listUserByIDs") {
    json list = users_by_ids(Texts(Param(p, 0)));
    return json{{"page", 1},
                {"num", list.size()},
                {"total", list.size()},
                {"update_time", 0},
                {"users", list}};
  }
  if (method == "user_getInvitationLink") {
    return "http://127.0.0.1/invite/" + UserRef(Text(p, 0))["unique_id"].get<std::string>();
  }
  if (method == "credential_storeRecordAndCode") {
    std::string id = Text(p, 0);
    return json{{"code", "code-" + id}, {"hub_endpoint", "http://127.0.0.1/hub"}, {"id", id}};
  }
  if (method == "user_profileMasterUpdateUsersAttributes") {
    json params = Param(p, 0);
    json ok = json::array(), failures = json::array();
    for (const auto& a : params.value("users", json::array())) {
      std::string id = a.value("user_id", "");
      auto it = users_.find(id);
      // One failing user does not stop the rest: it goes into failures and the loop moves on. An
      // unknown id is reported as not existing even if a refusal was set for it.
      if (it == users_.end() || refusals_.contains(id)) {
        failures.push_back(
            {{"user_id", id}, {"error_msg", it == users_.end() ? kNotExist : refusals_[id]}});
        continue;
      }
      // Takes the old address out of the index while the record still holds it; the second call
      // below enters the new one.
      IndexMailsLocked(id, false);
      for (const char* k : {"email", "first_name", "last_name", "alias"}) {
        if (a.contains(k) && a[k].is_string()) it->second[k] = a[k];
      }
      IndexMailsLocked(id, true);
      for (const auto& g : Texts(a.value("group_ids", json::array()))) add_member(g, id);
      for (const auto& g : Texts(a.value("add_group_ids", json::array()))) add_member(g, id);
      for (const auto& g : Texts(a.value("remove_group_ids", json::array()))) remove_member(g, id);
      ok.push_back(id);
    }
    return json{
        {"task_id", params.value("task_id", "")}, {"success_user_ids", ok}, {"failures", failures}};
  }
  if (method == "user_profileMasterUpdateUsersLifecycleStatus") {
    json params = Param(p, 0);
    const char* status = params.value("operation", "") == "deactivate" ? "DEACTIVATED" : "ACTIVE";
    json ok = json::array(), failures = json::array();
    for (const auto& id : Texts(params.value("user_ids", json::array()))) {
      auto it = users_.find(id);
      if (it == users_.end() || refusals_.contains(id)) {
        failures.push_back(
            {{"user_id", id}, {"error_msg", it == users_.end() ? kNotExist : refusals_[id]}});
        continue;
      }
      it->second["status"] = status;
      ok.push_back(id);
    }
    return json{
        {"task_id", params.value("task_id", "")}, {"success_user_ids", ok}, {"failures", failures}};
  }
  if (method == "user_updateUsersProfileMaster") {
    json params = Param(p, 0);
    std::string pm = params.value("pm_id", "");
    // Clearing comes first, so that the users named below end up as the only holders of this
    // pm_id. If u1 and u2 have it and the request names u2 and u3, u1 loses it and the other two
    // have it.
    if (params.value("clear_all", false)) {
      for (auto& [id, u] : users_) {
        if (u["pm_id"] == pm) u["pm_id"] = "";
      }
    }
    for (const auto& id : Texts(params.value("user_ids", json::array()))) UserRef(id)["pm_id"] = pm;
    return json();
  }
  if (method == "user_idpSyncStarted" || method == "user_syncDone" ||
      method == "user_updateImportStats" || method == "user_updateSsoTestSuccess") {
    return json();
  }
  // groups
  if (method == "userGroup_getRootUserGroup") return groups_["root"];
  if (method == "userGroup_getAllUserGroup") {
    json out = json::array();
    for (const auto& id : group_order_) out.push_back(groups_[id]);
    return out;
  }
  if (method == "userGroup_getUserGroup") {
    auto it = groups_.find(Text(p, 0));
    if (it == groups_.end()) throw Fault{-32000, std::string(kNotExist)};
    return it->second;
  }
  if (method == "userGroup_checkIfNameExist" || method == "userGroup_groupCheckIfNameExist") {
    std::string name = Text(p, 0);
    // An empty parent matches a group anywhere. For userGroup_checkIfNameExist a null second
    // argument means the same, while leaving it out is an error.
    std::string parent = method == "userGroup_checkIfNameExist" ? Text(p, 1) : "";
    for (const auto& id : group_order_) {
      const json& g = groups_[id];
      if (g["name"] == name && (parent.empty() || g["up_id"] == parent)) return g;
    }
    // A free name is reported as an error, not as a null result.
    throw Fault{-32000, std::string(kNotExist)};
  }
  if (method == "userGroup_addUserGroup") return store_group(Param(p, 0));
  if (method == "userGroup_addGroups" || method == "userGroup_saveGroups" ||
      method == "userGroup_updateGroups") {
    for (const auto& g : Param(p, 0)) store_group(g);
    return json();
  }
  if (method == "userGroup_updateUserGroup") return store_group(Param(p, 0)), json();
  if (method == "userGroup_deleteGroups" || method == "userGroup_deleteUserGroup") {
    std::vector<std::string> ids = method == "userGroup_deleteGroups"
                                       ? Texts(Param(p, 0))
                                       : std::vector<std::string>{group_of(Param(p, 0))};
    for (const auto& id : ids) {
      // An unknown id is passed over without an error. The id has to leave group_order_ too,
      // because userGroup_getAllUserGroup looks up each id listed there.
      groups_.erase(id);
      members_.erase(id);
      group_order_.erase(std::remove(group_order_.begin(), group_order_.end(), id),
                         group_order_.end());
    }
    return json();
  }
  if (method == "userGroup_addUserToGroups" || method == "userGroup_removeUserFromGroups") {
    std::string uid = Text(p, 0);
    for (const auto& g : Texts(Param(p, 1))) {
      method == "userGroup_addUserToGroups" ? add_member(g, uid) : remove_member(g, uid);
    }
    return json();
  }
  if (method == "userGroup_addUsersToGroup" || method == "userGroup_removeUsersFromGroup") {
    std::string gid = group_of(Param(p, 0));
    for (const auto& u : Texts(Param(p, 1))) {
      method == "userGroup_addUsersToGroup" ? add_member(gid, u) : remove_member(gid, u);
    }
    return json();
  }
  if (method == "userGroup_updateUserGroups") {
    json params = Param(p, 0);
    std::string uid = params.value("user_id", "");
    // Replaces the memberships instead of adding to them: a user in g1 and g2 with group_ids
    // ["g2", "g3"] ends in g2 and g3, and with an empty list in no group.
    for (auto& [gid, m] : members_) m.erase(std::remove(m.begin(), m.end(), uid), m.end());
    for (const auto& g : Texts(params.value("group_ids", json::array()))) add_member(g, uid);
    return json();
  }
  if (method == "userGroup_listAllUserIdsInGroup") {
    auto it = members_.find(group_of(Param(p, 0)));
    return it == members_.end() ? json::array() : json(it->second);
  }
  if (method == "userGroup_listAllUserInGroups") {
    // Each user's groups, by user id.
    json out = json::object();
    // Turns the table round: with u1 and u2 in g1 and u1 in g2, u1 gets both groups and u2 only
    // g1. Users without a group do not appear.
    for (const auto& [gid, m] : members_) {
      for (const auto& uid : m) {
        if (!out.contains(uid)) out[uid] = json::array();
        out[uid].push_back(gid);
      }
    }
    return out;
  }
  if (method == "userGroup_listUserInGroupsByUserId") {
    std::string uid = Text(p, 0);
    json out = json::array();
    for (const auto& [gid, m] : members_) {
      if (std::find(m.begin(), m.end(), uid) != m.end()) {
        // Members added through requests have no recorded source and are reported with 1;
        // AddMember records one.
        auto src = member_source_.find({gid, uid});
        out.push_back({{"unique_id", gid + "-" + uid},
                       {"group_id", gid},
                       {"user_id", uid},
                       {"source", src == member_source_.end() ? 1 : src->second}});
      }
    }
    return out;
  }
  // assignments, roles, logs, system, tokens
  if (method == "assignment_assignResourcesToSubject") return json();
  if (method == "assignment_listByResourceTypes") {
    return json{{"wifi", json::array()}, {"vpn", json::array()}};
  }
  if (method == "role_listRolesOfUser") return json::array();
  if (method == "logs_syncPublish")
    return logs_.push_back(Param(p, 0).dump(-1, ' ', false, json::error_handler_t::replace)),
           json();
  if (method == "system_getHubInfo") return hub_info_;
  if (method == "system_getOrgId") return org_id_;
  if (method == "system_idpScopeSelected" || method == "system_idpSetuped" ||
      method == "system_idpUpdated") {
    return json();
  }
  if (method == "token_getAccessToken") return access_token_;
  // Also reached by a misspelt or newly needed method name, so a test sees an error answer and not
  // an empty result.
  throw Fault{-32601, "the method " + method + " does not exist/is not available"};
}

}  // namespace tavix::testing
