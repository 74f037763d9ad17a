// The program's HTTP client for the platform's services (sign-in, resource API, billing
// and the rest). Every call has a whole-request time limit and a limit on the answer's
// size, and credentials never travel in clear: plain http is sent only to a loopback
// host (the local platform and tests); any other http address is refused before a byte
// leaves the machine.
//
// The transfer itself is libcurl, opened on the first request (see lib/dynlib.h): the
// program does not link it, so commands that make no request never map it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"

namespace httpc {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answers larger than this are refused unless a call sets its own limit.
inline constexpr std::size_t kDefaultMaxBody = 16u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
  // The whole request, connection to last byte; zero means no limit of its own (the
  // caller's stop token bounds it then).
  std::chrono::milliseconds timeout{30'000};
  // Bytes of answer body accepted. A longer answer fails with BodyTooLargeError, or,
  // with truncate_body, ends the transfer and keeps the first max_body bytes.
  std::size_t max_body = kDefaultMaxBody;
  bool truncate_body = false;
  // Ends the transfer early; the call then fails with lib::Cancelled().
  std::stop_token stop;

  // Streaming, for large downloads. When body_sink is set, the final answer's body goes
  // to it chunk by chunk instead of into Response::body (max_body does not apply),
  // unless on_head, called once with the answer's status and headers before its body,
  // returns false: that answer's body is then kept in Response::body under max_body.
  // A sink that returns false ends the transfer with a TransportError; the caller knows
  // its own reason.
  std::function<bool(int status, const HeaderList& headers)> on_head;
  std::function<bool(std::string_view chunk)> body_sink;
  // Asked about once a second and whenever data arrives; false ends the transfer
  // (lib::Cancelled()). Stall timers live here.
  std::function<bool()> keep_going;
  // HTTP/1.1 only, never an upgrade to HTTP/2.
  bool http1_only = false;
  // Reuse connections (and name lookups) across the calls of the process that set it.
  bool share_connections = false;
  std::chrono::milliseconds connect_timeout{15'000};
};

struct Response {
  int status = 0;
  HeaderList headers{};  // in the order received, of the final answer
  std::string body{};
  bool truncated = false;  // truncate_body cut the body
  // The reason phrase of the final answer's status line as the server sent it ("Not
  // Found", "Gone Fishing"), as plain text (lib::PlainText, no tab or line break) cut to
  // 80 bytes, never inside a character; empty when
  // it sent none (HTTP/2 has none).
  std::string reason{};
  // The first value of a header (names compared without letter case), or empty.
  std::string_view Header(std::string_view name) const;
};

// A URL that may not carry credentials: a scheme other than https, or http to a host
// that is not loopback. Nothing was sent.
class InsecureURLError final : public lib::ErrorImpl {
 public:
  explicit InsecureURLError(std::string url) : url_(std::move(url)) {}
  std::string Message() const override;

 private:
  std::string url_;
};

// The transfer failed: no connection, a TLS failure, the time limit...
class TransportError final : public lib::ErrorImpl {
 public:
  TransportError(std::string message, bool timeout) : message_(std::move(message)), timeout_(timeout) {}
  std::string Message() const override { return message_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string message_;
  bool timeout_;
};

class BodyTooLargeError final : public lib::ErrorImpl {
 public:
  explicit BodyTooLargeError(std::size_t limit) : limit_(limit) {}
  std::string Message() const override;

 private:
  std::size_t limit_;
};

// A header that would not stay one header line: a value holding CR, LF, NUL or another
// control character (a tab is allowed), or a name that is empty or holds anything but
// visible characters other than ':'. Nothing was sent.
class HeaderValueError final : public lib::ErrorImpl {
 public:
  explicit HeaderValueError(std::string name) : name_(std::move(name)) {}
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// No error when every header of the list can be sent as it is; otherwise
// HeaderValueError for the first that cannot.
lib::Error CheckHeaders(const HeaderList& headers);

// Whether a token, id or key can go into a header as it is. Stricter than CheckHeaders,
// for values read from a file, the keyring, the environment or an answer: no C0 control
// (a tab included), no DEL and no C1 control (U+0080 to U+009F written in UTF-8). Each
// reader checks what it reads with this, so that a damaged value is refused with an
// error that names where it came from and is never stored or sent.
bool HeaderSafe(std::string_view value);

// True for a loopback host: "localhost", "::1" (with or without brackets) or a dotted
// IPv4 address in 127.0.0.0/8.
bool IsLoopbackHost(std::string_view host);
// No error when the URL may carry credentials: https to any host, http to a loopback
// host. Otherwise InsecureURLError.
lib::Error CheckURL(std::string_view url);

// The transfer: the real one is libcurl; tests replace it.
using DoFunc = std::function<lib::Result<Response>(const Request&)>;
DoFunc& Transport();

// Replaces Transport() for the life of the object.
class ScopedTransport {
 public:
  explicit ScopedTransport(DoFunc f) : saved_(std::exchange(Transport(), std::move(f))) {}
  ~ScopedTransport() { Transport() = std::move(saved_); }
  ScopedTransport(const ScopedTransport&) = delete;
  ScopedTransport& operator=(const ScopedTransport&) = delete;

 private:
  DoFunc saved_;
};

// CheckURL and CheckHeaders, then the transfer.
lib::Result<Response> Do(const Request& request);

// The libcurl transfer behind the default Transport(); it checks the headers too.
lib::Result<Response> CurlDo(const Request& request);

// A Location header's target, resolved against the URL that answered ("/x", "//host/x",
// "x" relative to the answering path; an absolute URL stays as it is).
std::string ResolveLocation(const std::string& base, const std::string& location);

// application/x-www-form-urlencoded of the pairs, in the given order.
std::string FormEncode(const HeaderList& fields);
// s with every byte but letters, digits and those in `keep` written as %XX (upper-case
// hex); a space as "+" when space_as_plus.
std::string PercentEncode(std::string_view s, std::string_view keep, bool space_as_plus = false);
// One value escaped so that it stays one path segment ("a/b" -> "a%2Fb"; letters,
// digits and "-_.~$&+:=@" are kept).
std::string PathEscape(std::string_view s);
// One value escaped for a query or form ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);

}  // namespace httpc
