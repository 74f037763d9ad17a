/*
 * Gives tests small blocking network clients and ways to find free ports. Http runs one curl
 * request whose callbacks collect headers and body and can cut an endless stream short. The TCP
 * and UDP classes each own a socket descriptor, and their reads are bounded by a timeout. The port
 * helpers let the system choose a port by binding to port 0, or probe a given one by trying to
 * bind it. Failures come back as values such as an error text, false, an empty optional or port 0.
 */
#include "transport/testing/clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

namespace transport::testing {

// ---------------------------------------------------------------------------------
// HTTP

namespace {

// Passed to both callbacks as their user pointer; it points into Http's stack frame and is valid
// only while the transfer runs.
struct CurlState {
  HttpResult* out;
  const HttpCall* call;
  int events = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  std::size_t len = size * n;
  st->out->body.append(data, len);
  // Returning less than the length received makes curl abort the transfer; this is how a call
  // hangs up on a stream. The bytes are already stored, so the body may run past the limit.
  if (st->call->stop_after_bytes > 0 && st->out->body.size() >= st->call->stop_after_bytes) return 0;
  if (st->call->stop_after_events > 0) {
    int count = 0;
    // Counts over the whole body each time, because the two newlines that end an event may arrive
    // in separate calls.
    for (std::size_t pos = st->out->body.find("\n\n"); pos != std::string::npos;
         pos = st->out->body.find("\n\n", pos + 2)) {
      ++count;
    }
    if (count >= st->call->stop_after_events) return 0;
  }
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) st->out->headers.clear();  // a new answer (after 100 Continue)
  auto colon = line.find(':');
  // The status line and the blank line after the headers hold no colon and are skipped. Names are
  // stored in lower case, so tests look them up that way; a repeated header keeps its last value.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    st->out->headers[name] = value;
  }
  return size * n;
}

}  // namespace

HttpResult Http(const HttpCall& call) {
  static std::once_flag once;
  // curl's global setup must happen once, before the first handle, even when tests call Http from
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResult out;
  CURL* h = curl_easy_init();
  CurlState st{&out, &call};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // Keeps curl from using signals for timeouts, which is unsuitable when calls run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // Changing the method word alone would leave curl waiting for a body that a HEAD answer never
  // has.
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST") {
    // curl keeps this pointer without copying, so call.body must outlive the transfer. The
    // explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& hd : call.headers) list = curl_slist_append(list, hd.c_str());
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  // A callback that returned 0 shows up as a write error. With a stop limit set that is the
  // expected end, so error stays empty; a timeout is still reported.
  bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && (call.stop_after_bytes > 0 || call.stop_after_events > 0);
  if (rc != CURLE_OK && !stopped_on_purpose) out.error = curl_easy_strerror(rc);
  // curl does not copy the header list, so it is freed only after the transfer.
  if (list) curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return out;
}

HttpResult Get(const std::string& url, std::vector<std::string> headers) {
  HttpCall call;
  call.url = url;
  call.headers = std::move(headers);
  return Http(call);
}

// ---------------------------------------------------------------------------------
// Raw TCP

RawConn RawConn::Connect(int port, int receive_buffer) {
  RawConn c;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return c;
  // Set before connecting, because the window scale offered in the handshake depends on the buffer
  // size.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return c;
  }
  c.fd_ = fd;
  return c;
}

// The source is left at -1 so that only one object closes the descriptor.
RawConn::RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::SendAll(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns whatever has arrived when the time is up, the connection ends or `until` appears. The
// search covers all bytes so far, so a match split over two reads is found, and bytes after the
// match may be included.
std::string RawConn::ReadFor(milliseconds timeout, const std::string& until) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// Discards incoming data until the connection ends. A reset counts as an end too; false means that
// the time ran out or poll failed.
bool RawConn::WaitEof(milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// ---------------------------------------------------------------------------------
// UDP and ports

UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind above used port 0, so the number the system picked has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpPeer::SendTo(int port, const std::string& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> UdpPeer::Receive(milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut off.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  // Zero is an empty datagram and is returned as an empty string, distinct from the timeout's
  // nullopt.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

namespace {
int FreePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
}  // namespace

int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

bool PortFree(int port, int type) {
  // Without this check the 16-bit cast would turn 65536 into 0, and binding to port 0 succeeds
  // whatever port was meant.
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Lets a TCP port count as free while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int FreeStreamPorts() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int p = FreeTcpPort();
    // Skips a start whose third port would not exist (65534 + 2 = 65536) and starts from 8780 to
    // 8850.
    if (p + 2 > 65535 || (p >= 8780 && p <= 8850)) continue;
    // Needs three ports in a row: for p = 40000, TCP on 40000 and 40001 and UDP on 40002. After
    // 200 failed attempts the result is 0.
    if (PortFree(p, SOCK_STREAM) && PortFree(p + 1, SOCK_STREAM) && PortFree(p + 2, SOCK_DGRAM)) return p;
  }
  return 0;
}

int FreeTcpPortWithNeighbour(int offset) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int p = FreeTcpPort();
    // Only the neighbour is probed, since p itself was just bound and released by FreeTcpPort.
    if (p + offset <= 65535 && PortFree(p + offset, SOCK_STREAM)) return p;
  }
  return 0;
}

}  // namespace transport::testing
