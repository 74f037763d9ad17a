// The full-screen chat's glue to the Orvi service and the app-credential store.
#pragma once

#include <string>

#include "lib/error.h"
#include "tui/deps.h"

namespace uicmd {

// One chat message: the credential checked (the form's pair, else the one resolved
// from the environment or the store), the signed request sent, the reply formatted.
// Every failure is in ErrText; BadCredential marks a key or signature problem.
tui::OrviChatResult tuiOrviChat(tui::Ctx stop, const tui::OrviChatRequest& req);
bool tuiOrviHasCredential();
// "keyring" or "file"; a blank key or secret is refused.
lib::Result<std::string> tuiOrviSaveCredential(const std::string& key, const std::string& secret);
lib::Error tuiOrviForgetCredential();
// The lines shown for an Orvi error: a coded error's title, detail and hint; any other
// error scrubbed and cut.
std::string orviErrText(const lib::Error& err);

// The chat's lookups, each the orvi command's own run in the runner with its output as
// the card ("Persona <id>", "Session <id>", "Orvi personas", "Orvi version"). The
// commands hold each service call to 30 s. Personas without a project id set answer
// KQ-ORVI-002 and send nothing.
tui::ActionResult tuiOrviPersonaShow(tui::Ctx ctx, const std::string& id);
tui::ActionResult tuiOrviSessionShow(tui::Ctx ctx, const std::string& id);
tui::ActionResult tuiOrviPersonas(tui::Ctx ctx);
tui::ActionResult tuiOrviVersion(tui::Ctx ctx);

}  // namespace uicmd
