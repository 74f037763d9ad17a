// The interface's platform lists (organisations, projects, API keys), the removal of one
// item and the organisation switch; failures of the platform as result cards.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform_scope.h"
#include "tui/deps.h"

namespace uicmd {

tui::ActionResult tuiOrgList(tui::Ctx ctx);
tui::ActionResult tuiProjectList(tui::Ctx ctx);
tui::ActionResult tuiAPIKeyList(tui::Ctx ctx);
// kind: "orgs", "projects" or "apikeys"; revoke only for API keys.
tui::ActionResult tuiPlatformRemove(tui::Ctx ctx, const std::string& kind, const std::string& id, bool revoke);
// Every later platform session of this process works in `org_id`, without the
// environment's tenant.
void tuiSwitchOrg(const std::string& org_id);

// A card with its title, outcome and (for a failure) headline.
tui::ActionResult makeCard(std::string title, bool ok, std::string err_text = {});

// The card of an answer of 400 or more, by status.
tui::ActionResult platformErrorResult(const std::string& title, const std::string& noun,
                                      const platform::platformSession& session, int status, std::string_view body);
// " ●" after the first cell of the row of `org_id`, and "this session's org" ahead of
// its sub-title.
void markCurrentOrg(tui::ListData& list, std::string_view org_id);
// The body re-indented by two spaces when it is JSON, else trimmed, "(empty)" when blank.
std::string fallbackPrettyJSON(std::string_view body);

}  // namespace uicmd
