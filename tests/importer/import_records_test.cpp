// Import records, log lines and the profile-master information on
// PostgreSQL, the substitute user platform and the local settings.
#include <gtest/gtest.h>

#include <map>

#include "directory/ldap_user_sync.h"
#include "frame/cfgs/local_configs_json.h"
#include "importer/store_world.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using Source = define::ImportUserSource;
using ::tavix::testing::PlatformHook;

const Context kCtx = Context::Background();

// A finished manual run with three new users. An error text doesn't change the status, so a test
// that wants a failed or running record sets that itself.
po::ImportRecord RunRow(std::string id, std::string error = "") {
  po::ImportRecord r;
  r.UniqueID = std::move(id);
  r.Source = Source::kLdap;
  r.Status = po::kImportRecordDone;
  r.Trigger = "manual";
  r.Step = define::ImportStep::kDone;
  r.ErrorMsg = std::move(error);
  r.NewUserNum = 3;
  return r;
}

// A failed fetch is a run of its own with its code; the listing shows each
// run as its record has it, whatever the last failure's setting says.
TEST(ImportRecords, EachRunShowsItsOwnCodeAndAFailedFetchHasItsRecord) {
  StoreWorld w;
  importService& s = w.Begin();
  for (po::ImportRecord r : {RunRow("run-1"), RunRow("run-2", "its own")}) {
    ASSERT_TRUE(w.records->Insert(kCtx, r).has_value());
  }
  // The setting holds the code of the last failure. "run-1" has no error text, so a listing that
  // filled gaps from this setting would show the code there.
  ASSERT_TRUE(
      w.cfg->SetString(cfgs::kLdapLastImportFailErrCode, "CODE_DIRECTORY_BIND_AUTH_FAILED"));
  models::ImportTaskMeta failed;
  failed.TaskID = "fetch-9";
  failed.Finished = true;
  failed.Error = "bind failed";
  failed.ErrorCode = "CODE_DIRECTORY_BIND_AUTH_FAILED";
  // No record has this id yet, so the call inserts one, with its error text taken from the code
  // and not from "bind failed".
  s.RecordFailedFetch(kCtx, Source::kLdap, "manual", failed);
  // A task that has a record (a scheduled import's) keeps it as it is.
  failed.TaskID = "run-1";
  s.RecordFailedFetch(kCtx, Source::kLdap, "auto", failed);

  model::ImportRecordQuery q;
  q.Source = Source::kLdap;
  q.PageQuery = model::PageQuery{.PageSize = 10, .PageNum = 1};
  auto page = s.ImportRecords(kCtx, q);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // Two inserted runs and the failed fetch: the second RecordFailedFetch call, for "run-1", must
  // not add a row.
  ASSERT_EQ(page->items->size(), 3u);
  EXPECT_EQ(page->page.Total, 3);
  std::map<std::string, models::ImportRecordPageItem> by_id;
  for (const auto& item : *page->items) by_id[item.UniqueID] = item;
  // Had that second call overwritten the record, these three would read the failure's code, the
  // failed status and the trigger "auto".
  EXPECT_EQ(by_id["run-1"].ErrorMsg, "");
  EXPECT_EQ(by_id["run-1"].Status, po::kImportRecordDone);
  EXPECT_EQ(by_id["run-1"].Trigger, "manual");
  EXPECT_EQ(by_id["run-2"].ErrorMsg, "its own");
  const auto& fetch = by_id["fetch-9"];
  EXPECT_EQ(fetch.Status, po::kImportRecordFailed);
  EXPECT_EQ(fetch.ErrorMsg, "CODE_DIRECTORY_BIND_AUTH_FAILED");
  EXPECT_EQ(fetch.Source, "LDAP");
  EXPECT_EQ(fetch.Step, 4);
  EXPECT_EQ(fetch.NewUserNum, 0);
  // The caller gives no time, so a record stored with its creation time left at zero would fail
  // here.
  EXPECT_GT(fetch.CreatedAt, 1700000000);

  // A page of one shows that run's own code and nothing else.
  q.PageQuery = model::PageQuery{.PageSize = 1, .PageNum = 1};
  // Page numbers start at 1. Each run is now alone on its page, so a text that depended on the
  // other runs listed with it would differ from the one in the full listing.
  for (int64_t n = 1; n <= 3; ++n) {
    q.PageQuery->PageNum = n;
    auto one = s.ImportRecords(kCtx, q);
    ASSERT_TRUE(one && one->items->size() == 1u);
    const auto& item = one->items->front();
    EXPECT_EQ(item.ErrorMsg, by_id[item.UniqueID].ErrorMsg) << item.UniqueID;
  }
}

// The progress of a task no longer in memory (a restart, or the record's
// lifetime over) answers from its run's record; a task without one, or
// still running, answers nothing as before.
TEST(ImportRecords, TheProgressOfATaskGoneFromMemoryIsItsRecords) {
  StoreWorld w;
  importService& s = w.Begin();
  // The error text of this run is itself a code, while the next one's is a plain sentence; the
  // answer has to tell the two apart.
  po::ImportRecord interrupted = RunRow("stopped", "CODE_DIRECTORY_IMPORT_INTERRUPTED");
  interrupted.Status = po::kImportRecordFailed;
  po::ImportRecord refused = RunRow("refused", "the import service is stopping");
  refused.Status = po::kImportRecordFailed;
  po::ImportRecord running = RunRow("running");
  running.Status = po::kImportRecordRunning;
  for (po::ImportRecord r : {RunRow("done"), interrupted, refused, running}) {
    ASSERT_TRUE(w.records->Insert(kCtx, r).has_value());
  }
  struct Case {
    std::string id;
    bool has;
    std::string error_code;
    std::string error;
  };
  // A code in the record's text is given as both code and error. A plain sentence stays the error
  // and gets the general CODE_DIRECTORY_ERROR as its code, so a failed run has a code either way.
  // "never" has no record at all.
  const Case cases[] = {
      {"done", true, "", ""},
      {"stopped", true, "CODE_DIRECTORY_IMPORT_INTERRUPTED", "CODE_DIRECTORY_IMPORT_INTERRUPTED"},
      {"refused", true, "CODE_DIRECTORY_ERROR", "the import service is stopping"},
      {"running", false, "", ""},
      {"never", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto meta = s.GetProgressBar(kCtx, c.id);
    ASSERT_TRUE(meta) << meta.error().Text();
    // Two layers: the call itself succeeds in each case, and a task with nothing to show is an
    // empty optional, not an error.
    ASSERT_EQ(meta->has_value(), c.has);
    if (!c.has) continue;
    const models::ImportTaskMeta& m = **meta;
    EXPECT_EQ(m.TaskID, c.id);
    EXPECT_TRUE(m.Finished);
    // Progress must reach the total, also for a run that stopped early, or a finished task would
    // show an incomplete bar.
    EXPECT_GE(m.Progress, m.Total);
    EXPECT_EQ(m.ErrorCode, c.error_code);
    EXPECT_EQ(m.Error, c.error);
    EXPECT_EQ(m.Success, 3);  // the record's three new users
  }
  // A task in memory answers from memory.
  models::ImportTaskMeta live;
  live.TaskID = "done";
  // The stored run has three new users, so a total of 9 can have come from the cached record
  // alone.
  live.Total = 9;
  ASSERT_TRUE(w.cache->Set(kCtx, TaskMetaKey("done"), live, kTaskRecordTTL));
  EXPECT_EQ((*s.GetProgressBar(kCtx, "done"))->Total, 9);
}

// A log line on which the tests vary three things: the user, the message and the first name, which
// tells the lines of a page apart. Names, e-mail and message are stored as cipher text, so the
// listing has to give them back in the clear.
po::ImportLog Line(std::string user_id, std::string msg, std::string first) {
  po::ImportLog l;
  l.Source = Source::kLdap;
  l.UserID = std::move(user_id);
  l.RecordID = "run-1";
  l.Action = po::kActionMerge;
  l.Trigger = "manual";
  l.FirstName = db::CipherText(std::move(first));
  l.LastName = db::CipherText(std::string("Doe"));
  l.Email = db::CipherText(std::string("x@corp.example"));
  l.Msg = db::CipherText(std::move(msg));
  return l;
}

// The query names the source and no run, so the lines of all LDAP runs would be listed; ten a page
// is more than a test here inserts.
model::ImportLogQuery LogQuery() {
  model::ImportLogQuery q;
  q.Source = Source::kLdap;
  q.PageQuery = model::PageQuery{.PageSize = 10, .PageNum = 1};
  return q;
}

// The id lists of the platform's user reads so far, in the order of the calls. The parameters are
// a JSON array whose first element is the list of ids. Calls add up over the whole test, so an
// expected count has to include the earlier ones.
std::vector<nlohmann::json> IdReads(StoreWorld& w) {
  std::vector<nlohmann::json> out;
  for (const auto& c : w.local.Calls()) {
    if (c.method == "user_listUserByIDs") out.push_back(nlohmann::json::parse(c.params)[0]);
  }
  return out;
}

TEST(ImportLogs, StoredTextsShowTheirCodesAndUsersTheirAvatars) {
  StoreWorld w;
  importService& s = w.Begin();
  // "gone" isn't added to the platform, so its line must still be listed, with an empty avatar.
  w.local.AddUser({{"unique_id", "u1"}, {"avatar", "u1.png"}});
  // Four kinds of message: a known text, which is shown as its code; a code, which stays as it is;
  // an unknown text, which is shown unchanged; and an empty one. The last line has no user either.
  for (po::ImportLog l : {Line("u1", "This user is not found by the system", "Ann"),
                          Line("u1", "CODE_DIRECTORY_MERGE_USER_NOT_FOUND", "Bea"),
                          Line("gone", "something else happened", "Cid"), Line("", "", "Dan")}) {
    ASSERT_TRUE(w.logs->Insert(kCtx, l).has_value());
  }
  auto page = s.ImportLogs(kCtx, LogQuery());
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->items->size(), 4u);
  std::map<std::string, models::ImportLogPageItem> by_name;
  for (const auto& i : *page->items) by_name[i.FirstName] = i;
  EXPECT_EQ(by_name["Ann"].Msg, "CODE_DIRECTORY_MERGE_USER_NOT_FOUND");
  EXPECT_EQ(by_name["Bea"].Msg, "CODE_DIRECTORY_MERGE_USER_NOT_FOUND");
  EXPECT_EQ(by_name["Cid"].Msg, "something else happened");
  EXPECT_EQ(by_name["Ann"].Avatar, "u1.png");
  EXPECT_EQ(by_name["Cid"].Avatar, "");
  EXPECT_EQ(by_name["Ann"].Source, "LDAP");
  EXPECT_EQ(by_name["Ann"].Email, "x@corp.example");
  // One read with each named user once.
  auto reads = IdReads(w);
  ASSERT_EQ(reads.size(), 1u);
  // "u1" is on two lines but asked for once, and the line without a user adds no empty id to the
  // list.
  EXPECT_EQ(reads[0], nlohmann::json::array({"u1", "gone"}));
}

TEST(ImportLogs, APageWithoutUsersStillAsksOnceAndFailsWithThePlatform) {
  StoreWorld w;
  importService& s = w.Begin();
  // Nothing on the page: no read at all.
  auto empty = s.ImportLogs(kCtx, LogQuery());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items->empty());
  EXPECT_TRUE(IdReads(w).empty());

  // With a line on the page but no user named on it, the platform is still asked, with an empty id
  // list.
  po::ImportLog anonymous = Line("", "x", "Eve");
  ASSERT_TRUE(w.logs->Insert(kCtx, anonymous).has_value());
  auto page = s.ImportLogs(kCtx, LogQuery());
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  auto reads = IdReads(w);
  // The empty page before made no read, so the single one belongs to this page.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].empty());

  // A platform that fails makes the whole listing fail with its message; the lines aren't returned
  // without their avatars.
  w.local.AddHook("user_listUserByIDs", PlatformHook{.message = "platform down"});
  auto failed = s.ImportLogs(kCtx, LogQuery());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("platform down"), std::string::npos);
}

// One setup and what it should give. The cases name their fields, and designated initializers must
// follow the order of declaration, so a new field has to go where the cases can keep that order.
// Fields left out keep the defaults below, which is why the cases with an identity provider don't
// mention the activation.
struct PmCase {
  std::string name;
  bool activated = false;
  std::string kind;                                        // the directory kind when activated
  bool vqs_prop = false;                                   // "vqs.enable" in the properties
  std::optional<std::pair<std::string, std::string>> idp;  // system key, name
  // Expected:
  std::string code;  // of the failure; empty on success
  std::string pm_name;
  // The expected number of the source; -1 is what a system key without a known source gives.
  int64_t source = 0;
  std::string pm_id;
  int64_t delegate_auth = 0;
};

// An activated directory decides by its kind and gives the agent's id. Otherwise the stored
// identity provider decides by its system key and gives its own id: office365 and google get a
// fixed name whatever the row is called, while ldap and an empty key keep the row's name. With
// neither, the answer is a failure.
TEST(ProfileMasterInfo, ChosenFromTheDirectoryOrTheIdentityProvider) {
  const PmCase cases[] = {
      {.name = "ad without the property",
       .activated = true,
       .kind = "ad",
       .pm_name = "Microsoft Active Directory",
       .source = 5,
       .pm_id = "agent-1",
       .delegate_auth = 1},
      {.name = "ad with the property",
       .activated = true,
       .kind = "ad",
       .vqs_prop = true,
       .pm_name = "ad",
       .source = 5,
       .pm_id = "agent-1",
       .delegate_auth = 1},
      {.name = "jumpcloud",
       .activated = true,
       .kind = "jumpcloud",
       .pm_name = "JumpCloud",
       .source = 4,
       .pm_id = "agent-1",
       .delegate_auth = 1},
      {.name = "office365",
       .idp = std::pair("office365", "Entra"),
       .pm_name = "entra-id",
       .source = 3,
       .pm_id = "idp-1",
       .delegate_auth = 1},
      {.name = "google",
       .idp = std::pair("google", "Workspace"),
       .pm_name = "google-ldap",
       .source = 2,
       .pm_id = "idp-1",
       .delegate_auth = 1},
      {.name = "ldap",
       .idp = std::pair("ldap", "Corp LDAP"),
       .pm_name = "Corp LDAP",
       .source = 4,
       .pm_id = "idp-1",
       .delegate_auth = 1},
      {.name = "empty system key",
       .idp = std::pair("", "Other"),
       .pm_name = "Other",
       .source = -1,
       .pm_id = "idp-1",
       .delegate_auth = 1},
      {.name = "no identity provider", .code = "CODE_DIRECTORY_U_LDAP_DEACTIVATED"},
  };
  for (const PmCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, as settings, properties and provider rows of one case would
    // change the choice in the next.
    StoreWorld w;
    importService& s = w.Begin();
    // The property changes just the name shown for "ad", from "Microsoft Active Directory" to
    // "ad"; source and id stay the same.
    if (c.vqs_prop) w.props->Set("vqs.enable", "true");
    if (c.activated) {
      ASSERT_TRUE(w.cfg->SetBool(cfgs::kLdapIsActivated, true));
      model::LdapBaseConfig base;
      base.AgentId = "agent-1";
      base.LdapImpl = c.kind;
      ASSERT_TRUE(cfgs::SetJson(*w.cfg, cfgs::kLdapConfigBase, std::optional(base)));
      models::ProvisionSettings p = po::ToProvisionSettings(po::ImportOptions::Defaults());
      p.DelegateAuth = 1;
      // Saved under the Active Directory source for "jumpcloud" as well, which still expects the
      // delegated sign-in to be 1. The cases with an identity provider save no settings and expect
      // 1 too.
      ASSERT_TRUE(s.SaveProvisionSettings(kCtx, Source::kAd, p).has_value());
    }
    if (c.idp) {
      po::IdpPO row;
      row.UniqueID = "idp-1";
      row.SystemKey = c.idp->first;
      row.Name = c.idp->second;
      ASSERT_TRUE(w.idps->Insert(kCtx, row).has_value());
    }
    // The service moves out of the world into the provider, so w.service must not be used after
    // this line.
    std::shared_ptr<directory::PmInfoProvider> provider =
        PmInfoProviderOf(std::shared_ptr<ImportService>(std::move(w.service)));
    ASSERT_NE(provider, nullptr);
    auto info = provider->GetPmInfo(kCtx, "ignored");
    if (!c.code.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_TRUE(errs::IsCode(info.error(), c.code)) << info.error().Text();
      // A failure leaves no stored information behind; a default object written before the check
      // would show here.
      EXPECT_FALSE(w.cfg->Exits(cfgs::kIdpPmInfo.Text()));
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    ASSERT_TRUE(info->Info.has_value());
    EXPECT_EQ(info->Info->Name, c.pm_name);
    EXPECT_EQ(info->Info->ID, c.pm_id);
    EXPECT_EQ(info->Info->Status, 1);
    EXPECT_EQ(info->Info->DelegateAuth, c.delegate_auth);
    EXPECT_EQ(static_cast<int64_t>(info->Source), c.source);
    // Stored each time as one object of five keys.
    auto stored = w.cfg->GetJsonText(cfgs::kIdpPmInfo);
    // The first test is for a read that worked, the second for a value that is there; both are
    // needed before the text is parsed.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    auto j = nlohmann::json::parse(**stored);
    // The exact count also catches a key added to the stored object, which the checks by name
    // below would miss.
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["name"], c.pm_name);
    EXPECT_EQ(j["source"], c.source);
    EXPECT_EQ(j["id"], c.pm_id);
  }
}

TEST(ProfileMasterInfo, UnreadableStoresAreDatabaseErrors) {
  {
    StoreWorld w;
    importService& s = w.Begin();
    // With just this table renamed the settings can still be read, so the failure comes from the
    // provider's query, and the error text has to name it.
    ASSERT_TRUE(w.db->OrmDB()->Exec("ALTER TABLE idp RENAME TO idp_gone"));
    auto info = static_cast<ImportService&>(s).GetPmInfo(kCtx, "");
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(errs::IsCode(info.error(), "CODE_DIRECTORY_DB")) << info.error().Text();
    EXPECT_NE(info.error().Text().find("idp"), std::string::npos);
  }
  {
    StoreWorld w;
    importService& s = w.Begin();
    // Set after Begin, so the service is built with working settings and it's the later read that
    // fails.
    w.cfg->fail = true;
    auto info = static_cast<ImportService&>(s).GetPmInfo(kCtx, "");
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(errs::IsCode(info.error(), "CODE_DIRECTORY_DB")) << info.error().Text();
  }
  {
    // Activated without stored connection settings.
    StoreWorld w;
    importService& s = w.Begin();
    // The flag alone sends the choice to the directory, whose base settings were never saved. That
    // is reported as not registered and not as a database error, and no identity provider is tried
    // instead.
    ASSERT_TRUE(w.cfg->SetBool(cfgs::kLdapIsActivated, true));
    auto info = static_cast<ImportService&>(s).GetPmInfo(kCtx, "");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), "CODE_DIRECTORY_NOT_REGISTERED: not registered");
  }
}

}  // namespace
}  // namespace tavix::importer
