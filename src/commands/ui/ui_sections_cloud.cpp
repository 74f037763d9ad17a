/*
 * Turns a choice on the ZXM, init or sign-in refresh card into a finished card. The ZXM and
 * refresh cards run a command of the program's own tree through treeRun and treeCard, while init
 * calls the workspace code directly and builds its card from the filled result. A ZXM word is
 * looked up in a fixed table first, so an unlisted word ends as an error card before any command
 * runs.
 */
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <array>
#include <utility>

#include "cli/tui_runner.h"
#include "commands/ui/ui_info.h"
#include "workspace/init_project.h"

namespace uicmd {

namespace {

struct zxmCommand {
  const char* word;
  const char* title;
};
// The word is both what o.Command is compared with and the sub-command handed to treeRun, so it
// has to match the tree's spelling.
constexpr std::array<zxmCommand, 6> kZXMCommands{{
    {"catalog", "ZXM catalog"},
    {"init", "ZXM init"},
    {"validate", "ZXM validate"},
    {"diff", "ZXM diff"},
    {"publish", "ZXM publish"},
    {"pull", "ZXM pull"},
}};

}  // namespace

tui::ActionResult tuiZXM(tui::Ctx ctx, const tui::ZXMOpts& o) {
  const zxmCommand* found = nullptr;
  for (const zxmCommand& c : kZXMCommands) {
    if (o.Command == c.word) found = &c;
  }
  if (found == nullptr) {
    tui::ActionResult r;
    r.Title = "ZXM";
    r.ErrText = "Unknown ZXM command " + o.Command;
    return r;
  }
  // treeRun sets each flag the sub-command has, as if given, and puts every one back;
  // an empty text stays unset so that the command finds its own default (the schema
  // file beside the project, the app of the settings).
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string app = o.App, org = o.Org, tenant = o.Tenant, file = o.File;
  flagValues flags;
  if (!app.empty()) flags.emplace_back("app", app);
  if (!org.empty()) flags.emplace_back("org", org);
  if (!tenant.empty()) flags.emplace_back("tenant", tenant);
  if (!file.empty()) flags.emplace_back("file", file);
  // Unlike the four texts above, these are passed even when empty, false or zero; a Version of 2
  // travels as the text "2".
  flags.emplace_back("platform", o.Platform);
  flags.emplace_back("phone-only", b(o.PhoneOnly));
  flags.emplace_back("force", b(o.Force));
  flags.emplace_back("take-over", b(o.TakeOver));
  flags.emplace_back("from-version", std::to_string(o.FromVersion));
  flags.emplace_back("version", std::to_string(o.Version));
  return treeRun(ctx, found->title, {"zxm", found->word}, std::move(flags), {});
}

tui::ActionResult tuiInit(tui::Ctx, const std::string& folder, bool force) {
  const std::string title = "Init";
  workspace::initResult res;
  // An empty folder means the current one. The error tests true on failure, so res is read only
  // after a successful run.
  if (lib::Error e = workspace::initProject(folder.empty() ? "." : folder, force, workspace::loggedIn(), res)) {
    return cli::tuiErrorResult(title, e, "");
  }
  tui::ActionResult r;
  r.Title = title;
  r.OK = true;
  r.Doc = workspace::initDoc(res);
  r.Data = sectionJSON(workspace::initResultJSON(res));
  return r;
}

tui::ActionResult tuiAuthRefresh(tui::Ctx ctx) { return treeCard(ctx, "Refresh sign-in", {"auth", "refresh"}); }

}  // namespace uicmd
