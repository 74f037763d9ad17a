// tessarin velmora telemetry on, off and status through the program: a real settings file
// in a temporary home, a sign-in through the CI token, the guard team's API base on a
// fake Velmora over HTTPS, and a pseudo-terminal where a person is needed.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "velmora_host.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Named, not anonymous: the e2e files are compiled in batches.
namespace telemetry_on {

// The mode is left alone: a new file gets it from the umask, and an existing one is truncated and
// keeps its own.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be examined gives 0, which matches none of the modes expected below, so a
// missing file fails the comparison.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Terminal output as one line of words: the error block wraps at the terminal's width.
std::string Words(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // The blank is held back until another word follows, so "a \n  b\n" becomes "a b". Escape
      // sequences stay in, so a text to search for must not contain a colour change.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// There is no SetUp here: each test calls SignIn and Granted, or scripts its own replies, because
// several need a home without a sign-in or a server that refuses. velmora is built from ca and api
// from velmora, so keep the declaration order.
class TelemetryOn : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path ca = home / "ca.pem";
  e2e::FakeVelmora velmora{ca};
  fs::path settings = home / ".claude/settings.json";
  fs::path cred = home / ".config/velmora/telemetry.json";
  std::string api = velmora.URL() + "/velmora";
  // Kept as a member so that tests can tell requests sent with the sign-in's token from those sent
  // with the minted "A1". Its org_id matches the one SignIn writes to the team file.
  std::string jwt = httpc::testing::MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"o1","iat":)" +
                                            std::to_string(Now()) + "}");

  std::map<std::string, std::string> Env() const {
    // SSL_CERT_FILE makes the fake server's certificate verifiable; without it the HTTPS requests
    // would fail.
    return {{"SSL_CERT_FILE", ca.string()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
  }
  e2e::Result Run(const std::vector<std::string>& args) {
    e2e::Options o;
    o.env = Env();
    return e2e::Run(home, args, o);
  }
  // Without an answer nothing is typed, which suits runs with --yes; tests of the question pass
  // "y" or "n".
  e2e::Result AtTerminal(const std::vector<std::string>& args, std::optional<std::string> answer = std::nullopt) {
    return e2e::RunAtTerminal(home, home, args, Env(), answer);
  }
  // An empty team_api stands for the fake server's base. A failed ASSERT in here returns from this
  // helper alone, so the test goes on and may report further failures that follow from it.
  void SignIn(const std::string& team_api = "") {
    auto r = Run({"login", "--ci-token", jwt});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    Write(home / ".tessarin/guard/team.json",
          R"({"org":"o1","api":")" + (team_api.empty() ? api : team_api) + R"("})");
  }
  void Mint(const std::string& body) { velmora.Script("POST /velmora/v1/mcp-tokens", 200, body); }
  // The normal case: a credential with the telemetry scope, an access token lasting another 3600
  // seconds, and an arm lookup that allows it. Tests that need a refusal script one of these
  // replies differently.
  void Granted() {
    Mint(R"({"refresh_token":"R1","credential_id":"c1","scopes":["mcp:telemetry"],"access_token":"A1",)"
         R"("access_expires_at":)" + std::to_string(Now() + 3600) + "}");
    velmora.Script("GET /velmora/v1/token-efficiency/me/arm", 200, R"({"arm":"on"})");
  }
  lib::json::Value JSONFile(const fs::path& p) { return e2e::ParseJSON(e2e::Read(p)); }
  // The settings hold the program's resolved path, so the expected commands are built from the
  // canonical one.
  std::string Exe() { return fs::canonical(e2e::Binary()).string(); }
};

// Three refusals with three exit codes: 1 without a terminal even with --yes, 2 for --json, 3 at a
// terminal without a sign-in. The checks at the end show that none of them wrote a file or reached
// the server.
TEST_F(TelemetryOn, OnlyAPersonAtATerminalWithASignIn) {
  auto piped = Run({"velmora", "telemetry", "on", "--yes"});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_THAT(piped.err, HasSubstr("KQ-TELEMETRY-001"));
  auto json = Run({"velmora", "telemetry", "on", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  auto nobody = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  EXPECT_EQ(nobody.exit_code, 3) << nobody.out;
  EXPECT_THAT(Words(nobody.out), HasSubstr("KQ-AUTH-001"));
  EXPECT_THAT(Words(nobody.out), HasSubstr("Telemetry needs a Velmora credential, which your sign-in creates."));
  EXPECT_FALSE(fs::exists(home / ".claude"));
  EXPECT_FALSE(fs::exists(home / ".config/velmora"));
  EXPECT_TRUE(velmora.Requests().empty());
}

TEST_F(TelemetryOn, SettingsThatExportElsewhereAreLeftAlone) {
  SignIn();
  const std::string text = R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://other/"}})";
  Write(settings, text);
  // The answer is ready, but the question must not appear: the conflict is found first, so the
  // person is never asked to agree to something that can't be done.
  auto r = AtTerminal({"velmora", "telemetry", "on"}, "y");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::string w = Words(r.out);
  EXPECT_THAT(w, HasSubstr("KQ-TELEMETRY-004"));
  EXPECT_THAT(w, HasSubstr(R"(env.OTEL_EXPORTER_OTLP_ENDPOINT is "https://other/" (exports to another collector))"));
  EXPECT_THAT(w, HasSubstr(". Nothing was changed."));
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  // Compared as raw bytes, so even reformatting the person's file would fail.
  EXPECT_EQ(e2e::Read(settings), text);
  EXPECT_TRUE(velmora.Requests().empty());
}

TEST_F(TelemetryOn, APlainHTTPTeamBaseIsRefused) {
  // Signing in still works; the team file then names a base that is not https, and the refusal
  // must quote it.
  SignIn("http://example.test/velmora");
  auto r = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(Words(r.out), HasSubstr("KQ-TELEMETRY-003"));
  EXPECT_THAT(Words(r.out), HasSubstr("The Velmora address is not https: http://example.test/velmora"));
  EXPECT_FALSE(fs::exists(settings));
}

TEST_F(TelemetryOn, TurnsOnOnceAndOffAgain) {
  SignIn();
  Granted();
  // Other agents are the subject of their own tests: none here, so the picker is not shown.
  auto r = AtTerminal({"velmora", "telemetry", "on", "--agents", "none"}, "y");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(Words(r.out), HasSubstr("Claude Code will send Velmora its token counts"));
  EXPECT_THAT(r.out, HasSubstr("Token telemetry is on"));

  auto all = velmora.Requests();
  // One mint and two arm lookups, in that order. The mint carries the sign-in's token and the
  // organization; the lookups carry the access token that was just minted, which proves that it
  // works.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method + " " + all[0].path, "POST /velmora/v1/mcp-tokens");
  EXPECT_EQ(all[0].body, R"({"scopes":["mcp:telemetry"],"ttl_days":90})");
  EXPECT_EQ(all[0].Header("x-org-id"), "o1");
  EXPECT_EQ(all[0].Header("authorization"), "Bearer " + jwt);
  for (int i : {1, 2}) {
    EXPECT_EQ(all[i].method + " " + all[i].path, "GET /velmora/v1/token-efficiency/me/arm");
    EXPECT_EQ(all[i].Header("authorization"), "Bearer A1");
  }

  EXPECT_EQ(Mode(cred), 0600u);
  auto c = JSONFile(cred);
  EXPECT_EQ(c["refresh_token"], "R1");
  EXPECT_EQ(c["api_base"], api);
  EXPECT_EQ(c["credential_id"], "c1");
  EXPECT_EQ(c["org_id"], "o1");
  // The 14 env entries and otelHeadersHelper make 15 recorded keys. With the hook, which is not in
  // that list, "off" later reports 16 removed.
  EXPECT_EQ(c["claude_settings_keys"].size(), 15u);
  EXPECT_EQ(JSONFile(home / ".claude/velmora-arm.json")["arm"], "on");

  EXPECT_EQ(Mode(settings), 0600u);
  // No settings file existed before, so there was nothing to back up.
  EXPECT_FALSE(fs::exists(settings.string() + ".bak-velmora"));
  auto s = JSONFile(settings);
  EXPECT_EQ(s["env"].size(), 14u);
  EXPECT_EQ(s["env"]["OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"], api + "/v1/otlp/v1/logs");
  EXPECT_EQ(s["otelHeadersHelper"], Exe() + " velmora telemetry headers");
  // Keys are sorted before comparing, so the order in which the program writes the hook's fields
  // does not matter.
  EXPECT_EQ(lib::json::Dump(s["hooks"]["PostToolUse"][0], {.sort_keys = true}),
            R"({"hooks":[{"command":")" + Exe() + R"( velmora telemetry link","timeout":10,"type":"command"}],"matcher":"Bash"})");

  // The second run finds everything in place: it asks nothing and mints nothing, so the count of
  // POST requests stays at 1.
  auto again = AtTerminal({"velmora", "telemetry", "on", "--agents", "none"}, "y");
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("Token telemetry is already on"));
  EXPECT_THAT(again.out, Not(HasSubstr("[y/N]")));
  EXPECT_EQ(velmora.Requests("POST /velmora/v1/mcp-tokens").size(), 1u);

  // The status file is planted by the test, to show that "off" removes it together with the
  // credential.
  Write(cred.string() + ".status", R"({"at":1,"ok":true})");
  velmora.Script("DELETE /velmora/v1/mcp-tokens/c1", 204, "");
  auto off = Run({"velmora", "telemetry", "off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_THAT(off.out, HasSubstr("Token telemetry is off"));
  EXPECT_THAT(off.out, HasSubstr("16 keys removed"));
  EXPECT_THAT(off.out, HasSubstr("credential"));
  EXPECT_THAT(off.out, HasSubstr("revoked"));
  auto del = velmora.Requests("DELETE /velmora/v1/mcp-tokens/c1");
  ASSERT_EQ(del.size(), 1u);
  // Revoking uses the sign-in's token, not the credential that is being revoked.
  EXPECT_EQ(del[0].Header("authorization"), "Bearer " + jwt);
  for (const fs::path& p : {cred, fs::path(cred.string() + ".status"), home / ".claude/velmora-arm.json"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // The file was created by "on" but is not deleted: "off" takes its keys out and leaves an empty
  // object.
  EXPECT_EQ(e2e::Read(settings), "{}\n");
}

TEST_F(TelemetryOn, SaidNoChangesNothing) {
  SignIn();
  Granted();
  auto r = AtTerminal({"velmora", "telemetry", "on"}, "n");
  // Declining is not an error, so the exit code is 0. The empty request list shows that the
  // question comes before the mint, so there is no credential to withdraw.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Nothing changed"));
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(cred));
  EXPECT_TRUE(velmora.Requests().empty());
}

// A minted token that could not be one header line is no credential: it is withdrawn at
// once, nothing is saved, the agents' settings are not touched, and it is never sent (no
// access check).
TEST_F(TelemetryOn, AMintedTokenWithALineBreakIsWithdrawnAndNothingIsSaved) {
  SignIn();
  // In a raw string \r\n stays four characters, so the reply is valid JSON; the line break appears
  // when the program decodes it. Sent as it is, the value would add a second header line.
  Mint(R"({"refresh_token":"R1","credential_id":"c1","scopes":["mcp:telemetry"],"access_token":"A1\r\nX-Evil: 1",)"
       R"("access_expires_at":)" + std::to_string(Now() + 3600) + "}");
  // Scripted although it must not be called, so its absence from the request list is the program's
  // decision and not the effect of a missing reply.
  velmora.Script("GET /velmora/v1/token-efficiency/me/arm", 200, R"({"arm":"on"})");
  velmora.Script("DELETE /velmora/v1/mcp-tokens/c1", 204, "");
  auto r = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_THAT(Words(r.out), HasSubstr("KQ-TELEMETRY-002"));
  EXPECT_THAT(r.out, Not(HasSubstr("X-Evil")));
  EXPECT_FALSE(fs::exists(cred));
  EXPECT_FALSE(fs::exists(settings));
  auto all = velmora.Requests();
  ASSERT_EQ(all.size(), 2u) << "the mint and its withdrawal";
  EXPECT_EQ(all[0].method + " " + all[0].path, "POST /velmora/v1/mcp-tokens");
  EXPECT_EQ(all[1].method + " " + all[1].path, "DELETE /velmora/v1/mcp-tokens/c1");
  for (const auto& q : all) {
    EXPECT_EQ(q.Header("x-evil"), "");
    // The sign-in's own token (a JWT, which may hold "A1" anywhere) is sent; the minted
    // one never is.
    EXPECT_FALSE(q.Header("authorization").starts_with("Bearer A1")) << q.Header("authorization");
  }
}

TEST_F(TelemetryOn, RefusedCredentialsAreWithdrawn) {
  SignIn();
  // The granted scope lacks mcp:telemetry, so the credential is of no use here. Its id holds a
  // slash and a space to test the address of the withdrawal: "c/1 x" must be sent as "c%2F1%20x",
  // or the slash would start a new path segment.
  Mint(R"({"refresh_token":"R1","credential_id":"c/1 x","scopes":["mcp:read"]})");
  velmora.Script("DELETE /velmora/v1/mcp-tokens/c%2F1%20x", 204, "");
  auto scope = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  EXPECT_EQ(scope.exit_code, 1) << scope.out;
  EXPECT_THAT(Words(scope.out), HasSubstr("KQ-TELEMETRY-005"));
  EXPECT_EQ(velmora.Requests("DELETE /velmora/v1/mcp-tokens/c%2F1%20x").size(), 1u);
  EXPECT_FALSE(fs::exists(cred));
}

TEST_F(TelemetryOn, ACredentialWithoutASeatIsWithdrawn) {
  SignIn();
  velmora.Script("POST /velmora/v1/mcp-tokens", 200,
                 R"({"refresh_token":"R2","credential_id":"c2","scopes":["mcp:telemetry"],"access_token":"A2","access_expires_at":1})");
  // The mint succeeds and the first use of the token is refused with 403. That is a definite no,
  // so the new credential is withdrawn and neither file is written.
  velmora.Script("GET /velmora/v1/token-efficiency/me/arm", 403, "{}");
  velmora.Script("DELETE /velmora/v1/mcp-tokens/c2", 204, "");
  auto seat = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  EXPECT_EQ(seat.exit_code, 1) << seat.out;
  EXPECT_THAT(Words(seat.out), HasSubstr("KQ-TELEMETRY-007"));
  EXPECT_EQ(velmora.Requests("DELETE /velmora/v1/mcp-tokens/c2").size(), 1u);
  EXPECT_FALSE(fs::exists(cred));
  EXPECT_FALSE(fs::exists(settings));
}

// A refused sign-in is the person's to fix; any other refusal of the mint is Velmora's.
class TelemetryMintRefused : public TelemetryOn, public ::testing::WithParamInterface<std::tuple<int, const char*, int>> {};

TEST_P(TelemetryMintRefused, Coded) {
  auto [status, code, exit_code] = GetParam();
  SignIn();
  velmora.Script("POST /velmora/v1/mcp-tokens", status, R"({"error":"no"})");
  auto r = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  EXPECT_EQ(r.exit_code, exit_code) << r.out;
  EXPECT_THAT(Words(r.out), HasSubstr(code));
  EXPECT_FALSE(fs::exists(cred));
  EXPECT_FALSE(fs::exists(settings));
}

// The 401 shares its code and exit code 3 with a missing sign-in. A 403 here gives
// KQ-TELEMETRY-002, whereas a 403 from the later arm lookup gives KQ-TELEMETRY-007.
INSTANTIATE_TEST_SUITE_P(Statuses, TelemetryMintRefused,
                         ::testing::Values(std::make_tuple(401, "KQ-AUTH-001", 3),
                                           std::make_tuple(403, "KQ-TELEMETRY-002", 1),
                                           std::make_tuple(500, "KQ-TELEMETRY-002", 1)));

TEST_F(TelemetryOn, AnOutageOfTheAccessCheckDoesNotStopIt) {
  SignIn();
  Mint(R"({"refresh_token":"R1","credential_id":"c1","scopes":["mcp:telemetry"],"access_token":"A1","access_expires_at":1})");
  // Unlike a 403, a 500 says nothing about the person's access, so the credential is kept and
  // telemetry is turned on.
  velmora.Script("GET /velmora/v1/token-efficiency/me/arm", 500, "{}");
  auto r = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Token telemetry is on"));
  EXPECT_EQ(JSONFile(cred)["refresh_token"], "R1");
}

TEST_F(TelemetryOn, NumbersModeAndOneBackup) {
  SignIn();
  Granted();
  // Both numbers would change if read as a double and written back: 1.50 would lose its zero, and
  // the 21-digit integer is beyond 64 bits and would lose its last digits.
  const std::string before = "{\"n\":1.50,\"big\":123456789012345678901}\n";
  Write(settings, before);
  // Not the 0600 that a new settings file gets, so the checks below show that the existing mode is
  // kept, for the file and for its backup.
  fs::permissions(settings, fs::perms(0640));
  auto r = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string after = e2e::Read(settings);
  EXPECT_THAT(after, HasSubstr("\"n\": 1.50"));
  EXPECT_THAT(after, HasSubstr("\"big\": 123456789012345678901"));
  EXPECT_EQ(Mode(settings), 0640u);
  fs::path bak = settings.string() + ".bak-velmora";
  EXPECT_EQ(e2e::Read(bak), before);
  EXPECT_EQ(Mode(bak), 0640u);
  EXPECT_THAT(Words(r.out), HasSubstr("Backed up ~/.claude/settings.json to ~/.claude/settings.json.bak-velmora"));

  // The person moves the hook out; the next on puts it back and keeps the first backup.
  auto v = e2e::ParseJSON(after);
  v.erase("hooks");
  // Write keeps the file's mode, but the text now differs from both the backup and what "on"
  // wrote.
  Write(settings, lib::json::Dump(v));
  auto again = AtTerminal({"velmora", "telemetry", "on", "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  // A second backup over the first would hold settings with telemetry in them, and the person's
  // original text would be lost.
  EXPECT_EQ(e2e::Read(bak), before);
  EXPECT_TRUE(e2e::ParseJSON(e2e::Read(settings)).contains("hooks"));
}

TEST_F(TelemetryOn, OffKeepsAValueThePersonChanged) {
  SignIn();
  Granted();
  ASSERT_EQ(AtTerminal({"velmora", "telemetry", "on", "--yes"}).exit_code, 0);
  auto v = JSONFile(settings);
  // The value no longer matches what "on" wrote, so it counts as the person's own. It stays, and
  // 15 of the 16 keys are removed.
  v["env"]["OTEL_METRICS_EXPORTER"] = "prometheus";
  Write(settings, lib::json::Dump(v));
  velmora.Script("DELETE /velmora/v1/mcp-tokens/c1", 204, "");
  auto off = Run({"velmora", "telemetry", "off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_THAT(off.out, HasSubstr("15 keys removed"));
  EXPECT_EQ(JSONFile(settings)["env"]["OTEL_METRICS_EXPORTER"], "prometheus");
}

TEST_F(TelemetryOn, OffAndStatusWithNothingSet) {
  // Turning off what was never on succeeds, and nobody needs to be signed in for it.
  auto off = Run({"velmora", "telemetry", "off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_THAT(off.out, HasSubstr("Token telemetry was not on"));
  EXPECT_THAT(off.out, HasSubstr("nothing to change"));

  auto st = Run({"velmora", "telemetry", "status", "--json"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  auto j = e2e::ParseJSON(st.out);
  EXPECT_EQ(j["on"], false);
  EXPECT_EQ(j["credential"], false);
  EXPECT_EQ(j["settings_path"], settings.string());
  // Usage is still reported, with a reason in place of numbers, so a reader of the JSON finds the
  // same key in both states.
  EXPECT_EQ(lib::json::Dump(j["usage"]), R"({"days":7,"available":false,"unavailable_reason":"telemetry is off"})");
  EXPECT_FALSE(j.contains("last_headers_ok"));
  for (const char* quiet : {"", "-q"}) {
    std::vector<std::string> args{"velmora", "telemetry", "status"};
    // The empty string stands for a run without the flag; passed on, it would be an empty
    // argument. Both rounds must show the same text, so -q does not silence a status that was
    // asked for.
    if (*quiet) args.push_back(quiet);
    auto text = Run(args);
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("Token telemetry off")) << quiet;
    // Section titles show in capitals.
    EXPECT_THAT(text.out, HasSubstr("YOUR NUMBERS · LAST 7 DAYS")) << quiet;
  }
  // With telemetry off there is no credential to ask with, so status must not contact the server.
  EXPECT_TRUE(velmora.Requests().empty());
}

TEST_F(TelemetryOn, StatusShowsOwnNumbersAndNoToken) {
  SignIn();
  Granted();
  ASSERT_EQ(AtTerminal({"velmora", "telemetry", "on", "--yes"}).exit_code, 0);
  // The query string is part of the scripted key, so this reply also fixes the scope and the seven
  // days that are asked for.
  velmora.Script("GET /velmora/v1/token-efficiency?scope=me&days=7", 200,
                 R"({"from":"2026-12-12","to":"2026-12-19","completed_sessions":4,)"
                 R"("tokens":{"input":1234567,"output":2,"cache_read":3,"cache_creation":4},"estimated_cost_micro_usd":2500000})");
  auto st = Run({"velmora", "telemetry", "status", "--json"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  auto j = e2e::ParseJSON(st.out);
  EXPECT_EQ(j["on"], true);
  EXPECT_EQ(j["link_hook"], true);
  EXPECT_EQ(j["usage"]["available"], true);
  EXPECT_EQ(j["usage"]["completed_sessions"], 4);
  // The cost arrives in millionths of a dollar: 2500000 / 1000000 = 2.5, shown as $2.50 in the
  // text below.
  EXPECT_EQ(j["usage"]["api_equivalent_value_usd"], 2.5);
  EXPECT_THAT(st.out, Not(HasSubstr("A1")));
  EXPECT_THAT(st.out, Not(HasSubstr("R1")));
  auto usage = velmora.Requests("GET /velmora/v1/token-efficiency?scope=me&days=7");
  // Counted before the text status runs, since that run asks for the numbers again.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Header("authorization"), "Bearer A1");

  auto text = Run({"velmora", "telemetry", "status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Token telemetry on"));
  // The text groups digits by thousands: 1234567 becomes 1,234,567.
  EXPECT_THAT(text.out, HasSubstr("1,234,567 input"));
  EXPECT_THAT(text.out, HasSubstr("$2.50 API-equivalent"));
  EXPECT_THAT(text.out, Not(HasSubstr("A1")));
}

}  // namespace telemetry_on
