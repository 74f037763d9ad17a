/*
 * Tests the rules for flags, output format and arguments on a real root with a small mock group in
 * place of the program's own. The options are shared by the whole process, so the fixture resets
 * them around each test, and a test that checks several cases resets them in between. Most tests
 * call the functions directly; the format test goes through the parser, because resolveFormat asks
 * which flags were set on the command line.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "app/root.h"
#include "cli/suggest.h"

namespace {

// A fresh tree for every test; the root options are process-wide and reset here.
class Options : public ::testing::Test {
 protected:
  // The options are reset first, so the new root is built over default values.
  void SetUp() override {
    cli::Opts() = cli::RootOptions{};
    root = app::NewRoot();
    // The stand-in replaces the real group, whose flags differ.
    if (lib::cmd::Command* real = root->FindChild("mock")) root->RemoveChild(real);
    auto& mock = root->Add(std::make_unique<lib::cmd::Command>("mock", "Mock"));
    auto& start = mock.Add(std::make_unique<lib::cmd::Command>("start", "Start"));
    // A flag that takes a value and belongs to one subcommand only, with a short form, so that
    // lookups on the command and clusters such as "-qp" can be tested.
    start.LocalFlagsOwn().Int(&port, "port", "p", 8787, "Port");
    start.run = [](lib::cmd::Command&, const lib::cmd::Args&) { return lib::Error(); };
  }
  // Leaves default options for whatever test runs next in the same process.
  void TearDown() override { cli::Opts() = cli::RootOptions{}; }
  std::unique_ptr<lib::cmd::Command> root;
  int port = 0;
  // Reports each environment variable as unset, so agent mode stays off wherever the tests are
  // run.
  agentenv::ScopedLookup env{[](std::string_view) { return std::optional<std::string>(); }};
};

TEST_F(Options, FlagArity) {
  struct Case {
    const char* arg;
    bool takes_value, known;
  };
  const Case cases[] = {
      {"--format", true, true}, {"--format=json", false, true}, {"--no-color", false, true}, {"--help", false, true},
      {"--bogus", false, false}, {"-qv", false, true},           {"-", false, false},         {"word", false, false},
      {"-\xc3\xa9", false, false}, {"-qh", false, true},
  };
  for (const auto& c : cases) {
    auto [takes, known] = cli::flagArity(root.get(), c.arg);
    EXPECT_EQ(takes, c.takes_value) << c.arg;
    EXPECT_EQ(known, c.known) << c.arg;
  }
  // The root does not have -p, so these cases pass only if the command's own flags are searched.
  lib::cmd::Command* start = root->Find({"mock", "start"}).cmd;
  EXPECT_EQ(cli::flagArity(start, "-p"), std::make_pair(true, true));
  EXPECT_EQ(cli::flagArity(start, "-qp"), std::make_pair(true, true));
  // Here "q" is the value of -p and not the quiet flag, so nothing is taken from the next
  // argument.
  EXPECT_EQ(cli::flagArity(start, "-pq"), std::make_pair(false, true));
}

TEST_F(Options, FormatFromArgs) {
  // The scan has to step over 9000 as the value of --port before it reaches --format.
  EXPECT_TRUE(cli::formatFromArgs(*root, {"mock", "start", "--port", "9000", "--format", "ndjson"}));
  EXPECT_EQ(cli::Opts().format, "ndjson");
  cli::Opts() = {};
  // Everything after "--" is positional, so this --format is ignored and the default stays.
  EXPECT_FALSE(cli::formatFromArgs(*root, {"--", "--format", "json"}));
  EXPECT_EQ(cli::Opts().format, "text");
  EXPECT_FALSE(cli::formatFromArgs(*root, {"--json=true"}));
  EXPECT_TRUE(cli::Opts().json);
}

TEST_F(Options, ResolveFormat) {
  struct Case {
    std::vector<std::string> args;
    bool agent;
    std::string format;
    std::string error;
  };
  // The yaml case expects no error because resolveFormat does not check the name. The last two
  // cases differ only in an explicit --format text, which wins over agent mode.
  const Case cases[] = {
      {{"--format", "JSON"}, false, "json", ""},
      {{"--format", " json "}, false, "json", ""},
      {{"--format="}, false, "text", ""},
      {{"--format", "yaml"}, false, "yaml", ""},
      {{"--json"}, false, "json", ""},
      {{"--json", "--format", "JSON"}, false, "json", ""},
      {{"--json", "--format", "ndjson"}, false, "json", "--json conflicts with --format ndjson"},
      {{}, true, "json", ""},
      {{"--format", "text"}, true, "text", ""},
  };
  for (const auto& c : cases) {
    cli::Opts() = {};
    // Whether a flag was set is remembered in the tree, so each case needs a new one.
    auto fresh = app::NewRoot();
    // Stands in for the fixture's lookup during one case and sets the agent variable only where
    // the case asks for it.
    agentenv::ScopedLookup agent{[&c](std::string_view n) -> std::optional<std::string> {
      if (c.agent && n == "CLAUDECODE") return "1";
      return std::nullopt;
    }};
    // Parse the flags through the tree so that "set on the command line" is real.
    lib::cmd::Args args = c.args;
    // The parser needs a command to run before it calls the hook; version is one that the root
    // already has.
    args.insert(args.begin(), "version");
    // Takes the place of the program's own hook, so only resolveFormat runs. The error it returns
    // keeps the version command from running.
    fresh->persistent_pre_run = [&](lib::cmd::Command& cmd, const lib::cmd::Args&) {
      lib::cmd::FlagSet fs = cmd.Flags();
      lib::Error e = cli::resolveFormat(fs);
      EXPECT_EQ(e.Message(), c.error) << args.size();
      EXPECT_EQ(cli::Opts().format, c.format);
      return lib::Err("stop");
    };
    // Seeing "stop" proves that the hook ran. Had the parser refused the arguments, the checks
    // inside would have been skipped unnoticed.
    EXPECT_EQ(fresh->ExecuteArgs(args).err.Message(), "stop");
  }
}

TEST_F(Options, PositionalArgs) {
  lib::cmd::Command* start = root->Find({"mock", "start"}).cmd;
  // The flag and its value are dropped and collection ends at "--", so "extra" is left out
  // although the result counts as complete.
  auto [words, complete] = cli::positionalArgs(start, {"--port", "9000", "start", "--", "extra"});
  EXPECT_EQ(words, (lib::cmd::Args{"start"}));
  EXPECT_TRUE(complete);
  // It cannot be known whether "b" is the value of the unknown flag, so the words stop at "a" and
  // the result is marked incomplete.
  auto [w2, c2] = cli::positionalArgs(start, {"a", "--nope", "b"});
  EXPECT_EQ(w2, (lib::cmd::Args{"a"}));
  EXPECT_FALSE(c2);
}

TEST_F(Options, UnknownCommandChecksBeforeTheParser) {
  // An empty message means that no unknown command was reported.
  auto msg = [&](lib::cmd::Args a) { return cli::unknownCommand(*root, a).Message(); };
  EXPECT_EQ(msg({"moc", "start"}), "unknown command \"moc\" for \"tessarin\"");
  EXPECT_EQ(msg({"mock", "strat"}), "unknown command \"strat\" for \"tessarin mock\"");
  // The words after help are checked as a command path of their own, with the same message as
  // without help.
  EXPECT_EQ(msg({"help", "mock", "strat"}), "unknown command \"strat\" for \"tessarin mock\"");
  EXPECT_EQ(msg({"version", "extra"}), "") << "a leaf command checks its own words";
  EXPECT_EQ(msg({"__complete", "mo"}), "");
  EXPECT_EQ(msg({"mock", "--bogus", "x"}), "") << "the parser reports the flag";
}

TEST_F(Options, ArgCountRewrites) {
  auto& inspect = root->Find({"mock"}).cmd->Add(std::make_unique<lib::cmd::Command>("inspect <scenario>", "I"));
  // The missing word is named after the placeholder in the command's usage string.
  EXPECT_EQ(cli::explainArgCountError(&inspect, lib::Err("accepts 1 arg(s), received 0")).Message(),
            "missing <scenario> for \"tessarin mock inspect\"");
  EXPECT_EQ(cli::explainArgCountError(&inspect, lib::Err("accepts at most 1 arg(s), received 2")).Message(),
            "too many arguments for \"tessarin mock inspect\"");
  // `mock describe` has its own error for the missing word (the missing-argument table).
  auto& describe = root->Find({"mock"}).cmd->Add(std::make_unique<lib::cmd::Command>("describe <scenario>", "D"));
  EXPECT_EQ(cli::explainArgCountError(&describe, lib::Err("accepts 1 arg(s), received 0")).Message(),
            "Name a scenario");
  EXPECT_EQ(cli::explainArgCountError(&describe, lib::Err("accepts at most 1 arg(s), received 2")).Message(),
            "too many arguments for \"tessarin mock describe\"");
  auto& completion = root->Add(std::make_unique<lib::cmd::Command>("completion [bash|zsh|fish|powershell]", "C"));
  // A bracketed list of choices is no placeholder name, so the message stays general.
  EXPECT_EQ(cli::explainArgCountError(&completion, lib::Err("accepts 1 arg(s), received 0")).Message(),
            "missing an argument for \"tessarin completion\"");
  // An error that is not about the number of arguments comes back unchanged.
  EXPECT_EQ(cli::explainArgCountError(&completion, lib::Err("something else")).Message(), "something else");
}

}  // namespace
