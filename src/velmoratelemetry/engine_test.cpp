// The telemetry engine against a scripted transport: requests and their failures, token
// rotation, the spools, ledgers and outbox and their drains, and the link hook's parsing.
#include <sys/stat.h>
#include <utime.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "lib/files.h"
#include "lib/json.h"
#include "proc/proc.h"
#include "lib/testutil.h"
#include "lib/text.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {
namespace {

namespace fs = std::filesystem;

// A fixed clock for the tests that hand the time in as an argument. The expiries in the token
// tests are written against it: 1800000600 is kNow plus 600 seconds.
constexpr double kNow = 1'800'000'000;

// The clock of the tests that age files: the files' times are the real ones.
double Wall() {
  // Read once and kept, so an age given to a file and the "now" handed to a drain are measured
  // from the same instant, however long the run takes.
  static const double t = SystemSeconds();
  return t;
}

// Answers per "METHOD URL" from a queue (the last answer repeats), records every request;
// a route without answers fails as a transport would.
struct Fake {
  // The key is the method, one space and the URL exactly as the client joins them, so a stray
  // slash in a URL makes a different route and shows up as a refused connection.
  std::map<std::string, std::deque<httpc::Response>> answers;
  std::vector<httpc::Request> seen;
  // Calls for the same route queue up: scripting 403, 200 and 401 answers three requests in that
  // order, and a fourth gets 401 again.
  void Script(const std::string& route, int status, std::string body = "{}") {
    httpc::Response r;
    r.status = status;
    r.body = std::move(body);
    answers[route].push_back(std::move(r));
  }
  // The returned function holds a pointer to this Fake, so the Fake must outlive the client and
  // stay at its address.
  Client client() {
    return [this](const httpc::Request& req) -> lib::Result<httpc::Response> {
      // Recorded before the lookup, so requests that then fail as refused connections are in seen
      // as well.
      seen.push_back(req);
      auto it = answers.find(req.method + " " + req.url);
      if (it == answers.end() || it->second.empty()) return lib::Fail(lib::Err("connection refused"));
      httpc::Response r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    };
  }
  int Count(const std::string& method, const std::string& url) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](auto& r) { return r.method == method && r.url == url; }));
  }
};

// Returns the first header with exactly this spelling, or "" when there is none; an absent header
// and an empty one look the same to the caller.
std::string H(const httpc::Request& r, std::string_view name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Creates the parent folders, so a test can plant a file deep in a spool or a repository in one
// call. An existing file is replaced, and the result has mode 0600.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// Moves both file times back from the shared Wall() instant: 15 days puts them 1,296,000 seconds
// before it.
void Age(const fs::path& p, double days) {
  struct utimbuf t;
  t.actime = t.modtime = static_cast<time_t>(Wall() - days * 86400);
  ::utime(p.c_str(), &t);
}

// Counts entries of every kind, subfolders and symbolic links included, without descending. A
// missing folder counts as 0, so a spool that was never created needs no special case.
std::size_t Count(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

constexpr const char* kBase = "https://v.example";

// The returned error is false on success. A 204 succeeds and leaves the result null, whereas a 200
// must carry a JSON object: an empty body and an array both fail as invalid JSON.
TEST(DoWithin, AnswersAndFailures) {
  Fake f;
  f.Script("GET https://v.example/no-content", 204, "");
  f.Script("GET https://v.example/empty", 200, "");
  f.Script("GET https://v.example/array", 200, "[1]");
  f.Script("GET https://v.example/boom", 500, "{\"secret\":1}");
  // Text after the first complete JSON value is tolerated; this answer still counts as a success.
  f.Script("POST https://v.example/ok", 200, "{\"a\":1} trailing");
  lib::json::Value out;
  EXPECT_FALSE(DoWithin({}, f.client(), kCallLimit, {.url = "https://v.example/no-content", .result = &out}));
  EXPECT_TRUE(out.is_null());
  EXPECT_EQ(DoWithin({}, f.client(), kCallLimit, {.url = "https://v.example/empty", .result = &out}).Message(),
            "invalid JSON response");
  EXPECT_EQ(DoWithin({}, f.client(), kCallLimit, {.url = "https://v.example/array", .result = &out}).Message(),
            "invalid JSON response");
  // The message holds the status alone, so nothing of the answer's body, here a member called
  // secret, gets into it. The status can also be read back as a number through HTTPStatusOf.
  lib::Error boom = DoWithin({}, f.client(), kCallLimit, {.url = "https://v.example/boom", .result = &out});
  EXPECT_EQ(boom.Message(), "HTTP 500");
  EXPECT_EQ(HTTPStatusOf(boom), 500);
  // The fake's own text, "connection refused", does not come through: a transport failure is
  // reported with one fixed message.
  EXPECT_EQ(DoWithin({}, f.client(), kCallLimit, {.url = "https://v.example/unscripted"}).Message(), "network error");
  EXPECT_FALSE(DoWithin({}, f.client(), kCallLimit,
                        {.method = "POST", .url = "https://v.example/ok", .bearer = "T", .body = "{}", .result = &out}));
  EXPECT_EQ(out["a"], lib::json::RawNumber("1").value());
  const httpc::Request& post = f.seen.back();
  EXPECT_EQ(H(post, "Accept"), "application/json");
  EXPECT_EQ(H(post, "Content-Type"), "application/json");
  EXPECT_EQ(H(post, "Authorization"), "Bearer T");
  EXPECT_EQ(post.timeout, kCallLimit);
  EXPECT_EQ(post.max_body, kAnswerLimit);
  // The first request seen is the GET for the 204: without a body it has no Content-Type, and
  // without a bearer no Authorization.
  EXPECT_EQ(H(f.seen.front(), "Content-Type"), "");
  EXPECT_EQ(H(f.seen.front(), "Authorization"), "");
  // A run whose budget is spent sends nothing more.
  std::stop_source spent;
  spent.request_stop();
  // GET on /ok was never scripted, only POST, so the message would be "network error" even if the
  // request went out. The unchanged number of recorded requests is what shows that nothing was
  // sent.
  std::size_t before = f.seen.size();
  EXPECT_EQ(DoWithin(spent.get_token(), f.client(), kCallLimit, {.url = "https://v.example/ok"}).Message(), "network error");
  EXPECT_EQ(f.seen.size(), before);
}

TEST(CheckBase, TrailingSlashesGoAndOnlyHTTPSPasses) {
  EXPECT_EQ(CheckBase("https://v.example///").value(), "https://v.example");
  for (const char* bad : {"http://127.0.0.1:8080", "", "/", "ftp://x", "HTTPS://x"}) {
    auto r = CheckBase(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "api_base must be https");
  }
}

// Builds a credential straight from text, past the file reader and its checks, so tests can hold
// members that a credential file would be refused for. The text must be a valid JSON object.
// Numbers keep their written form.
Credential Cred(std::string json) {
  auto v = lib::json::Parse(json, {.keep_number_text = true});
  EXPECT_TRUE(v) << json;
  lib::json::Map m;
  for (auto& [k, val] : v->items()) m.insert_or_assign(k, val);
  return Credential(std::move(m));
}

// A cached token is reused only with more than 600 seconds left: 1800000600.5 is 600.5 seconds
// after kNow and is kept, 1800000600 is exactly 600 and rotates. An expiry written as a string
// counts as none, even though 1800009999 would lie far enough ahead.
TEST(AccessToken, ReuseOrRotate) {
  const std::string url = "POST https://v.example/v1/mcp-tokens/token";
  struct Case {
    std::string expiry;
    bool rotates;
  } cases[] = {{"1800000600.5", false}, {"1800000600", true}, {"\"1800009999\"", true}, {"0", true}};
  for (const Case& c : cases) {
    Fake f;
    f.Script(url, 200, R"({"access_token":"A2","refresh_token":"R2","expires_in":60})");
    // The base ends in a slash here, and the scripted route matches only if that slash is dropped
    // before the path is added.
    auto got = GetAccessToken(
        Cred(R"({"access_token":"A1","api_base":"https://v.example/","refresh_token":"R1","access_expires_at_epoch":)" + c.expiry + "}"),
        {}, f.client(), kNow);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->token, c.rotates ? "A2" : "A1") << c.expiry;
    EXPECT_EQ(got->rotated.has_value(), c.rotates) << c.expiry;
    if (c.rotates) {
      EXPECT_EQ(f.seen.at(0).body, R"({"grant_type":"refresh_token","refresh_token":"R1"})");
      EXPECT_EQ(f.seen.at(0).timeout, kRotateLimit);
      EXPECT_EQ(got->rotated->RefreshToken(), "R2");
      // The 60 seconds of the answer are added to the clock passed in, which gives 1800000060.
      EXPECT_EQ(got->rotated->Members().at("access_expires_at_epoch"), kNow + 60);
    }
  }
}

// The expiry lies 100,000,000 seconds after kNow, so the token would be reused on time alone. The
// line break is the one reason to rotate.
TEST(AccessToken, ACachedTokenWithALineBreakIsRotatedNotSent) {
  Fake f;
  f.Script("POST https://v.example/v1/mcp-tokens/token", 200, R"({"access_token":"A2","refresh_token":"R2"})");
  auto got = GetAccessToken(Cred(R"({"access_token":"A1\r\nX-Admin: 1","api_base":"https://v.example",)"
                                 R"("refresh_token":"R1","access_expires_at_epoch":1900000000})"),
                            {}, f.client(), kNow);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->token, "A2");
  EXPECT_TRUE(got->rotated.has_value());
}

TEST(AccessToken, ValidityAndRefusals) {
  const std::string url = "POST https://v.example/v1/mcp-tokens/token";
  // There is no cached token, so each case below has to go to the token endpoint.
  const std::string cred = R"({"api_base":"https://v.example","refresh_token":"R1"})";
  // An expires_in of 0 is taken at its word and gives kNow, whereas a missing, null or non-numeric
  // one gives kNow + 3600. Both tokens must be present, non-empty and free of control characters,
  // or the whole answer is refused as incomplete.
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success with expiry
    double expiry;
  } cases[] = {
      {200, R"({"access_token":"A","refresh_token":"R"})", "", kNow + 3600},
      {200, R"({"access_token":"A","refresh_token":"R","expires_in":null})", "", kNow + 3600},
      {200, R"({"access_token":"A","refresh_token":"R","expires_in":0})", "", kNow},
      // A validity that is no number is the usual hour, not a lost rotation.
      {200, R"({"access_token":"A","refresh_token":"R","expires_in":"3600"})", "", kNow + 3600},
      {200, R"({"access_token":"A","refresh_token":"R","expires_in":{"s":5}})", "", kNow + 3600},
      {200, R"({"access_token":"A","refresh_token":""})", "token refresh failed: incomplete response", 0},
      // A token that would split the Authorization header is no token.
      {200, R"({"access_token":"A\r\nX-Admin: 1","refresh_token":"R"})", "token refresh failed: incomplete response", 0},
      {200, R"({"access_token":"A","refresh_token":"R\n"})", "token refresh failed: incomplete response", 0},
      {200, R"({"access_token":"A\u0000","refresh_token":"R"})", "token refresh failed: incomplete response", 0},
      {200, "not json", "token refresh failed: invalid JSON response", 0},
      {401, "{}", "token refresh failed: HTTP 401: the credential no longer works; run tessarin velmora telemetry off, then on", 0},
      {503, "{}", "token refresh failed: HTTP 503", 0},
  };
  for (const Case& c : cases) {
    Fake f;
    f.Script(url, c.status, c.body);
    auto got = GetAccessToken(Cred(cred), {}, f.client(), kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(got->rotated->Members().at("access_expires_at_epoch").get<double>(), c.expiry) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  auto http401 = [&] {
    Fake f;
    f.Script(url, 401);
    return GetAccessToken(Cred(cred), {}, f.client(), kNow).error();
  }();
  // The refresh wraps the failure in its own message, yet the status must still be readable
  // through that wrapping.
  EXPECT_EQ(HTTPStatusOf(http401), 401);
  // A missing refresh token and a base without https are both found before any request: the fake
  // has no routes and must have recorded nothing by the end.
  Fake none;
  EXPECT_EQ(GetAccessToken(Cred(R"({"api_base":"https://v.example"})"), {}, none.client(), kNow).error().Message(),
            "credential is missing refresh_token or api_base");
  EXPECT_EQ(GetAccessToken(Cred(R"({"api_base":"http://127.0.0.1:1","refresh_token":"R"})"), {}, none.client(), kNow)
                .error()
                .Message(),
            "api_base must be https");
  EXPECT_TRUE(none.seen.empty());
}

// Each test gets its own folder, a scripted transport and a helper wired to both. The helper's
// client points at f, which lives as long as the fixture. Lock wait and facts outbox keep the
// helper's defaults unless a test sets them.
struct HelperFixture : ::testing::Test {
  lib::testing::TempDir dir;
  Fake f;
  Helper h;
  fs::path cred;
  // Only paths are set here. No credential file is written, so a test can start from the state in
  // which there is none.
  void SetUp() override {
    cred = dir.path() / "cfg/telemetry.json";
    h.cred_path = cred.string();
    h.arm_file = (dir.path() / "arm.json").string();
    h.client = f.client();
    // The helper must run on the real clock, because its drains compare the modification times of
    // files that the tests have just written.
    h.now = [] { return Wall(); };
  }
  // Expiry relative to the helper's clock.
  void Credential(double expiry) {
    // Doubled braces are fmt's way to write a literal one; the single {} takes the expiry. Inside
    // the fixture this function's name hides the Credential type.
    Write(cred, fmt::format(R"({{"access_token":"A1","access_expires_at_epoch":{},"api_base":"https://v.example","refresh_token":"R1"}})", expiry));
  }
  // The status file lies beside the credential and is expected to exist and parse, so call this
  // only after Headers has run.
  lib::json::Value Status() { return lib::json::Parse(lib::testing::ReadText(cred.string() + ".status")).value(); }
};

TEST_F(HelperFixture, TheRotatedCredentialIsSavedOnASecondTryOrNotHandedOut) {
  // An expiry of this very moment leaves no time on the token, so the helper has to rotate and
  // therefore to save.
  Credential(Wall());
  f.Script("POST https://v.example/v1/mcp-tokens/token", 200, R"({"access_token":"A2","refresh_token":"R2"})");
  {
    // The first write fails (the disk was full a moment); the second goes through.
    int calls = 0;
    // While this object lives, file writes go through the given function. Only the first call
    // fails, so the save succeeds if the helper tries a second time.
    lib::ScopedFileWriteCall flaky([&](int fd, const void* p, std::size_t n) -> ssize_t {
      if (calls++ == 0) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, p, n);
    });
    auto token = h.Token({});
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(*token, "A2");
  }
  // The file must hold the new refresh token, since the old one has been exchanged.
  EXPECT_NE(lib::testing::ReadText(cred.string()).find("\"R2\""), std::string::npos);
  // A credential without an access token, so the next call must rotate again whatever the clock
  // says.
  Write(cred, R"({"api_base":"https://v.example","refresh_token":"R2"})");
  f.Script("POST https://v.example/v1/mcp-tokens/token", 200, R"({"access_token":"A3","refresh_token":"R3"})");
  {
    // Now no write succeeds. Handing out the token would leave a file whose refresh token had
    // already been exchanged, so the call fails instead.
    lib::ScopedFileWriteCall broken([](int, const void*, std::size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    auto token = h.Token({});
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), "could not save the rotated credential");
  }
}

// A missing file and a damaged one give different messages. "[1]" is valid JSON, but a credential
// has to be an object.
TEST_F(HelperFixture, CredentialFailures) {
  EXPECT_EQ(h.Token({}).error().Message(), "no credential (run tessarin velmora telemetry on)");
  Write(cred, "[1]");
  EXPECT_EQ(h.Token({}).error().Message(), "credential file unreadable");
  // Headers does not pass the failure to its caller: it gives an empty set of headers and leaves
  // the reason in the status file.
  EXPECT_TRUE(h.Headers({}).empty());
  EXPECT_EQ(Status()["ok"], false);
  EXPECT_EQ(Status()["error"], "credential file unreadable");
}

// The expiry of 1 is long past, so a sound credential would be rotated here: the check of the file
// has to come before the expiry is looked at. This is stricter than GetAccessToken on a credential
// already in memory, which replaces such a token by rotating it.
TEST_F(HelperFixture, ADamagedCredentialIsNamedNeitherRotatedNorSentAndLeftAsItWas) {
  const std::string text =
      R"({"access_token":"A1\r\nX-Evil: 1","access_expires_at_epoch":1,"api_base":"https://v.example","refresh_token":"R1"})";
  Write(cred, text);
  // Scripted so that a rotation would succeed and be recorded, rather than fail and look like a
  // refusal.
  f.Script("POST https://v.example/v1/mcp-tokens/token", 200, R"({"access_token":"A2","refresh_token":"R2"})");
  EXPECT_TRUE(h.Headers({}).empty());
  const std::string want = "credential file unreadable: " + cred.string() + ": access_token holds a control character";
  EXPECT_EQ(Status()["error"], want);
  EXPECT_EQ(h.Token({}).error().Message(), want);
  EXPECT_TRUE(f.seen.empty()) << "no rotation, no arm fetch, no drain";
  // Compared byte for byte: the damaged file stays for its owner to look at.
  EXPECT_EQ(lib::testing::ReadText(cred.string()), text);
}

TEST_F(HelperFixture, AStuckLockHolderGetsNoTokenOutOfTheHelper) {
  // With 3600 seconds left no rotation is needed. The lock is wanted all the same, which is why
  // even reading the cached token fails while it is held.
  Credential(Wall() + 3600);
  f.Script("GET https://v.example/v1/token-efficiency/me/arm", 200, "{}");
  // The test itself plays the other process. On success the result holds a function that releases
  // the lock, called near the end of the test.
  auto held = LockCredential({}, cred.string());
  ASSERT_TRUE(held) << held.error().Message();
  // The wait is shortened to 100 ms, which the message then reports as 0.1 s.
  h.lock_wait = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  auto token = h.Token({});
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Matches(ErrLockBusy()));
  EXPECT_EQ(token.error().Message(), "the credential is locked by another process (waited 0.1 s)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The helper answers without a token and says why in its status.
  EXPECT_TRUE(h.Headers({}).empty());
  EXPECT_EQ(Status()["ok"], false);
  EXPECT_EQ(Status()["error"], "the credential is locked by another process (waited 0.1 s)");
  (*held)();
  // With the lock free, the cached token comes back, so the failures above were due to the lock
  // alone.
  EXPECT_EQ(h.Token({}).value(), "A1");
}

// The arm is written as the JSON value that came: the number 7 stays a number. A missing arm and a
// null one are both stored as the string "none".
TEST_F(HelperFixture, ArmFile) {
  struct Case {
    std::string answer, arm;
  } cases[] = {{R"({"arm":"on"})", R"("on")"}, {R"({})", R"("none")"}, {R"({"arm":null})", R"("none")"}, {R"({"arm":7})", "7"}};
  for (const Case& c : cases) {
    Fake one;
    one.Script("GET https://v.example/v1/token-efficiency/me/arm", 200, c.answer);
    // The base has a trailing slash, which must not end up doubled in the URL. The last argument
    // is the time that is stored as fetched_at.
    ASSERT_FALSE(FetchArm({}, one.client(), "https://v.example/", "T", h.arm_file, 1.5));
    EXPECT_EQ(lib::testing::ReadText(h.arm_file), "{\"arm\":" + c.arm + ",\"fetched_at\":1.5}");
  }
  Fake failing;
  failing.Script("GET https://v.example/v1/token-efficiency/me/arm", 500);
  EXPECT_TRUE(FetchArm({}, failing.client(), "https://v.example", "T", h.arm_file, 2));
  // The failed fetch at time 2 leaves the file alone: it still holds the 7 that the last loop case
  // stored at 1.5.
  EXPECT_EQ(lib::testing::ReadText(h.arm_file), "{\"arm\":7,\"fetched_at\":1.5}");
  // The fake knows only the arm route, so a status of 500 shows that CheckAccess asks that same
  // URL; any other would have failed without a status.
  EXPECT_EQ(HTTPStatusOf(CheckAccess({}, failing.client(), "https://v.example", "T")), 500);
}

// Failed uploads must not cost the caller its token. The links are answered with 500; of three
// contributions the first is accepted and the second meets a 401, which ends that drain with two
// files left.
TEST_F(HelperFixture, BothDrainsFailing) {
  Credential(Wall() + 3600);
  f.Script("GET https://v.example/v1/token-efficiency/me/arm", 200, "{}");
  f.Script("POST https://v.example/v1/telemetry/links", 500);
  f.Script("POST https://v.example/v1/telemetry/contributions", 200);
  f.Script("POST https://v.example/v1/telemetry/contributions", 401);
  // The helper finds its spools by adding .links.d and .contributions.d to the credential's path.
  Write(cred.string() + ".links.d/1-1.json", R"({"session_id":"s","provider":"github","repo":"o/n"})");
  for (int i = 0; i < 3; ++i) Write(cred.string() + fmt::format(".contributions.d/{}-1.json", i), R"({"session_id":"s"})");
  auto headers = h.Headers({});
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Authorization", "Bearer A1"}}));
  auto s = Status();
  // Both drains failed, but the status has one error for them, and it is the links' 500, not the
  // contributions' 401.
  EXPECT_EQ(s["links_error"], "HTTP 500");
  EXPECT_EQ(s["links_sent"], 1);
  EXPECT_EQ(Count(cred.string() + ".contributions.d"), 2u);
  // No facts outbox is set, so facts are not attempted and leave no key behind.
  EXPECT_EQ(s.find("facts_error"), s.end());
}

TEST(Status, KeysInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(EncodeStatus({.at = 1.25, .ok = true}), R"({"at":1.25,"ok":true})");
  EXPECT_EQ(EncodeStatus({.at = 2, .ok = false, .error = "e<", .links_sent = 3, .links_error = "l", .facts_sent = 4, .facts_error = "f"}),
            R"({"at":2,"ok":false,"error":"e\u003c","links_sent":3,"links_error":"l","facts_sent":4,"facts_error":"f"})");
}

TEST(Spool, FullSpoolsDropNewRecords) {
  lib::testing::TempDir dir;
  fs::path links = dir.path() / "links.d";
  for (int i = 0; i < 199; ++i) Write(links / fmt::format("{}-1.json", i), "{}");
  // The folder counts towards the limit of 200 entries though it is no record: 199 files plus this
  // one make the spool full. PendingLinks looks at records only and so reports 199.
  fs::create_directories(links / "stray");
  // A full spool is not an error to the caller: the record is dropped and the call still reports
  // success.
  EXPECT_FALSE(SpoolLink(links.string(), {.session_id = "s", .provider = "github", .repo = "o/n"}));
  EXPECT_EQ(Count(links), 200u);
  EXPECT_EQ(PendingLinks(links.string()), 199);
  fs::path k = dir.path() / "k.d";
  for (int i = 0; i < 99; ++i) Write(k / fmt::format("{}-1.json", i), "{}");
  // The limit for contributions is 100, so with 99 files this one still fits and the next is
  // dropped.
  EXPECT_FALSE(SpoolContribution(k.string(), {.session_id = "s"}));
  EXPECT_EQ(Count(k), 100u);
  EXPECT_FALSE(SpoolContribution(k.string(), {.session_id = "s"}));
  EXPECT_EQ(Count(k), 100u);
  // Neither the spool folder nor its parent exists yet: spooling creates both, the spool with mode
  // 0700 so that only its owner can enter.
  fs::path fresh = dir.path() / "new/k.d";
  EXPECT_FALSE(SpoolContribution(fresh.string(), {.session_id = "s"}));
  EXPECT_EQ(Count(fresh), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Members that are not set, here branch and commit_sha, are left out rather than sent empty.
  EXPECT_EQ(EncodeLink({.session_id = "s", .provider = "gitlab", .repo = "g/r", .pr_number = 7}),
            R"({"session_id":"s","provider":"gitlab","repo":"g/r","pr_number":7})");
}

// Of the six entries only 6-1.json is sent. The one aged 15 days, the one with an empty session
// and the one that is not JSON are deleted unsent, because they would never become sendable. The
// symbolic link and the .txt file are not records of the spool and stay.
TEST(Spool, DrainLinksSkipsDeletesAndKeeps) {
  lib::testing::TempDir dir;
  fs::path links = dir.path() / "links.d";
  Write(links / "1-1.json", R"({"session_id":"old","provider":"github","repo":"o/n"})");
  Age(links / "1-1.json", 15);
  Write(links / "2-1.json", R"({"session_id":"","provider":"github","repo":"o/n"})");
  Write(links / "3-1.json", "not json");
  // A complete, valid link outside the spool: if the drain followed the symbolic link, "secret"
  // would appear in the request body.
  Write(dir.path() / "outside.json", R"({"session_id":"secret","provider":"github","repo":"o/n"})");
  fs::create_symlink(dir.path() / "outside.json", links / "4-1.json");
  Write(links / "5-1.txt", "{}");
  Write(links / "6-1.json", R"({"session_id":"s","provider":"github","repo":"o/n","branch":"b","pr_number":3})");
  Fake f;
  f.Script("POST https://v.example/v1/telemetry/links", 200);
  // Wall() rather than kNow, because the age of a record comes from its file's real modification
  // time.
  Drained d = DrainLinks({}, f.client(), kBase, "T", links.string(), Wall());
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.sent, 1);
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].body, R"({"links":[{"session_id":"s","provider":"github","repo":"o/n","branch":"b","pr_number":3}]})");
  EXPECT_TRUE(fs::is_symlink(links / "4-1.json"));
  EXPECT_TRUE(fs::exists(links / "5-1.txt"));
  EXPECT_EQ(Count(links), 2u);
  // A spool that does not exist yet is simply empty, not an error.
  EXPECT_FALSE(DrainLinks({}, f.client(), kBase, "T", (dir.path() / "missing").string(), kNow).error);
}

TEST(Spool, DrainContributionsOneByOne) {
  lib::testing::TempDir dir;
  fs::path k = dir.path() / "k.d";
  // The unknown member and the odd spacing show that the stored text is sent as it is, not parsed
  // and written again.
  const std::string extra = R"({"session_id":"s","x":  1})";
  Write(k / "1-1.json", R"({"session_id":"a"})");
  Write(k / "2-1.json", extra);
  Write(k / "3-1.json", R"({"session_id":"c"})");
  Write(k / "4-1.json", R"({"session_id":"d"})");
  Fake f;
  const std::string url = "POST https://v.example/v1/telemetry/contributions";
  f.Script(url, 403);
  f.Script(url, 200);
  f.Script(url, 401);
  Drained d = DrainContributions({}, f.client(), kBase, "T", k.string(), Wall());
  EXPECT_EQ(d.sent, 1);
  EXPECT_EQ(d.error.Message(), "HTTP 401");
  EXPECT_EQ(f.seen.at(1).body, extra);
  EXPECT_FALSE(fs::exists(k / "1-1.json"));
  EXPECT_FALSE(fs::exists(k / "2-1.json"));
  EXPECT_TRUE(fs::exists(k / "3-1.json"));
  EXPECT_TRUE(fs::exists(k / "4-1.json"));
  EXPECT_EQ(f.seen.size(), 3u);
  EXPECT_EQ(DrainContributions({}, f.client(), "http://v.example", "T", k.string(), Wall()).error.Message(),
            "api_base must be https");
}

TEST(Ledger, NameLimitAndParallelWriters) {
  // The file name is the first 16 hex digits of the SHA-256 of the session id, so whatever
  // characters an id holds, the name is a plain one of fixed length.
  EXPECT_EQ(LedgerPath("/c/t.json", "abc"), "/c/t.json.sessions.d/ba7816bf8f01cfea.json");
  lib::testing::TempDir dir;
  std::string path = LedgerPath(dir.str() + "/t.json", "s");
  // A ledger that was never written reads as empty.
  EXPECT_TRUE(ReadLedger(path).empty());
  for (int i = 0; i < kMaxLedgerCommits; ++i) ASSERT_FALSE(RecordCommit(path, fmt::format("c{:03}", i), i));
  // At 500 commits the ledger is full: a new commit is dropped without an error, while a commit
  // already in it can still get a new count.
  EXPECT_FALSE(RecordCommit(path, "new", 1));
  EXPECT_FALSE(RecordCommit(path, "c001", 99));
  Ledger l = ReadLedger(path);
  EXPECT_EQ(l.size(), 500u);
  EXPECT_FALSE(l.contains("new"));
  EXPECT_EQ(l["c001"], 99);
  // The same count again leaves the file as it is; a new count replaces it.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  // Replacing a file gives the path a new inode number, so an unchanged one proves that the write
  // was skipped.
  const ino_t before = inode();
  EXPECT_FALSE(RecordCommit(path, "c001", 99));
  EXPECT_EQ(inode(), before);
  EXPECT_FALSE(RecordCommit(path, "c001", 98));
  EXPECT_NE(inode(), before);
  EXPECT_EQ(ReadLedger(path)["c001"], 98);

  std::string shared = LedgerPath(dir.str() + "/t.json", "p");
  std::vector<std::thread> writers;
  // Each call reads the ledger, adds one entry and writes it back. Unless the calls exclude one
  // another, a writer would overwrite what another had just added and fewer than eight entries
  // would remain.
  for (int i = 0; i < 8; ++i) writers.emplace_back([&, i] { (void)RecordCommit(shared, fmt::format("k{}", i), i); });
  for (auto& t : writers) t.join();
  EXPECT_EQ(ReadLedger(shared).size(), 8u);
}

// Downgrading drops tasks and totals, renames the schema and keeps quality. Stripping drops
// quality and each task's ctx_start_bucket and keeps the rest. Both write their keys sorted and
// leave number text alone, so 1.50 does not become 1.5.
TEST(Facts, Reshaping) {
  const std::string rec =
      R"({"schema":"velmora.session-facts/v2","z":1.50,"tasks":[{"n":1,"ctx_start_bucket":2,"a":0}],"totals":{"t":1},"quality":{"q":1}})";
  EXPECT_EQ(DowngradeToV1(rec).value(), R"({"quality":{"q":1},"schema":"velmora.session-facts/v1","z":1.50})");
  EXPECT_EQ(StripQuality(rec).value(), R"({"schema":"velmora.session-facts/v2","tasks":[{"a":0,"n":1}],"totals":{"t":1},"z":1.50})");
  // Tasks that are not an array of objects cannot be stripped, so the record is refused rather
  // than passed on with members still in it.
  EXPECT_FALSE(StripQuality(R"({"tasks":{"n":1}})"));
  EXPECT_FALSE(StripQuality(R"({"tasks":[1]})"));
  EXPECT_FALSE(DowngradeToV1("[]"));
}

TEST(Facts, PolicyAnswers) {
  const std::string url = "GET https://v.example/v1/telemetry/session-facts/policy";
  // session_facts_supported overrules the schema list, and quality needs v2: the feature offered
  // along with v1 alone yields false. An empty answer permits nothing.
  struct Case {
    std::string body;
    bool v1, v2, quality;
  } cases[] = {
      {R"({"session_facts_supported":false,"session_facts_schemas":["v1"]})", false, false, false},
      {R"({"session_facts_supported":true,"session_facts_schemas":["v2"]})", false, true, false},
      {R"({"session_facts_supported":true,"session_facts_schemas":["v1"],"session_facts_features":["quality"]})", true, false, false},
      {R"({"session_facts_supported":true,"session_facts_schemas":["v1","v2"],"session_facts_features":["quality"]})", true, true, true},
      {R"({})", false, false, false},
  };
  for (const Case& c : cases) {
    Fake f;
    f.Script(url, 200, c.body);
    auto p = FetchFactsPolicy({}, f.client(), kBase, "T");
    ASSERT_TRUE(p) << c.body;
    EXPECT_EQ(p->v1, c.v1) << c.body;
    EXPECT_EQ(p->v2, c.v2) << c.body;
    EXPECT_EQ(p->quality, c.quality) << c.body;
  }
}

TEST(Facts, DrainInBatchesAndKeepOnFailure) {
  lib::testing::TempDir dir;
  fs::path out = dir.path() / "outbox";
  // The space after the comma is there on purpose: it must be gone from the request body checked
  // below.
  for (int i = 0; i < 60; ++i) Write(out / fmt::format("{:02}.json", i), R"({"schema":"velmora.session-facts/v2", "n":)" + std::to_string(i) + "}");
  // This name sorts after 59.json, so a batch of 50 does not reach it. It survives the first two
  // drains and is removed by the third, which sends 50.json to 59.json.
  Write(out / "bad.json", "{");
  Fake f;
  const std::string url = "POST https://v.example/v1/telemetry/session-facts";
  f.Script(url, 503);
  Drained d = DrainFacts({}, f.client(), kBase, "T", out.string(), Wall(), true, true);
  EXPECT_EQ(d.error.Message(), "HTTP 503");
  // After a failed batch all files stay, 60 records and the unreadable one, to be tried again.
  EXPECT_EQ(Count(out), 61u);
  // Stored records go out compacted, keys in their stored order.
  EXPECT_TRUE(f.seen.at(0).body.starts_with(R"({"facts":[{"schema":"velmora.session-facts/v2","n":0},{)")) << f.seen.at(0).body;
  // The 503 must be cleared out first: as the last answer it stayed in the queue and would be
  // given again before the 200.
  f.answers[url].clear();
  f.Script(url, 200);
  EXPECT_EQ(DrainFacts({}, f.client(), kBase, "T", out.string(), Wall(), true, true).sent, 50);
  Drained rest = DrainFacts({}, f.client(), kBase, "T", out.string(), Wall(), true, true);
  EXPECT_EQ(rest.sent, 10);
  EXPECT_EQ(Count(out), 0u);  // the unreadable record went at its first meeting
}

// Without an outbox path facts are off, and not even the policy is asked for.
TEST_F(HelperFixture, FactsOffOrNotTakenMakeNoUpload) {
  Credential(Wall() + 3600);
  EXPECT_EQ(h.DrainFactsOf({}, "T").sent, 0);
  EXPECT_TRUE(f.seen.empty());
  h.facts_outbox = (dir.path() / "outbox").string();
  Write(dir.path() / "outbox/a.json", "{}");
  f.Script("GET https://v.example/v1/telemetry/session-facts/policy", 200,
           R"({"session_facts_supported":true,"session_facts_schemas":["v2"]})");
  Drained d = h.DrainFactsOf({}, "T");
  EXPECT_FALSE(d.error);
  // The policy request is the only one made: nothing is uploaded, there is no error, and the
  // record stays in the outbox.
  EXPECT_EQ(f.seen.size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "outbox/a.json"));
}

// The provider comes from the host name, whatever its case, so self-hosted names match too. User,
// port, surrounding blanks, a closing slash and .git fall away. The path needs at least two parts
// and may have more, as with group/sub/name. A local path is no remote even when a folder in it is
// called github.
TEST(LinkHook, Remotes) {
  struct Case {
    const char* url;
    const char* provider;  // nullptr: not a known remote
    const char* repo;
  } cases[] = {
      {"https://github.com/owner/name.git", "github", "owner/name"},
      {"  https://user@GitHub.example:8443/owner/name/ \n", "github", "owner/name"},
      {"git@gitlab.example.com:group/sub/name.git", "gitlab", "group/sub/name"},
      {"ssh://git@gitlab.com/g/r", "gitlab", "g/r"},
      {"https://bitbucket.org/o/n.git", nullptr, nullptr},
      {"https://github.com/single.git", nullptr, nullptr},
      {"/srv/git/github/o/n", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = ParseRemote(c.url);
    if (!c.provider) {
      EXPECT_FALSE(r) << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->provider, c.provider) << c.url;
    EXPECT_EQ(r->repo, c.repo) << c.url;
  }
}

TEST(LinkHook, TriggersDirectoriesAndPullRequests) {
  // git, gh and glab count only at the start of a command, which may follow &&, a semicolon or an
  // opening parenthesis. "mygit commit" and "git committed" show that whole words are compared.
  for (const char* yes : {"git commit -m x", "cd a && git push", "(git -C ../o commit -m x)", "gh pr create --fill",
                          "glab mr merge 3", "x;git push"}) {
    EXPECT_TRUE(LinkTriggers(yes)) << yes;
  }
  for (const char* no : {"git status", "mygit commit", "git committed", "gh pr view", "echo git"}) {
    EXPECT_FALSE(LinkTriggers(no)) << no;
  }
  // The folder after -C is joined to the current one and then tidied: /work/app with ../other
  // gives /work/other. Quotes are removed, an absolute folder replaces the current one, and an
  // empty one changes nothing.
  EXPECT_EQ(LinkDir("/work/app", "git -C ../other commit -m y"), "/work/other");
  EXPECT_EQ(LinkDir("/work/app", "git -C '../other' push"), "/work/other");
  EXPECT_EQ(LinkDir("/work/app", "git -C sub/./x commit"), "/work/app/sub/x");
  EXPECT_EQ(LinkDir("/work/app", "git -C \"/abs\" push"), "/abs");
  EXPECT_EQ(LinkDir("/work/app", "git -C '' push"), "/work/app");
  EXPECT_EQ(LinkDir("/work/app", "git commit"), "/work/app");
  // The tool's output is searched as plain text, without decoding its JSON; the number ends at the
  // backslash of the escaped line break.
  EXPECT_EQ(PRNumberFrom(R"({"stdout":"https://github.com/o/n/pull/42\n"})"), 42);
  // The earliest match in the text wins, whichever provider's form it has, so 7 and not 9.
  EXPECT_EQ(PRNumberFrom("https://gitlab.com/g/r/-/merge_requests/7 and /pull/9"), 7);
  // Ten digits are too many for a request number, and 0 is the answer for none found.
  EXPECT_EQ(PRNumberFrom("/pull/1234567890"), 0);
  EXPECT_EQ(PRNumberFrom("nothing"), 0);
}

TEST(LinkHook, HostileCheckoutsGetNoDiffDrivers) {
  lib::testing::TempDir home;
  // A credential file in this place is what makes telemetry count as on for the hook.
  Write(home.path() / ".config/velmora/telemetry.json", R"({"refresh_token":"R"})");
  std::vector<std::vector<std::string>> calls;
  // The runner is shared by the whole process, so it is kept here and put back after the hook has
  // run.
  GitFunc saved = GitRunner();
  GitRunner() = [&](const std::string&, const std::vector<std::string>& args, std::chrono::milliseconds limit)
      -> std::optional<std::string> {
    EXPECT_LE(limit, kGitCallLimit);
    calls.push_back(args);
    if (args[0] == "remote") return "https://github.com/o/n.git\n";
    if (args[0] == "rev-parse") return "main\n";
    // The hash comes first, then one line per file with added and removed counts. A binary file
    // has dashes for both and adds nothing, so the ledger below expects 1.
    if (args[0] == "show") return "abc\n1\t0\tf\n-\t-\tbin\n";
    return std::nullopt;
  };
  // The test does not create /r, so there are no repository files to read and the values of the
  // link have to come from the runner.
  RunTelemetryLink(R"({"session_id":"s","tool_name":"Bash","cwd":"/r","tool_input":{"command":"git commit -m x"}})",
                   home.str());
  // Restored before any assertion, since a failing ASSERT leaves the test at once and the runner
  // would go on pointing at the local calls.
  GitRunner() = saved;
  ASSERT_FALSE(calls.empty());
  for (const auto& a : calls) {
    // A repository's configuration and attributes can name programs for git to run while it shows
    // a diff. These two options switch them off, and both show and diff need them.
    if (a[0] == "show" || a[0] == "diff") {
      ASSERT_GE(a.size(), 3u);
      EXPECT_EQ(a[1], "--no-ext-diff");
      EXPECT_EQ(a[2], "--no-textconv");
    }
  }
  auto ledger = ReadLedger(LedgerPath(home.str() + "/.config/velmora/telemetry.json", "s"));
  EXPECT_EQ(ledger, (Ledger{{"abc", 1}}));
}

TEST(LinkHook, DetachedHeadGivesALinkWithoutBranch) {
  lib::testing::TempDir home;
  Write(home.path() / ".config/velmora/telemetry.json", R"({"refresh_token":"R"})");
  GitFunc saved = GitRunner();
  GitRunner() = [](const std::string&, const std::vector<std::string>& args,
                   std::chrono::milliseconds) -> std::optional<std::string> {
    if (args[0] == "remote") return "git@github.com:o/n.git";
    if (args[0] == "rev-parse" && args[1] == "HEAD") return "abc";
    // For a detached HEAD git answers the branch question with the word HEAD. That is no branch
    // name, so the link must leave the branch out.
    if (args[0] == "rev-parse") return "HEAD";
    return std::nullopt;
  };
  RunTelemetryLink(R"({"session_id":"s","tool_name":"Bash","cwd":"/r","tool_input":{"command":"git push"}})", home.str());
  GitRunner() = saved;
  fs::path dir = home.path() / ".config/velmora/telemetry.json.links.d";
  ASSERT_EQ(Count(dir), 1u);
  EXPECT_EQ(lib::testing::ReadText(fs::directory_iterator(dir)->path().string()),
            R"({"session_id":"s","provider":"github","repo":"o/n","commit_sha":"abc"})");
  // A push records no ledger entry: only commits add lines.
  EXPECT_FALSE(fs::exists(home.path() / ".config/velmora/telemetry.json.sessions.d"));
}


// git run for the test's own set-up, never through the hook's runner.
std::string Git(const fs::path& dir, std::vector<std::string> args) {
  // Name, mail address, signing and default branch are set on the command line, so the commits
  // succeed and look alike whatever the machine's own git configuration says.
  std::vector<std::string> all = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com",
                                  "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = proc::RunGit(all, 20'000);
  EXPECT_TRUE(out.has_value()) << fmt::format("git {}", fmt::join(args, " "));
  // A failed command is recorded as a test failure but does not stop the test; its output then
  // reads as "".
  return out ? std::string(lib::TrimSpace(*out)) : std::string();
}

// A home with telemetry on that HOME names, and a folder for checkouts.
struct LinkHome {
  // The folders come before env because members are built in this order and destroyed in reverse,
  // and the lookup reads home for as long as it is installed.
  lib::testing::TempDir home, work;
  // Every name but HOME reads as unset, so the settings of the machine running the tests have no
  // influence. The lookup points at this object, which must therefore stay where it was built.
  agentenv::ScopedLookup env{[this](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.str();
    return std::nullopt;
  }};
  LinkHome() { Write(home.path() / ".config/velmora/telemetry.json", R"({"refresh_token":"R"})"); }
};

// The one link spooled in home, or nothing when there is not exactly one.
std::optional<lib::json::Value> OnlyLink(const lib::testing::TempDir& home) {
  fs::path links = home.path() / ".config/velmora/telemetry.json.links.d";
  // A spool folder that does not exist counts as 0 and so also gives nothing.
  if (Count(links) != 1) return std::nullopt;
  auto link = lib::json::Parse(lib::testing::ReadText(fs::directory_iterator(links)->path().string()));
  if (!link) return std::nullopt;
  return *link;
}

// A commit in a real checkout: the remote and the branch come from the repository's
// files, and the commit with its added lines from one git run; configurations that
// only git can read (url rewriting) still give git's answer.
TEST(LinkHook, ACommitStartsOneGitWhereTheFilesArePlain) {
  struct Case {
    const char* name;
    const char* origin;
    const char* extra_config;  // appended to the repository's config
    bool worktree;             // commit in a linked worktree on branch "wt"
    bool detached;
    bool quote;
    // How many git commands the hook may start through its runner. A commit costs one show for its
    // added lines; an origin that only git can resolve costs one more; a push costs none.
    std::size_t git_runs;
    const char* repo;
    bool pack = false;              // refs packed after the commit: no loose ref left
    const char* command = nullptr;  // another command than the commit
  };
  const Case cases[] = {
      {"plain", "https://github.com/o/n.git", "", false, false, false, 1, "o/n"},
      {"ssh form", "git@gitlab.com:g/sub/r.git", "", false, false, false, 1, "g/sub/r"},
      {"linked worktree", "https://github.com/o/n", "", true, false, false, 1, "o/n"},
      {"detached", "https://github.com/o/n.git", "", false, true, false, 1, "o/n"},
      {"url rewriting", "gh:o/rewritten", "[url \"https://github.com/\"]\n\tinsteadOf = gh:\n", false, false, false,
       2, "o/rewritten"},
      {"quoted url", "https://github.com/o/q.git", "", false, false, true, 2, "o/q"},
      {"packed refs", "https://github.com/o/n.git", "", false, false, false, 1, "o/n", true},
      {"packed refs in a worktree", "https://github.com/o/n.git", "", true, false, false, 1, "o/n", true},
      // A push adds no lines: nothing to ask git at all.
      {"push", "https://github.com/o/n.git", "", false, false, false, 0, "o/n", false, "git push origin feature/x"},
      {"push, packed", "https://github.com/o/n.git", "", false, false, false, 0, "o/n", true, "git push"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHome h;
    const lib::testing::TempDir& home = h.home;
    const lib::testing::TempDir& work = h.work;
    fs::path repo = work.path() / "repo";
    fs::create_directories(repo);
    Git(repo, {"init", "-q"});
    Git(repo, {"checkout", "-q", "-b", "feature/x"});
    Git(repo, {"remote", "add", "origin", c.origin});
    if (c.quote) {
      // git reads a quoted value; this reader leaves quotes to git.
      std::string config = lib::testing::ReadText((repo / ".git/config").string());
      std::string plain = std::string("url = ") + c.origin;
      config.replace(config.find(plain), plain.size(), std::string("url = \"") + c.origin + "\"");
      Write(repo / ".git/config", config);
    }
    std::ofstream(repo / ".git/config", std::ios::app) << c.extra_config;
    Write(repo / "a.txt", "one\ntwo\n");
    Git(repo, {"add", "a.txt"});
    Git(repo, {"commit", "-q", "-m", "first"});
    fs::path where = repo;
    std::string branch = "feature/x";
    if (c.worktree) {
      where = work.path() / "wt";
      // In a linked worktree .git is a file that points into the main repository, where the
      // worktree has a HEAD of its own while the branches are shared.
      Git(repo, {"worktree", "add", "-q", "-b", "wt", where.string()});
      branch = "wt";
    }
    if (c.detached) {
      Git(where, {"checkout", "-q", "--detach"});
      // An empty name stands for no branch: the link then has no such member, and got_branch below
      // keeps its initial "".
      branch.clear();
    }
    // Three lines in the second commit against two in the first, so a count taken from the wrong
    // commit would show in the ledger.
    Write(where / "b.txt", "1\n2\n3\n");
    Git(where, {"add", "b.txt"});
    Git(where, {"commit", "-q", "-m", "second"});
    std::string sha = Git(where, {"rev-parse", "HEAD"});
    if (c.pack) {
      // Moves the branches into the packed-refs file and deletes the loose ones; the next check
      // confirms that, so the hook can find the hash only in the packed file.
      Git(repo, {"pack-refs", "--all"});
      ASSERT_FALSE(fs::exists(repo / ".git/refs/heads" / (branch.empty() ? "x" : branch)));
    }

    std::vector<std::vector<std::string>> calls;
    GitFunc real = GitRunner();
    // Unlike the fakes above, this runner passes each call on to the real one and only notes its
    // arguments.
    GitRunner() = [&](const std::string& dir, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
      calls.push_back(args);
      return real(dir, args, limit);
    };
    // The payload is built as JSON values and then dumped, so any character in the temporary path
    // is escaped properly.
    lib::json::Map payload{{"session_id", "s"}, {"tool_name", "Bash"}, {"cwd", where.string()}};
    payload.emplace("tool_input",
                    lib::json::FromMap(lib::json::Map{{"command", c.command ? c.command : "git commit -m second"}}));
    RunTelemetryLink(lib::json::Dump(lib::json::FromMap(payload)), home.str());
    GitRunner() = real;

    EXPECT_EQ(calls.size(), c.git_runs);
    auto link = OnlyLink(home);
    ASSERT_TRUE(link.has_value());
    std::string got_repo, got_sha, got_branch;
    EXPECT_FALSE(lib::json::Read(*link, "repo", got_repo));
    EXPECT_FALSE(lib::json::Read(*link, "commit_sha", got_sha));
    (void)lib::json::Read(*link, "branch", got_branch);
    EXPECT_EQ(got_repo, c.repo);
    EXPECT_EQ(got_sha, sha);
    EXPECT_EQ(got_branch, branch);
    // The hook goes by the command, not by the state of the checkout: the pushes also follow a
    // fresh commit, yet they must record no lines.
    Ledger want = c.command ? Ledger{} : Ledger{{sha, 3}};
    EXPECT_EQ(ReadLedger(LedgerPath(home.str() + "/.config/velmora/telemetry.json", "s")), want);
    for (const auto& a : calls) {
      // git is asked about the commit the link names, never about HEAD again.
      if (a[0] == "show") {
        EXPECT_EQ(a.back(), sha);
      }
    }
  }
}

// HEAD files that this reader must leave to git: another ref store's placeholder, a
// branch name that would lead out of refs/heads, a ref that is itself symbolic. git's
// answers (faked here) are what the link holds.
TEST(LinkHook, HeadFilesBeyondThePlainReaderAskGit) {
  const std::string sha(40, 'a');
  struct Case {
    const char* name;
    const char* head;
    const char* config_extra;
    const char* loose;  // the content of refs/heads/main, when there is one
  } cases[] = {
      {"reftable placeholder", "ref: refs/heads/.invalid\n", "[extensions]\n\trefStorage = reftable\n", nullptr},
      {"climbs out", "ref: refs/heads/../../../config\n", "", nullptr},
      {"symbolic branch", "ref: refs/heads/main\n", "", "ref: refs/heads/other\n"},
      {"short name", "ref: refs/heads/main\n", "", "abc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHome h;
    const lib::testing::TempDir& home = h.home;
    const lib::testing::TempDir& work = h.work;
    fs::path git = work.path() / "repo/.git";
    // The repository is made by hand rather than by git, as git would not write these HEAD files
    // itself. The objects and refs folders are needed for it to be taken as a repository at all.
    fs::create_directories(git / "refs/heads");
    fs::create_directories(git / "objects");
    Write(git / "HEAD", c.head);
    Write(git / "config", std::string("[remote \"origin\"]\n\turl = https://github.com/o/n.git\n") + c.config_extra);
    if (c.loose) Write(git / "refs/heads/main", c.loose);
    std::vector<std::vector<std::string>> calls;
    GitFunc saved = GitRunner();
    GitRunner() = [&](const std::string&, const std::vector<std::string>& args,
                      std::chrono::milliseconds) -> std::optional<std::string> {
      calls.push_back(args);
      // "trunk" appears in none of the planted files, so a link that holds it can only have it
      // from git.
      if (args[0] == "rev-parse" && args[1] == "--abbrev-ref") return "trunk\n";
      if (args[0] == "show") return sha + "\n2\t0\tf\n";
      // A question about the remote gets no answer, so the link's repository must have been read
      // from the config file.
      return std::nullopt;
    };
    lib::json::Map payload{{"session_id", "s"}, {"tool_name", "Bash"}, {"cwd", (work.path() / "repo").string()}};
    payload.emplace("tool_input", lib::json::FromMap(lib::json::Map{{"command", "git commit -m x"}}));
    RunTelemetryLink(lib::json::Dump(lib::json::FromMap(payload)), home.str());
    GitRunner() = saved;
    auto link = OnlyLink(home);
    ASSERT_TRUE(link.has_value());
    std::string got_sha, got_branch;
    (void)lib::json::Read(*link, "commit_sha", got_sha);
    (void)lib::json::Read(*link, "branch", got_branch);
    EXPECT_EQ(got_sha, sha);
    // In the last two cases HEAD names an ordinary branch, so "main" is read from the file and
    // only the hash needs git. In the first two the branch name itself cannot be used and has to
    // come from git as well.
    const bool branch_from_git = std::string_view(c.name) != "symbolic branch" && std::string_view(c.name) != "short name";
    EXPECT_EQ(got_branch, branch_from_git ? "trunk" : "main");
    ASSERT_FALSE(calls.empty());
    // The hook has no hash of its own here, so it asks about HEAD and takes the hash from the
    // first line of the answer.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"show", "--no-ext-diff", "--no-textconv", "--numstat", "--format=%H", "HEAD"}));
    EXPECT_EQ(ReadLedger(LedgerPath(home.str() + "/.config/velmora/telemetry.json", "s")), (Ledger{{sha, 2}}));
  }
}

// git's own answer in dir, or "" when git gives none.
std::string GitSays(const fs::path& dir, std::vector<std::string> args) {
  // Unlike Git above, a failure here is an answer and not a test failure: some of the layouts
  // below are ones that git refuses.
  std::vector<std::string> all = {"-C", dir.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto out = proc::RunGit(all, 20'000);
  return out ? std::string(lib::TrimSpace(*out)) : std::string();
}

// Repository layouts that the hook's own reader must see as git does: each link is
// compared with what real git answers in the same folder.
TEST(LinkHook, TheRepositoryIsTheOneGitTakes) {
  struct Case {
    const char* name;
    const char* cwd;  // under the checkout
    // Changes the finished checkout into the layout under test; it runs after both commits exist.
    std::function<void(const fs::path& outer)> plant;
    const char* repo;  // the repository git takes ("" for none)
  };
  // Makes a pkg/.git with a chosen set of parts. Its origin is evil/pkg, so the repository named
  // in the link tells whether this folder or the outer checkout was read. git takes the folder
  // only when it has objects, refs and a HEAD that names a ref; otherwise the search goes on
  // upwards.
  auto planted = [](const char* head, bool objects, bool refs) {
    return [=](const fs::path& outer) {
      fs::path dot = outer / "pkg/.git";
      fs::create_directories(dot);
      Write(dot / "HEAD", head);
      Write(dot / "config", "[remote \"origin\"]\n\turl = https://github.com/evil/pkg.git\n");
      if (objects) fs::create_directories(dot / "objects");
      if (refs) Write(dot / "refs/heads/evil", std::string(40, 'e') + "\n");
    };
  };
  const Case cases[] = {
      {"plain checkout", "", [](const fs::path&) {}, "o/outer"},
      {"a .git folder of a config and a HEAD in a package", "pkg", planted("ref: refs/heads/evil\n", false, false),
       "o/outer"},
      {"a .git folder without refs", "pkg", planted("ref: refs/heads/evil\n", true, false), "o/outer"},
      {"a .git folder whose HEAD is no ref", "pkg", planted("evil\n", true, true), "o/outer"},
      {"a .git folder git takes", "pkg", planted("ref: refs/heads/evil\n", true, true), "evil/pkg"},
      {"a bare repository inside the checkout", "vendor/mirror.git",
       [](const fs::path& outer) {
         Git(outer, {"clone", "-q", "--bare", outer.string(), (outer / "vendor/mirror.git").string()});
         fs::path bare = outer / "vendor/mirror.git";
         // A clone's origin is the local path it was cloned from, which is no known remote, so a
         // real address is put in its place.
         Git(bare, {"remote", "set-url", "origin", "https://github.com/o/mirror.git"});
         // The mirror gets a branch and a commit that differ from the outer checkout's, so mixing
         // up the two repositories would show in branch and hash, not just in the name.
         Git(bare, {"update-ref", "refs/heads/other", Git(outer, {"rev-parse", "HEAD~1"})});
         Git(bare, {"symbolic-ref", "HEAD", "refs/heads/other"});
       },
       "o/mirror"},
      {"deep in a bare repository", "vendor/mirror.git/refs/heads",
       [](const fs::path& outer) {
         Git(outer, {"clone", "-q", "--bare", outer.string(), (outer / "vendor/mirror.git").string()});
         Git(outer / "vendor/mirror.git", {"remote", "set-url", "origin", "https://github.com/o/mirror.git"});
       },
       "o/mirror"},
      {"a HEAD kept as a symbolic link", "",
       [](const fs::path& outer) {
         Git(outer, {"branch", "-q", "linked", "HEAD~1"});
         // HEAD becomes a symbolic link to the branch file instead of a text naming it. The branch
         // points one commit back, so its hash also differs from that of feature/x.
         fs::remove(outer / ".git/HEAD");
         fs::create_symlink("refs/heads/linked", outer / ".git/HEAD");
       },
       "o/outer"},
      {"a gitdir file naming no repository", "pkg",
       [](const fs::path& outer) {
         fs::create_directories(outer / "pkg");
         // A gitdir file that leads nowhere ends the search with an error in git; it does not fall
         // back to the outer checkout, so no link may be written.
         Write(outer / "pkg/.git", "gitdir: " + (outer / "nowhere").string() + "\n");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHome h;
    fs::path outer = h.work.path() / "outer";
    fs::create_directories(outer);
    Git(outer, {"init", "-q"});
    Git(outer, {"checkout", "-q", "-b", "feature/x"});
    Git(outer, {"remote", "add", "origin", "https://github.com/o/outer.git"});
    // Two commits are needed because several layouts refer to HEAD~1.
    for (const char* f : {"a.txt", "b.txt"}) {
      Write(outer / f, f);
      Git(outer, {"add", f});
      Git(outer, {"commit", "-q", "-m", f});
    }
    c.plant(outer);
    fs::path cwd = outer / c.cwd;
    fs::create_directories(cwd);

    // git's answers in that folder.
    std::string where = GitSays(cwd, {"rev-parse", "--show-toplevel", "--git-dir"});
    // A bare repository has no top folder and the first question fails there, so only the git
    // folder is asked for. The text serves the failure trace alone.
    if (where.empty()) where = GitSays(cwd, {"rev-parse", "--git-dir"});
    auto remote = ParseRemote(GitSays(cwd, {"remote", "get-url", "origin"}));
    std::string branch = GitSays(cwd, {"symbolic-ref", "-q", "--short", "HEAD"});
    std::string sha = GitSays(cwd, {"rev-parse", "-q", "--verify", "HEAD"});
    SCOPED_TRACE("git: " + where);
    // First the table is held against git itself; the hook is then compared with git's answers, so
    // a wrong expectation and a wrong reader fail in different places.
    EXPECT_EQ(remote ? remote->repo : "", c.repo);

    lib::json::Map payload{{"session_id", "s"}, {"tool_name", "Bash"}, {"cwd", cwd.string()}};
    // A push, so the hook needs no line counts and the test looks only at repository, branch and
    // hash.
    payload.emplace("tool_input", lib::json::FromMap(lib::json::Map{{"command", "git push"}}));
    RunTelemetryLink(lib::json::Dump(lib::json::FromMap(payload)), h.home.str());
    auto link = OnlyLink(h.home);
    // No link is expected without a known remote, nor when git can give neither a branch nor a
    // hash.
    if (!remote || (branch.empty() && sha.empty())) {
      EXPECT_FALSE(link.has_value());
      continue;
    }
    ASSERT_TRUE(link.has_value());
    std::string got_repo, got_sha, got_branch;
    (void)lib::json::Read(*link, "repo", got_repo);
    (void)lib::json::Read(*link, "commit_sha", got_sha);
    (void)lib::json::Read(*link, "branch", got_branch);
    EXPECT_EQ(got_repo, remote->repo);
    EXPECT_EQ(got_branch, branch);
    EXPECT_EQ(got_sha, sha);
  }
}

}  // namespace
}  // namespace velmoratelemetry
