/*
 * Exercises the unpacking of gzip tars into a package directory, the staged variant that moves
 * finished files in, the file lists taken from cached archives, and the pruning of files a new pin
 * drops. Tests describe tar members as plain values, which TarBytes turns into raw tar blocks and
 * WriteTarGz pipes through gzip. The code under test then works on real files in a scratch
 * directory, and FilesUnder compares what is left on disk. Archives mostly lie inside the
 * destination itself, so they appear in the expected listings. Steps within a test often build on
 * the tree the previous step left, so their order matters. The gzip and sha256sum programs must be
 * on the PATH.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "commands/install/install.h"
#include "commands/install/sync.h"
#include "lib/queue.h"

namespace installcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Scratch directory that lives as long as the object. Tests declare it first, so it is destroyed
// after the locals that refer to it.
struct ArchiveTmp {
  fs::path path;
  ArchiveTmp() {
    char tmpl[] = "/tmp/tessarin-archive-XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place, so tmpl has to be a writable array.
    // canonical resolves links in the path, so that it can be compared with paths the code under
    // test reports.
    path = fs::canonical(::mkdtemp(tmpl));
  }
  ~ArchiveTmp() {
    // Cleanup passes an error_code so that a failure here cannot throw out of the destructor.
    // Owner rights are added to the top directory only, not to what is below it.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ArchiveRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One tar member, written as a ustar header by hand so that hostile names, types and
// modes that no archiver would produce can be made.
struct Member {
  std::string name;
  // The ustar type flag: '0' file, '1' hard link, '2' symbolic link, '3' character device, '5'
  // directory, '6' fifo, 'x' pax header for the entry that follows.
  char type = '0';
  std::string data{};
  unsigned mode = 0644;
  // Target of a link entry. TarBytes copies at most 100 bytes of it, the width of the header
  // field.
  std::string link{};
};

// Lays out one 512-byte header per member, followed by its data padded to a full block. The header
// starts zeroed, so text fields shorter than their width are already terminated. Names are written
// as given, without any check.
std::string TarBytes(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    char h[512] = {};
    std::string name = m.name, prefix;
    if (name.size() > 100) {  // ustar splits long names at a slash
      // Searching back from index 154 keeps the prefix within its 155-byte field. A long name
      // therefore needs a slash at or before that index, with no more than 100 bytes after it.
      auto cut = name.rfind('/', 154);
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", m.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Only these two types carry data here. For the others the size field is 0 and data is
    // ignored, as a reader would otherwise take the next header for content.
    bool has_data = m.type == '0' || m.type == 'x';
    // Eleven octal digits and a terminator fill the 12-byte field: 600 bytes of data become
    // 00000001130.
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(has_data ? m.data.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 0);
    // The checksum is defined over the header with its own field read as eight spaces, so this has
    // to come before the sum, and all other fields must be final by then.
    std::memset(h + 148, ' ', 8);
    h[156] = m.type;
    std::memcpy(h + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
    // Six bytes take in the terminating zero, which belongs to the magic. The version after it is
    // two digits without a terminator.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    unsigned sum = 0;
    // Summed as unsigned char, so that bytes above 127 in a name add to the sum and do not
    // subtract.
    for (unsigned char c : h) sum += c;
    // Writes six digits and a zero. The eighth byte keeps the space set above, which gives the
    // usual form of this field.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (has_data) {
      out += m.data;
      // Pads to the next block: 600 bytes leave 88 over, so 424 zeros follow. The outer modulo
      // makes this 0, not 512, when the data already ends on a block.
      out.append((512 - m.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar.
  out.append(1024, '\0');
  return out;
}

// Writes members as a gzip tar at path.
void WriteTarGz(const fs::path& path, const std::vector<Member>& members) {
  std::string tar = TarBytes(members);
  // The redirect truncates, so a second call with the same path replaces the archive. The path
  // stands in single quotes and must not contain one. -n keeps the name and time out of the gzip
  // header.
  std::string cmd = "gzip -n -c > '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(std::fwrite(tar.data(), 1, tar.size(), p), tar.size());
  // pclose waits for gzip to end, so the file is complete before a test opens it.
  ASSERT_EQ(::pclose(p), 0);
}

// Lists directories as well as files, so a leftover empty directory is noticed too. Sorting is
// needed because directory iteration has no fixed order.
std::vector<std::string> FilesUnder(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveNames, UnsafeNames) {
  struct Case {
    std::string name;
    bool unsafe;
  };
  // What counts is where a name leads, not whether it contains dots: "a/../b" stays inside while
  // "lib/../../x" climbs out. "..cache" is an ordinary component, and "1:x" has no drive letter.
  // Names that lead to the directory itself, such as "." or "./", count as unsafe here.
  for (const Case& c : {Case{"lib/../../x", true}, Case{"/etc/x", true}, Case{"C:x", true}, Case{"c:/x", true},
                        Case{"a\\b", true}, Case{"  ", true}, Case{"", true}, Case{"..", true}, Case{".", true},
                        Case{"./", true}, Case{"lib/x", false}, Case{"./lib/x", false}, Case{"a/../b", false},
                        Case{"..cache/x", false}, Case{"1:x", false}}) {
    EXPECT_EQ(unsafeArchivePath(c.name), c.unsafe) << c.name;
  }
  EXPECT_TRUE(isTarball("A.TGZ"));
  EXPECT_TRUE(isTarball("x/y.tar.gz"));
  EXPECT_FALSE(isTarball("y.tar"));
  EXPECT_FALSE(isTarball("sdk.zip"));  // a zip is stored as downloaded
}

TEST(ArchiveExtract, WritesFilesAndPassesOverEverythingElse) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest);
  fs::path arc = dest / "bundle.tar.gz";
  WriteTarGz(arc, {{"./lib/x", '0', "x-data"},
                   {"empty-dir", '5', "", 0},
                   {"locked", '0', "secret", 0},
                   {"link", '2', "", 0777, "/etc/passwd"},
                   // A hard link never becomes a file, whatever type it reports.
                   {"hard", '1', "", 0644, "lib/x"},
                   {"fifo", '6'},
                   {"dev", '3'},
                   {"run.sh", '0', "#!/bin/sh\n", 04755}});
  auto names = extractArchive(arc.string(), dest.string());
  ASSERT_TRUE(names) << names.error().Message();
  // Only regular files are reported, and the leading "./" of the first entry is gone. Directories,
  // links and devices do not appear.
  EXPECT_THAT(*names, ElementsAre("lib/x", "locked", "run.sh"));
  EXPECT_EQ(ArchiveRead(dest / "lib/x"), "x-data");
  EXPECT_THAT(FilesUnder(dest), ElementsAre("bundle.tar.gz", "empty-dir", "lib", "lib/x", "locked", "run.sh"));
  struct stat st {};
  // Both entries carry mode 0 in their headers. The file still ends up as 0644 and the directory
  // as 0755, so an archive cannot leave behind entries that their owner is unable to read or
  // enter.
  ASSERT_EQ(::stat((dest / "locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dest / "empty-dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dest / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);  // no set-id bits from an archive

  // Listing without unpacking has to give the same names as the unpack, since lock data can be
  // filled in from either.
  auto listed = archiveFileNames(arc.string());
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("lib/x", "locked", "run.sh"));
}

TEST(ArchiveExtract, RefusalsLeaveNothingBehind) {
  struct Case {
    std::vector<Member> members;
    std::string message;
  };
  // The good entry comes first, so there is already something to undo when the bad one is met.
  // "..cache/x" passes unsafeArchivePath, as ArchiveNames shows, and is refused with a different
  // message about the destination.
  std::vector<Case> cases = {
      {{{"ok/a", '0', "a"}, {"lib/../../x", '0', "x"}}, "refusing unsafe path in archive: \"lib/../../x\""},
      {{{"ok/a", '0', "a"}, {"/etc/x", '0', "x"}}, "refusing unsafe path in archive: \"/etc/x\""},
      {{{"ok/a", '0', "a"}, {"C:x", '0', "x"}}, "refusing unsafe path in archive: \"C:x\""},
      {{{"ok/a", '0', "a"}, {"..cache/x", '0', "x"}}, "path \"..cache/x\" escapes destination"},
  };
  for (const Case& c : cases) {
    ArchiveTmp tmp;
    fs::path dest = tmp.path / "pkg";
    fs::create_directories(dest);
    { std::ofstream(dest / "mine") << "untracked"; }
    fs::path arc = dest / "a.tgz";
    WriteTarGz(arc, c.members);
    auto r = extractArchive(arc.string(), dest.string());
    ASSERT_FALSE(r) << c.message;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message));
    // The archive and what was there before stay; what the failed run wrote goes.
    EXPECT_THAT(FilesUnder(dest), ElementsAre("a.tgz", "mine")) << c.message;
    // From tmp/pkg, "lib/../../x" would land at tmp/x, outside the listing made above.
    EXPECT_FALSE(fs::exists(tmp.path / "x"));
  }
}

TEST(ArchiveExtract, LinksInTheVendorTreeAreNotFollowed) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::path outside = tmp.path / "outside";
  fs::create_directories(dest);
  fs::create_directories(outside);
  { std::ofstream(outside / "f") << "keep"; }
  // A directory and a file of the tree replaced by links leading out.
  fs::create_directory_symlink(outside, dest / "sub");
  fs::create_symlink(outside / "f", dest / "top");
  fs::path arc = dest / "a.tar.gz";
  // "sub/f" would pass through a linked directory, and "top" is itself a link. Both lead to
  // outside/f, so its content tells whether either was followed.
  for (const char* name : {"sub/f", "top"}) {
    WriteTarGz(arc, {{name, '0', "evil"}});
    auto r = extractArchive(arc.string(), dest.string());
    EXPECT_FALSE(r) << name;
    EXPECT_EQ(ArchiveRead(outside / "f"), "keep") << name;
  }
  EXPECT_TRUE(fs::is_symlink(dest / "sub"));

  // A hard link planted in the tree is replaced, never written through; so is a
  // read-only file of an earlier unpack.
  fs::create_hard_link(outside / "f", dest / "hard");
  { std::ofstream(dest / "ro") << "old"; }
  // Replacing a file needs write access to its directory, not to the file, so an unpack that
  // opened "ro" for writing in place would fail here for an ordinary user.
  fs::permissions(dest / "ro", fs::perms::owner_read);
  WriteTarGz(arc, {{"hard", '0', "new"}, {"ro", '0', "new"}});
  auto r = extractArchive(arc.string(), dest.string());
  ASSERT_TRUE(r) << r.error().Message();
  // "hard" and outside/f were the same file on disk until the unpack, so writing into "hard" would
  // have changed this content.
  EXPECT_EQ(ArchiveRead(outside / "f"), "keep");
  EXPECT_EQ(ArchiveRead(dest / "hard"), "new");
  EXPECT_EQ(ArchiveRead(dest / "ro"), "new");
}

TEST(ArchiveExtract, FileCountLimit) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest);
  std::vector<Member> members;
  // One entry over the limit, spread over few directories: the last, i = 100000, is d100/f100000,
  // so there are 101 directories and it is the file count that trips.
  for (int i = 0; i < 100001; ++i) members.push_back({"d" + std::to_string(i / 1000) + "/f" + std::to_string(i), '0'});
  fs::path arc = dest / "many.tgz";
  WriteTarGz(arc, members);
  auto r = extractArchive(arc.string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "archive contains too many files (>100000); refusing to extract");
  EXPECT_THAT(FilesUnder(dest), ElementsAre("many.tgz"));

  // Dropping the last entry leaves exactly 100000 files. The limit itself is still allowed.
  members.pop_back();
  WriteTarGz(arc, members);
  r = extractArchive(arc.string(), dest.string());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 100000u);
}

TEST(ArchiveExtract, SizeBudgetCountsBytesWritten) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest);
  fs::path arc = dest / "sized.tgz";
  // Only file content counts towards the budget: 600 + 400 = 1000, although the tar with its
  // headers, padding and end blocks has 3584 bytes.
  WriteTarGz(arc, {{"a", '0', std::string(600, 'a')}, {"b", '0', std::string(400, 'b')}});
  // Exactly the budget extracts; one byte less refuses while the second file is written.
  auto r = extractArchive(arc.string(), dest.string(), ArchiveLimits{.files = 10, .bytes = 1000});
  ASSERT_TRUE(r) << r.error().Message();
  // The files of the first run have to go, or the last listing could not tell them from leftovers
  // of the refused run.
  fs::remove(dest / "a");
  fs::remove(dest / "b");
  r = extractArchive(arc.string(), dest.string(), ArchiveLimits{.files = 10, .bytes = 999});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "archive exceeds max uncompressed size (999 bytes); refusing to extract");
  EXPECT_THAT(FilesUnder(dest), ElementsAre("sized.tgz"));
}

TEST(ArchiveExtract, StopRequestEndsTheUnpack) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest);
  fs::path arc = dest / "a.tgz";
  WriteTarGz(arc, {{"d/a", '0', "1"}});
  std::stop_source src;
  // Stopped before the call, so the result does not depend on timing. The error has to match
  // lib::Cancelled(), which lets a caller tell a stop from a broken archive.
  src.request_stop();
  auto r = extractArchive(arc.string(), dest.string(), {}, src.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Matches(lib::Cancelled()));
  EXPECT_THAT(FilesUnder(dest), ElementsAre("a.tgz"));
}

TEST(ArchiveExtract, OnlyGzipTarsAreRead) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest);
  // A tar without compression under a .tgz name is not an archive of ours.
  fs::path arc = dest / "plain.tgz";
  { std::ofstream(arc, std::ios::binary) << TarBytes({{"a", '0', "1"}}); }
  auto r = extractArchive(arc.string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gzip open: not in gzip format");
  EXPECT_THAT(FilesUnder(dest), ElementsAre("plain.tgz"));
  auto listed = archiveFileNames(arc.string());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "gzip open: not in gzip format");
}

TEST(ArchiveExtract, TheDestinationsOwnEntryIsPassedOver) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest);
  fs::path arc = dest / "dot.tgz";
  // What "tar -czf a.tgz -C dir ." writes: "./" first, every name under it.
  WriteTarGz(arc, {{"./", '5'}, {"./a", '0', "A"}, {"./sub/", '5'}, {"./sub/c", '0', "C"}, {"sub/..", '5'}});
  auto r = extractArchive(arc.string(), dest.string());
  ASSERT_TRUE(r) << r.error().Message();
  // "sub/.." resolves to the destination and is skipped just like "./". Directory entries are not
  // among the returned names.
  EXPECT_THAT(*r, ElementsAre("a", "sub/c"));
  EXPECT_EQ(ArchiveRead(dest / "sub/c"), "C");
  // Only a directory entry may name it; anything else there, or above it, is refused.
  for (const Member& m : {Member{".", '0', "x"}, Member{"../", '5'}, Member{"./..", '5'}}) {
    WriteTarGz(arc, {m});
    auto bad = extractArchive(arc.string(), dest.string());
    ASSERT_FALSE(bad) << m.name;
    EXPECT_THAT(bad.error().Message(), HasSubstr("refusing unsafe path in archive")) << m.name;
  }
}

// A pax header carrying a name longer than a ustar header holds.
Member PaxName(const std::string& name) {
  // A pax record reads "length key=value" and ends in a newline. The leading space separates the
  // length that is put in front below.
  std::string rec = " path=" + name + "\n";
  // The length counts its own digits, so it is raised until it agrees. For the name "abc", rec has
  // 10 bytes: 11 fails because 2 + 10 is 12, then 12 fits, giving "12 path=abc".
  std::size_t len = rec.size() + 1;
  while (std::to_string(len).size() + rec.size() != len) ++len;
  // The record renames the entry right after it, so callers must follow this member with the file
  // it is meant for, whose own name is then not used.
  return Member{"PaxHeader", 'x', std::to_string(len) + rec};
}

TEST(ArchiveExtract, DirectoriesCountAndAFailureRemovesThemAtAnyDepth) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest / "old");
  { std::ofstream(dest / "old/keep") << "mine"; }
  fs::path arc = dest / "dirs.tgz";

  // Directory entries and the parents files need are counted alike; entries naming a
  // directory that is already there still count.
  struct Case {
    std::vector<Member> members;
    std::size_t dirs;
    bool ok;
  };
  // a, b and c make 3, which a limit of 3 allows and 2 does not. "a/b/c/x" needs three parents.
  // "old/" named three times counts as 3 although nothing is created.
  const std::vector<Case> cases = {
      {{{"a/", '5'}, {"b/", '5'}, {"c/x", '0', "x"}}, 3, true},
      {{{"a/", '5'}, {"b/", '5'}, {"c/x", '0', "x"}}, 2, false},
      {{{"a/b/c/x", '0', "x"}}, 2, false},
      {{{"old/", '5'}, {"old/", '5'}, {"old/", '5'}}, 2, false},
  };
  for (const Case& c : cases) {
    WriteTarGz(arc, c.members);
    // Files and bytes are limited well above what the cases hold, so only the directory limit can
    // be the cause of a refusal.
    auto r = extractArchive(arc.string(), dest.string(), ArchiveLimits{.files = 10, .dirs = c.dirs, .bytes = 100});
    EXPECT_EQ(bool(r), c.ok) << c.dirs;
    if (!r) {
      EXPECT_EQ(r.error().Message(), fmt::format("archive contains too many directories (>{}); refusing to extract", c.dirs));
    } else {
      // An accepted case leaves its output, which is cleared so that one listing check fits both
      // outcomes.
      fs::remove_all(dest / "a");
      fs::remove_all(dest / "b");
      fs::remove_all(dest / "c");
    }
    // "old" survives even where the refused archive named it: undoing a run removes the
    // directories that run made, not those it found.
    EXPECT_THAT(FilesUnder(dest), ElementsAre("dirs.tgz", "old", "old/keep")) << c.dirs;
  }

  // A chain deeper than any path the system takes whole, then a refused entry: every
  // directory made goes again, and so do files written into directories that were there.
  std::string deep;
  // 2000 levels of "d/" and the final "f" give a name of 4001 bytes. It is accepted, unlike the
  // 5000-byte name further down.
  for (int i = 0; i < 2000; ++i) deep += "d/";
  WriteTarGz(arc, {PaxName(deep + "f"), {"placeholder", '0', "deep"}});
  auto r = extractArchive(arc.string(), dest.string());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(*r, ElementsAre(deep + "f"));
  // removeTreeAt takes an open descriptor of the parent and a name in it, so the caller never
  // spells out the deep path. A false result means no error. The tree must be gone before the next
  // unpack, whose cleanup is checked with the same listing.
  int dest_fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(removeTreeAt(dest_fd, "d"));
  ::close(dest_fd);
  EXPECT_THAT(FilesUnder(dest), ElementsAre("dirs.tgz", "old", "old/keep"));

  WriteTarGz(arc, {PaxName(deep + "f"), {"placeholder", '0', "deep"}, {"old/new", '0', "n"}, {"/etc/x", '0', "x"}});
  r = extractArchive(arc.string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("refusing unsafe path in archive: \"/etc/x\""));
  EXPECT_THAT(FilesUnder(dest), ElementsAre("dirs.tgz", "old", "old/keep"));

  // A name longer than a path can be is refused before anything of it is made.
  WriteTarGz(arc, {PaxName(std::string(5000, 'n')), {"placeholder", '0', "x"}});
  r = extractArchive(arc.string(), dest.string());
  ASSERT_FALSE(r);
  // The message gives the length in place of the name, which keeps it readable.
  EXPECT_EQ(r.error().Message(), "refusing unsafe path in archive: a name of 5000 bytes");
  EXPECT_THAT(FilesUnder(dest), ElementsAre("dirs.tgz", "old", "old/keep"));
}

TEST(ArchiveStage, MovesInOnlyWhatFitsAndLeavesNoStage) {
  ArchiveTmp tmp;
  fs::path project = tmp.path;
  fs::path pkg = project / "tessarin/vendor/orvi-spec";
  fs::create_directories(pkg / "lib");
  { std::ofstream(pkg / "lib/old.so") << "old"; }
  { std::ofstream(pkg / "notes.txt") << "mine"; }
  // Collects whatever lies beside the package directory. An empty result means that no stage was
  // left behind.
  auto stage_entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(project / "tessarin/vendor"))
      if (e.path().filename() != "orvi-spec") out.push_back(e.path().filename().string());
    return out;
  };
  {
    auto st = ArchiveStage::Make(project.string(), "tessarin/vendor/orvi-spec");
    ASSERT_TRUE(st) << st.error().Message();
    fs::path s = (*st)->Path();
    EXPECT_EQ(s.parent_path(), project / "tessarin/vendor");
    EXPECT_THAT(s.filename().string(), ::testing::StartsWith(".orvi-spec.unpack-"));
    fs::create_directories(s / "lib");
    fs::create_directories(s / "new/deeper");
    { std::ofstream(s / "lib/old.so") << "new"; }
    { std::ofstream(s / "lib/b.so") << "b"; }
    { std::ofstream(s / "new/deeper/x") << "x"; }
    // Commit returns an error value, so false means success. The stage is looked for only after
    // the block, when its owner has been destroyed.
    ASSERT_FALSE((*st)->Commit());
  }
  // The stage is merged in: lib/old.so is replaced, new files and directories are added, and
  // notes.txt, which the stage does not have, stays.
  EXPECT_THAT(FilesUnder(pkg), ElementsAre("lib", "lib/b.so", "lib/old.so", "new", "new/deeper", "new/deeper/x", "notes.txt"));
  EXPECT_EQ(ArchiveRead(pkg / "lib/old.so"), "new");
  EXPECT_TRUE(stage_entries().empty());

  // Something in the way of one name: nothing at all moves.
  fs::create_directories(pkg / "blocked");
  // The two ways to clash: the stage holds a directory where the package has a file, and a file
  // where the package has a directory. The empty first string means no extra directory is needed.
  for (auto [dir, file] : {std::pair{"notes.txt", "notes.txt/x"}, std::pair{"", "blocked"}}) {
    auto st = ArchiveStage::Make(project.string(), "tessarin/vendor/orvi-spec");
    ASSERT_TRUE(st);
    fs::path s = (*st)->Path();
    fs::create_directories(s / "lib");
    { std::ofstream(s / "lib/old.so") << "newer"; }
    if (*dir) fs::create_directories(s / dir);
    { std::ofstream(s / file) << "f"; }
    lib::Error err = (*st)->Commit();
    EXPECT_THAT(err.Message(), HasSubstr("in the way")) << file;
    // lib/old.so could have moved without trouble, so finding its earlier content shows that
    // clashes are looked for before the first move.
    EXPECT_EQ(ArchiveRead(pkg / "lib/old.so"), "new") << file;
  }
  EXPECT_TRUE(stage_entries().empty());
  EXPECT_EQ(ArchiveRead(pkg / "notes.txt"), "mine");
}

TEST(ArchiveFiles, PlacedBesideTheArchiveAndRestoredFromTheCache) {
  // Names get the directory of the archive in front and come back sorted. An archive at the root
  // adds no prefix.
  EXPECT_THAT(filesBesideArchive("sdk/bundle.tgz", {"b", "a/x"}), ElementsAre("sdk/a/x", "sdk/b"));
  EXPECT_THAT(filesBesideArchive("/bundle.tgz", {"b"}), ElementsAre("b"));
  EXPECT_TRUE(filesBesideArchive("sdk/bundle.tgz", {}).empty());
  // Blanks around a path are trimmed, backslashes become slashes and a leading slash is dropped.
  // Listed files that are empty or climb out of the root are left out: "a/../../b" ends one level
  // above it.
  EXPECT_THAT(lockedPaths({" \\sdk\\a.tgz ", "", {"sdk/x", "../out", "a/../../b", ""}}), ElementsAre("sdk/a.tgz", "sdk/x"));

  ArchiveTmp tmp;
  fs::path arc = tmp.path / "cached.tgz";
  WriteTarGz(arc, {{"a", '0', "1"}, {"sub/c", '0', "2"}});
  std::string bytes = ArchiveRead(arc);
  // The digest of the cached file, computed apart from the code under test.
  std::string sha;
  {
    FILE* p = ::popen(("sha256sum '" + arc.string() + "'").c_str(), "r");
    char buf[65] = {};
    // sha256sum prints 64 hex digits before the file name. Reading just those leaves the last byte
    // of buf zero as the terminator.
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);
    sha = buf;
  }
  lockfile::PackageLock pin{"v1", "", "", {{"data", {{"pkg/cached.tgz", sha, {}}, {"pkg/other.tgz", "00", {}}}}}};
  int lookups = 0;
  // An empty string stands for "not in the cache". Only the first artifact of the pin is found;
  // the second is left without a list and causes no failure.
  auto lookup = [&](const std::string& path, const std::string& digest) -> std::string {
    ++lookups;
    return path == "pkg/cached.tgz" && digest == sha ? arc.string() : std::string();
  };
  lockfile::PackageLock filled = withArchiveFiles(pin, lookup);
  EXPECT_EQ(lookups, 2);
  EXPECT_THAT(filled.artifacts["data"][0].files, ElementsAre("pkg/a", "pkg/sub/c"));
  EXPECT_TRUE(filled.artifacts["data"][1].files.empty());
  EXPECT_TRUE(pin.artifacts["data"][0].files.empty());  // the given pin is left as it was

  // A cached file whose digest no longer matches gives no list.
  lockfile::PackageLock wrong{"v1", "", "", {{"data", {{"pkg/cached.tgz", std::string(64, 'a'), {}}}}}};
  // This lookup hands out the archive for any digest, so the mismatch can be noticed only if
  // withArchiveFiles hashes the file itself.
  EXPECT_TRUE(withArchiveFiles(wrong, [&](const std::string&, const std::string&) { return arc.string(); })
                  .artifacts["data"][0]
                  .files.empty());
}

TEST(Prune, RemovesOnlyWhatTheNewPinDropped) {
  ArchiveTmp tmp;
  fs::path vendor = tmp.path / "vendor" / "pkg";
  fs::create_directories(vendor / "sub" / "deep");
  fs::create_directories(vendor / "ios");
  fs::create_directories(vendor / "android");
  fs::create_directories(tmp.path / "outside");
  for (const char* f : {"a", "b", "sub/deep/c", "ios/i", "android/d", "untracked"}) std::ofstream(vendor / f) << "x";
  { std::ofstream(tmp.path / "outside" / "o") << "keep"; }
  fs::create_directories(vendor / "nowdir");
  fs::create_directory_symlink(tmp.path / "outside", vendor / "escape");

  // The "data" entries must all survive: "nowdir" is a directory by now, "escape/o" lies behind a
  // link, and "../x" points above the vendor directory.
  lockfile::PackageLock prev{"v1", "", "", {{"common", {{"a", "", {}}, {"b", "", {}}, {"sub/deep/c", "", {}}}},
                                  {"ios", {{"ios/i", "", {}}}},
                                  {"android", {{"android/d", "", {}}}},
                                  {"data", {{"nowdir", "", {}}, {"escape/o", "", {}}, {"../x", "", {}}}}}};
  lockfile::PackageLock next{"v2", "", "", {{"common", {{"a", "", {}}, {"b", "", {}}}}}};
  // The filter is trimmed and compared without regard to case, so " IOS " selects "ios". Files of
  // "common" are pruned under a filter too, as sub/deep/c shows.
  PruneResult r = pruneStaleArtifacts(vendor.string(), prev, next, " IOS ");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.removed, ElementsAre("ios/i", "sub/deep/c"));
  EXPECT_FALSE(fs::exists(vendor / "sub"));  // emptied parents go, up to the vendor directory
  EXPECT_FALSE(fs::exists(vendor / "ios"));
  EXPECT_TRUE(fs::exists(vendor / "android" / "d"));  // another platform's file stays under a filter
  EXPECT_TRUE(fs::exists(vendor / "untracked"));
  EXPECT_TRUE(fs::is_directory(vendor / "nowdir"));
  EXPECT_EQ(ArchiveRead(tmp.path / "outside" / "o"), "keep");
  EXPECT_TRUE(fs::exists(vendor));

  // An empty filter covers all platforms. Files already removed by the first call are not reported
  // again, which leaves android/d.
  EXPECT_THAT(pruneStaleArtifacts(vendor.string(), prev, next, "").removed, ElementsAre("android/d"));

  // A vendor directory that does not exist means there is nothing to prune, not an error.
  PruneResult none = pruneStaleArtifacts((tmp.path / "missing").string(), prev, next, "");
  EXPECT_TRUE(none.removed.empty());
  EXPECT_FALSE(none.err);
}

// Containment goes by whole path components after resolving "..". "/vx" only shares leading
// characters with "/v", while "..a" is an ordinary name. A directory counts as being within
// itself.
TEST(Prune, Containment) {
  EXPECT_TRUE(withinDir("/v", "/v"));
  EXPECT_TRUE(withinDir("/v", "/v/a/b"));
  EXPECT_FALSE(withinDir("/v", "/v/../w"));
  EXPECT_FALSE(withinDir("/v", "/vx"));
  EXPECT_TRUE(withinDir("/v", "/v/..a"));
}

}  // namespace
}  // namespace installcmd
