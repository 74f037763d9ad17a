/*
 * Runs the secretfile functions on real files in a temporary directory and reads modes and
 * contents back from disk. A lib::Error is true when something failed, so EXPECT_FALSE around
 * Restrict, TightenDir or a write means success; a lib::Result is the other way round and is true
 * when it holds a value. Several tests clear the umask around the call, so that the modes they see
 * come from the code and not from the environment. Checks with a file of another user need root.
 */
#include "secretfile/secretfile.h"
#include "lib/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Each test gets its own directory, as the test framework builds a new fixture object and runs
// SetUp and TearDown for every one.
class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/secretfile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void WriteText(const std::string& path, const std::string& text) {
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // caller goes on. An existing file is emptied first but keeps its mode.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses lstat, so a link reports itself and not its target; the mask keeps the set-id and sticky
  // bits beside the permission bits.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Restrict sets exactly 0600, so it may add as well as remove: 0400 gains the write bit and 0755
// loses its execute bits.
TEST_F(SecretFileTest, RestrictLeavesOnlyOwnerBits) {
  for (mode_t start : {0644, 0666, 0400, 0755}) {
    std::string p = Path("secret");
    WriteText(p, "x");
    ASSERT_EQ(::chmod(p.c_str(), start), 0);
    EXPECT_FALSE(secretfile::Restrict(p)) << std::oct << start;
    EXPECT_EQ(Mode(p), 0600u) << std::oct << start;
  }
}

TEST_F(SecretFileTest, RestrictOfEmptyPathSucceeds) { EXPECT_FALSE(secretfile::Restrict("")); }

TEST_F(SecretFileTest, RestrictRefusesWhatItCannotMakePrivate) {
  std::string target = Path("target");
  WriteText(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::string link = Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // The open refuses to follow the link, so the chmod is not reached and the target keeps 0644.
  lib::Error e = secretfile::Restrict(link);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("set acl on " + link + ": ", 0), 0u) << e.Message();
  EXPECT_EQ(Mode(target), 0644u) << "the link's target must stay as it was";

  lib::Error missing = secretfile::Restrict(Path("missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "set acl on " + Path("missing") + ": no such file or directory");
  // The path is wrapped around the system error, and As still finds that error inside, so callers
  // can test the errno instead of the text.
  ASSERT_NE(missing.As<secretfile::SysError>(), nullptr);
  EXPECT_EQ(missing.As<secretfile::SysError>()->code(), ENOENT);
}

// Root could change the mode of this file anyway, so the unchanged 0644 shows that ownership is
// checked before the chmod.
TEST_F(SecretFileTest, RestrictRefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string p = Path("theirs");
  WriteText(p, "x");
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
  lib::Error e = secretfile::Restrict(p);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("owned by uid 4242"), std::string::npos) << e.Message();
  EXPECT_EQ(Mode(p), 0644u);
}

TEST_F(SecretFileTest, TightenDirTakesGroupAndOthersAwayOnce) {
  const std::string d = Path("state");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  std::string logged;
  // The sink writes into the local string, so the earlier sink must be put back before this test
  // ends.
  lib::LogSink old = lib::SetLogSink([&](std::string_view t) { logged += t; });
  struct Case {
    mode_t before, after;
    // Group and other bits go while the sticky bit stays: 01777 & 07700 is 01000, and with 0700
    // that makes 01700. 0500 has no group or other bits, so it is left alone and does not gain the
    // write bit.
    bool warned;
  } cases[] = {{0777, 0700, true}, {0750, 0700, true}, {01777, 01700, true}, {0700, 0700, false}, {0500, 0500, false}};
  for (const Case& c : cases) {
    logged.clear();
    ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
    EXPECT_FALSE(secretfile::TightenDir(d));
    EXPECT_EQ(Mode(d), c.after) << std::oct << c.before;
    EXPECT_EQ(logged.find(d + " was open to group or others") != std::string::npos, c.warned) << logged;
  }
  // A link is not followed, and nothing there is nothing to do.
  const std::string open_dir = Path("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // A separate chmod, because the umask may take bits away from the mode given to mkdir.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(open_dir.c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(secretfile::TightenDir(Path("link")));
  EXPECT_EQ(Mode(open_dir), 0777u);
  EXPECT_FALSE(secretfile::TightenDir(Path("missing")));
  EXPECT_FALSE(secretfile::TightenDir(""));
  lib::SetLogSink(old);
  // The last case left the directory without its write bit.
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
}

TEST_F(SecretFileTest, MkdirAllPrivateCreatesMissingDirectoriesOnly) {
  std::string existing = Path("home");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // With the umask at zero, a mode wider than 0700 passed to mkdir would show up in the checks
  // below.
  mode_t old = ::umask(0);
  auto created = secretfile::MkdirAllPrivate(existing + "/.tessarin/certs");
  ::umask(old);
  ASSERT_TRUE(created) << created.error().Message();
  // Outermost first, and without the parents that were there before.
  EXPECT_EQ(*created, (std::vector<std::string>{existing + "/.tessarin", existing + "/.tessarin/certs"}));
  EXPECT_EQ(Mode(existing), 0755u);
  EXPECT_EQ(Mode(existing + "/.tessarin"), 0700u);
  EXPECT_EQ(Mode(existing + "/.tessarin/certs"), 0700u);

  // A directory that already exists is a success with an empty list, not an error.
  auto again = secretfile::MkdirAllPrivate(existing + "/.tessarin/certs");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// mkdir on the file itself fails with "file exists"; since it is no directory, the reason is
// turned into "not a directory". Both calls stop at the same path, whether the file is a parent or
// the last part.
TEST_F(SecretFileTest, MkdirAllPrivateFailsOnAFileInTheWay) {
  WriteText(Path("file"), "x");
  auto r = secretfile::MkdirAllPrivate(Path("file") + "/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + Path("file") + ": not a directory");
  auto same = secretfile::MkdirAllPrivate(Path("file"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "mkdir " + Path("file") + ": not a directory");
}

// The new file takes the place of the link, so the link's old target keeps its text.
TEST_F(SecretFileTest, WritePrivateReplacesLinksAndOldFiles) {
  std::string target = Path("elsewhere");
  WriteText(target, "keep me");
  std::string p = Path("key.pem");
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);

  mode_t old = ::umask(0);
  lib::Error e = secretfile::WritePrivate(p, "new secret");
  ::umask(old);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadText(target), "keep me");
  EXPECT_EQ(ReadText(p), "new secret");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_FALSE(fs::is_symlink(p));

  // Seven characters over the earlier ten: no tail of the old text may remain.
  ASSERT_FALSE(secretfile::WritePrivate(p, "shorter"));
  EXPECT_EQ(ReadText(p), "shorter");
}

TEST_F(SecretFileTest, WritePrivateReportsThePath) {
  lib::Error e = secretfile::WritePrivate(Path("no/such/dir/f"), "x");
  ASSERT_TRUE(e);
  // The message names the path the caller gave and not the temporary file, whose name is stripped
  // together with the inner wrapping.
  EXPECT_EQ(e.Message(), "write " + Path("no/such/dir/f") + ": no such file or directory");
}

TEST_F(SecretFileTest, WriteAtomicPrivateReplacesWholeAndLeavesNoTemporaryFile) {
  std::string target = Path("elsewhere");
  WriteText(target, "keep me");
  std::string p = Path("credentials.enc");
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);

  mode_t old = ::umask(0);
  lib::Error e = secretfile::WriteAtomicPrivate(p, "sealed");
  ::umask(old);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadText(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(ReadText(p), "sealed");
  EXPECT_EQ(Mode(p), 0600u);
  ASSERT_FALSE(secretfile::WriteAtomicPrivate(p, "x"));
  EXPECT_EQ(ReadText(p), "x");
  // A temporary file left behind would show up as an extra entry.
  int entries = 0;
  for (const auto& ent : fs::directory_iterator(dir_)) {
    (void)ent;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // the link's old target and the file

  lib::Error missing = secretfile::WriteAtomicPrivate(Path("no/such/f"), "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "write " + Path("no/such/f") + ": no such file or directory");
}

// Losing is an answer and not a failure: the second call holds the value false, and the first
// creator's data stays. Callers must therefore look at the value as well as at has_value().
TEST_F(SecretFileTest, CreateExclusivePrivateLetsOnlyTheFirstCreatorWin) {
  std::string p = Path(".keyseed");
  auto first = secretfile::CreateExclusivePrivate(p, "winner");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(*first);
  auto second = secretfile::CreateExclusivePrivate(p, "loser");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadText(p), "winner");
  EXPECT_EQ(Mode(p), 0600u);
  int entries = 0;
  for (const auto& ent : fs::directory_iterator(dir_)) {
    (void)ent;
    ++entries;
  }
  // Just the seed file: neither the winner's nor the loser's temporary file is left.
  EXPECT_EQ(entries, 1);
}

}  // namespace

namespace {

TEST_F(SecretFileTest, ReadPrivateReadsAndTightensTheOwnersFile) {
  std::string p = Path("creds");
  // 0400 has to come last: ReadPrivate leaves it as it is, and without root the next round could
  // not write to the file again.
  for (mode_t start : {0600, 0644, 0660, 0604, 0400}) {
    WriteText(p, "sealed bytes");
    ASSERT_EQ(::chmod(p.c_str(), start), 0);
    auto got = secretfile::ReadPrivate(p, 1024);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "sealed bytes");
    // Group and other bits go; an owner-only file keeps its mode.
    EXPECT_EQ(Mode(p), (start & 077) ? 0600u : start) << std::oct << start;
  }
}

// Whatever stands at the path, the read ends at once with a reason: a FIFO would
// otherwise wait for a writer that never comes.
TEST_F(SecretFileTest, ReadPrivateRefusesWhatIsNotTheOwnersRegularFile) {
  std::string fifo = Path("fifo"), dir = Path("dir"), link = Path("link"), big = Path("big"), none = Path("none");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir);
  WriteText(big, std::string(2000, 'x'));
  ::chmod(big.c_str(), 0600);
  fs::create_symlink(big, link);
  struct Case {
    std::string path, want;
  };
  // Each case stops at a different point. The link and the missing name fail in the open; the
  // FIFO, the device and the directory open but are not regular files; the big file is refused by
  // its size, 2000 against 1024. /dev/null gives the same reason whoever runs the test, because
  // the type is checked before the owner.
  for (const Case& c : {Case{fifo, "not a regular file"}, Case{"/dev/null", "not a regular file"},
                        Case{dir, "not a regular file"}, Case{link, "too many levels of symbolic links"},
                        Case{big, "file is larger than 1024 bytes"}, Case{none, "no such file or directory"}}) {
    auto got = secretfile::ReadPrivate(c.path, 1024);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want) << c.path;
  }
  if (::geteuid() == 0) {  // only root can give a file away
    std::string theirs = Path("theirs");
    WriteText(theirs, "x");
    // A group of -1 leaves the group as it is, so just the owner changes.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    auto got = secretfile::ReadPrivate(theirs, 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "owned by uid 65534, not by the current user (uid 0)");
  }
  // A missing file can be told from other failures by its errno, without comparing message texts.
  auto missing = secretfile::ReadPrivate(none, 1024);
  const auto* sys = missing.error().As<secretfile::SysError>();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code(), ENOENT);
}

}  // namespace
