// The offline mock commands: scenario list and describe, record and replay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "lib/json.h"

namespace {

using e2e::ParseJSON;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses captured NDJSON output into one value per non-empty line, in output order, so a test can
// pick an event by position, such as events[0] for "started".
std::vector<lib::json::Value> Lines(const std::string& text) {
  std::vector<lib::json::Value> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(ParseJSON(line));
  }
  return out;
}

// Unlike Lines, this keeps blank lines, so a stray one in a recording would upset the comparison
// with the reported event count. A final newline adds no extra element. A file that cannot be
// opened gives an empty vector, so check for that before indexing.
std::vector<std::string> FileLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}


// A WebSocket client just big enough to read the text messages of a local server.
class WsReader {
 public:
  // Connects over loopback, sends the upgrade request and reads up to the end of the reply
  // headers. A failed connect or a timeout returns early with upgraded_ still false, so a caller
  // must check Upgraded() before it relies on Read.
  explicit WsReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // The key can be a constant because the accept header in the reply is not checked; only the
    // status line decides upgraded_.
    std::string req = "GET /zxi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)!::write(fd_, req.data(), req.size());
    // The headers may arrive in several pieces. The 5 s limit applies to each wait, not to the
    // whole handshake.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(5s)) return;
    }
    auto end = buf_.find("\r\n\r\n");
    upgraded_ = buf_.starts_with("HTTP/1.1 101");
    // The server may send its first frames right behind the headers. Erasing only through the
    // blank line, 4 bytes long, keeps those frames for Read.
    buf_.erase(0, end + 4);
  }
  ~WsReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Upgraded() const { return upgraded_; }

  // The next text message, or empty on timeout or close.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s) {
    // One deadline covers the whole call, so frames that are skipped do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Two bytes are the shortest WebSocket header: flags and opcode in the first, mask bit and
      // length in the second.
      if (buf_.size() >= 2) {
        auto b1 = static_cast<unsigned char>(buf_[1]);
        // The low seven bits are the payload length itself up to 125; 126 and 127 announce a
        // longer length field. Frames from a server are unmasked, so the payload follows the
        // header directly.
        size_t len = b1 & 0x7f, head = 2;
        if (len == 126 && buf_.size() >= 4) {
          // A 16-bit length in network byte order: bytes 0x01 0x2c give 256 + 44 = 300, and the
          // payload starts at offset 4.
          len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
          head = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          // The 64-bit form is built up from the most significant byte, eight bits at a time.
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
          head = 10;
        }
        // A len of 126 or 127 with head still at 2 means the extended length has not fully
        // arrived, so control falls through to read more. Once head has moved, len is a real
        // length whatever its value.
        if (len < 126 || head > 2) {
          // A partly received frame stays in buf_ untouched, and its header is decoded again after
          // the next Fill.
          if (buf_.size() >= head + len) {
            int opcode = static_cast<unsigned char>(buf_[0]) & 0x0f;
            std::string msg = buf_.substr(head, len);
            // The frame is removed before its opcode is looked at, so pings and other unwanted
            // frames are dropped too. The continue then tries the buffer again before waiting on
            // the socket, since one read may have brought several frames.
            buf_.erase(0, head + len);
            if (opcode == 1) return msg;
            if (opcode == 8) return std::nullopt;
            continue;
          }
        }
      }
      // The cast truncates, so less than a millisecond left counts as none. The check also keeps a
      // negative timeout away from poll, which would wait without limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(left)) return std::nullopt;
    }
  }

 private:
  // Waits once and appends the result of one read, which may be part of a frame or several. False
  // covers timeout, close and error alike; the callers do not tell them apart.
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool upgraded_ = false;
  // Bytes received but not yet consumed. After the handshake it starts at a frame boundary, and
  // Read keeps it so by removing whole frames only.
  std::string buf_;
};

class Mock : public ::testing::Test {
 protected:
  // Must stay declared before work, whose initialiser calls home.path(); members are initialised
  // in declaration order.
  e2e::TempDir home;
  fs::path work = home.path() / "app";

  void SetUp() override { fs::create_directories(work); }
  // Writes a file below the working directory, creating its folders and replacing old content. The
  // stream is a temporary, so the text is flushed and closed before the next statement can start
  // the program.
  void Write(const fs::path& rel, const std::string& text) {
    fs::path p = work / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Runs the program to its end inside work, so that relative paths in args and project files
  // written with Write resolve there. Tests that must signal a live process use e2e::Running
  // instead.
  e2e::Result Run(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    e2e::Options o;
    o.cwd = work;
    o.timeout = timeout;
    return e2e::Run(home.path(), args, o);
  }
};

// ---- list-scenarios and describe ------------------------------------------------

TEST_F(Mock, ListScenariosJSONAndText) {
  auto r = Run({"mock", "list-scenarios", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  lib::json::Value v = ParseJSON(r.out);
  std::vector<std::string> names;
  for (const auto& item : v["items"]) {
    names.push_back(item["name"]);
    EXPECT_FALSE(item["description"].get<std::string>().empty());
  }
  // ElementsAre checks the order as well as the names.
  EXPECT_THAT(names, ElementsAre("baseline", "focus_session", "stress_spike", "workout"));

  auto t = Run({"mock", "ls", "--no-color"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_THAT(t.out, StartsWith("Available scenarios\n\n  baseline             "));
  EXPECT_THAT(t.out, HasSubstr("\n  stress_spike         Sudden HR increase"));

  // Quiet leaves the heading out, not the list.
  auto q = Run({"mock", "list-scenarios", "-q"});
  EXPECT_THAT(q.out, StartsWith("  baseline             "));
}

TEST_F(Mock, DescribeStressSpikeJSON) {
  auto r = Run({"mock", "describe", "stress_spike", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  lib::json::Value v = ParseJSON(r.out);
  EXPECT_EQ(v["duration"], "8m");
  EXPECT_EQ(v["default_rate"], "50hz");
  // Comparing the dumped text pins the key order and the number format along with the values.
  EXPECT_EQ(lib::json::Dump(v["signals"]["ppg.hr_bpm"]), R"({"baseline":72,"noise":3,"rate":"1hz","unit":"bpm"})");
  // A signal that sets only a rate shows no baseline, noise or unit key at all, whereas a phase
  // without overrides still carries an empty object.
  EXPECT_EQ(lib::json::Dump(v["signals"]["touch.tap"]), R"({"rate":"0.5hz"})");
  ASSERT_EQ(v["phases"].size(), 3u);
  EXPECT_EQ(lib::json::Dump(v["phases"][0]), R"({"name":"baseline","duration":"2m","overrides":{}})");
  EXPECT_EQ(v["phases"][1]["name"], "spike");
  EXPECT_EQ(v["phases"][1]["duration"], "30s");
  EXPECT_EQ(lib::json::Dump(v["phases"][1]["overrides"]["ppg.hr_bpm"]), R"({"add":35})");
  EXPECT_EQ(lib::json::Dump(v["phases"][1]["overrides"]["ppg.hrv_rmssd_ms"]), R"({"multiply":0.6})");
  EXPECT_EQ(v["phases"][2]["name"], "recovery");
}

TEST_F(Mock, DescribeText) {
  // "scen" gives the same report as "describe". The "+35" expected below is the text form of the
  // spike phase's {"add":35}.
  auto r = Run({"mock", "scen", "stress_spike", "--no-color"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("8m · default 50 Hz · 3 phases: baseline, spike, recovery"));
  EXPECT_THAT(r.out, HasSubstr("ppg.hr_bpm          1 Hz  72"));
  EXPECT_THAT(r.out, HasSubstr("+35"));
  EXPECT_THAT(r.out, HasSubstr("Start it: tessarin mock start --scenario stress_spike"));
}

TEST_F(Mock, DescribeErrors) {
  // With --json the error is an object on stdout; without it, as in the later runs here, the
  // message goes to stderr. An unknown name exits with 4, a wrong number of arguments with 2.
  auto typo = Run({"mock", "describe", "basline", "--json"});
  EXPECT_EQ(typo.exit_code, 4);
  lib::json::Value e = ParseJSON(typo.out);
  EXPECT_EQ(e["error_code"], "KQ-MOCK-NOTFOUND");
  EXPECT_EQ(e["message"], "There is no scenario called \"basline\".");
  EXPECT_EQ(lib::json::Dump(e["did_you_mean"]), R"(["baseline"])");
  EXPECT_EQ(e["detail"], "Scenarios: baseline, focus_session, stress_spike, workout.");

  auto missing = Run({"mock", "describe", "--json"});
  EXPECT_EQ(missing.exit_code, 2);
  lib::json::Value m = ParseJSON(missing.out);
  EXPECT_EQ(m["message"], "Name a scenario");
  EXPECT_EQ(lib::json::Dump(m["valid_values"]), R"(["baseline","focus_session","stress_spike","workout"])");

  auto text = Run({"mock", "describe"});
  EXPECT_EQ(text.exit_code, 2);
  EXPECT_THAT(text.err, HasSubstr("Name a scenario"));
  EXPECT_THAT(text.err, HasSubstr("tessarin mock list-scenarios"));

  // Neither "a" nor "b" is a scenario, yet the exit code is 2 and not 4: the argument count is
  // judged before a name is looked up.
  auto extra = Run({"mock", "describe", "a", "b"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_THAT(extra.err, HasSubstr("too many arguments for \"tessarin mock describe\""));
}

TEST_F(Mock, DescribeCompletesScenarioNames) {
  // The last argument is the word being completed. Of the four scenario names only stress_spike
  // begins with "st".
  auto r = Run({"__complete", "mock", "describe", "st"});
  EXPECT_EQ(r.out, "stress_spike\tSudden HR increase, HRV drop, EDA spike then recovery\n:4\n");
  auto second = Run({"__complete", "mock", "describe", "baseline", ""});
  EXPECT_EQ(second.out, ":4\n") << "one scenario name only";
}

TEST_F(Mock, UserScenariosReplaceAndIgnore) {
  Write("scenarios/a.yaml", "name: baseline\ndescription: My own baseline\nduration: 1m\n");
  // This file and the one in sub are invalid YAML on purpose. If the loader read either, the
  // command would fail instead of listing scenarios.
  Write("scenarios/Z.YAML", "this: [is not read");
  Write("scenarios/sub/c.yaml", "also: [not read");
  auto r = Run({"mock", "list-scenarios", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  lib::json::Value v = ParseJSON(r.out);
  // Still four: the user's baseline takes the place of the built-in one and is not added beside
  // it.
  ASSERT_EQ(v["items"].size(), 4u);
  EXPECT_EQ(v["items"][0]["name"], "baseline");
  EXPECT_EQ(v["items"][0]["description"], "My own baseline");

  auto d = Run({"mock", "describe", "baseline", "--json"});
  EXPECT_EQ(ParseJSON(d.out)["duration"], "1m");
}

TEST_F(Mock, BrokenScenarioFileFailsEveryLoadingCommand) {
  Write("scenarios/b.yaml", "name: [broken\n");
  Write("scenarios/c.yaml", "name: typo\nduration: 10 minutes\n");
  // None of these asks for a scenario from the broken files; workout is built in. They fail all
  // the same because loading covers the whole folder.
  const std::vector<std::vector<std::string>> commands = {
      {"mock", "list-scenarios"},
      {"mock", "describe", "workout"},
      {"mock", "record", "--out", "r.ndjson", "--duration", "1s"},
  };
  for (const auto& args : commands) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_THAT(r.err, HasSubstr("failed to load scenarios: failed to load scenario from ")) << args[1];
    EXPECT_THAT(r.err, HasSubstr("b.yaml")) << args[1];
  }
  EXPECT_FALSE(fs::exists(work / "r.ndjson")) << "nothing is recorded after a load failure";

  // A duration that does not read is a load error too.
  fs::remove(work / "scenarios/b.yaml");
  // With b.yaml gone, the fault in c.yaml comes to light. It is valid YAML, so the error comes
  // from reading the duration and names the scenario, not a parse failure.
  auto r = Run({"mock", "list-scenarios"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to load scenarios: scenario \"typo\": time: unknown unit"));
}

// ---- record ---------------------------------------------------------------------

TEST_F(Mock, RecordEventsMatchTheFile) {
  auto r = Run({"mock", "record", "--out", "r.ndjson", "--duration", "2s", "--seed", "42", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Lines(r.out);
  // Just "started" and "done": a two-second run stays below the thousand payloads at which a
  // progress event appears.
  ASSERT_EQ(events.size(), 2u) << r.out;
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["scenario"], "baseline");
  EXPECT_EQ(events[0]["vendor"], "whoop");
  EXPECT_EQ(events[0]["duration"], "2s");
  EXPECT_EQ(events[0]["rate"], "50hz");
  EXPECT_EQ(events[0]["seed"], 42);
  EXPECT_EQ(events[0]["out"], "r.ndjson");
  EXPECT_EQ(events[1]["event"], "done");
  EXPECT_EQ(events[1]["ok"], true);
  EXPECT_EQ(events[1]["interrupted"], false);
  // Leaves 100 ms of slack below the two seconds asked for.
  EXPECT_GE(events[1]["duration_ms"].get<int>(), 1900);

  auto lines = FileLines(work / "r.ndjson");
  EXPECT_GT(lines.size(), 5u);
  EXPECT_EQ(static_cast<std::int64_t>(lines.size()), events[1]["events"].get<std::int64_t>());
  for (const auto& line : lines) {
    lib::json::Value p = ParseJSON(line);
    ASSERT_TRUE(p.is_object());
    EXPECT_TRUE(p.contains("recovery")) << line;
    // Parsing and dumping gives the same text back only if the line has no spare whitespace and
    // uses the same key order and number format.
    EXPECT_EQ(lib::json::Dump(p), line) << "compact, in the writer's own form";
  }
}

TEST_F(Mock, SameSeedSameValues) {
  // The first payload is made on the first tick, before timing can differ.
  auto first = [&](const std::string& seed, const std::string& out) {
    auto r = Run({"mock", "record", "--out", out, "--duration", "1s", "--seed", seed, "--vendor", "garmin", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = FileLines(work / out);
    if (lines.empty()) return std::string();
    lib::json::Value p = ParseJSON(lines[0]);
    return lib::json::Dump(p["dailies"][0]["restingHeartRate"]) + " " +
           lib::json::Dump(p["dailies"][0]["restingHeartRateHrv"]);
  };
  std::string a = first("42", "a.ndjson");
  std::string b = first("42", "b.ndjson");
  std::string c = first("7", "c.ndjson");
  // Without this check, two recordings with no lines would both yield an empty string and pass as
  // equal.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(Mock, RecordSetupFailures) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // Exit 2 marks errors in the command line, 4 an unknown scenario, and 1 a value or path refused
  // later; a bad rate is in that last group, unlike a bad duration. At 2e9hz a tick would last
  // 1/2e9 s, or 0.5 ns, hence the rounding to zero.
  const Case cases[] = {
      {{"--out", "x.ndjson", "--duration", "5x"}, 2,
       "invalid argument \"5x\" for \"--duration\" flag: time: unknown unit \"x\" in duration \"5x\""},
      {{"--out", "x.ndjson", "--rate", "50"}, 1, "invalid rate: rate \"50\" must be in the form <number>hz (e.g. 50hz)"},
      {{"--out", "x.ndjson", "--rate", "-5hz"}, 1, "invalid rate: rate must be positive"},
      {{"--out", "x.ndjson", "--rate", "2e9hz"}, 1, "invalid rate: rate \"2e9hz\" is too high; tick interval rounds to zero"},
      {{}, 2, "required flag(s) \"out\" not set"},
      {{"--out", "x.ndjson", "--scenario", "workot"}, 4, "There is no scenario called \"workot\" · did you mean workout?"},
      {{"--out", "nodir/x.ndjson"}, 1, "failed to create recorder: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"mock", "record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit) << c.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // The output file is not created until the other settings have been accepted, so a refused run
  // leaves nothing behind.
  EXPECT_FALSE(fs::exists(work / "x.ndjson"));
}

TEST_F(Mock, RecordWriteFailureEndsTheRun) {
  // Every write to /dev/full fails: the run must stop with the error, not hang or
  // report success.
  auto start = std::chrono::steady_clock::now();
  // The one-minute duration is twice the limit checked below, so a run that ignored the write
  // error would be caught. The high rate reaches a failing write soon even if output is buffered.
  auto r = Run({"mock", "record", "--out", "/dev/full", "--duration", "1m", "--rate", "1000hz", "--json"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.exit_code, 1);
  auto events = Lines(r.out);
  // "started" is still printed, because opening the device succeeds; "error" then takes the place
  // of "done".
  ASSERT_EQ(events.size(), 2u) << r.out;
  EXPECT_EQ(events[1]["event"], "error");
  EXPECT_THAT(events[1]["message"].get<std::string>(), StartsWith("recording error: "));
}

TEST_F(Mock, RecordTruncatesAndTalksInText) {
  // One long line of old content. Appending would leave an "x" at the start of the file, and
  // overwriting without truncation could leave a tail that counts as an extra line in the
  // comparison below.
  Write("r.ndjson", std::string(100000, 'x') + "\n");
  auto r = Run({"mock", "record", "--out", "r.ndjson", "--duration", "1s", "--no-color"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("● Recording baseline to r.ndjson  whoop format · 50 Hz · 1s\n\n"
                                "Replay it later: tessarin mock replay --in r.ndjson · Ctrl+C to stop early\n\n"));
  auto lines = FileLines(work / "r.ndjson");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0][0], '{') << "the old content is gone";
  EXPECT_THAT(r.out, HasSubstr("✓ Recorded " + std::to_string(lines.size()) + " events  r.ndjson · 1s\n"));

  auto quiet = Run({"mock", "record", "--out", "q.ndjson", "--duration", "1s", "-q"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(Mock, RecordTakesScenarioAndVendorFromProjectSettings) {
  Write(".tessarin/config.yaml", "mock:\n  scenario: workout\n  vendor: garmin\n");
  auto r = Run({"mock", "record", "--out", "r.ndjson", "--duration", "1s", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Lines(r.out);
  EXPECT_EQ(events[0]["scenario"], "workout");
  EXPECT_EQ(events[0]["vendor"], "garmin");
  EXPECT_NE(events[0]["seed"], 0) << "no seed: one from the clock";

  // The settings file is still in place, so this shows that the flag wins over the project's
  // scenario.
  auto flag = Run({"mock", "record", "--out", "r.ndjson", "--duration", "1s", "--scenario", "baseline", "--json"});
  EXPECT_EQ(Lines(flag.out)[0]["scenario"], "baseline");
}

TEST_F(Mock, RecordUntilInterrupted) {
  for (const std::string duration : {"unlimited", ""}) {
    e2e::Running p(home.path(), {"mock", "record", "--out", "r.ndjson", "--duration", duration, "--json"}, {}, work);
    // Waiting for "started" makes sure that the recording is under way before the sleep and the
    // signal.
    auto started = p.ReadLine();
    ASSERT_TRUE(started);
    EXPECT_EQ(ParseJSON(*started)["event"], "started");
    std::this_thread::sleep_for(700ms);
    p.Signal(SIGINT);
    auto done = p.ReadLine();
    ASSERT_TRUE(done) << duration;
    lib::json::Value d = ParseJSON(*done);
    EXPECT_EQ(d["event"], "done");
    EXPECT_EQ(d["interrupted"], true);
    // An interrupt is a normal end with exit code 0. The file is counted only after this wait,
    // when the process has exited and can write no more.
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(static_cast<std::int64_t>(FileLines(work / "r.ndjson").size()), d["events"].get<std::int64_t>())
        << "payloads in flight at the signal are drained into the file and the count";
  }
}

TEST_F(Mock, RecordReportsProgress) {
  // Every signal at 1000 Hz makes payloads fast enough to pass a thousand quickly.
  std::string yaml = "name: fast\nduration: 30s\nsignals:\n";
  // Fourteen signals at 1000 Hz offer up to 14,000 samples a second, so the first progress event,
  // due at 1000 payloads, comes well before the scenario's 30 s are over.
  for (const char* s : {"ppg.hr_bpm", "ppg.hrv_rmssd_ms", "accel.xyz_mps2", "gyro.xyz_rps", "temp.skin_c", "eda.us",
                        "screen.state", "app.activity", "touch.tap", "motion.activity", "notification.received",
                        "call.received", "swipe.gesture", "sleep.stages"}) {
    yaml += std::string("  ") + s + ":\n    rate: 1000hz\n";
  }
  Write("scenarios/fast.yaml", yaml);
  e2e::Running p(home.path(), {"mock", "record", "--out", "f.ndjson", "--scenario", "fast", "--rate", "1000hz", "--json"}, {}, work);
  auto started = p.ReadLine();
  ASSERT_TRUE(started);
  auto progress = p.ReadLine(30s);
  ASSERT_TRUE(progress);
  lib::json::Value v = ParseJSON(*progress);
  EXPECT_EQ(v["event"], "progress");
  EXPECT_EQ(v["events"], 1000);
  EXPECT_EQ(v["out"], "f.ndjson");
  // SIGTERM ends a recording as cleanly as SIGINT does in the test above.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// ---- replay ---------------------------------------------------------------------

TEST_F(Mock, ReplayPacesByTimestampsAtSpeed) {
  // The stamps lie at 0, 2 and 3 s, so at speed 2 the lines are due at 0, 1 and 1.5 s. The third
  // has its stamp under provenance.observed_at_utc, which shows that both places are read.
  Write("t.ndjson",
        "{\"ts\":\"2026-01-01T00:00:00Z\",\"n\":1}\n"
        "{\"ts\":\"2026-01-01T00:00:02Z\",\"n\":2}\n"
        "{\"provenance\":{\"observed_at_utc\":\"2026-01-01T00:00:03.000Z\"},\"n\":3}\n");
  e2e::Running p(home.path(), {"mock", "replay", "--in", "t.ndjson", "--speed", "2", "--port", "0", "--json"}, {}, work);
  auto started = p.ReadLine();
  ASSERT_TRUE(started);
  lib::json::Value s = ParseJSON(*started);
  EXPECT_EQ(s["records"], 3);
  EXPECT_EQ(s["speed"], 2);
  auto ready_line = p.ReadLine();
  ASSERT_TRUE(ready_line);
  lib::json::Value ready = ParseJSON(*ready_line);
  EXPECT_EQ(ready["event"], "ready");
  // Port 0 on the command line lets the system choose a free port; the "ready" event reports the
  // one in use.
  int port = ready["port"];
  EXPECT_EQ(ready["ws_url"], "ws://127.0.0.1:" + std::to_string(port) + "/zxi");

  // The first line goes out at once, usually before a client can connect (a client that
  // connects in time gets it too); the second a second later, leaving a loaded machine
  // time to connect; the third half a second after it.
  WsReader ws(port);
  ASSERT_TRUE(ws.Upgraded());
  auto m2 = ws.Read();
  // Drops the first line if this client connected in time to get it, so that m2 is the second line
  // either way.
  if (m2 && *m2 == "{\"ts\":\"2026-01-01T00:00:00Z\",\"n\":1}") m2 = ws.Read();
  auto t2 = std::chrono::steady_clock::now();
  auto m3 = ws.Read();
  auto gap = std::chrono::steady_clock::now() - t2;
  ASSERT_TRUE(m2 && m3);
  EXPECT_EQ(*m2, "{\"ts\":\"2026-01-01T00:00:02Z\",\"n\":2}");
  EXPECT_THAT(*m3, HasSubstr("\"n\":3"));
  // The nominal gap is 1 s / 2 = 500 ms. The upper bound of 800 ms stays below the 1 s that an
  // unscaled replay would take.
  EXPECT_GT(gap, 350ms);
  EXPECT_LT(gap, 800ms);

  auto done_line = p.ReadLine();
  ASSERT_TRUE(done_line);
  lib::json::Value done = ParseJSON(*done_line);
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["events"], 3);
  EXPECT_EQ(done["interrupted"], false);
  EXPECT_GE(done["duration_ms"].get<int>(), 950);
  EXPECT_LT(done["duration_ms"].get<int>(), 2000);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(Mock, ReplayUntimedLinesIgnoreSpeed) {
  Write("u.ndjson", "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n");
  auto r = Run({"mock", "replay", "--in", "u.ndjson", "--speed", "10", "--port", "0", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Lines(r.out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["events"], 3);
  // Three lines have two pauses of 100 ms, about 200 ms in total. If the speed of 10 applied to
  // them, the run would take some 20 ms.
  EXPECT_GE(events[2]["duration_ms"].get<int>(), 190);
}

TEST_F(Mock, ReplayLoopOfOneLineWaitsBetweenPasses) {
  for (const std::string content : {"{\"a\":1}\n", ""}) {
    Write("one.ndjson", content);
    e2e::Running p(home.path(), {"mock", "replay", "--in", "one.ndjson", "--loop", "--port", "0", "--json"}, {}, work);
    // These two reads consume "started" and "ready", so the next line after the signal is "done".
    ASSERT_TRUE(p.ReadLine());
    ASSERT_TRUE(p.ReadLine());
    std::this_thread::sleep_for(1s);
    p.Signal(SIGINT);
    auto done = p.ReadLine();
    ASSERT_TRUE(done);
    lib::json::Value d = ParseJSON(*done);
    EXPECT_EQ(d["interrupted"], true);
    EXPECT_EQ(d["records"], content.empty() ? 0 : 1);
    // A pass every 100 ms gives about ten events in the one-second sleep. A loop that paused only
    // between lines would never pause for a single line and would run far past 15.
    EXPECT_LE(d["events"].get<int>(), 15) << "one line per pass, a pause between passes";
    if (!content.empty()) {
      EXPECT_GE(d["events"].get<int>(), 4);
    }
    EXPECT_EQ(p.Wait(), 0);
  }
}

// Recordings of the mock commands carry no time stamps, so every line waits its 100 ms;
// Ctrl+C must end the replay there and then, not after the rest of the file.
TEST_F(Mock, ReplayStopsAtOnceOnInterrupt) {
  struct Case {
    int lines;
    bool loop;
  };
  // At 100 ms a line, 300 lines take 30 s and 100,000 nearly three hours, so neither can end by
  // itself within the time allowed; the third case would start over.
  for (const Case c : {Case{300, false}, Case{100000, false}, Case{300, true}}) {
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
    Write("vendor.ndjson", text);
    std::vector<std::string> args{"mock", "replay", "--in", "vendor.ndjson", "--port", "0", "--json"};
    if (c.loop) args.push_back("--loop");
    e2e::Running p(home.path(), args, {}, work);
    auto started = p.ReadLine();
    ASSERT_TRUE(started) << p.Err();
    auto ready = p.ReadLine();
    ASSERT_TRUE(ready) << p.Err();
    std::this_thread::sleep_for(300ms);
    p.Signal(SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    // This wait is far longer than the 1500 ms limit below, so a slow stop shows up as a measured
    // time and not merely as a missing line.
    auto done_line = p.ReadLine(10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(done_line) << c.lines << ": " << p.Err();
    lib::json::Value done = ParseJSON(*done_line);
    EXPECT_EQ(done["event"], "done") << c.lines;
    EXPECT_EQ(done["interrupted"], true) << c.lines;
    // In the 300 ms before the signal only a few lines fall due; a count near the file's size
    // would mean the rest had been flushed out.
    EXPECT_LT(done["events"].get<int>(), 50) << c.lines;
    EXPECT_LT(took, 1500ms) << c.lines << " lines: \"done\" follows the interrupt at once";
    EXPECT_EQ(p.Wait(), 0) << c.lines;
  }
}

TEST_F(Mock, ReplayFailures) {
  Write("long.ndjson", "{\"a\":\"" + std::string(70 * 1024, 'x') + "\"}\n");
  Write("ok.ndjson", "{\"a\":1}\n");
  // A port already taken.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays zero, so bind picks a free port, which getsockname then writes back into a. The
  // socket stays open until the cases are done to keep that port occupied.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // ok.ndjson is a readable recording, so its case can fail only at the port. The line in
  // long.ndjson holds more than 70 KiB, which the reader refuses instead of splitting.
  const Case cases[] = {
      {{"--in", "missing.ndjson"}, 1, "failed to read recording: failed to open recording file: "},
      {{"--in", "long.ndjson"}, 1, "failed to read recording: error reading file: "},
      {{"--in", "ok.ndjson", "--port", port}, 1, "WebSocket server error: "},
      {{}, 2, "required flag(s) \"in\" not set"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"mock", "replay"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit) << c.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  ::close(busy);
}

TEST_F(Mock, ReplayText) {
  Write("t.ndjson", "{\"a\":1}\n{\"a\":2}\n");
  auto r = Run({"mock", "replay", "--in", "t.ndjson", "--port", "0", "--speed", "2.5", "--no-color"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The expected texts stop short of the port and the elapsed time, which differ from run to run.
  // No client connects, hence "0 clients" below.
  EXPECT_THAT(r.out, StartsWith("● Replaying t.ndjson  2 records · 2.5× speed\n\nENDPOINTS\n  WebSocket   ws://127.0.0.1:"));
  EXPECT_THAT(r.out, HasSubstr("\n✓ Replayed in "));
  EXPECT_THAT(r.out, HasSubstr("  2 events · 0 clients\n"));
}

// ---- the group ------------------------------------------------------------------

TEST_F(Mock, GroupHelpAndAnnotations) {
  auto r = Run({"mock"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Generates, records and replays mock ZXI sensor data"));

  struct Case {
    std::string path;
    bool supports_json, long_running;
    std::string formats;
  };
  // record and replay accept --json in the tests above, but what they print is a stream of events.
  // They are therefore described as long-running with the format "ndjson", and supports_json is
  // false.
  const Case cases[] = {
      {"record", false, true, R"(["text","ndjson"])"},
      {"replay", false, true, R"(["text","ndjson"])"},
      {"describe", true, false, R"(["text","json"])"},
      {"list-scenarios", true, false, R"(["text","json"])"},
  };
  for (const auto& c : cases) {
    auto h = Run({"help", "mock", c.path, "--json"});
    ASSERT_EQ(h.exit_code, 0) << c.path;
    lib::json::Value v = ParseJSON(h.out);
    EXPECT_EQ(v["supports_json"], c.supports_json) << c.path;
    EXPECT_EQ(v["long_running"], c.long_running) << c.path;
    EXPECT_EQ(lib::json::Dump(v["formats"]), c.formats) << c.path;
  }
}

}  // namespace
