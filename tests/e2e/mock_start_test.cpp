// tessarin mock start, run as the built program in the background and read by real
// clients: a WebSocket client over a plain socket, curl for HTTP and the event stream,
// a UDP socket, and headless Chromium for the dashboard when it is installed. Every
// port is a free one on 127.0.0.1.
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

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "harness.h"
#include "transport/testing/clients.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using e2e::Running;

// A WebSocket client on a plain socket: the opening handshake, then unmasked text
// frames from the server.
class WsClient {
 public:
  // Connected and upgraded, or an empty client (ok() false) with the server's answer.
  WsClient(int port, const std::string& path, const std::string& origin = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An early return leaves ok_ false and answer_ empty; the destructor still closes the socket.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // The key can be a constant because the accept value the server derives from it is not checked
    // here; the status line alone decides.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    // Leaving the header out stands for a client that is not a browser page.
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    (void)!::write(fd_, req.data(), req.size());
    // The answer may arrive in pieces, so reading goes on until the blank line that ends the
    // headers. The 5 seconds apply to each piece.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(5s)) return;
    }
    std::size_t end = buf_.find("\r\n\r\n") + 4;
    answer_ = buf_.substr(0, end);
    // Bytes after the headers are already the first frames. They stay in buf_ for Take; dropping
    // them would lose messages or split a frame.
    buf_.erase(0, end);
    // A refusal such as 403 also lands here, with ok_ false and the answer kept for the test to
    // look at.
    ok_ = answer_.starts_with("HTTP/1.1 101");
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& answer() const { return answer_; }

  // The next text message, or nullopt on timeout or a closed connection.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 10s) {
    // One deadline for the whole call, so a run of skipped frames cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is looked at before the socket, since one read can bring several frames.
      // Polling first could time out with a message already in hand.
      if (auto msg = Take()) {
        if (msg->first == 1) return msg->second;
        if (msg->first == 8) return std::nullopt;  // close
        // Other frames, such as pings, are dropped without a reply.
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(left)) return std::nullopt;
    }
  }

  // Sends one text message, masked as a client must.
  bool Send(const std::string& text) {
    std::string frame;
    // 0x80 marks the final frame of a message and 1 is the opcode for text.
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      // The high bit says that the payload is masked. A text of 5 bytes gives 0x85.
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      // 126 announces a length in the next two bytes, high byte first: 300 becomes 0x01 0x2C. This
      // form reaches up to 65,535 bytes, so texts must not be longer.
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>((text.size() >> 8) & 0xff));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    // The protocol demands a mask from clients but leaves its value open, so a constant will do.
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // The four mask bytes repeat over the text, so byte 5 is combined with mask[1].
    for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    // A partial write counts as a failure; the rest is not sent again.
    return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

  // Reads and drops messages until the server closes the connection (true) or the
  // timeout passes (false).
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Empties the buffer before polling, since a close frame may sit behind messages that no one
      // has read.
      while (auto msg = Take()) {
        if (msg->first == 8) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // The end of the stream and a read error both count as closed. Fill reports these with the
      // same false as a timeout, which is why this method polls and reads for itself.
      if (n <= 0) return true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // Makes one wait and one read, and adds what came to buf_. False covers a timeout, a closed
  // connection and an error alike. One call may bring less than a frame, so callers loop.
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // One whole frame from the buffer: (opcode, payload).
  std::optional<std::pair<int, std::string>> Take() {
    // Here and below, an incomplete frame returns nullopt with the buffer untouched, so the caller
    // can add bytes and try again from the start.
    if (buf_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    // Only the opcode is used and the final-frame bit is ignored, so each frame is taken as a
    // message of its own.
    int opcode = b[0] & 0x0f;
    // The low seven bits are the length itself up to 125, or a marker for a longer form.
    std::uint64_t len = b[1] & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      // For the bytes 0x81 0x7E 0x01 0x2C the length is 1 * 256 + 44 = 300 and the payload starts
      // at byte 4, so 304 bytes must be there.
      len = (std::uint64_t{b[2]} << 8) | b[3];
      head = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      // Eight bytes, high byte first; each round moves the earlier ones up by eight bits.
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      head = 10;
    }
    if (buf_.size() < head + len) return std::nullopt;
    std::string payload = buf_.substr(head, len);
    // Removes just this frame; the start of the next one may already follow it.
    buf_.erase(0, head + len);
    return std::make_pair(opcode, payload);
  }

  // Owned by this object and closed in the destructor, so a client must not be copied.
  int fd_ = -1;
  bool ok_ = false;
  std::string answer_;
  // Bytes received but not yet taken as frames. Outside Take it always begins at a frame boundary
  // once the handshake is done.
  std::string buf_;
};

// A UDP socket on 127.0.0.1 that registers with the stream and reads datagrams.
class UdpClient {
 public:
  // The port is left at zero, so the system picks a free one when binding. The stream replies to
  // that address after the first datagram from here.
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpClient() { ::close(fd_); }
  void Send(int port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Large enough for the biggest UDP datagram over IPv4, so nothing is cut off.
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero bytes is an empty datagram, not a closed connection as on a TCP socket, so only a
    // negative count is a failure.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// A Chromium (or Chrome) on this machine, if any.
std::optional<std::string> FindChromium() {
  // The first executable match wins, with the names in order of preference and /usr/bin tried
  // before /usr/local/bin.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
      std::string path = std::string(dir) + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return std::nullopt;
}

// Run options with a time limit, so a command that should have been refused but starts to stream
// cannot hang the test.
e2e::Options Within(std::chrono::milliseconds timeout, const fs::path& cwd = {}) {
  e2e::Options o;
  o.timeout = timeout;
  o.cwd = cwd;
  return o;
}

using e2e::Http;
using transport::testing::FreeStreamPorts;
using e2e::ParseOrNull;

// Gives each test its own home directory and the first of three ports in a row. The ports are only
// found free, not held, so the program under test can bind them.
class MockStart : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeStreamPorts();
    // A zero means that no ports were found; the failed assertion keeps the test body from
    // running.
    ASSERT_NE(port_, 0);
  }

  // curl with the status code on a last line of its own.
  Http Curl(std::vector<std::string> args) {
    // The -w text puts a newline and the status code after the body, so one output carries both.
    std::vector<std::string> full{"-s", "--max-time", "10", "-w", "\n%{http_code}"};
    full.insert(full.end(), args.begin(), args.end());
    e2e::Result r = e2e::RunProgram("curl", home_.path(), full);
    Http h;
    // The last newline is the one added by -w. For a body that ends in a newline, the output ends
    // in "}\n\n405": the status is 405 and the body keeps its own newline.
    std::size_t nl = r.out.rfind('\n');
    // With no newline in the output there is no status to read, and the caller gets a default
    // Http.
    if (nl == std::string::npos) return h;
    h.status = std::atoi(r.out.c_str() + nl + 1);
    h.body = r.out.substr(0, nl);
    return h;
  }
  // The control paths are served on the same port as the WebSocket stream.
  std::string Control(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Port(int offset = 0) const { return std::to_string(port_ + offset); }

  e2e::TempDir home_;
  int port_ = 0;
};

TEST_F(MockStart, EveryClientKindLiveControlAndInterrupt) {
  const fs::path out = home_.path() / "out.ndjson";
  // The high rate makes messages arrive at once, so the reads below do not wait long.
  Running run(home_.path(), {"mock", "start", "--port", Port(), "--json", "--rate", "200hz", "--out", out.string()});
  lib::json::Value started = run.Event();
  EXPECT_EQ(started["event"], "started");
  EXPECT_EQ(started["scenario"], "baseline");
  EXPECT_EQ(started["port"], port_);
  // Clients connect only after this event: started comes before the ports are open, ready once
  // they are.
  lib::json::Value ready = run.Event();
  ASSERT_EQ(ready["event"], "ready") << run.Err();
  EXPECT_EQ(ready["ws_url"], "ws://127.0.0.1:" + Port() + "/zxi");
  EXPECT_EQ(ready["url"], ready["ws_url"]);
  EXPECT_EQ(ready["sse_url"], "http://127.0.0.1:" + Port(1) + "/zxi/sse");
  EXPECT_EQ(ready["udp_url"], "udp://127.0.0.1:" + Port(2));
  EXPECT_FALSE(ready.contains("dashboard_url"));

  // This client and from_file stay connected to the end of the test, since the status check below
  // counts them.
  WsClient ws(port_, "/zxi");
  ASSERT_TRUE(ws.ok()) << ws.answer();
  std::optional<std::string> msg = ws.Read();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(ParseOrNull(*msg).contains("recovery")) << *msg;
  // A page opened from a file (Origin "null") may read the stream.
  WsClient from_file(port_, "/zxi", "null");
  EXPECT_TRUE(from_file.ok()) << from_file.answer();
  WsClient other_site(port_, "/zxi", "https://evil.example");
  EXPECT_FALSE(other_site.ok());
  EXPECT_THAT(other_site.answer(), HasSubstr("403"));

  UdpClient udp;
  // A UDP socket has no connection, so this datagram is what tells the stream where to send.
  udp.Send(port_ + 2, "subscribe");
  std::optional<std::string> datagram = udp.Receive();
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(ParseOrNull(*datagram).contains("recovery"));

  // The stream does not end by itself, so curl is stopped after 2 seconds. That makes its exit
  // code useless, and only the output is checked. -N turns off its buffering.
  e2e::Result sse = e2e::RunProgram("curl", home_.path(), {"-sN", "--max-time", "2", ready["sse_url"].get<std::string>()});
  ASSERT_THAT(sse.out, HasSubstr("data: {")) << sse.err;
  // Skips the six characters of "data: " and stops before the newline, which leaves the JSON of
  // the first event.
  std::string first = sse.out.substr(6, sse.out.find('\n') - 6);
  EXPECT_TRUE(ParseOrNull(first).contains("recovery")) << first;

  Http status = Curl({Control("/control/status")});
  ASSERT_EQ(status.status, 200);
  lib::json::Value doc = ParseOrNull(status.body);
  EXPECT_EQ(doc["scenario"], "baseline");
  // Two are ws and from_file; the refused client is not counted.
  EXPECT_EQ(doc["clients"]["ws"], 2);
  EXPECT_EQ(doc["clients"]["udp"], 1);

  Http get_pause = Curl({Control("/control/pause")});
  EXPECT_EQ(get_pause.status, 405);
  EXPECT_EQ(get_pause.body, "{\"error\":\"use POST\"}\n");
  // The null origin that may read the stream above may not control it.
  Http null_pause = Curl({"-X", "POST", "-H", "Origin: null", Control("/control/pause")});
  EXPECT_EQ(null_pause.status, 403);
  // A Host header that names another site is refused, even though the connection comes in on
  // 127.0.0.1.
  Http rebound = Curl({"-X", "POST", "-H", "Host: evil.example", Control("/control/pause")});
  EXPECT_EQ(rebound.status, 403);

  struct Step {
    std::vector<std::string> args;
    std::string key;
    std::string want;
  };
  // The steps run in order against one process, each changing its state. They cover values in the
  // query string as well as in a JSON body.
  const std::vector<Step> steps = {
      {{"-X", "POST", Control("/control/pause")}, "paused", "true"},
      {{"-X", "POST", Control("/control/resume")}, "paused", "false"},
      {{"-X", "POST", Control("/control/rate?rate=10hz")}, "rate", "\"10hz\""},
      {{"-X", "POST", "-d", R"({"scenario":"workout"})", Control("/control/scenario")}, "scenario", "\"workout\""},
      {{"-X", "POST", Control("/control/rate?rate=200hz")}, "rate", "\"200hz\""},
  };
  for (const Step& s : steps) {
    // Relies on the URL being the last argument of each step.
    SCOPED_TRACE(s.args.back());
    Http h = Curl(s.args);
    ASSERT_EQ(h.status, 200) << h.body;
    // Compared as JSON text, so a wanted string carries its quotes and a boolean does not.
    EXPECT_EQ(lib::json::Dump(ParseOrNull(h.body)[s.key]), s.want);
  }
  // A number with a unit of time is not a rate: the ending has to be hz.
  Http bad_rate = Curl({"-X", "POST", Control("/control/rate?rate=100ms")});
  EXPECT_EQ(bad_rate.status, 400);
  EXPECT_EQ(bad_rate.body, R"({"error":"KQ-MOCK-003: \"100ms\" is not a rate."})" "\n");

  // One signal: the run shuts down in order (a second one while the stop is pending would
  // end the process at once, as a person pressing Ctrl+C again asks).
  run.Signal(SIGINT);
  lib::json::Value done = run.Event();
  ASSERT_EQ(done["event"], "done") << run.Out() << run.Err();
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["interrupted"], true);
  EXPECT_EQ(done["scenario"], "baseline") << "the scenario the run started with";
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // Only one message was read from ws, so its backlog is read and dropped here until the close
  // shows up.
  EXPECT_TRUE(ws.WaitClosed()) << "clients are disconnected at the end";

  std::int64_t events = done["events"].get<std::int64_t>();
  EXPECT_GT(events, 0);
  // Opened after the process has exited, so the file is complete and its lines can be compared
  // with the reported count.
  std::ifstream in(out);
  std::int64_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, events) << "the count is that of the payloads delivered";
  EXPECT_THAT(run.Out(), Not(HasSubstr("\"event\":\"error\"")));
}

TEST_F(MockStart, DurationEndsTheRun) {
  // --format ndjson is expected to give the same events as --json does in the other tests.
  Running json(home_.path(), {"mock", "start", "--port", Port(), "--format", "ndjson", "--duration", "2s"});
  EXPECT_EQ(json.Event()["event"], "started");
  EXPECT_EQ(json.Event()["event"], "ready");
  lib::json::Value done = json.Event(10s);
  ASSERT_EQ(done["event"], "done") << json.Err();
  EXPECT_EQ(done["interrupted"], false);
  // The scenario's clock starts a few milliseconds before the listeners are up.
  EXPECT_GE(done["duration_ms"].get<std::int64_t>(), 1900);
  // A wide upper bound, so a slow machine does not fail the test while a run that ignores its
  // duration still does.
  EXPECT_LT(done["duration_ms"].get<std::int64_t>(), 6000);
  EXPECT_EQ(json.Wait(), 0);

  // Uses the same ports again, which works only because the first run has exited and let go of
  // them.
  e2e::Result text = e2e::Run(home_.path(), {"mock", "start", "--port", Port(), "--duration", "1s"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Streaming baseline"));
  EXPECT_THAT(text.out, HasSubstr("stops after 1s"));
  EXPECT_THAT(text.out, HasSubstr("ws://127.0.0.1:" + Port() + "/zxi"));
  EXPECT_THAT(text.out, HasSubstr("Stopped after 1s"));
  EXPECT_THAT(text.out, HasSubstr("0 clients"));

  e2e::Result quiet = e2e::Run(home_.path(), {"mock", "start", "--port", Port(), "--duration", "1s", "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(MockStart, RefusedBeforeStreaming) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string text;
  };
  // The exit codes differ by kind of mistake: 2 for a flag value that does not parse, 4 for an
  // unknown scenario, 1 for a rate that is refused later.
  const std::vector<Case> cases = {
      {"duration that does not parse", {"--duration", "soon"}, 2, "invalid argument \"soon\" for \"--duration\" flag"},
      {"negative duration", {"--duration", "-5s"}, 2, "invalid argument \"-5s\" for \"--duration\" flag"},
      {"unknown scenario", {"--scenario", "workot"}, 4, "There is no scenario called \"workot\""},
      {"bad rate", {"--rate", "fast"}, 1, "invalid rate: rate \"fast\" must be in the form <number>hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"mock", "start", "--port", Port()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No valid duration is given in these cases, so without the limit a run that was wrongly
    // accepted would stream on.
    e2e::Result r = e2e::Run(home_.path(), args, Within(10s));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // Both outputs are joined, so the check does not depend on which one carries the message.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.text));
    EXPECT_THAT(r.out, Not(HasSubstr("Streaming")));
  }
  e2e::Result json = e2e::Run(home_.path(), {"mock", "start", "--port", Port(), "--scenario", "workot", "--json"});
  EXPECT_EQ(json.exit_code, 4);
  // Events are one to a line, so the text before the first newline is a whole JSON document.
  lib::json::Value err = ParseOrNull(json.out.substr(0, json.out.find('\n')));
  EXPECT_EQ(err["event"], "error") << json.out;
  EXPECT_EQ(err["error_code"], "KQ-MOCK-NOTFOUND");
  EXPECT_THAT(lib::json::Dump(err["did_you_mean"]), HasSubstr("workout"));
}

TEST_F(MockStart, PortInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Occupies the second of the three ports, not the one named on the command line: the program
  // must notice a clash on a neighbouring port too.
  a.sin_port = htons(static_cast<uint16_t>(port_ + 1));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);

  e2e::Result json = e2e::Run(home_.path(), {"mock", "start", "--port", Port(), "--json"}, Within(15s));
  EXPECT_EQ(json.exit_code, 5) << json.out << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"event\":\"started\""));
  // The order of events shows in the failure: started is printed before the ports are tried, and
  // ready must not follow.
  EXPECT_THAT(json.out, Not(HasSubstr("\"event\":\"ready\"")));
  EXPECT_THAT(json.out, HasSubstr("\"error_code\":\"KQ-MOCK-004\""));

  e2e::Result text = e2e::Run(home_.path(), {"mock", "start", "--port", Port()}, Within(15s));
  EXPECT_EQ(text.exit_code, 5);
  // The message names all three ports, though only the middle one is taken.
  EXPECT_THAT(text.out + text.err, HasSubstr("Can't start the mock stream: port " + Port() + ", " + Port(1) + " or " +
                                             Port(2) + " is already in use"));
  // The suggested command moves ten ports up, well clear of the three that were tried.
  EXPECT_THAT(text.out + text.err, HasSubstr("tessarin mock start --port " + Port(10)));
  ::close(fd);
}

TEST_F(MockStart, PortFromTheProjectSettings) {
  const fs::path project = home_.path() / "app";
  fs::create_directories(project / ".tessarin");
  // The settings are found through the working directory, which each run below sets to this
  // project.
  std::ofstream(project / ".tessarin" / "config.yaml") << "mock:\n  port: " << port_ << "\n  vendor: garmin\n";
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string vendor;
  };
  const int other = FreeStreamPorts();
  // With no flags the values come from the file; in the second case the flags win over it.
  const std::vector<Case> cases = {
      {{}, port_, "garmin"},
      {{"--port", std::to_string(other), "--vendor", "whoop"}, other, "whoop"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"mock", "start", "--json", "--duration", "300ms"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Result r = e2e::Run(home_.path(), args, Within(15s, project));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    lib::json::Value started = ParseOrNull(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(started["port"], c.port);
    EXPECT_EQ(started["vendor"], c.vendor);
  }
}

// The dashboard, with no browser opener on the search path (so none opens here).
TEST_F(MockStart, Dashboard) {
  // An empty directory as the whole search path. The program itself is still found, because it is
  // not looked up there.
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  int web_port = FreeStreamPorts();
  Running run(home_.path(),
              {"mock", "start", "--port", Port(), "--json", "--rate", "100hz", "--web", "--web-port",
               std::to_string(web_port)},
              {{"PATH", bin.string()}});
  EXPECT_EQ(run.Event()["event"], "started");
  lib::json::Value ready = run.Event();
  ASSERT_EQ(ready["event"], "ready") << run.Err();
  const std::string url = "http://127.0.0.1:" + std::to_string(web_port);
  EXPECT_EQ(ready["dashboard_url"], url);
  // Failing to open a browser is only a warning: the run goes on and tells the user which address
  // to open.
  EXPECT_TRUE(run.WaitErr("could not open browser")) << run.Err();
  EXPECT_THAT(run.Err(), HasSubstr("(open " + url + " manually)"));

  Http page = Curl({url + "/"});
  ASSERT_EQ(page.status, 200);
  // The page must carry the relay's address with the port chosen for this run.
  EXPECT_THAT(page.body, HasSubstr("ws://127.0.0.1:" + std::to_string(web_port) + "/ws"));
  // The script itself is thrown away. The status still reaches Curl, since -w writes to standard
  // output whatever -o says.
  Http chart = Curl({"-o", "/dev/null", url + "/static/chart.umd.min.js"});
  EXPECT_EQ(chart.status, 200) << "the chart library is served by the program itself";

  // The page reads through this relay on the dashboard's own port, where each message is wrapped
  // in an envelope with its source.
  WsClient relay(web_port, "/ws");
  ASSERT_TRUE(relay.ok()) << relay.answer();
  std::optional<std::string> msg = relay.Read();
  ASSERT_TRUE(msg);
  lib::json::Value envelope = ParseOrNull(*msg);
  EXPECT_EQ(envelope["source"], "wear");
  EXPECT_TRUE(envelope["payload"].is_object());

  // A real browser, when one is installed: the page loads its chart library, connects
  // through the relay and shows live values. It is asked through its debugging port.
  if (std::optional<std::string> chromium = FindChromium()) {
    const int debug_port = FreeStreamPorts();
    // Its profile lives in the temporary home, so it neither uses nor changes that of the person
    // running the tests.
    Running browser(home_.path(),
                    {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
                     "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=" + std::to_string(debug_port),
                     "--user-data-dir=" + (home_.path() / "chromium").string(), url + "/"},
                    {}, {}, *chromium);
    std::string target;
    // Up to 100 tries with pauses of 200 ms, about 20 seconds plus the requests. Until the
    // debugging port answers, the body does not parse as an array and the loop goes round again.
    for (int i = 0; i < 100 && target.empty(); ++i) {
      Http list = Curl({"http://127.0.0.1:" + std::to_string(debug_port) + "/json/list"});
      lib::json::Value pages = ParseOrNull(list.body);
      if (pages.is_array()) {
        for (const auto& p : pages) {
          // The list may hold other targets, so only a page showing the dashboard counts.
          if (p.value("type", "") == "page" && p.value("url", "").starts_with(url)) {
            target = p.value("webSocketDebuggerUrl", "");
          }
        }
      }
      if (target.empty()) std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(target.empty()) << "the browser did not open the page: " << browser.Err();
    WsClient devtools(debug_port, target.substr(target.find('/', std::string("ws://").size())));
    ASSERT_TRUE(devtools.ok()) << devtools.answer();
    // Joins four readings into one string: "Connected|12 messages|61|function" is a working page,
    // "Connected|0 messages|—|function" one that has no data yet.
    const std::string probe =
        "[document.getElementById('conn-state').textContent, document.getElementById('wear-count').textContent,"
        " document.querySelector('[data-signal=hr]').textContent, typeof Chart].join('|')";
    std::string seen;
    // Up to 60 probes, 250 ms apart. Each has its own id, so a late reply to an earlier probe is
    // not taken for the current one.
    for (int id = 1; id <= 60; ++id) {
      lib::json::Value call = {{"id", id},
                               {"method", "Runtime.evaluate"},
                               {"params", {{"expression", probe}, {"returnByValue", true}}}};
      ASSERT_TRUE(devtools.Send(lib::json::Dump(call)));
      for (std::optional<std::string> reply; (reply = devtools.Read(5s));) {
        lib::json::Value v = ParseOrNull(*reply);
        // Replies to other probes and messages without an id are passed over.
        if (v.value("id", 0) != id) continue;
        seen = v["result"]["result"].value("value", "");
        break;
      }
      // Stops as soon as the page is live. If that does not happen, the last reading is kept, and
      // the checks below tell which part was missing.
      if (seen.starts_with("Connected|") && !seen.contains("|0 messages|") && !seen.contains("|—|")) break;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(seen.starts_with("Connected|")) << seen;
    EXPECT_THAT(seen, Not(HasSubstr("|0 messages|"))) << "the page received messages";
    EXPECT_THAT(seen, Not(HasSubstr("|—|"))) << "the heart rate shows a live value";
    EXPECT_TRUE(seen.ends_with("|function")) << "the chart library was served and loaded";
  } else {
    // A missing browser does not fail the test; the checks made over HTTP and the relay still
    // count.
    std::cerr << "chromium is not installed: the page was not loaded in a browser\n";
  }

  // SIGTERM must end the run in the same orderly way as the SIGINT of the first test, with a done
  // event and exit status 0.
  run.Signal(SIGTERM);
  lib::json::Value done = run.Event();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["interrupted"], true);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_TRUE(relay.WaitClosed()) << "the relay's pages are disconnected when the dashboard stops";
}

}  // namespace
