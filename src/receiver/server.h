// The export receiver: a small HTTP server that takes ZXI exports posted to
// "/v1/zxi/import" with a bearer token, checks and decodes them, recognises repeated
// deliveries, hands each new export to a Writer and answers with a receipt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "receiver/idempotency.h"
#include "receiver/writers.h"
#include "transport/http.h"
#include "transport/ready.h"

namespace receiver {

inline constexpr std::string_view kImportPath = "/v1/zxi/import";
// Largest body read, after decompression; anything beyond is not read.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

struct Config {
  std::string host;
  int port = 0;
  // The bearer token senders must present. An empty token accepts nobody.
  std::string token;
  std::string out_dir;  // reported with each import attempt to the traffic recorder
  std::string format;   // "json" or "ndjson"; used by the writers
  bool accept_gzip = false;
};

struct Stats {
  std::int64_t total_received = 0;
  std::int64_t total_duplicates = 0;
  std::int64_t total_errors = 0;
};

// One import attempt as the live traffic view records it.
struct ImportAttempt {
  std::chrono::system_clock::time_point at;
  std::string export_id;  // X-Tessarin-Export-Id, else Idempotency-Key
  std::int64_t bytes = 0;  // declared Content-Length, 0 when unknown
  // For an accepted attempt the file the export is stored in (a repeated delivery: the
  // file of its first one), or the output directory when the writer names no file;
  // empty for a refused attempt.
  std::string path;
  int status = 0;
  std::string note;  // the reason of a refused attempt
  std::chrono::nanoseconds took{0};
};

// What watches the receiver's traffic (the full-screen view's statistics). Called on
// request threads; implementations lock themselves.
class TrafficRecorder {
 public:
  virtual ~TrafficRecorder() = default;
  virtual void Record(const ImportAttempt& attempt) = 0;
};

// The first non-empty text among the members "error", "message" and "detail" of a JSON
// object; empty for anything else.
std::string ErrorReason(std::string_view body);

class Server {
 public:
  // `writer` must outlive the server. `now` replaces the clock of receipts and of the
  // duplicate store (tests).
  Server(Config config, Writer& writer, ClockFunc now = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Observe every import attempt; call before Start.
  void SetTraffic(std::shared_ptr<TrafficRecorder> traffic) { traffic_ = std::move(traffic); }

  // Binds and serves until `stop` is requested (then shuts down within 5 seconds and
  // returns that outcome) or serving fails. A failed bind is returned at once:
  // "receiver failed to listen on <host:port>: <cause>".
  lib::Error Start(std::stop_token stop);
  // Set once the listener is bound.
  const transport::Ready& Ready() const { return ready_; }
  // "http://" + the configured host + ":" + the configured port.
  std::string GetAddress() const;
  // The port actually bound (differs from the configured one for port 0); 0 before.
  int BoundPort() const;
  Stats GetStats() const;
  // Graceful stop, at most 5 seconds; no error when never started.
  lib::Error Shutdown();

  // The routes, with the traffic observation when set: what the HTTP server serves.
  transport::Handler Handler();

  IdempotencyStore& Store() { return store_; }

 private:
  void HandleImport(transport::ResponseWriter& w, const transport::Request& r);
  bool ValidAuth(std::string_view authorization) const;
  void CountError();
  void Observe(const transport::Request& r, std::chrono::system_clock::time_point start, int status,
               std::chrono::nanoseconds took, const std::string& reason, const std::string& stored);

  Config config_;
  Writer* writer_;
  ClockFunc now_;
  IdempotencyStore store_;
  std::shared_ptr<TrafficRecorder> traffic_;
  transport::Ready ready_;

  mutable std::mutex stats_mu_;
  Stats stats_;

  mutable std::mutex server_mu_;
  std::shared_ptr<transport::HttpServer> http_;
};

std::unique_ptr<Server> NewServer(Config config, Writer& writer, ClockFunc now = {});

}  // namespace receiver
