// The settings, rule, record, log and scheduled-task stores on the real
// schema: GetOrInit and its forced options, the newest-row cache on a fake
// clock (statements counted through the statement log), SaveRules diffs,
// record and log pages with their orderings, and the scheduled tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "data/dao/cron_task_dao.h"
#include "data/dao/import_record_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/dao/import_settings_dao.h"
#include "data/po/schema_env.h"
#include "support/fake_clock.h"

namespace tavix::dao {
namespace TAVIX_TEST_UNIT {

using db::CipherText;
using db::testing::Peek;
using define::ImportUserSource;
using Strings = std::vector<std::string>;

const Context kCtx = Context::Background();

// Gives each test its own database with encrypted columns, a second connection for looking at or
// changing rows behind the stores' backs, and a clock that moves only when a test advances it.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    po::testing::UseEncryption(true);
    db_ = po::testing::NewSchemaDb("stores", true);
    // Stores are built from service_, since the service is moved out of db_ here; db_ keeps the
    // name and the statement log that the tests still read.
    service_ = std::shared_ptr<db::DatabaseService>(std::move(db_.service));
    peek_ = std::make_unique<Peek>(db_.name);
  }
  void TearDown() override { po::testing::UseEncryption(false); }

  // Statements so far that read `table`.
  size_t Reads(std::string_view table) {
    // The space after the table name keeps tables with a longer name out of the count. It also
    // means that a statement ending right after the name is not counted.
    size_t n = 0;
    for (const auto& l : db_.logger->Lines()) {
      if (l.find("SELECT") != std::string::npos &&
          l.find(fmt::format("FROM {} ", table)) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  po::testing::SchemaDb db_;
  std::shared_ptr<db::DatabaseService> service_;
  std::unique_ptr<Peek> peek_;
  // Shared with the stores under test, so advancing it here ages what they have cached.
  std::shared_ptr<tavix::testing::FakeClock> clock_ = std::make_shared<tavix::testing::FakeClock>();
};

TEST_F(Stores, GetOrInitGivesDefaultsThenForcedOptions) {
  auto dao = NewImportSettingsDao(service_, clock_);
  // No row exists yet, so this call creates one; the positive id shows that it was really
  // inserted.
  auto first = dao->GetOrInit(false, ImportUserSource::kLdap);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(first->Id, 0);
  EXPECT_EQ(first->Options.ScheduleImport, 7);
  EXPECT_EQ(first->Options.ConfirmPartialUser, 1);
  // The options are kept as JSON in a text column, hence the cast before a key can be read.
  EXPECT_EQ(peek_->One("SELECT options::jsonb->>'schedule_import' FROM import_settings"), "7");

  // Stored options that the reads force.
  peek_->Run(
      "UPDATE import_settings SET options = jsonb_set(jsonb_set(options::jsonb, "
      "'{allow_partial_match}', '1'), '{profile_master}', '0')::text");
  // The row is found this time, so the id stays the same. The first argument is now true, and
  // ConfirmPartialUser comes back as 0 where the call with false gave 1.
  auto again = dao->GetOrInit(true, ImportUserSource::kLdap);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id, first->Id);
  EXPECT_EQ(again->Options.AllowPartialMatch, 0);
  EXPECT_EQ(again->Options.ProfileMaster, 1);
  EXPECT_EQ(again->Options.ConfirmPartialUser, 0);  // vqs
  EXPECT_EQ(again->Options.DelegateAuth, 1);
  // The forced values live only in the answer. The stored text still holds the 1 written above, so
  // reading does not rewrite the row.
  EXPECT_EQ(peek_->One("SELECT options::jsonb->>'allow_partial_match' FROM import_settings"), "1");

  // Settings are kept per source: this call adds a second row next to the LDAP one, which is the 2
  // counted at the end.
  auto gsuite = dao->GetOrInit(false, ImportUserSource::kGsuite);
  ASSERT_TRUE(gsuite);
  EXPECT_EQ(gsuite->Options, po::ImportOptions::Defaults());

  // A failed read creates nothing.
  peek_->Run("ALTER TABLE import_settings RENAME TO away");
  // No star here: the result itself must be a failure, not a success without a row.
  EXPECT_FALSE(dao->GetOrInit(false, ImportUserSource::kAd));
  EXPECT_FALSE(dao->Get(ImportUserSource::kLdap));
  peek_->Run("ALTER TABLE away RENAME TO import_settings");
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_settings"), "2");
}

TEST_F(Stores, ConcurrentFirstGetOrInitLeaveOneRow) {
  auto dao = NewImportSettingsDao(service_, clock_);
  constexpr int kCallers = 20;
  // Every slot starts as a failure, so a caller that never stored its answer cannot pass for a
  // success.
  std::vector<Result<po::ImportSettings>> got(kCallers, Fail("not run"));
  // The latch holds all callers until the last has started, so that they meet the empty table as
  // close together as possible. Without it the first thread could finish before the others begin.
  std::latch go(kCallers);
  {
    // The threads join when this vector leaves its block, so the results are complete before they
    // are read below. Each thread writes only its own slot and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = dao->GetOrInit(false, ImportUserSource::kAd);
      });
    }
  }
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_settings WHERE deleted_at IS NULL"), "1");
  std::string id = peek_->One("SELECT id FROM import_settings");
  // Callers that lost the race must get the winner's row with full options, not an error about a
  // duplicate.
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(std::to_string(g->Id), id);
    EXPECT_EQ(g->Options.ScheduleImport, 7);
  }
}

TEST_F(Stores, NewestSettingsAreServedFromMemoryForFiveMinutes) {
  auto dao = NewImportSettingsDao(service_, clock_);
  auto none = dao->GetLast();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An absent answer is not remembered. Otherwise the first settings ever inserted could stay
  // unseen until the cache ran out.
  size_t base = Reads("import_settings");
  ASSERT_TRUE(dao->GetLast());  // nothing cached for an empty table
  EXPECT_EQ(Reads("import_settings"), base + 1);

  po::ImportSettings a, b;
  a.Source = ImportUserSource::kLdap;
  a.SetDefaultOptions(false);
  b.Source = ImportUserSource::kAd;
  b.SetDefaultOptions(false);
  ASSERT_TRUE(dao->Insert(a));
  // Inserted last, so the AD row is the newest and the one GetLast must answer.
  ASSERT_TRUE(dao->Insert(b));
  struct Step {
    std::string what;
    std::function<void()> act;
    ImportUserSource want;
    size_t reads;  // statements on the table since the start of the table
  };
  // The baseline is taken after the inserts, so the counts in the table below start at zero.
  base = Reads("import_settings");
  // The steps build on each other and the read counts add up. The clock stands at 299 seconds for
  // the second and third steps, so even the direct change to source 6 stays unseen. Two more
  // seconds make 301, past the 300 allowed, and the row is read again. The update and the delete
  // each drop the cached row at once, costing one read apiece without any advance of the clock.
  const Step steps[] = {
      {"first read", [] {}, ImportUserSource::kAd, 1},
      {"within 5 minutes", [&] { clock_->Advance(std::chrono::seconds(299)); },
       ImportUserSource::kAd, 1},
      {"changed behind the store",
       [&] {
         peek_->Run(
             "UPDATE import_settings SET source = 6 "
             "WHERE source = 5");
       },
       ImportUserSource::kAd, 1},
      {"after 5 minutes", [&] { clock_->Advance(std::chrono::seconds(2)); },
       static_cast<ImportUserSource>(6), 2},
      {"after an update",
       [&] {
         // Updates find their row by source, so the change has to use the 6 that the earlier step
         // wrote directly into the table.
         po::ImportSettings change;
         change.Source = static_cast<ImportUserSource>(6);
         change.ScheduleImportTaskID = "task-9";
         ASSERT_TRUE(dao->Update(change));
       },
       static_cast<ImportUserSource>(6), 3},
      {"after a delete", [&] { ASSERT_TRUE(dao->Delete(static_cast<ImportUserSource>(6))); },
       ImportUserSource::kLdap, 4},
  };
  for (const auto& s : steps) {
    s.act();
    auto last = dao->GetLast();
    // Both levels are checked before the double dereference: the statement worked and a row was
    // found.
    ASSERT_TRUE(last && *last) << s.what;
    EXPECT_EQ((*last)->Source, s.want) << s.what;
    EXPECT_EQ(Reads("import_settings") - base, s.reads) << s.what;
  }

  // A record update keeps what it does not name.
  po::ImportSettings change;
  // Only the time is set besides the source. The schedule value 7 in the stored options must
  // survive although the options of this record were never filled in.
  change.Source = ImportUserSource::kLdap;
  change.LastImportTime = 1765000000;
  ASSERT_TRUE(dao->Update(change));
  EXPECT_EQ(peek_->One("SELECT last_import_time || ' ' || (options::jsonb->>'schedule_import') "
                       "FROM import_settings WHERE source = 4"),
            "1765000000 7");
}

TEST_F(Stores, SaveRulesTouchesOnlyTheDifference) {
  auto dao = NewImportRuleDao(service_);
  // The group name is filled in to show that it is not stored: the listing further down expects it
  // empty.
  auto rule = [](std::string g, std::string p) {
    model::ImportRule r;
    r.ThirdPartGroupID = std::move(g);
    r.QRVGroupID = std::move(p);
    r.ThirdPartGroupName = "ignored";
    return r;
  };
  auto first = dao->SaveRules(kCtx, "AD", {rule("g1", "p1"), rule("g2", "p2")});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->added.size(), 2u);
  // The same pair under another type. None of the AD saves that follow may touch it.
  ASSERT_TRUE(dao->SaveRules(kCtx, "LDAP", {rule("g1", "p1")}));
  // Remembers the id of the rule that stays, to prove later that it was left alone and not deleted
  // and inserted again.
  std::string kept = peek_->One(
      "SELECT unique_id FROM import_rule WHERE type = 'AD' AND "
      "third_part_group_id = 'g2'");

  auto tx_before = [&] {
    size_t n = 0;
    for (const auto& l : db_.logger->Lines()) n += l.find("BEGIN") != std::string::npos;
    return n;
  };
  size_t begins = tx_before();
  // Against the stored g1 and g2, the new list keeps g2, adds g3 and drops g1, with both changes
  // inside one transaction.
  auto diff = dao->SaveRules(kCtx, "AD", {rule("g2", "p2"), rule("g3", "p3")});
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->added.size(), 1u);
  EXPECT_EQ(diff->added[0].ThirdPartGroupID, "g3");
  // The caller gave no id; the store generates a 36-character one and returns it with the added
  // rule.
  EXPECT_EQ(diff->added[0].UniqueID.size(), 36u);
  ASSERT_EQ(diff->removed.size(), 1u);
  EXPECT_EQ(diff->removed[0].ThirdPartGroupID, "g1");
  EXPECT_EQ(tx_before(), begins + 1);

  // The earlier result is now the stored state, so the same list gives an empty difference.
  auto same = dao->SaveRules(kCtx, "AD", {rule("g2", "p2"), rule("g3", "p3")});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->added.empty() && same->removed.empty());
  EXPECT_EQ(tx_before(), begins + 1);  // no transaction for no change

  auto listed = dao->ListByType(kCtx, "AD");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  auto g2 = std::find_if(listed->begin(), listed->end(),
                         [](auto& r) { return r.ThirdPartGroupID == "g2"; });
  ASSERT_NE(g2, listed->end());
  EXPECT_EQ(g2->UniqueID, kept);
  EXPECT_EQ(g2->ThirdPartGroupName, "");

  // An empty list is a valid target state: it removes every rule of the type, here g2 and g3, and
  // leaves the LDAP rule standing.
  auto wiped = dao->SaveRules(kCtx, "AD", {});
  ASSERT_TRUE(wiped);
  EXPECT_EQ(wiped->removed.size(), 2u);
  EXPECT_EQ(peek_->Column("SELECT type FROM import_rule WHERE deleted_at IS NULL"),
            Strings{"LDAP"});
  ASSERT_TRUE(dao->DeleteByID(kCtx, peek_->One("SELECT unique_id FROM import_rule WHERE type = "
                                               "'LDAP'")));
  ASSERT_TRUE(dao->DeleteAll(kCtx));
  // This count has no filter on deleted_at, so DeleteAll must physically remove the rows,
  // including those that earlier calls only marked as deleted.
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_rule"), "0");
}

TEST_F(Stores, RecordPagesNewestFirst) {
  auto dao = NewImportRecordDao(service_);
  // Every third run is from AD, the other eight from LDAP, and even runs are "auto". The two-digit
  // names make the expected order easy to read.
  for (int i = 1; i <= 12; ++i) {
    po::ImportRecord r;
    r.UniqueID = fmt::format("run{:02}", i);
    r.Source = i % 3 == 0 ? ImportUserSource::kAd : ImportUserSource::kLdap;
    r.Trigger = i % 2 == 0 ? "auto" : "manual";
    r.Status = po::kImportRecordDone;
    ASSERT_TRUE(dao->Insert(kCtx, r));
  }
  struct Case {
    ImportRecordQuery q;
    Strings want;
    std::optional<PageResult> page;
  };
  auto ids = [](const Page<po::ImportRecord>& p) {
    Strings out;
    for (const auto& r : p.rows) out.push_back(r.UniqueID);
    return out;
  };
  // The page query gives size, then page number; the result gives page, size and total. Twelve
  // rows in pages of five leave two for page 3, and asking for page 9 falls back to that last
  // page. The source kQen does not narrow the list, as its total of 12 shows. The automatic LDAP
  // runs are 2, 4, 8 and 10, so a first page of two holds run10 and run08 out of 4.
  const Case cases[] = {
      {{ImportUserSource::kQen, PageQuery{5, 3}, "", 0}, {"run02", "run01"}, PageResult{3, 5, 12}},
      {{ImportUserSource::kQen, PageQuery{5, 9}, "", 0}, {"run02", "run01"}, PageResult{3, 5, 12}},
      {{ImportUserSource::kAd, std::nullopt, "", 0},
       {"run12", "run09", "run06", "run03"},
       std::nullopt},
      {{ImportUserSource::kLdap, PageQuery{2, 1}, "auto", 3},
       {"run10", "run08"},
       PageResult{1, 2, 4}},
      {{ImportUserSource::kQen, std::nullopt, "", 1}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dao->GetPage(kCtx, c.q);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(ids(*got), c.want);
    // Without a page query the whole list comes back and the page information stays empty.
    EXPECT_EQ(got->page, c.page);
  }
  // A default query filters nothing and does not page.
  auto all = dao->GetPage(kCtx, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.size(), 12u);
  EXPECT_EQ(all->rows.front().UniqueID, "run12");

  auto last = dao->GetLast(kCtx);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->UniqueID, "run12");
  po::ImportRecord change;
  change.UniqueID = "run12";
  change.Status = po::kImportRecordFailed;
  change.ErrorMsg = "boom";
  ASSERT_TRUE(dao->Update(kCtx, change));
  auto changed = dao->Get(kCtx, "run12");
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->Status, po::kImportRecordFailed);
  // The trigger was empty in the change and therefore keeps its stored value.
  EXPECT_EQ((*changed)->Trigger, "auto");
  // Run 12 is divisible by three and so belongs to AD; deleting that source makes it absent, which
  // is a success without a row.
  ASSERT_TRUE(dao->DeleteAll(kCtx, ImportUserSource::kAd));
  auto gone = dao->Get(kCtx, "run12");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// How a run ended is written as it is, zeros and an empty text included (a
// plain update leaves them as they were); runs left running are failed.
TEST_F(Stores, RecordOutcomesAreWrittenExactly) {
  auto dao = NewImportRecordDao(service_);
  for (const char* id : {"old-run", "running", "done"}) {
    po::ImportRecord r;
    r.UniqueID = id;
    r.Source = ImportUserSource::kLdap;
    r.Trigger = "manual";
    // Two rows are left running and one is done, all with the same non-zero counts and error text,
    // so any value that changes or stays later can be recognised.
    r.Status = std::string(id) == "done" ? po::kImportRecordDone : po::kImportRecordRunning;
    r.NewUserNum = 1506;
    r.MergeUserNum = 4;
    r.ErrorMsg = "CODE_DIRECTORY_U_IMPORT_SAFEGUARD_20";
    ASSERT_TRUE(dao->Insert(kCtx, r));
  }
  // The merge count and error text are left at their defaults on purpose: Finish must overwrite
  // the stored 4 and the old text with 0 and "". The source is also unset here, yet the row has to
  // keep LDAP.
  po::ImportRecord ended;
  ended.UniqueID = "old-run";
  ended.Status = po::kImportRecordDone;
  ended.NewUserNum = 1;
  ended.Trigger = "auto";
  ASSERT_TRUE(dao->Finish(kCtx, ended));
  auto read = dao->Get(kCtx, "old-run");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Status, po::kImportRecordDone);
  EXPECT_EQ((*read)->NewUserNum, 1);
  EXPECT_EQ((*read)->MergeUserNum, 0);
  EXPECT_EQ((*read)->ErrorMsg, "");
  EXPECT_EQ((*read)->Trigger, "auto");
  EXPECT_EQ((*read)->Source, ImportUserSource::kLdap);

  auto failed = dao->FailRunning(kCtx, "CODE_DIRECTORY_IMPORT_INTERRUPTED");
  ASSERT_TRUE(failed) << failed.error().Text();
  // Only one row is still running, since old-run was finished just above.
  EXPECT_EQ(*failed, 1);
  auto running = dao->Get(kCtx, "running");
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->Status, po::kImportRecordFailed);
  EXPECT_EQ((*running)->ErrorMsg, "CODE_DIRECTORY_IMPORT_INTERRUPTED");
  // Failing an interrupted run replaces its status and message but keeps the counts it had
  // reached.
  EXPECT_EQ((*running)->NewUserNum, 1506);
  auto done = dao->Get(kCtx, "done");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->Status, po::kImportRecordDone);
}

TEST_F(Stores, LogPagesByActionThenNameUnderIcu) {
  auto dao = NewImportLogDao(service_);
  struct Line {
    int64_t action;
    // A missing first name is different from an empty one, and the listing has to place it.
    std::optional<std::string> first;
    std::string email;
  };
  // Actions and names are inserted out of order, so a listing in insertion order would fail.
  const Line lines[] = {
      {2, "Zoë", "zoe@example.com"},   {1, "Émile", "emile@example.com"},
      {1, std::nullopt, "x@corp.org"}, {1, "Ada", "ada@example.com"},
      {1, "eva", "Eva@Example.com"},   {2, "Álvaro", "alvaro@corp.org"},
      {1, "Bob", "bob@corp.org"},
  };
  for (const auto& l : lines) {
    po::ImportLog row;
    row.UniqueID = "set-by-caller";
    row.Source = ImportUserSource::kLdap;
    row.RecordID = "rec-1";
    row.Action = l.action;
    row.FirstName = CipherText{l.first};
    row.Email = CipherText{l.email};
    ASSERT_TRUE(dao->Insert(kCtx, row));
    // Insert replaces the caller's id in the passed row itself, which keeps seven lines with the
    // same given id from clashing.
    EXPECT_NE(row.UniqueID, "set-by-caller");
  }
  auto firsts = [](const Page<po::ImportLog>& p) {
    Strings out;
    for (const auto& r : p.rows) out.push_back(r.FirstName.Data.value_or("-"));
    return out;
  };
  auto all = dao->GetPage(kCtx, {ImportUserSource::kLdap, std::nullopt, "rec-1", "", "", 0});
  ASSERT_TRUE(all) << all.error().Text();
  // Action 1 comes before action 2, and within an action the names follow language rules: "Émile"
  // sorts as an e before "eva" and "Álvaro" before "Zoë", whereas byte order would put the
  // accented letters after all plain ones. The line without a name closes its group.
  EXPECT_EQ(firsts(*all), (Strings{"Ada", "Bob", "Émile", "eva", "-", "Álvaro", "Zoë"}));
  EXPECT_FALSE(all->page);

  // Action 1 has five lines. Page 1 of size three takes Ada, Bob and Émile, leaving eva and the
  // nameless line for page 2.
  auto paged = dao->GetPage(kCtx, {ImportUserSource::kQen, PageQuery{3, 2}, "", "", "", 1});
  ASSERT_TRUE(paged);
  EXPECT_EQ(firsts(*paged), (Strings{"eva", "-"}));
  EXPECT_EQ(paged->page, (PageResult{2, 3, 5}));

  auto keyed = dao->GetPage(kCtx, {ImportUserSource::kQen, std::nullopt, "", "EXAMPLE.com", "", 0});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(firsts(*keyed), (Strings{"Ada", "Émile", "eva", "Zoë"}));
  auto none = dao->GetPage(kCtx, {ImportUserSource::kQen, std::nullopt, "rec-2", "", "", 0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  ASSERT_TRUE(dao->DeleteAll(kCtx, ImportUserSource::kLdap));
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_log WHERE deleted_at IS NULL"), "0");
}

TEST_F(Stores, ManyLogLinesAreWrittenAtOnceAndABadLineFailsAlone) {
  auto dao = NewImportLogDao(service_);
  std::vector<po::ImportLog> rows(5);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].Source = ImportUserSource::kLdap;
    rows[i].RecordID = "rec-many";
    rows[i].UserID = fmt::format("user-{}", i);
    rows[i].Action = 1;
    // The tab and the backslash must survive the bulk write next to the encryption.
    rows[i].FirstName = CipherText{fmt::format("First\t{}\\", i)};
    rows[i].Msg = CipherText{std::string(i == 1 ? "" : "CODE_X")};
  }
  rows[3].UserID = "\xff\xfe";  // not UTF-8: the server refuses the line
  // The answer has one status per line in input order, so a caller can tell which line failed. One
  // refused line must not take the other four with it.
  auto out = dao->InsertMany(kCtx, rows);
  ASSERT_EQ(out.size(), rows.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(static_cast<bool>(out[i]), i != 3) << i;

  auto page = dao->GetPage(kCtx, {ImportUserSource::kLdap, std::nullopt, "rec-many", "", "", 0});
  ASSERT_TRUE(page) << page.error().Text();
  Strings users, firsts, ids;
  for (const auto& r : page->rows) {
    users.push_back(r.UserID);
    firsts.push_back(r.FirstName.Data.value_or("-"));
    ids.push_back(r.UniqueID);
    EXPECT_GT(r.Id, 0);
    EXPECT_NE(r.CreatedAt, po::Time{});
  }
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (Strings{"user-0", "user-1", "user-2", "user-4"}));
  EXPECT_EQ(firsts.front(), "First\t0\\");
  std::sort(ids.begin(), ids.end());
  // std::unique detects only neighbouring duplicates, hence the sort before it. Reaching the end
  // means that every line got its own id.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // Reads the columns directly: four of the five lines are stored, with the encrypted name filled
  // in and a creation time from the real clock, not the fake one.
  EXPECT_EQ(peek_->One("SELECT count(*) FROM import_log WHERE record_id = 'rec-many' AND "
                       "name_encrypt_data IS NOT NULL AND created_at > now() - interval '1 hour'"),
            "4");
}

TEST_F(Stores, LogLinesKeepTextThatTheCopyFormatEscapes) {
  auto dao = NewImportLogDao(service_);
  // In PostgreSQL's text form of COPY a tab separates columns, a newline ends the row, a backslash
  // starts an escape and \N stands for null. Each of these must come back as ordinary text.
  Strings texts = {"a\tb", "back\\slash\\", "line\nbreak", "cr\rlf\r\n", "\\N", "plain"};
  std::vector<po::ImportLog> rows(texts.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].Source = ImportUserSource::kLdap;
    rows[i].RecordID = "rec-escaped";
    rows[i].UserID = texts[i];
    rows[i].Action = 1;
  }
  for (const Status& st : dao->InsertMany(kCtx, rows)) ASSERT_TRUE(st) << st.error().Text();
  auto page = dao->GetPage(kCtx, {ImportUserSource::kLdap, std::nullopt, "rec-escaped", "", "", 0});
  ASSERT_TRUE(page) << page.error().Text();
  Strings stored;
  for (const auto& r : page->rows) stored.push_back(r.UserID);
  // No line has a first name to order by, so both lists are sorted and compared as sets.
  std::sort(stored.begin(), stored.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(stored, texts);
}

TEST_F(Stores, ScheduledTasks) {
  auto dao = NewCronTaskDao(service_);
  // Two recurring tasks and one one-shot task, so that clearing by type has something to remove
  // and something to leave.
  for (auto [id, type] : std::vector<std::pair<std::string, int64_t>>{
           {"c1", po::kCronTaskSpec}, {"c2", po::kCronTaskSpec}, {"o1", po::kCronTaskOneShot}}) {
    po::CronTask t;
    t.UniqueID = id;
    t.Type = type;
    t.EntryID = 5;
    t.Spec = "0 5 9 * * ?";
    t.Task = std::string(po::kTaskScheduleImport);
    t.Params = CipherText{"4"};
    ASSERT_TRUE(dao->Insert(t));
  }
  po::CronTask change;
  // Only the id and the schedule are set; the entry id and the encrypted parameters must keep
  // their stored values.
  change.UniqueID = "c1";
  change.Spec = "0 */3 * * * ?";  // entry_id 0 keeps the stored one
  ASSERT_TRUE(dao->Update(change));
  auto c1 = dao->Get("c1");
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->EntryID, 5);
  EXPECT_EQ((*c1)->Spec, "0 */3 * * * ?");
  EXPECT_EQ((*c1)->Params.String(), "4");

  // Clears c1 and c2 by their type and leaves the one-shot task.
  ASSERT_TRUE(dao->ClearAllTask(po::kCronTaskSpec));
  auto left = dao->GetAll();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].UniqueID, "o1");
  auto deleted = dao->Get("c1");
  // A cleared task is a success without a value, in contrast to the failed statement at the end.
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  ASSERT_TRUE(dao->Delete("o1"));

  // A failing statement is an error, not a missing task.
  peek_->Run("ALTER TABLE cron_task RENAME TO away");
  EXPECT_FALSE(dao->Get("o1"));
}

}  // namespace TAVIX_TEST_UNIT
}  // namespace tavix::dao
