// tessarin velmora setup through the program: a fresh HOME nobody is signed in to, PATH
// without claude and codex unless a test puts a fake there (a script that logs its
// arguments), and a pseudo-terminal where a person is needed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "lib/text.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Named, not anonymous: the e2e files are compiled in batches.
namespace velmora_setup {

// Parent directories are created first, because an ofstream cannot open a file in a directory that
// does not exist. An existing file is replaced. The stream is a temporary, so it is flushed and
// closed when the statement ends and a program started next reads the whole text.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file and directory under root with its mode, size and bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keyed by the path relative to root, so two snapshots compare equal whatever order the
  // directory iterator returns its entries in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a symbolic link itself and not its target, so swapping a file for a link
    // changes the recorded mode. The struct starts zeroed, which gives mode 0 if the call fails.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    // A directory of mode 0755 is recorded as "16877", a file of mode 0644 as "33188:" followed by
    // its bytes. Times are not recorded, so rewriting a file with the same bytes does not count as
    // a change.
    if (e.is_regular_file()) v += ":" + e2e::Read(e.path());
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

// Terminal output as one line of words: blocks wrap at the terminal's width.
std::string Words(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // A blank is remembered, not written, and goes out just before the next word. Leading and
      // trailing blanks therefore vanish and a run becomes one space: " a\r\n  b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Members are initialised in the order they are declared, and home, bin, log and path each build
// on an earlier one, so keep this order. GoogleTest makes a new fixture object for each test, so
// no test sees another's files.
class Setup : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Symbolic links in the temporary path are resolved, because tests put this path into the exact
  // texts they expect.
  fs::path home = fs::canonical(tmp.path());
  fs::path bin = home / "fakebin";
  fs::path log = home / "fake.log";
  // The fake directory comes first, so a fake program wins over one of the same name in the system
  // directories.
  std::string path = bin.string() + ":/usr/bin:/bin";

  void SetUp() override { fs::create_directories(bin); }

  // A fake program that logs its arguments and prints the file named after them, if any.
  void Fake(const std::string& name) {
    // The script appends its name and arguments to the shared log. "$*" joins the arguments with
    // spaces, so the log does not show where one ended. The log first appears when a fake runs,
    // which is why tests take its absence as proof that none did.
    Write(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log.string() + "'\nexit 0\n");
    // Without the execute bit the file could not be run from PATH.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  e2e::Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    // Set after the caller's entries, so a PATH passed in env is overwritten.
    env["PATH"] = path;
    o.env = env;
    return e2e::Run(home, args, o);
  }
  e2e::Result AtTerminal(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env["PATH"] = path;
    e2e::Result r = e2e::RunAtTerminal(home, home, args, env);
    // Reports wrap at the terminal's width; joined into one line, a sentence can be searched for
    // whole.
    r.out = Words(r.out);
    return r;
  }
  lib::json::Value Check() {
    auto r = Run({"velmora", "setup", "--check", "--json"});
    // EXPECT and not ASSERT: a fatal assertion needs a function returning void. Parsing therefore
    // goes on after a wrong exit code.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return e2e::ParseJSON(r.out);
  }
  // Finds a step by name, not by position, so tests don't depend on which other steps are
  // reported. An absent step gives a default-constructed Value, and the caller's comparison has to
  // catch that.
  lib::json::Value Row(const lib::json::Value& report, const std::string& step) {
    for (const auto& s : report["steps"]) {
      if (s["step"] == step) return s;
    }
    return lib::json::Value();
  }
};

// The expected text is exact, so it fixes the order of the steps and of the keys as well as the
// wording. Missing steps make "ok" false but leave the exit code at 0: the check itself worked.
TEST_F(Setup, CheckAsJSONOnAFreshHomeChangesNothing) {
  auto before = Snapshot(home);
  auto r = Run({"velmora", "setup", "--check", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string settings = (home / ".claude/settings.json").string();
  const std::string want =
      R"j({"check":true,"ok":false,"steps":[)j"
      R"j({"step":"sign-in","status":"missing","detail":"not signed in (not signed in)","fix":"tessarin login"},)j"
      R"j({"step":"claude-code-mcp","status":"skipped","detail":"Claude Code (claude) is not on your PATH","fix":"install Claude Code, then tessarin velmora setup"},)j"
      R"j({"step":"plugin-updates","status":"skipped","detail":"the Velmora plugin is not installed for all your projects","fix":"tessarin velmora setup (it installs the plugin)"},)j"
      R"j({"step":"guard","status":"missing","detail":"not in your organization's guard team","fix":"tessarin guard team join && tessarin guard install --write"},)j"
      R"j({"step":"telemetry","status":"missing","detail":"Claude Code token telemetry is off","fix":"tessarin velmora telemetry on"},)j"
      R"j({"step":"session-facts","status":"missing","detail":"session facts are off","fix":"tessarin velmora telemetry facts on"},)j"
      R"j({"step":"intent-check","status":"missing","detail":"the intent check is not in )j" + settings +
      R"j(","fix":"tessarin guard install --intent --write"}]})j";
  // Parsing and dumping again removes differences in whitespace. HTML escaping is off so that the
  // && in the guard fix is compared as written.
  EXPECT_EQ(lib::json::Dump(e2e::ParseJSON(r.out), {.escape_html = false}), want);
  // The snapshot was taken before the run, so a file that the check created, removed or rewrote
  // differently would show up here.
  EXPECT_EQ(Snapshot(home), before);
}

TEST_F(Setup, CheckAsTextAlsoWhenQuiet) {
  for (std::vector<std::string> args : {std::vector<std::string>{"velmora", "setup", "--check"},
                                        std::vector<std::string>{"-q", "velmora", "setup", "--check"}}) {
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Of the seven steps on a fresh home five are missing and two are skipped; the count covers
    // the missing ones.
    EXPECT_THAT(r.out, HasSubstr("5 steps left"));
    EXPECT_THAT(lib::ToLower(r.out), HasSubstr("velmora setup"));
    // Catches the number being printed twice in front of its label.
    EXPECT_THAT(r.out, Not(HasSubstr("5 5")));
    EXPECT_THAT(r.out, HasSubstr("tessarin velmora setup sets up what is missing."));
    std::set<std::string> fixes;
    for (const char* fix : {"tessarin login", "install Claude Code, then tessarin velmora setup",
                            "tessarin velmora setup (it installs the plugin)",
                            "tessarin guard team join && tessarin guard install --write", "tessarin velmora telemetry on",
                            "tessarin velmora telemetry facts on", "tessarin guard install --intent --write"}) {
      // The fixes found are gathered in a set and counted once at the end, so a failure prints the
      // output a single time. The seven strings are distinct, so a size of 7 means that all were
      // found.
      if (r.out.find(fix) != std::string::npos) fixes.insert(fix);
    }
    EXPECT_EQ(fixes.size(), 7u) << r.out;
  }
}

TEST_F(Setup, RefusesJSONArgumentsAndAgents) {
  // A wrong command line exits with 2, while a well-formed command refused for want of a person
  // exits with 1.
  EXPECT_EQ(Run({"velmora", "setup", "--json"}).exit_code, 2);
  EXPECT_EQ(Run({"velmora", "setup", "x"}).exit_code, 2);
  auto r = Run({"velmora", "setup"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("KQ-SETUP-001"));
  EXPECT_THAT(r.err, HasSubstr("Setup can only be run by you, at an interactive terminal"));
  // A terminal alone is not enough: with CLAUDECODE set the run is still refused, and
  // TESSARIN_AGENT=0 does not lift that.
  r = AtTerminal({"velmora", "setup"}, {{"CLAUDECODE", "1"}, {"TESSARIN_AGENT", "0"}});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("KQ-SETUP-001"));
}

// The flags skip everything but the sign-in, which fails because nobody is signed in to this home.
// The report itself tells of the failure, so no error block with its own code may follow it.
TEST_F(Setup, RunWithEverySkipFailsOnceAndSaysSoOnce) {
  auto r = AtTerminal({"velmora", "setup", "--skip-mcp", "--skip-guard", "--skip-telemetry", "--skip-facts",
                       "--skip-intent", "--skip-plugin-updates"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("1 step failed"));
  EXPECT_THAT(r.out, HasSubstr("Run the commands above, then tessarin velmora setup again; finished steps are left as "
                               "they are."));
  EXPECT_THAT(r.out, Not(HasSubstr("KQ-SETUP-002")));
  EXPECT_THAT(r.out, Not(HasSubstr("Error")));
}

// Started by the full-screen interface, a run with a failed step leaves its failure and
// every step's line in the hand-off file: the card shows them after the screen comes back.
TEST_F(Setup, AFailedRunLeavesItsReportForTheInterface) {
  const fs::path outcome = home / "handoff.json";
  // The file exists, empty, before the run. Under a umask of 022 it starts with mode 0644, so the
  // mode check at the end also covers a file the program did not create.
  Write(outcome, "");
  auto r = AtTerminal({"velmora", "setup", "--skip-mcp", "--skip-guard", "--skip-telemetry", "--skip-facts",
                       "--skip-intent", "--skip-plugin-updates"},
                      {{"TESSARIN_HANDOFF_ERROR", outcome.string()}});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("KQ-SETUP-002"))) << "the terminal still shows the report alone";
  lib::json::Value v = e2e::ParseJSON(e2e::Read(outcome));
  ASSERT_TRUE(v.is_object()) << e2e::Read(outcome);
  EXPECT_EQ(v["error_code"], "KQ-SETUP-002");
  EXPECT_EQ(v["message"], "1 step failed.");
  EXPECT_EQ(v["fix"]["command"], "tessarin login") << "the first failed step's fix";
  const std::string detail = v["detail"].get<std::string>();
  // The detail holds one line per step. The line break before "guard" below proves that it starts
  // a line of its own.
  EXPECT_THAT(detail, HasSubstr("sign-in: failed \u00b7 not signed in")) << detail;
  EXPECT_THAT(detail, HasSubstr("\nguard: skipped")) << detail;
  struct stat st {};
  ASSERT_EQ(::stat(outcome.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Setup, ClaudePluginSwitchedOffRunsNoClaude) {
  // With a claude on PATH the step can't be skipped for a missing program, so the skip must come
  // from the disabled plugin.
  Fake("claude");
  Write(home / ".claude/plugins/installed_plugins.json", R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})");
  Write(home / ".claude/settings.json", R"({"enabledPlugins":{"velmora@tessarin":false}})");
  auto row = Row(Check(), "claude-code-mcp");
  EXPECT_EQ(row["status"], "skipped");
  EXPECT_EQ(row["fix"], "claude plugin enable velmora@tessarin --scope user");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Setup, CodexPluginTurnedOff) {
  Fake("codex");
  Write(home / ".codex/config.toml", "[plugins.\"velmora@tessarin\"]\nenabled = false\n");
  auto report = Check();
  auto row = Row(report, "codex-mcp");
  EXPECT_EQ(row["status"], "missing");
  EXPECT_EQ(row["detail"], "the Velmora plugin is turned off in Codex");
  EXPECT_EQ(row["fix"], "set enabled = true under [plugins.\"velmora@tessarin\"] in ~/.codex/config.toml");
  // Steps count from 0: sign-in, claude-code-mcp, then codex-mcp. On a home without codex the
  // report has no such row.
  EXPECT_EQ(report["steps"][2]["step"], "codex-mcp");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Setup, AutoUpdateReportedThenTurnedOnWithABackup) {
  const fs::path known = home / ".claude/plugins/known_marketplaces.json";
  Write(home / ".claude/plugins/installed_plugins.json", R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})");
  Write(known, R"({"tessarin":{"source":{}}})");
  // Taken after the files are planted, so it shows that the check reports the missing setting
  // without writing it.
  auto before = Snapshot(home);
  EXPECT_EQ(Row(Check(), "plugin-updates")["status"], "missing");
  EXPECT_EQ(Snapshot(home), before);

  auto r = AtTerminal({"velmora", "setup", "--skip-mcp", "--skip-guard", "--skip-telemetry", "--skip-facts",
                       "--skip-intent"});
  EXPECT_EQ(r.exit_code, 1) << r.out;  // the sign-in
  // The whole file is rewritten with two-space indentation, and "autoUpdate" stands before the
  // "source" that was already there.
  EXPECT_EQ(e2e::Read(known), "{\n  \"tessarin\": {\n    \"autoUpdate\": true,\n    \"source\": {}\n  }\n}\n");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(known.parent_path())) {
    // The end of a backup's name varies, so backups are found by prefix. There must be exactly
    // one, with the original bytes.
    if (e.path().filename().string().starts_with("known_marketplaces.json.bak-")) {
      ++backups;
      EXPECT_EQ(e2e::Read(e.path()), R"({"tessarin":{"source":{}}})");
    }
  }
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(Row(Check(), "plugin-updates")["status"], "done");
}

TEST_F(Setup, SessionFactsReadBackFromConsentAndHooks) {
  Write(home / ".tessarin/guard/consent.json", R"({"tier":2,"version":2,"at":"2026-12-01T10:00:00Z"})");
  // An empty .cursor directory is enough for an agent to count as present. Consent without a
  // registered hook is then "missing"; once the directory is gone there is nothing to register
  // with, and the same consent is "done".
  fs::create_directories(home / ".cursor");
  auto row = Row(Check(), "session-facts");
  EXPECT_EQ(row["status"], "missing");
  EXPECT_EQ(row["detail"], "session facts are on but the hook is not registered, so nothing is recorded");
  fs::remove_all(home / ".cursor");
  row = Row(Check(), "session-facts");
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["detail"], "session facts are on; no supported agent found to register the hook with");
  // The earlier field list is not the current consent.
  Write(home / ".tessarin/guard/consent.json", R"({"tier":2,"version":1})");
  EXPECT_EQ(Row(Check(), "session-facts")["detail"], "session facts are off");
}

TEST_F(Setup, DuplicateServersGoToClaudeAsArguments) {
  Fake("claude");
  Write(home / ".claude/plugins/installed_plugins.json", R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})");
  const std::string url = "https://api.tessarin.dev/velmora/v1/mcp";
  // Both servers count as duplicates of the plugin's, the second although its address ends in a
  // slash. The names are awkward on purpose: one looks like an option, the other holds a space and
  // a semicolon.
  Write(home / ".claude.json", R"({"mcpServers":{"-odd":{"url":")" + url + R"("},"a b;touch x":{"url":")" + url +
                                   R"(/"}}})");
  auto row = Row(Check(), "claude-code-mcp");
  EXPECT_EQ(row["status"], "missing");
  // This text is meant for a shell, so the first name stands behind "--" and the second is in
  // single quotes.
  EXPECT_EQ(row["fix"], "tessarin velmora setup (or claude mcp remove --scope user -- -odd && claude mcp remove 'a "
                        "b;touch x' --scope user)");
  EXPECT_FALSE(fs::exists(log));

  auto r = AtTerminal({"velmora", "setup", "--skip-guard", "--skip-telemetry", "--skip-facts", "--skip-intent",
                       "--skip-plugin-updates"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The names arrive as plain arguments, without the quotes of the printed fix. Had a shell read
  // the second command unquoted, it would have split at the semicolon and run "touch x", hence the
  // check for that file.
  EXPECT_EQ(e2e::Read(log), "claude mcp remove --scope user -- -odd\nclaude mcp remove a b;touch x --scope user\n");
  EXPECT_FALSE(fs::exists(home / "x"));
  EXPECT_THAT(r.out, HasSubstr("removed the \"-odd\" and \"a b;touch x\" servers"));
}

}  // namespace velmora_setup
