/*
 * Runs the lists, removal and org switch against a scripted fake platform and checks both the card
 * that comes back and the requests that were sent. A fixture test signs in with a generated token,
 * scripts replies, calls the function and then reads the fake's request log. The error cards and
 * the row marking are also tested directly, without a server. The org switch outlives a single
 * test, so the fixture clears it before and after each one.
 */
#include "commands/ui/ui_platform.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/manager.h"
#include "commands/ui/ui_deps.h"
#include "config/config.h"
#include "httpc/testing/fake_platform.h"
#include "lib/testutil.h"
#include "platform/platform_override.h"

namespace uicmd {
namespace {

using httpc::testing::FakePlatform;
using httpc::testing::Reply;

// The first org has the id that the sign-in token names, so it is the row expected to be marked;
// the second is the one switched to or deleted.
constexpr const char* kOrgs =
    R"({"success":true,"data":[{"org_id":"org_acme_x1","name":"Acme","plan_tier":"PRO","role":"ORG_ADMIN"},)"
    R"({"org_id":"org_beta","name":"Beta","plan_tier":"FREE","role":"ORG_MEMBER"}]})";

// A signed-in session (a stored CI token) against the fake platform, in a home of its own.
class PlatformGlue : public ::testing::Test {
 protected:
  // Declared ahead of vars, as is home, because members are initialized in order and vars takes
  // the URL and the directory from them.
  FakePlatform fake;
  lib::testing::TempDir home;
  std::map<std::string, std::string> vars{{"TESSARIN_API_URL", fake.URL()},
                                          {"TESSARIN_DISABLE_KEYRING", "1"},
                                          {"HOME", home.str()}};
  // Optional so that Use can replace the environment in the middle of a test.
  std::optional<config::ScopedEnv> env;
  std::optional<config::ScopedHome> scopedHome;

  void SetUp() override {
    // Clears a switch left by an earlier test in the same process, which would override the org in
    // the token.
    platform::ClearPlatformOrgSwitch();
    Use(vars);
  }
  void TearDown() override {
    platform::ClearPlatformOrgSwitch();
    // tuiSwitchOrg sets two states, so both are reset here. TearDown also runs after a failed
    // assertion.
    SetSessionOrg("");
  }
  void Use(std::map<std::string, std::string> v) {
    // Both old scopes end before either new one starts.
    env.reset();
    scopedHome.reset();
    env.emplace(lib::testing::Env(std::move(v)));
    scopedHome.emplace(home.str());
  }
  // The extra claims are spliced in straight after the iat number, so they must begin with their
  // own comma. An empty string gives a token without an email.
  void SignIn(const std::string& claims_extra = R"(,"email":"dev@example.com")") {
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string token = httpc::testing::MakeJWT(R"({"sub":"u1","org_id":"org_acme_x1","org_name":"Acme","iat":)" +
                                                std::to_string(now) + claims_extra + "}");
    // The login returns an error value, so false means success.
    ASSERT_FALSE(auth::NewTokenManagerWithDefaults().LoginWithCIToken(token));
  }
};

TEST_F(PlatformGlue, OrgListMarksTheSessionsOrgAndSendsOneRequest) {
  SignIn();
  fake.Script("GET", "/platform/v1/orgs", Reply(200, kOrgs));
  // An empty context is never asked to stop, so the call runs to its end.
  tui::ActionResult r = tuiOrgList({});
  ASSERT_TRUE(r.OK) << r.ErrText << r.Body;
  ASSERT_TRUE(r.List);
  EXPECT_EQ(r.Title, "Orgs");
  EXPECT_EQ(r.List->Org, "Acme");
  ASSERT_EQ(r.List->Rows.size(), 2u);
  // The cells are display forms: PRO becomes "pro" and ORG_ADMIN becomes "admin". Only the first
  // cell carries the mark.
  EXPECT_EQ(r.List->Rows[0].Cells, (std::vector<std::string>{"Acme \u25cf", "pro", "admin"}));
  // Just the start is compared, which leaves the wording of the rest of the sub-title to orgsList.
  EXPECT_TRUE(r.List->Rows[0].Sub.starts_with("this session's org \u00b7 ")) << r.List->Rows[0].Sub;
  EXPECT_EQ(r.List->Rows[1].Cells, (std::vector<std::string>{"Beta", "free", "member"}));
  auto calls = fake.Requests("GET", "/platform/v1/orgs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("X-Org-ID"), "org_acme_x1");
}

TEST_F(PlatformGlue, SwitchingOrgChangesLaterRequestsAndDropsTheEnvironmentTenant) {
  vars["TESSARIN_TENANT_ID"] = "t9";
  // SetUp installed a copy of the map, so adding the tenant has no effect until Use runs again.
  Use(vars);
  SignIn();
  fake.Script("GET", "/platform/v1/projects", Reply(200, R"({"success":true,"data":[{"project_id":"p1","name":"One"}]})"));
  // The project list also asks for the API keys to count them, so this path needs a reply too.
  fake.Script("GET", "/platform/v1/api-keys", Reply(200, R"({"data":[]})"));
  tui::ActionResult before = tuiProjectList({});
  ASSERT_TRUE(before.OK) << before.ErrText << before.Body;
  auto first = fake.Requests("GET", "/platform/v1/projects");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("X-Tenant-ID"), "t9");
  // With a tenant given by the environment, none has to be looked up.
  EXPECT_TRUE(fake.Requests("GET", "/platform/v1/orgs/org_acme_x1/tenants").empty());

  // The padding checks that the id is trimmed before it is stored.
  tuiSwitchOrg(" org_beta ");
  EXPECT_EQ(SessionOrg(), "org_beta");
  // The tenant is present but empty, so a child process has its inherited t9 overridden rather
  // than kept.
  EXPECT_EQ(platform::PlatformChildEnv(),
            (std::map<std::string, std::string>{{"TESSARIN_ORG_ID", "org_beta"}, {"TESSARIN_TENANT_ID", ""}}));
  // Once the environment's tenant is dropped, the tenant comes from the new org's own list: tb is
  // expected in the header below.
  fake.Script("GET", "/platform/v1/orgs/org_beta/tenants",
              Reply(200, R"({"data":[{"tenant_id":"tb","name":"Beta prod","environment":"prod"}]})"));
  fake.Script("GET", "/platform/v1/projects", Reply(200, R"({"success":true,"data":[{"project_id":"p2","name":"Two"}]})"));
  fake.Script("GET", "/platform/v1/api-keys", Reply(200, R"({"data":[{"key_id":"k1","project_id":"p2"}]})"));
  tui::ActionResult after = tuiProjectList({});
  ASSERT_TRUE(after.OK) << after.ErrText << after.Body;
  ASSERT_TRUE(after.List);
  ASSERT_EQ(after.List->Rows.size(), 1u);
  EXPECT_EQ(after.List->Rows[0].ID, "p2");
  auto tenants = fake.Requests("GET", "/platform/v1/orgs/org_beta/tenants");
  // One lookup is enough, although the project list opens two sessions.
  ASSERT_EQ(tenants.size(), 1u);
  auto projects = fake.Requests("GET", "/platform/v1/projects");
  // The request log keeps growing through the test, so index 1 is the request made after the
  // switch.
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[1].Header("X-Tenant-ID"), "tb");
  EXPECT_EQ(projects[1].Header("X-Org-ID"), "org_beta");
  for (const auto& k : fake.Requests("GET", "/platform/v1/api-keys")) EXPECT_FALSE(k.Header("X-Org-ID").empty());
  EXPECT_EQ(fake.Requests("GET", "/platform/v1/api-keys").back().Header("X-Org-ID"), "org_beta");
}

TEST_F(PlatformGlue, ForbiddenKeysGiveACopyableRequestWithTheServersTextCleaned) {
  SignIn();
  fake.Script("GET", "/platform/v1/api-keys",
              Reply(403, R"({"error":{"code":"forbidden","message":"role lacks keys:read\u001b[2J"}})"));
  tui::ActionResult r = tuiAPIKeyList({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, "KQ-PLATFORM-403");
  EXPECT_EQ(r.ErrText, "You can't list API keys in Acme");
  EXPECT_EQ(r.Body, "role lacks keys:read[2J");
  ASSERT_EQ(r.Actions.size(), 2u);
  EXPECT_EQ(r.Actions[0].key, "o");
  EXPECT_EQ(r.Actions[1].label, "copy a request for your admin");
  EXPECT_EQ(r.Copy,
            "Hi, could you give dev@example.com access to list API keys in Acme (org_acme_x1)? The Tessarin platform "
            "answered: role lacks keys:read[2J");
  // The copied text may be pasted into a terminal, so it must be free of escape characters as
  // well.
  EXPECT_EQ(r.Copy.find('\x1b'), std::string::npos);
}

TEST_F(PlatformGlue, RemovalSendsOneEscapedRequestOrNone) {
  SignIn();
  // A 204 has no body; removal succeeds all the same because it does not read one.
  fake.Script("DELETE", "/platform/v1/orgs/org_beta", Reply(204, ""));
  tui::ActionResult del = tuiPlatformRemove({}, "orgs", "org_beta", false);
  EXPECT_TRUE(del.OK) << del.ErrText;
  EXPECT_EQ(del.Title, "Delete organization");
  EXPECT_EQ(fake.Requests("DELETE", "/platform/v1/orgs/org_beta").size(), 1u);

  // The reply is scripted under the unescaped path, while the request's target below shows the
  // slash as sent, %2F.
  fake.Script("POST", "/platform/v1/api-keys/a/b/revoke", Reply(200, "{}"));
  tui::ActionResult rev = tuiPlatformRemove({}, "apikeys", "a/b", true);
  EXPECT_TRUE(rev.OK) << rev.ErrText << rev.Body;
  EXPECT_EQ(rev.Title, "Revoke API key");
  auto all = fake.Requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().target, "/platform/v1/api-keys/a%2Fb/revoke");

  // Counted before the refused calls, to show that none of them reaches the platform.
  size_t sent = fake.Requests().size();
  // The literals deduce to const char*, so the three pairs have one type, as the braced list
  // requires.
  for (auto [kind, revoke] : {std::pair{"orgs", true}, std::pair{"projects", true}, std::pair{"teams", false}}) {
    tui::ActionResult none = tuiPlatformRemove({}, kind, "x", revoke);
    EXPECT_FALSE(none.OK);
    EXPECT_EQ(none.ErrText, "Nothing to delete here") << kind;
  }
  EXPECT_EQ(fake.Requests().size(), sent);

  // Here the message stands at the top level of the body, not under "error", and is found there
  // too.
  fake.Script("DELETE", "/platform/v1/projects/p1", Reply(409, R"({"message":"project has apps"})"));
  tui::ActionResult conflict = tuiPlatformRemove({}, "projects", "p1", false);
  EXPECT_EQ(conflict.Code, "KQ-PLATFORM-409");
  EXPECT_EQ(conflict.Body, "project has apps");
}

// SignIn is left out on purpose: opening the session fails, so the card comes from that error and
// no request is made.
TEST_F(PlatformGlue, NotSignedInIsTheSessionsCodedCard) {
  tui::ActionResult r = tuiOrgList({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, "KQ-AUTH-001");
  EXPECT_EQ(r.Title, "Orgs");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(PlatformGlue, BodiesThatAreNoListStillShow) {
  SignIn();
  // Replies for one path are used in the order they were scripted: no data, an empty body, then a
  // single object.
  fake.Script("GET", "/platform/v1/orgs", Reply(200, R"({"success":true})"));
  fake.Script("GET", "/platform/v1/orgs", Reply(200, ""));
  fake.Script("GET", "/platform/v1/orgs", Reply(200, R"({"data":{"org_id":"o1","name":"Solo"}})"));
  tui::ActionResult a = tuiOrgList({});
  EXPECT_TRUE(a.OK);
  EXPECT_FALSE(a.List);
  EXPECT_EQ(a.Body, "{\n  \"success\": true\n}");
  tui::ActionResult b = tuiOrgList({});
  EXPECT_TRUE(b.OK);
  EXPECT_EQ(b.Body, "(empty)");
  tui::ActionResult c = tuiOrgList({});
  // A data object instead of an array counts as a list of one row.
  ASSERT_TRUE(c.List);
  ASSERT_EQ(c.List->Rows.size(), 1u);
  EXPECT_EQ(c.List->Rows[0].ID, "o1");
}

TEST(PlatformErrorResult, ByStatus) {
  platform::platformSession s;
  s.org = "org_z";
  struct Case {
    int status;
    std::string body, code, head, text;
  };
  // Empty bodies bring out the built-in sentence for each status. The last case has a message,
  // which replaces that sentence but not the headline.
  const std::vector<Case> cases = {
      {401, "", "KQ-AUTH-001", "Your session is no longer valid", "Sign in again to continue."},
      {404, "", "KQ-PLATFORM-404", "Nothing found", "The platform has no projects here."},
      {409, "", "KQ-PLATFORM-409", "The platform rejected the request", "HTTP 409."},
      {503, "", "KQ-PLATFORM-503", "The platform had a problem", "Try again in a moment."},
      {500, R"({"message":"db down"})", "KQ-PLATFORM-500", "The platform had a problem", "db down"},
  };
  for (const Case& c : cases) {
    tui::ActionResult r = platformErrorResult("Projects", "projects", s, c.status, c.body);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Title, "Projects");
    EXPECT_EQ(r.Code, c.code) << c.status;
    EXPECT_EQ(r.ErrText, c.head) << c.status;
    EXPECT_EQ(r.Body, c.text) << c.status;
    // Only a 403 fills the text to copy, and this table has none.
    EXPECT_TRUE(r.Copy.empty()) << c.status;
  }
  EXPECT_EQ(platformErrorResult("P", "projects", s, 401, "").Hint, "Sign in again from Account on the home screen.");

  // With no org, name or user info, each fallback of the 403 card shows at once, including the
  // empty brackets where the id would be.
  platform::platformSession none;
  tui::ActionResult f = platformErrorResult("Orgs", "organizations", none, 403, "");
  EXPECT_EQ(f.ErrText, "You can't list organizations in this organization");
  EXPECT_EQ(f.Body, "Your role in this organization doesn't include this permission.");
  EXPECT_EQ(f.Copy,
            "Hi, could you give me access to list organizations in this organization ()? The Tessarin platform "
            "answered: forbidden");
}

TEST(MarkCurrentOrg, OnlyTheExactRowWithCells) {
  tui::ListData l;
  auto row = [](std::vector<std::string> cells, std::string id, std::string sub) {
    tui::ListRow r;
    r.Cells = std::move(cells);
    r.ID = std::move(id);
    r.Sub = std::move(sub);
    return r;
  };
  // The third row has the wanted id but no cells to mark, and "o22" only begins with it; both must
  // stay as they are.
  l.Rows = {row({"Acme"}, "o1", ""), row({"Beta"}, "o2", "o2 · created 2024-05-01"), row({}, "o2", ""),
            row({"Other"}, "o22", "")};
  // A blank id must not match anything, even a row that has no ID.
  markCurrentOrg(l, " ");
  EXPECT_EQ(l.Rows[1].Cells[0], "Beta");
  markCurrentOrg(l, " o2 ");
  EXPECT_EQ(l.Rows[0].Cells[0], "Acme");
  EXPECT_EQ(l.Rows[1].Cells[0], "Beta \u25cf");
  EXPECT_EQ(l.Rows[1].Sub, "this session's org \u00b7 o2 \u00b7 created 2024-05-01");
  EXPECT_TRUE(l.Rows[2].Cells.empty());
  EXPECT_TRUE(l.Rows[2].Sub.empty());
  EXPECT_EQ(l.Rows[3].Cells[0], "Other");
  // The row's sub-title was empty, so the note stands alone without a separator.
  markCurrentOrg(l, "o1");
  EXPECT_EQ(l.Rows[0].Sub, "this session's org");
}

}  // namespace
}  // namespace uicmd
