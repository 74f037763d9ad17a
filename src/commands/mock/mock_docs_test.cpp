/*
 * Checks the texts the streaming commands print and the sampler behind the client count. Documents
 * and outcomes are compared as plain text or field by field, without a stream. The mockRender
 * tests need a current UI, because it decides on silence, colour and width; the terminal test also
 * swaps process-wide hooks and the theme, and puts them back at its end. The PeakClients test runs
 * a real thread against the real clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "commands/mock/mock.h"
#include "ui/doc_testutil.h"
#include "agentenv/agentenv.h"
#include "lib/plaintext.h"
#include "ui/global.h"
#include "ui/textfmt.h"

namespace mockcmd {
using namespace cli;
namespace {

using ui::testing::MemoryUI;
using ui::testing::Plain;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ExamplesCommand, DefaultsLeftOut) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0", 8787, "tessarin doctor --examples"},
      {"127.0.0.1", 0, "tessarin doctor --examples"},
      {"", 8787, "tessarin doctor --examples"},
      {"192.168.1.5", 9000, "tessarin doctor --examples --host 192.168.1.5 --port 9000"},
      {"127.0.0.1", 9100, "tessarin doctor --examples --port 9100"},
      {"example.test", 8787, "tessarin doctor --examples --host example.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(mockstream::examplesCommand(c.host, c.port), c.want) << c.host << ":" << c.port;
}

// The pairs sit on either side of a rounding edge: 4 ms and 5 ms, 994 ms and 995 ms, 29 s and 30 s
// past the hour. The step grows from 10 ms to a second and then to a minute.
TEST(ShortDuration, RoundsByMagnitude) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},           {4ms, "0s"},          {5ms, "10ms"},          {120ms, "120ms"},
      {994ms, "990ms"},      {995ms, "1s"},        {45s + 400ms, "45s"},   {59600ms, "1m0s"},
      {5min, "5m0s"},        {59min + 59s, "59m59s"}, {1h + 2min + 3s, "1h2m"}, {90min + 20s, "1h30m"},
      {1h + 29s, "1h0m"},    {1h + 30s, "1h1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortDuration(c.d), c.want) << c.d.count();
}

TEST(MockOutcome, CountsAndClients) {
  struct Case {
    std::int64_t events, clients;
    std::string detail;
  };
  const Case cases[] = {
      {1, 1, "1 event · 1 client"},
      {0, 0, "0 events · 0 clients"},
      {1234, 3, "1,234 events · 3 clients"},
      {999, 2, "999 events · 2 clients"},
  };
  for (const auto& c : cases) {
    // 2500 ms lies exactly between two seconds and is rounded up to 3.
    ui::Outcome o = mockOutcome("Replayed in", 2500ms, c.events, c.clients);
    EXPECT_EQ(o.level, ui::Level::OK);
    EXPECT_EQ(o.state, "Replayed in 3s");
    EXPECT_EQ(o.detail, c.detail);
  }
  EXPECT_EQ(mockOutcome("Stopped after", 59600ms, 0, 0).state, "Stopped after 1m0s");
}

// A speed of 1 and a single pass leave the record count alone in the detail; the second case adds
// both parts, in a fixed order.
TEST(ReplayDoc, DetailFollowsSpeedAndLoop) {
  EXPECT_EQ(Plain(replayDoc("rec.ndjson", 3, false, "127.0.0.1", 8787, "ws://127.0.0.1:8787/zxi", 1)),
            "● Replaying rec.ndjson  3 records\n\nENDPOINTS\n  WebSocket   ws://127.0.0.1:8787/zxi\n\n"
            "Connect your app: tessarin doctor --examples · Ctrl+C to stop");
  EXPECT_THAT(Plain(replayDoc("rec.ndjson", 1, true, "0.0.0.0", 9000, "ws://0.0.0.0:9000/zxi", 2.5)),
              HasSubstr("1 record · 2.5× speed · looping"));
  // The path is cleaned for display, and a speed of a million takes the exponent form of
  // formatShortest.
  EXPECT_THAT(Plain(replayDoc("./a//rec.ndjson", 2, false, "h", 1, "u", 1e6)), HasSubstr("Replaying a/rec.ndjson  2 records · 1e+06× speed"));
}

// The output path must show up twice, in the status and in the command that replays it.
TEST(RecordDoc, StatusAndHint) {
  EXPECT_EQ(Plain(recordDoc("workout", "garmin", "50hz", "30m", "run.ndjson")),
            "● Recording workout to run.ndjson  garmin format · 50 Hz · 30m\n\n"
            "Replay it later: tessarin mock replay --in run.ndjson · Ctrl+C to stop early");
  // An endless recording has no duration part.
  EXPECT_THAT(Plain(recordDoc("baseline", "whoop", "10hz", "", "b.ndjson")), HasSubstr("whoop format · 10 Hz\n"));
}

// The same struct is rendered twice. The first result shows the smallest document, and the fields
// set afterwards each add their own part without disturbing the rest.
TEST(MockStartDoc, EndpointsGrowWithDashboardAndRecording) {
  MockStartInfo in;
  in.scenario = "baseline";
  in.vendor = "whoop";
  in.rate = "50hz";
  in.host = "127.0.0.1";
  in.port = 8787;
  in.ws_url = "ws://127.0.0.1:8787/zxi";
  in.sse_url = "http://127.0.0.1:8788/zxi/sse";
  in.udp_addr = "127.0.0.1:8789";
  EXPECT_EQ(Plain(mockStartDoc(in)),
            "● Streaming baseline  whoop format · 50 Hz\n\n"
            "ENDPOINTS\n"
            "  WebSocket   ws://127.0.0.1:8787/zxi\n"
            "  SSE         http://127.0.0.1:8788/zxi/sse\n"
            "  UDP         127.0.0.1:8789\n\n"
            "Connect your app: tessarin doctor --examples · Ctrl+C to stop");
  in.duration = "5m";
  in.dashboard_url = "http://127.0.0.1:8790/";
  in.recording = "out.ndjson";
  std::string out = Plain(mockStartDoc(in));
  EXPECT_THAT(out, HasSubstr("whoop format · 50 Hz · stops after 5m"));
  EXPECT_THAT(out, HasSubstr("  Dashboard   http://127.0.0.1:8790/ · opening in your browser\n"));
  EXPECT_THAT(out, HasSubstr("  Recording   out.ndjson\n"));
}

// Relative paths are cleaned by their text alone, so "a/../../b" becomes "../b" although no such
// directory exists. A path under the working directory loses that prefix, while an absolute one
// outside it is returned as given, even with its "..".
TEST(RelOrPath, CleansAndRelativises) {
  fs::path cwd = fs::current_path();
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {"a//b/./c", "a/b/c"},
      {"a/../../b", "../b"},
      {"./x/", "x"},
      {cwd.string() + "/sub/f.ndjson", "sub/f.ndjson"},
      {cwd.string(), "."},
      {cwd.string() + "/../elsewhere", cwd.string() + "/../elsewhere"},
      {"/", cwd == "/" ? "." : "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::relOrPath(c.in), c.want) << c.in;
}

TEST(MockRender, StreamsAndQuiet) {
  ui::Doc doc{ui::Hint{.text = "hello"}};
  {
    MemoryUI u;
    lib::StringWriter other;
    // This writer is not the UI's output, so the text arrives plain and can be compared exactly.
    mockRender(&other, doc);
    EXPECT_EQ(other.str(), "hello\n");
    mockRender(&u.out, doc);
    EXPECT_THAT(u.out.str(), HasSubstr("hello"));
    mockRender(nullptr, doc);  // no stream: nothing, no crash
    mockFinish(&other, ui::Outcome{.level = ui::Level::OK, .state = "Done"});
    // The writer still holds the first document; mockFinish adds its empty line and then the
    // block.
    EXPECT_EQ(other.str(), "hello\n\n✓ Done\n");
  }
  {
    MemoryUI quiet(true);
    lib::StringWriter other;
    mockRender(&other, doc);
    mockFinish(&other, ui::Hint{.text = "x"});
    // Even the empty line of mockFinish must be missing when the UI is quiet.
    EXPECT_EQ(other.str(), "");
  }
}

// A terminal's standard output kept in memory: the UI asks its descriptor for the width.
class TerminalWriter final : public lib::Writer {
 public:
  lib::Error Write(std::string_view s) override {
    buf_.append(s);
    return {};
  }
  // Gives the number of standard output, but the test's hooks answer the questions about it, so no
  // real terminal is needed.
  int Fd() const override { return STDOUT_FILENO; }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// A command prints to the stream the UI was made over (its OutOrStdout()), not to the
// UI's cleaned writer: the document gets the UI's colours and width all the same.
TEST(MockRender, TheCommandsStreamGetsTheTerminalsColoursAndWidth) {
  // These are copies of process-wide state, taken before the first change and written back at the
  // end for the tests that follow.
  ui::Env saved_seams = ui::TestSeams();
  theme::Theme saved_theme = theme::Current();
  theme::Profile saved_profile = theme::CurrentProfile();
  theme::SetProfile(theme::Profile::TrueColor);
  // A fixed theme and colour profile keep the painted text independent of the machine's settings.
  theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true));
  ui::TestSeams().is_tty = [](int) { return true; };
  ui::TestSeams().term_width = [](int) { return 40; };
  // Reports every environment variable as unset, so that the surroundings of the test run cannot
  // change the result.
  agentenv::ScopedLookup env{[](std::string_view) { return std::optional<std::string>(); }};
  {
    TerminalWriter out;
    lib::StringWriter err;
    // The previous UI is held here and put back before the scope ends, because the new one was
    // made over out and err, which are destroyed there.
    auto saved = ui::SetCurrent(std::make_unique<ui::UI>(out, err, false, false, false));
    ASSERT_EQ(ui::Current()->width(), 40);
    const ui::Doc doc = mockStartDoc(MockStartInfo{.scenario = "baseline",
                                                   .vendor = "whoop",
                                                   .rate = "50hz",
                                                   .duration = "",
                                                   .port = 8787,
                                                   .host = "127.0.0.1",
                                                   .ws_url = "ws://127.0.0.1:8787/ws",
                                                   .sse_url = "http://127.0.0.1:8788/events",
                                                   .udp_addr = "127.0.0.1:8789",
                                                   .dashboard_url = "",
                                                   .recording = ""});
    mockRender(&out, doc);
    const std::string painted = out.str();
    EXPECT_EQ(painted, doc.Render(ui::Current()->painter(), 40) + "\n");
    // The comparison above would also hold if both sides had no colour; the escape character
    // proves that styles were really written.
    EXPECT_NE(painted.find('\x1b'), std::string::npos) << "no colour: " << painted;
    // The hint is fitted to the 40 columns: no line is wider.
    std::string plain = lib::PlainText(painted);
    EXPECT_THAT(plain, HasSubstr("Connect your app"));
    // Walks the text line by line, taking a last line without a line break up to the end. The
    // width is measured in columns, since a mark such as "●" takes several bytes but not several
    // columns.
    for (std::size_t at = 0; at < plain.size();) {
      std::size_t end = plain.find('\n', at);
      if (end == std::string::npos) end = plain.size();
      EXPECT_LE(ui::Width(std::string_view(plain).substr(at, end - at)), 40) << plain;
      at = end + 1;
    }
    // Through the UI's own writer it is the same document, its styles bare.
    out.clear();
    mockRender(&ui::Current()->Out(), doc);
    // The escape sequences may differ between the two writers, so only the visible text is
    // compared, and the next check makes sure that some styling remains.
    EXPECT_EQ(lib::PlainText(out.str()), plain);
    EXPECT_NE(out.str().find("\x1b["), std::string::npos);
    ui::SetCurrent(std::move(saved));
  }
  ui::TestSeams() = saved_seams;
  theme::SetCurrent(saved_theme);
  theme::SetProfile(saved_profile);
}

TEST(PeakClients, KeepsTheHighestCountUntilStopped) {
  std::atomic<int> calls{0};
  const std::int64_t counts[] = {2, 5, 3};
  std::stop_source stop;
  PeakClients peak(stop.get_token(), [&] {
    int i = calls.fetch_add(1);
    // The index stops at the last entry, so every call after the third returns 3. The peak has to
    // stay at 5 although later readings are lower.
    return counts[std::min(i, 2)];
  });
  // Three readings take about 400 ms, one at once and two after waits of 200 ms; the long limit
  // only keeps a slow machine from failing the test.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (calls.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls.load(), 3);
  EXPECT_EQ(peak.Peak(), 5);
  stop.request_stop();
  int after = calls.load();
  // Waits longer than two sampling intervals, so a thread that kept running would add at least two
  // calls. One more is allowed, as a reading may have been under way when the stop came.
  std::this_thread::sleep_for(450ms);
  EXPECT_LE(calls.load(), after + 1) << "the sampler ends with its stop token";
}

}  // namespace
}  // namespace mockcmd
