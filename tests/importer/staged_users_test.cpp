// The staged-user listing and maintenance on PostgreSQL and the substitute
// user platform over its unix socket.
#include <gtest/gtest.h>

#include "importer/store_world.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using Source = define::ImportUserSource;
using ::tavix::testing::PlatformHook;

const Context kCtx = Context::Background();

// Builds a filter holding a source and one page. The default of 50 rows from page 1 is more than
// these tests stage for one source, so paging cuts nothing off; callers add further filters to the
// returned query.
model::ImportUserQuery Listing(Source source, int64_t size = 50, int64_t num = 1) {
  model::ImportUserQuery q;
  q.Source = source;
  model::PageQuery page;
  page.PageSize = size;
  page.PageNum = num;
  q.PageQuery = page;
  return q;
}

// Searches the page by row id and returns a pointer into its list, so the result is usable only
// while the page lives. It dereferences `items` unchecked: the caller must first have asserted
// that the listing succeeded. An id that is not on the page gives nullptr.
const models::ImportUserPageItem* Item(const ImportPage<models::ImportUserPageItem>& page,
                                       const std::string& id) {
  for (const auto& i : *page.items) {
    if (i.ID == id) return &i;
  }
  return nullptr;
}

TEST(StagedUsers, AnEmptyPageAsksThePlatformNothing) {
  StoreWorld w;
  importService& s = w.Begin();
  // The table holds a row, but of AD, so it is the source filter that leaves the LDAP page empty.
  w.Stage(Source::kAd, "other", "a@corp.example");
  auto page = s.ListImportUsers(kCtx, Listing(Source::kLdap));
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // An empty result is a list that is present with no items, not an absent one.
  ASSERT_TRUE(page->items.has_value());
  EXPECT_TRUE(page->items->empty());
  EXPECT_EQ(page->page.Total, 0);
  EXPECT_EQ(Calls(w.local, "user_listUserByIDs"), 0u);
}

TEST(StagedUsers, TheListingMatchesEachRowAnewAgainstThePagesPlatformUsers) {
  StoreWorld w;
  importService& s = w.Begin();
  // This user carries two addresses and the row "bound" has the one in `user_email`, so that field
  // must win over `email`. p-dora below has only `email`, which then has to serve as the key.
  w.local.AddUser({{"unique_id", "p-same"}, {"email", "x@corp.example"},
                   {"user_email", "ann@corp.example"}});
  w.local.AddUser({{"unique_id", "p-moved"}, {"user_email", "robert@corp.example"}});
  w.local.AddUser({{"unique_id", "p-dora"}, {"email", "dora@corp.example"}, {"avatar", "d.png"}});
  struct Case {
    std::string id, email, worker;
    // The stored status differs from the listed one in each case, so a listing that merely echoed
    // the stored column would fail on every row.
    int64_t stored_match;
    int64_t listed_match;
    std::string listed_user;  // empty for none
  };
  const Case cases[] = {
      // Bound, the platform user's e-mail still the row's in another case.
      {"bound", "Ann@Corp.Example", "p-same", po::kMatchBound, po::kMatchExact, "p-same"},
      // Bound, but the platform user's e-mail changed since.
      {"moved", "bob@corp.example", "p-moved", po::kMatchExact, po::kMatchNone, ""},
      // No worker id and nobody on the page with its e-mail.
      {"alone", "carl@corp.example", "", po::kMatchExact, po::kMatchNone, ""},
      // Bound to the user whose e-mail the next row has.
      {"dora", "dora@corp.example", "p-dora", po::kMatchBound, po::kMatchExact, "p-dora"},
      // No worker id, but another row's platform user has its e-mail.
      {"twin", "DORA@corp.example", "", po::kMatchNone, po::kMatchExact, "p-dora"},
  };
  for (const Case& c : cases) {
    w.Stage(Source::kLdap, c.id, c.email, po::kImportUserPending, c.worker, c.stored_match);
  }
  w.Stage(Source::kAd, "other-source", "ann@corp.example");

  model::ImportUserQuery q = Listing(Source::kLdap);
  q.Order = "id; DROP TABLE import_user";  // a caller's ordering is never used
  auto page = s.ListImportUsers(kCtx, q);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // Five rows come back, not six: the AD row shares ann's e-mail but belongs to another source.
  ASSERT_EQ(page->items->size(), std::size(cases));
  EXPECT_EQ(page->page.Total, static_cast<int64_t>(std::size(cases)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* item = Item(*page, c.id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->MatchStatus, c.listed_match);
    // The worker id is reported as stored, whatever the new match says. "moved" still names
    // p-moved though it lists no user, and "twin" has an empty id though it lists p-dora.
    EXPECT_EQ(item->MatchUserID, c.worker);
    EXPECT_EQ(item->Email, c.email);
    EXPECT_EQ(item->Action, po::kActionNew);
    if (c.listed_user.empty()) {
      EXPECT_TRUE(item->MatchUser.IsNull());
    } else {
      ASSERT_TRUE(item->MatchUser.IsObject());
      EXPECT_EQ(item->MatchUser.AsObject().at("unique_id").AsString(), c.listed_user);
    }
  }
  // The loop above has already asserted that this row is on the page, so the pointer needs no
  // further null check.
  const auto* bound = Item(*page, "bound");
  ASSERT_TRUE(bound->Attribute.IsObject());
  // The title and the single group come from the fixed values in Stage. The attribute is stored as
  // JSON text and must arrive as a decoded object.
  EXPECT_EQ(bound->Attribute.AsObject().at("title").AsString(), "Engineer");
  ASSERT_TRUE(bound->GroupIds.IsArray());
  EXPECT_EQ(bound->GroupIds.AsArray().size(), 1u);
  // One platform read for the whole page, with the empty worker ids kept.
  auto calls = w.local.Calls();
  size_t reads = 0;
  for (const auto& call : calls) {
    if (call.method != "user_listUserByIDs") continue;
    ++reads;
    // The first parameter of the call is the id list. Here it holds p-same, p-moved, an empty id,
    // p-dora and another empty id, which makes five.
    auto ids = nlohmann::json::parse(call.params)[0];
    EXPECT_EQ(ids.size(), std::size(cases));
  }
  EXPECT_EQ(reads, 1u);
  // The stored statuses are filters: the listing matches them, not its own.
  model::ImportUserQuery bound_only = Listing(Source::kLdap);
  bound_only.MatchStatus = po::kMatchBound;
  auto filtered = s.ListImportUsers(kCtx, bound_only);
  ASSERT_TRUE(filtered.has_value());
  // "bound" and "dora" are stored as bound, so two rows pass the filter, although the listing
  // above reported both as exact.
  EXPECT_EQ(filtered->items->size(), 2u);
}

TEST(StagedUsers, AFailedPlatformReadFailsTheListing) {
  StoreWorld w;
  importService& s = w.Begin();
  // The row is needed: an empty page makes no platform call, and the hook below would never fire.
  w.Stage(Source::kLdap, "r1", "a@corp.example");
  w.local.AddHook("user_listUserByIDs", PlatformHook{.message = "platform down"});
  auto page = s.ListImportUsers(kCtx, Listing(Source::kLdap));
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().Text().find("platform down"), std::string::npos);
}

TEST(StagedUsers, BoundUsersAreTheAppliedRowsOfEverySourceNewestFirst) {
  StoreWorld w;
  importService& s = w.Begin();
  // "old" goes in before "new", so newest first must reverse the order of insertion. The other two
  // rows each miss one condition: "pending" has the right user but is not applied, "elsewhere" is
  // applied but bound to p2.
  w.Stage(Source::kLdap, "old", "a@corp.example", po::kImportUserApplied, "p1", po::kMatchBound);
  w.Stage(Source::kAd, "new", "a@corp.example", po::kImportUserApplied, "p1", po::kMatchExact);
  w.Stage(Source::kLdap, "pending", "a@corp.example", po::kImportUserPending, "p1");
  w.Stage(Source::kLdap, "elsewhere", "b@corp.example", po::kImportUserApplied, "p2");

  auto bound = s.GetBindUser(kCtx, "p1");
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  ASSERT_EQ(bound->size(), 2u);
  EXPECT_EQ((*bound)[0].ID, "new");
  EXPECT_EQ((*bound)[0].MatchStatus, po::kMatchExact);  // as stored
  EXPECT_EQ((*bound)[1].ID, "old");
  EXPECT_EQ((*bound)[1].MatchStatus, po::kMatchBound);
  EXPECT_EQ((*bound)[1].Action, 0);  // not shown here

  // A user with no bound rows is a success with an empty list, not an error.
  auto nobody = s.GetBindUser(kCtx, "p-unknown");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->empty());
}

TEST(StagedUsers, UndoIgnoreReopensOnlyTheSourcesRows) {
  struct Case {
    std::string name;
    models::ImportUndoIgnoreParams params;
    std::map<std::string, int64_t> ldap_after;
  };
  const int64_t P = po::kImportUserPending, A = po::kImportUserApplied, I = po::kImportUserIgnored;
  // Only `All` or a listed id reopens a row, and an absent list acts like an empty one. In the
  // last case "ad-i" is the id of a row that exists and is ignored, but under AD, so a call for
  // LDAP must pass it by.
  const Case cases[] = {
      {"all, applied rows too", {.All = true}, {{"i1", P}, {"i2", P}, {"a1", P}}},
      {"an empty list", {.All = false, .Users = std::vector<std::string>{}},
       {{"i1", I}, {"i2", I}, {"a1", A}}},
      {"no list", {}, {{"i1", I}, {"i2", I}, {"a1", A}}},
      {"listed ids, another source's among them",
       {.All = false, .Users = std::vector<std::string>{"i1", "ad-i"}},
       {{"i1", P}, {"i2", I}, {"a1", A}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new world, because a row reopened by one case would spoil the next.
    StoreWorld w;
    importService& s = w.Begin();
    w.Stage(Source::kLdap, "i1", "i1@corp.example", I);
    w.Stage(Source::kLdap, "i2", "i2@corp.example", I);
    w.Stage(Source::kLdap, "a1", "a1@corp.example", A);
    w.Stage(Source::kAd, "ad-i", "x@corp.example", I);
    ASSERT_TRUE(s.UndoIgnore(kCtx, Source::kLdap, c.params).has_value());
    // The whole map is compared, so a row that was deleted or added fails the test as well as one
    // with a wrong status.
    EXPECT_EQ(w.Statuses(Source::kLdap), c.ldap_after);
    EXPECT_EQ(w.Statuses(Source::kAd), (std::map<std::string, int64_t>{{"ad-i", I}}));
  }
}

TEST(StagedUsers, ClearingUnconfirmedRowsKeepsTheAppliedOnes) {
  StoreWorld w;
  importService& s = w.Begin();
  w.Stage(Source::kLdap, "p", "p@corp.example", po::kImportUserPending);
  w.Stage(Source::kLdap, "i", "i@corp.example", po::kImportUserIgnored);
  w.Stage(Source::kLdap, "a", "a@corp.example", po::kImportUserApplied);
  w.Stage(Source::kAd, "ad-p", "x@corp.example", po::kImportUserPending);
  ASSERT_TRUE(s.ClearUmConfirmUser(kCtx, Source::kLdap).has_value());
  // Pending and ignored rows both count as unconfirmed, so of the three LDAP rows just the applied
  // one is left. The pending AD row below survives because the clearing is limited to one source.
  EXPECT_EQ(w.Statuses(Source::kLdap),
            (std::map<std::string, int64_t>{{"a", po::kImportUserApplied}}));
  EXPECT_EQ(w.Statuses(Source::kAd).size(), 1u);
}

// Everything of the LDAP source, and one of each for AD.
void PlantImportData(StoreWorld& w, importService& s) {
  for (Source source : {Source::kLdap, Source::kAd}) {
    // The source's key prefixes each id, which keeps the rows and runs of the two sources apart.
    std::string key(define::GetSourceKey(source));
    w.Stage(source, key + "-row", key + "@corp.example", po::kImportUserApplied);
    models::ProvisionSettings p = po::ToProvisionSettings(po::ImportOptions::Defaults());
    // Saving settings with the schedule on gives the source a cron task, which the clearing test
    // later looks for.
    p.ScheduleImport = 1;
    // A failed ASSERT returns from this helper alone, not from the calling test, and it compiles
    // here only because the helper returns void.
    ASSERT_TRUE(s.SaveProvisionSettings(kCtx, source, p).has_value());
    po::ImportRecord record;
    record.UniqueID = key + "-run";
    record.Source = source;
    record.Status = po::kImportRecordDone;
    ASSERT_TRUE(w.records->Insert(kCtx, record).has_value());
    po::ImportLog line;
    line.Source = source;
    // The log line belongs to the run inserted just before, so each source ends up with one run
    // and one line.
    line.RecordID = record.UniqueID;
    line.Msg = db::CipherText(std::string("ok"));
    ASSERT_TRUE(w.logs->Insert(kCtx, line).has_value());
  }
}

// Counts the runs of one source. A failed query gives 999, so it cannot pass for the 0 or 1 that
// the tests expect.
size_t Runs(StoreWorld& w, Source source) {
  dao::ImportRecordQuery q;
  q.Source = source;
  auto page = w.records->GetPage(kCtx, q);
  return page ? page->rows.size() : 999;
}
size_t LogLines(StoreWorld& w, Source source) {
  dao::ImportLogQuery q;
  q.Source = source;
  auto page = w.logs->GetPage(kCtx, q);
  return page ? page->rows.size() : 999;
}

TEST(StagedUsers, ClearingImportDataRemovesEverythingOfTheSource) {
  // The data is cleared in both rounds; the directory settings decide only whether the platform
  // users' profile master is reset too.
  for (bool with_settings : {true, false}) {
    SCOPED_TRACE(with_settings ? "with directory settings" : "without");
    StoreWorld w;
    importService& s = w.Begin();
    PlantImportData(w, s);
    // u1 is mastered by the agent named in the settings and u2 by another, so the reset must pick
    // users by agent id.
    w.local.AddUser({{"unique_id", "u1"}, {"pm_id", "agent-1"}});
    w.local.AddUser({{"unique_id", "u2"}, {"pm_id", "agent-2"}});
    std::optional<model::LdapBaseConfig> config;
    if (with_settings) {
      config.emplace();
      config->AgentId = "agent-1";
      // Both secrets start with the same prefix, so the one log search at the end of the loop
      // catches either of them.
      config->BindPassword = "planted-bind-secret";
      config->ClientSecret = "planted-client-secret";
      config->Host = "ldap.corp.example";
    }
    ASSERT_TRUE(s.ClearImportData(kCtx, Source::kLdap, config).has_value());

    EXPECT_TRUE(w.Statuses(Source::kLdap).empty());
    auto settings = w.settings_dao->Get(Source::kLdap);
    // The outer check says that the read worked, the inner one that no settings row was found.
    ASSERT_TRUE(settings.has_value());
    EXPECT_FALSE(settings->has_value());
    EXPECT_EQ(Runs(w, Source::kLdap), 0u);
    EXPECT_EQ(LogLines(w, Source::kLdap), 0u);
    auto tasks = w.cron->GetAllTask();
    ASSERT_TRUE(tasks.has_value());
    ASSERT_EQ(tasks->size(), 1u);  // the AD task
    EXPECT_EQ(tasks->front().Params.String(), "5");
    // The other source keeps its data.
    EXPECT_EQ(w.Statuses(Source::kAd).size(), 1u);
    EXPECT_EQ(Runs(w, Source::kAd), 1u);
    EXPECT_EQ(LogLines(w, Source::kAd), 1u);

    EXPECT_EQ(Calls(w.local, "user_updateUsersProfileMaster"), with_settings ? 1u : 0u);
    // With settings, u1's master becomes an empty string; without them it keeps agent-1. u2 is
    // untouched in both rounds.
    EXPECT_EQ((*w.local.User("u1"))["pm_id"], with_settings ? "" : "agent-1");
    EXPECT_EQ((*w.local.User("u2"))["pm_id"], "agent-2");
    EXPECT_TRUE(HasLine(*w.logger, "[ClearImportData] source: 4, "));
    if (with_settings) {
      EXPECT_TRUE(HasLine(*w.logger, "ldap.corp.example"));
    }
    EXPECT_FALSE(HasLine(*w.logger, "planted-"));
  }
}

TEST(StagedUsers, AFailedStepEndsTheClearingWithItsError) {
  StoreWorld w;
  importService& s = w.Begin();
  PlantImportData(w, s);
  // The records' table is gone: staged rows and settings are cleared, the
  // log lines stay.
  ASSERT_TRUE(w.db->OrmDB()->Exec("ALTER TABLE import_record RENAME TO import_record_gone"));
  auto cleared = s.ClearImportData(kCtx, Source::kLdap, std::nullopt);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_NE(cleared.error().Text().find("import_record"), std::string::npos)
      << cleared.error().Text();
  EXPECT_TRUE(w.Statuses(Source::kLdap).empty());
  auto settings = w.settings_dao->Get(Source::kLdap);
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->has_value());
  // The surviving line shows the order of the steps: staged rows and settings go before the
  // records, log lines after them. Steps already done are not rolled back when a later one fails.
  EXPECT_EQ(LogLines(w, Source::kLdap), 1u);
}

}  // namespace
}  // namespace tavix::importer
