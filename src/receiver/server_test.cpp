/*
 * Tests the receiver through real HTTP requests on the loopback interface. The ServerTest fixture
 * runs Server::Start on its own thread, waits for Ready, builds its URLs from the port actually
 * bound, and at the end requests the stop, joins and checks the outcome. Exports go to an
 * in-memory writer and receipts use a fixed clock, so whole answers can be compared as text. Tests
 * that need a failing bind, an empty token or real files set up their servers themselves.
 */
#include "receiver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "lib/testutil.h"
#include "receiver/testutil.h"
#include "transport/listener.h"
#include "transport/testing/clients.h"

namespace receiver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace tt = transport::testing;

// Several tests derive variants by finding "exp-1", "\"range\"" or {"id":"s1"} in this text and
// replacing it. Those pieces must stay as they are: when find fails, replace throws
// std::out_of_range.
const char* const kDoc = R"({"schema":"tessarin.zxi.export.v1","export_id":"exp-1",
  "created_at_utc":"2026-03-01T10:00:00Z","range":{"from_utc":"2026-02-28","to_utc":"2026-03-01"},
  "device":{"platform":"ios","app_version":"2.4.0"},"summaries":[{"id":"s1"}],"insights":[]})";

// Keeps what it is given; can be made to fail or to take its time.
class RecordingWriter final : public Writer {
 public:
  lib::Error Close() override { return {}; }
  // HandleImport calls WriteEncoded when it has the compact text. This class overrides only Write,
  // so the ids the tests count depend on the base class passing that call on.
  lib::Error Write(const ZXIExport& e) override {
    // Sleeping before taking the lock keeps Ids and Fail usable, and lets several writes be under
    // way at once.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu);
    // An empty text means "do not fail". The check comes before the id is kept, so ids lists only
    // exports whose write succeeded.
    if (!fail.empty()) return lib::Err(fail);
    ids.push_back(e.export_id);
    return {};
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu);
    fail = std::move(text);
  }

  // Read on request threads without the lock, so it has to be set before the server starts.
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mu;
  std::string fail;
  std::vector<std::string> ids;
};

class Traffic final : public TrafficRecorder {
 public:
  void Record(const ImportAttempt& a) override {
    std::lock_guard lock(mu);
    // Runs on the server's request threads while the test thread may call Seen, hence the lock
    // here and the copy returned there.
    seen.push_back(a);
  }
  std::vector<ImportAttempt> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<ImportAttempt> seen;
};

// The moment of every receipt in these tests: 2026-03-01T10:00:00.75Z.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772359200750));

// A receiver on a free loopback port, stopped when the test ends.
class ServerTest : public ::testing::Test {
 protected:
  // Host and port of the given config are always replaced, and an empty token becomes "t0k", so a
  // test of the empty token cannot use this fixture. Port 0 lets the system pick a free port.
  void Start(Config c = {}, std::shared_ptr<TrafficRecorder> traffic = nullptr) {
    c.host = "127.0.0.1";
    c.port = 0;
    if (c.token.empty()) c.token = "t0k";
    server_ = NewServer(c, writer_, [] { return kNow; });
    // Has to happen before the thread starts: Server::Start calls Handler, which adds the
    // observation only when a recorder is already set.
    if (traffic) server_->SetTraffic(std::move(traffic));
    thread_ = std::thread([this] { result_ = server_->Start(stop_.get_token()); });
    // BoundPort is 0 until the server is up, so URL is usable only after this wait.
    ASSERT_TRUE(server_->Ready().Wait(5s));
  }
  void TearDown() override {
    if (thread_.joinable()) {
      stop_.request_stop();
      // The join comes before result_ is read, because the server thread writes it when Start
      // returns.
      thread_.join();
      EXPECT_FALSE(result_) << result_.Message();
    }
  }
  std::string URL(const std::string& path = std::string(kImportPath)) const {
    return "http://127.0.0.1:" + std::to_string(server_->BoundPort()) + path;
  }
  // An empty path stands for the import path, whose URL is known only at run time because of the
  // port.
  tt::HttpResult Post(std::vector<std::string> headers, std::string body = kDoc, std::string path = "") {
    tt::HttpCall call;
    call.method = "POST";
    call.url = path.empty() ? URL() : URL(path);
    call.headers = std::move(headers);
    call.body = std::move(body);
    return tt::Http(call);
  }
  // The headers of a request that passes every header check.
  static std::vector<std::string> Good(std::vector<std::string> extra = {}) {
    std::vector<std::string> h = {"Authorization: Bearer t0k", "Content-Type: application/json",
                                  "X-Tessarin-Export-Id: exp-1"};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

  RecordingWriter writer_;
  std::unique_ptr<Server> server_;
  std::stop_source stop_;
  std::thread thread_;
  lib::Error result_;
};

// Each refused case has just one decisive fault or, to prove the order, further faults that a
// later check would report. "content type" also carries a wrong schema header, and "schema header"
// also lacks the export id, yet the earlier check is the one that answers.
TEST_F(ServerTest, ChecksInOrder) {
  Start();
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string error;  // the "error" text, or empty for an accepted export
    // 0 for a wrong method as well: HandleImport answers 405 before anything is counted, while
    // later refusals add one.
    int counted;         // added to the error counter
    bool prefix = false;  // the error text only begins with `error`
  };
  const std::string auth = "Authorization: Bearer t0k";
  const std::string json = "Content-Type: application/json";
  const std::string id = "X-Tessarin-Export-Id: exp-1";
  // All cases share one server, and the accepted ones share the key exp-1 and the same document.
  // "capital scheme" is therefore stored, while "charset passes" and "schema header right" are
  // duplicates, which also answer 200. In "two spaces" the header is split at the first space, so
  // the token compared is " t0k" with its leading blank.
  const Case cases[] = {
      {"GET", "GET", Good(), "", 405, "method not allowed", 0},
      {"lower-case post", "post", Good(), kDoc, 405, "method not allowed", 0},
      {"no authorization", "POST", {json, id}, kDoc, 401, "invalid or missing authorization token", 1},
      {"basic scheme", "POST", {"Authorization: Basic t0k", json, id}, kDoc, 401,
       "invalid or missing authorization token", 1},
      {"two spaces", "POST", {"Authorization: Bearer  t0k", json, id}, kDoc, 401,
       "invalid or missing authorization token", 1},
      {"no space", "POST", {"Authorization: Bearert0k", json, id}, kDoc, 401,
       "invalid or missing authorization token", 1},
      {"wrong token", "POST", {"Authorization: Bearer t0K", json, id}, kDoc, 401,
       "invalid or missing authorization token", 1},
      {"token prefix", "POST", {"Authorization: Bearer t0", json, id}, kDoc, 401,
       "invalid or missing authorization token", 1},
      {"auth before content type", "POST", {"Content-Type: text/plain"}, kDoc, 401,
       "invalid or missing authorization token", 1},
      {"capital scheme", "POST", {"Authorization: BEARER t0k", json, id}, kDoc, 200, "", 0},
      {"content type", "POST", {auth, "Content-Type: text/plain", "X-Tessarin-Schema: v9"}, kDoc, 400,
       "Content-Type must be application/json", 1},
      {"charset passes", "POST", {auth, "Content-Type: application/json; charset=utf-8", id}, kDoc, 200, "", 0},
      {"schema header", "POST", {auth, json, "X-Tessarin-Schema: tessarin.zxi.export.v2"}, kDoc, 400,
       "unsupported schema version: tessarin.zxi.export.v2", 1},
      {"schema header right", "POST", {auth, json, "X-Tessarin-Schema: tessarin.zxi.export.v1", id}, kDoc, 200, "",
       0},
      {"export id header", "POST", {auth, json}, kDoc, 400, "X-Tessarin-Export-Id header is required", 1},
      {"empty body", "POST", Good(), "", 400, "invalid JSON: ", 1, true},
      {"not JSON", "POST", Good(), "{\"schema\":", 400, "invalid JSON: ", 1, true},
      {"wrong type", "POST", Good(), R"({"summaries":"x"})", 400, "invalid JSON: json: cannot unmarshal", 1, true},
      {"validation", "POST", Good(), R"({"schema":"tessarin.zxi.export.v1"})", 400,
       "schema validation failed: export_id: is required", 1},
      {"gzip not accepted", "POST", Good({"Content-Encoding: gzip"}), testutil::Gzip(kDoc), 400, "invalid JSON: ", 1, true},
  };
  std::int64_t errors = 0;
  for (const Case& c : cases) {
    tt::HttpCall call;
    call.method = c.method;
    call.url = URL();
    call.headers = c.headers;
    call.body = c.body;
    tt::HttpResult r = tt::Http(call);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body << r.error;
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
    auto v = lib::json::Parse(r.body);
    ASSERT_TRUE(v) << c.name << ": " << r.body;
    ASSERT_EQ(r.body.back(), '\n') << c.name;
    if (c.error.empty()) {
      EXPECT_EQ((*v)["status"], "ok") << c.name;
    } else {
      // An error answer is an object with "error" as its single member, so an added field would
      // fail here.
      ASSERT_EQ(v->size(), 1u) << c.name << ": " << r.body;
      if (c.prefix) {
        EXPECT_THAT((*v)["error"].get<std::string>(), StartsWith(c.error)) << c.name;
      } else {
        EXPECT_EQ((*v)["error"], c.error) << c.name;
      }
    }
    errors += c.counted;
    // Compared after each case so that a miscount names its case. The server counts an error
    // before it writes the answer, so the counter is up to date once the reply is here.
    EXPECT_EQ(server_->GetStats().total_errors, errors) << c.name;
  }
}

TEST_F(ServerTest, ReceiptAndDuplicates) {
  Start();
  tt::HttpResult first = Post(Good({"Idempotency-Key: key-1"}));
  ASSERT_EQ(first.status, 200) << first.body << first.error;
  // The clock stands at 10:00:00.75 and the receipt shows whole seconds. A first delivery has no
  // "duplicate" member at all, rather than one set to false.
  EXPECT_EQ(first.body,
            R"({"receipt":{"export_id":"exp-1","received_at":"2026-03-01T10:00:00Z","range":"2026-02-28 to 2026-03-01",)"
            R"("summary_count":1,"insight_count":0,"platform":"ios"},"status":"ok"})"
            "\n");
  tt::HttpResult again = Post(Good({"Idempotency-Key: key-1"}));
  ASSERT_EQ(again.status, 200);
  EXPECT_THAT(again.body, HasSubstr(R"("platform":"ios","duplicate":true},"status":"ok"})"));
  // Without an Idempotency-Key the export-id header is the key; "key-1" did not mark it.
  tt::HttpResult by_id = Post(Good());
  EXPECT_THAT(by_id.body, ::testing::Not(HasSubstr("duplicate")));
  tt::HttpResult by_id_again = Post(Good());
  EXPECT_THAT(by_id_again.body, HasSubstr(R"("duplicate":true)"));

  EXPECT_EQ(writer_.Ids().size(), 2u) << "a duplicate is not written again";
  Stats s = server_->GetStats();
  // Duplicates count as received too: four accepted requests, two of them duplicates, and two
  // writes.
  EXPECT_EQ(s.total_received, 4);
  EXPECT_EQ(s.total_duplicates, 2);
  EXPECT_EQ(s.total_errors, 0);
}

// A key or export-id header used again for another export must not get that export a
// "duplicate" receipt while nothing is stored.
TEST_F(ServerTest, KeyReusedForAnotherExportIsRefused) {
  Start();
  std::string other = kDoc;
  other.replace(other.find("exp-1"), 5, "dupB");
  std::string respaced = kDoc;
  // Adds white space between members only. The raw bytes differ, but the fingerprint is taken from
  // the export's compact text, so it stays the same.
  respaced.replace(respaced.find("\"range\""), 7, "\n  \"range\"");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string want;  // part of the answer
  };
  // The order matters, since each case meets the keys marked by the earlier ones. Without an
  // Idempotency-Key the key is "exp-1" from the header, so the fifth case is new although the same
  // export is already stored under k1.
  const Case cases[] = {
      {"first delivery", Good({"Idempotency-Key: k1"}), kDoc, 200, R"("platform":"ios"},"status":"ok"})"},
      {"same export again", Good({"Idempotency-Key: k1"}), kDoc, 200, R"("duplicate":true)"},
      {"same export, other spacing", Good({"Idempotency-Key: k1"}), respaced, 200, R"("duplicate":true)"},
      {"key reused for dupB", Good({"Idempotency-Key: k1"}), other, 422,
       R"({"error":"idempotency key already used for a different export"})"},
      {"export-id header as the key", Good(), kDoc, 200, R"("export_id":"exp-1")"},
      {"same header, changed body", Good(), other, 422, "used for a different export"},
      {"dupB under its own key", Good({"Idempotency-Key: k2"}), other, 200, R"("export_id":"dupB")"},
  };
  for (const Case& c : cases) {
    tt::HttpResult r = Post(c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.want)) << c.name;
  }
  // Duplicates are recognised by key and not by content: exp-1 is written under k1 and again under
  // its header key, then dupB under k2. Neither refused request reaches the writer.
  EXPECT_EQ(writer_.Ids(), (std::vector<std::string>{"exp-1", "exp-1", "dupB"}));
  Stats s = server_->GetStats();
  // Five of the seven cases answer 200, two of those are duplicates, and the two conflicts count
  // as errors.
  EXPECT_EQ(s.total_received, 5);
  EXPECT_EQ(s.total_duplicates, 2);
  EXPECT_EQ(s.total_errors, 2);
}

// Bodies and requests built to stall or confuse the receiver: each is answered
// promptly, and a normal export goes through afterwards.
TEST_F(ServerTest, HostileRequestsAreAnsweredAndServingGoesOn) {
  Start();
  std::string many_keys = "{";
  // Gives {"k0":1,"k1":1,...}, about 3.5 MB. It has to stay below kMaxBodyBytes, or the cut body
  // would fail as invalid JSON before its keys were judged by the validation.
  for (int i = 0; i < 300000; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many_keys += "}";
  std::string big_data = kDoc;
  std::string data = "{";
  for (int i = 0; i < 200000; ++i) data += (i ? ",\"d" : "\"d") + std::to_string(i) + "\":" + std::to_string(i);
  data += "}";
  // 11 is the length of {"id":"s1"}; the replacement reopens that object, adds the data member and
  // closes it with the final "}".
  big_data.replace(big_data.find(R"({"id":"s1"})"), 11, R"({"id":"s1","data":)" + data + "}");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"300,000 unknown keys", many_keys, 400, R"({"error":"schema validation failed: schema: )"},
      {"nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']'), 400, R"({"error":"invalid JSON: )"},
      {"a summary with 200,000 data keys", big_data, 200, R"("summary_count":1)"},
  };
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    // The client waits longer than the bound checked below, so that a slow answer fails
    // that check rather than the client's own time limit.
    tt::HttpCall call;
    call.method = "POST";
    call.url = URL();
    // The case name serves as the key, so no case can meet a mark left by another.
    call.headers = Good({"Idempotency-Key: " + std::string(c.name)});
    call.body = c.body;
    call.timeout = 120s;
    tt::HttpResult r = tt::Http(call);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error << r.body.substr(0, 200);
    EXPECT_THAT(r.body.substr(0, 200), HasSubstr(c.want)) << c.name;
    // Work that grows with the square of these sizes takes many minutes here; linear work
    // seconds, more on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << c.name;
  }
  tt::RawConn conn = tt::RawConn::Connect(server_->BoundPort());
  // Both requests leave in one send over a raw connection. The first names a transfer coding that
  // is answered with 501, so the bytes after it must not be taken for a request of their own.
  ASSERT_TRUE(conn.SendAll("POST /v1/zxi/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
                           "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = conn.ReadFor(5s);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(got.rfind("HTTP/1.1 501 ", 0), 0u) << got;
  EXPECT_EQ(got.find("\"status\":\"ok\""), std::string::npos) << "the smuggled request is not served: " << got;

  tt::HttpResult normal = Post(Good({"Idempotency-Key: after"}));
  EXPECT_EQ(normal.status, 200) << normal.body;
}

TEST_F(ServerTest, RefusedExportDoesNotMarkItsKey) {
  Start();
  // This document has the right schema but fails validation, which runs before Acquire. Were the
  // key reserved earlier and not released, the second Post would wait for it.
  tt::HttpResult bad = Post(Good({"Idempotency-Key: k"}), R"({"schema":"tessarin.zxi.export.v1","export_id":"x"})");
  ASSERT_EQ(bad.status, 400);
  tt::HttpResult fixed = Post(Good({"Idempotency-Key: k"}));
  ASSERT_EQ(fixed.status, 200);
  EXPECT_THAT(fixed.body, ::testing::Not(HasSubstr("duplicate")));
}

TEST_F(ServerTest, FailedWriteIsRetriedAsNew) {
  Start();
  writer_.Fail("disk full");
  tt::HttpResult failed = Post(Good({"Idempotency-Key: k"}));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"failed to write export: disk full\"}\n");
  // The empty text switches the failure off. The failed write released the key, so the retry
  // reserves it anew and is stored.
  writer_.Fail("");
  tt::HttpResult retry = Post(Good({"Idempotency-Key: k"}));
  ASSERT_EQ(retry.status, 200);
  EXPECT_THAT(retry.body, ::testing::Not(HasSubstr("duplicate")));
  EXPECT_EQ(writer_.Ids().size(), 1u);
  Stats s = server_->GetStats();
  EXPECT_EQ(s.total_errors, 1);
  // The failed delivery counts as an error and not as received; only the retry adds to
  // total_received.
  EXPECT_EQ(s.total_received, 1);
  EXPECT_EQ(s.total_duplicates, 0);
}

TEST_F(ServerTest, SimultaneousDeliveriesOfOneKey) {
  // Keeps the first delivery inside Write long enough for the others to arrive and wait in
  // Acquire.
  writer_.delay = 50ms;
  Start();
  constexpr int kSenders = 4;
  std::barrier go(kSenders);
  std::atomic<int> ok{0}, dup{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      // Releases all senders together; without it the first could be finished before the last
      // thread starts, and nothing would overlap.
      go.arrive_and_wait();
      tt::HttpResult r = Post(Good({"Idempotency-Key: same"}));
      if (r.status == 200) ++ok;
      if (r.body.find("\"duplicate\":true") != std::string::npos) ++dup;
    });
  }
  for (auto& t : senders) t.join();
  // The waiting deliveries are answered too: once the first commits, each gets 200 with a
  // duplicate receipt.
  EXPECT_EQ(ok.load(), kSenders);
  EXPECT_EQ(dup.load(), kSenders - 1);
  EXPECT_EQ(writer_.Ids().size(), 1u);
  EXPECT_EQ(server_->GetStats().total_duplicates, kSenders - 1);
}

TEST_F(ServerTest, GzipBodies) {
  Config c;
  c.accept_gzip = true;
  Start(c);
  tt::HttpResult ok = Post(Good({"Content-Encoding: gzip"}), testutil::Gzip(kDoc));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The encoding name is compared exactly, so "GZIP" is not inflated and the compressed bytes
  // reach the JSON reader as they are.
  tt::HttpResult capitals = Post(Good({"Content-Encoding: GZIP"}), testutil::Gzip(kDoc));
  EXPECT_EQ(capitals.status, 400);
  EXPECT_THAT(capitals.body, HasSubstr("invalid JSON: "));
  tt::HttpResult plain = Post(Good({"Content-Encoding: gzip"}), kDoc);
  // Two prefixes add up here: "failed to read request body: " from HandleImport and "failed to
  // decompress gzip: " from Gunzip.
  EXPECT_EQ(plain.body, "{\"error\":\"failed to read request body: failed to decompress gzip: invalid header\"}\n");
  // A document behind 16 MiB of blanks: only the first 10 MiB are inflated, so the
  // document is never reached and the answer comes without 16 MiB in memory.
  std::string bomb = testutil::Gzip(std::string(16 << 20, ' ') + kDoc);
  tt::HttpCall call;
  call.method = "POST";
  call.url = URL();
  call.headers = Good({"Content-Encoding: gzip"});
  call.body = std::move(bomb);
  // Inflating ten megabytes in the sanitizer build can outlast the client's usual five
  // seconds on a loaded machine.
  call.timeout = std::chrono::seconds(60);
  tt::HttpResult big = tt::Http(call);
  // Gunzip reports no error at its limit, so the refusal comes from parsing 10 MiB that hold
  // nothing but blanks.
  EXPECT_EQ(big.status, 400);
  EXPECT_THAT(big.body, HasSubstr("invalid JSON: "));
  // The three refusals are the capital encoding name, the body that is not gzip, and the oversized
  // one.
  EXPECT_EQ(server_->GetStats().total_errors, 3);
}

TEST_F(ServerTest, BodyBeyondTheLimitIsNotRead) {
  Start();
  // Exactly 10,485,760 blanks put the document's first byte just past the limit, so what is read
  // holds no JSON value.
  std::string body = std::string(kMaxBodyBytes, ' ') + kDoc;
  // Ten megabytes through the sanitizer build take seconds; under a loaded machine more
  // than the client's usual five.
  tt::HttpCall call;
  call.method = "POST";
  call.url = URL();
  call.headers = Good();
  call.body = std::move(body);
  call.timeout = std::chrono::seconds(60);
  tt::HttpResult r = tt::Http(call);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("invalid JSON: "));
}

TEST_F(ServerTest, RootAndHealth) {
  Start();
  // The "/" route answers paths that have no route of their own, so an unknown path gives 200 with
  // the service description and not 404.
  tt::HttpResult root = tt::Get(URL("/anything/else"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "{\"endpoint\":\"/v1/zxi/import\",\"service\":\"tessarin-receiver\",\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(root.headers["content-type"], "application/json");
  // A POST without a token succeeds here: neither this route nor the root checks the method or the
  // authorization.
  tt::HttpResult health = Post({}, "", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(tt::Get(URL("/v1/zxi/import/")).body, root.body) << "the import path matches exactly";
  EXPECT_EQ(server_->GetStats().total_errors, 0);
}

TEST_F(ServerTest, TrafficSeesImportAttemptsOnly) {
  auto traffic = std::make_shared<Traffic>();
  Config c;
  c.out_dir = "/tmp/exports";
  Start(c, traffic);
  (void)tt::Get(URL("/health"));
  (void)Post(Good({"Idempotency-Key: idem"}));
  (void)Post({"Authorization: Bearer no", "Idempotency-Key: only-idem"});
  std::vector<ImportAttempt> seen = traffic->Seen();
  // Three requests were sent, but Observe drops every path other than the import path, so /health
  // leaves no record.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[0].export_id, "exp-1") << "the export-id header comes first here";
  // The in-memory writer names no file, so the attempt falls back to the configured folder.
  EXPECT_EQ(seen[0].path, "/tmp/exports");
  EXPECT_EQ(seen[0].bytes, static_cast<std::int64_t>(std::string(kDoc).size()));
  EXPECT_EQ(seen[0].note, "");
  EXPECT_EQ(seen[0].at, kNow);
  EXPECT_EQ(seen[1].status, 401);
  // This request has no export-id header and is refused before that header is checked; the record
  // then takes the Idempotency-Key.
  EXPECT_EQ(seen[1].export_id, "only-idem");
  EXPECT_EQ(seen[1].path, "");
  // Taken from the answer itself: the handler wrapper keeps the start of an error body, and
  // ErrorReason reads its "error" member.
  EXPECT_EQ(seen[1].note, "invalid or missing authorization token");
}

TEST(ServerLifecycleTest, BindFailureAndAddress) {
  // Stays open for the whole test, so the port is still occupied when the server tries to bind it.
  auto taken = transport::Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  RecordingWriter w;
  Config c;
  c.host = "127.0.0.1";
  c.port = taken->Port();
  c.token = "t";
  auto s = NewServer(c, w);
  EXPECT_EQ(s->GetAddress(), "http://127.0.0.1:" + std::to_string(c.port));
  // A lib::Error is true when it holds an error, so this expects success: with no HTTP server
  // created, there is nothing to stop.
  EXPECT_FALSE(s->Shutdown()) << "never started";
  std::stop_source stop;
  // Called on the test's own thread, because a failed bind returns at once; a successful one would
  // block here until a stop request.
  lib::Error err = s->Start(stop.get_token());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("receiver failed to listen on 127.0.0.1:" + std::to_string(c.port) + ": "));
  // The added prefix keeps the cause recognisable, so callers can still tell an occupied port from
  // other failures.
  EXPECT_TRUE(transport::IsAddrInUse(err));
  EXPECT_FALSE(s->Ready().IsSet());
}

TEST(ServerLifecycleTest, EmptyTokenAcceptsNobody) {
  RecordingWriter w;
  Config c;
  c.host = "127.0.0.1";
  auto s = NewServer(c, w);
  std::stop_source stop;
  std::thread t([&] { (void)s->Start(stop.get_token()); });
  ASSERT_TRUE(s->Ready().Wait(5s));
  tt::HttpCall call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(s->BoundPort()) + std::string(kImportPath);
  // Offers an empty credential against the empty configured token. If the trailing blank survives
  // header parsing, ConstantTimeEqual turns down an empty expected token; if it does not,
  // ValidAuth finds no space. Both end in 401.
  call.headers = {"Authorization: Bearer ", "Content-Type: application/json", "X-Tessarin-Export-Id: x"};
  call.body = kDoc;
  EXPECT_EQ(tt::Http(call).status, 401);
  stop.request_stop();
  t.join();
}


// With a folder, each accepted attempt names the file its export is in: the live view
// shows where to find it, not only the folder.
TEST(ServerFileTraffic, AcceptedAttemptsNameTheStoredFile) {
  lib::testing::TempDir dir;
  // Declared before the server, which keeps only a pointer to the writer, so the writer is
  // destroyed after it.
  auto fw = NewFileWriter(dir.str(), "json");
  ASSERT_TRUE(fw) << fw.error().Message();
  Config c;
  c.host = "127.0.0.1";
  c.token = "t0k";
  c.out_dir = dir.str();
  auto s = NewServer(c, **fw);
  auto traffic = std::make_shared<Traffic>();
  s->SetTraffic(traffic);
  std::stop_source stop;
  std::thread t([&] { (void)s->Start(stop.get_token()); });
  ASSERT_TRUE(s->Ready().Wait(5s));
  // Puts the id into both the document and the header. No Idempotency-Key is sent, so the id is
  // also the key, and a second post of exp-1 is a duplicate.
  auto post = [&](const std::string& id, const std::string& token) {
    std::string body = kDoc;
    body.replace(body.find("exp-1"), 5, id);
    tt::HttpCall call;
    call.method = "POST";
    call.url = "http://127.0.0.1:" + std::to_string(s->BoundPort()) + std::string(kImportPath);
    call.headers = {"Authorization: Bearer " + token, "Content-Type: application/json", "X-Tessarin-Export-Id: " + id};
    call.body = body;
    return tt::Http(call).status;
  };
  EXPECT_EQ(post("exp-1", "t0k"), 200);
  EXPECT_EQ(post("exp-1", "t0k"), 200) << "a repeated delivery";
  EXPECT_EQ(post("exp/2", "t0k"), 200);
  EXPECT_EQ(post("exp-3", "wrong"), 401);
  stop.request_stop();
  // The records are read only after serving has ended, so that of the last request is not missed.
  t.join();

  const std::string first = (dir.path() / "tessarin_export_exp-1.json").string();
  // The slash of "exp/2" becomes an underscore in the file name, so the id cannot lead into a
  // subfolder.
  const std::string second = (dir.path() / "tessarin_export_exp_2.json").string();
  std::vector<ImportAttempt> seen = traffic->Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, first);
  // The server asks the writer for the destination by export id, for duplicates as well, so both
  // deliveries give the same path.
  EXPECT_EQ(seen[1].path, first) << "the duplicate is in the file of its first delivery";
  EXPECT_EQ(seen[2].path, second) << "the file is named as the writer names it";
  EXPECT_EQ(seen[3].path, "") << "a refused attempt was stored nowhere";
  EXPECT_TRUE(std::filesystem::is_regular_file(first));
  EXPECT_TRUE(std::filesystem::is_regular_file(second));
}

}  // namespace
}  // namespace receiver
