/*
 * Checks what is derived from a finished doctorState: the error diagnose returns for the first
 * blocking finding, and the JSON text. The states are put together by hand, with Pkg making the
 * packages, so no project is read and no port is opened. The first test sets competing findings
 * against each other to fix their order; the second compares the dumped text as a whole, which
 * fixes key order and left-out keys at once.
 */
#include <gtest/gtest.h>

#include "doctor/doctor.h"
#include "cli/errors.h"
#include "lib/coded.h"

namespace doctor {
namespace {

// The variant is derived from the name, so the install command expected in a row follows from the
// package name alone. Each modified entry counts as one differing file.
doctorRuntimePackage Pkg(std::string name, std::vector<std::string> modified = {},
                         std::vector<doctorSymbolCheck> symbols = {}) {
  doctorRuntimePackage p;
  p.name = std::move(name);
  p.variant = coreRuntimeVariant(p.name);
  p.version = "1.0.0";
  p.files.modified = std::move(modified);
  p.symbols = std::move(symbols);
  return p;
}

TEST(DoctorDiagnose, BlockingFindingsInTheirOrder) {
  // Two groups, so that the expected titles also show how the names are joined.
  const doctorSymbolCheck gap{.path = "lib/libtessarin_core_runtime.so", .status = "missing_groups",
                              .missing_groups = {"main", "stream"}};
  const doctorSDK incompatible{.status = "runtime_incompatible", .blocking = true, .message = "too old", .hint = "fix it"};
  struct Case {
    const char* name;
    std::vector<doctorRuntimePackage> packages;
    std::optional<doctorFileCheck> local_build;
    std::optional<doctorSDK> sdk;
    std::string code, title, hint;
  };
  // Rows with two findings show which one wins. The local build has one missing and one modified
  // file, hence 2, and the package's own difference is not added. In the row with drift and a gap,
  // the gap is in the first package and the drift in the second, yet drift wins because all
  // packages are searched for it first. Differences in orvi-runtime never count.
  const std::vector<Case> cases = {
      {"nothing blocks", {Pkg("orvi-runtime", {"x"})}, std::nullopt, doctorSDK{.status = "abi_unknown"}, "", "", ""},
      {"the SDK first", {Pkg("tessarin-core-runtime-edge", {"x"})}, std::nullopt, incompatible, "KQ-RT-INCOMPATIBLE",
       "too old", "fix it"},
      {"no runtime for the SDK", {}, std::nullopt,
       doctorSDK{.status = "runtime_not_installed", .blocking = true, .message = "m", .hint = "h"}, "KQ-RT-NOLOCK", "m", "h"},
      {"the local build before packages", {Pkg("tessarin-core-runtime", {"a"})}, doctorFileCheck{3, {"a"}, {"b"}},
       std::nullopt, "KQ-RT-FILES",
       "The local runtime build does not match its SHA256SUMS: 2 file(s) missing or modified.",
       "tessarin runtime install --from <build dir>"},
      {"the first core package with drift", {Pkg("orvi-runtime", {"x", "y"}), Pkg("tessarin-core-runtime-lab", {"z"})},
       std::nullopt, std::nullopt, "KQ-RT-FILES",
       "The installed runtime does not match tessarin.lock: 1 file(s) missing or modified.", "tessarin sync"},
      {"drift before symbol gaps", {Pkg("tessarin-core-runtime-stable", {}, {gap}), Pkg("tessarin-core-runtime-lab", {"z"})},
       std::nullopt, std::nullopt, "KQ-RT-FILES",
       "The installed runtime does not match tessarin.lock: 1 file(s) missing or modified.", "tessarin sync"},
      {"a symbol gap", {Pkg("tessarin-core-runtime-stable", {}, {gap})}, std::nullopt, std::nullopt, "KQ-RT-SYMBOLS",
       "lib/libtessarin_core_runtime.so is missing the main, stream functions the stable variant must export, so the app "
       "will fail when it calls them.",
       "tessarin install runtime --variant stable"},
      {"a gap of the unsuffixed package", {Pkg("tessarin-core-runtime", {}, {gap})}, std::nullopt, std::nullopt,
       "KQ-RT-SYMBOLS",
       "lib/libtessarin_core_runtime.so is missing the main, stream functions the core variant must export, so the app "
       "will fail when it calls them.",
       "tessarin install runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doctorState s;
    s.runtime = doctorRuntime{.lockfile_found = true, .packages = c.packages, .local_build = c.local_build};
    s.sdk = c.sdk;
    lib::Error err = diagnose(s);
    // An empty code marks a row that expects no error, so there is nothing to unpack.
    if (c.code.empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    auto* e = err.As<lib::CLIError>();
    // Ends the test here if the error is of another type, before the pointer is used.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Title, c.title);
    EXPECT_EQ(e->Hint, c.hint);
    EXPECT_EQ(cli::ExitCodeFor(err), 1);
  }
}

TEST(DoctorJSON, KeysInOrderAndEmptyOnesLeftOut) {
  doctorState s;
  s.toolchain_key = "gcc_version";
  s.toolchain_version = "12.2.0";
  s.os = "linux";
  s.arch = "amd64";
  s.host = "127.0.0.1";
  s.port = 8787;
  // safe_to_run is not set, yet it must appear as false in the text, while the empty requires list
  // must not appear.
  s.checks.push_back({.id = "auth.session", .status = "warn", .subject = "session", .message = "not signed in",
                      .fix = doctorFix{.command = "tessarin login", .needs_human = true}});
  s.runtime = doctorRuntime{.project = "/p", .lockfile_found = true, .packages = {Pkg("tessarin-core-runtime")}};
  s.sdk = doctorSDK{.status = "not_applicable"};
  std::string text = lib::json::Dump(doctorStateJSON(s));
  // The summary shows 0 warnings despite the warn check: the JSON copies the stored totals and
  // does not count again. The package has no variant key because the unsuffixed name gives an
  // empty variant.
  EXPECT_EQ(text,
            R"({"gcc_version":"12.2.0","os":"linux","arch":"amd64","scenarios_found":true,"logged_in":false,)"
            R"("host":"127.0.0.1","port":8787,"port_free":false,"websocket_url":"","ok":true,)"
            R"("summary":{"passed":0,"warnings":0,"errors":0},"checks":[{"id":"auth.session","status":"warn",)"
            R"("subject":"session","message":"not signed in","fix":{"command":"tessarin login","safe_to_run":false,)"
            R"("needs_human":true}}],"runtime":{"project":"/p","lockfile_found":true,"packages":[{"name":)"
            R"("tessarin-core-runtime","version":"1.0.0","files":{"checked":0}}]},)"
            R"("sdk":{"status":"not_applicable","blocking":false}})");
}

}  // namespace
}  // namespace doctor
