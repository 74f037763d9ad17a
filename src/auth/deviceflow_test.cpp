/*
 * Tests of the sign-in client against a scripted local platform, and of claim reading on hand-made
 * tokens. The fixture points a DeviceFlow at the fake server and replaces its clock and its wait,
 * so polling that would take minutes ends at once and leaves a list of its waits. A typical test
 * queues answers for a method and path, calls the flow, then checks the result and the requests
 * the fake recorded. Answers queued for one path are handed out in the order they were queued, so
 * the order of the Script calls is part of each scenario.
 */
#include "auth/deviceflow.h"

#include <gtest/gtest.h>

#include "httpc/testing/fake_platform.h"
#include "lib/queue.h"

namespace auth {
namespace {

using httpc::testing::Answer;
using httpc::testing::Reply;
using httpc::testing::FakePlatform;
using httpc::testing::MakeJWT;

class DeviceFlowTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash while the tests script paths such as /auth/v1/refresh, so the
  // client has to join the two without doubling it.
  DeviceFlowTest() : flow(Config{fake.URL() + "/auth/v1/", "tessarin-cli", std::chrono::seconds(5), std::chrono::seconds(300)}) {
    // Polling waits on a clock of our own: every wait is recorded and passes at once.
    flow.now = [this] { return clock; };
    // Returning true means the wait was not interrupted. Moving the clock by the whole of d lets
    // PollForToken reach its deadline after as many polls as in real time. The recorded value is
    // cut to whole seconds, so a wait of 2.5 s would be listed as 2.
    flow.sleep = [this](std::chrono::nanoseconds d, std::stop_token) {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      clock += d;
      return true;
    };
  }
  // Leaves ExpiresAt and ExpiresIn unset, so the code lives for the fallback of 300 s unless a
  // test fills one of them in.
  DeviceCodeResponse Code(std::int64_t interval) {
    DeviceCodeResponse c;
    c.DeviceCode = "dc";
    c.Interval = interval;
    return c;
  }
  // Must stay above flow: members are initialised in declaration order, and flow's base URL is
  // taken from the running fake.
  FakePlatform fake;
  DeviceFlow flow;
  std::chrono::system_clock::time_point clock{std::chrono::seconds(1'800'000'000)};
  std::vector<long> waits;
};

TEST_F(DeviceFlowTest, DeviceCodeWrappedOrBareIsTheSameRecord) {
  const std::string record =
      R"({"id":"i1","device_code":"dc","user_code":"ABCD-EFGH","verification_url":"https://x.test/a","expires_in":600,"interval":2})";
  // The same record goes out once inside a success/data envelope and once bare. The loop takes the
  // answers in that order and expects equal fields from both.
  fake.Script("POST", "/auth/v1/oauth/device/code", Reply(200, R"({"success":true,"data":)" + record + "}"));
  fake.Script("POST", "/auth/v1/oauth/device/code", Reply(200, record));
  for (int i = 0; i < 2; ++i) {
    auto c = flow.RequestDeviceCode({});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->ID, "i1");
    EXPECT_EQ(c->DeviceCode, "dc");
    EXPECT_EQ(c->UserCode, "ABCD-EFGH");
    EXPECT_EQ(c->VerificationURL, "https://x.test/a");
    EXPECT_EQ(c->ExpiresIn, 600);
    EXPECT_EQ(c->Interval, 2);
  }
  auto reqs = fake.Requests("POST", "/auth/v1/oauth/device/code");
  ASSERT_EQ(reqs.size(), 2u);
  // The body is compared as text, so an added field or another key order fails here.
  EXPECT_EQ(reqs[0].body, R"({"client_id":"tessarin-cli"})");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// The body decides the kind of error. JSON with an error code becomes an AuthError that reads
// "code: description"; a body that is not such JSON gives a plain error with the status and the
// body's text.
TEST_F(DeviceFlowTest, ErrorAnswersBecomeAuthErrorsOrStatusErrors) {
  fake.Script("POST", "/auth/v1/oauth/device/code", Reply(400, R"({"error":"invalid_client","error_description":"nope"})"));
  fake.Script("POST", "/auth/v1/oauth/device/code", Reply(502, "<html>bad gateway</html>"));
  auto coded = flow.RequestDeviceCode({});
  ASSERT_FALSE(coded);
  const auto* ae = FindAuthError(coded.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Code, "invalid_client");
  EXPECT_EQ(coded.error().Message(), "invalid_client: nope");
  auto plain = flow.RequestDeviceCode({});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "device code request failed with status 502: <html>bad gateway</html>");
}

TEST_F(DeviceFlowTest, PollIntervalForms) {
  struct Case {
    std::int64_t interval;
    std::chrono::nanoseconds want;
  };
  // The two middle values pin the change of unit: 999'999'999 is still read as seconds, about 31.7
  // years, and one more is read as nanoseconds, which is 1 s.
  const Case cases[] = {{0, std::chrono::seconds(5)},
                        {-3, std::chrono::seconds(5)},
                        {2, std::chrono::seconds(2)},
                        {999'999'999, std::chrono::seconds(999'999'999)},
                        {1'000'000'000, std::chrono::seconds(1)},
                        {2'500'000'000, std::chrono::milliseconds(2500)}};
  for (const Case& c : cases) EXPECT_EQ(Code(c.interval).PollInterval(), c.want) << c.interval;
}

TEST_F(DeviceFlowTest, PollingPendingSlowDownThenTokens) {
  const std::string path = "/auth/v1/oauth/device/token";
  fake.Script("POST", path, Reply(400, R"({"error":"authorization_pending"})"));
  fake.Script("POST", path, Reply(400, R"({"error":"slow_down"})"));
  fake.Script("POST", path, Reply(400, R"({"error":"slow_down"})"));
  fake.Script("POST", path, Reply(200, R"({"success":true,"data":{"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":3600}})"));
  int polls = 0;
  auto t = flow.PollForToken({}, Code(2), [&] { ++polls; });
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "at");
  EXPECT_EQ(t->RefreshToken, "rt");
  EXPECT_EQ(polls, 4);
  // A wait comes before each poll, the first included. The pending answer keeps the interval at 2,
  // and each slow_down adds 5 for the polls after it: 2, 2, then 2 + 5 = 7, then 7 + 5 = 12.
  EXPECT_EQ(waits, (std::vector<long>{2, 2, 7, 12}));
  auto reqs = fake.Requests("POST", path);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body,
            R"({"client_id":"tessarin-cli","device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

TEST_F(DeviceFlowTest, PollingEndsOnRefusalsAndFailures) {
  const std::string path = "/auth/v1/oauth/device/token";
  struct Case {
    Answer answer;
    const lib::Error* sentinel;
    std::string text;
  };
  // The two codes with a sentinel get a fixed text, so the server's "the user said no" is dropped.
  // Another code keeps the server's description, and an answer without a code is reported by
  // status and body. None of the four is retried.
  const Case cases[] = {
      {Reply(400, R"({"error":"access_denied","error_description":"the user said no"})"), &ErrAccessDenied(),
       "access_denied: user denied authorization"},
      {Reply(400, R"({"error":"expired_token"})"), &ErrExpiredToken(), "expired_token: device code has expired"},
      {Reply(400, R"({"error":"server_error","error_description":"boom"})"), nullptr, "server_error: boom"},
      {Reply(500, "<html>oops</html>"), nullptr, "token request failed with status 500: <html>oops</html>"},
  };
  // The clock runs on from case to case, which does no harm because each call counts its 300 s
  // from the current time.
  for (const Case& c : cases) {
    fake.Script("POST", path, c.answer);
    auto t = flow.PollForToken({}, Code(1), nullptr);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(t.error().Matches(*c.sentinel)) << c.text;
    }
  }
}

TEST_F(DeviceFlowTest, CodeWithoutExpiryStopsAfterFiveMinutes) {
  // Far more answers are queued than can be used, so the count of five below comes from the
  // deadline and not from the script running out. The fifth poll falls exactly on 300 s and is
  // still sent.
  for (int i = 0; i < 100; ++i) fake.Script("POST", "/auth/v1/oauth/device/token", Reply(400, R"({"error":"authorization_pending"})"));
  auto t = flow.PollForToken({}, Code(60), nullptr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Matches(ErrExpiredToken()));
  EXPECT_EQ(fake.Requests().size(), 5u);  // at 60, 120, ... 300 s; the sixth wait passes the deadline
}

// Whatever pace and lifetime the server names, a poll comes at least once a minute and
// polling ends when the code expires.
TEST_F(DeviceFlowTest, PollIntervalIsCappedAndExpiryEndsPolling) {
  const std::string path = "/auth/v1/oauth/device/token";
  struct Case {
    const char* label;
    std::int64_t interval;
    std::int64_t expires_in;
    const char* answer;
    std::vector<long> waits;
  };
  // Worked through: 999'999'999 is capped to 60, and after 180 s only 20 of the 200 are left. From
  // 50, slow_down gives 55 and 60; the next step is capped at 60 too, but 165 s are gone, so 35
  // remain. An interval of 500 is capped to 60, then trimmed to the last 30 of 90.
  const Case cases[] = {
      {"an interval of years", 999'999'999, 200, R"({"error":"authorization_pending"})", {60, 60, 60, 20}},
      {"slow_down without end", 50, 200, R"({"error":"slow_down"})", {50, 55, 60, 35}},
      {"an interval past the expiry", 500, 90, R"({"error":"authorization_pending"})", {60, 30}},
  };
  for (const Case& c : cases) {
    // The fixture's list is shared by the cases, so the waits of the one before must go first.
    waits.clear();
    // One answer for each expected wait, since a poll follows even the trimmed last wait. A
    // leftover answer would be served to the next case and change its waits.
    for (std::size_t i = 0; i < c.waits.size(); ++i) fake.Script("POST", path, Reply(400, c.answer));
    DeviceCodeResponse code = Code(c.interval);
    code.ExpiresIn = c.expires_in;
    auto t = flow.PollForToken({}, code, nullptr);
    ASSERT_FALSE(t) << c.label;
    EXPECT_TRUE(t.error().Matches(ErrExpiredToken())) << c.label << ": " << t.error().Message();
    EXPECT_EQ(waits, c.waits) << c.label;
  }
  // A code that has already expired is not polled at all.
  DeviceCodeResponse old = Code(1);
  // Taken from the test's clock, because the flow judges expiry by flow.now and not by the system
  // time.
  old.ExpiresAt = lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock - std::chrono::seconds(1)));
  // The request log still holds the polls of the cases above, so the check compares counts instead
  // of expecting an empty log.
  std::size_t before = fake.Requests().size();
  auto t = flow.PollForToken({}, old, nullptr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Matches(ErrExpiredToken()));
  EXPECT_EQ(fake.Requests().size(), before);
}

TEST_F(DeviceFlowTest, CancelledWaitEndsPolling) {
  // False stands for a stop token that fired during the wait. As the first wait precedes the first
  // poll, no request goes out, and the result is the cancellation error rather than an expired
  // code.
  flow.sleep = [](std::chrono::nanoseconds, std::stop_token) { return false; };
  auto t = flow.PollForToken({}, Code(1), nullptr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Matches(lib::Cancelled()));
  EXPECT_TRUE(fake.Requests().empty());
}

// Unlike the device code and device token calls, a refresh does not unwrap an envelope: the token
// inside "data" counts as missing although the status is 200.
TEST_F(DeviceFlowTest, RefreshReadsOnlyTheBareRecord) {
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"success":true,"data":{"access_token":"at"}})"));
  fake.Script("POST", "/auth/v1/refresh", Reply(200, R"({"access_token":"new","expires_in":60})"));
  fake.Script("POST", "/auth/v1/refresh", Reply(401, R"({"error":"invalid_grant"})"));
  auto wrapped = flow.RefreshToken({}, "rt");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Message(), "refresh response missing access_token");
  auto bare = flow.RefreshToken({}, "rt");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->AccessToken, "new");
  auto refused = flow.RefreshToken({}, "rt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAuthError(refused.error())->Code, "invalid_grant");
  EXPECT_EQ(fake.Requests()[0].body, R"({"refresh_token":"rt"})");
}

TEST_F(DeviceFlowTest, RevokeSendsAFormWithTheHintOnlyWhenGiven) {
  fake.Script("POST", "/auth/v1/oauth/revoke", Reply(200, ""));
  fake.Script("POST", "/auth/v1/oauth/revoke", Reply(200, ""));
  fake.Script("POST", "/auth/v1/oauth/revoke", Reply(503, "down"));
  // An empty lib::Error converts to false, so EXPECT_FALSE here means that the revocation
  // succeeded. The space in the token must arrive as a plus sign, as form encoding demands.
  EXPECT_FALSE(flow.RevokeToken({}, "tok en", ""));
  EXPECT_FALSE(flow.RevokeToken({}, "rt", "refresh_token"));
  EXPECT_EQ(flow.RevokeToken({}, "x", "").Message(), "revoke failed with status 503: down");
  auto reqs = fake.Requests();
  EXPECT_EQ(reqs[0].body, "client_id=tessarin-cli&token=tok+en");
  EXPECT_EQ(reqs[1].body, "client_id=tessarin-cli&token=rt&token_type_hint=refresh_token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(DeviceFlowTest, UnreachableServiceIsWrapped) {
  // Nothing is expected to listen on port 1 of the loopback address, so the request itself fails
  // and the error gets the call's own prefix. The zero interval and timeout play no part in a
  // single request.
  DeviceFlow gone(Config{"http://127.0.0.1:1/auth/v1", "c", {}, {}});
  auto c = gone.RequestDeviceCode({});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("failed to request device code: ")) << c.error().Message();
  // Plain http to a named host is refused with a message about https. That message must not
  // contain the refresh token, since error texts get printed.
  DeviceFlow insecure(Config{"http://auth.example.com/auth/v1", "c", {}, {}});
  auto refused = insecure.RefreshToken({}, "secret-refresh");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("must use https"), std::string::npos);
  EXPECT_EQ(refused.error().Message().find("secret-refresh"), std::string::npos);
}

TEST(Claims, JWTDecodingForms) {
  // {"sub":"u1"} padded: eyJzdWIiOiJ1MSJ9 is already a multiple of four; this payload needs "==".
  std::string padded = "h.eyJzdWIiOiJ1MTIifQ==.s";  // {"sub":"u12"}
  // The segments around the payload are single letters, which is enough because only the middle
  // one is decoded. Its 13 bytes of JSON take 18 characters, hence two padding signs to reach 20;
  // both spellings must give the same claims.
  auto claims = DecodeJWTClaims(padded);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ((*claims)["sub"], "u12");
  auto unpadded = DecodeJWTClaims("h.eyJzdWIiOiJ1MTIifQ.s");
  ASSERT_TRUE(unpadded);
  EXPECT_EQ((*unpadded)["sub"], "u12");
  EXPECT_EQ(DecodeJWTClaims("a.b").error().Message(), "not a JWT (expected three dot-separated segments)");
  // The prefix tells the stage that failed: text that is not base64url stops at decoding, while
  // text that decodes to something other than JSON stops at parsing.
  EXPECT_TRUE(DecodeJWTClaims("a.!!!.c").error().Message().starts_with("decode payload: "));
  EXPECT_TRUE(DecodeJWTClaims("a.bm90IGpzb24.c").error().Message().starts_with("parse claims JSON: "));
}

TEST(Claims, UserInfoTakesTheFirstNonEmptyStringOfEachList) {
  // An empty "sub" gives way to "user_id", and a numeric "name" to "preferred_username". The
  // string "yes" does not count as verified, since only a JSON true does. The variants keep their
  // order but lose the number and the empty string.
  auto claims = lib::json::Parse(R"({"sub":"","user_id":"u2","name":42,"preferred_username":"dev",
      "email":"dev@example.com","avatar_url":"https://a/p.png","org_id":"org_acme_x1","organization":"Acme",
      "plan":"pro","email_verified":"yes","runtime_variants":["lab",3,"","gpu"]})");
  ASSERT_TRUE(claims);
  UserInfo u = UserInfoFromClaims(*claims);
  EXPECT_EQ(u.ID, "u2");
  EXPECT_EQ(u.Name, "dev");
  EXPECT_EQ(u.Email, "dev@example.com");
  EXPECT_EQ(u.Picture, "https://a/p.png");
  EXPECT_EQ(u.OrgID, "org_acme_x1");
  EXPECT_EQ(u.OrgName, "Acme");
  EXPECT_EQ(u.OrgTier, "pro");
  EXPECT_FALSE(u.Verified);
  EXPECT_EQ(u.RuntimeVariants, (std::vector<std::string>{"lab", "gpu"}));

  // An empty Config will do, because GetUserInfo reads the token locally and sends nothing.
  DeviceFlow flow(Config{});
  auto info = flow.GetUserInfo(MakeJWT(R"({"sub":"u","email_verified":true})"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Verified);
  EXPECT_TRUE(flow.GetUserInfo("nope").error().Message().starts_with("decode access token: "));
}

}  // namespace
}  // namespace auth
