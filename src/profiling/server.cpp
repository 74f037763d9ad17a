/*
 * Serves an index page and live CPU and heap profiles over HTTP from a loopback socket. Listen
 * binds the socket and Serve starts the accept thread; each connection then gets a thread that
 * reads one request, answers it through Handle and closes. mu_ guards stopping_ and workers_, and
 * a done flag tells when a worker can be joined. Stop wakes the accept thread through a pipe, a
 * running CPU profile through cv_ and blocked reads through shutdown, then joins the threads.
 */
#include "profiling/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "profiling/gperf.h"

namespace profiling {
namespace {

constexpr size_t kMaxRequestBytes = 8192;
constexpr int kMaxConnections = 8;
// Applies to each single receive or send, so a client that stays silent is dropped after 10 s.
constexpr int kIoTimeoutSeconds = 10;
constexpr int kDefaultProfileSeconds = 30;
// Bounds how long one request can occupy a connection thread and the CPU profiler: one hour.
constexpr int kMaxProfileSeconds = 3600;

lib::Error ErrnoError(std::string_view what) {
  return lib::Err(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
// default end the whole process. Errors are dropped, since the client that would be told is the
// one that cannot be reached.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// For a HEAD request the headers are those of the full answer, including the length of the body,
// but the body itself is left out.
void SendResponse(int fd, const Response& r, bool head) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n",
      r.status, StatusText(r.status), r.content_type, r.body.size());
  if (!r.disposition.empty()) out += "Content-Disposition: " + r.disposition + "\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  SendAll(fd, out);
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  // Ends the text with one newline if it has none. The empty test comes first because back() on an
  // empty string is undefined.
  if (r.body.empty() || r.body.back() != '\n') r.body += '\n';
  return r;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The request line and Host header of a request head; nullopt when malformed.
std::optional<Request> ParseHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "GET /a?b=1 HTTP/1.1" gives the method GET, the path /a and the query b=1. A missing first
  // space is carried over into sp2, so one test refuses lines with fewer than two spaces.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  Request req;
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  // Each pass drops the line just handled and its line end, then finds the next. Lines without a
  // colon, such as the blank one at the end, are skipped; if Host appears twice, the last one
  // counts.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    if (Lower(h.substr(0, colon)) == "host") {
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      req.host = std::string(v);
    }
  }
  return req;
}

// The value of name in a query string, or nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  // The first match wins, and a name without "=" gives an empty string. In "a=1&seconds=5" the
  // second pass returns "5". Values are returned as sent, without percent decoding.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    // Without this exit the last pair would loop forever, because npos + 1 wraps to 0 and nothing
    // would be removed.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Pages answer only requests addressed to a loopback name, so that a web page whose
// host name was re-pointed at 127.0.0.1 cannot read them from a browser.
bool LoopbackHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    // Compared as text, so only the short spelling ::1 is accepted.
    return close != std::string_view::npos && host.substr(1, close - 1) == "::1";
  }
  // The port is cut off and not compared: "localhost:1" gives "localhost". Without a colon rfind
  // returns npos and the whole host is kept; an empty host is refused by inet_pton below.
  std::string_view name = host.substr(0, host.rfind(':'));
  if (Lower(name) == "localhost") return true;
  in_addr a;
  return ::inet_pton(AF_INET, std::string(name).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Nullopt means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// Connections are queued from here on but answered only after Serve. A failure names the address,
// and the socket is closed before returning.
lib::Result<std::unique_ptr<Server>> Server::Listen(const Endpoint& ep) {
  int family = ep.ipv6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lib::Fail(ErrnoError("socket"));
  // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for both address families; len tells bind which one is in it.
  sockaddr_storage ss{};
  socklen_t len;
  if (ep.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(ep.port));
    ::inet_pton(AF_INET6, ep.host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(ep.port));
    ::inet_pton(AF_INET, ep.host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  std::string where = ep.ipv6 ? fmt::format("[{}]:{}", ep.host, ep.port) : fmt::format("{}:{}", ep.host, ep.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    // Built before close, which may overwrite errno.
    lib::Error e = ErrnoError("listen tcp " + where);
    ::close(fd);
    return lib::Fail(e);
  }
  // Port 0 in the request is replaced by the port the system assigned, which is the one Address
  // reports.
  Endpoint bound = ep;
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound.port = ntohs(ep.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // The server owns the socket from here, so its destructor closes it if the pipe cannot be made.
  std::unique_ptr<Server> s(new Server(fd, bound));
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return lib::Fail(ErrnoError("pipe"));
  return s;
}

Server::Server(int fd, Endpoint bound) : listen_fd_(fd), bound_(std::move(bound)) {}

Server::~Server() {
  // Must come first: the threads use this object and the pipe, so they have to be joined before
  // anything is closed.
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Server::Address() const {
  return bound_.ipv6 ? fmt::format("[{}]:{}", bound_.host, bound_.port) : fmt::format("{}:{}", bound_.host, bound_.port);
}

// Call it once only, since assigning to a std::thread that is still joinable ends the program.
void Server::Serve() { acceptor_ = std::thread([this] { AcceptLoop(); }); }

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    // A later call has nothing left to do once the accept thread has been joined.
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    for (Worker& w : workers_) {
      // Makes a blocked recv or send return at once, so the joins below need not wait for the 10 s
      // timeout. Workers that are done have closed their descriptor and are left out.
      if (!w.done->load()) ::shutdown(w.fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  if (wake_[1] >= 0) {
    char c = 'x';
    // The accept thread polls without a timeout, so this byte is what wakes it when no client
    // connects.
    ssize_t ignored = ::write(wake_[1], &c, 1);
    (void)ignored;
  }
  // Joined before the socket is closed and the workers are taken, because this thread uses the one
  // and adds to the other.
  if (acceptor_.joinable()) acceptor_.join();
  // Closing the socket makes new connections fail at once instead of waiting in the
  // backlog for an accept that never comes.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Taken out of the member so that the joins run without the lock; a finishing worker needs mu_
    // to mark itself done, and joining it under the lock would deadlock.
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    {
      std::lock_guard lock(mu_);
      // Tested before the socket, so a stop wins over a connection that arrives at the same
      // moment.
      if (stopping_) return;
    }
    if (n < 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::lock_guard lock(mu_);
    // Stop may have run since the test above; its shutdown pass would then have missed this
    // connection.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Reap finished connections, then refuse beyond the limit.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        // A worker stores done while it holds mu_, which is held here, so it has already let go of
        // the lock and this join waits only for the thread to return.
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Finished workers are gone by now, so the limit counts live connections: with 8 of them, the
    // ninth client gets a 503.
    if (static_cast<int>(workers_.size()) >= kMaxConnections) {
      SendResponse(fd, Text(503, "too many connections"), false);
      ::close(fd);
      continue;
    }
    // Shared by the thread and its entry, because entries move when the vector grows or shrinks.
    // As mu_ is held, the worker cannot mark itself done before its entry is in the list.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                ServeConnection(fd);
                                // Mark done under the lock, so Stop never shuts down a
                                // descriptor number that has been closed and reused.
                                std::lock_guard l(mu_);
                                ::close(fd);
                                done->store(true);
                              }),
                              fd, done});
  }
}

// Reads until the blank line that ends the head, then answers once. The descriptor is closed by
// the thread that called this, on each path out of it.
void Server::ServeConnection(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so a head can exceed 8192 bytes by at most one buffer of 1024
    // before it is refused.
    if (head.size() > kMaxRequestBytes) {
      SendResponse(fd, Text(431, "request head too large"), false);
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The client closed, the timeout passed or Stop shut the connection down; no answer is sent.
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::optional<Request> req = ParseHead(head);
  if (!req) {
    SendResponse(fd, Text(400, "malformed request"), false);
    return;
  }
  SendResponse(fd, Handle(*req), req->method == "HEAD");
}

Response Server::Handle(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return Text(405, "only GET and HEAD are served");
  // Comes before the paths, so a request for a foreign host learns nothing about which pages
  // exist.
  if (!LoopbackHost(req.host)) return Text(403, "requests must address a loopback host");
  if (req.path == "/debug/pprof" || req.path == "/debug/pprof/") return Index();
  if (req.path == "/debug/pprof/profile") return CpuProfile(req);
  if (req.path == "/debug/pprof/heap") return HeapProfile();
  return Text(404, "404 page not found");
}

Response Server::Index() {
  bool cpu = gperf::Cpu().has_value();
  auto heap = gperf::Heap();
  // Uses the same condition as HeapProfile, so the page marks the heap link as unavailable when a
  // request for it would be refused.
  bool heap_on = heap.has_value() && (*heap)->running();
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles of this tessarin process, in the gperftools format (read them with google-pprof "
      "and the tessarin binary).</p>\n<table>\n";
  body += fmt::format("<tr><td><a href=\"profile?seconds={}\">profile</a></td><td>CPU profile; "
                      "?seconds=N sets the duration{}</td></tr>\n",
                      kDefaultProfileSeconds, cpu ? "" : " (unavailable: libprofiler cannot be loaded)");
  body += fmt::format("<tr><td><a href=\"heap\">heap</a></td><td>live heap since start-up{}</td></tr>\n",
                      heap_on ? "" : " (unavailable: needs tcmalloc and --mem-profile)");
  body += "</table>\n";
  body += fmt::format(
      "<p>Blocking profile rate {}, lock-contention fraction {}: recorded only, this platform has no such "
      "profiles.</p>\n</body></html>\n",
      BlockProfileRate(), MutexProfileFraction());
  Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// Returns true when the full time has passed and false when Stop cut it short. The wait releases
// mu_, so other connections are accepted and finished meanwhile.
bool Server::Sleep(int seconds) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

Response Server::CpuProfile(const Request& req) {
  int seconds = kDefaultProfileSeconds;
  if (auto v = QueryValue(req.query, "seconds")) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
    // Refuses trailing text such as "5x", numbers too large for int, zero, negative values and
    // more than 3600.
    if (ec != std::errc() || end != v->data() + v->size() || seconds <= 0 || seconds > kMaxProfileSeconds) {
      return Text(400, fmt::format("seconds must be a whole number from 1 to {}", kMaxProfileSeconds));
    }
  }
  auto cpu = gperf::Cpu();
  if (!cpu) return Text(501, "CPU profiling is unavailable: " + cpu.error().Message());
  // Each way out between here and the release after stop has to call ReleaseCpu, or no later CPU
  // profile could start.
  if (!gperf::TryAcquireCpu()) return Text(500, "Could not enable CPU profiling: cpu profiling already in use");

  const char* tmpdir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkostemp creates the file for the owner only and
  // writes the real name into tmpl, which is then passed to the profiler.
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tessarin-cpu-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600
  if (fd < 0) {
    gperf::ReleaseCpu();
    return Text(500, "Could not create the profile file: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  if (!(*cpu)->start(tmpl.c_str())) {
    ::unlink(tmpl.c_str());
    gperf::ReleaseCpu();
    return Text(500, "Could not enable CPU profiling");
  }
  bool finished = Sleep(seconds);
  // Stopped even when the wait was cut short. The file is read only afterwards, because stop
  // writes out the samples still in memory.
  gperf::Quietly([&] { (*cpu)->stop(); });
  gperf::ReleaseCpu();
  std::optional<std::string> data = ReadFile(tmpl);
  ::unlink(tmpl.c_str());
  // Tested after the cleanup, so the profiler is released and the file removed also when the
  // server is stopping.
  if (!finished) return Text(503, "the server is stopping");
  if (!data) return Text(500, "Could not read the profile");
  Response r;
  r.content_type = "application/octet-stream";
  r.disposition = "attachment; filename=\"profile\"";
  r.body = std::move(*data);
  return r;
}

Response Server::HeapProfile() {
  auto heap = gperf::Heap();
  if (!heap) return Text(501, heap.error().Message());
  if (!(*heap)->running()) return Text(501, "the heap profiler runs only with --mem-profile");
  char* p = (*heap)->profile();
  if (p == nullptr) return Text(500, "the heap profiler returned nothing");
  Response r;
  r.content_type = "application/octet-stream";
  r.disposition = "attachment; filename=\"heap\"";
  // Copies the text up to its NUL, after which the profiler's buffer can be freed.
  r.body = p;
  std::free(p);
  return r;
}

}  // namespace profiling
