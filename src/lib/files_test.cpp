/*
 * Exercises the file helpers against real files, links and pipes. The fixture gives each of its
 * tests a fresh directory, and the tests compare contents, modes and the full list of names in it,
 * so a leftover temporary file shows up as an extra name. Reads and pipe transfers that could
 * block run beside a second thread. Process-wide state, such as the creation mask and the write
 * call, is put back once the write under test is done.
 */
#include "lib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files_test_XXXXXX";
    // mkdtemp replaces the X's in place, which is why tmpl is a writable array and not a pointer
    // to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so this alone does not tell a missing
  // file from an empty one.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sorted because directory iteration has no defined order. Temporary files are listed like the
  // others.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Uses lstat, so a link gives its own mode rather than its target's. The mask drops the file
  // type bits and keeps the permission bits.
  mode_t Mode(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::lstat(Path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, ReadsOnlyRegularFilesAndNeverWaits) {
  Write("settings.yaml", "ui: {}\n");
  // One byte more than the limit of 100 passed to each read below.
  Write("big", std::string(101, 'x'));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "settings.yaml", dir_ / "link.yaml");
  struct Case {
    std::string path;
    std::string text;   // on success
    std::string error;  // empty for success
    bool missing = false;
    bool no_links = false;
  };
  const Case cases[] = {
      {Path("settings.yaml"), "ui: {}\n", ""},
      {Path("link.yaml"), "ui: {}\n", ""},
      // A store the program keeps for itself is read only where it lies.
      {Path("link.yaml"), "", "a symbolic link", false, true},
      {Path("settings.yaml"), "ui: {}\n", "", false, true},
      {Path("fifo"), "", "not a regular file", false, true},
      {Path("none.yaml"), "", "no such file or directory", true},
      {Path("dir"), "", "is a directory"},
      // Without a writer, a blocking open of a FIFO never returns.
      {Path("fifo"), "", "not a regular file"},
      {"/dev/null", "", "not a regular file"},
      {Path("big"), "", "file is larger than 100 bytes"},
  };
  for (const Case& c : cases) {
    // On its own thread, so that a read that hangs becomes a test failure after five seconds. The
    // future's destructor waits for the thread, which is why a stuck reader has to be released
    // before FAIL returns.
    auto read = std::async(std::launch::async, [&] { return lib::ReadRegularFile(c.path, 100, c.no_links); });
    if (read.wait_for(5s) != std::future_status::ready) {
      // Free the reader before failing, so that the test ends.
      int fd = ::open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << c.path << ": the read did not return";
    }
    lib::FileText f = read.get();
    EXPECT_EQ(f.error.Message(), c.error) << c.path;
    EXPECT_EQ(f.text, c.text) << c.path;
    // A refused link carries an error code but counts as opened, so it is not reported as missing;
    // only the absent path is.
    EXPECT_EQ(f.missing(), c.missing) << c.path;
  }
}

TEST_F(FilesTest, AtomicWriteReplacesTheFileAndLeavesNothingElse) {
  Write("export.json", "old");
  // The mask is pinned so the result does not depend on the environment: 0666 less 022 is 0644. It
  // belongs to the whole process, hence the restore right after the write.
  mode_t old_mask = ::umask(022);
  lib::Error err = lib::WriteFileAtomic(Path("export.json"), "new content", {.mode = 0666});
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read("export.json"), "new content");
  EXPECT_EQ(Mode("export.json"), 0644u) << "the mode less the creation mask";
  EXPECT_EQ(Names(), std::vector<std::string>{"export.json"});

  old_mask = ::umask(0);
  ASSERT_FALSE(lib::WriteFileAtomic(Path("key.pem"), "secret", {.mode = 0600, .exact_mode = true}));
  ::umask(old_mask);
  EXPECT_EQ(Mode("key.pem"), 0600u);
}

// A write that fails half way through the file, as on a full disk, must leave the copy
// stored before whole and no temporary file behind.
TEST_F(FilesTest, AFailedWriteKeepsTheEarlierCopy) {
  const std::string earlier(8192, 'a');
  Write("export.json", earlier);
  // Declared before the scoped call, whose lambda refers to it, and read again after the write has
  // failed.
  std::size_t written = 0;
  lib::ScopedFileWriteCall failing([&written](int fd, const void* data, std::size_t size) -> ssize_t {
    if (written >= 4096) {
      errno = ENOSPC;
      return -1;
    }
    // The first call is offered 10000 bytes and takes 4096. WriteFileAtomic then retries with the
    // remaining 5904 and gets ENOSPC, so both the short write and the failure are covered.
    const std::size_t n = std::min<std::size_t>(size, 4096 - written);
    written += n;
    return ::write(fd, data, n);
  });
  lib::Error err = lib::WriteFileAtomic(Path("export.json"), std::string(10000, 'b'));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(": no space left on device"), std::string::npos) << err.Message();
  EXPECT_EQ(written, 4096u) << "the write got half way";
  EXPECT_EQ(Read("export.json"), earlier);
  EXPECT_EQ(Names(), std::vector<std::string>{"export.json"});
}

TEST_F(FilesTest, LinksAndTakenNames) {
  Write("victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "out.json");
  lib::Error refused = lib::WriteFileAtomic(Path("out.json"), "x", {.refuse_link = true});
  EXPECT_EQ(refused.Message(), "open " + Path("out.json") + ": too many levels of symbolic links");
  // By default the rename replaces the link itself, so the name becomes a regular file and the old
  // target keeps its text.
  ASSERT_FALSE(lib::WriteFileAtomic(Path("out.json"), "replaced"));
  EXPECT_EQ(Read("victim"), "keep") << "never written through the link";
  EXPECT_FALSE(fs::is_symlink(dir_ / "out.json"));
  EXPECT_EQ(Read("out.json"), "replaced");

  // The name now belongs to a regular file. The error is a wrapped sentinel, so it is recognised
  // with Matches rather than by its text.
  lib::Error taken = lib::WriteFileAtomic(Path("out.json"), "other", {.replace = false});
  EXPECT_TRUE(taken.Matches(lib::ErrFileExists())) << taken.Message();
  EXPECT_EQ(Read("out.json"), "replaced");
  ASSERT_FALSE(lib::WriteFileAtomic(Path("fresh.json"), "first", {.replace = false}));
  EXPECT_EQ(Read("fresh.json"), "first");
  EXPECT_EQ(Names(), (std::vector<std::string>{"fresh.json", "out.json", "victim"}));

  // The temporary file cannot be created in an absent directory. Its name has random digits, so
  // only the end of the message is compared.
  lib::Error no_dir = lib::WriteFileAtomic(Path("missing/f.json"), "x");
  EXPECT_NE(no_dir.Message().find(": no such file or directory"), std::string::npos) << no_dir.Message();
}

TEST_F(FilesTest, WritingThroughALinkKeepsTheLink) {
  // A settings file kept in a dotfiles folder, linked from where the program looks.
  fs::create_directories(dir_ / "dotfiles");
  Write("dotfiles/settings.json", "old");
  ASSERT_EQ(::chmod(Path("dotfiles/settings.json").c_str(), 0640), 0);
  fs::create_directories(dir_ / "home");
  // A relative link is resolved from the directory that holds it, so this leads from home back up
  // into dotfiles.
  fs::create_symlink("../dotfiles/settings.json", dir_ / "home/settings.json");
  // The mode comes from the options, not from the file being replaced, so keeping 0640 means
  // passing it.
  ASSERT_FALSE(lib::WriteFileAtomic(Path("home/settings.json"), "new", {.mode = 0640, .exact_mode = true, .through_link = true}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "home/settings.json"));
  EXPECT_EQ(Read("dotfiles/settings.json"), "new");
  EXPECT_EQ(Mode("dotfiles/settings.json"), 0640u);
  // The temporary file lived beside the target, and nothing is left of it.
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(dir_ / "dotfiles")) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"settings.json"});
  // A plain file is written as ever.
  ASSERT_FALSE(lib::WriteFileAtomic(Path("plain.json"), "p", {.through_link = true}));
  EXPECT_EQ(Read("plain.json"), "p");

  struct Case {
    std::string link_to, want;
  } refused[] = {
      {"nowhere.json", " is a symbolic link to nowhere.json, which does not exist"},
      {"dotfiles", " is a symbolic link to dotfiles, which is not a regular file"},
  };
  for (const Case& c : refused) {
    // Removes only the link, never what it leads to, and does nothing on the first pass when the
    // name is not there yet.
    fs::remove(dir_ / "bad.json");
    fs::create_symlink(c.link_to, dir_ / "bad.json");
    lib::Error e = lib::WriteFileAtomic(Path("bad.json"), "x", {.through_link = true});
    EXPECT_EQ(e.Message(), Path("bad.json") + c.want);
    EXPECT_TRUE(fs::is_symlink(dir_ / "bad.json")) << c.link_to;
  }
  // A dangling link is refused rather than having its target created.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.json"));
  // Refusing links still wins.
  EXPECT_TRUE(lib::WriteFileAtomic(Path("home/settings.json"), "x", {.refuse_link = true, .through_link = true}));
  EXPECT_EQ(Read("dotfiles/settings.json"), "new");
}

// The result is the smaller of the input size and limit + 1, so 11 bytes against a limit of 10
// tells the caller the input was too long. The limit of 70000 is above the 64 KiB buffer and needs
// more than one read.
TEST(ReadBounded, StopsOneBytePastTheLimit) {
  struct Case {
    std::size_t size, limit, want;
  } cases[] = {{0, 10, 0}, {10, 10, 10}, {11, 10, 11}, {200000, 10, 11}, {200000, 70000, 70001}, {5, 0, 1}};
  // The reader stops early and closes its end; the writer then gets EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string data(c.size, 'x');
    // A writer on its own thread: the data is larger than a pipe holds.
    auto writer = std::async(std::launch::async, [&] {
      std::size_t at = 0;
      while (at < data.size()) {
        ssize_t n = ::write(fds[1], data.data() + at, data.size() - at);
        // Ends the loop when the reader has closed its end early, as in the cases far beyond the
        // limit.
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    std::string got = lib::ReadBounded(fds[0], c.limit);
    ::close(fds[0]);
    // Comes after the read end is closed: a writer blocked on a full pipe would otherwise never
    // finish, and this would wait for ever.
    writer.get();
    EXPECT_EQ(got.size(), c.want) << c.size << " bytes, limit " << c.limit;
  }
}

}  // namespace
