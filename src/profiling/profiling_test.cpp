/*
 * Tests the address parser, Start and its hook, the profiling server and the heap preload step.
 * The Start and server tests use real files, sockets and profilers in this process and compare the
 * messages collected by LockedWriter. Most server tests ask for port 0 and read the chosen port
 * from the start message, so they cannot collide with a port in use. The preload tests replace the
 * outside effects through HeapPreload() and record what would have been executed; their fixture
 * puts the hooks and the environment back after each case.
 */
#include "profiling/profiling.h"
#include "profiling/heap_preload.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace profiling {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and removes it with its contents, so tests cannot see each
// other's files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "profiling-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The error writer may be written from the server thread.
class LockedWriter : public lib::Writer {
 public:
  lib::Error Write(std::string_view s) override {
    std::lock_guard l(mu_);
    text_.append(s);
    return {};
  }
  // Returns a copy made under the lock, so the text cannot change while a test compares it.
  std::string str() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A file that cannot be opened gives an empty string, which then fails the caller's check of the
// contents.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops the file type and keeps the permission, set-id and sticky bits: a regular file with
// st_mode 0100600 gives 0600.
unsigned Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Spends CPU time instead of sleeping, because the trace test expects a user time above zero. The
// volatile variable keeps the compiler from removing the loop, and the clock is read only once per
// 10000 additions.
void Burn(std::chrono::milliseconds d) {
  volatile double x = 0;
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 10000; ++i) x = x + i * 0.5;
  }
}

// A gperftools CPU profile starts with the header words 0, 3, 0, period, 0.
bool IsCpuProfile(const std::string& data) {
  // The words are pointer-sized, so the header takes 40 bytes on a 64-bit machine; shorter data
  // cannot be a profile.
  if (data.size() < 5 * sizeof(uintptr_t)) return false;
  uintptr_t w[5];
  // memcpy reads the words without relying on the alignment of the string's buffer.
  std::memcpy(w, data.data(), sizeof w);
  return w[0] == 0 && w[1] == 3 && w[2] == 0 && w[3] > 0 && w[4] == 0;
}

TEST(ParsePprofAddr, Table) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:6060", true, "127.0.0.1", 6060},
      {"127.1.2.3:0", true, "127.1.2.3", 0},
      {"localhost:7070", true, "127.0.0.1", 7070},
      {"[::1]:6060", true, "::1", 6060},
      {"0.0.0.0:6060", false, "", 0},
      {":6060", false, "", 0},  // every interface
      {"192.168.1.20:6060", false, "", 0},
      {"[::]:6060", false, "", 0},
      {"example.com:6060", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},
      {"::1:6060", false, "", 0},
      {"[::1]6060", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParsePprofAddr(c.addr);
    // An ASSERT, because the lines below read either the value or the error, and only the expected
    // one of them exists.
    ASSERT_EQ(r.has_value(), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host) << c.addr;
      EXPECT_EQ(r->port, c.port) << c.addr;
    } else {
      EXPECT_TRUE(r.error().Holds<AddrError>()) << c.addr;
      // The prefix must quote the address exactly as given, so a user can see which value was
      // refused.
      EXPECT_TRUE(r.error().Message().starts_with(std::string("invalid --pprof-addr \"") + c.addr + "\": "))
          << r.error().Message();
    }
  }
}

TEST(Start, NonLoopbackAddressFailsBeforeAnythingStarts) {
  TempDir t;
  LockedWriter err;
  Options o;
  o.pprof = true;
  o.pprof_addr = "0.0.0.0:0";
  // A valid CPU profile is asked for as well, to prove that the address is checked first: no file
  // and no message may appear.
  o.cpu_profile = (t / "cpu.prof").string();
  auto r = Start(o, err);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Holds<AddrError>());
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(fs::exists(t / "cpu.prof"));
}

// Default options have pprof off and empty paths, so each step of Start and of the hook is
// skipped.
TEST(Start, NothingAskedMeansAQuietHook) {
  LockedWriter err;
  auto hook = Start(Options{}, err);
  ASSERT_TRUE(hook.has_value()) << hook.error().Message();
  (*hook)();
  EXPECT_EQ(err.str(), "");
}

TEST(Start, ProfilesAreWrittenInOrderAndOwnerOnly) {
  TempDir t;
  const std::string cpu = (t / "cpu.prof").string(), mem = (t / "mem.prof").string(),
                    trace = (t / "trace.json").string();
  // An existing, longer-lived file with mode 0644 shows that Start replaces the contents and also
  // narrows the mode to 0600.
  std::ofstream(cpu) << "old contents";
  fs::permissions(cpu, fs::perms(0644));
  LockedWriter err;
  Options o;
  o.cpu_profile = cpu;
  o.mem_profile = mem;
  o.trace_profile = trace;
  auto hook = Start(o, err);
  ASSERT_TRUE(hook.has_value()) << hook.error().Message();
  // Only two lines are expected although three profiles were asked for: starting the heap profiler
  // prints nothing, and its outcome is reported by the hook.
  EXPECT_EQ(err.str(), "CPU profiling started, writing to " + cpu + "\nExecution trace started, writing to " +
                           trace + "\n");
  // Sets the lower bound checked at the end: 300 ms is 300000 us in the trace's dur.
  Burn(std::chrono::milliseconds(300));
  (*hook)();
  (*hook)();  // a second run does nothing

  // Sanitizer builds cannot have tcmalloc, so the heap profile reports why it is empty.
  std::string want = "CPU profiling started, writing to " + cpu + "\nExecution trace started, writing to " +
                     trace + "\nCPU profile written to " + cpu + "\n";
  std::string out = err.str();
  ASSERT_TRUE(out.starts_with(want)) << out;
  // What follows the CPU line is the heap result and then the trace line. Whether the heap profile
  // succeeds depends on tcmalloc being in the process, so both outcomes are accepted, but the
  // trace line must come last.
  std::string rest = out.substr(want.size());
  EXPECT_TRUE(rest.starts_with("failed to write heap profile: heap profiles need tcmalloc") ||
              rest.starts_with("Heap profile written to " + mem + "\n"))
      << rest;
  EXPECT_TRUE(rest.ends_with("\nTrace written to " + trace + "\n")) << rest;

  EXPECT_TRUE(IsCpuProfile(ReadText(cpu)));
  // This holds for the heap file even when its profile failed, since WriteHeap creates the file
  // before it asks for the profiler.
  for (const auto& p : {cpu, mem, trace}) EXPECT_EQ(Mode(p), 0600u) << p;

  // Parsing succeeds only if Finish has closed the array and the object that Open left open.
  auto j = nlohmann::json::parse(ReadText(trace));
  const auto& events = j.at("traceEvents");
  // Two name events come from Open and the span of the run from Finish.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("args").at("name"), "tessarin");
  EXPECT_EQ(events[2].at("ph"), "X");
  EXPECT_GE(events[2].at("dur").get<long>(), 300000);
  EXPECT_GT(events[2].at("args").at("user_cpu_us").get<double>(), 0);
}

// Builds options for the three files; an empty string leaves that profile off.
Options Files(std::string cpu, std::string mem, std::string trace) {
  Options o;
  o.cpu_profile = std::move(cpu);
  o.mem_profile = std::move(mem);
  o.trace_profile = std::move(trace);
  return o;
}

// A path in a directory that does not exist makes open fail. For the CPU profile and the trace
// this fails Start, but the heap file is opened only by the hook, so there Start succeeds and the
// error appears in the hook's output.
TEST(Start, FileFailures) {
  TempDir t;
  const std::string missing = (t / "no-such-dir").string() + "/f";
  struct Case {
    const char* name;
    Options opts;
    std::string error;  // empty when Start succeeds
    std::string stop_output;
  } cases[] = {
      {"cpu", Files(missing, "", ""), "failed to create cpu profile: open " + missing + ": No such file or directory",
       ""},
      {"trace", Files((t / "c.prof").string(), "", missing),
       "failed to create trace file: open " + missing + ": No such file or directory", ""},
      {"heap", Files("", missing, ""), "",
       "failed to create heap profile file: open " + missing + ": No such file or directory\n"},
  };
  for (auto& c : cases) {
    LockedWriter err;
    auto hook = Start(c.opts, err);
    if (!c.error.empty()) {
      ASSERT_FALSE(hook.has_value()) << c.name;
      EXPECT_EQ(hook.error().Message(), c.error) << c.name;
      // Wrap adds text in front of the message, yet callers can still reach the original error.
      EXPECT_TRUE(hook.error().Cause()) << c.name << ": the cause stays inspectable";
      continue;
    }
    ASSERT_TRUE(hook.has_value()) << c.name << ": " << hook.error().Message();
    (*hook)();
    EXPECT_EQ(err.str(), c.stop_output) << c.name;
  }
  // The CPU profile that the failed trace start had begun was stopped: a new one starts.
  LockedWriter err;
  // A claim left behind by the trace case would make this start fail with "cpu profiling already
  // in use".
  auto again = Start(Files((t / "c2.prof").string(), "", ""), err);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (*again)();
}

// ---- The profiling server --------------------------------------------------------------

std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Returned as text so that a test can compare it; ServesLoopbackRequests uses it to show that
    // the port is closed.
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reads until the server closes the connection, which it does after one response, so
  // Content-Length need not be parsed. A receive timeout ends the loop too and returns what has
  // arrived by then.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Sends a loopback Host by default, because the server answers 403 without one.
std::string Get(int port, const std::string& target, const std::string& host = "127.0.0.1") {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

// Gives the port the system chose: from "...127.0.0.1:40123" and a newline, atoi reads 40123 and
// stops at the line end. Returns -1 when the server did not report that it is listening.
int PortFrom(const std::string& messages) {
  const std::string prefix = "pprof HTTP server listening on 127.0.0.1:";
  size_t at = messages.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atoi(messages.c_str() + at + prefix.size());
}

TEST(PprofServer, ServesLoopbackRequests) {
  LockedWriter err;
  Options o;
  o.pprof = true;
  o.pprof_addr = "127.0.0.1:0";
  o.block_profile_rate = 5;
  auto hook = Start(o, err);
  ASSERT_TRUE(hook.has_value()) << hook.error().Message();
  int port = PortFrom(err.str());
  ASSERT_GT(port, 0) << err.str();
  // The rate is kept per process, not per session, so it stays 5 for tests that run later in the
  // same process.
  EXPECT_EQ(BlockProfileRate(), 5);

  // Each response is checked by the start of its status line and one word of its content. A
  // missing Host is refused like a foreign one, the port in Host is not compared, and the heap
  // page answers 501 because this session did not ask for a heap profile.
  struct Case {
    std::string request;
    std::string status_line;
    std::string body_has;
  } cases[] = {
      {"GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", "profile?seconds=30"},
      {"GET /debug/pprof HTTP/1.0\r\nHost: localhost:1\r\n\r\n", "HTTP/1.1 200 OK", "Blocking profile rate 5"},
      {"GET /debug/pprof/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found"},
      {"POST /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405", "GET"},
      {"GET /debug/pprof/ HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 403 Forbidden", "loopback"},
      {"GET /debug/pprof/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "loopback"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed"},
      {"GET /debug/pprof/profile?seconds=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400", "seconds"},
      {"GET /debug/pprof/heap HTTP/1.1\r\nHost: [::1]:1\r\n\r\n", "HTTP/1.1 501", "heap"},
  };
  for (const auto& c : cases) {
    std::string resp = Exchange(port, c.request);
    EXPECT_TRUE(resp.starts_with(c.status_line)) << c.request << "\n" << resp;
    EXPECT_NE(resp.find(c.body_has), std::string::npos) << c.request << "\n" << resp;
  }

  // The response arrives only after the second of profiling, so the duration asked for here must
  // stay well below the 10 s receive timeout in Exchange.
  std::string profile = Get(port, "/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile.starts_with("HTTP/1.1 200 OK")) << profile.substr(0, 200);
  size_t body = profile.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The 4 skips the blank line that ends the headers, so the check sees the body alone.
  EXPECT_TRUE(IsCpuProfile(profile.substr(body + 4)));

  (*hook)();
  EXPECT_EQ(Get(port, "/debug/pprof/"), "connect failed");  // the hook stopped the server
}

TEST(PprofServer, OneCpuProfileAtATime) {
  TempDir t;
  LockedWriter err;
  Options o;
  o.pprof = true;
  o.pprof_addr = "127.0.0.1:0";
  // From here until the hook runs, the session holds the only claim on the CPU profiler.
  o.cpu_profile = (t / "cpu.prof").string();
  auto hook = Start(o, err);
  ASSERT_TRUE(hook.has_value()) << hook.error().Message();
  int port = PortFrom(err.str());
  std::string resp = Get(port, "/debug/pprof/profile?seconds=1");
  // The request is refused at once; it does not wait for the claim to become free.
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 500")) << resp;
  EXPECT_NE(resp.find("cpu profiling already in use"), std::string::npos) << resp;
  (*hook)();
}

TEST(PprofServer, ListenFailureIsReportedAndTheRunGoesOn) {
  // Hold a port, then ask the server for the same one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 is still in the address, so the system picks a free port, and getsockname below reads
  // it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A listening socket makes the server's bind fail even though the server sets SO_REUSEADDR.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  LockedWriter err;
  Options o;
  o.pprof = true;
  o.pprof_addr = addr;
  auto hook = Start(o, err);
  ::close(fd);
  // The hook exists despite the error: a failure to listen is reported and does not fail Start.
  ASSERT_TRUE(hook.has_value()) << hook.error().Message();
  EXPECT_EQ(err.str(), "pprof server error: listen tcp " + addr + ": Address already in use\n");
  (*hook)();
}

}  // namespace
}  // namespace profiling

namespace profiling {
namespace {

// PrepareHeapProfile with every outside effect replaced; the environment is the real
// one, put back as it was after each case.
class HeapPreloadTest : public ::testing::Test {
 protected:
  // Remembers each variable, with nullopt for an unset one so that TearDown can tell it from an
  // empty one, then clears it. Each case therefore starts from the same environment, whatever the
  // test program was started with.
  void SetUp() override {
    saved_ = HeapPreload();
    for (const char* v : {"LD_PRELOAD", "PERFTOOLS_VERBOSE", kHeapPreloadMark, "TESSARIN_HEAP_SAVED_LD_PRELOAD"}) {
      const char* val = std::getenv(v);
      env_.emplace_back(v, val ? std::optional<std::string>(val) : std::nullopt);
      ::unsetenv(v);
    }
    // The lambdas hold this and read loaded and library when called, so a case can still change
    // them after SetUp.
    HeapPreload() = HeapPreloadSeams{
        .heap_profiler_loaded = [this] { return loaded; },
        .sanitized = false,
        .find_tcmalloc = [this] { return library; },
        .executable = [] { return lib::Result<std::string>("/opt/tessarin/bin/tessarin"); },
        .arguments = [] { return lib::Result<std::vector<std::string>>({"tessarin", "--mem-profile", "m.prof", "version"}); },
        .exec = [this](const std::string& program, const std::vector<std::string>& argv) {
          // Notes the program and the number of arguments; the four arguments above give
          // "/opt/tessarin/bin/tessarin 4".
          execs.push_back(program + " " + std::to_string(argv.size()));
          auto get = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : "<unset>"); };
          // Captured inside the call, because the environment is put back once exec has failed and
          // the test could not see it afterwards.
          seen = {get("LD_PRELOAD"), get("PERFTOOLS_VERBOSE"), get(kHeapPreloadMark)};
          // A real exec does not return when it succeeds, so returning an error is the way to test
          // what the process does next.
          return lib::Err("exec failed");
        },
    };
  }
  void TearDown() override {
    // The replaced functions point into this fixture, so they must be gone before it is destroyed.
    HeapPreload() = saved_;
    for (const auto& [name, value] : env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static std::string Get(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "<unset>";
  }

  bool loaded = false;
  std::optional<std::string> library = "/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4";
  std::vector<std::string> execs;
  std::vector<std::string> seen;  // LD_PRELOAD, PERFTOOLS_VERBOSE and the mark at exec

 private:
  HeapPreloadSeams saved_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(HeapPreloadTest, TcmallocAlreadyTheAllocatorNeedsNothing) {
  loaded = true;
  EXPECT_FALSE(PrepareHeapProfile());
  EXPECT_TRUE(execs.empty());
}

TEST_F(HeapPreloadTest, RefusedWhereTcmallocCannotBeHad) {
  // The refusals are tested one at a time: first the sanitizer build with a library present, then
  // a normal build without the library.
  HeapPreload().sanitized = true;
  lib::Error e = PrepareHeapProfile();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("sanitizer build"), std::string::npos) << e.Message();

  HeapPreload().sanitized = false;
  library.reset();
  e = PrepareHeapProfile();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("not installed"), std::string::npos) << e.Message();
  // Neither refusal may start a new process.
  EXPECT_TRUE(execs.empty());
}

TEST_F(HeapPreloadTest, RunsAgainOnceWithTcmallocPreloaded) {
  ::setenv("LD_PRELOAD", "/opt/other.so", 1);
  lib::Error e = PrepareHeapProfile();
  // Exactly one start is expected, with the program and arguments of this process.
  ASSERT_EQ(execs, std::vector<std::string>{"/opt/tessarin/bin/tessarin 4"});
  // The tcmalloc library goes in front of the value already in LD_PRELOAD, separated by a colon,
  // so the user's own library is kept.
  EXPECT_EQ(seen, (std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4:/opt/other.so", "-1", "verbose"}));
  // The start failed: this process goes on with its environment as it was.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "exec failed");
  EXPECT_EQ(Get("LD_PRELOAD"), "/opt/other.so");
  EXPECT_EQ(Get("PERFTOOLS_VERBOSE"), "<unset>");
  EXPECT_EQ(Get(kHeapPreloadMark), "<unset>");
}

TEST_F(HeapPreloadTest, TheSecondProcessNeverTriesAgainAndRestoresTheEnvironment) {
  // As the first process left it for the second.
  ::setenv(kHeapPreloadMark, "verbose", 1);
  ::setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4", 1);
  ::setenv("PERFTOOLS_VERBOSE", "-1", 1);
  // The mark says that the preload was already tried, while loaded is still false. This must end
  // in an error, since another start would repeat without end.
  lib::Error e = PrepareHeapProfile();
  ASSERT_TRUE(e) << "tcmalloc did not load: refused, not started a third time";
  EXPECT_TRUE(execs.empty());
  // No saved value was left, so LD_PRELOAD is removed and not set to an empty string.
  EXPECT_EQ(Get("LD_PRELOAD"), "<unset>");
  EXPECT_EQ(Get("PERFTOOLS_VERBOSE"), "<unset>");
  EXPECT_EQ(Get(kHeapPreloadMark), "<unset>");

  ::setenv(kHeapPreloadMark, "1", 1);
  ::setenv("TESSARIN_HEAP_SAVED_LD_PRELOAD", "/opt/other.so", 1);
  ::setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4:/opt/other.so", 1);
  ::setenv("PERFTOOLS_VERBOSE", "2", 1);  // the user's own
  // The second half is the successful case: the saved LD_PRELOAD comes back, and with the mark "1"
  // the user's PERFTOOLS_VERBOSE of 2 stays, whereas the mark "verbose" above had it removed.
  loaded = true;
  EXPECT_FALSE(PrepareHeapProfile());
  EXPECT_EQ(Get("LD_PRELOAD"), "/opt/other.so");
  EXPECT_EQ(Get("PERFTOOLS_VERBOSE"), "2");
  EXPECT_EQ(Get("TESSARIN_HEAP_SAVED_LD_PRELOAD"), "<unset>");
}

}  // namespace
}  // namespace profiling
