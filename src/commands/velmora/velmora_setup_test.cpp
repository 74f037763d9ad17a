/*
 * Exercises setup from single text helpers up to whole runs, without a network or a real claude or
 * codex program. A fixture swaps the process-wide effects and flags for fakes over a temporary
 * home, and puts them back afterwards. The files of Claude Code, Codex and the guard team are real
 * ones in that home, so the steps read back what earlier steps or fakes wrote. Commands meant for
 * outside programs are logged as joined lines, and the tests compare that log, the rows and the
 * files on disk. Tests outside the fixture that change shared state restore it themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "commands/velmora/telemetry_agents.h"
#include "commands/velmora/velmora_setup.h"
#include "guard/install.h"
#include "guard/team.h"
#include "lib/testutil.h"
#include "ui/doc_testutil.h"

namespace velmoracmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Has to equal the default server address, since the duplicate tests write it into config files
// and expect the steps to recognise it.
const std::string kSetupURL = "https://api.tessarin.dev/velmora/v1/mcp";

// Renders report blocks as plain text, so tests can look for wording without caring about layout.
std::string SetupDocText(const std::vector<ui::Block>& blocks) {
  ui::Doc d;
  d.blocks = blocks;
  return ui::testing::Plain(d);
}

// A temporary home with every outside effect of setup replaced: programs are looked up
// in `programs` and their runs logged with the answers in `answers`.
class Setup : public ::testing::Test {
 protected:
  lib::testing::TempDir home;
  // Stands in for the directory of organization-managed settings, so such files on the test
  // machine cannot change a result.
  lib::testing::TempDir managed;
  // Built from home, which therefore has to be declared above it: members are initialised in the
  // order of declaration.
  fs::path settings = home.path() / ".claude/settings.json";
  // Copied when the fixture is constructed, before SetUp replaces the effects, so that TearDown
  // can bring the real ones back.
  setupEffects saved = setupOps();
  setupFlags saved_flags = setupOptions();
  std::string saved_home;
  std::unique_ptr<ui::testing::MemoryUI> ui;
  std::set<std::string> programs;
  // The log of outside commands in the order they were run. The fake telemetry and facts handlers
  // write their own short entries here too.
  std::vector<std::string> runs;
  std::map<std::string, setupRan> answers;           // by the argv joined with blanks
  std::function<void(const std::string&)> on_run;  // what a run changes on disk
  // Decides what the fake who_am_i answers. It affects whole runs; tests of a single step set
  // signedIn on the setupRun directly.
  bool signed_in = false;
  std::vector<std::string> team_calls;
  // consent is the answer the fake facts_on handler receives; the other three are what the steps
  // read back as the state of facts, hook and agent.
  bool consent = true, facts_on = false, facts_registered = false, facts_agent = false;
  bool facts_requested = false;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.str().c_str(), 1);
    ::unsetenv("VELMORA_HOOK_ORGS");
    ::unsetenv("VELMORA_TELEMETRY_CREDENTIALS");
    // The flags are process-wide, so each test starts from the defaults and not from what an
    // earlier one set.
    setupOptions() = setupFlags{};
    setupEffects& ops = setupOps();
    // This lambda and others below capture the fixture, so they must not outlive it; TearDown
    // replaces them all by restoring the saved effects.
    ops.managed_settings_files = [this] { return managedSettingsFiles(managed.str()); };
    ops.human = [] { return true; };
    ops.who_am_i = [this](std::stop_token) -> lib::Result<setupWho> {
      if (!signed_in) return lib::Fail(lib::Err("not signed in"));
      return setupWho{"org-1", "dev@example.com"};
    };
    // A program exists only if the test listed it in programs, so by default neither claude nor
    // codex is found.
    ops.look_path = [this](std::string_view name) -> std::optional<std::string> {
      if (!programs.contains(std::string(name))) return std::nullopt;
      return "/fake/" + std::string(name);
    };
    ops.run = [this](std::stop_token, const std::string& program, const std::vector<std::string>& args) {
      // Program and arguments are joined with blanks, and this line is the key for answers as well
      // as the entry in runs.
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      runs.push_back(line);
      // Called before the answer is looked up, so a fake install can change files that the step
      // reads as soon as the command returns.
      if (on_run) on_run(line);
      auto it = answers.find(line);
      // A command without a prepared answer succeeds with empty output, so tests prepare only the
      // failures and the texts they need.
      return it == answers.end() ? setupRan{} : it->second;
    };
    ops.join_team = [this](std::stop_token, const std::string& h, const std::string& org,
                           const std::string& api) -> lib::Result<std::string> {
      team_calls.push_back("join " + org + " " + api);
      guard::TeamConfig t;
      t.Org = org;
      t.API = "https://api.tessarin.dev/velmora";
      t.PolicyVersion = 3;
      // Saves a real team file, so a later guardStep finds the team on disk and syncs where it
      // would otherwise join.
      if (lib::Error e = guard::SaveTeam(h, t)) return lib::Fail(e);
      return std::string("team policy v3 in force; counts shared");
    };
    // Logs the call and reports v4, while the join reports v3, so a row's text shows which of the
    // two was used. The team file is left alone.
    ops.sync_team = [this](std::stop_token, const std::string&) -> lib::Result<std::string> {
      team_calls.push_back("sync");
      return std::string("team policy v4 in force; counts shared");
    };
    // Succeeds without turning anything on. The step reads the status back, finds it off and
    // treats that as a refusal.
    ops.telemetry_on = [this](std::stop_token) -> lib::Error {
      runs.push_back("telemetry on");
      return {};
    };
    ops.facts_on = [this](std::stop_token) -> lib::Error {
      runs.push_back("facts on");
      // A refusal also returns no error, so the step can learn the outcome only from the state it
      // reads afterwards.
      facts_on = consent;
      return {};
    };
    ops.facts_policy = [this](std::stop_token, const std::string&) {
      return velmoratelemetry::FactsPolicy{.requested = facts_requested};
    };
    ops.facts_consent_on = [this](const std::string&) { return facts_on; };
    ops.facts_hooks = [this](const std::string&) { return factsHooksFound{facts_agent, facts_registered}; };
    ops.executable = []() -> lib::Result<std::string> { return std::string("/opt/t/tessarin"); };
    ui = std::make_unique<ui::testing::MemoryUI>();
  }
  void TearDown() override {
    // The fake screen goes first, then the effects, flags and HOME are restored.
    ui.reset();
    setupOps() = saved;
    setupOptions() = saved_flags;
    ::setenv("HOME", saved_home.c_str(), 1);
  }
  // Creates the parent directories and replaces a file that is already there, so a later Put wins
  // completely.
  void Put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Get(const fs::path& p) { return lib::testing::ReadText(p.string()); }
  // Records a user-scope install. The argument is inserted as raw JSON, so "false" writes a
  // turned-off plugin and replaces settings.json; without it the settings are not touched.
  void PluginInstalled(const std::string& enabled = "") {
    Put(home.path() / ".claude/plugins/installed_plugins.json", R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})");
    if (!enabled.empty()) Put(settings, R"({"enabledPlugins":{"velmora@tessarin":)" + enabled + "}}");
  }
  // A saved team with an API base other than the default one is what moves the steps over to the
  // own-server path.
  void CustomTeam(const std::string& api) {
    guard::TeamConfig t;
    t.Org = "org-1";
    t.API = api;
    ASSERT_FALSE(guard::SaveTeam(home.str(), t));
  }
  // A fresh setupRun carries neither sign-in nor the results of an earlier guard step; tests that
  // need these keep one object across steps.
  setupRun Run(bool check) { return setupRun{.ctx = {}, .home = home.str(), .check = check}; }
  std::string Out() { return lib::testing::WithoutEscapes(ui->out.str()); }
};

// ---- texts -------------------------------------------------------------------------------

TEST(SetupTexts, QuoteAndListServerNames) {
  EXPECT_EQ(serverList({"velmora"}), "the \"velmora\" server");
  // A quote or a line break in a name comes out escaped, so a name from a user's file cannot break
  // the sentence or spread over several lines.
  EXPECT_EQ(serverList({"a", "b\"q", "c"}), "the \"a\", \"b\\\"q\" and \"c\" servers");
  EXPECT_EQ(serverList({"x\ny"}), "the \"x\\ny\" server");
  struct Case {
    std::string name, shell, claude, codex;
  };
  // The rows cover a bare word, a blank, an inner quote, a leading dash, shell syntax and the
  // empty name. The dash needs no quoting but does change the command's shape.
  const Case cases[] = {
      {"velmora", "velmora", "claude mcp remove velmora --scope user", "codex mcp remove velmora"},
      {"my server", "'my server'", "claude mcp remove 'my server' --scope user", "codex mcp remove 'my server'"},
      {"it's", "'it'\\''s'", "claude mcp remove 'it'\\''s' --scope user", "codex mcp remove 'it'\\''s'"},
      {"-odd", "-odd", "claude mcp remove --scope user -- -odd", "codex mcp remove -- -odd"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'", "claude mcp remove '$(rm -rf ~)' --scope user", "codex mcp remove '$(rm -rf ~)'"},
      {"", "''", "claude mcp remove '' --scope user", "codex mcp remove ''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setupShellQuote(c.name), c.shell) << c.name;
    EXPECT_EQ(claudeRemoveCommand(c.name), c.claude) << c.name;
    EXPECT_EQ(codexRemoveCommand(c.name), c.codex) << c.name;
  }
}

TEST(SetupTexts, ProgramOutputFields) {
  // The key is lower case here, with a blank before its colon and another after the value, none of
  // which may matter to the lookup.
  const std::string out = "velmora:\n  Scope: User\n  url : https://x.example/mcp \n  Status: needs authentication\n";
  EXPECT_EQ(mcpGetField(out, "URL"), "https://x.example/mcp");
  EXPECT_EQ(mcpGetField(out, "status"), "needs authentication");
  EXPECT_EQ(mcpGetField(out, "Type"), "");
  // Blank lines at the start are passed over and the chosen line is trimmed; the next check has
  // nothing but blanks and so falls back on the error.
  EXPECT_EQ(firstLine("\n   \n  first line  \nsecond", lib::Err("e")), "first line");
  EXPECT_EQ(firstLine(" \n", lib::Err("exit status 1")), "exit status 1");
  // Trailing slashes are ignored, however many, but letter case and a trailing blank make two
  // addresses differ.
  EXPECT_TRUE(sameMCPURL("https://a/v1/mcp///", "https://a/v1/mcp"));
  EXPECT_FALSE(sameMCPURL("https://A/v1/mcp", "https://a/v1/mcp"));
  EXPECT_FALSE(sameMCPURL("https://a/v1/mcp ", "https://a/v1/mcp"));
}

TEST(SetupTexts, ErrorTitle) {
  EXPECT_EQ(errorTitle(lib::Err("plain")), "plain");
  EXPECT_EQ(errorTitle(cli::NewUserError("KQ-X-1", "Title.").WithDetail("More.")), "Title. More.");
  // For a wrapped user error the inner title is shown and the outer context dropped; a plain error
  // keeps its message.
  EXPECT_EQ(errorTitle(lib::Wrap("outer", cli::NewUserError("KQ-X-1", "Inner."))), "Inner.");
}

TEST(SetupTexts, QuietlyRestoresTheSwitch) {
  ui::testing::MemoryUI m(false);
  bool seen = false;
  lib::Error e = quietly([&] {
    // Read inside the handler, where the switch must be on.
    seen = ui::Current()->Quiet();
    return lib::Err("handler failed");
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(e.Message(), "handler failed");
  // The handler returned an error, so this also shows that the switch is restored on the failure
  // path, not just after success.
  EXPECT_FALSE(ui::Current()->Quiet());
}

// ---- the report ----------------------------------------------------------------------------

TEST(SetupReport, MarksFixListAndCounts) {
  setupReport r;
  // Holds a done row with a fix, two rows sharing one fix, and a skipped row with none, the
  // combinations that the marks and the fix list tell apart.
  r.Steps = {{"sign-in", "done", "me · org o", ""},
             {"guard", "done", "team o", "tessarin guard sync"},
             {"telemetry", "missing", "off", "tessarin login"},
             {"intent-check", "skipped", "needs", "tessarin login"},
             {"codex-mcp", "skipped", "left alone", ""}};
  // Done is OK even with a fix attached. A skipped row warns when it has a fix and carries no mark
  // when it has none.
  EXPECT_EQ(setupLevel(r.Steps[1]), ui::Level::OK);
  EXPECT_EQ(setupLevel(r.Steps[2]), ui::Level::Warn);
  EXPECT_EQ(setupLevel(r.Steps[3]), ui::Level::Warn);
  EXPECT_EQ(setupLevel(r.Steps[4]), ui::Level::None);
  auto fixes = setupFixes(r.Steps);
  // Three rows have a fix but two share a command, which is listed once under the first row that
  // named it, telemetry.
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[1].cmd, "tessarin login");
  EXPECT_EQ(fixes[1].comment, "telemetry");
  std::string text = SetupDocText(r.doc());
  // Counts the missing row alone; the two skipped ones do not add to what is left.
  EXPECT_THAT(text, HasSubstr("1 step left"));
  EXPECT_THAT(text, Not(HasSubstr("1 1")));
  EXPECT_THAT(text, HasSubstr("tessarin velmora setup sets up what is missing."));
  // An empty fix is left out of the JSON and not written as an empty string.
  EXPECT_EQ(lib::json::Dump(r.Steps[4].JSON()), R"({"step":"codex-mcp","status":"skipped","detail":"left alone"})");

  // With nothing missing, the closing line about running setup must go as well.
  r.Steps = {{"sign-in", "done", "me", ""}};
  text = SetupDocText(r.doc());
  EXPECT_THAT(text, HasSubstr("Everything is set up"));
  EXPECT_THAT(text, Not(HasSubstr("sets up what is missing")));
}

TEST(SetupReport, FailureKeepsEveryStepAndTheFirstFailedFix) {
  // The missing guard row stands ahead of the failed ones and has a fix, so taking simply the
  // first fix would give the wrong hint.
  const std::vector<setupStep> steps = {{"sign-in", "done", "me · org o", ""},
                                        {"guard", "missing", "not in the team", "tessarin guard sync"},
                                        {"telemetry", "failed", "write settings.json: disk full", "tessarin velmora telemetry on"},
                                        {"session-facts", "failed", "", "tessarin velmora telemetry facts on"},
                                        {"intent-check", "skipped", std::string(400, 'x'), ""}};
  lib::Error e = setupFailure("2 steps failed", steps);
  // The error has to carry the coded type, because the code, title and hint are read from it.
  const auto* coded = e.As<cli::CLIError>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, "KQ-SETUP-002");
  EXPECT_EQ(coded->Title, "2 steps failed.");
  EXPECT_EQ(coded->Hint, "tessarin velmora telemetry on") << "a missing step's fix comes after a failed one's";
  // A row gives step, status and detail, and the last separator is dropped when the detail is
  // empty, as for session-facts.
  const std::string want_head =
      "sign-in: done · me · org o\nguard: missing · not in the team\ntelemetry: failed · write settings.json: disk "
      "full\nsession-facts: failed\nintent-check: skipped · ";
  EXPECT_THAT(coded->Detail, StartsWith(want_head));
  // The last detail is 400 characters long, so staying within 310 past the head proves that it was
  // shortened.
  EXPECT_LT(coded->Detail.size(), want_head.size() + 310) << "a long detail is cut";

  EXPECT_EQ(setupFailure("1 step failed", {{"sign-in", "failed", "not signed in", ""}}).As<cli::CLIError>()->Hint, "")
      << "no fix, no hint";
}

TEST_F(Setup, CheckOnAnEmptyHomeReportsSevenRowsAndRunsNothing) {
  // The home is empty and no program is on the PATH, the state of a machine where nothing was ever
  // set up.
  setupReport r = runSetupCheck({}, home.str());
  EXPECT_FALSE(r.OK);
  std::vector<std::string> got;
  // Each row is flattened into one string, so a mismatch shows step, status, detail and fix
  // together.
  for (const auto& s : r.Steps) got.push_back(s.Step + " " + s.Status + " " + s.Detail + " | " + s.Fix);
  // Fixes the order of the rows too. There is no codex-mcp row, since codex is not among the
  // programs.
  EXPECT_THAT(got, ElementsAre(
      "sign-in missing not signed in (not signed in) | tessarin login",
      "claude-code-mcp skipped Claude Code (claude) is not on your PATH | install Claude Code, then tessarin velmora setup",
      "plugin-updates skipped the Velmora plugin is not installed for all your projects | tessarin velmora setup (it installs the plugin)",
      "guard missing not in your organization's guard team | tessarin guard team join && tessarin guard install --write",
      "telemetry missing Claude Code token telemetry is off | tessarin velmora telemetry on",
      "session-facts missing session facts are off | tessarin velmora telemetry facts on",
      "intent-check missing the intent check is not in " + settings.string() + " | tessarin guard install --intent --write"));
  EXPECT_THAT(runs, IsEmpty());
  EXPECT_EQ(ui->out.str(), "");
  // A check must not even create the directory it looks into.
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
}

TEST_F(Setup, RunWithEverySkipFailsOnlyTheSignIn) {
  // With all steps skipped the sign-in is the one row left that can fail, and signed_in is false
  // by default.
  setupOptions() = setupFlags{.skip_mcp = true, .skip_guard = true, .skip_telemetry = true, .skip_facts = true,
                              .skip_intent = true, .skip_plugin_updates = true};
  // codex is present on purpose: its row has to be absent below because of the skip flag, not
  // because the program was not found.
  programs = {"codex"};
  lib::Error e = runSetup({}, home.str());
  ASSERT_TRUE(e);
  // The error matches the silent one and still carries the setup code and title, while the report
  // itself has already been printed.
  EXPECT_TRUE(e.Matches(cli::ErrSilent()));
  EXPECT_EQ(cli::errorParts(e).code, "KQ-SETUP-002");
  const std::string out = Out();
  EXPECT_THAT(out, HasSubstr("1 step failed"));
  EXPECT_EQ(e.As<cli::CLIError>()->Title, "1 step failed.");
  EXPECT_THAT(out, HasSubstr("Run the commands above, then tessarin velmora setup again"));
  EXPECT_THAT(out, Not(HasSubstr("codex-mcp")));
  EXPECT_THAT(runs, IsEmpty());
}

TEST_F(Setup, RunWithNothingFailedEndsSetUp) {
  signed_in = true;
  // The fake telemetry handler never turns anything on and facts need consent, so both are left
  // out to keep this run about the team and the hook.
  setupOptions().skip_telemetry = setupOptions().skip_facts = true;
  lib::Error e = runSetup({}, home.str());
  EXPECT_FALSE(e) << e.Message();
  const std::string out = Out();
  EXPECT_THAT(out, HasSubstr("connecting this machine to Velmora"));
  EXPECT_THAT(out, HasSubstr("Set up"));
  EXPECT_THAT(out, HasSubstr("restart Claude Code to load the Velmora plugin and the hooks"));
  EXPECT_THAT(out, HasSubstr("Check any time: tessarin velmora setup --check"));
  EXPECT_THAT(out, HasSubstr("dev@example.com \u00b7 org org-1"));
  // The entry ends in a blank because the guard step passes an empty API base.
  EXPECT_THAT(team_calls, ElementsAre("join org-1 "));
  EXPECT_TRUE(guard::IntentInstalled(Get(settings)));
  // A second run changes nothing: the team is synced and the hook is already there.
  const std::string before = Get(settings);
  // The first run saved the team for org-1, so this one syncs, and an equal file afterwards shows
  // that the hook is not added twice.
  EXPECT_FALSE(runSetup({}, home.str()));
  EXPECT_EQ(Get(settings), before);
  EXPECT_THAT(Out(), HasSubstr("hook already in"));
}

TEST_F(Setup, QuietRunPrintsNothing) {
  // The old screen is destroyed before the new one is built. A direct assignment would construct
  // the second while the first still existed.
  ui = nullptr;
  ui = std::make_unique<ui::testing::MemoryUI>(true);
  setupOptions().skip_telemetry = setupOptions().skip_facts = true;
  signed_in = true;
  lib::Error e = runSetup({}, home.str());
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(ui->out.str(), "");
}

// ---- Claude Code's files -------------------------------------------------------------------

TEST_F(Setup, PluginState) {
  struct Case {
    std::string installed, user_settings;
    int state;
  };
  // State 0 is not installed for the user, 1 installed, 2 turned off. In a list one user-scope
  // entry is enough, and an object without a scope counts, while a plain string does not.
  // Unreadable settings do not turn the plugin off, and an unreadable install list counts as no
  // plugin.
  const Case cases[] = {
      {"", "", 0},
      {R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})", "", 1},
      {R"({"plugins":{"velmora@tessarin":[{"scope":"project"},{"scope":"user"}]}})", "", 1},
      {R"({"plugins":{"velmora@tessarin":[{"scope":"project"},{"scope":"local"}]}})", "", 0},
      {R"({"plugins":{"velmora@tessarin":{}}})", "", 1},
      {R"({"plugins":{"velmora@tessarin":"x"}})", "", 0},
      {R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})", R"({"enabledPlugins":{"velmora@tessarin":false}})", 2},
      {R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})", R"({"enabledPlugins":{"velmora@tessarin":true}})", 1},
      {R"({"plugins":{"velmora@tessarin":{"scope":"user"}}})", "{not json", 1},
      {"[1,2", "", 0},
  };
  for (const auto& c : cases) {
    // Clears both files, so that a case with an empty text really runs without that file.
    fs::remove_all(home.path() / ".claude");
    if (!c.installed.empty()) Put(home.path() / ".claude/plugins/installed_plugins.json", c.installed);
    if (!c.user_settings.empty()) Put(settings, c.user_settings);
    EXPECT_EQ(claudeVelmoraPluginState(home.str()), c.state) << c.installed << " " << c.user_settings;
  }
}

TEST_F(Setup, MarketplaceAutoUpdateSources) {
  const fs::path known = home.path() / ".claude/plugins/known_marketplaces.json";
  autoUpdateState s = velmoraMarketplaceAutoUpdate(home.str());
  // set tells whether some file gives a value and known whether the marketplace is recorded; with
  // no files both are false.
  EXPECT_FALSE(s.set);
  EXPECT_FALSE(s.known);

  Put(known, R"({"tessarin":{"source":{},"autoUpdate":false}})");
  s = velmoraMarketplaceAutoUpdate(home.str());
  // A false value still counts as set, which lets a deliberate "off" be told from no choice at
  // all.
  EXPECT_TRUE(s.set && !s.value && s.known);
  EXPECT_EQ(s.source, "toggle");

  Put(settings, R"({"extraKnownMarketplaces":{"tessarin":{"autoUpdate":true}}})");
  s = velmoraMarketplaceAutoUpdate(home.str());
  // The user's settings win over the recorded toggle, and known stays true because it comes from
  // the other file.
  EXPECT_TRUE(s.set && s.value && s.inSettings && s.known);
  EXPECT_EQ(s.source, "settings");

  // A known_marketplaces.json with one entry that is not an object lists nothing.
  Put(settings, R"({"extraKnownMarketplaces":{"tessarin":{}}})");
  Put(known, R"({"tessarin":{"autoUpdate":true},"other":"x"})");
  s = velmoraMarketplaceAutoUpdate(home.str());
  // The tessarin entry itself is well formed, yet the string under "other" discards the whole
  // file, so its value is not used either.
  EXPECT_FALSE(s.set);
  EXPECT_FALSE(s.known);
  // An entry without autoUpdate still marks the settings as the place that lists the marketplace.
  EXPECT_TRUE(s.inSettings);

  // The first managed file with a value decides, over the user's own.
  Put(settings, R"({"extraKnownMarketplaces":{"tessarin":{"autoUpdate":true}}})");
  // This file names the marketplace without a value, so it decides nothing. The search goes on to
  // the .d files by name, where 10-a.json with false comes before 20-b.json with true, although
  // they are written here in the other order.
  Put(managed.path() / "managed-settings.json", R"({"extraKnownMarketplaces":{"tessarin":{}}})");
  Put(managed.path() / "managed-settings.d/20-b.json", R"({"extraKnownMarketplaces":{"tessarin":{"autoUpdate":true}}})");
  Put(managed.path() / "managed-settings.d/10-a.json", R"({"extraKnownMarketplaces":{"tessarin":{"autoUpdate":false}}})");
  s = velmoraMarketplaceAutoUpdate(home.str());
  EXPECT_TRUE(s.set);
  EXPECT_FALSE(s.value);
  EXPECT_EQ(s.source, "managed");
  EXPECT_FALSE(s.inSettings);
}

TEST_F(Setup, ManagedMarketplaceRestriction) {
  EXPECT_FALSE(managedBlocksVelmoraMarketplace());
  Put(managed.path() / "managed-settings.json", R"({"other":1})");
  // A null list restricts nothing; it stays in place to the end, where the answer is "not
  // blocked". The empty list in b.json allows no marketplace and so blocks.
  Put(managed.path() / "managed-settings.d/a.json", R"({"strictKnownMarketplaces":null})");
  Put(managed.path() / "managed-settings.d/b.json", R"({"strictKnownMarketplaces":[]})");
  EXPECT_TRUE(managedBlocksVelmoraMarketplace());
  Put(managed.path() / "managed-settings.d/b.json",
      R"({"strictKnownMarketplaces":[{"source":{"source":"github","repo":"tessarin-ai/velmora-plugin"}}]})");
  EXPECT_FALSE(managedBlocksVelmoraMarketplace());
}

TEST_F(Setup, UserServersAtTheURL) {
  // Server b has a trailing slash, a reaches the address through an mcp-remote argument, c points
  // elsewhere and d is not an object. The first two count, and the result comes sorted by name.
  Put(home.path() / ".claude.json",
      R"({"mcpServers":{"b":{"url":")" + kSetupURL + R"(/"},"a":{"command":"npx","args":["mcp-remote",")" + kSetupURL +
          R"("]},"c":{"url":"https://other.example/mcp"},"d":"x"}})");
  EXPECT_THAT(claudeUserMCPServersAt(home.str(), kSetupURL), ElementsAre("a", "b"));
  Put(home.path() / ".claude.json", "not json");
  EXPECT_THAT(claudeUserMCPServersAt(home.str(), kSetupURL), IsEmpty());
}

// ---- claude-code-mcp -----------------------------------------------------------------------------

TEST_F(Setup, ClaudeDuplicatesAreReportedThenRemovedInOrder) {
  programs = {"claude"};
  PluginInstalled();
  // The "-odd" name sorts before "velmora", so each expected list below starts with it.
  Put(home.path() / ".claude.json",
      R"({"mcpServers":{"velmora":{"url":")" + kSetupURL + R"("},"-odd":{"url":")" + kSetupURL + R"("}}})");
  setupStep s = Run(true).claudeMCPStep();
  EXPECT_EQ(s.Status, "missing");
  EXPECT_EQ(s.Fix, "tessarin velmora setup (or claude mcp remove --scope user -- -odd && claude mcp remove velmora "
                   "--scope user)");
  // The check reported both duplicates but must not have started a program.
  EXPECT_THAT(runs, IsEmpty());

  s = Run(false).claudeMCPStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_THAT(s.Detail, HasSubstr("removed the \"-odd\" and \"velmora\" servers from your user config"));
  // The dashed name goes after -- while the other keeps its scope option last, the same shapes as
  // in the fix text above.
  EXPECT_THAT(runs, ElementsAre("claude mcp remove --scope user -- -odd", "claude mcp remove velmora --scope user"));

  runs.clear();
  // The answer has colour codes and a second line; the row has to show the cleaned first line. The
  // fake removes nothing from the file, so both servers are found again here.
  answers["claude mcp remove velmora --scope user"] = {"\x1b[31mError:\x1b[0m no such server\nmore", lib::Err("exit status 1")};
  s = Run(false).claudeMCPStep();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Detail,
            "could not remove the user-scope velmora server that duplicates the plugin's: Error: no such server");
  // The removal of -odd succeeded in this run, so just the command that failed is left to do.
  EXPECT_EQ(s.Fix, "claude mcp remove velmora --scope user");
}

TEST_F(Setup, ClaudePluginInstall) {
  programs = {"claude"};
  // The step reads the plugin list back after the install, so the fake has to write that file as
  // the real program would.
  on_run = [this](const std::string& line) {
    if (line.starts_with("claude plugin install")) PluginInstalled();
  };
  setupStep s = Run(false).claudeMCPStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_THAT(s.Detail, StartsWith("installed the Velmora plugin for all your projects; "));
  EXPECT_THAT(runs, ElementsAre("claude plugin marketplace add tessarin-ai/velmora-plugin",
                                "claude plugin install velmora@tessarin --scope user"));

  // Recorded marketplace: only the install; a file that still lists nothing fails.
  fs::remove_all(home.path() / ".claude");
  // An empty entry is enough for the marketplace to count as recorded, so no "marketplace add" is
  // expected.
  Put(home.path() / ".claude/plugins/known_marketplaces.json", R"({"tessarin":{}})");
  runs.clear();
  // Now the install reports success but writes no file, the case that reading back is there to
  // catch.
  on_run = nullptr;
  s = Run(false).claudeMCPStep();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_THAT(s.Detail, HasSubstr("does not list it (is CLAUDE_CONFIG_DIR set?)"));
  EXPECT_THAT(runs, ElementsAre("claude plugin install velmora@tessarin --scope user"));

  // With no output the row falls back on the error's message. The fix still gives the whole line,
  // marketplace included.
  answers["claude plugin install velmora@tessarin --scope user"] = {"", lib::Err("timed out after 3m0s (a slow network?); run it again")};
  s = Run(false).claudeMCPStep();
  EXPECT_EQ(s.Detail, "could not install the Velmora plugin: claude plugin install: timed out after 3m0s (a slow "
                      "network?); run it again");
  EXPECT_EQ(s.Fix, "claude plugin marketplace add tessarin-ai/velmora-plugin && claude plugin install "
                   "velmora@tessarin --scope user");
}

TEST_F(Setup, ClaudeRowsThatRunNothing) {
  programs = {"claude"};
  // Turned off by the user, so even a real run must leave it alone and offer the enable command.
  PluginInstalled("false");
  setupStep s = Run(false).claudeMCPStep();
  EXPECT_EQ(s.Status, "skipped");
  EXPECT_EQ(s.Fix, "claude plugin enable velmora@tessarin --scope user");
  fs::remove_all(home.path() / ".claude");
  Put(managed.path() / "managed-settings.json", R"({"strictKnownMarketplaces":[]})");
  // The managed restriction gives the same row in both modes, and a real run must not try the
  // install.
  for (bool check : {true, false}) {
    s = Run(check).claudeMCPStep();
    EXPECT_EQ(s.Status, "skipped");
    EXPECT_THAT(s.Fix, HasSubstr("strictKnownMarketplaces"));
  }
  EXPECT_THAT(runs, IsEmpty());
}

TEST_F(Setup, ClaudeOwnServerForACustomBase) {
  programs = {"claude"};
  // The base ends in a slash, and the expected address below has just one before v1, so the base
  // is trimmed before the path is added.
  CustomTeam("https://velmora.corp.example/api/");
  const std::string url = "https://velmora.corp.example/api/v1/mcp";
  // Success with another address: the row stays done but says where the server points.
  answers["claude mcp get velmora"] = {"velmora:\n  URL: https://elsewhere.example/mcp\n", {}};
  setupStep s = Run(true).claudeMCPStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(s.Detail, "Claude Code has the velmora MCP server (it points at https://elsewhere.example/mcp)");
  EXPECT_EQ(s.Fix, "claude mcp remove velmora, then tessarin velmora setup");

  // The right address now, with a status in capitals, so the match cannot depend on letter case.
  answers["claude mcp get velmora"] = {"velmora:\n  URL: " + url + "\n  Status: ! Needs Authentication\n", {}};
  s = Run(true).claudeMCPStep();
  EXPECT_EQ(s.Detail, "Claude Code has the velmora MCP server, not yet approved");

  answers["claude mcp get velmora"] = {"No MCP server found", lib::Err("exit status 1")};
  s = Run(true).claudeMCPStep();
  EXPECT_EQ(s.Status, "missing");
  EXPECT_EQ(s.Fix, "claude mcp add --scope user --transport http velmora " + url);
  // The checks above ran "claude mcp get" as well, so the log is emptied to show what a real run
  // does by itself: ask first, then add.
  runs.clear();
  s = Run(false).claudeMCPStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_THAT(runs, ElementsAre("claude mcp get velmora",
                                "claude mcp add --scope user --transport http velmora " + url));
  setupOptions().skip_mcp = true;
  EXPECT_EQ(Run(false).skipMCPStep().Fix, "claude mcp add --scope user --transport http velmora " + url);
}

TEST_F(Setup, SkipMCPRowFollowsThePluginState) {
  EXPECT_EQ(Run(false).skipMCPStep().Fix, "claude plugin marketplace add tessarin-ai/velmora-plugin && claude plugin "
                                          "install velmora@tessarin --scope user");
  PluginInstalled();
  setupStep s = Run(false).skipMCPStep();
  EXPECT_EQ(s.Detail, "--skip-mcp (the Velmora plugin provides the server)");
  EXPECT_EQ(s.Fix, "");
  // Writes the settings anew with the plugin off, on top of the install recorded before.
  PluginInstalled("false");
  EXPECT_EQ(Run(false).skipMCPStep().Detail, "--skip-mcp (you turned the Velmora plugin off)");
}

// ---- codex-mcp ---------------------------------------------------------------------------------

TEST_F(Setup, CodexRows) {
  // Without codex there is no row at all, so the result holds no value.
  EXPECT_FALSE(Run(true).codexMCPStep());
  programs = {"codex"};
  const fs::path cfg = home.path() / ".codex/config.toml";
  struct Case {
    std::string toml, status, detail, fix;
  };
  // In order: no config, plugin turned off, plugin on, plugin with a duplicate server, and a
  // server of the user's own with no plugin. The last two have names that need quoting or the --
  // marker.
  const Case cases[] = {
      {"", "missing", "Codex is installed; add the Velmora plugin, then sign in to Velmora in your browser",
       "codex plugin marketplace add tessarin-ai/velmora-plugin && codex plugin add velmora@tessarin && codex mcp "
       "login velmora"},
      {"[plugins.\"velmora@tessarin\"]\nenabled = false\n", "missing", "the Velmora plugin is turned off in Codex",
       "set enabled = true under [plugins.\"velmora@tessarin\"] in ~/.codex/config.toml"},
      {"[plugins.\"velmora@tessarin\"]\n", "done",
       "the Velmora plugin provides the velmora MCP server in Codex; sign in with codex mcp login velmora", ""},
      {"[plugins.\"velmora@tessarin\"]\n[mcp_servers.'my v']\nurl = \"" + kSetupURL + "\"\n", "missing",
       "the Velmora plugin provides the velmora MCP server in Codex, and the \"my v\" server in ~/.codex/config.toml "
       "duplicates it",
       "codex mcp remove 'my v'"},
      {"[mcp_servers.-v]\nurl = \"" + kSetupURL + "\"\n", "missing",
       "Codex reaches Velmora through the \"-v\" server of your own; switch to the Velmora plugin",
       "codex mcp remove -- -v && codex plugin marketplace add tessarin-ai/velmora-plugin && codex plugin add "
       "velmora@tessarin && codex mcp login velmora"},
  };
  for (const auto& c : cases) {
    Put(cfg, c.toml);
    auto s = Run(true).codexMCPStep();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Status, c.status) << c.toml;
    EXPECT_EQ(s->Detail, c.detail) << c.toml;
    EXPECT_EQ(s->Fix, c.fix) << c.toml;
    // A real run changes nothing for Codex either, so the same finding turns from missing to
    // skipped.
    if (c.status == "missing") {
      EXPECT_EQ(Run(false).codexMCPStep()->Status, "skipped");
    }
  }
  EXPECT_THAT(runs, IsEmpty());
}

// ---- plugin-updates ----------------------------------------------------------------------------

TEST(SetAutoUpdate, EditsOneKey) {
  // The result pairs the new text with a flag for "changed". Keys come out sorted, 1.50 keeps its
  // digits, and the autoUpdate of the unrelated entry a is left false.
  auto r = setAutoUpdate(R"({"z":1.50,"tessarin":{"source":{}},"a":{"autoUpdate":false}})", {"tessarin"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second);
  EXPECT_EQ(r->first, "{\n  \"a\": {\n    \"autoUpdate\": false\n  },\n  \"tessarin\": {\n    \"autoUpdate\": true,\n"
                      "    \"source\": {}\n  },\n  \"z\": 1.50\n}\n");
  const std::string on = R"({"tessarin":{"autoUpdate":true}})";
  r = setAutoUpdate(on, {"tessarin"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->second);
  // Already on, so the original bytes come back without being reformatted and the flag is false.
  EXPECT_EQ(r->first, on);
  // A value that is not a boolean is replaced by true; the path here goes through two levels.
  r = setAutoUpdate(R"({"m":{"tessarin":{"autoUpdate":"yes"}}})", {"m", "tessarin"});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->first, HasSubstr("\"autoUpdate\": true"));

  EXPECT_EQ(setAutoUpdate(R"({"tessarin":"x"})", {"tessarin"}).error().Message(), "\"tessarin\" is not an object");
  // A missing parent is an error and is not created, the same answer as for one of the wrong type.
  EXPECT_EQ(setAutoUpdate("{}", {"extraKnownMarketplaces", "tessarin"}).error().Message(),
            "\"extraKnownMarketplaces\" is not an object");
  EXPECT_THAT(setAutoUpdate("{oops", {"tessarin"}).error().Message(),
              StartsWith("not valid JSON (fix or move the file first): "));
  EXPECT_EQ(setAutoUpdate("null", {"tessarin"}).error().Message(), "must be a JSON object");
}

TEST_F(Setup, PluginUpdatesRows) {
  EXPECT_EQ(Run(true).pluginUpdatesStep().Fix, "tessarin velmora setup (it installs the plugin)");
  // With a custom base the plugin does not apply, so the row has no fix to offer.
  CustomTeam("https://velmora.corp.example");
  EXPECT_EQ(Run(true).pluginUpdatesStep().Fix, "");
  // Removing the team file brings the default base back for the rest of the test.
  fs::remove(guard::TeamPath(home.str()));

  PluginInstalled();
  const fs::path known = home.path() / ".claude/plugins/known_marketplaces.json";
  setupStep s = Run(false).pluginUpdatesStep();
  EXPECT_EQ(s.Detail, "Claude Code has not recorded the tessarin marketplace yet");

  const std::string before = R"({"tessarin":{"source":{}},"other":{"x":1}})";
  Put(known, before);
  s = Run(true).pluginUpdatesStep();
  EXPECT_EQ(s.Status, "missing");
  // The check found auto-update missing but must leave the file byte for byte as it was.
  EXPECT_EQ(Get(known), before);
  setupOptions().skip_plugin_updates = true;
  EXPECT_EQ(Run(false).pluginUpdatesStep().Detail, "--skip-plugin-updates");
  setupOptions().skip_plugin_updates = false;
  s = Run(false).pluginUpdatesStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(Get(known), "{\n  \"other\": {\n    \"x\": 1\n  },\n  \"tessarin\": {\n    \"autoUpdate\": true,\n"
                        "    \"source\": {}\n  }\n}\n");
  // Exactly one backup, holding the text from before the edit, so the user can go back to it.
  int backups = 0;
  for (const auto& e : fs::directory_iterator(known.parent_path())) {
    if (e.path().filename().string().starts_with("known_marketplaces.json.bak-")) {
      ++backups;
      EXPECT_EQ(Get(e.path()), before);
    }
  }
  EXPECT_EQ(backups, 1);
  // A second run finds auto-update on and has nothing left to change.
  EXPECT_EQ(Run(false).pluginUpdatesStep().Detail, "Claude Code keeps the Velmora plugin up to date");

  // The entry in the user settings is the one edited; a broken one fails with the path.
  fs::remove(known);
  // The entry is a string, so the edit fails. The detail then has to name the file, since either
  // of two files might have been the one edited.
  Put(settings, R"({"extraKnownMarketplaces":{"tessarin":"x"}})");
  s = Run(false).pluginUpdatesStep();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Detail, settings.string() + ": \"tessarin\" is not an object");
  EXPECT_EQ(s.Fix, "in Claude Code: /plugin, Marketplaces, tessarin, turn on auto-update");

  // An explicit false is the user's own choice: neither mode turns it on, whereas an entry without
  // a value was reported as missing above.
  Put(settings, R"({"extraKnownMarketplaces":{"tessarin":{"autoUpdate":false}}})");
  for (bool check : {true, false}) {
    s = Run(check).pluginUpdatesStep();
    EXPECT_EQ(s.Status, "skipped");
    EXPECT_EQ(s.Detail, "you turned off auto-update for the tessarin marketplace");
  }
  // The managed value wins over the false still in the user's settings, and the row says who set
  // it.
  Put(managed.path() / "managed-settings.json", R"({"extraKnownMarketplaces":{"tessarin":{"autoUpdate":true}}})");
  s = Run(false).pluginUpdatesStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(s.Detail, "auto-update on, set by your organization's managed Claude Code settings");
}

// ---- guard, telemetry, facts, intent -----------------------------------------------------------

TEST_F(Setup, GuardCheckRows) {
  guard::TeamConfig t;
  t.Org = "org-1";
  t.API = "https://api.tessarin.dev/velmora";
  t.PolicyVersion = 7;
  // Set from the start, yet the first row is about the missing hook: the hook is tested before the
  // sign-in state.
  t.AuthFailed = true;
  ASSERT_FALSE(guard::SaveTeam(home.str(), t));
  setupStep s = Run(true).guardStep();
  EXPECT_EQ(s.Status, "missing");
  EXPECT_EQ(s.Detail, "in team org-1, but the guard hook is not in " + settings.string());

  // Merging into empty text gives a settings file with the guard hook and the intent check, the
  // same content an install would write.
  auto merged = guard::MergeClaudeSettingsIntent("", "/opt/t/tessarin", true);
  ASSERT_TRUE(merged);
  Put(settings, merged->text);
  s = Run(true).guardStep();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Detail, "team org-1 \u00b7 policy v7 \u00b7 hook in " + settings.string());
  EXPECT_EQ(s.Fix, "tessarin login");

  t.AuthFailed = false;
  // An ordinary server error, so the row goes back to done and carries the error as a note.
  t.LastError = "HTTP 500";
  ASSERT_FALSE(guard::SaveTeam(home.str(), t));
  s = Run(true).guardStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_THAT(s.Detail, HasSubstr(" \u00b7 last sync failed: HTTP 500"));
  EXPECT_EQ(s.Fix, "tessarin guard sync");
}

TEST_F(Setup, GuardRunJoinsOrSyncsThenWritesTheHook) {
  // One object for both steps, because intentStep depends on what guardStep recorded in it.
  setupRun r = Run(false);
  EXPECT_EQ(r.guardStep().Detail, "needs your sign-in");
  EXPECT_EQ(r.intentStep().Fix, "tessarin login, then tessarin velmora setup");

  r.signedIn = true;
  r.org = "org-1";
  setupStep s = r.guardStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(s.Detail, "team policy v3 in force; counts shared; hook in " + settings.string());
  // Not signed in, the first guardStep returned before touching the team, so there is one join and
  // not two.
  EXPECT_THAT(team_calls, ElementsAre("join org-1 "));
  EXPECT_TRUE(guard::IntentInstalled(Get(settings)));
  ::setenv("VELMORA_HOOK_ORGS", "a, b", 1);
  s = r.intentStep();
  ::unsetenv("VELMORA_HOOK_ORGS");
  EXPECT_EQ(s.Status, "done");
  // The list is split at commas, trimmed and joined again, so the blank in "a, b" does not become
  // part of a name.
  EXPECT_EQ(s.Detail, "on in repositories of a, b (VELMORA_HOOK_ORGS)");

  setupRun again = Run(false);
  again.signedIn = true;
  again.org = "org-1";
  // The file saved by the join names org-1, so the new run syncs and finds the hook in place.
  EXPECT_EQ(again.guardStep().Detail, "team policy v4 in force; counts shared; hook already in " + settings.string());
  // The flag now differs from the saved team and outranks org, which leads to a join of org-2.
  setupOptions().org = "org-2";
  again.guardStep();
  EXPECT_THAT(team_calls, ElementsAre("join org-1 ", "sync", "join org-2 "));
}

TEST_F(Setup, IntentKeptOrAddedAroundTheFlags) {
  // The guard without the intent check, and --skip-guard: the intent check still goes in.
  auto merged = guard::MergeClaudeSettingsIntent("", "/opt/t/tessarin", false);
  ASSERT_TRUE(merged);
  // Starts with the guard hook but no intent check, the state in which --skip-guard still adds the
  // latter.
  Put(settings, merged->text);
  setupOptions().skip_guard = true;
  setupRun r = Run(false);
  EXPECT_EQ(r.guardStep().Status, "skipped");
  // No sign-in was needed: under --skip-guard the intent check is written before sign-in is
  // considered.
  EXPECT_EQ(r.intentWrite, "written");
  EXPECT_EQ(r.intentStep().Status, "done");
  EXPECT_TRUE(guard::IntentInstalled(Get(settings)));

  // Once accepted, --skip-intent keeps it.
  setupOptions() = setupFlags{.skip_intent = true};
  setupRun k = Run(false);
  k.signedIn = true;
  k.org = "org-1";
  EXPECT_EQ(k.guardStep().Status, "done");
  EXPECT_TRUE(guard::IntentInstalled(Get(settings)));

  // A failed write shows in both rows.
  setupOps().write_guard_hook = [](const std::string&, const std::string&, bool, bool) -> lib::Result<std::string> {
    return lib::Fail(lib::Err("disk full"));
  };
  setupOptions() = setupFlags{};
  setupRun f = Run(false);
  f.signedIn = true;
  f.org = "org-1";
  // The team part succeeded, so its summary stays in the detail and the hook's error follows it.
  EXPECT_THAT(f.guardStep().Detail, HasSubstr("; hook: disk full"));
  setupStep i = f.intentStep();
  EXPECT_EQ(i.Status, "failed");
  EXPECT_EQ(i.Detail, "could not update " + settings.string() + ": disk full");
}

TEST_F(Setup, LegacyIntentScript) {
  const std::string legacy =
      R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"python3 ~/.claude/velmora-intent-hook.py"}]}]}})";
  Put(settings, legacy);
  // In a check the old script counts as done, while a real run that leaves it in place reports
  // skipped, as shown below.
  EXPECT_EQ(Run(true).intentStep().Status, "done");
  // With --skip-intent the new check is not wanted, so the guard hook goes in and the old script
  // is left as it is.
  setupOptions().skip_intent = true;
  setupRun skip = Run(false);
  skip.signedIn = true;
  skip.org = "org-1";
  skip.guardStep();
  setupStep s = skip.intentStep();
  EXPECT_EQ(s.Status, "skipped");
  EXPECT_THAT(s.Fix, StartsWith("to scope it to your organization's GitHub, remove its entry from "));

  // Puts back the original text, so the second half does not start from the guard hook written by
  // the first.
  Put(settings, legacy);
  setupOptions().skip_intent = false;
  setupRun full = Run(false);
  full.signedIn = true;
  full.org = "org-1";
  full.guardStep();
  s = full.intentStep();
  EXPECT_EQ(s.Status, "done");
  EXPECT_THAT(s.Detail, StartsWith("replaced velmora-intent-hook.py with the built-in check (settings backed up); "));
  // The script's entry must be gone from the file, not just reported as replaced; otherwise both
  // checks would run.
  EXPECT_THAT(Get(settings), Not(HasSubstr("velmora-intent-hook.py")));
}

TEST_F(Setup, TelemetryRunsTheHandlerQuietlyAndReadsBack) {
  setupRun r = Run(false);
  EXPECT_EQ(r.telemetryStep().Detail, "needs your sign-in");
  r.signedIn = true;
  setupStep s = r.telemetryStep();
  // The fake handler returned no error but nothing is on afterwards, which the step takes as a
  // refusal and not as a failure.
  EXPECT_EQ(s.Status, "skipped");
  EXPECT_EQ(s.Detail, "you did not agree, so nothing is sent");
  EXPECT_THAT(runs, ElementsAre("telemetry on"));
  setupOps().telemetry_on = [](std::stop_token) -> lib::Error {
    // Title and detail are both expected in the row, joined by a blank.
    return cli::NewUserError("KQ-TELEMETRY-001", "Only you can turn on telemetry.").WithDetail("At a terminal.");
  };
  s = r.telemetryStep();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Detail, "Only you can turn on telemetry. At a terminal.");
  setupOptions().skip_telemetry = true;
  EXPECT_EQ(r.telemetryStep().Detail, "--skip-telemetry");
}

TEST_F(Setup, FactsRows) {
  setupRun r = Run(false);
  r.signedIn = true;
  // With facts off and the user signed in, this makes the step print the organization's request
  // before the question.
  facts_requested = true;
  consent = false;
  setupStep s = r.factsStep();
  EXPECT_EQ(s.Status, "skipped");
  EXPECT_EQ(s.Detail, "you did not agree, so nothing is recorded");
  EXPECT_THAT(Out(), HasSubstr("Your organization has asked members to turn session facts on. It is your choice."));

  // The user agrees this time and an agent exists, but facts_registered is still false, so consent
  // alone is not enough for done.
  consent = true;
  facts_agent = true;
  s = r.factsStep();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Detail, "session facts are on but the hook could not be registered");
  // Facts are still on from the run before, and the check tells this half-finished state apart
  // from facts being off.
  EXPECT_EQ(Run(true).factsStep().Detail, "session facts are on but the hook is not registered, so nothing is recorded");
  facts_registered = true;
  EXPECT_EQ(Run(true).factsStep().Detail, "session facts are on and the hook is registered");
  // facts_registered stays true here, yet without an agent the row must not claim that a hook is
  // registered.
  facts_agent = false;
  EXPECT_EQ(Run(true).factsStep().Detail, "session facts are on; no supported agent found to register the hook with");
}

TEST_F(Setup, OneRunKeepsEveryBackupOfTheSettings) {
  // The guard hook and then the marketplace entry rewrite settings.json within one
  // second: each write keeps its own backup, the first holding the original bytes.
  const std::string original = R"({"extraKnownMarketplaces":{"tessarin":{"source":{}}},"theme":"dark"})";
  Put(settings, original);
  PluginInstalled();
  Put(settings, original);
  guard::NowFunc saved_clock = guard::BackupClock();
  // A frozen clock gives both backups the same time, so names built from the time alone would
  // collide.
  guard::BackupClock() = [] { return lib::Time::FromUnix(1'700'000'000, 0); };
  signed_in = true;
  setupOptions().skip_telemetry = setupOptions().skip_facts = true;
  EXPECT_FALSE(runSetup({}, home.str()));
  // Restored before the ASSERT below, which could leave the test early.
  guard::BackupClock() = saved_clock;
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(settings.parent_path())) {
    if (e.path().filename().string().starts_with("settings.json.bak-")) backups.push_back(Get(e.path()));
  }
  // One backup from the guard hook and one from the marketplace edit. Directory order is
  // unspecified, so the original is searched for and not expected in first place.
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_TRUE(std::find(backups.begin(), backups.end(), original) != backups.end());
  EXPECT_THAT(Get(settings), HasSubstr("\"autoUpdate\": true"));
}

TEST(SetupCommand, RunsAProgramWithCombinedOutput) {
  lib::testing::TempDir dir;
  const fs::path prog = dir.path() / "tool";
  // Writes to both output streams and exits with 3, so one run covers the merged output and the
  // exit status.
  std::ofstream(prog) << "#!/bin/sh\necho \"out $1\"\necho err >&2\nexit 3\n";
  fs::permissions(prog, fs::perms::owner_all);
  setupEffects saved = setupOps();
  setupOps().look_path = [&](std::string_view) -> std::optional<std::string> { return prog.string(); };
  setupRan r = runSetupCommand({}, "tool", {"a b"});
  // "a b" arrives as one argument; split by a shell, $1 would have been just "a". The error stream
  // follows the normal output in the same text.
  EXPECT_EQ(r.output, "out a b\nerr\n");
  EXPECT_EQ(r.error.Message(), "exit status 3");
  // A program that is not found has to give an error in the result.
  setupOps().look_path = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_TRUE(runSetupCommand({}, "tool", {}).error);
  setupOps() = saved;
}

// The telemetry step runs telemetry on's handler, which reads its own --agents: setup's
// flag must fill that same value, or `setup --agents codex` would set up nobody.
TEST(SetupFlags, AgentsIsTheValueTelemetryOnReads) {
  // The value is shared by the whole process, so it is kept here and put back at the end.
  std::string saved = agentsFlag();
  auto c = newSetupCmd();
  lib::cmd::Flag* f = c->LocalFlagsOwn().Lookup("agents");
  ASSERT_NE(f, nullptr);
  // The setter returns an error, so false means that the list was accepted.
  ASSERT_FALSE(f->set("codex,gemini"));
  // Set through setup's flag and read through the accessor, which shows that the two share one
  // value.
  EXPECT_EQ(agentsFlag(), "codex,gemini");
  EXPECT_THAT(f->usage, HasSubstr("(codex, gemini, qwen)"));
  agentsFlag() = saved;
}

}  // namespace
}  // namespace velmoracmd
