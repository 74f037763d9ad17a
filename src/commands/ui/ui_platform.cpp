/*
 * Loads the platform's organizations, projects and API keys as lists, deletes or revokes one item,
 * and switches the organization the session works in. The three list functions share one path and
 * differ only in the fetch and build callbacks they pass to it: open a session, fetch, build rows,
 * mark the session's own org. An answer the builder can't read as a list is shown as text instead
 * of failing. A platform failure becomes a card chosen by HTTP status; other errors go through the
 * runner's error card. The org switch changes process-wide state, so it affects sessions opened
 * after it.
 */
#include "commands/ui/ui_platform.h"

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/tui_runner.h"
#include "commands/ui/ui_deps.h"
#include "lib/json.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "platform/platform_api.h"
#include "platform/platform_lists.h"
#include "platform/platform_override.h"
#include "ui/chrome.h"
#include "ui/docs_util.h"
#include "ui/textfmt.h"

namespace uicmd {

namespace {

// One row per removable kind. The prefix ends in a slash so that the escaped id can be appended
// directly.
struct listKind {
  std::string_view kind, noun, prefix;
};
constexpr listKind kListKinds[] = {
    {"orgs", "organization", "/platform/v1/orgs/"},
    {"projects", "project", "/platform/v1/projects/"},
    {"apikeys", "API key", "/platform/v1/api-keys/"},
};

// Takes the list by value so that its strings can be moved out rather than copied. The designated
// initializers must stay in the declaration order of tui::ListRow.
tui::ListData toTUI(platform::ListData in) {
  tui::ListData out;
  out.Noun = std::move(in.Noun);
  out.Title = std::move(in.Title);
  out.Org = std::move(in.Org);
  out.Columns = std::move(in.Columns);
  out.Empty = std::move(in.Empty);
  for (platform::ListRow& r : in.Rows) {
    out.Rows.push_back(tui::ListRow{.Cells = std::move(r.Cells),
                                    .ID = std::move(r.ID),
                                    .Title = std::move(r.Title),
                                    .Sub = std::move(r.Sub),
                                    .Fields = std::move(r.Fields)});
  }
  return out;
}

using fetchFn = std::function<lib::Result<std::string>(tui::Ctx, const platform::platformSession&)>;
using buildFn = std::function<std::optional<platform::ListData>(tui::Ctx, std::string_view)>;

// The fetch callback does the request and the build callback reads its body. An empty optional
// from build means "not a list", which is still a successful card, only with text in place of
// rows.
tui::ActionResult tuiPlatformList(tui::Ctx ctx, const std::string& title, const std::string& plural,
                                  const fetchFn& fetch, const buildFn& build) {
  auto session = platform::newPlatformSession(ctx);
  if (!session) return cli::tuiErrorResult(title, session.error(), "");
  auto body = fetch(ctx, *session);
  if (!body) {
    // Only a platformFailure carries a status and a body, so only that error can be turned into a
    // card by status.
    if (const auto* f = body.error().As<platform::platformFailure>()) {
      return platformErrorResult(title, plural, *session, f->Status, f->Body);
    }
    return cli::tuiErrorResult(title, body.error(), "");
  }
  tui::ActionResult r = makeCard(title, true);
  auto list = build(ctx, *body);
  if (!list) {
    // Line by line: the indentation's line ends stay, every other control byte goes.
    std::string text = fallbackPrettyJSON(*body);
    std::size_t start = 0;
    // The bound is inclusive and the last line sets start to size + 1, which ends the loop. For
    // "{\n}" (size 3) start goes 0, 2, 4.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // The newline goes ahead of each line but the first, so the body gains none at its end.
      if (start > 0) r.Body += '\n';
      std::string line = text.substr(start, end - start);
      // The indent is counted before cleaning and put back in front of the cleaned text, so a
      // nested field keeps its two spaces. A blank line adds nothing but its newline.
      std::size_t indent = line.find_first_not_of(' ');
      if (indent != std::string::npos) r.Body += std::string(indent, ' ') + cli::platformText(line);
      start = end + 1;
    }
    return r;
  }
  tui::ListData data = toTUI(std::move(*list));
  std::string org(lib::TrimSpace(session->orgName()));
  // The org's name is preferred; without one the id stands in, shortened in the middle to fit 24.
  data.Org = org.empty() ? ui::Middle(session->org, 24) : org;
  // Runs for all three lists, but rows match on their ID, so a project or key row stays unmarked
  // unless its id equals the org's.
  markCurrentOrg(data, session->org);
  r.List = std::move(data);
  return r;
}

}  // namespace

tui::ActionResult makeCard(std::string title, bool ok, std::string err_text) {
  tui::ActionResult r;
  r.Title = std::move(title);
  r.OK = ok;
  r.ErrText = std::move(err_text);
  return r;
}

std::string fallbackPrettyJSON(std::string_view body) {
  // The view points into the caller's body, so it is copied into a string before it is returned.
  std::string_view t = lib::TrimSpace(body);
  auto v = lib::json::Parse(t);
  if (!v) return t.empty() ? "(empty)" : std::string(t);
  return lib::json::Dump(*v, lib::json::kIndented);
}

// Compares the whole ID after trimming the wanted one, and leaves the list alone when that is
// blank. Call it once per list: a second call with the same id would append a second mark.
void markCurrentOrg(tui::ListData& list, std::string_view org_id) {
  std::string_view id = lib::TrimSpace(org_id);
  if (id.empty()) return;
  for (tui::ListRow& row : list.Rows) {
    if (row.ID != id || row.Cells.empty()) continue;
    row.Cells[0] += " \u25cf";
    row.Sub = ui::joinNonEmpty(" \u00b7 ", {"this session's org", row.Sub});
  }
}

tui::ActionResult platformErrorResult(const std::string& title, const std::string& noun,
                                      const platform::platformSession& session, int status, std::string_view body) {
  // Everything below came from the platform: it is made safe before it is drawn or copied.
  std::string cause = cli::platformText(std::string(lib::TrimSpace(ui::HTTPCause(body))));
  std::string org = cli::platformText(std::string(lib::TrimSpace(session.orgName())));
  tui::ActionResult r = makeCard(title, false);
  // The server's own explanation wins over the built-in sentence whenever it gave one.
  auto causeOr = [&](std::string fallback) { return cause.empty() ? fallback : cause; };
  if (status == 401) {
    r.Code = "KQ-AUTH-001";
    r.ErrText = "Your session is no longer valid";
    r.Body = causeOr("Sign in again to continue.");
    r.Hint = "Sign in again from Account on the home screen.";
  } else if (status == 403) {
    // Falls from the org's name to its id and then to a neutral phrase, so the sentence reads well
    // even for an empty session.
    std::string where = !org.empty()                              ? org
                        : !lib::TrimSpace(session.org).empty() ? cli::platformText(session.org)
                                                                  : std::string("this organization");
    r.Code = "KQ-PLATFORM-403";
    r.ErrText = "You can't list " + noun + " in " + where;
    r.Body = causeOr("Your role in " + where + " doesn't include this permission.");
    r.Actions = {{"o", "switch org"}, {"y", "copy a request for your admin"}};
    std::string who;
    // The email comes first because an admin can recognize it; the user id is next, and "me"
    // serves when neither is known.
    if (session.info) who = lib::firstNonEmpty({session.info->Email, session.info->ID});
    if (who.empty()) who = "me";
    r.Copy = fmt::format("Hi, could you give {} access to list {} in {} ({})? The Tessarin platform answered: {}",
                         cli::platformText(who), noun, where, cli::platformText(session.org),
                         cause.empty() ? std::string("forbidden") : cause);
  } else if (status == 404) {
    r.Code = "KQ-PLATFORM-404";
    r.ErrText = "Nothing found";
    r.Body = causeOr("The platform has no " + noun + " here.");
  } else if (status < 500) {
    r.Code = fmt::format("KQ-PLATFORM-{}", status);
    r.ErrText = "The platform rejected the request";
    r.Body = causeOr(fmt::format("HTTP {}.", status));
  } else {
    r.Code = fmt::format("KQ-PLATFORM-{}", status);
    r.ErrText = "The platform had a problem";
    r.Body = causeOr("Try again in a moment.");
  }
  return r;
}

tui::ActionResult tuiOrgList(tui::Ctx ctx) {
  return tuiPlatformList(
      ctx, "Orgs", "organizations",
      [](tui::Ctx c, const platform::platformSession& s) { return s.call(c, "GET", "/platform/v1/orgs", ""); },
      [](tui::Ctx, std::string_view body) { return platform::orgsList(body); });
}

tui::ActionResult tuiProjectList(tui::Ctx ctx) {
  return tuiPlatformList(
      ctx, "Projects", "projects",
      [](tui::Ctx c, const platform::platformSession& s) { return s.projectsEnvelope(c); },
      [](tui::Ctx c, std::string_view body) {
        // The key counts are extra: without them the list still shows.
        std::optional<std::map<std::string, platform::keyStat>> counts;
        // The builder gets only the context and the body, so it opens a session of its own. If
        // that or the request fails, counts stays empty and projectsList runs without it.
        if (auto keys_session = platform::newPlatformSession(c)) {
          if (auto keys = keys_session->call(c, "GET", "/platform/v1/api-keys", "")) counts = platform::keyStats(*keys);
        }
        return platform::projectsList(body, counts);
      });
}

tui::ActionResult tuiAPIKeyList(tui::Ctx ctx) {
  return tuiPlatformList(
      ctx, "API keys", "API keys",
      [](tui::Ctx c, const platform::platformSession& s) { return s.call(c, "GET", "/platform/v1/api-keys", ""); },
      [](tui::Ctx, std::string_view body) { return platform::apiKeysList(body); });
}

// For kind "apikeys", id "a/b" and revoke set, this sends POST /platform/v1/api-keys/a%2Fb/revoke.
// Without revoke the same path, less its last part, gets a DELETE. The answer's body is not read
// on success.
tui::ActionResult tuiPlatformRemove(tui::Ctx ctx, const std::string& kind, const std::string& id, bool revoke) {
  const listKind* k = nullptr;
  for (const listKind& entry : kListKinds) {
    if (entry.kind == kind) k = &entry;
  }
  // Checked before a session is opened, so an unknown kind or a revoke of anything but an API key
  // sends no request.
  if (k == nullptr || (revoke && kind != "apikeys")) {
    return makeCard("Delete", false, "Nothing to delete here");
  }
  // The id is escaped as a single segment; otherwise a slash in it would address another resource.
  std::string path = std::string(k->prefix) + platform::pathSegment(id) + (revoke ? "/revoke" : "");
  std::string title = std::string(revoke ? "Revoke " : "Delete ") + std::string(k->noun);
  auto session = platform::newPlatformSession(ctx);
  if (!session) return cli::tuiErrorResult(title, session.error(), "");
  auto r = session->call(ctx, revoke ? "POST" : "DELETE", path, "");
  if (!r) {
    if (const auto* f = r.error().As<platform::platformFailure>()) {
      return platformErrorResult(title, std::string(k->noun), *session, f->Status, f->Body);
    }
    return cli::tuiErrorResult(title, r.error(), "");
  }
  return makeCard(title, true);
}

void tuiSwitchOrg(const std::string& org_id) {
  // Trimmed once so that the platform layer and the interface's session org hold the same id; both
  // must be set together.
  std::string org(lib::TrimSpace(org_id));
  platform::SwitchPlatformOrg(org);
  SetSessionOrg(org);
}

}  // namespace uicmd
