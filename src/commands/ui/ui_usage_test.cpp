/*
 * Runs tuiUsage, the action behind the usage card, against a scripted local API and checks the
 * ActionResult it returns. The fixture points the environment and the home directory at temporary
 * values, and SignIn stores a CI token there before a request is expected to work. One test
 * follows a successful load into both outputs, the rendered document and the JSON for copying. The
 * other walks through refusals, which must carry a code, leave the JSON empty and send nothing to
 * the fake.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "auth/manager.h"
#include "commands/ui/ui_info.h"
#include "config/config.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"
#include "lib/testutil.h"
#include "ui/painter.h"

namespace uicmd {
namespace {

using httpc::testing::Reply;

// A clean home against a fake billing API.
class UsageCard : public ::testing::Test {
 protected:
  lib::testing::TempDir home;
  httpc::testing::FakePlatform fake;
  std::optional<config::ScopedEnv> env;
  std::optional<config::ScopedHome> scopedHome;
  void SetUp() override { Use(fake.URL()); }
  // Drops the old overrides before making new ones, so that two sets are never stacked. The
  // temporary home stays the same directory across calls; only the API address changes.
  void Use(const std::string& api) {
    env.reset();
    scopedHome.reset();
    env.emplace(lib::testing::Env({{"HOME", home.str()}, {"TESSARIN_DISABLE_KEYRING", "1"}, {"TESSARIN_API_URL", api}}));
    scopedHome.emplace(home.str());
  }
  static void SignIn() {
    // The token's issue time is taken from the clock at run time, not from a fixed number that
    // would age.
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_FALSE(auth::NewTokenManagerWithDefaults().LoginWithCIToken(httpc::testing::MakeJWT(
        R"({"sub":"u1","email":"dev@example.com","org_id":"org_claims","iat":)" + std::to_string(now) + "}")));
  }
};

TEST_F(UsageCard, TheDocumentOnScreenAndTheReportAsJSONToCopy) {
  SignIn();
  fake.Script("GET", "/billing/v1/usage/overview",
              Reply(200, R"({"org_id":"org_1","currency":"USD","plan":{"tier":"pro","name":"Pro"},)"
                         R"("cost":{"amount_due_cents":1999}})"));
  fake.Script("GET", "/billing/v1/orgs/org_1/entitlements", Reply(200, R"([{"key":"ORVI_CHAT"}])"));
  fake.Script("GET", "/billing/v1/orgs/org_1/usage/orvi", Reply(200, R"({"period":"2026-03","metrics":[]})"));
  tui::UsageOpts o;
  // The spaces are deliberate: the header check at the end expects the trimmed "org_1", which also
  // differs from the "org_claims" in the token.
  o.Org = " org_1 ";
  tui::ActionResult r = tuiUsage({}, o);
  ASSERT_TRUE(r.OK) << r.ErrText;
  EXPECT_EQ(r.Title, "Usage & plan");
  std::string text = r.Doc.Render(ui::Painter(), 100);
  EXPECT_NE(text.find("$19.99"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so this is a prefix test that also pins the
  // key order and the indentation.
  ASSERT_EQ(r.Data.rfind("{\n  \"org_id\": \"org_1\"", 0), 0u) << "two-space JSON: " << r.Data;
  auto v = lib::json::Parse(r.Data);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["orvi_entitlements"], lib::json::Parse(R"(["ORVI_CHAT"])").value());
  EXPECT_EQ(fake.Requests("GET", "/billing/v1/usage/overview")[0].Header("X-Org-ID"), "org_1");
}

TEST_F(UsageCard, RefusalsAreCodedCardsAndSendNothing) {
  struct Case {
    const char* api;
    bool signed_in;
    const char* code;
  };
  const Case cases[] = {
      {nullptr, false, "KQ-AUTH-001"},
      {"http://billing.example.invalid", true, "KQ-CFG-HTTPS"},
  };
  // Order matters: both cases share one home and nothing signs out between them, so the signed-out
  // case has to run first.
  for (const Case& c : cases) {
    if (c.api) Use(c.api);
    if (c.signed_in) SignIn();
    tui::ActionResult r = tuiUsage({}, {});
    EXPECT_FALSE(r.OK) << c.code;
    EXPECT_EQ(r.Title, "Usage & plan");
    EXPECT_EQ(r.Code, c.code) << r.ErrText;
    EXPECT_TRUE(r.Data.empty());
  }
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace uicmd
