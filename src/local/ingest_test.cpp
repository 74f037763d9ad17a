/*
 * Drives the three ingest handlers directly, without a server, against a real store in a temporary
 * directory. The fixture freezes the clock, captures log lines and records relayed bytes, so a
 * test can compare the answer, the files, the counts, the log and the relay of one request.
 * Requests are signed by a validator holding the handler's own secret. The cases cover accepted
 * shapes, refusals and failures of the store or the relay.
 */
#include "local/ingest.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "lib/testutil.h"

namespace fs = std::filesystem;

namespace {

using lib::testing::ReadText;

using Clock = std::chrono::system_clock;
using lib::json::Value;

// In seconds; the fixture's clock adds 901 ms, which gives the 1712344878901 seen in the stored
// file names.
constexpr std::int64_t kIngestNow = 1712344878;
const std::string kUnsigned = R"({"error":{"code":"invalid_signature","message":"HMAC signature mismatch"}})"
                              "\n";

// Records the bytes even when told to fail, so a failing relay still shows what it was handed.
class Relay : public local::Broadcaster {
 public:
  lib::Error Broadcast(std::string_view bytes) override {
    sent.emplace_back(bytes);
    return fail ? lib::Err("no clients") : lib::Error();
  }
  std::vector<std::string> sent;
  bool fail = false;
};

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/ingest-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = local::NewStore(dir_ + "/ingested");
    auto v = local::NewHMACValidator("s3cret");
    ASSERT_TRUE(v);
    validator_ = std::make_unique<local::HMACValidator>(*v);
    // The handler keeps the address of relay_, so a test can set fail or read sent after this
    // point.
    handler_ = local::NewIngestHandler(store_, *v, &relay_);
    // The sink captures this, so TearDown must put the old one back before the fixture is
    // destroyed.
    old_sink_ = lib::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    lib::SetLogSink(std::move(old_sink_));
    fs::remove_all(dir_);
  }

  // Builds a request that passes the signature check: its timestamp lies 10 seconds before the
  // frozen clock. The path is the same for every endpoint, which does no harm because the handlers
  // do not look at it.
  local::Request Signed(std::string body, std::string method = "POST") const {
    local::Request r;
    r.method = std::move(method);
    r.path = "/ingest/v1/zxi";
    std::string ts = std::to_string(kIngestNow - 10);
    // Header names in any letter case.
    r.headers.Set("x-tessarin-timestamp", ts);
    // Signs before the body is moved into the request; after the move there would be no text left
    // to sign.
    r.headers.Set("X-TESSARIN-SIGNATURE", validator_->Sign(ts, body));
    r.body = std::move(body);
    return r;
  }
  static local::Request Unsigned(std::string body) {
    local::Request r;
    r.method = "POST";
    r.path = "/ingest/v1/zxi";
    r.body = std::move(body);
    return r;
  }

  // Directory order is unspecified, so the names are sorted. A missing directory counts as no
  // files, which lets a test of refusals ask without anything having been stored.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ + "/ingested")) return names;
    for (const auto& e : fs::directory_iterator(dir_ + "/ingested")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Looks for the whole line, leading blanks included, not for a part of it.
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  std::string dir_;
  std::shared_ptr<local::Store> store_;
  std::unique_ptr<local::HMACValidator> validator_;
  Relay relay_;
  std::unique_ptr<local::IngestHandler> handler_;
  // 1712344878 * 1000 + 901 milliseconds. The time never advances, so several batches in one test
  // share the same millisecond.
  local::ScopedClock clock_{[] { return Clock::time_point(std::chrono::milliseconds(kIngestNow * 1000 + 901)); }};
  std::mutex mu_;
  std::vector<std::string> logs_;
  lib::LogSink old_sink_;
};

// Checks the length alone: 32 hex digits and 4 hyphens make the 36 characters of a UUID's text
// form.
bool LooksLikeUUID(const Value& v) { return v.is_string() && v.get<std::string>().size() == 36; }

TEST_F(IngestTest, ZXIBatchIsStoredRelayedAndAnswered) {
  const std::string body = R"({"user_id":"u-7","snapshots":[{"hr":61},{"hr":62},{"hr":63}]})";
  local::Response w;
  handler_->HandleIngestZXI(w, Signed(body));
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  auto answer = lib::json::Parse(w.body);
  ASSERT_TRUE(answer);
  // Collects the keys in the order the parsed answer yields them, so the comparison covers their
  // order as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : answer->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_id", "message", "snapshot_ids", "success"}));
  EXPECT_EQ((*answer)["message"], "Accepted 3 snapshot(s)");
  EXPECT_EQ((*answer)["success"], true);
  std::set<std::string> ids;
  ASSERT_EQ((*answer)["snapshot_ids"].size(), 3u);
  for (const Value& id : (*answer)["snapshot_ids"]) {
    EXPECT_TRUE(LooksLikeUUID(id));
    ids.insert(id.get<std::string>());
  }
  EXPECT_TRUE(LooksLikeUUID((*answer)["batch_id"]));
  ids.insert((*answer)["batch_id"].get<std::string>());
  // Three snapshot ids and one batch id; a repeated id would collapse in the set and give fewer
  // than 4.
  EXPECT_EQ(ids.size(), 4u);

  EXPECT_EQ(relay_.sent, std::vector<std::string>{body}) << "relayed byte for byte";
  // The count goes up by one for the batch, not by three for its snapshots.
  EXPECT_EQ(store_->GetStats(), (local::Stats{1, 0, 0, 0}));
  ASSERT_EQ(Files(), std::vector<std::string>{"zxi_1712344878901.json"});
  auto stored = lib::json::Parse(ReadText(dir_ + "/ingested/zxi_1712344878901.json"));
  ASSERT_TRUE(stored);
  // Sorting the keys on both sides compares the content alone, whatever key order the stored file
  // has.
  const lib::json::WriteOptions sorted{.sort_keys = true};
  EXPECT_EQ(lib::json::Dump(*stored, sorted), lib::json::Dump(*lib::json::Parse(body), sorted));
  EXPECT_TRUE(Logged("  [ingest] ZXI: 3 snapshot(s) from user=u-7"));
}

// Payloads whose members are missing, empty or of another type are still accepted, with a count of
// 0 and the user "unknown".
TEST_F(IngestTest, ZXIBatchShapes) {
  struct Case {
    const char* body;
    std::string message;
    size_t ids;
    std::string log;
  };
  const std::vector<Case> cases = {
      {R"({"snapshots":{"a":1}})", "Accepted 0 snapshot(s)", 0, "  [ingest] ZXI: 0 snapshot(s) from user=unknown"},
      {R"({"user_id":""})", "Accepted 0 snapshot(s)", 0, "  [ingest] ZXI: 0 snapshot(s) from user=unknown"},
      {R"({"user_id":5,"snapshots":[]})", "Accepted 0 snapshot(s)", 0, "  [ingest] ZXI: 0 snapshot(s) from user=unknown"},
      {"null", "Accepted 0 snapshot(s)", 0, "  [ingest] ZXI: 0 snapshot(s) from user=unknown"},
  };
  for (const Case& c : cases) {
    local::Response w;
    handler_->HandleIngestZXI(w, Signed(c.body));
    ASSERT_EQ(w.status, 202) << c.body << ": " << w.body;
    auto answer = lib::json::Parse(w.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["message"], c.message) << c.body;
    EXPECT_TRUE((*answer)["snapshot_ids"].is_array()) << c.body;
    EXPECT_EQ((*answer)["snapshot_ids"].size(), c.ids) << c.body;
    EXPECT_TRUE(Logged(c.log)) << c.body;
  }
  // With the clock frozen, all four batches want the same file name. The fourth, the null body, is
  // expected under the suffix _3, so none has overwritten an earlier one.
  EXPECT_EQ(ReadText(dir_ + "/ingested/zxi_1712344878901_3.json"), "null");
}

TEST_F(IngestTest, RefusalsAndTheirOrder) {
  // Properly signed and valid JSON, so that only the truncation mark can cause the refusal.
  local::Request cut = Signed("{}");
  cut.body_truncated = true;
  local::Request unreadable = Signed("{}");
  unreadable.body_error = "unexpected EOF";
  local::Request stale = Signed("{}");
  stale.headers.Set("X-Tessarin-Timestamp", std::to_string(kIngestNow - 301));
  struct Case {
    const char* name;
    local::Request req;
    int status;
    std::string body_start;  // the body, or its beginning when it ends with "…"
  };
  // Each case reaches a different check. The malformed body has no signature either, and its 400
  // shows that parsing comes first. The oversized body is "{}" followed by 10485760 spaces, still
  // valid JSON but 2 bytes past the limit, so its size alone refuses it.
  const std::vector<Case> cases = {
      {"GET", Signed("{}", "GET"), 405, "{\"error\":\"method not allowed\"}\n"},
      {"unreadable", unreadable, 400, "{\"error\":\"failed to read body\"}\n"},
      {"malformed and unsigned", Unsigned("{\"a\":"), 400, "{\"error\":\"invalid JSON: …"},
      {"array, signed", Signed("[1,2]"), 400, "{\"error\":\"invalid JSON: expected an object, found array\"}\n"},
      {"string, signed", Signed("\"x\""), 400, "{\"error\":\"invalid JSON: expected an object, found string\"}\n"},
      {"well-formed and unsigned", Unsigned("{}"), 401, kUnsigned},
      {"stale timestamp", stale, 401, kUnsigned},
      {"signed over another body", [&] {
         local::Request r = Signed("{\"a\":1}");
         r.body = "{\"a\":2}";
         return r;
       }(), 401, kUnsigned},
      {"cut by the server", cut, 400, "{\"error\":\"invalid JSON: body larger than 10485760 bytes\"}\n"},
      {"over 10 MiB", Signed("{}" + std::string(local::kIngestBodyLimit, ' ')), 400,
       "{\"error\":\"invalid JSON: body larger than 10485760 bytes\"}\n"},
  };
  for (const Case& c : cases) {
    local::Response w;
    handler_->HandleIngestZXI(w, c.req);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.body_start.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its size is measured rather than taken as 1.
      std::string start = c.body_start.substr(0, c.body_start.size() - std::string("…").size());
      EXPECT_EQ(w.body.rfind(start, 0), 0u) << c.name << ": " << w.body;
      // The closing quote, brace and line feed make 3 bytes; anything beyond them is text from the
      // parser.
      EXPECT_GT(w.body.size(), start.size() + 3) << "the decoder's description follows: " << w.body;
    } else {
      EXPECT_EQ(w.body, c.body_start) << c.name;
    }
  }
  EXPECT_EQ(store_->GetStats(), (local::Stats{}));
  EXPECT_TRUE(relay_.sent.empty());
  EXPECT_TRUE(Files().empty());
}

TEST_F(IngestTest, SessionAndMetadataAnswers) {
  struct Case {
    bool metadata;
    const char* body;
    std::string answer;
    std::string log;
  };
  // An empty app_id is kept as it is, while a number, or an app that is not an object, gives
  // "unknown". A session_window that is an object counts as 0 windows.
  const std::vector<Case> cases = {
      {false, R"({"id":"s-1","session_window":[1,2,3,4]})",
       R"j({"message":"Session ingested (4 windows)","session_id":"s-1","success":true})j",
       "  [ingest] Session: id=s-1 windows=4"},
      {false, R"({"session_window":{}})", R"j({"message":"Session ingested (0 windows)","session_id":"unknown","success":true})j",
       "  [ingest] Session: id=unknown windows=0"},
      {true, R"({"app":{"app_id":"com.example"}})", R"({"message":"Metadata ingested for com.example","success":true})",
       "  [ingest] Metadata: app=com.example"},
      {true, R"({"app":{"app_id":""}})", R"({"message":"Metadata ingested for ","success":true})",
       "  [ingest] Metadata: app="},
      {true, R"({"app":"com.example"})", R"({"message":"Metadata ingested for unknown","success":true})",
       "  [ingest] Metadata: app=unknown"},
      {true, R"({"app":{"app_id":7}})", R"({"message":"Metadata ingested for unknown","success":true})",
       "  [ingest] Metadata: app=unknown"},
  };
  for (const Case& c : cases) {
    local::Response w;
    if (c.metadata) {
      handler_->HandleIngestMetadata(w, Signed(c.body));
    } else {
      handler_->HandleIngestSession(w, Signed(c.body));
    }
    EXPECT_EQ(w.status, 200) << c.body;
    EXPECT_EQ(w.body, c.answer + "\n") << c.body;
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
  // Two sessions with 4 + 0 windows give the 2 and the 4; the four metadata payloads add to none
  // of these counts.
  EXPECT_EQ(store_->GetStats(), (local::Stats{0, 2, 4, 0}));
  EXPECT_TRUE(relay_.sent.empty()) << "only ZXI batches are relayed";
}

TEST_F(IngestTest, StoreFailureIsReportedAndNotCounted) {
  // A regular file stands where the store needs a directory, so creating the path beneath it must
  // fail.
  std::ofstream(dir_ + "/blocker") << "x";
  auto v = local::NewHMACValidator("s3cret");
  ASSERT_TRUE(v);
  auto store = local::NewStore(dir_ + "/blocker/ingested");
  // Has its own store but shares relay_, so the empty relay below shows that a failed store stops
  // the request before the broadcast.
  auto handler = local::NewIngestHandler(store, *v, &relay_);
  local::Response w;
  handler->HandleIngestZXI(w, Signed(R"({"snapshots":[1]})"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"store failed: create dir: mkdir " + dir_ + "/blocker: not a directory\"}\n");
  EXPECT_EQ(store->GetStats(), (local::Stats{}));
  EXPECT_TRUE(relay_.sent.empty());
}

// By the time the relay fails the batch is already stored, so the sender still gets 202 and the
// count still rises.
TEST_F(IngestTest, BroadcastFailureIsOnlyLogged) {
  relay_.fail = true;
  local::Response w;
  handler_->HandleIngestZXI(w, Signed("{}"));
  EXPECT_EQ(w.status, 202);
  EXPECT_TRUE(Logged("  [ingest] broadcast error: no clients"));
  EXPECT_EQ(store_->GetStats().ZXISnapshots, 1);
}

}  // namespace
