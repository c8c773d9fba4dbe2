// The system and test handlers served over HTTP in the test process: the API
// object with the system and test controllers, the real system service over
// PostgreSQL, fake wrapper scripts run through a fake "sudo" (first on the
// search path; it runs its arguments), a VQS information page, the support
// dump with a fake system-information script and a console core, and curl.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "data/po/schema_env.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/rest/zorvo_api.h"
#include "http/controller/controller.h"
#include "http/controller/recording_fakes.h"
#include "http/controller/routes.h"
#include "http/ipc_local_only.h"
#include "http/panic_handler.h"
#include "http/server.h"
#include "http/system/dump_support_files.h"
#include "http/system/system_service.h"
#include "lib/http/client.h"
#include "lib/mask/json_string_mask.h"
#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/http_test_server.h"
#include "support/pg_harness.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace tavix::system::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using ::tavix::testing::ScriptedResponse;

// The members of an archive the test builds; a member is a link when `link`
// names its target.
struct Member {
  // For a regular member the name is written as its content too, so a test can tell extracted
  // files apart by what they hold.
  std::string name;
  // Empty means a regular file; otherwise this target is what the archive stores as the member's
  // data.
  std::string link = {};
};

// None of the three sets a link, so all are regular files; a test can copy the list and drop or
// alter a member to get an incomplete archive.
inline const std::vector<Member> kFullArchive = {{"backup/tavix-directory.sql"},
                                                 {"backup/ws/tavix-directory.vlt"},
                                                 {"backup/ws/tavix-directory.vlt.uuid"}};

// Writes a zip archive with libzip.
inline void WriteArchive(const fs::path& path, const std::vector<Member>& members) {
  int err = 0;
  // An archive already at the path is emptied first, so repeated calls do not add to older
  // members.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& m : members) {
    const std::string& body = m.link.empty() ? m.name : m.link;
    // The last argument hands the buffer to libzip, which releases it with free(); hence the
    // strdup copy rather than a pointer into the caller's string. The data is read only when the
    // archive is closed.
    zip_source_t* src = zip_source_buffer(z, strdup(body.c_str()), body.size(), 1);
    zip_int64_t at = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(at, 0) << zip_strerror(z);
    if (!m.link.empty()) {
      // A zip entry keeps its Unix mode in the upper 16 bits of the external attributes. S_IFLNK |
      // 0777 is octal 120777, or 0xA1FF, so the value stored is 0xA1FF0000, and an extractor that
      // honours modes sees a symbolic link.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // libzip writes the file here; until the close succeeds nothing of the new archive is at the
  // path.
  ASSERT_EQ(zip_close(z), 0);
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed before the mode is set and before a script written this way can be run.
// Setting the mode explicitly makes the result independent of the umask.
inline void WriteFile(const fs::path& path, const std::string& text,
                      fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// A file that does not exist reads as an empty string, the same as an empty file; the log of a
// script that never ran is therefore "".
inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `done` holds, at most `limit`.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The steady clock keeps the limit unaffected by changes of the system time. The condition is
  // polled every 20 ms and once more after the limit, so it is evaluated at least once even with a
  // limit of zero.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One HTTP reply as curl saw it. The raw text is kept beside the parsed body because a reply that
// is not JSON leaves the body as a discarded value.
struct Answer {
  int status = 0;
  json body;
  std::string text;
  std::string content_type;
};

// Members are initialised in declaration order, which the paths, the fakes and the service rely
// on, and the constructor then connects them. Destruction runs in reverse, so the server goes
// first and the temporary folder last, after all that may still use files in it.
struct SystemWorld {
  // The fake wrapper scripts log each run (with its arguments) to
  // "<script>.log"; their behaviour comes from files beside them.
  static constexpr const char* kBackupScript = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$@" >> "$d/backup.sh.log"
if [ -f "$d/backup.src" ]; then
  cp "$d/backup.src" "$1"
  [ -f "$d/backup.sleep" ] && sleep "$(cat "$d/backup.sleep")"
  exit 0
fi
echo "nothing to archive"
exit 1
)SH";
  // The start and end lines bracket the sleep, so the log shows whether runs overlapped and
  // whether one was cut off before its end. A run told to fail still logs its end, then prints a
  // message and exits with 3.
  static constexpr const char* kRestoreScript = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "start $1" >> "$d/restore.sh.log"
[ -f "$d/restore.sleep" ] && sleep "$(cat "$d/restore.sleep")"
echo "end $1" >> "$d/restore.sh.log"
if [ -f "$d/restore.fail" ]; then echo "database is busy"; exit 3; fi
exit 0
)SH";
  // Each run appends one line with its time, so the number of lines is the number of restarts.
  static constexpr const char* kRestartScript = R"SH(#!/bin/sh
d=$(dirname "$0")
date +%s.%N >> "$d/restart.sh.log"
)SH";

  // The system-information script records its argument in the folder it is
  // given; "systeminfo.sleep" beside it makes it sleep first.
  static constexpr const char* kSystemInfoScript = R"SH(d=$(dirname "$0")
[ -f "$d/systeminfo.sleep" ] && sleep "$(cat "$d/systeminfo.sleep")"
echo "$1" > "$1/systeminfo.txt"
)SH";

  // Starts the whole stack; the server is already running when the constructor returns. The three
  // arguments are fixed for the object's life, while the stall flag, the VQS status and the
  // console model can be changed between requests.
  explicit SystemWorld(bool test_enable = false, bool vqs_setup = false,
                       std::chrono::milliseconds script_timeout = std::chrono::seconds(20)) {
    fs::create_directories(data);
    fs::create_directories(backups);
    // exec replaces the shell with the command given, so the wrapper script's own exit status
    // reaches the caller.
    WriteFile(bin / "sudo", "#!/bin/sh\nexec \"$@\"\n", fs::perms(0755));
    WriteFile(wrapper / "backup.sh", kBackupScript, fs::perms(0755));
    WriteFile(wrapper / "restore.sh", kRestoreScript, fs::perms(0755));
    WriteFile(wrapper / "restart.sh", kRestartScript, fs::perms(0755));
    // The fake folder goes in front of the existing path so that its "sudo" is found before a real
    // one. The change affects the whole process and is not undone by the destructor.
    std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    // The flag and the status are read anew for each request, whereas vqs_setup is captured by
    // value.
    vqs.SetHandler([this, vqs_setup](const ::tavix::testing::RecordedRequest&) {
      if (vqs_stall) return ScriptedResponse::Stall();
      return ScriptedResponse::Json(
          vqs_status,
          json{{"code", "ok"}, {"data", {{"is_setup", vqs_setup}, {"is_setup_draft", false}}}}
              .dump());
    });

    options.wrapper_dir = wrapper.string();
    options.backup_dirs = {data.string()};
    options.restore_status_file = (data / "tmp" / ".restore_status").string();
    options.backup_marks_dir = (data / "tmp" / ".backup_archives").string();
    options.vqs_api = vqs.BaseUrl();
    // The limits are short so that a test can pass them quickly: a "restore.sleep" or
    // "backup.sleep" holding more than 2 makes its script outlast the 2 seconds set here.
    options.restore_delay = std::chrono::milliseconds(200);
    options.restore_timeout = std::chrono::seconds(2);
    options.backup_timeout = std::chrono::seconds(2);
    system_service = NewSystemService(logger, cfg, db, importer, nullptr, env, options);

    fs::create_directories(workspace);
    WriteFile(logs / "tavix-directory.log", "started\n");
    // Written with the default mode 0644 and without an interpreter line, unlike the wrapper
    // scripts, so it has to be passed to a shell rather than executed directly.
    WriteFile(statics / "scripts" / "systeminfo.sh", kSystemInfoScript);
    // The model is read per request, so a test can change it while the server runs; the guard
    // covers access from the handler.
    zorvo.SetHandler([this](const ::tavix::testing::RecordedRequest&) {
      return ScriptedResponse::Json(200, json{{"hardware", {{"shortname", model.Get()}}}}.dump());
    });
    props::AppPropsImpl core_props;
    core_props.Set("zorvo.api", zorvo.BaseUrl());
    core_props.Set("zorvo.strovan_models", "UNAS,UNASPRO");
    DumpSupportFilesOptions dump_options;
    dump_options.log_dir = logs.string();
    dump_options.static_dir = statics.string();
    dump_options.workspace_dir = workspace.string();
    dump_options.script_timeout = script_timeout;
    dump_options.zorvo = rest::NewZorvoAPIGeneric(
        http::NewClient({.timeout = std::chrono::seconds(5)}), core_props, logger);
    // The dump command and the system controller below share this one system service, and with it
    // the same state.
    auto dump = NewDumpSupportFilesCommand(logger, cfg, mask::NewDefaultJsonStringMask(), db, idp,
                                           directory, importer, directory_import, system_service,
                                           std::move(dump_options));

    controller::Controller c;
    c.System = std::make_shared<controller::SystemController>(
        logger, system_service, dump, directory, idp, false, nullptr, env, cfg);
    controller::TestControllerOptions test_options;
    test_options.test_enable = test_enable;
    test_options.wrapper_dir = wrapper.string();
    c.Test = std::make_shared<controller::TestController>(logger, cfg, db, idp, directory, importer,
                                                          test_options);
    auto description = api::LoadDescription();
    EXPECT_TRUE(description);
    rest = api::NewTavixDirectoryAPI(std::move(*description));
    controller::initRoutes(*rest, c);
    api::Handler chain = http::IpcLocalOnly({"127.0.0.1"})(rest->Serve());
    server = http::NewServer(http::WithPanicHandler(std::move(chain), logger), {}, logger);
    auto st = server->Run(Context::Background());
    EXPECT_TRUE(st) << st.error().Text();
  }
  ~SystemWorld() {
    // The VQS page is let go before the shutdown, since with the stall flag set a request inside
    // the server may still be waiting for it.
    vqs.Release();
    (void)server->Shutdown(Context::Background());
  }

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> args = {}) {
    // The method goes before the caller's arguments and the body after them. With an empty body
    // neither the content type nor any data is sent, so a POST without a body is really empty.
    args.insert(args.begin(), {"-X", method});
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    auto a =
        ::tavix::testing::Curl("http://127.0.0.1:" + std::to_string(server->Port()) + path, args);
    // Parsing is told not to throw, so an HTML page or an empty reply can be examined through the
    // text.
    Answer out{a.status, json::parse(a.body, nullptr, false), a.body, a.headers["content-type"]};
    return out;
  }

  std::string ScriptLog(const std::string& script) { return ReadText(wrapper / (script + ".log")); }
  std::string RestoreStatus() { return ReadText(data / "tmp" / ".restore_status"); }

  // The number of tables of the service's database (a marker table included).
  int TableCount() {
    // Uses a connection of its own, so it sees what is committed in the database and not the
    // service's view. A failed connection or query gives -1, which cannot be mistaken for an empty
    // database.
    PGconn* conn = PQconnectdb(::tavix::testing::PgConnString(schema.name).c_str());
    PGresult* r = PQexec(conn, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
    int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(conn);
    return n;
  }
  bool HasMarkerTable() {
    PGconn* conn = PQconnectdb(::tavix::testing::PgConnString(schema.name).c_str());
    // to_regclass yields NULL for an unknown name instead of an error, so a missing table reads as
    // "f" and gives a plain false.
    PGresult* r = PQexec(conn, "SELECT to_regclass('public.h_marker') IS NOT NULL");
    bool has = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "t";
    PQclear(r);
    PQfinish(conn);
    return has;
  }
  void AddMarkerTable() {
    PGconn* conn = PQconnectdb(::tavix::testing::PgConnString(schema.name).c_str());
    PQclear(PQexec(conn, "CREATE TABLE h_marker (id int)"));
    PQfinish(conn);
  }

  ::tavix::testing::TempDir dir{"syshandlers"};
  fs::path data = dir / "data";
  fs::path backups = data / "backups";
  fs::path wrapper = dir / "wrapper";
  fs::path bin = dir / "bin";
  fs::path logs = dir / "log";
  fs::path statics = dir / "static";
  fs::path workspace = dir / "ws";
  po::testing::SchemaDb schema = po::testing::NewSchemaDb("syshandlers");
  // Takes the service out of the schema object, which must therefore be declared first; its name
  // stays in use for the direct connections above.
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<::tavix::testing::CaptureLogger> logger =
      std::make_shared<::tavix::testing::CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  // One recorder is shared by the four fakes below, so their calls end up in one place.
  std::shared_ptr<::tavix::testing::Recorder> rec =
      std::make_shared<::tavix::testing::Recorder>(cfg);
  std::shared_ptr<::tavix::testing::FakeImportService> importer =
      std::make_shared<::tavix::testing::FakeImportService>(rec);
  std::shared_ptr<::tavix::testing::FakeDirectoryService> directory =
      std::make_shared<::tavix::testing::FakeDirectoryService>(rec);
  std::shared_ptr<::tavix::testing::FakeIdpService> idp =
      std::make_shared<::tavix::testing::FakeIdpService>(rec);
  std::shared_ptr<::tavix::testing::FakeDirectoryImportService> directory_import =
      std::make_shared<::tavix::testing::FakeDirectoryImportService>(rec);
  ::tavix::testing::HttpTestServer zorvo;
  // The console's model code the console core answers.
  ::tavix::testing::Guarded<std::string> model{"UDMPRO"};
  ::tavix::testing::HttpTestServer vqs;
  std::atomic<bool> vqs_stall{false};
  std::atomic<int> vqs_status{200};  // of the cloud-side service's info page
  SystemServiceOptions options;      // those of `system_service`
  std::shared_ptr<SystemService> system_service;
  std::shared_ptr<api::TavixDirectoryAPI> rest;
  std::unique_ptr<http::Server> server;
};

}  // namespace tavix::system::testing
