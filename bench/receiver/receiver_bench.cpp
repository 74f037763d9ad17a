// `tessarin receiver` under load against a minimal node receiver (peer.js): both get the
// same stream of exports of about 50 KB, each with its own export id and idempotency
// key, over 1 and then over N kept-alive connections, for a fixed time each. Reports
// requests per second, the latency's median and p99, and the server's CPU time per
// request, then the ratios (tessarin / node).
//
// Self-contained on purpose (POSIX sockets only), so it builds with one compiler call;
// see README.md. Everything listens and connects on 127.0.0.1; files go to a temporary
// directory that is removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs one server at a time as a child process and drives it from threads of this process.
// RunTarget picks a port, starts the server, waits until it accepts a connection, warms it up,
// measures two loads and stops it again; the second target runs only when a peer script is given.
// Load is a closed loop: a connection sends its next export only after the previous answer, so
// throughput follows from latency and the number of connections. Server CPU time comes from /proc,
// read before and after a load, which ties the program to Linux.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `seconds` is the length of one measured load, not of the whole run: a target gets two such loads
// plus the warm-up.
struct Config {
  std::string bin = "tessarin";
  std::string peer;  // peer.js; empty: tessarin alone
  std::string node = "node";
  int seconds = 15;
  int connections = 16;
  int summaries = 120;  // about 50 KB
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "receiver_bench: %s\n", what.c_str());
  std::exit(1);
}

// Port and address go in network byte order. With port 0, bind lets the kernel choose a free port.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The kernel's choice of port is known only after bind, so getsockname overwrites `a` with it.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns -1 when nothing accepts the connection, which RunTarget uses to poll for a server that
// is still starting.
int ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Without TCP_NODELAY the last, partly filled segment of a request could wait for the
  // acknowledgement of earlier ones, and that wait would be measured as server latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the data, so the loop goes on from `off`. After false, an unknown
// part of the request may have gone out, so the connection cannot carry another one.
bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer with a Content-Length; its status, or 0 when the connection broke.
int ReadAnswer(int fd, std::string& buf) {
  char chunk[8192];
  for (;;) {
    // `buf` belongs to the connection and outlives the call: it is searched before anything is
    // received, because an earlier read may already have brought bytes of this answer.
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end);
      // The lowered copy serves only to find the header name in any case. It has the same length
      // as `head`, so the offset found in it is valid in both.
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t cl = lower.find("content-length:");
      // 15 is the length of "content-length:", and strtoull skips the space after it. Without the
      // header the body is taken as empty.
      std::size_t len = cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 15, nullptr, 10);
      // The 4 is the blank line's "\r\n\r\n". With `end` at 100 and a length of 20, the answer is
      // whole once 124 bytes are there; until then the loop receives more and parses the header
      // again.
      if (buf.size() >= end + 4 + len) {
        // The status code starts after the nine characters of "HTTP/1.1 ".
        int status = std::atoi(head.c_str() + 9);
        buf.erase(0, end + 4 + len);
        return status;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// An export of the usual shape; `id` makes it and its file unique.
std::string ExportBody(const Config& cfg, const std::string& id) {
  std::string s = R"({"schema":"tessarin.zxi.export.v1","export_id":")" + id +
                  R"(","created_at_utc":"2026-03-01T10:00:00Z","range":{"from_utc":"2026-02-28T00:00:00Z",)"
                  R"("to_utc":"2026-03-01T00:00:00Z"},"device":{"platform":"ios","app_version":"2.4.1"},"summaries":[)";
  for (int i = 0; i < cfg.summaries; ++i) {
    if (i) s += ',';
    s += R"({"id":"sum-)" + std::to_string(i) + R"(","type":"daily","timestamp":"2026-02-28T12:00:00Z","data":{)";
    for (int k = 0; k < 12; ++k) {
      if (k) s += ',';
      // The values depend only on i and k, so bodies differ in nothing but the id. The whole part
      // stays within 40 to 99: i = 2 and k = 5 give 40 + 29 % 60 = 69 and the decimal 7, so 69.7.
      s += "\"metric_" + std::to_string(k) + "\":" + std::to_string(40 + (i * 7 + k * 3) % 60) + "." +
           std::to_string((i + k) % 10);
    }
    s += R"(,"label":"steady day with a long walk"}})";
  }
  s += R"(],"insights":[{"id":"ins-1","type":"trend","timestamp":"2026-02-28T12:00:00Z","data":{"direction":"up"}}]})";
  return s;
}

struct Server {
  pid_t pid = -1;
  int out = -1;
  std::string buf;

  std::optional<std::string> Line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

// `args` is taken by value because posix_spawnp wants mutable char pointers; they point into these
// strings, which live until the call has returned. The last entry must be null.
Server Start(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Nothing reads what the servers print while they are loaded (with --json the
  // receiver would print every export), so it goes nowhere.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Server s;
  if (::posix_spawnp(&s.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) Die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  s.out = pipefd[0];
  return s;
}

// User plus system CPU time of the process so far, in seconds, or 0 when its stat file cannot be
// read. Only the difference between two calls is meaningful for a load.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The process name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // The list starts at the state, field 3 of the stat line, so index 11 is field 14 (utime) and
  // index 12 is field 15 (stime). Both count clock ticks: 150 + 50 ticks at 100 per second are 2
  // s.
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Rates and latencies cover only requests answered with 200; the others show up in `failed` alone.
struct Result {
  double rps = 0;
  double p50_ms = 0, p99_ms = 0;
  double cpu_us = 0;  // server CPU per request
  std::int64_t failed = 0;
};

// Given to both servers on their command line and sent as the bearer token with each request.
const char kToken[] = "bench-token";

// Posts exports over `conns` connections for the configured time.
Result Load(const Config& cfg, pid_t pid, int port, int conns, const std::string& tag) {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> failed{0};
  std::mutex mu;
  std::vector<double> latencies;
  std::vector<std::thread> workers;
  std::atomic<int> ready{0};
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = Clock::now();
  for (int c = 0; c < conns; ++c) {
    // `c` is copied because the loop changes it while threads start. The rest is captured by
    // reference to locals of Load, which is sound only because Load joins the workers before it
    // returns.
    workers.emplace_back([&, c] {
      std::vector<double> mine;
      int fd = ConnectTcp(port);
      std::string buf;
      for (std::int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (fd < 0) {
          failed++;
          fd = ConnectTcp(port);
          // A second refusal in a row ends this worker, so it does not spin against a server that
          // is gone.
          if (fd < 0) break;
        }
        // Tag, connection and counter together make the id unique, such as "many-3-17". The
        // counter also moves on after a failure, so a failed id is not sent again.
        const std::string id = tag + "-" + std::to_string(c) + "-" + std::to_string(i);
        const std::string body = ExportBody(cfg, id);
        const std::string req = "POST /v1/zxi/import HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                std::string(kToken) +
                                "\r\nContent-Type: application/json\r\nX-Tessarin-Export-Id: " + id +
                                "\r\nIdempotency-Key: " + id + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
        // The clock starts once the request is built, so building it does not count as latency,
        // though it does take time from the window.
        const auto began = Clock::now();
        int status = WriteAll(fd, req) ? ReadAnswer(fd, buf) : 0;
        if (status != 200) {
          failed++;
          ::close(fd);
          fd = -1;
          // Leftover bytes of the closed connection would otherwise be read as the start of the
          // first answer on the next one.
          buf.clear();
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
      if (fd >= 0) ::close(fd);
      // Samples are gathered per thread and merged once at the end, so the lock does not slow the
      // workers while they are measured.
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      ready++;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(cfg.seconds));
  stop = true;
  for (auto& t : workers) t.join();
  // Taken after the join, because requests under way when `stop` is set still finish and count;
  // the window has to include their time.
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds(pid) - cpu0;
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.rps = static_cast<double>(latencies.size()) / window;
  // Picks the sample at index p * size, rounded down: 250 samples at 0.99 give 247.5, so index
  // 247. The clamp keeps the index inside the list, and an empty list gives 0.
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  r.p50_ms = pct(0.5);
  r.p99_ms = pct(0.99);
  // For example, 3 s of CPU over 6000 answered requests are 500 µs each.
  r.cpu_us = latencies.empty() ? 0 : cpu / static_cast<double>(latencies.size()) * 1e6;
  r.failed = failed.load();
  return r;
}

struct Both {
  Result one, many;
};

Both RunTarget(const Config& cfg, bool peer) {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("receiver-bench-" + std::to_string(::getpid()) + (peer ? "-node" : ""));
  std::filesystem::create_directories(out);
  const int port = FreePort();
  std::vector<std::string> args;
  if (peer) {
    args = {cfg.node, cfg.peer, "--port", std::to_string(port), "--token", kToken, "--out", out.string()};
  } else {
    args = {cfg.bin,  "receiver", "--host", "127.0.0.1", "--port", std::to_string(port),
            "--token", kToken,    "--out",           out.string(), "--output-format", "ndjson"};
  }
  Server s = Start(args);
  bool ready = false;
  // A successful connect is the sign that the server listens; the probe is closed without sending
  // anything. The pause sits in the loop's step, so it also follows the successful try.
  for (auto until = Clock::now() + 30s; !ready && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    int fd = ConnectTcp(port);
    ready = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  if (!ready) Die(std::string("the ") + (peer ? "node receiver" : "receiver") + " did not start");
  // A short warm-up, so that both run with their caches and the JIT warm.
  Config warm = cfg;
  warm.seconds = 2;
  (void)Load(warm, s.pid, port, cfg.connections, "warm");
  Both b;
  // The tags keep the ids of the three loads apart, so no load repeats an export the server has
  // already stored.
  b.one = Load(cfg, s.pid, port, 1, "one");
  b.many = Load(cfg, s.pid, port, cfg.connections, "many");
  ::kill(s.pid, SIGINT);
  int ws = 0;
  ::waitpid(s.pid, &ws, 0);
  std::error_code ec;
  // Removed only after waitpid, when the server can no longer write there. With the error code, a
  // failed removal does not throw and the results are still printed.
  std::filesystem::remove_all(out, ec);
  const char* name = peer ? "node receiver" : "tessarin receiver";
  for (auto [label, r] : {std::pair{"1 connection", b.one}, {"N connections", b.many}}) {
    std::printf("%-18s %-14s %9.1f req/s  p50 %7.2f ms  p99 %7.2f ms  CPU %8.1f µs/request  failed %lld\n", name,
                label, r.rps, r.p50_ms, r.p99_ms, r.cpu_us, static_cast<long long>(r.failed));
  }
  return b;
}

Config ParseArgs(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own `i`, so the value is not taken for an option in the next round.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--bin") cfg.bin = next();
    else if (a == "--peer") cfg.peer = next();
    else if (a == "--node") cfg.node = next();
    else if (a == "--seconds") cfg.seconds = std::stoi(next());
    else if (a == "--connections") cfg.connections = std::stoi(next());
    else if (a == "--summaries") cfg.summaries = std::stoi(next());
    else Die("unknown option " + a);
  }
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffering shows each result as soon as it is printed, even when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Config cfg = ParseArgs(argc, argv);
  std::printf("exports of %zu bytes, unique ids and keys; %d s per load; N = %d\n",
              ExportBody(cfg, "one-0-0").size(), cfg.seconds, cfg.connections);
  // RunTarget returns only after its server has exited, so the two servers never compete for the
  // CPU.
  const Both ours = RunTarget(cfg, false);
  if (cfg.peer.empty()) return 0;
  const Both theirs = RunTarget(cfg, true);
  // A ratio of 0 can also mean that the peer's value was 0, for instance when none of its requests
  // succeeded.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nratio tessarin / node (requests/s: above 1 is better; p99 and CPU: below 1 is better)\n");
  for (auto [label, a, b] : {std::tuple{"1 connection", ours.one, theirs.one}, {"N connections", ours.many, theirs.many}}) {
    std::printf("%-14s requests/s %5.2f   p99 %5.2f   CPU per request %5.2f\n", label, ratio(a.rps, b.rps),
                ratio(a.p99_ms, b.p99_ms), ratio(a.cpu_us, b.cpu_us));
  }
  return 0;
}
