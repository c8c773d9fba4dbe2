/*
 * Drives the logger service from end to end: a properties file is written to a temporary folder, a
 * service is built from it, its loggers are used, and the files and standard streams are read
 * back. Props and Service do the set-up, while Message and CopyLines pull the message out of a
 * file record or a console line. Files are read straight after logging, so an entry must be
 * written by the time the call returns. Captured streams, the current folder and the logger
 * factory belong to the whole process, so these tests must not run side by side in one process.
 */
#include "frame/logger/logger_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "frame/logger/logger_fixture.h"
#include "support/fake_clock.h"

namespace tavix::logger {
namespace TAVIX_TEST_UNIT {

using ::testing::ElementsAre;
using testing::Exists;
using testing::FileMode;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadLines;
using testing::TempDir;

// Masking keeps the first and last four characters: "123e***4000".
constexpr char kUuid[] = "123e4567-e89b-12d3-a456-426614174000";

// The properties file lands in `dir` itself, so it shows up in a listing when the logs go there
// too.
std::unique_ptr<props::AppPropsImpl> Props(const TempDir& dir,
                                           std::map<std::string, std::string> values) {
  auto p = std::make_unique<props::AppPropsImpl>();
  EXPECT_TRUE(p->InitFrom(testing::WriteProps(dir.path(), values)));
  return p;
}

std::unique_ptr<LoggerService> Service(const props::AppProps& p, LoggerServiceEnv env = {}) {
  auto svc = NewAppLoggerService(p, std::move(env));
  // Streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(svc) << svc.error().Text();
  return svc ? std::move(*svc) : nullptr;
}

// The "message" of a record line, unescaped only as far as the tests need.
std::string Message(const std::string& line) {
  std::string m;
  EXPECT_TRUE(RE2::PartialMatch(line, R"re("message":"((?:[^"\\]|\\.)*)")re", &m)) << line;
  return m;
}

TEST(LoggerServiceTest, RoutesLevelsToItemsAsMaskedJsonRecords) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "log.debug on" : "log.debug off");
    TempDir dir;
    // Neither "var" nor "logs" exists yet; the service has to make both.
    std::string logs = dir / "var/logs";
    auto p = Props(dir, {{"path.log", logs},
                         {"log.hash_salt", "salt0123456789ab"},
                         {"log.debug", debug ? "true" : "false"}});
    auto svc = Service(*p);
    auto l = svc->NewDefaultLogger("Default")->CreateChildLogger("App");
    l->Warnf("login from {} failed", "192.168.1.20");
    l->Infof("user {} added <b>&", kUuid);
    l->Debugf("debug mail {}", "john.doe@example.com");

    auto errors = ReadLines(logs + "/error.log");
    auto infos = ReadLines(logs + "/info.log");
    auto all = ReadLines(logs + "/all.log");
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_EQ(infos.size(), 1u);
    // The warning goes to error.log, the info line to info.log, and both to all.log. The debug
    // line is the third one there, and only when log.debug is on.
    ASSERT_EQ(all.size(), debug ? 3u : 2u);
    // The copies must be equal to the byte, timestamp included, so an entry's time may not be
    // taken anew for each file.
    EXPECT_EQ(all[0], errors[0]);
    EXPECT_EQ(all[1], infos[0]);

    // Keys in ascending order, one object per line, RFC 3339 local time.
    const RE2 record(
        R"re(\{"@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re"
        R"re("@version":"1","level":"(warning|info|debug)","message":"[^\n]*","type":"log"\})re");
    for (const auto& line : all) EXPECT_TRUE(RE2::FullMatch(line, record)) << line;
    EXPECT_THAT(errors[0], HasSubstr(R"("level":"warning")"));
    // The address keeps its last two parts, and a child's name is joined to its parent's with a
    // dash. The pattern uses [0-9] because the matcher takes POSIX extended syntax, which has no
    // "\\d".
    EXPECT_THAT(
        Message(errors[0]),
        ::testing::MatchesRegex(
            R"(\[logger_service_test\.cpp: *[0-9]+\] Default-App: login from \*\*\*1\.20 failed)"));
    EXPECT_THAT(Message(infos[0]),
                HasSubstr("Default-App: user 123e***4000 added \\u003cb\\u003e\\u0026"));
    if (debug) {
      EXPECT_THAT(Message(all[2]), HasSubstr("debug mail john***"));
    }

    EXPECT_EQ(FileMode(logs), 0755u);
    for (const char* f : {"error.log", "info.log", "all.log"}) {
      EXPECT_EQ(FileMode(logs + "/" + f), 0600u) << f;
    }
    // A file appears with its first record, and nothing was sent to the device logger.
    EXPECT_FALSE(Exists(logs + "/device.log"));
  }
}

TEST(LoggerServiceTest, FactoryLoggersAndDeviceLoggerWriteToTheItems) {
  TempDir dir;
  auto p = Props(dir, {{"path.log", dir.path()}, {"log.hash_salt", "s"}});
  auto svc = Service(*p);
  // No service is passed here. Building one has already set up the factory, so this logger reaches
  // the same files.
  log::CreateDebugLogger("X")->Infof("from factory");
  svc->NewDeviceLogger("Dev")->Warnf("device warning");
  auto all = ReadLines(dir / "all.log");
  // The device warning is the second line here and is in device.log as well; the factory's line is
  // in all.log but not in device.log.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(Message(all[0]), HasSubstr("] X: from factory"));
  EXPECT_THAT(ReadLines(dir / "device.log"),
              ElementsAre(::testing::AllOf(HasSubstr("] Dev: device warning"),
                                           HasSubstr(R"("level":"warning")"))));
}

TEST(LoggerServiceTest, FieldsJoinTheRecordInKeyOrder) {
  TempDir dir;
  auto p = Props(dir, {{"path.log", dir.path()}, {"log.hash_salt", "s"}});
  auto svc = Service(*p);
  // "message" clashes with a key of the record and moves to "fields.message", while "type"
  // replaces the usual "log". The count stays a JSON number, and the fields are sorted in among
  // the fixed keys.
  svc->NewDefaultLogger("Default")
      ->WithField("user", "u<1>")
      ->WithField("count", int64_t{3})
      ->WithField("message", "m")
      ->WithField("type", "audit")
      ->Infof("hello");
  auto all = ReadLines(dir / "all.log");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(
      all[0],
      R"re(\{"@timestamp":"[^"]+","@version":"1","count":3,"fields\.message":"m",)re"
      R"re("level":"info","message":"\[logger_service_test\.cpp: *\d+\] Default: hello","type":"audit","user":"u\\u003c1\\u003e"\})re"))
      << all[0];
}

TEST(LoggerServiceTest, DisabledProtectionWritesMessagesUnchanged) {
  TempDir dir;
  auto p = Props(dir, {{"path.log", dir.path()}, {"log.disable_sensitive_protect", "true"}});
  auto svc = Service(*p);
  svc->NewDefaultLogger("Default")->Infof("user {}", kUuid);
  EXPECT_THAT(Message(ReadLines(dir / "info.log").at(0)), HasSubstr(kUuid));
  // No salt was configured, and with masking off none is generated either.
  EXPECT_FALSE(Exists(dir / "log.salt"));
}

// The "msg" values of the text lines of standard output, with their level.
std::vector<std::pair<std::string, std::string>> CopyLines(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string level, msg;
  re2::StringPiece in(out);
  // Each match moves `in` past itself, which ends the loop once no line is left. `in` only points
  // into `out` and copies nothing. Escapes stay in place, so the result can be compared with that
  // of Message.
  while (RE2::FindAndConsume(&in, R"re(level=(\w+) msg="((?:[^"\\]|\\.)*)")re", &level, &msg)) {
    lines.emplace_back(level, msg);
  }
  return lines;
}

TEST(LoggerServiceTest, StandardOutputCopyFollowsTheFilesLevelAndMasking) {
  // Texts that must never be seen in clear, and what every sink shows instead.
  const std::string mail = "planted.user@example.test";
  const std::string mac = "aa:bb:cc:dd:ee:ff";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "log.debug on" : "log.debug off");
    TempDir dir;
    auto p = Props(dir, {{"path.log", dir.path()},
                         {"log.hash_salt", "s"},
                         {"log.std", "true"},
                         {"log.debug", debug ? "true" : "false"}});
    auto svc = Service(*p);
    auto l = svc->NewDefaultLogger("Default");
    ::testing::internal::CaptureStdout();
    l->Warnf("warn {} {}", kUuid, mail);
    l->Infof("info {} {}", kUuid, mac);
    l->Debugf("debug {} {}", kUuid, mail);
    // This logger comes from the factory and not from the service, and its debug line must obey
    // the same level and masking.
    log::CreateDebugLogger("X")->Debug("plain debug ", mac);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Searching the whole output, not just the "msg" values, also catches a clear text in another
    // part of a line.
    for (const std::string& clear : {std::string(kUuid), mail, mac}) {
      EXPECT_THAT(out, Not(HasSubstr(clear)));
    }
    // The copy holds exactly the entries of "all.log", with the same masked
    // messages (one masking for every sink).
    auto copy = CopyLines(out);
    auto all = ReadLines(dir / "all.log");
    ASSERT_EQ(copy.size(), debug ? 4u : 2u) << out;
    ASSERT_EQ(all.size(), copy.size());
    // Equal counts were asserted above, so one index is valid for both lists. Order, level and
    // message must agree line by line.
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_THAT(all[i], HasSubstr("\"level\":\"" + copy[i].first + "\""));
      EXPECT_EQ(Message(all[i]), copy[i].second);
    }
    EXPECT_THAT(copy[0].second, HasSubstr("warn 123e***4000 plan***"));
    // A MAC address is replaced by a salted hash of eight hex digits, and the digits are matched
    // by shape, not by value.
    EXPECT_THAT(copy[1].second,
                ::testing::ContainsRegex("info 123e\\*\\*\\*4000 mac-[0-9a-f]{8}$"));
    EXPECT_EQ(Message(ReadLines(dir / "error.log").at(0)), copy[0].second);
    EXPECT_EQ(Message(ReadLines(dir / "info.log").at(0)), copy[1].second);
    // Index 3 is the factory's line, after the warning, info and debug lines of `l`. It exists
    // only in the run with debug on.
    if (debug) EXPECT_THAT(copy[3].second, HasSubstr("X: plain debug mac-"));
  }
}

TEST(LoggerServiceTest, DebugLineBelowEveryLevelIsNeitherBuiltNorMasked) {
  for (bool std_copy : {false, true}) {
    SCOPED_TRACE(std_copy ? "log.std on" : "log.std off");
    TempDir dir;
    auto p = Props(dir, {{"path.log", dir.path()},
                         {"log.hash_salt", "s"},
                         {"log.std", std_copy ? "true" : "false"}});
    auto svc = Service(*p);
    auto l = svc->NewDefaultLogger("Default")->CreateChildLogger("Scim");
    EXPECT_FALSE(l->Enabled(log::Level::kDebug));
    EXPECT_TRUE(l->Enabled(log::Level::kInfo));
    int built = 0;
    // Counts its calls, to show whether the arguments of a log line were worked out.
    auto members = [&] {
      ++built;
      return std::string(kUuid);
    };
    ::testing::internal::CaptureStdout();
    // C++ evaluates arguments before a call, so a costly one needs this guard; Debugf could drop
    // the line but not the work done for it.
    if (l->Enabled(log::Level::kDebug)) l->Debugf("members {}", members());
    // Without the guard, and with a field attached, the line must still reach no sink.
    l->WithField("k", "v")->Debugf("members {}", kUuid);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(out, "");
    // A dropped entry does not even create the file.
    EXPECT_FALSE(Exists(dir / "all.log"));
  }
}

TEST(LoggerServiceTest, GeneratedSaltIsKeptInTheWorkspace) {
  TempDir dir;
  std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0700), 0);
  // No log.hash_salt is set, so the service makes its own salt and stores it in the workspace.
  auto p = Props(dir, {{"path.log", dir / "logs"}, {"path.workspace", ws}});
  const std::string msg = "mac aa:bb:cc:dd:ee:ff";
  {
    // The block destroys the service before the next one is built, as a restart would.
    auto svc = Service(*p);
    svc->NewDefaultLogger("Default")->Infof("{}", msg);
  }
  std::string salt = testing::ReadFile(ws + "/log.salt");
  // The file holds 32 letters or digits and a line feed.
  EXPECT_TRUE(RE2::FullMatch(salt, "[A-Za-z0-9]{32}\n")) << salt;
  EXPECT_EQ(FileMode(ws + "/log.salt"), 0600u);
  {
    auto svc = Service(*p);  // a restart keeps the salt, so the hash is the same
    svc->NewDefaultLogger("Default")->Infof("{}", msg);
  }
  auto lines = ReadLines(dir / "logs/info.log");
  ASSERT_EQ(lines.size(), 2u);
  std::string first = Message(lines[0]), second = Message(lines[1]);
  EXPECT_TRUE(RE2::PartialMatch(first, "mac mac-[0-9a-f]{8}$")) << first;
  // Both parts compared end in the hash of the same address. A salt made anew at the second start
  // would change the hash and fail here.
  EXPECT_EQ(first.substr(first.find(": ")), second.substr(second.find(": ")));
}

TEST(LoggerServiceTest, RotatesItemFilesBySizeWithUtcNamesAndKeepsMaxBackups) {
  TempDir dir;
  auto p = Props(dir, {{"path.log", dir.path()},
                       {"log.hash_salt", "s"},
                       {"log.max_size", "1"},
                       {"log.max_backups", "2"}});
  // 2024-03-05T14:07:09.123Z
  auto t = std::chrono::system_clock::from_time_t(1709647629) + std::chrono::milliseconds(123);
  // The clock is never advanced, so every rotation starts from the same millisecond and the names
  // have to step on from it. A max_size of "1" means 1,048,576 bytes.
  auto svc = Service(*p, {.clock = std::make_shared<tavix::testing::FakeClock>(t)});
  auto l = svc->NewDefaultLogger("Default");
  const std::string pad(900, 'x');
  for (int i = 0; i < 4000; ++i) l->Infof("{} {}", i, pad);  // ~3.7 MB per item

  // The first backup, at .123, is already gone because only two are kept per item. app.properties
  // shares the folder and is left alone, and error.log is absent since no warning was written.
  auto names = testing::Names(dir.path());
  // Rotations within one millisecond of the clock get the next free name.
  EXPECT_THAT(names,
              ElementsAre("all-2024-03-05T14-07-09.124.log", "all-2024-03-05T14-07-09.125.log",
                          "all.log", "app.properties", "info-2024-03-05T14-07-09.124.log",
                          "info-2024-03-05T14-07-09.125.log", "info.log"));
  EXPECT_LE(std::filesystem::file_size(dir / "all.log"), 1048576u);
  EXPECT_EQ(FileMode(dir / "all-2024-03-05T14-07-09.125.log"), 0600u);
  // The newest records are in the live file.
  EXPECT_THAT(Message(ReadLines(dir / "all.log").back()), HasSubstr("Default: 3999 x"));
}

TEST(LoggerServiceTest, OverlongRecordIsRefusedWithTheWriterText) {
  TempDir dir;
  auto p = Props(dir, {{"path.log", dir.path()}, {"log.hash_salt", "s"}, {"log.max_size", "1"}});
  auto svc = Service(*p);
  auto l = svc->NewDefaultLogger("Default");
  ::testing::internal::CaptureStderr();
  // The message alone fills the limit of 1,048,576 bytes, so the JSON around it takes the record
  // over. Rotation cannot help, as the record would not fit an empty file.
  l->Warnf("{}", std::string(1048576, 'y'));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The logging call returns no error; the failure is seen on standard error only. The length is
  // left open because it includes the rest of the record.
  EXPECT_TRUE(RE2::PartialMatch(
      err, R"(Failed to fire hook: write length \d+ exceeds maximum file size 1048576\n)"))
      << err.substr(0, 200);
  // The first hook failed, so the entry reached no later item either.
  EXPECT_FALSE(Exists(dir / "all.log"));
}

TEST(LoggerServiceTest, EmptyLogPathMeansTheWorkingDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The current folder belongs to the process, so it is put back below before later tests run.
  std::filesystem::current_path(dir.path());
  {
    auto p = Props(dir, {{"log.hash_salt", "s"}});
    auto svc = Service(*p);
    svc->NewDefaultLogger("Default")->Infof("here");
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(ReadLines(dir / "info.log").size(), 1u);
}

TEST(LoggerServiceTest, UnusableItemOptionsFailTheService) {
  LoggerOptions none;
  // With a salt set, the missing default item is what makes the service fail.
  none.HashSalt = "s";
  auto a = NewLoggerService(none);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "no default item specified");

  LoggerOptions partial = none;
  // MaxBackups and MaxAge are left unset and show up as null in the error text.
  partial.DefaultItem = LoggerItemOption{.Name = "all", .MaxSize = 1, .Levels = {"info"}};
  ::testing::internal::CaptureStdout();
  auto b = NewLoggerService(partial);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(b);
  const std::string want =
      R"(invalid default logger item options {"name":"all","max_size":1,"max_backups":null,"max_age":null,"levels":["info"]})";
  EXPECT_EQ(b.error().Text(), want);
  // The same text is also printed to standard output with a prefix, so the capture must begin
  // before the service is built.
  EXPECT_EQ(out, "prepareLoggerItems failed " + want + "\n");
}

TEST(LoggerItemOptionTest, MergeTakesOnlyWhatIsUnset) {
  LoggerItemOption def{
      .Name = "all", .MaxSize = 5, .MaxBackups = 2, .MaxAge = 7, .Levels = {"info", "warn"}};
  LoggerItemOption error{.Name = "error", .MaxSize = 1, .Levels = {"warn"}};
  // Set values win: the size stays 1, and Levels is kept as a whole, not joined with the default's
  // list. Only the two unset limits are filled in.
  error.Merge(def);
  EXPECT_EQ(error.MaxSize, 1);
  EXPECT_EQ(error.MaxBackups, 2);
  EXPECT_EQ(error.MaxAge, 7);
  EXPECT_EQ(error.Levels, std::vector<std::string>{"warn"});
  LoggerItemOption device{.Name = "device"};
  // A name alone is not enough; the item becomes valid once the default has supplied the limits
  // and levels.
  EXPECT_FALSE(device.IsValid());
  device.Merge(def);
  EXPECT_TRUE(device.IsValid());
  EXPECT_EQ(device.Levels, def.Levels);
}

}  // namespace
}  // namespace tavix::logger
