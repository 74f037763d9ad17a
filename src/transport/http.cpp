// The parts of http.h that need no network library.
#include "transport/http.h"

#include <algorithm>

#include <fmt/format.h>

namespace transport {

namespace {

// Folds ASCII letters only and ignores the locale; every other byte passes through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Gives 0 to 15 for a hex digit in either case, and -1 for anything else, which DecodeQueryPart
// uses to spot a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Query decoding: "+" is a blank, %XX a byte; a broken escape keeps its text.
std::string DecodeQueryPart(std::string_view s) {
  std::string out;
  // Decoding never lengthens the text, so one reservation is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte "/". The two digits are then skipped here and
      // the percent sign by the loop's own step.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a comma-separated header value holds the token, in any letter case.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // With no comma left, substr takes the whole rest, so the last item is compared before the
    // loop breaks.
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool HeaderHasToken(const Request& r, std::string_view name, std::string_view token) {
  // A header may be sent on several lines, so the token counts if any one of them holds it.
  for (std::string_view v : r.headers.Values(name)) {
    if (HasToken(v, token)) return true;
  }
  return false;
}

// A Sec-WebSocket-Key is the base64 form of 16 bytes: 22 characters and "==".
bool ValidWebSocketKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Headers

std::string_view Headers::Get(std::string_view name) const {
  // The first field with the name wins. A missing header and one with an empty value both give an
  // empty view; Has tells them apart. The view points into the stored field, so it must not be
  // kept across changes to the headers.
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removes every field of that name, whatever its letter case, so exactly one remains, at the end
  // of the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

// Returns the decoded value of the first pair whose decoded key equals the name exactly: for
// "a=1&b=2&a=3", "a" gives "1". A missing key, "a" and "a=" all give an empty string.
std::string Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // The test is on the raw text, so a literal semicolon drops the whole pair, while an escaped
    // one ("%3B") is kept and decoded.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string key = DecodeQueryPart(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : DecodeQueryPart(pair.substr(eq + 1));
  }
  return {};
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not fit this one. The header changes come before
  // WriteHeader, which sends the status.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

// ---------------------------------------------------------------------------------
// Mux

void Mux::Handle(std::string pattern, Handler handler) {
  // Registering a pattern again replaces its handler, so each pattern appears once and Match never
  // has to settle a tie.
  for (auto& e : entries_) {
    if (e.pattern == pattern) {
      e.handler = std::move(handler);
      return;
    }
  }
  entries_.push_back(Entry{std::move(pattern), std::move(handler)});
}

bool Mux::Has(std::string_view pattern) const {
  for (const auto& e : entries_) {
    if (e.pattern == pattern) return true;
  }
  return false;
}

// A pattern ending in "/" covers every path that starts with it; any other must equal the path.
// The longest match wins: with "/api/" and "/api/users", the path "/api/users" goes to the second
// and "/api/users/7" to the first. The result points into entries_, so a later Handle may
// invalidate it.
const Handler* Mux::Match(std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    const std::string& p = e.pattern;
    bool subtree = !p.empty() && p.back() == '/';
    bool match = subtree ? path.starts_with(p) : path == p;
    if (match && (!best || p.size() > best->pattern.size())) best = &e;
  }
  return best ? &best->handler : nullptr;
}

void Mux::Serve(ResponseWriter& w, const Request& r) const {
  // An entry with an empty handler is answered as not found instead of being called.
  if (const Handler* h = Match(r.path); h && *h) {
    (*h)(w, r);
    return;
  }
  NotFound(w, r);
}

Handler AsHandler(std::shared_ptr<const Mux> mux) {
  // The handler shares ownership of the mux, which therefore lives as long as any copy of the
  // handler.
  return [mux = std::move(mux)](ResponseWriter& w, const Request& r) { mux->Serve(w, r); };
}

// ---------------------------------------------------------------------------------
// Outlet

Outlet::Outlet(std::size_t capacity, std::string remote_addr)
    : capacity_(capacity == 0 ? 1 : capacity), remote_addr_(std::move(remote_addr)), ring_(capacity_) {}

// The waker is called under the lock, so that SetWaker(nullptr) returns only once no
// call of the old waker is running: the connection clears it before it goes away.
bool Outlet::TrySend(Payload payload) {
  std::lock_guard lock(mu_);
  if (closed_ || count_ >= capacity_) return false;
  // The write slot follows from the head and the count: with capacity 4, head 3 and 2 queued, the
  // payload goes to slot (3 + 2) % 4 = 1.
  ring_[(head_ + count_) % capacity_] = std::move(payload);
  ++count_;
  // Only a reader that was last told kWait is woken, and only once: a burst of sends costs one
  // wake until the reader finds the ring empty again.
  if (waiting_) {
    waiting_ = false;
    if (waker_) waker_();
  }
  return true;
}

void Outlet::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Payloads already queued stay and can still be taken; only new sends are refused. A waiting
  // reader is woken so that it learns of the close.
  closed_ = true;
  if (waiting_) {
    waiting_ = false;
    if (waker_) waker_();
  }
}

bool Outlet::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Outlet::Queued() const {
  std::lock_guard lock(mu_);
  return count_;
}

Outlet::Take Outlet::Next(Payload& out) {
  std::lock_guard lock(mu_);
  if (count_ > 0) {
    out = std::move(ring_[head_]);
    // Puts an empty payload in the slot, so the ring holds on to nothing that has been handed out.
    ring_[head_] = Payload();
    head_ = (head_ + 1) % capacity_;
    --count_;
    return Take::kPayload;
  }
  if (closed_) return Take::kClosed;
  // Set under the same lock as the check for an empty ring, so no send can fall between the two
  // and go without a wake.
  waiting_ = true;
  return Take::kWait;
}

Outlet::Take Outlet::TakeUpTo(std::vector<Payload>& out, std::size_t max) {
  std::lock_guard lock(mu_);
  if (count_ > 0 && max > 0) {
    // With 5 queued and a max of 3, three are appended to out, oldest first, and two remain. No
    // wake is armed in that case, so the reader must keep calling until it gets kWait or kClosed.
    const std::size_t n = std::min(count_, max);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(ring_[head_]));
      ring_[head_] = Payload();
      head_ = (head_ + 1) % capacity_;
    }
    count_ -= n;
    return Take::kPayload;
  }
  if (closed_) return Take::kClosed;
  waiting_ = true;
  return Take::kWait;
}

void Outlet::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

// ---------------------------------------------------------------------------------
// WebSocket endpoints

namespace {

// The failure and the status to answer it with.
lib::Error CheckHandshake(const Request& r, int& status) {
  // Each failure but the wrong method answers 400, so that is set up front. The status means
  // something only when an error is returned.
  status = 400;
  if (!HeaderHasToken(r, "Connection", "upgrade")) {
    return lib::Err("websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(r, "Upgrade", "websocket")) {
    return lib::Err("websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    status = 405;
    return lib::Err("websocket: the handshake request method is not GET");
  }
  if (!HeaderHasToken(r, "Sec-WebSocket-Version", "13")) {
    return lib::Err("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!ValidWebSocketKey(r.Header("Sec-WebSocket-Key"))) {
    return lib::Err("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }
  return {};
}

}  // namespace

lib::Error CheckWebSocketHandshake(const Request& r) {
  int status = 0;
  return CheckHandshake(r, status);
}

Handler WebSocketHandler(std::shared_ptr<const WebSocketRoute> route) {
  return [route = std::move(route)](ResponseWriter& w, const Request& r) {
    auto fail = [&](const lib::Error& err, int status) {
      // A 400 reply also names the protocol version this server accepts.
      if (status == 400) w.Header().Set("Sec-WebSocket-Version", "13");
      WriteError(w, fmt::format("{} {}", status, status == 403 ? "Forbidden" : status == 405 ? "Method Not Allowed" : "Bad Request"),
                 status);
      if (route->on_upgrade_error) route->on_upgrade_error(err);
    };
    int status = 0;
    // The handshake is checked first, so check_origin sees only requests that are well-formed
    // upgrades. Each refusal writes its reply before on_upgrade_error is told.
    if (lib::Error err = CheckHandshake(r, status)) {
      fail(err, status);
      return;
    }
    if (route->check_origin && !route->check_origin(r)) {
      fail(lib::Err("websocket: request origin not allowed"), 403);
      return;
    }
    // A false result means the writer did not take over the connection, so an ordinary error reply
    // is still sent through it.
    if (!w.UpgradeWebSocket(route)) {
      WriteError(w, "websocket: response does not support the upgrade", 500);
      if (route->on_upgrade_error) route->on_upgrade_error(lib::Err("websocket: response does not support the upgrade"));
    }
  };
}

}  // namespace transport
