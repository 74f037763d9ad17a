// The Velmora call, the count bodies, and whole team syncs against a local fake of the
// guard API.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/deviceflow.h"
#include "guard/sync.h"
#include "guard/testutil.h"
#include "httpc/testing/fake_platform.h"
#include "lib/text.h"

namespace guard {
namespace {

using guard::testing::AtText;

namespace fs = std::filesystem;
using httpc::testing::FakePlatform;
using httpc::testing::Reply;
using lib::testing::ReadText;


// Joins a base with a prefix and a trailing slash to the path, then checks the headers with and
// without a body. The organization id is empty on purpose, since the header has to be sent even
// then.
TEST(VelmoraCall, URLAndHeaders) {
  FakePlatform fake;
  fake.Script("GET", "/velmora/v1/guard/policy", Reply(200, R"({"version":1})"));
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(204, ""));
  fake.Script("GET", "/v1/guard/policy", Reply(200, "not json"));
  TeamConfig t{.Org = "", .API = fake.URL() + "/velmora/"};
  lib::json::Value out;
  ASSERT_FALSE(VelmoraCall({}, "GET", "tok", "/v1/guard/policy", t, nullptr, &out));
  EXPECT_EQ(out["version"], 1);
  std::string body = "{}";
  ASSERT_FALSE(VelmoraCall({}, "POST", "tok", "/v1/guard/counts", t, &body, nullptr));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  bool org_sent = false;
  // Header() gives an empty string for an absent header, as the Content-Type check below relies
  // on, so the raw list is searched to prove that X-Org-ID was sent with an empty value.
  for (const auto& [k, v] : reqs[0].headers) org_sent |= lib::EqualFold(k, "X-Org-ID") && v.empty();
  EXPECT_TRUE(org_sent);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{}");

  // A 2xx body that is not JSON fails a call that wants a result.
  t.API = fake.URL();
  EXPECT_TRUE(VelmoraCall({}, "GET", "tok", "/v1/guard/policy", t, nullptr, &out));
}

// One scripted reply per outcome: 401, 500 with a long body, 404 without a body, and a 200 above
// the size cap. The last two calls are refused before anything is sent.
TEST(VelmoraCall, FailuresAndLimits) {
  FakePlatform fake;
  fake.Script("GET", "/a", Reply(401, "nope"));
  fake.Script("GET", "/b", Reply(500, "  " + std::string(1000, 'x') + "  "));
  fake.Script("GET", "/c", Reply(404, ""));
  fake.Script("GET", "/d", Reply(200, std::string(kTeamAnswerLimit + 10, ' ')));
  TeamConfig t{.Org = "o", .API = fake.URL()};
  lib::json::Value out;
  EXPECT_EQ(VelmoraCall({}, "GET", "tok", "/a", t, nullptr, &out).Message(), "401 unauthorized");
  lib::Error big = VelmoraCall({}, "GET", "tok", "/b", t, nullptr, &out);
  const auto* s = big.As<VelmoraStatusError>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Status, 500);
  // The first 300 bytes are two spaces and 298 x; trimming then takes the spaces.
  EXPECT_EQ(s->Msg, std::string(298, 'x'));
  EXPECT_EQ(VelmoraCall({}, "GET", "tok", "/c", t, nullptr, &out).Message(), "GET /c: 404 ");
  EXPECT_TRUE(VelmoraCall({}, "GET", "tok", "/d", t, nullptr, &out));

  // The token never goes to a plain-http host that is not this machine.
  TeamConfig remote{.Org = "o", .API = "http://velmora.example.com/velmora"};
  lib::Error refused = VelmoraCall({}, "GET", "tok", "/a", remote, nullptr, &out);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("http://velmora.example.com/velmora"), std::string::npos) << refused.Message();
  TeamConfig injected{.Org = "o\r\nX-Evil: 1", .API = fake.URL()};
  EXPECT_TRUE(VelmoraCall({}, "GET", "tok", "/a", injected, nullptr, &out));
  // Only /a to /d arrived: neither the plain-http base nor the id with a line break led to a
  // request.
  EXPECT_EQ(fake.Requests().size(), 4u);
}

// Covers both ways a lapsed sign-in is recognised: by code, also when the AuthError lies below a
// wrapper, and by text. "slow_down" is an AuthError too, but its code is not listed.
TEST(SyncAuth, LapsedSignIn) {
  EXPECT_FALSE(IsSyncAuthError({}));
  EXPECT_TRUE(IsSyncAuthError(lib::WrapWith("fetch policy", auth::AuthError("session_revoked", ""))));
  EXPECT_FALSE(IsSyncAuthError(auth::AuthError("slow_down", "")));
  EXPECT_TRUE(IsSyncAuthError(lib::Err("fetch policy: 401 unauthorized")));
}

// A join one day ago wins over the floor and keeps its time of day. For the older join the floor
// applies: ten days back from 10 March is 28 February, 23 more is 5 February, at midnight.
TEST(UploadWindow, StartsAtJoinOr33DaysBack) {
  lib::Time now = AtText("2026-03-10T15:00:00Z");
  TeamConfig t;
  t.JoinedAt = AtText("2026-03-09T08:00:00Z");
  EXPECT_EQ(UploadSince(now, t), t.JoinedAt);
  t.JoinedAt = AtText("2026-01-29T08:00:00Z");
  EXPECT_EQ(UploadSince(now, t), AtText("2026-02-05T00:00:00Z"));
}

// 1,999 single rows fill the first chunk almost to the limit. The two z rows share a key, and
// 1,999 + 2 is over 2,000, so the run moves to the second chunk whole instead of being split to
// fill the last place.
TEST(CountsChunks, RunsOfOneKeyStayTogether) {
  std::vector<DayCount> rows;
  for (int i = 0; i < 1999; ++i) rows.push_back({"2026-03-01", fmt::format("r{:04}", i), "stopped", 1, "cursor"});
  rows.push_back({"2026-03-01", "z", "stopped", 1, "droid"});
  rows.push_back({"2026-03-01", "z", "stopped", 1, "cursor"});
  auto key = [](const DayCount& r) { return r.day + '\0' + r.rule + '\0' + r.outcome; };
  auto chunks = ChunkRows<DayCount>(rows, 2000, key);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1999u);
  EXPECT_EQ(chunks[1].size(), 2u);
  EXPECT_EQ(chunks[1][0].host, "droid");  // equal keys keep their order

  // A run longer than the limit has to be cut: five equal rows with limit 2 give 2, 2 and 1.
  std::vector<DayCount> one_key(5, DayCount{"d", "r", "o", 1, ""});
  auto cut = ChunkRows<DayCount>(one_key, 2, key);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[2].size(), 1u);
}

TEST(UpperFirstText, FirstCodePoint) {
  EXPECT_EQ(UpperFirst(""), "");
  EXPECT_EQ(UpperFirst("team policy v3"), "Team policy v3");
  EXPECT_EQ(UpperFirst("éa"), "Éa");
}

// A machine in a team whose API is the fake, a fixed clock and a token that always works.
class Sync : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  FakePlatform fake;
  lib::Time now = AtText("2026-03-10T12:00:00Z");
  SyncSeams saved = SyncEffects();
  int token_calls = 0;

  // The replaced authenticated runs fn once with a fixed token and no retry, so the fake sees one
  // request per call. Joining on 1 March is later than the 33-day floor of 5 February, so a full
  // upload starts at 1 March.
  void SetUp() override {
    SyncEffects().now = [this] { return now; };
    SyncEffects().authenticated = [this](std::stop_token, const std::function<lib::Error(const std::string&)>& fn) {
      ++token_calls;
      return fn("tok");
    };
    TeamConfig t;
    t.Org = "org_1";
    t.API = fake.URL() + "/velmora/";
    t.JoinedAt = AtText("2026-03-01T00:00:00Z");
    ASSERT_FALSE(SaveTeam(home, t));
  }
  // The seams are shared by the whole process and their lambdas hold this fixture, so they have to
  // go before it is destroyed.
  void TearDown() override { SyncEffects() = saved; }

  TeamConfig Team() {
    auto t = LoadTeam(home);
    EXPECT_TRUE(t);
    return t.value_or(TeamConfig{});
  }
  void Update(const std::function<void(TeamConfig&)>& f) {
    TeamConfig t = Team();
    f(t);
    ASSERT_FALSE(SaveTeam(home, t));
  }
  // extra is raw JSON text: the closing brace is cut off and the members are put in before a new
  // one. Each call scripts one answer, so a test calls it once per sync.
  void Policy(int version, const std::string& yaml, const std::string& extra = "") {
    lib::json::Value v = lib::json::Value::object();
    v["rules_yaml"] = yaml;
    v["version"] = version;
    std::string text = lib::json::Dump(v);
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    fake.Script("GET", "/velmora/v1/guard/policy", Reply(200, text));
  }
  void Owners(const std::string& body) { fake.Script("GET", "/velmora/v1/connectors/github/owners", Reply(200, body)); }
  void Log(const std::string& lines) {
    fs::create_directories(GuardDir(home));
    std::ofstream(GuardDir(home) + "/events.jsonl", std::ios::app) << lines;
  }
  // Lists the posts of the whole test, so after a second sync the numbers add up.
  std::vector<httpc::testing::Recorded> Posts(const std::string& path) {
    return fake.Requests("POST", "/velmora" + path);
  }
};

const std::string kRules = "rules:\n  - id: org.no-push\n    action: git.push\n    verdict: deny\n    say: no\n";

// Follows one sync without failures from the answers to the saved state. The owners shrink to
// "acme" and "beta" by trimming, lower-casing, and dropping the repeat and the empty name; "1.2"
// lacks a third part, so the plugin minimum is stored empty.
TEST_F(Sync, InstallsThePolicyAndLearnsOwners) {
  Policy(3, kRules, R"("min_versions_known":true,"min_cli_version":"v1.2.3","min_plugin_version":"1.2")");
  Owners(R"({"owners":[" Acme ","beta","acme",""]})");
  auto r = TeamSync({}, home);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "team policy v3 in force; counts shared");
  EXPECT_EQ(ReadText(OrgRulesPath(home)), kRules);
  TeamConfig t = Team();
  EXPECT_EQ(t.PolicyVersion, 3);
  EXPECT_EQ(t.LastSync, now);
  EXPECT_EQ(t.LastSuccess, now);
  EXPECT_EQ(t.IntentOrgs, (std::vector<std::string>{"acme", "beta"}));
  EXPECT_TRUE(t.IntentOrgsKnown);
  EXPECT_EQ(t.MinCLIVersion, "v1.2.3");
  EXPECT_EQ(t.MinPluginVersion, "");
  EXPECT_EQ(t.CountsCaps, "---");
  // With no rows there is no body to post, yet the count marks move, so the next window can be
  // incremental.
  EXPECT_EQ(t.CountsSentThrough, now);
  EXPECT_EQ(t.CountsFullAt, now);
  EXPECT_TRUE(Posts("/v1/guard/counts").empty());  // nothing happened: nothing posted
  auto policy = fake.Requests("GET", "/velmora/v1/guard/policy");
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(policy[0].Header("X-Org-ID"), "org_1");
}

// The 404 sends the refresh to the connections list, where only an entry that is both github and
// connected counts; "off" and "gl" each miss one condition.
TEST_F(Sync, OwnersFallBackToConnectionsOn404) {
  Policy(1, "");
  fake.Script("GET", "/velmora/v1/connectors/github/owners", Reply(404, ""));
  fake.Script("GET", "/velmora/v1/connections",
              Reply(200, R"({"connectors":[{"provider":"github","connected":true,"account":"Acme"},
                               {"provider":"github","connected":false,"account":"off"},
                               {"provider":"gitlab","connected":true,"account":"gl"}]})"));
  ASSERT_TRUE(TeamSync({}, home));
  EXPECT_EQ(Team().IntentOrgs, std::vector<std::string>{"acme"});

  // Any other owners failure changes nothing and is not reported.
  Update([](TeamConfig& t) { t.IntentOrgs = {"kept"}; });
  Policy(1, "");
  fake.Script("GET", "/velmora/v1/connectors/github/owners", Reply(500, "down"));
  ASSERT_TRUE(TeamSync({}, home));
  EXPECT_EQ(Team().IntentOrgs, std::vector<std::string>{"kept"});
}

TEST_F(Sync, APolicyThatDoesNotLoadKeepsTheOldOneAndStillUploads) {
  Policy(3, kRules);
  ASSERT_TRUE(TeamSync({}, home));
  // Dated before the mark the first sync set at 12:00, yet still sent: the incremental window goes
  // back to midnight of the previous day, 9 March.
  Log(R"({"ts":"2026-03-10T11:00:00Z","ev":"pre","rules":["r1"],"verdict":"deny"})" "\n");
  Policy(4, "rules: [unclosed");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  auto r = TeamSync({}, home);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("team policy v4 does not load: org-rules.yaml: ")) << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with("; still enforcing v3")) << r.error().Message();
  EXPECT_EQ(ReadText(OrgRulesPath(home)), kRules);
  TeamConfig t = Team();
  EXPECT_EQ(t.PolicyVersion, 3);
  EXPECT_EQ(t.RejectedPolicyVersion, 4);
  EXPECT_EQ(t.LastError, r.error().Message());
  EXPECT_FALSE(t.AuthFailed);
  ASSERT_EQ(Posts("/v1/guard/counts").size(), 1u);

  // Never anything installed: the text says so.
  fs::remove(OrgRulesPath(home));
  // The message depends on PolicyVersion, not on the rules file, so the version has to be reset as
  // well.
  Update([](TeamConfig& t) { t.PolicyVersion = 0; });
  Policy(5, "rules: [unclosed");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  EXPECT_TRUE(TeamSync({}, home).error().Message().ends_with("; no team policy is enforced yet"));
}

// The 401 ends the sync before the owners are asked for. LastSuccess is still unset, as only a
// sync without errors writes it.
TEST_F(Sync, ALapsedSignInIsRecorded) {
  fake.Script("GET", "/velmora/v1/guard/policy", Reply(401, ""));
  auto r = TeamSync({}, home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetch policy: 401 unauthorized");
  TeamConfig t = Team();
  EXPECT_TRUE(t.AuthFailed);
  EXPECT_EQ(t.LastError, "fetch policy: 401 unauthorized");
  EXPECT_TRUE(t.LastSuccess.IsZero());
  EXPECT_TRUE(fake.Requests("GET", "/velmora/v1/connectors/github/owners").empty());

  // Fails without calling fn, so the error comes from the sign-in and not from an API status.
  SyncEffects().authenticated = [](std::stop_token, const std::function<lib::Error(const std::string&)>&) {
    return lib::Error(auth::AuthError("not_logged_in", "not signed in, run tessarin login"));
  };
  EXPECT_EQ(TeamSync({}, home).error().Message(), "fetch policy: not_logged_in: not signed in, run tessarin login");
  EXPECT_TRUE(Team().AuthFailed);
}

TEST_F(Sync, A403ClearsTheMinimumVersions) {
  Update([](TeamConfig& t) { t.MinCLIVersion = "1.0.0"; });
  fake.Script("GET", "/velmora/v1/guard/policy", Reply(403, "no seat"));
  // The fake is asked under /velmora, but the message and the 403 check use the path without the
  // base prefix.
  EXPECT_EQ(TeamSync({}, home).error().Message(), "fetch policy: GET /v1/guard/policy: 403 no seat");
  EXPECT_EQ(Team().MinCLIVersion, "");
}

TEST_F(Sync, AnOversizedOrMalformedPolicyFailsCleanly) {
  fake.Script("GET", "/velmora/v1/guard/policy", Reply(200, std::string(kPolicyAnswerLimit + 1, ' ')));
  auto r = TeamSync({}, home);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("fetch policy: ")) << r.error().Message();
  // Valid JSON with the version as a string: the request succeeds and the decoding fails.
  fake.Script("GET", "/velmora/v1/guard/policy", Reply(200, R"({"version":"3"})"));
  EXPECT_TRUE(TeamSync({}, home).error().Message().starts_with("fetch policy: decode policy"));
  EXPECT_FALSE(fs::exists(OrgRulesPath(home)));
}

TEST_F(Sync, AnInsecureBaseIsRefusedBeforeAnyRequest) {
  Update([](TeamConfig& t) { t.API = "http://velmora.example.com/velmora"; });
  auto r = TeamSync({}, home);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("http://velmora.example.com/velmora"), std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
}

// Each of the 2,500 events names its own rule, so they become 2,500 rows with distinct keys and
// split into 2,000 and 500.
TEST_F(Sync, CountsGoInBodiesOf2000Rows) {
  std::string lines;
  for (int i = 0; i < 2500; ++i) {
    lines += fmt::format(R"({{"ts":"2026-03-10T10:00:00Z","ev":"pre","rules":["r{:04}"],"verdict":"deny"}})", i) + "\n";
  }
  Log(lines);
  Policy(1, "");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  ASSERT_TRUE(TeamSync({}, home));
  auto posts = Posts("/v1/guard/counts");
  ASSERT_EQ(posts.size(), 2u);
  for (auto [i, want] : {std::pair{0, 2000u}, std::pair{1, 500u}}) {
    auto body = lib::json::Parse(posts[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["counts"].size(), want);
    // The key is absent, not an empty array, because the answer did not offer the actions
    // capability.
    EXPECT_FALSE(body->contains("actions"));
  }
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(lib::json::Dump((*lib::json::Parse(posts[0].body))["counts"][0]),
            R"({"day":"2026-03-10","rule":"r0000","outcome":"stopped","n":1})");
}

TEST_F(Sync, ActionsAndHostsWithTheirCapabilities) {
  Log(R"({"ts":"2026-03-10T10:00:00Z","ev":"pre","host":"cursor","remembered":["r1"]})" "\n");
  Policy(1, "", R"("counts_host_supported":true,"counts_actions_supported":true,"counts_remembered_supported":true)");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  ASSERT_TRUE(TeamSync({}, home));
  auto posts = Posts("/v1/guard/counts");
  ASSERT_EQ(posts.size(), 1u);
  // One remembered event yields a row in each array. The comparison is of the whole text, so it
  // also fixes the order of the keys.
  EXPECT_EQ(posts[0].body,
            R"({"actions":[{"day":"2026-03-10","outcome":"remembered","n":1,"host":"cursor"}],)"
            R"("counts":[{"day":"2026-03-10","rule":"r1","outcome":"remembered","n":1,"host":"cursor"}]})");
  EXPECT_EQ(Team().CountsCaps, "har");

  // Without the remembered capability those rows are not sent, and then nothing is.
  Policy(1, "", R"("counts_actions_supported":true)");
  // The capabilities went from "har" to "-a-", which makes the window full and covers the event
  // again. Its rows are dropped as remembered, no body is built, and the total stays at the one
  // post from before.
  ASSERT_TRUE(TeamSync({}, home));
  EXPECT_EQ(Posts("/v1/guard/counts").size(), 1u);
}

TEST_F(Sync, TheCountsWindowIsIncrementalUntilTheCapabilitiesChange) {
  Log(R"({"ts":"2026-03-05T10:00:00Z","ev":"pre","rules":["old"],"verdict":"deny"})" "\n"
      R"({"ts":"2026-03-09T10:00:00Z","ev":"pre","rules":["new"],"verdict":"deny"})" "\n");
  // Sent through 11:00 today with the same capabilities and a full upload two hours ago: none of
  // the reasons for a full window holds. The window starts at 9 March 00:00, which leaves out the
  // event of 5 March.
  Update([this](TeamConfig& t) {
    t.CountsSentThrough = now.Add(-std::chrono::hours(1));
    t.CountsFullAt = now.Add(-std::chrono::hours(2));
    t.CountsCaps = "h--";
  });
  Policy(1, "", R"("counts_host_supported":true)");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  ASSERT_TRUE(TeamSync({}, home));
  auto posts = Posts("/v1/guard/counts");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body.find("\"old\""), std::string::npos) << posts[0].body;
  EXPECT_NE(posts[0].body.find("\"new\""), std::string::npos);
  EXPECT_EQ(Team().CountsFullAt, now.Add(-std::chrono::hours(2)));

  // Now the stored "h--" differs from "har", so the window is full again and begins at the join on
  // 1 March, taking in the old event.
  Policy(1, "", R"("counts_host_supported":true,"counts_actions_supported":true,"counts_remembered_supported":true)");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  ASSERT_TRUE(TeamSync({}, home));
  posts = Posts("/v1/guard/counts");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find("\"old\""), std::string::npos);
  EXPECT_EQ(Team().CountsFullAt, now);
}

// A rejected body leaves CountsSentThrough unset, so the next sync repeats the window. Decisions
// are supported and shared here, but they wait for the counts and are not tried.
TEST_F(Sync, AFailedCountsPostKeepsTheMarks) {
  Log(R"({"ts":"2026-03-10T10:00:00Z","ev":"pre","rules":["r1"],"verdict":"deny"})" "\n");
  Update([](TeamConfig& t) { t.ShareDecisions = true; });
  Policy(1, "", R"("decisions_supported":true)");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(500, "busy"));
  auto r = TeamSync({}, home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "POST /v1/guard/counts: 500 busy");
  EXPECT_TRUE(Team().CountsSentThrough.IsZero());
  EXPECT_TRUE(Posts("/v1/guard/decisions").empty());
}

// 1,234 events one second apart make batches of 500, 500 and 234, and the third is refused. The
// counts went through before that, so their mark moves although the sync fails.
TEST_F(Sync, DecisionsGoInBatchesOf500AndAFailureKeepsTheMark) {
  std::string lines;
  lib::Time base = AtText("2026-03-10T08:00:00Z");
  for (int i = 0; i < 1234; ++i) {
    lines += fmt::format(R"({{"ts":"{}","ev":"pre","rules":["r1"],"verdict":"deny","session":"s"}})",
                         lib::FormatRFC3339(base.Add(std::chrono::seconds(i)))) +
             "\n";
  }
  Log(lines);
  Update([](TeamConfig& t) {
    t.ShareDecisions = true;
    t.DecisionsSentThrough = AtText("2026-03-10T07:00:00Z");
  });
  Policy(1, "", R"("decisions_supported":true)");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  fake.Script("POST", "/velmora/v1/guard/decisions", Reply(200, ""));
  fake.Script("POST", "/velmora/v1/guard/decisions", Reply(200, ""));
  fake.Script("POST", "/velmora/v1/guard/decisions", Reply(500, "full"));
  auto r = TeamSync({}, home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "upload decisions: POST /v1/guard/decisions: 500 full");
  auto posts = Posts("/v1/guard/decisions");
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& p : posts) sizes.push_back((*lib::json::Parse(p.body))["decisions"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 234}));
  // Record 1000 is at base + 999 s.
  EXPECT_EQ(Team().DecisionsSentThrough, base.Add(std::chrono::seconds(998)));
  EXPECT_EQ(Team().CountsSentThrough, now);

  // The next sync sends from there; a complete upload moves the mark to the last event.
  Policy(1, "", R"("decisions_supported":true)");
  fake.Script("POST", "/velmora/v1/guard/counts", Reply(200, ""));
  fake.Script("POST", "/velmora/v1/guard/decisions", Reply(200, ""));
  ASSERT_TRUE(TeamSync({}, home));
  posts = Posts("/v1/guard/decisions");
  ASSERT_EQ(posts.size(), 4u);
  // The mark is at base + 998 s, so the records from 999 s to 1,233 s are sent: 235, of which the
  // first had already been accepted.
  EXPECT_EQ((*lib::json::Parse(posts[3].body))["decisions"].size(), 235u);
  EXPECT_EQ(Team().DecisionsSentThrough, base.Add(std::chrono::seconds(1233)));
}

TEST_F(Sync, OutsideATeamNothingHappens) {
  fs::remove(TeamPath(home));
  EXPECT_EQ(TeamSync({}, home).error().Message(), kNotInTeam);
  EXPECT_TRUE(fake.Requests().empty());
  // A sync outside a team must not leave a team file behind, or the next one would find a team to
  // load.
  EXPECT_FALSE(fs::exists(TeamPath(home)));
}

// The answer comes after 2 s and the limit is 300 ms, so finishing within 1.5 s shows that the
// request was cut short. The limit runs on the steady clock and does not depend on the fixed now.
TEST_F(Sync, TheWholeSyncStopsAtItsTimeLimit) {
  SyncEffects().limit = std::chrono::milliseconds(300);
  httpc::testing::Answer slow = Reply(200, R"({"version":1})");
  slow.delay = std::chrono::milliseconds(2000);
  fake.Script("GET", "/velmora/v1/guard/policy", slow);
  auto start = std::chrono::steady_clock::now();
  auto r = TeamSync({}, home);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("fetch policy: ")) << r.error().Message();
  EXPECT_EQ(Team().LastSync, now);
}

}  // namespace
}  // namespace guard
