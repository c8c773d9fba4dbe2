/*
 * Drives the rotating writer on real files in temporary folders, with a FakeClock supplying the
 * time for backup names and age limits. Each test builds a writer, calls Write and looks at the
 * folder straight away, so rotation and the removal of old backups must be finished when Write
 * returns. A backup is named after the file's stem, a UTC time in milliseconds and the extension.
 * Sizes are a few bytes, so each limit can be worked out by hand.
 */
#include "frame/logger/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frame/logger/logger_fixture.h"
#include "support/fake_clock.h"

namespace tavix::logger {
namespace TAVIX_TEST_UNIT {

using tavix::testing::FakeClock;
using ::testing::ElementsAre;
using testing::Names;
using testing::ReadFile;
using testing::TempDir;

// 2024-03-05T14:07:09.123Z
const auto kStart =
    std::chrono::system_clock::from_time_t(1709647629) + std::chrono::milliseconds(123);

TEST(RotatingFileTest, RotatesBeforeARecordThatWouldPassTheLimit) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>(kStart);
  // "sub" does not exist yet; the writer makes it.
  auto w = NewRotatingFileWriter({.filename = dir / "sub/app.log", .max_bytes = 10}, clock);
  ASSERT_TRUE(w->Write("12345"));
  ASSERT_TRUE(w->Write("67890"));  // exactly at the limit: no rotation
  // Three more bytes would make 13, over the limit of 10. The hour's step shows that the backup is
  // named after the moment of rotation, 15:07, not after the first write at 14:07.
  clock->Advance(std::chrono::hours(1));
  ASSERT_TRUE(w->Write("abc"));
  EXPECT_THAT(Names(dir / "sub"), ElementsAre("app-2024-03-05T15-07-09.123.log", "app.log"));
  EXPECT_EQ(ReadFile(dir / "sub/app-2024-03-05T15-07-09.123.log"), "1234567890");
  EXPECT_EQ(ReadFile(dir / "sub/app.log"), "abc");
  EXPECT_EQ(testing::FileMode(dir / "sub"), 0755u);
}

TEST(RotatingFileTest, RefusesARecordLongerThanTheLimit) {
  TempDir dir;
  auto w = NewRotatingFileWriter({.filename = dir / "app.log", .max_bytes = 4});
  auto st = w->Write("12345");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 5 exceeds maximum file size 4");
  // The refusal comes before the file is created, so a bad record leaves no trace.
  EXPECT_FALSE(testing::Exists(dir / "app.log"));
}

TEST(RotatingFileTest, ContinuesAnExistingFileOrRotatesItWhenFull) {
  TempDir dir;
  // The unnamed stream is closed at the end of the statement, so the text is on disk before a
  // writer sees the file.
  std::ofstream(dir / "a.log") << "old";
  std::ofstream(dir / "b.log") << "oldold";
  auto clock = std::make_shared<FakeClock>(kStart);
  // The bytes already in a file count: 3 + 3 is 6 and fits into 8, while 6 + 3 is 9 and moves the
  // old content of b.log aside first.
  auto a = NewRotatingFileWriter({.filename = dir / "a.log", .max_bytes = 8}, clock);
  auto b = NewRotatingFileWriter({.filename = dir / "b.log", .max_bytes = 8}, clock);
  ASSERT_TRUE(a->Write("new"));
  ASSERT_TRUE(b->Write("new"));
  EXPECT_EQ(ReadFile(dir / "a.log"), "oldnew");
  EXPECT_EQ(ReadFile(dir / "b.log"), "new");
  EXPECT_EQ(ReadFile(dir / "b-2024-03-05T14-07-09.123.log"), "oldold");
}

TEST(RotatingFileTest, RemovesBackupsBeyondCountAndAge) {
  struct Case {
    const char* name;
    int64_t max_backups;
    int64_t max_age_days;
    std::vector<std::string> kept;
  };
  // Zero means no limit. After the write there are three backups of "app": the count case keeps
  // the newest two, and the age case cuts at March 2, 14:07, three days back, so March 1 goes and
  // March 3 stays. The "other" file is older still but has a different stem and is never touched.
  const std::vector<Case> cases = {
      {"no limits",
       0,
       0,
       {"app-2024-03-01T00-00-00.000.log", "app-2024-03-03T00-00-00.000.log",
        "app-2024-03-05T14-07-09.123.log", "app.log", "other-2024-01-01T00-00-00.000.log"}},
      {"count",
       2,
       0,
       {"app-2024-03-03T00-00-00.000.log", "app-2024-03-05T14-07-09.123.log", "app.log",
        "other-2024-01-01T00-00-00.000.log"}},
      {"age",
       0,
       3,
       {"app-2024-03-03T00-00-00.000.log", "app-2024-03-05T14-07-09.123.log", "app.log",
        "other-2024-01-01T00-00-00.000.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* f : {"app-2024-03-01T00-00-00.000.log", "app-2024-03-03T00-00-00.000.log",
                          "other-2024-01-01T00-00-00.000.log", "app.log"}) {
      std::ofstream(dir / f) << "x";
    }
    auto w = NewRotatingFileWriter({.filename = dir / "app.log",
                                    .max_bytes = 2,
                                    .max_backups = c.max_backups,
                                    .max_age_days = c.max_age_days},
                                   std::make_shared<FakeClock>(kStart));
    // One byte is there and two are added, over the limit of 2.
    ASSERT_TRUE(w->Write("yy"));  // rotates the existing "x" aside
    // Names come sorted by byte, and "-" sorts before ".", so the backups precede "app.log".
    EXPECT_EQ(Names(dir.path()), c.kept);
  }
}

// A link planted in the log folder under the file's name never sends the
// records to its target, whether the target exists or not.
TEST(RotatingFileTest, PlantedLinkIsNeverFollowed) {
  TempDir dir;
  TempDir outside;
  const std::string target = outside / "target";
  std::ofstream(target) << "precious";
  std::filesystem::create_symlink(target, dir / "live.log");
  std::filesystem::create_symlink(outside / "absent", dir / "dangling.log");
  auto clock = std::make_shared<FakeClock>(kStart);
  auto live = NewRotatingFileWriter({.filename = dir / "live.log", .max_bytes = 100}, clock);
  auto dangling =
      NewRotatingFileWriter({.filename = dir / "dangling.log", .max_bytes = 100}, clock);
  (void)live->Write("record");
  // The write to live.log above may succeed or fail, so its result is dropped. Through the
  // dangling link the write has to fail, since opening it for creation would otherwise make the
  // absent target.
  EXPECT_FALSE(dangling->Write("record"));
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_FALSE(testing::Exists(outside / "absent"));
  // Whatever that write returned, the name must no longer be a link.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "live.log"));
}

}  // namespace
}  // namespace tavix::logger
