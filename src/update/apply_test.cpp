/*
 * Exercises installing, rolling back and extracting against real files in a temporary directory,
 * with the network replaced by an in-memory map from URL to body. Fixture tests pin the home
 * directory first, so the archived previous binary lands inside that temporary tree. A typical
 * install test registers an archive with Release, which also builds the matching manifest, calls
 * Apply, then compares the bytes of the executable, the archived copy and the names left beside
 * it. The rename, pause and manifest-fetch hooks are shared by the whole process, so a test that
 * replaces them saves the old ones and puts them back.
 */
#include "update/apply.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/testutil.h"
#include "update/archive_testutil.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using update::testing::ArchiveEntry;

// Gives the digest as lowercase hex, two digits per byte, so SHA-256 yields 64 characters. Apply's
// mismatch message is compared with this text literally, so case and padding matter.
std::string ApplySha256(const std::string& bytes) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Truncates an existing file in place, keeping its inode and mode, so writing to one hard link
// changes what the other shows. The temporary stream closes at the end of the statement, and the
// bytes can be read back right after.
void WriteBytes(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A home with an installed "executable" in bin/, and a fake release host that streams
// bodies the way the real client does.
class ApplyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, which is why this is a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/tessarin-update-apply-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ + "/home";
    // The home is kept out of bin/, so that Leftovers sees just what Apply and Rollback leave
    // beside the executable.
    fs::create_directories(root_ + "/bin");
    fs::create_directories(home_);
    exe_ = root_ + "/bin/tessarin";
    WriteBytes(exe_, "old binary");
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  httpc::DoFunc Host() {
    // Looks the URL up at request time through this, so bodies registered after the transport was
    // installed are served too.
    return [this](const httpc::Request& r) -> lib::Result<httpc::Response> {
      auto it = bodies_.find(r.url);
      if (it == bodies_.end()) return httpc::Response{404, {}, "missing", false};
      // A body starting with "REDIRECT " stands for a 302; the prefix is nine characters long, and
      // the rest becomes the Location.
      if (it->second.starts_with("REDIRECT ")) return httpc::Response{302, {{"Location", it->second.substr(9)}}, "", false};
      httpc::Response resp{200, {}, "", false};
      // A caller that turns the response down at its head gets no body bytes at all.
      if (r.on_head && !r.on_head(200, {})) return resp;
      // Seven-byte pieces force the receiver to hash and write across chunk borders: 20 bytes
      // arrive as 7, 7 and 6. An empty body never reaches the sink.
      for (std::size_t at = 0; at < it->second.size(); at += 7) {
        if (!r.body_sink(std::string_view(it->second).substr(at, 7))) return lib::Fail(lib::Err("sink refused"));
      }
      return resp;
    };
  }

  // Serves the archive at url and returns a manifest whose digest matches it, always as version
  // 2.0.0. A second call with the same URL replaces the body served for the first manifest.
  Manifest Release(const std::string& archive, const std::string& url = "https://dl.test/v2/tessarin_2.0.0_linux_amd64.tar.gz") {
    bodies_[url] = archive;
    return Manifest{{}, "2.0.0", "", ApplySha256(archive), url, ""};
  }

  // Whatever lies beside the executable: staged files or side copies that should be gone. An empty
  // list is the expected result after success and failure alike.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/bin")) {
      std::string n = e.path().filename().string();
      if (n != "tessarin") out.push_back(n);
    }
    return out;
  }

  std::string root_, home_, exe_;
  // Keyed by the full URL, query included, since Host compares it whole.
  std::map<std::string, std::string> bodies_;
};

TEST_F(ApplyFixture, InstallsArchivesTheOldOneAndRollsBackTwice) {
  config::ScopedHome home(home_);
  httpc::ScopedTransport t(Host());
  for (bool zip : {false, true}) {
    // Both rounds share one home, so the second must replace the tessarin.prev of the first.
    // Resetting the executable makes "old binary" the expected archived content again.
    WriteBytes(exe_, "old binary");
    // The wanted file sits behind other entries and below a directory, so extraction has to skip
    // entries and match on the last path component. The upper-case name works in the zip alone.
    std::string archive = zip ? testing::Zip({{"dir/", ""}, {"bin/TESSARIN", "new binary"}})
                              : testing::TarGz({{"pkg/", "", '5'}, {"pkg/README", "x"}, {"pkg/tessarin", "new binary"}});
    // The query after .zip must not hide the archive's format.
    auto m = Release(archive, zip ? "https://dl.test/a.zip?sig=1" : "https://dl.test/a.tar.gz");
    std::string checked;
    auto r = Apply({}, m, exe_, [&](const std::string& staged) {
      // Reading the staged file inside the check shows that it is already complete when the caller
      // gets to test it.
      checked = lib::testing::ReadText(staged);
      return lib::Error();
    });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(checked, "new binary");
    EXPECT_EQ(r->Version, "2.0.0");
    EXPECT_EQ(r->PrevPath, home_ + "/.tessarin/bin/tessarin.prev");
    EXPECT_EQ(lib::testing::ReadText(exe_), "new binary");
    EXPECT_EQ(lib::testing::ReadText(r->PrevPath), "old binary");
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
  std::string checked;
  auto passes = [&](const std::string& staged) {
    checked = lib::testing::ReadText(staged);
    return lib::Error();
  };
  // The executable now holds "new binary" and the archive "old binary". Rollback exchanges the
  // two, which is why a second one brings the new binary back.
  auto back = Rollback(exe_, passes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(checked, "old binary");
  EXPECT_EQ(lib::testing::ReadText(exe_), "old binary");
  EXPECT_EQ(lib::testing::ReadText(back->RestoredFromPath), "new binary");
  ASSERT_TRUE(Rollback(exe_, passes));
  EXPECT_EQ(lib::testing::ReadText(exe_), "new binary");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// All refusals run against one executable, whose content, archive and directory are examined once
// at the end. A refusal that changed something would therefore show there, whichever step caused
// it.
TEST_F(ApplyFixture, RefusalsLeaveTheBinaryUntouched) {
  config::ScopedHome home(home_);
  httpc::ScopedTransport t(Host());
  std::string good = testing::TarGz({{"tessarin", "new binary"}});
  struct Case {
    std::string name;
    Manifest manifest;
    std::string error;
  } cases[] = {
      {"no url", Manifest{{}, "2.0.0", "", "ab", "", ""},
       "apply: manifest has no artifact URL (no binary published for this platform?)"},
      {"no sha", Manifest{{}, "2.0.0", "", " ", "https://dl.test/a.tgz", ""},
       "apply: manifest has no SHA-256; refusing to apply without an integrity check"},
      {"http loopback", Manifest{{}, "2.0.0", "", "ab", "http://127.0.0.1/a.tgz", ""},
       "apply: refusing non-HTTPS artifact URL \"http://127.0.0.1/a.tgz\""},
      {"status", Manifest{{}, "2.0.0", "", "ab", "https://dl.test/none.tgz", ""},
       "download: https://dl.test/none.tgz returned status 404"},
  };
  for (const auto& c : cases) {
    auto r = Apply({}, c.manifest, exe_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }

  auto m = Release(good);
  std::string right = m.SHA256;
  // Well formed but wrong, so the download runs to its end and the comparison is what fails. The
  // true digest is kept for the "got" part of the message and for the later steps.
  m.SHA256 = std::string(64, 'a');
  auto bad = Apply({}, m, exe_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            fmt::format("download: SHA-256 mismatch (got {}, expected {}); refusing to apply", right, std::string(64, 'a')));

  // A redirect to plain http is not followed even though the digest would catch it.
  bodies_["https://dl.test/hop.tgz"] = "REDIRECT http://127.0.0.1:1/a.tgz";
  auto hop = Apply({}, Manifest{{}, "2.0.0", "", right, "https://dl.test/hop.tgz", ""}, exe_);
  ASSERT_FALSE(hop);
  EXPECT_NE(hop.error().Message().find("refusing non-HTTPS URL"), std::string::npos) << hop.error().Message();

  // A failed staged check swaps nothing and names the check's failure.
  m.SHA256 = "  " + right + "\n";
  // The digest is now in upper case and padded with blanks. Getting as far as the staged check
  // proves that the comparison ignores both. The cast to unsigned char is needed because toupper
  // is undefined for negative values.
  for (char& c : m.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto staged = Apply({}, m, exe_, [](const std::string&) { return lib::Err("exit status 3"); });
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().Holds<StagedCheckError>());
  EXPECT_EQ(staged.error().Message(), "apply: the new binary failed its check: exit status 3");

  // Tar names are matched with their letter case, so this entry does not count. Release also
  // replaces the body at the default URL, which m still points to, so this has to follow the last
  // use of m.
  auto missing = Apply({}, Release(testing::TarGz({{"bin/TESSARIN", "x"}})), exe_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "extract: tessarin not found in archive");

  EXPECT_EQ(lib::testing::ReadText(exe_), "old binary");
  EXPECT_FALSE(fs::exists(home_ + "/.tessarin/bin/tessarin.prev"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyFixture, WithoutHomeTheUpdateStillInstalls) {
  // Without a home there is nowhere to archive the old binary. The install still succeeds, reports
  // an empty PrevPath and leaves no side copy behind.
  config::ScopedHome home(std::nullopt);
  httpc::ScopedTransport t(Host());
  auto r = Apply({}, Release(testing::TarGz({{"tessarin", "new binary"}})), exe_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->PrevPath, "");
  EXPECT_EQ(lib::testing::ReadText(exe_), "new binary");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ApplyFixture, FailedInstallRenameKeepsTheOldBinaryInPlace) {
  config::ScopedHome home(home_);
  httpc::ScopedTransport t(Host());
  std::vector<std::chrono::milliseconds> pauses;
  // Records the pauses instead of sleeping, so the retries cost no time and their lengths can be
  // compared.
  auto saved_pause = std::exchange(RenamePause(), [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  auto saved_rename = std::exchange(RenameCall(), [](const char* from, const char* to) {
    // Fails just the rename of the staged .bin file onto the executable. Other renames reach the
    // real call, so the remaining steps and the cleanup behave as usual.
    if (std::string_view(from).ends_with(".bin") && std::string_view(to).ends_with("/tessarin")) {
      errno = EBUSY;
      return -1;
    }
    return ::rename(from, to);
  });
  auto r = Apply({}, Release(testing::TarGz({{"tessarin", "new binary"}})), exe_);
  // Restored before the first ASSERT, which returns from the test on failure and would leave a
  // hook referring to the dead local pauses.
  RenameCall() = saved_rename;
  RenamePause() = saved_pause;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("apply: install new binary: rename ")) << r.error().Message();
  // The wait grows by 150 ms per attempt, and the install gives up after the third pause.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150), std::chrono::milliseconds(300),
                                                            std::chrono::milliseconds(450)}));
  EXPECT_EQ(lib::testing::ReadText(exe_), "old binary");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// With a pinned key, a manifest that did not come from the signed fetch installs only
// when the signed manifest announces the same release; nothing is fetched otherwise.
TEST_F(ApplyFixture, KeyPinnedBuildsInstallOnlySignedReleases) {
  config::ScopedHome home(home_);
  httpc::ScopedTransport t(Host());
  ApplyEffects saved = ApplySeams();
  std::string archive = testing::TarGz({{"tessarin", "new binary"}});
  // Both manifests carry the same version and digest, since they are built from the same archive;
  // they differ in URL and in Verified.
  Manifest plain = Release(archive, "https://dl.test/plain.tar.gz");
  Manifest signed_one = Release(archive, "https://dl.test/signed.tar.gz");
  signed_one.Verified = true;
  int fetches = 0;
  // Captured by reference below, so each case decides what the signed fetch returns by assigning
  // to it.
  lib::Result<Manifest> answer = signed_one;
  ApplySeams() = {.has_pinned_key = [] { return true; },
                  .fetch_verified = [&](std::stop_token, const std::string&, const std::string& channel) {
                    ++fetches;
                    EXPECT_EQ(channel, "latest");
                    return answer;
                  }};
  struct Case {
    const char* label;
    lib::Result<Manifest> answer;
    std::string want;  // empty: installed
  };
  // Each copy departs from the signed manifest in one field, so the digest and the version
  // comparison are tested separately.
  Manifest other_sha = signed_one, other_version = signed_one;
  other_sha.SHA256 = std::string(64, 'a');
  other_version.Version = "2.0.1";
  const Case cases[] = {
      {"unsigned", lib::Fail(lib::Err("no valid signature by a pinned release key")),
       "could not verify the release manifest: no valid signature by a pinned release key"},
      {"another digest", other_sha, "could not verify the release manifest: the signed manifest announces 2.0.0 (aaaa"},
      {"another version", other_version, "could not verify the release manifest: the signed manifest announces 2.0.1 ("},
      {"the same release", signed_one, ""},
  };
  for (const Case& c : cases) {
    WriteBytes(exe_, "old binary");
    answer = c.answer;
    auto r = Apply({}, plain, exe_);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(lib::testing::ReadText(exe_), "new binary");
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.label << ": " << r.error().Message();
      EXPECT_EQ(lib::testing::ReadText(exe_), "old binary") << c.label;
    }
  }
  // One signed fetch for each of the four cases, including those that end in a refusal.
  EXPECT_EQ(fetches, 4);
  // A record from the signed fetch is not fetched again.
  WriteBytes(exe_, "old binary");
  ASSERT_TRUE(Apply({}, signed_one, exe_));
  EXPECT_EQ(fetches, 4);
  ApplySeams() = saved;
}

TEST_F(ApplyFixture, RollbackWithoutPreviousBinary) {
  config::ScopedHome home(home_);
  auto r = Rollback(exe_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Matches(ErrNoPrevBinary()));
  EXPECT_EQ(lib::testing::ReadText(exe_), "old binary");
}

// What rollback would install is checked first: it must be a regular file reached
// without a link, and it must run (the real check runs it in self-check mode).
TEST_F(ApplyFixture, RollbackRefusesWhatWouldNotRun) {
  config::ScopedHome home(home_);
  const std::string prev = home_ + "/.tessarin/bin/tessarin.prev";
  fs::create_directories(fs::path(prev).parent_path());
  auto script = [](const std::string& body) { return "#!/bin/sh\n" + body + "\n"; };
  struct Case {
    const char* label;
    // Creates the object at prev that this case wants Rollback to meet; the path is empty when it
    // runs.
    std::function<void()> plant;
    std::string want;
  };
  const Case cases[] = {
      {"empty", [&] { WriteBytes(prev, ""); }, "rollback: the previous binary failed its check: the check could not run: "},
      {"random bytes", [&] { WriteBytes(prev, std::string("\x7f" "ELF\x01\x02garbage", 14)); },
       "rollback: the previous binary failed its check: "},
      {"no self-check answer", [&] { WriteBytes(prev, script("echo hello")); },
       "rollback: the previous binary failed its check: tessarin version: unreadable output"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(prev.c_str(), 0700), 0); }, "rollback: " + prev + " is not a regular file"},
      {"a link", [&] { fs::create_symlink(exe_, prev); },
       "rollback: open " + prev + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    WriteBytes(exe_, "old binary");
    // Removes a link or FIFO itself, not what a link points to, and does nothing when the path is
    // absent, as in the first round.
    fs::remove(prev);
    c.plant();
    // symlink_status looks at the link itself. Without it the link case would pass as a regular
    // file, and permissions would follow it and change the executable's mode.
    if (fs::is_regular_file(fs::symlink_status(prev))) fs::permissions(prev, fs::perms::owner_all);
    auto start = std::chrono::steady_clock::now();
    // The one-argument form runs the real self-check, so the planted files are actually executed
    // unless they are refused earlier.
    auto r = Rollback(exe_);
    // A blocking open of the FIFO would wait for a writer that never comes. The limit also catches
    // a check that ends, but far too late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.label;
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.label << ": " << r.error().Message();
    EXPECT_EQ(lib::testing::ReadText(exe_), "old binary") << c.label;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.label;
  }
  // One that answers the self-check is installed.
  fs::remove(prev);
  // Exits with 3 unless the self-check variable is 1, so success proves that the check sets it.
  // Version 1.0.0 is accepted because a rollback does not ask for a particular one.
  WriteBytes(prev, script("[ \"$TESSARIN_SELF_CHECK\" = 1 ] || exit 3\necho '{\"version\":\"1.0.0\",\"commit\":\"c\"}'"));
  fs::permissions(prev, fs::perms::owner_all);
  auto ok = Rollback(exe_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(lib::testing::ReadText(prev), "old binary");
}

TEST_F(ApplyFixture, RollbackAdoptsASideCopyLeftBetweenSwapAndArchive) {
  config::ScopedHome home(home_);
  auto passes = [](const std::string&) { return lib::Error(); };
  // A side copy that is the running binary itself (killed before the swap) is not one.
  ASSERT_EQ(::link(exe_.c_str(), (exe_ + ".prev.tmp").c_str()), 0);
  // The side copy and the executable are one inode here, so restoring it would change nothing;
  // Rollback reports that there is no previous binary.
  EXPECT_TRUE(Rollback(exe_, passes).error().Matches(ErrNoPrevBinary()));
  // The link has to go before the next write, which would otherwise go through it into the
  // executable's own inode.
  fs::remove(exe_ + ".prev.tmp");
  WriteBytes(exe_ + ".prev.tmp", "the replaced binary");
  WriteBytes(exe_, "new binary");
  auto r = Rollback(exe_, passes);
  // With no tessarin.prev in the home, the side copy is what gets restored. The binary it replaces
  // goes to RestoredFromPath, and the side copy is gone afterwards.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(lib::testing::ReadText(exe_), "the replaced binary");
  EXPECT_EQ(lib::testing::ReadText(r->RestoredFromPath), "new binary");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST(ArchiveExtraction, FormatsNamesAndSizeLimit) {
  char tmpl[] = "/tmp/tessarin-update-extract-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string archive = dir + "/a", out = dir + "/out";
  struct Case {
    const char* url;
    bool zip;
  } kinds[] = {{"https://h/a.ZIP?x=1#f", true}, {"https://h/a.zip#frag", true}, {"https://h/a.tar.gz", false},
               {"https://h/download", false}, {" https://h/a.zip.sig", false}};
  // Query and fragment are cut off before the ending is compared, without letter case.
  // "a.ZIP?x=1#f" is a zip, while "a.zip.sig" is not, since .zip is not its ending.
  for (const auto& k : kinds) EXPECT_EQ(IsZipArtifact(k.url), k.zip) << k.url;

  // Zip names ignore letter case, tar names do not.
  WriteBytes(archive, testing::Zip({{"bin/TESSARIN", "z"}}, /*stored=*/true));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that extraction
  // succeeded. The stored entry covers the uncompressed path; the install test uses deflated ones.
  EXPECT_FALSE(ExtractBinaryFromZip(archive, "tessarin", out));
  EXPECT_EQ(lib::testing::ReadText(out), "z");
  WriteBytes(archive, testing::TarGz({{"bin/TESSARIN", "t"}}));
  EXPECT_EQ(ExtractBinaryFromTarGz(archive, "tessarin", out).Message(), "extract: tessarin not found in archive");
  WriteBytes(archive, "not gzip at all");
  // The same garbage fails at different stages: for tar when the first header is read, for zip
  // already on opening.
  EXPECT_TRUE(ExtractBinaryFromTarGz(archive, "tessarin", out).Message().starts_with("extract: read tar header: "));
  EXPECT_TRUE(ExtractBinaryFromZip(archive, "tessarin", out).Message().starts_with("extract: open zip: "));

  // Exactly the limit passes, one byte more does not (zeros compress to almost nothing).
  std::string exact(static_cast<std::size_t>(kMaxBinaryBytes), '\0');
  WriteBytes(archive, testing::TarGz({{"tessarin", exact}}));
  EXPECT_FALSE(ExtractBinaryFromTarGz(archive, "tessarin", out));
  EXPECT_EQ(fs::file_size(out), kMaxBinaryBytes);
  // Now 268435457 bytes, one over the limit; the zip reader gets this case and the tar reader the
  // exact one.
  exact.push_back('\0');
  WriteBytes(archive, testing::Zip({{"tessarin", exact}}));
  EXPECT_EQ(ExtractBinaryFromZip(archive, "tessarin", out).Message(), "extract: binary exceeds 268435456 byte limit");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace update
