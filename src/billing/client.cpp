/*
 * Sends GET requests with a bearer token to the billing API and returns the decoded JSON. The
 * public queries all go through get, which builds the URL and headers and turns an HTTP failure
 * into an APIError. The per-organisation queries check the id first because it is part of their
 * path, while the overview works without one.
 */
#include "billing/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/text.h"

namespace billing {

std::string APIError::Message() const {
  if (Body.empty()) return fmt::format("billing API HTTP {}", Status);
  return fmt::format("billing API HTTP {}: {}", Status, Body);
}

Client NewClient(std::string token, std::string org_id) {
  return Client{config::BillingURL(), std::move(token), std::move(org_id)};
}

lib::Result<lib::json::Value> Client::get(std::stop_token stop, const std::string& path,
                                          const std::vector<std::pair<std::string, std::string>>& query_in) const {
  httpc::Request req;
  req.url = BaseURL + path;
  auto query = query_in;
  // Sorts by key only; being stable, it keeps repeated keys in the caller's order.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!query.empty()) req.url += "?" + httpc::FormEncode(query);
  req.headers = {{"Authorization", "Bearer " + Token}, {"Accept", "application/json"}};
  // Trimmed before the check, so a trailing newline is dropped rather than refused; a blank id
  // sends no X-Org-ID.
  std::string org(lib::TrimSpace(OrgID));
  // A line break would end the header and start another one.
  if (!httpc::HeaderSafe(org)) return lib::Fail(lib::Err("the organization id holds a control character"));
  if (!org.empty()) req.headers.emplace_back("X-Org-ID", org);
  req.timeout = std::chrono::seconds(30);
  req.max_body = kMaxAnswer;
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) return lib::Fail(r.error());
  // Comes before parsing, so an error body need not be JSON.
  if (r->status >= 400) return lib::Fail(APIError(r->status, std::string(lib::TrimSpace(r->body))));
  // An empty body is a success with a null value; the parser would reject it.
  if (r->body.empty()) return lib::json::Value();
  auto v = lib::json::Parse(r->body);
  if (!v) return lib::Fail(lib::WrapWith("decode billing response", v.error()));
  return std::move(*v);
}

lib::Result<lib::json::Value> Client::GetUsageOverview(std::stop_token stop) const {
  return get(stop, "/usage/overview", {});
}

lib::Result<lib::json::Value> Client::ListOrgEntitlements(std::stop_token stop, const std::string& prefix) const {
  std::string org(lib::TrimSpace(OrgID));
  if (org.empty()) return lib::Fail(lib::Err("org id required"));
  std::vector<std::pair<std::string, std::string>> q;
  if (!prefix.empty()) q.emplace_back("prefix", prefix);
  // Escaping keeps an id with a slash, such as "a/b", within one path segment.
  return get(stop, "/orgs/" + httpc::PathEscape(org) + "/entitlements", q);
}

lib::Result<lib::json::Value> Client::GetOrviUsage(std::stop_token stop, const std::string& period) const {
  std::string org(lib::TrimSpace(OrgID));
  if (org.empty()) return lib::Fail(lib::Err("org id required"));
  std::vector<std::pair<std::string, std::string>> q;
  if (!period.empty()) q.emplace_back("period", period);
  return get(stop, "/orgs/" + httpc::PathEscape(org) + "/usage/orvi", q);
}

}  // namespace billing
