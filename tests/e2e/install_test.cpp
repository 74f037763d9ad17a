// tessarin install against a fake registry with its own pinned signing key: signed
// manifests in both forms, downloads that break, fail and expire, and the lock file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <thread>

#include "harness.h"
#include "lib/json.h"
#include "registry/testing/fake_registry.h"

namespace {

namespace fs = std::filesystem;
using registry::testing::DownloadStep;
using registry::testing::FakeArtifact;
using registry::testing::FakeManifest;
using registry::testing::FakeRegistry;
using ::testing::HasSubstr;

// A file that cannot be opened yields an empty string instead of an exception, so a missing file
// shows up as a failed comparison in the calling test.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own home directory, project directory and registry. The members are
// initialised in declaration order and build on each other: home needs tmp, while project and keys
// need home, so reordering them would read members before they are constructed.
class Install : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Links in the temporary path are resolved here, so strings built from home can be compared with
  // the paths the program reports, as the lockfile check does.
  fs::path home = fs::canonical(tmp.path());
  fs::path project = home / "app";
  FakeRegistry fake;
  std::string keys = (home / "keys.json").string();
  const std::string latest = "/registry/v1/releases/latest";

  void SetUp() override {
    fs::create_directories(project);
    fake.WriteKeysFile(keys);
  }

  // A complete signed-in environment. Tests that need a different one copy this map and erase or
  // replace a single entry, which keeps the cause of the failure they expect to that entry.
  std::map<std::string, std::string> Env() {
    return {{"TESSARIN_API_URL", fake.URL()},
            {"TESSARIN_CI_KEY", "ci-test-key"},
            {"TESSARIN_REGISTRY_PINNED_KEYS_FILE", keys},
            {"TESSARIN_DISABLE_KEYRING", "1"}};
  }

  // An empty env means the default from Env(), so a run without variables cannot be requested
  // here; the pinned keys test calls e2e::Run directly. The 30 seconds must exceed the retry
  // waits, which one test allows to reach almost 8 seconds.
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    o.env = env.empty() ? Env() : env;
    o.timeout = std::chrono::milliseconds(30000);
    return e2e::Run(home, args, o);
  }

  // Registers both files with the fake registry before describing them. The order of the artifacts
  // matters: tests call resize(1) to keep the library and drop the header. The query is appended
  // to both download addresses.
  FakeManifest CoreManifest(const std::string& query = "") {
    fake.AddFile("lib", std::string(100000, 'L'));
    fake.AddFile("header", "#pragma once\n");
    FakeManifest m;
    m.name = "tessarin-core-runtime";
    m.version = "1.2.3";
    m.artifacts.push_back(FakeArtifact{.id = "lib", .platform = "android", .path = "jniLibs/arm64-v8a/libcore.so",
                                       .url = fake.URL() + "/dl/lib" + query});
    // The empty platform is what the lock file later lists under "common", next to "android" for
    // the library.
    m.artifacts.push_back(
        FakeArtifact{.id = "header", .platform = "", .path = "include/core.h", .url = fake.URL() + "/dl/header" + query});
    return m;
  }

  // On a parse error the test is marked as failed with the text shown, and a default value is
  // returned so the empty result is never dereferenced.
  lib::json::Value JSON(const std::string& text) {
    auto v = lib::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : lib::json::Value();
  }

  // Looks for unfinished downloads directly in the cache directory. A cache that was never created
  // counts as no leftovers; without the check, directory_iterator would throw.
  std::vector<fs::path> PartFiles() {
    std::vector<fs::path> out;
    fs::path cache = home / ".tessarin" / "cache";
    if (!fs::exists(cache)) return out;
    for (const auto& e : fs::directory_iterator(cache))
      if (e.path().string().ends_with(".part")) out.push_back(e.path());
    return out;
  }
};

TEST_F(Install, PinnedKeysFileProblemsAtStart) {
  e2e::Options o;
  // A keys file that cannot be read is only worth a warning: the command still runs and exits with
  // 0.
  o.env = {{"TESSARIN_REGISTRY_PINNED_KEYS_FILE", "/nonexistent"}};
  auto r = e2e::Run(home, {"version"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("WARNING: TESSARIN_REGISTRY_PINNED_KEYS_FILE=\"/nonexistent\": "));
  EXPECT_THAT(r.err, HasSubstr(" (ignoring extra pinned keys)"));

  { std::ofstream(keys) << R"({"k1":"junk"})"; }
  // The braces above close the stream, so the text is on disk before the program reads it. Unlike
  // a missing file, a readable one with a malformed key is fatal, and it stops the program before
  // the version is printed.
  o.env = {{"TESSARIN_REGISTRY_PINNED_KEYS_FILE", keys}};
  r = e2e::Run(home, {"version"}, o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("registry: invalid pinned manifest key \"k1\": no PEM block found"));
  EXPECT_EQ(r.out, "");

  // Others may not change what the program trusts.
  fake.WriteKeysFile(keys);
  ::chmod(keys.c_str(), 0666);
  // The file holds valid keys again, so its mode 0666 alone causes the warning. It is then treated
  // like the missing file, not like the malformed one.
  r = e2e::Run(home, {"version"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("(ignoring extra pinned keys)"));
}

TEST_F(Install, NotSignedInMakesNoRegistryRequest) {
  // With no CI key in the map and the keyring disabled, the run has neither source of credentials.
  auto r = Run({"install", "core", "--json"}, {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_THAT(r.out, HasSubstr("KQ-AUTH-001"));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Install, PlainManifestInstallsAndPinsTheLock) {
  // The ampersand in the query has to survive the manifest, its signature and the client's
  // parsing; the last check of this test compares it with what the download request carried.
  fake.ScriptManifest(latest, 200, fake.PlainReply(CoreManifest("?a=1&b=2")));
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["lockfile"], (project / "tessarin.lock").string());
  EXPECT_EQ(v["skipped"], lib::json::Value::array());
  EXPECT_EQ(v["packages"][0]["package"], "tessarin-core-runtime");
  // The library has 100000 bytes, and the header has 13: twelve characters and the line feed.
  EXPECT_EQ(v["total_bytes"], 100000 + 13);

  fs::path vendor = project / "tessarin" / "vendor" / "runtime";
  // Comparing digests keeps a failure message to two short hex strings instead of two texts of
  // 100000 bytes.
  EXPECT_EQ(registry::testing::Sha256Hex(ReadAll(vendor / "jniLibs/arm64-v8a/libcore.so")),
            registry::testing::Sha256Hex(std::string(100000, 'L')));
  EXPECT_EQ(ReadAll(vendor / "include/core.h"), "#pragma once\n");

  std::string lock_text = ReadAll(project / "tessarin.lock");
  EXPECT_EQ(lock_text.back(), '}');
  auto lock = JSON(lock_text);
  EXPECT_EQ(lock["version"], "1");
  EXPECT_EQ(lock["package"], "tessarin-core-runtime");
  // The manifest says "1.2.3"; the lock file records it with a leading v.
  EXPECT_EQ(lock["resolved_version"], "v1.2.3");
  // This local hides the fixture's keys path until the end of the test.
  std::vector<std::string> keys;
  for (auto it = lock["artifacts"].begin(); it != lock["artifacts"].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("android", "common"));

  auto manifests = fake.Requests(latest);
  ASSERT_EQ(manifests.size(), 1u);
  // The word "core" from the command line has become the full package name, and "latest" is the
  // channel when no version is given.
  EXPECT_EQ(manifests[0].query, "channel=latest&package=tessarin-core-runtime");
  // The token differs from the CI key in Env(), so the key itself is not what this header carries.
  EXPECT_EQ(manifests[0].headers["authorization"], "Bearer fake-access-token");
  auto gets = fake.Requests("/dl/lib");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "a=1&b=2");
}

TEST_F(Install, SignedEnvelopeKeepsTheABIVersion) {
  FakeManifest m = CoreManifest();
  m.abi_version = "2.0";
  fake.ScriptManifest(latest, 200, fake.EnvelopeReply(m));
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(JSON(ReadAll(project / "tessarin.lock"))["abi_version"], "2.0");
}

TEST_F(Install, TamperedManifestIsRefusedBeforeAnyDownload) {
  // Both passes share one registry and one project directory, so the checks for no downloads and
  // no vendor directory in the second pass cover the first as well.
  for (bool envelope : {false, true}) {
    fake.ScriptManifest(latest, 200,
                        envelope ? fake.EnvelopeReply(CoreManifest(), true) : fake.PlainReply(CoreManifest(), true));
    auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    auto v = JSON(r.out);
    EXPECT_EQ(v["error_code"], "KQ-SUPPLY-003");
    EXPECT_EQ(v["hint"], "do not install \u2014 possible tampering; contact support");
    EXPECT_TRUE(fake.Requests("/dl/").empty());
    EXPECT_FALSE(fs::exists(project / "tessarin"));
  }
}

TEST_F(Install, UnpinnedKeyIsReported) {
  FakeManifest m = CoreManifest();
  // The reply is not tampered with, so the unknown key id is the one thing wrong; this is why the
  // code differs from the one for a bad signature.
  m.key_id = "some-other-key";
  fake.ScriptManifest(latest, 200, fake.PlainReply(m));
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(JSON(r.out)["error_code"], "KQ-SUPPLY-001");
}

TEST_F(Install, DefaultBuildTrustsNoKeyWithoutTheFile) {
  fake.ScriptManifest(latest, 200, fake.PlainReply(CoreManifest()));
  auto env = Env();
  // The manifest is signed correctly, but the key that signed it is known only through this file.
  // Without it the result is the same code as for an unknown key id.
  env.erase("TESSARIN_REGISTRY_PINNED_KEYS_FILE");
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()}, env);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(JSON(r.out)["error_code"], "KQ-SUPPLY-001");
  EXPECT_TRUE(fake.Requests("/dl/").empty());
}

TEST_F(Install, DigestMismatchFailsAfterOneGet) {
  FakeManifest m = CoreManifest();
  m.artifacts.resize(1);
  m.artifacts[0].id = "lib";
  // The wrong digest is set before PlainReply builds the signed reply, so the manifest itself
  // passes and the failure comes from checking the downloaded file.
  m.artifacts[0].sha256 = std::string(64, 'b');
  fake.ScriptManifest(latest, 200, fake.PlainReply(m));
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  EXPECT_EQ(r.exit_code, 5) << r.out;
  auto v = JSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-NET-003");
  EXPECT_EQ(v["message"], "Couldn't download lib.");
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("sha256 mismatch: expected "));
  // A mismatch is final: one GET, in contrast to broken transfers and 503 answers, which are tried
  // again. The partial file must go too, or a later run could resume from bad bytes.
  EXPECT_EQ(fake.Requests("/dl/lib").size(), 1u);
  EXPECT_TRUE(PartFiles().empty());
  EXPECT_FALSE(fs::exists(project / "tessarin.lock"));
}

TEST_F(Install, BrokenTransferResumesAfterAWait) {
  FakeManifest m = CoreManifest();
  m.artifacts.resize(1);
  fake.ScriptManifest(latest, 200, fake.PlainReply(m));
  // One step is scripted, so the second request is served normally. The first delivers bytes 0 to
  // 39999, hence the range that starts at 40000.
  fake.ScriptDownload("lib", DownloadStep{.cut_after = 40000});
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto gets = fake.Requests("/dl/lib");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].headers["range"], "bytes=40000-");
  EXPECT_GE(gets[1].at - gets[0].at, std::chrono::milliseconds(1000));
  // The whole content is compared, because a wrong join of the two parts could still have the
  // right length.
  EXPECT_EQ(ReadAll(project / "tessarin/vendor/runtime/jniLibs/arm64-v8a/libcore.so"), std::string(100000, 'L'));
}

TEST_F(Install, ServerErrorsAreRetriedWithWaits) {
  FakeManifest m = CoreManifest();
  m.artifacts.resize(1);
  fake.ScriptManifest(latest, 200, fake.PlainReply(m));
  fake.ScriptDownload("lib", DownloadStep{.status = 503});
  fake.ScriptDownload("lib", DownloadStep{.status = 503});
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto gets = fake.Requests("/dl/lib");
  ASSERT_EQ(gets.size(), 3u);
  // The span from the first to the third GET covers both waits together; the bounds leave room for
  // variation in each.
  auto waited = gets[2].at - gets[0].at;
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
}

TEST_F(Install, RefusedAddressIsRenewedFromASecondManifest) {
  FakeManifest m = CoreManifest();
  m.artifacts.resize(1);
  // The first manifest points to an address that answers 403. The second, scripted below, points
  // to /dl/lib, and the replies are served in the order they were scripted.
  m.artifacts[0].url = fake.URL() + "/dl/old-lib";
  fake.ScriptManifest(latest, 200, fake.PlainReply(m));
  fake.ScriptDownload("old-lib", DownloadStep{.status = 403, .body = "expired"});
  FakeManifest renewed = CoreManifest();
  renewed.artifacts.resize(1);
  fake.ScriptManifest(latest, 200, fake.PlainReply(renewed));
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(fake.Requests(latest).size(), 2u);
  EXPECT_EQ(fake.Requests("/dl/lib").size(), 1u);
}

TEST_F(Install, LinkInTheVendorTreeFailsTheInstall) {
  fs::path outside = home / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(project / "tessarin");
  // The link sits where the install would create its vendor directory, so writing through it would
  // put files outside the project. The check that the target stays empty proves this did not
  // happen.
  fs::create_directory_symlink(outside, project / "tessarin" / "vendor");
  fake.ScriptManifest(latest, 200, fake.PlainReply(CoreManifest()));
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("symbolic link"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// These runs use the signed-in default environment, so the empty request list at the end shows
// that the words alone were refused, not that credentials were lacking.
TEST_F(Install, WordAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;
  } cases[] = {
      {{"install", "--json"}, "KQ-INST-001", "Package argument is required."},
      {{"install", "orvi", "--variant", "edge", "--json"}, "KQ-INST-VARIANT",
       "--variant is only valid for runtime installs, not \"spec\"."},
      {{"install", "runtime", "--variant", "beta", "--json"}, "KQ-INST-VARIANT", "Unknown variant \"beta\"."},
      {{"install", "core", "spec", "--json"}, "KQ-INST-001", "\"core\" does not ship a spec."},
      {{"install", "widget", "--json"}, "KQ-INST-001", "Unknown package \"widget\"."},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    auto v = JSON(r.out);
    EXPECT_EQ(v["error_code"], c.code);
    EXPECT_EQ(v["message"], c.message);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Install, VersionOfDotsAsksTheRegistryNothing) {
  // As a path segment ".." would name another address of the registry.
  for (const std::string v : {"..", "v.", "..."}) {
    // Without its optional v, "v." is a lone dot, so the prefix must not hide a dot segment from
    // the check.
    auto r = Run({"install", "core", "--version", v, "--json", "--project-dir", project.string()});
    EXPECT_EQ(r.exit_code, 1) << v;
    EXPECT_EQ(JSON(r.out)["message"], "invalid --version \"" + v + "\" (expected v<semver> or <semver>)") << r.out;
  }
  // Requests matches by the start of the path, so this covers the latest address as well as
  // specific versions.
  EXPECT_TRUE(fake.Requests("/registry/v1/releases").empty());
}

TEST_F(Install, InterruptStopsTheDownloadAndKeepsTheLock) {
  { std::ofstream(project / "tessarin.lock") << "{\"version\":\"1\",\"package\":\"old\",\"resolved_version\":\"v1\"}"; }
  std::string before = ReadAll(project / "tessarin.lock");
  FakeManifest m = CoreManifest();
  m.artifacts.resize(1);
  fake.ScriptManifest(latest, 200, fake.PlainReply(m));
  // The delay is longer than the 3 seconds allowed between signal and exit, so a program that
  // first waited for the download to finish would fail the test.
  fake.ScriptDownload("lib", DownloadStep{.delay = std::chrono::milliseconds(4000)});
  e2e::Running run(home, {"install", "core", "--format", "ndjson", "--project-dir", project.string()}, Env());
  EXPECT_EQ(run.Event()["event"], "started");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The signal must arrive during the download, so the test waits for the GET to reach the
  // registry, for at most 10 seconds.
  while (fake.Requests("/dl/").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(fake.Requests("/dl/").empty());
  auto sent = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  int code = run.Wait(std::chrono::seconds(10));
  EXPECT_NE(code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(3000));
  EXPECT_THAT(run.Out(), HasSubstr("\"event\":\"error\""));
  EXPECT_EQ(ReadAll(project / "tessarin.lock"), before);
}

TEST_F(Install, CredentialsNeverGoToPlainHTTPElsewhere) {
  auto env = Env();
  // The CI key is still set, so the run has a credential to protect when it meets a plain HTTP
  // address on another host. The refusal must not print the key either.
  env["TESSARIN_API_URL"] = "http://registry.example.com";
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()}, env);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("refusing to send credentials"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("ci-test-key")));
}

TEST_F(Install, FileNamedTessarinBlocksBeforeAnyRequest) {
  { std::ofstream(project / "tessarin") << "binary"; }
  // The install needs a directory at this path for its vendor tree; the regular file in its place
  // has to be noticed before anything is requested.
  auto r = Run({"install", "core", "--json", "--project-dir", project.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(JSON(r.out)["error_code"], "KQ-INST-PROJECT");
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
