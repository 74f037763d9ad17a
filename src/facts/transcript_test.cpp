/*
 * Checks the transcript reader and the quality facts at their boundaries. Some tests build Turn
 * values by hand and pass them straight to BuildQuality or ApplyQuality, which isolates the
 * arithmetic. Others write JSON lines to a temporary file and read them back through
 * ReadTranscript, so that line filtering, merging by message id, sorting and the size limits run
 * together. Times are seconds on the test clock, and only their differences and order matter.
 */
#include <gtest/gtest.h>

#include "facts/transcript.h"
#include "facts/transcript_testutil.h"

namespace facts {
namespace {

using testing::AssistantTurn;
using testing::Line;

// Far enough ahead that the deadline plays no part in a test that is not about it.
Deadline Later() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

// Leaves tools, reads and out empty, so such a turn cannot count as a light call or a reread.
Turn T(double at, std::int64_t ctx, std::int64_t cache_read = 0, std::int64_t rewritten = 0, bool long_ttl = false) {
  Turn t;
  t.ts = testing::At(at);
  t.ctx = ctx;
  t.cache_read = cache_read;
  t.rewritten = rewritten;
  t.long_ttl = long_ttl;
  return t;
}

TEST(Transcript, BucketsOfFiftyThousandTokens) {
  EXPECT_EQ(CtxBucket(0), 0);
  EXPECT_EQ(CtxBucket(-5), 0);
  EXPECT_EQ(CtxBucket(50000), 1);
  EXPECT_EQ(CtxBucket(50001), 2);
  // 2000000 / 50000 would be 40, so this shows the cap.
  EXPECT_EQ(CtxBucket(2000000), 21);
  EXPECT_TRUE(IsFrontier("claude-OPUS-4-1"));
  EXPECT_FALSE(IsFrontier("claude-sonnet-4"));
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(Transcript, CompactionsIdleRewritesAndTheCacheLifetime) {
  EXPECT_EQ(BuildQuality({T(0, 120000), T(1, 60000)}, 0)->compactions, 1);
  EXPECT_EQ(BuildQuality({T(0, 120000), T(1, 80000)}, 0)->compactions, 0);
  // The earlier context must be above 50000, so exactly 50000 does not count however far it falls.
  EXPECT_EQ(BuildQuality({T(0, 50000), T(1, 10000)}, 0)->compactions, 0);

  // The pause of 360 seconds is longer than the five-minute lifetime, and 2 * 10000 is below
  // 100000. The 90000 rewritten tokens round up to bucket 2.
  auto idle = BuildQuality({T(0, 1000, 0, 500), T(360, 100000, 10000, 90000)}, 2);
  EXPECT_EQ(idle->idle_rewrites, 1);
  EXPECT_EQ(idle->rewritten_bucket, 2);
  EXPECT_EQ(idle->big_results, 2);
  EXPECT_EQ(idle->calls, 2);
  // The first turn wrote to the one-hour cache, so the same pause is within its lifetime.
  EXPECT_EQ(BuildQuality({T(0, 1000, 0, 500, true), T(360, 100000, 10000, 90000)}, 0)->idle_rewrites, 0);
  EXPECT_FALSE(BuildQuality({}, 3));

  auto q = BuildQuality({T(0, 120000), T(1, 60000)}, 0);
  EXPECT_EQ(q->peak_ctx_bucket, 3);
  EXPECT_EQ(q->base_ctx_bucket, 3);
}

TEST(Transcript, RereadsAndLightCalls) {
  std::vector<Turn> reads;
  for (int i = 0; i < 5; ++i) {
    Turn t = T(i, 10);
    t.reads = {Fnv1a64("/r/a.go")};
    t.tools = {"Read"};
    // Above the 400-token bound, so these turns test rereads without being light calls.
    t.out = 500;
    reads.push_back(t);
  }
  // Reads three, four and five of the same path count.
  EXPECT_EQ(BuildQuality(reads, 0)->rereads, 3);

  auto light = [](std::vector<std::string> tools, std::int64_t out, bool frontier) {
    Turn t = T(0, 10);
    t.tools = std::move(tools);
    t.out = out;
    t.frontier = frontier;
    return *BuildQuality({t}, 0);
  };
  EXPECT_EQ(light({"Read", "Grep"}, 300, true).light_calls_total, 1);
  EXPECT_EQ(light({"Read", "Grep"}, 300, true).light_calls_frontier, 1);
  EXPECT_EQ(light({"Read", "Grep"}, 300, false).light_calls_frontier, 0);
  // The bound is exclusive: 400 output tokens are already too many.
  EXPECT_EQ(light({"Read", "Grep"}, 400, true).light_calls_total, 0);
  EXPECT_EQ(light({"Read", "Edit"}, 300, true).light_calls_total, 0);
  // A turn with no tools at all is not light.
  EXPECT_EQ(light({}, 300, true).light_calls_total, 0);
}

TEST(Transcript, ReadsTurnsOnceByMessageAndSkipsTheRest) {
  lib::testing::TempDir dir;
  const std::string path = dir.str() + "/t.jsonl";
  std::string text;
  text += testing::UserLine("hello \"usage\"");                             // no message id: no turn
  text += Line({.id = "m1", .at = 10, .input = 5, .out = 1});                // replaced below, keeps its place
  text += Line({.id = "m2", .at = 5, .input = 70000, .tools = {"Read"}, .read_paths = {"/a"}});
  text += Line({.id = "m3", .at = 6, .input = 1, .sidechain = true});       // a side chain
  // One byte either side of the bound, newline included; only the first is counted as big.
  text += testing::ToolResultLine(10001);
  text += testing::ToolResultLine(10000);
  text += Line({.id = "m1", .at = 10, .input = 9, .out = 7});
  text += "not json \"usage\"\n";
  text += Line({.id = "m4", .at = 11, .cache_write = 3, .one_hour = 3});  // no newline at the end
  text.pop_back();
  testing::WriteFile(path, text);
  auto r = ReadTranscript(path, Later());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.big_results, 1);
  ASSERT_EQ(r.turns.size(), 3u);
  // m2 was written after m1 but is earlier in time, so it comes first.
  EXPECT_EQ(r.turns[0].ctx, 70000);  // sorted by time
  EXPECT_EQ(r.turns[0].reads, (std::vector<std::uint64_t>{Fnv1a64("/a")}));
  // The second m1 line replaced the first: 9 input tokens, not 5 and not 14.
  EXPECT_EQ(r.turns[1].ctx, 9);
  EXPECT_EQ(r.turns[1].out, 7);
  EXPECT_TRUE(r.turns[2].long_ttl);
  EXPECT_EQ(r.turns[2].rewritten, 3);

  auto same = ReadTranscriptText(text, Later());
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.turns.size(), 3u);
  // The clock is checked on the very first line, so even this short file fails.
  EXPECT_FALSE(ReadTranscript(path, std::chrono::steady_clock::now() - std::chrono::seconds(1)).ok);
  EXPECT_FALSE(ReadTranscript(dir.str() + "/missing", Later()).ok);
}

TEST(Transcript, IterationsStandInForAnEmptyUsage) {
  std::string id;
  Turn t;
  // The outer input counters add up to zero, so the first iteration provides ctx, the one-hour
  // flag and the larger output.
  ASSERT_TRUE(ParseTurn(
      R"({"timestamp":"2026-01-01T12:00:00Z","message":{"id":"m","model":"opus","usage":{"input_tokens":0,"output_tokens":3,)"
      R"("iterations":[{"input_tokens":10,"cache_read_input_tokens":20,"cache_creation_input_tokens":30,"output_tokens":9,)"
      R"("cache_creation":{"ephemeral_1h_input_tokens":1}}]}}})",
      id, t));
  EXPECT_EQ(t.ctx, 60);
  EXPECT_EQ(t.out, 9);
  EXPECT_TRUE(t.long_ttl);
  EXPECT_TRUE(t.frontier);
  EXPECT_FALSE(ParseTurn(R"({"message":{"id":"m","usage":{}}})", id, t));  // no time
  // The time is valid here, so it is the empty id that fails.
  EXPECT_FALSE(ParseTurn(R"({"timestamp":"2026-01-01T12:00:00Z","message":{"id":"","usage":{}}})", id, t));
}

TEST(Transcript, LimitsOnTheFileAndItsLines) {
  lib::testing::TempDir dir;
  const std::string path = dir.str() + "/t.jsonl";
  std::string big_line = Line({.id = "m1", .at = 1, .input = 100});
  // The line ends in a closing brace and a newline, so two from the end is just inside the outer
  // object and the line stays valid JSON. Only its length can make the reader skip it.
  big_line.insert(big_line.size() - 2, ",\"pad\":\"" + std::string(kTranscriptLineLimit, 'p') + "\"");
  testing::WriteFile(path, big_line + Line({.id = "m2", .at = 2, .input = 200}));
  auto r = ReadTranscript(path, Later());
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.turns.size(), 1u);  // the oversized line is skipped
  EXPECT_EQ(r.turns[0].ctx, 200);

  // One turn, then lines the reader passes over without decoding them.
  std::string text = Line({.id = "m1", .at = 1, .input = 100});
  const std::string filler = std::string(1023, 'f') + "\n";
  while (text.size() + filler.size() <= kTranscriptFileLimit) text += filler;
  // The spaces bring the text up to the limit and the newline takes it one byte over. Removing
  // that newline below leaves exactly the limit, which is accepted.
  text += std::string(kTranscriptFileLimit + 1 - text.size() - 1, ' ') + "\n";
  ASSERT_EQ(text.size(), kTranscriptFileLimit + 1);
  testing::WriteFile(path, text);
  EXPECT_FALSE(ReadTranscript(path, Later()).ok);
  text.pop_back();
  testing::WriteFile(path, text);
  EXPECT_TRUE(ReadTranscript(path, Later()).ok);
}

TEST(Transcript, QualityAndTheContextAtEachTaskStart) {
  SessionFacts f;
  f.tasks.resize(3);
  f.tasks[0].started_at = testing::At(0);
  f.tasks[1].started_at = testing::At(15);
  f.tasks[2].started_at = testing::At(100);
  ApplyQuality(f, {T(10, 120000), T(20, 60000)}, 0);
  ASSERT_TRUE(f.quality);
  EXPECT_EQ(f.quality->compactions, 1);
  // The first task is never filled in. The second starts at 15, after the turn of 120000 tokens
  // (bucket 3), and the third after the one of 60000 (bucket 2).
  EXPECT_EQ(f.tasks[0].ctx_start_bucket, 0);
  EXPECT_EQ(f.tasks[1].ctx_start_bucket, 3);
  EXPECT_EQ(f.tasks[2].ctx_start_bucket, 2);
  SessionFacts none;
  ApplyQuality(none, {}, 0);
  EXPECT_FALSE(none.quality);
}

}  // namespace
}  // namespace facts
