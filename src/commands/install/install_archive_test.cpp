#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commands/install/install.h"

namespace installcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ArchiveTmp {
  fs::path path;
  ArchiveTmp() {
    char tmpl[] = "/tmp/tessarin-archive-XXXXXX";
    path = fs::canonical(::mkdtemp(tmpl));
  }
  ~ArchiveTmp() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

std::string ArchiveRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One tar member, written as a ustar header by hand so that hostile names, types and
// modes that no archiver would produce can be made.
struct Member {
  std::string name;
  char type = '0';
  std::string data{};
  unsigned mode = 0644;
  std::string link{};
};

std::string TarBytes(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    char h[512] = {};
    std::string name = m.name, prefix;
    if (name.size() > 100) {  // ustar splits long names at a slash
      auto cut = name.rfind('/', 154);
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", m.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(m.type == '0' ? m.data.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 0);
    std::memset(h + 148, ' ', 8);
    h[156] = m.type;
    std::memcpy(h + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (m.type == '0') {
      out += m.data;
      out.append((512 - m.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// Writes members as a gzip tar at path.
void WriteTarGz(const fs::path& path, const std::vector<Member>& members) {
  std::string tar = TarBytes(members);
  std::string cmd = "gzip -n -c > '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(std::fwrite(tar.data(), 1, tar.size(), p), tar.size());
  ASSERT_EQ(::pclose(p), 0);
}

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
  for (const Case& c : {Case{"lib/../../x", true}, Case{"/etc/x", true}, Case{"C:x", true}, Case{"c:/x", true},
                        Case{"a\\b", true}, Case{"  ", true}, Case{"", true}, Case{"..", true}, Case{".", true},
                        Case{"./", true}, Case{"lib/x", false}, Case{"./lib/x", false}, Case{"a/../b", false},
                        Case{"..cache/x", false}, Case{"1:x", false}}) {
    EXPECT_EQ(unsafeArchivePath(c.name), c.unsafe) << c.name;
  }
  EXPECT_TRUE(isTarball("A.TGZ"));
  EXPECT_TRUE(isTarball("x/y.tar.gz"));
  EXPECT_FALSE(isTarball("y.tar"));
  EXPECT_TRUE(isArchive("sdk.zip"));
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
  EXPECT_THAT(*names, ElementsAre("lib/x", "locked", "run.sh"));
  EXPECT_EQ(ArchiveRead(dest / "lib/x"), "x-data");
  EXPECT_THAT(FilesUnder(dest), ElementsAre("bundle.tar.gz", "empty-dir", "lib", "lib/x", "locked", "run.sh"));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dest / "empty-dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dest / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);  // no set-id bits from an archive

  auto listed = archiveFileNames(arc.string());
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("lib/x", "locked", "run.sh"));
}

TEST(ArchiveExtract, RefusalsLeaveNothingBehind) {
  struct Case {
    std::vector<Member> members;
    std::string message;
  };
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
  fs::permissions(dest / "ro", fs::perms::owner_read);
  WriteTarGz(arc, {{"hard", '0', "new"}, {"ro", '0', "new"}});
  auto r = extractArchive(arc.string(), dest.string());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ArchiveRead(outside / "f"), "keep");
  EXPECT_EQ(ArchiveRead(dest / "hard"), "new");
  EXPECT_EQ(ArchiveRead(dest / "ro"), "new");
}

TEST(ArchiveExtract, FileCountLimit) {
  ArchiveTmp tmp;
  fs::path dest = tmp.path / "pkg";
  fs::create_directories(dest);
  std::vector<Member> members;
  for (int i = 0; i < 100001; ++i) members.push_back({"d" + std::to_string(i / 1000) + "/f" + std::to_string(i), '0'});
  fs::path arc = dest / "many.tgz";
  WriteTarGz(arc, members);
  auto r = extractArchive(arc.string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "archive contains too many files (>100000); refusing to extract");
  EXPECT_THAT(FilesUnder(dest), ElementsAre("many.tgz"));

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
  WriteTarGz(arc, {{"a", '0', std::string(600, 'a')}, {"b", '0', std::string(400, 'b')}});
  // Exactly the budget extracts; one byte less refuses while the second file is written.
  auto r = extractArchive(arc.string(), dest.string(), ArchiveLimits{.files = 10, .bytes = 1000});
  ASSERT_TRUE(r) << r.error().Message();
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
  WriteTarGz(arc, {{"a", '0', "1"}});
  std::stop_source src;
  src.request_stop();
  ExtractOutcome out = maybeExtractArchive(arc.string(), src.get_token());
  EXPECT_TRUE(out.archive);
  EXPECT_TRUE(out.err);
  EXPECT_THAT(FilesUnder(dest), ElementsAre("a.tgz"));
  // A file that is no archive is left alone.
  { std::ofstream(dest / "lib.so") << "x"; }
  out = maybeExtractArchive((dest / "lib.so").string());
  EXPECT_FALSE(out.archive);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.names.empty());
}

TEST(ArchiveFiles, PlacedBesideTheArchiveAndRestoredFromTheCache) {
  EXPECT_THAT(filesBesideArchive("sdk/bundle.tgz", {"b", "a/x"}), ElementsAre("sdk/a/x", "sdk/b"));
  EXPECT_THAT(filesBesideArchive("/bundle.tgz", {"b"}), ElementsAre("b"));
  EXPECT_TRUE(filesBesideArchive("sdk/bundle.tgz", {}).empty());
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
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);
    sha = buf;
  }
  lockfile::PackageLock pin{"v1", "", "", {{"data", {{"pkg/cached.tgz", sha, {}}, {"pkg/other.tgz", "00", {}}}}}};
  int lookups = 0;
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

  lockfile::PackageLock prev{"v1", "", "", {{"common", {{"a", "", {}}, {"b", "", {}}, {"sub/deep/c", "", {}}}},
                                  {"ios", {{"ios/i", "", {}}}},
                                  {"android", {{"android/d", "", {}}}},
                                  {"data", {{"nowdir", "", {}}, {"escape/o", "", {}}, {"../x", "", {}}}}}};
  lockfile::PackageLock next{"v2", "", "", {{"common", {{"a", "", {}}, {"b", "", {}}}}}};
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

  EXPECT_THAT(pruneStaleArtifacts(vendor.string(), prev, next, "").removed, ElementsAre("android/d"));

  PruneResult none = pruneStaleArtifacts((tmp.path / "missing").string(), prev, next, "");
  EXPECT_TRUE(none.removed.empty());
  EXPECT_FALSE(none.err);
}

TEST(Prune, Containment) {
  EXPECT_TRUE(withinDir("/v", "/v"));
  EXPECT_TRUE(withinDir("/v", "/v/a/b"));
  EXPECT_FALSE(withinDir("/v", "/v/../w"));
  EXPECT_FALSE(withinDir("/v", "/vx"));
  EXPECT_TRUE(withinDir("/v", "/v/..a"));
}

}  // namespace
}  // namespace installcmd
