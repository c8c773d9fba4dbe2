/*
 * Copies small trees on the real file system and inspects what lands on disk. Source, destination
 * and an outside directory are siblings under one temporary base, so a link can leave the source
 * yet stay within what teardown removes. The tests tell apart entries that are skipped with a
 * notice on stdout while the copy succeeds, and errors that make it fail.
 */
#include "lib/utils/copy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavix::utils {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the copy
// starts.
void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavix-copy-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    src_ = base_ / "src";
    // Neither "out" nor "dst" is created here, so CopyDir has to make the missing parent as well.
    dst_ = base_ / "out" / "dst";
    fs::create_directories(src_ / "sub");
    fs::create_directories(base_ / "outside");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, src_, dst_;
};

TEST_F(CopyTest, FollowsInsideLinksAndSkipsOutsideLinksAndCycles) {
  Write(src_ / "a.txt", "alpha");
  Write(src_ / "sub" / "b.txt", "beta");
  Write(base_ / "outside" / "secret.txt", "secret");
  fs::create_symlink("a.txt", src_ / "in_link");                            // inside, relative
  fs::create_symlink(base_ / "outside" / "secret.txt", src_ / "out_link");  // outside
  fs::create_symlink("..", src_ / "sub" / "loop");                          // back to the root
  fs::create_symlink("sub", src_ / "dir_link");                             // inside directory

  ::testing::internal::CaptureStdout();
  auto st = CopyDir(src_.string(), dst_.string());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_EQ(Read(dst_ / "a.txt"), "alpha");
  EXPECT_EQ(Read(dst_ / "sub" / "b.txt"), "beta");
  // symlink_status looks at the entry itself; plain is_regular_file would follow a link and pass
  // even if the link had been copied as one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst_ / "in_link")));
  EXPECT_EQ(Read(dst_ / "in_link"), "alpha");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dst_ / "dir_link")));
  EXPECT_EQ(Read(dst_ / "dir_link" / "b.txt"), "beta");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "out_link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "sub" / "loop")));
  // The same loop is met a second time by way of dir_link and has to be left out there too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "dir_link" / "loop")));
  EXPECT_NE(out.find("out_link"), std::string::npos) << out;
  EXPECT_NE(out.find("loop"), std::string::npos) << out;

  // Nothing in the copy is a link.
  for (const auto& e : fs::recursive_directory_iterator(dst_)) {
    EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

TEST_F(CopyTest, GoesOnPastAFileItCannotRead) {
  Write(src_ / "a.txt", "alpha");
  // The names lie on both sides of m.sock, so one file follows it if the walk goes by name in
  // either direction.
  Write(src_ / "z.txt", "zulu");
  // A socket cannot be opened for reading, even by root.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (src_ / "m.sock").string();
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sock.c_str());
  // Binding creates the socket's entry in the source directory.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  ::testing::internal::CaptureStdout();
  auto st = CopyDir(src_.string(), dst_.string());
  std::string out = ::testing::internal::GetCapturedStdout();
  ::close(fd);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(out.find("m.sock"), std::string::npos) << out;
  EXPECT_EQ(Read(dst_ / "a.txt"), "alpha");
  EXPECT_EQ(Read(dst_ / "z.txt"), "zulu");
}

TEST_F(CopyTest, ALinkThatCannotBeFollowedEndsTheWalk) {
  // Unlike a link to an existing file outside, a link whose target is missing makes the whole copy
  // fail, and the error names the target rather than the link.
  fs::create_symlink(src_ / "gone", src_ / "dangling");
  auto st = CopyDir(src_.string(), dst_.string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("failed to stat symlink target " +
                                            (src_ / "gone").string() + ": "))
      << st.error().Text();
  EXPECT_FALSE(CopyDir((base_ / "missing").string(), dst_.string()));
}

TEST_F(CopyTest, CopyFileTruncatesAndTakesTheSourceMode) {
  fs::path from = src_ / "tool";
  fs::path to = base_ / "tool.copy";
  Write(from, "new");
  // Without truncation the result would read "newh longer old content".
  Write(to, "much longer old content");
  // The set-user-ID bit is included. On Linux a write by an unprivileged process clears it, so the
  // mode has to be in place after the last write.
  ASSERT_EQ(::chmod(from.c_str(), 04750), 0);
  ASSERT_TRUE(CopyFile(from.string(), to.string()));
  EXPECT_EQ(Read(to), "new");
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04750u);

  auto missing = CopyFile((src_ / "nope").string(), to.string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("nope"), std::string::npos);
  EXPECT_EQ(Read(to), "new");  // a failed open of the source touches nothing
}

TEST_F(CopyTest, DirectoryModeIsKept) {
  Write(src_ / "sub" / "b.txt", "beta");
  // 0710 is not what a new directory gets under a common umask such as 022, which gives 0755, so
  // the mode must have been copied.
  ASSERT_EQ(::chmod((src_ / "sub").c_str(), 0710), 0);
  ASSERT_TRUE(CopyDir(src_.string(), dst_.string()));
  struct stat st {};
  ASSERT_EQ(::stat((dst_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0710u);
}

}  // namespace
}  // namespace tavix::utils
