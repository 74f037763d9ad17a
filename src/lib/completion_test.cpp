/*
 * Builds the four shells' completion scripts from one small tree, a root with one child, and
 * checks their text by substring without running a shell. Each table row pairs a finished script
 * with the request word and registration text it must contain, and a single loop applies the same
 * checks to the rows.
 */
#include "lib/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lib::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CompletionScripts, NameRequestAndPlaceholders) {
  // The hyphen makes two spellings visible: the command stays my-tool, while the shell function
  // names use _my_tool.
  Command root("my-tool");
  Command& sub = root.Add(std::make_unique<Command>("sub"));
  struct Case {
    const char* shell;
    std::string script;
    // With its trailing space, "__complete " cannot match inside "__completeNoDesc", so the rows
    // tell the two requests apart.
    const char* request;
    const char* registration;
  };
  const Case cases[] = {
      {"bash", BashCompletion(sub), "__completeNoDesc", "complete -F _my_tool my-tool\n"},
      {"zsh", ZshCompletion(root, true), "__complete ", "compdef _my_tool my-tool\n"},
      {"zsh plain", ZshCompletion(root, false), "__completeNoDesc", "#compdef my-tool\n"},
      {"fish", FishCompletion(root, true), "__complete ", "complete -c my-tool -f -a '(__my_tool_complete)'\n"},
      {"fish plain", FishCompletion(root, false), "__completeNoDesc", "complete -c my-tool -e\n"},
      {"powershell", PowerShellCompletion(root, true), "'__complete'",
       "Register-ArgumentCompleter -Native -CommandName 'my-tool'"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.script, HasSubstr(c.request)) << c.shell;
    EXPECT_THAT(c.script, HasSubstr(c.registration)) << c.shell;
    for (const char* placeholder : {"@NAME@", "@FN@", "@REQUEST@"})
      EXPECT_THAT(c.script, Not(HasSubstr(placeholder))) << c.shell;
    EXPECT_EQ(c.script.back(), '\n') << c.shell;
  }
  // The script is for the whole tree, whichever command it is asked from.
  EXPECT_EQ(BashCompletion(sub), BashCompletion(root));
}

}  // namespace
}  // namespace lib::cmd
