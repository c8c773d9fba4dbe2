/*
 * Reads the users and groups of an Entra ID tenant through Graph and turns the failures into the
 * directory's coded errors. A read takes its client from GetEntraClient, which builds the
 * credential from the stored settings on first use and keeps it under mu_ until Clear drops it.
 * Whole listings are a first Get followed by ForEach over the pages, while Page steps along the
 * next links to one requested page; the JSON items then become model records. Clear has to follow
 * a change of the stored settings, since a kept credential is used without reading them again. The
 * checker from GetEntraConfigChecker shares none of this state and signs in with a credential of
 * its own.
 */
#include "directory/entra/entra_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "data/define/odata.h"
#include "data/directory/settings.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"
#include "lib/strings/percent.h"

namespace tavix::directory {

namespace {

using nlohmann::json;

const std::vector<std::string> kUserFields = {"id",   "userPrincipalName", "givenName", "surname",
                                              "mail", "accountEnabled"};
const std::vector<std::string> kGroupFields = {"id", "displayName", "expirationDateTime"};
// The largest id list that ListGroups puts into the request's filter; from 16 ids on it reads the
// listing unfiltered and picks the groups itself.
constexpr size_t kMaxFilterIds = 15;

// A key that is absent, null or not a string reads as empty text, so callers test for empty and no
// exception arises from an odd item.
std::string Text(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A group can also hold devices, service principals and other groups; the OData type annotation
// tells the users apart.
bool IsUser(const json& item) { return Text(item, "@odata.type") == "#microsoft.graph.user"; }

// A point in time as (Unix seconds, nanoseconds): wide enough for any date
// Graph may write.
using Instant = std::pair<int64_t, int32_t>;

// Instants compare as pairs, seconds first, which is right only while the nanosecond part stays
// within 0 to 999999999. Division rounds toward zero, so a time before 1970 needs the correction:
// -1.5 s gives s = -1 and rest = -500000000, which becomes -2 and 500000000.
Instant InstantOf(clock::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) rest += 1000000000, --s;
  return {s, static_cast<int32_t>(rest)};
}

// The group's expiry, when it has one that reads as a time.
std::optional<Instant> Expiry(const json& item) {
  std::string text = Text(item, "expirationDateTime");
  if (text.empty()) return std::nullopt;
  // A date that does not parse counts as no expiry, so such a group stays in the listings.
  auto t = models::DateTime::Parse(text);
  if (!t) return std::nullopt;
  return Instant{t->UnixSeconds(), t->Nanos()};
}

// The ID is empty when the item carries none; both group listings skip such a group after this
// call.
model::ThirdPartGroup ToGroup(const json& item) {
  model::ThirdPartGroup g;
  g.ID = Text(item, "id");
  g.Name = Text(item, "displayName");
  g.FullName = g.Name;
  return g;
}

// A search text inside one double-quoted clause: a backslash before every
// double quote and backslash, so the text can neither end the clause nor add
// another one.
std::string Clause(std::string_view prefix, std::string_view text) {
  std::string out = "\"";
  out += prefix;
  for (char c : text) {
    // With the prefix "mail:", the text a"b gives "mail:a\"b", outer quotes included.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The id is encoded so that a character such as '/' in it is not read as a path separator.
std::string MembersPath(const std::string& group_id) {
  return "/groups/" + strings::PercentEncode(group_id) + "/members";
}

// One instance may serve several threads: mu_ guards the credential, the one member that changes
// after construction, and each call gets a graph client of its own over the shared HTTP client.
class entraService final : public EntraService {
 public:
  // http_ is built from the member endpoints_, because options.endpoints has been moved from by
  // then. This relies on endpoints_ being declared before http_.
  entraService(std::shared_ptr<cfgs::LocalConfigs> configs, log::LoggerPtr logger,
               EntraOptions options)
      : configs_(std::move(configs)),
        l_(std::move(logger)),
        endpoints_(std::move(options.endpoints)),
        clock_(clock::OrSystem(std::move(options.clock))),
        http_(graph::NewHttpClient(endpoints_)) {}

  void Clear() override {
    std::unique_lock lock(mu_);
    // Drops only this service's reference; a call that has already copied the pointer goes on with
    // the old credential.
    cred_.reset();
  }

  Result<std::unique_ptr<graph::Client>> GetEntraClient(const Context&) override {
    {
      std::shared_lock lock(mu_);
      if (cred_) {
        // The pointer is copied while the shared lock is held, as a Clear right after the unlock
        // would empty cred_.
        auto cred = cred_;
        lock.unlock();
        return MakeClient(cred);
      }
    }
    std::unique_lock lock(mu_);
    // Checked again, because another thread may have stored a credential between the release of
    // the shared lock and the taking of this one.
    if (!cred_) {
      auto text = configs_->GetJsonText(cfgs::kLdapConfigBase);
      std::optional<model::LdapBaseConfig> base;
      if (text && *text) {
        auto decoded = models::DecodeJSON<model::LdapBaseConfig>(**text);
        if (decoded) base = std::move(*decoded);
      }
      // Settings that cannot be read, are absent or do not decode all end here. Nothing is stored
      // on a failure, so the next call tries again.
      if (!base) {
        l_->Warnf("Entra config not found");
        return Fail("entra config not found");
      }
      auto cred = graph::NewClientSecretCredential(base->Domain, base->ClientID, base->ClientSecret,
                                                   endpoints_, http_, clock_);
      if (!cred) return Fail(cred.error());
      cred_ = std::move(*cred);
    }
    return MakeClient(cred_);
  }

  Result<std::vector<model::ThirdPartGroup>> ListGroups(
      const Context& ctx, bool all, const std::vector<std::string>& ids) override {
    std::vector<model::ThirdPartGroup> out;
    // An empty selection answers no groups; without this return the request below would go out
    // unfiltered and bring the whole directory.
    if (!all && ids.empty()) return out;
    auto client = GetEntraClient(ctx);
    if (!client) return Fail(*WarpEntraIDError(client.error()));
    graph::Query q{.select = kGroupFields};
    // With 15 ids the server filters; with 16 this is true, the filter stays unset and `wanted`
    // decides for each item.
    bool local_filter = ids.size() > kMaxFilterIds;
    if (!ids.empty() && !local_filter) q.filter = define::FilterIn("id", ids);
    std::unordered_map<std::string, bool> wanted;
    for (const auto& id : ids) wanted[id] = true;
    auto now = InstantOf(clock_->Now());
    auto first = (*client)->Get(Context::Background(), "/groups", q);
    if (!first) return Fail(*WarpEntraIDError(first.error()));
    auto s = (*client)->ForEach(Context::Background(), *first, q, [&](const json& item) -> Status {
      auto expiry = Expiry(item);
      // Groups past their expiry are left out without ending the walk; a group with no expiry
      // stays.
      if (expiry && *expiry < now) return Ok();
      auto g = ToGroup(item);
      if (g.ID.empty()) return Ok();
      if (local_filter && !wanted.contains(g.ID)) return Ok();
      out.push_back(std::move(g));
      return Ok();
    });
    if (!s) return Fail(*WarpEntraIDError(s.error()));
    return out;
  }

  Result<EntraGroupPage> ListGroupsByPage(const Context& ctx,
                                          const std::optional<std::string>& search, int page,
                                          int size) override {
    graph::Query q = PagedQuery(size);
    q.select = kGroupFields;
    q.orderby = {"displayName"};
    if (search && !search->empty()) q.search = Clause("displayName:", *search);
    auto answer = Page(ctx, "/groups", q, page);
    if (!answer) return Fail(answer.error());
    EntraGroupPage out;
    // The count is what the query matched, before the loop drops expired groups, so a page can
    // hold fewer than `size` groups while the total still includes them.
    out.total = answer->second;
    auto now = InstantOf(clock_->Now());
    for (const auto& item : *answer->first.items) {
      auto expiry = Expiry(item);
      if (expiry && *expiry <= now) continue;
      auto g = ToGroup(item);
      if (g.ID.empty()) continue;
      out.groups.push_back(std::move(g));
    }
    return out;
  }

  Result<EntraUserPage> ListUsersByPage(const Context& ctx,
                                        const std::optional<std::string>& search, int page,
                                        int size) override {
    graph::Query q = PagedQuery(size);
    q.select = kUserFields;
    q.orderby = {"userPrincipalName"};
    if (search && !search->empty()) {
      // A user matches when any one of the three properties does: "ann" is sent as
      // "userPrincipalName:ann" OR "mail:ann" OR "displayName:ann". Each clause is quoted by
      // itself, which keeps the OR between them an operator.
      q.search = Clause("userPrincipalName:", *search) + " OR " + Clause("mail:", *search) +
                 " OR " + Clause("displayName:", *search);
    }
    auto answer = Page(ctx, "/users", q, page);
    if (!answer) return Fail(answer.error());
    EntraUserPage out;
    out.total = answer->second;
    for (const auto& item : *answer->first.items) out.users.push_back(ParseEntraUser(item));
    return out;
  }

  Result<std::vector<model::EntraUser>> ListAllUsers(const Context& ctx) override {
    auto client = GetEntraClient(ctx);
    if (!client) return Fail(*WarpEntraIDError(client.error()));
    graph::Query q{.select = kUserFields};
    auto first = (*client)->Get(Context::Background(), "/users", q);
    if (!first) return Fail(*WarpEntraIDError(first.error()));
    std::vector<model::EntraUser> out;
    auto s = (*client)->ForEach(Context::Background(), *first, q, [&](const json& item) -> Status {
      out.push_back(ParseEntraUser(item));
      return Ok();
    });
    // A failure on a later page fails the whole call, so a partial list is not mistaken for the
    // full directory.
    if (!s) return Fail(*WarpEntraIDError(s.error()));
    return out;
  }

  Result<std::vector<model::EntraUser>> ListGroupMembers(
      const Context& ctx, const std::vector<std::string>& ids) override {
    std::vector<model::EntraUser> out;
    if (ids.empty()) return out;
    auto client = GetEntraClient(ctx);
    if (!client) return Fail(*WarpEntraIDError(client.error()));
    // Holds positions, not pointers, since `out` may move its elements as it grows.
    std::unordered_map<std::string, size_t> index;  // user id -> place in `out`
    graph::Query q{.select = kUserFields};
    for (const auto& gid : ids) {
      auto s = Members(**client, gid, q, [&](const json& item) {
        auto user = ParseEntraUser(item);
        // out.size() is the place a new user is about to take. With g1 holding a and b, and g2
        // holding b, a lands at 0 with [g1] and b at 1 with [g1]; the second sight of b finds
        // place 1 and makes it [g1, g2].
        auto [it, fresh] = index.try_emplace(user.ID, out.size());
        if (fresh) {
          user.GroupIds = std::vector<std::string>{gid};
          out.push_back(std::move(user));
        } else {
          auto& groups = out[it->second].GroupIds;
          if (!groups) groups.emplace();
          groups->push_back(gid);
        }
      });
      if (!s) return Fail(*WarpEntraIDError(s.error()));
    }
    return out;
  }

  Result<std::map<std::string, std::vector<std::string>>> ListUserGroupsMap(
      const Context& ctx, const std::vector<std::string>& ids) override {
    std::map<std::string, std::vector<std::string>> out;
    if (ids.empty()) return out;
    auto client = GetEntraClient(ctx);
    if (!client) return Fail(*WarpEntraIDError(client.error()));
    // The id is enough for the map. The type that Members checks is an OData annotation, not a
    // property to select.
    graph::Query q{.select = {"id"}};
    for (const auto& gid : ids) {
      auto s = Members(**client, gid, q,
                       [&](const json& item) { out[Text(item, "id")].push_back(gid); });
      if (!s) return Fail(*WarpEntraIDError(s.error()));
    }
    return out;
  }

 private:
  Result<std::unique_ptr<graph::Client>> MakeClient(std::shared_ptr<graph::Credential> cred) {
    auto client = graph::NewClient(std::move(cred), endpoints_, http_);
    if (!client) l_->Warnf("failed to create graph client: {}", client.error());
    return client;
  }

  // Graph accepts $search and $count on directory objects only with the eventual consistency
  // header, so the two settings belong together.
  static graph::Query PagedQuery(int size) {
    graph::Query q;
    q.headers = {{"ConsistencyLevel", "eventual"}};
    q.count = true;
    q.top = size;
    return q;
  }

  // Page `page` of the listing and the first answer's count.
  Result<std::pair<graph::Page, int64_t>> Page(const Context& ctx, const std::string& path,
                                               const graph::Query& q, int page) {
    auto client = GetEntraClient(ctx);
    if (!client) return Fail(*WarpEntraIDError(client.error()));
    auto answer = (*client)->Get(Context::Background(), path, q);
    if (!answer) return Fail(*WarpEntraIDError(answer.error()));
    // Taken before the loop, which replaces `answer` with later pages that need not repeat the
    // count.
    int64_t total = answer->count.value_or(0);
    // Pages are reached only by following links, so page 3 costs the first request and two more,
    // and page 1 skips the loop. Asking past the end is an error, not an empty page.
    for (int n = 2; n <= page; ++n) {
      if (!answer->next_link) return Failf("page {} does not exist", page);
      auto next = (*client)->GetNext(ctx, *answer->next_link, q);
      if (!next) return Fail(*WarpEntraIDError(next.error()));
      answer = std::move(next);
    }
    return std::make_pair(std::move(*answer), total);
  }

  // Every user member of the group, through all pages.
  Status Members(graph::Client& client, const std::string& gid, const graph::Query& q,
                 const std::function<void(const json&)>& fn) {
    // Errors leave here unmapped; the callers pass them through WarpEntraIDError.
    auto first = client.Get(Context::Background(), MembersPath(gid), q);
    if (!first) return Fail(first.error());
    return client.ForEach(Context::Background(), *first, q, [&](const json& item) -> Status {
      if (IsUser(item)) fn(item);
      return Ok();
    });
  }

  model::EntraUser ParseEntraUser(const json& item) {
    model::EntraUser u;
    u.ID = Text(item, "id");
    u.GivenName = Text(item, "givenName");
    u.Surname = Text(item, "surname");
    u.UserPrincipalName = Text(item, "userPrincipalName");
    u.Email = Text(item, "mail");
    auto enabled = item.find("accountEnabled");
    // A missing or non-boolean value counts as disabled, so an account is enabled only when Graph
    // says so.
    u.AccountEnabled = enabled != item.end() && enabled->is_boolean() && enabled->get<bool>();
    if (l_->Enabled(log::Level::kDebug)) {
      l_->Debugf("parseEntraUser: email {}, pname {}, enabled {}", u.Email, u.UserPrincipalName,
                 u.AccountEnabled);
    }
    return u;
  }

  std::shared_ptr<cfgs::LocalConfigs> configs_;
  log::LoggerPtr l_;
  const graph::Endpoints endpoints_;
  clock::ClockPtr clock_;
  http::ClientPtr http_;
  std::shared_mutex mu_;  // guards cred_
  std::shared_ptr<graph::Credential> cred_;
};

// A status without a case, such as 503, keeps the general API code. The cause is wrapped in each
// case, so its details are not lost.
errs::Error ByStatus(int status, const Error& cause) {
  std::string_view code = kCodeEntraApiError;
  switch (status) {
    case 400:
      code = kCodeEntraBadRequest;
      break;
    case 401:
      code = kCodeBindAuthFailed;
      break;
    case 403:
      code = kCodeEntraForbidden;
      break;
    case 404:
      code = kCodeEntraNotFound;
      break;
    case 429:
      code = kCodeEntraTooManyRequests;
      break;
    case 500:
      code = kCodeEntraInternalError;
      break;
    default:
      break;
  }
  return errs::NewError(code, cause);
}

errs::Error ByAuthText(const std::string& text) {
  // The sign-in error text may carry its JSON body between other words, so the part from the first
  // '{' to the last '}' is cut out: from 401 {"error":"invalid_client"} the code invalid_client is
  // read.
  auto open = text.find('{');
  auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return errs::NewErrorByMsg(kCodeBindAuthFailed, "auth failed");
  }
  std::string error_value;
  // Parsing without exceptions: malformed text gives a value that is no object, error_value stays
  // empty and the general failure below is answered.
  auto j = json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_string())
      error_value = e->get<std::string>();
  }
  if (error_value == "invalid_client")
    return errs::NewErrorByMsg(kCodeEntraInvalidClient, "invalid client");
  if (error_value == "invalid_tenant")
    return errs::NewErrorByMsg(kCodeEntraInvalidTenant, "invalid tenant");
  std::cout << error_value << std::endl;
  return errs::NewErrorByMsg(kCodeBindAuthFailed, "auth failed");
}

}  // namespace

// The answer is empty only when `err` is, which is why callers dereference it directly after a
// failed result. An error of none of the kinds below comes back unchanged.
std::optional<Error> WarpEntraIDError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  // Comes first so that an error already mapped keeps its code when it passes through here again.
  if (auto coded = errs::FindCoded(*err)) return Error(*coded);
  if (auto auth = err->Find<graph::AuthenticationFailedNode>())
    return Error(ByAuthText(auth->Text()));
  if (auto graph_err = err->Find<graph::ResponseErrorNode>())
    return Error(ByStatus(graph_err->status(), *err));
  return err;
}

std::shared_ptr<EntraService> NewEntraService(std::shared_ptr<cfgs::LocalConfigs> configs,
                                              log::LoggerPtr logger, EntraOptions options) {
  return std::make_shared<entraService>(std::move(configs), std::move(logger), std::move(options));
}

EntraConfigChecker GetEntraConfigChecker(EntraOptions options) {
  // Made once and captured by value with the options, so the returned function can outlive this
  // call and its checks share one HTTP client.
  auto http = graph::NewHttpClient(options.endpoints);
  return [options, http](const Context& ctx, log::LoggerPtr logger,
                         const model::EntraIDConfig& config) -> Status {
    auto cred =
        graph::NewClientSecretCredential(config.Domain, config.ClientID, config.ClientSecret,
                                         options.endpoints, http, options.clock);
    // A failure before any request was sent is put down to the settings themselves and coded as
    // invalid parameters.
    if (!cred) return Fail(errs::NewError(kCodeParamsInvalid, cred.error()));
    auto client = graph::NewClient(*cred, options.endpoints, http);
    if (!client) {
      if (logger) logger->Warnf("failed to create graph client: {}", client.error());
      return Fail(errs::NewError(kCodeParamsInvalid, client.error()));
    }
    // A request refused as a bad request still proved the sign-in.
    auto passes = [](const Result<graph::Page>& r) -> std::optional<Status> {
      // Empty means that the next probe should run; a status, good or bad, ends the check.
      if (r) return std::nullopt;
      auto mapped = *WarpEntraIDError(r.error());
      if (errs::IsCode(mapped, kCodeEntraBadRequest)) return Ok();
      return Fail(mapped);
    };
    if (auto done = passes((*client)->Get(Context::Background(), "/users", {}))) return *done;
    // Tries the group permission without knowing a real group: a 400 for the made-up id passes,
    // while a 403 or a 404 fails the check.
    if (auto done = passes((*client)->Get(ctx, MembersPath("no-group"), {}))) return *done;
    return Ok();
  };
}

}  // namespace tavix::directory
