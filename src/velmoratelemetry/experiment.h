// The member's own token usage, asked of Velmora with the telemetry credential's access
// token (the token-efficiency view of one person over the last days).
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

struct SelfTokens {
  std::int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
};

struct SelfUsage {
  std::string from{}, to{};
  std::int64_t completed_sessions = 0;
  SelfTokens tokens{};
  std::int64_t estimated_cost_micro_usd = 0;
  std::string cost_basis{};
};

// GET <base>/v1/token-efficiency?scope=me&days=<days> under kCallLimit. On any failure
// usage is reset to zero values and the error is one of "api_base must be https",
// "network error", "invalid JSON response" (also for a member of the wrong kind), an
// HTTPError, or "unexpected response" when the answer has no "completed_sessions".
lib::Error FetchSelf(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                     int days, SelfUsage& usage);

}  // namespace velmoratelemetry
