/*
 * Tests how the command tree is built, whole or for one command, and how the program's entry turns
 * failures into exit codes. Trees from NewRoot and NewRootFor belong to the test that made them,
 * and the tests compare them through names and rendered help. Execute and Main instead share one
 * root, the options, the UI and the emitter across the whole process, so the tests that call them
 * reset the options and the UI at the end. Their output goes to temporary files while a Captured
 * object is active.
 */
#include "app/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/events.h"
#include "commands/platform/platform_resources.h"
#include "cli/help.h"
#include "cli/help_json.h"
#include "cli/help_overrides.h"
#include "cli/options.h"
#include "cli/traits.h"
#include "lib/json.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "ui/global.h"
#include "cli/prerun.h"

namespace app {
using namespace cli;
namespace {

// Every runnable command in one subtree: the group itself has no handler.
std::unique_ptr<lib::cmd::Command> Group(const std::string& name) {
  auto g = std::make_unique<lib::cmd::Command>(name, "A group");
  for (const char* sub : {"list", "show"}) {
    auto c = std::make_unique<lib::cmd::Command>(sub, "A command");
    c->run = [](lib::cmd::Command&, const lib::cmd::Args&) { return lib::Error(); };
    g->Add(std::move(c));
  }
  return g;
}

// Uses made-up groups in place of the real platform commands, so it checks what addPlatformGroups
// itself does: it marks the runnable commands and leaves the group, which has no handler,
// unmarked.
TEST(Root, PlatformGroupsAddedAfterTheFrameSupportJSON) {
  auto root = NewRoot();
  std::vector<std::unique_ptr<lib::cmd::Command>> groups;
  groups.push_back(Group("org"));
  groups.push_back(Group("project"));
  platformcmd::addPlatformGroups(*root, std::move(groups));

  for (const char* group : {"org", "project"}) {
    lib::cmd::Command* g = root->FindChild(group);
    ASSERT_NE(g, nullptr) << group;
    EXPECT_EQ(g->annotations.count("supports_json"), 0u) << group << " has no handler";
    for (lib::cmd::Command* c : g->Commands()) {
      if (!c->Runnable()) continue;
      EXPECT_EQ(c->annotations["supports_json"], "true") << c->CommandPath();
    }
  }
  // The frame's own commands keep what registration gave them.
  lib::cmd::Command* start = root->FindChild("mock")->FindChild("start");
  ASSERT_NE(start, nullptr);
  // annotate() gives "mock start" the stream events mark and no supports_json, while "version" is
  // in its JSON list. Adding the platform groups must not spread the mark to the first.
  EXPECT_EQ(start->annotations.count("supports_json"), 0u);
  EXPECT_EQ(root->FindChild("version")->annotations["supports_json"], "true");
}

// Standard output and error of the process, captured into files for one call.
class Captured {
 public:
  Captured() {
    // Flushes text that is still buffered from before, which would otherwise land in the capture
    // files once descriptors 1 and 2 point there.
    std::fflush(nullptr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ::dup2(::fileno(out_), 1);
    ::dup2(::fileno(err_), 2);
  }
  ~Captured() { Restore(); }
  void Restore() {
    // A saved descriptor of -1 means the streams are already back, so the destructor does nothing
    // after an explicit Restore.
    if (saved_out_ < 0) return;
    // Must come before the descriptors move back, or buffered output of the captured call would go
    // to the real streams and be missing from the files.
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  // Call it after Restore, which has flushed the buffered output. It rewinds first because the
  // file position stands at the end of what was written.
  static std::string Read(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
  }
  // Restore leaves both files open, so a test can still read them afterwards.
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;

 private:
  int saved_out_ = -1, saved_err_ = -1;
};

// What the program does to a root before it parses a command line.
void Prepare(lib::cmd::Command& root) {
  // Repeats prepareRoot and the two layouts that Execute sets. A change to those steps there
  // belongs here too, or the compared pages are no longer the ones the program shows.
  root.InitDefaultHelpCmd();
  applyHelp(root);
  root.help_layout = helpPageLayout;
  root.usage_layout = usageLayout;
}

lib::cmd::Command* AtPath(lib::cmd::Command& root, const std::string& path) {
  lib::cmd::Command* c = &root;
  // A command path starts with the root's name, which is cut off before the walk: "tessarin org
  // list" leaves the words "org" and "list". The root's own path leaves no words and returns the
  // root.
  std::string rest = path.substr(root.Name().size());
  for (std::string_view w : lib::Fields(rest)) {
    c = c->FindChild(w);
    if (!c) return nullptr;
  }
  return c;
}

// Everything a user or a program can see of one command.
std::string Face(lib::cmd::Command& c) {
  lib::StringWriter entry;
  EXPECT_FALSE(printCommandInfo(entry, c));
  // Joins the help page, the usage text, the command's JSON entry, its group and its annotations
  // into one string, so a single comparison covers them and a mismatch prints both versions.
  std::string face = helpPageLayout(c) + "\n" + c.UsageString() + "\n" + entry.str() + "\ngroup=" + c.group_id;
  for (const auto& [k, v] : c.annotations) face += "\n" + k + "=" + v;
  return face;
}

void CompareSubtree(lib::cmd::Command& part, lib::cmd::Command& full_root) {
  lib::cmd::Command* twin = AtPath(full_root, part.CommandPath());
  ASSERT_NE(twin, nullptr) << part.CommandPath();
  EXPECT_EQ(Face(part), Face(*twin)) << part.CommandPath();
  // The loop below visits only the children of the partial tree, so a child that exists only in
  // the whole tree would go unnoticed without this count.
  ASSERT_EQ(part.Commands().size(), twin->Commands().size()) << part.CommandPath();
  for (lib::cmd::Command* sub : part.Commands()) CompareSubtree(*sub, full_root);
}

std::vector<std::string> TopNames(lib::cmd::Command& root) {
  std::vector<std::string> names;
  for (lib::cmd::Command* c : root.Commands()) names.push_back(c->Name());
  return names;
}

// For "--format json mock describe baseline" the word "json" is the flag's value, so "mock" is the
// first command word and gets built alone.
TEST(Root, ACommandBuiltAloneLooksAsInTheWholeTree) {
  struct Case {
    lib::cmd::Args args;
    std::string alone;
  };
  const Case cases[] = {
      {{"version"}, "version"},
      {{"--json", "version", "-q"}, "version"},
      {{"mock", "list-scenarios", "--json"}, "mock"},
      {{"--format", "json", "mock", "describe", "baseline"}, "mock"},
      {{"guard", "hook", "--agent", "claude"}, "guard"},
      {{"guard"}, "guard"},
      {{"config", "show", "--json"}, "config"},
  };
  auto full = NewRoot();
  Prepare(*full);
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(tc.args, " ")));
    auto part = NewRootFor(tc.args);
    Prepare(*part);
    // Preparing the root adds "help" next to the one command. The names are sorted to match the
    // order in which the tree lists them, so "config" comes before "help" but "version" after it.
    std::vector<std::string> expected{"help", tc.alone};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TopNames(*part), expected);
    lib::cmd::Command* alone = part->FindChild(tc.alone);
    ASSERT_NE(alone, nullptr);
    CompareSubtree(*alone, *full);
    // The root's own flags and groups are those of the whole tree.
    EXPECT_EQ(part->PersistentFlags().Usages(), full->PersistentFlags().Usages());
    ASSERT_EQ(part->groups.size(), full->groups.size());
  }
}

// In {"--format", "version"} the second word is the flag's value, which leaves no command word.
// "-qh" counts as a help request because the short-flag group holds h, and "mokc" needs all names
// for a suggestion. The {"help", "--json"} case expects that no kept command map loads, since
// aloneFor would then pick "version".
TEST(Root, CommandLinesThatNeedTheWholeTreeGetIt) {
  // Help pages and documents, completion, suggestions and the full-screen UI walk the
  // tree; a flag that takes a value is not mistaken for the command's name.
  const lib::cmd::Args cases[] = {
      {},
      {"help", "--json"},
      {"help", "mock"},
      {"mock", "--help"},
      {"--help=true", "version"},
      {"mock", "-h"},
      {"guard", "-qh"},
      {"__complete", "mock", ""},
      {"mokc", "list-scenarios"},
      {"--format", "version"},
      {"install", "runtime"},
      {"--", "version"},
  };
  const std::vector<std::string> all = TopNames(*NewRoot());
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    EXPECT_EQ(TopNames(*NewRootFor(args)), all);
  }
}

// Execute builds the process's root only when there is none yet, so this line gives a tree with
// "version" alone if no earlier test in the process has run Execute. It also registers
// completeTree, through which the lookup of "login" can get the rest of the tree.
TEST(Root, ATreeBuiltForOneCommandGrowsWhenAnotherIsNeeded) {
  {
    Captured cap;
    ASSERT_EQ(Execute({"version", "-q"}), 0);
    cap.Restore();
  }
  ASSERT_NE(RootCommand(), nullptr);
  // A command line of another command is still classified (error hints ask this).
  auto [traits, found] = traitsForLine("tessarin login --ci-token");
  EXPECT_TRUE(found);
  EXPECT_TRUE(traits.Network);
  EXPECT_FALSE(traits.Interactive);  // --ci-token signs in without a person
  EXPECT_NE(RootCommand()->FindChild("login"), nullptr);
  auto full = NewRoot();
  Prepare(*full);
  // The grown tree must list the same names as one built whole, so a command added twice or left
  // out by completeTree shows up here.
  EXPECT_EQ(TopNames(*RootCommand()), TopNames(*full));
  lib::cmd::Command* org_list = AtPath(*RootCommand(), "tessarin org list");
  ASSERT_NE(org_list, nullptr);
  EXPECT_EQ(org_list->annotations["supports_json"], "true");
  // Execute leaves its options and UI behind for the whole process, and the next test would start
  // with them.
  Opts() = {};
  ui::SetCurrent(nullptr);
}

// The handler throws std::bad_alloc, which passes through Execute to Main. Main catches it there
// and hands "out of memory" to InternalFailure, which renders it through the normal failure path
// and returns exit code 1.
TEST(Main, AnExceptionBecomesACodedInternalError) {
  std::string out;
  int code = 0;
  {
    Captured cap;
    ASSERT_EQ(Execute({"version", "-q"}), 0);  // builds the process's root
    auto boom = std::make_unique<lib::cmd::Command>("boom", "Throws");
    boom->run = [](lib::cmd::Command&, const lib::cmd::Args&) -> lib::Error { throw std::bad_alloc(); };
    // Added to the process's root because Main calls Execute, which reuses that root instead of
    // building a new one. If it still holds "version" alone, completeTree adds the other commands
    // and keeps "boom".
    RootCommand()->Add(std::move(boom));
    // Main takes a char**, so the words are writable arrays and not string literals. The count of
    // 3 passed below leaves out the closing null.
    char prog[] = "tessarin", word[] = "boom", json[] = "--json";
    char* argv[] = {prog, word, json, nullptr};
    code = Main(3, argv);
    cap.Restore();
    out = Captured::Read(cap.out_);
  }
  Opts() = {};
  ui::SetCurrent(nullptr);
  // FailurePath can set an emitter for the process, so it is cleared along with the options and
  // the UI.
  SetEmitter(nullptr);

  EXPECT_EQ(code, 1);
  auto env = lib::json::Parse(out);
  ASSERT_TRUE(env) << out;
  EXPECT_EQ((*env)["error_code"], "KQ-CLI-INTERNAL");
  EXPECT_EQ((*env)["exit_code"], 1);
  EXPECT_EQ((*env)["detail"], "out of memory");
}

// "hook" counts only after at least one other command word, with flags skipped: in "--json vaela
// hook" one word precedes it, in "velmora telemetry facts hook" three, and a bare "hook" has none.
// A match lets Main skip the key set-up that could end the program early.
TEST(StartupKeyCheck, HookCommandsAreExempt) {
  struct Case {
    std::vector<std::string> args;
    bool hook;
  } cases[] = {
      {{"guard", "hook"}, true},
      {{"--json", "vaela", "hook", "--agent", "claude"}, true},
      {{"velmora", "telemetry", "facts", "hook"}, true},
      {{"hook"}, false},
      {{"install", "core"}, false},
      {{"version"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHookCommandLine(c.args), c.hook) << ::testing::PrintToString(c.args);
}


}  // namespace
}  // namespace app
