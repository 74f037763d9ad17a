// The guard commands that change rules and hooks, run as a person would at a terminal
// (a pseudo-terminal made by script(1)) and as an agent's shell would (a pipe, or a
// marker variable): guard install for the three hosts with real settings files under a
// temporary HOME, guard init, guard rules add and guard allow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/json.h"
#include "lib/testutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using e2e::Read;

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A word for sh -c.
std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> Backups(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with(file.filename().string() + ".bak-")) out.push_back(name);
  }
  return out;
}

class GuardInstall : public ::testing::Test {
 protected:
  e2e::TempDir home;
  fs::path H = fs::canonical(home.path());
  fs::path claude = H / ".claude" / "settings.json";

  // The program with standard input on a pseudo-terminal, as a person runs it. Output
  // comes back without carriage returns and colours.
  e2e::Result Tty(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const fs::path& cwd = {}) {
    std::string line;
    for (const auto& [k, v] : env) line += "export " + k + "=" + Sh(v) + "; ";
    line += "exec " + Sh(e2e::Binary());
    for (const auto& a : args) line += " " + Sh(a);
    e2e::Options o;
    o.cwd = cwd;
    auto r = e2e::RunProgram("script", home.path(), {"-qec", line, "/dev/null"}, o);
    std::string clean;
    for (char c : lib::testing::WithoutEscapes(r.out)) {
      if (c != '\r') clean += c;
    }
    r.out = clean;
    return r;
  }
  e2e::Result Pipe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    e2e::Options o;
    o.env = env;
    return e2e::Run(home.path(), args, o);
  }
};

TEST_F(GuardInstall, ClaudePreviewWritesNothing) {
  auto r = Pipe({"guard", "install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Merge this into ~/.claude/settings.json (all projects) or "
                                ".claude/settings.local.json (one project), or run tessarin guard install --write "
                                "to do it for you:\n\n{\n"));
  auto v = e2e::ParseJSON(r.out.substr(r.out.find('{')));
  const auto& hooks = v["hooks"];
  EXPECT_EQ(hooks["PreToolUse"][0]["matcher"], "Bash|Edit|Write|MultiEdit|NotebookEdit|Read|Grep|mcp__.*");
  EXPECT_EQ(hooks["PreToolUse"][0]["hooks"][0]["timeout"], 10);
  EXPECT_EQ(hooks["SessionEnd"][0]["hooks"][0]["timeout"], 5);
  std::string prompt = hooks["UserPromptSubmit"][0]["hooks"][0]["command"];
  EXPECT_THAT(prompt, HasSubstr(" guard hook --no-intent"));
  EXPECT_FALSE(fs::exists(H / ".claude"));

  auto flags = Pipe({"guard", "install", "--project", "--intent=false"});
  EXPECT_THAT(flags.out, HasSubstr("or run tessarin guard install --project --intent=false --write to do it"));
}

TEST_F(GuardInstall, AgentsAreRefusedWhatChangesRules) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const std::vector<Case> cases = {
      {{"guard", "install", "--write"}, "install --write changes which hooks your agents run"},
      {{"guard", "install", "--host", "cursor", "--write"}, "install --write changes which hooks your agents run"},
      {{"guard", "allow", "guard.secrets"}, "allow grants an exception to a rule"},
      {{"guard", "init"}, "init writes your rules file"},
      {{"guard", "rules", "add", "risky-changes"}, "rules add turns on a rule pack"},
  };
  for (const auto& c : cases) {
    // Standard input from /dev/null is a character device but no terminal.
    std::string line = "exec " + Sh(e2e::Binary());
    for (const auto& a : c.args) line += " " + Sh(a);
    auto null_in = e2e::RunProgram("sh", home.path(), {"-c", line + " </dev/null"});
    EXPECT_EQ(null_in.exit_code, 1) << line;
    EXPECT_THAT(null_in.err, HasSubstr("KQ-GUARD-HUMAN")) << line;
    EXPECT_THAT(null_in.err, HasSubstr("tessarin guard " + c.what + ", so it refuses to run from an agent's shell."));
    // A marker variable refuses whatever its value, even at a terminal.
    auto marked = Tty(c.args, {{"CLAUDECODE", "0"}});
    EXPECT_EQ(marked.exit_code, 1) << line << "\n" << marked.out;
    EXPECT_THAT(marked.out, HasSubstr("KQ-GUARD-HUMAN"));
  }
  EXPECT_FALSE(fs::exists(H / ".claude"));
  EXPECT_FALSE(fs::exists(H / ".cursor"));
  EXPECT_FALSE(fs::exists(H / ".tessarin" / "guard"));

  // Previews and listings stay open to agents.
  EXPECT_EQ(Pipe({"guard", "install"}, {{"CLAUDECODE", "1"}}).exit_code, 0);
  auto packs = Pipe({"guard", "rules", "add"}, {{"CLAUDECODE", "1"}});
  EXPECT_EQ(packs.exit_code, 0) << packs.err;
  EXPECT_THAT(packs.out, HasSubstr("personal-data"));
  EXPECT_THAT(packs.out, HasSubstr("risky-changes"));
}

TEST_F(GuardInstall, UsageErrors) {
  auto json = Pipe({"guard", "install", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_THAT(json.out + json.err, HasSubstr("--json is not supported by 'tessarin guard install'"));
  auto host = Pipe({"guard", "install", "--host", "vim"});
  EXPECT_EQ(host.exit_code, 2);
  EXPECT_THAT(host.err, HasSubstr("unknown --host \"vim\": use claude-code, cursor or droid"));
  // The host is checked before the person: an agent gets the usage error too.
  auto write = Pipe({"guard", "install", "--host", "vim", "--write"});
  EXPECT_EQ(write.exit_code, 2);
}

TEST_F(GuardInstall, ClaudeWriteOnAnEmptyHomeThenNothingToChange) {
  auto r = Tty({"guard", "install", "--write"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Added the guard hook"));
  EXPECT_EQ(Mode(claude), 0600u);
  EXPECT_EQ(Mode(claude.parent_path()), 0700u);
  auto v = e2e::ParseJSON(Read(claude));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v["hooks"].size(), 4u);

  auto again = Tty({"guard", "install", "--write"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("Nothing to change"));
  EXPECT_TRUE(Backups(claude).empty());
}

TEST_F(GuardInstall, ClaudeWriteReplacesTheOldGroupAndKeepsTheRest) {
  const std::string old_text =
      "{\"permissions\": {\"allow\": [\"Bash(git status)\"]}, \"cleanupPeriodDays\": 12345678901234567890,\n"
      " \"ratio\": 1.50,\n"
      " \"hooks\": {\"PreToolUse\": [\n"
      "   {\"matcher\": \"Write\", \"hooks\": [{\"type\": \"command\", \"command\": \"lint\"}]},\n"
      "   {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"/old/tessarin guard hook\", "
      "\"timeout\": 10}]}],\n"
      "  \"UserPromptSubmit\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/old/tessarin guard hook\"}]}]}}\n";
  Put(claude, old_text);
  ::chmod(claude.c_str(), 0640);
  auto r = Tty({"guard", "install", "--write"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Backup"));
  const std::string now = Read(claude);
  EXPECT_THAT(now, Not(HasSubstr("/old/tessarin")));
  EXPECT_THAT(now, HasSubstr("\"cleanupPeriodDays\": 12345678901234567890,"));
  EXPECT_THAT(now, HasSubstr("\"ratio\": 1.50\n"));
  auto v = e2e::ParseJSON(now);
  EXPECT_EQ(v["permissions"]["allow"][0], "Bash(git status)");
  EXPECT_EQ(v["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "lint");
  std::string guard_cmd = v["hooks"]["PreToolUse"][1]["hooks"][0]["command"];
  EXPECT_THAT(guard_cmd, HasSubstr(" guard hook"));
  // The old prompt hook ran the intent check (no --no-intent): it stays on.
  std::string prompt = v["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"];
  EXPECT_FALSE(prompt.ends_with("--no-intent")) << prompt;
  EXPECT_EQ(Mode(claude), 0640u);

  auto backups = Backups(claude);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(backups[0], ::testing::MatchesRegex("settings\\.json\\.bak-[0-9]{8}-[0-9]{6}"));
  EXPECT_EQ(Read(claude.parent_path() / backups[0]), old_text);
}

TEST_F(GuardInstall, InvalidSettingsAreLeftAlone) {
  for (const std::string text : {"{\"permissions\": ", "[1, 2]\n"}) {
    Put(claude, text);
    auto r = Tty({"guard", "install", "--write"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr(claude.string() + ": settings are not valid JSON (fix or move the file first): "));
    EXPECT_EQ(Read(claude), text);
    EXPECT_TRUE(Backups(claude).empty());
  }
}

TEST_F(GuardInstall, ProjectFileInTheWorkingDirectory) {
  e2e::TempDir work;
  fs::path W = fs::canonical(work.path());
  auto r = Tty({"guard", "install", "--write", "--project"}, {}, W);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(W / ".claude" / "settings.local.json"));
  EXPECT_FALSE(fs::exists(claude));
}

TEST_F(GuardInstall, CursorPreviewThenWrite) {
  const fs::path hooks = H / ".cursor" / "hooks.json";
  Put(hooks, "{\"hooks\": {\"beforeShellExecution\": [{\"command\": \"audit.sh\"}]}}\n");
  auto preview = Pipe({"guard", "install", "--host", "Cursor"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_THAT(preview.out, HasSubstr("Would change"));
  EXPECT_THAT(preview.out, HasSubstr("~/.cursor/hooks.json"));
  EXPECT_THAT(preview.out, HasSubstr("+ "));
  EXPECT_THAT(preview.out, HasSubstr("guard hook --host cursor"));
  EXPECT_THAT(preview.out, HasSubstr("To apply it (a backup is saved first), run tessarin guard install --host cursor "
                                     "--write."));
  EXPECT_TRUE(Backups(hooks).empty());

  auto r = Tty({"guard", "install", "--host", "cursor", "--write"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Added the guard hooks"));
  auto v = e2e::ParseJSON(Read(hooks));
  EXPECT_EQ(v["version"], 1);
  EXPECT_EQ(v["hooks"].size(), 7u);
  EXPECT_EQ(v["hooks"]["beforeShellExecution"][0]["command"], "audit.sh");
  std::string cmd = v["hooks"]["beforeShellExecution"][1]["command"];
  EXPECT_TRUE(cmd.ends_with(" guard hook --host cursor")) << cmd;
  EXPECT_EQ(Backups(hooks).size(), 1u);

  auto again = Pipe({"guard", "install", "--host", "cursor"});
  EXPECT_THAT(again.out, HasSubstr("Nothing to change"));
}

TEST_F(GuardInstall, DroidWriteOnAnEmptyHome) {
  auto r = Tty({"guard", "install", "--host", "factory", "--intent", "--write"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto v = e2e::ParseJSON(Read(H / ".factory" / "hooks.json"));
  EXPECT_EQ(v.size(), 4u);
  std::string cmd = v["UserPromptSubmit"][0]["hooks"][0]["command"];
  EXPECT_TRUE(cmd.ends_with(" guard hook --host droid")) << cmd;
  EXPECT_EQ(Mode(H / ".factory" / "hooks.json"), 0600u);
}

// The agents run hook commands through a shell: an install path that a shell would read
// as more than one word, or as other commands, is quoted.
TEST_F(GuardInstall, ShellSignificantInstallPathIsQuoted) {
  const fs::path bin = H / "we ird$(touch pwned);x`y`";
  fs::create_directories(bin);
  fs::create_symlink(e2e::Binary(), bin / "tessarin");
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  auto r = Pipe({"guard", "install"}, {{"PATH", path}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = e2e::ParseJSON(r.out.substr(r.out.find('{')));
  std::string cmd = v["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  EXPECT_EQ(cmd, "'" + (bin / "tessarin").string() + "' guard hook");

  auto cursor = Tty({"guard", "install", "--host", "cursor", "--write"}, {{"PATH", path}});
  ASSERT_EQ(cursor.exit_code, 0) << cursor.out;
  auto c = e2e::ParseJSON(Read(H / ".cursor" / "hooks.json"));
  EXPECT_EQ(c["hooks"]["sessionEnd"][0]["command"], "'" + (bin / "tessarin").string() + "' guard hook --host cursor");
  // Run as a shell runs it, the command reaches the program and nothing else.
  const std::string word = cmd.substr(0, cmd.size() - std::string(" guard hook").size());
  auto ran = e2e::RunProgram("sh", home.path(), {"-c", word + " version"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_FALSE(fs::exists(H / "pwned"));
}

class GuardRulesChange : public GuardInstall {};

TEST_F(GuardRulesChange, InitThenPacks) {
  auto init = Tty({"guard", "init"});
  ASSERT_EQ(init.exit_code, 0) << init.out;
  EXPECT_THAT(init.out, HasSubstr("Wrote your rules file"));
  EXPECT_THAT(init.out, HasSubstr("~/.tessarin/guard/rules.yaml"));
  EXPECT_THAT(init.out, HasSubstr("tessarin guard install"));
  const fs::path rules = H / ".tessarin" / "guard" / "rules.yaml";
  EXPECT_EQ(Mode(rules), 0600u);
  EXPECT_EQ(Mode(rules.parent_path()), 0700u);
  auto listed = Pipe({"guard", "rules", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(e2e::ParseJSON(listed.out)["items"].size(), 14u);

  auto twice = Tty({"guard", "init"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_THAT(twice.out, HasSubstr(rules.string() + " exists; edit it directly"));

  const std::string before = Read(rules);
  auto add = Tty({"guard", "rules", "add", "risky-changes"});
  ASSERT_EQ(add.exit_code, 0) << add.out;
  EXPECT_THAT(add.out, HasSubstr("Added 3 rules"));
  EXPECT_THAT(add.out, HasSubstr("risky.push-protected"));
  EXPECT_THAT(add.out, HasSubstr("covered by ask-push-protected"));
  EXPECT_THAT(add.out, HasSubstr("covered by ask-discard-work"));
  const std::string after = Read(rules);
  EXPECT_TRUE(after.starts_with(before.substr(0, before.find("rules:")))) << "the comments stay";
  EXPECT_EQ(e2e::ParseJSON(Pipe({"guard", "rules", "--json"}).out)["items"].size(), 17u);

  auto again = Tty({"guard", "rules", "add", "risky-changes"});
  EXPECT_THAT(again.out, HasSubstr("Nothing added"));
  EXPECT_THAT(again.out, HasSubstr("every rule in the pack is already covered"));
  EXPECT_EQ(Read(rules), after);

  auto unknown = Tty({"guard", "rules", "add", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.out, HasSubstr("unknown pack \"nope\" (available: [personal-data risky-changes])"));
}

TEST_F(GuardRulesChange, InitFromAFile) {
  auto missing = Tty({"guard", "init", "--from", (H / "nope.yaml").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(fs::exists(H / ".tessarin" / "guard" / "rules.yaml"));
  Put(H / "team.yaml", "rules:\n  - id: bad\n    action: git.push\n    verdict: allow\n");
  auto bad = Tty({"guard", "init", "--from", (H / "team.yaml").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.out, HasSubstr("but it does not load: "));
  EXPECT_THAT(bad.out, HasSubstr("verdict must be ask or deny"));
  EXPECT_TRUE(fs::exists(H / ".tessarin" / "guard" / "rules.yaml"));
}

TEST_F(GuardRulesChange, PackIntoTheRepositoryFile) {
  e2e::TempDir work;
  fs::path W = fs::canonical(work.path());
  auto outside = Tty({"guard", "rules", "add", "personal-data", "--repo"}, {}, W);
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_THAT(outside.out, HasSubstr("--repo: not inside a git repository"));
  fs::create_directories(W / ".git");
  fs::create_directories(W / "sub");
  auto inside = Tty({"guard", "rules", "add", "personal-data", "--repo"}, {}, W / "sub");
  ASSERT_EQ(inside.exit_code, 0) << inside.out;
  EXPECT_THAT(inside.out, HasSubstr("Added 1 rule"));
  EXPECT_THAT(Read(W / ".tessarin" / "guard.yaml"), HasSubstr("id: personal.ask"));
}

TEST_F(GuardRulesChange, AllowThenCheck) {
  auto short_for = Tty({"guard", "allow", "guard.secrets", "--for", "30s"});
  EXPECT_EQ(short_for.exit_code, 1);
  EXPECT_THAT(short_for.out, HasSubstr("--for must be between 1m and 168h"));
  auto long_for = Tty({"guard", "allow", "guard.secrets", "--for", "169h"});
  EXPECT_THAT(long_for.out, HasSubstr("--for must be between 1m and 168h"));
  auto builtin = Tty({"guard", "allow", "guard.protect-hooks"});
  EXPECT_EQ(builtin.exit_code, 1);
  EXPECT_THAT(builtin.out, HasSubstr("guard.protect-hooks is built in and accepts no exceptions"));
  auto unknown = Tty({"guard", "allow", "nope"});
  EXPECT_THAT(unknown.out, HasSubstr("no rule \"nope\" (see tessarin guard rules)"));

  ASSERT_EQ(Tty({"guard", "init"}).exit_code, 0);
  auto everywhere = Tty({"guard", "allow", "ask-push-protected", "--for", "168h"});
  ASSERT_EQ(everywhere.exit_code, 0) << everywhere.out;
  EXPECT_THAT(everywhere.out, HasSubstr("Allowed ask-push-protected"));
  EXPECT_THAT(everywhere.out, HasSubstr("everywhere"));
  auto scoped = Tty({"guard", "allow", "no-force-push-protected", "--for", "2h", "--repo", "acme/web", "--branch",
                     "main", "--note", "release"});
  ASSERT_EQ(scoped.exit_code, 0) << scoped.out;
  EXPECT_THAT(scoped.out, HasSubstr("{\"branch\":\"main\",\"repo\":\"acme/web\"}"));

  const std::string file = Read(H / ".tessarin" / "guard" / "exceptions.yaml");
  EXPECT_THAT(file, StartsWith("rules: []\nexceptions:\n    - rule: ask-push-protected\n      until: "));
  EXPECT_THAT(file, HasSubstr("\n      where:\n          branch: main\n          repo: acme/web\n"));
  EXPECT_THAT(file, HasSubstr("\n      note: release\n"));
  EXPECT_EQ(Mode(H / ".tessarin" / "guard" / "exceptions.yaml"), 0600u);

  auto check = Pipe({"guard", "check", "git", "push", "origin", "main"});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("Excepted"));
  EXPECT_THAT(check.out, HasSubstr("ask-push-protected"));
}

}  // namespace
