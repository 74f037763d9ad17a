#include "transport/testing/clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>

namespace transport::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------
// HTTP

namespace {

struct CurlState {
  HttpResult* out;
  const HttpCall* call;
  int events = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  std::size_t len = size * n;
  st->out->body.append(data, len);
  if (st->call->stop_after_bytes > 0 && st->out->body.size() >= st->call->stop_after_bytes) return 0;
  if (st->call->stop_after_events > 0) {
    int count = 0;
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
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResult out;
  CURL* h = curl_easy_init();
  CurlState st{&out, &call};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST") {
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
  bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && (call.stop_after_bytes > 0 || call.stop_after_events > 0);
  if (rc != CURLE_OK && !stopped_on_purpose) out.error = curl_easy_strerror(rc);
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
// WebSocket

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool ended = false;

  void ReadNext() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu);
      if (ec) {
        ended = true;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      cv.notify_all();
      ReadNext();
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  beast::error_code ec;
  asio::post(impl_->ioc, [this] {
    beast::error_code e;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, e);
    impl_->ws.next_layer().close(e);
  });
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  } else {
    impl_->ioc.run_for(std::chrono::milliseconds(100));
  }
}

std::unique_ptr<WsClient> WsClient::Connect(int port, const std::string& path, const Options& options,
                                            std::string* error, int* status) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto& sock = impl->ws.next_layer();
  sock.open(tcp::v4(), ec);
  if (options.receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) {
    if (error) *error = ec.message();
    if (status) *status = 0;
    return nullptr;
  }
  impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!options.origin.empty()) req.set(beast::http::field::origin, options.origin);
  }));
  websocket::response_type res;
  std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
  impl->ws.handshake(res, host, path, ec);
  if (status) *status = static_cast<int>(res.result_int());
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  if (options.read) impl->ReadNext();
  Impl* raw = impl.get();
  if (options.read) raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::optional<std::string> WsClient::Read(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->ended; });
  if (impl_->messages.empty()) return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

bool WsClient::WaitClosed(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool WsClient::Send(const std::string& text) {
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  auto msg = std::make_shared<std::string>(text);
  asio::post(impl_->ioc, [this, done, msg] {
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(*msg), [done, msg](beast::error_code ec, std::size_t) { done->set_value(!ec); });
  });
  if (!impl_->thread.joinable()) impl_->ioc.run_for(std::chrono::seconds(5));
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return fut.get();
}

// ---------------------------------------------------------------------------------
// Raw TCP

RawConn RawConn::Connect(int port, int receive_buffer) {
  RawConn c;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return c;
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
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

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
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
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

}  // namespace transport::testing
