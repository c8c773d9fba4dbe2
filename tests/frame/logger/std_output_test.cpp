/*
 * Checks that output written to a descriptor goes to the log file after redirection, and that the
 * file moves to a backup once it reaches a size limit. The first test works in-process on a spare
 * descriptor and calls the size check by hand, so the file size at each call is exact. The second
 * leaves redirection and rotation to a child process and inspects the two files only after the
 * child has exited.
 */
#include "frame/logger/std_output.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include "frame/logger/logger_fixture.h"
#include "support/process.h"
#include "support/build_paths.h"

namespace tavix::logger {
namespace TAVIX_TEST_UNIT {

using testing::FileMode;
using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

// A spare descriptor standing in for standard output.
class SpareFd {
 public:
  // The redirect makes this same descriptor number refer to the log file, so fd_ stays valid and
  // later calls to Write land there.
  SpareFd() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~SpareFd() { ::close(fd_); }
  int fd() const { return fd_; }
  void Write(const std::string& s) const {
    ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

 private:
  int fd_;
};

TEST(StdOutputTest, RotatesOnceTheFileReachesTheLimit) {
  TempDir dir;
  std::string path = dir / "std.log";
  SpareFd out;
  ASSERT_TRUE(RedirectStdOutput(path, {out.fd()}));
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      RE2::FullMatch(lines[0], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) app start)"))
      << lines[0];
  // The umask can be read only by setting it, so it is set to 0 and put back at once. Under 022
  // the expected mode is 0644, under 077 it is 0600.
  EXPECT_EQ(
      FileMode(path), 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  auto l = log::CreateLogger("LoggerService", log::Level::kDebug);
  const int64_t limit = 1000;
  // The start line already counts towards the limit: a file of 31 bytes gets 968 more and stands
  // at 999.
  out.Write(std::string(limit - 1 - static_cast<int64_t>(ReadFile(path).size()), 'a'));
  EXPECT_FALSE(RotateStdOutputIfFull(path, limit, *l, {out.fd()}));  // one byte short
  out.Write("b");
  EXPECT_TRUE(RotateStdOutputIfFull(path, limit, *l, {out.fd()}));
  out.Write("after");
  EXPECT_EQ(std::filesystem::file_size(path + ".backup"), static_cast<uintmax_t>(limit));
  EXPECT_EQ(FileMode(path + ".backup"), 0640u);
  EXPECT_EQ(ReadFile(path), "after");

  // A second rotation replaces the backup.
  out.Write(std::string(limit, 'c'));
  EXPECT_TRUE(RotateStdOutputIfFull(path, limit, *l, {out.fd()}));
  // The whole file moves, however far past the limit it is: here 5 + 1000 = 1005 bytes.
  EXPECT_EQ(ReadFile(path + ".backup"), "after" + std::string(limit, 'c'));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_FALSE(RotateStdOutputIfFull(dir / "missing.log", limit, *l, {out.fd()}));
}

// The service in a child process with its output redirected: the helper
// writes numbered lines from one thread while the size check rotates the file.
TEST(StdOutputTest, RedirectedChildRotatesStdLogWithoutLosingLines) {
  TempDir dir;
  std::string logs = dir / "logs";
  std::string props = testing::WriteProps(
      dir.path(),
      {{"path.log", logs}, {"path.workspace", dir.path()}, {"log.redirect_std_output", "true"}});
  const int kLines = 8000;  // about 1.6 MiB: one rotation
  tavix::testing::ChildProcess child(
      {std::string(TAVIX_TEST_BIN_DIR) + "/std_redirect_main", props, std::to_string(kLines)});
  ASSERT_EQ(child.Wait(std::chrono::minutes(5)), 0) << child.output();

  auto backup = ReadLines(logs + "/std.log.backup");
  auto current = ReadLines(logs + "/std.log");
  ASSERT_FALSE(backup.empty());
  EXPECT_TRUE(RE2::FullMatch(backup[0], R"(\S+ app start)")) << backup[0];
  EXPECT_GE(std::filesystem::file_size(logs + "/std.log.backup"), 1048576u);
  EXPECT_FALSE(current.empty()) << "nothing was written after the rotation";
  EXPECT_EQ(FileMode(logs + "/std.log.backup"), 0640u);

  std::vector<int> seen;
  for (const auto* file : {&backup, &current}) {
    for (const auto& line : *file) {
      int n = 0;
      // The start line does not match and is skipped. Reading the backup before the current file
      // keeps the numbers in the order of writing.
      if (RE2::FullMatch(line, R"(line (\d+) x+)", &n)) seen.push_back(n);
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], i) << "line lost or out of order";
}

}  // namespace
}  // namespace tavix::logger
