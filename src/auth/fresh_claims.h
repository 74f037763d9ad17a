// Claim freshening: whoami and usage read the plan from the token's claims, so a token
// issued more than a few minutes ago is refreshed first, within a short time limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "lib/error.h"

namespace auth {

// The view of the token manager that claim freshening needs.
struct claimsRefresher {
  std::function<bool()> has_session;
  std::function<std::optional<std::chrono::system_clock::time_point>()> issued_at;
  std::function<lib::Result<bool>(std::stop_token, std::chrono::system_clock::time_point)> refresh_if_issued_before;
};
// The refresher to use (a new default token manager) and the clock; tests replace them.
std::function<claimsRefresher()>& newClaimsRefresher();
std::function<std::chrono::system_clock::time_point()>& claimsNow();
// Refreshes the token when it was issued more than max_age ago, waiting at most limit
// for the refresh (a slower one goes on in the background); true when refreshed.
bool ensureFreshClaimsWith(std::stop_token stop, const claimsRefresher& r,
                           const std::function<std::chrono::system_clock::time_point()>& now,
                           std::chrono::nanoseconds max_age, std::chrono::nanoseconds limit);
bool ensureFreshClaims(std::stop_token stop);

}  // namespace auth
