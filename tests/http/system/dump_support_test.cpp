// The support dump over HTTP: the folder it writes into, the files with their
// masking, the steps that fail on their own, and the targets it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "system_world.h"

namespace tavix::system::testing {
namespace TAVIX_TEST_UNIT {

// The files of a complete dump. Tests compare this list with what is on disk, so a new info file
// has to be added here too.
const std::vector<std::string> kInfoFiles = {
    "routine.dump",      "system_status.json", "ldap_import_rules.json",
    "ldap_configs.json", "idp_detail.json",    "idp_sso_identity_providers.json",
    "idp_configs.json",  "health.json",        "latest_import_record.json"};

Answer Dump(SystemWorld& w, const std::string& dir) {
  return w.Send("POST", "/api/zorvo/support-dump", json{{"dir", dir}}.dump());
}

// Parses without exceptions: bad JSON is reported as a test failure together with the file's text,
// and the test goes on with the discarded value.
json ReadJson(const fs::path& path) {
  json j = json::parse(ReadText(path), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path << ": " << ReadText(path);
  return j;
}

// Follows links and keeps only the read, write and execute bits, so the result can be compared
// directly with values such as 0755.
fs::perms Mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A directory set up with a password and a client secret, a SAML identity
// provider with its SCIM token, one organisational unit and a finished
// import run from the console's own users.
void Configure(SystemWorld& w) {
  model::LdapBaseConfig base;
  base.Host = "ldap.example.test";
  base.BindDn = "cn=admin,dc=example,dc=test";
  // This and the client secret below must not show up in the dump, unlike the bind DN, which is
  // only shortened.
  base.BindPassword = "secret-pw";
  base.ClientSecret = "entra-secret";
  base.LdapImpl = "ldap";
  base.Type = "LDAP";
  base.Status = "ACTIVATED";
  w.directory->base_config = base;
  model::AdOu ou;
  ou.UniqueID = "ou-1";
  ou.Name = "Engineering";
  w.directory_import->ous = {ou};
  models::IdpDetail detail;
  detail.Name = "Corporate SSO";
  detail.ScimToken = "tok-secret-123456";
  w.idp->detail = detail;
  models::IDPConfig idp;
  idp.Domain = "corp.example.com";
  idp.Name = "Corporate SSO";
  idp.Protocol = "saml";
  idp.Status = "ACTIVATED";
  idp.SystemKey = "office365";
  idp.UniqueID = "idp-0001-aaaa";
  w.idp->idps = std::vector<models::IDPConfig>{idp};
  // Gives latest_import_record.json real JSON content. Without a record the dump writes a plain
  // sentence into that file, which ReadJson would reject.
  po::ImportRecord record;
  record.UniqueID = "rec-2026-0001";
  record.Source = define::ImportUserSource::kQrv;
  record.Status = po::kImportRecordDone;
  record.Step = define::ImportStep::kDone;
  record.Trigger = "manual";
  record.NewUserNum = 4;
  w.importer->last_record = record;
}

TEST(SupportDump, WritesTheInfoFilesMaskedAndCopiesTheLogs) {
  SystemWorld w;
  Configure(w);
  auto a = Dump(w, (w.dir / "x").string());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, "success");
  EXPECT_NE(a.content_type.find("text/plain"), std::string::npos) << a.content_type;

  // The request named only "x"; the service adds a folder of its own below it, since "x" is not
  // already named for it.
  fs::path target = w.dir / "x" / "tavix-directory";
  fs::path info = target / "info";
  // Exact modes, so that a umask or a private temporary file showing through in the result would
  // fail the test.
  EXPECT_EQ(Mode(info), fs::perms(0755));
  for (const auto& f : kInfoFiles) {
    EXPECT_TRUE(fs::is_regular_file(info / f)) << f;
    EXPECT_EQ(Mode(info / f), fs::perms(0644)) << f;
  }
  // The logs land beside "info", with what the script wrote into the log
  // folder (its argument) before the copy.
  EXPECT_EQ(ReadText(target / "tavix-directory.log"), "started\n");
  // The script writes its argument, the log folder's path, into systeminfo.txt. Finding it here
  // shows that the script ran before the logs were copied.
  EXPECT_EQ(ReadText(target / "systeminfo.txt"), w.logs.string() + "\n");

  json configs = ReadJson(info / "ldap_configs.json");
  EXPECT_EQ(configs["base_config"]["bind_password"], "");
  EXPECT_EQ(configs["base_config"]["entra_client_secret"], "");
  // The mask keeps the first four and the last four characters: "cn=admin,dc=example,dc=test"
  // becomes "cn=a" + "***" + "test". The host is left readable.
  EXPECT_EQ(configs["base_config"]["bind_dn"], "cn=a***test");
  EXPECT_EQ(configs["base_config"]["host"], "ldap.example.test");
  // Units have no JSON names of their own: field names, which the mask
  // leaves alone.
  EXPECT_EQ(configs["ous"], json::parse(R"([{"DN":"","Name":"Engineering","OuID":"",
                                              "Status":0,"UniqueID":"ou-1","UpDns":""}])"));

  json detail = ReadJson(info / "idp_detail.json");
  EXPECT_EQ(detail["scim_token"], "");
  // The last four characters of "Corporate SSO" are " SSO" with its blank, hence "Corp*** SSO".
  EXPECT_EQ(detail["name"], "Corp*** SSO");

  // Exactly the four keys: "system_key" too, which the default mask keeps.
  EXPECT_EQ(ReadJson(info / "idp_configs.json"), json::parse(R"([{
      "domain": "corp***.com", "name": "Corp*** SSO", "protocol": "saml",
      "status": "ACTIVATED", "system_key": "offi***e365", "unique_id": "idp-***aaaa"}])"));

  // Source, status and step come out as words and not as the values of their constants. The id
  // "rec-2026-0001" is masked to "rec-***0001", while counts stay as they are.
  json record = ReadJson(info / "latest_import_record.json");
  EXPECT_EQ(record["source"], "Tavix OS");
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["step"], "done");
  EXPECT_EQ(record["unique_id"], "rec-***0001");
  EXPECT_EQ(record["new_user_num"], 4);

  // The name is masked here as well. last_import is null even though Configure has set a last
  // record on the importer.
  EXPECT_EQ(ReadJson(info / "health.json"),
            json::parse(R"({"directory": {"name": "Corp*** SSO", "status": "ACTIVATED",
                                          "type": "IDP"}, "last_import": null})"));
  std::string threads = ReadText(info / "routine.dump");
  // The thread list changes from run to run, so only two fixed pieces of its text are looked for.
  EXPECT_NE(threads.find(" threads\n"), std::string::npos) << threads;
  EXPECT_NE(threads.find("the one writing this file"), std::string::npos) << threads;
  // The log names the final target with the added folder, not the directory that was asked for.
  EXPECT_TRUE(w.logger->Has("dumpSupportFiles to dir: " + target.string())) << w.logger->All();
}

// A directory whose last part is "directory" or "tavix-directory" is used as it is, with or
// without a closing slash. Any other gets "tavix-directory" added; "my-directory" only ends in the
// name, so it gets the folder too.
TEST(SupportDump, KeepsADirNamedForTheService) {
  SystemWorld w;
  struct Case {
    std::string dir;
    fs::path target;
  };
  std::vector<Case> cases = {
      {(w.dir / "a").string(), w.dir / "a" / "tavix-directory"},
      {(w.dir / "b" / "directory").string(), w.dir / "b" / "directory"},
      {(w.dir / "c" / "tavix-directory").string() + "/", w.dir / "c" / "tavix-directory"},
      {(w.dir / "d" / "my-directory").string(), w.dir / "d" / "my-directory" / "tavix-directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(Dump(w, c.dir).text, "success");
    EXPECT_TRUE(fs::exists(c.target / "info" / "system_status.json"));
    EXPECT_TRUE(fs::exists(c.target / "tavix-directory.log"));
  }
}

TEST(SupportDump, NothingConfigured) {
  SystemWorld w;
  (void)w.cfg->Set("fail.Directory.GetLdapBaseConfig",
                   "coded:CODE_DIRECTORY_NOT_REGISTERED:not registered");
  (void)w.cfg->Set("fail.Directory.GetLdapIntegrationConfig",
                   "coded:CODE_DIRECTORY_NOT_REGISTERED:not registered");
  (void)w.cfg->Set("fail.Idp.GetIdps", "coded:CODE_DIRECTORY_NOT_REGISTERED:not registered");
  // An unregistered directory is an ordinary state, so the dump still answers success.
  EXPECT_EQ(Dump(w, (w.dir / "x").string()).text, "success");
  fs::path info = w.dir / "x" / "tavix-directory" / "info";
  // Compared as text, which pins the one-blank indent and the null members as well as the values.
  // The file is written although both configuration calls failed.
  EXPECT_EQ(ReadText(info / "ldap_configs.json"),
            "{\n \"base_config\": null,\n \"integration_config\": null,\n \"ous\": null\n}");
  // This and the import record below hold plain text when there is nothing to show, despite their
  // .json names, so they are read with ReadText.
  EXPECT_EQ(ReadText(info / "idp_detail.json"), "nil");
  EXPECT_EQ(ReadText(info / "latest_import_record.json"), "no import record");
  EXPECT_EQ(ReadJson(info / "system_status.json"),
            json::parse(R"({"InUse": false, "Services": null, "VqsEnabled": false})"));
  EXPECT_EQ(ReadJson(info / "health.json")["directory"],
            json::parse(R"({"name": "", "status": "unregistered", "type": ""})"));
  // A failed GetIdps leaves its file out altogether, unlike the LDAP configurations, whose file is
  // written with nulls.
  EXPECT_FALSE(fs::exists(info / "idp_configs.json"));
  EXPECT_TRUE(w.logger->Has("GetIdps failed, ")) << w.logger->All();
  EXPECT_TRUE(w.logger->Has("GetLdapBaseConfig failed, ")) << w.logger->All();
}

TEST(SupportDump, SkipsTheIdentityProviderDetailOnAStorageConsole) {
  SystemWorld w;
  Configure(w);
  w.model = "UNASPRO";
  EXPECT_EQ(Dump(w, (w.dir / "x").string()).text, "success");
  fs::path info = w.dir / "x" / "tavix-directory" / "info";
  for (const auto& f : kInfoFiles) {
    // Comparing both sides as booleans checks two things at once: the detail file must be absent,
    // and the other eight must be present.
    EXPECT_EQ(fs::exists(info / f), f != "idp_detail.json") << f;
  }
}

// Covers two ways to fail: one fake throws an exception and the other returns an error. Each may
// cost only its own file.
TEST(SupportDump, AStepThatFailsOrThrowsLeavesTheLaterStepsRunning) {
  SystemWorld w;
  Configure(w);
  (void)w.cfg->Set("fail.Idp.GetIdpDetail", "throw");
  (void)w.cfg->Set("fail.DirectoryImport.ListImportRules", "plain");
  ::testing::internal::CaptureStdout();
  // Standard output is captured around the request because the message about a caught exception is
  // looked for there, while the returned error is looked for in the logger.
  auto a = Dump(w, (w.dir / "x").string());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.text, "success");
  EXPECT_NE(out.find("Recovered in step dumpIdpDetail: fake Idp.GetIdpDetail threw, stack: "),
            std::string::npos)
      << out;
  EXPECT_TRUE(w.logger->Has("ListImportRules failed, fake DirectoryImport.ListImportRules failed"))
      << w.logger->All();
  fs::path info = w.dir / "x" / "tavix-directory" / "info";
  for (const auto& f : kInfoFiles) {
    // Only the files of the two failing steps may be missing. The log folder's copy, checked
    // below, must have been made as well.
    bool failed = f == "idp_detail.json" || f == "ldap_import_rules.json";
    EXPECT_EQ(fs::exists(info / f), !failed) << f;
  }
  EXPECT_TRUE(fs::exists(w.dir / "x" / "tavix-directory" / "tavix-directory.log"));
}

TEST(SupportDump, AnUnwritableTargetStillAnswersSuccessAndLogsEachFailure) {
  SystemWorld w;
  // A regular file stands where a parent folder is needed, so no directory can be made below it.
  // This fails whatever the user's rights are, which a read-only folder would not do for root.
  WriteFile(w.dir / "plain-file", "x");
  auto a = Dump(w, (w.dir / "plain-file" / "x").string());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, "success");
  // Beginnings of messages from several steps, which shows that the dump went on after the info
  // folder could not be made.
  for (std::string line : {"make info dir ", "save to system_status.json failed, ",
                           "save to latest_import_record.json failed, ", "copy logs to dir "}) {
    EXPECT_TRUE(w.logger->Has(line)) << line << "\n" << w.logger->All();
  }
}

TEST(SupportDump, AHangingScriptIsStoppedAtItsLimit) {
  // Sets the script's time limit to 500 ms, so that the test need not wait for a longer one.
  SystemWorld w(false, false, std::chrono::milliseconds(500));
  WriteFile(w.statics / "scripts" / "systeminfo.sleep", "60");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Dump(w, (w.dir / "x").string()).text, "success");
  // The bound lies below the 60 written for the script's sleep, so waiting for the script to end
  // by itself would fail here. The wide gap to 500 ms leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
  EXPECT_TRUE(w.logger->Has("dumpViaSystemInfoBashScript failed killed after the time limit"))
      << w.logger->All();
  EXPECT_TRUE(fs::exists(w.dir / "x" / "tavix-directory" / "info" / "latest_import_record.json"));
}

TEST(SupportDump, RefusesTargetsThatAreNotPlainOrOverlapTheServiceFolders) {
  SystemWorld w;
  EXPECT_EQ(w.Send("POST", "/api/zorvo/support-dump", "{}").status, 400);
  EXPECT_EQ(w.Send("POST", "/api/zorvo/support-dump", "{}").text, "body is empty");

  // Makes a path that looks harmless by its text but leads to the logs, so the check has to
  // resolve links.
  fs::create_symlink(w.logs, w.dir / "into-logs");
  std::vector<std::string> refused = {
      w.logs.string(),                             // the dump would copy the logs into themselves
      (w.logs / "sub").string(),                   // inside the log folder
      (w.workspace / "tavix-directory").string(),  // beside the vault
      (w.statics / "x").string(),                  //
      (w.dir / "into-logs").string(),              // a link to the log folder
      (w.dir / "x" / ".." / "log").string(),       // not in normal form
      "relative/dir",                              //
      (w.dir / "a\nb").string(),                   // a control character
      (w.dir / "-x").string(),                     // reads as an option
  };
  // The refusals share one status and one text, so the caller does not learn which rule was
  // broken. A body without a directory is a different case and gets 400 above.
  for (const auto& dir : refused) {
    SCOPED_TRACE(dir);
    auto a = Dump(w, dir);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.text, "failed to dump support files");
  }
  // Nothing was written anywhere: the log folder holds only its own file.
  std::vector<std::string> in_logs;
  for (const auto& e : fs::recursive_directory_iterator(w.logs)) {
    in_logs.push_back(e.path().filename().string());
  }
  // In a dump the script puts systeminfo.txt into this folder, so its absence also shows that the
  // script was not started for a refused target.
  EXPECT_EQ(in_logs, std::vector<std::string>{"tavix-directory.log"});
  EXPECT_FALSE(fs::exists(w.dir / "tavix-directory"));
  EXPECT_FALSE(fs::exists(w.workspace / "tavix-directory" / "info"));
}

// Calls the check directly, which allows paths such as /srv/tavix that need not exist on the test
// machine.
TEST(SupportDumpTarget, RefusesFoldersThatHoldOrLieInAProtectedOne) {
  ::tavix::testing::TempDir tmp("dumptarget");
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  std::vector<std::string> protected_dirs = {"/srv/tavix/log", "", (tmp / "real").string()};
  struct Case {
    std::string target;
    bool allowed;
  };
  // Containment counts in both directions and by whole path parts. "/srv/tavix/logs" merely begins
  // with the same letters as "/srv/tavix/log" and is allowed, while "/srv/tavix" is refused
  // because it holds the protected folder. The path through "link" resolves into "real" and is
  // refused, even though its last part does not exist.
  std::vector<Case> cases = {
      {"/srv/other/tavix-directory", true},
      {"/srv/tavix/logs/tavix-directory", true},  // a neighbour sharing a prefix
      {"/srv/tavix/log/tavix-directory", false},
      {"/srv/tavix", false},  // the log copy would land beside the log folder
      {"/srv/tavix/log/", false},
      {(tmp / "link" / "x").string(), false},
      {(tmp / "real-x").string(), true},
      {"srv/x", false},
      {"/srv/x/../tavix/log", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedDumpTarget(c.target, protected_dirs), c.allowed) << c.target;
  }
}

TEST(SupportDump, TwoDumpsAtOnceLeaveWholeFiles) {
  SystemWorld w;
  // Needed for the JSON check at the end: without this data, idp_detail.json and
  // latest_import_record.json would hold plain text.
  Configure(w);
  std::string dir = (w.dir / "x").string();
  // Both requests write to the same target on threads of their own, so either one may replace
  // files that the other has just written.
  auto first = std::async(std::launch::async, [&] { return Dump(w, dir); });
  auto second = std::async(std::launch::async, [&] { return Dump(w, dir); });
  EXPECT_EQ(first.get().text, "success");
  EXPECT_EQ(second.get().text, "success");
  fs::path info = w.dir / "x" / "tavix-directory" / "info";
  std::vector<std::string> names;
  // Lists everything in the folder and not just the expected names. Directory order is
  // unspecified, so both lists are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(info)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kInfoFiles;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);  // no temporary file left behind
  for (const auto& f : kInfoFiles) {
    // Only the parsing matters, so the value is dropped: a file cut short or mixed from two
    // writers would fail inside ReadJson. routine.dump is not JSON and is passed over.
    if (f.ends_with(".json")) ReadJson(info / f);
  }
}

}  // namespace
}  // namespace tavix::system::testing
