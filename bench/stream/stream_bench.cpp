// The mock stream under load: starts `tessarin mock start`, connects WebSocket, SSE and
// UDP subscribers (and optionally stalled WebSocket clients that never read), lets the
// stream run for a while and reports what each kind of client received, the payloads
// each client missed, the server's CPU time per delivered payload and its memory.
//
// Self-contained on purpose (POSIX sockets and epoll only), so it builds with one
// compiler call; see README.md. Everything listens and connects on 127.0.0.1.
//
// How it counts: the stream is paused (POST /control/pause) while the clients connect,
// so every client starts from the same payload; it is resumed for the measured window
// and paused again before the counts are read. The payloads sent in the window are the
// samples the live view counted divided by ten (one payload per ten samples).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Config {
  std::string bin = "tessarin";
  std::string dir = ".";  // working directory of the stream (its "scenarios" folder is loaded)
  std::string scenario = "stream_bench";
  std::string rate = "1000hz";
  int ws = 100;
  int sse = 100;
  int udp = 100;
  int stalled = 1;
  int seconds = 60;
  int threads = 4;
  int port = 0;
  // The node broadcast server to compare against (peer.js), run after the stream at the
  // stream's measured payload rate and size; empty: the stream alone.
  std::string peer;
  std::string node = "node";
};

// One server under test: the stream, or the peer with the rate and size to feed.
struct Target {
  bool peer = false;
  double rate = 0;
  std::size_t size = 0;
};

// What one run measured.
struct Result {
  double payloads_per_s = 0;
  double delivery[3] = {0, 0, 0};  // per kind: the smallest client count over the payloads sent
  double spread_p99_ms[3] = {0, 0, 0};
  double spread_p50_ms[3] = {0, 0, 0};
  double cpu_us = 0;  // per delivered payload
  std::int64_t rss_end_kib = 0;
  std::size_t payload_size = 0;  // mean WebSocket message size
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "stream_bench: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Bindable(int port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int FreeStreamPorts() {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    int p = ntohs(a.sin_port);
    if (p + 2 <= 65535 && Bindable(p, SOCK_STREAM) && Bindable(p + 1, SOCK_STREAM) && Bindable(p + 2, SOCK_DGRAM)) {
      return p;
    }
  }
  Die("no free ports");
}

int ConnectTcp(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) Die("write failed");
    off += static_cast<std::size_t>(n);
  }
}

// Reads the answer's header (up to the blank line); returns it and keeps the rest.
std::string ReadHeader(int fd, std::string& rest) {
  std::string buf;
  char chunk[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) Die("no answer");
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) Die("connection closed during the handshake");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t end = buf.find("\r\n\r\n") + 4;
  rest = buf.substr(end);
  return buf.substr(0, end);
}

// One small HTTP/1.0 request; the body of the answer.
std::string HttpCall(int port, const std::string& method, const std::string& path) {
  int fd = ConnectTcp(port);
  WriteAll(fd, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nContent-Length: 0\r\n\r\n");
  std::string all;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t body = all.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : all.substr(body + 4);
}

// The integer after "\"key\":" in a JSON text (enough for the documents read here).
std::int64_t JsonInt(const std::string& doc, const std::string& key) {
  std::size_t at = doc.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtoll(doc.c_str() + at + key.size() + 3, nullptr, 10);
}

// ---- Clients

enum class Kind { kWs, kSse, kUdp };

// Per payload (by its index in the window: every reader that keeps up gets the same
// payloads in the same order) and per kind, the earliest and latest arrival at any
// reader, in nanoseconds since the window began.
struct Arrivals {
  static constexpr std::size_t kMax = 1 << 18;
  std::vector<std::atomic<std::int64_t>> first, last;
  Arrivals() : first(kMax), last(kMax) { Reset(); }
  void Reset() {
    for (auto& a : first) a.store(INT64_MAX, std::memory_order_relaxed);
    for (auto& a : last) a.store(INT64_MIN, std::memory_order_relaxed);
  }
  void Note(std::int64_t index, std::int64_t at) {
    if (index < 0 || static_cast<std::size_t>(index) >= kMax) return;
    auto& f = first[static_cast<std::size_t>(index)];
    auto& l = last[static_cast<std::size_t>(index)];
    for (std::int64_t v = f.load(std::memory_order_relaxed); at < v && !f.compare_exchange_weak(v, at);) {
    }
    for (std::int64_t v = l.load(std::memory_order_relaxed); at > v && !l.compare_exchange_weak(v, at);) {
    }
  }
};

Arrivals g_arrivals[3];
std::atomic<std::int64_t> g_window_start{0};  // steady clock, ns; 0: not measuring
std::atomic<std::int64_t> g_ws_bytes{0};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Client {
  Kind kind;
  int fd = -1;
  std::string buf;        // WebSocket: bytes of an unfinished frame; SSE: the tail of the last read
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> closed{false};
};

// Counts whole WebSocket frames in the buffer, keeping an unfinished one.
void Arrived(Client& c, std::int64_t count, std::int64_t at) {
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t index = c.received.fetch_add(1, std::memory_order_relaxed);
    if (at != 0) g_arrivals[static_cast<int>(c.kind)].Note(index, at);
  }
}

std::int64_t Since() {
  std::int64_t start = g_window_start.load(std::memory_order_relaxed);
  return start == 0 ? 0 : NowNs() - start;
}

void CountWsFrames(Client& c, std::int64_t at = 0) {
  std::size_t off = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(c.buf.data());
  while (c.buf.size() - off >= 2) {
    std::uint64_t len = b[off + 1] & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (c.buf.size() - off < 4) break;
      len = (std::uint64_t{b[off + 2]} << 8) | b[off + 3];
      head = 4;
    } else if (len == 127) {
      if (c.buf.size() - off < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[off + 2 + i];
      head = 10;
    }
    if (c.buf.size() - off < head + len) break;
    if ((b[off] & 0x0f) == 1) {
      Arrived(c, 1, at);
      g_ws_bytes.fetch_add(static_cast<std::int64_t>(len), std::memory_order_relaxed);
    }
    off += head + len;
  }
  c.buf.erase(0, off);
}

// Counts "data: " lines; the last bytes of a read are kept so a marker split between
// two reads still counts once.
void CountSseEvents(Client& c, const char* data, std::size_t n, std::int64_t at) {
  static constexpr std::string_view kMarker = "data: ";
  std::string text = c.buf;
  text.append(data, n);
  std::size_t pos = 0;
  std::int64_t found = 0;
  while ((pos = text.find(kMarker, pos)) != std::string::npos) {
    ++found;
    pos += kMarker.size();
  }
  Arrived(c, found, at);
  std::size_t keep = std::min(text.size(), kMarker.size() - 1);
  c.buf = text.substr(text.size() - keep);
  // A marker inside the kept tail was counted already only if complete; a complete
  // one cannot fit in fewer bytes than the marker, so nothing counts twice.
}

void Reader(int epfd, std::atomic<bool>& stop) {
  std::vector<epoll_event> events(256);
  std::vector<char> chunk(1 << 16);
  while (!stop.load()) {
    int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Client*>(events[i].data.ptr);
      const std::int64_t at = Since();
      for (;;) {
        ssize_t got = ::recv(c->fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
          if (c->kind != Kind::kUdp) {
            c->closed = true;
            ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
          }
          break;
        }
        switch (c->kind) {
          case Kind::kUdp:
            Arrived(*c, 1, at);
            break;
          case Kind::kWs:
            c->buf.append(chunk.data(), static_cast<std::size_t>(got));
            CountWsFrames(*c, at);
            break;
          case Kind::kSse:
            CountSseEvents(*c, chunk.data(), static_cast<std::size_t>(got), at);
            break;
        }
      }
    }
  }
}

int OpenWs(int port, int rcvbuf, std::string& rest) {
  int fd = ConnectTcp(port, rcvbuf);
  WriteAll(fd, "GET /zxi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string head = ReadHeader(fd, rest);
  if (head.rfind("HTTP/1.1 101", 0) != 0) Die("WebSocket upgrade refused: " + head);
  return fd;
}

int OpenSse(int port, std::string& rest) {
  int fd = ConnectTcp(port);
  WriteAll(fd, "GET /zxi/sse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: text/event-stream\r\n\r\n");
  // The status line and headers go out with the first payload, so nothing is awaited
  // here; the reader counts "data: " lines whenever they come.
  rest.clear();
  return fd;
}

int OpenUdp(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in me = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
  sockaddr_in server = Loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
  WriteAll(fd, "subscribe");
  return fd;
}

// ---- The server process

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

Server StartServer(const Config& cfg, const Target& target, int port) {
  std::vector<std::string> args{cfg.bin,   "mock",      "start",  "--json", "--port", std::to_string(port),
                                "--rate",  cfg.rate,    "--scenario", cfg.scenario};
  if (target.peer) {
    args = {cfg.node, cfg.peer, "--port", std::to_string(port), "--rate", std::to_string(target.rate), "--size",
            std::to_string(target.size)};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cfg.dir.c_str());
  Server s;
  if (::posix_spawnp(&s.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) Die("cannot start " + cfg.bin);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  s.out = pipefd[0];
  return s;
}

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // Fields after the name start at "state" (field 3); utime and stime are 14 and 15.
  double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

struct KindStats {
  std::int64_t min = 0, max = 0, sum = 0, closed = 0, n = 0;
};

KindStats Stats(const std::vector<std::unique_ptr<Client>>& clients, Kind kind) {
  KindStats s;
  bool first = true;
  for (const auto& c : clients) {
    if (c->kind != kind) continue;
    std::int64_t r = c->received.load();
    s.min = first ? r : std::min(s.min, r);
    s.max = first ? r : std::max(s.max, r);
    first = false;
    s.sum += r;
    s.closed += c->closed ? 1 : 0;
    ++s.n;
  }
  return s;
}

Config ParseArgs(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--bin") cfg.bin = next();
    else if (a == "--dir") cfg.dir = next();
    else if (a == "--scenario") cfg.scenario = next();
    else if (a == "--rate") cfg.rate = next();
    else if (a == "--ws") cfg.ws = std::stoi(next());
    else if (a == "--sse") cfg.sse = std::stoi(next());
    else if (a == "--udp") cfg.udp = std::stoi(next());
    else if (a == "--stalled") cfg.stalled = std::stoi(next());
    else if (a == "--seconds") cfg.seconds = std::stoi(next());
    else if (a == "--threads") cfg.threads = std::stoi(next());
    else if (a == "--port") cfg.port = std::stoi(next());
    else if (a == "--peer") cfg.peer = next();
    else if (a == "--node") cfg.node = next();
    else Die("unknown option " + a);
  }
  return cfg;
}

// The spreads of one kind in the window, sorted, in milliseconds.
std::vector<double> Spreads(Kind kind, std::int64_t payloads) {
  std::vector<double> out;
  Arrivals& a = g_arrivals[static_cast<int>(kind)];
  for (std::int64_t i = 0; i < payloads && static_cast<std::size_t>(i) < Arrivals::kMax; ++i) {
    std::int64_t f = a.first[static_cast<std::size_t>(i)].load(), l = a.last[static_cast<std::size_t>(i)].load();
    if (f == INT64_MAX || l == INT64_MIN) continue;
    out.push_back(static_cast<double>(l - f) / 1e6);
  }
  std::sort(out.begin(), out.end());
  return out;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

Result RunTarget(const Config& cfg, const Target& target) {
  for (auto& a : g_arrivals) a.Reset();
  g_window_start = 0;
  g_ws_bytes = 0;
  const int port = cfg.port != 0 ? cfg.port : FreeStreamPorts();
  Server server = StartServer(cfg, target, port);
  bool ready = false;
  for (int i = 0; i < 2 && !ready; ++i) {
    std::optional<std::string> line = server.Line(30s);
    if (!line) Die("the stream did not start");
    ready = line->find("\"event\":\"ready\"") != std::string::npos;
    if (line->find("\"event\":\"error\"") != std::string::npos) Die(*line);
  }
  if (!ready) Die("no ready event");
  HttpCall(port, "POST", "/control/pause");
  std::this_thread::sleep_for(500ms);  // what was under way arrives before anyone listens

  std::vector<int> epfds;
  for (int t = 0; t < cfg.threads; ++t) epfds.push_back(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> stalled;
  auto add = [&](Kind kind, int fd, std::string rest) {
    auto c = std::make_unique<Client>();
    c->kind = kind;
    c->fd = fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (kind == Kind::kWs) {
      c->buf = std::move(rest);
      CountWsFrames(*c);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    ::epoll_ctl(epfds[clients.size() % epfds.size()], EPOLL_CTL_ADD, fd, &ev);
    clients.push_back(std::move(c));
  };
  for (int i = 0; i < cfg.ws; ++i) {
    std::string rest;
    int fd = OpenWs(port, 0, rest);
    add(Kind::kWs, fd, rest);
  }
  for (int i = 0; i < cfg.sse; ++i) {
    std::string rest;
    int fd = OpenSse(port + 1, rest);
    add(Kind::kSse, fd, rest);
  }
  for (int i = 0; i < cfg.udp; ++i) add(Kind::kUdp, OpenUdp(port + 2), "");
  for (int i = 0; i < cfg.stalled; ++i) {
    std::string rest;
    stalled.push_back(OpenWs(port, 4096, rest));  // never read from again
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int fd : epfds) readers.emplace_back([fd, &stop] { Reader(fd, stop); });
  std::this_thread::sleep_for(1s);
  const std::string status = HttpCall(port, "GET", "/control/status");
  std::printf("clients connected: %s\n", status.substr(0, status.find(",\"events\"")).c_str());
  for (auto& c : clients) c->received = 0;
  g_ws_bytes = 0;

  const std::int64_t samples0 = JsonInt(HttpCall(port, "GET", "/control/status"), "events");
  const double cpu0 = CpuSeconds(server.pid);
  const std::int64_t rss0 = StatusKiB(server.pid, "VmRSS");
  g_window_start = NowNs();
  HttpCall(port, "POST", "/control/resume");
  const auto t0 = Clock::now();
  std::vector<std::int64_t> rss;
  for (int s = 1; s <= cfg.seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    rss.push_back(StatusKiB(server.pid, "VmRSS"));
  }
  HttpCall(port, "POST", "/control/pause");
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(1500ms);  // the last payloads reach the readers
  const double cpu1 = CpuSeconds(server.pid);
  const std::string status_after = HttpCall(port, "GET", "/control/status");
  const std::int64_t samples1 = JsonInt(status_after, "events");
  const std::int64_t hwm = StatusKiB(server.pid, "VmHWM");
  stop = true;
  for (auto& t : readers) t.join();

  std::int64_t sent = (samples1 - samples0) / 10;
  const double sent_per_s = static_cast<double>(sent) / window;
  // A peer that cannot keep up sends fewer payloads than it was asked to; its readers
  // are measured against what was asked, as the stream's are against its ticks.
  if (target.peer) sent = std::max(sent, static_cast<std::int64_t>(target.rate * window));
  Result result;
  if (target.peer) {
    std::printf("\nnode peer (%s) at %.1f payloads/s of %zu bytes, %d s, %d WebSocket + %d SSE + %d UDP readers, %d stalled\n",
                cfg.peer.c_str(), target.rate, target.size, cfg.seconds, cfg.ws, cfg.sse, cfg.udp, cfg.stalled);
  } else {
    std::printf("\nmock start --scenario %s --rate %s, %d s, %d WebSocket + %d SSE + %d UDP readers, %d stalled\n",
                cfg.scenario.c_str(), cfg.rate.c_str(), cfg.seconds, cfg.ws, cfg.sse, cfg.udp, cfg.stalled);
  }
  std::printf("payloads sent in the window: %lld (%.1f/s)\n", static_cast<long long>(sent_per_s * window), sent_per_s);
  std::int64_t delivered = 0;
  result.payloads_per_s = sent_per_s;
  std::printf("%-10s %12s %12s %12s %14s %8s %14s %14s\n", "kind", "per client/s", "min", "max", "missed (max)",
              "closed", "spread p50 ms", "spread p99 ms");
  for (auto [kind, name] : {std::pair{Kind::kWs, "WebSocket"}, {Kind::kSse, "SSE"}, {Kind::kUdp, "UDP"}}) {
    KindStats s = Stats(clients, kind);
    if (s.n == 0) continue;
    delivered += s.sum;
    // A reader that lost payloads shifts its indices; the spread counts only the payloads
    // every reader of the kind got.
    std::vector<double> spreads = Spreads(kind, s.min);
    const int k = static_cast<int>(kind);
    result.delivery[k] = sent > 0 ? std::min(1.0, static_cast<double>(s.min) / static_cast<double>(sent)) : 0;
    result.spread_p50_ms[k] = Percentile(spreads, 0.50);
    result.spread_p99_ms[k] = Percentile(spreads, 0.99);
    std::printf("%-10s %12.1f %12lld %12lld %14lld %8lld %14.2f %14.2f\n", name, static_cast<double>(s.sum) / s.n / window,
                static_cast<long long>(s.min), static_cast<long long>(s.max),
                static_cast<long long>(std::max<std::int64_t>(0, sent - s.min)), static_cast<long long>(s.closed),
                result.spread_p50_ms[k], result.spread_p99_ms[k]);
  }
  {
    KindStats ws = Stats(clients, Kind::kWs);
    if (ws.sum > 0) result.payload_size = static_cast<std::size_t>(g_ws_bytes.load() / ws.sum);
  }
  const double cpu = cpu1 - cpu0;
  result.cpu_us = delivered > 0 ? cpu / static_cast<double>(delivered) * 1e6 : 0.0;
  result.rss_end_kib = rss.empty() ? rss0 : rss.back();
  std::printf("delivered: %lld payloads (%.0f/s)\n", static_cast<long long>(delivered), delivered / window);
  std::printf("server CPU: %.2f s in the window, %.2f µs per delivered payload\n", cpu,
              delivered > 0 ? cpu / static_cast<double>(delivered) * 1e6 : 0.0);
  std::int64_t rss_max = rss.empty() ? rss0 : *std::max_element(rss.begin(), rss.end());
  std::printf("server memory: RSS %lld KiB before, %lld KiB after 10 s, %lld KiB at the end, %lld KiB highest; peak "
              "(VmHWM) %lld KiB\n",
              static_cast<long long>(rss0), static_cast<long long>(rss.size() >= 10 ? rss[9] : rss0),
              static_cast<long long>(rss.empty() ? rss0 : rss.back()), static_cast<long long>(rss_max),
              static_cast<long long>(hwm));

  // A stalled client is dropped by the server once a write to it times out; the
  // server's own client count shows it (the client cannot tell: the server's end of
  // the connection waits behind the bytes it never read).
  if (!stalled.empty()) {
    const std::int64_t ws_now = JsonInt(status_after, "ws");
    std::printf("stalled clients dropped by the server: %lld of %zu\n",
                static_cast<long long>(cfg.ws + static_cast<std::int64_t>(stalled.size()) - ws_now), stalled.size());
  }

  g_window_start = 0;
  ::kill(server.pid, SIGINT);
  std::optional<std::string> done;
  while (auto line = server.Line(15s)) {
    if (line->find("\"event\":\"done\"") != std::string::npos) done = line;
  }
  int wstatus = 0;
  ::waitpid(server.pid, &wstatus, 0);
  std::printf("server exit: %d; done: %s\n", WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1,
              done ? done->c_str() : "(none)");
  for (auto& c : clients) ::close(c->fd);
  for (int fd : stalled) ::close(fd);
  for (int fd : epfds) ::close(fd);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Config cfg = ParseArgs(argc, argv);
  const Result ours = RunTarget(cfg, Target{});
  if (cfg.peer.empty()) return 0;
  Target peer{.peer = true, .rate = ours.payloads_per_s, .size = ours.payload_size};
  const Result theirs = RunTarget(cfg, peer);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nstream against the node peer (same readers, same payload rate and size; ratio = stream / peer)\n");
  std::printf("%-34s %12s %12s %8s\n", "", "stream", "node peer", "ratio");
  std::printf("%-34s %12.1f %12.1f %8.2f\n", "payloads/s", ours.payloads_per_s, theirs.payloads_per_s,
              ratio(ours.payloads_per_s, theirs.payloads_per_s));
  const char* names[] = {"WebSocket", "SSE", "UDP"};
  for (int k = 0; k < 3; ++k) {
    std::printf("%-34s %11.2f%% %11.2f%% %8.2f\n", (std::string(names[k]) + " delivery (worst reader)").c_str(),
                ours.delivery[k] * 100, theirs.delivery[k] * 100, ratio(ours.delivery[k], theirs.delivery[k]));
    std::printf("%-34s %12.2f %12.2f %8.2f\n", (std::string(names[k]) + " first-to-last p99 ms").c_str(),
                ours.spread_p99_ms[k], theirs.spread_p99_ms[k], ratio(ours.spread_p99_ms[k], theirs.spread_p99_ms[k]));
  }
  std::printf("%-34s %12.2f %12.2f %8.2f\n", "CPU µs per delivered payload", ours.cpu_us, theirs.cpu_us,
              ratio(ours.cpu_us, theirs.cpu_us));
  std::printf("%-34s %12lld %12lld %8.2f\n", "RSS at the end (KiB)", static_cast<long long>(ours.rss_end_kib),
              static_cast<long long>(theirs.rss_end_kib),
              ratio(static_cast<double>(ours.rss_end_kib), static_cast<double>(theirs.rss_end_kib)));
  return 0;
}
