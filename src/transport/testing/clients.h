// Clients for tests of the local servers: an HTTP client on libcurl, a WebSocket client
// on Beast and raw TCP and UDP sockets. They talk to 127.0.0.1 only. Not part of the
// program.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transport::testing {

using std::chrono::milliseconds;

struct HttpResult {
  int status = 0;
  // Header names in lower case; the last value of a repeated field.
  std::map<std::string, std::string> headers;
  std::string body;
  // The client's failure (empty when an answer arrived).
  std::string error;
};

struct HttpCall {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
  milliseconds timeout{5000};
  // Stop reading once the body holds this many bytes (0: read to the end). For event
  // streams, which never end by themselves.
  std::size_t stop_after_bytes = 0;
  // Stop once the body contains this many "\n\n" (0: no such limit).
  int stop_after_events = 0;
};

HttpResult Http(const HttpCall& call);
HttpResult Get(const std::string& url, std::vector<std::string> headers = {});

// A WebSocket client. Once connected it reads on a thread of its own and queues each
// message, unless it was made not to read at all (a stalled client).
class WsClient {
 public:
  struct Options {
    std::string origin;      // sent as Origin when not empty
    std::string host;        // Host header; default 127.0.0.1:port
    bool read = true;        // false: never read anything (the server's writes pile up)
    int receive_buffer = 0;  // when above 0: SO_RCVBUF before connecting
  };
  // The connected client, or null with `error` and the answer's status (0 when no
  // answer came) filled in.
  static std::unique_ptr<WsClient> Connect(int port, const std::string& path, const Options& options,
                                           std::string* error = nullptr, int* status = nullptr);
  static std::unique_ptr<WsClient> Connect(int port, const std::string& path) {
    return Connect(port, path, Options{});
  }
  ~WsClient();

  // The next message, or empty when none arrives within the timeout or the connection
  // has ended and nothing is queued.
  std::optional<std::string> Read(milliseconds timeout = milliseconds(5000));
  // Waits until the server has closed the connection (or it broke). False on timeout.
  bool WaitClosed(milliseconds timeout = milliseconds(5000));
  bool Send(const std::string& text);

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Raw TCP, for what well-behaved clients do not do.
class RawConn {
 public:
  // Connected to 127.0.0.1:port, or an empty connection (fd() < 0).
  static RawConn Connect(int port, int receive_buffer = 0);
  RawConn() = default;
  RawConn(RawConn&& o) noexcept;
  RawConn& operator=(RawConn&& o) noexcept;
  ~RawConn();
  int fd() const { return fd_; }
  bool SendAll(const std::string& bytes);
  // Whatever arrives within the timeout, until the peer closes or `until` is found.
  std::string ReadFor(milliseconds timeout, const std::string& until = "");
  // True when the peer closed the connection within the timeout (reads and drops
  // anything that arrives meanwhile).
  bool WaitEof(milliseconds timeout);

 private:
  int fd_ = -1;
};

// A UDP socket bound to 127.0.0.1 on a free port.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  int port() const { return port_; }
  bool SendTo(int port, const std::string& bytes);
  std::optional<std::string> Receive(milliseconds timeout);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();
// A UDP port on 127.0.0.1 that nothing is bound to right now.
int FreeUdpPort();
// Whether 127.0.0.1:port can be bound now for the socket type (SOCK_STREAM, SOCK_DGRAM).
bool PortFree(int port, int type);
// A port p with p and p + 1 free for TCP and p + 2 free for UDP (the mock stream's
// three servers), away from the dashboard's range; 0 when none was found.
int FreeStreamPorts();
// A TCP port p on 127.0.0.1 with p + offset free too (a server and its companion); 0
// when none was found.
int FreeTcpPortWithNeighbour(int offset);

}  // namespace transport::testing
