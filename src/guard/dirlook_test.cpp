// Within a scope the answers come from one listing of each directory; they must be
// lstat's own for every kind of entry.
#include "guard/dirlook.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "guard/testutil.h"

namespace guard {
namespace {

namespace fs = std::filesystem;

TEST(DirLook, AnswersAsLstatDoes) {
  testing::TempDir t;
  std::string d = t.path().string();
  fs::create_directories(d + "/sub/deep");
  testing::WriteFile(d + "/file", "x");
  testing::WriteFile(d + "/sub/file", "x");
  fs::create_symlink(d + "/file", d + "/link");
  fs::create_symlink(d + "/nowhere", d + "/dangling");
  fs::create_directory_symlink(d + "/sub", d + "/dirlink");
  const std::vector<std::string> paths = {
      d + "/file", d + "/link", d + "/dangling", d + "/dirlink", d + "/sub", d + "/missing", d + "/missing/x",
      d + "/file/x", d + "/sub/", d + "/sub/.", d + "/sub/..", d + "/sub/file", d + "/sub/deep",
      d + "/dirlink/file", d + "/dirlink/missing", "/", "/" + t.path().begin()->string()};
  auto lstat_exists = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  auto lstat_link = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  for (bool scoped : {false, true}) {
    std::optional<DirLookScope> scope;
    if (scoped) scope.emplace();
    EXPECT_EQ(InDirLookScope(), scoped);
    // Twice over: the first entry of a directory is looked at, the rest are listed, and
    // the second round is remembered.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& p : paths) {
        EXPECT_EQ(PathExists(p), lstat_exists(p)) << p << " scoped " << scoped;
        // A link must never be taken for none; a plain entry may be looked at.
        if (lstat_link(p)) {
          EXPECT_TRUE(MayBeLink(p)) << p << " scoped " << scoped;
        }
      }
    }
    if (scoped) {
      EXPECT_FALSE(MayBeLink(d + "/file"));
      EXPECT_FALSE(MayBeLink(d + "/missing"));
      EXPECT_FALSE(MayBeLink(d + "/sub/deep"));
    }
  }
  EXPECT_FALSE(InDirLookScope());
  // Scopes nest: the inner one keeps the outer one's answers and ends with it.
  {
    DirLookScope outer;
    {
      DirLookScope inner;
    }
    EXPECT_TRUE(InDirLookScope());
  }
  EXPECT_FALSE(InDirLookScope());
}

}  // namespace
}  // namespace guard
