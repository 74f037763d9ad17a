/*
 * Pins down how errors are reported: exit codes, the JSON envelope, the cleaning of server text,
 * the fix read from a hint and the verdict on a command line. Tables and literal JSON strings make
 * a change in a rule's priority, in key order or in escaping show up as a failure. The two Traits
 * tests register a command tree through SetTraitsRoot and clear it again before they return.
 */
#include "cli/errors.h"

#include <gtest/gtest.h>

#include "app/root.h"
#include "cli/traits.h"
#include "lib/json.h"

namespace {

using cli::CLIError;
using cli::ErrorClass;
using cli::ExitCodeFor;

CLIError Coded(std::string code, ErrorClass cls = ErrorClass::User) {
  CLIError e = cli::NewUserError(std::move(code), "Title.");
  // Replaces the class that NewUserError chose, so that a case can combine any code with any
  // class.
  e.Class = cls;
  return e;
}

// Here cls is the server's own word for the class, which apiErrorClass translates later.
cli::APIError Api(std::string code, std::string cls = "user") {
  cli::APIError a;
  a.Code = std::move(code);
  a.Title = "Platform said no.";
  a.Class = std::move(cls);
  return a;
}

TEST(ExitCodeFor, Table) {
  struct Case {
    const char* name;
    lib::Error err;
    int code;
  };
  // Near-twins mark the edges of the rules: parser text counts as usage when bare but not when
  // wrapped, and -NOTFOUND gives 4 where -NOT-FOUND gives 1. A coded error, by contrast, keeps its
  // status behind a wrapper.
  const Case cases[] = {
      {"none", lib::Error(), 0},
      {"uncoded", lib::Err("boom"), 1},
      {"usage error", cli::UsageError("bad"), 2},
      {"parser text", lib::Err("unknown flag: --x"), 2},
      {"parser text wrapped", lib::WrapWith("ctx", lib::Err("accepts 1 arg(s), received 0")), 1},
      {"auth", Coded("KQ-AUTH-001"), 3},
      {"forbidden", Coded("KQ-PLATFORM-403"), 3},
      {"removed flag", Coded("KQ-FLAG-REMOVED"), 2},
      {"usage class", Coded("KQ-CFG-003", ErrorClass::Usage), 2},
      {"not found 404", Coded("KQ-PLATFORM-404"), 4},
      {"not found word", Coded("KQ-MOCK-NOTFOUND"), 4},
      {"inner hyphen is not not-found", Coded("KQ-INST-NOT-FOUND"), 1},
      {"net", Coded("KQ-NET-003"), 5},
      {"transient class", Coded("KQ-X-1", ErrorClass::Transient), 5},
      {"server class", Coded("KQ-PLATFORM-500", ErrorClass::Server), 1},
      {"api transient", Api("KQ-PLATFORM-502", "transient"), 5},
      {"api 404", Api("KQ-PLATFORM-404"), 4},
      {"coded wrapped", lib::WrapWith("while doing it", Coded("KQ-AUTH-002")), 3},
      {"silent auth", cli::SilentWith(Coded("KQ-AUTH-009")), 3},
      {"errSilent", cli::ErrSilent(), 1},
      {"errSilent wrapped", lib::WrapWith("ctx", cli::ErrSilent()), 1},
      {"coded usage-looking text is not usage", Coded("KQ-X-2"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCodeFor(c.err), c.code) << c.name;
}

// Comparing the compact text, not the parsed value, makes key order and escaping part of the test.
std::string Envelope(const lib::Error& e) { return lib::json::Dump(cli::errorEnvelope(e), lib::json::kCompact); }

TEST(ErrorEnvelope, Shapes) {
  EXPECT_EQ(Envelope(lib::Err("boom")), R"({"class":"unknown","error_code":"KQ-UNKNOWN","exit_code":1,"message":"boom"})");
  EXPECT_EQ(Envelope(lib::Err("unknown flag: --x")),
            R"({"class":"usage","error_code":"KQ-CLI-USAGE","exit_code":2,"message":"unknown flag: --x"})");

  cli::UsageError u("missing <scenario> for \"tessarin mock describe\"");
  u.Hint = "tessarin mock describe --help";
  u.ValidValues = {"a", "b"};
  EXPECT_EQ(Envelope(u),
            R"({"class":"usage","error_code":"KQ-CLI-USAGE","exit_code":2,"fix":{"command":"tessarin mock describe --help",)"
            R"("safe_to_run":true,"needs_human":false},"message":"missing \u003cscenario\u003e for \"tessarin mock describe\"",)"
            R"("valid_values":["a","b"]})");

  // A hint that only repeats the fix is not written twice; the wrapped text is not used.
  CLIError auth = cli::NewUserError("KQ-AUTH-001", "Not signed in.").WithDetail("No token.").WithHint("tessarin login");
  lib::Error wrapped = lib::WrapWith("whoami", auth);
  lib::json::Value env = cli::errorEnvelope(wrapped);
  EXPECT_EQ(env["message"], "Not signed in.");
  EXPECT_FALSE(env.contains("hint"));
  EXPECT_EQ(env["fix"]["command"], "tessarin login");
  EXPECT_EQ(env["exit_code"], 3);

  // Title, hint, detail and upstream message each carry something the cleaning has to remove:
  // colour, window-title and clear-screen sequences, an access token and a bearer token.
  cli::APIError api = Api("KQ-PLATFORM-500", "server");
  api.Detail = "upstream said \x1b[31mno\x1b[0m";
  api.Title = "Denied \x1b]0;pwned\x07 access_token=abcdef123456";
  api.Hint = "retry \x1b[2J";
  api.upstream = cli::Upstream{502, "bad_gateway", "token abc Bearer secret-token-value", ""};
  env = cli::errorEnvelope(api);
  EXPECT_EQ(env["class"], "server");
  EXPECT_EQ(env["upstream"]["status"], 502);
  EXPECT_EQ(env["upstream"]["code"], "bad_gateway");
  // The empty trace id is left out, not written as an empty string.
  EXPECT_FALSE(env["upstream"].contains("trace_id"));
  EXPECT_EQ(env["upstream"]["message"].get<std::string>().find("secret-token-value"), std::string::npos);
  for (const char* key : {"detail", "message", "hint"}) {
    EXPECT_EQ(env[key].get<std::string>().find('\x1b'), std::string::npos) << key;
  }
  EXPECT_EQ(env["message"].get<std::string>().find("abcdef123456"), std::string::npos);

  // The platform error is only the cause here. The outer CLIError fills the envelope, and upstream
  // is read in the platform branch alone.
  CLIError outer = cli::NewUserError("KQ-ORG-1", "Wrapped platform error.").WithCause(api);
  EXPECT_FALSE(cli::errorEnvelope(outer).contains("upstream"));
}

TEST(ScrubbedError, ServerTextIsScrubbedAndCutWhileCodedErrorsPass) {
  // The 600 trailing letters push the text over the limit, so one input shows both the redaction
  // and the cut.
  lib::Error raw = lib::Err("decode orvi response: Bearer abc.def refresh_token=r1 " + std::string(600, 'x'));
  lib::Error out = cli::scrubbedError(raw);
  EXPECT_EQ(out.Message().find("abc.def"), std::string::npos);
  EXPECT_EQ(out.Message().find("r1"), std::string::npos);
  EXPECT_LE(out.Message().size(), 310u);
  // The raw error stays reachable as the cause; comparing pointers proves it is the same object
  // and not a copy of its text.
  EXPECT_EQ(out.Cause().get(), raw.get());
  // Nothing to scrub: the very error comes back.
  lib::Error plain = lib::Err("disk full");
  EXPECT_EQ(cli::scrubbedError(plain).get(), plain.get());
  lib::Error coded = Coded("KQ-X-1");
  EXPECT_EQ(cli::scrubbedError(coded).get(), coded.get());
  EXPECT_FALSE(cli::scrubbedError({}));
  // A server's text that begins like the parser's own is still scrubbed.
  EXPECT_EQ(cli::scrubbedError(lib::Err("invalid argument: Bearer t0k")).Message(), "invalid argument: Bearer REDACTED");
}

TEST(FixFromHint, FirstLineCommands) {
  // An empty second text means that no fix is found. "run tessarin login, then retry" is cut at
  // the comma, but what remains does not begin with the program's name. "--examples" fails because
  // it contains "example", and the theme hint because its command stands on the second line.
  const std::pair<const char*, const char*> cases[] = {
      {"tessarin velmora setup (it installs the plugin)", "tessarin velmora setup"},
      {"run tessarin login, then retry", ""},
      {"  e.g. $ tessarin doctor   # checks everything\nmore", "tessarin doctor"},
      {"tessarin login --ci-token <token>", ""},
      {"tessarin doctor --examples", ""},
      {"Pick a theme.\ntessarin config show", ""},
      {"tessarin", "tessarin"},
      {"tessarinx", ""},
      {"tessarin mock start, then open the page", "tessarin mock start"},
  };
  for (auto [hint, want] : cases) {
    auto fix = cli::fixFromHint(hint);
    EXPECT_EQ(fix ? fix->command : "", want) << hint;
  }
}

TEST(WithDidYouMean, Tails) {
  EXPECT_EQ(cli::withDidYouMean("No such scenario.", {}), "No such scenario.");
  EXPECT_EQ(cli::withDidYouMean("No such scenario.", {"baseline"}), "No such scenario \u00b7 did you mean baseline?");
  // Two full stops go in and one stays, and the last of three names follows "or" without a comma.
  EXPECT_EQ(cli::withDidYouMean("Nope..", {"a", "b", "c"}), "Nope. \u00b7 did you mean a, b or c?");
}

TEST(Traits, ClassifyFixAgainstTheTree) {
  // Traits resolve lines against the registered tree; the frame's commands suffice here.
  auto root = app::NewRoot();
  // SetTraitsRoot gets a bare pointer while root keeps ownership, so the reset at the end has to
  // come before root is destroyed.
  cli::SetTraitsRoot(root.get());
  // The pair reads safe to run first, then needs a human.
  EXPECT_EQ(cli::classifyFix("tessarin version"), std::make_pair(true, false));
  EXPECT_EQ(cli::classifyFix("tessarin version --help"), std::make_pair(true, false));
  EXPECT_EQ(cli::classifyFix("tessarin help version"), std::make_pair(true, false));
  EXPECT_EQ(cli::classifyFix("tessarin"), std::make_pair(false, true)) << "the bare program opens the interface";
  // An unknown line gets false twice: it is not safe to run, yet it is not marked as a person's
  // job either.
  EXPECT_EQ(cli::classifyFix("tessarin nosuch"), std::make_pair(false, false));
  EXPECT_EQ(cli::classifyFix("git status"), std::make_pair(false, false));
  // The program's name is dropped, and so is the flag's value: workout appears in neither the path
  // nor the flags.
  auto [path, flags] = cli::splitCommand("tessarin mock start --scenario workout --json");
  EXPECT_EQ(path, "mock start");
  EXPECT_EQ(flags, (std::set<std::string>{"--scenario", "--json"}));
  cli::SetTraitsRoot(nullptr);
}

TEST(Traits, CodedErrorsBuiltOutsideTheFrameJudgeTheirFixByTheTree) {
  // A service builds its coded error with lib's builders alone: the fix's two answers and
  // whether the line needs a sign-in must still come from the tree the frame registered.
  auto root = app::NewRoot();
  cli::SetTraitsRoot(root.get());
  // WithFix stores both answers in the error while it is being built, so the tree must be
  // registered before this line.
  lib::CLIError e = lib::NewUserError("KQ-TEST-1", "t").WithFix("tessarin version");
  ASSERT_TRUE(e.Fix);
  EXPECT_TRUE(e.Fix->safe_to_run);
  EXPECT_FALSE(e.Fix->needs_human);
  lib::CLIError bare = lib::NewUserError("KQ-TEST-2", "t").WithFix("tessarin");
  EXPECT_FALSE(bare.Fix->safe_to_run);
  EXPECT_TRUE(bare.Fix->needs_human);
  EXPECT_TRUE(lib::ClassifyLine("tessarin project list").requires_auth);
  EXPECT_FALSE(lib::ClassifyLine("tessarin version").requires_auth);
  EXPECT_FALSE(lib::ClassifyLine("tessarin nosuch").found);
  cli::SetTraitsRoot(nullptr);
  // Without a tree no line is known, so nothing is safe to run unprompted.
  lib::CLIError none = lib::NewUserError("KQ-TEST-3", "t").WithFix("tessarin version");
  // The same line was safe to run above; only the missing tree changes the answer.
  EXPECT_FALSE(none.Fix->safe_to_run);
  EXPECT_FALSE(lib::ClassifyLine("tessarin project list").requires_auth);
}

}  // namespace
