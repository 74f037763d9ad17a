/*
 * Runs the hosts file code against a temporary file in place of the system's. HostsTest swaps the
 * platform for one that names a file in a fresh directory, counts flushes and answers the mount
 * question from a flag. The tests of domain names, line forms and mountinfo text need no file and
 * work on strings. In the file tests the exact content, the inode number and the flush count show
 * together whether something was written and in which way.
 */
#include "local/hosts/hosts.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace fs = std::filesystem;

namespace {

// A file that cannot be opened also reads as "", so an empty result alone does not prove that the
// file exists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// call returns. An existing file is emptied and written again under the same inode.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Replacing by rename puts another inode under the path, while writing in place keeps it;
// comparing the number before and after an edit tells the two apart.
ino_t Inode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/hosts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/hosts";
    // The lambdas capture the fixture and read its fields at each call, so a test may change
    // mount_point_ after SetUp and the next edit sees it.
    platform_ = std::make_unique<hosts::ScopedPlatform>(hosts::Platform{
        .hosts_path = [this] { return path_; },
        .flush_dns = [this] { ++flushes_; },
        .is_mount_point = [this](const std::string&) { return mount_point_; },
    });
  }
  void TearDown() override {
    // The former platform returns first, while the fields that the lambdas read still exist.
    platform_.reset();
    fs::remove_all(dir_);
  }

  std::string dir_;
  std::string path_;
  // Flushes since the test began; gtest builds a new fixture for each test, so the count starts at
  // 0.
  int flushes_ = 0;
  // The answer for whatever path is asked about: false leads to a replacement by rename, true to
  // rewriting in place.
  bool mount_point_ = false;
  std::unique_ptr<hosts::ScopedPlatform> platform_;
};

TEST(HostsDomains, ValidateDomain) {
  const std::string label63(63, 'a');
  // 3 * 63 letters, 3 dots and 61 more letters make 253, the longest name allowed. With one more
  // "b" the last label has 62 characters and is still valid, so only the total length can fail.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string domain;
    std::string error;  // empty: valid
  };
  const std::string bad = ": must be a valid hostname (letters, digits, hyphens, dots)";
  const std::vector<Case> cases = {
      {"api.tessarin.local", ""},
      {"localhost", ""},
      {"a", ""},
      {"127.0.0.1", ""},
      {"x-1.Y-2", ""},
      {label63 + ".x", ""},
      {name253, ""},
      {name253 + "b", "invalid domain \"" + name253 + "b\": length must be 1-253"},
      {"", "invalid domain \"\": length must be 1-253"},
      {std::string(64, 'a') + ".x", "invalid domain \"" + std::string(64, 'a') + ".x\"" + bad},
      {"-api.tessarin.local", "invalid domain \"-api.tessarin.local\"" + bad},
      {"api-.tessarin.local", "invalid domain \"api-.tessarin.local\"" + bad},
      {"api.tessarin.local.", "invalid domain \"api.tessarin.local.\"" + bad},
      {".tessarin.local", "invalid domain \".tessarin.local\"" + bad},
      {"a..b", "invalid domain \"a..b\"" + bad},
      {"my_app.tessarin.local", "invalid domain \"my_app.tessarin.local\"" + bad},
      {"a b", "invalid domain \"a b\"" + bad},
      {"a\nb", "invalid domain \"a\\nb\"" + bad},
  };
  for (const Case& c : cases) {
    lib::Error e = hosts::ValidateDomain(c.domain);
    // Success has an empty message, so one comparison covers valid and invalid names.
    EXPECT_EQ(e.Message(), c.error) << c.domain;
  }
}

TEST(HostsDomains, ValidateDomainForCA) {
  const std::string outside = " is not within the local CA's permitted names (must end with .tessarin.local or be localhost)";
  struct Case {
    std::string domain;
    std::string error;
  };
  // The suffix begins with a dot, so the bare "tessarin.local" fails, as does a name that has the
  // suffix only in its middle. The last row ends in the right suffix but fails earlier, in
  // ValidateDomain, hence the other message.
  const std::vector<Case> cases = {
      {"localhost", ""},
      {"api.tessarin.local", ""},
      {"a.b.tessarin.local", ""},
      {"LOCALHOST", "domain \"LOCALHOST\"" + outside},
      {"tessarin.local", "domain \"tessarin.local\"" + outside},
      {"api.TESSARIN.LOCAL", "domain \"api.TESSARIN.LOCAL\"" + outside},
      {"api.tessarin.local.evil.com", "domain \"api.tessarin.local.evil.com\"" + outside},
      {"127.0.0.1", "domain \"127.0.0.1\"" + outside},
      {"bad_name.tessarin.local",
       "invalid domain \"bad_name.tessarin.local\": must be a valid hostname (letters, digits, hyphens, dots)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hosts::ValidateDomainForCA(c.domain).Message(), c.error) << c.domain;
  }
}

TEST(HostsLines, OnlyTheExactManagedFormIsOurs) {
  const std::string d = "api.tessarin.local";
  struct Case {
    const char* line;
    bool managed;
    bool for_domain;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1 api.tessarin.local # tessarin", true, true},
      {"127.0.0.1 api.tessarin.local # tessarin\r", true, true},
      {"127.0.0.1 other.tessarin.local # tessarin", true, false},
      {"127.0.0.1 API.tessarin.local # tessarin", true, false},
      // Lines that a person wrote, even when they mention the marker:
      {"127.0.0.1 api.tessarin.local other.test # tessarin", false, false},
      {"127.0.0.1 api.tessarin.local # tessarin dev box", false, false},
      {"127.0.0.1  api.tessarin.local # tessarin", false, false},
      {"127.0.0.1\tapi.tessarin.local # tessarin", false, false},
      {"10.0.0.5 api.tessarin.local # tessarin", false, false},
      {"api.tessarin.local 127.0.0.1 # tessarin", false, false},
      {"127.0.0.1 # tessarin", false, false},
      {"127.0.0.1 localhost # tessarinx", false, false},
      {"# 127.0.0.1 api.tessarin.local # tessarin", false, false},
      {"127.0.0.1 api.tessarin.local", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hosts::IsManagedLine(c.line), c.managed) << c.line;
    EXPECT_EQ(hosts::ManagedLineHasDomain(c.line, d), c.for_domain) << c.line;
  }
  EXPECT_EQ(hosts::ManagedLine(d), "127.0.0.1 api.tessarin.local # tessarin\n");
}

TEST_F(HostsTest, AddAndRemoveKeepEveryOtherLineAsItWas) {
  // Mixes CRLF, LF, an empty line, a comment that begins with the marker, and a last line without
  // an end, so that a change to any of them shows up in the comparisons.
  const std::string user =
      "127.0.0.1 localhost\r\n"
      "10.0.0.9 build # tessarin ci runner\n"
      "\n"
      "::1 ip6-localhost\r\n"
      "192.168.1.2 nas";  // no line end
  WriteText(path_, user);

  ASSERT_FALSE(hosts::AddEntry("api.tessarin.local"));
  // The LF before the new entry completes the user's last line. It counts as part of that line
  // from then on, which is why it is still there after the removals below.
  EXPECT_EQ(ReadText(path_), user + "\n127.0.0.1 api.tessarin.local # tessarin\n");
  EXPECT_EQ(flushes_, 1);
  EXPECT_TRUE(hosts::HasEntry("api.tessarin.local"));
  EXPECT_FALSE(hosts::HasEntry("API.tessarin.local"));
  // The line for build mentions the marker but has another address and further text, so it is not
  // managed.
  EXPECT_FALSE(hosts::HasEntry("build"));
  EXPECT_TRUE(hosts::HasAnyEntry());

  ASSERT_FALSE(hosts::AddEntry("b.tessarin.local"));
  EXPECT_EQ(flushes_, 2);

  ASSERT_FALSE(hosts::RemoveEntry("api.tessarin.local"));
  EXPECT_EQ(ReadText(path_), user + "\n127.0.0.1 b.tessarin.local # tessarin\n");
  EXPECT_EQ(flushes_, 3);

  ASSERT_FALSE(hosts::RemoveAllEntries());
  EXPECT_EQ(ReadText(path_), user + "\n") << "the user's marker comment stays; endings are each line's own";
  EXPECT_FALSE(hosts::HasAnyEntry());
  EXPECT_EQ(flushes_, 4);
}

TEST_F(HostsTest, AddingWhatIsThereWritesNothing) {
  // The entry ends in CRLF, unlike the lines that AddEntry writes, and must still be recognised as
  // present.
  const std::string text = "127.0.0.1 localhost\n127.0.0.1 api.tessarin.local # tessarin\r\n";
  WriteText(path_, text);
  ino_t before = Inode(path_);
  ASSERT_FALSE(hosts::AddEntry("api.tessarin.local"));
  EXPECT_EQ(ReadText(path_), text);
  EXPECT_EQ(Inode(path_), before);
  EXPECT_EQ(flushes_, 0);
}

TEST_F(HostsTest, AddPutsALineEndOnlyWhereMissing) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string line = "127.0.0.1 a.tessarin.local # tessarin\n";
  const std::vector<Case> cases = {
      {"x y", "x y\n" + line},
      {"x y\n", "x y\n" + line},
      {"x y\r\n", "x y\r\n" + line},
      {"", line},
  };
  for (const Case& c : cases) {
    // Each round overwrites the file; with the entry of the round before still in it, AddEntry
    // would return early.
    WriteText(path_, c.before);
    ASSERT_FALSE(hosts::AddEntry("a.tessarin.local"));
    EXPECT_EQ(ReadText(path_), c.after) << c.before;
  }
}

TEST_F(HostsTest, AddCreatesAMissingFile) {
  ASSERT_FALSE(hosts::AddEntry("a.tessarin.local"));
  EXPECT_EQ(ReadText(path_), "127.0.0.1 a.tessarin.local # tessarin\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mode is set with fchmod and not at creation, so this holds under any umask.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(flushes_, 1);
}

TEST_F(HostsTest, RemovingNothingWritesNothing) {
  const std::string text = "127.0.0.1 localhost\n127.0.0.1 a.tessarin.local # tessarin\n";
  WriteText(path_, text);
  ino_t before = Inode(path_);
  ASSERT_FALSE(hosts::RemoveEntry("b.tessarin.local"));
  EXPECT_EQ(Inode(path_), before);
  EXPECT_EQ(flushes_, 0);

  // Text after the marker makes the line the user's, so even the removal of every entry finds
  // nothing to do.
  WriteText(path_, "127.0.0.1 localhost # tessarin and friends\n");
  before = Inode(path_);
  ASSERT_FALSE(hosts::RemoveAllEntries());
  EXPECT_EQ(Inode(path_), before);
  EXPECT_EQ(flushes_, 0);
}

TEST_F(HostsTest, RemovingEveryLineLeavesAnEmptyFile) {
  // One entry ends in CRLF and the other in LF; both must go with their line ends, leaving no
  // stray byte.
  WriteText(path_, "127.0.0.1 a.tessarin.local # tessarin\r\n127.0.0.1 b.tessarin.local # tessarin\n");
  ASSERT_FALSE(hosts::RemoveAllEntries());
  EXPECT_EQ(ReadText(path_), "");
}

TEST_F(HostsTest, MissingFileCannotBeReadForRemoval) {
  // Unlike AddEntry, a removal reports a missing file as a failure, while the lookups simply
  // answer false.
  lib::Error e = hosts::RemoveAllEntries();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "read " + path_ + ": no such file or directory");
  EXPECT_FALSE(hosts::HasEntry("a.tessarin.local"));
  EXPECT_FALSE(hosts::HasAnyEntry());
  EXPECT_FALSE(hosts::CanElevateWithoutPrompting());
}

TEST_F(HostsTest, OverlongLineStopsTheScan) {
  const std::string managed = "127.0.0.1 a.tessarin.local # tessarin\n";
  // The limit counts the LF: kMaxLine characters and LF are one byte too many, while kMaxLine - 1
  // and LF make exactly 65536 bytes.
  const std::string long_line = std::string(hosts::kMaxLine, 'x') + "\n";
  const std::string fits = std::string(hosts::kMaxLine - 1, 'x') + "\n";

  WriteText(path_, fits + managed);
  EXPECT_TRUE(hosts::HasEntry("a.tessarin.local")) << "a line that just fits is read";

  // The entry stands behind the overlong line, where the scan does not get to it. The removal must
  // then fail as a whole and not write back a shortened file.
  WriteText(path_, long_line + managed);
  EXPECT_FALSE(hosts::HasEntry("a.tessarin.local"));
  lib::Error e = hosts::RemoveAllEntries();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "scan " + path_ + ": token too long");
  EXPECT_EQ(ReadText(path_), long_line + managed);
  EXPECT_EQ(flushes_, 0);

  // In this order the lookup stops at its match before it meets the overlong line.
  WriteText(path_, managed + long_line);
  EXPECT_TRUE(hosts::HasEntry("a.tessarin.local"));
}

TEST_F(HostsTest, ReplacementKeepsModeAndALinkStaysALink) {
  const std::string real = dir_ + "/real-hosts";
  WriteText(real, "127.0.0.1 localhost\n");
  // 0640 differs both from the 0600 of a fresh temporary file and from the 0644 of a new hosts
  // file, so only a copied mode passes the check below.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);

  ASSERT_FALSE(hosts::AddEntry("a.tessarin.local"));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadText(real), "127.0.0.1 localhost\n127.0.0.1 a.tessarin.local # tessarin\n");
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hosts", "real-hosts"})) << "no temporary file is left behind";
}

TEST_F(HostsTest, MountedFileIsRewrittenInPlaceAfterABackup) {
  const std::string before = "127.0.0.1 localhost\n";
  WriteText(path_, before);
  ino_t inode = Inode(path_);
  // The file itself is an ordinary one that could be renamed over; only this flag selects the
  // in-place way, and the unchanged inode proves that it was taken.
  mount_point_ = true;
  ASSERT_FALSE(hosts::AddEntry("a.tessarin.local"));
  EXPECT_EQ(Inode(path_), inode) << "a mounted file cannot be renamed over";
  EXPECT_EQ(ReadText(path_), before + "127.0.0.1 a.tessarin.local # tessarin\n");
  EXPECT_EQ(ReadText(path_ + ".tessarin.bak"), before);

  ASSERT_FALSE(hosts::RemoveEntry("a.tessarin.local"));
  EXPECT_EQ(Inode(path_), inode);
  EXPECT_EQ(ReadText(path_), before);
  // Each edit overwrites the backup, so it holds the content from just before the latest edit,
  // here with the entry.
  EXPECT_EQ(ReadText(path_ + ".tessarin.bak"), before + "127.0.0.1 a.tessarin.local # tessarin\n");
}

TEST_F(HostsTest, EditWithoutPrivilegesIsRefusedPlainly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  WriteText(path_, "127.0.0.1 localhost\n");
  // mkdtemp creates the directory with mode 0700. With 0755 the other user can reach and read the
  // file, but can neither write it nor create a temporary file beside it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Privileges are dropped in a child because a process that has given up root this way cannot
  // take it back, and the rest of the test run goes on in the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The group must change first, since after setuid the process no longer has the right to do
    // it. Exit status 2 makes a failed drop visible in the parent's status check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string report = hosts::CanElevateWithoutPrompting() ? "can|" : "cannot|";
    report += hosts::AddEntry("a.tessarin.local").Message();
    (void)!::write(fds[1], report.data(), report.size());
    // _exit ends the child without destructors or exit handlers, so the child does not go on into
    // TearDown and delete the directory that the parent still uses.
    _exit(0);
  }
  ::close(fds[1]);
  // The read loop ends only when no write end of the pipe is open, which is why the parent has
  // closed its own copy first.
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child can read the file but may not create one beside it; that refusal becomes the fixed
  // privilege text, to which AddEntry adds its prefix.
  EXPECT_EQ(report, "cannot|add hosts entry: insufficient privileges to modify the hosts file");
  EXPECT_EQ(ReadText(path_), "127.0.0.1 localhost\n");
}

TEST(HostsMounts, MountInfoLists) {
  // The last line has no line end and carries an escaped blank, so both the end of the text and
  // the decoding are tested.
  const std::string info =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
      "611 590 259:2 /var/lib/docker/containers/abc/hosts /etc/hosts rw,relatime - ext4 /dev/root rw\n"
      "612 590 0:5 / /mnt/my\\040disk rw - tmpfs tmpfs rw";
  EXPECT_TRUE(hosts::MountInfoHas(info, "/etc/hosts"));
  EXPECT_TRUE(hosts::MountInfoHas(info, "/mnt/my disk"));
  EXPECT_TRUE(hosts::MountInfoHas(info, "/"));
  EXPECT_FALSE(hosts::MountInfoHas(info, "/etc"));
  // This path stands in the root field, not in the mount point field; "/etc" above is merely the
  // beginning of a mount point, and the match must be exact.
  EXPECT_FALSE(hosts::MountInfoHas(info, "/var/lib/docker/containers/abc/hosts"));
  EXPECT_FALSE(hosts::MountInfoHas("", "/etc/hosts"));
}

}  // namespace
