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
      {{"bash", {"-bash"}, false}, false},
      {{"sshd", {"sshd: dev@pts/0"}, false}, false},
      {{"tmux: server", {"tmux"}, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAgentProcess(c.a), c.agent) << c.a.name;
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
