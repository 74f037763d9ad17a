/*
 * Builds the signed-in context for platform requests and turns list answers into typed rows.
 * newPlatformSession checks the base address, gets a token and then settles the organisation; the
 * session's call puts the token and any organisation into the request headers. tenants decides
 * which tenants to ask about, and projectsEnvelope asks each of them and merges the answers into
 * one body that decodePlatformList can read. The typed decoders share that parser and give up on
 * the whole answer when one member does not read.
 */
#include "platform/platform_scope.h"

#include <fmt/format.h>

#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/coded.h"
#include "lib/queue.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "platform/platform_api.h"
#include "platform/platform_orgnames.h"
#include "platform/platform_override.h"
#include "ui/redact.h"

namespace platform {

std::string envOrConfig(std::string_view key, std::string_view env_name) {
  if (auto v = config::EnvLookup()(env_name)) {
    // A variable holding only spaces counts as unset and falls through to the setting.
    std::string_view t = lib::TrimSpace(*v);
    if (!t.empty()) return std::string(t);
  }
  return config::PlatformSetting(key).value;
}

std::string platformAPIBase() {
  std::string base = config::APIURL();
  // Request paths are appended with their own leading slash, so a trailing one here would double
  // it.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string platformFailure::Message() const {
  return fmt::format("platform API HTTP {}: {}", Status, lib::TrimSpace(Body));
}

lib::Result<platformSession> newPlatformSession(std::stop_token stop) {
  // Before the token: a refresh or a CI key's exchange would go to the same base.
  if (lib::Error e = auth::requireSecureBase(platformAPIBase())) return lib::Fail(e);
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auto token = m.GetValidAccessToken(stop);
  if (!token) {
    // With a CI key in the environment the failure concerns that key, so its mapped error is
    // reported; a hint to log in would not help there.
    if (!auth::CIKeyFromEnv().empty()) return lib::Fail(auth::mapAuthError(token.error()));
    return lib::Fail(lib::NewUserError("KQ-AUTH-001", "Not signed in.")
                         .WithDetail("This needs Tessarin credentials.")
                         .WithHint("tessarin login"));
  }
  platformSession s;
  s.token = *token;
  // A CI key session skips the user lookup, so info stays empty and the organisation comes only
  // from the variable, the setting or a switch.
  if (!auth::CIKeyFromEnv().empty()) {
    s.ciKey = true;
    s.org = envOrConfig("org", "TESSARIN_ORG_ID");
    if (auto o = SwitchedPlatformOrg(); o && !o->empty()) s.org = *o;
    return s;
  }
  // A failed lookup is not an error: the session goes on without info. The organisation is then
  // overridden in rising priority: with A from the user info, B from TESSARIN_ORG_ID and C from a
  // switch, the result is C.
  if (auto info = m.GetUserInfo(stop)) {
    s.info = *info;
    s.org = std::string(lib::TrimSpace(info->OrgID));
  }
  if (std::string o = envOrConfig("org", "TESSARIN_ORG_ID"); !o.empty()) s.org = o;
  if (auto o = SwitchedPlatformOrg(); o && !o->empty()) s.org = *o;
  return s;
}

std::string platformSession::orgName() const {
  // The name in the user info belongs to the user's own organisation, so it is used only while
  // that one is in scope; after a switch it would label the wrong one.
  if (info && std::string(lib::TrimSpace(info->OrgID)) == org) return displayOrgName(info->OrgName, info->OrgID);
  return displayOrgName("", org);
}

lib::Result<std::string> platformSession::call(std::stop_token stop, const std::string& method,
                                               const std::string& path, const std::string& tenant) const {
  httpc::Request req;
  req.method = method;
  req.url = platformAPIBase() + path;
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (!org.empty()) {
    // An id that fails the header check ends the call before anything is sent. An empty
    // organisation or tenant sends no header at all.
    if (lib::Error e = platform::checkHeaderValue(org, "the organization id")) return lib::Fail(e);
    req.headers.emplace_back("X-Org-ID", org);
  }
  if (!tenant.empty()) {
    if (lib::Error e = platform::checkHeaderValue(tenant, "the tenant id")) return lib::Fail(e);
    req.headers.emplace_back("X-Tenant-ID", tenant);
  }
  req.timeout = std::chrono::seconds(30);
  req.max_body = platform::kMaxAnswer;
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) return lib::Fail(r.error());
  if (r->status >= 400) return lib::Fail(platformFailure(r->status, std::move(r->body)));
  return std::move(r->body);
}

lib::Result<std::vector<platformTenant>> platformSession::tenants(std::stop_token stop) const {
  // After an organisation switch the environment's tenant belongs to the old one.
  std::string t = SwitchedPlatformOrg() ? config::PlatformSetting("tenant").value
                                        : envOrConfig("tenant", "TESSARIN_TENANT_ID");
  // A configured tenant is taken as is, without a request. Its name and environment stay empty, so
  // projectsEnvelope adds no tags for it.
  if (!t.empty()) {
    return std::vector<platformTenant>{{t, "", ""}};
  }
  if (org.empty()) return std::vector<platformTenant>{};
  auto body = call(stop, "GET", "/platform/v1/orgs/" + platform::pathSegment(org) + "/tenants", "");
  if (!body) return lib::Fail(body.error());
  auto list = decodeTenants(*body);
  // An answer that does not decode counts as no tenants, which makes projectsEnvelope send one
  // request without a tenant.
  return list ? std::move(*list) : std::vector<platformTenant>{};
}

lib::Result<std::string> platformSession::projectsEnvelope(std::stop_token stop) const {
  auto ts = tenants(stop);
  if (!ts) return lib::Fail(ts.error());
  // With no tenant to merge over, the platform's answer is passed on unchanged.
  if (ts->empty()) return call(stop, "GET", "/platform/v1/projects", "");
  // Starts as an array, not null, so that "data" is an empty list when no tenant has projects.
  lib::json::Value data = lib::json::Value::array();
  for (const platformTenant& t : *ts) {
    auto body = call(stop, "GET", "/platform/v1/projects", t.ID);
    // One failed request fails the whole listing, so the caller never takes a partial list for a
    // full one on that account; an answer of another shape is skipped below instead.
    if (!body) return lib::Fail(body.error());
    // Numbers are read as doubles here: the merged answer is a new document.
    auto v = lib::json::Parse(*body, {.first_value_only = true});
    if (!v || !v->is_object() || !v->contains("data") || !(*v)["data"].is_array()) continue;
    const lib::json::Value& items = (*v)["data"];
    // The tags are set by key, which needs objects. One element of another kind leaves out this
    // tenant's whole answer.
    bool all_objects = true;
    for (const auto& p : items) all_objects = all_objects && p.is_object();
    if (!all_objects) continue;
    // Each project is copied because items is a const view of the parsed answer, and the copy is
    // tagged and then moved into the result.
    for (lib::json::Value p : items) {
      if (!t.Name.empty()) p["tenant_name"] = t.Name;
      if (!t.Environment.empty()) p["tenant_env"] = t.Environment;
      data.push_back(std::move(p));
    }
  }
  lib::json::Value out = lib::json::Value::object();
  out["data"] = std::move(data);
  out["message"] = "Projects retrieved successfully";
  out["success"] = true;
  return lib::json::Dump(out, {.sort_keys = true});
}

// ---- Records ------------------------------------------------------------------------

std::optional<std::vector<lib::json::Value>> decodePlatformList(std::string_view raw) {
  std::string_view body = lib::TrimSpace(raw);
  if (body.empty()) return std::nullopt;
  auto v = lib::json::Parse(body);
  if (!v) return std::nullopt;
  // Keeps "no list" (nullopt) apart from "empty list" (null or []). A null element becomes an
  // empty object, so [{"a":1},null] gives two records, while [1,2] gives nullopt.
  auto records = [](const lib::json::Value& a) -> std::optional<std::vector<lib::json::Value>> {
    if (a.is_null()) return std::vector<lib::json::Value>{};
    if (!a.is_array()) return std::nullopt;
    std::vector<lib::json::Value> out;
    for (const auto& e : a) {
      if (!e.is_object() && !e.is_null()) return std::nullopt;
      out.push_back(e.is_null() ? lib::json::Value::object() : e);
    }
    return out;
  };
  if (v->is_object() && v->contains("data")) {
    auto s = v->find("success");
    auto m = v->find("message");
    // Both members may be missing or null, but a wrong type means that "data" is not an
    // envelope's; the object then reaches the last line, which refuses it.
    bool envelope = (s == v->end() || s->is_boolean() || s->is_null()) && (m == v->end() || m->is_string() || m->is_null());
    if (envelope) {
      const lib::json::Value& data = (*v)["data"];
      // The order matters: a list or null is taken first, then a page, and only then a single
      // record. Testing for a single record earlier would return a page as one record with its
      // paging members.
      if (auto list = records(data)) return list;
      // A page of a paginated answer: the records under "items", the paging beside them.
      if (data.is_object() && data.contains("items") && data["items"].is_array()) return records(data["items"]);
      if (data.is_object()) return std::vector<lib::json::Value>{data};
    }
  }
  return records(*v);
}

namespace {

// All or nothing: the first record that does not read discards the rows already built, so callers
// get a complete list or nullopt.
template <class T, class ReadFn>
std::optional<std::vector<T>> DecodeAs(std::string_view body, ReadFn read) {
  auto list = decodePlatformList(body);
  if (!list) return std::nullopt;
  std::vector<T> out;
  for (const lib::json::Value& r : *list) {
    T row;
    if (!read(r, row)) return std::nullopt;
    out.push_back(std::move(row));
  }
  return out;
}

// True when every listed member reads into its field.
template <class... Pairs>
bool ReadAll(const lib::json::Value& r, Pairs... pairs) {
  // The fold runs left to right and stops reading after the first failure. A row may be half
  // filled by then, but DecodeAs drops it.
  bool ok = true;
  ((ok = ok && !lib::json::Read(r, pairs.first, *pairs.second)), ...);
  return ok;
}

// Pairs a key with the address of the field, so the field must outlive the ReadAll call that
// writes through it.
template <class T>
std::pair<const char*, T*> F(const char* key, T& field) {
  return {key, &field};
}

}  // namespace

std::optional<std::vector<platformOrgRow>> decodeOrgs(std::string_view body) {
  return DecodeAs<platformOrgRow>(body, [](const lib::json::Value& r, platformOrgRow& o) {
    return ReadAll(r, F("org_id", o.OrgID), F("name", o.Name), F("slug", o.Slug), F("plan_tier", o.PlanTier),
                   F("role", o.Role), F("billing_status", o.BillingStatus), F("org_type", o.OrgType),
                   F("description", o.Description), F("max_projects", o.MaxProjects), F("max_tenants", o.MaxTenants),
                   F("max_apps", o.MaxApps), F("max_team_members", o.MaxTeamMembers), F("created_at", o.CreatedAt));
  });
}

std::optional<std::vector<platformProjectRow>> decodeProjects(std::string_view body) {
  return DecodeAs<platformProjectRow>(body, [](const lib::json::Value& r, platformProjectRow& p) {
    return ReadAll(r, F("project_id", p.ProjectID), F("name", p.Name), F("slug", p.Slug), F("org_id", p.OrgID),
                   F("tenant_id", p.TenantID), F("tenant_name", p.TenantName), F("tenant_env", p.TenantEnv),
                   F("status", p.Status), F("region", p.Region), F("description", p.Description),
                   F("created_at", p.CreatedAt));
  });
}

// The flag and the status text are kept apart here; status() combines them.
std::optional<std::vector<platformAPIKeyRow>> decodeAPIKeys(std::string_view body) {
  return DecodeAs<platformAPIKeyRow>(body, [](const lib::json::Value& r, platformAPIKeyRow& k) {
    return ReadAll(r, F("key_id", k.KeyID), F("label", k.Label), F("name", k.Name), F("app_name", k.AppName),
                   F("project_id", k.ProjectID), F("project_name", k.ProjectName), F("tenant_name", k.TenantName),
                   F("prefix", k.Prefix), F("scopes", k.Scopes), F("revoked", k.Revoked), F("status", k.Status),
                   F("created_at", k.CreatedAt), F("last_used_at", k.LastUsed));
  });
}

std::optional<std::vector<platformTenant>> decodeTenants(std::string_view body) {
  return DecodeAs<platformTenant>(body, [](const lib::json::Value& r, platformTenant& t) {
    return ReadAll(r, F("tenant_id", t.ID), F("name", t.Name), F("environment", t.Environment));
  });
}

std::string platformAPIKeyRow::display() const {
  // The label wins over the name and the name over the app name; the dash keeps the result from
  // being empty.
  std::string d = lib::firstNonEmpty({Label, Name, AppName});
  return d.empty() ? "\u2014" : d;
}

std::string platformAPIKeyRow::status() const {
  // The flag outranks the text: a revoked key whose Status is "ACTIVE" still shows "revoked".
  // Without the flag, " EXPIRED " becomes "expired" and a blank text means "active".
  if (Revoked) return "revoked";
  std::string s = lib::ToLower(lib::TrimSpace(Status));
  return s.empty() ? "active" : s;
}

}  // namespace platform
