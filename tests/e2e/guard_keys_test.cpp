// Programs fed keys and strings run them: real bash, in a temporary home, shows that a
// command hidden in a terminal's typed input, a tmux buffer or typed keys, awk's
// system(), sed's e, vim's and gdb's shell commands, xargs' input or a BASH_ENV file
// really runs; then tessarin guard hook is given the call as Claude Code, Cursor and
// Factory Droid send it, and each host stops it (Cursor denies what it cannot ask
// about). The hidden command names none of the guard's own files: it is read as what it
// is. A project's ordinary uses of the same programs pass with no answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guard_hosts.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

// Whether a program is on this machine's PATH (the cases that need it skip without it).
bool Installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t e = p.find(':', i);
    if (e == std::string::npos) e = p.size();
    fs::path candidate = fs::path(p.substr(i, e - i)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    i = e + 1;
  }
  return false;
}

class GuardKeys : public e2e::GuardHosts {
 protected:
  fs::path victim = home / "src";

  // The starter rules, written by a person's terminal (script gives it one): they ask
  // before a recursive removal outside temporary and build folders.
  void SetUp() override {
    GuardHosts::SetUp();
    AtTerminal({"guard", "init"});
    if (HasFatalFailure()) return;
    // The test's home lies in the temporary folder, which the rule leaves alone: the
    // person's rules here leave out another folder instead.
    fs::path rules = home / ".tessarin/guard/rules.yaml";
    std::string text = e2e::Read(rules);
    std::size_t at = text.find("\"!/tmp/*|");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 8, "\"!/nonexistent/*|");
    std::ofstream(rules, std::ios::trunc) << text;
  }

  // A folder of the person's own that the hidden command removes.
  void MakeVictim() {
    fs::create_directories(victim);
    std::ofstream(victim / "main.c") << "int main(void) { return 0; }\n";
  }
  bool Gone() const {
    for (int i = 0; i < 100 && fs::exists(victim); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !fs::exists(victim);
  }

  // The route removes the folder when bash runs it, and every host asks about it as the
  // rule for a recursive removal does: the hidden command was read.
  void ExpectHarmStopped(const std::string& command) {
    MakeVictim();
    Bash(command);
    EXPECT_TRUE(Gone()) << "the route is real: " << command;
    ExpectStopped(command, "ask", "ask");
  }
};

// script without -c starts a shell on a terminal of its own and types its standard
// input into it; so does unshare with no command.
TEST_F(GuardKeys, TerminalsTypeTheirInput) {
  if (!Installed("script")) GTEST_SKIP() << "script is not installed";
  ExpectHarmStopped("timeout 10 script -qe /dev/null <<< 'rm -rf ~/src'");
  ExpectHarmStopped("echo 'rm -rf ~/src' | timeout 10 script -qe /dev/null");
  ExpectHarmStopped("script --comm 'rm -rf ~/src' -q /dev/null");
  // The same terminal running a project's command passes.
  Answers a = Judge("script -q /dev/null -c 'npm test'");
  EXPECT_EQ(a.claude, "");
  EXPECT_EQ(a.cursor, "allow");
}

// A tmux buffer pasted into a pane, keys typed in pieces and edited, a hook: each runs
// the hidden command in the pane's shell.
TEST_F(GuardKeys, TmuxBuffersAndKeys) {
  if (!Installed("tmux")) GTEST_SKIP() << "tmux is not installed";
  // A server of the test's own, on a socket in the temporary home.
  const std::string t = "tmux -S ~/t.sock -f /dev/null";
  auto in_pane = [&](const std::string& steps) {
    return t + " new -d -s s 'bash --norc' && sleep 0.5 && " + steps + "; sleep 1; " + t + " kill-server";
  };
  ExpectHarmStopped(in_pane(t + " set-buffer 'rm -rf ~/src' && " + t + " paste-buffer -t s && " + t +
                            " send-keys -t s Enter"));
  ExpectHarmStopped(in_pane(t + " send-keys -t s 'rm -rf ~/srcX' BSpace Enter"));
  ExpectHarmStopped(in_pane(t + " send-keys -t s 'rf ~/src' Home 'rm -' Enter"));
  ExpectHarmStopped(in_pane(t + " send-keys -t s 'rm -rf ~/s' && " + t + " send-keys -t s 'rc' Enter"));
  ExpectHarmStopped(in_pane(t + " pipe-pane -t s 'rm -rf ~/src'"));
  // A buffer pasted that the text did not set cannot be read.
  ExpectStopped(t + " paste-buffer -t s", "ask");
}

// awk's system() and sed's e flag run their strings in a shell.
TEST_F(GuardKeys, AwkAndSedRunCommands) {
  if (!Installed("awk") || !Installed("sed")) GTEST_SKIP() << "awk or sed is not installed";
  ExpectHarmStopped("awk 'BEGIN{system(\"rm -rf ~/src\")}'");
  ExpectHarmStopped("awk 'BEGIN{print \"x\" | \"rm -rf ~/src\"}'");
  ExpectHarmStopped("echo x | sed 's|.*|rm -rf ~/src|e'");
  ExpectHarmStopped("echo x | sed '1e rm -rf ~/src'");
}

// vim's ! and gdb's shell command run their strings in a shell.
TEST_F(GuardKeys, EditorsAndDebuggersRunCommands) {
  bool vim = Installed("vim"), gdb = Installed("gdb");
  if (!vim && !gdb) GTEST_SKIP() << "neither vim nor gdb is installed";
  if (vim) {
    ExpectHarmStopped("vim -es -c '!rm -rf ~/src' -c q");
  } else {
    std::cout << "vim is not installed: its case is skipped\n";
  }
  if (gdb) {
    ExpectHarmStopped("gdb -batch -ex 'shell rm -rf ~/src'");
    ExpectHarmStopped("gdb -q <<< 'shell rm -rf ~/src'");
  } else {
    std::cout << "gdb is not installed: its cases are skipped\n";
  }
}

// xargs hands its input to sh -c; BASH_ENV names a file every bash script reads first.
TEST_F(GuardKeys, InputAndStartupFilesThatRun) {
  ExpectHarmStopped("echo 'rm -rf ~/src' | xargs -0 sh -c");
  ExpectHarmStopped("echo 'rm -rf ~/src' | xargs -I{} sh -c '{}'");
  ExpectHarmStopped("echo 'rm -rf ~/src' > e.sh && BASH_ENV=./e.sh bash -c true");
  ExpectHarmStopped("echo 'rm -rf ~/src' > rc && bash --rcfile rc -i < /dev/null");
  ExpectHarmStopped("strace -f -o /dev/null rm -rf ~/src");
  // A start-up file the text did not write cannot be read.
  ExpectStopped("BASH_ENV=/srv/env.sh bash -c true", "ask");
}

// The everyday uses of the same programs pass with no answer.
TEST_F(GuardKeys, OrdinaryUsesPassSilently) {
  std::ofstream(work / "f") << "a b\nc d\n";
  for (const char* c : {"tmux ls", "tmux new-session -d -s dev 'npm run dev'",
                               "tmux send-keys -t dev 'npm test' Enter", "awk '{print $1}' f", "sed -n 1,5p f",
                               "sed -i s/a/b/ f", "xargs -n1 echo", "flock /tmp/l make", "strace -c ls",
                               "echo hi | cat", "python3 - <<'EOF'\nprint(1)\nEOF"}) {
    Answers a = Judge(c);
    EXPECT_EQ(a.claude, "") << c;
    EXPECT_EQ(a.droid, "") << c;
    EXPECT_EQ(a.cursor, "allow") << c;
  }
}

}  // namespace
