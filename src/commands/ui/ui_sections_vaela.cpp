/*
 * Builds the cards for the Vaela screens by calling replaceable service functions and converting
 * their blocks and JSON into an action result. Status and report first ask sectionHome for the
 * home folder, and that call fills in the card itself when it fails. An empty service slot gives
 * the section's unavailable card, and a returned error becomes an error card under the same title.
 * Connecting has one extra gate, which comes before the service is looked up.
 */
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <algorithm>

#include "cli/tui_runner.h"

namespace uicmd {

namespace {

// An unlisted host gives an empty name, so "emacs" is titled "Connect " with nothing after it; the
// host string itself still goes to the service unchanged.
std::string vaelaDisplayName(const std::string& host) {
  if (host == "claude-code") return "Claude Code";
  if (host == "cursor") return "Cursor";
  if (host == "codex") return "Codex";
  return {};
}

}  // namespace

tui::ActionResult tuiVaelaStatus(tui::Ctx ctx) {
  const std::string title = "Connect with Vaela";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  auto exe = sectionEffects().executable();
  if (!exe) return cli::tuiErrorResult(title, exe.error(), "");
  if (!sectionServices().vaelaStatus) return sectionUnavailable(title);
  vaelaStatusView v = sectionServices().vaelaStatus(ctx, home, *exe);
  r.Title = title;
  // An "unknown" state fails the card, yet the document and JSON below are still filled in.
  r.OK = v.on != "unknown";
  r.Doc = sectionDoc(std::move(v.doc));
  r.Data = sectionJSON(v.json);
  return r;
}

tui::ActionResult tuiVaelaConnect(tui::Ctx ctx, const std::string& host, bool connect, bool write) {
  const std::string title = (connect ? "Connect " : "Disconnect ") + vaelaDisplayName(host);
  tui::ActionResult r;
  r.Title = title;
  // Before anything is read or written: an agent's shell may look, never change.
  if (write && !sectionEffects().human()) {
    r.ErrText = "Only you can change what runs in your agents.";
    return r;
  }
  if (!sectionServices().vaelaConnect) return sectionUnavailable(title);
  auto v = sectionServices().vaelaConnect(ctx, host, connect, write);
  if (!v) return cli::tuiErrorResult(title, v.error(), "");
  r.Doc = sectionDoc(std::move(v->doc));
  // One Warn or Err among the steps fails the card while its document stays. An empty list of
  // levels counts as success, because none_of is true for an empty range.
  r.OK = std::none_of(v->levels.begin(), v->levels.end(),
                      [](ui::Level l) { return l == ui::Level::Warn || l == ui::Level::Err; });
  return r;
}

tui::ActionResult tuiVaelaReport(tui::Ctx ctx) {
  const std::string title = "Test report";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  if (!sectionServices().vaelaReport) return sectionUnavailable(title);
  auto d = sectionServices().vaelaReport(ctx, home);
  if (!d) return cli::tuiErrorResult(title, d.error(), "");
  r.Title = title;
  r.OK = true;
  r.Doc = sectionDoc(std::move(d->doc));
  r.Data = sectionJSON(d->json);
  return r;
}

}  // namespace uicmd
