/*
 * Carries typed user, group, role and resource operations to a user platform over JSON-RPC, either
 * through a local Unix socket or through a URL. An operation encodes its arguments with MakeParams
 * and hands them, with a remote method name and a warning prefix, to a Caller, which dials when it
 * has no client yet, makes the call, logs and decodes. The Caller also remembers whether the
 * platform is in an outage, so that its start and end are logged once. The factories dial at
 * construction but return a client even when that fails; a later call dials again.
 */
#include "gateway/platform/platform_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "data/apitypes/schema.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/errors.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/logger.h"
#include "lib/jsonrpc/socket_conn.h"
#include "lib/jsonrpc/streamed_call.h"

namespace tavix::gateway {
namespace {

// MissingIsNone looks for this sentence inside an error's text, so it must match the platform's
// wording exactly; otherwise a missing group is reported as a failure.
constexpr std::string_view kNotExist = "The requested item does not exist.";
// Bounds the dial alone. An ordinary call then gets jsonrpc::kCallTimeout of its own.
constexpr auto kDialTimeout = std::chrono::seconds(10);

using jsonrpc::ClientPtr;
using Params = std::optional<std::string>;

// The params array of the given values, each in its own JSON form.
template <typename... A>
Result<Params> MakeParams(const A&... args) {
  // The values keep the order of the arguments: the two texts "a" and "b" give ["a","b"]. An
  // argument that cannot be encoded makes the whole result an error, which Logged returns before
  // anything is sent.
  std::string out = "[";
  std::optional<Error> err;
  bool first = true;
  // After the first failure the remaining values are skipped, so err holds the error of the
  // earliest bad argument.
  auto add = [&](const auto& v) {
    if (err) return;
    auto text = models::EncodeValue(v);
    if (!text) {
      err = text.error();
      return;
    }
    if (!first) out += ',';
    first = false;
    out += *text;
  };
  (add(args), ...);
  if (err) return Fail(*err);
  out += ']';
  return Params(std::move(out));
}

// The shared call path of both clients: the dial under the write lock, the
// call's debug line, the warning after a failure, and result decoding.
class Caller {
 public:
  // `address` names the platform in messages: its socket or URL. `dial`
  // logs its failure when told to: the first of an outage only.
  // `dial_stream`, when given, opens a stream of its own for a call whose
  // answer is read as it arrives (StreamElements).
  Caller(std::string prefix, std::string address, log::LoggerPtr logger,
         std::function<Result<ClientPtr>(const Context&, bool log_failure)> dial,
         std::function<Result<std::shared_ptr<jsonrpc::Conn>>(const Context&)> dial_stream = {})
      : prefix_(std::move(prefix)),
        address_(std::move(address)),
        l_(std::move(logger)),
        dial_(std::move(dial)),
        dial_stream_(std::move(dial_stream)) {}

  const log::LoggerPtr& l() const { return l_; }
  const std::string& prefix() const { return prefix_; }

  // Used by the factories for the first connection. A failure leaves client_ null, and the next
  // CallWithTimeOut tries again.
  Status Dial() {
    std::unique_lock lock(mu_);
    return DialLocked();
  }

  // Makes one call; `warn` (when not empty) is the warning's text before
  // the error's.
  Status Call(const jsonrpc::ResultSink& sink, std::string_view method,
              const Result<Params>& params, const std::string& warn) {
    // Dereferencing params inside the lambda is valid because Logged runs it only after checking
    // that params holds a value.
    return Logged(method, params, warn, [&] { return CallWithTimeOut(sink, method, *params); });
  }

  // A call whose result, when it is a list, goes to `element` one element at
  // a time as the answer arrives, on a stream of its own: the answer is
  // never held whole, and it may take as long as it keeps coming (nothing
  // arriving for the call deadline fails it). Any other result goes whole to
  // `whole`. Without a stream of its own, the call is an ordinary one with
  // the whole result handed to `whole`.
  Status StreamElements(const jsonrpc::ResultSink& element, const jsonrpc::ResultSink& whole,
                        std::string_view method, const Result<Params>& params,
                        const std::string& warn) {
    if (!dial_stream_) return Call(whole, method, params, warn);
    return Logged(method, params, warn, [&]() -> Status {
      // The deadline covers opening the stream only. It is cancelled before the answer is read,
      // since a long list may take far longer than ten seconds to arrive.
      auto [ctx, cancel] = Context::Background().WithTimeout(kDialTimeout);
      auto conn = dial_stream_(ctx);
      cancel();
      if (!conn) return Fail(Unreachable(conn.error()));
      bool answered = false;
      // Wraps a sink so that the arrival of a result sets answered before the sink runs. An error
      // from the sink itself, such as an element that does not decode, is then not mistaken for an
      // unreachable platform. The wrapper refers to the sink and does not copy it, so the sink
      // must outlive the call.
      auto seen = [&](const jsonrpc::ResultSink& sink) {
        return [&](std::string_view raw) -> Status {
          answered = true;
          return sink ? sink(raw) : Ok();
        };
      };
      auto s = jsonrpc::StreamedCall(**conn, method, *params, seen(element), seen(whole));
      (void)(*conn)->Close();
      // The stream is closed before the outcome is settled, on success and on failure alike, as it
      // serves this one call.
      return Settle(std::move(s), answered);
    });
  }

  // Makes one ordinary call, dialling first if there is no client. The pointer is copied under the
  // lock and the call runs without it, so slow calls do not block one another here, and the copy
  // keeps the client alive meanwhile. A failed call does not clear client_: the next call uses the
  // same client.
  Status CallWithTimeOut(const jsonrpc::ResultSink& sink, std::string_view method,
                         const Params& params) {
    ClientPtr c;
    {
      std::shared_lock lock(mu_);
      c = client_;
    }
    if (!c) {
      std::unique_lock lock(mu_);
      // Checked again under the exclusive lock, because another thread may have dialled between
      // the two locks; without this, two waiting threads would each open a connection.
      if (!client_) {
        if (auto s = DialLocked(); !s) return Fail(Unreachable(s.error()));
      }
      c = client_;
    }
    // Whether the platform answered: with a result, or with an error of its
    // own; anything else is the way to it failing.
    bool answered = false;
    // Sets answered even for a call made without a sink, as Do makes it, so a result nobody reads
    // still counts as an answer.
    jsonrpc::ResultSink seen = [&](std::string_view raw) -> Status {
      answered = true;
      return sink ? sink(raw) : Ok();
    };
    // This deadline starts after any dial above, so a call that has to dial first can take up to
    // both timeouts together.
    auto [ctx, cancel] = Context::Background().WithTimeout(jsonrpc::kCallTimeout);
    auto s = c->CallRaw(ctx, seen, method, params);
    cancel();
    return Settle(std::move(s), answered);
  }

  // Decodes the result into T. A decoding error is returned through the sink, so the caller gets
  // it as a failed call, yet the platform counts as reachable because it did answer. If the call
  // succeeds without the sink being run, the value is none.
  template <typename T>
  Maybe<T> Get(std::string_view method, const Result<Params>& params, const std::string& warn) {
    std::optional<T> out;
    auto s = Call(
        [&](std::string_view raw) -> Status {
          auto v = models::DecodeValue<T>(raw);
          if (!v) return Fail(v.error());
          out = std::move(*v);
          return Ok();
        },
        method, params, warn);
    if (!s) return Fail(s.error());
    return out;
  }

  // A result whose null reads as its empty value (a list, a text).
  template <typename T>
  Result<T> GetOrEmpty(std::string_view method, const Result<Params>& params,
                       const std::string& warn) {
    auto r = Get<T>(method, params, warn);
    if (!r) return Fail(r.error());
    // Replaces none by an empty T, so a caller cannot tell a null result from an empty list or
    // text. Use Get where that difference matters.
    return r->value_or(T{});
  }

  // For operations whose result is of no interest: with a null sink the content is dropped and
  // only success or failure comes back.
  Status Do(std::string_view method, const Result<Params>& params, const std::string& warn) {
    return Call(nullptr, method, params, warn);
  }

 private:
  // The debug line before a call and the warning after its failure.
  Status Logged(std::string_view method, const Result<Params>& params, const std::string& warn,
                const std::function<Status()>& call) {
    // Arguments that could not be encoded end the call here: nothing is sent, no warning is
    // written and the outage state stays as it was.
    if (!params) return Fail(params.error());
    // The level is checked first so that the arguments are not scanned and copied by RedactSecrets
    // when the line would be dropped.
    if (l_->Enabled(log::Level::kDebug)) {
      l_->Debugf("{} rpc call, method: {}, args: {}", prefix_, method,
                 *params ? jsonrpc::RedactSecrets(**params) : std::string("null"));
    }
    auto s = call();
    // An unreachable platform is logged once for the whole outage.
    if (!s && !warn.empty() && !errs::Explained(s.error())) {
      // The prefix carries its own separator: "failed to activate user 42: " is followed directly
      // by the error's text. An empty prefix means the caller alone learns of the failure.
      l_->Warnf("{}{}", warn, s.error().Text());
    }
    return s;
  }

  // A call's outcome: the platform answered (with a result, or with an
  // error of its own), or the way to it failed.
  Status Settle(Status s, bool answered) {
    // An error counts as an answer when a result had arrived, when it carries a JSON-RPC error
    // code, or when it says there was no result. It is then returned unchanged and ends an outage.
    // Any other error, for instance a connection closed before the reply, is turned into the
    // unreachable error.
    if (s || answered || jsonrpc::FindErrorCode(s.error()) ||
        s.error().Is(jsonrpc::ErrNoResult())) {
      Reachable();
      return s;
    }
    return Fail(Unreachable(s.error()));
  }

  // mu_ must be held exclusively by the caller, since client_ is replaced here. On failure client_
  // keeps its previous value.
  Status DialLocked() {
    auto [ctx, cancel] = Context::Background().WithTimeout(kDialTimeout);
    // The dial function is told to log its failure only while no outage is known; during one,
    // repeated attempts fail without a new line from it.
    auto c = dial_(ctx, !down_.load());
    cancel();
    if (!c) return Fail(c.error());
    client_ = std::move(*c);
    return Ok();
  }

  // The failure explained for the caller; logged at error level when it
  // starts an outage.
  Error Unreachable(const Error& cause) {
    std::string words = fmt::format("user platform unreachable: {}: {}", address_, cause.Text());
    // exchange returns the previous state, so when several calls fail at the same moment just one
    // of them sees false and logs the start of the outage.
    if (!down_.exchange(true)) l_->Errorf("{}", words);
    // The explained error is what Logged recognises with errs::Explained, and that keeps it from
    // adding a warning for a failure already logged here.
    return errs::Explain(cause, std::move(words));
  }
  void Reachable() {
    // The same exchange in the other direction: a successful call outside an outage logs nothing,
    // and the first answer after one logs a single line.
    if (down_.exchange(false)) l_->Infof("user platform reachable again: {}", address_);
  }

  const std::string prefix_;
  const std::string address_;
  const log::LoggerPtr l_;
  std::atomic<bool> down_{false};  // in an outage: the last call did not reach the platform
  const std::function<Result<ClientPtr>(const Context&, bool)> dial_;
  const std::function<Result<std::shared_ptr<jsonrpc::Conn>>(const Context&)> dial_stream_;
  // Held shared to copy client_ and exclusively for the whole of a dial, so calls that find no
  // client wait for the one dial in progress.
  std::shared_mutex mu_;
  ClientPtr client_;  // guarded by mu_
};

// A look-up of a group where "The requested item does not exist." means
// not found.
Maybe<model::QRVGroup> MissingIsNone(Maybe<model::QRVGroup> r) {
  // This runs after the call has finished, so the warning for the failed look-up is already
  // written when the error becomes an empty success. The text is searched, not compared, because
  // the sentence may have other words around it.
  if (!r && r.error().Text().find(kNotExist) != std::string::npos) return std::nullopt;
  return r;
}

// Operations the two clients share, each a row: method, params, result, warning.
class platformClientBase : public virtual PlatformClient {
 public:
  explicit platformClientBase(std::unique_ptr<Caller> caller) : c_(std::move(caller)) {}

  // The arguments are positional: their order in MakeParams is the order the remote method
  // receives them in, here and in the operations below. Reordering them changes the request
  // without a compile error when the types allow it.
  Status ActivateUser(const std::string& id, const model::ActorData& actor) override {
    return c_->Do("user_activateUser", MakeParams(id, actor),
                  fmt::format("failed to activate user {}: ", id));
  }
  Maybe<model::User> AddUser(const model::ActorData& actor,
                             const model::AddUserParams& user) override {
    DebugParams("user_addUserSL", user);
    // The request carries the user first and the actor second, the reverse of this method's own
    // parameters.
    return c_->Get<model::User>("user_addUserSL", MakeParams(user, actor), "rpc call failed ");
  }
  // A null result comes back as an empty text with success, so a caller that needs the returned
  // text must check that it is not empty.
  Result<std::string> AddUserGroup(const model::QRVGroup& group) override {
    return c_->GetOrEmpty<std::string>("userGroup_addUserGroup", MakeParams(group),
                                       "failed to add user group: ");
  }
  Status AddUsersToGroup(const model::QRVGroup& group, const StringList& ids) override {
    return c_->Do("userGroup_addUsersToGroup", MakeParams(group, ids),
                  fmt::format("failed to add users to group {}: ", group.UniqueId));
  }
  Status AssignResourcesToSubject(const std::string& lead, const std::string& type,
                                  const std::string& id,
                                  const model::AssignmentsParams& params) override {
    // Sent as lead, type, id, params, while the warning names the id before the type.
    return c_->Do("assignment_assignResourcesToSubject", MakeParams(lead, type, id, params),
                  fmt::format("failed to assign resources to subject {} of type {}: ", id, type));
  }
  Maybe<model::BatchAddUserResult> BatchAddUserSL(const model::BatchAddUserParams& params,
                                                  const model::ActorData& actor) override {
    return c_->Get<model::BatchAddUserResult>("user_batchAddUserSL", MakeParams(params, actor),
                                              "rpc call failed ");
  }
  Status DeactivateUser(const std::string& id, const model::ActorData& actor) override {
    return c_->Do("user_deactivateUser", MakeParams(id, actor),
                  fmt::format("failed to deactivate user {}: ", id));
  }
  Status DeleteUserGroup(const model::QRVGroup& group) override {
    return c_->Do("userGroup_deleteUserGroup", MakeParams(group),
                  fmt::format("failed to delete user group {}: ", group.UniqueId));
  }
  // Holds the complete list in memory. ForEachSimpleUser asks the same remote method but can hand
  // the users over one by one.
  Result<std::vector<model::User>> GetAllSimpleUserList(
      const model::SimpleUserQueryParams& p) override {
    return c_->GetOrEmpty<std::vector<model::User>>("user_listSimpleUsers", MakeParams(p), Plain());
  }
  // Calls `each` during the call, in the order the users arrive. If an element fails to decode or
  // the connection breaks halfway, the error comes after earlier users were already handed over,
  // so the caller must be able to drop or repeat a partial run.
  Status ForEachSimpleUser(const model::SimpleUserQueryParams& p,
                           const std::function<void(model::User&&)>& each) override {
    // Decodes one element and passes it on; a decoding error goes back to the reader as the status
    // of that element.
    auto one = [&](std::string_view item) -> Status {
      auto u = models::DecodeValue<model::User>(item);
      if (!u) return Fail(u.error());
      each(std::move(*u));
      return Ok();
    };
    // A result read whole: a list (an ordinary call), or anything else.
    auto whole = [&](std::string_view raw) -> Status {
      std::optional<Error> bad;
      const bool list = jsonrpc::ForEachElement(raw, [&](std::string_view item) {
        // Once an element has failed, the remaining ones are visited but skipped, so `each` sees
        // no user after the bad one and the first error is the one returned.
        if (!bad) {
          if (auto s = one(item); !s) bad = s.error();
        }
      });
      // The element error is looked at before `list`, since it is the more exact reason for the
      // failure.
      if (bad) return Fail(*bad);
      if (list) return Ok();
      // Not a list: the error the whole list's read gives.
      auto all = models::DecodeValue<std::vector<model::User>>(raw);
      // Both branches fail, so a result that is not a list cannot pass for an empty one. The fixed
      // text is for a result that decodes although ForEachElement did not take it as a list.
      return all ? Fail("the user list is not a list") : Fail(all.error());
    };
    return c_->StreamElements(one, whole, "user_listSimpleUsers", MakeParams(p), Plain());
  }
  Result<std::vector<model::User>> GetAllUserList() override {
    // Params() holds no value at all, which is different from the "[]" that MakeParams() would
    // give; the debug line shows it as null.
    return c_->GetOrEmpty<std::vector<model::User>>("user_getAllUserList", Params(), Plain());
  }
  // Asks another remote method than GetUserByEmail below, so the two are not interchangeable even
  // though both take an email and return a user.
  Maybe<model::User> GetByUserEmail(const std::string& email) override {
    return c_->Get<model::User>("user_getUserByUserEmail", MakeParams(email), Plain());
  }
  Result<std::string> GetInvitationLink(const std::string& id) override {
    return c_->GetOrEmpty<std::string>(
        "user_getInvitationLink", MakeParams(id),
        fmt::format("failed to get invitation link for userID {}: ", id));
  }
  Maybe<model::User> GetUserByEmail(const std::string& email) override {
    return c_->Get<model::User>("user_getUserInfoByEmail", MakeParams(email), Plain());
  }
  Maybe<model::User> GetUserByID(const std::string& id) override {
    return c_->Get<model::User>("user_getUserInfoByUniqueId", MakeParams(id), Plain());
  }
  Maybe<model::GenerateUserCredential> GetUserCredential(const std::string& id) override {
    return c_->Get<model::GenerateUserCredential>(
        "credential_storeRecordAndCode", MakeParams(id),
        fmt::format("failed to GetUserCredential {}: ", id));
  }
  Maybe<model::QRVGroup> GetUserGroup(const std::string& id) override {
    // A group that does not exist gives success with no value; other failures stay errors. A
    // caller has to test both the result and the value inside it.
    return MissingIsNone(
        c_->Get<model::QRVGroup>("userGroup_getUserGroup", MakeParams(id),
                                 fmt::format("failed to get user group {}: ", id)));
  }
  Result<std::vector<model::User>> GetUserListByUniqueIds(const StringList& ids) override {
    return c_->GetOrEmpty<std::vector<model::User>>("user_getUserListByUniqueIds", MakeParams(ids),
                                                    Plain());
  }
  Result<StringList> ListAllUserIdsInGroup(const model::QRVGroup& group) override {
    return c_->GetOrEmpty<StringList>(
        "userGroup_listAllUserIdsInGroup", MakeParams(group),
        fmt::format("failed to list all user IDs in group {}: ", group.UniqueId));
  }
  Result<std::map<std::string, StringList>> ListAllUserInGroups() override {
    // A null answer becomes an empty map, as for the lists.
    return c_->GetOrEmpty<std::map<std::string, StringList>>("userGroup_listAllUserInGroups",
                                                             Params(), Plain());
  }
  Result<model::QRVGroups> ListGroups() override {
    auto r = c_->GetOrEmpty<std::vector<model::QRVGroup>>("userGroup_getAllUserGroup", Params(),
                                                          "rpc call failed ");
    if (!r) return Fail(r.error());
    model::QRVGroups out;
    // The list is decoded as a plain vector and then moved over one group at a time, which keeps
    // the platform's order of insertion into QRVGroups. Moving is fine because r is not used
    // again.
    for (auto& g : *r) out.push_back(std::move(g));
    return out;
  }
  Maybe<model::AssignmentsResult> ListResources(const std::string& type, const std::string& id,
                                                const StringList& types) override {
    // The types go out together in a single request, and the warning shows them through ListText,
    // for example as [a b].
    return c_->Get<model::AssignmentsResult>(
        "assignment_listByResourceTypes", MakeParams(type, id, types),
        fmt::format("failed to list resources for types {}: ", ListText(types)));
  }
  Result<model::Roles> ListRolesOfUser(const std::string& id) override {
    auto r =
        c_->GetOrEmpty<std::vector<model::Role>>("role_listRolesOfUser", MakeParams(id), Plain());
    if (!r) return Fail(r.error());
    // Builds the Roles container from the decoded vector, which is the form the result is read in.
    return model::Roles(r->begin(), r->end());
  }
  Maybe<model::UserList> ListUserByIDs(const StringList& ids) override {
    return c_->Get<model::UserList>("user_listUserByIDs", MakeParams(ids), Plain());
  }
  Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersAttributes(
      const model::ProfileMasterUpdateUsersAttributeParams& p) override {
    // Writes the record under the method's name before the call. This is in addition to the
    // argument line that Logged writes at the same level.
    DebugParams("user_profileMasterUpdateUsersAttributes", p);
    return c_->Get<model::ProfileMasterUpdateUserResult>("user_profileMasterUpdateUsersAttributes",
                                                         MakeParams(p), Plain());
  }
  Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersLifecycle(
      const model::ProfileMasterUpdateUsersLifecycleParams& p) override {
    DebugParams("user_profileMasterUpdateUsersLifecycleStatus", p);
    return c_->Get<model::ProfileMasterUpdateUserResult>(
        "user_profileMasterUpdateUsersLifecycleStatus", MakeParams(p), Plain());
  }
  Status PublishLog(const model::SystemLog& log) override {
    DebugParams("logs_syncPublish", log);
    // Only success or failure is returned; whatever the platform sends back for the log record is
    // dropped.
    return c_->Do("logs_syncPublish", MakeParams(log), Plain());
  }
  Status RemoveUsersFromGroup(const model::QRVGroup& group, const StringList& ids) override {
    return c_->Do("userGroup_removeUsersFromGroup", MakeParams(group, ids),
                  fmt::format("failed to remove users from group {}: ", group.UniqueId));
  }
  Status SaveGroups(const std::vector<model::CreateGroupParam>& groups) override {
    return c_->Do("userGroup_saveGroups", MakeParams(groups), "SaveGroups err: ");
  }
  Result<std::string> TokenGetStandardAccessToken() override {
    // The warning and debug lines of the call show the method and its arguments, not the returned
    // token. A null result is an empty text here, not an error.
    return c_->GetOrEmpty<std::string>("token_getAccessToken", Params(), "rpc call failed ");
  }
  Status UpdateUserGroup(const model::QRVGroup& group) override {
    return c_->Do("userGroup_updateUserGroup", MakeParams(group),
                  fmt::format("failed to update user group {}: ", group.UniqueId));
  }
  Status UpdateUserGroups(const model::UpdateUserGroupParams& p) override {
    return c_->Do("userGroup_updateUserGroups", MakeParams(p),
                  fmt::format("failed to update user groups of user {}: ", p.UserId));
  }
  Status UpdateUsersProfileMaster(const model::UpdateUsersPMParams& p) override {
    DebugParams("user_updateUsersProfileMaster", p);
    return c_->Do("user_updateUsersProfileMaster", MakeParams(p), Plain());
  }

 protected:
  // The general warning prefix for operations without a text of their own. It depends on the
  // prefix given to the Caller, so a different name there than "vqs" silently selects the shorter
  // text.
  std::string Plain() const {
    return c_->prefix() == "vqs" ? "vqs rpc call failed " : "rpc call failed ";
  }
  template <typename T>
  void DebugParams(std::string_view method, const T& record) {
    // Checked before encoding, so a large record costs nothing when debug lines are off.
    if (!c_->l()->Enabled(log::Level::kDebug)) return;
    auto text = models::EncodeValue(record);
    // The encoded text passes through RedactSecrets before it is logged. A record that cannot be
    // encoded is shown as null, and the call itself then fails in MakeParams.
    c_->l()->Debugf("rpc call {} params: {}", method,
                    text ? jsonrpc::RedactSecrets(*text) : std::string("null"));
  }
  // Owned by this client alone and used directly by the derived classes for their own operations;
  // its connection and outage state are shared by the calls made through this object.
  std::unique_ptr<Caller> c_;
};

// ---------------------------------------------------------------- QRV

// Accepts a socket whose peer runs as root, as this service's user or as a
// user the property names.
Status CheckQrvPeer(int fd, const std::string& allowed) {
  // SO_PEERCRED gives the identity the kernel recorded for the other end of a Unix socket, so it
  // does not depend on anything the peer sends.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail("cannot read the peer's credentials");
  }
  if (cred.uid == 0 || cred.uid == ::geteuid()) return Ok();
  size_t pos = 0;
  // Splits the comma-separated user ids. For "1001,1002" the items start at 0 and 5, and pos then
  // becomes 10, past the length of 9, which ends the loop. An empty property gives one empty item,
  // which is skipped, so it allows nobody beyond root and this service's user.
  while (pos <= allowed.size()) {
    size_t end = allowed.find(',', pos);
    if (end == std::string::npos) end = allowed.size();
    std::string item = allowed.substr(pos, end - pos);
    // Text without a leading number reads as 0, which cannot match here because uid 0 has already
    // returned above.
    if (!item.empty() && std::strtoul(item.c_str(), nullptr, 10) == cred.uid) return Ok();
    pos = end + 1;
  }
  return Failf("peer user {} is not allowed", cred.uid);
}

// The client for the Unix-socket platform: it adds two group look-ups to the shared operations and
// answers the system and synchronisation operations itself.
class qrvClient : public platformClientBase, public QRVClient {
 public:
  using platformClientBase::platformClientBase;

  Maybe<model::QRVGroup> GroupCheckIfNameExist(const std::string& name,
                                               const std::string& parent) override {
    // Sends the parent along with the name, so the question is put for that parent; no value means
    // that no such group was found.
    return MissingIsNone(
        c_->Get<model::QRVGroup>("userGroup_checkIfNameExist", MakeParams(name, parent),
                                 fmt::format("failed to check if group name {} exists: ", name)));
  }
  // Unlike the other look-ups of a single group, this one does not go through MissingIsNone: a
  // root group the platform calls missing stays an error.
  Maybe<model::QRVGroup> GetRootUserGroup() override {
    return c_->Get<model::QRVGroup>("userGroup_getRootUserGroup", Params(),
                                    "failed to get root user group: ");
  }
  // From here to the end of the class nothing is sent. A caller gets success with an empty
  // HubInfoBo or an empty organisation id, so success alone does not show that there is any such
  // information.
  Result<model::HubInfoBo> SystemGetHubInfo() override { return model::HubInfoBo{}; }
  Result<std::string> SystemGetOrgID() override { return std::string(); }
  Status SystemIdpSetuped() override { return Ok(); }
  Status SystemIdpUpdated() override { return Ok(); }
  Status UserIdPSyncStarted(const std::string&) override { return Ok(); }
  Status UserSyncDone() override { return Ok(); }
  void UpdateSsoTestSuccess() override {}
  void UserUpdateImportStats(const model::DirectoryImportStats&) override {}
};

// ---------------------------------------------------------------- VQS

class vqsClient : public platformClientBase, public VQSClient {
 public:
  vqsClient(std::unique_ptr<Caller> caller, std::shared_ptr<cfgs::LocalConfigs> cfg)
      : platformClientBase(std::move(caller)), cfg_(std::move(cfg)) {}

  // The parent is ignored, and the remote method has another name and takes the group name only.
  // The same arguments can therefore give a different answer than on the other client.
  Maybe<model::QRVGroup> GroupCheckIfNameExist(const std::string& name,
                                               const std::string&) override {
    c_->l()->Debugf("userGroup_checkIfNameExist isVqs: true");
    return MissingIsNone(
        c_->Get<model::QRVGroup>("userGroup_groupCheckIfNameExist", MakeParams(name),
                                 fmt::format("failed to check if group name {} exists: ", name)));
  }
  Status AddGroups(const model::QRVGroups& groups) override {
    // AsList first copies the groups into a vector, the form in which this class encodes them.
    return c_->Do("userGroup_addGroups", MakeParams(AsList(groups)),
                  "failed to userGroup_addGroups: ");
  }
  Status UpdateGroups(const model::QRVGroups& groups) override {
    return c_->Do("userGroup_updateGroups", MakeParams(AsList(groups)),
                  "failed to userGroup_updateGroups: ");
  }
  Status DeleteGroups(const StringList& ids) override {
    return c_->Do("userGroup_deleteGroups", MakeParams(ids), "failed to userGroup_deleteGroups: ");
  }
  Result<std::vector<model::ServiceUserInGroup>> ListUserInGroupsByUserId(
      const std::string& id) override {
    return c_->GetOrEmpty<std::vector<model::ServiceUserInGroup>>(
        "userGroup_listUserInGroupsByUserId", MakeParams(id),
        "failed to userGroup_listUserInGroupsByUserId: ");
  }
  Status AddUserToGroups(const std::string& id, const StringList& groups) override {
    return c_->Do("userGroup_addUserToGroups", MakeParams(id, groups),
                  "failed to userGroup_addUserToGroups: ");
  }
  Status RemoveUserFromGroups(const std::string& id, const StringList& groups) override {
    return c_->Do("userGroup_removeUserFromGroups", MakeParams(id, groups),
                  "failed to userGroup_removeUserFromGroups: ");
  }
  Status SystemIdpScopeSelected() override {
    c_->l()->Infof("system_idpScopeSelected");
    // The empty warning means that a refusal by the platform is returned but not logged here; an
    // unreachable platform is still logged by the Caller at the start of an outage.
    return c_->Do("system_idpScopeSelected", Params(), "");
  }
  Result<model::HubInfoBo> SystemGetHubInfo() override {
    auto r =
        c_->Get<model::HubInfoBo>("system_getHubInfo", Params(), "failed to system_getHubInfo: ");
    // A failed call leaves an empty info, so the loop below has a value to work on; the error
    // itself is returned after it.
    model::HubInfoBo info = r ? r->value_or(model::HubInfoBo{}) : model::HubInfoBo{};
    for (std::string_view scheme : {"http://", "https://"}) {
      for (size_t at; (at = info.Host.find(scheme)) != std::string::npos;)
        info.Host.erase(at, scheme.size());
    }
    if (!r) return Fail(r.error());
    return info;
  }
  Result<std::string> SystemGetOrgID() override {
    return c_->GetOrEmpty<std::string>("system_getOrgId", Params(), "failed to system_getOrgId: ");
  }
  Status SystemIdpSetuped() override {
    c_->l()->Infof("system_idpSetuped");
    return c_->Do("system_idpSetuped", Params(), "");
  }
  Status SystemIdpUpdated() override {
    c_->l()->Infof("system_idpUpdated");
    return c_->Do("system_idpUpdated", Params(), "failed to system_idpUpdated: ");
  }
  Status UserIdPSyncStarted(const std::string& kind) override {
    // The empty warning leaves reporting a failed notice to the caller.
    return c_->Do("user_idpSyncStarted", MakeParams(kind), "");
  }
  Status UserSyncDone() override {
    c_->l()->Infof("user_syncDone");
    return c_->Do("user_syncDone", Params(), "failed to user_syncDone: ");
  }
  // The call's outcome is dropped, and the local setting is saved whatever the platform answered.
  // As nothing is returned, a failure of either step shows up only in the log.
  void UpdateSsoTestSuccess() override {
    c_->l()->Infof("UpdateSsoTestSuccess");
    (void)c_->Do("user_updateSsoTestSuccess", Params(), "failed to user_updateSsoTestSuccess: ");
    if (auto s = cfg_->SetBool(cfgs::kSsoTestSuccess, true); !s) {
      c_->l()->Warnf("failed to save sso.test_success: {}", s.error().Text());
    }
  }
  void UserUpdateImportStats(const model::DirectoryImportStats& stats) override {
    auto done = cfg_->GetDefBool(cfgs::kSyncDone, false);
    // Once the synchronisation is marked done, statistics are neither logged nor sent. A setting
    // that cannot be read counts as not done, so the statistics still go out in that case.
    if (done && *done) return;
    auto text = models::EncodeValue(stats);
    // Statistics that cannot be encoded are logged as an empty text, and the call after it then
    // ends in Logged without being sent.
    c_->l()->Infof("UserUpdateImportStats: {}", text ? *text : std::string());
    (void)c_->Do("user_updateImportStats", MakeParams(stats), "failed to user_updateImportStats: ");
  }

 private:
  static std::vector<model::QRVGroup> AsList(const model::QRVGroups& g) {
    return {g.begin(), g.end()};
  }
  // Shared with the rest of the program: this client reads the synchronisation flag from it and
  // writes the result of the sign-on test to it.
  std::shared_ptr<cfgs::LocalConfigs> cfg_;
};

}  // namespace

// Joins the items with single spaces between brackets: "a" and "b" give [a b], and an empty list
// gives []. It is meant for messages, since an item containing a space cannot be told from two
// items.
std::string ListText(const StringList& l) { return fmt::format("[{}]", fmt::join(l, " ")); }

// Returns a usable object even when the platform is down: the first dial's failure is logged as a
// warning, and the next call dials again.
std::unique_ptr<QRVClient> NewQRVClient(std::shared_ptr<cfgs::LocalConfigs>,
                                        std::shared_ptr<props::AppProps> props,
                                        log::LoggerPtr logger) {
  auto l = logger;
  // props and l are captured by value because the Caller keeps this function for its whole life.
  // The socket path and the allowed users are read at the time of the dial, while the address
  // shown in outage messages is fixed at construction.
  auto dial = [props, l](const Context& ctx, bool log_failure) -> Result<ClientPtr> {
    std::string path = props->GetString("path.qrv_go.jsonrpc_sock");
    std::string allowed = props->GetString(kQrvPeerUidsProperty);
    auto log = std::make_shared<const jsonrpc::JsonRpcLogger>(props::GetJsonRpcLogOptions(*props));
    auto c = jsonrpc::NewClient(
        ctx,
        [path, allowed](const Context& c) -> Result<std::shared_ptr<jsonrpc::ServerCodec>> {
          // The peer check is handed to the dial itself, so the codec is built only on a
          // connection whose peer was accepted. A refused peer makes the dial fail like any other
          // connection error.
          auto conn = jsonrpc::DialUnix(c, path, [&](int fd) { return CheckQrvPeer(fd, allowed); });
          if (!conn) return Fail(conn.error());
          return jsonrpc::NewCodec(std::move(*conn));
        },
        log);
    if (!c) {
      // Skipped when the Caller already knows of an outage; the error is returned in either case.
      if (log_failure) l->Warnf("dial qrv-go unix socket failed {}", c.error().Text());
      return Fail(c.error());
    }
    l->Infof("init qrv go rpc client succ");
    return c;
  };
  // A long answer (every user) is read on a socket of its own as it arrives.
  auto dial_stream = [props](const Context& ctx) -> Result<std::shared_ptr<jsonrpc::Conn>> {
    // A streamed call opens its own socket, so it needs the same peer check as the shared
    // connection; a change to one of the two dials should be made in both.
    std::string allowed = props->GetString(kQrvPeerUidsProperty);
    return jsonrpc::DialUnix(ctx, props->GetString("path.qrv_go.jsonrpc_sock"),
                             [&](int fd) { return CheckQrvPeer(fd, allowed); });
  };
  auto caller = std::make_unique<Caller>(
      "qrv", "socket " + props->GetString("path.qrv_go.jsonrpc_sock"), logger, dial, dial_stream);
  if (auto s = caller->Dial(); !s)
    logger->Warnf("init qrv go rpc client err: {}", s.error().Text());
  return std::make_unique<qrvClient>(std::move(caller));
}

// Like the other factory, it returns a client whether or not the first dial succeeds.
std::unique_ptr<VQSClient> NewVQSClient(std::shared_ptr<cfgs::LocalConfigs> cfg,
                                        std::shared_ptr<props::AppProps> props,
                                        log::LoggerPtr logger) {
  auto l = logger;
  auto dial = [props, l](const Context& ctx, bool log_failure) -> Result<ClientPtr> {
    std::string url = fmt::format("{}/api/v1/internal/rpc", props->GetString("vqs.api"));
    l->Debugf("vqs client url: {}", url);
    // The URL is built again at each dial from the property, with the same path as in the address
    // given to the Caller below; keep the two in step, or the messages will name another URL than
    // the one dialled.
    auto c = jsonrpc::DialContext(ctx, url, props::GetJsonRpcLogOptions(*props));
    if (!c) {
      if (log_failure) l->Warnf("dial vqsApi failed {}", c.error().Text());
      return Fail(c.error());
    }
    l->Infof("init vqs rpc client succ");
    return c;
  };
  // No stream dialler is given, so StreamElements falls back to an ordinary call.
  // ForEachSimpleUser then receives the complete answer in its `whole` function and splits it
  // there, within the ordinary call deadline.
  auto caller = std::make_unique<Caller>(
      "vqs", fmt::format("{}/api/v1/internal/rpc", props->GetString("vqs.api")), logger, dial);
  if (auto s = caller->Dial(); !s) logger->Warnf("init vqs rpc client err: {}", s.error().Text());
  // The Caller moves into the client, which from then on owns the connection; cfg goes along for
  // the two operations that use local settings.
  return std::make_unique<vqsClient>(std::move(caller), std::move(cfg));
}

}  // namespace tavix::gateway
