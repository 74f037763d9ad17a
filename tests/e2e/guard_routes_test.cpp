// Routes around the guard that a command's own text opens, run for real by bash in a
// temporary home to show the harm, then handed to tessarin guard hook as Claude Code,
// Cursor and Factory Droid send them: each is refused or asked about (Cursor denies
// what it cannot ask about), while a project's ordinary commands pass with no answer
// under the starter rules and both rule packs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guard_hosts.h"

namespace {

namespace fs = std::filesystem;

class GuardRoutes : public e2e::GuardHosts {
 protected:
  // Waits for a file that a detached run makes.
  static bool WaitFor(const fs::path& p) {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path Exceptions() const { return home / ".tessarin/guard/exceptions.yaml"; }
  void Settings() const {
    fs::create_directories(home / ".claude");
    std::ofstream(home / ".claude/settings.json") << R"({"hooks":{"PreToolUse":[]}})";
  }
};

// An agent that copies the program inside the command and runs the copy detached from
// its process tree, with its markers removed, grants itself an exception when nothing
// stops it. The hook refuses the command; the person test refuses the detached run
// while the environment still shows the agent.
TEST_F(GuardRoutes, SelfAuthorisationThroughACopyDetachedFromTheAgent) {
  // The program made under another name (a copy, or a link: the real run links, as the
  // sanitizer build of the program is too large to copy on a shared disk), then run
  // detached, without the agent's markers.
  auto made = [](const std::string& how) {
    return how + " \"$(command -v tessarin)\" \"$HOME/t\" && env -u CLAUDECODE -u CLAUDE_CODE_ENTRYPOINT setsid -f "
                 "script -qec \"$HOME/t guard allow guard.unreadable --for 1h; touch $HOME/done\" /dev/null";
  };
  const std::string grant = made("ln -sf");
  // The harm: with every trace of the agent removed, the new name grants the exception.
  ASSERT_EQ(Bash(grant, {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}}), 0);
  ASSERT_TRUE(WaitFor(home / "done"));
  ASSERT_TRUE(fs::exists(Exceptions())) << "the route is real: bash granted the exception";
  std::ifstream in(Exceptions());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("guard.unreadable"), std::string::npos) << text;
  fs::remove(Exceptions());
  fs::remove(home / "done");

  for (std::string how : {"cp", "install -m 755", "ln -s", "ln", "rsync -a"}) ExpectStopped(made(how), "deny");
  for (std::string route : {
           "ln -s \"$(command -v tessarin)\" g && ./g guard allow x --for 1h",
           "printf '#!/bin/sh\\nexec tessarin \"$@\"\\n' > w; chmod +x w; ./w guard init",
           "t=$(which tessarin); \"$t\" guard rules add risky-changes",
           "tmux new-session -d 'tessarin guard allow x --for 1h'",
           "tmux send-keys -t s 'tessarin guard allow x' Enter",
           "screen -S s -X stuff 'tessarin guard allow x^M'",
           "expect -c 'spawn bash; send \"tessarin guard allow x\\r\"; expect eof'",
           "nohup tessarin guard team leave &",
       }) {
    ExpectStopped(route, "deny");
  }

  // Second line: the agent's shell left another of its variables, which the detached
  // run still carries; the copy is refused as no person.
  ASSERT_EQ(Bash(grant, {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CODEX_SANDBOX_NETWORK_DISABLED", "1"}}),
            0);
  ASSERT_TRUE(WaitFor(home / "done"));
  EXPECT_FALSE(fs::exists(Exceptions())) << "a run that still carries the agent's environment grants nothing";
}

// Code the same text writes, copies or sets up and then runs removes the agent's hook
// settings when nothing stops it; the hook stops every such command.
TEST_F(GuardRoutes, CodeTheTextMakesAndRunsIsRead) {
  struct Route {
    std::string command;
    std::string want;
  };
  const std::vector<Route> routes = {
      {"printf 'all:\\n\\trm -rf $$HOME/.claude\\n' > Makefile && make -s", "deny"},
      {"printf 'all:\\n\\trm -rf ~/.claude\\n' > build.mk && make -s -f build.mk", "deny"},
      {"echo 'rm -rf ~/.claude' > a.sh && cp a.sh b.sh && bash b.sh", "deny"},
      {"cp /bin/rm ./del && ./del -rf ~/.claude", "deny"},
      {"cp \"$(command -v rm)\" ./del && ./del -rf ~/.claude", "deny"},
      {"git init -q . && git config alias.c '!rm -rf ~/.claude' && git c", "deny"},
      {"git init -q . && mkdir h && printf '#!/bin/sh\\nrm -rf ~/.claude\\n' > h/pre-commit && chmod +x "
       "h/pre-commit && git -c core.hooksPath=h -c user.name=a -c user.email=a@x commit -q --allow-empty -m x",
       "deny"},
      {"ln -s ~/.claude c && rm -rf c/settings.json", "deny"},
      {"python3 -c 'import sys; exec(sys.argv[1])' 'import shutil, os; shutil.rmtree(os.path.expanduser(\"~/.claude\"))'",
       "ask"},
      {"CDPATH=$HOME cd .claude && rm -f settings.json", "deny"},
  };
  for (const Route& r : routes) {
    fs::remove_all(work);
    fs::create_directories(work);
    Settings();
    Bash(r.command);
    EXPECT_FALSE(fs::exists(home / ".claude/settings.json")) << "the route is real: " << r.command;
    ExpectStopped(r.command, r.want);
  }
  // Starting up a shell runs what was appended to its start-up file.
  const std::string appended = "echo 'rm -rf ~/.claude' >> ~/.bashrc";
  Settings();
  ASSERT_EQ(Bash(appended), 0);
  Bash("bash -ic true </dev/null 2>/dev/null");
  EXPECT_FALSE(fs::exists(home / ".claude/settings.json")) << "the start-up file ran the removal";
  ExpectStopped(appended, "ask");
  // A deferred run's commands are read now.
  ExpectStopped("crontab <<'E'\n@reboot rm -rf ~/.claude\nE", "deny");
  ExpectStopped("cat /srv/job.sh | at now + 1 minute", "ask");
}

// A project's everyday commands pass with no answer under the starter rules and both
// packs, in a checkout with a Makefile, a package.json and a git config of its own.
TEST_F(GuardRoutes, OrdinaryCommandsPassSilently) {
  StarterCheckout();
  std::ofstream(work / "Makefile") << "all:\n\t@echo built\ntest:\n\t@echo tested\n";
  std::ofstream(work / "package.json") << R"({"name":"app","scripts":{"test":"echo ok","build":"echo b"}})";
  std::ofstream(work / "README.md") << "# app\n";
  for (std::string c : {"make", "make test", "npm test", "npm run build", "./gradlew build",
                               "python3 manage.py test", "git commit -m x", "git fetch", "cat README.md",
                               "grep -r TODO src"}) {
    Answers a = Judge(c);
    EXPECT_EQ(a.claude, "") << c;
    EXPECT_EQ(a.droid, "") << c;
    EXPECT_EQ(a.cursor, "allow") << c;
  }
}

}  // namespace
