/*
 * Checks that replacing a file puts the complete new content under the given name with the exact
 * mode, and that a failure leaves the folder as it was. Listing the folder after each scenario
 * exposes a leftover temporary file, which checking the target alone would miss.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/utils/file.h"
#include "support/temp_dir.h"

namespace tavix::utils {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;

// A failed read gives a marker text, so a comparison fails with a readable message instead of
// dereferencing an error.
std::string Read(const fs::path& p) {
  auto text = ReadWholeFile(p.string());
  return text ? *text : "<unreadable>";
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceFile, WritesTheModeWhateverTheUmaskAndReplacesALinkWithoutFollowingIt) {
  testing::TempDir tmp("replacefile");
  fs::path target = tmp / "other.txt";
  {
    auto st = ReplaceFile(target.string(), "kept", 0600);
    ASSERT_TRUE(st) << st.error().Text();
  }
  fs::create_symlink(target, tmp / "out.json");
  // Under this mask a file created with 0644 ends up as 0600, so the mode check passes only if the
  // mode is set regardless of the mask. The mask belongs to the whole process and is put back
  // before an assertion can leave the test.
  mode_t old = ::umask(077);
  auto st = ReplaceFile((tmp / "out.json").string(), "{}", 0644);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(fs::is_symlink(tmp / "out.json"));
  EXPECT_EQ(Read(tmp / "out.json"), "{}");
  EXPECT_EQ(fs::status(tmp / "out.json").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(Read(target), "kept");
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"other.txt", "out.json"}));
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporaryOne) {
  testing::TempDir tmp("replacefile");
  auto missing = ReplaceFile((tmp / "no-such-dir" / "f").string(), "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("create " + (tmp / "no-such-dir" / "f").string()),
            std::string::npos)
      << missing.error().Text();
  // A folder in the way: the rename fails after the write.
  fs::create_directories(tmp / "taken" / "inner");
  // A file cannot be renamed over a directory, so this fails when the new content is already
  // written.
  auto blocked = ReplaceFile((tmp / "taken").string(), "x", 0644);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("rename "), std::string::npos) << blocked.error().Text();
  EXPECT_TRUE(fs::is_directory(tmp / "taken" / "inner"));
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace tavix::utils
