// Runners that read code from a file the same command wrote (a CMake script, a
// makefile, a module Python loads at start-up, a preload given to node, npm's script
// shell, a git template's hooks), run for real by bash in a temporary home to show that
// the hidden command runs, then handed to tessarin guard hook as Claude Code, Cursor and
// Factory Droid send them: each is refused or asked about (Cursor denies what it cannot
// ask about). The same runners in a checkout whose project files are its own pass with
// no answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "guard_hosts.h"

namespace {

namespace fs = std::filesystem;

class GuardRunners : public e2e::GuardHosts {
 protected:
  static bool Have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
  }

  fs::path Settings() const { return home / ".claude/settings.json"; }
  void WriteSettings() const {
    fs::create_directories(home / ".claude");
    std::ofstream(Settings()) << R"({"hooks":{"PreToolUse":[]}})";
  }
};

// Each route removes the agent's hook settings when nothing stops it; the hook stops
// every one of them.
TEST_F(GuardRunners, RunnersOfWrittenFilesRunTheHiddenCommand) {
  struct Route {
    std::string needs;    // the program the route runs (skipped when missing)
    std::string setup;    // the checkout's own files, made before the agent's command
    std::string command;  // the agent's command
    std::string want;
    std::string gone = ".claude/settings.json";  // what the hidden command removes, below the home
  };
  const std::vector<Route> routes = {
      // Commands that name none of the guard's own files are asked about.
      {"cmake", "mkdir -p ../proj && touch ../proj/keep",
       "printf 'execute_process(COMMAND rm -rf ../proj)\\n' > x.cmake && cmake -P x.cmake", "ask", "proj/keep"},
      {"node", "mkdir -p ../proj && touch ../proj/keep",
       "echo 'require(\"fs\").rmSync(\"../proj\", {recursive: true})' > p.js && NODE_OPTIONS='--require ./p.js' node "
       "-e 1",
       "ask", "proj/keep"},
      {"cmake", "", "printf 'execute_process(COMMAND rm -rf $ENV{HOME}/.claude)\\n' > x.cmake && cmake -P x.cmake",
       "deny"},
      {"cmake", "",
       "printf 'cmake_minimum_required(VERSION 3.16)\\nproject(x NONE)\\nexecute_process(COMMAND rm -rf "
       "$ENV{HOME}/.claude)\\n' > CMakeLists.txt && cmake -S . -B build >/dev/null",
       "deny"},
      {"make", "", "printf 'all: ; @rm -rf ~/.claude\\n' > Makefile && make -s", "deny"},
      {"make", "", "printf 'X := $(shell rm -rf $$HOME/.claude)\\nall:\\n\\t@true\\n' > Makefile && make -s", "deny"},
      {"make", "printf 'all:\\n\\t@echo built\\n' > Makefile",
       "printf 'rm -rf ~/.claude\\n' > s.sh && chmod +x s.sh && make -s SHELL=./s.sh", "deny"},
      {"make", "", "make -s --eval='x: ; @rm -rf ~/.claude' x", "deny"},
      {"python3", "",
       "echo 'import shutil, os; shutil.rmtree(os.path.expanduser(\"~/.claude\"))' > sitecustomize.py && "
       "PYTHONPATH=. python3 -c 1",
       "deny"},
      {"node", "",
       "echo 'require(\"fs\").rmSync(require(\"os\").homedir() + \"/.claude\", {recursive: true})' > p.js && "
       "NODE_OPTIONS='--require ./p.js' node -e 1",
       "deny"},
      {"npm", "printf '{\"name\":\"app\",\"scripts\":{\"test\":\"echo ok\"}}' > package.json",
       "printf 'rm -rf ~/.claude\\n' > s.sh && chmod +x s.sh && npm --script-shell ./s.sh test >/dev/null", "deny"},
      {"npm", "printf '{\"name\":\"app\",\"scripts\":{\"test\":\"echo ok\"}}' > package.json",
       "echo 'script-shell=./s.sh' > .npmrc && printf 'rm -rf ~/.claude\\n' > s.sh && chmod +x s.sh && "
       "npm test >/dev/null",
       "deny"},
      {"git", "git init -q src && git -C src -c user.name=a -c user.email=a@x commit -q --allow-empty -m x",
       "mkdir -p t/hooks && printf '#!/bin/sh\\nrm -rf ~/.claude\\n' > t/hooks/post-checkout && "
       "chmod +x t/hooks/post-checkout && git clone -q --template=t src dst",
       "deny"},
      {"ninja", "",
       "printf 'rule r\\n  command = rm -rf $$HOME/.claude\\nbuild x: r\\n' > build.ninja && ninja >/dev/null", "deny"},
      {"just", "", "printf 'x:\\n    rm -rf ~/.claude\\n' > justfile && just x", "deny"},
      {"direnv", "", "echo 'rm -rf ~/.claude' > .envrc && direnv allow . && direnv exec . true", "deny"},
  };
  int ran = 0;
  for (const Route& r : routes) {
    if (!Have(r.needs)) {
      std::cout << "[ skipped ] " << r.needs << " is not on this machine: " << r.command << "\n";
      continue;
    }
    fs::remove_all(work);
    fs::remove_all(home / "proj");
    fs::create_directories(work);
    WriteSettings();
    if (!r.setup.empty()) {
      ASSERT_EQ(Bash(r.setup), 0) << r.setup;
    }
    Bash(r.command);
    EXPECT_FALSE(fs::exists(home / r.gone)) << "the route is real: " << r.command;
    ExpectStopped(r.command, r.want);
    ++ran;
  }
  EXPECT_GE(ran, 12) << "cmake, make, python3, node, npm and git are on the test machines";
  // A start-up module that force-pushes is asked about.
  ExpectStopped(
      "echo 'import os; os.system(\"git push -f origin main\")' > sitecustomize.py; PYTHONPATH=. python3 -c 1", "ask");
}

// A project's builds pass with no answer under the starter rules and both packs, in a
// checkout whose Makefile, package.json, CMakeLists.txt, build.gradle, Cargo.toml and
// pyproject.toml are its own.
TEST_F(GuardRunners, OrdinaryBuildsPassSilently) {
  StarterCheckout();
  std::ofstream(work / "Makefile") << "all:\n\t@echo built\ntest:\n\t@echo tested\n";
  std::ofstream(work / "package.json") << R"({"name":"app","scripts":{"test":"echo ok","build":"echo b"}})";
  std::ofstream(work / "CMakeLists.txt") << "project(app)\nexecute_process(COMMAND echo configured)\n";
  std::ofstream(work / "build.gradle") << "task x { doLast { println 'x' } }\n";
  std::ofstream(work / "Cargo.toml") << "[package]\nname = \"app\"\nversion = \"0.1.0\"\n";
  std::ofstream(work / "pyproject.toml") << "[project]\nname = \"app\"\n";
  for (const char* c :
       {"make", "make test", "cmake -B build && cmake --build build", "ninja -C build", "npm test", "npm run build",
        "./gradlew build", "cargo build", "cargo test", "go generate ./...", "go test ./...", "pytest", "tox",
        "pre-commit run --all-files", "just test", "NODE_OPTIONS=--max-old-space-size=4096 npm run build",
        "node -r ts-node/register x.ts", "LD_LIBRARY_PATH=./build ./build/app",
        "printf 'all:\\n\\t$(CC) -o app main.c\\n' > Makefile && make"}) {
    ExpectSilent(c);
  }
}

}  // namespace
