#include "recorder/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace recorder {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/recorder_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  // A file that cannot be opened reads as empty text, so comparing with "" does not prove that the
  // file exists.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller opens it again.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(RecorderTest, LinesReachTheFileEveryHundredOrAtClose) {
  auto rec = NewRecorder(PathOf("r.ndjson"));
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  // Ten lines of 8 bytes and 89 of 9 make 881 bytes, far below the 4096 of the buffer, so only the
  // count of lines can cause the flush seen below.
  for (int i = 0; i < 99; ++i) ASSERT_FALSE((*rec)->Record("{\"n\":" + std::to_string(i) + "}"));
  EXPECT_EQ(Read("r.ndjson"), "");  // 99 short lines stay in the buffer
  ASSERT_FALSE((*rec)->Record("{\"n\":99}"));
  std::string after_100 = Read("r.ndjson");
  EXPECT_EQ(std::count(after_100.begin(), after_100.end(), '\n'), 100);
  ASSERT_FALSE((*rec)->Record("tail"));
  EXPECT_EQ(Read("r.ndjson"), after_100);
  EXPECT_FALSE((*rec)->Close());
  EXPECT_EQ(Read("r.ndjson"), after_100 + "tail\n");
  EXPECT_FALSE((*rec)->Close());  // a second Close does nothing
  EXPECT_TRUE((*rec)->Record("late"));
}

TEST_F(RecorderTest, CloseAfterNinetyNineLines) {
  auto rec = NewRecorder(PathOf("r.ndjson"));
  std::string want;
  for (int i = 0; i < 99; ++i) {
    ASSERT_FALSE((*rec)->Record("line" + std::to_string(i)));
    want += "line" + std::to_string(i) + "\n";
  }
  EXPECT_FALSE((*rec)->Close());
  EXPECT_EQ(Read("r.ndjson"), want);
}

TEST_F(RecorderTest, FullBufferPassesDataOn) {
  auto rec = NewRecorder(PathOf("r.ndjson"));
  const std::string big(1500, 'x');
  // Each call adds 1501 bytes. Two leave 3002 in the buffer; the third fills the remaining 1094,
  // which flushes 4096 bytes and keeps 407 back.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE((*rec)->Record(big));
  EXPECT_EQ(Read("r.ndjson").size(), 4096u);  // the first full buffer
  const std::string huge(10000, 'y');
  ASSERT_FALSE((*rec)->Record(huge));
  // The bound allows for up to one buffer of data still held back, so it does not depend on how
  // the long payload is split between buffer and file.
  EXPECT_GE(Read("r.ndjson").size(), 3 * 1501 + 10000 - 4096u);
  EXPECT_FALSE((*rec)->Close());
  EXPECT_EQ(Read("r.ndjson"), big + "\n" + big + "\n" + big + "\n" + huge + "\n");
}

TEST_F(RecorderTest, CreatesOrEmpties) {
  Write("old.ndjson", "previous\ncontent\n");
  // The mask belongs to the whole process. It is fixed here so that 0666 becomes 0644 whatever the
  // caller's setting, and put back before the first ASSERT, which could leave the test early.
  mode_t old_mask = umask(022);
  auto rec = NewRecorder(PathOf("old.ndjson"));
  auto fresh = NewRecorder(PathOf("new.ndjson"));
  umask(old_mask);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(Read("old.ndjson"), "");
  struct stat st {};
  ASSERT_EQ(stat(PathOf("new.ndjson").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto missing = NewRecorder(PathOf("no/such/dir.ndjson"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "failed to create recording file: open " + PathOf("no/such/dir.ndjson") + ": no such file or directory");
}

TEST_F(RecorderTest, WriteFailuresAreReported) {
  // This Linux device opens normally and fails each write for lack of space, so the error first
  // shows when the buffer is flushed.
  auto rec = NewRecorder("/dev/full");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  lib::Error err;
  // The lines are only 2 bytes long, so the first 99 calls succeed and the hundredth reports the
  // failed flush.
  for (int i = 0; i < 100 && !err; ++i) err = (*rec)->Record("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to flush buffer: write /dev/full: no space left on device");
  // The recorder remembers the failed write, and Close reports it again without another attempt.
  EXPECT_EQ((*rec)->Close().Message(), "failed to flush buffer: write /dev/full: no space left on device");
  EXPECT_FALSE((*rec)->Close());  // the file was closed all the same
}

TEST_F(RecorderTest, RecordFromChannelUntilTheQueueCloses) {
  auto rec = NewRecorder(PathOf("r.ndjson"));
  generator::Queue<std::string> q(10);
  q.TryPush("{\"a\":1}");
  q.TryPush("{\"b\":2}");
  // An empty payload is still a line: it becomes a lone line feed in the file and counts in the
  // callback.
  q.TryPush("");
  q.Close();
  int lines = 0;
  EXPECT_FALSE((*rec)->RecordFromChannel({}, q, [&] { ++lines; }));
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(Read("r.ndjson"), "{\"a\":1}\n{\"b\":2}\n\n");
  // RecordFromChannel has closed the recorder already, so this call has nothing left to do.
  EXPECT_FALSE((*rec)->Close());
}

TEST_F(RecorderTest, RecordFromChannelUntilStopped) {
  auto rec = NewRecorder(PathOf("r.ndjson"));
  generator::Queue<std::string> q(10);
  std::stop_source stop;
  std::thread t([&] { EXPECT_FALSE((*rec)->RecordFromChannel(stop.get_token(), q)); });
  q.Push("one");
  while (q.Size() > 0) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(10));
  stop.request_stop();
  t.join();
  EXPECT_EQ(Read("r.ndjson"), "one\n");  // flushed by the close on the way out
}

// A replayer whose waits are recorded instead of slept.
struct Timed {
  // Both lambdas hold the address of this object, so a Timed must stay where it was built; a copy
  // or a move would leave them writing to the old one.
  explicit Timed(std::string path, double speed = 1, bool loop = false) : r(std::move(path), speed, loop) {
    r.wait = [this](nanoseconds d, std::stop_token) {
      waits.push_back(d);
      return true;
    };
    r.pause = [this](nanoseconds d, std::stop_token) {
      pauses.push_back(d);
      return true;
    };
  }
  std::vector<std::string> Play() {
    // Nothing takes lines out while Replay runs, so the queue must have room for the whole
    // recording or the call would block for good.
    generator::Queue<std::string> out(1000);
    err = r.Replay({}, out);
    std::vector<std::string> lines;
    while (auto l = out.TryPop()) lines.push_back(*l);
    return lines;
  }
  Replayer r;
  std::vector<nanoseconds> waits, pauses;
  lib::Error err;
};

TEST_F(RecorderTest, RecordThenReplayRoundTrip) {
  const std::vector<std::string> payloads = {
      "{\"sleep\":[{\"id\":1}],\"recovery\":[],\"cycle\":[]}",
      "{\"dailies\":[{\"calendarDate\":\"2026-03-14\"}],\"sleep\":[]}",
      "not json at all",
  };
  {
    auto rec = NewRecorder(PathOf("round.ndjson"));
    for (const auto& p : payloads) ASSERT_FALSE((*rec)->Record(p));
    ASSERT_FALSE((*rec)->Close());
  }
  Timed play(PathOf("round.ndjson"), 2);
  EXPECT_EQ(play.Play(), payloads);
  EXPECT_FALSE(play.err);
  // Vendor payloads carry no time: the first goes at once, then one every 100 ms,
  // whatever the speed.
  EXPECT_TRUE(play.waits.empty());
  EXPECT_EQ(play.pauses, (std::vector<nanoseconds>{milliseconds(100), milliseconds(100)}));
  EXPECT_EQ(*play.r.CountEvents(), 3);
}

TEST_F(RecorderTest, TimedLinesArePacedBySpeed) {
  Write("t.ndjson",
        "{\"ts\":\"2026-03-14T10:00:00Z\"}\n"
        "{\"ts\":\"2026-03-14T10:00:01Z\"}\n"
        "{\"untimed\":true}\n"
        "{\"TS\":\"2026-03-14T10:00:03.5Z\"}\n"              // keys match without regard to case
        "{\"ts\":\"2026-03-14T10:00:02Z\"}\n"                // earlier: no wait, new reference
        "{\"provenance\":{\"observed_at_utc\":\"2026-03-14T10:00:02.25Z\"}}\n"
        "{\"ts\":\"2026-03-14T11:00:04+01:00\"}\n"           // 10:00:04Z
        "{\"ts\":\"yesterday\",\"provenance\":{\"observed_at_utc\":\"2026-03-14T10:00:05Z\"}}\n");
  struct Case {
    double speed;
    std::vector<nanoseconds> waits;
  };
  // The untimed line leaves the reference alone, so 1 s to 3.5 s gives 2500 ms. The step back to 2
  // s asks for no wait but moves the reference, hence 250 ms next, then 1750 and 1000. Speed
  // divides each of them.
  const Case cases[] = {
      {1, {milliseconds(1000), milliseconds(2500), milliseconds(250), milliseconds(1750), milliseconds(1000)}},
      {2, {milliseconds(500), milliseconds(1250), milliseconds(125), milliseconds(875), milliseconds(500)}},
      {0.5, {milliseconds(2000), milliseconds(5000), milliseconds(500), milliseconds(3500), milliseconds(2000)}},
      {0, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    Timed play(PathOf("t.ndjson"), c.speed);
    EXPECT_EQ(play.Play().size(), 8u);
    EXPECT_EQ(play.waits, c.waits) << c.speed;
    EXPECT_EQ(play.pauses, std::vector<nanoseconds>{milliseconds(100)}) << c.speed;  // the untimed line
  }
}

TEST_F(RecorderTest, LineEndings) {
  Write("crlf.ndjson", "a\r\n\r\nb\r\nlast");
  Timed play(PathOf("crlf.ndjson"));
  EXPECT_EQ(play.Play(), (std::vector<std::string>{"a", "", "b", "last"}));
  EXPECT_EQ(*play.r.CountEvents(), 4);

  // The line feed at the end closes the third line and does not begin a fourth.
  Write("three.ndjson", "{}\n\n{}\n");
  EXPECT_EQ(*Replayer(PathOf("three.ndjson"), 1, false).CountEvents(), 3);
  Write("empty.ndjson", "");
  EXPECT_EQ(*Replayer(PathOf("empty.ndjson"), 1, false).CountEvents(), 0);
}

TEST_F(RecorderTest, LongLines) {
  // The limit of 65536 bytes includes the line feed, so 65535 characters are the longest text that
  // fits.
  Write("ok.ndjson", std::string(65535, 'a') + "\nb\n");
  Timed ok(PathOf("ok.ndjson"));
  auto lines = ok.Play();
  EXPECT_FALSE(ok.err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 65535u);

  Write("long.ndjson", "first\n" + std::string(65536, 'a') + "\nafter\n");
  Timed bad(PathOf("long.ndjson"));
  // Lines ahead of the long one have already been sent when the error ends the pass, and nothing
  // after it is read.
  EXPECT_EQ(bad.Play(), std::vector<std::string>{"first"});
  EXPECT_EQ(bad.err.Message(), "error reading file: read " + PathOf("long.ndjson") + ": line longer than 64 KiB");
  EXPECT_EQ(bad.r.CountEvents().error().Message(), bad.err.Message());
}

TEST_F(RecorderTest, MissingRecording) {
  const std::string want = "failed to open recording file: open " + PathOf("none") + ": no such file or directory";
  Timed play(PathOf("none"));
  play.Play();
  EXPECT_EQ(play.err.Message(), want);
  EXPECT_EQ(play.r.CountEvents().error().Message(), want);
}

TEST_F(RecorderTest, LoopRunsPassAfterPassUntilStopped) {
  Write("loop.ndjson", "{\"ts\":\"2026-03-14T10:00:00Z\"}\n{\"ts\":\"2026-03-14T10:00:01Z\"}\n");
  Replayer r(PathOf("loop.ndjson"), 1, true);
  std::stop_source stop;
  int waits = 0;
  // The stop source never fires in this test; the false returned here is enough to make Replay end
  // as cancelled.
  r.wait = [&](nanoseconds d, std::stop_token) {
    EXPECT_EQ(d, milliseconds(1000));  // a new pass starts without a wait
    return ++waits < 3;  // the third wait is cut short by the stop
  };
  generator::Queue<std::string> out(100);
  lib::Error err = r.Replay(stop.get_token(), out);
  EXPECT_TRUE(err.Matches(generator::Cancelled()));
  EXPECT_EQ(out.Size(), 5u);  // two passes, then the first line of a third

  Write("empty.ndjson", "");
  generator::Queue<std::string> none(1);
  // A looping pass that sent nothing ends the replay without error; otherwise this call would not
  // return.
  EXPECT_FALSE(Replayer(PathOf("empty.ndjson"), 1, true).Replay({}, none));
}

TEST_F(RecorderTest, StopWhileTheOutputIsFull) {
  Write("r.ndjson", "a\nb\nc\n");
  Replayer r(PathOf("r.ndjson"), 1, false);
  // With the pause out of the way, the run can only be held up by the full queue, which is the
  // wait under test.
  r.pause = [](nanoseconds, std::stop_token) { return true; };
  generator::Queue<std::string> out(1);
  std::stop_source stop;
  std::thread t([&] { EXPECT_TRUE(r.Replay(stop.get_token(), out).Matches(generator::Cancelled())); });
  // Gives the thread time to send "a" and block on "b". A stop before the first line would leave
  // the queue empty.
  std::this_thread::sleep_for(milliseconds(30));
  stop.request_stop();
  t.join();
  EXPECT_EQ(out.TryPop(), "a");
}

TEST_F(RecorderTest, RealWaitEndsOnStop) {
  // The lines lie an hour apart and the real wait is in place, so the test finishes quickly only
  // if the stop cuts that wait short.
  Write("r.ndjson", "{\"ts\":\"2026-03-14T10:00:00Z\"}\n{\"ts\":\"2026-03-14T11:00:00Z\"}\n");
  Replayer r(PathOf("r.ndjson"), 1, false);
  generator::Queue<std::string> out(10);
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(30));
    stop.request_stop();
  });
  EXPECT_TRUE(r.Replay(stop.get_token(), out).Matches(generator::Cancelled()));
  t.join();
  EXPECT_EQ(out.Size(), 1u);
}

// Recordings of the mock commands carry no time stamps: a stop must end the pass in
// the middle of a pause, and a queue with room must not keep taking lines after it.
TEST_F(RecorderTest, UntimedPassEndsOnStop) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "{\"n\":" + std::to_string(i) + "}\n";
  Write("u.ndjson", many);
  Replayer r(PathOf("u.ndjson"), 1, true);
  generator::Queue<std::string> out(1000);
  std::stop_source stop;
  std::thread t([&] {
    // Lines go out at about 0, 100 and 200 ms, so some three are sent before the stop; the limit
    // of 5 below leaves slack for a slow machine.
    std::this_thread::sleep_for(milliseconds(250));
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.Replay(stop.get_token(), out).Matches(generator::Cancelled()));
  const auto took = std::chrono::steady_clock::now() - began;
  t.join();
  EXPECT_LT(took, milliseconds(1000));
  EXPECT_LE(out.Size(), 5u);

  Replayer quiet(PathOf("u.ndjson"), 1, false);
  // Neither the pause nor the queue holds this run back, so only the check of the token before
  // each line can keep it from sending.
  quiet.pause = [](nanoseconds, std::stop_token) { return true; };
  generator::Queue<std::string> none(1000);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(quiet.Replay(stopped.get_token(), none).Matches(generator::Cancelled()));
  EXPECT_EQ(none.Size(), 0u) << "a stopped run sends nothing, even with room in the queue";
}

}  // namespace
}  // namespace recorder
