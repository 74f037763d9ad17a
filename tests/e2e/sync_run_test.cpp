// tessarin sync (and install sync) against the fake registry: the pinned version asked
// for, the lock left byte-identical, drift and changed digests refused before any
// download, hostile lock files refused before any request, links in the vendor tree,
// the event stream and the download cache on a second run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sstream>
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
using ::testing::Not;

// Runs the command-line program as a child process against an in-process fake registry and checks
// exit codes, output, files on disk and the requests the registry saw. A test normally writes a
// lock file from a list of served files, publishes the same or a deliberately different list as
// the manifest, then runs sync, so agreement or mismatch between lock and registry comes from the
// two lists. The fixture's registry and home directory last for one test, so request counts and
// cached downloads carry over from one run to the next within it. A manifest reply is scripted
// before the run that should read it.
std::string SyncSlurp(const fs::path& p) {
  // A file that can't be opened reads as an empty string, so a comparison with expected non-empty
  // content also fails when the file is missing.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes the letters of a digest and leaves its digits alone. The cast to unsigned char matters
// because toupper is undefined for negative char values.
std::string UpperHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Member order matters here: home is derived from tmp, and project and keys from home, so they
// must stay declared in this sequence.
class SyncRun : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Canonical, so that paths the tests build and compare as text hold no symbolic links from the
  // temporary directory's own location.
  fs::path home = fs::canonical(tmp.path());
  fs::path project = home / "app";
  FakeRegistry fake;
  std::string keys = (home / "keys.json").string();

  void SetUp() override {
    fs::create_directories(project);
    fake.WriteKeysFile(keys);
  }

  // With ci_key false the CI key is left out of the map, which is how a test runs without a
  // sign-in.
  std::map<std::string, std::string> Env(bool ci_key = true) {
    std::map<std::string, std::string> env{{"TESSARIN_API_URL", fake.URL()},
                                           {"TESSARIN_REGISTRY_PINNED_KEYS_FILE", keys},
                                           {"TESSARIN_DISABLE_KEYRING", "1"}};
    if (ci_key) env["TESSARIN_CI_KEY"] = "ci-test-key";
    return env;
  }

  // Appends --project-dir after the caller's arguments, so the same helper serves both "sync" and
  // "install sync". The call returns once the program has ended, so a test that must act during a
  // run uses e2e::Running instead.
  e2e::Result Run(std::vector<std::string> args, bool ci_key = true) {
    args.push_back("--project-dir");
    args.push_back(project.string());
    e2e::Options o;
    o.env = Env(ci_key);
    o.timeout = std::chrono::milliseconds(60000);
    return e2e::Run(home, args, o);
  }

  // Bad JSON records a failure together with the text and yields a default value, because a
  // function that returns a value can't use ASSERT. The test carries on after that.
  static lib::json::Value Parse(const std::string& text) {
    auto v = lib::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : lib::json::Value();
  }

  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // run can read it.
  void WriteLock(const std::string& text) { std::ofstream(project / "tessarin.lock", std::ios::binary) << text; }

  struct Served {
    std::string id, platform, path, bytes;
  };

  // Serves the files and scripts one manifest reply for pkg at version (no "v").
  void Publish(const std::string& pkg, const std::string& version, const std::vector<Served>& files,
               bool upper_digests = false) {
    FakeManifest m;
    m.name = pkg;
    m.version = version;
    for (const auto& f : files) {
      // The served name is package, version and id joined by dashes, such as
      // tessarin-core-runtime-1.2.3-ios-xcf. Tests that script a special download reply must spell
      // the same name.
      std::string served = pkg + "-" + version + "-" + f.id;
      fake.AddFile(served, f.bytes);
      // The digest is computed from the bytes actually served, so a mismatch with the lock arises
      // only when a test publishes other bytes than it pinned.
      std::string sha = registry::testing::Sha256Hex(f.bytes);
      m.artifacts.push_back(FakeArtifact{.id = f.id,
                                         .platform = f.platform,
                                         .path = f.path,
                                         .sha256 = upper_digests ? UpperHex(sha) : sha,
                                         .size_bytes = static_cast<std::int64_t>(f.bytes.size()),
                                         .url = fake.URL() + "/dl/" + served});
    }
    // Scripted for this exact package and version, so a request that kept the "v" of a pinned
    // v1.2.3 would not match it.
    fake.ScriptManifest(ManifestPath(pkg, version), 200, fake.PlainReply(m));
  }

  static std::string ManifestPath(const std::string& pkg, const std::string& version) {
    return "/registry/v1/releases/" + version + "/manifest?package=" + pkg;
  }

  // A version 1 lock of pkg pinning the files under their platform keys.
  static std::string LockOf(const std::string& pkg, const std::string& version, const std::vector<Served>& files) {
    // Files are grouped by platform, and an entry holds just path and digest. The artifact id is
    // not written, so a lock entry can be tied to a manifest entry by its path but not by id.
    lib::json::Value arts = lib::json::Value::object();
    for (const auto& f : files) {
      lib::json::Value e = lib::json::Value::object();
      e["path"] = f.path;
      e["sha256"] = registry::testing::Sha256Hex(f.bytes);
      // The first file of a platform creates its array; later ones for the same platform are
      // appended to it.
      if (!arts.contains(f.platform)) arts[f.platform] = lib::json::Value::array();
      arts[f.platform].push_back(e);
    }
    lib::json::Value v = lib::json::Value::object();
    v["version"] = "1";
    v["package"] = pkg;
    v["resolved_version"] = version;
    v["artifacts"] = arts;
    // A fixed time keeps the lock text the same for the same input.
    v["updated_at"] = "2026-03-01T09:30:00Z";
    return v.dump(2);
  }

  // Counts from the start of the test, not from the last run, so later checks compare running
  // totals.
  std::size_t Downloads() { return fake.Requests("/dl/").size(); }

  // Writes the files under home/tar-src and packs them by relative name, so the archive holds no
  // absolute paths. Names go into a shell command in single quotes and must not contain one
  // themselves.
  std::string TarGz(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path src = home / "tar-src";
    fs::create_directories(src);
    std::string cmd = "tar -czf '" + (home / "a.tgz").string() + "' -C '" + src.string() + "'";
    for (const auto& [n, c] : files) {
      fs::create_directories((src / n).parent_path());
      std::ofstream(src / n, std::ios::binary) << c;
      cmd += " '" + n + "'";
    }
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Returns the compressed archive itself, which is what gets served, hashed and counted.
    return SyncSlurp(home / "a.tgz");
  }

  // Index 0 is the iOS file of 11 bytes and index 1 the Android file of 70000 bytes. Tests pick
  // them by index and rely on these sizes.
  const std::vector<Served> runtime_files = {
      {"ios-xcf", "ios", "ios/TessarinCore.xcframework/Info.plist", "plist bytes"},
      {"android-so", "android", "android/jniLibs/arm64-v8a/libtessarin.so", std::string(70000, 'a')},
  };
};

// Runs one lock problem after another against the same registry, so the single check for no
// requests at the end covers the whole sequence.
TEST_F(SyncRun, MissingOrBrokenLockFailsBeforeAnyRequest) {
  // Without a lock (and without any sign-in at all) nothing reaches the network.
  auto r = Run({"sync", "--json"}, /*ci_key=*/false);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto v = Parse(r.out);
  EXPECT_EQ(v["error_code"], "KQ-INST-002");
  // The message must name the full path where the lock was looked for.
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr((project / "tessarin.lock").string()));

  struct Case {
    std::string name, lock, detail;
  };
  // Pairs a lock text with the part of the message it must produce. Both layouts appear: version 1
  // with a single package at the top, and version 2 with a map of packages. In the raw strings
  // JSON still decodes escapes, so 1.0#a\\b reaches the program as 1.0#a\b.
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\": ", "parse tessarin.lock"},
      {"climbing package name", R"({"version":"1","package":"../../.ssh","resolved_version":"1.0.0","artifacts":{}})",
       "not a valid package name"},
      {"upper-case package name", R"({"version":"1","package":"Runtime","resolved_version":"1.0.0","artifacts":{}})",
       "not a valid package name"},
      {"version with a slash",
       R"({"version":"1","package":"tessarin-core-runtime","resolved_version":"v1.0/../../x","artifacts":{}})",
       "invalid resolved_version"},
      {"version with a query",
       R"({"version":"1","package":"tessarin-core-runtime","resolved_version":"1.0?package=x","artifacts":{}})",
       "invalid resolved_version"},
      {"version with a fragment and backslash",
       R"({"version":"2","packages":{"orvi-spec":{"resolved_version":"1.0#a\\b","artifacts":{}}}})",
       "invalid resolved_version"},
      {"version of two dots",
       R"({"version":"1","package":"tessarin-core-runtime","resolved_version":"..","artifacts":{}})",
       "invalid resolved_version \"..\""},
      {"version of one dot after its v",
       R"({"version":"2","packages":{"orvi-spec":{"resolved_version":"v.","artifacts":{}}}})",
       "invalid resolved_version \"v.\""},
  };
  for (const auto& c : cases) {
    WriteLock(c.lock);
    // The CI key is present in these runs, so a missing sign-in can't be what stops the requests.
    r = Run({"sync", "--json"});
    EXPECT_EQ(r.exit_code, 1) << c.name << r.out << r.err;
    v = Parse(r.out);
    EXPECT_EQ(v["error_code"], "KQ-INST-003") << c.name;
    EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr(c.detail)) << c.name;
    EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("Path: " + (project / "tessarin.lock").string())) << c.name;
  }
  // A lock file that is a link to another file: where it stops being JSON, never what
  // that file holds.
  fs::remove(project / "tessarin.lock");
  { std::ofstream(home / "secrets.env") << "\n  API_TOKEN=sk-live-1234567890\n"; }
  // create_symlink throws when the name already exists, so the lock left by the last case has to
  // be removed first.
  fs::create_symlink(home / "secrets.env", project / "tessarin.lock");
  r = Run({"sync", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  v = Parse(r.out);
  EXPECT_EQ(v["error_code"], "KQ-INST-003");
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("parse tessarin.lock: invalid JSON at line 2, column 3"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("API_TOKEN")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("sk-live")));
  // This command gets no --project-dir; the lock is found through the working directory instead.
  e2e::Options in_project;
  in_project.env = Env();
  in_project.cwd = project;
  auto cur = e2e::Run(home, {"runtime", "current", "--json"}, in_project);
  EXPECT_THAT(cur.out + cur.err, HasSubstr("invalid JSON at line 2, column 3"));
  EXPECT_THAT(cur.out + cur.err, Not(HasSubstr("API_TOKEN")));

  // Requests add up over the test, so this holds for each run above, including the one through the
  // link.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_FALSE(fs::exists(project / "tessarin"));
}

// The lock pins v1.2.3 while the registry is asked for 1.2.3: the "v" is dropped for the request
// and kept in what the user sees.
TEST_F(SyncRun, SyncsThePinnedVersionAndLeavesTheLockAlone) {
  std::string tgz = TarGz({{"include/orvi.h", "// header"}, {"lib/liborvi.a", "archive"}});
  std::vector<Served> files = runtime_files;
  // A third artifact that is an archive. Its contents are expected unpacked under common/, so
  // include/orvi.h ends up at common/include/orvi.h.
  files.push_back({"headers", "common", "common/headers.tgz", tgz});
  WriteLock(LockOf("tessarin-core-runtime", "v1.2.3", files));
  // Taken before the first run, so that the later comparisons catch even a reformatted or re-dated
  // lock.
  std::string before = SyncSlurp(project / "tessarin.lock");
  // The registry answers with upper-case digests; the lock holds lower case.
  Publish("tessarin-core-runtime", "1.2.3", files, /*upper_digests=*/true);

  auto r = Run({"sync"});
  // ASSERT, since the remaining checks make no sense after a failed sync.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ok: Synced tessarin-core-runtime v1.2.3"));
  EXPECT_THAT(r.out, Not(HasSubstr("packages from")));
  // Three is the two runtime files plus the header archive.
  EXPECT_THAT(r.out, HasSubstr("Syncing 3 artifacts for tessarin-core-runtime (3 parallel)…"));
  auto asked = fake.Requests("/registry/v1/releases/");
  // The size is asserted before asked[0] is read.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/registry/v1/releases/1.2.3/manifest");
  EXPECT_EQ(asked[0].query, "package=tessarin-core-runtime");
  fs::path vendor = project / "tessarin/vendor/runtime";
  EXPECT_EQ(SyncSlurp(vendor / "android/jniLibs/arm64-v8a/libtessarin.so"), std::string(70000, 'a'));
  EXPECT_EQ(SyncSlurp(vendor / "ios/TessarinCore.xcframework/Info.plist"), "plist bytes");
  EXPECT_EQ(SyncSlurp(vendor / "common/include/orvi.h"), "// header");
  EXPECT_EQ(SyncSlurp(project / "tessarin.lock"), before);

  // JSON: exactly one object on standard output.
  Publish("tessarin-core-runtime", "1.2.3", files, true);
  r = Run({"sync", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = Parse(r.out);
  std::int64_t total = 0;
  // The archive counts with its compressed size, as served, not with the size of what it unpacks
  // to.
  for (const auto& f : files) total += static_cast<std::int64_t>(f.bytes.size());
  std::string t = std::to_string(total);
  // Compares the whole object, so an extra or missing field fails too. With one package, its bytes
  // equal the total.
  EXPECT_EQ(v, Parse(R"({"ok":true,"lockfile":")" + (project / "tessarin.lock").string() + R"(","total_bytes":)" + t +
                     R"(,"packages":[{"package":"tessarin-core-runtime","version":"v1.2.3","artifacts":3,"bytes":)" + t +
                     "}]}"));
  // Alphabetical order would put "lockfile" first, so "ok" in front shows that the keys were not
  // sorted.
  EXPECT_EQ(v.begin().key(), "ok") << "keys keep their record order";

  // install sync runs the same, over install's own --project-dir.
  Publish("tessarin-core-runtime", "1.2.3", files, true);
  r = Run({"install", "sync"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ok: Synced tessarin-core-runtime v1.2.3"));
  EXPECT_EQ(SyncSlurp(project / "tessarin.lock"), before);
}

// Deletes the vendor tree between two runs, so the files of the second run must be put back from
// the cache in the home directory.
TEST_F(SyncRun, UnchangedArtifactsComeFromTheCache) {
  WriteLock(LockOf("tessarin-core-runtime", "1.2.3", runtime_files));
  Publish("tessarin-core-runtime", "1.2.3", runtime_files);
  ASSERT_EQ(Run({"sync"}).exit_code, 0);
  EXPECT_EQ(Downloads(), 2u);
  fs::remove_all(project / "tessarin");

  // The second run asks for the manifest again, so it needs its own reply; the cache replaces the
  // artifact downloads, not this request.
  Publish("tessarin-core-runtime", "1.2.3", runtime_files);
  auto r = Run({"sync"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Still two in total, both from the first run.
  EXPECT_EQ(Downloads(), 2u) << "the second sync downloaded again";
  EXPECT_EQ(fake.Requests("/registry/v1/releases/").size(), 2u);
  EXPECT_EQ(SyncSlurp(project / "tessarin/vendor/runtime/ios/TessarinCore.xcframework/Info.plist"), "plist bytes");
}

// Both halves use the same two-package lock: first the registry lacks a pinned path, then it
// offers other bytes under the same path.
TEST_F(SyncRun, DriftAndChangedDigestsDownloadNothing) {
  // Two packages: the first in name order syncs, the second fails, and stays untouched.
  std::vector<Served> spec = {{"spec.json", "data", "spec.json", "{}"}};
  lib::json::Value lock = Parse(R"({"version":"2","packages":{}})");
  // A package entry is a complete version 1 lock here, so it carries version and package fields
  // besides the ones an entry needs.
  lock["packages"]["orvi-spec"] = Parse(LockOf("orvi-spec", "0.3.0", spec));
  lock["packages"]["tessarin-core-runtime"] = Parse(LockOf("tessarin-core-runtime", "v1.2.3", runtime_files));

  // A pinned path the manifest no longer has.
  WriteLock(lock.dump(2));
  Publish("orvi-spec", "0.3.0", spec);
  // The iOS file alone is offered while the lock pins the Android one as well.
  Publish("tessarin-core-runtime", "1.2.3", {runtime_files[0]});
  auto r = Run({"sync", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto v = Parse(r.out);
  EXPECT_EQ(v["error_code"], "KQ-INST-004");
  EXPECT_EQ(v["hint"], "tessarin install runtime --version v1.2.3   # to re-pin");
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("\"android/jniLibs/arm64-v8a/libtessarin.so\""));
  EXPECT_EQ(SyncSlurp(project / "tessarin/vendor/orvi-spec/spec.json"), "{}");
  EXPECT_EQ(Downloads(), 1u);  // orvi-spec's only
  // The iOS file matched its pin, yet it must not appear: one missing path stops the whole package
  // before its first download.
  EXPECT_FALSE(fs::exists(project / "tessarin/vendor/runtime/ios"));

  // Same paths, another digest for one of them.
  std::vector<Served> changed = runtime_files;
  // Only the published copy changes. The lock was written from runtime_files and keeps the digest
  // of the 70000 bytes.
  changed[1].bytes = "tampered";
  Publish("orvi-spec", "0.3.0", spec);
  Publish("tessarin-core-runtime", "1.2.3", changed);
  r = Run({"sync", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  v = Parse(r.out);
  EXPECT_EQ(v["error_code"], "KQ-INST-005");
  EXPECT_EQ(v["class"], "server");
  std::string detail = v["detail"].get<std::string>();
  // Both digests are checked with their labels, so swapping lock and registry in the message would
  // fail.
  EXPECT_THAT(detail, HasSubstr("Lockfile SHA: " + registry::testing::Sha256Hex(runtime_files[1].bytes)));
  EXPECT_THAT(detail, HasSubstr("Registry SHA: " + registry::testing::Sha256Hex("tampered")));
  EXPECT_THAT(v["hint"].get<std::string>(), HasSubstr("contact "));
  // The count stays at the one download of the first run, as orvi-spec has the same digest and is
  // already cached.
  EXPECT_EQ(Downloads(), 1u) << "orvi-spec came from the cache and the runtime was never fetched";
  EXPECT_FALSE(fs::exists(project / "tessarin/vendor/runtime/ios"));
}

// In the first half the version " v " loses its spaces and then its "v", which leaves nothing to
// ask for.
TEST_F(SyncRun, EmptyVersionAndFailedDownloads) {
  WriteLock(LockOf("tessarin-core-runtime", " v ", runtime_files));
  auto r = Run({"sync"});
  EXPECT_EQ(r.exit_code, 1);
  // Without --json the error text goes to standard error, so r.err is searched rather than r.out.
  EXPECT_THAT(r.err, HasSubstr("invalid lockfile: tessarin-core-runtime resolved_version is empty after normalization"));
  EXPECT_TRUE(fake.Requests("/registry/").empty());

  WriteLock(LockOf("tessarin-core-runtime", "1.2.3", {runtime_files[0]}));
  Publish("tessarin-core-runtime", "1.2.3", {runtime_files[0]});
  // The name must equal the one Publish built. The manifest still succeeds, so the failure comes
  // from the artifact itself.
  fake.ScriptDownload("tessarin-core-runtime-1.2.3-ios-xcf", DownloadStep{.status = 404, .body = "gone"});
  r = Run({"sync", "--json"});
  // A failed download exits with 5, while the lock and drift errors in the tests above exit with
  // 1.
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  auto v = Parse(r.out);
  EXPECT_EQ(v["error_code"], "KQ-NET-003");
  EXPECT_EQ(v["message"], "Couldn't download ios-xcf.");
  // The newline in the pattern pins the end of the value, so a longer platform name would not
  // match.
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("Platform: ios\n"));
  EXPECT_EQ(v["hint"], "run tessarin sync again; files already downloaded are reused");
}

// The link target starts empty, so a single file written through the link would show up in the
// is_empty checks.
TEST_F(SyncRun, NeverWritesThroughALinkInTheVendorTree) {
  fs::path outside = home / "dot-ssh";
  fs::create_directories(outside);
  fs::create_directories(project / "tessarin/vendor");
  fs::create_directory_symlink(outside, project / "tessarin/vendor/runtime");
  WriteLock(LockOf("tessarin-core-runtime", "1.2.3", runtime_files));
  Publish("tessarin-core-runtime", "1.2.3", runtime_files);
  auto r = Run({"sync"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("failed to create package dir"));
  EXPECT_TRUE(fs::is_empty(outside));

  // A link one level up is refused the same way.
  fs::remove(project / "tessarin/vendor/runtime");
  // The inner link has to go first, because fs::remove refuses a directory that isn't empty.
  // Removing a link leaves its target in place.
  fs::remove(project / "tessarin/vendor");
  fs::create_directory_symlink(outside, project / "tessarin/vendor");
  Publish("tessarin-core-runtime", "1.2.3", runtime_files);
  r = Run({"sync"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
}

// Reads the output as one JSON object per line and checks the first and last events by position,
// the ones between by type.
TEST_F(SyncRun, EventStream) {
  WriteLock(LockOf("tessarin-core-runtime", "1.2.3", runtime_files));
  Publish("tessarin-core-runtime", "1.2.3", runtime_files);
  auto r = Run({"sync", "--format", "ndjson"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<lib::json::Value> ev;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ev.push_back(Parse(line));
  // The least possible is started, one item for either file, and done.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front()["event"], "started");
  EXPECT_EQ(ev.front()["packages"], Parse(R"(["tessarin-core-runtime"])"));
  EXPECT_EQ(ev.front()["lockfile"], (project / "tessarin.lock").string());
  EXPECT_EQ(ev.front()["project_dir"], project.string());
  EXPECT_EQ(ev.back()["event"], "done");
  // 70000 bytes for the Android file plus 11 for "plist bytes".
  EXPECT_EQ(ev.back()["total_bytes"], 70000 + 11);
  // Keyed by artifact id, so a later item event for the same artifact replaces the earlier one,
  // and the size of 2 below counts artifacts rather than events.
  std::map<std::string, lib::json::Value> items;
  // Set by the loop, since the checks inside it would pass unnoticed if no progress event came.
  bool progress = false;
  for (const auto& e : ev) {
    EXPECT_EQ(e["command"], "tessarin sync");
    if (e["event"] == "item") items[e["artifact"].get<std::string>()] = e;
    if (e["event"] == "progress") {
      progress = true;
      EXPECT_EQ(e["package"], "tessarin-core-runtime");
      EXPECT_LE(e["percent"].get<double>(), 100.0);
    }
  }
  EXPECT_TRUE(progress);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["android-so"]["status"], "synced");
  EXPECT_EQ(items["android-so"]["platform"], "android");
  EXPECT_EQ(items["android-so"]["bytes"], 70000);
  EXPECT_EQ(items["android-so"]["sha256"], registry::testing::Sha256Hex(std::string(70000, 'a')));
}

TEST_F(SyncRun, InterruptedDownloadSaysHowToResume) {
  WriteLock(LockOf("tessarin-core-runtime", "1.2.3", {runtime_files[0]}));
  Publish("tessarin-core-runtime", "1.2.3", {runtime_files[0]});
  // The reply is held back for 4 seconds, so the signal arrives while the download is still under
  // way.
  fake.ScriptDownload("tessarin-core-runtime-1.2.3-ios-xcf", DownloadStep{.delay = std::chrono::milliseconds(4000)});
  e2e::Running run(home, {"sync", "--format", "ndjson", "--project-dir", project.string()}, Env());
  EXPECT_EQ(run.Event()["event"], "started");
  // Waits until the registry has seen the download request. Signalling right after "started" could
  // hit the program before it began to download.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake.Requests("/dl/").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(fake.Requests("/dl/").empty());
  auto sent = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 5);
  // The limit is shorter than the 4 second delay, so a program that waited for the reply before
  // ending would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(3000));
  // Stays empty when no error event is found, and the checks below then fail with the output
  // shown. If there are several, the last one counts.
  lib::json::Value error;
  std::istringstream in(run.Out());
  for (std::string line; std::getline(in, line);) {
    // Uses the library parser directly, because the fixture's Parse would record a failure for a
    // line that isn't JSON, and such lines are skipped here.
    auto v = lib::json::Parse(line);
    if (v && (*v)["event"] == "error") error = *v;
  }
  EXPECT_EQ(error["error_code"], "KQ-NET-003") << run.Out();
  EXPECT_EQ(error["hint"], "run tessarin sync again to resume where it stopped");
}

}  // namespace
