// The client of the platform's billing API ("/billing/v1"): the usage overview of the
// current period, an organisation's entitlements and its Orvi usage meters.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"

namespace billing {

// Answers are small records; anything larger than this is no billing answer.
inline constexpr std::size_t kMaxAnswer = 4u << 20;

class APIError final : public lib::ErrorImpl {
 public:
  APIError(int status, std::string body) : Status(status), Body(std::move(body)) {}
  int Status;
  std::string Body;  // trimmed
  std::string Message() const override;
};

struct Client {
  std::string BaseURL;
  std::string Token;
  std::string OrgID;

  // GET BaseURL + path (+ "?" + query in key order); the decoded body of an answer below
  // 400 (null for an empty one), else APIError.
  lib::Result<lib::json::Value> get(std::stop_token stop, const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& query) const;
  lib::Result<lib::json::Value> GetUsageOverview(std::stop_token stop) const;
  lib::Result<lib::json::Value> ListOrgEntitlements(std::stop_token stop, const std::string& prefix) const;
  lib::Result<lib::json::Value> GetOrviUsage(std::stop_token stop, const std::string& period) const;
};

// The API base + "/billing/v1", the token and the organisation.
Client NewClient(std::string token, std::string org_id);

}  // namespace billing
