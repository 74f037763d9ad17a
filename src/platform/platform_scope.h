// The signed-in context of calls to the platform's resource API outside the resource
// commands' own handlers: the token, the identity, the organisation in scope; one raw
// call, the organisation's tenants, the projects of every tenant in one answer, the
// defaults of --org and --tenant, and the listing of projects across tenants. Also the
// platform list answers as records (organisations, projects, API keys, tenants).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/deviceflow.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"

namespace platform {

// The variable's value trimmed when not empty, else the `platform` setting of key in the
// project settings, else in the user settings; empty when none.
std::string envOrConfig(std::string_view key, std::string_view env_name);

// TESSARIN_API_URL when not empty, else the platform API host; one trailing "/" removed.
std::string platformAPIBase();

// An answer of 400 or more: the status and the whole body.
class platformFailure final : public lib::ErrorImpl {
 public:
  platformFailure(int status, std::string body) : Status(status), Body(std::move(body)) {}
  int Status;
  std::string Body;
  std::string Message() const override;
};

struct platformTenant {
  std::string ID, Name, Environment;
};

struct platformSession {
  std::string token;
  std::optional<auth::UserInfo> info;
  std::string org;
  bool ciKey = false;

  std::string orgName() const;
  // One request with no body; the body of an answer below 400, else platformFailure.
  lib::Result<std::string> call(std::stop_token stop, const std::string& method, const std::string& path,
                                const std::string& tenant) const;
  lib::Result<std::vector<platformTenant>> tenants(std::stop_token stop) const;
  // {"data": [...projects of every tenant, tagged...], "message", "success"}.
  lib::Result<std::string> projectsEnvelope(std::stop_token stop) const;
};

// KQ-CFG-HTTPS, before anything is sent, when the API base may not carry credentials.
lib::Result<platformSession> newPlatformSession(std::stop_token stop);

// ---- List answers as records -------------------------------------------------------

// The records of a platform list answer: the "data" member of an envelope (a list, a
// page whose "items" is the list, or one record), else a bare list. nullopt when the
// body reads as neither.
std::optional<std::vector<lib::json::Value>> decodePlatformList(std::string_view body);

struct platformOrgRow {
  std::string OrgID, Name, Slug, PlanTier, Role, BillingStatus, OrgType, Description;
  std::int64_t MaxProjects = 0, MaxTenants = 0, MaxApps = 0, MaxTeamMembers = 0;
  std::string CreatedAt;
};
struct platformProjectRow {
  std::string ProjectID, Name, Slug, OrgID, TenantID, TenantName, TenantEnv, Status, Region, Description, CreatedAt;
};
struct platformAPIKeyRow {
  std::string KeyID, Label, Name, AppName, ProjectID, ProjectName, TenantName, Prefix;
  std::vector<std::string> Scopes;
  bool Revoked = false;
  std::string Status, CreatedAt, LastUsed;

  std::string display() const;
  std::string status() const;
};

// The answer as records of one kind; nullopt when it is no list or a member has the
// wrong type.
std::optional<std::vector<platformOrgRow>> decodeOrgs(std::string_view body);
std::optional<std::vector<platformProjectRow>> decodeProjects(std::string_view body);
std::optional<std::vector<platformAPIKeyRow>> decodeAPIKeys(std::string_view body);
std::optional<std::vector<platformTenant>> decodeTenants(std::string_view body);

}  // namespace platform
