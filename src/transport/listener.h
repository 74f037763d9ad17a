// A bound, listening TCP socket that has not been handed to a server yet, so that a
// starter can reserve a port (and learn whether it is free) before the server exists.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace transport {

// A failure of a socket call, keeping the operating system's error number.
class NetError final : public lib::ErrorImpl {
 public:
  NetError(std::string message, int code) : message_(std::move(message)), code_(code) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

// True when the error, or a cause of it, is the system's "address already in use", or
// when its text says so (in any letter case, also in the Windows wording).
bool IsAddrInUse(const lib::Error& err);

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, int port);

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on host:port. The host is an IP literal, a name resolved through
  // the system (IPv4 addresses preferred), or empty for every interface; port 0 picks
  // a free port. Errors read "listen tcp 127.0.0.1:8787: bind: address already in use".
  static lib::Result<Listener> Open(std::string_view host, int port);

  bool IsOpen() const { return fd_ >= 0; }
  // The bound address, "127.0.0.1:8787".
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  bool IsV6() const { return v6_; }

  // Hands the socket over; the Listener is empty afterwards.
  int Release();
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
  bool v6_ = false;
  std::string address_;
};

}  // namespace transport
