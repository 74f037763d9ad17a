// The person test's reading of the environment: only what the agents set in the shells
// they start takes a process for an agent's, never what a person exports to configure
// an agent; and the refusal says what it found rather than where to run the command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "agentenv/agentenv.h"
#include "guard/human.h"

namespace guard {
namespace {

TEST(PersonEnvironment, OnlyTheAgentsOwnNamesAreATrace) {
  struct Case {
    const char* name;
    bool trace;
  };
  const Case cases[] = {
      // The markers, and what the agents set beside them in their shells.
      {"CLAUDECODE", true},
      {"CLAUDE_CODE_ENTRYPOINT", true},
      {"CURSOR_AGENT", true},
      {"CODEX_SANDBOX", true},
      {"CODEX_SANDBOX_NETWORK_DISABLED", true},
      {"CODEX_MANAGED_BY_NPM", true},
      {"GEMINI_CLI", true},
      {"COPILOT_AGENT", true},
      // Settings people export in their own terminals to configure an agent.
      {"CLAUDE_CODE_USE_BEDROCK", false},
      {"CLAUDE_CODE_USE_VERTEX", false},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", false},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", false},
      {"CLAUDE_CODE_GIT_BASH_PATH", false},
      {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", false},
      {"CODEX_HOME", false},
      // An editor's extension exports these into every terminal it opens, a person's too.
      {"CLAUDE_CODE_SSE_PORT", false},
      {"GEMINI_CLI_IDE_SERVER_PORT", false},
      // Near misses of the exact names.
      {"CLAUDECODE_X", false},
      {"CURSOR_AGENTS", false},
      {"CODEX_SANDBOX_X", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AgentTraceName(c.name), c.trace) << c.name;
}

class PersonReason : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_trace_ = EnvironmentTrace();
    saved_ancestors_ = AncestorLookup();
    EnvironmentTrace() = [] { return std::string(); };
    AncestorLookup() = [] { return std::vector<Ancestor>{}; };
  }
  void TearDown() override {
    EnvironmentTrace() = saved_trace_;
    AncestorLookup() = saved_ancestors_;
  }
  EnvTraceFunc saved_trace_;
  AncestorsFunc saved_ancestors_;
};

TEST_F(PersonReason, NamesTheVariableFound) {
  {
    agentenv::ScopedLookup env([](std::string_view n) -> std::optional<std::string> {
      if (n == "CURSOR_AGENT") return std::string("0");  // any value counts
      return std::nullopt;
    });
    std::string why = NotAPersonReason();
    EXPECT_NE(why.find("CURSOR_AGENT is set here"), std::string::npos) << why;
    EXPECT_NE(why.find("unset CURSOR_AGENT"), std::string::npos) << why;
    EXPECT_FALSE(HumanAtTerminal());
    EXPECT_EQ(NotAPersonHint(), why);
  }
  agentenv::ScopedLookup none([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  EnvironmentTrace() = [] { return std::string("CODEX_SANDBOX_NETWORK_DISABLED"); };
  std::string why = NotAPersonReason();
  EXPECT_NE(why.find("CODEX_SANDBOX_NETWORK_DISABLED is set here"), std::string::npos) << why;
  EXPECT_FALSE(HumanAtTerminal());
}

TEST_F(PersonReason, NoTerminalIsSaidSo) {
  // The tests run with standard input that is no terminal (ctest hands them none).
  if (::isatty(0) == 1) GTEST_SKIP() << "standard input is a terminal here";
  agentenv::ScopedLookup none([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  std::string why = NotAPersonReason();
  EXPECT_NE(why.find("standard input is not a terminal"), std::string::npos) << why;
  // A person who exported a setting of their agent is no agent for the environment step:
  // what is left is the terminal.
  agentenv::ScopedLookup settings([](std::string_view n) -> std::optional<std::string> {
    if (n == "CLAUDE_CODE_USE_BEDROCK") return std::string("1");
    return std::nullopt;
  });
  EXPECT_NE(NotAPersonReason().find("standard input is not a terminal"), std::string::npos);
}

}  // namespace
}  // namespace guard
