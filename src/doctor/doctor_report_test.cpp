/*
 * These tests run the doctor's report from a hand-built state to rendered plain text. Most start
 * from one healthy state, change a few fields, then look at the checks, the ordered fixes, the
 * summary and the finished document, so each failure points at one stage. The fixture registers a
 * command tree and replaces the cached-update hook before each test, which keeps the update row
 * out unless a test asks for it. Other tests feed runtime lines straight into a group or check the
 * connection snippets.
 */
#include <gtest/gtest.h>

#include "app/root.h"
#include "cli/traits.h"
#include "doctor/doctor.h"
#include "doctor/doctor_testutil.h"
#include "ui/doc_testutil.h"

namespace doctor {
namespace {

using Strings = std::vector<std::string>;

// The state passed to the helpers is deliberately mutable, because building the groups may store a
// suggested port in it.
struct DoctorReport : ::testing::Test {
  std::unique_ptr<lib::cmd::Command> root = app::NewRoot();
  ScopedDoctorSeams seams;
  // The traits code receives a raw pointer while root keeps ownership. TearDown resets it before
  // the members are destroyed, so no pointer to a dead tree is left for the next test.
  void SetUp() override {
    cli::SetTraitsRoot(root.get());
    doctorSeams().cached_update = [] { return std::nullopt; };
  }
  void TearDown() override { cli::SetTraitsRoot(nullptr); }

  // Every check fine: signed in, port free, scenarios, a lock file with one intact package.
  static doctorState Healthy() {
    doctorState s;
    s.os = "linux";
    s.arch = "amd64";
    s.scenarios = {"baseline", "workout"};
    s.logged_in = true;
    s.host = "127.0.0.1";
    s.port = 8787;
    s.port_free = true;
    s.websocket_url = "ws://127.0.0.1:8787/zxi";
    doctorRuntime r;
    r.project = "/srv/app";
    r.lockfile = "/srv/app/tessarin.lock";
    r.lockfile_found = true;
    r.online = true;
    doctorRuntimePackage p;
    p.name = "tessarin-core-runtime-edge";
    p.variant = "edge";
    p.version = "1.4.0";
    p.channel = "stable";
    p.abi_version = "2.4";
    p.files.checked = 3;
    // Equal versions on both sides give no available update, and together with online being set
    // this yields the "up to date" line.
    p.latest = decideLatest("1.4.0", "2.4", "1.4.0", "2.4");
    r.packages.push_back(p);
    s.runtime = r;
    s.sdk = doctorSDK{.status = "not_applicable"};
    return s;
  }
  // Flattens the groups in display order, so the port check comes last; the port test relies on
  // that through checks.back().
  static std::vector<doctorCheck> Checks(doctorState& s) {
    std::vector<doctorCheck> out;
    for (const auto& g : groups(s)) out.insert(out.end(), g.checks.begin(), g.checks.end());
    return out;
  }
};

TEST_F(DoctorReport, AllChecksPassed) {
  doctorState s = Healthy();
  std::string text = ui::testing::Plain(doctorDoc(s, false));
  EXPECT_EQ(text.substr(0, text.find('\n')), "\u25cf All checks passed") << text;
  EXPECT_EQ(text.find("TRY"), std::string::npos) << text;
  EXPECT_NE(text.find("tessarin-core-runtime-edge: 3 file(s) match the lockfile"), std::string::npos) << text;
  EXPECT_NE(text.find("tessarin-core-runtime-edge: up to date"), std::string::npos) << text;
  // A label longer than twelve bytes goes in front of its value.
  EXPECT_NE(text.find("tessarin-core-runtime-edge  1.4.0 (edge, channel stable, ABI 2.4)"), std::string::npos) << text;
  auto [fix, more] = summaryFix(Checks(s));
  EXPECT_EQ(fix, "");
  EXPECT_FALSE(more);
}

TEST_F(DoctorReport, APortInUseSuggestsTheNextFreePort) {
  // The test holds a real port for its whole duration, so the availability probe meets a port that
  // is truly taken.
  doctortest::HeldPort held;
  ASSERT_NE(held.port, 0);
  EXPECT_FALSE(isPortAvailable("127.0.0.1", held.port));
  doctorState s = Healthy();
  s.port = held.port;
  s.port_free = isPortAvailable(s.host, s.port);
  auto checks = Checks(s);
  const doctorCheck& port = checks.back();
  EXPECT_EQ(port.id, "network.port");
  EXPECT_EQ(port.status, "warn");
  EXPECT_EQ(port.message, "port " + std::to_string(held.port) + " is in use");
  ASSERT_TRUE(port.fix);
  // Checks() stored the suggestion in the state, and the document rendered further down reuses it
  // instead of probing again.
  const int suggested = s.free_port;
  EXPECT_GT(suggested, held.port);
  // The upper bound matches the 19 ports that are tried, and the fallback of port + 1 lies inside
  // the range as well.
  EXPECT_LE(suggested, held.port + 19);
  EXPECT_EQ(port.fix->command, "tessarin mock start --port " + std::to_string(suggested));
  // The healthy state is signed in, so no fix is given a login requirement.
  EXPECT_TRUE(port.fix->requires_.empty());

  std::string text = ui::testing::Plain(doctorDoc(s, false));
  EXPECT_EQ(text.substr(0, text.find('\n')), "\u25cf 1 warning  port " + std::to_string(held.port) + " in use") << text;
  EXPECT_NE(text.find("TRY\n  tessarin mock start --port " + std::to_string(suggested) + "   # port " +
                      std::to_string(held.port) + " is in use"),
            std::string::npos)
      << text;
}

TEST_F(DoctorReport, SignInComesBeforeTheFixesThatNeedIt) {
  doctorState s = Healthy();
  s.logged_in = false;
  // With no lock file found, the runtime group offers only the install command. It precedes the
  // auth group, so the expected order below comes from the sorting and not from the checks.
  s.runtime = doctorRuntime{.project = "/srv/app", .project_type = "ios"};
  auto checks = Checks(s);
  auto fixes = orderedFixes(checks);
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[0].fix->command, "tessarin login");
  EXPECT_EQ(fixes[1].fix->command, "tessarin install runtime");
  EXPECT_EQ(fixes[1].fix->requires_, Strings{"tessarin login"});
  // The names follow the fixes: sign-in first, although its check comes second.
  EXPECT_EQ(problemNames(checks), (Strings{"not signed in", "no runtime"}));
  auto [fix, more] = summaryFix(checks);
  EXPECT_EQ(fix, "tessarin install runtime");  // the first in check order among warnings
  EXPECT_TRUE(more);
}

TEST_F(DoctorReport, OneFixForPackagesThatShareIt) {
  doctorState s = Healthy();
  auto& pkgs = s.runtime->packages;
  // Two packages now fail in different ways, one modified file here and two missing files in the
  // other, yet both point at "tessarin sync".
  pkgs[0].files.modified = {"lib/a.so"};
  doctorRuntimePackage orvi;
  orvi.name = "orvi-runtime";
  orvi.version = "0.9.0";
  orvi.files.checked = 2;
  orvi.files.missing = {"orvi.bin", "orvi.json"};
  pkgs.push_back(orvi);
  s.runtime->online = false;
  // Dropping the release results while offline makes every package add the --online note, which
  // sets up the duplicate check further down.
  for (auto& p : pkgs) p.latest.reset();
  auto checks = Checks(s);
  auto fixes = orderedFixes(checks);
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].fix->command, "tessarin sync");
  EXPECT_EQ(problemNames(checks),
            (Strings{"tessarin-core-runtime-edge 1.4.0 · 1 file modified", "orvi-runtime 0.9.0 · 2 files missing"}));
  auto [fix, more] = summaryFix(checks);
  EXPECT_EQ(fix, "tessarin sync");
  // Both errors share one command, so nothing else remains to run.
  EXPECT_FALSE(more);

  std::string text = ui::testing::Plain(doctorDoc(s, true));
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "\u25cf 2 problems · 0 warnings  tessarin-core-runtime-edge 1.4.0 · 1 file modified, orvi-runtime 0.9.0 · 2 "
            "files missing")
      << text;
  // The offline note appears once, however many packages ask for it.
  EXPECT_EQ(text.find("run with --online"), text.rfind("run with --online")) << text;
  // Verbose: the file lists under their check.
  EXPECT_NE(text.find("lib/a.so"), std::string::npos) << text;
  EXPECT_NE(text.find("orvi.json"), std::string::npos) << text;
  EXPECT_EQ(ui::testing::Plain(doctorDoc(s, false)).find("orvi.json"), std::string::npos);
  // The messages of file drift name the package already; the subject is not repeated.
  EXPECT_EQ(text.find("orvi-runtime: orvi-runtime"), std::string::npos) << text;
}

TEST_F(DoctorReport, TextFromTheLockFileCannotDriveTheTerminal) {
  doctorState s = Healthy();
  auto& p = s.runtime->packages[0];
  // The name reaches the output both as a row label and inside the check message, so both routes
  // must escape it.
  p.name = "evil\x1b]0;owned\x07";
  p.files.modified = {"lib/\x1b[2Jx.so"};
  std::string text = ui::testing::Plain(doctorDoc(s, true));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  // The escape byte must survive as four visible characters, a backslash followed by x1b, not be
  // silently removed.
  EXPECT_NE(text.find("lib/\\x1b[2Jx.so"), std::string::npos) << text;
}

TEST_F(DoctorReport, SummaryPhrasesAndUpdateRow) {
  EXPECT_EQ(doctorSummaryText({}), "All checks passed");
  EXPECT_EQ(doctorSummaryText({.passed = 3, .warnings = 0, .errors = 1}), "1 problem · 0 warnings");
  EXPECT_EQ(doctorSummaryText({.passed = 0, .warnings = 1, .errors = 2}), "2 problems · 1 warning");

  doctorSeams().cached_update = [] { return std::optional<std::string>("9.9.9"); };
  doctorSeams().upgrade_advice = [] { return std::string("brew upgrade tessarin"); };
  doctorState s = Healthy();
  std::string text = ui::testing::Plain(doctorDoc(s, false));
  // The short label is padded to a column, while the advice comes from the replaced hook and not
  // from the default command.
  EXPECT_NE(text.find("Update        9.9.9 available · run brew upgrade tessarin"), std::string::npos) << text;
}

TEST_F(DoctorReport, RuntimeLinesBecomeRowsChecksAndNotes) {
  doctorGroup g;
  // The lines cover every branch: two rows, a repeated note, an unknown level without an id, a
  // lock file warning without a fix, and a file error with one.
  addLines(g,
           {{.level = "kv", .label = "Lockfile", .text = "/srv/app/tessarin.lock"},
            {.level = "kv", .label = "App project", .text = "/srv/app"},
            {.level = "info", .text = "a note"},
            {.level = "info", .text = "a note"},
            {.level = "notice", .text = "odd level", .subject = "pkg"},
            {.level = "warn", .text = "lock unreadable", .id = "runtime.lockfile", .subject = "tessarin.lock"},
            {.level = "error", .text = "pkg · 1 file missing", .id = "runtime.files", .subject = "pkg", .fix = "tessarin sync"}},
           "/srv/app", true);
  ASSERT_EQ(g.meta.size(), 2u);
  EXPECT_EQ(g.meta[0].value, "tessarin.lock");
  EXPECT_TRUE(g.meta[0].path);
  EXPECT_EQ(g.notes, Strings{"a note"});
  ASSERT_EQ(g.checks.size(), 3u);
  EXPECT_EQ(g.checks[0].status, "warn");
  EXPECT_EQ(g.checks[0].id, "runtime.check");
  // The first check shows its subject because its text does not name the package. The second hides
  // it because the subject is the lock file, the third because it reports file drift.
  EXPECT_TRUE(g.checks[0].show_subject);
  EXPECT_FALSE(g.checks[1].show_subject);
  EXPECT_EQ(g.checks[1].short_name, "");  // no fix: not "no runtime"
  EXPECT_FALSE(g.checks[2].show_subject);
  ASSERT_TRUE(g.checks[2].fix);
  EXPECT_FALSE(g.checks[2].fix->safe_to_run);  // sync writes files
}

TEST(DoctorExamples, SnippetsQuoteTheURL) {
  // The URL contains a double quote, which would end the string literal in the snippet if it were
  // pasted in unescaped.
  auto ex = connectionExamples("ws://h\"x:1/zxi");
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].id, "javascript");
  EXPECT_EQ(ex[0].code,
            "const ws = new WebSocket(\"ws://h\\\"x:1/zxi\");\nws.onmessage = (e) => console.log(JSON.parse(e.data));");
  EXPECT_EQ(ex[1].language, "Python");
  // The last character is checked to make sure that the snippet does not end in a newline.
  EXPECT_EQ(ex[2].code.back(), 'g');
  std::string doc = ui::testing::Plain(connectionExamplesDoc("ws://127.0.0.1:8787/zxi"));
  EXPECT_NE(doc.find("\n  import websocket, json\n  ws = websocket.WebSocket()\n"), std::string::npos) << doc;
}

}  // namespace
}  // namespace doctor
