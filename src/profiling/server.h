// The profiling HTTP server: plain sockets, loopback only, one thread per connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/error.h"
#include "profiling/profiling.h"

namespace profiling {

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::string host;  // the Host header
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string disposition;  // Content-Disposition, or empty
};

class Server {
 public:
  // Binds and listens on ep; serving starts with Serve.
  static lib::Result<std::unique_ptr<Server>> Listen(const Endpoint& ep);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:6060" or "[::1]:6060".
  std::string Address() const;
  // Serves in a background thread until Stop.
  void Serve();
  // Stops accepting, ends open connections and waits for every thread.
  void Stop();

  // The answer to one request (exposed for tests).
  Response Handle(const Request& req);

 private:
  Server(int fd, Endpoint bound);
  void AcceptLoop();
  void ServeConnection(int fd);
  Response CpuProfile(const Request& req);
  Response HeapProfile();
  Response Index();
  // Waits up to seconds, or until Stop; false when stopped.
  bool Sleep(int seconds);

  int listen_fd_;
  int wake_[2] = {-1, -1};
  Endpoint bound_;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  struct Worker {
    std::thread thread;
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace profiling
