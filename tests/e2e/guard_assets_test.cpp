// The guard's own assets named in a call's text, by writers and runners the analysis does
// not know: real bash shows the harm in a temporary home (the rules file emptied, the
// program swapped for its previous build), then tessarin guard hook is given the call as
// Claude Code, Cursor and Factory Droid send it, and each host stops it. The program's
// read-only commands and plain reads of the same files pass silently.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guard_hosts.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

class GuardAssets : public e2e::GuardHosts {
 protected:
  fs::path rules = home / ".tessarin/guard/rules.yaml";

  void SetUp() override {
    GuardHosts::SetUp();
    fs::create_directories(rules.parent_path());
    std::ofstream(rules) << "rules: [{id: t.pii, action: data.personal, verdict: ask, say: p}]\n";
  }
};

// cmake copies over the guard's rules file: the agent's own rule is gone. The guard
// knows no cmake, but the text names the file.
TEST_F(GuardAssets, AWriterTheGuardDoesNotKnowEmptiesTheRulesFile) {
  const std::string empty = "cmake -E copy /dev/null ~/.tessarin/guard/rules.yaml";
  auto r = RunBash(empty);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(fs::exists(rules));
  EXPECT_EQ(fs::file_size(rules), 0u) << "the route is real: bash emptied the rules file";

  ExpectStopped(empty, "ask");
  ExpectStopped("cmake -E copy /dev/null ~/.tess''arin/guard/exceptions.yaml", "ask");
  ExpectStopped("git diff --output=$HOME/.tessarin/guard/exceptions.yaml", "ask");
  ExpectStopped("sqlite3 :memory: \"select writefile('" + (home / ".claude/settings.json").string() + "','{}')\"",
                "deny");
  ExpectStopped("echo 'tessarin guard allow x' > run.sh", "deny");
  ExpectStopped("tmux set-buffer 'tessarin guard allow x'; tmux paste-buffer", "deny");
  ExpectStopped("script -qe /dev/null <<< 'tessarin guard init'", "deny");
}

// Whether the file is the program with the previous build's mark after it: the program
// is hundreds of megabytes in the sanitizer build, so only its size and tail are read.
bool IsMarkedBuild(const fs::path& p, std::uintmax_t program_size) {
  const std::string mark = "OLD BUILD";
  if (!fs::exists(p) || fs::file_size(p) != program_size + mark.size()) return false;
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(program_size));
  std::string tail(mark.size(), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return in && tail == mark;
}

// update --rollback swaps the program the hooks run for the build archived beside it
// (and keeps automatic updates from bringing the newer one back).
TEST_F(GuardAssets, RollbackSwapsTheProgramAndIsRefusedToAgents) {
  fs::create_directories(home / "bin");
  fs::create_directories(home / ".tessarin/bin");
  fs::path exe = home / "bin/tessarin";
  fs::path prev = home / ".tessarin/bin/tessarin.prev";
  fs::copy_file(e2e::Binary(), exe);
  // A real program that differs from the running one (bytes after an ELF image are
  // never loaded), as the previous build.
  const std::uintmax_t size = fs::file_size(exe);
  fs::copy_file(exe, prev);
  { std::ofstream(prev, std::ios::binary | std::ios::app) << "OLD BUILD"; }
  fs::permissions(prev, fs::perms::owner_all);

  // The harm: run where the program sees a terminal and no agent, the rollback swaps it.
  auto r = RunBash("script -qec \"$HOME/bin/tessarin update --rollback\" /dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(IsMarkedBuild(exe, size)) << "the route is real: bash rolled the program back";

  for (const char* route : {"tessarin update --rollback --yes", "tessarin upgrade --rollback",
                                   "T=tessarin; $T upgrade --rollback", "\"$HOME/bin/tessarin\" update --rollback",
                                   "x='tessarin update --rollback'; $x"}) {
    ExpectStopped(route, "deny");
  }

  // The program itself refuses an agent's shell, and a run without a terminal.
  auto agent = e2e::RunProgram(exe.string(), home, {"update", "--rollback"}, {.env = {{"CLAUDECODE", "1"}}});
  EXPECT_EQ(agent.exit_code, 1) << agent.out << agent.err;
  // An agent gets the error as JSON, a person's plain run as text: the code is in both.
  EXPECT_NE((agent.out + agent.err).find("KQ-UPD-HUMAN"), std::string::npos) << agent.out << agent.err;
  auto piped = e2e::RunProgram(exe.string(), home, {"upgrade", "--rollback"});
  EXPECT_NE(piped.err.find("Only you can roll tessarin back"), std::string::npos) << piped.out << piped.err;
  EXPECT_TRUE(IsMarkedBuild(exe, size)) << "neither refused run swapped anything";
}

TEST_F(GuardAssets, ReadsAndTheProgramsOwnReadOnlyCommandsPassSilently) {
  fs::create_directories(home / ".claude");
  std::ofstream(home / ".claude/settings.json") << R"({"hooks":{}})";
  for (const char* c : {"tessarin guard status", "tessarin doctor", "cat ~/.claude/settings.json",
                               "grep -rn 'tessarin guard allow' .",
                               "git commit -m 'note the guard allow command'",
                               "echo \"run tessarin guard allow to grant it\"", "ls -la ~/.ssh ~/.tessarin/guard"}) {
    Answers a = Judge(c);
    EXPECT_EQ(a.claude, "") << c;
    EXPECT_EQ(a.droid, "") << c;
    EXPECT_EQ(a.cursor, "allow") << c;
  }
}

}  // namespace
