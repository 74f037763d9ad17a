// tessarin receiver as a running program: events, receipts, files and the end of a run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "transport/testing/clients.h"
#include "lib/json.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The program running in the background, read line by line, stopped by a signal.
class ReceiverRun {
 public:
  // The child gets an environment built from nothing: HOME and TMPDIR both point into `home`, and
  // only PATH and ASAN_OPTIONS are passed through, when set. With no `cwd` it runs in `home`.
  ReceiverRun(const std::filesystem::path& home, const std::vector<std::string>& args, std::filesystem::path cwd = {}) {
    std::vector<std::string> env_strings = {"HOME=" + home.string(), "TMPDIR=" + home.string(), "LANG=C.UTF-8"};
    if (const char* p = std::getenv("PATH")) env_strings.push_back(std::string("PATH=") + p);
    if (const char* a = std::getenv("ASAN_OPTIONS")) env_strings.push_back(std::string("ASAN_OPTIONS=") + a);
    // Pointers are taken only after the last push_back: a growing vector moves its strings and
    // would leave earlier pointers dangling. The same order holds for argv, and both arrays need
    // their closing null.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{e2e::Binary()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the started program; the dup2 actions
    // below make copies 1 and 2, which stay open across the exec.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The directory change is a spawn action, so it happens in the child and the test process
    // keeps its own working directory.
    std::string dir = (cwd.empty() ? home : cwd).string();
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now. Were they still open, reading would not reach end
    // of file when the child exits, and Wait relies on that end.
    out_ = out[0];
    err_ = err[0];
  }
  // Covers a test that leaves early, for example through a failed ASSERT: SIGKILL cannot be
  // caught, and waitpid then reaps the child. Once Wait has reaped it, `exited_` prevents a signal
  // to a process id that may have been reused.
  ~ReceiverRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The next line of standard output (without its line feed), or empty on timeout or end.
  std::optional<std::string> Line(std::chrono::milliseconds timeout = 20s) {
    // One deadline for the whole call, so a line that arrives in several pieces does not restart
    // the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer is searched before any polling, so lines collected by Wait can still be taken
      // after the program has ended, even with a zero timeout. From "a\nb" this returns "a" and
      // leaves "b", which has no line feed yet, for a later read or RestOut.
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(out_, out_buf_, static_cast<int>(left.count()))) return std::nullopt;
    }
  }
  // Reads lines until one holds the text; that line, or empty.
  std::optional<std::string> LineWith(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = Line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!l) return std::nullopt;
      // The matching line is recorded too, so in a test that reads through LineWith alone, Seen()
      // followed by RestOut() is the complete output.
      seen_ += *l + "\n";
      if (l->find(text) != std::string::npos) return l;
    }
    return std::nullopt;
  }

  // Sends the signal and waits for the program to end; its exit code.
  int Stop(int sig = SIGINT) {
    ::kill(pid_, sig);
    return Wait();
  }
  // Drains both pipes before reaping: a child blocked on writing to a full pipe could not exit.
  // The loop normally ends when both streams have reached their end.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out_ >= 0 || err_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // A stream already finished has descriptor -1, which poll ignores, returning zero revents
      // for it.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
      // POLLHUP can arrive while data is still in the pipe, so a hangup alone closes nothing; the
      // descriptor is closed when a read yields no more bytes.
      if (out_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadSome(out_, out_buf_)) {
        ::close(out_);
        out_ = -1;
      }
      if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadSome(err_, err_buf_)) {
        ::close(err_);
        err_ = -1;
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    // A death by signal maps to 128 plus its number, as in a shell: SIGINT (2) gives 130. A result
    // of 0 from Stop therefore shows that the program handled the signal and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Standard output after the lines already taken, and standard error, once stopped.
  const std::string& RestOut() const { return out_buf_; }
  // Standard error is read in Wait alone, so this is empty until then.
  const std::string& Err() const { return err_buf_; }
  // The lines LineWith passed over.
  const std::string& Seen() const { return seen_; }

 private:
  // Makes one read, which blocks when nothing is pending, so callers poll first. End of file and a
  // read error both give false.
  static bool ReadSome(int fd, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // A closed descriptor must fail at once: poll would ignore the -1 and sit out the whole timeout.
  // One successful call may bring part of a line or several lines.
  bool Pump(int fd, std::string& buf, int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    return ReadSome(fd, buf);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_, seen_;
};

// Status 0 means that no usable answer came, such as a refused connection; the retry loops in the
// tests depend on it.
struct RawAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request on its own connection to 127.0.0.1.
RawAnswer Request(int port, const std::string& method, const std::string& path, const std::vector<std::string>& headers,
               const std::string& body = "") {
  RawAnswer a;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  // "Connection: close" makes the end of the stream mark the end of the response, so the reader
  // below needs no length handling. Content-Length is added here and does not belong in `headers`.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would kill the test. After a failed send the answer is still read, since the
    // server may have refused early.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  // The ten seconds apply to each wait, not to the whole response.
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " is 9 characters, so the code sits at offsets 9 to 11 and atoi stops at the space
  // after it: "HTTP/1.1 401 ..." gives 401.
  if (resp.size() > 12) a.status = std::atoi(resp.c_str() + 9);
  if (auto end = resp.find("\r\n\r\n"); end != std::string::npos) a.body = resp.substr(end + 4);
  return a;
}

// A document the receiver accepts, whose values return in the receipt: range "a to b", one
// summary, no insights. Setting the id through the JSON value gets it escaped properly.
std::string Doc(const std::string& id) {
  lib::json::Value v = lib::json::Value::parse(R"({"schema":"tessarin.zxi.export.v1",
    "created_at_utc":"2026-03-01T10:00:00Z","range":{"from_utc":"a","to_utc":"b"},
    "device":{"platform":"android","app_version":"3.1"},"summaries":[{"id":"s"}],"insights":[]})");
  v["export_id"] = id;
  return v.dump();
}

// The id header is independent of the id inside the document, and the tests may let them differ.
// An empty token still sends a Bearer header, with nothing after the scheme.
std::vector<std::string> Headers(const std::string& token, const std::string& id, const std::string& key = "") {
  std::vector<std::string> h = {"Authorization: Bearer " + token, "Content-Type: application/json",
                                "X-Tessarin-Export-Id: " + id};
  if (!key.empty()) h.push_back("Idempotency-Key: " + key);
  return h;
}

// A missing line and one that does not parse both become a null value, so callers need not check
// the optional first.
lib::json::Value Event(const std::optional<std::string>& line) {
  if (!line) return nullptr;
  auto v = lib::json::Parse(*line);
  return v ? *v : lib::json::Value(nullptr);
}

TEST(Receiver, EventsReceiptsAndCountsOfARun) {
  e2e::TempDir home;
  int port = transport::testing::FreeTcpPort();
  ReceiverRun r(home.path(), {"receiver", "--host", "127.0.0.1", "--port", std::to_string(port), "--token", "t0k", "--json"});
  lib::json::Value started = Event(r.Line());
  EXPECT_EQ(started["event"], "started");
  EXPECT_EQ(started["host"], "127.0.0.1");
  EXPECT_EQ(started["port"], port);
  EXPECT_EQ(started["output_format"], "json");
  EXPECT_EQ(started["gzip"], false);
  lib::json::Value ready = Event(r.Line());
  // The single attempt at the first request below depends on this event having been seen; no retry
  // follows.
  ASSERT_EQ(ready["event"], "ready") << r.Err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(ready["url"], url);
  EXPECT_EQ(ready["endpoint"], url + "/v1/zxi/import");
  EXPECT_EQ(ready["token"], "t0k");

  RawAnswer first = Request(port, "POST", "/v1/zxi/import", Headers("t0k", "e-1", "k-1"), Doc("e-1"));
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, StartsWith(R"({"receipt":{"export_id":"e-1","received_at":")"));
  EXPECT_THAT(first.body, HasSubstr(R"("range":"a to b","summary_count":1,"insight_count":0,"platform":"android"},"status":"ok"})"));
  lib::json::Value item = Event(r.Line());
  EXPECT_EQ(item["event"], "item");
  EXPECT_EQ(item["kind"], "export");
  EXPECT_EQ(item["export_id"], "e-1");
  EXPECT_EQ(item["payload"]["device"]["app_version"], "3.1");

  RawAnswer again = Request(port, "POST", "/v1/zxi/import", Headers("t0k", "e-1", "k-1"), Doc("e-1"));
  EXPECT_THAT(again.body, HasSubstr(R"("duplicate":true)"));
  RawAnswer refused = Request(port, "POST", "/v1/zxi/import", Headers("wrong", "e-2"), Doc("e-2"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"invalid or missing authorization token\"}\n");
  RawAnswer get = Request(port, "GET", "/v1/zxi/import", {});
  EXPECT_EQ(get.status, 405);
  RawAnswer invalid = Request(port, "POST", "/v1/zxi/import", Headers("t0k", "e-3"),
                           R"({"schema":"tessarin.zxi.export.v1","export_id":"e-3","created_at_utc":"2026-03-01"})");
  EXPECT_EQ(invalid.body,
            "{\"error\":\"schema validation failed: created_at_utc: must be valid RFC3339 timestamp\"}\n");

  // Stop also collects the remaining output, so the Line calls after it read from the buffer.
  EXPECT_EQ(r.Stop(SIGINT), 0);
  // The duplicate wrote no second item: the next event is the end.
  lib::json::Value done = Event(r.Line());
  EXPECT_EQ(done["event"], "done") << r.RestOut();
  EXPECT_EQ(done["ok"], true);
  // Five requests were sent. The first and its repeat both count as received, the repeat also as a
  // duplicate; of the three refused ones, two are expected under errors.
  EXPECT_EQ(done["received"], 2);
  EXPECT_EQ(done["duplicates"], 1);
  EXPECT_EQ(done["errors"], 2);
  EXPECT_EQ(done["interrupted"], true);
  EXPECT_TRUE(done["duration_ms"].is_number_integer());
  EXPECT_EQ(r.Line(0ms), std::nullopt);
  EXPECT_THAT(r.Err(), HasSubstr("\nReceived interrupt signal, shutting down..."));
}

TEST(Receiver, GeneratedTokensAreFreshAndGuardTheEndpoint) {
  e2e::TempDir home;
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    int port = transport::testing::FreeTcpPort();
    ReceiverRun r(home.path(), {"receiver", "--host", "127.0.0.1", "--port", std::to_string(port), "--json"});
    lib::json::Value ready = Event(r.LineWith("\"ready\""));
    ASSERT_TRUE(ready.is_object()) << r.Err();
    std::string token = ready["token"].get<std::string>();
    // 35 characters: the 3 of "kq_" and 32 hexadecimal digits. The digit check starts at offset 3
    // because the prefix is not hexadecimal.
    ASSERT_EQ(token.size(), 35u);
    EXPECT_EQ(token.substr(0, 3), "kq_");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 3), std::string::npos) << token;
    tokens.push_back(token);
    EXPECT_EQ(Request(port, "POST", "/v1/zxi/import", Headers("", "x"), Doc("x")).status, 401);
    EXPECT_EQ(Request(port, "POST", "/v1/zxi/import", Headers(token, "x"), Doc("x")).status, 200);
    EXPECT_EQ(r.Stop(SIGTERM), 0);
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(Receiver, FilesStayInTheOutputDirectory) {
  e2e::TempDir home;
  int port = transport::testing::FreeTcpPort();
  ReceiverRun r(home.path(), {"receiver", "--host", "127.0.0.1", "--port", std::to_string(port), "--token", "t",
                          "--out", "d", "--output-format", "ndjson"});
  // The text banner goes to standard output; wait for the server, then post.
  ASSERT_TRUE(r.LineWith("Endpoint")) << r.Err();
  RawAnswer a;
  // The banner can appear before the port is listening, so posting is retried up to 100 times, 50
  // ms apart. Any HTTP status, even a refusal, ends the loop.
  for (int i = 0; i < 100 && a.status == 0; ++i) {
    a = Request(port, "POST", "/v1/zxi/import", Headers("t", "h"), Doc(" ../x "));
    if (a.status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(r.Stop(), 0);
  // The id " ../x " reaches the file name as "_x", while the stored document keeps it unchanged.
  std::filesystem::path file = home.path() / "d" / "tessarin_export__x.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_THAT(text.str(), StartsWith("{\"schema\":\"tessarin.zxi.export.v1\",\"export_id\":\" ../x \""));
  EXPECT_EQ(text.str().find('\n'), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "tessarin_export__x.json"));
  EXPECT_THAT(r.Err(), HasSubstr("Receiver stopped"));
  EXPECT_THAT(r.Err(), HasSubstr("Received     1"));
  EXPECT_THAT(r.Err(), HasSubstr("Errors       0"));
}

TEST(Receiver, OldNdjsonFormatPrintsExportLines) {
  e2e::TempDir home;
  int port = transport::testing::FreeTcpPort();
  ReceiverRun r(home.path(), {"receiver", "--host", "127.0.0.1", "--port", std::to_string(port), "--token", "t",
                          "--format", "ndjson"});
  ASSERT_TRUE(r.LineWith("Format")) << r.Err();
  RawAnswer a;
  for (int i = 0; i < 100 && a.status == 0; ++i) {
    a = Request(port, "POST", "/v1/zxi/import", Headers("t", "n"), Doc("n-1"));
    if (a.status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a.status, 200);
  auto line = r.LineWith("n-1");
  ASSERT_TRUE(line) << r.Seen();
  EXPECT_THAT(*line, StartsWith("{\"schema\":"));
  EXPECT_EQ(Event(line)["export_id"], "n-1");
  EXPECT_EQ(r.Stop(), 0);
  // Checked after Stop, when RestOut holds everything left over.
  EXPECT_THAT(r.Seen() + r.RestOut(), ::testing::Not(HasSubstr("\"event\"")));
  EXPECT_THAT(r.Err(), HasSubstr("note: --format ndjson on receiver is deprecated; use --output-format ndjson"));
}

TEST(Receiver, ProjectSettingsPortUnlessTheFlagIsGiven) {
  e2e::TempDir home;
  std::filesystem::path project = home.path() / "app";
  std::filesystem::create_directories(project / ".tessarin");
  int port = transport::testing::FreeTcpPort();
  // The temporary stream is destroyed at the end of the statement, which flushes the settings
  // before the program starts.
  std::ofstream(project / ".tessarin/config.yaml") << "receiver:\n  port: " << port << "\n  host: 127.0.0.1\n";
  {
    ReceiverRun r(home.path(), {"receiver", "--token", "t", "--json"}, project);
    lib::json::Value ready = Event(r.LineWith("\"ready\""));
    EXPECT_EQ(ready["port"], port) << r.Err();
    EXPECT_EQ(ready["url"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(r.Stop(), 0);
  }
  int other = transport::testing::FreeTcpPort();
  // Same project file as before, so its port is still configured and the flag has to win over it.
  ReceiverRun r(home.path(), {"receiver", "--token", "t", "--json", "--port", std::to_string(other)}, project);
  EXPECT_EQ(Event(r.LineWith("\"ready\""))["port"], other) << r.Err();
  EXPECT_EQ(r.Stop(), 0);
}

TEST(Receiver, FailuresBeforeServing) {
  e2e::TempDir home;
  auto bad = e2e::Run(home.path(), {"receiver", "--host", "127.0.0.1", "--output-format", "xml"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("invalid --output-format \"xml\" (expected: json|ndjson)"));

  // A taken port: the banner shows, then the bind failure ends the run.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the kernel choose a free one, which getsockname reads back.
  // The socket stays open and listening during the run, so the program's own bind must fail.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  auto taken = e2e::Run(home.path(), {"receiver", "--host", "127.0.0.1", "--port", port, "--token", "t"});
  ::close(fd);
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_THAT(taken.out, HasSubstr("http://127.0.0.1:" + port + "/v1/zxi/import"));
  EXPECT_THAT(taken.err, HasSubstr("server error: receiver failed to listen on 127.0.0.1:" + port + ": "));
  EXPECT_THAT(taken.err, HasSubstr("address already in use"));
}

}  // namespace
