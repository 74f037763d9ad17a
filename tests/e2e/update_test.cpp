// tessarin update against a release host on 127.0.0.1 served over HTTPS with a
// throwaway certificate handed to the program through SSL_CERT_FILE. Each test copies the
// built program into a temporary bin directory and updates that copy, never the build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "harness.h"
#include "update/archive_testutil.h"
#include "update_host.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReleaseHost;
using e2e::UpdReadAll;
using e2e::UpdSha256;

// The "next release": answers the confirmation run like version 9.9.9 would.
const std::string kNextRelease =
    "#!/bin/sh\n"
    "if [ \"$1\" = update ] && [ \"$2\" = --post-update-confirm ]; then echo 'ok: tessarin 9.9.9 installed'; exit 0; fi\n"
    "echo 'tessarin 9.9.9'\n";

class Update : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path bin = home / "bin";
  fs::path exe = bin / "tessarin";
  fs::path cert = home / "ca.pem";
  ReleaseHost host{cert};
  std::string original;

  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(e2e::Binary(), exe);
    original = UpdReadAll(exe);
  }

  std::map<std::string, std::string> Env() {
    return {{"SSL_CERT_FILE", cert.string()}, {"TESSARIN_DIST_URL", host.URL()}, {"TESSARIN_NO_UPDATE_CHECK", ""}};
  }

  e2e::Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    e2e::Options o;
    o.env = Env();
    // Only a person at a terminal rolls back: the rollback is given one.
    o.stdin_tty = std::find(args.begin(), args.end(), "--rollback") != args.end();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.timeout = std::chrono::milliseconds(60000);
    return e2e::RunProgram(exe.string(), home, args, o);
  }

  std::string Publish(const std::string& version, const std::string& sha_override = "") {
    std::string archive = update::testing::TarGz({{"tessarin", kNextRelease}});
    std::string file = fmt::format("/tessarin_{}_linux_amd64.tar.gz", version);
    host.Serve("/tessarin-cli/v" + version + file, archive);
    std::string manifest = fmt::format(
        R"({{"schema":"tessarin.dist.manifest.v1","package":{{"name":"tessarin-cli","version":"{}"}},"artifacts":[{{"platform":"linux","arch":"x86_64","path":"{}","sha256":"{}"}}]}})",
        version, file, sha_override.empty() ? UpdSha256(archive) : sha_override);
    host.Serve("/tessarin-cli/latest/manifest.json", manifest);
    return archive;
  }

  fs::path CacheFile() { return home / ".cache/tessarin/update-check.json"; }
};

TEST_F(Update, CheckReportsNewerAndCurrentReleases) {
  Publish("9.9.9");
  auto r = Run({"update", "--check", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["latest"], "9.9.9");
  EXPECT_EQ(v["up_to_date"], false);
  EXPECT_EQ(v["channel"], "latest");
  EXPECT_EQ(v["install_method"], "manual");
  EXPECT_EQ(v["manifest_url"], host.URL() + "/tessarin-cli/latest/manifest.json");
  EXPECT_TRUE(fs::exists(CacheFile()));

  // The cache now names a newer release: ordinary commands say so, on standard error.
  auto notice = Run({"version"});
  EXPECT_NE(notice.err.find("↑ 9.9.9 available · tessarin update  (you have "), std::string::npos) << notice.err;
  struct Silent {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } silent[] = {{{"version"}, {{"CI", "1"}}},
                {{"version"}, {{"TESSARIN_NO_UPDATE_CHECK", "1"}}},
                {{"version", "--json"}, {}},
                {{"completion", "bash"}, {}}};
  for (const auto& s : silent) {
    auto q = Run(s.args, s.env);
    EXPECT_EQ(q.err.find("available"), std::string::npos) << s.args[0] << " " << q.err;
  }

  Publish("0.0.1");
  auto current = Run({"update", "--check", "--json"});
  EXPECT_EQ(current.exit_code, 0) << current.err;
  EXPECT_EQ(e2e::ParseJSON(current.out)["up_to_date"], true);
}

TEST_F(Update, TheManifestsTextsReachTheTerminalWithoutEscapes) {
  // A release host that writes escape sequences into its version and notes address.
  host.Serve("/tessarin-cli/latest/manifest.json",
             R"({"version":"9.9.9\u001b[2J","release_notes_url":"https://x.test/n\u001b]52;c;aGk=\u0007"})");
  auto check = Run({"update", "--check"});
  EXPECT_EQ(check.exit_code, 1) << check.err;
  EXPECT_NE(check.out.find("→ 9.9.9\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("https://x.test/n\n"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find_first_of("\x1b\x07"), std::string::npos) << check.out;
  // The notice every command shows reads the cached version.
  auto notice = Run({"version"});
  EXPECT_NE(notice.err.find("↑ 9.9.9 available"), std::string::npos) << notice.err;
  EXPECT_EQ(notice.err.find('\x1b'), std::string::npos) << notice.err;
  // JSON keeps the value, escaped by the writer.
  auto json = Run({"update", "--check", "--json"});
  EXPECT_EQ(e2e::ParseJSON(json.out)["latest"], "9.9.9\x1b[2J");
}

TEST_F(Update, MissingCacheIsRefreshedInTheBackgroundWithoutHoldingCommandsUp) {
  Publish("9.9.9");
  // The answer comes just inside the refresh's own five-second limit.
  host.Delay(std::chrono::milliseconds(4000));
  // Many quick commands while the refresh is still under way: each ends at once, none
  // crashes, and none prints a notice while there is no cache to read. (A loaded
  // machine may run the last few after the cache has come.)
  auto start = std::chrono::steady_clock::now();
  int before_cache = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = Run({"version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    if (!fs::exists(CacheFile())) {
      ++before_cache;
      EXPECT_EQ(r.err.find("available"), std::string::npos) << r.err;
    }
  }
  EXPECT_GE(before_cache, 3);
  // A command that waited for the refresh would take four seconds by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(CacheFile()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(CacheFile()));
  host.Delay(std::chrono::milliseconds(0));
  auto later = Run({"version"});
  EXPECT_NE(later.err.find("↑ 9.9.9 available"), std::string::npos) << later.err;
}

TEST_F(Update, UnreachableOrInsecureManifestFailsAndClearsTheCache) {
  Publish("9.9.9");
  ASSERT_EQ(Run({"update", "--check"}).exit_code, 1);
  ASSERT_TRUE(fs::exists(CacheFile()));
  auto r = Run({"update", "--check", "--json"}, {{"TESSARIN_UPDATE_MANIFEST_URL", "https://127.0.0.1:1/m.json"}});
  EXPECT_EQ(r.exit_code, 5);
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-NET-002");
  EXPECT_TRUE(v.contains("current") && v.contains("channel") && v.contains("manifest_url")) << r.out;
  EXPECT_FALSE(fs::exists(CacheFile()));

  int before = host.Hits();
  auto insecure = Run({"update", "--check"}, {{"TESSARIN_UPDATE_MANIFEST_URL", "http://example.invalid/m.json"}});
  EXPECT_EQ(insecure.exit_code, 5);
  EXPECT_NE(insecure.err.find("insecure http manifest URL not allowed (host \"example.invalid\"); HTTPS is required"),
            std::string::npos)
      << insecure.err;
  EXPECT_EQ(host.Hits(), before);
}

TEST_F(Update, ApplyReplacesTheCopyAndRollbackRestoresIt) {
  Publish("9.9.9");
  auto r = Run({"update", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok: tessarin 9.9.9 installed"), std::string::npos) << r.out;
  EXPECT_EQ(UpdReadAll(exe), kNextRelease);
  fs::path prev = home / ".tessarin/bin/tessarin.prev";
  EXPECT_EQ(UpdReadAll(prev), original);
  for (const auto& e : fs::directory_iterator(bin)) EXPECT_EQ(e.path().filename(), "tessarin") << e.path();

  // The stand-in cannot roll back; a real program that differs from the archived one
  // can (bytes after an ELF image are never loaded).
  std::string marked = original + "MARK";
  fs::remove(exe);
  { std::ofstream(exe, std::ios::binary) << marked; }
  fs::permissions(exe, fs::perms::owner_all);
  auto back = Run({"update", "--rollback"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(back.out.find("Rolled back tessarin"), std::string::npos) << back.out;
  EXPECT_EQ(UpdReadAll(exe), original);
  EXPECT_EQ(UpdReadAll(prev), marked);
  auto state = e2e::ParseJSON(UpdReadAll(home / ".cache/tessarin/auto-update.json"));
  EXPECT_FALSE(state["skip_version"].get<std::string>().empty());
}

// Rollback installs only what runs: a damaged archive, a FIFO or a link in its place is
// refused and the program stays as it is.
TEST_F(Update, RollbackRefusesWhatWouldNotRunAndAdoptsALeftoverSideCopy) {
  fs::path prev = home / ".tessarin/bin/tessarin.prev";
  fs::create_directories(prev.parent_path());
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string detail;
  };
  const Case cases[] = {
      {"truncated", [&] { std::ofstream(prev, std::ios::binary) << original.substr(0, 4096); },
       "rollback: the previous binary failed its check: "},
      {"empty", [&] { std::ofstream(prev, std::ios::binary); }, "rollback: the previous binary failed its check: "},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(prev.c_str(), 0700), 0); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    fs::remove(prev);
    c.plant();
    if (fs::is_regular_file(fs::symlink_status(prev))) fs::permissions(prev, fs::perms::owner_all);
    auto r = Run({"update", "--rollback", "--json"});
    EXPECT_EQ(r.exit_code, 5) << c.label << r.out << r.err;
    auto v = e2e::ParseJSON(r.out);
    EXPECT_EQ(v["error_code"], "KQ-UPD-ROLLBACK") << c.label;
    EXPECT_NE(v["detail"].get<std::string>().find(c.detail), std::string::npos) << c.label << ": " << v["detail"];
    EXPECT_EQ(UpdReadAll(exe), original) << c.label;
  }
  // A run killed between its swap and its archiving left the replaced program beside the
  // new one: that is what rollback puts back.
  fs::remove(prev);
  fs::copy_file(exe, bin / "tessarin.prev.tmp");
  std::string marked = original + "MARK";
  fs::remove(exe);
  { std::ofstream(exe, std::ios::binary) << marked; }
  fs::permissions(exe, fs::perms::owner_all);
  auto back = Run({"update", "--rollback"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(UpdReadAll(exe), original);
  EXPECT_EQ(UpdReadAll(prev), marked);
  EXPECT_FALSE(fs::exists(bin / "tessarin.prev.tmp"));
}

// A hook answers an agent on every tool call: it starts no notice refresh, and an
// ordinary command whose refresh fails starts the next one an hour later, not at once.
TEST_F(Update, HooksStartNoRefreshAndAFailedOneWaitsAnHour) {
  fs::path attempt = home / ".cache/tessarin/update-check.attempt";
  std::map<std::string, std::string> unreachable = {{"TESSARIN_DIST_URL", "https://127.0.0.1:1"}};
  e2e::Options o;
  o.env = Env();
  o.env["TESSARIN_DIST_URL"] = "https://127.0.0.1:1";
  o.stdin_text = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  // Every hidden command is started by another program: the guard's, the facts' and the
  // link hook, whatever their names.
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"guard", "hook"}, {"velmora", "telemetry", "link"}, {"velmora", "telemetry", "facts", "hook"}}) {
    auto hook = e2e::RunProgram(exe.string(), home, words, o);
    EXPECT_EQ(hook.exit_code, 0) << words.back() << hook.err;
    EXPECT_FALSE(fs::exists(attempt)) << words[1];
  }
  auto first = Run({"version"}, unreachable);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(fs::exists(attempt));
  std::string when = UpdReadAll(attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = Run({"version"}, unreachable);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(UpdReadAll(attempt), when) << "a second refresh started within the hour";
  EXPECT_FALSE(fs::exists(CacheFile()));
}

TEST_F(Update, JSONApplyPrintsOneObject) {
  Publish("9.9.9");
  auto r = Run({"update", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = e2e::ParseJSON(r.out);  // one object: the child's line goes elsewhere
  EXPECT_EQ(v["installed"], "9.9.9");
  EXPECT_EQ(v["previous_binary"], (home / ".tessarin/bin/tessarin.prev").string());
  EXPECT_FALSE(v["current"].get<std::string>().empty());
  EXPECT_EQ(UpdReadAll(exe), kNextRelease);
}

TEST_F(Update, PromptAcceptsOnlyYes) {
  Publish("9.9.9");
  for (const char* answer : {"", "\n", "no\n", "yess\n"}) {
    e2e::Options o;
    o.env = Env();
    o.stdin_text = answer;
    auto r = e2e::RunProgram(exe.string(), home, {"update"}, o);
    EXPECT_EQ(r.exit_code, 1) << answer;
    EXPECT_NE(r.err.find("Apply update from "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("KQ-UPD-ABORT"), std::string::npos) << r.err;
  }
  EXPECT_EQ(UpdReadAll(exe), original);
  // Agent mode never prompts; its default JSON output only checks.
  auto agent = Run({"update", "--format", "text"}, {{"TESSARIN_AGENT", "1"}});
  EXPECT_EQ(agent.exit_code, 1);
  EXPECT_NE(agent.err.find("KQ-AGENT-001"), std::string::npos) << agent.out << agent.err;
  EXPECT_EQ(agent.err.find("Apply update from "), std::string::npos) << agent.err;
  auto agent_json = Run({"update"}, {{"TESSARIN_AGENT", "1"}});
  EXPECT_EQ(agent_json.exit_code, 1);
  EXPECT_EQ(e2e::ParseOrNull(agent_json.out)["up_to_date"], false) << agent_json.out;
  e2e::Options o;
  o.env = Env();
  o.stdin_text = " YES \n";
  auto yes = e2e::RunProgram(exe.string(), home, {"update"}, o);
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_EQ(UpdReadAll(exe), kNextRelease);
}

TEST_F(Update, ApplyRefusals) {
  Publish("9.9.9", std::string(64, '0'));
  auto bad = Run({"update", "--yes", "--json"});
  EXPECT_EQ(bad.exit_code, 5);
  auto v = e2e::ParseJSON(bad.out);
  EXPECT_EQ(v["error_code"], "KQ-UPD-APPLY");
  EXPECT_NE(v["detail"].get<std::string>().find("download: SHA-256 mismatch (got "), std::string::npos);
  EXPECT_NE(v["detail"].get<std::string>().find("; refusing to apply"), std::string::npos);
  EXPECT_EQ(UpdReadAll(exe), original);

  host.Serve("/tessarin-cli/latest/manifest.json",
             R"({"schema":"tessarin.dist.manifest.v1","package":{"version":"9.9.9"},"artifacts":[{"platform":"darwin","arch":"arm64","path":"/a.zip","sha256":"ab"}]})");
  auto none = Run({"update", "--yes", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  auto n = e2e::ParseJSON(none.out);
  EXPECT_EQ(n["error_code"], "KQ-UPD-NOPLATFORM");
  EXPECT_EQ(n["message"], "No linux/amd64 binary in the latest manifest.");

  auto noprev = Run({"update", "--rollback", "--json"});
  EXPECT_EQ(noprev.exit_code, 1);
  EXPECT_EQ(e2e::ParseJSON(noprev.out)["error_code"], "KQ-UPD-NOPREV");

  fs::create_directories(home / ".cache/tessarin");
  fs::path lock = home / ".cache/tessarin/auto-update.lock";
  { std::ofstream(lock) << "someone else"; }
  auto busy = Run({"update", "--rollback", "--json"});
  EXPECT_EQ(busy.exit_code, 5);
  EXPECT_EQ(e2e::ParseJSON(busy.out)["error_code"], "KQ-UPD-BUSY");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(16));
  auto stale = Run({"update", "--rollback", "--json"});
  EXPECT_EQ(e2e::ParseJSON(stale.out)["error_code"], "KQ-UPD-NOPREV");  // the lock was taken over
  EXPECT_EQ(UpdReadAll(exe), original);
}

TEST_F(Update, ManagedInstallIsRefusedBeforeAnyTraffic) {
  fs::path managed = home / ".local/share/mise/installs/tessarin/1.0.0/bin";
  fs::create_directories(managed);
  fs::copy_file(exe, managed / "tessarin");
  Publish("9.9.9");
  e2e::Options o;
  o.env = Env();
  auto r = e2e::RunProgram((managed / "tessarin").string(), home, {"update", "--yes", "--json"}, o);
  EXPECT_EQ(r.exit_code, 1);
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-UPD-MANAGED");
  EXPECT_EQ(v["hint"], "mise upgrade tessarin  (use --force to override at your own risk)");
  EXPECT_EQ(host.Hits(), 0);

  auto forced = e2e::RunProgram((managed / "tessarin").string(), home, {"update", "--yes", "--force"}, o);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(UpdReadAll(managed / "tessarin"), kNextRelease);
}

TEST_F(Update, FlagsDecideWhatRuns) {
  Publish("9.9.9");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of standard output
  } cases[] = {
      {{"update", "--check", "--yes", "--json"}, 1, "\"up_to_date\": false"},
      {{"update", "--json"}, 1, "\"up_to_date\": false"},
      {{"update", "--rollback", "--check", "--json"}, 1, "KQ-UPD-NOPREV"},
      {{"update", "--post-update-confirm", "--rollback", "--check"}, 0, "installed"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[1] << " " << r.out;
  }
  EXPECT_EQ(UpdReadAll(exe), original);

  Publish("0.0.1");
  auto older = Run({"update", "--yes"});
  EXPECT_EQ(older.exit_code, 0) << older.err;
  EXPECT_NE(older.out.find("is already up to date"), std::string::npos) << older.out;
  EXPECT_EQ(UpdReadAll(exe), original);
}

}  // namespace
