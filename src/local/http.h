// The request and answer of one call to the local platform's endpoints, as the handlers
// of this package see them. The HTTP server fills a Request and sends the Response; no
// network library appears here.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

namespace local {

// Header fields in the order received or set; names compare without regard to ASCII
// letter case, as HTTP field names do.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // "GET", as sent
  std::string path;    // the URL path without its query
  Headers headers;
  // The body as far as the server read it. The server reads at least one byte more than
  // the largest limit of the endpoint (10 MiB) when the body is longer, or marks
  // body_truncated, so that handlers can tell a body that exceeds their limit.
  std::string body;
  bool body_truncated = false;
  // Non-empty when reading the body failed (the text of the failure).
  std::string body_error;
};

struct Response {
  int status = 0;  // 0: nothing written yet (a server sends 200)
  Headers headers;
  std::string body;
};

// The package's JSON answer: "Content-Type" "application/json", the status, and the
// value as one line of compact JSON with "<", ">" and "&" escaped, ended by a line feed.
// Objects are written in the order they were built (answers are built as maps, so in
// ascending key order). A value that cannot be encoded leaves the body empty after the
// status and logs "writeJSON encode failed: %v".
void WriteJSON(Response& w, int status, const lib::json::Value& value);

// {"error": text}
void WriteError(Response& w, int status, std::string_view text);

// The clock of the package (the system clock unless a test replaced it).
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
ClockFunc& Clock();
std::chrono::system_clock::time_point Now();

class ScopedClock {
 public:
  explicit ScopedClock(ClockFunc f);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  ClockFunc saved_;
};

}  // namespace local
