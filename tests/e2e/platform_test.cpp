// The organisation, project and API-key commands, usage and feedback through the
// program, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using httpc::testing::Answer;
using httpc::testing::FakePlatform;
using httpc::testing::MakeJWT;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the real command-line program in a child process against a fake platform server and checks
// exit codes, printed text and the requests that arrived. A test queues answers with fake.Script,
// built by Reply, runs the program through the fixture, then reads the result and fake.Requests.
// Answers queued for the same method and path are handed out in order, so the order of Script
// calls matters and they must come before the run they serve. Credentials come either from a key
// variable, for which the test scripts a token exchange, or from SignIn, which stores a session in
// the fixture's home for later runs of that test.
Answer Reply(int status, std::string body, httpc::HeaderList headers = {}) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// Whole seconds since the Unix epoch, the unit a JWT's iat claim is given in.
long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// GoogleTest builds a new fixture object for each test, so the home directory, the stored session,
// the queued answers and the recorded requests do not carry over from one test to the next.
class Platform : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it. canonical resolves symbolic links
  // and throws when the path does not exist.
  fs::path home = fs::canonical(tmp.path());
  FakePlatform fake;

  // The extra pairs are written after the defaults, so a test can replace them: a TESSARIN_API_URL
  // passed in takes the place of the fake's URL, which the plain-http test relies on.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // The variables go through Env, so a caller names just what differs from the defaults. Tests
  // that need a terminal call e2e::RunAtTerminal instead and have to pass Env() themselves, or the
  // program would not be pointed at the fake.
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}, fs::path cwd = {}) {
    e2e::Options o;
    o.env = Env(std::move(env));
    o.cwd = std::move(cwd);
    return e2e::Run(home, args, o);
  }
  static lib::json::Value JSON(const std::string& text) { return e2e::ParseJSON(text); }
  // A stored session (a CI token) whose claims name the organisation.
  void SignIn(const std::string& org) {
    // org is pasted into the claims without JSON escaping, so it has to be a plain identifier. An
    // empty string gives a session whose org_id claim is empty, which the test of usage without an
    // organisation needs.
    std::string token = MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":")" + org + R"(","iat":)" +
                                std::to_string(Now()) + "}");
    // Storing the token this way sends nothing to the fake: the plain-http test signs in first and
    // still expects an empty request list at its end.
    auto r = Run({"login", "--ci-token", token});
    // A fatal assertion in a helper returns from the helper alone. The calling test runs on, so
    // when this fails, the failures after it may be mere consequences.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

TEST_F(Platform, OrgListWithCIKeyPrintsNormalisedJSONWithNumbersAsWritten) {
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  // The number fields are picked to break under conversion: 1.50 would come back from a double as
  // 1.5, and 123456789012345678901 is above the largest unsigned 64-bit value,
  // 18446744073709551615.
  fake.Script("GET", "/platform/v1/orgs",
              Reply(200, R"({"success":true,"data":[{"org_id":"org_acme_x1","name":"Acme","plan_tier":"PRO",)"
                         R"("role":"ORG_ADMIN","billing_status":"ACTIVE","n":1.50,"big":123456789012345678901,"s":"<a&b>"}]})"));
  auto r = Run({"org", "list", "--json"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"items\": [\n    {\n      \"big\": 123456789012345678901,\n      \"billing_status\": \"ACTIVE\",\n"
            "      \"n\": 1.50,\n      \"name\": \"Acme\",\n      \"org_id\": \"org_acme_x1\",\n      \"plan_tier\": \"PRO\",\n"
            "      \"role\": \"ORG_ADMIN\",\n      \"s\": \"\\u003ca\\u0026b\\u003e\"\n    }\n  ]\n}\n");
  // The CI key travels in a header of a single exchange. The platform call then carries the access
  // token from that exchange and not the key itself.
  auto exchanges = fake.Requests("POST", "/auth/v1/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].Header("X-App-Key-Secret"), "ck");
  auto calls = fake.Requests("GET", "/platform/v1/orgs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer ci-access");
  // No organisation was given by flag or variable, so the header reads as empty.
  EXPECT_EQ(calls[0].Header("X-Org-ID"), "");
}

TEST_F(Platform, OrgListTextIsATableAndAnEmptyListSaysSo) {
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  fake.Script("GET", "/platform/v1/orgs",
              Reply(200, R"({"success":true,"data":[{"org_id":"org_acme_x1","name":"Acme","plan_tier":"PRO",)"
                         R"("role":"ORG_ADMIN","billing_status":"ACTIVE"}]})"));
  // Second answer for the same path: the first run takes the Acme row and the second run takes
  // this empty list. The token exchange is queued twice for the same reason.
  fake.Script("GET", "/platform/v1/orgs", Reply(200, R"({"success":true,"data":[]})"));
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  auto r = Run({"org", "list"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Organizations"));
  // The table shortens and lowers the platform's constants: PRO becomes pro, ORG_ADMIN becomes
  // admin, ACTIVE becomes active. The " +" between the words leaves the column widths free to
  // change.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Acme +pro +admin +active +org_acme_x1"));
  EXPECT_THAT(r.out, HasSubstr("tessarin org show <id> for details \u00b7 --json for every field"));
  auto empty = Run({"org", "list"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_THAT(empty.out, HasSubstr("No organizations"));
  EXPECT_THAT(empty.out, HasSubstr("create one at"));
}

TEST_F(Platform, IdentifiersStayOneSegmentAndArgumentCountsAreCheckedFirst) {
  auto none = Run({"org", "show"}, {{"TESSARIN_CI_KEY", "ck"}});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_THAT(none.err, HasSubstr("accepts 1 arg(s), received 0"));
  // The key variable was set, so an empty list also shows that the key exchange did not start
  // before the arguments were counted.
  EXPECT_TRUE(fake.Requests().empty());

  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  // The fake is scripted and queried by the decoded path. What was really on the wire is in the
  // request's target, checked at the end of this test.
  fake.Script("GET", "/platform/v1/api-keys/a/b?c", Reply(200, R"({"success":true,"data":{"key_id":"a/b?c"}})"));
  auto r = Run({"api-key", "show", "a/b?c"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The data object is printed as JSON without --json being asked for, with the envelope removed
  // and no items wrapper, unlike the list commands.
  EXPECT_EQ(r.out, "{\n  \"key_id\": \"a/b?c\"\n}\n");
  auto calls = fake.Requests("GET", "/platform/v1/api-keys/a/b?c");
  ASSERT_EQ(calls.size(), 1u);
  // "/" goes out as %2F and "?" as %3F. Unescaped, the identifier a/b?c would turn into two path
  // segments and a query string, and so address something else.
  EXPECT_EQ(calls[0].target, "/platform/v1/api-keys/a%2Fb%3Fc");
}

TEST_F(Platform, PlatformErrorsCarryTheirCodesExitCodesAndUpstream) {
  struct Case {
    int status;
    std::string body;
    int exit;
    std::string code, detail;
  };
  // The exit code separates the kinds of failure: 3 for 403, 4 for 404, 5 for 429 and 1 for 500.
  // The detail is the answer's message when it has one. With an empty body it is built from the
  // status, which is why that text names the status twice.
  std::vector<Case> cases = {
      {403, R"({"code":"FORBIDDEN","message":"nope","trace_id":"t1"})", 3, "KQ-PLATFORM-403", "nope"},
      {404, R"({"message":"no such org"})", 4, "KQ-PLATFORM-404", "no such org"},
      {429, "", 5, "KQ-PLATFORM-429", "HTTP 429: HTTP 429 from platform API"},
      {500, "", 1, "KQ-PLATFORM-500", "HTTP 500: HTTP 500 from platform API"},
  };
  for (const Case& c : cases) {
    fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
    fake.Script("GET", "/platform/v1/orgs/org_1", Reply(c.status, c.body));
    // A key of its own for each case (ck403, ck404 and so on), so that no case can lean on a token
    // exchanged for another one.
    auto r = Run({"org", "show", "org_1", "--json"}, {{"TESSARIN_CI_KEY", "ck" + std::to_string(c.status)}});
    EXPECT_EQ(r.exit_code, c.exit) << c.status << r.out;
    auto v = JSON(r.out);
    EXPECT_EQ(v["error_code"], c.code) << c.status;
    EXPECT_EQ(v["detail"], c.detail) << c.status;
    if (c.status == 403) {
      // upstream holds the members of the platform's answer plus the HTTP status as a number, so
      // the trace_id stays available to whoever reads the error.
      EXPECT_EQ(v["upstream"], JSON(R"({"code":"FORBIDDEN","message":"nope","status":403,"trace_id":"t1"})"));
    } else if (c.body.empty()) {
      // With no body there is nothing to pass on, and the member is left out rather than written
      // empty. The 404 case, which has a body, is not checked for upstream.
      EXPECT_FALSE(v.contains("upstream"));
    }
  }
}

TEST_F(Platform, AnAnswerBeyondTheCapIsAFailure) {
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  // 64u << 20 is 67108864. With 16 more blanks and the two brackets the body has 67108882 bytes,
  // 18 over the cap. It is still valid JSON, an empty array, so its size is what makes the run
  // fail and not its syntax.
  fake.Script("GET", "/platform/v1/orgs/org_1", Reply(200, "[" + std::string((64u << 20) + 16, ' ') + "]"));
  auto r = Run({"org", "show", "org_1", "--json"}, {{"TESSARIN_CI_KEY", "ck"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("larger than 67108864 bytes"));
}

TEST_F(Platform, SignInFailures) {
  // Neither a key variable nor a stored session: the missing credentials have an exit code (3) and
  // an error code of their own, apart from those of a key that was refused.
  auto none = Run({"org", "list", "--json"});
  EXPECT_EQ(none.exit_code, 3);
  auto v = JSON(none.out);
  EXPECT_EQ(v["error_code"], "KQ-AUTH-001");
  EXPECT_EQ(v["detail"], "This command requires Tessarin credentials.");

  fake.Script("POST", "/auth/v1/token", Reply(401, R"({"error":"invalid_key"})"));
  auto org = Run({"org", "list"}, {{"TESSARIN_CI_KEY", "bad"}});
  EXPECT_EQ(org.exit_code, 1);
  EXPECT_THAT(org.err, HasSubstr("auth: the TESSARIN_CI_KEY was not accepted (run tessarin login)"));

  fake.Script("POST", "/auth/v1/token", Reply(401, R"({"error":"invalid_key"})"));
  // The same 401 as above ends differently here: org list as text exits with 1 and a message
  // naming the variable, while project list with --json exits with 3 and KQ-AUTH-013. Scripts may
  // depend on either, so both are pinned.
  auto project = Run({"project", "list", "--json"}, {{"TESSARIN_CI_KEY", "bad"}});
  EXPECT_EQ(project.exit_code, 3);
  EXPECT_EQ(JSON(project.out)["error_code"], "KQ-AUTH-013");
}

TEST_F(Platform, ProjectListGathersEveryTenant) {
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  fake.Script("GET", "/platform/v1/orgs/org_1/tenants",
              Reply(200, R"({"success":true,"data":[{"tenant_id":"t1","name":"Main","environment":"prod"},)"
                         R"({"tenant_id":"t2","name":"Dev","environment":"dev"}]})"));
  // The project list is asked for once per tenant on one path, so the two answers are queued in
  // tenant order: p1 belongs to t1 and p2 to t2.
  fake.Script("GET", "/platform/v1/projects", Reply(200, R"({"success":true,"data":[{"project_id":"p1","name":"A"}]})"));
  fake.Script("GET", "/platform/v1/projects", Reply(200, R"({"success":true,"data":[{"project_id":"p2","name":"B"}]})"));
  auto r = Run({"project", "list", "--json"}, {{"TESSARIN_CI_KEY", "ck"}, {"TESSARIN_ORG_ID", "org_1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each project gains tenant_name and tenant_env from the tenant it was listed under. p1 carries
  // Main and prod, which appear in the tenants answer alone.
  EXPECT_EQ(JSON(r.out), JSON(R"({"items":[{"name":"A","project_id":"p1","tenant_env":"prod","tenant_name":"Main"},)"
                              R"({"name":"B","project_id":"p2","tenant_env":"dev","tenant_name":"Dev"}]})"));
  auto calls = fake.Requests("GET", "/platform/v1/projects");
  ASSERT_EQ(calls.size(), 2u);
  // The tenant is told by header, as the path is the same for both calls. The order of the headers
  // also proves that p1 and p2 above were matched to the right tenants.
  EXPECT_EQ(calls[0].Header("X-Tenant-ID"), "t1");
  EXPECT_EQ(calls[1].Header("X-Tenant-ID"), "t2");
  EXPECT_EQ(calls[0].Header("X-Org-ID"), "org_1");
}

TEST_F(Platform, OrganisationAndTenantHeaders) {
  // Queues the key exchange for the next run and has to be called before each one, as a scripted
  // answer serves one request.
  auto token = [&] { fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"a","expires_in":3600})")); };
  // Takes the newest request on the path, so runs that share a path do not disturb each other.
  // Call it only after a run that reached the path: back() on an empty list is undefined. The
  // lambda returns a copy, which outlives the temporary list.
  auto last = [&](const std::string& path) { return fake.Requests("GET", path).back(); };

  // A flag given empty wins over the variable and sends nothing; blanks are trimmed.
  token();
  // A bare array without the success/data envelope is accepted as a list answer too.
  fake.Script("GET", "/platform/v1/orgs", Reply(200, "[]"));
  ASSERT_EQ(Run({"org", "list", "--org", "", "--json"}, {{"TESSARIN_CI_KEY", "ck"}, {"TESSARIN_ORG_ID", "org_env"}}).exit_code, 0);
  EXPECT_EQ(last("/platform/v1/orgs").Header("X-Org-ID"), "");
  token();
  fake.Script("GET", "/platform/v1/orgs", Reply(200, "[]"));
  ASSERT_EQ(Run({"org", "list", "--org", " org_f ", "--json"}, {{"TESSARIN_CI_KEY", "ck"}}).exit_code, 0);
  EXPECT_EQ(last("/platform/v1/orgs").Header("X-Org-ID"), "org_f");

  // project show takes the organisation's only tenant; with two it sends none.
  for (auto [tenants, want] : {std::pair<std::string, std::string>{R"([{"tenant_id":"t1"}])", "t1"},
                               {R"([{"tenant_id":"t1"},{"tenant_id":"t2"}])", ""}}) {
    token();
    // With one tenant the choice is clear and its id is sent. With two the program does not pick
    // one: the header stays empty and the command still succeeds.
    fake.Script("GET", "/platform/v1/orgs/org_1/tenants", Reply(200, tenants));
    fake.Script("GET", "/platform/v1/projects/p1", Reply(200, R"({"project_id":"p1"})"));
    auto r = Run({"project", "show", "p1"}, {{"TESSARIN_CI_KEY", "ck"}, {"TESSARIN_ORG_ID", "org_1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(last("/platform/v1/projects/p1").Header("X-Tenant-ID"), want) << tenants;
  }
  // org show never looks for tenants.
  size_t before = fake.Requests("GET", "/platform/v1/orgs/org_1/tenants").size();
  token();
  fake.Script("GET", "/platform/v1/orgs/org_1", Reply(200, "{}"));
  ASSERT_EQ(Run({"org", "show", "org_1"}, {{"TESSARIN_CI_KEY", "ck"}, {"TESSARIN_ORG_ID", "org_1"}}).exit_code, 0);
  // Compared with the count taken before the run and not with zero, because the project show runs
  // above already asked this path for tenants.
  EXPECT_EQ(fake.Requests("GET", "/platform/v1/orgs/org_1/tenants").size(), before);
}

TEST_F(Platform, RefusalsBeforeAnyRequest) {
  // Removing what an organisation shares waits for a person in agent mode.
  for (std::vector<std::string> args : {std::vector<std::string>{"org", "delete", "org_1"},
                                        {"project", "delete", "p1"}, {"api-key", "delete", "k1"},
                                        {"api-key", "revoke", "k1"}}) {
    // CLAUDECODE=1 puts the program in agent mode. The refusal is then read as JSON although no
    // --json was passed.
    auto r = Run(args, {{"TESSARIN_CI_KEY", "ck"}, {"CLAUDECODE", "1"}});
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(JSON(r.out)["error_code"], "KQ-AGENT-001");
  }
  // A control character in a header value would split the request.
  auto bad = Run({"org", "list", "--json"}, {{"TESSARIN_CI_KEY", "ck"}, {"TESSARIN_ORG_ID", "org\r\nX-Evil: 1"}});
  // Exit code 2, as for a wrong argument count, and the message names where the bad value came
  // from: the variable here, the flag in the next run.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.out, HasSubstr("TESSARIN_ORG_ID"));
  auto flag = Run({"org", "list", "--org", "a\nb"}, {{"TESSARIN_CI_KEY", "ck"}});
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_THAT(flag.err, HasSubstr("--org"));
  // One check for all six runs above. Each had a CI key, so it also proves that the key was not
  // exchanged before the refusal.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Platform, UsageReadsThreeEndpointsInOrder) {
  SignIn("org_claims");
  // The session's claims name org_claims, yet the later paths and the X-Org-ID header have to say
  // org_1: --org wins over the claim. The period start of 02:00 at +02:00 is printed as 00:00Z of
  // the same day.
  fake.Script("GET", "/billing/v1/usage/overview",
              Reply(200, R"({"org_id":"org_1","period_start":"2026-03-01T02:00:00+02:00","currency":"USD",)"
                         R"("plan":{"tier":"pro"},"cost":{"amount_due_cents":1999}})"));
  fake.Script("GET", "/billing/v1/orgs/org_1/entitlements",
              Reply(200, R"([{"key":"ORVI_CHAT"},{"key":"PLATFORM_SEATS"},{"key":"orvi_lower"}])"));
  fake.Script("GET", "/billing/v1/orgs/org_1/usage/orvi", Reply(200, R"({"period":"2026-03","metrics":[]})"));
  auto r = Run({"usage", "--json", "--org", "org_1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["org_id"], "org_1");
  EXPECT_EQ(v["period_start"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(v["entitlements"], JSON(R"(["ORVI_CHAT","PLATFORM_SEATS","orvi_lower"])"));
  // Only keys with the upper-case prefix are picked out: PLATFORM_SEATS lacks it, and orvi_lower
  // shows that the match minds the case. The full list above keeps all three.
  EXPECT_EQ(v["orvi_entitlements"], JSON(R"(["ORVI_CHAT"])"));
  EXPECT_EQ(v["cost"]["amount_due_cents"], 1999);
  // The overview answer had no lines in its cost, and they read as null here.
  EXPECT_TRUE(v["cost"]["lines"].is_null());
  std::vector<std::string> order;
  for (const auto& q : fake.Requests()) {
    // Requests to other services are left out, so that the order of the billing calls alone is
    // compared.
    if (q.path.starts_with("/billing/")) order.push_back(q.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/billing/v1/usage/overview", "/billing/v1/orgs/org_1/entitlements",
                                             "/billing/v1/orgs/org_1/usage/orvi"}));
  EXPECT_EQ(fake.Requests("GET", "/billing/v1/usage/overview")[0].Header("X-Org-ID"), "org_1");

  // Just the overview is scripted for this run, since a failure there ends the command. The
  // expected detail is made from the status and carries nothing of the HTML body.
  fake.Script("GET", "/billing/v1/usage/overview", Reply(502, "<html>bad gateway</html>", {{"Content-Type", "text/html"}}));
  auto bad = Run({"usage", "--json", "--org", "org_1"});
  EXPECT_EQ(bad.exit_code, 1);
  auto e = JSON(bad.out);
  EXPECT_EQ(e["error_code"], "KQ-USAGE-002");
  EXPECT_EQ(e["message"], "Billing API request failed (HTTP 502).");
  EXPECT_EQ(e["detail"], "The server rejected the request (HTTP 502).");
}

TEST_F(Platform, UsageWithoutAnOrganisationAsksForOne) {
  // An empty org_id claim and no flag or variable leave the program without an organisation. That
  // is an error of its own (exit 1), while a malformed variable below is a usage error (exit 2).
  SignIn("");
  auto r = Run({"usage", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(JSON(r.out)["error_code"], "KQ-USAGE-001");
  auto bad = Run({"usage", "--json"}, {{"TESSARIN_ORG_ID", "org\r\nX-Evil: 1"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.out, HasSubstr("TESSARIN_ORG_ID"));
  // Covers both runs: without a usable organisation no billing path is asked. The rest of the
  // requests are not judged here.
  for (const auto& q : fake.Requests()) EXPECT_FALSE(q.path.starts_with("/billing/")) << q.path;
}

TEST_F(Platform, UsageTextIsTheUsageDocument) {
  SignIn("org_1");
  fake.Script("GET", "/billing/v1/usage/overview",
              Reply(200, R"({"org_id":"org_1","currency":"USD","plan":{"tier":"pro","name":"Pro Plan"},)"
                         R"("cost":{"amount_due_cents":1999},"structure":[{"resource":"projects","display_name":"Projects",)"
                         R"("used":2,"limit":5}]})"));
  // The entitlements and the Orvi usage are optional for the text: a 500 and a 404 still leave
  // exit code 0. The overview is not, as its 502 in the endpoint-order test fails the command.
  fake.Script("GET", "/billing/v1/orgs/org_1/entitlements", Reply(500, ""));
  fake.Script("GET", "/billing/v1/orgs/org_1/usage/orvi", Reply(404, ""));
  auto r = Run({"usage"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Pro Plan"));
  // 1999 cents from the answer, shown as dollars.
  EXPECT_THAT(r.out, HasSubstr("$19.99"));
  EXPECT_THAT(r.out, HasSubstr("Projects"));
}

TEST_F(Platform, FeedbackOnlyFromAPersonAtATerminal) {
  // Run gives the program no terminal, and that alone is enough for the refusal, whatever the
  // credentials.
  auto r = Run({"feedback", "accept", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  auto v = JSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-FEEDBACK-001");
  EXPECT_EQ(v["message"], "Feedback can only be given by you, at an interactive terminal.");
  // A marker variable refuses even at a terminal and even with agent mode forced off.
  auto agent = e2e::RunAtTerminal(home, home, {"feedback", "accept"}, Env({{"CLAUDECODE", "0"}, {"TESSARIN_AGENT", "0"}}));
  // Setting CLAUDECODE to 0 does not lift the refusal. The next test gives the same command at a
  // terminal without these two variables, and there it is accepted.
  EXPECT_EQ(agent.exit_code, 1);
  EXPECT_THAT(agent.out, HasSubstr("KQ-FEEDBACK-001"));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Platform, FeedbackAtATerminalSendsTheVerdictForTheBranch) {
  SignIn("org_claims");
  fs::path repo = home / "repo";
  fs::create_directories(repo);
  // The author and committer are passed as variables because the fresh home has no git
  // configuration, and a commit needs both. The assertion inside returns from the lambda alone,
  // not from the test.
  auto git = [&](std::vector<std::string> args) {
    e2e::Options o;
    o.cwd = repo;
    o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"}, {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@x"}};
    auto res = e2e::RunProgram("git", home, args, o);
    ASSERT_EQ(res.exit_code, 0) << res.err;
  };
  git({"init", "-q", "-b", "feat/123-x"});
  // Branch and remote make up the task that is sent: the host and the .git ending are dropped and
  // Own/Name is lowered to own/name.
  git({"remote", "add", "origin", "https://github.com/Own/Name.git"});
  { std::ofstream(repo / "a.txt") << "a\n"; }
  git({"add", "a.txt"});
  // The verdict's edit_ref is built from a commit, so the repository needs at least one before
  // feedback is given.
  git({"commit", "-q", "-m", "one"});
  fs::create_directories(home / ".tessarin/guard");
  { std::ofstream(home / ".tessarin/guard/team.json") << R"({"org":"org_1","api":")" + fake.URL() + R"("})"; }
  fake.Script("POST", "/v1/feedback", Reply(200, R"({"accepted":1,"duplicates":0,"events":[{"event_id":"e","task_id":"tk1"}]})"));

  auto r = e2e::RunAtTerminal(home, repo, {"feedback", "accept"}, Env());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("recorded: accepted for tk1"));
  auto sent = fake.Requests("POST", "/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  // The organisation comes from the team file (org_1) and not from the session's claims
  // (org_claims).
  EXPECT_EQ(sent[0].Header("X-Org-ID"), "org_1");
  auto body = JSON(sent[0].body);
  EXPECT_EQ(body["verdict"], "accepted");
  EXPECT_EQ(body["task"], JSON(R"({"branch":"feat/123-x","repo":"own/name"})"));
  // MatchesRegex has to match the whole string, so the hash is exactly 12 lower-case hex digits.
  EXPECT_THAT(body["edit_ref"].get<std::string>(), ::testing::MatchesRegex("commit@[0-9a-f]{12}"));
  // Fields the user gave no value for are sent as empty strings and not left out.
  EXPECT_EQ(body["reason_code"], "");
  EXPECT_EQ(body["decision_id"], "");
  // Keys go out sorted.
  EXPECT_LT(sent[0].body.find("\"decision_id\""), sent[0].body.find("\"edit_ref\""));
  EXPECT_LT(sent[0].body.find("\"task\""), sent[0].body.find("\"verdict\""));

  // A team file that would send the token over plain http to another host is refused.
  { std::ofstream(home / ".tessarin/guard/team.json") << R"({"org":"org_1","api":"http://velmora.example.com"})"; }
  auto refused = e2e::RunAtTerminal(home, repo, {"feedback", "reject", "--reason", "Wrong-Approach "}, Env());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.out, HasSubstr("KQ-CFG-HTTPS"));
  EXPECT_THAT(refused.out, HasSubstr("tessarin guard team join"));
  // Still the one request from the accepted verdict: the refused run sent nothing to the fake
  // either.
  EXPECT_EQ(fake.Requests("POST", "/v1/feedback").size(), 1u);

  // The service's answer to a failed send is quoted only as far as it holds no secret.
  { std::ofstream(home / ".tessarin/guard/team.json") << R"({"org":"org_1","api":")" + fake.URL() + R"("})"; }
  fake.Script("POST", "/v1/feedback", Reply(500, R"(echo: Authorization: Bearer sekrit-bearer refresh_token=sekrit-refresh)"));
  auto failed = e2e::RunAtTerminal(home, repo, {"feedback", "accept", "-v"}, Env());
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.out, HasSubstr("KQ-FEEDBACK-003"));
  // -v adds the cause. Method, path and status have to survive the scrubbing, or the message would
  // no longer help to find the failure.
  EXPECT_THAT(failed.out, HasSubstr("caused by: POST /v1/feedback: 500"));
  // Both planted secrets start with sekrit, so one search finds either of them.
  EXPECT_THAT(failed.out, Not(HasSubstr("sekrit")));
}

// A name that clears the screen and writes the clipboard through the terminal, as the
// JSON of an answer spells it.
const std::string kHostileName = R"(Evil\u001b[2J\u001b]52;c;aGk=\u0007 Co)";

TEST_F(Platform, TablesShowNoEscapeFromThePlatformWhileJSONKeepsTheValues) {
  struct Case {
    std::vector<std::string> args;
    std::string path, body, shown;
  };
  // Besides the name, each body plants a sequence in a second column, and the project case uses
  // the 8-bit form U+009B there. --tenant spares the project run the tenant lookup, for which no
  // answer is scripted.
  const std::vector<Case> cases = {
      {{"org", "list"}, "/platform/v1/orgs",
       R"({"success":true,"data":[{"org_id":"org_1","name":")" + kHostileName + R"(","plan_tier":"PRO\u001b[5m"}]})",
       "Evil Co"},
      {{"project", "list", "--tenant", "t1"}, "/platform/v1/projects",
       R"({"success":true,"data":[{"project_id":"p1","name":")" + kHostileName + R"(","tenant_env":"prod\u009b1m"}]})",
       "Evil Co"},
      {{"api-key", "list"}, "/platform/v1/api-keys",
       R"({"success":true,"data":[{"key_id":"k1","label":")" + kHostileName + R"(","project_name":"P\u001b[1m"}]})",
       "Evil Co"},
  };
  for (const Case& c : cases) {
    fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
    fake.Script("GET", c.path, Reply(200, c.body));
    auto r = Run(c.args, {{"TESSARIN_CI_KEY", "ck"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // "Evil Co" in one piece means that the sequences were removed whole. Dropping just the ESC
    // and BEL bytes would leave rests such as [2J between the two words.
    EXPECT_THAT(r.out, HasSubstr(c.shown)) << c.args[0];
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << c.args[0] << ": " << r.out;
    // In UTF-8 U+009B is the byte pair C2 9B. It is searched as a pair, because find_first_of
    // above looks for single bytes.
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << c.args[0];
  }
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  fake.Script("GET", "/platform/v1/orgs", Reply(200, cases[0].body));
  auto json = Run({"org", "list", "--json"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Two views of one value: the raw output holds the escape spelled out, so nothing acts on a
  // terminal, and parsing it gives back the original bytes.
  EXPECT_THAT(json.out, HasSubstr(R"(\u001b[2J)")) << "the writer escapes it";
  EXPECT_EQ(JSON(json.out)["items"][0]["name"], "Evil\x1b[2J\x1b]52;c;aGk=\x07 Co");
}

TEST_F(Platform, PaginatedAnswersFillTheTables) {
  // Here data is an object with the rows under items, not an array as in the other list tests.
  // total says 7 while the page holds two rows.
  const std::string page =
      R"({"success":true,"data":{"items":[{"org_id":"org_a","name":"Alpha"},{"org_id":"org_b","name":"Beta"}],)"
      R"("next_cursor":"c2","total":7}})";
  // One exchange and one page for the text run, and the same again for the JSON run.
  for (int i = 0; i < 2; ++i) {
    fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
    fake.Script("GET", "/platform/v1/orgs", Reply(200, page));
  }
  auto text = Run({"org", "list"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::ContainsRegex("Alpha +.*org_a"));
  EXPECT_THAT(text.out, ::testing::ContainsRegex("Beta +.*org_b"));
  EXPECT_THAT(text.out, HasSubstr("Organizations"));
  auto json = Run({"org", "list", "--json"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto v = JSON(json.out);
  // The two rows of this page and its cursor are printed. The program does not follow the cursor
  // by itself, so the caller has to see it.
  EXPECT_EQ(v["items"].size(), 2u);
  EXPECT_EQ(v["next_cursor"], "c2");

  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  fake.Script("GET", "/platform/v1/projects",
              Reply(200, R"({"success":true,"data":{"items":[{"project_id":"p1","name":"Gamma","status":"ACTIVE"}]}})"));
  auto projects = Run({"project", "list", "--tenant", "t1"}, {{"TESSARIN_CI_KEY", "ck"}});
  ASSERT_EQ(projects.exit_code, 0) << projects.err;
  EXPECT_THAT(projects.out, ::testing::ContainsRegex("Gamma +.*active"));
}

TEST_F(Platform, APlainHttpBaseIsTheOneRefusalBeforeAnythingIsSent) {
  SignIn("org_1");
  // Every kind of credential is present, the stored session included, so the refusal cannot be for
  // want of one. The .invalid domain is reserved and does not resolve: a run that tried to connect
  // would end in a network error instead of the expected code.
  const std::map<std::string, std::string> plain = {{"TESSARIN_API_URL", "http://platform.example.invalid"},
                                                    {"TESSARIN_API_KEY", "tsk_live_test"},
                                                    {"TESSARIN_SIGNING_SECRET", "s"}};
  const std::vector<std::vector<std::string>> roads = {
      {"usage", "--json"},       {"org", "list", "--json"},      {"project", "list", "--json"},
      {"api-key", "show", "k1", "--json"}, {"project", "list", "--tenant", "t1", "--json"},
      {"zxm", "catalog", "--json"},        {"orvi", "personas", "--json"}, {"orvi", "chat", "hi", "--json"},
  };
  for (const auto& args : roads) {
    // Run merges plain over the defaults, so the fake's URL is replaced and these runs are not
    // aimed at the fake.
    auto r = Run(args, plain);
    EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1] << ": " << r.out;
    auto v = JSON(r.out);
    EXPECT_EQ(v["error_code"], "KQ-CFG-HTTPS") << args[0] << " " << args[1];
    EXPECT_EQ(v["message"], "The API base must use https.");
    EXPECT_EQ(v["class"], "user");
  }
  // The CI key's exchange would send the key: refused the same way.
  auto ci = Run({"org", "list", "--json"}, {{"TESSARIN_API_URL", "http://platform.example.invalid"}, {"TESSARIN_CI_KEY", "ck"}});
  EXPECT_EQ(JSON(ci.out)["error_code"], "KQ-CFG-HTTPS");
  // usage no longer calls it a network failure worth retrying.
  auto text = Run({"usage"}, plain);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_THAT(text.err, HasSubstr("KQ-CFG-HTTPS"));
  // A network code would invite a retry, which cannot help while the configured base stays the
  // same.
  EXPECT_THAT(text.err, Not(HasSubstr("KQ-NET")));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Platform, NoSecretInAnErrorBuiltFromAServersAnswer) {
  const std::string secrets = "Authorization: Bearer sekrit-bearer and refresh_token=sekrit-refresh";
  // The same text as a JSON message, since a parsed message and a raw body can reach the error by
  // different ways.
  const std::string json_secrets = R"({"message":"Authorization: Bearer sekrit-bearer and refresh_token=sekrit-refresh"})";
  // The road ended where it should (want), with the answer's secrets scrubbed.
  auto check = [&](const e2e::Result& r, const std::string& road, const std::string& want) {
    EXPECT_NE(r.exit_code, 0) << road;
    // Without this a run that failed earlier, before it ever saw the answer, would pass the search
    // for secrets below and prove nothing.
    EXPECT_THAT(r.out + r.err, HasSubstr(want)) << road;
    EXPECT_EQ((r.out + r.err).find("sekrit"), std::string::npos) << road << ":\n" << r.out << r.err;
  };

  // A stored session that must be refreshed, refused with the sign-in service's body
  // (plain, then as its error record): the org, project and API-key commands' road.
  fake.Script("POST", "/auth/v1/oauth/device/code",
              Reply(200, R"({"device_code":"dc","user_code":"AB-CD","verification_url":"https://x.test/a","interval":1})"));
  // expires_in 0 together with a refresh token makes the stored access token due at once, which
  // sends the runs below to the refresh endpoint.
  fake.Script("POST", "/auth/v1/oauth/device/token",
              Reply(200, R"({"access_token":")" + MakeJWT(R"({"sub":"u1","org_id":"org_1"})") +
                             R"(","refresh_token":"rt-1","expires_in":0})"));
  ASSERT_EQ(Run({"login", "--no-browser"}, {{"TESSARIN_AGENT", "0"}}).exit_code, 0);
  for (const std::string& answer : {secrets, R"({"error":"server_error","error_description":")" + secrets + R"("})"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"org", "list", "-v"}, {"org", "list", "--json"}}) {
      // Twice: the default of --org reads the identity first, which refreshes as well.
      fake.Script("POST", "/auth/v1/refresh", Reply(500, answer));
      fake.Script("POST", "/auth/v1/refresh", Reply(500, answer));
      auto r = Run(args);
      check(r, "refused refresh: " + args.back(), "(run tessarin login)");
      // Shows that the server's text was quoted with the secret replaced. An error that dropped
      // the text altogether would pass check but fail here.
      EXPECT_THAT(r.out + r.err, HasSubstr("Bearer REDACTED"));
    }
  }
  fake.Script("POST", "/auth/v1/refresh", Reply(500, secrets));
  check(Run({"auth", "refresh", "-v"}), "auth refresh", "KQ-AUTH-010");

  // The platform's, the billing API's, the Orvi and ZXM services' answers.
  SignIn("org_1");
  // From here on the CI-token session just stored is in use, and no refresh answers are queued any
  // more.
  fake.Script("POST", "/auth/v1/token", Reply(200, R"({"access_token":"ci-access","expires_in":3600})"));
  fake.Script("GET", "/platform/v1/projects", Reply(502, secrets));
  // The 502 is reported under KQ-PLATFORM-500, so that code stands for more than the status 500.
  check(Run({"project", "list", "--tenant", "t1", "-v"}, {{"TESSARIN_CI_KEY", "ck"}}), "platform 502", "KQ-PLATFORM-500");
  fake.Script("GET", "/billing/v1/usage/overview", Reply(500, json_secrets));
  check(Run({"usage", "-v"}), "billing 500", "KQ-USAGE-002");
  const std::map<std::string, std::string> app = {{"TESSARIN_API_KEY", "tsk_live_test"}, {"TESSARIN_SIGNING_SECRET", "s"}};
  fake.Script("POST", "/orvi/v1/chat", Reply(500, json_secrets));
  check(Run({"orvi", "chat", "hi", "-v"}, app), "orvi 500", "KQ-ORVI-500");
  // Status 200 with a body that is not valid JSON after the colon. The failure now arises in the
  // decoder, whose message could quote the input and the secrets in it.
  fake.Script("POST", "/orvi/v1/chat", Reply(200, "{\"reply\": " + secrets));
  check(Run({"orvi", "chat", "hi", "-v"}, app), "orvi unreadable reply", "decode orvi response");
  fake.Script("GET", "/platform/v1/zxm/output-catalog", Reply(200, "{\"data\": " + secrets));
  check(Run({"zxm", "catalog", "-v"}), "zxm unreadable reply", "decode platform response");
  // The same unreadable reply once more, because --json writes the error in another form than the
  // text run with -v, and both have to be scrubbed.
  fake.Script("GET", "/platform/v1/zxm/output-catalog", Reply(200, "{\"data\": " + secrets));
  check(Run({"zxm", "catalog", "--json"}), "zxm unreadable reply, JSON", "decode platform response");
}

}  // namespace
