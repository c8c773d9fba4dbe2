// Encoding and decoding a page of 1000 records of a 15-field API type through
// the field tables, against nlohmann-json on the same document built by hand.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "data/apitypes/envelopes.h"
#include "data/apitypes/schema.h"
#include "data/platform/users.h"

namespace tavix::models {
namespace {

// Adding a field here takes matching edits in the table below, MakePage, HandBuilt and HandRead.
// If one is missed, the two codecs no longer do the same work and their times can't be compared.
struct BenchUser {
  int64_t Action = 0;
  int64_t CreatedAt = 0;
  std::string Email;
  std::string FirstName;
  std::string ID;
  std::string LastName;
  int64_t MatchStatus = 0;
  std::string MatchUserID;
  int64_t Status = 0;
  std::string ThirdPartyID;
  std::string Type;
  bool Connected = false;
  double Score = 0;
  List<std::string> GroupIds;
  std::string Dn;

  // The key strings must equal those used by HandBuilt and HandRead. HandRead looks them up with
  // at(), so a key renamed only here makes the hand-written decoder throw.
  TAVIX_API_RECORD(BenchUser, TAVIX_FIELD(Action, "action"), TAVIX_FIELD(CreatedAt, "created_at"),
                   TAVIX_FIELD(Email, "email"), TAVIX_FIELD(FirstName, "first_name"),
                   TAVIX_FIELD(ID, "id"), TAVIX_FIELD(LastName, "last_name"),
                   TAVIX_FIELD(MatchStatus, "match_status"),
                   TAVIX_FIELD(MatchUserID, "match_user_id"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(ThirdPartyID, "third_party_id"), TAVIX_FIELD(Type, "type"),
                   TAVIX_FIELD(Connected, "connected"), TAVIX_FIELD(Score, "score"),
                   TAVIX_FIELD(GroupIds, "group_ids"), TAVIX_FIELD(Dn, "dn"));
};
TAVIX_API_SCHEMA(BenchUser);

using Page = DataBody<StandardPageAPIResponse, List<Ref<BenchUser>>>;

// Derives the varying values from the index alone, so each run measures the same document.
Page MakePage() {
  Page page;
  // Assigning through a reference to the base replaces the envelope fields only; the list in Data
  // is filled separately below.
  static_cast<StandardPageAPIResponse&>(page) = SuccessPageResponse(1000, 1, 5000);
  // Data needs a list to hold before the loop appends through the arrow.
  page.Data.emplace();
  for (int i = 0; i < 1000; ++i) {
    BenchUser u;
    // Cycles through 0 to 6, so the value stays one digit long.
    u.Action = i % 7;
    u.CreatedAt = 1700000000 + i;
    u.Email = "user" + std::to_string(i) + "@example.com";
    u.FirstName = "First" + std::to_string(i);
    // The base has twelve digits and stays at twelve for i up to 999, so each id is 36 characters
    // long: i = 7 ends in 100000000007. The literal is too big for a 32-bit int, so the sum is
    // done in a wider type.
    u.ID = "0b7c1e8e-4d5f-4a6b-9c0d-" + std::to_string(100000000000 + i);
    u.LastName = "Last";
    // Runs through 1 to 4: i = 0 gives 1, i = 3 gives 4, i = 4 gives 1 again.
    u.MatchStatus = 1 + i % 4;
    u.MatchUserID = "m" + std::to_string(i);
    u.Status = 1;
    u.ThirdPartyID = "CN=User " + std::to_string(i) + ",OU=Staff,DC=example,DC=com";
    u.Type = "user";
    u.Connected = i % 2 == 0;
    // Quarters are exact in binary, so the number survives the trip through text unchanged: i = 3
    // gives 0.75, i = 999 gives 249.75.
    u.Score = i * 0.25;
    u.GroupIds = std::vector<std::string>{"g1", "g2"};
    // Copies the text set above, so this line has to come after ThirdPartyID is assigned.
    u.Dn = u.ThirdPartyID;
    page.Data->push_back(std::move(u));
  }
  return page;
}

// Built on the first call and then shared. The benchmarks call it before their loops, which keeps
// the building of the page out of the measured time.
const Page& TestPage() {
  static const Page page = MakePage();
  return page;
}

// Copies the whole page into a tree, which its caller then dumps. ordered_json keeps keys in
// insertion order, so the order of these statements is the order of the output.
nlohmann::ordered_json HandBuilt(const Page& page) {
  nlohmann::ordered_json j;
  j["code"] = page.Code;
  j["codeS"] = page.CodeS;
  j["msg"] = page.Msg;
  j["num"] = page.Num;
  j["page"] = page.Page;
  j["total"] = page.Total;
  // The reference points into j, whose ordered object stores its members in a vector. Adding
  // another key to j after this could move them and leave the reference dangling, so "data" has to
  // be the last key.
  auto& data = j["data"] = nlohmann::ordered_json::array();
  for (const auto& item : *page.Data) {
    const BenchUser& u = *item;
    nlohmann::ordered_json o;
    o["action"] = u.Action;
    o["created_at"] = u.CreatedAt;
    o["email"] = u.Email;
    o["first_name"] = u.FirstName;
    o["id"] = u.ID;
    o["last_name"] = u.LastName;
    o["match_status"] = u.MatchStatus;
    o["match_user_id"] = u.MatchUserID;
    o["status"] = u.Status;
    o["third_party_id"] = u.ThirdPartyID;
    o["type"] = u.Type;
    o["connected"] = u.Connected;
    o["score"] = u.Score;
    // Dereferences the list without a test, so each record must have one; MakePage sets it on all
    // of them.
    o["group_ids"] = *u.GroupIds;
    o["dn"] = u.Dn;
    data.push_back(std::move(o));
  }
  return j;
}

// Parses the full text into a tree first, then copies each value out of it. A missing key, a value
// of the wrong kind or malformed text throws, so there is no error result to check.
Page HandRead(std::string_view text) {
  auto j = nlohmann::json::parse(text);
  Page page;
  page.Code = j.at("code").get<int64_t>();
  page.CodeS = j.at("codeS").get<std::string>();
  page.Msg = j.at("msg").get<std::string>();
  page.Num = j.at("num").get<int64_t>();
  page.Page = j.at("page").get<int64_t>();
  page.Total = j.at("total").get<int64_t>();
  page.Data.emplace();
  // The items are const references into the tree, so each string read here is a copy and the page
  // does not depend on j after the return.
  for (const auto& o : j.at("data")) {
    BenchUser u;
    u.Action = o.at("action").get<int64_t>();
    u.CreatedAt = o.at("created_at").get<int64_t>();
    u.Email = o.at("email").get<std::string>();
    u.FirstName = o.at("first_name").get<std::string>();
    u.ID = o.at("id").get<std::string>();
    u.LastName = o.at("last_name").get<std::string>();
    u.MatchStatus = o.at("match_status").get<int64_t>();
    u.MatchUserID = o.at("match_user_id").get<std::string>();
    u.Status = o.at("status").get<int64_t>();
    u.ThirdPartyID = o.at("third_party_id").get<std::string>();
    u.Type = o.at("type").get<std::string>();
    u.Connected = o.at("connected").get<bool>();
    u.Score = o.at("score").get<double>();
    u.GroupIds = o.at("group_ids").get<std::vector<std::string>>();
    u.Dn = o.at("dn").get<std::string>();
    page.Data->push_back(std::move(u));
  }
  return page;
}

void BM_EncodeFieldTables(benchmark::State& state) {
  const Page& page = TestPage();
  for (auto _ : state) {
    // The result is created and destroyed inside the loop, so its allocation counts towards the
    // time.
    auto json = EncodeJSON(page);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeFieldTables)->Unit(benchmark::kMicrosecond);

void BM_EncodeNlohmannBaseline(benchmark::State& state) {
  const Page& page = TestPage();
  for (auto _ : state) {
    // Building the tree is part of the measured work. The arguments ask for compact output (-1),
    // leave non-ASCII text unescaped (false), and put a replacement character in place of invalid
    // UTF-8 where the default would throw.
    auto json = HandBuilt(page).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeNlohmannBaseline)->Unit(benchmark::kMicrosecond);

void BM_DecodeFieldTables(benchmark::State& state) {
  // Encoded once before the loop. The nlohmann decoder gets its text by the same call, so both
  // read the same input.
  const std::string text = *EncodeJSON(TestPage());
  for (auto _ : state) {
    auto page = DecodeJSON<Page>(text);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DecodeFieldTables)->Unit(benchmark::kMicrosecond);

void BM_DecodeNlohmannBaseline(benchmark::State& state) {
  const std::string text = *EncodeJSON(TestPage());
  for (auto _ : state) {
    auto page = HandRead(text);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DecodeNlohmannBaseline)->Unit(benchmark::kMicrosecond);

// A page of 1000 of the platform's users, as its user list answers it.
std::string UserPageText() {
  model::UserList list;
  list.Page = 1;
  list.Num = 1000;
  // The total is larger than the 1000 users listed, as on one page of a longer list.
  list.Total = 10000;
  list.Users.emplace();
  for (int i = 0; i < 1000; ++i) {
    model::User u;
    u.UserId = "6f1c2b7e-4d5f-4a6b-9c0d-" + std::to_string(100000000000 + i);
    u.FirstName = "First" + std::to_string(i);
    u.LastName = "Last";
    u.Name = u.FirstName + " Last";
    u.Email = "user" + std::to_string(i) + "@example.com";
    u.UserEmail = u.Email;
    u.EmailStatus = "verified";
    u.Status = "active";
    u.Scopes = std::vector<std::string>{"console"};
    u.PmID = "pm-1";
    u.AllowDirectoryUpdateAttributes = true;
    list.Users->push_back(std::move(u));
  }
  return *EncodeJSON(list);
}

// The reading of the service: straight from the parser.
void BM_DecodeUserPage(benchmark::State& state) {
  const std::string text = UserPageText();
  for (auto _ : state) {
    auto page = DecodeValue<model::UserList>(text);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DecodeUserPage)->Unit(benchmark::kMicrosecond);

// The same page read through the tree of Any values.
void BM_DecodeUserPageThroughTree(benchmark::State& state) {
  const std::string text = UserPageText();
  for (auto _ : state) {
    // Both steps are timed: parsing the text into a tree, then filling the typed list from it. The
    // difference from BM_DecodeUserPage is the price of the detour.
    auto parsed = Any::Parse(text, NumberMode::kExact);
    // Declared inside the loop so that each read fills a fresh object and does not reuse memory
    // from the previous round.
    model::UserList page;
    auto s = codec::Read(*parsed, page, ReadContext{});
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DecodeUserPageThroughTree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavix::models
BENCHMARK_MAIN();
