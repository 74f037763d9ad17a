/*
 * Runs Client against FakePlatform, a scripted server that hands out its replies and records the
 * requests it receives. Most tests script replies for a method and path, make the calls, then
 * compare the results or the recorded headers and bodies. Replies for the same route are used in
 * the order they were scripted, so the order of calls matters. Sign is also checked on its own
 * against a published vector, and the last test replaces the transport to see the limits set on a
 * request.
 */
#include "orvi/client.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "httpc/httpc.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"
#include "lib/queue.h"

namespace orvi {
namespace {

using httpc::testing::FakePlatform;
using httpc::testing::Reply;

// Gives each test its own fake server and one builder per kind of sign-in: AppClient sets a key
// and secret, TokenClient only a token. GoogleTest makes a new fixture for each test, so scripts
// and recorded requests do not carry over.
class OrviClientTest : public ::testing::Test {
 protected:
  Client AppClient() const {
    Client c;
    c.BaseURL = fake_.URL() + "/orvi/v1";
    c.APIKey = "tsk_live_k";
    c.SigningSecret = "s3cret";
    return c;
  }
  Client TokenClient(std::string token) const {
    Client c;
    c.BaseURL = fake_.URL() + "/orvi/v1";
    c.Token = std::move(token);
    return c;
  }
  FakePlatform fake_;
};

bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(OrviSign, MatchesTheHMACTestVectorAndCoversTimestampThenBody) {
  // HMAC-SHA256 of "what do ya want for nothing?" keyed with "Jefe" (RFC 4231, case 2):
  // split into timestamp and body, the signature must equal the one over the joined bytes.
  const std::string want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  // Moving the split point leaves the signature unchanged, while swapping the two pieces changes
  // the joined bytes and with them the result.
  EXPECT_EQ(Sign("Jefe", "what do ya want ", "for nothing?"), want);
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?", ""), want);
  EXPECT_NE(Sign("Jefe", "for nothing?", "what do ya want "), want);
}

TEST_F(OrviClientTest, SignedChatCarriesTheFiveHeadersAndNoToken) {
  fake_.Script("POST", "/orvi/v1/chat", Reply(200, R"({"reply":"Hello","session_id":"sess_1","persona":"coach",
    "model":{"id":"m1","capability_tier":"fast","fallback":true},"usage":{"prompt_tokens":5,"completion_tokens":7}})"));
  // The second, empty object also decodes, with each field at its default; that call is there to
  // compare two signed requests.
  fake_.Script("POST", "/orvi/v1/chat", Reply(200, "{}"));
  Client c = AppClient();
  // Set on purpose: with a key present the token must stay out, which the empty Authorization
  // below shows.
  c.Token = "must-not-travel";
  c.OrgID = "  org_1 ";
  c.ProjectID = "prj_c";
  // A fixed clock gives both calls the same timestamp, so that only the nonce differs between
  // them.
  c.now = [] { return std::int64_t{1700000000}; };
  ChatRequest req;
  req.Message = "hi <there>";
  req.ProjectID = "prj_own";
  auto r = c.Chat({}, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Reply, "Hello");
  EXPECT_EQ(r->SessionID, "sess_1");
  ASSERT_TRUE(r->Model && r->Usage);
  EXPECT_TRUE(r->Model->Fallback);
  EXPECT_EQ(r->Usage->CompletionTokens, 7);
  ASSERT_TRUE(c.Chat({}, req));

  auto got = fake_.Requests("POST", "/orvi/v1/chat");
  ASSERT_EQ(got.size(), 2u);
  const auto& rec = got[0];
  EXPECT_EQ(rec.Header("X-API-Key"), "tsk_live_k");
  EXPECT_EQ(rec.Header("X-Tessarin-Timestamp"), "1700000000");
  EXPECT_EQ(rec.Header("X-Tessarin-Sig-Version"), "hmac");
  EXPECT_EQ(rec.Header("Authorization"), "");
  EXPECT_EQ(rec.Header("Content-Type"), "application/json");
  EXPECT_EQ(rec.Header("X-Org-ID"), "org_1");
  EXPECT_EQ(rec.Header("X-Project-ID"), "prj_c");
  EXPECT_EQ(rec.Header("X-Tenant-ID"), "");
  std::string nonce = rec.Header("X-Tessarin-Nonce");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(IsLowerHex(nonce)) << nonce;
  EXPECT_NE(nonce, got[1].Header("X-Tessarin-Nonce"));
  // Same timestamp and body: a new nonce leaves the signature as it was.
  EXPECT_EQ(rec.Header("X-Tessarin-Signature"), got[1].Header("X-Tessarin-Signature"));
  EXPECT_EQ(rec.Header("X-Tessarin-Signature"), Sign("s3cret", "1700000000", rec.body));
  // The request's own project stays; the untrimmed organisation goes into the body.
  EXPECT_EQ(rec.body, R"({"org_id":"  org_1 ","project_id":"prj_own","message":"hi \u003cthere\u003e","execution_mode":"cloud_only"})");
}

TEST_F(OrviClientTest, SignedGetIsSignedOverTheTimestampAloneAndBearerOtherwise) {
  fake_.Script("GET", "/orvi/v1/personas", Reply(200, "[]"));
  fake_.Script("GET", "/orvi/v1/personas", Reply(200, "[]"));
  fake_.Script("GET", "/orvi/v1/personas", Reply(200, "[]"));
  Client app = AppClient();
  // Blanks only: trimming leaves nothing, so no X-Org-ID header may appear.
  app.OrgID = "   ";
  ASSERT_TRUE(app.ListPersonas({}));
  ASSERT_TRUE(TokenClient("tok").ListPersonas({}));
  // An empty token still takes the bearer branch, since the choice depends on APIKey alone.
  ASSERT_TRUE(TokenClient("").ListPersonas({}));
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Header("X-Tessarin-Signature"), Sign("s3cret", got[0].Header("X-Tessarin-Timestamp"), ""));
  EXPECT_EQ(got[0].Header("Authorization"), "");
  EXPECT_EQ(got[0].Header("Content-Type"), "");
  EXPECT_EQ(got[0].Header("X-Org-ID"), "");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(got[1].Header("X-API-Key"), "");
  EXPECT_EQ(got[1].Header("X-Tessarin-Signature"), "");
  EXPECT_EQ(got[2].Header("Authorization"), "Bearer");  // "Bearer " as sent; the server trims
  EXPECT_EQ(got[2].Header("Accept"), "application/json");
}

TEST_F(OrviClientTest, NoRandomBytesMeansNothingIsSent) {
  Client c = AppClient();
  // The failure comes from the hook before the transport is reached, so the fake must have
  // recorded nothing.
  c.random = [](unsigned char*, std::size_t) { return lib::Err("entropy gone"); };
  auto r = c.ListPersonas({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sign orvi request: entropy gone");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(OrviClientTest, ErrorAnswersAndDecodeFailures) {
  // Three answers for one route, taken in turn: a 404 with blanks to trim, a 500 without a body,
  // and an empty 200 that decodes as a persona with default fields.
  fake_.Script("GET", "/orvi/v1/personas/p1", Reply(404, "  no such persona \n"));
  fake_.Script("GET", "/orvi/v1/personas/p1", Reply(500, ""));
  fake_.Script("GET", "/orvi/v1/personas/p1", Reply(200, ""));
  // The time is not RFC 3339, so the whole session is refused even though its id is fine.
  fake_.Script("GET", "/orvi/v1/sessions/s1", Reply(200, R"({"id":"s1","updated_at":"yesterday"})"));
  Client c = TokenClient("t");
  auto nf = c.GetPersona({}, "p1");
  ASSERT_FALSE(nf);
  const auto* api = nf.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(nf.error().Message(), "orvi API HTTP 404: no such persona");
  EXPECT_EQ(c.GetPersona({}, "p1").error().Message(), "orvi API HTTP 500");
  auto empty = c.GetPersona({}, "p1");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Name, "");
  auto bad = c.GetSession({}, "s1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode orvi response: ", 0), 0u) << bad.error().Message();
}

TEST_F(OrviClientTest, ListShapes) {
  const std::string two = R"([{"key":"coach","name":"Coach"},{"id":"focus.v1","name":"Focus"}])";
  struct Case {
    std::string body;
    int count;  // -1: decode failure
  };
  const Case cases[] = {
      {R"({"personas":)" + two + "}", 2}, {two, 2},          {"{}", 0},  {"", 0},
      {"null", 0},                         {R"({"personas":null})", 0}, {R"({"personas":"x"})", -1},
      {"\"x\"", -1},                       {"3", -1},
  };
  // The replies are queued in table order and the second loop asks in the same order, so reply and
  // case stay paired. This relies on one request per case; an extra one would shift the rest.
  for (const Case& k : cases) fake_.Script("GET", "/orvi/v1/personas", Reply(200, k.body));
  Client c = TokenClient("t");
  for (const Case& k : cases) {
    auto r = c.ListPersonas({});
    if (k.count < 0) {
      ASSERT_FALSE(r) << k.body;
      EXPECT_EQ(r.error().Message().rfind("decode orvi response: ", 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << k.body << ": " << r.error().Message();
    ASSERT_EQ(static_cast<int>(r->size()), k.count) << k.body;
    // The second item is the one with an id, which shows that items keep their order.
    if (k.count == 2) {
      EXPECT_EQ((*r)[1].ID, "focus.v1");
    }
  }
}

TEST_F(OrviClientTest, SessionAndMessagesKeepIdsInOnePathSegment) {
  // Scripted with the plain slash, whereas target below holds the escaped form that was sent.
  fake_.Script("GET", "/orvi/v1/sessions/a/b", Reply(200, R"({"id":"a/b","updated_at":"2025-03-01T14:05:09.5Z"})"));
  fake_.Script("GET", "/orvi/v1/sessions/focus.v1/messages",
               Reply(200, R"({"messages":[{"role":"user","content":"hi","created_at":"2025-03-01T14:05:09Z"}]})"));
  Client c = AppClient();
  auto s = c.GetSession({}, "a/b");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->UpdatedAt, "2025-03-01T14:05:09.5Z");
  auto m = c.GetSessionMessages({}, "focus.v1");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Content, "hi");
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/orvi/v1/sessions/a%2Fb");
  EXPECT_EQ(got[1].target, "/orvi/v1/sessions/focus.v1/messages");
}

TEST_F(OrviClientTest, PlainHttpOffLoopbackIsRefusedAndAnswersAreCapped) {
  Client c = AppClient();
  // No reply is scripted: the plain http address is refused with an error type of its own.
  c.BaseURL = "http://orvi.example/orvi/v1";
  auto r = c.ListPersonas({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Holds<httpc::InsecureURLError>()) << r.error().Message();

  httpc::Request seen;
  // Takes the place of the network for the call below and copies the request, so that the limits
  // set by doJSON can be read.
  httpc::ScopedTransport t([&](const httpc::Request& q) -> lib::Result<httpc::Response> {
    seen = q;
    return httpc::Response{200, {}, "{}", false};
  });
  ASSERT_TRUE(AppClient().ListPersonas({}));
  EXPECT_EQ(seen.max_body, kMaxAnswer);
  EXPECT_EQ(seen.timeout, std::chrono::seconds(120));
}

}  // namespace
}  // namespace orvi
