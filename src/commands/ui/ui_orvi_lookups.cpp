/*
 * Answers the chat's lookups by running the matching `orvi` subcommand and returning its result as
 * a card. The two lookups by id trim it first and pass it as an argument of its own.
 */
#include "commands/ui/ui_info.h"
#include "commands/ui/ui_orvi.h"

#include "lib/text.h"
#include "platform/platform_scope.h"
#include "ui/redact.h"

namespace uicmd {

tui::ActionResult tuiOrviPersonaShow(tui::Ctx ctx, const std::string& id) {
  std::string want(lib::TrimSpace(id));
  // Only the title gets the printable form; the command receives the trimmed id itself, so
  // cleaning for display can't change what is looked up.
  return treeRun(ctx, "Persona " + ui::Printable(want), {"orvi", "personas", "show"}, {}, {}, {want});
}

tui::ActionResult tuiOrviSessionShow(tui::Ctx ctx, const std::string& id) {
  std::string want(lib::TrimSpace(id));
  return treeRun(ctx, "Session " + ui::Printable(want), {"orvi", "sessions", "show"}, {}, {}, {want});
}

tui::ActionResult tuiOrviPersonas(tui::Ctx ctx) {
  // Tested before the command runs, so a missing project gives this card with its setup hint and
  // no request.
  if (platform::envOrConfig("project", "TESSARIN_PROJECT_ID").empty()) {
    tui::ActionResult r;
    r.Title = "Orvi personas";
    r.Code = "KQ-ORVI-002";
    r.ErrText = "Personas belong to a project, and none is set.";
    r.Hint =
        "Start tessarin with TESSARIN_PROJECT_ID=prj_…,\nor add project: prj_… under platform: in "
        ".tessarin/config.yaml.\nProjects on the home screen lists the ids; y copies one.";
    return r;
  }
  return treeCard(ctx, "Orvi personas", {"orvi", "personas"});
}

tui::ActionResult tuiOrviVersion(tui::Ctx ctx) { return treeCard(ctx, "Orvi version", {"orvi", "version"}); }

}  // namespace uicmd
