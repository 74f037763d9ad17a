/*
 * Exercises the runtime section of the doctor command, from pinned files on disk to the printed
 * lines. Most tests build a throwaway project, add or pin files, write the lock file and then call
 * collectDoctorRuntime, whose result is checked directly or through runtimeLines. The lock must be
 * written before collecting, and damage to a vendored file must come after it was pinned. Session,
 * release lookup and time limit are reached through the shared doctorSeams(), so tests that change
 * them hold a ScopedDoctorSeams. The last two tests send the lookup to fake HTTP servers instead
 * of a stub.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.h"
#include "doctor/doctor.h"
#include "doctor/doctor_testutil.h"
#include "httpc/testing/fake_platform.h"
#include "lib/testutil.h"
#include "lib/text.h"
#include "registry/registry.h"
#include "registry/testing/fake_registry.h"
#include "symbols/testutil.h"

namespace doctor {
namespace {

using Strings = std::vector<std::string>;
using doctortest::Project;

// The pointer refers into r.packages, so r has to stay alive and unchanged while it is used. An
// absent name gives nullptr, which callers check with ASSERT_TRUE where absence should fail the
// test cleanly.
const doctorRuntimePackage* Find(const doctorRuntime& r, const std::string& name) {
  for (const auto& p : r.packages)
    if (p.name == name) return &p;
  return nullptr;
}

// Members are constructed in declaration order and app takes its root from dir, so dir has to stay
// above it.
struct DoctorRuntime : ::testing::Test {
  lib::testing::TempDir dir;
  Project app{dir.path() / "app"};
  ScopedDoctorSeams seams;
  void SetUp() override {
    doctortest::WriteFile(app.root() / "build.gradle", "");
    // Signed in by default, so that an online test reaches the lookup; the signed-out case
    // replaces this stub itself.
    doctorSeams().session = [] { return true; };
    // Offline tests pass false to collectDoctorRuntime and need no lookup. A test that collects
    // online has to install its own first.
    doctorSeams().latest_lookup = nullptr;
  }
};

TEST_F(DoctorRuntime, PinnedFilesAreHashedAgainTheirLockEntries) {
  // Add writes the file and pins its digest, while PinOnly records a pin and leaves the disk
  // alone. That is how gone.bin below comes to be missing.
  app.Add("tessarin-core-runtime-edge", "android", "include/core.h", "header v1");
  app.Add("tessarin-core-runtime-edge", "android", "README.md", "readme");
  app.Add("orvi-runtime", "android", "orvi.bin", "orvi");
  // Written with a leading slash, and with backslashes: the same relative files.
  app.Add("orvi-runtime", "ios", "nested/a.txt", "a");
  app.PinOnly("orvi-runtime", "ios", "/nested/a.txt", doctortest::Sha256Hex("a"));
  app.PinOnly("orvi-runtime", "ios", "nested\\a.txt", lib::AsciiLower(doctortest::Sha256Hex("a")));
  // A recorded digest in upper case still matches.
  std::string upper = doctortest::Sha256Hex("orvi");
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The blanks around the digest must not count either, or orvi.bin would show up as modified.
  app.PinOnly("orvi-runtime", "android", "orvi.bin", "  " + upper + " ");
  app.PinOnly("orvi-runtime", "android", "gone.bin", doctortest::Sha256Hex("x"));
  app.Pkg("tessarin-core-runtime-edge").abi = "2.4";
  app.WriteLock();
  // Rewritten after WriteLock, so the lock still holds the digest of "header v1" and this one file
  // must be reported as modified.
  doctortest::WriteFile(app.VendorDir("tessarin-core-runtime-edge") / "include/core.h", "header v2");

  doctorRuntime r = collectDoctorRuntime(app.root().string(), false);
  EXPECT_EQ(r.project, app.root().string());
  EXPECT_TRUE(r.lockfile_found);
  EXPECT_EQ(r.lockfile, (app.root() / "tessarin.lock").string());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.project_type, "android");
  ASSERT_EQ(r.packages.size(), 2u);
  EXPECT_EQ(r.packages[0].name, "orvi-runtime");  // ascending name order
  const auto* core = Find(r, "tessarin-core-runtime-edge");
  ASSERT_TRUE(core);
  EXPECT_EQ(core->variant, "edge");
  EXPECT_EQ(core->abi_version, "2.4");
  EXPECT_EQ(core->files.checked, 2);
  EXPECT_EQ(core->files.modified, Strings{"include/core.h"});
  EXPECT_TRUE(core->files.missing.empty());
  const auto* orvi = Find(r, "orvi-runtime");
  ASSERT_TRUE(orvi);
  EXPECT_EQ(orvi->variant, "");
  // Pins are counted, not distinct files: orvi.bin twice, nested/a.txt in three spellings and
  // gone.bin make six.
  EXPECT_EQ(orvi->files.checked, 6);
  EXPECT_EQ(orvi->files.missing, Strings{"gone.bin"});
  EXPECT_TRUE(orvi->files.modified.empty());
  EXPECT_FALSE(orvi->latest);  // offline
}

TEST_F(DoctorRuntime, PathsThatLeaveThePackageDirectoryAreNeverOpened) {
  // Files outside the package directory whose digests the pins name: a reader that
  // followed the paths would find them intact.
  const std::string secret = "outside bytes";
  // This is the parent of the package directories, so "../outside.txt" seen from orvi-runtime
  // lands exactly here.
  doctortest::WriteFile(app.root() / "tessarin" / "vendor" / "outside.txt", secret);
  doctortest::WriteFile(dir.path() / "elsewhere.txt", secret);
  const std::string sum = doctortest::Sha256Hex(secret);
  app.PinOnly("orvi-runtime", "android", "../outside.txt", sum);
  // Here "a/.." cancels out and leaves "../outside.txt", so a check of the first path component
  // alone would miss it.
  app.PinOnly("orvi-runtime", "android", "a/../../outside.txt", sum);
  // One leading slash is tolerated in a pin, as the test above shows. With several, dropping one
  // still leaves an absolute path, which has to be refused.
  app.PinOnly("orvi-runtime", "android", "//" + (dir.path() / "elsewhere.txt").string(), sum);
  // An empty path names the package directory itself, not a file in it.
  app.PinOnly("orvi-runtime", "android", "", sum);
  // A link inside the package directory leading out counts as modified, not followed.
  std::filesystem::create_directories(app.VendorDir("orvi-runtime") / "lib");
  std::filesystem::create_symlink(dir.path() / "elsewhere.txt", app.VendorDir("orvi-runtime") / "link.txt");
  std::filesystem::create_directory_symlink(dir.path(), app.VendorDir("orvi-runtime") / "dirlink");
  app.PinOnly("orvi-runtime", "android", "link.txt", sum);
  // The last component is an ordinary file here; it is a parent directory that is the link, so
  // checking only the final name is not enough.
  app.PinOnly("orvi-runtime", "android", "dirlink/elsewhere.txt", sum);
  app.WriteLock();

  doctorRuntime r = collectDoctorRuntime(app.root().string(), false);
  ASSERT_EQ(r.packages.size(), 1u);
  const auto& f = r.packages[0].files;
  EXPECT_EQ(f.checked, 6);
  EXPECT_TRUE(f.missing.empty());
  // All six count as modified although each digest matches the outside bytes. None is reported as
  // missing, so a refused path stays distinct from an absent file.
  EXPECT_EQ(f.modified.size(), 6u);
}

TEST_F(DoctorRuntime, PackageNamesThatNameNoDirectoryAreNotJoined) {
  const std::string bytes = "x";
  doctortest::WriteFile(app.root() / "tessarin" / "x.txt", bytes);
  // From tessarin/vendor, "../.." is the project root, and tessarin/x.txt below it exists with
  // this very digest. Joining the name would therefore report the file as intact.
  app.PinOnly("../..", "android", "tessarin/x.txt", doctortest::Sha256Hex(bytes));
  // The upper-case letter makes this name unacceptable as a directory. If it were joined, the file
  // would be reported missing, since PinOnly created nothing, and the count of modified files
  // would be zero.
  app.PinOnly("Orvi", "android", "x.txt", doctortest::Sha256Hex(bytes));
  app.WriteLock();
  doctorRuntime r = collectDoctorRuntime(app.root().string(), false);
  ASSERT_EQ(r.packages.size(), 2u);
  for (const auto& p : r.packages) EXPECT_EQ(p.files.modified.size(), 1u) << p.name;
}

TEST_F(DoctorRuntime, CoreLibrariesThatMatchAreInspected) {
  lib::testing::TempDir build;
  // The library is really compiled, with the symbol groups main and edge only, so that inspection
  // has a true shared object to read.
  std::string so = symbols::testing::BuildC(build.path(), "core.so", doctortest::CoreLibrarySource({"main", "edge"}));
  ASSERT_FALSE(so.empty());
  std::string bytes = symbols::testing::ReadBytes(so);
  const std::string rel = "android/jniLibs/arm64-v8a/libtessarin_core_runtime.so";
  app.Add("tessarin-core-runtime-stable", "android", rel, bytes);
  // The content is no real archive. The entry shows that a static library is still listed, with
  // the status not_inspected.
  app.Add("tessarin-core-runtime-stable", "android", "ios/libtessarin_core_runtime.a", "archive");
  // A modified library is reported as such, not inspected.
  app.PinOnly("tessarin-core-runtime-stable", "android", "arm/libtessarin_core_runtime.so", doctortest::Sha256Hex("old"));
  doctortest::WriteFile(app.VendorDir("tessarin-core-runtime-stable") / "arm/libtessarin_core_runtime.so", "new");
  // Other packages' libraries are not inspected.
  app.Add("orvi-runtime", "android", rel, bytes);
  app.WriteLock();

  doctorRuntime r = collectDoctorRuntime(app.root().string(), false);
  const auto* core = Find(r, "tessarin-core-runtime-stable");
  ASSERT_TRUE(core);
  // Two of the three pinned core libraries appear: the intact shared object and the archive. The
  // modified one under arm is left out.
  ASSERT_EQ(core->symbols.size(), 2u);
  EXPECT_EQ(core->symbols[0].path, rel);
  // A stable package is expected to have the stream group and not the edge group. This library
  // fails on both counts, and the missing group decides the status while both lists are still
  // filled.
  EXPECT_EQ(core->symbols[0].status, "missing_groups");
  EXPECT_EQ(core->symbols[0].missing_groups, Strings{"stream"});
  EXPECT_EQ(core->symbols[0].unexpected_groups, Strings{"edge"});
  EXPECT_EQ(core->symbols[1].status, "not_inspected");
  EXPECT_EQ(core->files.modified, Strings{"arm/libtessarin_core_runtime.so"});
  EXPECT_TRUE(Find(r, "orvi-runtime")->symbols.empty());
}

TEST_F(DoctorRuntime, LockFileStates) {
  // No lock file in an app project: a warning with the install fix.
  doctorRuntime none = collectDoctorRuntime(app.root().string(), false);
  EXPECT_FALSE(none.lockfile_found);
  EXPECT_EQ(none.lockfile, "");
  auto lines = runtimeLines(none);
  // The line at index 0 is left unchecked here and below; the assertions look at the last line,
  // which carries the state.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "warn");
  EXPECT_EQ(lines[1].text, "no tessarin.lock in this app project");
  EXPECT_EQ(lines[1].fix, "tessarin install runtime");

  // A lock file that does not parse is the section's error.
  doctortest::WriteFile(app.root() / "tessarin.lock", "{not json");
  doctorRuntime bad = collectDoctorRuntime(app.root().string(), false);
  // A broken lock file still counts as found, so callers have to look at error as well before
  // relying on the packages.
  EXPECT_TRUE(bad.lockfile_found);
  EXPECT_NE(bad.error.find("tessarin.lock"), std::string::npos) << bad.error;
  auto bad_lines = runtimeLines(bad);
  ASSERT_EQ(bad_lines.size(), 3u);
  EXPECT_EQ(bad_lines[2].level, "warn");
  EXPECT_EQ(bad_lines[2].id, "runtime.lockfile");
  EXPECT_EQ(bad_lines[2].fix, "");

  // Outside any project: only the note.
  lib::testing::TempDir empty;
  // A fresh directory without project files: the note is only informational, unlike the warning
  // for an app that lacks its lock file.
  doctorRuntime outside = collectDoctorRuntime(empty.str(), false);
  EXPECT_TRUE(outside.outside_project);
  auto out_lines = runtimeLines(outside);
  ASSERT_EQ(out_lines.size(), 2u);
  EXPECT_EQ(out_lines[1].level, "info");
  EXPECT_EQ(out_lines[1].text, "Not in an app project · cd into your app, or run tessarin init");
}

// No lock file is written here, and that is what makes the collector turn to SHA256SUMS in the
// vendored runtime directory.
TEST_F(DoctorRuntime, LocalBuildIsCheckedAgainstItsSums) {
  auto runtime = app.VendorDir("tessarin-core-runtime");
  doctortest::WriteFile(runtime / "lib/a.so", "a");
  doctortest::WriteFile(runtime / "b.txt", "b");
  // Four entries and one blank line, which is skipped. "./lib/a.so" matches once cleaned, b.txt
  // has another digest, c.txt does not exist, and "../../x" leaves the directory and so counts as
  // modified.
  doctortest::WriteFile(runtime / "SHA256SUMS",
                        doctortest::Sha256Hex("a") + "  ./lib/a.so\n\n" + doctortest::Sha256Hex("old") + "  b.txt\n" +
                            doctortest::Sha256Hex("c") + "  c.txt\n" + doctortest::Sha256Hex("x") + "  ../../x\n");
  doctorRuntime r = collectDoctorRuntime(app.root().string(), false);
  ASSERT_TRUE(r.local_build);
  EXPECT_EQ(r.local_build->checked, 4);
  EXPECT_EQ(r.local_build->missing, Strings{"c.txt"});
  // Names come in the order of the sums file, not sorted: "../../x" would sort before "b.txt".
  EXPECT_EQ(r.local_build->modified, (Strings{"b.txt", "../../x"}));
  auto lines = runtimeLines(r);
  // Missing and modified files get a line each, with the noun in the singular for one file and in
  // the plural for two.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].text, "local build (no lockfile); verifying SHA256SUMS");
  EXPECT_EQ(lines[2].text, "local build · 1 file missing");
  EXPECT_EQ(lines[3].text, "local build · 2 files modified");
  EXPECT_EQ(lines[3].fix, "tessarin runtime install --from <build dir>");
  EXPECT_EQ(lines[3].error_code, "KQ-RT-FILES");
}

TEST(DoctorSums, MalformedLinesAndDigestCase) {
  lib::testing::TempDir dir;
  doctortest::WriteFile(dir.path() / "f", "f");
  std::string upper = doctortest::Sha256Hex("f");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The carriage return has to be dropped, or the file looked for would be "f\r" and reported as
  // missing. The digest is compared without regard to case.
  doctortest::WriteFile(dir.path() / "ok", upper + "  f\r\n");
  auto ok = checkSHA256SUMS((dir.path() / "ok").string(), dir.str());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->checked, 1);
  EXPECT_TRUE(ok->missing.empty() && ok->modified.empty());

  // One space instead of two between digest and name. Such a line fails the whole check with an
  // error that quotes it, rather than being skipped.
  doctortest::WriteFile(dir.path() / "bad", doctortest::Sha256Hex("f") + " f\n");
  auto bad = checkSHA256SUMS((dir.path() / "bad").string(), dir.str());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "malformed SHA256SUMS line: \"" + doctortest::Sha256Hex("f") + " f\"");
  // A sums file that cannot be read is an error, not a result with nothing checked.
  EXPECT_FALSE(checkSHA256SUMS((dir.path() / "absent").string(), dir.str()));
}

TEST(DoctorLatest, DecisionsAndTheirLines) {
  // The two flags are decided independently: the fourth case has equal versions but ABI major 2
  // against 3, so it is breaking without an update. In the last one the leading "v" is ignored,
  // and 1.3.0 is older than 1.4.0.
  struct Case {
    std::string cur, cur_abi, latest, latest_abi;
    bool update, breaking;
  };
  const std::vector<Case> cases = {
      {"1.4.0", "2.1", "2.0.0", "3.0", true, true},
      {"1.4.0", "2.1", "1.5.0", "2.2", true, false},
      {"1.4.0", "", "2.0.0", "3.0", true, false},  // an unknown ABI is no break
      {"1.4.0", "2.1", "1.4.0", "3.0", false, true},
      {"v1.4.0", "2", "1.3.0", "2", false, false},
  };
  for (const auto& c : cases) {
    auto d = decideLatest(c.cur, c.cur_abi, c.latest, c.latest_abi);
    EXPECT_EQ(d.update_available, c.update) << c.cur << " -> " << c.latest;
    EXPECT_EQ(d.abi_breaking, c.breaking) << c.cur_abi << " -> " << c.latest_abi;
    EXPECT_EQ(d.version, c.latest);
  }

  // Filled by hand, so that the rendering is tested without files, lock or lookup.
  doctorRuntime r;
  r.project = "/p";
  r.lockfile = "/p/tessarin.lock";
  r.lockfile_found = true;
  r.online = true;
  auto pkg = [](std::string abi, doctorLatest l) {
    doctorRuntimePackage p;
    p.name = "tessarin-core-runtime-edge";
    p.variant = "edge";
    p.version = "1.4.0";
    p.abi_version = std::move(abi);
    p.files.checked = 1;
    p.latest = std::move(l);
    return p;
  };
  // The four packages share a name, so the expected results below can be told apart only by their
  // order, which follows this vector.
  r.packages = {pkg("2.1", decideLatest("1.4.0", "2.1", "2.0.0", "3.0")), pkg("", decideLatest("1.4.0", "", "1.5.0", "")),
                pkg("2.1", doctorLatest{.error = "not signed in"}), pkg("2.1", decideLatest("1.4.0", "2.1", "1.4.0", "2.1"))};
  Strings updates, fixes, rows;
  for (const auto& l : runtimeLines(r)) {
    if (l.id == "runtime.update") {
      updates.push_back(l.level + " " + l.text);
      fixes.push_back(l.fix);
    }
    if (l.level == "kv" && l.label == "tessarin-core-runtime-edge") rows.push_back(l.text);
  }
  // An ABI break replaces the plain "newer release" text, and a failed check is a warning without
  // a fix. Only the two available updates offer the upgrade command.
  EXPECT_EQ(updates, (Strings{"warn latest release 2.0.0 changes ABI 2.1 -> 3.0; app bindings must be rebuilt",
                              "warn newer release 1.5.0 available", "warn latest release check failed: not signed in",
                              "ok up to date"}));
  EXPECT_EQ(fixes, (Strings{"tessarin runtime upgrade", "tessarin runtime upgrade", "", ""}));
  // The helper leaves the channel empty, which prints as a dash; an empty ABI prints as "not
  // recorded".
  EXPECT_EQ(rows[0], "1.4.0 (edge, channel -, ABI 2.1)");
  EXPECT_EQ(rows[1], "1.4.0 (edge, channel -, ABI not recorded)");
}

TEST_F(DoctorRuntime, OnlineLookupsAreBoundedAndNeedASession) {
  app.Add("tessarin-core-runtime-edge", "android", "a.txt", "a");
  app.Add("orvi-runtime", "android", "b.txt", "b");
  // With no channel in the lock, the lookup must ask for "latest", as the expected request list
  // shows.
  app.Pkg("orvi-runtime").channel = "";
  app.WriteLock();
  Strings asked;
  doctorSeams().latest_lookup = [&](std::stop_token stop, const std::string& pkg, const std::string& channel)
      -> lib::Result<LatestRelease> {
    asked.push_back(pkg + "@" + channel);
    if (pkg == "orvi-runtime") {
      // A registry that never answers: only the limit ends the wait.
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // This text must not reach the user: the result is expected to say that the registry did not
      // answer.
      return lib::Fail(lib::Err("context canceled"));
    }
    return LatestRelease{"1.5.0", "2.4"};
  };
  // Short enough to keep the test quick. The three seconds allowed below leave room for a slow
  // machine while still catching a wait that does not end.
  doctorSeams().latest_limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  doctorRuntime r = collectDoctorRuntime(app.root().string(), true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(asked, (Strings{"orvi-runtime@latest", "tessarin-core-runtime-edge@stable"}));
  EXPECT_NE(Find(r, "orvi-runtime")->latest->error.find("did not answer"), std::string::npos);
  // The package after the hanging one still gets its answer, so one timeout does not end the
  // remaining lookups.
  EXPECT_TRUE(Find(r, "tessarin-core-runtime-edge")->latest->update_available);

  // Signed out: no registry call at all.
  asked.clear();
  doctorSeams().session = [] { return false; };
  doctorRuntime signed_out = collectDoctorRuntime(app.root().string(), true);
  EXPECT_TRUE(asked.empty());
  // Each package still gets a result that holds the reason, so the missing check is shown instead
  // of passing silently.
  for (const auto& p : signed_out.packages) EXPECT_EQ(p.latest->error, "not signed in");
}

TEST(DoctorPaths, LocalArtifactPaths) {
  // Pairs of input and expected result, where an empty result means refused. "a/../b" stays inside
  // and becomes "b", while "a/../../b" climbs out. The entry with a NUL byte passes its length, as
  // the literal would otherwise end after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lib/a.so", "lib/a.so"},   {"./lib//a.so", "lib/a.so"}, {"a/../b", "b"},   {"a/../../b", ""},
      {"..", ""},                 {"/etc/passwd", ""},         {"", ""},          {".", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(localArtifactPath(in), want) << in;
  // The name is trimmed first. "legacy" is not offered as a variant, so it falls back to the plain
  // command just as an empty name does.
  EXPECT_EQ(variantInstallCommand(" edge "), "tessarin install runtime --variant edge");
  EXPECT_EQ(variantInstallCommand("legacy"), "tessarin install runtime");
  EXPECT_EQ(variantInstallCommand(""), "tessarin install runtime");
}

}  // namespace
}  // namespace doctor

namespace doctor {
namespace {

// Runs the lookup that doctorSeams() holds when no test has replaced it, so a seam left changed by
// another test would break this one.
TEST(DoctorLatestRegistry, TheDefaultLookupReadsTheSignedLatestManifest) {
  registry::testing::FakeRegistry fake;
  // The fake signs with its own key, which has to be pinned before the lookup for the manifest's
  // signature to be accepted.
  registry::SetPinnedKeysForTest({{fake.KeyID(), fake.PublicPEM()}});
  lib::testing::TempDir home;
  config::ScopedEnv env(lib::testing::Env({{"TESSARIN_API_URL", fake.URL()},
                                           {"TESSARIN_CI_KEY", "ci-test-key"},
                                           {"TESSARIN_DISABLE_KEYRING", "1"},
                                           {"HOME", home.str()}}));
  config::ScopedHome scoped_home(home.str());
  registry::testing::FakeManifest m;
  m.name = "tessarin-core-runtime-edge";
  m.version = "1.6.0";
  m.channel = "stable";
  // The blanks are deliberate: the lookup has to trim them, as "2.5" is expected below.
  m.abi_version = " 2.5 ";
  // The envelope form: its signature covers the compatibility section.
  fake.ScriptManifest("/registry/v1/releases/latest", 200, fake.EnvelopeReply(fake.Complete(m)));

  auto got = doctorSeams().latest_lookup(std::stop_token{}, "tessarin-core-runtime-edge", "stable");
  // Reset before the first ASSERT, because a failing ASSERT returns from the test and would leave
  // the fake key pinned for later ones.
  registry::SetPinnedKeysForTest({});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->version, "1.6.0");
  EXPECT_EQ(got->abi_version, "2.5");
  auto seen = fake.Requests("/registry/v1/releases/latest");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].query.find("package=tessarin-core-runtime-edge"), std::string::npos) << seen[0].query;
  EXPECT_NE(seen[0].query.find("channel=stable"), std::string::npos) << seen[0].query;
  // The token of the sign-in went along.
  EXPECT_NE(seen[0].headers["authorization"].find("Bearer "), std::string::npos);
}

}  // namespace
}  // namespace doctor

namespace doctor {
namespace {

TEST(DoctorLatestRegistry, AHangingRegistryCostsTheLimitOnly) {
  httpc::testing::FakePlatform fake;
  // Sign-in answers at once, so the delay falls on the manifest request alone.
  fake.Script("POST", "/auth/v1/token", httpc::testing::Reply(200, R"({"access_token":"t","expires_in":3600})"));
  httpc::testing::Answer slow = httpc::testing::Reply(200, "{}");
  slow.delay = std::chrono::seconds(2);  // the fake waits this out when it stops
  fake.Script("GET", "/registry/v1/releases/latest", slow);
  lib::testing::TempDir home;
  config::ScopedEnv env(lib::testing::Env({{"TESSARIN_API_URL", fake.URL()},
                                           {"TESSARIN_CI_KEY", "ci-test-key"},
                                           {"TESSARIN_DISABLE_KEYRING", "1"},
                                           {"HOME", home.str()}}));
  config::ScopedHome scoped_home(home.str());
  ScopedDoctorSeams seams;
  doctorSeams().latest_limit = std::chrono::milliseconds(300);
  doctorRuntimePackage p;
  p.name = "tessarin-core-runtime-edge";
  p.version = "1.4.0";
  auto start = std::chrono::steady_clock::now();
  doctorLatest l = lookupLatest(true, p);
  // The bound lies between the limit of 300 ms and the delay of 2 s, so passing means the lookup
  // gave up rather than waited for the reply. It is measured before the fake is destroyed, which
  // takes the rest of the delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(l.error, "registry did not answer within 300ms");
  // The request did go out, and once only: the error comes from the limit, not from an earlier
  // failure, and there was no second try.
  EXPECT_EQ(fake.Requests("GET", "/registry/v1/releases/latest").size(), 1u);
}

}  // namespace
}  // namespace doctor
