// Plain sockets rather than the network library: the reader needs a read deadline on a
// blocking socket (poll with a time limit), and Broadcast sends synchronously from the
// caller's thread on the same socket, which the system allows concurrently.
#include "transport/udp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/log.h"
#include "transport/listener.h"

namespace transport {

namespace {

std::string Lowered(const char* text) {
  std::string s = text;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf);
  return JoinHostPort(buf, ntohs(in4->sin_port));
}

}  // namespace

struct UDPServer::Impl {
  std::string host;
  int port;
  int bound_port = 0;
  transport::Ready ready;
  // Guards the table and the socket's lifetime: sends hold it for reading, closing the
  // socket takes it for writing.
  mutable std::shared_mutex mu;
  std::map<std::string, Address> clients;
  int fd = -1;
  bool started = false;

  void HandleDatagram(std::string_view text, const Address& from) {
    std::string key = AddressText(from.addr);
    std::unique_lock lock(mu);
    if (text == "subscribe") {
      if (clients.count(key) == 0 && clients.size() >= kMaxClients) return;
      clients[key] = from;
      lib::Logf("UDP client subscribed: {} (total: {})", key, clients.size());
    } else if (text == "unsubscribe") {
      clients.erase(key);
      lib::Logf("UDP client unsubscribed: {} (total: {})", key, clients.size());
    } else if (clients.count(key) == 0) {
      if (clients.size() >= kMaxClients) return;
      clients[key] = from;
      lib::Logf("UDP client registered: {} (total: {})", key, clients.size());
    }
  }

  void Read(std::stop_token stop, int sock) {
    std::array<char, kReadBuffer> buf{};
    while (!stop.stop_requested()) {
      // The read deadline: 100 ms, then the stop is looked at again.
      pollfd p{sock, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
      if (rc < 0) break;
      Address from;
      from.len = sizeof from.addr;
      // A datagram longer than the buffer is cut to its first 1024 bytes.
      ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.addr),
                             &from.len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        // An ICMP error from an earlier send to a receiver that went away shows up
        // here on some systems; it is no reason to stop reading.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        break;
      }
      HandleDatagram(std::string_view(buf.data(), static_cast<std::size_t>(n)), from);
    }
  }
};

UDPServer::UDPServer(std::string host, int port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

UDPServer::~UDPServer() {
  std::unique_lock lock(impl_->mu);
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
}

lib::Error UDPServer::Start(std::stop_token stop) {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.started) return lib::Err("UDP server already started");
    s.started = true;
  }
  const std::string where = JoinHostPort(s.host, s.port);
  std::string h = s.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(s.port);
  if (s.port < 0 || s.port > 65535) {
    return lib::Wrap("failed to resolve address: invalid port " + service, NetError("invalid port", EINVAL));
  }
  if (int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &found); rc != 0) {
    NetError cause(fmt::format("lookup {}: {}", h, gai_strerror(rc)), EINVAL);
    return lib::Wrap("failed to resolve address: " + cause.Message(), cause);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = found; a && !pick; a = a->ai_next) {
    if (a->ai_family == AF_INET) pick = a;
  }
  for (const addrinfo* a = found; a && !pick; a = a->ai_next) {
    if (a->ai_family == AF_INET6) pick = a;
  }
  if (!pick) {
    ::freeaddrinfo(found);
    NetError cause(fmt::format("lookup {}: no address", h), EADDRNOTAVAIL);
    return lib::Wrap("failed to resolve address: " + cause.Message(), cause);
  }
  int fd = ::socket(pick->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && ::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    NetError cause(fmt::format("listen udp {}: bind: {}", where, Lowered(std::strerror(err))), err);
    return lib::Wrap("failed to listen: " + cause.Message(), cause);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int bound_port = s.port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  {
    std::unique_lock lock(s.mu);
    s.fd = fd;
    s.bound_port = bound_port;
  }
  // The line comes before readiness, so that whoever waits for the server sees it first.
  lib::Logf("UDP server listening on {}:{}", s.host, s.port == 0 ? bound_port : s.port);
  s.ready.Set();

  std::jthread reader([&s, fd](std::stop_token st) { s.Read(st, fd); });
  WaitForStop(stop);
  reader.request_stop();
  reader.join();
  std::unique_lock lock(s.mu);
  int rc = ::close(s.fd);
  int close_err = errno;
  s.fd = -1;
  if (rc != 0) return NetError(fmt::format("close udp {}: {}", where, Lowered(std::strerror(close_err))), close_err);
  return {};
}

// One sendmmsg for all subscribers instead of one sendto each: the payload is the same
// for everyone, so the messages differ only in their address. A send that fails stops
// the batch at that message (the call reports how many went out before it); the failed
// subscriber is removed, as a failed sendto did, and the batch goes on after it.
lib::Error UDPServer::Broadcast(const Payload& payload) {
  Impl& s = *impl_;
  std::vector<std::string> failed;
  {
    std::shared_lock lock(s.mu);
    if (s.clients.empty() || s.fd < 0) return {};
    const std::size_t n = s.clients.size();
    thread_local std::vector<mmsghdr> msgs;
    thread_local std::vector<const std::string*> keys;
    msgs.assign(n, mmsghdr{});
    keys.resize(n);
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    std::size_t i = 0;
    for (const auto& [key, a] : s.clients) {
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&a.addr);
      msgs[i].msg_hdr.msg_namelen = a.len;
      msgs[i].msg_hdr.msg_iov = &iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      keys[i] = &key;
      ++i;
    }
    std::size_t done = 0;
    while (done < n) {
      // The kernel takes at most UIO_MAXIOV (1024) messages a call.
      const auto batch = static_cast<unsigned>(std::min<std::size_t>(n - done, 1024));
      int sent = ::sendmmsg(s.fd, msgs.data() + done, batch, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        failed.push_back(*keys[done]);
        ++done;
        continue;
      }
      done += static_cast<std::size_t>(sent);
    }
  }
  if (!failed.empty()) {
    std::unique_lock lock(s.mu);
    for (const auto& key : failed) s.clients.erase(key);
  }
  return {};
}

lib::Error UDPServer::BroadcastFromChannel(std::stop_token stop, Queue<Payload>& queue) {
  for (;;) {
    std::optional<Payload> p = queue.Pop(stop);
    if (stop.stop_requested()) return Cancelled();
    if (!p) return {};
    (void)Broadcast(*p);
  }
}

int UDPServer::GetClientCount() const {
  std::shared_lock lock(impl_->mu);
  return static_cast<int>(impl_->clients.size());
}

transport::Ready& UDPServer::Ready() { return impl_->ready; }

std::string UDPServer::GetAddress() const { return fmt::format("udp://{}", JoinHostPort(impl_->host, Port())); }

int UDPServer::Port() const {
  std::shared_lock lock(impl_->mu);
  return impl_->port == 0 && impl_->bound_port != 0 ? impl_->bound_port : impl_->port;
}

}  // namespace transport
