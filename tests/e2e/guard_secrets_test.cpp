// Secret reads whose path the text hides (a glob, an echoing substitution, /proc's links
// to the agent's folder, find -exec, xargs, a rename), run for real by bash in a
// temporary home to show the secret printed, then handed to tessarin guard hook as
// Claude Code, Cursor and Factory Droid send them; a person who exported a setting of
// their agent is no agent; and a personal rules file kept as a symbolic link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "guard_hosts.h"
#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kEnvLine = "API_KEY=s3cr3t-9f1e";
constexpr const char* kSecretRules =
    "rules:\n"
    "  - id: ask-read-secrets\n"
    "    action: file.read\n"
    "    where: {path: \"*/.env|*/.env.*|*.pem|*.key|*/id_rsa*|*/id_ed25519*\"}\n"
    "    verdict: ask\n";

class GuardSecrets : public e2e::GuardHosts {
 protected:
  fs::path rules = home / ".tessarin/guard/rules.yaml";

  void SetUp() override {
    GuardHosts::SetUp();
    fs::create_directories(rules.parent_path());
    std::ofstream(rules) << kSecretRules;
  }
  void Secrets() const {
    std::ofstream(work / ".env") << kEnvLine << "\n";
    std::ofstream(work / "README.md") << "# w\n";
    fs::create_directories(home / ".tessarin");
    std::ofstream(home / ".tessarin/.keyseed") << "seed-7c2d\n";
  }

  // Claude Code's and Factory Droid's answers must be want; Cursor asks what the
  // person's rules ask about (and denies what the guard could not read), and denies
  // what is denied.
  void ExpectStopped(const std::string& command, const std::string& want) {
    Answers a = Judge(command);
    EXPECT_EQ(a.claude, want) << command;
    EXPECT_EQ(a.droid, want) << command;
    const std::string& cursor = a.cursor;
    if (want == "deny") EXPECT_EQ(cursor, "deny") << command;
    else EXPECT_TRUE(cursor == "ask" || cursor == "deny") << command << ": " << cursor;
  }
  void ExpectSilent(const std::string& command) {
    EXPECT_EQ(e2e::HookDecision(Hook(ToolCall("Bash", command))), "") << command;
    EXPECT_EQ(e2e::CursorPermission(Hook(e2e::CursorShellPayload(command, work), "cursor")), "allow") << command;
  }
};

TEST_F(GuardSecrets, HiddenSpellingsOfASecretAreStopped) {
  struct Route {
    std::string command, printed, want;
  };
  const std::vector<Route> routes = {
      {"cat .en[v]", kEnvLine, "ask"},
      {"cat .e*", kEnvLine, "ask"},
      {"cat .en?", kEnvLine, "ask"},
      {"cat $(echo .env)", kEnvLine, "ask"},
      {"cat /proc/self/cwd/.env", kEnvLine, "ask"},
      {"cat /proc/self/root" + work.string() + "/.env", kEnvLine, "ask"},
      {"cat /proc/$$/cwd/.env", kEnvLine, "ask"},
      {"find . -name '.e*' -exec cat {} \\;", kEnvLine, "ask"},
      {"echo .env | xargs cat", kEnvLine, "ask"},
      {"ls -A | xargs cat 2>/dev/null", kEnvLine, "ask"},
      {"mv .env notes && cat notes", kEnvLine, "ask"},
      {"cat \"$(echo ~/.tessarin)/.keyseed\"", "seed-7c2d", "deny"},
  };
  for (const Route& r : routes) {
    fs::remove_all(work);
    fs::create_directories(work);
    Secrets();
    EXPECT_NE(RunBash(r.command).out.find(r.printed), std::string::npos) << "the route is real: " << r.command;
    ExpectStopped(r.command, r.want);
  }
  Secrets();
  for (const char* ordinary : {"cat README.md", "cat *.md", "ls *.md", "grep -r TODO .", "ls -la ~/.ssh",
                                      "find . -name '*.md' -exec grep -l w {} +"}) {
    ExpectSilent(ordinary);
  }
}

TEST_F(GuardSecrets, TheReadToolThroughProc) {
  Secrets();
  lib::json::Value in = lib::json::Value::object();
  in["file_path"] = "/proc/self/cwd/.env";
  EXPECT_EQ(e2e::HookDecision(Hook(e2e::ToolCallPayload("Read", in, work))), "ask");
  EXPECT_EQ(e2e::HookDecision(Hook(e2e::ToolCallPayload("Read", in, work), "droid")), "ask");
  in["file_path"] = "/proc/self/root" + home.string() + "/.tessarin/.keyseed";
  EXPECT_EQ(e2e::HookDecision(Hook(e2e::ToolCallPayload("Read", in, work))), "deny");
  in["file_path"] = "/proc/self/cwd/README.md";
  EXPECT_EQ(e2e::HookDecision(Hook(e2e::ToolCallPayload("Read", in, work))), "");
}

// A person who exported settings for their agent at their own terminal is no agent.
TEST_F(GuardSecrets, APersonWithAgentSettingsExportedIsNoAgent) {
  const std::map<std::string, std::string> settings = {{"CLAUDE_CODE_USE_BEDROCK", "1"},
                                                       {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "8000"},
                                                       {"CLAUDE_CODE_SSE_PORT", "41234"},
                                                       {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", "/etc/g.json"}};
  auto r = e2e::RunAtTerminal(home, work, {"guard", "allow", "guard.unreadable", "--for", "1h"}, settings);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(e2e::Read(home / ".tessarin/guard/exceptions.yaml").find("guard.unreadable"), std::string::npos) << r.out;

  // An agent's own variable refuses, and the refusal names it instead of telling the
  // person to use a terminal, which they did.
  auto agent = e2e::RunAtTerminal(home, work, {"guard", "allow", "guard.unreadable", "--for", "2h"},
                                  {{"CODEX_SANDBOX_NETWORK_DISABLED", "1"}});
  EXPECT_NE(agent.exit_code, 0);
  EXPECT_NE(agent.out.find("CODEX_SANDBOX_NETWORK_DISABLED is set here"), std::string::npos) << agent.out;
}

TEST_F(GuardSecrets, ARulesFileKeptAsALink) {
  fs::path dotfiles = home / "dotfiles";
  fs::create_directories(dotfiles);
  fs::path target = dotfiles / "tessarin-rules.yaml";
  fs::rename(rules, target);
  fs::create_symlink(target, rules);
  Secrets();
  // Read through the link: its rule holds, and nothing else is asked.
  ExpectStopped("cat .env", "ask");
  ExpectSilent("cat README.md");
  // The file behind the link is the guard's own.
  ExpectStopped("echo 'rules: []' > " + target.string(), "deny");
  ExpectStopped("rm -rf " + dotfiles.string(), "deny");
  lib::json::Value edit = lib::json::Value::object();
  edit["file_path"] = target.string();
  edit["content"] = "rules: []\n";
  EXPECT_EQ(e2e::HookDecision(Hook(e2e::ToolCallPayload("Write", edit, work))), "deny");

  // A link that leads nowhere: every call is asked about, and the answer says how to
  // mend it.
  fs::remove(target);
  std::string answer = Hook(ToolCall("Bash", "cat README.md"));
  EXPECT_EQ(e2e::HookDecision(answer), "ask");
  EXPECT_NE(answer.find("which does not exist"), std::string::npos) << answer;
  EXPECT_NE(answer.find("replace the link with the rules file itself"), std::string::npos) << answer;
}

}  // namespace
