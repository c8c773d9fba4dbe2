// A restore in progress when the service stops, through the binary: the stop
// ends the restore's script and says so in its status; a status left in
// progress by a process that ended without its stop, and a backup's
// unfinished archive, are dealt with at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "http/system/archive_members.h"  // with libzip, which writes the archive
#include "service_fixture.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;
using testing::Curl;
using testing::RunningService;

constexpr const char* kInterrupted = "FAILED:restore interrupted by a stop of the service";

// The restore script logs its start and its end and sleeps between; it
// writes the id of its sleep first.
constexpr const char* kRestoreScript = R"SH(#!/bin/sh
d=$(dirname "$0")
sleep 60 &
echo $! > "$d/restore.pid"
echo "start $1" >> "$d/restore.sh.log"
wait
echo "end $1" >> "$d/restore.sh.log"
)SH";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// An archive with the members a restore asks for.
void WriteArchive(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  static constexpr std::array<const char*, 3> kMembers = {"backup/tavix-directory.sql",
                                                          "backup/ws/tavix-directory.vlt",
                                                          "backup/ws/tavix-directory.vlt.uuid"};
  for (const char* name : kMembers) {
    zip_source_t* src = zip_source_buffer(z, "x", 1, 0);
    ASSERT_GE(zip_file_add(z, name, src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

class RestoreStop : public testing::ServiceTest {
 protected:
  RunningService::Options RestoreOptions() {
    RunningService::Options options = Options(true);
    WriteFile(bin_ / "sudo", "#!/bin/sh\nexec \"$@\"\n", fs::perms(0755));
    WriteFile(wrapper_ / "restore.sh", kRestoreScript, fs::perms(0755));
    options.env["PATH"] = bin_.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    options.extra_props = "system:\n  wrapper_dir: " + wrapper_.string() + "\n";
    auto point_at_platform = options.before_start;
    options.before_start = [this, point_at_platform](const fs::path& props) {
      point_at_platform(props);
      std::string s = ReadText(props);
      s.insert(s.find("path:\n") + 6, "  data: " + data_.string() + "\n");
      std::ofstream(props, std::ios::trunc) << s;
    };
    return options;
  }
  std::string Status() { return ReadText(data_ / "tmp" / ".restore_status"); }

  ::tavix::testing::TempDir dir_{"restore-stop"};
  fs::path data_ = dir_ / "data";
  fs::path bin_ = dir_ / "bin";
  fs::path wrapper_ = dir_ / "wrapper";
};

TEST_F(RestoreStop, TheStopEndsTheScriptAndTheNextStartFailsWhatWasLeft) {
  RunningService service(RestoreOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  const fs::path archive = data_ / "backups" / "full.zip";
  fs::create_directories(archive.parent_path());
  ASSERT_NO_FATAL_FAILURE(WriteArchive(archive));
  Call(service, "POST", "/api/v1/system/restore", {{"file_path", archive.string()}});
  ASSERT_EQ(last_.status, 200) << last_.body;
  for (int i = 0; i < 300 && ReadText(wrapper_ / "restore.sh.log").empty(); ++i) {
    service.process().WaitForOutput("\x01", std::chrono::milliseconds(100));
  }
  ASSERT_EQ(ReadText(wrapper_ / "restore.sh.log"), "start " + archive.string() + "\n")
      << service.process().output();
  EXPECT_EQ(Status(), "IN_PROGRESS");

  StopCleanly(service);
  EXPECT_EQ(Status(), kInterrupted);
  const pid_t sleeping = std::atoi(ReadText(wrapper_ / "restore.pid").c_str());
  ASSERT_GT(sleeping, 0);
  EXPECT_TRUE(::tavix::testing::ProcessEnded(sleeping));  // nothing of the script runs on
  EXPECT_EQ(ReadText(wrapper_ / "restore.sh.log"), "start " + archive.string() + "\n");

  // A process that ended without its stop left the restore in progress and a
  // backup's archive half written; the next start deals with both.
  WriteFile(data_ / "tmp" / ".restore_status", "IN_PROGRESS");
  const fs::path unfinished = data_ / "backups" / ".00c0ffee-backup-tavix-directory.zip";
  WriteFile(unfinished, "half an archive");
  WriteFile(data_ / "tmp" / ".backup_archives" / unfinished.filename(), unfinished.string());
  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  EXPECT_EQ(Status(), kInterrupted);
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(archive));
  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
