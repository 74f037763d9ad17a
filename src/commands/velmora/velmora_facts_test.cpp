/*
 * Checks that fetchFactsPolicy turns the server's policy answer into its four flags, and that a
 * missing credential, a failed request or an odd body leaves the flags off. The fixture swaps the
 * shared HTTP client for a fake that logs each request and answers from policy_status and
 * policy_body, which a test may change between calls. The credential is written into a temporary
 * home, and the shared effects are put back when the test ends.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "agentenv/agentenv.h"
#include "commands/velmora/velmora_facts.h"
#include "lib/testutil.h"

namespace velmoracmd {
namespace {

class FactsPolicyTest : public ::testing::Test {
 protected:
  FactsPolicyTest() {
    factsEffects().http_client = [this] {
      return [this](const httpc::Request& r) -> lib::Result<httpc::Response> {
        requests.push_back(r.method + " " + r.url);
        httpc::Response resp;
        // Only the policy path gets the configured answer; another address gets 404 but is still
        // logged.
        if (r.url.ends_with("/v1/telemetry/session-facts/policy")) {
          resp.status = policy_status;
          resp.body = policy_body;
        } else {
          resp.status = 404;
        }
        return resp;
      };
    };
  }
  ~FactsPolicyTest() override { factsEffects() = saved; }

  void Credential(const std::string& refresh) {
    std::filesystem::create_directories(home.path() / ".config/velmora");
    // The access token expires 86400 seconds, one day, from now, so it is current during the test.
    // The stream is a temporary, closed at the end of this statement, before the permissions are
    // set.
    std::ofstream(home.path() / ".config/velmora/telemetry.json")
        << R"({"access_token":"A1","access_expires_at_epoch":)" << (std::time(nullptr) + 86400)
        << R"(,"api_base":"https://velmora.example","refresh_token":")" << refresh << R"("})";
    std::filesystem::permissions(home.path() / ".config/velmora/telemetry.json", std::filesystem::perms::owner_read |
                                                                                     std::filesystem::perms::owner_write);
  }

  // Copied before the constructor's body replaces the client, so the destructor restores the
  // original effects.
  FactsEffects saved = factsEffects();
  // No environment: the credential and arm paths are the temporary home's, whatever
  // this machine sets.
  agentenv::ScopedLookup env{lib::testing::Env({})};
  lib::testing::TempDir home;
  std::vector<std::string> requests;
  int policy_status = 200;
  std::string policy_body =
      R"({"session_facts_supported":true,"tier2_requested":true,"session_facts_schemas":["v1","v2"],)"
      R"("session_facts_features":["quality"]})";
};

TEST_F(FactsPolicyTest, TheFourFlagsFromThePolicy) {
  Credential("R1");
  auto p = fetchFactsPolicy({}, home.str());
  EXPECT_TRUE(p.v1);
  EXPECT_TRUE(p.v2);
  EXPECT_TRUE(p.quality);
  EXPECT_TRUE(p.requested);
  EXPECT_EQ(requests.back(), "GET https://velmora.example/v1/telemetry/session-facts/policy");
}

TEST_F(FactsPolicyTest, EveryProblemReadsAsNoFlags) {
  auto none = fetchFactsPolicy({}, home.str());  // no credential
  EXPECT_FALSE(none.v1 || none.v2 || none.quality || none.requested);
  EXPECT_TRUE(requests.empty());
  // A credential without a refresh token must not cause a request either.
  Credential("");
  auto no_refresh = fetchFactsPolicy({}, home.str());
  EXPECT_FALSE(no_refresh.v1 || no_refresh.requested);
  EXPECT_TRUE(requests.empty());
  Credential("R1");
  policy_status = 500;
  auto failed = fetchFactsPolicy({}, home.str());
  EXPECT_FALSE(failed.v1 || failed.v2 || failed.quality || failed.requested);
  policy_status = 200;
  // Valid JSON of the wrong shape: an array where an object is expected.
  policy_body = "[]";
  auto odd = fetchFactsPolicy({}, home.str());
  EXPECT_FALSE(odd.v1 || odd.requested);
}

}  // namespace
}  // namespace velmoracmd
