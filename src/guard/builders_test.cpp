#include <filesystem>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "guard/testutil.h"
#include "lib/testutil.h"

namespace guard {
namespace {

using Words = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;

struct Expect {
  std::string kind;
  Fields fields;
};

void ExpectActions(const std::vector<Action>& got, const std::vector<Expect>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << what << " #" << i;
    EXPECT_EQ(got[i].fields, want[i].fields) << what << " #" << i;
  }
}

std::string Join(const Words& w) {
  std::string s = "[";
  for (std::size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + w[i];
  return s + "]";
}

// Home is fixed so that "~" paths are predictable.
class Builders : public testing::FixedHomeTest {};

TEST_F(Builders, CommandsInW) {
  struct Case {
    Words argv;
    std::vector<Expect> want;
  };
  const std::vector<Case> cases = {
      {{"git", "push"}, {{"git.push", {{"dir", "/w"}, {"branch", "@current"}}}}},
      {{"git", "push", "-u", "origin", "feature"},
       {{"git.push", {{"dir", "/w"}, {"remote", "origin"}, {"branch", "feature"}}}}},
      {{"git", "push", "origin", "+main"},
       {{"git.push", {{"dir", "/w"}, {"remote", "origin"}, {"branch", "main"}, {"force", "true"}}}}},
      {{"git", "push", "origin", ":old"},
       {{"git.push", {{"dir", "/w"}, {"remote", "origin"}, {"branch", "old"}, {"delete", "true"}, {"force", "true"}}}}},
      {{"git", "push", "origin", "HEAD:main", "refs/heads/dev"},
       {{"git.push", {{"dir", "/w"}, {"remote", "origin"}, {"branch", "main,dev"}}}}},
      {{"git", "push", "--force-with-lease=main", "origin", "main"},
       {{"git.push", {{"dir", "/w"}, {"remote", "origin"}, {"branch", "main"}, {"force", "true"}}}}},
      {{"git", "push", "--mirror", "-d"},
       {{"git.push", {{"dir", "/w"}, {"all", "true"}, {"delete", "true"}, {"force", "true"}}}}},
      {{"git", "-C", "../other", "push", "-f"},
       {{"git.push", {{"dir", "/other"}, {"branch", "@current"}, {"force", "true"}}}}},
      {{"git", "-c", "user.name=x", "commit", "-m", "msg"}, {{"git.commit", {{"dir", "/w"}}}}},
      {{"git", "--git-dir=x", "log"}, {}},
      {{"git", "-C"}, {}},
      {{"git", "reset", "--soft", "HEAD~1"}, {}},
      {{"git", "reset", "--hard"}, {{"git.discard", {{"dir", "/w"}, {"how", "reset --hard"}}}}},
      {{"git", "clean", "-n"}, {}},
      {{"git", "clean", "-fd"}, {{"git.discard", {{"dir", "/w"}, {"how", "clean"}}}}},
      {{"git", "restore", "--staged", "a.txt"}, {}},
      {{"git", "restore", "a.txt"}, {{"git.discard", {{"dir", "/w"}, {"how", "restore"}}}}},
      {{"git", "checkout", "main"}, {}},
      {{"git", "checkout", "--", "a.txt"}, {{"git.discard", {{"dir", "/w"}, {"how", "checkout --"}}}}},
      {{"git", "checkout", "."}, {{"git.discard", {{"dir", "/w"}, {"how", "checkout --"}}}}},
      {{"git", "branch", "-d", "x"}, {}},
      {{"git", "branch", "-D", "x"}, {{"git.branch_delete", {{"dir", "/w"}}}}},
      {{"git", "branch", "--delete", "--force", "x"}, {{"git.branch_delete", {{"dir", "/w"}}}}},
      {{"git", "stash"}, {{"git.stash", {{"dir", "/w"}, {"op", "push"}, {"tagged", "false"}}}}},
      {{"git", "stash", "pop"}, {{"git.stash", {{"dir", "/w"}, {"op", "pop"}, {"tagged", "false"}}}}},
      {{"git", "stash", "push", "-m", "wip"}, {{"git.stash", {{"dir", "/w"}, {"op", "push"}, {"tagged", "true"}}}}},
      {{"git", "revert", "HEAD"}, {{"git.revert", {{"dir", "/w"}}}}},
      {{"git", "cherry-pick", "abc"}, {{"git.cherry-pick", {{"dir", "/w"}}}}},
      {{"git", "log"}, {}},
      {{"gh", "pr", "merge", "12", "--squash", "--auto"},
       {{"gh.pr_merge", {{"method", "squash"}, {"auto", "true"}}}}},
      {{"gh", "pr", "merge", "-s", "-r", "--admin", "-R", "acme/app"},
       {{"gh.pr_merge", {{"method", "rebase"}, {"admin", "true"}, {"repo", "acme/app"}}}}},
      {{"gh", "pr", "create", "-B", "release"}, {{"gh.pr_create", {{"base", "release"}}}}},
      {{"gh", "pr", "create"}, {{"gh.pr_create", {{"base", "@default"}}}}},
      {{"gh", "pr", "create", "--base"}, {{"gh.pr_create", {{"base", "@default"}}}}},
      {{"gh", "workflow", "run", "deploy.yml", "--ref", "main", "-f", "env=prod", "-f", "dry=1"},
       {{"gh.workflow_run", {{"workflow", "deploy.yml"}, {"ref", "main"}, {"inputs", "env=prod,dry=1"}}}}},
      {{"gh", "pr", "list"}, {}},
      {{"gh", "pr"}, {}},
      {{"rm", "-rf", "build", "dist"},
       {{"shell.rm_recursive", {{"path", "/w/build"}, {"dir", "/w"}}},
        {"shell.rm_recursive", {{"path", "/w/dist"}, {"dir", "/w"}}}}},
      {{"rm", "-f", "a"}, {}},
      {{"rm", "--recursive", "--", "-x"}, {}},
      {{"rm", "-R", "~/x"}, {{"shell.rm_recursive", {{"path", "/home/u/x"}, {"dir", "/home/u"}}}}},
      {{"rm", "-r", ""}, {{"shell.rm_recursive", {{"path", "/w"}, {"dir", "/"}}}}},
      {{"/bin/rm", "-fr", "x"}, {{"shell.rm_recursive", {{"path", "/w/x"}, {"dir", "/w"}}}}},
      {{"cp", "a", "b", "dest/"},
       {{"file.read", {{"path", "/w/a"}, {"via", "cp"}, {"dir", "/w"}}},
        {"file.read", {{"path", "/w/b"}, {"via", "cp"}, {"dir", "/w"}}},
        {"file.write", {{"path", "/w/dest"}, {"via", "cp"}, {"dir", "/w"}}}}},
      {{"mv", "a"}, {}},
      // The link's source is read by whatever reads the link next.
      {{"ln", "-s", "a", "/etc/b"},
       {{"file.read", {{"path", "/w/a"}, {"via", "ln"}, {"dir", "/w"}}},
        {"file.write", {{"path", "/etc/b"}, {"via", "ln"}, {"dir", "/etc"}}}}},
      {{"tee", "-a", "log1", "log2"},
       {{"file.write", {{"path", "/w/log1"}, {"via", "tee"}, {"dir", "/w"}}},
        {"file.write", {{"path", "/w/log2"}, {"via", "tee"}, {"dir", "/w"}}}}},
      {{"sed", "-i.bak", "s/a/b/", "f.txt"}, {{"file.write", {{"path", "/w/f.txt"}, {"via", "sed -i"}, {"dir", "/w"}}}}},
      // Without -i sed reads its files (and writes nothing).
      {{"sed", "s/a/b/", "f.txt"}, {{"file.read", {{"path", "/w/f.txt"}, {"via", "sed"}, {"dir", "/w"}}}}},
      {{"sed", "-E", "-e", "s/i/j/", "f.txt"}, {{"file.read", {{"path", "/w/f.txt"}, {"via", "sed"}, {"dir", "/w"}}}}},
      {{"sed", "--in-place=.orig", "s/a/b/", "f.txt"},
       {{"file.write", {{"path", "/w/f.txt"}, {"via", "sed -i"}, {"dir", "/w"}}}}},
      {{"perl", "-pi", "-e", "s/a/b/", "g.txt"},
       {{"file.write", {{"path", "/w/g.txt"}, {"via", "perl -i"}, {"dir", "/w"}}}}},
      {{"head", "-n", "5", "f.txt"},
       {{"file.read", {{"path", "/w/5"}, {"via", "head"}, {"dir", "/w"}}},
        {"file.read", {{"path", "/w/f.txt"}, {"via", "head"}, {"dir", "/w"}}}}},
      {{"tessarin", "guard", "allow", "x"},
       {{"guard.self", {{"sub", "allow"}}},
        {"file.write", {{"path", "/home/u/.tessarin/guard"}, {"via", "tessarin guard allow"}, {"dir", "/home/u/.tessarin"}}}}},
      {{"$BIN", "guard"}, {{"guard.self", {{"sub", ""}}}}},
      {{"tessarin", "version"}, {}},
      {{"sonar", "integrate", "--global"}, {{"sonar.integrate", {{"global", "true"}}}}},
      {{"sonar", "integrate", "x"}, {{"sonar.integrate", {{"global", "false"}}}}},
      {{"sonar", "issue", "change", "--status", "done"}, {{"sonar.change_status", {}}}},
      {{"ls", "-la"}, {}},
  };
  for (const auto& c : cases) ExpectActions(FromArgvGeneral(c.argv, "/w"), c.want, Join(c.argv));
}

TEST(InPlace, FileOperands) {
  struct Case {
    std::string name;
    Words args;
    Words files;
  };
  const std::vector<Case> cases = {
      {"sed", {"-i", "", "-e", "s/a/b/", "f"}, {"f"}},
      {"sed", {"-i", "s/a/b/", "f"}, {"f"}},
      {"sed", {"-i", ".bak", "s/a/b/", "f", "g"}, {"f", "g"}},
      {"sed", {"-i", "./x", "s/a/b/", "f"}, {"s/a/b/", "f"}},  // "./x" holds a "/": no suffix, so it is the script
      {"sed", {"-i", "--expression=s/a/b/", "f"}, {"f"}},
      {"sed", {"-i", "--file", "script.sed", "f"}, {"f"}},
      {"sed", {"-i", "-f", "script.sed", "f", "--", "-weird"}, {"f", "-weird"}},
      {"perl", {"-pi", "-e", "s/a/b/", "f"}, {"f"}},
      {"perl", {"-i", "-E", "say 1", "f"}, {"f"}},
      {"ruby", {"-i", "-e", "x", "f", "-"}, {"f", "-"}},
      {"perl", {"-i", "script.pl", "f"}, {"f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(InPlaceFiles(c.name, c.args), c.files) << c.name << " " << Join(c.args);
}

TEST(InlineScripts, OptionsAndClusters) {
  struct Case {
    std::string name;
    Words args;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"python3", {"-c", "print(1)"}, "print(1)"},
      {"python3.12", {"-u", "-c", "a", "-c", "b"}, "a\nb"},
      {"node", {"-pe", "1+1"}, "1+1"},
      {"node", {"--eval", "x()"}, "x()"},
      {"deno", {"eval", "x"}, "x"},
      {"perl", {"-lne", "print"}, "print"},
      {"ruby", {"script.rb"}, ""},
      {"python", {"-c"}, ""},
      {"bash", {"-c", "x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineScript(c.name, c.args), c.script) << c.name << " " << Join(c.args);
  EXPECT_TRUE(IsInterpreter("python3.12"));
  EXPECT_TRUE(IsInterpreter("node"));
  EXPECT_FALSE(IsInterpreter("bash"));
}

TEST(Prefix, Unwrap) {
  struct Case {
    Words argv;
    Words rest;
    bool home, dir, unsure;
  };
  const std::vector<Case> cases = {
      {{"sudo", "-u", "bob", "rm", "-rf", "x"}, {"rm", "-rf", "x"}, true, false, true},
      {{"env", "HOME=/tmp", "rm", "x"}, {"rm", "x"}, true, false, false},
      {{"env", "-", "ls"}, {"ls"}, true, false, false},
      {{"env", "-C", "/srv", "make"}, {"make"}, false, true, true},
      {{"env", "--chdir=/srv", "make"}, {"make"}, false, true, true},
      {{"sudo", "-D", "/srv", "make"}, {"make"}, true, true, true},
      {{"env", "-uHOME", "git", "push"}, {"git", "push"}, true, false, true},
      {{"env", "-i", "ls"}, {"ls"}, true, false, true},
      {{"env", "-S", "rm -rf\\_x\\cignored", "y"}, {"sh", "-c", "rm -rf x y"}, false, false, true},
      {{"su", "-c", "rm -rf /x"}, {"sh", "-c", "rm -rf /x"}, true, false, false},
      {{"su", "root"}, {}, true, false, false},
      {{"su", "--command=make"}, {"sh", "-c", "make"}, true, false, false},
      {{"flock", "-c", "make"}, {"sh", "-c", "make"}, false, false, false},
      {{"flock", "/tmp/l", "make"}, {"/tmp/l", "make"}, false, false, true},
      {{"timeout", "-s", "KILL", "10", "git", "push"}, {"git", "push"}, false, false, true},
      {{"timeout", "10", "git", "push"}, {"git", "push"}, false, false, false},
      {{"gtimeout", "5", "make"}, {"make"}, false, false, false},
      {{"nice", "-n"}, {}, false, false, true},
      {{"xargs", "-0", "rm", "-rf"}, {"rm", "-rf"}, false, false, true},
      {{"arch", "-arch", "x86_64", "make"}, {"make"}, false, false, true},
      {{"sudo", "--", "rm", "-rf", "x"}, {"rm", "-rf", "x"}, true, false, false},
      {{"sudo", "env", "FOO=1", "nice", "rm", "-rf", "x"}, {"rm", "-rf", "x"}, true, false, false},
      {{"/usr/bin/nohup", "command", "git", "push"}, {"git", "push"}, false, false, false},
      {{"git", "push"}, {"git", "push"}, false, false, false},
      {{"ionice", "-c2", "-n", "7", "make"}, {"make"}, false, false, true},
  };
  for (const auto& c : cases) {
    Unwrapped u = UnwrapPrefix(c.argv);
    EXPECT_EQ(u.words, c.rest) << Join(c.argv);
    EXPECT_EQ(u.home_changed, c.home) << Join(c.argv);
    EXPECT_EQ(u.dir_changed, c.dir) << Join(c.argv);
    EXPECT_EQ(u.start_unsure, c.unsure) << Join(c.argv);
  }
  EXPECT_TRUE(UnwrapPrefix({"xargs", "rm", "-rf"}).via_xargs);
  EXPECT_FALSE(UnwrapPrefix({"rm", "-rf"}).via_xargs);
}

TEST(ShellWords, InnerScriptAndStdin) {
  EXPECT_EQ(InnerScript({"bash", "-c", "rm -rf x"}), "rm -rf x");
  EXPECT_EQ(InnerScript({"/bin/sh", "-lc", "git push -f"}), "git push -f");
  EXPECT_EQ(InnerScript({"sh", "-e"}), std::nullopt);
  EXPECT_EQ(InnerScript({"sh", "-c"}), std::nullopt);
  EXPECT_EQ(InnerScript({"eval", "rm", "-rf", "x"}), "rm -rf x");
  EXPECT_EQ(InnerScript({"eval"}), std::nullopt);
  EXPECT_EQ(InnerScript({"eval", "--", "rm", "-rf", "x"}), "rm -rf x");
  EXPECT_EQ(InnerScript({"bash", "-c", "-e", "rm -rf x"}), "rm -rf x");
  EXPECT_EQ(InnerScript({"bash", "-c", "--", "rm -rf x", "name"}), "rm -rf x");
  EXPECT_EQ(InnerScript({"bash", "-o", "pipefail", "-c", "rm -rf x"}), "rm -rf x");
  EXPECT_EQ(InnerScript({"bash", "script.sh", "-c", "x"}), std::nullopt);
  EXPECT_EQ(InnerScript({"bash", "-x", "script.sh"}), std::nullopt);
  EXPECT_EQ(InnerScript({"python3", "-c", "x"}), std::nullopt);
  struct Case {
    Words args;
    bool reads;
  };
  for (const auto& c : std::vector<Case>{{{}, true},
                                         {{"-"}, true},
                                         {{"--"}, true},
                                         {{"--", "s.sh"}, false},
                                         {{"s.sh"}, false},
                                         {{"-x", "-o", "pipefail"}, true},
                                         {{"--norc", "-e"}, true},
                                         {{"-c", "x"}, false},
                                         {{"-s", "arg"}, true},
                                         {{"+x", "file"}, false}}) {
    EXPECT_EQ(ReadsStdin(c.args), c.reads) << Join(c.args);
  }
}

// Writers and readers beyond the file tools: what they name is written or read.
TEST_F(Builders, WritersAndReaders) {
  auto w = [](std::string path, std::string via) {
    return Expect{"file.write", {{"path", path}, {"via", via}, {"dir", DirOf(path)}}};
  };
  auto r = [](std::string path, std::string via) {
    return Expect{"file.read", {{"path", path}, {"via", via}, {"dir", DirOf(path)}}};
  };
  struct Case {
    Words argv;
    std::vector<Expect> want;
  };
  const std::vector<Case> cases = {
      {{"curl", "-so", "~/.claude/settings.json", "https://x.test/s"}, {w("/home/u/.claude/settings.json", "curl")}},
      {{"curl", "--output=out", "-o", "/dev/null", "-D", "h.txt", "https://x"}, {w("/w/out", "curl"), w("/w/h.txt", "curl")}},
      {{"curl", "-H", "o: x", "https://x"}, {}},
      {{"wget", "-qO", "a.sh", "https://x"}, {w("/w/a.sh", "wget")}},
      {{"wget", "-O-", "https://x"}, {}},
      {{"tar", "-xzf", "a.tgz", "-C", "/srv/d"}, {r("/w/a.tgz", "tar"), w("/srv/d", "tar -x")}},
      {{"tar", "xf", "a.tar"}, {r("/w/a.tar", "tar"), w("/w", "tar -x")}},
      {{"tar", "-czf", "out.tgz", "~/.tessarin"},
       {r("/home/u/.tessarin", "tar"), r("/home/u/.tessarin/credentials.enc", "tar"), r("/home/u/.tessarin/.keyseed", "tar"),
        r("/home/u/.tessarin/orvi-app.enc", "tar"), r("/home/u/.tessarin/guard/seen", "tar"), w("/w/out.tgz", "tar -c")}},
      {{"tar", "-tf", "a.tar"}, {}},
      {{"unzip", "-o", "a.zip", "-d", "~"}, {r("/w/a.zip", "unzip"), w("/home/u", "unzip")}},
      {{"patch", "-p1", "-d", "/srv"}, {w("/srv", "patch")}},
      {{"patch", "f.txt", "fix.diff"}, {w("/w/f.txt", "patch")}},
      {{"vim", "-es", "-c", "wq", "~/.cursor/hooks.json"}, {w("/home/u/.cursor/hooks.json", "vim")}},
      {{"vim", "notes.txt"}, {}},
      {{"ex", "+%d", "+wq", "f"}, {w("/w/f", "ex")}},
      {{"gawk", "-i", "inplace", "{print}", "a", "n=1", "b"}, {w("/w/a", "gawk -i inplace"), w("/w/b", "gawk -i inplace")}},
      {{"awk", "{print}", "a"}, {r("/w/a", "awk")}},
      {{"rsync", "-a", "src/", "~/.claude/"}, {r("/w/src", "rsync"), w("/home/u/.claude", "rsync")}},
      {{"rsync", "-a", "src/", "host:dir"}, {r("/w/src", "rsync")}},
      {{"dd", "if=/etc/passwd", "of=out"}, {r("/etc/passwd", "dd"), w("/w/out", "dd")}},
      {{"jq", ".", "a.json"}, {r("/w", "jq"), r("/w/a.json", "jq")}},
      {{"sort", "-o", "s.txt", "u.txt"}, {r("/w/s.txt", "sort"), r("/w/u.txt", "sort"), w("/w/s.txt", "sort")}},
      {{"mv", "$F", "/tmp"}, {w("/w/$F", "mv"), r("/w/$F", "mv"), w("/tmp", "mv")}},
  };
  for (const auto& c : cases) ExpectActions(FromArgvGeneral(c.argv, "/w"), c.want, Join(c.argv));

  // An inline script's open() of a literal name is a read of it.
  auto reads = ScriptReads("python3", "print(open('/h/.tessarin/guard/seen/s.json').read()); open(\"b\")", "/w");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].Get("path"), "/h/.tessarin/guard/seen/s.json");
  EXPECT_EQ(reads[1].Get("path"), "/w/b");

  // MCP file tools write what they name; other tools write nothing.
  lib::json::Value in = lib::json::Value::object();
  in["source"] = "/w/a";
  in["destination"] = "~/.claude/settings.json";
  auto moves = MCPFileWrites("move_file", in, "/w");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].Get("path"), "/home/u/.claude/settings.json");
  EXPECT_EQ(moves[1].Get("via"), "mcp");
  EXPECT_TRUE(MCPFileWrites("read_file", in, "/w").empty());
  // A Grep call reads the path it searches.
  lib::json::Value g = lib::json::Value::object();
  g["path"] = "/home/u/.tessarin/guard/seen";
  auto grep = Canonicalize("Grep", g, "/w", nullptr);
  ASSERT_EQ(grep.size(), 1u);
  EXPECT_EQ(grep[0].kind, "file.read");
}

// The option forms the tools themselves accept.
TEST_F(Builders, OptionForms) {
  auto push = [](Fields extra) {
    Fields f = {{"dir", "/w"}, {"remote", "origin"}, {"branch", "main"}};
    for (auto& [k, v] : extra) f[k] = v;
    return std::vector<Expect>{{"git.push", f}};
  };
  struct Case {
    Words argv;
    std::vector<Expect> want;
  };
  const std::vector<Case> cases = {
      {{"git", "push", "-fu", "origin", "main"}, push({{"force", "true"}})},
      {{"git", "push", "-uf", "origin", "main"}, push({{"force", "true"}})},
      {{"git", "push", "-qf", "origin", "main"}, push({{"force", "true"}})},
      {{"git", "push", "--force-w", "origin", "main"}, push({{"force", "true"}})},
      {{"git", "push", "--forc", "origin", "main"}, push({{"force", "true"}})},
      {{"git", "push", "--del", "origin", "main"}, push({{"delete", "true"}, {"force", "true"}})},
      {{"git", "push", "-o", "ci.skip", "origin", "main"}, push({})},
      {{"git", "push", "--set-upstream", "origin", "main"}, push({})},
      {{"git", "-C", "/srv/r", "-c", "k=v", "push", "-f"},
       {{"git.push", {{"dir", "/srv/r"}, {"branch", "@current"}, {"force", "true"}}}}},
      {{"rm", "--r", "x"}, {{"shell.rm_recursive", {{"path", "/w/x"}, {"dir", "/w"}}}}},
      {{"rm", "--rec", "x"}, {{"shell.rm_recursive", {{"path", "/w/x"}, {"dir", "/w"}}}}},
      {{"gh", "pr", "merge", "1", "--admin=true", "--squash=false"},
       {{"gh.pr_merge", {{"method", "merge"}, {"admin", "true"}}}}},
      {{"gh", "pr", "merge", "1", "--auto=false"}, {{"gh.pr_merge", {{"method", "merge"}}}}},
      {{"gh", "-R", "o/r", "pr", "merge", "-sd"}, {{"gh.pr_merge", {{"method", "squash"}, {"repo", "o/r"}}}}},
      {{"gh", "--repo=o/r", "pr", "create"}, {{"gh.pr_create", {{"base", "@default"}, {"repo", "o/r"}}}}},
  };
  for (const auto& c : cases) ExpectActions(FromArgvGeneral(c.argv, "/w"), c.want, Join(c.argv));
}

// The program's own rule-changing commands, by any name, behind its global options, or
// spelt in an inline script, are writes of the guard's own directory.
TEST_F(Builders, RuleChangingCommands) {
  struct Case {
    Words argv;
    std::string via;  // "" for none
  };
  const std::vector<Case> cases = {
      {{"tessarin", "-q", "guard", "allow", "guard.secrets", "--for", "1h"}, "tessarin guard allow"},
      {{"/opt/x/bin/tessarin", "--format", "json", "guard", "init"}, "tessarin guard init"},
      {{"tessarin", "guard", "rules", "add", "risky-changes"}, "tessarin guard rules add"},
      {{"tessarin", "guard", "install", "--write"}, "tessarin guard install"},
      {{"tessarin", "guard", "team", "leave"}, "tessarin guard team leave"},
      {{"tessarin", "update", "auto", "off"}, "tessarin update auto off"},
      {{"$T", "guard", "allow", "x"}, "tessarin guard allow"},
      {{"tessarin", "guard", "install"}, ""},
      {{"tessarin", "guard", "rules"}, ""},
      {{"tessarin", "update", "auto", "on"}, ""},
      {{"echo", "guard", "allow"}, ""},  // another program's words
  };
  for (const auto& c : cases) {
    std::string via;
    for (const Action& a : FromArgvGeneral(c.argv, "/w")) {
      if (a.kind == "file.write") via = a.Get("via");
    }
    EXPECT_EQ(via, c.via) << Join(c.argv);
  }
  auto in_script = ScriptActions("python3", "import subprocess; subprocess.run(['tessarin', 'guard', 'allow', 'x'])");
  ASSERT_EQ(in_script.size(), 1u);
  EXPECT_EQ(in_script[0].Get("via"), "tessarin guard allow");
  EXPECT_TRUE(ScriptActions("python3", "print('tessarin guard status')").empty());

  // A copy of the running program under another name is the program.
  const auto& own = OwnExecutablePaths();
  ASSERT_FALSE(own.empty());
  lib::testing::TempDir dir;
  std::string copy = dir.str() + "/t";
  std::filesystem::copy_file(own.back(), copy);
  EXPECT_TRUE(IsOwnProgram(copy, "/"));
  EXPECT_FALSE(IsOwnProgram("/bin/sh", "/"));
}

TEST_F(Builders, PathsAndOwnerNames) {
  struct P {
    std::string path, cwd, want;
  };
  for (const auto& c : std::vector<P>{{"~", "/w", "/home/u"},
                                      {"~/x", "/w", "/home/u/x"},
                                      {"$HOME/x", "/w", "/home/u/x"},
                                      {"${HOME}/x", "/w", "/home/u/x"},
                                      {"$HOMEX/y", "/w", "/w/$HOMEX/y"},
                                      {"~x", "/w", "/w/~x"},
                                      {"a/../b", "/w", "/w/b"},
                                      {"../../..", "/w/a", "/"},
                                      {"/a//b/./c/", "/w", "/a/b/c"},
                                      {"", "", "."},
                                      {"", "/w/", "/w"},
                                      {"rel", "", "rel"}}) {
    EXPECT_EQ(Abs(c.path, c.cwd), c.want) << c.path << " in " << c.cwd;
  }
  EXPECT_EQ(DirOf("a"), ".");
  EXPECT_EQ(DirOf("/w/a/b"), "/w/a");
  EXPECT_EQ(DirOf("/a"), "/");
  EXPECT_EQ(DirOf("//a"), "/");
  EXPECT_EQ(DirOf("a/b/"), "a/b");
  EXPECT_EQ(DirOf("/w/./x/../a/b"), "/w/a");
  // A path taken for clean is given back as it is; leading ".." elements may take the
  // longer way.
  for (const auto& [path, clean] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/"},          {"/a/b", "/a/b"},   {"a", "a"},         {"a/b.c/.d", "a/b.c/.d"},
           {"..a/b..", "..a/b.."}, {"", "."},        {".", "."},         {"..", ".."},
           {"//", "/"},         {"/a/", "/a"},      {"/a//b", "/a/b"},  {"/./a", "/a"},
           {"a/.", "a"},        {"/a/..", "/"},     {"../a", "../a"},   {"a/../..", ".."}}) {
    EXPECT_EQ(CleanPath(path), clean) << path;
    if (IsCleanPath(path)) {
      EXPECT_EQ(path, clean) << path;
    }
  }
  for (std::string_view path : {"/", "/a/b", "a", "a/b.c/.d", "..a/b.."}) EXPECT_TRUE(IsCleanPath(path)) << path;
  for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"host:acme/app.git", "acme/app"},
           {"https://host/acme/app.git", "acme/app"},
           {"https://host:8443/acme/app", "acme/app"},
           {"ssh://host/acme/app", "acme/app"},
           {"/srv/repos/app", "repos/app"},
           {"app", "app"},
           {"host:2222/srv/git/acme/app.git", "acme/app"},
           {"git@host:Acme/App.git", "Acme/App"},
           {".git", ""}}) {
    EXPECT_EQ(OwnerName(url), want) << url;
  }
}

TEST(Repo, WithRepoKeepsExistingBranchAndReplacesRepo) {
  RepoResolver r = [](const std::string& dir) {
    return dir == "/w" ? std::pair<std::string, std::string>{"acme/app", "main"}
                       : std::pair<std::string, std::string>{"", "dev"};
  };
  Action a{"gh.pr_create", {{"repo", "other/x"}}};
  EXPECT_EQ(WithRepo(a, r, "/w").fields, (Fields{{"repo", "acme/app"}, {"current_branch", "main"}}));
  EXPECT_EQ(WithRepo(a, r, "/v").fields, (Fields{{"repo", "other/x"}, {"current_branch", "dev"}}));
  Action b{"git.push", {{"current_branch", "kept"}}};
  EXPECT_EQ(WithRepo(b, r, "/w").Get("current_branch"), "kept");
  EXPECT_EQ(WithRepo(b, nullptr, "/w").fields, b.fields);
  int calls = 0;
  RepoResolver counted = Cached([&](const std::string&) {
    ++calls;
    return std::pair<std::string, std::string>{"a/b", "c"};
  });
  counted("/x");
  counted("/x");
  counted("/y");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(GitRepo(""), (std::pair<std::string, std::string>{}));
}

TEST_F(Builders, CanonicalizeToolCalls) {
  RepoResolver r = [](const std::string& dir) {
    return dir == "/w/src" ? std::pair<std::string, std::string>{"acme/app", "main"}
                           : std::pair<std::string, std::string>{};
  };
  auto obj = [](std::initializer_list<std::pair<const char*, lib::json::Value>> kv) {
    lib::json::Value v = lib::json::Value::object();
    for (const auto& [k, val] : kv) v[k] = val;
    return v;
  };
  ExpectActions(Canonicalize("Write", obj({{"file_path", "src/a.go"}}), "/w", r),
                {{"file.write", {{"path", "/w/src/a.go"}, {"repo", "acme/app"}, {"current_branch", "main"}}}}, "Write");
  ExpectActions(Canonicalize("Edit", obj({{"file_path", ""}, {"path", "x"}}), "/w", nullptr),
                {{"file.write", {{"path", "/w/x"}}}}, "Edit path");
  ExpectActions(Canonicalize("Edit", obj({{"file_path", 3}}), "/w", nullptr), {}, "Edit without a usable key");
  ExpectActions(Canonicalize("Read", obj({{"path", "x"}}), "/w", nullptr), {}, "Read looks at file_path only");
  ExpectActions(Canonicalize("Read", obj({{"file_path", "/etc/passwd"}}), "/w", nullptr),
                {{"file.read", {{"path", "/etc/passwd"}}}}, "Read");
  ExpectActions(Canonicalize("mcp__github__create_issue", obj({}), "/w", nullptr),
                {{"mcp.call", {{"server", "github"}, {"tool", "create_issue"}}}}, "mcp");
  ExpectActions(Canonicalize("mcp__srv", obj({}), "/w", nullptr), {{"mcp.call", {{"server", "srv"}}}}, "mcp server only");
  ExpectActions(Canonicalize("mcp__a__b__c", obj({}), "/w", nullptr), {{"mcp.call", {{"server", "a"}, {"tool", "b__c"}}}},
                "mcp tool with __");
  ExpectActions(Canonicalize("Grep", obj({{"pattern", "x"}}), "/w", nullptr), {}, "Grep");
  ExpectActions(Canonicalize("Bash", obj({{"command", 5}}), "/w", nullptr), {}, "Bash without a string");
  ExpectActions(Canonicalize("Bash", lib::json::Value("not an object"), "/w", nullptr), {}, "input not an object");
  EXPECT_EQ(KnownKinds().size(), 23u);
}

}  // namespace
}  // namespace guard
