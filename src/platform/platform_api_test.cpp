/*
 * Checks the error mapping and answer shaping of the platform API against literal bodies and
 * statuses, comparing codes, texts and serialised JSON. The larger tests are tables that print the
 * failing input beside the mismatch. Errors are built by hand, so no case sends a request. The
 * last two tests run Deadline against the real clock and look at its stop token.
 */
#include "platform/platform_api.h"

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "httpc/httpc.h"
#include "lib/queue.h"

namespace platform {
namespace {

using platform::normalizeResponse;
using platform::snakeCase;

// Sorted keys make the comparison independent of the order in which fields were inserted. "<not
// json>" stands for nullopt, which keeps it apart from a body holding a JSON null, dumped as
// "null".
std::string Norm(std::string_view body, bool list) {
  auto v = normalizeResponse(body, list);
  if (!v) return "<not json>";
  return lib::json::Dump(*v, {.sort_keys = true});
}

TEST(NormalizeResponse, ShapesOfListAndShowAnswers) {
  struct Case {
    const char* body;
    bool list;
    const char* want;
  };
  // The rows run from payload forms through paging to bodies passed on as they are. In the
  // pageSize row the payload says 5 and the metadata 9, and 9 is expected because metadata is
  // merged last. The row with "big" would fail if numbers went through a double or a 64-bit
  // integer: 1.50 would lose its zero and the 21 digits would not fit.
  const Case cases[] = {
      {R"({"success":true,"data":[1,2]})", true, R"({"items":[1,2]})"},
      {R"({"success":true,"data":null})", true, R"({"items":[]})"},
      {R"({"success":false,"message":"boom"})", true, R"({"items":[]})"},
      {R"({"data":[1]})", true, R"({"data":[1]})"},
      {R"({"success":true,"data":{"items":[1],"total":3}})", true, R"({"items":[1],"pagination":{"total":3}})"},
      {R"({"success":true,"data":{"items":[1]}})", true, R"({"items":[1]})"},
      {R"({"success":true,"data":[1],"metadata":{"nextCursor":"c2"}})", true, R"({"items":[1],"next_cursor":"c2"})"},
      {R"({"success":true,"data":[1],"metadata":{"next_cursor":null,"cursor":"c"}})", true,
       R"({"items":[1],"pagination":{"cursor":"c"}})"},
      {R"({"success":true,"data":{"items":[],"pageSize":5},"metadata":{"pageSize":9,"HTTPStatus":1}})", true,
       R"({"items":[],"pagination":{"http_status":1,"page_size":9}})"},
      {R"({"success":true,"data":[],"metadata":[1]})", true, R"({"items":[],"pagination":[1]})"},
      {R"({"success":true,"data":{"name":"x"}})", true, R"({"name":"x"})"},
      {R"({"success":true,"data":{"id":"x"}})", false, R"({"id":"x"})"},
      {R"({"success":true,"message":"m","data":null})", false, R"({"data":null,"message":"m","success":true})"},
      {"null", false, "null"},
      {"[1,2] trailing", false, "[1,2]"},
      {R"({"n":1.50,"big":123456789012345678901})", false, R"({"big":123456789012345678901,"n":1.50})"},
      {"", false, "<not json>"},
      {"<html>", true, "<not json>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Norm(c.body, c.list), c.want) << c.body;
}

TEST(SnakeCase, Examples) {
  // "ABCDef" covers a run of capitals: B and C have capitals on both sides and get no underscore,
  // while D is followed by "e" and gets one. In "a-Bc" the hyphen becomes one underscore and the B
  // adds its own, because the look back sees the original hyphen and not the underscore written
  // for it.
  const std::pair<const char*, const char*> cases[] = {
      {"pageSize", "page_size"}, {"nextCursor", "next_cursor"}, {"HTTPStatus", "http_status"},
      {"ABCDef", "abc_def"},     {"userID", "user_id"},         {"page2Size", "page2_size"},
      {"total-count", "total_count"}, {"total count", "total_count"}, {"already_snake", "already_snake"},
      {"a-Bc", "a__bc"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(snakeCase(in), want) << in;
}

TEST(HTTPError, StatusTableAndUpstream) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* detail;
    const char* cls;
    bool upstream;
  };
  // The upstream column tells whether a parsed record is attached: a trace id alone or a numeric
  // code gives none, and the raw body becomes the detail. The blank 500 body shows its status
  // twice, since the substitute sentence names it and the prefix is put in front of that.
  const Case cases[] = {
      {403, R"({"code":"FORBIDDEN","message":"nope","trace_id":"t1"})", "KQ-PLATFORM-403", "nope", "", true},
      {400, R"({"error":"bad field"})", "KQ-PLATFORM-400", "HTTP 400: bad field", "", true},
      {400, R"({"trace_id":"t"})", "KQ-PLATFORM-400", R"(HTTP 400: {"trace_id":"t"})", "", false},
      {404, R"({"code":7,"message":"x"})", "KQ-PLATFORM-404", R"({"code":7,"message":"x"})", "", false},
      {500, "  ", "KQ-PLATFORM-500", "HTTP 500: HTTP 500 from platform API", "", false},
      {502, "<html>down</html>", "KQ-PLATFORM-500", "HTTP 502: <html>down</html>", "", false},
      {401, R"({"message":"expired"})", "KQ-AUTH-001", "expired", "", true},
      {429, "", "KQ-PLATFORM-429", "HTTP 429: HTTP 429 from platform API", "transient", false},
  };
  for (const Case& c : cases) {
    lib::APIError e = platform::HTTPError(c.status, c.body);
    EXPECT_EQ(e.Code, c.code) << c.status << c.body;
    EXPECT_EQ(e.Detail, c.detail) << c.status << c.body;
    EXPECT_EQ(e.Class, c.cls) << c.status;
    EXPECT_EQ(e.upstream.has_value(), c.upstream) << c.status << c.body;
  }
  auto up = platform::parseUpstream(403, R"({"message":"m","trace_id":"unknown"})");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->trace_id, "");
  EXPECT_EQ(up->status, 403);
}

TEST(NetworkError, TimeoutHasItsOwnTitle) {
  // The flag given to TransportError selects the title; the message text plays no part in it.
  EXPECT_EQ(platform::NetworkError(httpc::TransportError("GET x: timed out", true)).Title,
            "The platform API didn't answer in time.");
  auto e = platform::NetworkError(httpc::TransportError("GET x: refused", false));
  EXPECT_EQ(e.Title, "Couldn't reach the platform API.");
  // Ties the mapped error to the process exit status, which is 5 for an unreachable API.
  EXPECT_EQ(cli::ExitCodeFor(e), 5);
}

TEST(AuthError, ARefusedRefreshIsUncodedAndShowsNoToken) {
  // The refusal holds a token in two forms, a JSON field and a bearer header, so that both kinds
  // of scrubbing are covered. It is wrapped once, as a failed refresh would be, to check that the
  // outer text survives.
  lib::Error refused = lib::WrapWith(
      "failed to refresh token",
      lib::Err(R"(refresh token failed with status 502: {"refresh_token":"rt-9"} Authorization: Bearer at-9)"));
  lib::Error e = platform::AuthError(refused);
  // Having no code is part of the expected result: it leads to the general exit status 1 checked
  // below.
  EXPECT_FALSE(e.Holds<lib::CLIError>());
  EXPECT_TRUE(e.Message().starts_with("auth: failed to refresh token")) << e.Message();
  EXPECT_TRUE(e.Message().ends_with(" (run tessarin login)")) << e.Message();
  EXPECT_EQ(e.Message().find("rt-9"), std::string::npos) << e.Message();
  EXPECT_EQ(e.Message().find("at-9"), std::string::npos) << e.Message();
  EXPECT_EQ(cli::ExitCodeFor(e), 1);
}

TEST(PathSegment, ReservedCharactersStayInside) {
  // The percent sign must be escaped too; otherwise text that already looks like an escape would
  // be decoded into something else. The second case holds the punctuation that a URL may carry
  // unescaped.
  EXPECT_EQ(platform::pathSegment("a/b?c d#%"), "a%2Fb%3Fc%20d%23%25");
  EXPECT_EQ(platform::pathSegment("org_acme-1.x~"), "org_acme-1.x~");
}

TEST(CheckHeaderValue, ControlCharactersAreUsageErrors) {
  EXPECT_FALSE(platform::checkHeaderValue("org_1", "--org"));
  // The length is needed for the string with the zero byte: built from the literal alone it would
  // end at "a" and hold no control character.
  for (std::string bad : {std::string("a\r\nb"), std::string("a\tb"), std::string("a\x7f", 2), std::string("a\0b", 3)}) {
    lib::Error e = platform::checkHeaderValue(bad, "--org");
    EXPECT_EQ(cli::ExitCodeFor(e), 2);
    EXPECT_NE(e.Message().find("--org"), std::string::npos);
  }
}

}  // namespace

namespace {

TEST(Deadline, FiresOnceTheLimitHasPassed) {
  platform::Deadline d(std::chrono::milliseconds(50));
  EXPECT_FALSE(d.Token().stop_requested());
  // The ten seconds are only an upper bound for a slow machine. The loop ends soon after the 50 ms
  // limit fires, and a Deadline that never fires fails the test instead of hanging it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!d.Token().stop_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(d.Token().stop_requested());
  // A cancelled call reads as the limit running out.
  EXPECT_EQ(platform::NetworkError(lib::Cancelled()).Title, "The platform API didn't answer in time.");
}

TEST(Deadline, EndsWithoutFiringWhenDroppedEarly) {
  // Declared outside the block because it must outlive the Deadline. A std::stop_token shares
  // ownership of its stop state, so it can still be asked after the Deadline is gone.
  std::stop_token t;
  {
    // With a limit of one hour, a destructor that waited for the limit would stall the test
    // visibly.
    platform::Deadline d(std::chrono::hours(1));
    t = d.Token();
  }
  EXPECT_FALSE(t.stop_requested());
}

}  // namespace

}  // namespace platform
