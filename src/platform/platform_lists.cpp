/*
 * Turns the platform's listings of organizations, projects and API keys into display data, in two
 * forms: ListData, whose rows carry cells, an ID and detail fields, and the ui::Doc tables of the
 * list commands. Both decode the body, pick the best name a record offers, shorten dates and strip
 * control characters last. A body that does not decode gives nullopt, which renderPlatformText
 * reports as not rendered. Key counts for projectsList come from keyStats, which has to be run on
 * the key listing beforehand. orgsList also hands each organization's name to rememberOrgName.
 */
#include "platform/platform_lists.h"

#include "config/config.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "platform/platform_orgnames.h"
#include "platform/platform_scope.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace platform {


namespace {
constexpr std::string_view kDash = "\u2014";
constexpr std::string_view kListSep = " \u00b7 ";

// Trims as well as lowercases, so a value of blanks becomes empty.
std::string Lower(std::string_view s) { return lib::ToLower(lib::TrimSpace(s)); }

// The ID is shortened for display only; the row's own ID field keeps it whole. Without a creation
// date the second part is passed as empty, so that no bare "created" is shown.
std::string Sub(std::string_view id, std::string_view created) {
  std::string date = datePart(created);
  return ui::joinNonEmpty(kListSep, {ui::Middle(id, 28), date.empty() ? std::string() : "created " + date});
}

// Every text shown of a row came from the platform: without control characters, so
// that no name can move the cursor, clear the screen or set the clipboard. The ID stays
// as sent: it names the resource that an action on the row reaches.
ListRow ShownRow(ListRow r) {
  // The row is taken by value, cleaned in place and handed back, so callers can move theirs in.
  // Field labels are skipped because they are literals of this file, not text from the platform.
  for (std::string& c : r.Cells) c = ui::Printable(c);
  r.Title = ui::Printable(r.Title);
  r.Sub = ui::Printable(r.Sub);
  for (ui::Row& f : r.Fields) f.value = ui::Printable(f.value);
  return r;
}
}  // namespace

std::string datePart(std::string_view raw) {
  std::string_view s = lib::TrimSpace(raw);
  // "2024-05-01T09:30:00Z" becomes "2024-05-01". The length test must come first, as s[10] would
  // otherwise lie outside a short string. Anything without its first T at index 10 is returned
  // whole apart from the trimming, and the date is cut from the text with no time zone conversion.
  if (s.size() > 10 && s[10] == 'T' && s.find('T') == 10) return std::string(s.substr(0, 10));
  return std::string(s);
}

std::string prettyRole(std::string_view raw) {
  std::string_view s = lib::TrimSpace(raw);
  // The prefix has to go before lowercasing, since the comparison is case-sensitive: "ORG_ADMIN"
  // gives "admin", while "org_admin" stays as it is.
  if (s.starts_with("ORG_")) s.remove_prefix(4);
  return lib::ToLower(s);
}

std::string limitText(std::int64_t n, std::string_view unit_in) {
  // A negative limit means there is none. With the unit "member", 1 gives "1 member" and 5 gives
  // "up to 5 members". With an empty unit, the trimming below removes the space left at the end.
  if (n < 0) return "unlimited";
  std::string unit(unit_in);
  if (!unit.empty() && n != 1) unit += "s";
  if (n == 1) return std::string(lib::TrimSpace("1 " + unit));
  return std::string(lib::TrimSpace("up to " + ui::Num(static_cast<double>(n)) + " " + unit));
}

std::string planText(std::string_view s) {
  // Underscores become spaces after lowercasing, so "PAY_AS_YOU_GO" reads "pay as you go".
  std::string out = Lower(s);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

std::vector<ui::Row> dropEmpty(std::vector<ui::Row> rows) {
  std::vector<ui::Row> out;
  for (auto& r : rows) {
    // A value of only whitespace counts as empty too. The rows that stay keep their order.
    if (!lib::TrimSpace(r.value).empty()) out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::map<std::string, keyStat>> keyStats(std::string_view body) {
  auto keys = decodeAPIKeys(body);
  if (!keys) return std::nullopt;
  std::map<std::string, keyStat> out;
  for (const auto& k : *keys) {
    // The first key of a project creates its entry. A project without keys therefore has no entry
    // at all, which projectsList has to allow for.
    keyStat& s = out[k.ProjectID];
    ++s.total;
    // Revoked keys count towards the total only, so total minus active is the number revoked.
    if (!k.Revoked) ++s.active;
  }
  return out;
}

std::optional<ListData> orgsList(std::string_view body) {
  auto orgs = decodeOrgs(body);
  if (!orgs) return std::nullopt;
  ListData d{.Noun = "organization",
             .Title = "Orgs",
             .Columns = {{.title = "Org", .min = 14}, {.title = "Plan"}, {.title = "Role"}},
             .Empty = "No organizations"};
  for (const auto& o : *orgs) {
    // The ID is the last resort, so a row is labelled even when the name and slug are both empty.
    std::string name = lib::firstNonEmpty({o.Name, o.Slug, o.OrgID});
    rememberOrgName(o.OrgID, name);
    ListRow r{.Cells = {name, planText(o.PlanTier), prettyRole(o.Role)}, .ID = o.OrgID, .Title = name,
              .Sub = Sub(o.OrgID, o.CreatedAt)};
    // These fields do not pass through dropEmpty as those of the other two lists do, so a blank
    // plan or role keeps its line.
    r.Fields = {{.label = "Plan", .value = planText(o.PlanTier)},
                {.label = "Role", .value = prettyRole(o.Role)},
                {.label = "Billing", .value = lib::ToLower(o.BillingStatus)}};
    if (!o.Description.empty()) r.Fields.push_back({.label = "About", .value = o.Description});
    // No unit is passed because the label already says what is counted; the text is then just
    // "unlimited", "1" or "up to" and the number.
    r.Fields.push_back({.label = "Projects", .value = limitText(o.MaxProjects, "")});
    r.Fields.push_back({.label = "Tenants", .value = limitText(o.MaxTenants, "")});
    r.Fields.push_back({.label = "Team", .value = limitText(o.MaxTeamMembers, "member")});
    d.Rows.push_back(ShownRow(std::move(r)));
  }
  return d;
}

// An absent counts means that the keys are not known, and the Keys column shows a dash. A map that
// is present but lacks a project means that the project has no keys. The two must stay distinct,
// or a failed key listing would look like projects without keys.
std::optional<ListData> projectsList(std::string_view body,
                                     const std::optional<std::map<std::string, keyStat>>& counts) {
  auto projects = decodeProjects(body);
  if (!projects) return std::nullopt;
  ListData d{.Noun = "project",
             .Title = "Projects",
             .Columns = {{.title = "Project", .min = 14}, {.title = "Env"}, {.title = "Keys", .right = true}},
             .Empty = "No projects in this organization"};
  for (const auto& p : *projects) {
    std::string name = lib::firstNonEmpty({p.Name, p.Slug, p.ProjectID});
    std::string cell = std::string(kDash), detail = "none";
    if (counts) {
      keyStat s;
      if (auto it = counts->find(p.ProjectID); it != counts->end()) s = it->second;
      cell = std::to_string(s.active);
      if (s.total == 0) {
        detail = "none yet";
      } else {
        detail = std::to_string(s.active) + " active";
        if (s.active < s.total) detail += std::string(kListSep) + std::to_string(s.total - s.active) + " revoked";
      }
    }
    // The detail field shows both environment and tenant name, while the table cell below has room
    // for one and prefers the environment.
    std::string env = ui::joinNonEmpty(kListSep, {p.TenantEnv, p.TenantName});
    // The dash also keeps the Environment line in place, as dropEmpty would remove an empty value.
    if (env.empty()) env = kDash;
    std::string env_cell = !p.TenantEnv.empty()    ? p.TenantEnv
                           : !p.TenantName.empty() ? p.TenantName
                                                   : std::string(kDash);
    ListRow r{.Cells = {name, env_cell, cell}, .ID = p.ProjectID, .Title = name, .Sub = Sub(p.ProjectID, p.CreatedAt)};
    std::vector<ui::Row> rows = {{.label = "Environment", .value = env},
                                 {.label = "Status", .value = lib::ToLower(p.Status)},
                                 {.label = "Region", .value = p.Region},
                                 {.label = "API keys", .value = detail}};
    if (!p.Description.empty()) rows.push_back({.label = "About", .value = p.Description});
    r.Fields = dropEmpty(std::move(rows));
    d.Rows.push_back(ShownRow(std::move(r)));
  }
  return d;
}

std::optional<ListData> apiKeysList(std::string_view body) {
  auto keys = decodeAPIKeys(body);
  if (!keys) return std::nullopt;
  ListData d{.Noun = "API key",
             .Title = "API keys",
             .Columns = {{.title = "Label", .mid = true, .min = 14}, {.title = "Project", .min = 8}, {.title = "Status"}},
             .Empty = "No API keys in this organization"};
  for (const auto& k : *keys) {
    std::vector<ui::Row> rows = {{.label = "Status", .value = k.status()},
                                 {.label = "Project", .value = k.ProjectName},
                                 {.label = "App", .value = k.AppName},
                                 {.label = "Tenant", .value = k.TenantName}};
    if (!k.Scopes.empty()) {
      std::string scopes;
      // The separator goes in front of each scope but the first, so none is left hanging at the
      // end.
      for (const auto& s : k.Scopes) scopes += (scopes.empty() ? "" : std::string(kListSep)) + s;
      rows.push_back({.label = "Scopes", .value = scopes});
    }
    if (!k.LastUsed.empty()) rows.push_back({.label = "Last used", .value = datePart(k.LastUsed)});
    // Trimmed before the test for emptiness, so a project name made of blanks shows as a dash in
    // the cell. The Project field can take the raw name because dropEmpty trims for its own test.
    std::string project(lib::TrimSpace(k.ProjectName));
    std::string date = datePart(k.CreatedAt);
    // The key ID is written out in full in the subtitle, unlike the other two lists, where Sub
    // shortens it.
    ListRow r{.Cells = {k.display(), project.empty() ? std::string(kDash) : project, k.status()},
              .ID = k.KeyID,
              .Title = k.display(),
              .Sub = ui::joinNonEmpty(kListSep, {k.KeyID, date.empty() ? std::string() : "created " + date})};
    r.Fields = dropEmpty(std::move(rows));
    d.Rows.push_back(ShownRow(std::move(r)));
  }
  return d;
}

// ---- Tables of the list commands ------------------------------------------------------

namespace {

ui::Doc TableDoc(std::string title, std::vector<ui::Column> columns, std::vector<std::vector<std::string>> rows,
                 std::string footer, std::string empty, std::string note) {
  // An empty listing becomes a status line with the note as its detail, and the title, columns and
  // footer go unused.
  if (rows.empty()) return ui::Doc{ui::Status{.state = std::move(empty), .detail = std::move(note)}};
  // The cells are the platform's texts (names, plans, ids): no control characters.
  for (auto& row : rows) {
    for (std::string& cell : row) cell = ui::Printable(cell);
  }
  // Counted before the rows are moved into the table; after the move their size can no longer be
  // relied on.
  std::string count = std::to_string(rows.size());
  return ui::Doc{ui::Table{.title = std::move(title),
                           .count = std::move(count),
                           .columns = std::move(columns),
                           .rows = std::move(rows),
                           .footer = std::move(footer)}};
}

}  // namespace

// The command path is matched by its ending, so whatever precedes the subcommand, such as the
// program name, does not matter. An unknown command and a body that does not decode both give
// nullopt, and the caller cannot tell them apart.
std::optional<ui::Doc> platformTableDoc(std::string_view path, std::string_view body) {
  std::string console = "create one at " + std::string(config::kConsoleHost);
  if (path.ends_with("org list")) {
    auto orgs = decodeOrgs(body);
    if (!orgs) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    for (const auto& o : *orgs) {
      // Plans only go through Lower here, so underscores stay: "PAY_AS_YOU_GO" is "pay_as_you_go"
      // in this table but "pay as you go" in orgsList.
      rows.push_back({lib::firstNonEmpty({o.Name, o.Slug, o.OrgID}), Lower(o.PlanTier), prettyRole(o.Role),
                      Lower(o.BillingStatus), o.OrgID});
    }
    return TableDoc("Organizations",
                    {{.title = "Name", .min = 12}, {.title = "Plan"}, {.title = "Role"}, {.title = "Billing"},
                     {.title = "ID", .mid = true, .min = 10}},
                    std::move(rows), "tessarin org show <id> for details \u00b7 --json for every field",
                    "No organizations", console);
  }
  if (path.ends_with("project list")) {
    auto projects = decodeProjects(body);
    if (!projects) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : *projects) {
      std::string env = !p.TenantEnv.empty() ? p.TenantEnv : !p.TenantName.empty() ? p.TenantName : std::string(kDash);
      rows.push_back({lib::firstNonEmpty({p.Name, p.Slug, p.ProjectID}), env, Lower(p.Status), datePart(p.CreatedAt),
                      p.ProjectID});
    }
    return TableDoc("Projects",
                    {{.title = "Name", .min = 12}, {.title = "Env"}, {.title = "Status"}, {.title = "Created"},
                     {.title = "ID", .mid = true, .min = 10}},
                    std::move(rows), "tessarin project show <id> for details \u00b7 --json for every field",
                    "No projects", "in this organization");
  }
  if (path.ends_with("api-key list")) {
    auto keys = decodeAPIKeys(body);
    if (!keys) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    for (const auto& k : *keys) {
      std::string project(lib::TrimSpace(k.ProjectName));
      // The last column shows the key's prefix where there is one and falls back to the key ID.
      rows.push_back({k.display(), project.empty() ? std::string(kDash) : project, k.status(), datePart(k.CreatedAt),
                      k.Prefix.empty() ? k.KeyID : k.Prefix});
    }
    return TableDoc("API keys",
                    {{.title = "Label", .min = 12}, {.title = "Project", .min = 8}, {.title = "Status"},
                     {.title = "Created"}, {.title = "Key ID", .mid = true, .min = 10}},
                    std::move(rows), "tessarin api-key show <id> for details \u00b7 --json for every field",
                    "No API keys", console);
  }
  return std::nullopt;
}

// The flag tells the caller whether the answer has been dealt with. It is false when there is no
// UI or no table for this command and body, which leaves the output to the caller. The error half
// is empty on every path.
std::pair<bool, lib::Error> renderPlatformText(lib::cmd::Command& c, std::string_view body) {
  ui::UI* u = ui::Current();
  if (!u) return {false, {}};
  auto doc = platformTableDoc(c.CommandPath(), body);
  if (!doc) return {false, {}};
  // Quiet mode prints nothing but still returns true below, so the caller does not take the
  // silence for an answer that is yet to be printed.
  if (!u->Quiet()) u->RenderAlways(doc->Render(u->painter(), u->width()));
  return {true, {}};
}

}  // namespace platform
