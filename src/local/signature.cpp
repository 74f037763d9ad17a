/*
 * Signs and checks request bodies with a shared secret, and issues consent tokens signed with
 * HS256. Validate first holds the timestamp to a window around Now(), then recomputes the
 * signature through Sign and compares the two. Token issuers made without a secret share one
 * random key per process, so a restart changes the key behind their tokens. Both parts read the
 * package clock, so a replaced clock governs them too.
 */
#include "lib/text.h"
#include "local/signature.h"

#include <mutex>

#include "lib/digest.h"
#include "lib/json.h"
#include "lib/timefmt.h"
#include "local/crypto.h"
#include "local/http.h"

namespace local {

namespace {

// A base-10 integer with an optional sign that fits int64 (no blanks, no other marks).
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number, which reaches INT64_MIN.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. Division rounds toward zero,
    // which makes the bound exact: after 922337203685477580 a digit 8 still fits, but a 9 is
    // refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The magnitude 9223372036854775808 fits only as a negative number; negating it would
    // overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

using Nanos128 = __int128;

// 128 bits are needed because any int64 count of seconds may come in, and times a billion it can
// exceed 64 bits.
Nanos128 ToNanos(const Moment& m) { return static_cast<Nanos128>(m.seconds) * 1'000'000'000 + m.nanos; }

}  // namespace

std::optional<Moment> ParseSignatureTimestamp(std::string_view text) {
  if (auto n = ParseInt64(text)) {
    // Numbers up to 10^12 are seconds, larger ones milliseconds: 1712344878 stays as it is, and
    // 1712344878901 becomes 1712344878 s and 901000000 ns. Negative numbers are thus seconds, and
    // the remainder below is never negative.
    if (*n <= 1'000'000'000'000LL) return Moment{*n, 0};
    std::int64_t ms = *n;
    return Moment{ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1'000'000)};
  }
  auto t = lib::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return Moment{t->UnixSeconds(), t->Nanosecond()};
}

lib::Result<HMACValidator> HMACValidator::New(std::string secret) {
  if (secret.empty()) return lib::Fail(lib::Err("the HMAC secret must not be empty"));
  return HMACValidator(std::move(secret));
}

lib::Result<HMACValidator> NewHMACValidator(std::string secret) { return HMACValidator::New(std::move(secret)); }

// Uses the timestamp's text as given, not its parsed value, so two spellings of one moment have
// different signatures.
std::string HMACValidator::Sign(std::string_view timestamp, std::string_view body) const {
  std::string message;
  message.reserve(timestamp.size() + body.size());
  message.append(timestamp);
  message.append(body);
  return lib::HmacSha256Hex(secret_, message);
}

bool HMACValidator::Validate(std::string_view signature, std::string_view timestamp, std::string_view body) const {
  if (secret_.empty() || signature.empty() || timestamp.empty()) return false;
  // A timestamp that cannot be read cannot be held to the window, and a signature
  // without a window could be replayed for ever: refuse it.
  std::optional<Moment> at = ParseSignatureTimestamp(timestamp);
  if (!at) return false;
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  Nanos128 diff = ToNanos(*at) - static_cast<Nanos128>(now_ns);
  const Nanos128 window = static_cast<Nanos128>(kSignatureWindow.count()) * 1'000'000'000;
  // The window reaches into both past and future, and a difference of exactly its length is
  // accepted.
  if (diff > window || diff < -window) return false;
  return ConstantTimeEqual(Sign(timestamp, body), signature);
}

// ---- Consent tokens -------------------------------------------------------------------

lib::Result<std::string> FallbackSigningKey() {
  static std::mutex mu;
  static std::string key;
  std::lock_guard lock(mu);
  // The lock covers both test and fill, so concurrent first callers get the same key. After a
  // failure the key stays empty and the next call tries again.
  if (key.empty()) {
    auto bytes = RandomBytes(32);
    if (!bytes) return lib::Fail(lib::WrapWith("generate fallback signing key", bytes.error()));
    key = Base64URL(*bytes);
  }
  return key;
}

lib::Result<MockJWT> MockJWT::New(std::string secret) {
  if (secret.empty()) {
    auto key = FallbackSigningKey();
    if (!key) return lib::Fail(key.error());
    secret = std::move(*key);
  }
  return MockJWT(std::move(secret));
}

lib::Result<MockJWT> NewMockJWT(std::string secret) { return MockJWT::New(std::move(secret)); }

std::string MockJWT::IssueConsentToken(std::string_view app_id, std::string_view device_id,
                                       std::string_view profile_id, std::string_view user_id) const {
  using lib::json::Value;
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  lib::json::Map header{{"alg", "HS256"}, {"typ", "JWT"}};
  lib::json::Map claims{
      {"aud", std::string(app_id)},
      {"device_id", std::string(device_id)},
      {"exp", iat + kTokenLifetimeSeconds},
      {"iat", iat},
      {"iss", std::string(kTokenIssuer)},
      {"profile_id", std::string(profile_id)},
      {"scopes", Value::array({"biosignals", "behavior", "cloud_upload"})},
      {"sub", std::string(user_id.empty() ? device_id : user_id)},
  };
  const lib::json::WriteOptions compact{.escape_html = true};
  // The signature covers these exact encoded bytes, so they are built once and reused in the
  // token.
  std::string signing_input = Base64URL(lib::json::Dump(lib::json::FromMap(header), compact)) + "." +
                              Base64URL(lib::json::Dump(lib::json::FromMap(claims), compact));
  return signing_input + "." + Base64URL(lib::HmacSha256(secret_, signing_input));
}

}  // namespace local
