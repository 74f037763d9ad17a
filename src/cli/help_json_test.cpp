/*
 * Checks the machine-readable help against the documents its readers rely on: key names and order,
 * which commands and flags are listed, how example text is split, and what reaches the writer.
 * Most tests build a fresh HelpTree, run it through buildCommandMap, buildCommandIndex or
 * describeCommand, and inspect the structs or the JSON that ToJSON makes of them. The map's
 * directly written text is held against that JSON. The last tests go through the printers and
 * helpFunc, where state outside the tree matters: the installed printer, the help-command flag and
 * the options.
 */
#include "app/root.h"
#include "cli/help_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "cli/help.h"
#include "cli/help_overrides.h"
#include "cli/help_testutil.h"
#include "cli/options.h"

namespace cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the keys in the order the object yields them, so an ElementsAre on the result fails when
// a key moves, not just when one is missing.
std::vector<std::string> Keys(const lib::json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Keeps the order of the records, which lets callers check the walk order along with the
// selection.
std::vector<std::string> Paths(const std::vector<commandInfo>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(c.path);
  return out;
}

TEST(ExamplesOf, SplitsExampleText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // description, command
  };
  // A block is split into one example per line only when its lines are plain invocations. The two
  // "mock start" lines become two examples sharing "Start the stream", while the "Save and
  // inspect" block has a redirection and a pipe, so its lines stay together as one command joined
  // by a newline.
  const Case cases[] = {
      {"empty", "", {}},
      {"override of api-key list",
       std::string(helpOverrides().at("api-key list").Example),
       {{"List keys", "tessarin api-key list"}, {"As JSON", "tessarin api-key list --json"}}},
      {"a pipeline block is one example",
       "  # Save and inspect\n  tessarin org list --json > orgs.json\n  tessarin org show x | jq .",
       {{"Save and inspect", "tessarin org list --json > orgs.json\ntessarin org show x | jq ."}}},
      {"a single piped command stays on its own",
       std::string(helpOverrides().at("org list").Example),
       {{"List organizations", "tessarin org list"}, {"Pipe the JSON to another tool", "tessarin org list --json | jq '.'"}}},
      {"trailing comment without a running description",
       "tessarin local --https   # with TLS",
       {{"with TLS", "tessarin local --https"}}},
      {"trailing comment dropped under a running description",
       "# Serve\ntessarin local --https # with TLS",
       {{"Serve", "tessarin local --https"}}},
      {"consecutive comments join; later commands reuse the description",
       "# Start the\n# stream\ntessarin mock start\ntessarin mock start --seed 1",
       {{"Start the stream", "tessarin mock start"}, {"Start the stream", "tessarin mock start --seed 1"}}},
      {"a blank line clears the description",
       "# First\ntessarin a\n\ntessarin b",
       {{"First", "tessarin a"}, {"", "tessarin b"}}},
      {"a comment after commands starts a new block",
       "# One\ntessarin a | x\n# Two\ntessarin b | y",
       {{"One", "tessarin a | x"}, {"Two", "tessarin b | y"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // exampleInfo declares no equality, so the results are turned into pairs that compare directly
    // with the wanted list.
    for (const auto& e : examplesOf(c.text)) got.emplace_back(e.description, e.command);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The program name must open the line and be a whole word, so leading spaces and "tessarinx" both
// fail. A variable such as $HOME is accepted because it runs nothing, unlike backticks and $( ),
// which put another command inside the line.
TEST(StandaloneTessarin, OnlyPlainInvocations) {
  const std::pair<const char*, bool> cases[] = {
      {"tessarin", true},
      {"tessarin mock start --seed 7", true},
      {"tessarinx", false},
      {"  tessarin version", false},
      {"jq .", false},
      {"tessarin org list | jq .", false},
      {"tessarin a; tessarin b", false},
      {"tessarin a && tessarin b", false},
      {"tessarin a > out", false},
      {"tessarin a < in", false},
      {"tessarin `x`", false},
      {"tessarin show $(cat id)", false},
      {"tessarin show $HOME", true},
  };
  for (auto [line, want] : cases) EXPECT_EQ(standaloneTessarin(line), want) << line;
}

TEST(CommandMap, DocumentShape) {
  testing::HelpTree t;
  lib::json::Value v = ToJSON(buildCommandMap(*t.root));
  EXPECT_THAT(Keys(v), ElementsAre("name", "version", "commands", "global_flags", "exit_codes", "env"));
  EXPECT_EQ(v["name"], "tessarin");
  EXPECT_EQ(v["version"], "0.45.1");
  // The codes are keys of an object, not a list, and they must come out in the order of the pairs
  // in exitCodeMap().
  EXPECT_THAT(Keys(v["exit_codes"]), ElementsAre("0", "1", "2", "3", "4", "5"));
  EXPECT_EQ(v["exit_codes"]["2"], "usage error: bad flags or arguments, unknown command");

  // Stops the test on a wrong length, before an entry is read by position below.
  ASSERT_EQ(v["env"].size(), 15u);
  std::vector<std::string> names;
  for (const auto& e : v["env"]) names.push_back(e["name"]);
  // The order counts too: a variable inserted into envVars() needs the same place in this list,
  // and the count above must grow with it.
  EXPECT_THAT(names, ElementsAre("TESSARIN_AGENT", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CURSOR_AGENT",
                                 "CODEX_SANDBOX", "GEMINI_CLI", "COPILOT_AGENT", "TESSARIN_NO_TUI", "TESSARIN_MOUSE",
                                 "TESSARIN_NO_UPDATE_CHECK", "TESSARIN_THEME", "TESSARIN_API_URL", "TESSARIN_CI_TOKEN",
                                 "NO_COLOR", "CI"));
  EXPECT_EQ(v["env"][1]["description"], "agent mode: set to 1 by Claude Code in the shells it spawns");

  // The global flags: visible persistent flags of the root, by name; profiling flags
  // are hidden.
  std::vector<std::string> flags;
  for (const auto& f : v["global_flags"]) flags.push_back(f["name"]);
  EXPECT_THAT(flags, ElementsAre("format", "json", "no-color", "quiet", "theme", "verbose"));
  EXPECT_THAT(Keys(v["global_flags"][0]), ElementsAre("name", "shorthand", "type", "default", "usage", "required"));
  // Positions follow the name order checked above: 0 is "format" and 3 is "quiet". A new global
  // flag that sorts before "quiet", say "page", would move it to 4 and these lines would have to
  // follow.
  EXPECT_EQ(v["global_flags"][0]["default"], "text");
  EXPECT_EQ(v["global_flags"][3]["shorthand"], "q");
  EXPECT_EQ(v["global_flags"][3]["type"], "bool");
}

// The comparison is byte for byte, so a field added to ToJSON must also be added to
// commandMapText, in the same place, and the other way round.
TEST(CommandMap, TextIsWhatTheIndentedWriterMakesOfTheDocument) {
  // The map's text is written straight from the tree; the document model is the
  // reference. The whole real tree, the help tests' tree, and a tree with what the writer
  // and the walk treat specially: escapes, HTML characters (not escaped), text that is not
  // UTF-8, empty lists, a shared command and one registered twice, a flag defined on a
  // command both as local and persistent, required, hidden and deprecated flags, a group
  // title, and a root with nothing below it.
  auto real = app::NewRoot();
  real->InitDefaultHelpCmd();
  applyHelp(*real);
  testing::HelpTree help_tree;

  testing::HelpTree edge;
  // The short text holds a tab, a newline, a control byte, U+2028, a two-byte letter and a lone
  // 0xff that is not valid UTF-8. The spaces after the hex escapes matter: in C++ such an escape
  // takes in every hex digit that follows, so "\xa9" directly before "bad" would read on into that
  // word.
  lib::cmd::Command& odd = testing::AddCmd(*edge.root, "a<b>&c [x]", "tab\there\nline \x01 \xe2\x80\xa8 caf\xc3\xa9 bad\xff");
  // The empty alias makes a list with an empty string in it, which must not be mistaken for an
  // empty list.
  odd.aliases = {"x", ""};
  odd.long_help = "Long \"quoted\" text\\";
  // Covers both ways of splitting: the piped block stays one example whose command contains a
  // newline, and after the blank line the last command takes "inline" as its description. The
  // newline and the backslash both need escaping in the output.
  odd.example = "  # Pipe it\n  tessarin a | jq .\n  tessarin b\n\n  tessarin c \\ d # inline";
  odd.group_id = "other";
  // The flag definitions below take the addresses of these variables, so both must stay in scope
  // until the comparison is done. Three flags share `on`; nothing in this test parses a command
  // line.
  int port = 0;
  bool on = false;
  // This annotation is how cobra marks a flag as required; it is set by hand here.
  odd.LocalFlagsOwn().Int(&port, "port", "p", 8765, "Port `n`")
      .annotations["cobra_annotation_bash_completion_one_required_flag"] = {"true"};
  // It differs from the local "port" in type, default and usage, so if the two writers picked
  // different ones the texts would not match.
  odd.PersistentFlags().Bool(&on, "port", "", false, "Shadowed by the local flag");
  odd.PersistentFlags().Bool(&on, "deep", "", true, "Reaches the subcommands");
  odd.LocalFlagsOwn().Bool(&on, "old", "", false, "Old spelling").deprecated = "use --new";
  lib::cmd::Command& login = testing::AddCmd(*edge.root, "login", "Sign in");
  lib::cmd::Command& auth = testing::AddCmd(odd, "auth", "Sign-in state", false);
  auth.AddShared(&login);
  testing::AddCmd(auth, "status", "Show it");
  // The same name twice under one parent: one path, listed once, as the first one.
  testing::AddCmd(auth, "twin", "First").run = testing::Noop;
  auth.Add(std::make_unique<lib::cmd::Command>("twin", "Second"));

  lib::cmd::Command bare("solo");

  for (lib::cmd::Command* root : {real.get(), help_tree.root.get(), edge.root.get(), &bare}) {
    // Write can fail, so its result is checked before it is dereferenced. The indentation setting
    // has to be the one the map is printed with.
    auto want = lib::json::Write(ToJSON(buildCommandMap(*root)), lib::json::kIndented);
    ASSERT_TRUE(want);
    EXPECT_EQ(commandMapText(*root), *want) << root->Name();
  }
}

TEST(CommandMap, ListsEveryVisibleCommandByPath) {
  testing::HelpTree t;
  commandMap m = buildCommandMap(*t.root);
  // No root, no help, nothing hidden or below a hidden command; sorted by path.
  EXPECT_THAT(Paths(m.commands),
              ElementsAre("tessarin alpha", "tessarin completion", "tessarin explain", "tessarin install",
                          "tessarin mock", "tessarin mock describe", "tessarin mock start", "tessarin org",
                          "tessarin org delete", "tessarin org list", "tessarin version", "tessarin zeta"));
}

// The map is made from the tree as it stands at the call, so a command added after the tree was
// set up still shows.
TEST(CommandMap, CommandAddedLaterAppears) {
  testing::HelpTree t;
  testing::AddCmd(*t.root, "late", "Registered after the others");
  EXPECT_THAT(Paths(buildCommandMap(*t.root).commands), ::testing::Contains("tessarin late"));
}

TEST(CommandMap, SharedCommandIsListedOnce) {
  testing::HelpTree t;
  lib::cmd::Command& login = testing::AddCmd(*t.root, "login", "Sign in");
  lib::cmd::Command& auth = testing::AddCmd(*t.root, "auth", "Sign-in state", false);
  // AddShared gets a plain pointer to a command the root already holds. The command keeps its
  // path, so it appears below auth as "tessarin login" and not "tessarin auth login", and the
  // whole map lists it once.
  auth.AddShared(&login);
  auto paths = Paths(buildCommandMap(*t.root).commands);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "tessarin login"), 1);
  EXPECT_THAT(describeCommand(auth).subcommands, ElementsAre("tessarin login"));
}

TEST(DescribeCommand, EntryFields) {
  testing::HelpTree t;
  lib::json::Value v = ToJSON(describeCommand(t.Find("mock start")));
  EXPECT_THAT(Keys(v), ElementsAre("path", "short", "long", "usage", "aliases", "flags", "examples", "supports_json",
                                   "hidden", "subcommands", "group", "formats", "requires_auth", "network",
                                   "writes_files", "destructive", "long_running", "interactive"));
  EXPECT_EQ(v["path"], "tessarin mock start");
  EXPECT_EQ(v["long"], "Start the mock stream") << "the short text stands in for a missing long text";
  EXPECT_EQ(v["usage"], "tessarin mock start [flags]");
  EXPECT_EQ(v["group"], "") << "only top-level commands have a group";
  EXPECT_EQ(v["formats"], lib::json::Value::array({"text", "ndjson"}));
  // A line stream alone does not count as JSON support: "ndjson" is among the formats here, yet
  // this stays false. In the cases of the next test it is true where "json" itself is listed.
  EXPECT_EQ(v["supports_json"], false);
  EXPECT_EQ(v["long_running"], true);
  EXPECT_EQ(v["writes_files"], false);

  // Own flags only, by name, without hidden ones and without help.
  ASSERT_EQ(v["flags"].size(), 2u);
  EXPECT_EQ(v["flags"][0]["name"], "port");
  EXPECT_EQ(v["flags"][0]["type"], "int");
  // Defaults are text whatever the flag's type, so an int flag gives "8765" in quotes.
  EXPECT_EQ(v["flags"][0]["default"], "8765");
  EXPECT_EQ(v["flags"][0]["required"], true);
  EXPECT_EQ(v["flags"][1]["name"], "scenario");
  EXPECT_EQ(v["flags"][1]["shorthand"], "s");
  EXPECT_EQ(v["flags"][1]["required"], false);

  // Empty lists are written as [], never null.
  std::string text = lib::json::Dump(v, lib::json::kIndented);
  EXPECT_THAT(text, HasSubstr("\"aliases\": []"));
  EXPECT_THAT(text, HasSubstr("\"examples\": []"));
  EXPECT_THAT(text, HasSubstr("\"subcommands\": []"));
  // Searches the whole text, nested flags included. This works only while no name, usage or help
  // text of the command contains the word "null".
  EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(DescribeCommand, FormatsFollowAnnotations) {
  testing::HelpTree t;
  struct Case {
    const char* path;
    std::vector<std::string> formats;
    bool supports_json;
  };
  const Case cases[] = {
      {"install", {"text", "json", "ndjson"}, true},  // one-shot events
      {"mock describe", {"text", "json"}, true},
      {"zeta", {"text"}, false},
  };
  for (const auto& c : cases) {
    commandInfo info = describeCommand(t.Find(c.path));
    EXPECT_EQ(info.formats, c.formats) << c.path;
    EXPECT_EQ(info.supports_json, c.supports_json) << c.path;
  }
  commandInfo inst = describeCommand(t.Find("install"));
  EXPECT_EQ(inst.aliases, std::vector<std::string>{"add"});
  EXPECT_EQ(inst.group, "Build");
  EXPECT_TRUE(inst.requires_auth && inst.network && inst.writes_files);
  commandInfo mock = describeCommand(t.Find("mock"));
  EXPECT_THAT(mock.subcommands, ElementsAre("tessarin mock describe", "tessarin mock start"));
  EXPECT_EQ(mock.group, "Run locally");
  // A command without a group has an empty title in its own entry, although the index places the
  // same command under "other".
  EXPECT_EQ(describeCommand(t.Find("zeta")).group, "");
}

TEST(DescribeCommand, OverriddenTextsAndParsedExamples) {
  testing::HelpTree t;
  commandInfo org = describeCommand(t.Find("org"));
  EXPECT_EQ(org.short_help, "List and manage your organizations");
  EXPECT_THAT(org.long_help, ::testing::StartsWith("Work with the organizations your account belongs to."));
  // Guards the access to the second example below.
  ASSERT_EQ(org.examples.size(), 2u);
  EXPECT_EQ(org.examples[1].description, "Show one");
  EXPECT_EQ(org.examples[1].command, "tessarin org show org_acme_xyz --json");
  commandInfo del = describeCommand(t.Find("org delete"));
  EXPECT_TRUE(del.destructive);
  EXPECT_TRUE(del.requires_auth);
}

TEST(CommandIndex, GroupsInTableOrder) {
  testing::HelpTree t;
  lib::json::Value v = ToJSON(buildCommandIndex(*t.root));
  EXPECT_THAT(Keys(v), ElementsAre("name", "version", "groups", "next", "full", "exit_codes", "env"));
  EXPECT_EQ(v["next"], "tessarin help <command> --json");
  EXPECT_EQ(v["full"], "tessarin help --json");

  std::vector<std::string> ids;
  for (const auto& g : v["groups"]) ids.push_back(g["id"]);
  // No account, ai or cloud-less groups: groups without commands are left out.
  EXPECT_THAT(ids, ElementsAre("build", "run", "cloud", "tools", "other"));
  EXPECT_THAT(Keys(v["groups"][0]), ElementsAre("id", "name", "commands"));
  EXPECT_EQ(v["groups"][1]["name"], "Run locally");

  // Takes a position in the written list, from which empty groups are already gone: 1 is "run", 3
  // is "tools" and 4 is "other". If a skipped group gained a command in the test tree, the later
  // numbers would shift.
  auto paths = [&](size_t g) {
    std::vector<std::string> out;
    for (const auto& e : v["groups"][g]["commands"]) out.push_back(e["path"]);
    return out;
  };
  // A top-level command is followed by its descendants, depth first.
  EXPECT_THAT(paths(1), ElementsAre("tessarin mock", "tessarin mock describe", "tessarin mock start"));
  EXPECT_THAT(paths(3), ElementsAre("tessarin explain", "tessarin version"));
  // Commands no group names come last in "other", in name order.
  EXPECT_THAT(paths(4), ElementsAre("tessarin completion", "tessarin alpha", "tessarin zeta"));
  EXPECT_EQ(v["groups"][1]["commands"][2]["short"], "Start the mock stream");
}

TEST(HelpPrinter, WritesTheAskedDocument) {
  testing::HelpTree t;
  // Must come before PrintHelpJSON, which hands the work to the printer installed here.
  installHelpJSON();
  struct Case {
    HelpDoc doc;
    const char* path;
    const char* first_key;
  };
  const Case cases[] = {
      {HelpDoc::kMap, "", "\"commands\""},
      {HelpDoc::kIndex, "", "\"groups\""},
      {HelpDoc::kEntry, "version", "\"path\": \"tessarin version\""},
  };
  for (const auto& c : cases) {
    lib::StringWriter w;
    // An Error tests true when something failed, so false means the document was written.
    ASSERT_FALSE(PrintHelpJSON(w, t.Find(c.path), c.doc));
    EXPECT_THAT(w.str(), HasSubstr(c.first_key));
    EXPECT_EQ(w.str().back(), '\n');
    EXPECT_EQ(w.str().find("\\u003c"), std::string::npos) << "no HTML escaping";
  }
}

// A writer that refuses every write.
class BrokenWriter final : public lib::Writer {
 public:
  lib::Error Write(std::string_view) override { return lib::Err("broken pipe"); }
};

// Covers the entry and the full map, whose text is produced in different ways; both must pass the
// writer's error up to the caller.
TEST(HelpPrinter, WriteFailureIsReturned) {
  testing::HelpTree t;
  BrokenWriter w;
  EXPECT_TRUE(printCommandInfo(w, t.Find("version")));
  EXPECT_TRUE(printFullCommandMap(w, *t.root));
}

TEST(HelpFunction, JSONOrPaintedPage) {
  testing::HelpTree t;
  lib::StringWriter out;
  t.root->SetOut(&out);
  // Reports one variable as set and every other as unset, so that agent mode does not depend on
  // the shell the tests run in.
  agentenv::ScopedLookup env([](std::string_view name) -> std::optional<std::string> {
    if (name == "CLAUDECODE") return "1";
    return std::nullopt;
  });
  // Agent mode: the root's --help is the index, any other command's its entry.
  helpFunc(*t.root, {});
  EXPECT_THAT(out.str(), HasSubstr("\"next\": \"tessarin help <command> --json\""));
  // Emptied between calls, so that each check sees the output of one call only.
  out.clear();
  // The same call on the root now gives the full map, recognised by "global_flags", a key the
  // index lacks. The flag outlives the call, so it is reset at once; left on, it would carry over
  // into later tests.
  HelpCommandRunning() = true;
  helpFunc(*t.root, {});
  HelpCommandRunning() = false;
  EXPECT_THAT(out.str(), HasSubstr("\"global_flags\""));
  out.clear();
  helpFunc(t.Find("mock start"), {});
  // Matching from the first byte also shows that nothing is printed ahead of the document, that it
  // is indented by two spaces and that "path" is the first key.
  EXPECT_THAT(out.str(), ::testing::StartsWith("{\n  \"path\": \"tessarin mock start\","));

  // The options are not part of the tree, so they do not go away with it; this leaves colour
  // allowed for the tests that follow.
  Opts().no_color = false;
}

}  // namespace
}  // namespace cli
