// The system and test operations over HTTP: backup, restore, status,
// metrics, directory initialisation, the local-settings read of the other
// console services and the test routes.
#include <gtest/gtest.h>

#include "frame/cfgs/config_keys.h"
#include "frame/metadata/action_record.h"
#include "system_world.h"

namespace tavix::system::testing {
namespace TAVIX_TEST_UNIT {

constexpr const char* kSuccess = "CODE_SUCCESS";

// The script takes its archive from backup.src in the wrapper folder, so comparing the two files
// byte for byte shows that the answered path holds what this run produced.
TEST(SystemBackup, WritesTheArchiveAndAnswersItsPath) {
  SystemWorld w;
  WriteArchive(w.wrapper / "backup.src", kFullArchive);
  auto a = w.Send("POST", "/api/v1/system/backup", json{{"dir", w.backups.string()}}.dump());
  ASSERT_EQ(a.body["codeS"], kSuccess) << a.text;
  std::string path = (w.backups / "backup-tavix-directory.zip").string();
  EXPECT_EQ(a.body["data"]["file_path"], path);
  EXPECT_EQ(ReadText(path), ReadText(w.wrapper / "backup.src"));
  // The script wrote a name of its own beside the archive, now renamed.
  std::string logged = w.ScriptLog("backup.sh");
  // An assert, not an expect: on an empty log the size() - 1 below would wrap around. The cut
  // removes the newline that ends the logged path.
  ASSERT_TRUE(logged.ends_with("\n")) << logged;
  fs::path written = logged.substr(0, logged.size() - 1);
  EXPECT_EQ(written.parent_path(), w.backups);
  EXPECT_EQ(written.extension(), ".zip");
  EXPECT_NE(written, fs::path(path));
  EXPECT_FALSE(fs::exists(written));
}

// Both cases end in the same code for the caller; only the log tells the causes apart. In the
// first the script itself fails, in the second it succeeds but its archive lacks a member.
TEST(SystemBackup, FailsOnAMissingArchiveOrMember) {
  struct Case {
    std::string name;
    std::optional<std::vector<Member>> archive;  // what the script writes; nothing: no archive
    std::string logged;
  };
  SystemWorld w;
  std::string path = (w.backups / "backup-tavix-directory.zip").string();
  std::vector<Case> cases = {
      {"no archive", std::nullopt, "file " + path + " no exist"},
      {"no uuid",
       std::vector<Member>{{"backup/tavix-directory.sql"}, {"backup/ws/tavix-directory.vlt"}},
       "no search must file: backup/ws/tavix-directory.vlt.uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is shared by the cases, so a source left by the one before has to go. Without it
    // the script has nothing to archive and exits with status 1.
    fs::remove(w.wrapper / "backup.src");
    if (c.archive) WriteArchive(w.wrapper / "backup.src", *c.archive);
    // An archive of an earlier run lies at the target: it must not pass,
    // and it is kept as it was.
    WriteArchive(path, kFullArchive);
    // Read before the request, so that the comparison below notices an overwritten archive as well
    // as a removed one.
    std::string earlier = ReadText(path);
    auto a = w.Send("POST", "/api/v1/system/backup", json{{"dir", w.backups.string()}}.dump());
    EXPECT_EQ(a.body["codeS"], "CODE_DIRECTORY_ERROR") << a.text;
    EXPECT_TRUE(w.logger->Has(c.logged)) << w.logger->All();
    EXPECT_EQ(ReadText(path), earlier);
    // Nothing but the earlier archive is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.backups), fs::directory_iterator()), 1);
  }
  // The logger keeps the lines of both cases, so this can wait until after the loop. The expected
  // text stops at "/." because the script's target is a hidden name whose next part differs from
  // run to run.
  EXPECT_TRUE(w.logger->Has("do_command: sudo " + w.wrapper.string() + "/backup.sh " +
                            w.backups.string() + "/."))
      << w.logger->All();
  // The tail of that same temporary name, followed by the exit status and the output of the
  // script. Only the "no archive" case gets here.
  EXPECT_TRUE(
      w.logger->Has("-backup-tavix-directory.zip failed, exit status 1 out: nothing to archive"))
      << w.logger->All();
}

// The source archive is in place, so a script run by mistake would have something to write and
// would show up in the checks at the end.
TEST(SystemBackup, RefusesFoldersOutsideTheBackupFoldersWithoutRunningTheScript) {
  SystemWorld w;
  WriteArchive(w.wrapper / "backup.src", kFullArchive);
  // The outside folder, the link to it and the folder with a leading dash are all created, so
  // their refusal cannot come from a folder that does not exist.
  fs::create_directories(w.dir / "elsewhere");
  fs::create_symlink(w.dir / "elsewhere", w.data / "link");
  fs::create_directories(w.data / "-x");
  // In order: a relative path, a path with "..", a part that starts with a dash, a symbolic link
  // leading out, a folder plainly outside, a line break inside the name, and an empty string.
  for (std::string dir :
       {std::string("data/backups"), w.backups.string() + "/../../elsewhere",
        w.data.string() + "/-x", w.data.string() + "/link", (w.dir / "elsewhere").string(),
        w.backups.string() + "/a\nb", std::string()}) {
    SCOPED_TRACE(dir);
    auto a = w.Send("POST", "/api/v1/system/backup", json{{"dir", dir}}.dump());
    EXPECT_NE(a.body["codeS"], kSuccess) << a.text;
  }
  // Checked once after the loop: the log gathers every run, so an empty one covers all the folders
  // tried.
  EXPECT_EQ(w.ScriptLog("backup.sh"), "");
  EXPECT_FALSE(fs::exists(w.dir / "elsewhere" / "backup-tavix-directory.zip"));
}

TEST(SystemRestore, WritesEachOutcomeToTheStatusFile) {
  SystemWorld w;
  fs::path good = w.backups / "good.zip";
  WriteArchive(good, kFullArchive);
  // The request answers success once the restore is accepted; the outcome appears only in the
  // status file, hence the polling. The second call starts with SUCCESS still in the file, so the
  // wait is right only because the request writes IN_PROGRESS before it answers.
  auto restore = [&](const std::string& path) {
    auto a = w.Send("POST", "/api/v1/system/restore", json{{"file_path", path}}.dump());
    EXPECT_EQ(a.body["codeS"], kSuccess) << a.text;
    EXPECT_TRUE(Eventually([&] {
      auto s = w.RestoreStatus();
      return !s.empty() && s != "IN_PROGRESS";
    })) << w.RestoreStatus();
    return w.RestoreStatus();
  };
  EXPECT_EQ(restore(good.string()), "SUCCESS");
  // The presence of this file makes the script fail with status 3. The status file then carries
  // the exit status, while the script's output goes to the log.
  WriteFile(w.wrapper / "restore.fail", "");
  EXPECT_EQ(restore(good.string()), "FAILED:restore failed exit status 3");
  EXPECT_TRUE(w.logger->Has("out: database is busy")) << w.logger->All();
  // The mask keeps the nine permission bits and drops set-ID and sticky bits. Others may enter the
  // folder and read the status, but only the owner may write.
  EXPECT_EQ(fs::status(w.data / "tmp").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(w.data / "tmp" / ".restore_status").permissions() & fs::perms::all,
            fs::perms(0644));
}

// What the request shows at once is refused with its reason before anything
// starts: the status of the last restore stays as it was, and the script
// never runs.
TEST(SystemRestore, RefusesUnsafeArchivesAndPathsUpFront) {
  SystemWorld w;
  fs::path good = w.backups / "good.zip";
  WriteArchive(good, kFullArchive);
  // One good restore puts SUCCESS into the status file, the value that each refusal below must
  // leave alone.
  auto first = w.Send("POST", "/api/v1/system/restore", json{{"file_path", good.string()}}.dump());
  ASSERT_EQ(first.body["codeS"], kSuccess) << first.text;
  ASSERT_TRUE(Eventually([&] { return w.RestoreStatus() == "SUCCESS"; })) << w.RestoreStatus();
  // Empties the log of the good run, so that an empty log at the end means no further start.
  WriteFile(w.wrapper / "restore.sh.log", "");

  struct Case {
    std::string path;
    std::string msg;
  };
  std::vector<Case> cases;
  // Each archive begins with the three required members, so it cannot be refused as incomplete. In
  // the last one the entry's name would pass; it is the second value, /etc/shadow, that gets it
  // refused.
  const std::vector<std::pair<std::string, std::vector<Member>>> archives = {
      {"../x", {kFullArchive[0], kFullArchive[1], kFullArchive[2], {"../x"}}},
      {"/etc/cron.d/x", {kFullArchive[0], kFullArchive[1], kFullArchive[2], {"/etc/cron.d/x"}}},
      {"backup/ws/key",
       {kFullArchive[0], kFullArchive[1], kFullArchive[2], {"backup/ws/key", "/etc/shadow"}}},
  };
  for (const auto& [entry, members] : archives) {
    // Each pass adds one case, so the count so far gives unique names: 0.zip, 1.zip, 2.zip.
    fs::path p = w.backups / (std::to_string(cases.size()) + ".zip");
    WriteArchive(p, members);
    cases.push_back(
        {p.string(), p.string() + " holds an entry that may not be unpacked: " + entry});
  }
  // Only the first two required members, so the message must name the third.
  fs::path short_one = w.backups / "short.zip";
  WriteArchive(short_one, {kFullArchive[0], kFullArchive[1]});
  cases.push_back({short_one.string(),
                   short_one.string() + " lacks the member backup/ws/tavix-directory.vlt.uuid"});
  WriteFile(w.backups / "not-a-zip.tar", "x");
  cases.push_back({(w.backups / "not-a-zip.tar").string(),
                   (w.backups / "not-a-zip.tar").string() + " is not a .zip archive"});
  // Here the name has the right ending and the content is wrong, the reverse of a refusal by file
  // name as above.
  WriteFile(w.backups / "text.zip", "not an archive");
  cases.push_back({(w.backups / "text.zip").string(),
                   (w.backups / "text.zip").string() + " cannot be read as a zip archive"});
  fs::create_directories(w.backups / "folder.zip");
  cases.push_back({(w.backups / "folder.zip").string(),
                   (w.backups / "folder.zip").string() + " is not a regular file"});
  const std::string missing = (w.backups / "missing.zip").string();
  cases.push_back({missing, missing + " not exist"});
  // A complete archive, so its place is the only reason left to refuse it. The message lists the
  // folder that would be accepted.
  WriteArchive(w.dir / "outside.zip", kFullArchive);
  cases.push_back({(w.dir / "outside.zip").string(), (w.dir / "outside.zip").string() +
                                                         " is outside the backup folders (" +
                                                         w.data.string() + ")"});
  // The link itself lies in an accepted folder and only its target is outside. The message speaks
  // of the link, which shows that the path is not simply resolved first.
  fs::create_symlink(w.dir / "outside.zip", w.backups / "link.zip");
  cases.push_back({(w.backups / "link.zip").string(),
                   (w.backups / "link.zip").string() + " passes through a symbolic link"});
  cases.push_back({"backups/good.zip", "backups/good.zip is not an absolute path"});
  cases.push_back({"-x.zip", "-x.zip is not an absolute path"});
  // This resolves to the good archive and is still refused: a path has to be written without "..",
  // wherever it leads.
  cases.push_back({w.backups.string() + "/../backups/good.zip",
                   w.backups.string() + "/../backups/good.zip is not a clean path"});
  cases.push_back({"", "no archive named: file_path is empty"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = w.Send("POST", "/api/v1/system/restore", json{{"file_path", c.path}}.dump());
    EXPECT_EQ(a.body["codeS"], "CODE_DIRECTORY_PARAMS_INVALID") << a.text;
    // Comparing the whole message also fixes which check answers first when a path breaks several
    // rules, as "-x.zip" does.
    EXPECT_EQ(a.body["msg"], c.msg) << a.text;
    EXPECT_EQ(w.RestoreStatus(), "SUCCESS");
  }
  EXPECT_EQ(w.ScriptLog("restore.sh"), "");
}

TEST(SystemRestore, RunsOneAtATimeAndStopsAHangingScript) {
  SystemWorld w;
  fs::path a = w.backups / "a.zip", b = w.backups / "b.zip";
  WriteArchive(a, kFullArchive);
  WriteArchive(b, kFullArchive);
  // Keeps each script running for half a second, so that the second request comes in while the
  // first restore is still busy.
  WriteFile(w.wrapper / "restore.sleep", "0.5");
  w.Send("POST", "/api/v1/system/restore", json{{"file_path", a.string()}}.dump());
  w.Send("POST", "/api/v1/system/restore", json{{"file_path", b.string()}}.dump());
  ASSERT_TRUE(Eventually(
      [&] { return w.ScriptLog("restore.sh").find("end " + b.string()) != std::string::npos; }));
  std::string log = w.ScriptLog("restore.sh");
  bool a_first = log.find("start " + a.string()) == 0;
  std::string first = a_first ? a.string() : b.string(), second = a_first ? b.string() : a.string();
  // Overlapping runs would log start, start, end, end. Either archive may go first, but the second
  // start has to follow the first end.
  EXPECT_EQ(log,
            "start " + first + "\nend " + first + "\nstart " + second + "\nend " + second + "\n");
  EXPECT_TRUE(Eventually([&] { return w.RestoreStatus() == "SUCCESS"; }));

  // The limit here is 2 s.
  WriteFile(w.wrapper / "restore.sleep", "30");
  // The script would now sleep 30 s. Ending in under 10 s therefore proves that it was stopped at
  // the limit and not waited for.
  auto started = std::chrono::steady_clock::now();
  w.Send("POST", "/api/v1/system/restore", json{{"file_path", a.string()}}.dump());
  // The status before this request was SUCCESS, so a text starting with "FAILED:" can only come
  // from this run.
  ASSERT_TRUE(Eventually([&] { return w.RestoreStatus().starts_with("FAILED:"); },
                         std::chrono::seconds(15)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(w.RestoreStatus(), "FAILED:restore failed killed after the time limit of 2s");
}

TEST(SystemStatus, ReportsTheServicesInUse) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool vqs_setup;
    json data;
  };
  // With nothing in use, services is null and not an empty list. The identity provider is reported
  // for two separate reasons: the VQS page is set up (second case), or idp.inited is set (third
  // case), where vqs_enabled stays false.
  std::vector<Case> cases = {
      {"nothing", {}, false, {{"in_use", false}, {"services", nullptr}, {"vqs_enabled", false}}},
      {"vqs only",
       {},
       true,
       {{"in_use", true}, {"services", {"identity-provider"}}, {"vqs_enabled", true}}},
      {"all three",
       {{"ldap.status.is_registered", "true"},
        {"cloud-directory.config.base", "{}"},
        {"idp.inited", "true"}},
       false,
       {{"in_use", true},
        {"services", {"directory-integration", "cloud-directory", "identity-provider"}},
        {"vqs_enabled", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, since settings made for one would otherwise still be there for
    // the next.
    SystemWorld w(false, c.vqs_setup);
    for (const auto& [k, v] : c.settings) ASSERT_TRUE(w.cfg->Set(k, v));
    auto a = w.Send("GET", "/api/v1/admin/system/status");
    EXPECT_EQ(a.body["data"], c.data) << a.text;
  }
}

TEST(SystemStatus, AsksNoVqsPageOnceEnabledAndBoundsAStalledOne) {
  {
    SystemWorld w;
    ASSERT_TRUE(w.cfg->SetBool(cfgs::kVqsEnable, true));
    // The setting was written directly to the configuration, so a value that env had cached
    // earlier must be dropped for the request to see it.
    w.env->InvalidateCache();
    // Only the difference counts: requests made while the world was set up do not disturb the
    // check.
    size_t before = w.vqs.RequestCount();
    auto a = w.Send("GET", "/api/v1/admin/system/status");
    EXPECT_EQ(a.body["data"]["vqs_enabled"], true) << a.text;
    EXPECT_EQ(w.vqs.RequestCount(), before);
  }
  SystemWorld w;
  w.vqs_stall = true;
  auto started = std::chrono::steady_clock::now();
  auto a = w.Send("GET", "/api/v1/admin/system/status");
  // The page's limit is 5 s; the stall itself never ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // A page that does not answer in time counts as not enabled, and the status request still gets
  // its answer.
  EXPECT_EQ(a.body["data"]["vqs_enabled"], false) << a.text;
}
// A console without the cloud-side user service (its info page is not
// found) is in a normal state: said once as information, never warned about.
TEST(SystemStatus, MissingVqsIsSaidOnceAsInformation) {
  SystemWorld w;
  w.vqs_status = 404;
  // Every round meets the same 404, so a single log line after three requests shows that the
  // service remembers having said it.
  for (int i = 0; i < 3; ++i) {
    auto a = w.Send("GET", "/api/v1/admin/system/status");
    EXPECT_EQ(a.body["data"]["vqs_enabled"], false) << a.text;
  }
  size_t said = 0;
  // Log lines start with their level. The phrase is counted at any level, so a repeat under
  // another level would raise the count too.
  for (const auto& line : w.logger->Lines()) {
    if (line.find("cloud-side user service not set up") != std::string::npos) {
      ++said;
      EXPECT_TRUE(line.starts_with("info ")) << line;
    }
    EXPECT_FALSE(line.starts_with("warning ") && line.find("vqs") != std::string::npos) << line;
  }
  EXPECT_EQ(said, 1u) << w.logger->All();
}

TEST(SystemMetrics, ReportsSettingsProfileMasterAndActionRecords) {
  SystemWorld w;
  // The fake importer reads its failures from the settings: "plain" makes GetPmInfo fail, and
  // "off" further down lets it succeed again.
  ASSERT_TRUE(w.cfg->Set("fail.Import.GetPmInfo", "plain"));
  ASSERT_TRUE(w.cfg->SetInt64(cfgs::kCloudDirectoryLastImportedAt, 100));
  ASSERT_TRUE(w.cfg->SetInt64(cfgs::kIdpScimLastUsedAt, 200));
  ASSERT_TRUE(w.cfg->SetInt(cfgs::kSyncUserCount, 7));
  ASSERT_TRUE(w.cfg->SetString(cfgs::kLdapLastImportFailMsg, "bind failed"));
  auto record = std::make_shared<metadata::ActionRecord>();
  record->Action = "backup";
  record->Category = "system-test";
  metadata::SaveActionRecord(record);

  auto a = w.Send("GET", "/api/v1/admin/system/metrics");
  const json& d = a.body["data"];
  // The import left 100 and the last SCIM use 200; the larger is reported.
  EXPECT_EQ(d["directory_latest_sync"], 200) << a.text;
  EXPECT_EQ(d["directory_sync_user_count"], 7);
  // No group count was set, and it reads as 0.
  EXPECT_EQ(d["directory_sync_group_count"], 0);
  EXPECT_EQ(d["directory_import_error"], "bind failed");
  EXPECT_EQ(d["directory_type"], "");  // GetPmInfo fails
  EXPECT_TRUE(w.logger->Has("GetPmInfo failed, fake Import.GetPmInfo failed")) << w.logger->All();
  bool found = false;
  // Records are saved through a free function and not through this world, so others may be in the
  // list. The test looks for its own category instead of comparing the whole list.
  for (const auto& r : d["action_records"]) found = found || r["category"] == "system-test";
  EXPECT_TRUE(found) << a.text;

  ASSERT_TRUE(w.cfg->Set("fail.Import.GetPmInfo", "off"));
  w.importer->pm_name = "ad";
  EXPECT_EQ(w.Send("GET", "/api/v1/admin/system/metrics").body["data"]["directory_type"], "ad");
}

TEST(SystemInitDirectory, RemovesBothSidesThenCreatesTheKind) {
  struct Case {
    std::string type;
    std::vector<std::string> calls;  // empty: refused
  };
  // The public names map to internal ones: google-workspace becomes "google-ldap" on the Idp side
  // and takes the organization, microsoft-ad becomes "ad" on the Directory side and does not.
  // Names are case-sensitive, and the empty list for "Microsoft-AD" shows that the refusal comes
  // before either removal.
  std::vector<Case> cases = {
      {"google-workspace",
       {"Idp.DelSamlIdp ", "Directory.DraftRemoveLdap ",
        "Idp.InitIdpByType \"google-ldap\" \"org-1\""}},
      {"microsoft-ad",
       {"Idp.DelSamlIdp ", "Directory.DraftRemoveLdap ", "Directory.InitLdapByType \"ad\""}},
      {"Microsoft-AD", {}},
  };
  SystemWorld w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The recorder is shared by the cases and only grows. With 3 calls already recorded, the erase
    // below drops the first 3 and leaves those of this request, in order.
    size_t before = w.rec->Calls().size();
    auto a = w.Send("POST", "/api/v1/system/directory/init",
                    json{{"directory_type", c.type}, {"organization_id", "org-1"}}.dump());
    auto calls = w.rec->Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(a.body["codeS"], c.calls.empty() ? "CODE_DIRECTORY_PARAMS_INVALID" : kSuccess)
        << a.text;
  }
}

TEST(IpcRoutes, AnswerNoSecretAndOnlyToTheAppliance) {
  SystemWorld w;
  ASSERT_TRUE(w.cfg->Set(
      "ldap.config.base",
      R"({"host":"ldap.corp","bind_dn":"cn=admin","bind_password":"s3cret","entra_client_secret":"e-secret"})"));
  ASSERT_TRUE(w.cfg->Set(
      "cloud-directory.config.base",
      R"({"company":"c","certificate":{"AccessToken":"at-1","RefreshToken":"rt-1","ExpireIn":5}})"));
  ASSERT_TRUE(w.cfg->Set("ldap.cert", R"({"crt":"CERT","key":"PRIVATE"})"));
  ASSERT_TRUE(w.cfg->Set("plain.key", "v1"));
  struct Case {
    std::string key;
    std::string data;
  };
  // Secret fields stay in the answer with an empty value, nested ones included, while fields such
  // as ExpireIn keep theirs. A value that is not JSON passes unchanged, and an absent key reads as
  // empty text.
  std::vector<Case> cases = {
      {"ldap.config.base",
       R"({"host":"ldap.corp","bind_dn":"cn=admin","bind_password":"","entra_client_secret":""})"},
      {"cloud-directory.config.base",
       R"({"company":"c","certificate":{"AccessToken":"","RefreshToken":"","ExpireIn":5}})"},
      {"ldap.cert", R"({"crt":"CERT","key":""})"},
      {"plain.key", "v1"},
      {"absent.key", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto a = w.Send("GET", "/ipc/api/v1/config/" + c.key);
    // The data is text that holds JSON, not an object, so this comparison also covers the order of
    // the fields.
    EXPECT_EQ(a.body["data"], c.data) << a.text;
  }

  // Relayed by the front proxy (the trusted peer with "X-Forwarded-For").
  w.AddMarkerTable();
  for (auto [method, path] : {std::pair{"GET", "/ipc/api/v1/config/plain.key"},
                              std::pair{"DELETE", "/ipc/api/v1/organization"}}) {
    // The header alone makes the difference: the same GET was answered in the loop above, and the
    // same DELETE succeeds below without it.
    auto a = w.Send(method, path, "", {"-H", "X-Forwarded-For: 203.0.113.9"});
    EXPECT_EQ(a.status, 403);
    // The whole body is compared, so a data field carrying the setting would fail the test.
    EXPECT_EQ(a.body, (json{{"code", 0},
                            {"codeS", "CODE_DIRECTORY_U_UNAUTHORIZED"},
                            {"msg", "not allowed from outside"}}))
        << a.text;
  }
  // The refused DELETE has not touched the database.
  EXPECT_TRUE(w.HasMarkerTable());

  auto a = w.Send("DELETE", "/ipc/api/v1/organization");
  EXPECT_EQ(a.body["codeS"], kSuccess) << a.text;
  // The tables are gone and not created again, unlike after the reset over the test route.
  EXPECT_EQ(w.TableCount(), 0);
}

TEST(TestRoutes, OnlyTheHealthAnswersWithoutTestEnable) {
  SystemWorld w;
  for (auto [method, path] :
       {std::pair{"GET", "/test/api/v1/config/k"}, std::pair{"PUT", "/test/api/v1/config/k/v"},
        std::pair{"DELETE", "/test/api/v1/org"}}) {
    EXPECT_EQ(w.Send(method, path).status, 501) << path;
  }
  // The refused PUT wrote nothing.
  EXPECT_FALSE(w.cfg->Exits("k"));
  // The reported success is 2 new plus 1 merged, so 3; the 5 updated users are left out, or it
  // would be 8.
  po::ImportRecord record;
  record.UniqueID = "task-1";
  record.NewUserNum = 2;
  record.MergeUserNum = 1;
  record.UpdateUserNum = 5;
  // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023, printed with
  // milliseconds.
  record.CreatedAt = po::Time(std::chrono::seconds(1700000000));
  w.importer->last_record = record;
  auto a = w.Send("GET", "/test/api/v1/status");
  EXPECT_EQ(a.body["data"]["directory"]["type"], "IDP") << a.text;
  EXPECT_EQ(a.body["data"]["last_import"]["success"], 3);
  EXPECT_EQ(a.body["data"]["last_import"]["task_id"], "task-1");
  EXPECT_EQ(a.body["data"]["last_import"]["created_at"], "2023-11-14T22:13:20.000Z");
}

TEST(TestRoutes, WithTestEnableWriteSettingsAndResetThenRestart) {
  SystemWorld w(true);
  EXPECT_EQ(w.Send("PUT", "/test/api/v1/config/k/v").body["data"], "v");
  EXPECT_EQ(w.Send("GET", "/test/api/v1/config/k").body["data"], "v");

  w.AddMarkerTable();
  // The wall clock, because the script logs its own start as seconds since the epoch, and a steady
  // clock could not be compared with that.
  auto asked = std::chrono::system_clock::now();
  auto a = w.Send("DELETE", "/test/api/v1/org");
  EXPECT_EQ(a.body["codeS"], kSuccess) << a.text;
  // The marker table is not one the migration creates, so its absence proves that the tables were
  // really dropped, even though others exist again.
  EXPECT_FALSE(w.HasMarkerTable());
  EXPECT_GT(w.TableCount(), 0);  // migrated again
  ASSERT_TRUE(Eventually([&] { return !w.ScriptLog("restart.sh").empty(); }));
  double ran = std::stod(w.ScriptLog("restart.sh"));
  double asked_s = std::chrono::duration<double>(asked.time_since_epoch()).count();
  // The restart comes no sooner than 0.9 s after the request was sent, which leaves the answer
  // time to go out first.
  EXPECT_GE(ran - asked_s, 0.9);
  // Gives a second restart time to show itself; each run logs one line, so exactly one newline
  // means one run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string log = w.ScriptLog("restart.sh");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
}  // namespace tavix::system::testing
