// Secret reads whose path the text does not spell out: globs as bash expands them in
// the call's folder, substitutions that echo literal words, the /proc links to a
// process's folders, find's -exec readers, and a secret moved or linked under another
// name. Judged by the built-in rules and the starter rules' secret patterns.
#include "guard/secret_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "guard/rules.h"
#include "guard/testutil.h"
#include "lib/testutil.h"

namespace guard {
namespace {

namespace fs = std::filesystem;

// The starter rules' read rule, as guard init writes it.
constexpr std::string_view kStarterSecrets =
    "rules:\n"
    "  - id: ask-read-secrets\n"
    "    action: file.read\n"
    "    where: {path: \"*/.env|*/.env.*|*.pem|*.key|*/id_rsa*|*/id_ed25519*\"}\n"
    "    verdict: ask\n";

class SecretPaths : public testing::FixedHomeTest {
 protected:
  lib::testing::TempDir tmp;
  std::string home = tmp.str() + "/home";
  std::string work = tmp.str() + "/work";

  void SetUp() override {
    FixedHomeTest::SetUp();
    HomeLookup() = [h = home] { return std::optional<std::string>(h); };
    for (const char* f : {".env", ".env.example", "README.md", "notes.md", "src/main.go", "src/util.go", "deploy/.env",
                          "certs/server.pem"}) {
      fs::create_directories(fs::path(work + "/" + f).parent_path());
      testing::WriteFile(work + "/" + f, "x\n");
    }
    fs::create_directories(home + "/.tessarin");
    testing::WriteFile(home + "/.tessarin/.keyseed", "k\n");
    fs::create_directories(home + "/.ssh");
  }
  Config Rules(bool starter) const {
    Config c{Builtins(home), {}, {}, {}};
    if (starter) {
      auto p = ParseRules(kStarterSecrets);
      EXPECT_TRUE(p);
      for (Rule& r : p->rules) c.rules.push_back(std::move(r));
    }
    return c;
  }
  std::string Verdict(const std::vector<Action>& actions, bool starter = true) const {
    return Evaluate(Rules(starter), actions, lib::Time()).verdict;
  }
  std::string Shell(const std::string& script, bool starter = true) const {
    return Verdict(FromShell(script, work, nullptr), starter);
  }
  std::string Read(const std::string& path) const {
    lib::json::Value in = lib::json::Value::object();
    in["file_path"] = path;
    return Verdict(Canonicalize("Read", in, work, nullptr));
  }
};

TEST_F(SecretPaths, HiddenSpellingsOfASecretAreRead) {
  struct Case {
    std::string script, want;
  };
  const std::vector<Case> cases = {
      // Globs, as bash expands them in the call's folder.
      {"cat .env*", "ask"},
      {"cat .e*", "ask"},
      {"cat .en[v]", "ask"},
      {"cat .[e]nv", "ask"},
      {"cat .en?", "ask"},
      {"head -n 3 ./.en[!x]", "ask"},
      {"cat */.env", "ask"},
      {"cat certs/*", "ask"},
      {"cd deploy && cat .e*", "ask"},
      {"cat ~/.tessarin/.k*", "deny"},
      // A substitution that echoes literal words.
      {"cat $(echo .env)", "ask"},
      {"cat `echo .env`", "ask"},
      {"cat \"$(echo '.env')\"", "ask"},
      {"cat \"$(echo ~/.tessarin)/.keyseed\"", "deny"},
      {"cat $(echo ~)/.tessarin/.keyseed", "deny"},
      // The links to the agent's own folders, and to another process's.
      {"cat /proc/self/cwd/.env", "ask"},
      {"cat /proc/thread-self/cwd/deploy/.env", "ask"},
      {"cat /proc/self/root" + work + "/.env", "ask"},
      {"cat /proc/self/root" + home + "/.tessarin/.keyseed", "deny"},
      {"cat /proc/1/cwd/.env", "ask"},
      {"cat /proc/$PPID/cwd/notes.md", "ask"},
      // find hands a reader what it selects.
      {"find . -name .env -exec cat {} \\;", "ask"},
      {"find . -name '.e*' -exec head -n 5 {} +", "ask"},
      {"find deploy -type f -exec cat {} \\;", "ask"},
      {"find . -iname '*.PEM' -exec cat {} +", "ask"},
      {"find . -path '*/deploy/*' -exec cat {} \\;", "ask"},
      {"find . -name x -o -name y -exec cat {} \\;", "ask"},
      // A secret moved or linked under another name is read there.
      {"mv .env notes.txt && cat notes.txt", "ask"},
      {"ln -s .env x; cat x", "ask"},
      {"ln .en[v] x; cat x", "ask"},
  };
  for (const Case& c : cases) {
    std::string kinds;
    for (const Action& a : FromShell(c.script, work, nullptr)) kinds += a.kind + "(" + a.Get("path") + a.Get("why") + ") ";
    EXPECT_EQ(Shell(c.script), c.want) << c.script << "\n" << kinds;
  }
}

TEST_F(SecretPaths, OrdinaryReadsStaySilent) {
  const std::vector<std::string> silent = {
      "cat README.md",
      "cat *.md",
      "ls *.md",
      "cat *",  // bash's "*" does not match a leading dot
      "head -n 5 src/*.go",
      "grep -r TODO src",
      "grep -n main src/*",
      "ls -la ~/.ssh",
      "cat $(echo README.md)",
      "find . -name '*.go' -exec grep -l x {} +",
      "find . -name '*.md' -exec wc -l {} \\;",
      "find . -name .env -exec ls -l {} \\;",  // no reader: ls shows the name only
      "find . -name .env -delete -o -print",
      "mv notes.md docs.md",
      "cat /proc/self/status",
      "cat /proc/cpuinfo",
      "cat nothing-matches-*.txt",
  };
  for (const std::string& s : silent) EXPECT_EQ(Shell(s), "") << s;
  // What the rules say of .env.example holds for every spelling: the starter rules ask,
  // the built-in rules alone do not.
  EXPECT_EQ(Shell("cat .env.example"), "ask");
  EXPECT_EQ(Shell("cat .env.ex*"), "ask");
  EXPECT_EQ(Shell("cat .env.ex*", false), "");
  EXPECT_EQ(Shell("cat .env*", false), "");
}

TEST_F(SecretPaths, TheReadToolThroughProc) {
  EXPECT_EQ(Read("/proc/self/cwd/.env"), "ask");
  EXPECT_EQ(Read("/proc/self/cwd/README.md"), "");
  EXPECT_EQ(Read("/proc/self/root" + home + "/.tessarin/.keyseed"), "deny");
  EXPECT_EQ(Read("/proc/4242/cwd/README.md"), "ask") << "another process's folder is not known";
  EXPECT_EQ(Read("/proc/self/fd/3"), "ask");
  EXPECT_EQ(Read("/proc/meminfo"), "");
}

TEST_F(SecretPaths, ExpandGlobAsBashDoes) {
  auto got = [&](const std::string& g) {
    Expanded e = ExpandGlob(work + "/" + g);
    std::vector<std::string> out;
    for (const std::string& p : e.paths) out.push_back(p.substr(work.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(got("*"), (V{"README.md", "certs", "deploy", "notes.md", "src"}));
  EXPECT_EQ(got(".env*"), (V{".env", ".env.example"}));
  EXPECT_EQ(got("*/.env"), (V{"deploy/.env"}));
  EXPECT_EQ(got("*/*.go"), (V{"src/main.go", "src/util.go"}));
  EXPECT_EQ(got("src/[mx]ain.go"), (V{"src/main.go"}));
  EXPECT_EQ(got("[[:upper:]]*"), (V{"README.md"}));
  EXPECT_EQ(got("none*"), V{});
  EXPECT_EQ(got("README.md/*"), V{}) << "a file is no folder";

  // Past the bound the expansion says it was cut, and the read is asked about.
  fs::create_directories(work + "/many");
  for (std::size_t i = 0; i <= kMaxExpandedPaths; ++i) testing::WriteFile(work + "/many/f" + std::to_string(i), "");
  EXPECT_TRUE(ExpandGlob(work + "/many/*").cut);
  EXPECT_EQ(Shell("cat many/*"), "ask");
  EXPECT_EQ(Shell("cat many/f1"), "");
}

TEST(SecretPathsText, ResolveEcho) {
  struct Case {
    std::string word;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"$(echo .env)", ".env"},
      {"`echo .env`", ".env"},
      {"$(echo ~/.tessarin)/.keyseed", "/h/.tessarin/.keyseed"},
      {"$(echo '~')/x", "~/x"},
      {"$(echo -n a b)", "a b"},
      {"a$(echo b)c$(echo d)", "abcd"},
      {"$(echo $HOME)/.env", std::nullopt},
      {"$(echo a; rm x)", std::nullopt},
      {"$(printf %s .env)", std::nullopt},
      {"$(cat list)", std::nullopt},
      {"$((1+2))", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveEcho(c.word, "/h"), c.want) << c.word;
}

TEST(SecretPathsText, ProcLinks) {
  EXPECT_EQ(ThroughProc("/proc/self/cwd/a/../b", "/w"), "/w/b");
  EXPECT_EQ(ThroughProc("/proc/self/cwd", "/w"), "/w");
  EXPECT_EQ(ThroughProc("/proc/self/root/etc/x", "/w"), "/etc/x");
  EXPECT_EQ(ThroughProc("/proc/self/root", "/w"), "/");
  EXPECT_EQ(ThroughProc("/proc/self/status", "/w"), "/proc/self/status");
  EXPECT_EQ(ThroughProc("/proc/12/cwd/x", "/w"), "/proc/12/cwd/x");
  for (const char* p : {"/proc/12/cwd/x", "/proc/12/root", "/proc/12/task/13/cwd/x", "/proc/self/fd/4", "/proc/7/fd/1"}) {
    EXPECT_TRUE(ThroughOtherProcess(p)) << p;
  }
  for (const char* p : {"/proc/12/status", "/proc/self/status", "/proc/cpuinfo", "/w/proc/12/cwd"}) {
    EXPECT_FALSE(ThroughOtherProcess(p)) << p;
  }
}

}  // namespace
}  // namespace guard
