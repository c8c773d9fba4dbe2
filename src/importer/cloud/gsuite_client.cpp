/*
 * Reads an organisation's users and the signed-in person from Google's REST APIs. Requests pass
 * through Get, which gives an error, nothing for a blank body, or a decoded object; the calling
 * method decides what nothing means. UserCount and UserPage walk the same users list, handing each
 * page's token to the next request, and both leave out users that Active refuses. The object keeps
 * no paging state, so the caller of UserPage has to carry the token itself.
 */
#include "importer/cloud/gsuite_client.h"

#include <fmt/format.h>

#include "importer/cloud/bearer_rest.h"
#include "lib/strings/percent.h"
#include "lib/utils/text.h"

namespace tavix::importer::cloud {
namespace {

using nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr char kUsersPath[] = "/admin/directory/v1/users";
// The mask has to name archived and suspended: BoolField reads a missing field as false, so
// without them every listed user would count as active.
constexpr char kCountFields[] = "nextPageToken,users(id),users(archived),users(suspended)";
constexpr int64_t kCountPageSize = 500;

// An error answer of a Google API: its status and the API's message, else the
// trimmed body.
Error GoogleError(const http::Response& res) {
  std::string text(utils::TrimSpace(res.body));
  json body = json::parse(text, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    // An empty message, or one that is not a text, leaves the whole trimmed body in place.
    // {"error":{"message":"Denied"}} is reported as "Denied", while {"error":"denied"} is reported
    // as it stands.
    if (std::string message = TextField(body["error"], "message"); !message.empty()) {
      text = std::move(message);
    }
  }
  return Error::Newf("google API error {}: {}", res.StatusLine(), text);
}

// A user without either flag is active, since BoolField reads an absent flag as false.
bool Active(const json& user) {
  return !BoolField(user, "archived") && !BoolField(user, "suspended");
}

GsuiteUser UserOf(const json& u) {
  GsuiteUser user;
  user.ID = TextField(u, "id");
  user.PrimaryEmail = TextField(u, "primaryEmail");
  // A null name, or one that is not an object, also leaves Name unset; an object with missing
  // parts sets it with empty texts.
  if (auto name = u.find("name"); name != u.end() && name->is_object()) {
    user.Name = GsuiteUserName{TextField(*name, "givenName"), TextField(*name, "familyName")};
  }
  user.Archived = BoolField(u, "archived");
  user.Suspended = BoolField(u, "suspended");
  user.CustomerID = TextField(u, "customerId");
  return user;
}

// The users of a users-list answer; none when absent.
Result<json> UsersOf(const json& answer) {
  auto it = answer.find("users");
  if (it == answer.end() || it->is_null()) return json::array();
  // Any other type is an error and not an empty list, so a malformed answer cannot pass for an
  // organisation without users.
  if (!it->is_array()) return Fail("decode users list: \"users\" is not a list");
  return *it;
}

// Whether a users-list answer carries a users list at all.
bool HasUsersList(const json& answer) {
  // UsersOf gives an empty array both for a missing list and for "users": []; this tells the two
  // apart, and an empty list counts as present.
  auto it = answer.find("users");
  return it != answer.end() && !it->is_null();
}

class gsuiteClient final : public GsuiteClients {
 public:
  gsuiteClient(http::ClientPtr http, std::string directory, std::string people)
      : http_(std::move(http)), directory_(std::move(directory)), people_(std::move(people)) {}

  // Takes two requests: one listed user is enough to learn the customer's ID, which then names the
  // customer record that holds the domain.
  Result<std::string> GetCompany(const Context& ctx) override {
    auto answer = Get(ctx, directory_ + kUsersPath,
                      {{"customer", "my_customer"}, {"pageToken", ""}, {"maxResults", "1"}});
    if (!answer) return Fail(answer.error());
    if (!*answer) return std::string("no users");
    auto users = UsersOf(**answer);
    if (!users) return Fail(users.error());
    if (users->empty()) return std::string("no users");
    std::string customer = TextField(users->front(), "customerId");
    // The ID is percent-encoded because it becomes part of the path.
    auto found =
        Get(ctx, directory_ + "/admin/directory/v1/customers/" + strings::PercentEncode(customer), {});
    if (!found) return Fail(found.error());
    if (!*found) return std::string();
    return TextField(**found, "customerDomain");
  }

  Result<std::string> GetMeEmail(const Context& ctx) override {
    auto person =
        Get(ctx, people_ + "/v1/people/me", {{"personFields", "emailAddresses,names,metadata"}});
    if (!person) return Fail(person.error());
    if (!*person) return std::string();
    auto it = (*person)->find("emailAddresses");
    // The order of the tests matters: front() is valid only once the value is known to be an array
    // that is not empty.
    if (it == (*person)->end() || !it->is_array() || it->empty() || !it->front().is_object()) {
      return std::string();
    }
    return TextField(it->front(), "value");
  }

  Result<int64_t> UserCount(const Context& ctx) override {
    int64_t total = 0;
    std::string token;
    // The first round sends an empty token and so asks for the first page; the loop ends when a
    // page gives no further token. An error on any page discards the total, so no partial count is
    // returned.
    do {
      auto page = UserCountPage(ctx, kCountPageSize, token);
      if (!page) return Fail(page.error());
      total += page->first;
      token = std::move(page->second);
    } while (!token.empty());
    return total;
  }

  Result<GsuiteUserPage> UserPage(const Context& ctx, const std::string& page_token,
                                  int64_t page_size) override {
    auto answer = Get(ctx, directory_ + kUsersPath, ListQuery(page_token, page_size, false));
    if (!answer) return Fail(answer.error());
    GsuiteUserPage page;
    // A page asked for by a token was announced by the page before it: an
    // answer with neither users nor a further token is not the end of the
    // list, and taking it as the end would treat every later user as gone.
    const bool announced = !page_token.empty();
    if (!*answer) {
      if (announced) return Fail("Google Workspace answered an announced users page without a body");
      return page;
    }
    // After token "t1", an answer {} fails here, {"users":[]} is accepted as an empty last page,
    // and {"nextPageToken":"t2"} passes as an empty page with more to come.
    if (announced && !HasUsersList(**answer) && TextField(**answer, "nextPageToken").empty()) {
      return Fail("Google Workspace answered an announced users page without users");
    }
    auto users = UsersOf(**answer);
    if (!users) return Fail(users.error());
    for (const json& u : *users) {
      // Skipped entries are not made up for, so a page can hold fewer users than page_size; only
      // an empty next_page_token marks the end.
      if (u.is_object() && Active(u)) page.users.push_back(UserOf(u));
    }
    page.next_page_token = TextField(**answer, "nextPageToken");
    return page;
  }

 private:
  static Query ListQuery(const std::string& page_token, int64_t page_size, bool counting) {
    Query q = {{"customer", "my_customer"},
               {"showDeleted", "false"},
               {"pageToken", page_token},
               {"maxResults", std::to_string(page_size)}};
    // Only the count narrows the fields. UserPage needs the full records, as UserOf also reads the
    // name, the address and the customer ID.
    if (counting) q.emplace_back("fields", kCountFields);
    return q;
  }

  // The number of active users on one page and the next page's token.
  Result<std::pair<int64_t, std::string>> UserCountPage(const Context& ctx, int64_t page_size,
                                                        const std::string& page_token) {
    auto answer = Get(ctx, directory_ + kUsersPath, ListQuery(page_token, page_size, true));
    if (!answer) return Fail(answer.error());
    if (!*answer) return std::pair<int64_t, std::string>{0, ""};
    auto users = UsersOf(**answer);
    if (!users) return Fail(users.error());
    int64_t active = 0;
    // Entries that are not objects add nothing, matching what UserPage skips. A page of 500 users
    // with 20 suspended and 5 others archived adds 475.
    for (const json& u : *users) active += u.is_object() && Active(u) ? 1 : 0;
    return std::pair<int64_t, std::string>{active, TextField(**answer, "nextPageToken")};
  }

  // The decoded answer of a GET; nothing when it came without a body.
  Result<std::optional<json>> Get(const Context& ctx, const std::string& url, const Query& query) {
    http::Request req{"GET", query.empty() ? url : url + "?" + http::EncodeQuery(query), {}, {}};
    auto res = http_->Do(ctx, req);
    if (!res) return Fail(res.error());
    if (res->status < 200 || res->status > 299) return Fail(GoogleError(*res));
    // This has to come before DecodeObject, which would reject a blank body as not being JSON.
    if (utils::TrimSpace(res->body).empty()) return std::optional<json>();
    auto body = DecodeObject(res->body, "google API answer");
    if (!body) return Fail(body.error());
    return std::optional<json>(std::move(*body));
  }

  http::ClientPtr http_;
  const std::string directory_;
  const std::string people_;
};

}  // namespace

Result<std::shared_ptr<GsuiteClients>> NewGsuiteClient(const std::string& access_token,
                                                       const CloudClientOptions& options) {
  auto directory = HttpsBase(options.google_directory_base, "Google Workspace directory API");
  if (!directory) return Fail(directory.error());
  auto people = HttpsBase(options.google_people_base, "Google People API");
  if (!people) return Fail(people.error());
  return std::shared_ptr<GsuiteClients>(std::make_shared<gsuiteClient>(
      NewBearerClient(access_token, options), std::move(*directory), std::move(*people)));
}

}  // namespace tavix::importer::cloud
