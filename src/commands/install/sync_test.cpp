// The sync command's checks of a lock file from outside and the descriptor-based
// directory helpers that keep its writes beneath the project.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/install/sync.h"
#include "lib/testutil.h"

namespace installcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;

// Tests what sync accepts from a lock file and how its directory helpers treat symbolic links. The
// first test maps canonical package names to an alias, the second feeds good and bad names,
// versions and artifact fields to checkSyncPins, and the last builds a real tree in a temporary
// folder, with a directory beside the project that must stay untouched. A lib::Error is true on
// failure, so EXPECT_FALSE on a removal expects it to succeed.
TEST(SyncPins, AliasForTheInstallHint) {
  // The whole trimmed, lowercased name has to match: " Tessarin-Runtime " gives runtime, while
  // tessarin-core-runtime-edge comes back as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tessarin-core-runtime", "runtime"}, {" Tessarin-Runtime ", "runtime"},     {"tessarin-core", "runtime"},
      {"runtime", "runtime"},                {"tessarin-core-runtime-edge", "tessarin-core-runtime-edge"},
      {"Orvi-Spec", "orvi-spec"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(packageAliasFromCanonical(in), want) << in;
}

TEST(SyncPins, OutsideLockValuesAreChecked) {
  struct Case {
    std::string name, version;
    bool ok;
  };
  // Dots are judged after trimming and dropping a leading v, so "v.." fails as ".." does, while
  // "1..2" passes because it is not dots alone. The explicit length 5 keeps the NUL and the x in
  // the string; without it the constructor would stop at "1.0".
  const std::vector<Case> cases = {
      {"tessarin-core-runtime", "v1.2.3", true},
      {"orvi-spec", "0.3.0+lab.4", true},
      {"a.b-c9", " V2 ", true},
      {"../x", "1.0.0", false},
      {"-lead", "1.0.0", false},
      {"Caps", "1.0.0", false},
      {"with/slash", "1.0.0", false},
      {"pkg", "1.0/2", false},
      {"pkg", "1.0\\2", false},
      {"pkg", "1.0?x=1", false},
      {"pkg", "1.0#frag", false},
      {"pkg", std::string("1.0\0x", 5), false},
      {"pkg", ".", false},
      {"pkg", "..", false},
      {"pkg", "v..", false},
      {"pkg", " ... ", false},
      {"pkg", "1..2", true},
  };
  for (const auto& c : cases) {
    lockfile::PackageLocks locks;
    locks[c.name].resolved_version = c.version;
    lib::Error err = checkSyncPins(locks);
    EXPECT_EQ(!err, c.ok) << c.name << " " << c.version << ": " << err.Message();
  }
  struct ArtCase {
    std::string platform, path, sha;
    bool ok;
  };
  // Each failing row spoils one field and keeps the other two valid, so the refusal can only come
  // from that field. Control characters would otherwise reach a terminal that prints these values.
  for (const ArtCase& c : {ArtCase{"ios", "ios/a.plist", "ab", true}, ArtCase{"io\x1b[2Js", "a", "ab", false},
                           ArtCase{"ios", "a\nb", "ab", false}, ArtCase{"ios", "a", "\x1b]0;x\x07", false}}) {
    lockfile::PackageLocks locks;
    locks["pkg"].resolved_version = "1.0.0";
    locks["pkg"].artifacts[c.platform].push_back({c.path, c.sha, {}});
    EXPECT_EQ(!checkSyncPins(locks), c.ok) << c.platform << " " << c.path << " " << c.sha;
  }
  lockfile::PackageLocks escape;
  escape["pkg"].resolved_version = "1.0\x1b[31m";
  EXPECT_TRUE(checkSyncPins(escape));
  // Space is trimmed again after the v is dropped, and a lone prefix leaves an empty version.
  EXPECT_EQ(normalizePinnedVersion(" v 1.2.3 "), "1.2.3");
  EXPECT_EQ(normalizePinnedVersion("V"), "");
}

TEST(SyncBeneath, LinksAreNeitherFollowedNorWrittenThrough) {
  lib::testing::TempDir tmp;
  fs::path root = tmp.path() / "project";
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep/file") << "x";

  // None of the three directories exists yet. The returned descriptor belongs to the caller, who
  // closes it.
  auto fd = mkdirBeneath(root.string(), "tessarin/vendor/pkg", 0755);
  ASSERT_TRUE(fd) << fd.error().Message();
  ::close(*fd);
  EXPECT_TRUE(fs::is_directory(root / "tessarin/vendor/pkg"));

  fs::create_directory_symlink(outside, root / "tessarin/vendor/linked");
  auto refused = mkdirBeneath(root.string(), "tessarin/vendor/linked/sub", 0755);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("symbolic link"), std::string::npos) << refused.error().Message();
  EXPECT_FALSE(fs::exists(outside / "sub"));
  // The dots are refused even though this path would resolve to project/x, inside the root.
  EXPECT_FALSE(mkdirBeneath(root.string(), "tessarin/../x", 0755));

  // Removing a tree that holds a link removes the link, not what it points to.
  fs::create_directory_symlink(outside / "keep", root / "tessarin/vendor/pkg/inner");
  int vfd = ::open((root / "tessarin/vendor").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(vfd, 0);
  EXPECT_FALSE(removeTreeAt(vfd, "pkg"));
  EXPECT_FALSE(removeTreeAt(vfd, "linked"));
  // Removing a name that does not exist counts as success.
  EXPECT_FALSE(removeTreeAt(vfd, "never-there"));
  ::close(vfd);
  EXPECT_FALSE(fs::exists(root / "tessarin/vendor/pkg"));
  // is_symlink looks at the link itself, so a link left dangling would still be noticed.
  EXPECT_FALSE(fs::is_symlink(root / "tessarin/vendor/linked"));
  EXPECT_TRUE(fs::exists(outside / "keep/file"));
}

}  // namespace
}  // namespace installcmd
