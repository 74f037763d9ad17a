/*
 * Calls the three consent handlers directly with hand-built requests and compares status, body,
 * stored events and log lines. The fixture gives each test its own temporary directory, store,
 * fixed clock and captured log. A test writes profiles.json first and then builds the handler,
 * because the constructor is what reads it. Most checks are tables of cases run in order against
 * one store, so event counts are taken before each call and compared afterwards.
 */
#include "local/consent.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "local/testutil.h"

namespace fs = std::filesystem;

namespace {

using local::testing::FromBase64URL;

using Clock = std::chrono::system_clock;
using lib::json::Value;

constexpr const char* kKey = "dev-key-2024";
// The trailing newline belongs to the expected text, as answers are compared whole.
constexpr const char* kUnauthorized = R"({"error":{"code":"invalid_api_key","message":"Invalid API key"}})"
                                      "\n";

// Decodes the text between the first and the last dot: in "h.c.s" the dots are at 1 and 3, so
// substr(2, 1) gives "c". The signature is not checked here. A payload that does not parse gives a
// null value.
Value TokenClaims(const std::string& token) {
  size_t a = token.find('.'), b = token.rfind('.');
  auto v = lib::json::Parse(FromBase64URL(token.substr(a + 1, b - a - 1)));
  return v.value_or(Value());
}

bool LooksLikeUUIDv4(const std::string& s) {
  // The length is tested first, so the fixed indexes below stay in range. Index 14 holds the
  // version digit and index 19 the variant, which is one of 8, 9, a or b.
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash at another position, or another character at 8, 13, 18 or 23.
    // Upper-case hex digits are refused by the next check.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/consent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_sink_ = lib::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Stores an owned copy of the line, since the view need not outlive the call.
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The installed sink captures this fixture, so the old one must be back before the fixture is
    // destroyed.
    lib::SetLogSink(std::move(old_sink_));
    fs::remove_all(dir_);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // handler is built.
  void WriteProfiles(const std::string& text) { std::ofstream(dir_ + "/profiles.json", std::ios::binary) << text; }

  // Call it after WriteProfiles: the file is read during construction, and a later write would not
  // reach this handler.
  std::unique_ptr<local::ConsentHandler> Handler(std::string key = kKey) {
    auto jwt = local::NewMockJWT("s3cret");
    EXPECT_TRUE(jwt);
    return local::NewConsentHandler(store_, std::move(key), *jwt, dir_);
  }

  static local::Request Req(std::string method, std::string path, std::string auth = std::string("Bearer ") + kKey,
                            std::string body = "") {
    local::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (auth != "<none>") r.headers.Set("Authorization", auth);
    r.body = std::move(body);
    return r;
  }

  // Returns a copy taken under the lock, so callers can search it while the sink goes on adding
  // lines.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  std::string dir_;
  // One store for the whole test, even when several handlers are built, so events add up from case
  // to case.
  std::shared_ptr<local::Store> store_ = local::NewStore("/nonexistent-never-written");
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the logged_at value that the
  // expected events carry.
  local::ScopedClock clock_{[] { return Clock::time_point(std::chrono::seconds(1700000000)); }};
  std::mutex mu_;
  std::vector<std::string> logs_;
  lib::LogSink old_sink_;
};

TEST_F(ConsentTest, ProfilesAnswers) {
  // The keys are out of order at both levels, to show that nested objects are sorted too. The list
  // itself keeps its order, and 2.50 comes back as 2.5.
  WriteProfiles(R"([{"name":"Default","id":"p1","scopes":["hr"],"extra":{"z":1,"a":2.50}},{"id":"p2"}])");
  auto h = Handler();
  const std::string profiles =
      R"({"profiles":[{"extra":{"a":2.5,"z":1},"id":"p1","name":"Default","scopes":["hr"]},{"id":"p2"}]})"
      "\n";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string auth;
    int status;
    std::string body;
  };
  const std::string good = std::string("Bearer ") + kKey;
  // The near misses each differ from the right header in one detail, such as case, scheme, blanks
  // or last digit. The last two cases send no key and still expect 405 and 404, which fixes the
  // order of checks.
  const std::vector<Case> cases = {
      {"right key", "GET", "/apps/v1/app-1/consent-profiles", good, 200, profiles},
      {"any app gets the same", "GET", "/apps/v1/other/consent-profiles", good, 200, profiles},
      {"suffix alone", "GET", "/consent-profiles", good, 200, profiles},
      {"no key", "GET", "/apps/v1/app-1/consent-profiles", "<none>", 401, kUnauthorized},
      {"lower-case scheme", "GET", "/apps/v1/app-1/consent-profiles", std::string("bearer ") + kKey, 401, kUnauthorized},
      {"bare key", "GET", "/apps/v1/app-1/consent-profiles", kKey, 401, kUnauthorized},
      {"two blanks", "GET", "/apps/v1/app-1/consent-profiles", std::string("Bearer  ") + kKey, 401, kUnauthorized},
      {"trailing blank", "GET", "/apps/v1/app-1/consent-profiles", good + " ", 401, kUnauthorized},
      {"wrong key", "GET", "/apps/v1/app-1/consent-profiles", "Bearer dev-key-2025", 401, kUnauthorized},
      {"POST before the key", "POST", "/apps/v1/app-1/consent-profiles", "<none>", 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"other path before the key", "GET", "/apps/v1/app-1", "<none>", 404, "{\"error\":\"not found\"}\n"},
  };
  for (const Case& c : cases) {
    local::Response w;
    h->HandleGetProfiles(w, Req(c.method, c.path, c.auth));
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.headers.Get("content-type"), "application/json") << c.name;
  }
  std::vector<std::string> logs = Logs();
  ASSERT_FALSE(logs.empty());
  // A valid file loads without a warning, so the first line comes from the first case. It also
  // shows the app id cut out of the path.
  EXPECT_EQ(logs.front(), "  [consent] GET profiles for app=app-1 (2 profiles)");
}

TEST_F(ConsentTest, EmptyAPIKeyNeverMatches) {
  WriteProfiles("[]");
  auto h = Handler("");
  // "Bearer " is the telling case: it equals the scheme joined to an empty key, so only the
  // separate test for an empty key refuses it.
  for (const char* auth : {"Bearer ", "Bearer", "", "<none>"}) {
    local::Response w;
    h->HandleGetProfiles(w, Req("GET", "/apps/v1/a/consent-profiles", auth));
    EXPECT_EQ(w.status, 401) << auth;
  }
}

TEST_F(ConsentTest, BadProfilesFilesGiveAnEmptyList) {
  struct Case {
    const char* name;
    // No value means that no file is written, which differs from a file with bad content.
    std::optional<std::string> file;
    std::string warning_start;
  };
  const std::string path = dir_ + "/profiles.json";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "  [consent] WARNING: " + path + " not found, using empty profiles"},
      {"object, not array", R"({"id":"p1"})", "  [consent] WARNING: failed to parse " + path + ": "},
      {"not JSON", "[{", "  [consent] WARNING: failed to parse " + path + ": "},
      {"array of numbers", "[1,2]", "  [consent] WARNING: failed to parse " + path + ": "},
      {"empty array", "[]", ""},
  };
  for (const Case& c : cases) {
    // Clears away the previous case's file, so that a case without one really finds none.
    fs::remove(path);
    if (c.file) WriteProfiles(*c.file);
    {
      std::lock_guard lock(mu_);
      // Must happen before Handler(), because the loading warnings are logged by the constructor.
      logs_.clear();
    }
    auto h = Handler();
    EXPECT_TRUE(h->Profiles().empty()) << c.name;
    local::Response w;
    h->HandleGetProfiles(w, Req("GET", "/apps/v1/a/consent-profiles"));
    EXPECT_EQ(w.body, "{\"profiles\":[]}\n") << c.name;
    std::vector<std::string> logs = Logs();
    ASSERT_GE(logs.size(), 1u) << c.name;
    if (c.warning_start.empty()) {
      // The one line is that of the GET request; a second would mean that an empty array had
      // caused a warning.
      EXPECT_EQ(logs.size(), 1u) << c.name << ": " << logs.front();
    } else {
      // rfind with position 0 matches only at the start of the line, so the parser's own wording
      // after the prefix stays open.
      EXPECT_EQ(logs.front().rfind(c.warning_start, 0), 0u) << c.name << ": " << logs.front();
    }
  }
}

TEST_F(ConsentTest, TokenAnswers) {
  WriteProfiles("[]");
  auto h = Handler();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;       // the whole body for failures
    std::string device;      // expected device id; "<uuid>" for a fresh one
    // For sub, "<device>" stands for whatever device id the token carries, since a fresh one
    // cannot be known beforehand.
    std::string app, profile, sub;
  };
  const std::string invalid = "{\"error\":\"invalid JSON\"}\n";
  // The oversized body is a valid 14-byte object followed by 1048576 blanks, so it would parse if
  // the limit did not refuse it. The numeric device id shows that a wrong type counts as missing
  // and is not an error.
  const std::vector<Case> cases = {
      {"all fields", R"({"app_id":"app-1","device_id":"dev-1","consent_profile_id":"p-1","user_id":"u-1"})", 202, "",
       "dev-1", "app-1", "p-1", "u-1"},
      {"empty object", "{}", 202, "", "<uuid>", "", "", "<device>"},
      {"null body", "null", 202, "", "<uuid>", "", "", "<device>"},
      {"numeric device id", R"({"device_id":5,"app_id":"a"})", 202, "", "<uuid>", "a", "", "<device>"},
      {"non-text profile", R"({"device_id":"d","consent_profile_id":["x"]})", 202, "", "d", "", "", "d"},
      {"array", "[]", 400, invalid, "", "", "", ""},
      {"not JSON", "{", 400, invalid, "", "", "", ""},
      {"over 1 MiB", "{\"app_id\":\"a\"}" + std::string(local::kConsentBodyLimit, ' '), 400, invalid, "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Earlier cases have already left events, so only the difference tells what this one did.
    size_t events_before = store_->ConsentEvents().size();
    local::Response w;
    h->HandleIssueToken(w, Req("POST", "/sdk/v1/consent-token", std::string("Bearer ") + kKey, c.body));
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status != 202) {
      EXPECT_EQ(w.body, c.error) << c.name;
      // A refused request must leave no trace in the store.
      EXPECT_EQ(store_->ConsentEvents().size(), events_before) << c.name;
      continue;
    }
    auto answer = lib::json::Parse(w.body);
    ASSERT_TRUE(answer) << c.name << ": " << w.body;
    std::vector<std::string> keys;
    // Collected in the order of the answer, so the comparison checks the order of the members as
    // well as their names.
    for (auto& [k, v] : answer->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "consent_profile_id", "expires_in", "token_type"}))
        << c.name;
    EXPECT_EQ((*answer)["consent_profile_id"], c.profile) << c.name;
    // Compared as text, so a value written as 86400.0 would fail.
    EXPECT_EQ(lib::json::Dump((*answer)["expires_in"]), "86400") << c.name;
    EXPECT_EQ((*answer)["token_type"], "Bearer") << c.name;

    Value claims = TokenClaims((*answer)["access_token"].get<std::string>());
    // Taken from the token, then compared below with the event, which proves that a generated id
    // is the same in both.
    std::string device = claims["device_id"].get<std::string>();
    if (c.device == "<uuid>") {
      EXPECT_TRUE(LooksLikeUUIDv4(device)) << c.name << ": " << device;
    } else {
      EXPECT_EQ(device, c.device) << c.name;
    }
    EXPECT_EQ(claims["aud"], c.app) << c.name;
    EXPECT_EQ(claims["profile_id"], c.profile) << c.name;
    // Without a user_id the subject falls back to the device id: {"device_id":"d"} gives sub "d".
    EXPECT_EQ(claims["sub"], c.sub == "<device>" ? device : c.sub) << c.name;

    std::vector<Value> events = store_->ConsentEvents();
    ASSERT_EQ(events.size(), events_before + 1) << c.name;
    // Comparing the dumped text also fixes the member order, with logged_at last.
    EXPECT_EQ(lib::json::Dump(events.back()),
              lib::json::Dump(Value{{"action", "token_issued"},
                                    {"app_id", c.app},
                                    {"device_id", device},
                                    {"profile_id", c.profile},
                                    {"logged_at", "2023-11-14T22:13:20Z"}}))
        << c.name;
  }
  std::vector<std::string> logs = Logs();
  // Searched for anywhere in the log, since the other cases add lines of their own.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "  [consent] Token issued for app=app-1 profile=p-1"), logs.end());
}

TEST_F(ConsentTest, TokenRefusals) {
  WriteProfiles("[]");
  auto h = Handler();
  struct Case {
    const char* name;
    local::Request req;
    int status;
    std::string body;
  };
  local::Request unreadable = Req("POST", "/sdk/v1/consent-token");
  // The body is empty too, which alone would answer "invalid JSON"; the other message shows that
  // the read error is looked at first.
  unreadable.body_error = "connection reset";
  local::Request cut = Req("POST", "/sdk/v1/consent-token", std::string("Bearer ") + kKey, "{}");
  // The body "{}" is whole and short, so the flag alone must cause the refusal.
  cut.body_truncated = true;
  const std::vector<Case> cases = {
      {"GET", Req("GET", "/sdk/v1/consent-token"), 405, "{\"error\":\"method not allowed\"}\n"},
      {"no key", Req("POST", "/sdk/v1/consent-token", "<none>", "{}"), 401, kUnauthorized},
      {"unreadable body", unreadable, 400, "{\"error\":\"failed to read body\"}\n"},
      {"body cut by the server", cut, 400, "{\"error\":\"invalid JSON\"}\n"},
  };
  for (const Case& c : cases) {
    local::Response w;
    h->HandleIssueToken(w, c.req);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // Checked once after the loop, as none of the four cases may add an event.
  EXPECT_TRUE(store_->ConsentEvents().empty());
}

TEST_F(ConsentTest, Revocation) {
  WriteProfiles("[]");
  auto h = Handler();
  struct Case {
    const char* name;
    local::Request req;
    int status;
    std::string body;
    std::string event;  // the logged event, empty when none
  };
  const std::string key = std::string("Bearer ") + kKey;
  // The unauthorized case sends "nonsense", so 401 instead of 400 shows that the key is checked
  // before the body. In the last case "action" is overwritten where it stood, between app_id and
  // n, and logged_at is added at the end.
  const std::vector<Case> cases = {
      {"GET before the key", Req("GET", "/sdk/v1/consent-revoke", "<none>"), 405,
       "{\"error\":\"method not allowed\"}\n", ""},
      {"no key before the body", Req("POST", "/sdk/v1/consent-revoke", "<none>", "nonsense"), 401, kUnauthorized, ""},
      {"null", Req("POST", "/sdk/v1/consent-revoke", key, "null"), 400, "{\"error\":\"invalid JSON\"}\n", ""},
      {"array", Req("POST", "/sdk/v1/consent-revoke", key, "[]"), 400, "{\"error\":\"invalid JSON\"}\n", ""},
      {"over 1 MiB", Req("POST", "/sdk/v1/consent-revoke", key, "{}" + std::string(local::kConsentBodyLimit, ' ')), 400,
       "{\"error\":\"invalid JSON\"}\n", ""},
      {"empty object", Req("POST", "/sdk/v1/consent-revoke", key, "{}"), 204, "",
       R"({"action":"consent_revoked","logged_at":"2023-11-14T22:13:20Z"})"},
      {"client's action replaced", Req("POST", "/sdk/v1/consent-revoke", key, R"({"app_id":"a1","action":"x","n":2})"),
       204, "", R"({"app_id":"a1","action":"consent_revoked","n":2,"logged_at":"2023-11-14T22:13:20Z"})"},
  };
  for (const Case& c : cases) {
    size_t before = store_->ConsentEvents().size();
    local::Response w;
    h->HandleRevokeConsent(w, c.req);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    std::vector<Value> events = store_->ConsentEvents();
    if (c.event.empty()) {
      EXPECT_EQ(events.size(), before) << c.name;
      continue;
    }
    // Reached only by the 204 cases, which must not announce a type for a body they lack.
    EXPECT_FALSE(w.headers.Has("Content-Type")) << c.name;
    ASSERT_EQ(events.size(), before + 1) << c.name;
    EXPECT_EQ(lib::json::Dump(events.back()), c.event) << c.name;
  }
  std::vector<std::string> logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "  [consent] Consent revoked for a1"), logs.end());
  // Two of the seven cases succeed, and each adds one event to the statistics.
  EXPECT_EQ(store_->GetStats().ConsentEvents, 2);
}

}  // namespace
