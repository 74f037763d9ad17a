/*
 * Opens a listening TCP socket in one call and hands back an object that owns it. Open resolves
 * the host, orders the results with IPv4 first, then runs socket, bind and listen on the first
 * one, and reads back the address the kernel really bound. Each failure becomes a NetError with an
 * error number, which IsAddrInUse later looks for along the cause chain. The descriptor has one
 * owner at a time: moving or Release takes it away, and whatever is still held is closed by Close
 * or the destructor.
 */
#include "transport/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace transport {

namespace {

// strerror's text in lower case, as network errors are usually written.
std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  // Only a capital followed by something other than a capital is lowered: "Address already in use"
  // becomes "address already in use", while a text that starts with an acronym keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Any family other than AF_INET6 is read as IPv4, so callers must pass one of these two. The port
// is stored in host byte order.
std::string SockaddrText(const sockaddr* sa, int* port_out) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port_out = ntohs(in6->sin6_port);
    return JoinHostPort(buf, *port_out);
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf);
  *port_out = ntohs(in4->sin_port);
  return JoinHostPort(buf, *port_out);
}

}  // namespace

bool IsAddrInUse(const lib::Error& err) {
  for (lib::Error e = err; e; e = e.Cause()) {
    if (auto* n = dynamic_cast<const NetError*>(e.get()); n && n->code() == EADDRINUSE) return true;
  }
  // A null error skips the loop above and must leave here, before Message() is called on it.
  if (!err) return false;
  std::string text = err.Message();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("address already in use") != std::string::npos ||
         text.find("only one usage of each socket address") != std::string::npos;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Listener::~Listener() { Close(); }

// The source is left with -1, so its destructor closes nothing and the descriptor has a single
// owner.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      v6_(other.v6_),
      address_(std::move(other.address_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the very socket it should keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    v6_ = other.v6_;
    address_ = std::move(other.address_);
  }
  return *this;
}

// The caller must close the returned descriptor, or gets -1 if none was held. Address() and Port()
// keep their values.
int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

lib::Result<Listener> Listener::Open(std::string_view host, int port) {
  const std::string where = JoinHostPort(host, port);
  if (port < 0 || port > 65535) {
    return lib::Fail(NetError(fmt::format("listen tcp {}: invalid port", where), EINVAL));
  }
  std::string h(host);
  // The resolver wants the bare address, so "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return lib::Fail(NetError(fmt::format("listen tcp {}: lookup {}: {}", where, h, gai_strerror(rc)),
                              rc == EAI_SYSTEM ? errno : EINVAL));
  }
  // IPv4 first: a name such as localhost then binds 127.0.0.1, which every client
  // reaches, and an empty host binds 0.0.0.0.
  std::vector<const addrinfo*> order;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) order.push_back(a);
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET6) order.push_back(a);
  }
  if (order.empty()) {
    ::freeaddrinfo(found);
    return lib::Fail(NetError(fmt::format("listen tcp {}: no address to bind", where), EADDRNOTAVAIL));
  }
  // Only this address is tried: if its bind fails, Open fails and does not go on to the next.
  const addrinfo* a = order.front();
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    // Saved first, because the cleanup call may overwrite errno.
    int e = errno;
    ::freeaddrinfo(found);
    return lib::Fail(NetError(fmt::format("listen tcp {}: socket: {}", where, ErrnoText(e)), e));
  }
  int one = 1;
  // Lets a restarted server bind while old connections linger in TIME_WAIT; it does
  // not let two listeners share a port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    ::freeaddrinfo(found);
    return lib::Fail(NetError(fmt::format("listen tcp {}: bind: {}", where, ErrnoText(e)), e));
  }
  // Read before the list is freed, since a points into it.
  bool v6 = a->ai_family == AF_INET6;
  ::freeaddrinfo(found);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return lib::Fail(NetError(fmt::format("listen tcp {}: listen: {}", where, ErrnoText(e)), e));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  Listener ln;
  ln.fd_ = fd;
  ln.v6_ = v6;
  // With port 0 the kernel chose the port, and only the socket knows which.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    ln.address_ = SockaddrText(reinterpret_cast<sockaddr*>(&bound), &ln.port_);
  } else {
    ln.port_ = port;
    ln.address_ = where;
  }
  return ln;
}

}  // namespace transport
