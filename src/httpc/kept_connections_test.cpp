// Calls that share connections: one after another they go over one connection, and a
// thread that ends leaves its handle, and the connection with it, to the next caller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpc/httpc.h"

namespace httpc {
namespace {

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers "ok" to every request and
// counts the connections it accepted.
class CountingServer {
 public:
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.fetch_add(1);
        {
          std::lock_guard lock(mu_);
          fds_.push_back(c);
        }
        conns_.emplace_back([c] { Serve(c); });
      }
    });
  }
  ~CountingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    {
      // The callers' kept handles hold their connections open.
      std::lock_guard lock(mu_);
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int c : fds_) ::close(c);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int Accepted() const { return accepted_.load(); }

 private:
  static void Serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        in.erase(0, end + 4);
        static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (::write(c, kAnswer.data(), kAnswer.size()) < 0) break;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // only the accepter adds, and it is joined first
  std::mutex mu_;
  std::vector<int> fds_;  // closed when the server goes, after their threads
};

lib::Result<Response> Call(const std::string& url) {
  Request r;
  r.method = "GET";
  r.url = url;
  r.share_connections = true;
  r.timeout = std::chrono::milliseconds(10000);
  return Do(r);
}

TEST(KeptConnections, CallsOneAfterAnotherAndFromThreadsThatEndedReuseTheirConnections) {
  CountingServer server;
  for (int i = 0; i < 5; ++i) {
    auto r = Call(server.Url());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.Accepted(), 1) << "calls from one thread, one after another";

  // Each of these threads ends with its handle kept; the next threads take those handles
  // and the connections they hold, rather than opening new ones.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(Call(server.Url()));
      });
    }
    for (auto& t : callers) t.join();
  }
  EXPECT_LE(server.Accepted(), 3) << "two threads at a time, three rounds";
}

}  // namespace
}  // namespace httpc
