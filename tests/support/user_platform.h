// A substitute user platform: a real JSON-RPC 2.0 server that answers the
// user-platform methods over a unix socket (one JSON value per line) and
// over HTTP (POST "/api/v1/internal/rpc"), from an in-memory store of users
// and groups. Every call is recorded; hooks inject delays, errors, silence,
// disconnects and garbage so that clients meet each failure for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/http_test_server.h"

namespace tavix::testing {

struct PlatformCall {
  std::string transport;  // "unix" or "http"
  std::string method;
  std::string params;  // the raw "params" member; empty when absent
  std::string id;      // the raw id; empty for a notification
};

// What happens to calls of a method ("" matches every method).
struct PlatformHook {
  enum class Kind {
    kError,       // answer with the error object {code, message}
    kDelay,       // answer after `delay`
    kSilence,     // never answer
    kDisconnect,  // close the connection instead of answering (unix)
    kGarbage,     // answer with bytes that are not JSON (unix)
    kResult,      // answer with the raw JSON `result`
    // Send the first `split` bytes of the answer, then the rest once
    // ReleasePaused() is called or `delay` has passed (unix).
    kPause,
  };
  Kind kind = Kind::kError;
  int64_t code = -32000;
  std::string message;
  std::chrono::milliseconds delay{0};
  std::string result;
  int times = -1;  // how many calls it applies to; -1 for all
  size_t split = 0;
};

class SubstituteUserPlatform {
 public:
  SubstituteUserPlatform();
  ~SubstituteUserPlatform();
  SubstituteUserPlatform(const SubstituteUserPlatform&) = delete;
  SubstituteUserPlatform& operator=(const SubstituteUserPlatform&) = delete;

  // Listens on a unix socket at `path` (an old file there is removed).
  void ListenUnix(const std::string& path);
  // Closes the listener and every connection and removes the socket file;
  // ListenUnix may be called again afterwards (a restart).
  void StopUnix();
  size_t UnixConnectionsAccepted() const;

  // Serves HTTP on its own scriptable server (port 0 unless given).
  void ListenHttp(uint16_t port = 0);
  // "http://127.0.0.1:<port>": the base address ("vqs.api").
  std::string HttpBaseUrl() const;
  HttpTestServer& http();

  // ----- the store
  // Adds a user; a missing "unique_id" is made up. Returns the stored user.
  nlohmann::json AddUser(nlohmann::json user);
  // Adds a user that only the cloud-side user service knows: found by id
  // over HTTP, unknown on the unix socket and in every listing.
  void AddCloudUser(nlohmann::json user);
  nlohmann::json AddGroup(nlohmann::json group);
  // Puts the user into the group (the group need not be stored); the
  // membership's source is 1 (directory) unless given.
  void AddMember(const std::string& group_id, const std::string& user_id, int source = 1);
  // The lifecycle and attribute calls answer this failure text for the user.
  void RefuseUser(const std::string& user_id, std::string text);
  std::optional<nlohmann::json> User(const std::string& id) const;
  // The first stored user with this "email" or "user_email".
  std::optional<nlohmann::json> UserByEmail(const std::string& email) const;
  std::optional<nlohmann::json> Group(const std::string& id) const;
  std::vector<std::string> GroupMembers(const std::string& group_id) const;
  // What "system_getHubInfo" answers: replaced whole, or changed in place by
  // `edit` (under the store's lock, so a serving thread sees it whole).
  void SetHubInfo(nlohmann::json info);
  void EditHubInfo(const std::function<void(nlohmann::json&)>& edit);
  // The cloud-side user service's information page ("/ipc/api/v1/info" over
  // HTTP), reporting it set up or not; without a call the page is not served.
  void ServeInfoPage(bool is_setup);
  void SetOrgId(std::string id);
  void SetAccessToken(std::string token);
  // The system-log events published with "logs_syncPublish".
  std::vector<nlohmann::json> PublishedLogs() const;

  // ----- hooks and records
  void AddHook(std::string method, PlatformHook hook);
  void ClearHooks();
  // Sends the rest of every answer a pause hook holds; false when none was held.
  bool ReleasePaused();
  std::vector<PlatformCall> Calls() const;
  size_t CallCount() const;
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearCalls();

  // The answer text to one JSON value received (a message or a batch), or
  // nothing when it needs none. Hooks other than errors and results are
  // applied by the transports.
  struct Reply {
    std::optional<std::string> text;
    std::chrono::milliseconds delay{0};
    bool silence = false;
    bool disconnect = false;
    bool garbage = false;
    size_t pause_at = 0;  // bytes sent before a pause, 0 for none
    std::chrono::milliseconds pause_for{0};
  };
  Reply Answer(const std::string& raw, const std::string& transport);

  struct UnixServer;

 private:
  std::optional<PlatformHook> TakeHook(const std::string& method);
  nlohmann::json Dispatch(const std::string& method, const nlohmann::json& params,
                          const std::string& transport);
  nlohmann::json& UserRef(const std::string& id);
  // The answer's text of a call that lists every user, made without a copy of
  // the users; nothing for any other call. Called with mu_ held.
  std::optional<std::string> AllUsersTextLocked(const std::string& method,
                                                const nlohmann::json& params) const;
  // Stores `u` under `id` (new users go last in platform order) and keeps the
  // e-mail indexes. Called with mu_ held.
  void StoreUserLocked(const std::string& id, nlohmann::json u);
  void IndexMailsLocked(const std::string& id, bool add);
  // The first user in platform order whose `field` ("email" or "user_email")
  // is `mail`; nullptr when none. Called with mu_ held.
  const nlohmann::json* FindByMailLocked(int field, const std::string& mail) const;
  // Whether a user other than `except` has `mail` in either field.
  bool MailTakenLocked(const std::string& mail, const std::string& except) const;

  mutable std::mutex mu_;  // guards the store, hooks and calls
  mutable std::condition_variable calls_cv_;
  std::vector<std::string> user_order_;
  std::map<std::string, nlohmann::json> users_;
  std::map<std::string, nlohmann::json> cloud_users_;  // known over HTTP only
  std::unordered_map<std::string, size_t> user_pos_;   // id -> place in user_order_
  // The users holding each value of "email" (0) and "user_email" (1), by
  // their place in platform order.
  std::unordered_map<std::string, std::map<size_t, std::string>> by_mail_[2];
  std::vector<std::string> group_order_;
  std::map<std::string, nlohmann::json> groups_;
  std::map<std::string, std::vector<std::string>> members_;           // group id -> user ids
  std::map<std::pair<std::string, std::string>, int> member_source_;  // (group, user) -> source
  std::map<std::string, std::string> refusals_;                       // user id -> failure text
  std::vector<std::string> logs_;  // as text: a run of many users publishes as many
  nlohmann::json hub_info_;
  std::optional<bool> info_page_setup_;
  std::string org_id_ = "org-1";
  std::string access_token_ = "substitute-access-token";
  std::multimap<std::string, PlatformHook> hooks_;
  std::vector<PlatformCall> calls_;
  uint64_t next_id_ = 1;

  // The unix listener and the connections it accepted before the last
  // StopUnix; both changed and read by the owning thread only.
  size_t unix_accepted_before_ = 0;
  std::unique_ptr<UnixServer> unix_;
  std::unique_ptr<HttpTestServer> http_;
};

}  // namespace tavix::testing
