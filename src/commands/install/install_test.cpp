#include "commands/install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include "auth/deviceflow.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "lib/queue.h"

namespace installcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/install-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Code(const lib::Error& e) {
  auto c = e.As<CLIError>();
  return c ? c->Code : "";
}

TEST(InstallTargets, WordsToTargets) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> packages;
    bool expanded;
    std::string error;  // title of the expected error
  } cases[] = {
      {{"orvi"}, {"orvi-runtime", "orvi-spec"}, true, ""},
      {{" ORVI "}, {"orvi-runtime", "orvi-spec"}, true, ""},
      {{"core"}, {"tessarin-core-runtime"}, false, ""},
      {{"", "core"}, {"tessarin-core-runtime"}, false, ""},
      {{"runtime"}, {"tessarin-core-runtime", "orvi-runtime"}, true, ""},
      {{"spec"}, {"orvi-spec"}, false, ""},
      {{"interaction"}, {"tessarin-interaction-runtime"}, false, ""},
      {{"runtime", "orvi"}, {"orvi-runtime"}, false, ""},
      {{"spec", "orvi"}, {"orvi-spec"}, false, ""},
      {{}, {}, false, "Package argument is required."},
      {{"a", "b", "c"}, {}, false, "Too many positional arguments."},
      {{"core", "spec"}, {}, false, "\"core\" does not ship a spec."},
      {{"orvi", "core"}, {}, false, "Unknown product+component pair \"orvi\" \"core\"."},
      {{"sync", ""}, {}, false, "\"sync\" is not an install target."},
  };
  for (const auto& c : cases) {
    auto r = resolveInstallTargets(c.words);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.words);
      EXPECT_EQ(r.error().As<CLIError>()->Title, c.error);
      EXPECT_EQ(Code(r.error()), "KQ-INST-001");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> got;
    for (const auto& t : r->targets) got.push_back(t.canonical);
    EXPECT_EQ(got, c.packages) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r->expanded, c.expanded) << ::testing::PrintToString(c.words);
  }
  EXPECT_TRUE(isInstallSyncAlias({" Sync "}));
  EXPECT_FALSE(isInstallSyncAlias({"sync", ""}));
  auto core_spec = resolveInstallTargets({"core", "spec"});
  EXPECT_EQ(core_spec.error().As<CLIError>()->Detail, "Components for core: runtime");
}

TEST(InstallTargets, VariantsVersionsAndDirectories) {
  installTarget core{"core", "runtime", "tessarin-core-runtime"};
  installTarget orvi{"orvi", "runtime", "orvi-runtime"};
  installTarget spec{"orvi", "spec", "orvi-spec"};
  EXPECT_EQ(queryNameForTarget(core, " Lab "), "tessarin-core-runtime-lab");
  EXPECT_EQ(queryNameForTarget(orvi, "lab"), "orvi-runtime");
  EXPECT_EQ(queryNameForTarget(core, ""), "tessarin-core-runtime");
  EXPECT_FALSE(checkVariant("Edge", {core, orvi}));
  EXPECT_EQ(checkVariant("beta", {core}).As<CLIError>()->Title, "Unknown variant \"beta\".");
  EXPECT_EQ(checkVariant("edge", {orvi, spec}).As<CLIError>()->Title,
            "--variant is only valid for runtime installs, not \"spec\".");

  EXPECT_EQ(ensureVPrefix(" 1.2.0 "), "v1.2.0");
  EXPECT_EQ(ensureVPrefix("V1.2.0"), "v1.2.0");
  EXPECT_EQ(ensureVPrefix("v"), "v");
  EXPECT_EQ(ensureVPrefix(""), "");
  EXPECT_EQ(*normalizeVersionFlag(" v1.2.3 "), "1.2.3");
  EXPECT_EQ(normalizeVersionFlag("v").error().Message(), "invalid --version \"v\" (expected v<semver> or <semver>)");

  EXPECT_EQ(vendorDestForTarget("/p/tessarin/vendor", core, "tessarin-core-runtime-edge"), "/p/tessarin/vendor/runtime");
  EXPECT_EQ(vendorDestForTarget("/p/tessarin/vendor", orvi, "orvi-runtime"), "/p/tessarin/vendor/orvi-runtime");
  EXPECT_EQ(vendorDestForTarget("/v", {"", "interaction", "x"}, "tessarin-interaction-runtime"),
            "/v/tessarin-interaction-runtime");
  EXPECT_EQ(labelForTarget("", "interaction", "tessarin-interaction-runtime"), "tessarin-interaction-runtime");
  EXPECT_EQ(labelForTarget("orvi", "spec", "orvi-spec"), "orvi spec");

  for (auto [name, ok] : {std::pair{"orvi-runtime", true}, {"a1.b-c", true}, {"-x", false}, {"../x", false},
                          {"A", false}, {"", false}, {"a/b", false}}) {
    EXPECT_EQ(lockfile::validPackageName(name), ok) << name;
  }
}

// ---- lock file ----

TEST(Lockfile, OnePackageIsVersionOneAndTwoAreVersionTwo) {
  TempDir tmp;
  std::string path = (tmp.path / "tessarin.lock").string();
  lockfile::PackageLock core{"v1.2.3", "latest", "", {{"android", {{"jniLibs/a.so", "ab", {}}}}, {"common", {{"x.h", "cd", {}}}}}};
  ASSERT_FALSE(lockfile::writeLockfile(path, {{"tessarin-core-runtime", core}}));
  std::string text = ReadAll(path);
  EXPECT_EQ(text.back(), '}');
  EXPECT_THAT(text, HasSubstr("\"version\": \"1\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("artifacts_v1")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  // An existing file keeps its mode.
  ::chmod(path.c_str(), 0640);
  lockfile::PackageLock spec{"v0.1.0", "", "", {{"data", {{"spec.json", "ef", {}}}}}};
  ASSERT_FALSE(lockfile::writeLockfile(path, {{"tessarin-core-runtime", core}, {"orvi-spec", spec}}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  text = ReadAll(path);
  EXPECT_THAT(text, HasSubstr("\"version\": \"2\""));
  EXPECT_LT(text.find("orvi-spec"), text.find("tessarin-core-runtime"));

  auto back = lockfile::loadLockfilePackages(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("tessarin-core-runtime").artifacts.at("android")[0].path, "jniLibs/a.so");

  // Nothing written through a link.
  fs::path link = tmp.path / "linked.lock";
  fs::path target = tmp.path / "target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, link);
  EXPECT_TRUE(lockfile::writeLockfile(link.string(), {{"tessarin-core-runtime", core}}));
  EXPECT_EQ(ReadAll(target), "keep");
}

TEST(Lockfile, ReadingRules) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {R"({"version":"1","package":" core ","resolved_version":"v1"})", {"core"}, ""},
      {R"({"version":"1","packages":{"a":{"resolved_version":"1"}}})", {"a"}, ""},
      {R"({"version":"2","packages":{}})", {}, "lockfile v2 has no packages"},
      {R"({"version":"2","packages":{"  ":{"resolved_version":"1"},"b":{"resolved_version":"2"}}})", {"b"}, ""},
      {R"({"version":"2","packages":{"b":{"resolved_version":" "}}})", {}, "lockfile package \"b\" is missing resolved_version"},
      {R"({"version":"1","package":"x"})", {}, "lockfile is missing package or resolved_version"},
      {R"({"version":)", {}, "parse tessarin.lock: "},
  };
  TempDir tmp;
  std::string path = (tmp.path / "tessarin.lock").string();
  for (const auto& c : cases) {
    { std::ofstream(path, std::ios::trunc) << c.text; }
    auto r = lockfile::loadLockfilePackages(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    std::vector<std::string> names;
    for (const auto& [n, p] : *r) names.push_back(n);
    EXPECT_EQ(names, c.names) << c.text;
  }
  { std::ofstream(path, std::ios::trunc) << R"({"version":"2","abi_version":"3.1","packages":{"a":{"resolved_version":"1"},"b":{"resolved_version":"1","abi_version":"2"}}})"; }
  auto r = lockfile::loadLockfilePackages(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").abi_version, "3.1");
  EXPECT_EQ(r->at("b").abi_version, "2");

  auto missing = lockfile::readProjectLockfile((tmp.path / "nowhere").string());
  EXPECT_FALSE(missing.lock);
  EXPECT_EQ(missing.path, (tmp.path / "nowhere" / "tessarin.lock").string());
}

TEST(Lockfile, PrimaryRuntimePackage) {
  lockfile::PackageLock p{"v1", "", "", {}};
  EXPECT_EQ(lockfile::primaryRuntimePackage({{"orvi-runtime", p}, {"tessarin-core-runtime-lab", p}}).name, "tessarin-core-runtime-lab");
  EXPECT_EQ(lockfile::primaryRuntimePackage({{"orvi-spec", p}, {"alpha", p}}).name, "alpha");
  EXPECT_EQ(lockfile::primaryRuntimePackage({{"orvi-spec", p}, {"zeta-runtime-x", p}}).name, "zeta-runtime-x");
  EXPECT_FALSE(lockfile::primaryRuntimePackage({}).found);
  EXPECT_EQ(lockfile::vendorDirForPackage("/v", "tessarin-core-runtime-stable"), "/v/runtime");
  EXPECT_EQ(lockfile::vendorDirForPackage("/v", "orvi-spec"), "/v/orvi-spec");
  EXPECT_EQ(lockfile::vendorDirForPackage("/v", "../../etc"), "");
}

TEST(Lockfile, OneWriterAtATime) {
  TempDir tmp;
  std::string lock = (tmp.path / "tessarin.lock").string();
  auto first = lockfile::lockForUpdate({}, lock);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::lstat((tmp.path / ".tessarin.lock.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A second holder waits (told once) until the first lets go.
  std::atomic<int> waits{0};
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto l = lockfile::lockForUpdate({}, lock, [&] { ++waits; });
    got = bool(l);
    if (l) (*l)();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  (*first)();
  second.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(waits.load(), 1);

  // A stop request ends the wait.
  auto held = lockfile::lockForUpdate({}, lock);
  ASSERT_TRUE(held);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto waited = lockfile::lockForUpdate(stop.get_token(), lock);
  stopper.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Matches(lib::Cancelled()));
  (*held)();

  // Only a regular file of that name is taken: a link or a FIFO there is refused.
  TempDir other;
  fs::create_symlink(tmp.path / ".tessarin.lock.lock", other.path / ".tessarin.lock.lock");
  EXPECT_FALSE(lockfile::lockForUpdate({}, (other.path / "tessarin.lock").string()));
  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo.path / ".tessarin.lock.lock").c_str(), 0600), 0);
  auto f = lockfile::lockForUpdate({}, (fifo.path / "tessarin.lock").string());
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Message(), HasSubstr("not a regular file"));
}

// ---- error mapping ----

TEST(Lockfile, MergeReplacesAVariantAndKeepsOthers) {
  const std::string root = "/p/tessarin/vendor";
  lockfile::PackageLock edge{"v2.3.0+edge.1", "latest", "1.4", {}};
  lockfile::PackageLock spec{"v0.1.0", "", "", {}};
  lockfile::PackageLock stable{"v2.3.0+stable.2", "latest", "1.4", {}};
  lockfile::PackageLocks old_locks{{"tessarin-core-runtime-edge", edge}, {"orvi-spec", spec}, {"tessarin-core-runtime-lab", edge}};
  lockfile::PackageLocks new_locks{{"tessarin-core-runtime-stable", stable}};
  lockfile::MergedLocks m = lockfile::mergeLockPackages(root, old_locks, new_locks);
  std::vector<std::string> names;
  for (const auto& [n, l] : m.packages) names.push_back(n);
  EXPECT_THAT(names, ::testing::ElementsAre("orvi-spec", "tessarin-core-runtime-stable"));
  // The first old name in byte order is the one recorded.
  EXPECT_EQ(m.replacements, (std::map<std::string, std::string>{{"tessarin-core-runtime-stable", "tessarin-core-runtime-edge"}}));

  auto pairs = lockfile::variantMigrations(old_locks, new_locks, m.replacements);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "tessarin-core-runtime-edge+edge.1");
  EXPECT_EQ(pairs[0].second, "tessarin-core-runtime-stable");

  // The same package again: a changed "+" suffix is a migration, a plain version bump is not.
  struct Case {
    std::string old_version, new_version;
    std::size_t pairs;
  };
  for (const Case& c : {Case{"v2.3.0+lab.4", "v2.3.1+lab.5", 1}, Case{"v1.0.0", "v1.1.0", 0}, Case{" v1+x ", "v2+x", 0}}) {
    lockfile::PackageLocks o{{"tessarin-core-runtime", {c.old_version, "", "", {}}}};
    lockfile::PackageLocks n{{"tessarin-core-runtime", {c.new_version, "", "", {}}}};
    lockfile::MergedLocks mm = lockfile::mergeLockPackages(root, o, n);
    EXPECT_TRUE(mm.replacements.empty());
    EXPECT_EQ(lockfile::variantMigrations(o, n, mm.replacements).size(), c.pairs) << c.old_version << " -> " << c.new_version;
  }
  EXPECT_EQ(lockfile::lockDisplayName(" tessarin-core-runtime ", {"2.3.0+lab.4", "", "", {}}), "tessarin-core-runtime+lab.4");
  EXPECT_EQ(lockfile::lockDisplayName("orvi-spec", {"v0.1.0", "", "", {}}), "orvi-spec");
}

TEST(InstallErrors, RegistryFailuresAndVerification) {
  auto req = [](int status, std::string code, std::string msg = "", std::string trace = "") {
    registry::RequestError e;
    e.HTTPStatus = status;
    e.Code = std::move(code);
    e.Message_ = std::move(msg);
    e.TraceID = std::move(trace);
    return e;
  };
  lib::Error down = mapRegistryError("https://api.example.com/registry/v1", req(503, "BUSY", "backend down", "t-9"));
  auto* c = down.As<CLIError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, "KQ-REG-500");
  EXPECT_EQ(c->Title, "backend down");
  EXPECT_EQ(c->Detail, "HTTP 503 · BUSY\nTrace ID: t-9");
  EXPECT_EQ(ExitCodeFor(down), 5);
  // The code is tested before the status.
  lib::Error limited = mapRegistryError("b", req(503, "RATE_LIMITED"));
  EXPECT_TRUE(limited.Holds<registry::RequestError>());
  EXPECT_FALSE(limited.Holds<CLIError>());
  EXPECT_EQ(registryFailureDetail(req(0, "X", "", "UNKNOWN")), "");

  struct Case {
    lib::Error err;
    std::string code;
    int exit;
  } cases[] = {
      {lib::Wrap("manifest verification failed: x", registry::ErrSigningKeyNotPinned()), "KQ-SUPPLY-001", 1},
      {lib::Wrap("manifest verification failed: x", registry::ErrManifestNotSigned()), "KQ-SUPPLY-002", 1},
      {lib::Wrap("manifest verification failed: x", registry::ErrSignatureInvalid()), "KQ-SUPPLY-003", 1},
      {lib::Wrap("w", registry::ErrManifestExpired()), "KQ-SUPPLY-004", 1},
      {lib::Wrap("w", registry::ErrManifestNotYetValid()), "KQ-SUPPLY-004", 1},
      {lib::Err("manifest verification failed: decode manifest signature: bad"), "KQ-SUPPLY-003", 1},
      {lib::Err("registry request failed: connection refused"), "KQ-NET-003", 5},
  };
  for (const auto& k : cases) {
    lib::Error m = mapRegistryError("b", k.err);
    EXPECT_EQ(Code(m), k.code) << k.err.Message();
    EXPECT_EQ(ExitCodeFor(m), k.exit) << k.err.Message();
    EXPECT_TRUE(m.Matches(k.err)) << "the cause stays attached";
  }

  ::setenv("TESSARIN_API_URL", "http://user:secret@127.0.0.1:9/x?q=1", 1);
  std::string detail = registryDetail("http://user:secret@127.0.0.1:9/x?q=1/registry/v1", lib::Err("boom"));
  ::unsetenv("TESSARIN_API_URL");
  EXPECT_THAT(detail, HasSubstr("(from TESSARIN_API_URL)\nboom"));
  EXPECT_THAT(detail, ::testing::Not(HasSubstr("secret")));

  lib::Error forbidden = forbiddenInstallError(req(403, "FORBIDDEN", " plan "), "lab", "latest");
  auto* f = forbidden.As<CLIError>();
  EXPECT_EQ(f->Code, "KQ-INST-FORBIDDEN");
  EXPECT_THAT(f->Detail, ::testing::StartsWith("The registry rejected access to the \"lab\" runtime variant for your account.\nChannel: latest\nServer: plan\n"));
  EXPECT_THAT(f->Hint, HasSubstr("--variant stable"));
}

TEST(InstallErrors, SignInFailures) {
  EXPECT_EQ(Code(auth::mapAuthError(auth::ErrNotLoggedIn())), "KQ-AUTH-001");
  EXPECT_EQ(Code(auth::mapAuthError(lib::Wrap("x", auth::ErrCIKeyRejected()))), "KQ-AUTH-013");
  EXPECT_EQ(Code(auth::mapAuthError(auth::ErrTokenExpired())), "KQ-AUTH-009");
  EXPECT_EQ(Code(auth::mapAuthError(auth::AuthError("invalid_grant", "no"))), "KQ-AUTH-009");
  lib::Error other = lib::Err("disk on fire");
  EXPECT_EQ(auth::mapAuthError(other).get(), other.get());
  EXPECT_EQ(ExitCodeFor(auth::mapAuthError(auth::ErrNotLoggedIn())), 3);
}

// ---- runner ----

TEST(InstallRunner, JobLimit) {
  for (auto [v, want] : {std::pair{"32", 16}, {" 3 ", 3}, {"0", 4}, {"-2", 4}, {"many", 4}}) {
    ::setenv("TESSARIN_INSTALL_JOBS", v, 1);
    EXPECT_EQ(installJobs(), want) << v;
  }
  ::unsetenv("TESSARIN_INSTALL_JOBS");
  EXPECT_EQ(installJobs(), 4);
}

TEST(InstallRunner, FirstErrorStopsTheRest) {
  int calls = 0;
  EXPECT_FALSE(runParallel({}, 0, 4, [&](std::stop_token, int) {
    ++calls;
    return lib::Error();
  }));
  EXPECT_EQ(calls, 0);

  // One slot: one step at a time.
  std::atomic<int> running{0}, peak{0};
  EXPECT_FALSE(runParallel({}, 6, 0, [&](std::stop_token, int) {
    int now = ++running;
    peak = std::max(peak.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    return lib::Error();
  }));
  EXPECT_EQ(peak.load(), 1);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(runParallel(stopped.get_token(), 3, 3, [](std::stop_token, int) { return lib::Error(); })
                  .Matches(lib::Cancelled()));
}

TEST(InstallRunner, StepTwoOfFiveFailsWhileZeroAndOneRun) {
  std::atomic<bool> zero{false}, one{false};
  std::atomic<int> cancelled{0};
  auto until = [](auto pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  lib::Error err = runParallel({}, 5, 3, [&](std::stop_token st, int i) -> lib::Error {
    if (i == 0 || i == 1) {
      (i == 0 ? zero : one) = true;
      until([&] { return st.stop_requested(); });
      if (st.stop_requested()) ++cancelled;
      return lib::Err("step " + std::to_string(i) + " failed later");
    }
    if (i == 2) {
      until([&] { return zero && one; });
      return lib::Err("step 2 failed");
    }
    return lib::Error();
  });
  EXPECT_EQ(err.Message(), "step 2 failed");
  EXPECT_EQ(cancelled.load(), 2);
}

TEST(InstallRunner, APoolOfJobsWorkersTakesEveryStep) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, peak{0}, done{0};
  EXPECT_FALSE(runParallel({}, 300, 3, [&](std::stop_token, int) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    int now = ++running;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --running;
    ++done;
    return lib::Error();
  }));
  EXPECT_EQ(done.load(), 300);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_LE(peak.load(), 3);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));

  // One worker is the calling thread itself.
  std::thread::id ran_on;
  EXPECT_FALSE(runParallel({}, 1, 8, [&](std::stop_token, int) {
    ran_on = std::this_thread::get_id();
    return lib::Error();
  }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(InstallRunner, AThrowingStepFailsTheRunAndStopsTheRest) {
  for (int jobs : {1, 4}) {
    std::atomic<int> started{0};
    lib::Error err = runParallel({}, 50, jobs, [&](std::stop_token, int i) -> lib::Error {
      ++started;
      if (i == 2) throw std::bad_alloc();
      if (i == 3) throw 7;  // not even an exception type
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return lib::Error();
    });
    const auto* ce = err.As<CLIError>();
    ASSERT_NE(ce, nullptr) << jobs;
    EXPECT_EQ(ce->Code, "KQ-CLI-INTERNAL");
    EXPECT_LT(started.load(), 50) << jobs;
  }
}

TEST(InstallRunner, AWorkerThatCannotStartIsACodedError) {
  RunnerThreadStart saved = runnerThreadStart();
  struct Restore {
    RunnerThreadStart v;
    ~Restore() { runnerThreadStart() = v; }
  } restore{saved};
  for (int allowed : {0, 2}) {
    int starts = 0;
    runnerThreadStart() = [&](std::function<void()> body) {
      if (starts++ >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::jthread(std::move(body));
    };
    std::atomic<int> ran{0};
    lib::Error err = runParallel({}, 2000, 8, [&](std::stop_token, int) {
      ++ran;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return lib::Error();
    });
    const auto* ce = err.As<CLIError>();
    ASSERT_NE(ce, nullptr) << allowed;
    EXPECT_EQ(ce->Code, "KQ-INST-THREADS");
    EXPECT_EQ(ExitCodeFor(err), 5);
    EXPECT_THAT(ce->Detail, HasSubstr("Starting worker " + std::to_string(allowed + 1) + " of 8 failed"));
    EXPECT_LT(ran.load(), 2000) << allowed;
  }
}

// ---- address renewal ----

registry::Artifact Art(const std::string& id, const std::string& sha, const std::string& url, const std::string& exp) {
  registry::Artifact a;
  a.ID = id;
  a.SHA256 = sha;
  a.Download = {url, exp};
  return a;
}

std::string In(std::chrono::seconds s) {
  auto t = std::chrono::system_clock::now() + s;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = secs;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
  return buf;
}

TEST(URLRefresh, OneFetchServesEveryArtifact) {
  std::atomic<int> fetches{0};
  registry::ClientManifest fresh;
  for (int i = 0; i < 5; ++i)
    fresh.Artifacts.push_back(Art("a" + std::to_string(i), "AB" + std::to_string(i), "https://new/" + std::to_string(i), In(std::chrono::hours(1))));
  urlRefresher r([&](std::stop_token) -> lib::Result<registry::ClientManifest> {
    ++fetches;
    return fresh;
  });
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto a = Art("a" + std::to_string(i), "ab" + std::to_string(i), "https://old", In(std::chrono::seconds(30)));
    DownloadFunc dl = [&](std::stop_token, const std::string&, const registry::Artifact& x)
        -> lib::Result<registry::DownloadResult> { return registry::DownloadResult{x.Download.URL, x.SHA256, 1}; };
    auto [res, used] = downloadWithRefresh({}, {}, dl, r, "/d", a);
    ASSERT_TRUE(res);
    got.push_back(res->Path);
  }
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_THAT(got, ElementsAre("https://new/0", "https://new/1", "https://new/2", "https://new/3", "https://new/4"));
}

TEST(URLRefresh, RenewalAfterARefusal) {
  int fetches = 0;
  bool fail_fetch = true;
  registry::ClientManifest fresh;
  fresh.Artifacts.push_back(Art("lib", "aa", "https://renewed", ""));
  fresh.Artifacts.push_back(Art("other", "ff", "https://other-new", ""));
  urlRefresher r([&](std::stop_token) -> lib::Result<registry::ClientManifest> {
    ++fetches;
    if (fail_fetch) return lib::Fail(lib::Err("registry down"));
    return fresh;
  });
  std::vector<std::string> tried;
  DownloadFunc dl = [&](std::stop_token, const std::string&, const registry::Artifact& x)
      -> lib::Result<registry::DownloadResult> {
    tried.push_back(x.Download.URL);
    if (x.Download.URL != "https://renewed") return lib::Fail(registry::DownloadStatusError(403, "403 Forbidden"));
    return registry::DownloadResult{"p", "aa", 1};
  };
  // A failed fetch leaves the address; the 403 stands.
  auto [r1, u1] = downloadWithRefresh({}, {}, dl, r, "/d", Art("lib", "AA", "https://old", ""));
  EXPECT_FALSE(r1);
  EXPECT_EQ(fetches, 1);
  // The next call fetches again and succeeds with the renewed address.
  fail_fetch = false;
  auto [r2, u2] = downloadWithRefresh({}, {}, dl, r, "/d", Art("lib", "AA", "https://old", ""));
  EXPECT_TRUE(r2);
  EXPECT_EQ(u2.Download.URL, "https://renewed");
  EXPECT_EQ(fetches, 2);
  // Another digest under the same id keeps the old address, and a held manifest that is
  // still valid is not fetched again.
  auto [r3, u3] = downloadWithRefresh({}, {}, dl, r, "/d", Art("other", "00", "https://other-old", ""));
  EXPECT_FALSE(r3);
  EXPECT_EQ(u3.Download.URL, "https://other-old");
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(tried.back(), "https://other-old");
}

// ---- formatting ----

TEST(PathFormatting, HomeAndCounts) {
  const char* saved = std::getenv("HOME");
  std::string old = saved ? saved : "";
  ::setenv("HOME", "/home/dev", 1);
  EXPECT_EQ(config::tildePath("/home/dev"), "~");
  EXPECT_EQ(config::tildePath("/home/dev/app/x"), "~/app/x");
  EXPECT_EQ(config::tildePath("/home/developer/x"), "/home/developer/x");
  EXPECT_EQ(config::tildePath(""), "");
  EXPECT_EQ(config::homeShorten("copy /home/dev/a to /home/dev/b"), "copy ~/a to ~/b");
  EXPECT_EQ(config::doctorRelPath("/srv/p/lib/x", "/srv/p"), "lib/x");
  EXPECT_EQ(config::doctorRelPath("/home/dev/y", "/srv/p"), "~/y");
  if (saved) ::setenv("HOME", old.c_str(), 1);
  EXPECT_EQ(lib::plural(1, "file", "files"), "1 file");
  EXPECT_EQ(lib::plural(0, "file", "files"), "0 files");
  EXPECT_EQ(lib::plural(2, "file", "files"), "2 files");
}

}  // namespace
}  // namespace installcmd
