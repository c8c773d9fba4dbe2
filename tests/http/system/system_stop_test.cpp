// What a restore and a backup leave when the service stops in their middle,
// and what the next start makes of it.
#include <gtest/gtest.h>

#include <future>

#include "system_world.h"

namespace tavix::system::testing {
namespace TAVIX_TEST_UNIT {

constexpr const char* kInterrupted = "FAILED:restore interrupted by a stop of the service";

// A service over the world's settings with limits the tests never reach.
std::shared_ptr<SystemService> Service(
    SystemWorld& w, std::chrono::milliseconds restore_delay = std::chrono::milliseconds(0)) {
  SystemServiceOptions o = w.options;
  o.restore_timeout = o.backup_timeout = std::chrono::seconds(120);
  o.restore_delay = restore_delay;
  return NewSystemService(w.logger, w.cfg, w.db, w.importer, nullptr, w.env, o);
}

int Count(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(SystemStop, EndsARunningRestoreAndWritesItsStatus) {
  SystemWorld w;
  fs::path archive = w.backups / "a.zip";
  WriteArchive(archive, kFullArchive);
  WriteFile(w.wrapper / "restore.sleep", "60");
  auto service = Service(w);
  ASSERT_TRUE(service->Restore(Context::Background(), archive.string()));
  ASSERT_TRUE(
      Eventually([&] { return w.ScriptLog("restore.sh") == "start " + archive.string() + "\n"; }));
  EXPECT_EQ(w.RestoreStatus(), "IN_PROGRESS");

  service->Stop();  // returns once the script has ended and the status says so
  EXPECT_EQ(w.RestoreStatus(), kInterrupted);
  EXPECT_EQ(Count(w.ScriptLog("restore.sh"), "end "), 0);
  EXPECT_TRUE(w.logger->Has("restore failed restore interrupted by a stop of the service"));

  // A restore asked for after the stop never starts its script.
  fs::remove(w.wrapper / "restore.sleep");
  ASSERT_TRUE(service->Restore(Context::Background(), archive.string()));
  EXPECT_EQ(w.RestoreStatus(), kInterrupted);
  service.reset();
  EXPECT_EQ(Count(w.ScriptLog("restore.sh"), "start "), 1);
}

// A stop during the restore's delay: the script never starts, and the stop
// does not wait the delay out.
TEST(SystemStop, EndsARestoreStillWaitingToStart) {
  SystemWorld w;
  fs::path archive = w.backups / "a.zip";
  WriteArchive(archive, kFullArchive);
  auto service = Service(w, std::chrono::hours(1));
  ASSERT_TRUE(service->Restore(Context::Background(), archive.string()));
  EXPECT_EQ(w.RestoreStatus(), "IN_PROGRESS");
  service->Stop();
  EXPECT_EQ(w.RestoreStatus(), kInterrupted);
  EXPECT_EQ(w.ScriptLog("restore.sh"), "");
}

TEST(SystemStop, StoppedBackupKeepsTheLastGoodArchiveAndLeavesNoTemporaryOne) {
  SystemWorld w;
  const fs::path last_good = w.backups / "backup-tavix-directory.zip";
  WriteFile(last_good, "the last good archive");
  // The script has written the whole new archive when the stop comes.
  WriteArchive(w.wrapper / "backup.src", kFullArchive);
  WriteFile(w.wrapper / "backup.sleep", "60");
  auto service = Service(w);
  auto backup = std::async(std::launch::async, [&] {
    return service->Backup(Context::Background(), w.backups.string());
  });
  ASSERT_TRUE(Eventually([&] { return !w.ScriptLog("backup.sh").empty(); }));
  const fs::path fresh = w.ScriptLog("backup.sh").substr(0, w.ScriptLog("backup.sh").size() - 1);
  ASSERT_TRUE(Eventually([&] { return fs::exists(fresh); }));
  EXPECT_TRUE(fs::exists(fs::path(w.options.backup_marks_dir) / fresh.filename()));

  service->Stop();
  auto result = backup.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "backup stopped");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(ReadText(last_good), "the last good archive");
  EXPECT_TRUE(fs::is_empty(w.options.backup_marks_dir));
}

// A process that ended without its stop (killed, or its handlers left
// running): the next start finds the restore marked in progress and the
// backup's marks.
TEST(SystemStop, TheNextStartFailsAnInterruptedRestoreAndRemovesUnfinishedArchives) {
  struct Case {
    std::string status_before;
    std::string status_after;
  };
  for (const Case& c : std::vector<Case>{
           {"IN_PROGRESS", kInterrupted},
           {"SUCCESS", "SUCCESS"},
           {"FAILED:restore failed exit status 3", "FAILED:restore failed exit status 3"}}) {
    SystemWorld w;
    WriteFile(w.data / "tmp" / ".restore_status", c.status_before);
    const fs::path marks = w.options.backup_marks_dir;
    fs::create_directories(marks);
    // Left by a backup cut short: its archive goes.
    const fs::path left = w.backups / ".0a1b2c3d-backup-tavix-directory.zip";
    WriteArchive(left, kFullArchive);
    WriteFile(marks / left.filename(), left.string());
    // Marks that name anything else leave it alone.
    const fs::path other = w.backups / "keep.zip";
    const fs::path also = w.backups / ".0a1b2c3e-backup-tavix-directory.zip";
    WriteArchive(other, kFullArchive);
    WriteArchive(also, kFullArchive);
    WriteFile(marks / ".deadbeef-backup-tavix-directory.zip", other.string());
    WriteFile(marks / "keep.zip", other.string());
    WriteFile(marks / ".0a1b2c3e-backup-tavix-directory.zip",
              "relative/" + also.filename().string());

    auto restarted = Service(w);
    EXPECT_EQ(w.RestoreStatus(), c.status_after) << c.status_before;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(also));
    EXPECT_TRUE(fs::is_empty(marks));
  }
}

}  // namespace
}  // namespace tavix::system::testing
