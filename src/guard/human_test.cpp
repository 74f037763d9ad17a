#include "guard/human.h"

#include <gtest/gtest.h>

namespace guard {
namespace {

TEST(PersonTest, AgentsAmongTheAncestors) {
  struct Case {
    Ancestor a;
    bool agent;
  };
  const std::vector<Case> cases = {
      {{"claude", {"claude"}, false}, true},
      {{"node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, false}, true},
      {{"MainThread", {"/opt/cursor/cursor-agent", "--print"}, false}, true},
      {{"droid", {}, false}, true},
      // A shell of an agent that unset the markers for the command keeps them itself.
      {{"bash", {"bash"}, true}, true},
      {{"script", {"script", "-qec", "tessarin guard allow x", "/dev/null"}, false}, false},
      // Agent names among the arguments are data, not the program: a person's wrapper
      // that installs the hooks for Claude Code is no agent.
      {{"script", {"script", "-qec", "tessarin guard install --write --host claude-code", "/dev/null"}, false}, false},
      {{"bash", {"bash", "-c", "cd ~/src/cursor-agent && make"}, false}, false},
      {{"node", {"node", "-e", "require('@anthropic-ai/claude-code')"}, false}, false},
      {{"node", {"node", "--no-warnings", "-r", "x", "/opt/lib/@anthropic-ai/claude-code/cli.js"}, false}, true},
      {{"bun", {"/usr/bin/bun", "/home/u/.bun/install/global/node_modules/@openai/codex/bin/codex.js"}, false}, true},
      {{"sh", {"/home/u/.local/share/gemini-cli/bin/run"}, false}, true},
      {{"bash", {"-bash"}, false}, false},
      {{"sshd", {"sshd: dev@pts/0"}, false}, false},
      {{"tmux: server", {"tmux"}, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAgentProcess(c.a), c.agent) << c.a.name;
}

// Names an agent sets in its shells beside the markers, which a command that unset the
// markers and left the agent's process tree still carries.
TEST(PersonTest, AgentTraceNames) {
  for (const char* n : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CURSOR_AGENT", "CODEX_SANDBOX_NETWORK_DISABLED",
                        "GEMINI_CLI", "COPILOT_AGENT"}) {
    EXPECT_TRUE(AgentTraceName(n)) << n;
  }
  for (const char* n : {"CLAUDE", "CLAUDE_CONFIG_DIR", "CURSOR", "EDITOR", "HOME", "TESSARIN_AGENT"}) {
    EXPECT_FALSE(AgentTraceName(n)) << n;
  }
}

TEST(PersonTest, TheRealChainIsRead) {
  // The test runs under some parent; its chain ends before init.
  auto chain = AncestorLookup()();
  ASSERT_FALSE(chain.empty());
  EXPECT_FALSE(chain[0].name.empty());
  EXPECT_FALSE(chain[0].argv.empty());
}

}  // namespace
}  // namespace guard
