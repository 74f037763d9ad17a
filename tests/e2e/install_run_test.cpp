// The whole install run against the fake registry: several targets with refusals passed
// over, the NDJSON event stream, job limits, archives made by GNU tar and hostile ones,
// reinstalls that prune, ABI change warnings and the lock file of two packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Runs the real command line program against a fake registry and checks exit code, output,
// installed files and lock file. A test first scripts the registry's answers, through Publish,
// Refuse or a manifest of its own, then starts the program with Run or, when it must act while the
// program works, with e2e::Running. The environment from Env ties the two together: it points the
// program at the fake's URL and at the keys file written in SetUp. Helpers that build archives go
// through system tools and hand back the bytes, which Publish then serves.
class InstallRun : public ::testing::Test {
 protected:
  // The order of these members matters: home reads tmp, and project and keys read home, so each
  // must be declared after the one it uses.
  e2e::TempDir tmp;
  // Canonical, because tests compare paths printed by the program with strings built from here; a
  // link in the temporary path could make the two differ.
  fs::path home = fs::canonical(tmp.path());
  fs::path project = home / "app";
  FakeRegistry fake;
  std::string keys = (home / "keys.json").string();
  const std::string latest = "/registry/v1/releases/latest";

  void SetUp() override {
    fs::create_directories(project);
    // Must happen before the first run, as Env names this file in each environment it builds.
    fake.WriteKeysFile(keys);
  }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"TESSARIN_API_URL", fake.URL()},
                                           {"TESSARIN_CI_KEY", "ci-test-key"},
                                           {"TESSARIN_REGISTRY_PINNED_KEYS_FILE", keys},
                                           {"TESSARIN_DISABLE_KEYRING", "1"}};
    // Assignment, not insert: a key given by the test replaces the default of the same name
    // instead of being dropped.
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Appends --project-dir to the caller's arguments, so tests must not pass it themselves. Tests
  // that start e2e::Running bypass this helper and have to add both the option and Env() on their
  // own.
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.push_back("--project-dir");
    args.push_back(project.string());
    e2e::Options o;
    o.env = Env(std::move(extra));
    o.timeout = std::chrono::milliseconds(60000);
    return e2e::Run(home, args, o);
  }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A parse failure is recorded but does not stop the test: the caller gets a default value, and
  // its later checks on fields then run against that.
  lib::json::Value Parse(const std::string& text) {
    auto v = lib::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : lib::json::Value();
  }

  // Publish and Refuse both build their URL here, so for one package they script the same request.
  // The name is put in unescaped and must need no URL encoding.
  std::string Query(const std::string& pkg) { return latest + "?channel=latest&package=" + pkg; }

  // One package of one data artifact served under the given file name.
  void Publish(const std::string& pkg, const std::string& version, const std::string& file, std::string bytes,
               const std::string& abi = "") {
    // Package and version are part of the served name, so two versions of one file never share a
    // URL. For example orvi-spec, 0.3.0 and spec.json give orvi-spec-0.3.0-spec.json, the name a
    // test must pass to ScriptDownload to slow that file down.
    std::string served = pkg + "-" + version + "-" + file;
    // Hash and size are taken before the bytes are moved into the fake; after the move the string
    // no longer reliably holds them.
    std::string sha = registry::testing::Sha256Hex(bytes);
    auto size = static_cast<std::int64_t>(bytes.size());
    fake.AddFile(served, std::move(bytes));
    FakeManifest m;
    m.name = pkg;
    m.version = version;
    m.abi_version = abi;
    // The empty platform is what the tests later find as "data", both in the lock's artifacts and
    // in the event stream.
    m.artifacts.push_back(FakeArtifact{
        .id = file, .platform = "", .path = file, .sha256 = sha, .size_bytes = size, .url = fake.URL() + "/dl/" + served});
    // The ABI version travels in the signed envelope's compat block.
    fake.ScriptManifest(Query(pkg), 200, abi.empty() ? fake.PlainReply(m) : fake.EnvelopeReply(m));
  }

  // Takes the place of Publish for a package the registry won't hand out. The code goes into the
  // JSON text as it is, so it must hold no quotes or backslashes. In the tests below 403 surfaces
  // as "not entitled" and 404 as "not published".
  void Refuse(const std::string& pkg, int status, const std::string& code) {
    fake.ScriptManifest(Query(pkg), status, R"({"code":")" + code + R"(","message":"refused"})");
  }

  // A gzip tar made by GNU tar from files given as (name, content).
  std::string GnuTarGz(const std::vector<std::pair<std::string, std::string>>& files) {
    // A fresh directory for each call, so files of an earlier archive can't slip into this one.
    fs::path src = home / ("tar-src-" + std::to_string(counter_++));
    std::vector<std::string> names;
    for (const auto& [n, c] : files) {
      fs::create_directories((src / n).parent_path());
      // The stream is a temporary, closed at the end of the statement, so the content is on disk
      // before tar reads it.
      std::ofstream(src / n, std::ios::binary) << c;
      // Single quotes guard the name from the shell, which works as long as the name holds no
      // single quote itself.
      names.push_back("'" + n + "'");
    }
    fs::path out = src.string() + ".tgz";
    std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "'";
    // Files are named one by one rather than as ".", so the archive has no entries for directories
    // and no "./" prefix.
    for (const auto& n : names) cmd += " " + n;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Slurp(out);
  }

  // A gzip tar written header by hand, for names no archiver stores as given.
  std::string HandTarGz(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string tar;
    for (const auto& [name, data] : files) {
      // Starting from zeros leaves unused fields empty and ends a name shorter than 100 bytes with
      // a NUL.
      char h[512] = {};
      // The name field is 100 bytes; a longer name would be cut here rather than run into the mode
      // field.
      std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
      std::snprintf(h + 100, 8, "%07o", 0644);
      std::snprintf(h + 108, 8, "%07o", 0);
      std::snprintf(h + 116, 8, "%07o", 0);
      // Sizes are octal text: eleven digits and the NUL fill the 12 bytes exactly. The two bytes
      // "A2" give 00000000002.
      std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(data.size()));
      std::snprintf(h + 136, 12, "%011o", 0);
      // The checksum is defined over a header whose own checksum field reads as spaces, so they
      // must be set before the sum and replaced only after it.
      std::memset(h + 148, ' ', 8);
      h[156] = '0';
      // Six bytes, so the string's closing NUL is copied too; it is part of the magic, and the
      // version digits follow right after it.
      std::memcpy(h + 257, "ustar", 6);
      std::memcpy(h + 263, "00", 2);
      unsigned sum = 0;
      // Summed as unsigned bytes: with a signed char, a name byte above 127 would lower the sum
      // and the header would be rejected.
      for (unsigned char ch : h) sum += ch;
      std::snprintf(h + 148, 8, "%06o", sum);
      tar.append(h, 512);
      tar += data;
      // Pads the data to the next 512-byte boundary, where the next header has to begin. Two bytes
      // need 510 zeros; the outer modulo makes it 0, not 512, when the data is empty or already
      // fits.
      tar.append((512 - data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of a tar.
    tar.append(1024, '\0');
    fs::path raw = home / ("hand-" + std::to_string(counter_++) + ".tar");
    std::ofstream(raw, std::ios::binary) << tar;
    // gzip replaces the .tar with a .tar.gz, which is why the result is read under the longer
    // name. With -n no file name or time is stored.
    EXPECT_EQ(std::system(("gzip -nf '" + raw.string() + "'").c_str()), 0);
    return Slurp(raw.string() + ".gz");
  }

  // Expects one JSON document per line. Blank lines are passed over, while a line that isn't JSON
  // fails the test through Parse and still takes a place in the result.
  std::vector<lib::json::Value> Events(const std::string& out) {
    std::vector<lib::json::Value> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) v.push_back(Parse(line));
    return v;
  }

 private:
  // Shared by both archive helpers to number their files. It starts again at 0 for each test,
  // which is fine because each test also has its own temporary directory.
  int counter_ = 0;
};

// The name "orvi" alone stands for two targets, so one refusal leaves something to install and the
// run still succeeds.
TEST_F(InstallRun, RefusedTargetsOfAProductAreSkipped) {
  Publish("orvi-spec", "0.3.0", "spec.json", "{}");
  Refuse("orvi-runtime", 403, "FORBIDDEN");
  auto r = Run({"install", "orvi", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = Parse(r.out);
  // Compares the whole array, so an extra skipped entry fails the test as well as a missing one.
  EXPECT_EQ(v["skipped"], Parse(R"([{"package":"orvi runtime","reason":"not entitled"}])"));
  ASSERT_EQ(v["packages"].size(), 1u);
  EXPECT_EQ(v["packages"][0]["package"], "orvi-spec");
  // With a single package the lock names it at the top level; TwoPackagesWriteVersionTwo covers
  // the form with a "packages" object.
  EXPECT_EQ(Parse(Slurp(project / "tessarin.lock"))["package"], "orvi-spec");

  // Text output shows the skipped row.
  Publish("orvi-spec", "0.3.0", "spec.json", "{}");
  Refuse("orvi-runtime", 403, "FORBIDDEN");
  r = Run({"install", "orvi"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Installed orvi-spec 0.3.0"));
  EXPECT_THAT(r.out, HasSubstr("skipped"));
  EXPECT_THAT(r.out, HasSubstr("not entitled"));
}

TEST_F(InstallRun, EverythingRefusedInstallsNothingAndKeepsTheLock) {
  { std::ofstream(project / "tessarin.lock") << R"({"version":"1","package":"old","resolved_version":"v1"})"; }
  // Kept as raw text, so that even a rewrite with the same meaning but other formatting would be
  // noticed.
  std::string before = Slurp(project / "tessarin.lock");
  Refuse("orvi-runtime", 403, "FORBIDDEN");
  Refuse("orvi-spec", 404, "NOT_FOUND");
  auto r = Run({"install", "orvi", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto v = Parse(r.out);
  EXPECT_EQ(v["error_code"], "KQ-INST-EMPTY");
  EXPECT_EQ(v["message"], "Nothing installed.");
  // One line per target, in the order the product lists them, each with the reason derived from
  // its own refusal.
  EXPECT_EQ(v["detail"], "- orvi runtime: not entitled\n- orvi spec: not published");
  EXPECT_EQ(Slurp(project / "tessarin.lock"), before);

  // A single target is never skipped: the refusal is the error.
  Refuse("tessarin-core-runtime", 403, "FORBIDDEN");
  // "core" resolves to one package, so there is no other target to carry on with and the
  // registry's refusal decides the error code.
  r = Run({"install", "core", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Parse(r.out)["error_code"], "KQ-INST-FORBIDDEN");
  EXPECT_EQ(Slurp(project / "tessarin.lock"), before);
}

TEST_F(InstallRun, NdjsonStream) {
  Publish("orvi-spec", "0.3.0", "spec.json", std::string(300000, 's'));
  Refuse("orvi-runtime", 403, "FORBIDDEN");
  // The loop below needs at least one progress line, so the download is made to last a while.
  fake.ScriptDownload("orvi-spec-0.3.0-spec.json", DownloadStep{.delay = std::chrono::milliseconds(200)});
  auto r = Run({"install", "orvi", "--format", "ndjson"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto ev = Events(r.out);
  // Stops the test here if the stream is too short, as front() and back() on an empty vector are
  // undefined.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front()["event"], "started");
  EXPECT_EQ(ev.front()["targets"], Parse(R"(["orvi runtime","orvi spec"])"));
  EXPECT_EQ(ev.front()["project_dir"], project.string());
  // Env sets no job count, so this is the default; the next test sees the same 4 for values that
  // can't be used.
  EXPECT_EQ(ev.front()["jobs"], 4);
  EXPECT_EQ(ev.back()["event"], "done");
  EXPECT_EQ(ev.back()["ok"], true);
  EXPECT_EQ(ev.back()["lockfile"], (project / "tessarin.lock").string());
  // The checks in the loop run only for events that turn up. These flags make sure each kind did,
  // or an absent event would pass unnoticed.
  bool installed = false, skipped = false, progress = false;
  for (const auto& e : ev) {
    EXPECT_TRUE(e.contains("ts")) << e.dump();
    EXPECT_EQ(e["command"], "tessarin install") << e.dump();
    if (e["event"] == "progress") {
      progress = true;
      EXPECT_EQ(e["bytes_total"], 300000);
      double pct = e["percent"].get<double>();
      EXPECT_LE(pct, 100.0);
      // Percentages carry at most one decimal, so ten times the value must be whole. The small
      // addend keeps a product that lands just under 333 from being floored to 332; 44.47 would
      // still fail, as 444.7 floors to 444.
      EXPECT_DOUBLE_EQ(pct * 10, std::floor(pct * 10 + 1e-9)) << e.dump();
    }
    if (e["event"] == "item" && e["status"] == "installed") {
      installed = true;
      EXPECT_EQ(e["package"], "orvi-spec");
      EXPECT_EQ(e["artifact"], "spec.json");
      EXPECT_EQ(e["platform"], "data");
      EXPECT_EQ(e["bytes"], 300000);
      EXPECT_EQ(e["sha256"], registry::testing::Sha256Hex(std::string(300000, 's')));
      EXPECT_THAT(e["path"].get<std::string>(), HasSubstr("tessarin/vendor/orvi-spec/spec.json"));
    }
    if (e["event"] == "item" && e["status"] == "skipped") {
      skipped = true;
      EXPECT_EQ(e["kind"], "package");
      EXPECT_EQ(e["package"], "orvi runtime");
      EXPECT_EQ(e["reason"], "not entitled");
    }
  }
  EXPECT_TRUE(installed);
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(progress);

  // A failed run ends with exactly one error line.
  Refuse("orvi-runtime", 403, "FORBIDDEN");
  Refuse("orvi-spec", 404, "NOT_FOUND");
  r = Run({"install", "orvi", "--format", "ndjson"});
  EXPECT_EQ(r.exit_code, 1);
  ev = Events(r.out);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"], "error");
  // Together with the check on the last event this rules out an error line per refused target: two
  // targets were refused, yet one error is reported.
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e["event"] == "error"; }), 1);
}

TEST_F(InstallRun, JobLimitBoundsParallelDownloads) {
  struct Case {
    std::string value;
    int jobs;
  };
  // 32 is cut down to the ceiling of 16, blanks around a number are ignored, and zero or a word
  // falls back to the default of 4.
  for (const Case& c : {Case{"32", 16}, Case{" 3 ", 3}, Case{"0", 4}, Case{"many", 4}}) {
    Publish("orvi-spec", "0.3.0", "spec.json", "{}");
    Refuse("orvi-runtime", 403, "FORBIDDEN");
    auto r = Run({"install", "orvi", "--format", "ndjson"}, {{"TESSARIN_INSTALL_JOBS", c.value}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(Events(r.out).front()["jobs"], c.jobs) << c.value;
  }

  // Six slow artifacts of one target with two jobs: never three at once.
  FakeManifest m;
  m.name = "orvi-spec";
  m.version = "0.4.0";
  // Long compared with the time a local request takes, so the gaps between request times show how
  // many downloads ran together.
  const auto delay = std::chrono::milliseconds(400);
  for (int i = 0; i < 6; ++i) {
    std::string id = "part" + std::to_string(i);
    fake.AddFile(id, "data" + id);
    fake.ScriptDownload(id, DownloadStep{.delay = delay});
    m.artifacts.push_back(FakeArtifact{.id = id, .path = id + ".bin", .url = fake.URL() + "/dl/" + id});
  }
  fake.ScriptManifest(Query("orvi-spec"), 200, fake.PlainReply(m));
  // The words come in the other order than elsewhere, and must still select orvi-spec.
  auto r = Run({"install", "spec", "orvi", "--json"}, {{"TESSARIN_INSTALL_JOBS", "2"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto gets = fake.Requests("/dl/part");
  // Exactly six also means that no part was fetched twice; a repeat would blur the timing below.
  ASSERT_EQ(gets.size(), 6u);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& g : gets) at.push_back(g.at);
  // Sorted so that each request can be compared with the one two places earlier. With two jobs the
  // starts fall near 0, 0, 400, 400, 800 and 800 ms, so at[2] - at[0] is about 400; three at once
  // would make it about 0. The 50 ms allowed below absorb jitter in the recorded times.
  std::sort(at.begin(), at.end());
  // A third request can only start once one of the two before it has been answered.
  for (std::size_t i = 2; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 2], delay - std::chrono::milliseconds(50)) << i;
}

TEST_F(InstallRun, TwoThousandArtifactsRunOnAPoolOfJobsWorkers) {
  FakeManifest m;
  m.name = "orvi-spec";
  m.version = "1.0.0";
  for (int i = 0; i < 2000; ++i) {
    std::string id = "a" + std::to_string(i);
    fake.AddFile(id, "bytes of " + id);
    m.artifacts.push_back(FakeArtifact{.id = id, .path = "parts/" + id + ".bin", .url = fake.URL() + "/dl/" + id});
  }
  fake.ScriptManifest(Query("orvi-spec"), 200, fake.PlainReply(m));
  const int jobs = 3;
  std::vector<std::string> args = {"install", "orvi", "spec", "--json", "--project-dir", project.string()};
  // Started in the background, because the thread count can only be read while the process is
  // alive.
  e2e::Running run(home, args, Env({{"TESSARIN_INSTALL_JOBS", std::to_string(jobs)}}));
  // The threads of the process while it runs: the main thread, the signal watcher and
  // the workers; one thread per artifact would be two thousand.
  std::size_t peak = 0;
  fs::path tasks = "/proc/" + std::to_string(run.Pid()) + "/task";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < until) {
    // The task directory disappears when the process ends, possibly halfway through the listing.
    // The overloads taking an error code turn that into a normal end of the loop, where the others
    // would throw.
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) ++n;
    if (ec || n == 0) break;  // ended (a zombie has no tasks to list)
    peak = std::max(peak, n);
    // Once the last artifact has been requested the pool has shown its full size, and there is
    // nothing more to sample.
    if (fake.Requests("/dl/").size() >= 2000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int code = run.Wait(std::chrono::seconds(240));
  ASSERT_EQ(code, 0) << run.Err();
  EXPECT_EQ(fake.Requests("/dl/").size(), 2000u);
  // Shows that sampling caught the workers running. Without it a process that ended before the
  // first look would leave peak at 0 and pass the upper bound.
  EXPECT_GE(peak, static_cast<std::size_t>(jobs));
  // With three jobs the limit is 6: three workers, the main thread and the signal watcher make 5,
  // which leaves room for one more.
  EXPECT_LE(peak, static_cast<std::size_t>(jobs) + 3) << "threads at the peak";
  auto lock = Parse(Slurp(project / "tessarin.lock"));
  EXPECT_EQ(lock["artifacts"]["data"].size(), 2000u);
  EXPECT_EQ(Slurp(project / "tessarin/vendor/orvi-spec/parts/a1999.bin"), "bytes of a1999");
}

TEST_F(InstallRun, TwoInstallsAtOnceKeepBothPins) {
  for (int round = 0; round < 2; ++round) {
    // Each round starts without a lock, so both pins found at its end must come from the two runs
    // of that round.
    fs::remove(project / "tessarin.lock");
    // Slow downloads, so that both runs have read the lock before either writes it.
    Publish("orvi-spec", "1.0." + std::to_string(round), "spec.json", "{}");
    Publish("orvi-runtime", "2.0." + std::to_string(round), "orvi.h", "// h");
    fake.ScriptDownload("orvi-spec-1.0." + std::to_string(round) + "-spec.json",
                        DownloadStep{.delay = std::chrono::milliseconds(2000)});
    fake.ScriptDownload("orvi-runtime-2.0." + std::to_string(round) + "-orvi.h",
                        DownloadStep{.delay = std::chrono::milliseconds(2000)});
    std::vector<std::string> common = {"--json", "--project-dir", project.string()};
    std::vector<std::string> a = {"install", "orvi", "spec"}, b = {"install", "orvi", "runtime"};
    a.insert(a.end(), common.begin(), common.end());
    b.insert(b.end(), common.begin(), common.end());
    // Both are started before either is waited for; waiting in between would turn this into two
    // installs in a row.
    e2e::Running first(home, a, Env());
    e2e::Running second(home, b, Env());
    ASSERT_EQ(first.Wait(std::chrono::seconds(60)), 0) << first.Err();
    ASSERT_EQ(second.Wait(std::chrono::seconds(60)), 0) << second.Err();
    auto lock = Parse(Slurp(project / "tessarin.lock"));
    // The form for several packages. A run that wrote back the lock as it had read it at the start
    // would drop the other's pin, and the checks below would miss one.
    EXPECT_EQ(lock["version"], "2") << round;
    EXPECT_EQ(lock["packages"]["orvi-spec"]["resolved_version"], "v1.0." + std::to_string(round)) << round;
    EXPECT_EQ(lock["packages"]["orvi-runtime"]["resolved_version"], "v2.0." + std::to_string(round)) << round;
  }
}

TEST_F(InstallRun, AnInstallWaitsWhileAnotherHoldsTheProjectAndSaysSo) {
  Publish("orvi-spec", "1.0.0", "spec.json", "{}");
  fs::create_directories(project);
  // The test holds the project's install lock, as a running install would.
  int fd = ::open((project / ".tessarin.lock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  e2e::Running run(home, {"install", "orvi", "spec", "--json", "--project-dir", project.string()}, Env());
  // Seeing the message proves the run has reached the lock; checking for a missing tessarin.lock
  // before that would pass simply because the run had not got so far.
  EXPECT_TRUE(run.WaitErr("Waiting for another install in this project to finish", std::chrono::seconds(30)))
      << run.Err();
  EXPECT_FALSE(fs::exists(project / "tessarin.lock")) << "nothing is pinned while the other install runs";
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // Waited for only after the lock is released above, as the run can't finish before that.
  ASSERT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Err();
  EXPECT_EQ(Parse(Slurp(project / "tessarin.lock"))["resolved_version"], "v1.0.0");
}

TEST_F(InstallRun, ArchivesUnpackAndReinstallsPrune) {
  Publish("orvi-spec", "1.0.0", "bundle.tgz", GnuTarGz({{"a", "A"}, {"b", "B"}, {"sub/c", "C"}}));
  auto r = Run({"install", "orvi", "spec", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path dir = project / "tessarin" / "vendor" / "orvi-spec";
  EXPECT_EQ(Slurp(dir / "sub" / "c"), "C");
  // The archive stays beside its unpacked files.
  EXPECT_TRUE(fs::exists(dir / "bundle.tgz"));
  EXPECT_FALSE(Parse(r.out)["packages"][0].contains("removed"));
  auto lock = Parse(Slurp(project / "tessarin.lock"));
  // The lock lists what came out of the archive, by path below the package directory. A later
  // install compares against this list to find what to remove.
  EXPECT_EQ(lock["artifacts"]["data"][0]["files"], Parse(R"(["a","b","sub/c"])"));

  { std::ofstream(dir / "notes.txt") << "mine"; }
  Publish("orvi-spec", "2.0.0", "bundle.tgz", GnuTarGz({{"a", "A2"}, {"b", "B2"}}));
  r = Run({"install", "orvi", "spec", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Version 1 had a, b and sub/c, version 2 has a and b, so the difference is sub/c. Files that
  // were only rewritten are not reported.
  EXPECT_EQ(Parse(r.out)["packages"][0]["removed"], Parse(R"(["sub/c"])"));
  // The directory goes too once its last file is removed.
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_EQ(Slurp(dir / "a"), "A2");
  // This file was never in the lock's list, so pruning must leave it alone even though it lies in
  // the package directory.
  EXPECT_EQ(Slurp(dir / "notes.txt"), "mine");

  // Text output names what went, against the version it replaced.
  Publish("orvi-spec", "3.0.0", "bundle.tgz", GnuTarGz({{"a", "A3"}}));
  r = Run({"install", "orvi", "spec"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The registry's versions are shown without the "v" that the lock puts before them.
  EXPECT_THAT(r.out, HasSubstr("removed 1 file from 2.0.0 that 3.0.0 no longer ships"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST_F(InstallRun, HostileArchivesFailTheInstall) {
  // Names GNU tar would not store as given are written by hand: a ustar header each.
  auto tar_gz = [&](const std::string& name, int count) {
    std::string tar;
    for (int i = 0; i < count; ++i) {
      char h[512] = {};
      // With a count above 1 the given name is ignored and names are generated, a thousand to a
      // directory: entry 0 is d0/f0 and entry 100000 is d100/f100000.
      std::string n = count > 1 ? "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) : name;
      // No length limit here, unlike in HandTarGz, so names must fit the 100-byte field; the
      // longest generated one has 12 characters.
      std::memcpy(h, n.data(), n.size());
      std::snprintf(h + 100, 8, "%07o", 0644);
      std::snprintf(h + 108, 8, "%07o", 0);
      std::snprintf(h + 116, 8, "%07o", 0);
      // Each entry is an empty file, so the next header follows directly with no data or padding
      // between.
      std::snprintf(h + 124, 12, "%011o", 0);
      std::snprintf(h + 136, 12, "%011o", 0);
      std::memset(h + 148, ' ', 8);
      h[156] = '0';
      std::memcpy(h + 257, "ustar", 6);
      std::memcpy(h + 263, "00", 2);
      unsigned sum = 0;
      for (unsigned char ch : h) sum += ch;
      std::snprintf(h + 148, 8, "%06o", sum);
      tar.append(h, 512);
    }
    tar.append(1024, '\0');
    fs::path raw = home / "hostile.tar";
    std::ofstream(raw, std::ios::binary) << tar;
    // The file name is the same for each case, so -f is needed to replace the .gz left by the one
    // before.
    EXPECT_EQ(std::system(("gzip -nf '" + raw.string() + "'").c_str()), 0);
    return Slurp(raw.string() + ".gz");
  };
  struct Case {
    std::string name;
    int count;
    std::string message;
  };
  // The first name starts inside the package and climbs out, the second is absolute, the third has
  // a drive prefix. The last case is one entry over the limit of 100000 and has nothing wrong with
  // its names.
  for (const Case& c : {Case{"lib/../../x", 1, "extract bundle.tgz: refusing unsafe path in archive: \"lib/../../x\""},
                        Case{"/etc/x", 1, "extract bundle.tgz: refusing unsafe path in archive: \"/etc/x\""},
                        Case{"C:x", 1, "extract bundle.tgz: refusing unsafe path in archive: \"C:x\""},
                        Case{"", 100001, "archive contains too many files (>100000); refusing to extract"}}) {
    Publish("orvi-spec", "1.0.0", "bundle.tgz", tar_gz(c.name, c.count));
    auto r = Run({"install", "orvi", "spec", "--json"});
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_THAT(Parse(r.out)["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(project / "tessarin.lock"));
    EXPECT_FALSE(fs::exists(home / "x"));
    // Nothing of the archive is left: neither files nor the directories made for them.
    std::vector<std::string> left;
    // Walks the whole vendor tree, so it also sees a file that landed beside the package:
    // lib/../../x taken from orvi-spec would end up as vendor/x. The iterator throws if vendor
    // itself is missing.
    for (const auto& e : fs::recursive_directory_iterator(project / "tessarin" / "vendor"))
      left.push_back(fs::relative(e.path(), project / "tessarin" / "vendor").string());
    // The package directory remains but is empty; even the downloaded bundle.tgz must be gone.
    EXPECT_THAT(left, ::testing::ElementsAre("orvi-spec")) << c.message;
  }
}

TEST_F(InstallRun, ZipArtifactIsStoredAsDownloaded) {
  fs::path src = home / "zsrc";
  fs::create_directories(src / "inc");
  std::ofstream(src / "inc" / "orvi.h") << "#pragma once\n";
  fs::path zip = home / "spec.zip";
  // Python's zipfile writes the zip, as no zip tool is assumed on the machine.
  std::string cmd = "cd '" + src.string() + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('" + zip.string() +
                    "','w'); z.write('inc/orvi.h'); z.close()\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The app's build reads the zip itself: it lands as the same bytes, and its lock
  // entry lists no files.
  Publish("orvi-spec", "1.0.0", "spec.zip", Slurp(zip));
  auto r = Run({"install", "orvi", "spec", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path dir = project / "tessarin" / "vendor" / "orvi-spec";
  // Compared byte for byte with the source, so repacking the zip would fail as well as unpacking
  // it.
  EXPECT_EQ(Slurp(dir / "spec.zip"), Slurp(zip));
  EXPECT_FALSE(fs::exists(dir / "inc"));
  auto entry = Parse(Slurp(project / "tessarin.lock"))["artifacts"]["data"][0];
  EXPECT_EQ(entry["path"], "spec.zip");
  EXPECT_FALSE(entry.contains("files")) << entry.dump();
}

TEST_F(InstallRun, ArchiveOfADirectoryWithItsDotEntryInstalls) {
  // tar -czf a.tgz -C dir . stores "./" first and every name under it.
  fs::path src = home / "dotsrc";
  fs::create_directories(src / "lib");
  std::ofstream(src / "lib" / "liborvi.so") << "so";
  std::ofstream(src / "orvi.h") << "h";
  fs::path out = home / "dot.tgz";
  ASSERT_EQ(std::system(("tar -czf '" + out.string() + "' -C '" + src.string() + "' .").c_str()), 0);
  // The artifact's path has a directory of its own, and the content is unpacked next to the
  // archive, under sdk, not at the top of the package.
  Publish("orvi-spec", "1.0.0", "sdk/bundle.tgz", Slurp(out));
  auto r = Run({"install", "orvi", "spec", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path dir = project / "tessarin" / "vendor" / "orvi-spec";
  EXPECT_EQ(Slurp(dir / "sdk" / "lib" / "liborvi.so"), "so");
  // Names are joined to the archive's directory with the "./" dropped: ./orvi.h becomes
  // sdk/orvi.h. The entries for directories are not listed.
  EXPECT_EQ(Parse(Slurp(project / "tessarin.lock"))["artifacts"]["data"][0]["files"],
            Parse(R"(["sdk/lib/liborvi.so","sdk/orvi.h"])"));
}

TEST_F(InstallRun, ArchivesOfOnePackageShareDirectories) {
  FakeManifest m;
  m.name = "orvi-runtime";
  m.version = "1.0.0";
  for (const std::string p : {"ios", "android"}) {
    std::string id = p + ".tgz";
    // Both archives need include and lib, so whichever is unpacked second finds these directories
    // there already and must add to them.
    fake.AddFile(id, GnuTarGz({{"include/" + p + ".h", p}, {"lib/" + p + "/liborvi.so", p}}));
    m.artifacts.push_back(FakeArtifact{.id = id, .platform = p, .path = id, .url = fake.URL() + "/dl/" + id});
  }
  fake.ScriptManifest(Query("orvi-runtime"), 200, fake.PlainReply(m));
  // Two jobs let the two archives be handled at the same time.
  auto r = Run({"install", "orvi", "runtime", "--json"}, {{"TESSARIN_INSTALL_JOBS", "2"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path dir = project / "tessarin" / "vendor" / "orvi-runtime";
  EXPECT_EQ(Slurp(dir / "include" / "ios.h"), "ios");
  EXPECT_EQ(Slurp(dir / "include" / "android.h"), "android");
  auto lock = Parse(Slurp(project / "tessarin.lock"));
  // Each artifact lists just its own files, though the directories are shared; a later prune can
  // then tell which archive a file came from.
  EXPECT_EQ(lock["artifacts"]["ios"][0]["files"], Parse(R"(["include/ios.h","lib/ios/liborvi.so"])"));
  EXPECT_EQ(lock["artifacts"]["android"][0]["files"], Parse(R"(["include/android.h","lib/android/liborvi.so"])"));
}

TEST_F(InstallRun, AFailedUnpackLeavesThePinnedVersionWhole) {
  fs::path dir = project / "tessarin" / "vendor" / "orvi-spec";
  Publish("orvi-spec", "1.0.0", "bundle.tgz", GnuTarGz({{"a", "A1"}, {"sub/b", "B1"}, {"sub/deep/c", "C1"}}));
  ASSERT_EQ(Run({"install", "orvi", "spec", "--json"}).exit_code, 0);
  // Lock and archive are saved as raw bytes now, to prove after the failed run that neither was
  // replaced.
  std::string lock = Slurp(project / "tessarin.lock");
  std::string archive = Slurp(dir / "bundle.tgz");

  // Version 2 rewrites every name of version 1, then holds a name that is refused.
  Publish("orvi-spec", "2.0.0", "bundle.tgz",
          HandTarGz({{"a", "A2"}, {"sub/b", "B2"}, {"sub/deep/c", "C2"}, {"new/d", "D2"}, {"../escape", "E"}}));
  auto r = Run({"install", "orvi", "spec", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(Parse(r.out)["message"].get<std::string>(), HasSubstr("extract bundle.tgz: refusing unsafe path in archive"));
  // The files of 1.0.0, its archive and its pin are as they were; no stage is left.
  EXPECT_EQ(Slurp(dir / "a"), "A1");
  EXPECT_EQ(Slurp(dir / "sub" / "b"), "B1");
  EXPECT_EQ(Slurp(dir / "sub" / "deep" / "c"), "C1");
  EXPECT_EQ(Slurp(dir / "bundle.tgz"), archive);
  // new/d comes before the refused name in the archive, so it would be here if entries were
  // written straight into the package as they were read.
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(fs::exists(project / "tessarin" / "escape"));
  EXPECT_EQ(Slurp(project / "tessarin.lock"), lock);
  std::vector<std::string> vendor;
  // Lists the whole vendor directory, so a leftover working directory beside the package shows up,
  // whatever it is called.
  for (const auto& e : fs::directory_iterator(project / "tessarin" / "vendor")) vendor.push_back(e.path().filename());
  EXPECT_THAT(vendor, ::testing::ElementsAre("orvi-spec"));
}

TEST_F(InstallRun, ABIMajorChangeWarns) {
  struct Case {
    std::string from, to;
    bool warns;
  };
  for (const Case& c : {Case{"1.4", "2.0", true}, Case{"1.4", "1.5", false}}) {
    // Each case begins without a pin, so the ABI left by the case before plays no part.
    fs::remove(project / "tessarin.lock");
    Publish("orvi-spec", "1.0.0", "spec.json", "{}", c.from);
    // The first install exists to record the old ABI version in the lock; the second compares the
    // new manifest with it.
    ASSERT_EQ(Run({"install", "orvi", "spec", "--json"}).exit_code, 0);
    Publish("orvi-spec", "1.1.0", "spec.json", "{}", c.to);
    auto r = Run({"install", "orvi", "spec", "--format", "ndjson"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string line = "orvi-spec ABI changed from " + c.from + " to " + c.to +
                       "; rebuild your app's bindings against the new runtime.";
    // The text warning goes to stderr even when events go to stdout. Comparing the search result
    // with the flag checks both directions: the line must be there for 1.4 to 2.0 and must not be
    // for 1.4 to 1.5.
    EXPECT_EQ(r.err.find("warn: " + line) != std::string::npos, c.warns) << r.err;
    int warnings = 0;
    for (const auto& e : Events(r.out)) {
      if (e["event"] != "warning") continue;
      ++warnings;
      EXPECT_EQ(e["kind"], "abi_change");
      EXPECT_EQ(e["package"], "orvi-spec");
      EXPECT_EQ(e["message"], line);
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0);
  }
}

TEST_F(InstallRun, TwoPackagesWriteVersionTwo) {
  Publish("orvi-spec", "0.3.0", "spec.json", "{}");
  // The ampersand tests how the lock is escaped. The ABI version makes Publish answer with a
  // signed envelope, while orvi-spec gets a plain reply, so one run handles both kinds.
  Publish("orvi-runtime", "1.0.0+a&b", "orvi.h", "#pragma once\n", "1.4");
  auto r = Run({"install", "orvi", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string text = Slurp(project / "tessarin.lock");
  // The lock ends with its closing brace, without a newline.
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\\u0026"));
  EXPECT_THAT(text, HasSubstr("\n  \"packages\": {\n    \"orvi-runtime\": {"));
  auto lock = Parse(text);
  EXPECT_EQ(lock["version"], "2");
  // With several packages the ABI version belongs to a package, so it must not appear at the top
  // level.
  EXPECT_FALSE(lock.contains("abi_version"));
  EXPECT_EQ(lock["packages"]["orvi-runtime"]["abi_version"], "1.4");
  // Packages are written in name order, not in the order they were published or downloaded, which
  // keeps the text stable between runs.
  EXPECT_LT(text.find("\"orvi-runtime\""), text.find("\"orvi-spec\""));
  struct stat st {};
  ASSERT_EQ(::stat((project / "tessarin.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InstallRun, VariantSwitchReplacesThePinAndPrunesItsFiles) {
  fs::path runtime = project / "tessarin" / "vendor" / "runtime";
  // The old variant is set up by hand instead of installed: its file on disk and a lock that pins
  // it. The pin's path is relative to this runtime directory, which both variants share.
  fs::create_directories(runtime / "old");
  { std::ofstream(runtime / "old" / "libstable.so") << "old"; }
  {
    std::ofstream(project / "tessarin.lock") << R"({"version":"2","packages":{
      "tessarin-core-runtime-stable":{"resolved_version":"v2.3.0+stable.1","artifacts":{"common":[{"path":"old/libstable.so","sha256":"aa"}]}},
      "orvi-spec":{"resolved_version":"v0.1.0","artifacts":{"data":[{"path":"spec.json","sha256":"bb"}]}}}})";
  }
  Publish("tessarin-core-runtime-edge", "2.4.0+edge.2", "libedge.so", "edge");
  auto r = Run({"install", "core", "--variant", "edge"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("tessarin.lock: migrated tessarin-core-runtime-stable+stable.1 → tessarin-core-runtime-edge"));
  // The old package is named here because it differs from the new one; a plain upgrade, as in
  // ArchivesUnpackAndReinstallsPrune, gives only the version.
  EXPECT_THAT(r.out, HasSubstr("removed 1 file from tessarin-core-runtime-stable 2.3.0+stable.1 that 2.4.0+edge.2 no longer ships"));
  EXPECT_FALSE(fs::exists(runtime / "old"));
  EXPECT_EQ(Slurp(runtime / "libedge.so"), "edge");
  auto lock = Parse(Slurp(project / "tessarin.lock"));
  std::vector<std::string> names;
  for (auto it = lock["packages"].begin(); it != lock["packages"].end(); ++it) names.push_back(it.key());
  // The stable pin has been replaced rather than joined by the edge one, and the pin of orvi-spec,
  // which this run did not touch, is still there.
  EXPECT_THAT(names, ::testing::ElementsAre("orvi-spec", "tessarin-core-runtime-edge"));
}

TEST_F(InstallRun, SummaryOfTwoPackages) {
  Publish("orvi-spec", "0.3.0", "spec.json", "{}");
  Publish("orvi-runtime", "1.0.0", "orvi.h", "#pragma once\n");
  auto r = Run({"install", "orvi"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With two packages the headline gives a count, where a single one is named with its version;
  // the names then follow in the text below it.
  EXPECT_THAT(r.out, HasSubstr("Installed 2 packages"));
  EXPECT_THAT(r.out, HasSubstr("orvi-runtime"));
  EXPECT_THAT(r.out, HasSubstr("orvi-spec"));
  EXPECT_THAT(r.out, HasSubstr("Lockfile"));
}

}  // namespace
