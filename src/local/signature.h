// Request signatures of the ingest endpoints and the consent tokens of the local
// platform.
//
// A signed request carries "X-Tessarin-Signature", the lower-case hexadecimal
// HMAC-SHA256 of the "X-Tessarin-Timestamp" text immediately followed by the raw body,
// under a secret shared with the app. The timestamp must lie within five minutes of now.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace local {

inline constexpr std::string_view kSignatureHeader = "X-Tessarin-Signature";
inline constexpr std::string_view kTimestampHeader = "X-Tessarin-Timestamp";
// How far a signing time may lie from now, either way.
inline constexpr std::chrono::seconds kSignatureWindow{300};

// A moment as seconds and nanoseconds since the Unix epoch (wide enough for any 64-bit
// count of seconds or milliseconds).
struct Moment {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0..999'999'999
};

// Reads a signing time: a base-10 64-bit integer counts seconds since the epoch up to and
// including 1,000,000,000,000 and milliseconds above that; otherwise an RFC 3339 time
// with seconds and a zone. nullopt when it is neither.
std::optional<Moment> ParseSignatureTimestamp(std::string_view text);

class HMACValidator {
 public:
  // The shared secret may not be empty: an empty key would let anyone sign.
  static lib::Result<HMACValidator> New(std::string secret);

  // Whether a request with this signature, timestamp and raw body is genuine: both
  // headers present, the timestamp readable and within the window of now, and the
  // signature equal to the expected one (compared in constant time; upper-case
  // hexadecimal does not match).
  bool Validate(std::string_view signature, std::string_view timestamp, std::string_view body) const;

  // The signature a sender makes for timestamp and body.
  std::string Sign(std::string_view timestamp, std::string_view body) const;

 private:
  explicit HMACValidator(std::string secret) : secret_(std::move(secret)) {}
  std::string secret_;
};

lib::Result<HMACValidator> NewHMACValidator(std::string secret);

// The consent-token issuer: HS256 JSON Web Tokens for an app, device, consent profile
// and user.
class MockJWT {
 public:
  // Signs with secret, or with FallbackSigningKey() when secret is empty (which fails
  // only when the random source does).
  static lib::Result<MockJWT> New(std::string secret);

  // header.claims.signature, each base64url without padding. Claims, keys in ascending
  // order: aud (app id), device_id, exp (iat + 86400), iat (now, Unix seconds), iss,
  // profile_id, scopes, sub (user id, or the device id when that is empty).
  std::string IssueConsentToken(std::string_view app_id, std::string_view device_id, std::string_view profile_id,
                                std::string_view user_id) const;

 private:
  explicit MockJWT(std::string secret) : secret_(std::move(secret)) {}
  std::string secret_;
};

lib::Result<MockJWT> NewMockJWT(std::string secret);

inline constexpr std::string_view kTokenIssuer = "mock-permitry";
inline constexpr std::int64_t kTokenLifetimeSeconds = 86400;

// The signing key of consent tokens when no HMAC secret is configured: 32 random bytes
// (base64url) drawn once per process, so no key is built into the program. Tokens signed
// with it do not outlive the run that issued them.
lib::Result<std::string> FallbackSigningKey();

}  // namespace local
