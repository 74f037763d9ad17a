// The interface's account cards and platform lists signed in against a fake platform:
// projects under a tenant from the environment and after an organisation switch, the
// request a forbidden list copies for an admin, and the auth status, MCP and version
// documents.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "tui_pane.h"

namespace {

using httpc::testing::FakePlatform;
using uie2e::Lines;
using uie2e::Pane;
using namespace std::chrono_literals;

// Acme comes first and has the org_id the signed-in token carries, so it is the current
// organisation. Beta is second, so a single "j" from the top row reaches it.
constexpr const char* kCardsOrgs =
    R"({"success":true,"data":[{"org_id":"org_acme_x1","name":"Acme","plan_tier":"PRO","role":"ORG_ADMIN"},)"
    R"({"org_id":"org_beta","name":"Beta","plan_tier":"FREE","role":"ORG_MEMBER"}]})";

// Signed in with a stored CI token naming Acme, the platform a fake.
class UICards : public uie2e::UI {
 protected:
  FakePlatform fake;
  // Builds the space-separated assignments put before the command. An extra such as
  // "TESSARIN_TENANT_ID=t9" goes on the end after one space, and an empty one adds nothing.
  std::string cardsEnv(const std::string& extra = "") const {
    std::string env = "TESSARIN_REDUCED_MOTION=1 TESSARIN_DISABLE_KEYRING=1 TESSARIN_API_URL=" + fake.URL();
    return extra.empty() ? env : env + " " + extra;
  }
  // Signs in by running the command line's own login in the pane's home, so it has to come before
  // Open for the interface to start with stored credentials.
  void cardsSignIn(Pane& p) {
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string token = httpc::testing::MakeJWT(
        R"({"sub":"u1","email":"dev@example.com","org_id":"org_acme_x1","org_name":"Acme","iat":)" +
        std::to_string(now) + "}");
    e2e::Options o;
    // These match cardsEnv: with the keyring off in both processes, the login writes a file that
    // the interface can read back.
    o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    auto r = e2e::Run(p.Home(), {"login", "--ci-token", token}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // Waits for the palette's "Go to" before typing, since earlier keys would go to the screen
  // underneath. The text is quoted because a name such as "API keys" has a space, which would
  // otherwise split it into separate keys.
  void cardsGo(Pane& p, const std::string& typed) {
    p.Keys(":");
    ASSERT_TRUE(p.WaitText("Go to")) << p.Dump();
    p.Keys(uie2e::Quoted(typed));
    p.Keys("Enter");
  }
};

TEST_F(UICards, ProjectsUseTheEnvironmentTenantUntilAnOrganisationSwitch) {
  Pane p;
  cardsSignIn(p);
  fake.Script("GET", "/platform/v1/projects",
              httpc::testing::Reply(200, R"({"success":true,"data":[{"project_id":"p1","name":"Uno"}]})"));
  fake.Script("GET", "/platform/v1/api-keys", httpc::testing::Reply(200, R"({"data":[]})"));
  fake.Script("GET", "/platform/v1/orgs", httpc::testing::Reply(200, kCardsOrgs));
  Open(p, "--no-color ui", cardsEnv("TESSARIN_TENANT_ID=t9"));
  cardsGo(p, "Projects");
  ASSERT_TRUE(p.WaitText("Uno")) << p.Dump();
  auto first = fake.Requests("GET", "/platform/v1/projects");
  ASSERT_EQ(first.size(), 1u) << "one request for the environment's tenant";
  EXPECT_EQ(first[0].Header("X-Tenant-ID"), "t9");
  // The environment already names the tenant, so nothing has to be resolved through the
  // organisation.
  EXPECT_TRUE(fake.Requests("GET", "/platform/v1/orgs/org_acme_x1/tenants").empty()) << "no tenant look-up";

  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  cardsGo(p, "orgs");
  // The dot marks the current organisation. Waiting for it also makes sure the rows are there
  // before "j" moves the cursor.
  ASSERT_TRUE(p.WaitText("Acme \u25cf")) << p.Dump();
  p.Keys("j");
  ASSERT_TRUE(p.Press("o", "Using Beta for this session")) << p.Dump();

  // Scripted only for Beta: the "tb" in this reply is the sole source of the tenant ID expected on
  // the second projects request.
  fake.Script("GET", "/platform/v1/orgs/org_beta/tenants",
              httpc::testing::Reply(200, R"({"data":[{"tenant_id":"tb","name":"Beta prod","environment":"prod"}]})"));
  fake.Script("GET", "/platform/v1/projects",
              httpc::testing::Reply(200, R"({"success":true,"data":[{"project_id":"p2","name":"Dos"}]})"));
  fake.Script("GET", "/platform/v1/api-keys", httpc::testing::Reply(200, R"({"data":[]})"));
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  cardsGo(p, "Projects");
  ASSERT_TRUE(p.WaitText("Dos")) << p.Dump();
  EXPECT_EQ(fake.Requests("GET", "/platform/v1/orgs/org_beta/tenants").size(), 1u)
      << "the new organisation's tenants are fetched first";
  // The fake keeps requests from the whole test, so index 0 is the one sent with t9 and index 1
  // the one sent after the switch.
  auto projects = fake.Requests("GET", "/platform/v1/projects");
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[1].Header("X-Tenant-ID"), "tb") << "the environment's tenant no longer applies";
  EXPECT_EQ(projects[1].Header("X-Org-ID"), "org_beta");
  QuitsCleanly(p, "C-c");
}

TEST_F(UICards, AForbiddenListCopiesARequestForTheAdmin) {
  Pane p;
  cardsSignIn(p);
  fake.Script("GET", "/platform/v1/api-keys",
              httpc::testing::Reply(403, R"({"error":{"code":"forbidden","message":"role lacks keys:read\u001b[2J"}})"));
  Open(p, "--no-color ui", cardsEnv());
  p.AcceptClipboard();
  cardsGo(p, "API keys");
  ASSERT_TRUE(p.WaitText("You can't list API keys in Acme")) << p.Dump();
  p.Keys("y");
  // The address, the organisation's name and its ID all come from the token's claims, as this test
  // scripts no organisation list.
  const std::string want =
      "Hi, could you give dev@example.com access to list API keys in Acme (org_acme_x1)? The Tessarin platform "
      "answered: role lacks keys:read[2J";
  // The copy reaches the buffer some time after the key press, so the buffer is polled for up to
  // five seconds and the screen lines are ignored.
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return p.Buffer() == want; }, 5s)) << p.Buffer() << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UICards, AuthStatusMCPAndVersionShowTheirDocuments) {
  Pane p;
  cardsSignIn(p);
  Open(p, "--no-color ui", cardsEnv());

  cardsGo(p, "Auth status");
  ASSERT_TRUE(p.WaitText("credentials.enc")) << "where the sign-in is stored" << p.Dump();
  // Row gives a negative number when no line holds the text, so a check for zero or more means "is
  // on screen".
  EXPECT_GE(Pane::Row(p.Last(), "open Refresh sign-in"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();

  cardsGo(p, "MCP");
  ASSERT_TRUE(p.WaitText("tessarin mcp serve")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "WHAT IT RETURNS"), 0) << "the tool table" << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Diagnose the setup, with a fix per check"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();

  cardsGo(p, "Version");
  ASSERT_TRUE(p.WaitText("linux/amd64")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Commit"), 0) << p.Dump();
  QuitsCleanly(p, "C-c");
}

}  // namespace
