// The client of the platform's sign-in service under "/auth/v1": OAuth device
// authorisation on the platform's own paths, token refresh, revocation and a token
// check; the sign-in errors; and the signed-in user read from a token's claims.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/queue.h"
#include "lib/timefmt.h"

namespace auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Config {
  std::string BaseURL;
  std::string ClientID;
  std::chrono::seconds PollInterval{5};
  std::chrono::seconds Timeout{300};
};

// TESSARIN_API_URL as given (else the platform API host) + "/auth/v1", "tessarin-cli".
Config DefaultConfig();

struct DeviceCodeResponse {
  std::string ID;
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURL;
  lib::Time ExpiresAt;  // zero when absent
  std::int64_t ExpiresIn = 0;
  std::int64_t Interval = 0;

  // 0 or less: 5 s; below 1e9: seconds; from 1e9: nanoseconds.
  std::chrono::nanoseconds PollInterval() const;
  // ExpiresAt, else now + ExpiresIn, else now + 300 s.
  std::chrono::system_clock::time_point Expiry(std::chrono::system_clock::time_point now) const;
};

struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string Scope;
};

// A refusal from the sign-in service, or one of the fixed values below.
class AuthError final : public lib::ErrorImpl {
 public:
  AuthError(std::string code, std::string message) : Code(std::move(code)), Msg(std::move(message)) {}
  std::string Code;
  std::string Msg;
  std::string Message() const override { return Msg.empty() ? Code : Code + ": " + Msg; }
};

// The fixed values, compared by identity (err.Matches(ErrNotLoggedIn())).
const lib::Error& ErrNotLoggedIn();
const lib::Error& ErrTokenExpired();
const lib::Error& ErrAccessDenied();
const lib::Error& ErrExpiredToken();

// The AuthError in the chain, or null.
const AuthError* FindAuthError(const lib::Error& err);

struct UserInfo {
  std::string ID{}, Email{}, Name{}, Picture{};
  bool Verified = false;
  std::string OrgID{}, OrgName{}, OrgTier{};
  std::vector<std::string> RuntimeVariants{};
};

// The claims of a JWT, read without checking signature, issuer or expiry.
lib::Result<lib::json::Value> DecodeJWTClaims(const std::string& token);
UserInfo UserInfoFromClaims(const lib::json::Value& claims);
// base64url with or without padding; nullopt when the text is not that.
std::optional<std::string> DecodeBase64URL(std::string_view s, bool allow_padding);

class DeviceFlow {
 public:
  explicit DeviceFlow(Config config, std::chrono::milliseconds request_timeout = std::chrono::seconds(30));

  lib::Result<DeviceCodeResponse> RequestDeviceCode(std::stop_token stop);
  lib::Result<TokenResponse> PollForToken(std::stop_token stop, const DeviceCodeResponse& code,
                                          const std::function<void()>& on_poll);
  lib::Result<TokenResponse> RequestToken(std::stop_token stop, const std::string& device_code);
  lib::Result<TokenResponse> RefreshToken(std::stop_token stop, const std::string& refresh_token);
  lib::Error RevokeToken(std::stop_token stop, const std::string& token, const std::string& hint);
  lib::Error ValidateToken(std::stop_token stop, const std::string& token);
  // Local: the claims of the access token.
  lib::Result<UserInfo> GetUserInfo(const std::string& access_token) const;

  const Config& config() const { return config_; }

  // Seams for tests of the polling: the clock and the wait between polls (false when the
  // stop token ended the wait).
  Clock now;
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep;

 private:
  std::string URL(std::string_view path) const;
  Config config_;
  std::chrono::milliseconds timeout_;
};

// Waits for d or until stop fires; false when it fired.
using lib::SleepFor;

}  // namespace auth
