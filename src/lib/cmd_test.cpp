/*
 * Runs argument lists through a small command tree and checks three things: the error text, the
 * variables bound to the flags, and the record of which handler and hooks ran. The Tree fixture
 * joins them: its constructor registers flags on its own members and installs handlers that write
 * to it, and Run passes words to the root and hands back the error. Flag values, hook entries and
 * captured output stay in a Tree between runs, so most loops build a new one per case. The later
 * tests look at the parts around a run: usage text, suggestions, resets, annotations and the
 * hidden completion requests.
 */
#include "lib/cmd.h"

#include <gtest/gtest.h>

namespace {

using lib::cmd::Args;
using lib::cmd::Command;

// A small tree: app [--format string --json -q -v] { mock { start [--port int -p]
// [--duration duration] [--tag strings] }, version (no args), describe <name> (1 arg) }.
struct Tree {
  Command root{"app", "An app"};
  // These four point into the tree and own nothing: each command is handed over by unique_ptr to
  // its parent through Add, so the pointers are good as long as root lives.
  Command* mock = nullptr;
  Command* start = nullptr;
  Command* version = nullptr;
  Command* describe = nullptr;
  // The flags are registered with the addresses of these members and the handlers capture this, so
  // a Tree has to stay where it was built. A copy would leave its flags writing into the first
  // object.
  std::string format;
  bool json = false, quiet = false, verbose = false;
  int port = 0;
  std::chrono::nanoseconds duration{};
  std::vector<std::string> tags;
  // Stays empty until a recorded handler runs, which is how the failure tests show that parsing
  // stopped before any handler was called.
  std::string ran;
  Args ran_args;
  std::vector<std::string> hooks;
  lib::StringWriter out, err;

  Tree() {
    root.SetOut(&out);
    root.SetErr(&err);
    // Set on the root, these flags are also accepted after a subcommand's name: "mock start
    // --quiet=false" and "-qv mock start" both reach them.
    auto& pf = root.PersistentFlags();
    pf.String(&format, "format", "", "text", "Output format");
    pf.Bool(&json, "json", "", false, "Shorthand for --format json");
    pf.Bool(&quiet, "quiet", "q", false, "Hide non-essential output");
    pf.Bool(&verbose, "verbose", "v", false, "Print extra diagnostic output");
    // The hook is set on the root but receives the command being run, so running version adds
    // "pre:version" and not "pre:app".
    root.persistent_pre_run = [this](Command& c, const Args&) -> lib::Error {
      hooks.push_back("pre:" + c.Name());
      return {};
    };
    root.persistent_post_run = [this](Command& c, const Args&) { hooks.push_back("post:" + c.Name()); };

    mock = &root.Add(std::make_unique<Command>("mock", "Mock data"));
    start = &mock->Add(std::make_unique<Command>("start", "Start streaming"));
    // Both kinds of default are covered here: 8787 is printed in the usage text as "(default
    // 8787)", while the zero duration and the empty tag list below print no default.
    start->LocalFlagsOwn().Int(&port, "port", "p", 8787, "Port to listen on");
    start->LocalFlagsOwn().Duration(&duration, "duration", "", std::chrono::nanoseconds(0), "Stop after");
    start->LocalFlagsOwn().StringSlice(&tags, "tag", "", {}, "Tags");
    // No args rule is set for start, and the cases below rely on it taking positional words such
    // as x without an error.
    start->run = Record("start");

    version = &root.Add(std::make_unique<Command>("version", "Show the version"));
    version->args = lib::cmd::NoArgs();
    version->run = Record("version");

    describe = &root.Add(std::make_unique<Command>("describe <name>", "Describe one"));
    describe->args = lib::cmd::ExactArgs(1);
    describe->run = Record("describe");
  }

  // Builds a handler that notes its name and the words it received. The name is captured by value
  // because the handler outlives this call; a reference would dangle once Record returned.
  Command::RunFn Record(std::string name) {
    return [this, name](Command&, const Args& a) -> lib::Error {
      ran = name;
      ran_args = a;
      return {};
    };
  }

  lib::Error Run(const Args& args) { return root.ExecuteArgs(args).err; }
};

TEST(Cmd, ParsesFlagFormsAndInterspersedWords) {
  struct Case {
    Args args;
    int port;
    bool quiet, verbose;
    std::string format;
    Args positional;
  };
  // In "-qp 9005" the q is a switch, so p is read from the same word and takes 9005 from the next.
  // "-p=9004" drops the equals sign, and "0x10" is read as hexadecimal, giving 16. After "--"
  // nothing is a flag any more: "--port" and "1" join x as positional words and port keeps 8787.
  const Case cases[] = {
      {{"mock", "start"}, 8787, false, false, "text", {}},
      {{"mock", "start", "--port", "9000"}, 9000, false, false, "text", {}},
      {{"mock", "start", "--port=9001"}, 9001, false, false, "text", {}},
      {{"mock", "start", "-p", "9002"}, 9002, false, false, "text", {}},
      {{"mock", "start", "-p9003"}, 9003, false, false, "text", {}},
      {{"mock", "start", "-p=9004"}, 9004, false, false, "text", {}},
      {{"-qv", "mock", "start"}, 8787, true, true, "text", {}},
      {{"mock", "start", "-qp", "9005"}, 9005, true, false, "text", {}},
      {{"--format", "json", "mock", "start", "x", "--", "--port", "1"}, 8787, false, false, "json", {"x", "--port", "1"}},
      {{"mock", "start", "--quiet=false", "-v=true"}, 8787, false, true, "text", {}},
      {{"mock", "start", "-p", "0x10"}, 16, false, false, "text", {}},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps one case's flags out of the next: after "-qv" a shared tree
    // would still have quiet set when the following case expects false.
    Tree t;
    lib::Error e = t.Run(c.args);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(t.ran, "start");
    EXPECT_EQ(t.port, c.port) << c.args.size();
    EXPECT_EQ(t.quiet, c.quiet);
    EXPECT_EQ(t.verbose, c.verbose);
    EXPECT_EQ(t.format, c.format);
    EXPECT_EQ(t.ran_args, c.positional);
  }
}

TEST(Cmd, ParserMessages) {
  // Some rows pin details that are easy to lose. For "-qx" the q has already been consumed, so the
  // message quotes what is left, "-x". 99999999999 fits in 64 bits but not in a 32-bit int, and
  // 99999999999999999999 fits in neither, yet both must read "out of range". Character positions
  // count from 1, so the quote in a"b is at character 2.
  const std::pair<Args, std::string> cases[] = {
      {{"mock", "start", "--bogus"}, "unknown flag: --bogus"},
      {{"mock", "start", "--bogus=1"}, "unknown flag: --bogus"},
      {{"mock", "start", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"mock", "start", "-qx"}, "unknown shorthand flag: 'x' in -x"},
      {{"mock", "start", "--port"}, "flag needs an argument: --port"},
      {{"mock", "start", "-p"}, "flag needs an argument: 'p' in -p"},
      {{"mock", "start", "--port", "abc"}, "invalid argument \"abc\" for \"-p, --port\" flag: not a whole number"},
      {{"mock", "start", "--port", "1.5"}, "invalid argument \"1.5\" for \"-p, --port\" flag: not a whole number"},
      {{"mock", "start", "--port", "99999999999"},
       "invalid argument \"99999999999\" for \"-p, --port\" flag: out of range"},
      {{"mock", "start", "--port", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-p, --port\" flag: out of range"},
      {{"mock", "start", "--duration", "5"},
       "invalid argument \"5\" for \"--duration\" flag: missing a unit, as in 30s, 5m or 1h30m"},
      {{"mock", "start", "--duration", "5y"},
       "invalid argument \"5y\" for \"--duration\" flag: unknown unit (use ns, us, ms, s, m or h)"},
      {{"mock", "start", "--duration", "soon"},
       "invalid argument \"soon\" for \"--duration\" flag: not a duration, such as 30s, 5m or 1h30m"},
      {{"mock", "start", "--tag", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--tag\" flag: a \" in a value that does not start with one (at character 2)"},
      {{"mock", "start", "--tag", "\"ab"},
       "invalid argument \"\\\"ab\" for \"--tag\" flag: a quoted value without its closing \""},
      // Arguments echoed in a message never carry a control character to the terminal.
      {{"mock", "start", "--fo\x1b[31m"}, "unknown flag: --fo\\x1b[31m"},
      {{"mock", "start", "--fo\x1b[31m=1"}, "unknown flag: --fo\\x1b[31m"},
      {{"mock", "start", "-qx\x07"}, "unknown shorthand flag: 'x' in -x\\a"},
      {{"mock", "start", "-\x1b"}, "unknown shorthand flag: '\\x1b' in -\\x1b"},
      {{"mock", "start", "--\x1b"}, "unknown flag: --\\x1b"},
      {{"mock", "start", "---\x1b]0;t\x07"}, "bad flag syntax: ---\\x1b]0;t\\a"},
      {{"mock", "start", "--port\u009b"}, "unknown flag: --port\\u009b"},
      {{"mock", "start", "--port", "\x1b[2J"}, "invalid argument \"\\x1b[2J\" for \"-p, --port\" flag: not a whole number"},
      {{"nope\x1b"}, "unknown command \"nope\\x1b\" for \"app\""},
      {{"mock", "start", "---x"}, "bad flag syntax: ---x"},
      {{"version", "extra"}, "unknown command \"extra\" for \"app version\""},
      {{"describe"}, "accepts 1 arg(s), received 0"},
      {{"describe", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"nope"}, "unknown command \"nope\" for \"app\""},
      {{"--json=maybe", "version"}, "invalid argument \"maybe\" for \"--json\" flag: not true or false"},
  };
  for (const auto& [args, msg] : cases) {
    Tree t;
    lib::Error e = t.Run(args);
    ASSERT_TRUE(e) << msg;
    EXPECT_EQ(e.Message(), msg);
    EXPECT_TRUE(t.ran.empty()) << "nothing runs after a parse error";
  }
}

TEST(Cmd, ArgumentRules) {
  // The rules take a command as well as the words, so a bare one is passed in; the expected
  // messages speak only of counts and do not name it.
  Command c{"x"};
  const Args none, two{"a", "b"};
  EXPECT_EQ(lib::cmd::MaximumNArgs(1)(c, two).Message(), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(lib::cmd::MinimumNArgs(1)(c, none).Message(), "requires at least 1 arg(s), only received 0");
  EXPECT_EQ(lib::cmd::RangeArgs(0, 1)(c, two).Message(), "accepts between 0 and 1 arg(s), received 2");
  EXPECT_FALSE(lib::cmd::RangeArgs(0, 2)(c, two));
  EXPECT_FALSE(lib::cmd::ArbitraryArgs()(c, two));
}

TEST(Cmd, FindStripsFlagsAndTheirValues) {
  Tree t;
  // The flag -p belongs to start and neither the root nor mock has it, yet its value 1 is not
  // taken for a command word and the walk still gets to start. The rest keeps flags and values in
  // their given order and loses only the words mock and start.
  auto r = t.root.Find({"--format", "json", "mock", "-p", "1", "start", "extra"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.cmd, t.start);
  EXPECT_EQ(r.rest, (Args{"--format", "json", "-p", "1", "extra"}));

  // An unknown flag is taken to consume the next word, so the command stays the root.
  r = t.root.Find({"--bogus", "version"});
  // With version swallowed as a value there is no command word left to complain about, so Find
  // reports no error here.
  EXPECT_EQ(r.cmd, &t.root);
  EXPECT_FALSE(r.err);

  // The same kind of leftover at the root is an error, as "nope" shows in the parser messages;
  // under mock it is not.
  r = t.root.Find({"mock", "strat"});
  EXPECT_EQ(r.cmd, t.mock) << "below the root, leftover words are the command's business";
  EXPECT_FALSE(r.err);
}

TEST(Cmd, UnparsedFlagsReachTheHandlerAsWords) {
  Tree t;
  // Replaces the rule of exactly one argument, because with parsing off all seven words after
  // describe count as arguments, the "--" included.
  t.describe->args = lib::cmd::MinimumNArgs(1);
  t.describe->disable_flag_parsing = true;
  ASSERT_FALSE(t.Run({"describe", "--json", "git", "push", "-f", "--bogus", "--", "x"}));
  EXPECT_EQ(t.ran, "describe");
  EXPECT_EQ(t.ran_args, (Args{"--json", "git", "push", "-f", "--bogus", "--", "x"}));
  EXPECT_FALSE(t.json) << "the global flag stays unset";
  // Other commands still parse their flags.
  EXPECT_TRUE(t.Run({"mock", "start", "--bogus"}));
}

TEST(Cmd, HooksRunAroundTheHandlerOnlyOnSuccess) {
  Tree t;
  ASSERT_FALSE(t.Run({"version"}));
  EXPECT_EQ(t.hooks, (std::vector<std::string>{"pre:version", "post:version"}));

  Tree fail;
  // The handler fails after the pre hook has run, so the record ends at "pre:version": a failing
  // handler skips the post hook.
  fail.version->run = [](Command&, const Args&) { return lib::Err("boom"); };
  EXPECT_EQ(fail.Run({"version"}).Message(), "boom");
  EXPECT_EQ(fail.hooks, (std::vector<std::string>{"pre:version"}));

  Tree pre;
  // This takes the place of the recording hook, so the hook list would stay empty whatever
  // happened; the empty ran is what shows that the handler was skipped.
  pre.root.persistent_pre_run = [](Command&, const Args&) { return lib::Err("pre failed"); };
  EXPECT_EQ(pre.Run({"version"}).Message(), "pre failed");
  EXPECT_TRUE(pre.ran.empty());
}

TEST(Cmd, HelpFlagAndGroupsShowHelp) {
  // Four ways to ask for help: the long flag, the short flag, a command without a handler of its
  // own, and the help command followed by a path. None of them counts as an error.
  for (const Args& args : {Args{"mock", "start", "--help"}, Args{"mock", "start", "-h"}, Args{"mock"},
                           Args{"help", "mock", "start"}}) {
    Tree t;
    std::string shown;
    // Set on the root only, the function is still used for commands below it and is given the
    // command the help is about: "help mock start" passes start, not help.
    t.root.help_func = [&](Command& c, const Args&) { shown = c.CommandPath(); };
    auto r = t.root.ExecuteArgs(args);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(t.ran.empty());
    EXPECT_EQ(shown, args[0] == "mock" && args.size() == 1 ? "app mock" : "app mock start");
  }
}

TEST(Cmd, FlagErrorFunctionRewritesFlagErrors) {
  Tree t;
  // Like the help function, it is installed on the root and called with the command whose flags
  // failed, hence "start: " in front of the message.
  t.root.flag_error_func = [](Command& c, lib::Error e) { return lib::Err(c.Name() + ": " + e.Message()); };
  EXPECT_EQ(t.Run({"mock", "start", "--nope"}).Message(), "start: unknown flag: --nope");
}

TEST(Cmd, UsagesAlignAndShowNonZeroDefaults) {
  Tree t;
  // No command line is run in this test, so the help flag is added by hand; the expected text
  // below has a line for it.
  t.start->InitDefaultHelpFlag();
  // Lines are ordered by flag name, flags without a shorthand keep its column blank, and the
  // descriptions line up after the longest flag and type. A switch shows no type word. The root's
  // flags are missing here because LocalFlags leaves inherited ones out.
  EXPECT_EQ(t.start->LocalFlags().Usages(),
            "      --duration duration   Stop after\n"
            "  -h, --help                help for start\n"
            "  -p, --port int            Port to listen on (default 8787)\n"
            "      --tag strings         Tags\n");
  EXPECT_EQ(t.root.PersistentFlags().Usages(),
            "      --format string   Output format (default \"text\")\n"
            "      --json            Shorthand for --format json\n"
            "  -q, --quiet           Hide non-essential output\n"
            "  -v, --verbose         Print extra diagnostic output\n");
  EXPECT_EQ(t.start->UseLine(), "app mock start [flags]");
}

TEST(Cmd, StringSliceReplacesDefaultThenAppends) {
  Tree t;
  // The comma in a,b separates two values, while the quotes in the second argument keep c,d
  // together as one. The second --tag adds to the first instead of replacing it.
  ASSERT_FALSE(t.Run({"mock", "start", "--tag", "a,b", "--tag", "\"c,d\""}));
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b", "c,d"}));
}

TEST(Cmd, ResetAllReturnsEveryFlagToItsDefault) {
  Tree t;
  ASSERT_FALSE(t.Run({"mock", "start", "--format", "json", "-q", "--port", "9000", "--duration", "5s", "--tag", "a"}));
  // The flags changed above live in two sets, format and quiet on the root, the other three on
  // start, so each set has to be reset.
  t.root.PersistentFlags().ResetAll();
  t.start->LocalFlagsOwn().ResetAll();
  EXPECT_EQ(t.format, "text");
  EXPECT_FALSE(t.quiet);
  EXPECT_EQ(t.port, 8787);
  EXPECT_EQ(t.duration, std::chrono::nanoseconds(0));
  EXPECT_TRUE(t.tags.empty());
  // Restoring the value is not enough: the mark that a flag was given must go as well, or a
  // default would still pass for the user's choice.
  for (const char* name : {"format", "quiet"}) EXPECT_FALSE(t.root.PersistentFlags().Changed(name)) << name;
  for (const char* name : {"port", "duration", "tag"}) EXPECT_FALSE(t.start->LocalFlagsOwn().Changed(name)) << name;
  // The slice starts afresh: the next value replaces the default again.
  ASSERT_FALSE(t.Run({"mock", "start", "--tag", "b"}));
  EXPECT_EQ(t.tags, (std::vector<std::string>{"b"}));
  // This second run uses the same tree without --format, so it would see "json" had the reset not
  // put the default back.
  EXPECT_EQ(t.format, "text");
}

TEST(Cmd, AnnotationsKeepKeyOrderAndOneValuePerKey) {
  lib::cmd::Annotations<std::string> a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.find("x"), a.end());
  // More keys than the first block holds, in no order, one of them twice.
  const std::vector<std::string> keys = {"m", "c", "x", "a", "k", "b", "z", "d", "y", "e", "c"};
  // Eleven assignments, but c comes twice and the second finds the existing entry, so ten entries
  // remain.
  for (const auto& k : keys) a[k] = "v" + k;
  // Indexing an existing key gives access to its stored value, so this turns "vc" into "vc!"
  // without adding an entry.
  a["c"] += "!";
  std::string order;
  for (const auto& [k, v] : a) order += k + "=" + v + " ";
  EXPECT_EQ(order, "a=va b=vb c=vc! d=vd e=ve k=vk m=vm x=vx y=vy z=vz ");
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a.count("k"), 1u);
  // A key has to match as a whole: k is present, kk is not.
  EXPECT_EQ(a.count("kk"), 0u);
  ASSERT_NE(a.find("y"), a.end());
  EXPECT_EQ(a.find("y")->second, "vy");
}

TEST(Cmd, SuggestionsAreVisibleCommandsNearOrByPrefix) {
  Tree t;
  t.root.Add(std::make_unique<Command>("mcp", "MCP")).run = t.Record("mcp");
  auto& secret = t.root.Add(std::make_unique<Command>("mocks", "hidden"));
  // The name mocks starts with "moc" and would be suggested if it were visible, so its absence
  // below tests the hidden mark.
  secret.hidden = true;
  secret.run = t.Record("mocks");
  // Going from moc to mcp takes two edits, which still counts as near. From v, version is six
  // edits away and comes in by its prefix alone, while mcp at three edits is left out.
  EXPECT_EQ(t.root.SuggestionsFor("moc"), (std::vector<std::string>{"mcp", "mock"}));
  EXPECT_EQ(t.root.SuggestionsFor("v"), (std::vector<std::string>{"version"}));
}

TEST(Cmd, CompletionListsSubcommandsFlagsAndValues) {
  Tree t;
  t.describe->valid_args = {"baseline", "workout"};
  // The last word is the one being completed. The answer has one candidate per line, with a tab
  // before its description if there is one, then a line with a colon and the directive; in the
  // shell scripts the 4 bit stops the fallback to file names.
  ASSERT_FALSE(t.Run({"__complete", "ver"}));
  EXPECT_EQ(t.out.str(), "version\tShow the version\n:4\n");
  // The writer gathers output across runs, so it is emptied before each new request.
  t.out.clear();
  ASSERT_FALSE(t.Run({"__completeNoDesc", "describe", "w"}));
  EXPECT_EQ(t.out.str(), "workout\n:4\n");
  t.out.clear();
  ASSERT_FALSE(t.Run({"__complete", "mock", "start", "--po"}));
  EXPECT_EQ(t.out.str(), "--port\tPort to listen on\n:4\n");
}

}  // namespace

namespace {

TEST(Cmd, CompletionOfFlagValues) {
  // A flag that takes a value completes to its known values, or to nothing; the next
  // word is never taken for a command name.
  Tree t;
  std::string secret;
  // The registration returns the flag itself, so it can be hidden in the same statement. The flag
  // still parses; it just must not appear in the "-" listing below.
  t.root.PersistentFlags().String(&secret, "secret", "", "", "Hidden").hidden = true;
  t.root.PersistentFlags().Lookup("format")->complete_values = [] {
    return std::vector<std::string>{"text", "json", "ndjson"};
  };
  struct Case {
    Args words;
    std::string want;  // the candidates, one per line
  };
  // The known values keep the order they were given in, text before json, while command names are
  // sorted. When flag and value share a word, each candidate repeats the "--format=" part, because
  // the shell replaces the whole word. A lone "-" lists the shorthands first and then the long
  // names, inherited flags included.
  const Case cases[] = {
      {{"--format", ""}, "text\njson\nndjson\n"},
      {{"--format", "n"}, "ndjson\n"},
      {{"--format=", ""}, "describe\nhelp\nmock\nversion\n"},  // "--format=" already holds its value
      {{"--format="}, "--format=text\n--format=json\n--format=ndjson\n"},
      {{"--format=j"}, "--format=json\n"},
      {{"mock", "start", "--format", "t"}, "text\n"},
      {{"--format", "json", "ver"}, "version\n"},
      {{"mock", "start", "--port", ""}, ""},  // a value with no known values
      {{"mock", "start", "-p", ""}, ""},
      {{"mock", "start", "--port="}, ""},
      {{"--json="}, ""},  // a switch takes no value to complete
      {{"--nosuch="}, ""},
      {{"--secret", ""}, ""},  // a hidden flag's value is not a command name either
      {{"--json", "ver"}, "version\n"},  // a switch does not take the next word
      {{"mock", "start", "-"}, "-h\n-p\n-q\n-v\n--duration\n--format\n--help\n--json\n--port\n--quiet\n--tag\n--verbose\n"},
      {{"mock", "start", "--q"}, "--quiet\n"},
  };
  for (const Case& c : cases) {
    Args req{"__completeNoDesc"};
    // The words follow the request as they would from a shell script, so a case ending in "" means
    // that the cursor stands at the start of a new word.
    req.insert(req.end(), c.words.begin(), c.words.end());
    t.out.clear();
    ASSERT_FALSE(t.Run(req));
    // Every answer ends with ":4", also when there is no candidate, so a case that wants nothing
    // still expects that one line.
    EXPECT_EQ(t.out.str(), c.want + ":4\n") << ::testing::PrintToString(c.words);
  }
}

}  // namespace
