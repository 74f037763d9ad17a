// The consent endpoints of the local platform: the consent profiles of an app, mock
// consent tokens and consent revocation. All three require the local API key as a
// bearer token.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "local/http.h"
#include "local/signature.h"
#include "local/store.h"

namespace local {

inline constexpr std::size_t kConsentBodyLimit = 1 << 20;  // 1 MiB

// The consent profiles of "profiles.json": a JSON array of objects, returned as read
// with the keys of every object in ascending order. A file that cannot be read or does
// not hold such an array gives an empty list and a warning in the log.
std::vector<lib::json::Value> LoadProfiles(const std::string& path);

class ConsentHandler {
 public:
  // Loads the profiles from "profiles.json" in profiles_dir once, now.
  ConsentHandler(std::shared_ptr<Store> store, std::string api_key, MockJWT issuer, const std::string& profiles_dir);

  // GET /apps/v1/{app id}/consent-profiles: 200 {"profiles": [...]}, the same list for
  // every app. 405 for another method, 404 for another path (both before the key).
  void HandleGetProfiles(Response& w, const Request& r) const;
  // POST /sdk/v1/consent-token: 202 with access_token, consent_profile_id, expires_in and
  // token_type; the issue is logged as a consent event.
  void HandleIssueToken(Response& w, const Request& r) const;
  // POST /sdk/v1/consent-revoke: logs the client's object as a "consent_revoked" event
  // and answers 204 without a body. Order of checks: method, key, body.
  void HandleRevokeConsent(Response& w, const Request& r) const;

  // Whether "Authorization" is exactly "Bearer " and the API key (compared in constant
  // time). Otherwise answers 401 {"error":{"code":"invalid_api_key","message":"Invalid
  // API key"}} and gives false. An empty API key never matches.
  bool CheckAuth(Response& w, const Request& r) const;

  const std::vector<lib::json::Value>& Profiles() const { return profiles_; }

 private:
  std::shared_ptr<Store> store_;
  std::string api_key_;
  MockJWT jwt_;
  std::vector<lib::json::Value> profiles_;
};

std::unique_ptr<ConsentHandler> NewConsentHandler(std::shared_ptr<Store> store, std::string api_key, MockJWT issuer,
                                                  const std::string& profiles_dir);

}  // namespace local
