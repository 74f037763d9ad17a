// A fake of the platform's HTTP services for tests: it listens on 127.0.0.1 on a free
// port, answers each route ("POST /auth/v1/refresh") with the answers scripted for it,
// one per request in the order given, and records every request it receives. A request
// to a route with no answer left gets 501 and the route's name, so a test sees the
// unexpected call. Not part of the program.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpc/httpc.h"

namespace httpc::testing {

struct Answer {
  int status = 200;
  std::string body;
  HeaderList headers;  // Content-Type defaults to application/json
  // Waits this long before answering (a slow service).
  std::chrono::milliseconds delay{0};
};

// An answer of this status and body.
inline Answer Reply(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // raw, after "?"
  std::string target;  // the request target as sent, escapes kept
  HeaderList headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:PORT": the value for TESSARIN_API_URL.
  std::string URL() const;
  int Port() const;

  // Appends an answer to the route's queue.
  void Script(const std::string& method, const std::string& path, Answer answer);
  // Every request so far, in arrival order; or those of one route.
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(const std::string& method, const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A compact unsigned JWT (header.payload.signature, base64url without padding) whose
// payload is the given JSON text; the signature part is a fixed placeholder.
std::string MakeJWT(const std::string& claims_json);

}  // namespace httpc::testing
