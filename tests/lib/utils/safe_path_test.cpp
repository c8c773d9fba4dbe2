/*
 * Checks two path rules: one judges the text of a path alone, the other compares a path with a
 * list of permitted roots and looks at the real file system for links. The second test therefore
 * builds folders and a symlink first.
 */
#include "lib/utils/safe_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tavix::utils {
namespace TAVIX_TEST_UNIT {

TEST(SafePath, CleanAbsolutePaths) {
  struct Case {
    std::string path;
    bool clean;
  };
  // A trailing slash passes but a doubled one does not, and a dash counts only at the start of an
  // element: "/var/-rf" is refused, "/var/a-b" is not. The last path is given its length of 8 so
  // that the NUL stays inside it.
  for (const auto& c : std::vector<Case>{{"/var/backups", true},
                                         {"/var/backups/", true},
                                         {"/", true},
                                         {"var/backups", false},
                                         {"", false},
                                         {"/var/../etc", false},
                                         {"/var/./backups", false},
                                         {"/var//backups", false},
                                         {"/var/-rf", false},
                                         {"/var/a-b", true},
                                         {"/var/a\nb", false},
                                         {std::string("/var/a\0b", 8), false}}) {
    EXPECT_EQ(IsCleanAbsolutePath(c.path), c.clean) << c.path;
  }
}

TEST(SafePath, ConfinedByElementsAndFreeOfLinks) {
  testing::TempDir dir("safepath");
  std::string root = (dir / "data").string();
  std::filesystem::create_directories(dir / "data" / "real");
  std::filesystem::create_directories(dir / "other");
  std::filesystem::create_symlink(dir / "other", dir / "data" / "link");
  struct Case {
    std::string path;
    bool confined;
  };
  // root + "x" shares the root's text but is a sibling, so comparing by string prefix would
  // wrongly accept it. Folders that do not exist yet are accepted, while a link is refused both as
  // the last element and on the way.
  for (const auto& c : std::vector<Case>{{root, true},
                                         {root + "/real", true},
                                         {root + "/real/new/deeper", true},
                                         {root + "x", false},
                                         {(dir / "other").string(), false},
                                         {root + "/link", false},
                                         {root + "/link/file.zip", false}}) {
    // An empty answer means no root holds the path. The root that matches comes second, so the
    // search must go on past "/nowhere".
    EXPECT_EQ(ConfiningFolder(c.path, {"/nowhere", root}).empty(), !c.confined) << c.path;
  }
}

}  // namespace
}  // namespace tavix::utils
