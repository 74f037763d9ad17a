// The own-usage call against a scripted transport.
#include <gtest/gtest.h>

#include "velmoratelemetry/experiment.h"

namespace velmoratelemetry {
namespace {

// One scripted answer for every request, and the requests seen.
struct SelfFake {
  // The defaults describe a successful call with an empty object; a test sets these before the
  // call, and the client reads them at request time.
  int status = 200;
  std::string body = "{}";
  bool refuse = false;
  std::vector<httpc::Request> seen;
  Client client() {
    // The lambda holds a pointer to this object, so the SelfFake must outlive the client it hands
    // out and must not be moved meanwhile.
    return [this](const httpc::Request& req) -> lib::Result<httpc::Response> {
      seen.push_back(req);
      // The request is recorded before the refusal, so seen also counts calls that got no answer.
      if (refuse) return lib::Fail(lib::Err("connection refused"));
      httpc::Response r;
      r.status = status;
      r.body = body;
      return r;
    };
  }
};

// The trailing "x" member is unknown to the reader and shows that extra members are ignored.
constexpr const char* kFull =
    R"({"from":"2026-11-01","to":"2026-11-07","completed_sessions":12,"tokens":{"input":100,"output":20,)"
    R"("cache_read":3000,"cache_creation":40},"estimated_cost_micro_usd":1234567,"cost_basis":"list price","x":1})";

TEST(FetchSelf, AsksForTheDaysAndFillsTheUsage) {
  SelfFake f;
  f.body = kFull;
  SelfUsage u;
  // The base ends in a slash here, yet the expected URL has a single one before v1.
  ASSERT_FALSE(FetchSelf({}, f.client(), "https://v.example/", "T", 7, u));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].method, "GET");
  EXPECT_EQ(f.seen[0].url, "https://v.example/v1/token-efficiency?scope=me&days=7");
  // The transport sees the limit as the request's own timeout, not just as a stop token.
  EXPECT_EQ(f.seen[0].timeout, kCallLimit);
  bool bearer = false;
  for (auto& [k, v] : f.seen[0].headers) bearer |= (k == "Authorization" && v == "Bearer T");
  EXPECT_TRUE(bearer);
  EXPECT_EQ(u.from, "2026-11-01");
  EXPECT_EQ(u.to, "2026-11-07");
  EXPECT_EQ(u.completed_sessions, 12);
  EXPECT_EQ(u.tokens.input, 100);
  EXPECT_EQ(u.tokens.output, 20);
  EXPECT_EQ(u.tokens.cache_read, 3000);
  EXPECT_EQ(u.tokens.cache_creation, 40);
  EXPECT_EQ(u.estimated_cost_micro_usd, 1234567);
  EXPECT_EQ(u.cost_basis, "list price");

  // Zero sessions is an answer; only the other members are optional.
  f.body = R"({"completed_sessions":0})";
  // u still holds 12 sessions and 100 input tokens from the first call, so the zeroes below also
  // prove that old values are cleared.
  ASSERT_FALSE(FetchSelf({}, f.client(), "https://v.example", "T", 30, u));
  EXPECT_EQ(f.seen.back().url, "https://v.example/v1/token-efficiency?scope=me&days=30");
  EXPECT_EQ(u.completed_sessions, 0);
  EXPECT_EQ(u.tokens.input, 0);
}

TEST(FetchSelf, FailuresLeaveZeroUsage) {
  // Each row changes one thing about the base, status, body or transport and names the exact
  // message expected. The 204 row has an empty body and must end as a missing count, not as
  // invalid JSON.
  struct Case {
    const char* name;
    std::string base;
    int status;
    std::string body;
    bool refuse;
    std::string want;
  } cases[] = {
      {"plain http", "http://127.0.0.1:1", 200, kFull, false, "api_base must be https"},
      {"no sessions", "https://v.example", 200,
       R"({"from":"a","to":"b","tokens":{"input":1},"estimated_cost_micro_usd":1,"cost_basis":"x"})", false,
       "unexpected response"},
      {"null sessions", "https://v.example", 200, R"({"completed_sessions":null,"from":"a"})", false,
       "unexpected response"},
      {"no content", "https://v.example", 204, "", false, "unexpected response"},
      {"count as text", "https://v.example", 200, R"({"completed_sessions":"3"})", false, "invalid JSON response"},
      {"tokens not an object", "https://v.example", 200, R"({"completed_sessions":3,"tokens":[1]})", false,
       "invalid JSON response"},
      {"not json", "https://v.example", 200, "<html>", false, "invalid JSON response"},
      {"server error", "https://v.example", 503, "{}", false, "HTTP 503"},
      {"no answer", "https://v.example", 200, kFull, true, "network error"},
  };
  for (const auto& c : cases) {
    SelfFake f;
    f.status = c.status;
    f.body = c.body;
    f.refuse = c.refuse;
    SelfUsage u;
    // Non-zero leftovers are planted first; with a fresh object the zero checks below would pass
    // even if FetchSelf never reset it.
    u.completed_sessions = 9;
    u.from = "stale";
    u.tokens.input = 9;
    lib::Error e = FetchSelf({}, f.client(), c.base, "T", 7, u);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Message(), c.want) << c.name;
    EXPECT_EQ(u.completed_sessions, 0) << c.name;
    EXPECT_EQ(u.from, "") << c.name;
    EXPECT_EQ(u.tokens.input, 0) << c.name;
    // A plain http base has to be turned down before a request is made, since that request would
    // carry the bearer token unencrypted.
    if (c.base.starts_with("http://")) {
      EXPECT_TRUE(f.seen.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmoratelemetry
