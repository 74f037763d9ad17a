// tessarin doctor run as a program: the JSON report and its exit codes, the port probe,
// the project's mock port, runtime drift and symbol gaps, and the Flutter SDK contract.
#include <gtest/gtest.h>

#include <filesystem>

#include "doctor/doctor_testutil.h"
#include "harness.h"
#include "symbols/testutil.h"

namespace {

namespace fs = std::filesystem;
using doctor::doctortest::HeldPort;
using doctor::doctortest::Project;
using doctor::doctortest::WriteFile;

// Runs tessarin doctor in temporary projects and checks its report, its exit code and the remedies
// it names. A test lays out an app through Project, records its packages with WriteLock, and may
// then edit a vendored file to create drift. RunIn starts the program, and Check picks a row out
// of the parsed report by its id. The cases separate findings that warn, such as a busy port or a
// missing session, from those that end in exit code 1, such as modified core runtime files,
// missing symbol groups or an incompatible SDK.
const std::string kJni = "android/jniLibs/arm64-v8a/libtessarin_core_runtime.so";

// home and work are in separate temporary trees, so the parents of a project do not include the
// user's home.
class Doctor : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Just the parent exists at this point, and canonical fails on a missing path, so "home" is
  // appended afterwards and SetUp creates the directory.
  fs::path home = fs::canonical(tmp.path()) / "home";
  e2e::TempDir work_dir;
  fs::path work = fs::canonical(work_dir.path());
  Project app{work / "app"};

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(app.root());
  }
  e2e::Result RunIn(const fs::path& cwd, std::vector<std::string> args) {
    e2e::Options o;
    o.cwd = cwd;
    return e2e::Run(home, args, o);
  }
  // Returns the first row with this id, or null when there is none. The pointer leads into report,
  // so report must be a named value that outlives it; passing a temporary would leave the pointer
  // dangling.
  static const lib::json::Value* Check(const lib::json::Value& report, const std::string& id) {
    for (const auto& c : report["checks"])
      if (c["id"] == id) return &c;
    return nullptr;
  }
  // The counter gives each library its own name (lib0.so, lib1.so), so a second build in one test
  // does not write over the first. EXPECT is used because gtest's ASSERT macros do not compile in
  // a function that returns a value.
  std::string Library(const std::vector<std::string>& groups) {
    std::string so = symbols::testing::BuildC(work, "lib" + std::to_string(counter_++) + ".so",
                                              doctor::doctortest::CoreLibrarySource(groups));
    EXPECT_FALSE(so.empty());
    return symbols::testing::ReadBytes(so);
  }

 private:
  int counter_ = 0;
};

TEST_F(Doctor, AnEmptyDirectorySignedOut) {
  fs::create_directories(work / "empty");
  auto r = RunIn(work / "empty", {"doctor", "--json", "--examples"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = e2e::ParseJSON(r.out);
  // The tool chain's version leads, under the key that `version --json` uses.
  ASSERT_TRUE(v.is_object() && !v.empty());
  // The document also has arch, which sorts before gcc_version, so this holds only if parsing
  // keeps the document's own key order.
  EXPECT_EQ(v.begin().key(), "gcc_version");
  EXPECT_FALSE(v.begin().value().get<std::string>().empty());
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["arch"], "amd64");
  EXPECT_EQ(v["host"], "127.0.0.1");
  EXPECT_EQ(v["port"], 8787);
  EXPECT_EQ(v["websocket_url"], "ws://127.0.0.1:8787/zxi");
  EXPECT_EQ(v["logged_in"], false);
  EXPECT_EQ(v["scenarios_found"], true);
  EXPECT_FALSE(v["scenarios"].empty());
  EXPECT_EQ(v["sdk"]["status"], "not_applicable");
  EXPECT_EQ(v["runtime"]["project"], (work / "empty").string());
  EXPECT_FALSE(v.contains("error_code"));
  const auto* auth = Check(v, "auth.session");
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["status"], "warn");
  EXPECT_EQ((*auth)["fix"]["command"], "tessarin login");
  // No lock file row is expected outside an app project; SignedOutWithoutALockFileSignsInFirst
  // does get one, from a directory with a Package.swift.
  EXPECT_EQ(Check(v, "runtime.lockfile"), nullptr);
  ASSERT_TRUE(v["notes"].is_array());
  EXPECT_EQ(v["notes"][0], "Not in an app project · cd into your app, or run tessarin init");
  // JSON output has no snippets.
  EXPECT_EQ(r.out.find("Connection examples"), std::string::npos);
}

TEST_F(Doctor, ScenariosThatDoNotLoadAreAWarning) {
  WriteFile(work / "scenarios/broken.yaml", "name: broken\nduration: [never closed\n");
  auto r = RunIn(work, {"doctor", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["scenarios_dir"], "scenarios");
  // The directory was found but nothing in it loaded, so the flag is true while the scenarios key
  // is left out altogether.
  EXPECT_EQ(v["scenarios_found"], true);
  EXPECT_FALSE(v.contains("scenarios"));
  const auto* c = Check(v, "scenarios.loaded");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["status"], "warn");
  EXPECT_EQ((*c)["message"], "no scenarios loaded");
}

TEST_F(Doctor, APortInUseIsAWarningOnly) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  auto r = RunIn(work, {"doctor", "--json", "--port", std::to_string(held.port)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["port_free"], false);
  const auto* port = Check(v, "network.port");
  ASSERT_TRUE(port);
  EXPECT_EQ((*port)["status"], "warn");
  EXPECT_EQ((*port)["message"], "port " + std::to_string(held.port) + " is in use");
  std::string fix = (*port)["fix"]["command"];
  ASSERT_EQ(fix.rfind("tessarin mock start --port ", 0), 0u) << fix;
  // Reads the number after the last blank: with port 40000 held, "tessarin mock start --port
  // 40001" gives 40001, and a value from 40001 to 40019 is accepted. The next port may be busy as
  // well, so the test does not insist on it.
  int suggested = std::stoi(fix.substr(fix.rfind(' ') + 1));
  EXPECT_GT(suggested, held.port);
  EXPECT_LE(suggested, held.port + 19);
  // An exact count, so a further warning from another check would break this test.
  EXPECT_EQ(v["summary"]["warnings"], 2);  // the port and the session
  EXPECT_EQ(v["ok"], true);
}

TEST_F(Doctor, TheProjectsMockPortIsProbedUnlessAFlagSaysOtherwise) {
  HeldPort held;
  WriteFile(app.root() / ".tessarin/config.yaml", "mock:\n  port: " + std::to_string(held.port) + "\n");
  auto v = e2e::ParseJSON(RunIn(app.root(), {"doctor", "--json"}).out);
  EXPECT_EQ(v["port"], held.port);
  EXPECT_EQ(v["port_free"], false);
  EXPECT_EQ(v["project_config"], (app.root() / ".tessarin/config.yaml").string());
  // The settings' directory is the project examined.
  EXPECT_EQ(v["runtime"]["project"], app.root().string());
  // 8787 is also the default seen in the signed-out case, so the program has to tell a flag that
  // was given from one that was not, or the project's port would win here.
  auto flagged = e2e::ParseJSON(RunIn(app.root(), {"doctor", "--json", "--port", "8787"}).out);
  EXPECT_EQ(flagged["port"], 8787);
}

TEST_F(Doctor, ModifiedCoreRuntimeFilesFailTheRun) {
  app.Add("tessarin-core-runtime-edge", "android", "include/core.h", "header");
  app.Add("orvi-runtime", "android", "orvi.bin", "orvi");
  app.WriteLock();
  // Edited after WriteLock, so the installed file no longer matches what was locked. The new text
  // has the same length as "header", so comparing sizes alone would not notice it.
  WriteFile(app.VendorDir("tessarin-core-runtime-edge") / "include/core.h", "headeR");

  auto text = RunIn(work, {"doctor", "--project", app.root().string()});
  EXPECT_EQ(text.exit_code, 1) << text.out << text.err;
  EXPECT_NE(text.out.find("tessarin-core-runtime-edge 1.4.0 · 1 file modified"), std::string::npos) << text.out;
  // The report said everything: no error block follows it.
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("tessarin sync"), std::string::npos);

  auto json = RunIn(work, {"doctor", "--json", "--project", app.root().string()});
  EXPECT_EQ(json.exit_code, 1);
  auto v = e2e::ParseJSON(json.out);
  EXPECT_EQ(v["error_code"], "KQ-RT-FILES");
  EXPECT_EQ(v["message"], "The installed runtime does not match tessarin.lock: 1 file(s) missing or modified.");
  EXPECT_EQ(v["fix"]["command"], "tessarin sync");
  EXPECT_EQ(v["exit_code"], 1);
  EXPECT_TRUE(v.contains("checks"));  // the report and the envelope in one object
}

TEST_F(Doctor, DriftInOtherPackagesIsReportedWithoutFailing) {
  app.Add("tessarin-core-runtime-edge", "android", "include/core.h", "header");
  app.Add("orvi-runtime", "android", "orvi.bin", "orvi");
  app.WriteLock();
  WriteFile(app.VendorDir("orvi-runtime") / "orvi.bin", "orvI");
  auto r = RunIn(work, {"doctor", "--json", "--project", app.root().string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_FALSE(v.contains("error_code"));
  // ok and the exit code can disagree: an error row makes ok false, but for a package outside the
  // core runtime it carries no error code and the run still exits 0.
  EXPECT_EQ(v["ok"], false);
  bool found = false;
  // Check compares ids alone and stops at the first match, so this loop looks for id and subject
  // together.
  for (const auto& c : v["checks"]) {
    if (c["id"] == "runtime.files" && c["subject"] == "orvi-runtime") {
      found = true;
      EXPECT_EQ(c["status"], "error");
      EXPECT_FALSE(c.contains("error_code"));
    }
  }
  EXPECT_TRUE(found) << r.out;
}

TEST_F(Doctor, SymbolGroupsOfTheCoreRuntime) {
  const std::string full = Library({"main", "edge", "stream"});
  const std::string no_stream = Library({"main"});
  struct Case {
    const char* name;
    std::string package;
    std::string bytes;
    std::string status;
    int exit_code;
  };
  // What counts as a fault depends on the variant. The edge package accepts the full library. The
  // stable one reports the edge group as unexpected but still exits 0, and fails with 1 when the
  // stream group is missing.
  const std::vector<Case> cases = {
      {"edge", "tessarin-core-runtime-edge", full, "ok", 0},
      {"edge library in stable", "tessarin-core-runtime-stable", full, "unexpected_groups", 0},
      {"stable without streams", "tessarin-core-runtime-stable", no_stream, "missing_groups", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    Project p{fs::canonical(dir.path())};
    WriteFile(p.root() / "build.gradle", "");
    p.Add(c.package, "android", kJni, c.bytes);
    // This is the eight-byte header of an ar archive with no members, so it holds no symbols. Its
    // status must be not_inspected, and it must not change the exit code of the case.
    p.Add(c.package, "ios", "ios/libtessarin_core_runtime.a", "!<arch>\n");
    p.WriteLock();
    auto r = RunIn(p.root(), {"doctor", "--json"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    auto v = e2e::ParseJSON(r.out);
    const auto& symbols = v["runtime"]["packages"][0]["symbols"];
    ASSERT_EQ(symbols.size(), 2u) << r.out;
    EXPECT_EQ(symbols[0]["path"], kJni);
    EXPECT_EQ(symbols[0]["status"], c.status);
    EXPECT_EQ(symbols[1]["status"], "not_inspected");
    if (c.status == "unexpected_groups") {
      EXPECT_EQ(symbols[0]["unexpected_groups"], lib::json::Value::array({"edge"}));
    }
    if (c.exit_code == 1) {
      EXPECT_EQ(v["error_code"], "KQ-RT-SYMBOLS");
      EXPECT_EQ(v["message"], kJni + " is missing the stream functions the stable variant must export, so the app will "
                                     "fail when it calls them.");
      EXPECT_EQ(v["fix"]["command"], "tessarin install runtime --variant stable");
    }
  }
}

// Adds a Flutter SDK outside the app. package_config.json leads from the app to the sdk directory,
// whose pubspec.yaml gives the SDK version and whose tessarin_runtime.json states the runtime it
// needs. SetUp writes no lock file; a test that wants one calls Pin.
class FlutterDoctor : public Doctor {
 protected:
  fs::path sdk = work / "pub" / "tessarin_core";
  void SetUp() override {
    Doctor::SetUp();
    WriteFile(app.root() / "pubspec.yaml", "name: app\n");
    WriteFile(app.root() / ".dart_tool/package_config.json",
              R"({"packages":[{"name":"tessarin_core","rootUri":"file://)" + sdk.string() + R"("}]})");
    WriteFile(sdk / "pubspec.yaml", "version: 2.3.0\n");
    Contract(1);
  }
  // Overwrites the contract, so a test can call it again after SetUp to change the schema. The
  // runtime part stays the same: ABI 2.3, written against 1.6.0.
  void Contract(int schema) {
    WriteFile(sdk / "tessarin_runtime.json",
              R"({"schema":)" + std::to_string(schema) + R"(,"runtime":{"abi":"2.3","written_against":"1.6.0"}})");
  }
  void Pin(const std::string& abi) {
    // Set before WriteLock, so that the ABI is in place when the lock file is written.
    app.Pkg("tessarin-core-runtime-edge").abi = abi;
    app.Add("tessarin-core-runtime-edge", "android", "include/core.h", "header");
    app.WriteLock();
  }
};

TEST_F(FlutterDoctor, ACompatibleRuntime) {
  // The contract asks for ABI 2.3, so 2.4 is accepted, while 2.2 in the next test is not.
  Pin("2.4");
  auto r = RunIn(app.root(), {"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["sdk"]["status"], "ok");
  EXPECT_EQ(v["sdk"]["version"], "2.3.0");
  EXPECT_EQ(Check(v, "sdk.compat")->at("status"), "ok");
}

TEST_F(FlutterDoctor, AnOlderABIFails) {
  Pin("2.2");
  auto r = RunIn(app.root(), {"doctor"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("SDK COMPATIBILITY"), std::string::npos) << r.out;
  // The suggested version is the contract's written_against value.
  EXPECT_NE(r.out.find("tessarin install runtime --version 1.6.0"), std::string::npos) << r.out;
  auto v = e2e::ParseJSON(RunIn(app.root(), {"doctor", "--json"}).out);
  EXPECT_EQ(v["error_code"], "KQ-RT-INCOMPATIBLE");
  EXPECT_EQ(v["sdk"]["blocking"], true);
}

TEST_F(FlutterDoctor, NoLockFileFails) {
  // Pin is not called, so there is no lock file. With an SDK contract present that is an error;
  // the plain iOS app in the last test exits 0 in the same state.
  auto r = RunIn(app.root(), {"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-RT-NOLOCK");
  EXPECT_EQ(v["sdk"]["status"], "runtime_not_installed");
  EXPECT_EQ(v["fix"]["command"], "tessarin install runtime --version 1.6.0");
}

TEST_F(FlutterDoctor, AnUnknownContractSchemaIsAWarning) {
  Pin("2.4");
  // The pin is the one that passes in ACompatibleRuntime, so the schema number is the sole
  // difference. The program then reports unknown and warns instead of failing the run.
  Contract(2);
  auto r = RunIn(app.root(), {"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["sdk"]["status"], "unknown");
  EXPECT_EQ(Check(v, "sdk.compat")->at("status"), "warn");
}

TEST_F(Doctor, SignedOutWithoutALockFileSignsInFirst) {
  WriteFile(app.root() / "Package.swift", "");
  auto r = RunIn(app.root(), {"doctor", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto v = e2e::ParseJSON(r.out);
  const auto* lock = Check(v, "runtime.lockfile");
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["fix"]["command"], "tessarin install runtime");
  EXPECT_EQ((*lock)["fix"]["requires"], lib::json::Value::array({"tessarin login"}));
  EXPECT_EQ(v["runtime"]["project_type"], "ios");

  auto text = RunIn(app.root(), {"doctor"});
  // Both ASSERTs have to come before the comparison: npos is the largest size_t, so a missing
  // install line would otherwise satisfy EXPECT_LT.
  auto login = text.out.find("tessarin login "), install = text.out.find("tessarin install runtime ");
  ASSERT_NE(login, std::string::npos) << text.out;
  ASSERT_NE(install, std::string::npos) << text.out;
  EXPECT_LT(login, install);
}

}  // namespace
