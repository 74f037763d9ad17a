/*
 * Runs the client against a scripted fake platform and checks both what it sends and how it reads
 * the answers. Replies are scripted by method and path before the call that needs them; the client
 * comes from ClientFor, and tests that care about the wire form then look at the recorded
 * requests. The two kinds of failure are told apart as a caller would do it: a refusal is found by
 * its type, a bad answer by the prefix of its message.
 */
#include <gtest/gtest.h>

#include <string>

#include "httpc/testing/fake_platform.h"
#include "lib/json.h"
#include "zxm/zxm.h"

namespace {

using httpc::testing::FakePlatform;
using httpc::testing::Reply;

// Org and Tenant stay unset, so requests carry neither header unless the test fills them in. The
// suffix is there to try base addresses that end in slashes.
zxm::Client ClientFor(const FakePlatform& fake, std::string base_suffix = "") {
  zxm::Client c;
  c.BaseURL = fake.URL() + base_suffix;
  c.Token = "tok";
  return c;
}

TEST(ZXMClient, AddressHeadersAndEscapedAppID) {
  for (const char* suffix : {"", "/", "//"}) {
    FakePlatform fake;
    // The script names the path unescaped, while the recorded target below keeps the escapes the
    // client sent.
    fake.Script("GET", "/platform/v1/apps/a/b c", Reply(200, R"({"data":{"app_id":"a/b c","os":"ios"}})"));
    auto c = ClientFor(fake, suffix);
    c.Org = "org_1";
    c.Tenant = "ten_2";
    auto app = c.GetApp({}, "a/b c");
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u) << suffix;
    // Two trailing slashes keep one: the address then holds an empty segment.
    EXPECT_EQ(reqs[0].target, std::string(suffix) == "//" ? "//platform/v1/apps/a%2Fb%20c" : "/platform/v1/apps/a%2Fb%20c");
    // For the double slash only the target is checked, not the reply.
    if (std::string(suffix) == "//") continue;
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_EQ(app->OS, "ios");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].Header("X-Org-ID"), "org_1");
    EXPECT_EQ(reqs[0].Header("X-Tenant-ID"), "ten_2");
    // A GET goes out without a body, so the client adds no Content-Type.
    EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  }
}

TEST(ZXMClient, EmptyAndNullDataLeaveTheStateEmpty) {
  // One body has no "data" at all, the other has it as null; both must end as a state with nothing
  // set.
  for (const char* body : {"{}", R"({"data":null})"}) {
    FakePlatform fake;
    fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", Reply(200, body));
    auto s = ClientFor(fake).GetState({}, "app_1");
    ASSERT_TRUE(s) << body;
    EXPECT_EQ(s->Management, "");
    EXPECT_EQ(s->DraftRevision, 0);
    EXPECT_EQ(s->LatestVersion(), 0);
    EXPECT_FALSE(s->EditedOnPlatform());
  }
}

TEST(ZXMClient, StateAndVersions) {
  FakePlatform fake;
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema",
              Reply(200, R"({"data":{"management":"ui","draft_revision":0,"latest":{"version":2,"document":{"mode":"A"}}}})"));
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema/versions",
              Reply(200, R"({"data":{"versions":[{"version":1,"document":{}},{"version":2,"published_by":"x"}]}})"));
  auto c = ClientFor(fake);
  auto s = c.GetState({}, "app_1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LatestVersion(), 2);
  // Compared as JSON, since the document is held as text and its spacing does not matter.
  EXPECT_TRUE(zxm::Equal(s->Latest->Document, R"({"mode":"A"})"));
  EXPECT_TRUE(s->EditedOnPlatform());  // published and managed on the platform
  // Changes the local copy only. The published version is still there, so the management mode
  // alone turns the answer to false.
  s->Management = "code";
  EXPECT_FALSE(s->EditedOnPlatform());
  auto v = c.Versions({}, "app_1");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[1].PublishedBy, "x");
}

TEST(ZXMClient, FailuresAndBadAnswers) {
  FakePlatform fake;
  std::string refusal = R"({"code":"conflict","message":"newer","fields":{"latest_version":3}})";
  // The blanks around the body show that Body is kept exactly as received while Message trims it.
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish", Reply(409, "  " + refusal + "\n"));
  fake.Script("GET", "/platform/v1/zxm/output-catalog", Reply(200, "not json"));
  auto c = ClientFor(fake);
  auto p = c.Publish({}, "app_1", {.BaseVersion = 2, .Document = "{}"});
  ASSERT_FALSE(p);
  const auto* f = p.error().As<zxm::Failure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Status, 409);
  EXPECT_EQ(f->Body, "  " + refusal + "\n");
  EXPECT_EQ(f->Message(), "platform API HTTP 409: " + refusal);
  auto d = f->Detail();
  EXPECT_EQ(d.Code, "conflict");
  EXPECT_EQ(d.Message, "newer");
  EXPECT_EQ(d.Fields["latest_version"], "3");
  auto cat = c.GetCatalog({});
  ASSERT_FALSE(cat);
  EXPECT_TRUE(cat.error().Message().starts_with("decode platform response: ")) << cat.error().Message();
}

TEST(ZXMClient, PublishBodies) {
  FakePlatform fake;
  std::string ok = R"({"data":{"schema":{"management":"code","latest":{"version":3}},"validation":{"valid":true}}})";
  // One scripted reply for each of the two Publish calls.
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish", Reply(200, ok));
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish", Reply(200, ok));
  auto c = ClientFor(fake);
  auto r = c.Publish({}, "app_1", {.BaseVersion = 2, .Document = R"({"mode":"A"})", .TakeOver = true,
                                  .Source = R"({"via":"cli"})"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Schema.LatestVersion(), 3);
  EXPECT_TRUE(r->Valid.Valid);
  // With no Document, Source or TakeOver, just the two version numbers may appear in the body.
  ASSERT_TRUE(c.Publish({}, "app_1", {.BaseVersion = 4, .FromVersion = 3}));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compared as exact text, so the members are expected in the order Publish adds them:
  // "take_over" comes before "source". Reordering those steps breaks this test.
  EXPECT_EQ(reqs[0].body, R"({"base_version":2,"document":{"mode":"A"},"take_over":true,"source":{"via":"cli"}})");
  EXPECT_EQ(reqs[1].body, R"({"base_version":4,"from_version":3})");
}

TEST(ZXMClient, ValidateSendsTheDraft) {
  FakePlatform fake;
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema/draft:validate",
              Reply(200, R"({"data":{"valid":false,"errors":[{"path":"outputs.x","code":"c","message":"m"}]}})"));
  auto v = ClientFor(fake).Validate({}, "app_1", R"({"mode":"A"})");
  // The call succeeds although the document is found invalid; the verdict is in Valid.
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  ASSERT_TRUE(v->Errors);
  EXPECT_EQ((*v->Errors)[0].Path, "outputs.x");
  EXPECT_FALSE(v->Warnings);  // none sent: stays null
  EXPECT_EQ(fake.Requests()[0].body, R"({"draft":{"mode":"A"}})");
}

TEST(ZXMClient, AnswerCap) {
  FakePlatform fake;
  // The body is 22 bytes over the cap: 19 before the run of x and 3 after it. The cut therefore
  // falls inside the string, leaving JSON without its closing quote and braces.
  std::string big = R"({"data":{"app_id":")" + std::string(zxm::kMaxAnswer, 'x') + R"("}})";
  fake.Script("GET", "/platform/v1/apps/app_1", Reply(200, big));
  fake.Script("GET", "/platform/v1/apps/app_2", Reply(500, big));
  auto c = ClientFor(fake);
  auto a = c.GetApp({}, "app_1");
  // A cut answer with status 200 must not pass as a shortened app id; it fails to parse.
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("decode platform response: "));
  auto b = c.GetApp({}, "app_2");
  ASSERT_FALSE(b);
  ASSERT_NE(b.error().As<zxm::Failure>(), nullptr);
  // A cut refusal is still a Failure, with exactly as much of the body as the cap allows.
  EXPECT_EQ(b.error().As<zxm::Failure>()->Body.size(), zxm::kMaxAnswer);
}

}  // namespace
