// tessarin velmora experiment and velmora ai-link through the program, against a fake
// Velmora over HTTPS: the experiment with a CI-token sign-in and a team in "o1", the
// commands a person must run through a pseudo-terminal (script from util-linux), ai-link
// with a telemetry credential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "velmora_host.h"

namespace velmora_experiment_e2e {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Wraps the text in single quotes for a POSIX shell. A quote inside has to close the string, add
// an escaped quote and open it again, so a'b becomes 'a'\''b'. AtTerminal relies on this because
// script takes the whole command as one string.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Creates missing parent directories and replaces any earlier content. The temporary stream closes
// at the end of the statement, so the text is written out before the program is started next.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Whole seconds since the epoch, the unit of both the token's iat claim and the credential's
// expiry.
long long Seconds() { return static_cast<long long>(std::time(nullptr)); }

// Each test gets its own home directory, fake server and team file. The members are built in
// declaration order and each needs the one before: tmp gives home, home gives ca, and ca goes to
// the fake. Destruction runs the other way, so the server goes before its directory.
class VelmoraExperiment : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path ca = home / "ca.pem";
  e2e::FakeVelmora velmora{ca};
  // The token carries org "o9" while team.json says "o1". The difference is deliberate input: the
  // x-org-id checks can then tell which of the two sources the program used.
  std::string token = httpc::testing::MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"o9","iat":)" +
                                              std::to_string(Seconds()) + "}");
  // Method, space and path make the key under which the fake both scripts an answer and returns
  // the recorded requests.
  const std::string kStatusRoute = "GET /velmora/v1/token-efficiency/experiment";

  // The base ends in a slash, yet the scripted routes have a single slash before v1, so the
  // program has to join the two without doubling it.
  void SetUp() override { Team(velmora.URL() + "/velmora/"); }

  // Replaces the whole team file, so a test can call it again to move the program to another base.
  // The address goes into the JSON unescaped and must not hold a quote or backslash.
  void Team(const std::string& api) {
    WriteFile(home / ".tessarin/guard/team.json", R"({"org":"o1","api":")" + api + R"("})");
  }
  // SSL_CERT_FILE names the same PEM path that the fake was given, which lets the program accept
  // the fake's certificate. Every way of starting the program here has to pass this map.
  std::map<std::string, std::string> Env() const {
    return {{"SSL_CERT_FILE", ca.string()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
  }
  // Standard input is the given text, not a terminal, so commands that insist on a person refuse
  // when started this way.
  e2e::Result Run(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    e2e::Options o;
    o.env = Env();
    o.stdin_text = stdin_text;
    return e2e::Run(home, args, o);
  }
  // Standard input on a terminal, as a person runs the program; output and errors both
  // arrive in out.
  e2e::Result AtTerminal(const std::vector<std::string>& args) {
    std::string cmd = ShellQuote(e2e::Binary());
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    e2e::Options o;
    o.env = Env();
    // With -c, script runs the command on a pseudo-terminal; -e hands back the command's own exit
    // code, which the tests compare, and -q drops script's own messages. /dev/null takes the
    // typescript file.
    return e2e::RunProgram("script", home, {"-qec", cmd, "/dev/null"}, o);
  }
  // Signing in with a CI token makes no request to the fake, so tests may call this first and
  // still count requests from zero.
  void SignIn() {
    auto r = Run({"login", "--ci-token", token});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  lib::json::Value JSON(const std::string& text) { return e2e::ParseJSON(text); }
};

TEST_F(VelmoraExperiment, NobodySignedInSendsNothing) {
  for (auto args : std::vector<std::vector<std::string>>{{"velmora", "experiment", "status"},
                                                         {"velmora", "experiment", "schedule", "--json"}}) {
    // Output and errors are joined because the --json form may report on another stream than the
    // text form; the code and the words must appear in both cases.
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("KQ-AUTH-001"));
    EXPECT_THAT(r.out + r.err, HasSubstr("Not signed in"));
  }
  // A terminal is supplied so that the missing sign-in, exit code 3, is what stops the command,
  // and not the missing person.
  auto reg = AtTerminal({"velmora", "experiment", "register", "--start-day", "2026-11-02"});
  EXPECT_EQ(reg.exit_code, 3) << reg.out;
  EXPECT_THAT(reg.out, HasSubstr("KQ-AUTH-001"));
  EXPECT_TRUE(velmora.Requests().empty());
}

TEST_F(VelmoraExperiment, StatusWithoutAnExperiment) {
  SignIn();
  // One scripted answer serves both runs below: the fake keeps giving it after the first request.
  velmora.Script(kStatusRoute, 200, R"({"experiment":null,"enrolled":false})");
  auto j = Run({"velmora", "experiment", "status", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.out << j.err;
  // The exact text fixes the key order, the two-space indent and the final newline, and shows that
  // a missing experiment is printed as null, not left out.
  EXPECT_EQ(j.out, "{\n  \"experiment\": null,\n  \"enrolled\": false\n}\n");
  auto t = Run({"velmora", "experiment", "status"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_THAT(t.out, HasSubstr("No token experiment"));
  EXPECT_THAT(t.out, HasSubstr("An admin registers one with tessarin velmora experiment register."));
  auto seen = velmora.Requests(kStatusRoute);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer " + token);
  // The team file's org wins over the "o9" inside the token.
  EXPECT_EQ(seen[0].Header("x-org-id"), "o1");
}

TEST_F(VelmoraExperiment, ActionsNeedAPersonAtATerminal) {
  SignIn();
  // Signed in but without a terminal, the command fails with exit code 1. Adding --json changes
  // the kind of failure: it is a usage error, exit code 2, reported as JSON on standard output.
  auto piped = Run({"velmora", "experiment", "enroll"});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_THAT(piped.err, HasSubstr("KQ-EXP-008"));
  EXPECT_THAT(piped.err, HasSubstr("Only you can enroll, at an interactive terminal"));
  auto json = Run({"velmora", "experiment", "enroll", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_EQ(JSON(json.out)["message"], "--json is not supported by 'tessarin velmora experiment enroll'");
  // A terminal does not make an agent's shell a person.
  std::string cmd = "CLAUDECODE=1 " + ShellQuote(e2e::Binary()) + " velmora experiment cancel --id e1";
  e2e::Options o;
  o.env = Env();
  auto agent = e2e::RunProgram("script", home, {"-qec", cmd, "/dev/null"}, o);
  EXPECT_EQ(agent.exit_code, 1) << agent.out;
  EXPECT_THAT(agent.out, HasSubstr("KQ-EXP-008"));
  EXPECT_TRUE(velmora.Requests().empty());
}

TEST_F(VelmoraExperiment, EnrollAtATerminal) {
  SignIn();
  // The id "e/1 x" holds a slash and a space. Both must be percent-encoded, or the slash would
  // split the id into two path segments and reach another route.
  const std::string route = "POST /velmora/v1/token-efficiency/experiment/e%2F1%20x/enroll";
  velmora.Script(route, 200, "{}");
  auto r = AtTerminal({"velmora", "experiment", "enroll", "--id", "e/1 x"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("You are enrolled"));
  auto all = velmora.Requests();
  // A single request means that a given --id skips the lookup of the open experiment.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method + " " + all[0].path, route);
  EXPECT_EQ(all[0].body, "{}");
  EXPECT_EQ(all[0].Header("authorization"), "Bearer " + token);
  EXPECT_EQ(all[0].Header("x-org-id"), "o1");
  EXPECT_EQ(all[0].Header("content-type"), "application/json");

  // Without --id the open experiment is looked up first; activate reports the count.
  velmora.Script(kStatusRoute, 200,
                 R"({"experiment":{"id":"exp-7","status":"draft","spec":{"start_day":"2026-11-02T00:00:00Z"}},"enrolled":true})");
  velmora.Script("POST /velmora/v1/token-efficiency/experiment/exp-7/activate", 200, R"({"participants":1})");
  auto act = AtTerminal({"velmora", "experiment", "activate"});
  ASSERT_EQ(act.exit_code, 0) << act.out;
  EXPECT_THAT(act.out, HasSubstr("The experiment is active"));
  EXPECT_THAT(act.out, HasSubstr("1 participant"));
  // "1 participant" is also found inside "1 participants", so the singular needs this second
  // check.
  EXPECT_THAT(act.out, Not(HasSubstr("1 participants")));
}

TEST_F(VelmoraExperiment, RegisterChecksTheDayAndSendsTheFlagsGiven) {
  SignIn();
  // The text has the right shape but February 2026 ends on the 28th, so a check of the digits and
  // dashes alone would let it through. The refusal comes before any request.
  auto bad = AtTerminal({"velmora", "experiment", "register", "--start-day", "2026-02-30"});
  EXPECT_EQ(bad.exit_code, 2) << bad.out;
  EXPECT_THAT(bad.out, HasSubstr("--start-day must be a date like 2026-11-02"));
  EXPECT_TRUE(velmora.Requests().empty());

  const std::string route = "POST /velmora/v1/token-efficiency/experiment";
  velmora.Script(route, 200,
                 R"({"id":"exp-9","status":"draft","spec":{"start_day":"2026-11-02T00:00:00Z","time_zone":"Europe/Berlin","working_days":20}})");
  auto r = AtTerminal({"velmora", "experiment", "register", "--start-day", "2026-11-02", "--working-days", "20",
                       "--time-zone", "Europe/Berlin"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto sent = velmora.Requests(route);
  ASSERT_EQ(sent.size(), 1u);
  // The day goes out as a plain date and the day count as a number. The whole body is compared, so
  // a field for a flag that was not given would fail here.
  EXPECT_EQ(sent[0].body, R"({"start_day":"2026-11-02","time_zone":"Europe/Berlin","working_days":20})");
  EXPECT_THAT(r.out, HasSubstr("Registered a draft experiment"));
  // The answer's start_day is a full timestamp, "2026-11-02T00:00:00Z"; the message shows just its
  // date part.
  EXPECT_THAT(r.out, HasSubstr("from 2026-11-02 (Europe/Berlin), 20 working days"));
}

TEST_F(VelmoraExperiment, ServerFailuresAreCodedAndCleaned) {
  SignIn();
  // A 500 on the schedule maps to KQ-EXP-001, while the 409 on the status further down maps to
  // KQ-EXP-005. The service's own text is kept apart from the message, in detail.
  velmora.Script("GET /velmora/v1/token-efficiency/me/schedule", 500, "boom");
  auto r = Run({"velmora", "experiment", "schedule", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-EXP-001");
  EXPECT_EQ(v["message"], "Velmora could not read your schedule (500).");
  EXPECT_EQ(v["detail"], "boom");

  // A service text with terminal controls reaches the terminal without them.
  velmora.Script(kStatusRoute, 409, "not now \x1b]0;owned\x07 please");
  auto t = Run({"velmora", "experiment", "status"});
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_THAT(t.err, HasSubstr("KQ-EXP-005"));
  EXPECT_THAT(t.err, HasSubstr("not now"));
  EXPECT_THAT(t.err, Not(HasSubstr("\x1b]0")));
}

TEST_F(VelmoraExperiment, ATeamBaseInClearIsRefusedBeforeAnythingIsSent) {
  SignIn();
  // Replaces the team file from SetUp after the sign-in, so the credentials exist and the
  // clear-text base alone causes the refusal.
  Team("http://velmora.example.com/velmora");
  auto r = Run({"velmora", "experiment", "status", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-CFG-HTTPS");
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("refusing to send credentials to http://velmora.example.com"));
}

// ---------------------------------------------------------------------------------
// ai-link

class VelmoraAILink : public VelmoraExperiment {
 protected:
  // Lies under the base class's home, which is already set when this member is initialised.
  fs::path cred = home / ".config/velmora/telemetry.json";
  // Writes a credential with an hour left to run, so its access token can be used as it is, and
  // limits the file to its owner. Doubled braces are fmt's way to print a single one.
  void Credential(const std::string& base) {
    WriteFile(cred, fmt::format(R"({{"access_token":"TT","access_expires_at_epoch":{},"api_base":"{}","refresh_token":"R1"}})",
                                Seconds() + 3600, base));
    fs::permissions(cred, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Supplies a complete, valid set of flags except for the repository. Callers add --repo or give
  // a checkout as the working directory.
  e2e::Result Link(std::vector<std::string> extra, const fs::path& cwd = {}) {
    std::vector<std::string> args{"velmora", "ai-link", "--pr", "42", "--issue", "ENG-123", "--tenant", "acme",
                                  "--issue-provider", "linear", "--type", "defect"};
    args.insert(args.end(), extra.begin(), extra.end());
    e2e::Options o;
    o.env = Env();
    o.cwd = cwd;
    return e2e::Run(home, args, o);
  }
};

TEST_F(VelmoraAILink, RefusalsBeforeAnythingIsSent) {
  // Each row passes the checks of the stages before its own, so the table also fixes their order:
  // required flags, then type and provider, then the repository, then telemetry. A pull request
  // number of 0 counts as missing, and "Defect" fails because case matters.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--pr", "0", "--issue", "X", "--tenant", "t", "--issue-provider", "linear", "--type", "defect"},
       "--pr, --issue and --tenant are required"},
      {{"--pr", "1", "--issue", "X", "--issue-provider", "linear", "--type", "defect"},
       "--pr, --issue and --tenant are required"},
      {{"--pr", "1", "--issue", "X", "--tenant", "t", "--issue-provider", "linear", "--type", "Defect"},
       "--type must be defect or rework"},
      {{"--pr", "1", "--issue", "X", "--tenant", "t", "--issue-provider", "github", "--type", "rework"},
       "--issue-provider must be linear or jira"},
      {{"--pr", "1", "--issue", "X", "--tenant", "t", "--issue-provider", "jira", "--type", "rework"},
       "not in a GitHub or GitLab repository; pass --repo owner/name"},
      {{"--pr", "1", "--issue", "X", "--tenant", "t", "--issue-provider", "jira", "--type", "rework", "--repo", "a/b"},
       "telemetry is off: run tessarin velmora telemetry on"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"velmora", "ai-link"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.want;
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  // A credential without a refresh token is telemetry off too.
  WriteFile(cred, R"({"access_token":"TT","api_base":"https://x.example"})");
  EXPECT_THAT(Link({"--repo", "acme/app"}).err, HasSubstr("telemetry is off: run tessarin velmora telemetry on"));
  EXPECT_TRUE(velmora.Requests().empty());
}

TEST_F(VelmoraAILink, PostsTheLinkWithTheTelemetryToken) {
  Credential(velmora.URL());
  velmora.Script("GET /v1/token-efficiency/me/arm", 200, R"({"arm":"on"})");
  // One answer for each post, in order.
  velmora.Script("POST /v1/telemetry/issue-links", 201, "{}");
  // The three answers meet the three Link calls below: 201 for the first, 403 for the one from the
  // checkout, 500 for the one with --gitlab.
  velmora.Script("POST /v1/telemetry/issue-links", 403, "{}");
  velmora.Script("POST /v1/telemetry/issue-links", 500, "{}");
  auto r = Link({"--repo", "acme/app", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The confirmation is this plain sentence even though --json was given.
  EXPECT_EQ(r.out, "Recorded defect ENG-123 on acme/app#42.\n");
  auto sent = velmora.Requests("POST /v1/telemetry/issue-links");
  ASSERT_EQ(sent.size(), 1u);
  // The confidence and evidence_ref values come from no flag, and the provider is github when
  // --repo stands alone.
  EXPECT_EQ(sent[0].body,
            R"({"provider":"github","repo":"acme/app","pr_number":42,"issue_provider":"linear","tenant_id":"acme",)"
            R"("issue_id":"ENG-123","link_type":"defect","confidence":1,"evidence_ref":"cli:ai-link"})");
  // The token is the one in the credential file; no sign-in has taken place in this test.
  EXPECT_EQ(sent[0].Header("authorization"), "Bearer TT");

  // The repository from the checkout's origin; the service's refusals in words.
  fs::path repo = home / "work";
  fs::create_directories(repo);
  e2e::Options o;
  // An empty repository with a remote is enough: neither git command contacts the host named in
  // the address.
  ASSERT_EQ(e2e::RunProgram("git", home, {"-C", repo.string(), "init", "-q"}, o).exit_code, 0);
  ASSERT_EQ(e2e::RunProgram("git", home, {"-C", repo.string(), "remote", "add", "origin",
                                          "https://gitlab.com/grp/svc.git"}, o).exit_code, 0);
  auto refused = Link({}, repo);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("Velmora has no AI contribution from you for that pull request yet"));
  auto last = velmora.Requests("POST /v1/telemetry/issue-links").back();
  EXPECT_THAT(last.body, HasSubstr(R"("provider":"gitlab","repo":"grp/svc")"));
  // A 403 is explained in words, but a 500 is reported by its number. --gitlab changes the
  // provider for a repository named by --repo.
  EXPECT_THAT(Link({"--repo", "acme/app", "--gitlab"}).err, HasSubstr("HTTP 500"));
  EXPECT_THAT(velmora.Requests("POST /v1/telemetry/issue-links").back().body, HasSubstr(R"("provider":"gitlab")"));
}

TEST_F(VelmoraAILink, APlainHTTPBaseIsRefusedAfterTheTokenStep) {
  // The credential is complete and unexpired, so the run gets past the telemetry check and fails
  // on the scheme of its base.
  Credential("http://127.0.0.1:9");
  auto r = Link({"--repo", "acme/app"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("api_base must be https"));
  EXPECT_TRUE(velmora.Requests().empty());
}

}  // namespace velmora_experiment_e2e
