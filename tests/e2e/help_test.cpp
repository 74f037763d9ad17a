// Help seen from outside: the painted pages, the machine-readable command map, index
// and entries, the completion command's errors and the explain primers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/json.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// With this variable set the program takes its caller for a coding agent and answers in JSON
// without being asked to.
const std::map<std::string, std::string> kAgent = {{"CLAUDECODE", "1"}};

// Each test gets a new temporary HOME, but all runs within one test share it, so files kept by one
// run are there for the next.
class Help : public e2e::ProgramTest {
 protected:
  // The keys come in iteration order, and the tests compare them with ElementsAre, so they check
  // the order of the fields as well as their names.
  static std::vector<std::string> Keys(const lib::json::Value& v) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

TEST_F(Help, CommandMap) {
  auto r = Run({"help", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto v = JSON(r.out);
  EXPECT_THAT(Keys(v), ElementsAre("name", "version", "commands", "global_flags", "exit_codes", "env"));
  std::vector<std::string> paths;
  for (const auto& c : v["commands"]) paths.push_back(c["path"]);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // A superset check lets new commands join the map without a change here, while the sort check
  // above still holds them to their place.
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"tessarin completion", "tessarin explain", "tessarin version"}));
  for (const auto& p : paths) {
    // The map leaves out the root program and the help command itself.
    EXPECT_NE(p, "tessarin help");
    EXPECT_NE(p, "tessarin");
  }
  EXPECT_EQ(r.out.back(), '\n');
  // This pins the indentation, the first two fields and the version number, so a new version needs
  // a new literal here.
  EXPECT_THAT(r.out, StartsWith("{\n  \"name\": \"tessarin\",\n  \"version\": \"0.45.1\",\n"));

  // The same map through the other ways of asking for it.
  EXPECT_EQ(Run({"--help", "--json"}).out, r.out);
  // Whole outputs are compared byte for byte, so a difference in spacing or field order between
  // the ways of asking fails too.
  EXPECT_EQ(Run({"help"}, kAgent).out, r.out);
  EXPECT_EQ(Run({"help", "--format", "json"}).out, r.out);
}

TEST_F(Help, TheMapIsKeptForTheNextRunOfTheSameProgramOnly) {
  namespace fs = std::filesystem;
  // The home is still empty, so this run has to build the map, and its output is the reference for
  // the rest of the test.
  const auto first = Run({"help", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path kept = home.path() / ".cache/tessarin/help-map.json";
  const std::string text = e2e::Read(kept);
  static const RE2 head("tessarin help map [0-9a-f]{40}\n");
  ASSERT_GT(text.find('\n'), 0u);
  // The + 1 keeps the line break in the header, which the pattern requires, and makes the
  // remainder start exactly at the map's first byte.
  const std::string head_line = text.substr(0, text.find('\n') + 1);
  EXPECT_TRUE(RE2::FullMatch(head_line, head)) << head_line;
  EXPECT_EQ(text.substr(head_line.size()), first.out);

  // The kept copy is what the next run prints.
  EXPECT_EQ(Run({"help", "--json"}).out, first.out);

  // Another build's copy, a damaged one, or one behind a link is never printed: the map
  // is built again (and kept again where the file can be replaced).
  const std::string other = "tessarin help map " + std::string(40, '0') + "\n{\"other\": true}\n";
  // The second case has the right header over cut-off JSON, so checking the header alone would not
  // be enough to pass.
  for (const std::string& bad : {other, head_line + "{\"cut\": tr", std::string("garbage")}) {
    { std::ofstream(kept, std::ios::trunc) << bad; }
    const auto r = Run({"help", "--json"});
    EXPECT_EQ(r.out, first.out) << bad;
    // The file must be back to its first content, header included, and not merely be ignored.
    EXPECT_EQ(e2e::Read(kept), text) << bad;
  }
  // The kept file has to go first, because create_symlink throws when the path already exists.
  fs::remove(kept);
  { std::ofstream(home.path() / "linked.json") << head_line << "{\"linked\": true}\n"; }
  // The target carries this build's header and well-formed JSON, which leaves the link itself as
  // the reason not to print it.
  fs::create_symlink(home.path() / "linked.json", kept);
  EXPECT_EQ(Run({"help", "--json"}).out, first.out);
  // is_symlink looks at the path without following it: the program must leave the link where it is
  // and not put a file in its place.
  EXPECT_TRUE(fs::is_symlink(kept));

  // XDG_CACHE_HOME moves the folder.
  const auto xdg = Run({"help", "--json"}, {{"XDG_CACHE_HOME", (home.path() / "xdg").string()}});
  EXPECT_EQ(xdg.out, first.out);
  // Equality with the first kept text also shows that the header does not depend on where the
  // cache folder lies.
  EXPECT_EQ(e2e::Read(home.path() / "xdg/tessarin/help-map.json"), text);
}

TEST_F(Help, CommandMapWhateverTheTheme) {
  // JSON has no colours: agents get the command map with a theme no palette has, from
  // the help command as from --help; painted help and other commands still fail on it.
  const std::map<std::string, std::string> bad = {{"TESSARIN_THEME", "neon"}};
  // The third case asks for the entry of one nested command, which must ignore the theme just as
  // the full map does.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "--json"}, {"--help", "--json"}, {"help", "mock", "start", "--json"}}) {
    auto r = Run(args, bad);
    ASSERT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << "\n" << r.err;
    EXPECT_TRUE(JSON(r.out).is_object()) << r.out;
  }
  std::map<std::string, std::string> agent = kAgent;
  // insert does not replace existing keys, but the two maps share none, so the result holds both
  // variables.
  agent.insert(bad.begin(), bad.end());
  auto a = Run({"help"}, agent);
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(JSON(a.out)["name"], "tessarin");

  // Without JSON the theme is needed for painting, so the same bad value is now an error. The
  // version command refuses it even with --json.
  EXPECT_EQ(Run({"help"}, bad).exit_code, 1);
  EXPECT_EQ(Run({"version", "--json"}, bad).exit_code, 1);
  auto nosuch = Run({"help", "nosuch"});
  // An unknown command is a usage error with status 2, apart from the status 1 of a bad theme.
  EXPECT_EQ(nosuch.exit_code, 2);
  EXPECT_THAT(nosuch.err, HasSubstr("unknown command \"nosuch\" for \"tessarin\""));
}

TEST_F(Help, CommandEntryIsTheSameEveryWay) {
  auto a = Run({"help", "version", "--json"});
  ASSERT_EQ(a.exit_code, 0);
  auto v = JSON(a.out);
  EXPECT_EQ(v["path"], "tessarin version");
  EXPECT_EQ(v["group"], "Tools");
  EXPECT_EQ(v["supports_json"], true);
  EXPECT_EQ(v["formats"], lib::json::Value::array({"text", "json"}));
  ASSERT_EQ(v["examples"].size(), 3u);
  // Examples and flags are checked by position, so putting a new one in front of them breaks these
  // lines even if nothing else changed.
  EXPECT_EQ(v["examples"][1]["description"], "Include build details");
  EXPECT_EQ(v["flags"][0]["name"], "build");

  // The first output is the reference: the flag form and both agent forms have to match it byte
  // for byte.
  EXPECT_EQ(Run({"version", "--help", "--json"}).out, a.out);
  EXPECT_EQ(Run({"version", "--help"}, kAgent).out, a.out);
  EXPECT_EQ(Run({"help", "version"}, kAgent).out, a.out);
}

TEST_F(Help, IndexForAgents) {
  auto r = Run({"--help"}, kAgent);
  ASSERT_EQ(r.exit_code, 0);
  auto v = JSON(r.out);
  // Where the full map has "commands", the index has "groups", and "next" and "full" tell the
  // reader how to ask for more.
  EXPECT_THAT(Keys(v), ElementsAre("name", "version", "groups", "next", "full", "exit_codes", "env"));
  EXPECT_EQ(v["next"], "tessarin help <command> --json");
  EXPECT_EQ(v["full"], "tessarin help --json");
  std::vector<std::string> ids;
  for (const auto& g : v["groups"]) ids.push_back(g["id"]);
  EXPECT_THAT(ids, ::testing::IsSupersetOf({"tools", "other"}));
  // The group "other" has to close the list, whatever groups are added before it.
  EXPECT_EQ(ids.back(), "other");

  // JSON help that was not asked for exactly as "json" is still the index.
  EXPECT_EQ(Run({"--format", "JSON", "--help"}).out, r.out);
  EXPECT_EQ(Run({}, {{"CLAUDECODE", "1"}}).out, r.out) << "the bare program with JSON output";
  // An explicit text format wins over agent mode.
  EXPECT_THAT(Run({"--help", "--format", "text"}, kAgent).out, StartsWith("Build apps on the Zentrix Interface\n"));
}

TEST_F(Help, RootPage) {
  auto r = Run({"--help"});
  ASSERT_EQ(r.exit_code, 0);
  // Every colour sequence starts with the escape byte, so its absence proves plain text.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour on a pipe";
  EXPECT_THAT(r.out, StartsWith("Build apps on the Zentrix Interface\n\nUSAGE\n  tessarin <command> [flags]\n"));
  auto tools = r.out.find("\nTOOLS\n");
  auto other = r.out.find("\nOTHER\n");
  auto flags = r.out.find("\nFLAGS\n");
  ASSERT_NE(tools, std::string::npos);
  // A missing OTHER would give npos, the largest value, and pass here; the next comparison then
  // fails, since nothing is greater than npos.
  EXPECT_LT(tools, other);
  EXPECT_LT(other, flags);
  // Within TOOLS the commands keep the group's order (explain before version); other
  // commands of the group may stand between them.
  auto explain = r.out.find("\n  explain     Read a plain-language primer on a concept\n", tools);
  // The line break and indentation tie the match to the start of a row, and searching from the
  // TOOLS heading skips anything above it.
  auto version = r.out.find("\n  version     Show the CLI version\n", tools);
  ASSERT_NE(explain, std::string::npos);
  ASSERT_NE(version, std::string::npos);
  EXPECT_LT(explain, version);
  EXPECT_LT(version, other);
  EXPECT_THAT(r.out, HasSubstr("\nOTHER\n  completion  Generate a shell completion script\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  -q, --quiet    Hide non-essential output\n  -v, --verbose  Print extra"));
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         "\n\nRun tessarin <command> --help for details \u00b7 tessarin help --json for a "
                         "machine-readable map\n"));
  EXPECT_EQ(Run({"help"}).out, r.out);
  // The terminal type alone must not bring colour back, and --no-color must leave the rest of the
  // page unchanged.
  EXPECT_EQ(Run({"help", "--no-color"}, {{"TERM", "xterm-256color"}}).out, r.out);
}

TEST_F(Help, CommandPage) {
  auto r = Run({"completion", "--help"});
  ASSERT_EQ(r.exit_code, 0);
  // The page is compared in full, global flags included, so a reworded or added global flag
  // changes this text even if the completion command stays as it was.
  EXPECT_EQ(r.out,
            "Prints a completion script for your shell to stdout. Load it once per\n"
            "shell, or save it where your shell reads completions, to complete commands,\n"
            "flags and arguments. Supports bash, zsh, fish and powershell. Needs no login and\n"
            "no network.\n"
            "\n"
            "USAGE\n"
            "  tessarin completion [bash|zsh|fish|powershell]\n"
            "\n"
            "FLAGS\n"
            "  -h, --help   help for completion\n"
            "\n"
            "GLOBAL FLAGS\n"
            "      --format string   Output format: text, json or ndjson (event stream, on commands that stream); "
            "agent mode defaults to json (default \"text\")\n"
            "      --json            Shorthand for --format json\n"
            "      --no-color        Turn off coloured output\n"
            "  -q, --quiet           Hide non-essential output\n"
            "      --theme string    Colour theme: tide|ember|signal|mono (default tide; also TESSARIN_THEME)\n"
            "  -v, --verbose         Print extra diagnostic output\n"
            "\n"
            "EXAMPLES\n"
            "  # Load completions in the current zsh session\n"
            "  source <(tessarin completion zsh)\n"
            "\n"
            "  # Install them for bash on Linux\n"
            "  tessarin completion bash | sudo tee /etc/bash_completion.d/tessarin\n"
            "\n"
            "  # fish\n"
            "  tessarin completion fish > ~/.config/fish/completions/tessarin.fish\n");
  EXPECT_EQ(Run({"help", "completion"}).out, r.out);
}

TEST_F(Help, CompletionCommandErrors) {
  auto tcsh = Run({"completion", "tcsh"});
  // A shell name the command does not know gives status 1, while a wrong number of arguments,
  // below, gives 2.
  EXPECT_EQ(tcsh.exit_code, 1);
  EXPECT_EQ(tcsh.out, "");
  EXPECT_THAT(tcsh.err, HasSubstr("unsupported shell: tcsh (use bash, zsh, fish or powershell)"));
  // The error names the way on; the general help would not.
  EXPECT_THAT(tcsh.err, Not(HasSubstr("tessarin --help")));

  auto none = Run({"completion", "--json"});
  EXPECT_EQ(none.exit_code, 2);
  // With --json the error is an object on standard output, so the test parses out and not err.
  EXPECT_EQ(JSON(none.out)["message"], "missing an argument for \"tessarin completion\"");
  EXPECT_EQ(JSON(Run({"completion", "a", "b", "--json"}).out)["message"], "too many arguments for \"tessarin completion\"");

  auto json = Run({"completion", "zsh", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_EQ(JSON(json.out)["message"], "--json is not supported by 'tessarin completion'");
  // The long spelling of the request must be refused just like the shorthand.
  EXPECT_EQ(Run({"completion", "zsh", "--format", "json"}).exit_code, 2);

  // JSON that only comes from agent mode is not refused.
  auto agent = Run({"completion", "zsh"}, kAgent);
  EXPECT_EQ(agent.exit_code, 0);
  EXPECT_THAT(agent.out, StartsWith("#compdef tessarin\n"));

  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = Run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    // The scripts hold no fixed word list alone: each refers to the hidden __complete command,
    // which is called directly below.
    EXPECT_THAT(r.out, HasSubstr("__complete")) << shell;
  }
  // The empty last argument is a word not yet begun, so all four shells are offered, in the
  // program's own order and not alphabetically.
  auto words = Run({"__complete", "completion", ""});
  EXPECT_EQ(words.out, "bash\nzsh\nfish\npowershell\n:4\n");
}

TEST_F(Help, ExplainTopicAndList) {
  auto list = Run({"explain"});
  ASSERT_EQ(list.exit_code, 0);
  // The number of topics is written out here, in the JSON list below and in the valid values of
  // ExplainNotFound; a new topic changes all three.
  EXPECT_THAT(list.out, StartsWith("Topics  9\n  TOPIC     ABOUT\n  consent   Why every Tessarin action checks"));
  for (const char* key : {"consent", "hrv", "local", "mock", "receiver", "recovery", "update", "wear", "zxi"})
    EXPECT_THAT(list.out, HasSubstr(std::string("\n  ") + key + " ")) << key;
  EXPECT_THAT(list.out, ::testing::EndsWith("\ntessarin explain <topic> reads one\n"));

  auto items = JSON(Run({"explain", "--json"}).out);
  ASSERT_EQ(items["items"].size(), 9u);
  // Index 8 is the last of the nine entries, so a topic that sorts after this one moves the check.
  EXPECT_EQ(items["items"][8]["topic"], "zxi");

  // Spaces and capitals around the topic are forgiven, and the answer carries the plain name
  // "hrv".
  auto hrv = Run({"explain", " HRV ", "--json"});
  ASSERT_EQ(hrv.exit_code, 0);
  auto v = JSON(hrv.out);
  EXPECT_EQ(v["topic"], "hrv");
  EXPECT_EQ(v["command"], "tessarin explain hrv");
  // A topic without relations has an empty array; a missing field would read as null and fail the
  // comparison.
  EXPECT_EQ(JSON(Run({"explain", "update", "--json"}).out)["related"], lib::json::Value::array());

  auto text = Run({"explain", "zxi"});
  EXPECT_THAT(text.out, StartsWith("Zentrix Interface (ZXI)\nThe shared interchange format"));
  EXPECT_THAT(text.out, HasSubstr("\nRELATED  consent \u00b7 hrv \u00b7 wear\n"));

  EXPECT_EQ(Run({"explain", "-q"}).out, "");
  // Quiet mode silences the plain list but leaves JSON alone. The reference came from " HRV ", so
  // the spelling asked for must not show in the answer either.
  EXPECT_EQ(Run({"explain", "hrv", "-q", "--json"}).out, hrv.out);
}

TEST_F(Help, ExplainNotFound) {
  auto r = Run({"explain", "hrx", "--json"});
  // Status 4 means that the topic was not found, as opposed to 2 for a malformed command line.
  EXPECT_EQ(r.exit_code, 4);
  auto v = JSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-EXPLAIN-NOTFOUND");
  EXPECT_EQ(v["message"], "No primer for \"hrx\".");
  // "hrx" is one letter away from "hrv", which makes it the single suggestion and the target of
  // the fix command.
  EXPECT_EQ(v["did_you_mean"], lib::json::Value::array({"hrv"}));
  EXPECT_EQ(v["fix"]["command"], "tessarin explain hrv");
  EXPECT_EQ(v["fix"]["safe_to_run"], true);
  EXPECT_EQ(v["fix"]["needs_human"], false);
  EXPECT_EQ(v["valid_values"].size(), 9u);

  auto text = Run({"explain", "quantum"});
  EXPECT_EQ(text.exit_code, 4);
  // In text mode the message goes to standard error, where the JSON form above put it on standard
  // output.
  EXPECT_THAT(text.err, HasSubstr("No primer for \"quantum\""));
  EXPECT_THAT(text.err, HasSubstr("# list topics"));

  auto two = Run({"explain", "a", "b", "--json"});
  // Neither word is a topic, yet the status is 2 and not 4: the number of arguments is checked
  // before the lookup.
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_EQ(JSON(two.out)["message"], "too many arguments for \"tessarin explain\"");
}

}  // namespace
