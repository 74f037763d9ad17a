/*
 * Tests how the doctor judges an app's tessarin_core package against its installed runtime, from
 * the parsing helpers up to the report lines. Table tests call the URI, ABI and version helpers
 * directly. The FlutterApp fixture writes an app and a package into a temporary directory, and
 * collectDoctorSDK follows package_config.json from the app to the package's pubspec and contract.
 * The runtime is passed in as a plain value, so no lock file is written. Tests that need another
 * contract overwrite it and collect again, since a result reflects the files present when it was
 * collected.
 */
#include <gtest/gtest.h>

#include "doctor/doctor.h"
#include "doctor/doctor_testutil.h"
#include "lib/testutil.h"

namespace doctor {
namespace {

using doctortest::WriteFile;

// Relative URIs are joined to the .dart_tool directory and then normalised: from /app/.dart_tool,
// "../packages/tessarin_core" gives /app/packages/tessarin_core, and "../../outside" may leave the
// app.
TEST(DoctorSDK, RootURIsResolveAgainstTheDartToolDirectory) {
  struct Case {
    std::string uri;
    std::optional<std::string> want;
  };
  // Percent escapes are decoded, outer spaces trimmed, and a file URI with a drive letter loses
  // its leading slash, while a bare "C:/pub" counts as relative. An empty URI, another scheme, a
  // file URI without an absolute path and a broken escape all give no path.
  const std::vector<Case> cases = {
      {"file:///home/dev/.pub-cache/hosted/tessarin_core-2.3.0/", "/home/dev/.pub-cache/hosted/tessarin_core-2.3.0/"},
      {"file:///srv/pkg%20one", "/srv/pkg one"},
      {" ../packages/tessarin_core ", "/app/packages/tessarin_core"},
      {"../../outside", "/outside"},
      {"/abs/./path/", "/abs/path"},
      {"file:///C:/pub/tessarin_core", "C:/pub/tessarin_core"},
      {"C:/pub/tessarin_core", "/app/.dart_tool/C:/pub/tessarin_core"},
      {"", std::nullopt},
      {"https://pub.dev/tessarin_core", std::nullopt},
      {"file:relative", std::nullopt},
      {"file:///bad%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveDartRootURI("/app/.dart_tool", c.uri), c.want) << c.uri;
}

TEST(DoctorSDK, ABIVersionsAndPhrases) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> want;
  };
  // A missing minor counts as 0, so "2" and "2." both give 2.0, and a third part is ignored, so
  // "2.3.1" gives 2.3. Letters and signs are refused.
  const std::vector<Case> cases = {
      {"2", std::pair{2, 0}}, {"2.3.1", std::pair{2, 3}}, {" 2.4 ", std::pair{2, 4}}, {"2.", std::pair{2, 0}},
      {"2.x", std::nullopt},  {"v2", std::nullopt},       {"", std::nullopt},          {"-1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseABI(c.text);
    // Stops the test on a mismatch, so c.want is dereferenced below only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::pair(got->major, got->minor), *c.want) << c.text;
    }
  }
  // A minor above zero is a floor within its major; minor 0 is met by every minor, hence "2.x".
  EXPECT_EQ(abiRequirement(2, 3), "2.3 or later");
  EXPECT_EQ(abiRequirement(2, 0), "2.x");
  EXPECT_EQ(displayVersion(" v2.4.0 ", "1.0.0"), "2.4.0");
  // "v" has nothing left once its prefix is dropped, so the second argument is used, trimmed and
  // stripped in the same way.
  EXPECT_EQ(displayVersion("v", " v1.0.0"), "1.0.0");
  EXPECT_EQ(displayVersion("", ""), "");
}

// A Flutter app whose resolved tessarin_core declares a runtime contract.
struct FlutterApp : ::testing::Test {
  // Must stay declared before app and sdk: members are initialised in order, and both paths are
  // built from it.
  lib::testing::TempDir dir;
  std::filesystem::path app = dir.path() / "app";
  std::filesystem::path sdk = dir.path() / "pub" / "tessarin_core";
  // Runs before each test on a fresh fixture, so a contract overwritten by one test does not reach
  // the next.
  void SetUp() override {
    WriteFile(app / "pubspec.yaml", "name: app\n");
    // The relative rootUri starts at app/.dart_tool: two steps up reach the temporary directory,
    // and pub/tessarin_core below it is the sdk path. The flutter entry in front leads nowhere and
    // must not disturb the search.
    WriteFile(app / ".dart_tool/package_config.json",
              R"({"configVersion":2,"packages":[{"name":"flutter","rootUri":"file:///nowhere"},)"
              R"({"name":"tessarin_core","rootUri":"../../pub/tessarin_core","packageUri":"lib/"}]})");
    // The quotes and the trailing comment must both go, since the tests expect the bare version
    // 2.3.0.
    WriteFile(sdk / "pubspec.yaml", "name: tessarin_core\ndescription: x\nversion: '2.3.0' # pinned\n");
    Contract(R"({"schema":1,"runtime":{"package":"tessarin-core-runtime","abi":"2.3","minimum":"v1.4.0","written_against":"v1.6.0"}})");
  }
  void Contract(const std::string& text) { WriteFile(sdk / "tessarin_runtime.json", text); }
  // An empty abi stands for a package that does not record one.
  static doctorRuntime Pinned(std::string name, std::string version, std::string abi) {
    doctorRuntime r;
    r.lockfile_found = true;
    doctorRuntimePackage p;
    p.name = std::move(name);
    p.version = std::move(version);
    p.abi_version = std::move(abi);
    r.packages.push_back(p);
    return r;
  }
};

TEST_F(FlutterApp, ContractAgainstThePinnedRuntime) {
  struct Case {
    const char* name;
    doctorRuntime runtime;
    std::string status;
    bool blocking;
    std::string message;
  };
  // A recorded ABI decides: 1.5.0 is above the minimum 1.4.0, yet ABI 2.2 is below 2.3 and blocks.
  // Without an ABI the minimum decides, so 1.3.9 blocks while 1.4.0 only leaves the answer open.
  // The orvi package has a fitting ABI but is no core runtime, so it counts as nothing installed.
  const std::vector<Case> cases = {
      {"newer minor", Pinned("tessarin-core-runtime-edge", "v1.6.0", "2.4"), "ok", false,
       "Core runtime 1.6.0 (ABI 2.4) works with tessarin_core 2.3.0."},
      {"older minor", Pinned("tessarin-core-runtime-stable", "1.5.0", "2.2"), "runtime_incompatible", true,
       "Core runtime 1.5.0 (ABI 2.2) is incompatible with tessarin_core 2.3.0 (needs ABI 2.3 or later). Install runtime "
       "1.6.0: tessarin install runtime --version 1.6.0"},
      {"other major", Pinned("tessarin-core-runtime", "3.0.0", "3.0"), "runtime_incompatible", true, ""},
      {"no lock file", doctorRuntime{}, "runtime_not_installed", true,
       "tessarin_core 2.3.0 needs Core runtime with ABI 2.3 or later. Install it: tessarin install runtime --version 1.6.0"},
      {"only orvi", Pinned("orvi-runtime", "1.0.0", "2.4"), "runtime_not_installed", true, ""},
      {"no ABI, below minimum", Pinned("tessarin-core-runtime-lab", "1.3.9", ""), "runtime_incompatible", true,
       "Core runtime 1.3.9 is older than the minimum tessarin_core 2.3.0 needs (1.4.0). Install runtime 1.6.0: tessarin "
       "install runtime --version 1.6.0"},
      {"no ABI, at minimum", Pinned("tessarin-core-runtime-lab", "1.4.0", ""), "abi_unknown", false,
       "Core runtime 1.4.0 does not record its ABI, so compatibility with tessarin_core 2.3.0 cannot be confirmed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doctorSDK s = collectDoctorSDK(app.string(), c.runtime);
    // These fields come from the package and its contract, so they hold in every row, even without
    // a lock file.
    EXPECT_EQ(s.package, "tessarin_core");
    EXPECT_EQ(s.version, "2.3.0");
    EXPECT_EQ(s.needs_abi, "2.3");
    EXPECT_EQ(s.minimum_runtime, "v1.4.0");
    EXPECT_EQ(s.recommended_runtime, "v1.6.0");
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.blocking, c.blocking);
    // Rows with an empty message check only the status and the blocking flag.
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message);
    }
  }
}

TEST_F(FlutterApp, ContractsThatCannotBeRead) {
  auto runtime = Pinned("tessarin-core-runtime-edge", "1.6.0", "2.4");
  // In turn: another schema number, an ABI that does not parse, a schema given as a string, an
  // array in place of an object, and cut-off JSON. None may block the app.
  for (const char* bad : {R"({"schema":2,"runtime":{"abi":"2.3"}})", R"({"schema":1,"runtime":{"abi":"2.x"}})",
                          R"({"schema":"1","runtime":{"abi":"2.3"}})", "[1]", "{"}) {
    Contract(bad);
    doctorSDK s = collectDoctorSDK(app.string(), runtime);
    EXPECT_EQ(s.status, "unknown") << bad;
    EXPECT_FALSE(s.blocking);
    EXPECT_EQ(s.message, "The runtime requirement of tessarin_core 2.3.0 could not be read.");
  }
  std::filesystem::remove(sdk / "tessarin_runtime.json");
  // An absent contract shares the status of an unreadable one but has its own message.
  doctorSDK missing = collectDoctorSDK(app.string(), runtime);
  EXPECT_EQ(missing.status, "unknown");
  EXPECT_EQ(missing.message, "tessarin_core 2.3.0 does not say which Core runtime it needs.");

  // An ABI of a major alone accepts every minor of that major.
  Contract(R"({"schema":1,"runtime":{"abi":"2"}})");
  doctorSDK major = collectDoctorSDK(app.string(), Pinned("tessarin-core-runtime-edge", "1.0.0", "2.0"));
  EXPECT_EQ(major.status, "ok");
  // Without a version to install, the plain install command.
  doctorSDK none = collectDoctorSDK(app.string(), doctorRuntime{});
  EXPECT_EQ(none.message, "tessarin_core 2.3.0 needs Core runtime with ABI 2.x. Install it: tessarin install runtime");
}

TEST_F(FlutterApp, AppsWithoutThePackageAreNotApplicable) {
  lib::testing::TempDir other;
  EXPECT_EQ(collectDoctorSDK(other.str(), doctorRuntime{}).status, "not_applicable");
  // A numeric rootUri names no directory, so the package counts as absent, not as unknown.
  WriteFile(app / ".dart_tool/package_config.json", R"({"packages":[{"name":"tessarin_core","rootUri":7}]})");
  EXPECT_EQ(collectDoctorSDK(app.string(), doctorRuntime{}).status, "not_applicable");
  EXPECT_TRUE(sdkLines(nullptr).empty());
  doctorSDK na{.status = "not_applicable"};
  EXPECT_TRUE(sdkLines(&na).empty());
}

TEST_F(FlutterApp, ReportLinesCutTheInstallCommandIntoTheFix) {
  doctorSDK s = collectDoctorSDK(app.string(), Pinned("tessarin-core-runtime-stable", "1.5.0", "2.2"));
  auto lines = sdkLines(&s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "kv");
  EXPECT_EQ(lines[0].text, "2.3.0");
  EXPECT_EQ(lines[1].level, "error");
  // The state's message goes on with "Install runtime 1.6.0:" and the command. The line stops
  // before that sentence, and the command moves into the fix.
  EXPECT_EQ(lines[1].text,
            "Core runtime 1.5.0 (ABI 2.2) is incompatible with tessarin_core 2.3.0 (needs ABI 2.3 or later).");
  EXPECT_EQ(lines[1].fix, "tessarin install runtime --version 1.6.0");
  EXPECT_EQ(lines[1].error_code, "KQ-RT-INCOMPATIBLE");

  doctorSDK unknown_abi = collectDoctorSDK(app.string(), Pinned("tessarin-core-runtime-lab", "1.4.0", ""));
  // This message contains no command to cut out, so the fix is made from the recommended version.
  auto warn = sdkLines(&unknown_abi);
  EXPECT_EQ(warn.back().level, "warn");
  EXPECT_EQ(warn.back().fix, "tessarin install runtime --version 1.6.0");

  Contract(R"({"schema":2})");
  doctorSDK unknown = collectDoctorSDK(app.string(), doctorRuntime{});
  auto note = sdkLines(&unknown);
  // The version, the warning and the upgrade advice. The warning has no fix, because no runtime
  // version can be named when the requirement itself is unreadable.
  ASSERT_EQ(note.size(), 3u);
  EXPECT_EQ(note[1].level, "warn");
  EXPECT_EQ(note[1].fix, "");
  EXPECT_EQ(note[2].level, "info");
  EXPECT_EQ(note[2].text, "Upgrade the tessarin CLI, or tessarin_core if the CLI is already current.");

  doctorSDK nolock = collectDoctorSDK(app.string(), doctorRuntime{});
  Contract(R"({"schema":1,"runtime":{"abi":"2.3","written_against":"1.6.0"}})");
  nolock = collectDoctorSDK(app.string(), doctorRuntime{});
  EXPECT_EQ(sdkLines(&nolock).back().error_code, "KQ-RT-NOLOCK");
}

}  // namespace
}  // namespace doctor
