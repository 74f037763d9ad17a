/*
 * Sends chat messages to Orvi for the full-screen interface and manages the stored app credential.
 * A message passes through credential choice, a check of the service address and client setup
 * before anything is sent, and a failure in these steps or in the call leaves through `failed`,
 * which makes the text and the credential flag. Blank optional settings fall back to the
 * environment, the configuration or a default.
 */
#include "commands/ui/ui_orvi.h"

#include "auth/app_credential.h"
#include "auth/auth_errors.h"
#include "cli/errors.h"
#include "config/config.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "orvi/client.h"
#include "orvi/format.h"
#include "orvi/orvi_app.h"
#include "platform/platform_scope.h"
#include "ui/redact.h"

namespace uicmd {

namespace {

std::string trimmedText(std::string_view s) { return std::string(lib::TrimSpace(s)); }

// An unset variable and a blank one both come back as the empty string, so callers need only one
// test.
std::string envTrimmed(std::string_view name) {
  auto v = config::EnvLookup()(name);
  return v ? trimmedText(*v) : std::string();
}

// Just these two codes count as credential trouble; other coded errors, such as a quota refusal,
// and uncoded ones give false.
bool badCredential(const lib::Error& e) {
  const auto* c = e.As<cli::CLIError>();
  return c && (c->Code == "KQ-ORVI-KEY" || c->Code == "KQ-ORVI-SIG");
}

tui::OrviChatResult failed(const lib::Error& e) {
  tui::OrviChatResult r;
  r.ErrText = orviErrText(e);
  r.BadCredential = badCredential(e);
  return r;
}

}  // namespace

std::string orviErrText(const lib::Error& err) {
  if (const auto* c = err.As<cli::CLIError>()) {
    std::string out = c->Title;
    // Empty parts add no newline, so an error with only a title stays one line.
    if (!c->Detail.empty()) out += "\n" + c->Detail;
    if (!c->Hint.empty()) out += "\n" + c->Hint;
    return out;
  }
  return ui::SafeErr(err);
}

tui::OrviChatResult tuiOrviChat(tui::Ctx stop, const tui::OrviChatRequest& req) {
  std::string key = trimmedText(req.APIKey), secret = trimmedText(req.SigningSecret);
  // One filled field is enough to choose the form's pair. A half-filled form is then refused, not
  // completed from the environment or the store, which could mix two credentials.
  if (!key.empty() || !secret.empty()) {
    if (lib::Error e = orvi::checkOrviAppCredential(key, secret)) return failed(e);
  } else {
    auto c = orvi::resolveOrviAppCredential("", "");
    if (!c) return failed(c.error());
    key = c->key;
    secret = c->secret;
  }
  // A key or secret sent over plain http to a remote host would be readable on the way.
  if (lib::Error e = auth::requireSecureBase(config::OrviURL())) return failed(e);
  orvi::Client client = orvi::NewClient("", envTrimmed("TESSARIN_ORG_ID"));
  client.APIKey = key;
  client.SigningSecret = secret;
  client.TenantID = envTrimmed("TESSARIN_TENANT_ID");
  // The trimmed environment value comes first, then the lookup that also knows the configuration.
  client.ProjectID = lib::firstNonEmpty(
      {envTrimmed("TESSARIN_PROJECT_ID"), platform::envOrConfig("project", "TESSARIN_PROJECT_ID")});

  orvi::ChatRequest out;
  out.UserID = orvi::orviSignedInUserID(stop);
  out.SessionID = req.SessionID;
  // A dot marks an id: "focus.coach.v1" goes out as `PersonaID` and "coach" as `Persona`. Exactly
  // one of the two can be filled.
  const bool isID = req.Persona.find('.') != std::string::npos;
  out.PersonaID = isID ? req.Persona : "";
  out.Persona = isID ? "" : req.Persona;
  out.Message = req.Message;
  out.ExecutionMode = trimmedText(req.Mode).empty() ? std::string("cloud_only") : trimmedText(req.Mode);
  out.ModelID = trimmedText(req.Model);

  auto r = client.Chat(stop, out);
  if (!r) return failed(orvi::mapOrviErr(r.error()));
  tui::OrviChatResult res;
  res.Reply = orvi::FormatReply(r->Reply).text;
  res.SessionID = r->SessionID;
  // When the answer names no persona, the requested one is reported back.
  res.Persona = trimmedText(r->Persona).empty() ? trimmedText(req.Persona) : trimmedText(r->Persona);
  return res;
}

bool tuiOrviHasCredential() { return orvi::resolveOrviAppCredential("", "").has_value(); }

lib::Result<std::string> tuiOrviSaveCredential(const std::string& key, const std::string& secret) {
  // Tested before the store is touched, so a refused pair leaves a saved credential as it was.
  if (lib::TrimSpace(key).empty() || lib::TrimSpace(secret).empty())
    return lib::Fail(lib::Err("both the API key and the signing secret are required"));
  return auth::AppCredentialStore().Save(key, secret);
}

lib::Error tuiOrviForgetCredential() { return auth::AppCredentialStore().Delete(); }

}  // namespace uicmd
