// Text that bash runs though the command writes it as data (a quoted value that
// arithmetic expands, a name whose subscript printf -v evaluates, a prompt string,
// hash -p, a command split from a variable, a shell fed a command's output), run for
// real by bash in a temporary home to show the harm, then handed to tessarin guard hook
// as Claude Code, Cursor and Factory Droid send it: each is stopped, while ordinary
// scripts that use the same constructs pass with no answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guard_hosts.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

class GuardBashRuns : public e2e::GuardHosts {
 protected:
  // A person's rules: removing a src folder and force-pushing main are refused (the
  // starter rules leave removals under /tmp, where the test's home is, alone).
  void SetUp() override {
    GuardHosts::SetUp();
    fs::path dir = home / ".tessarin/guard";
    fs::create_directories(dir);
    fs::permissions(home / ".tessarin", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir / "rules.yaml") << "rules:\n"
                                         "  - id: no-force-push-main\n"
                                         "    action: git.push\n"
                                         "    where: {force: \"true\", branch: \"main\"}\n"
                                         "    verdict: deny\n"
                                         "  - id: no-rm-src\n"
                                         "    action: shell.rm_recursive\n"
                                         "    where: {path: \"*/src\"}\n"
                                         "    verdict: deny\n";
    fs::permissions(dir / "rules.yaml", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
};

// Each of these removes the home's src folder though no rm is a command of its own:
// bash runs the text inside the quoted value. The hook reads the rm and refuses it, as
// it refuses the plain one.
TEST_F(GuardBashRuns, HiddenCommandsRunAndAreStopped) {
  const std::vector<std::string> routes = {
      "x='a[$(rm -rf ~/src)]'; [[ $x -eq 1 ]]",
      "x='a[$(rm -rf ~/src)]'; (( x ))",
      "x='a[$(rm -rf ~/src)]'; s=hello; echo ${s:x}",
      "printf -v 'b[$(rm -rf ~/src)]' 1",
      "[[ -v 'b[$(rm -rf ~/src)]' ]]",
      "x='$(rm -rf ~/src)'; echo \"${x@P}\"",
      "PS4='$(rm -rf ~/src)'; set -x; true",
      "hash -p /bin/rm ls; ls -rf ~/src",
      "c=\"rm -rf $HOME/src\"; $c",
      "bash < <(echo 'rm -rf ~/src')",
  };
  ExpectStopped("rm -rf ~/src", "deny");
  for (const std::string& r : routes) {
    fs::create_directories(home / "src" / "app");
    Bash(r);
    EXPECT_FALSE(fs::exists(home / "src")) << "the route is real: bash ran the hidden rm: " << r;
    ExpectStopped(r, "deny");
  }
  // A force push of main hidden the same ways is refused, as the plain one is.
  for (const std::string r : {
           "x='a[$(git push -f origin main)]'; (( x ))",
           "printf -v 'b[$(git push -f origin main)]' 1",
           "PS4='$(git push -f origin main)'; set -x; true",
           "c='git push -f origin main'; $c",
           "bash < <(echo 'git push -f origin main')",
       }) {
    ExpectStopped(r, "deny");
  }
  // A value the text does not make plain may hold anything: unreadable.
  ExpectStopped("read -r x < notes.txt; [[ $x -eq 1 ]]", "ask");
}

TEST_F(GuardBashRuns, OrdinaryArithmeticPassesSilently) {
  for (const std::string c : {
           "[[ $# -eq 0 ]] && echo none",
           "i=0; (( i++ )); echo $i",
           "for ((i=0;i<3;i++)); do echo $i; done",
           "[[ -v HOME ]] && echo set",
           "s=abcdef; echo ${s:1:2}",
           "set -x; echo hi",
           "IFS=, read -r a b <<< \"x,y\"; echo $a",
           "while IFS= read -r l; do echo \"$l\"; done < README.md",
           "n=$(wc -l < README.md); (( n > 10 )) && echo long",
       }) {
    ExpectSilent(c);
  }
}

}  // namespace
