/*
 * Speaks the device sign-in protocol with the auth service and reads the claims inside its tokens.
 * A sign-in asks for a device code, then polls until the service grants tokens, refuses, or the
 * code runs out; refresh, revocation and validation are single requests. A non-200 answer to the
 * code, token and refresh requests goes through ErrorAnswer, whose AuthError codes steer the
 * polling loop and later the mapping to user errors. Tokens from an answer are checked for use in
 * a header before they are handed to the caller.
 */
#include "auth/deviceflow.h"

#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/queue.h"
#include "lib/text.h"

namespace auth {

namespace {

// 1,048,576 bytes, the limit that every request in this client sets for its answer.
constexpr std::size_t kMaxAnswer = 1u << 20;
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Stops at the first field that cannot be read, so out may be partly filled when an error comes
// back and must not be used then.
lib::Error ReadDeviceCode(const lib::json::Value& v, DeviceCodeResponse& out) {
  for (auto [key, field] : {std::pair{"id", &out.ID}, {"device_code", &out.DeviceCode}, {"user_code", &out.UserCode},
                            {"verification_url", &out.VerificationURL}}) {
    if (lib::Error e = lib::json::Read(v, key, *field)) return e;
  }
  std::string expires_at;
  if (lib::Error e = lib::json::Read(v, "expires_at", expires_at)) return e;
  // Without expires_at the field keeps its zero value, which is how Expiry knows to fall back to
  // expires_in.
  if (!expires_at.empty()) {
    auto t = lib::ParseRFC3339(expires_at);
    if (!t) return t.error();
    out.ExpiresAt = *t;
  }
  if (lib::Error e = lib::json::Read(v, "expires_in", out.ExpiresIn)) return e;
  return lib::json::Read(v, "interval", out.Interval);
}

lib::Error ReadToken(const lib::json::Value& v, TokenResponse& out) {
  for (auto [key, field] : {std::pair{"access_token", &out.AccessToken}, {"refresh_token", &out.RefreshToken},
                            {"token_type", &out.TokenType}, {"scope", &out.Scope}}) {
    if (lib::Error e = lib::json::Read(v, key, *field)) return e;
  }
  return lib::json::Read(v, "expires_in", out.ExpiresIn);
}

// The tokens of a sign-in or refresh answer go into headers and into the store: one
// that could not be one header line makes the answer unreadable, before anything is
// saved. The value is never quoted.
lib::Error CheckAnswerTokens(const TokenResponse& t) {
  for (auto [key, value] : {std::pair{"access_token", &t.AccessToken}, {"refresh_token", &t.RefreshToken}}) {
    if (!httpc::HeaderSafe(*value)) return lib::Err(std::string("the sign-in answer's ") + key + " holds a control character");
  }
  return {};
}

// The record of an answer that may come as {"success":..., "data": record} or bare.
template <class T>
lib::Result<T> ReadWrapped(const std::string& body, lib::Error (*read)(const lib::json::Value&, T&),
                           bool (*empty)(const T&)) {
  auto v = lib::json::Parse(body);
  if (!v) return lib::Fail(v.error());
  T out;
  const lib::json::Value* data = lib::json::FindCI(*v, "data");
  // The wrapped record is tried first. If it is missing, or empty by the caller's own test, the
  // whole answer is read as the record: {"data":{},"access_token":"x"} still yields x.
  if (v->is_object() && data && data->is_object()) {
    if (lib::Error e = read(*data, out)) return lib::Fail(e);
  }
  if (empty(out)) {
    // Clears what the wrapped reading left behind, so that the result never mixes fields of two
    // records, such as a refresh token from one and an access token from the other.
    out = T{};
    if (lib::Error e = read(*v, out)) return lib::Fail(e);
  }
  return out;
}

// An error answer: the service's own code when it sent one, else the status and body.
lib::Error ErrorAnswer(const httpc::Response& r, std::string_view what) {
  auto v = lib::json::Parse(r.body);
  if (v && v->is_object()) {
    std::string code, desc;
    // Read returns an error, so the negation means success. If either field cannot be read, or the
    // code is empty, the answer is described by status and body instead of a half-known code.
    if (!lib::json::Read(*v, "error", code) && !lib::json::Read(*v, "error_description", desc) && !code.empty()) {
      return AuthError(code, desc);
    }
  }
  return lib::Err(std::string(what) + " failed with status " + std::to_string(r.status) + ": " + r.body);
}

}  // namespace

Config DefaultConfig() { return Config{config::AuthURL(), "tessarin-cli", std::chrono::seconds(5), std::chrono::seconds(300)}; }

std::chrono::nanoseconds DeviceCodeResponse::PollInterval() const {
  // Interval may come in either of two units. Values below 1,000,000,000 count as seconds and
  // larger ones as nanoseconds, so 5 and 5,000,000,000 both give five seconds; zero or less gives
  // the default of five.
  if (Interval <= 0) return std::chrono::seconds(5);
  if (Interval < 1'000'000'000) return std::chrono::seconds(Interval);
  return std::chrono::nanoseconds(Interval);
}

std::chrono::system_clock::time_point DeviceCodeResponse::Expiry(std::chrono::system_clock::time_point now) const {
  // An absolute time from the service wins over a relative one. With only expires_in, say 600, the
  // code lasts ten minutes from now; with neither, five minutes.
  if (!ExpiresAt.IsZero()) return std::chrono::time_point_cast<std::chrono::system_clock::duration>(ExpiresAt.Sys());
  if (ExpiresIn > 0) return now + std::chrono::seconds(ExpiresIn);
  return now + std::chrono::seconds(300);
}

const lib::Error& ErrNotLoggedIn() {
  // Built on the first call and kept for the life of the program, so the reference stays valid and
  // every caller compares against the same object. The three below work alike.
  static const lib::Error e = AuthError("not_logged_in", "not signed in, run tessarin login");
  return e;
}
const lib::Error& ErrTokenExpired() {
  static const lib::Error e = AuthError("token_expired", "token expired");
  return e;
}
const lib::Error& ErrAccessDenied() {
  static const lib::Error e = AuthError("access_denied", "user denied authorization");
  return e;
}
const lib::Error& ErrExpiredToken() {
  static const lib::Error e = AuthError("expired_token", "device code has expired");
  return e;
}

const AuthError* FindAuthError(const lib::Error& err) { return err.As<AuthError>(); }

// Decodes the URL-safe alphabet strictly. Each character adds six bits, and a byte is taken off
// whenever eight are there: "TWE" is 19, 22, 4 and gives "Ma" with two zero bits left. "TWF"
// leaves the bits 01 and is refused.
std::optional<std::string> DecodeBase64URL(std::string_view s, bool allow_padding) {
  if (allow_padding) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // Takes off two signs at most; a third stays in the text and is refused below as a character
    // outside the alphabet.
    while (pad < 2 && !s.empty() && s.back() == '=') {
      s.remove_suffix(1);
      ++pad;
    }
    if (pad == 0) return std::nullopt;  // the unpadded reading already had its chance
  }
  // One character beyond a group of four carries six bits, too few for a byte, so no valid text
  // has this length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Older bits run off the top of acc in long input. That is harmless, because the arithmetic is
    // unsigned and only the lowest bits are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, as a strict decoder requires.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Takes the claims from the middle segment; the first and third are counted but not read. The
// result is an object whenever there is no error, which the claim readers can rely on.
lib::Result<lib::json::Value> DecodeJWTClaims(const std::string& token) {
  std::vector<std::string_view> parts;
  std::string_view rest = token;
  while (true) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    // Has to stand between the push and the next step: the last segment has no dot but still
    // counts, and npos + 1 wraps to 0, which would loop forever on the same rest.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return lib::Fail(lib::Err("not a JWT (expected three dot-separated segments)"));
  // Tokens normally leave the padding out, so that reading comes first and the padded one is tried
  // only after it fails.
  std::optional<std::string> payload = DecodeBase64URL(parts[1], false);
  if (!payload) payload = DecodeBase64URL(parts[1], true);
  if (!payload) return lib::Fail(lib::Err("decode payload: illegal base64 data"));
  auto v = lib::json::Parse(*payload);
  if (!v) return lib::Fail(lib::WrapWith("parse claims JSON", v.error()));
  if (!v->is_object()) return lib::Fail(lib::Err("parse claims JSON: not an object"));
  return *v;
}

UserInfo UserInfoFromClaims(const lib::json::Value& claims) {
  // Gives the first key that holds a non-empty string and passes over values of other types. With
  // "sub" empty and "user_id" set to "u1", the ID is "u1"; the order in each list is therefore the
  // precedence.
  auto first = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      auto it = claims.find(k);
      if (it != claims.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::string();
  };
  UserInfo u;
  u.ID = first({"sub", "user_id", "id"});
  u.Email = first({"email"});
  u.Name = first({"name", "preferred_username"});
  u.Picture = first({"picture", "avatar_url"});
  u.OrgID = first({"org_id"});
  u.OrgName = first({"org_name", "organization_name", "org_display_name", "organization"});
  u.OrgTier = first({"org_tier", "plan", "tier"});
  if (auto it = claims.find("email_verified"); it != claims.end() && it->is_boolean()) u.Verified = it->get<bool>();
  if (auto it = claims.find("runtime_variants"); it != claims.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_string() && !m.get<std::string>().empty()) u.RuntimeVariants.push_back(m.get<std::string>());
    }
  }
  return u;
}

// The clock and the sleep are callable members, and PollForToken reaches time only through them,
// so replacing both lets the polling run without real waiting.
DeviceFlow::DeviceFlow(Config config, std::chrono::milliseconds request_timeout)
    : now([] { return std::chrono::system_clock::now(); }), sleep(SleepFor), config_(std::move(config)),
      timeout_(request_timeout) {}

std::string DeviceFlow::URL(std::string_view path) const {
  std::string base = config_.BaseURL;
  // The paths begin with a slash, so one at the end of the base is dropped to avoid a double
  // slash.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

namespace {
httpc::Request JSONPost(std::string url, std::string body, std::chrono::milliseconds timeout, std::stop_token stop) {
  httpc::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  r.body = std::move(body);
  r.timeout = timeout;
  r.max_body = kMaxAnswer;
  r.stop = std::move(stop);
  return r;
}
}  // namespace

lib::Result<DeviceCodeResponse> DeviceFlow::RequestDeviceCode(std::stop_token stop) {
  lib::json::Value body = lib::json::Value::object();
  body["client_id"] = config_.ClientID;
  auto r = httpc::Do(JSONPost(URL("/oauth/device/code"), lib::json::Dump(body), timeout_, stop));
  if (!r) return lib::Fail(lib::WrapWith("failed to request device code", r.error()));
  if (r->status != 200) return lib::Fail(ErrorAnswer(*r, "device code request"));
  // Empty means that both codes are missing; a record with just one of them is kept and not read
  // again as a bare answer.
  auto out = ReadWrapped<DeviceCodeResponse>(r->body, ReadDeviceCode, [](const DeviceCodeResponse& d) {
    return d.DeviceCode.empty() && d.UserCode.empty();
  });
  if (!out) return lib::Fail(lib::WrapWith("failed to parse device code response", out.error()));
  return out;
}

lib::Result<TokenResponse> DeviceFlow::RequestToken(std::stop_token stop, const std::string& device_code) {
  lib::json::Value body = lib::json::Value::object();
  body["client_id"] = config_.ClientID;
  body["device_code"] = device_code;
  body["grant_type"] = kDeviceGrant;
  auto r = httpc::Do(JSONPost(URL("/oauth/device/token"), lib::json::Dump(body), timeout_, stop));
  if (!r) return lib::Fail(lib::WrapWith("failed to poll token", r.error()));
  // While the person has not yet approved, the answer comes through here: authorization_pending
  // and slow_down are error codes to this method, and PollForToken sorts them out.
  if (r->status != 200) return lib::Fail(ErrorAnswer(*r, "token request"));
  auto out = ReadWrapped<TokenResponse>(r->body, ReadToken, [](const TokenResponse& t) { return t.AccessToken.empty(); });
  if (!out) return lib::Fail(lib::WrapWith("failed to parse token response", out.error()));
  if (lib::Error e = CheckAnswerTokens(*out)) return lib::Fail(lib::WrapWith("failed to parse token response", e));
  return out;
}

lib::Result<TokenResponse> DeviceFlow::PollForToken(std::stop_token stop, const DeviceCodeResponse& code,
                                                    const std::function<void()>& on_poll) {
  // The server chooses the pace, within reason: a sign-in must not sit for hours
  // between two polls, nor sleep past the moment its code stops being valid.
  constexpr std::chrono::nanoseconds kMaxPollInterval = std::chrono::minutes(1);
  // Caps the server's pace: an interval of 300 seconds becomes 60.
  std::chrono::nanoseconds interval = std::min(code.PollInterval(), kMaxPollInterval);
  auto deadline = code.Expiry(now());
  while (true) {
    auto left = deadline - now();
    if (left <= std::chrono::nanoseconds::zero()) return lib::Fail(ErrExpiredToken());
    // Waits before the first request too. The wait is cut to the time left: with 7 seconds and an
    // interval of 5, polls fall at 5 and 7 seconds, and the next round finds nothing left. A false
    // result means that the stop was requested.
    if (!sleep(std::min<std::chrono::nanoseconds>(interval, left), stop)) return lib::Fail(lib::Cancelled());
    // The sleep may overrun, so the time is checked again. Reaching the deadline exactly still
    // allows the last poll.
    if (now() > deadline) return lib::Fail(ErrExpiredToken());
    if (on_poll) on_poll();
    auto t = RequestToken(stop, code.DeviceCode);
    if (t) return t;
    // Looks at the outermost error only, unlike FindAuthError. It works because RequestToken
    // passes on the AuthError from ErrorAnswer unwrapped; wrapping it there would end the polling
    // at the first pending answer.
    const auto* ae = dynamic_cast<const AuthError*>(t.error().get());
    if (!ae) return t;
    if (ae->Code == "authorization_pending") continue;
    if (ae->Code == "slow_down") {
      // The slower pace lasts for all later rounds and grows with each such answer: 5, 10, 15
      // seconds, up to the cap of 60.
      interval = std::min<std::chrono::nanoseconds>(interval + std::chrono::seconds(5), kMaxPollInterval);
      continue;
    }
    // The service's own error is exchanged for the shared one, so callers can match it whatever
    // description was sent.
    if (ae->Code == "access_denied") return lib::Fail(ErrAccessDenied());
    if (ae->Code == "expired_token") return lib::Fail(ErrExpiredToken());
    return t;
  }
}

lib::Result<TokenResponse> DeviceFlow::RefreshToken(std::stop_token stop, const std::string& refresh_token) {
  lib::json::Value body = lib::json::Value::object();
  body["refresh_token"] = refresh_token;
  auto r = httpc::Do(JSONPost(URL("/refresh"), lib::json::Dump(body), timeout_, stop));
  if (!r) return lib::Fail(lib::WrapWith("failed to refresh token", r.error()));
  if (r->status != 200) return lib::Fail(ErrorAnswer(*r, "refresh token"));
  auto v = lib::json::Parse(r->body);
  TokenResponse out;
  // Each step runs only if the one before succeeded, so a single wrapped error covers bad JSON, an
  // unreadable field and an unusable token. This answer is read as a bare record, without the
  // "data" form.
  lib::Error e = v ? ReadToken(*v, out) : v.error();
  if (!e) e = CheckAnswerTokens(out);
  if (e) return lib::Fail(lib::WrapWith("failed to parse token response", e));
  if (out.AccessToken.empty()) return lib::Fail(lib::Err("refresh response missing access_token"));
  return out;
}

lib::Error DeviceFlow::RevokeToken(std::stop_token stop, const std::string& token, const std::string& hint) {
  httpc::HeaderList form{{"client_id", config_.ClientID}, {"token", token}};
  if (!hint.empty()) form.emplace_back("token_type_hint", hint);
  httpc::Request req;
  req.method = "POST";
  req.url = URL("/oauth/revoke");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = httpc::FormEncode(form);
  req.timeout = timeout_;
  req.max_body = kMaxAnswer;
  // The body serves only the text of an error here, so an overlong one need not make the
  // revocation fail.
  req.truncate_body = true;
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) return lib::WrapWith("failed to revoke token", r.error());
  if (r->status != 200) return lib::Err("revoke failed with status " + std::to_string(r->status) + ": " + r->body);
  return {};
}

lib::Error DeviceFlow::ValidateToken(std::stop_token stop, const std::string& token) {
  lib::json::Value body = lib::json::Value::object();
  body["token"] = token;
  auto r = httpc::Do(JSONPost(URL("/oauth/tokeninfo"), lib::json::Dump(body), timeout_, stop));
  if (!r) return lib::WrapWith("failed to validate token", r.error());
  if (r->status == 200) return {};
  // Both statuses mean that the token is no longer accepted, and mapAuthError turns the result
  // into the request to sign in again. Other statuses say nothing about the token and stay plain
  // errors.
  if (r->status == 400 || r->status == 401) return ErrTokenExpired();
  return lib::Err("token validation failed with status " + std::to_string(r->status));
}

// Sends no request: the account data is what the token carried when it was issued, so later
// changes show only with a new token.
lib::Result<UserInfo> DeviceFlow::GetUserInfo(const std::string& access_token) const {
  auto claims = DecodeJWTClaims(access_token);
  if (!claims) return lib::Fail(lib::WrapWith("decode access token", claims.error()));
  return UserInfoFromClaims(*claims);
}

}  // namespace auth
