// The command-line frame seen from outside: self-check, version, output formats,
// coded errors and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "harness.h"
#include "lib/json.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the program and checks the outer layer around its commands: how flags and formats are read,
// which stream output and errors go to, and which exit code follows. Run and JSON come from the
// base fixture; tests that put a stream on a terminal fill an e2e::Options and call e2e::Run
// themselves. The format chosen on the command line also decides the form of an error: an envelope
// on stdout for JSON, one event line for ndjson, plain text on stderr otherwise.
class Frame : public e2e::ProgramTest {};

TEST_F(Frame, SelfCheckPrintsCommitAndVersionWhateverTheArguments) {
  for (auto args : {std::vector<std::string>{}, {"anything", "--bogus"}}) {
    auto r = Run(args, {{"TESSARIN_SELF_CHECK", "1"}});
    EXPECT_EQ(r.exit_code, 0);
    // FullMatch covers the whole output, so anything printed before or after this one line fails
    // the test.
    EXPECT_TRUE(RE2::FullMatch(r.out, R"(\{"commit":"[0-9a-f]{40}","version":"0\.45\.1"\}\n)")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Only exactly "1" triggers it.
  auto r = Run({"version"}, {{"TESSARIN_SELF_CHECK", "true"}});
  EXPECT_EQ(r.out, "tessarin 0.45.1\n");
}

TEST_F(Frame, VersionForms) {
  auto plain = Run({"version"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "tessarin 0.45.1\n");
  EXPECT_EQ(Run({"--version"}).out, plain.out);
  EXPECT_EQ(Run({"version", "-q"}).out, "");
  EXPECT_EQ(Run({"version", "--build", "-q"}).out, "");

  auto json = Run({"version", "--json"});
  ASSERT_EQ(json.exit_code, 0);
  auto v = JSON(json.out);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Vectors compare in order, so this fixes the sequence of the keys as well as the set.
  // build_date is listed although its value is empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "build_date", "channel", "commit", "gcc_version", "name", "os",
                                            "version"}));
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["channel"], "latest");
  EXPECT_EQ(v["build_date"], "");
  EXPECT_THAT(json.out, StartsWith("{\n  \"arch\": \"amd64\",\n"));
  EXPECT_EQ(Run({"version", "--json", "--build"}).out, json.out);
  EXPECT_EQ(Run({"-q", "--json", "--version"}).out, json.out);
  // --version is accepted after other flags when they are single words, as in --format=json. The
  // next test has the form with a separate value, which is rejected.
  EXPECT_EQ(Run({"--format=json", "--version"}).out, json.out);
  EXPECT_EQ(Run({"version"}, {{"CLAUDECODE", "1"}}).out, json.out) << "agent mode defaults to JSON";
  EXPECT_EQ(Run({"version"}, {{"CLAUDECODE", "1"}, {"TESSARIN_AGENT", "0"}}).out, plain.out);
}

TEST_F(Frame, VersionFlagAfterAValueIsAnUnknownFlag) {
  // The --format flag still takes effect although the command line is wrong, which is why the
  // error arrives as JSON on stdout.
  auto r = Run({"--format", "json", "--version"});
  EXPECT_EQ(r.exit_code, 2);
  auto env = JSON(r.out);
  EXPECT_EQ(env["error_code"], "KQ-CLI-USAGE");
  EXPECT_EQ(env["message"], "unknown flag: --version");
  EXPECT_EQ(r.err, "");
}

TEST_F(Frame, JsonConflictsWithExplicitTextFormat) {
  auto r = Run({"--format", "text", "--json", "version"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
  // The conflict itself is reported as JSON, so --json prevails for the error. Comparing raw text
  // also fixes key order, indent and the final newline.
  EXPECT_EQ(r.out,
            "{\n  \"class\": \"usage\",\n  \"error_code\": \"KQ-CLI-USAGE\",\n  \"exit_code\": 2,\n"
            "  \"message\": \"--json conflicts with --format text\"\n}\n");
}

TEST_F(Frame, UnknownCommandSuggestsNearestNames) {
  auto json = Run({"verison", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  auto env = JSON(json.out);
  EXPECT_EQ(env["did_you_mean"], lib::json::Value::array({"version"}));
  EXPECT_EQ(env["message"], "unknown command \"verison\" for \"tessarin\"");

  auto text = Run({"verison"});
  EXPECT_EQ(text.exit_code, 2);
  EXPECT_EQ(text.out, "");
  EXPECT_THAT(text.err, HasSubstr("unknown command \"verison\" for \"tessarin\" \u00b7 did you mean version?"));
  EXPECT_THAT(text.err, HasSubstr("\nUSAGE\n  tessarin <command> [flags]\n\nRun 'tessarin --help' for details.\n"));
  EXPECT_EQ(text.err.find("\x1b["), std::string::npos) << "no colour on a pipe";
}

TEST_F(Frame, RemovedFlagIsACodedUsageError) {
  // Both spellings have to give the same error; in the first, "x" must not be reported as an extra
  // word instead.
  for (auto args : {std::vector<std::string>{"version", "--registry", "x", "--json"},
                    {"version", "--registry=x", "--json"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 2);
    auto env = JSON(r.out);
    EXPECT_EQ(env["error_code"], "KQ-FLAG-REMOVED");
    EXPECT_EQ(env["message"], "That flag no longer exists.");
    EXPECT_THAT(env["detail"].get<std::string>(), StartsWith("--registry was removed"));
    EXPECT_THAT(env["hint"].get<std::string>(), StartsWith("TESSARIN_API_URL="));
    // The class is user although the exit code is 2. The --json conflict above has the same code
    // with class usage, so the class cannot be worked out from the exit code.
    EXPECT_EQ(env["class"], "user");
  }
}

TEST_F(Frame, UnknownFlagSuggestsFlags) {
  auto r = Run({"version", "--buidl", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  auto env = JSON(r.out);
  EXPECT_EQ(env["message"], "unknown flag: --buidl");
  EXPECT_EQ(env["did_you_mean"], lib::json::Value::array({"--build"}));
}

TEST_F(Frame, ExtraWordsAndBadValues) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"version", "extra", "--json"}, "unknown command \"extra\" for \"tessarin version\""},
      {{"version", "-x", "--json"}, "unknown shorthand flag: 'x' in -x"},
      {{"version", "--format", "yaml", "-q"}, ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[1];
    // An empty message marks the case that asks for no JSON, so its output is not parsed and the
    // exit code is the whole check.
    if (!c.message.empty()) {
      EXPECT_EQ(JSON(r.out)["message"], c.message);
    }
  }
  // A value that does not read says what is wrong in this program's words; a typed
  // argument echoed back never sends an escape sequence to the terminal.
  auto port = Run({"mock", "start", "--port", "x"});
  EXPECT_EQ(port.exit_code, 2);
  EXPECT_THAT(port.err, HasSubstr("invalid argument \"x\" for \"--port\" flag: not a whole number"));
  EXPECT_EQ(port.err.find("strconv"), std::string::npos) << port.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version", "--fo\x1b[31m"}, {"version", "-\x1b[31m"}, {"mock", "start", "--port", "\x1b[2J"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    // In C++ "\\x1b" is four visible characters, a backslash followed by x1b. The message must
    // contain them, and the next line makes sure that the real escape byte is gone.
    EXPECT_THAT(r.err, HasSubstr("\\x1b")) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
  auto yaml = Run({"version", "--format", "yaml"});
  EXPECT_THAT(yaml.err, HasSubstr("invalid --format \"yaml\" (expected: text|json|ndjson)"));
  // Blanks around the value and capital letters are accepted, unlike an unknown name.
  EXPECT_EQ(Run({"version", "--format", " JSON "}).exit_code, 0);
}

TEST_F(Frame, ColourFollowsTheStreamItIsWrittenTo) {
  // Each stream on a terminal of its own or redirected: escapes appear on a terminal
  // and never in a redirected stream, whatever the other one is.
  struct Case {
    std::vector<std::string> args;
    std::string err_text;  // a text that the error stream holds either way
    std::string painted;   // the pointer's painted part, followed by the reset when painted
  };
  const Case cases[] = {
      {{"moc"}, "USAGE", "'tessarin --help'"},
      {{"completion", "tcsh"}, "unsupported shell", ""},  // no pointer: not a usage error
  };
  for (const Case& c : cases) {
    // Four stream pairings per case, eight runs in all. The mixed pairings matter most: a colour
    // decision taken from stdout alone would paint a redirected stderr, or leave a terminal plain.
    for (bool out_tty : {true, false}) {
      for (bool err_tty : {true, false}) {
        e2e::Options o;
        o.env = {{"TERM", "xterm-256color"}};
        o.stdout_tty = out_tty;
        o.stderr_tty = err_tty;
        auto r = e2e::Run(home.path(), c.args, o);
        std::string where = c.args[0] + (out_tty ? " out:tty" : " out:pipe") + (err_tty ? " err:tty" : " err:pipe");
        EXPECT_NE(r.exit_code, 0) << where;
        ASSERT_THAT(r.err, HasSubstr(c.err_text)) << where;
        // Comparing two bools tests both directions at once: an escape must be present on a
        // terminal and absent in a pipe.
        EXPECT_EQ(r.err.find('\x1b') != std::string::npos, err_tty) << where << "\n" << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << where;
        // The pointer is painted too, not only the error block above it.
        if (!c.painted.empty()) {
          // The escape directly after the text shows that this very part was painted; one
          // elsewhere in the message would already satisfy the check above.
          EXPECT_EQ(r.err.find(c.painted + "\x1b[") != std::string::npos, err_tty) << where << "\n" << r.err;
        } else {
          EXPECT_EQ(r.err.find("--help"), std::string::npos) << where << "\n" << r.err;
        }
      }
    }
  }
  // NO_COLOR and TERM=dumb hold for every stream.
  for (auto env : std::vector<std::map<std::string, std::string>>{{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}},
                                                                  {{"TERM", "dumb"}}}) {
    e2e::Options o;
    o.env = env;
    // Both streams are terminals, so plain output here has to come from the environment and not
    // from a redirection.
    o.stdout_tty = o.stderr_tty = true;
    auto r = e2e::Run(home.path(), {"moc"}, o);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
}

TEST_F(Frame, NdjsonOnACommandThatDoesNotStream) {
  auto r = Run({"version", "--format", "ndjson"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // The "re" delimiter is needed because the pattern contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The time must have three decimals and either Z or a
  // signed offset.
  EXPECT_TRUE(RE2::PartialMatch(
      r.out, R"re(^\{"event":"error","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","command":"tessarin version",)re"))
      << r.out;
  auto ev = JSON(r.out);
  EXPECT_EQ(ev["ok"], false);
  EXPECT_THAT(ev["message"].get<std::string>(), HasSubstr("--format ndjson is only supported by commands that stream"));

  auto unknown = Run({"nosuch", "--format", "ndjson"});
  // No command was matched, so the event names the program itself.
  EXPECT_EQ(JSON(unknown.out)["command"], "tessarin");
}

TEST_F(Frame, EventTimeFollowsTheLocalZone) {
  auto utc = Run({"version", "--format", "ndjson"}, {{"TZ", "UTC"}});
  EXPECT_TRUE(RE2::PartialMatch(utc.out, R"re("ts":"[^"]+Z")re")) << utc.out;
  // This zone is five and a half hours ahead of UTC, so the minutes of the offset are tested too;
  // a whole-hour zone would hide their loss.
  auto east = Run({"version", "--format", "ndjson"}, {{"TZ", "Asia/Kolkata"}});
  EXPECT_TRUE(RE2::PartialMatch(east.out, R"re("ts":"[^"]+\+05:30")re")) << east.out;
}

TEST_F(Frame, RootWithoutWordsPrintsHelp) {
  auto r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, StartsWith("Build apps on the Zentrix Interface\n\nUSAGE\n  tessarin <command> [flags]\n"));
  EXPECT_THAT(r.out, HasSubstr("\nFLAGS\n  --json         Shorthand for --format json\n"));
  EXPECT_EQ(Run({"--help"}).out, r.out);
}

TEST_F(Frame, HandoffErrorFileGetsTheEnvelope) {
  auto file = home.path() / "handoff.json";
  // No JSON was asked for, yet the file must receive the envelope, so the variable works
  // independently of the output format.
  auto r = Run({"verison"}, {{"TESSARIN_HANDOFF_ERROR", file.string()}});
  EXPECT_EQ(r.exit_code, 2);
  auto v = lib::json::ParseFile(file);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["error_code"], "KQ-CLI-USAGE");
  // The mask keeps the nine permission bits and drops others such as setuid. What is left must be
  // exactly 0600, so group and others have no access.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
