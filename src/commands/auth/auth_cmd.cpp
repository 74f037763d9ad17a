// tessarin login, logout, whoami, auth status, auth refresh
#include "commands/auth/auth_cmd.h"

#include <algorithm>
#include <thread>

#include "agentenv/agentenv.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/render_error.h"
#include "config/config.h"
#include "config/paths.h"
#include "guard/team.h"
#include "httpc/httpc.h"
#include "lib/signals.h"
#include "lib/text.h"
#include "platform/platform_orgnames.h"
#include "platform/platform_scope.h"
#include "proc/browser.h"
#include "proc/proc.h"
#include "tui/tui.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/progress.h"
#include "ui/redact.h"

namespace authcmd {
using namespace cli;

namespace {

// The flag values of login and logout: the flags write here while the command line is parsed, and
// the handlers read them when they run.
struct AuthOptions {
  std::string auth_url;
  std::string client_id = "tessarin-cli";
  std::string ci_token;
  bool no_browser = false;
  bool revoke = false;
};
// One instance for the process. The flags keep pointers to its fields, so it must stay at one
// address for as long as the commands exist.
AuthOptions& Options() {
  static AuthOptions o;
  return o;
}

// Asked at run time by the handlers, because the format is not known until the flags have been
// parsed.
bool JSONOut() { return Opts().format == "json"; }

// An unset variable and an empty one both come back as "", so callers treat them alike.
std::string Env(const char* name) {
  auto v = config::EnvLookup()(name);
  return v ? *v : std::string();
}

// Prints through the current UI, or as indented JSON with a final line feed to the command's
// output when there is none.
lib::Error PrintRecord(lib::cmd::Command& c, const lib::json::Value& v) {
  if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
  return c.OutOrStdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
}

// A document without colour and without fitting to a width, for output that must stay
// plain whatever the terminal: no escape code at all, bold included (a painter without
// colour still makes bold for a terminal's colour depth).
std::string PlainRender(const ui::Doc& doc) {
  ui::Painter p;
  p.color = false;
  p.profile = theme::Profile::Ascii;
  return doc.Render(p, 0);
}

std::string Dim(const std::string& s) {
  if (ui::UI* u = ui::Current()) return u->dim(s);
  return s;
}

// Returns nothing, so the sign-in does not depend on whether such a side message could be written.
void TryLine(lib::cmd::Command& c, const std::string& line) { proc::TryWriteln(c.OutOrStdout(), line); }

// Takes the service address and client ID from the flags, while the other handlers use a manager
// with defaults. It must therefore be called after the flags are parsed.
auth::TokenManager LoginManager() {
  return auth::TokenManager(
      auth::Config{Options().auth_url, Options().client_id, std::chrono::seconds(5), std::chrono::seconds(300)},
      std::chrono::seconds(30));
}

// Signs in without a browser. The flag comes before the variable and both are trimmed, so a flag
// of only spaces falls back to the variable. If that is blank too, the result is KQ-AUTH-011.
lib::Error runLoginCIToken(lib::cmd::Command& c) {
  std::string token(lib::TrimSpace(Options().ci_token));
  if (token.empty()) token = std::string(lib::TrimSpace(Env("TESSARIN_CI_TOKEN")));
  if (token.empty()) {
    // The hint shows the prefix followed by dots, so no part of a supplied token is printed.
    std::string sample = std::string(config::kCITokenPrefix) + "...";
    return NewUserError("KQ-AUTH-011", "No CI token supplied.")
        .WithDetail("Pass --ci-token <token> or set $TESSARIN_CI_TOKEN.")
        .WithHint("tessarin auth login --ci-token " + sample + "\n  # or in CI:\nTESSARIN_CI_TOKEN=" + sample +
                  " tessarin auth login");
  }
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  // The token has to be stored before anything else happens: on failure the guard state stays as
  // it was and no success is printed.
  if (lib::Error e = m.LoginWithCIToken(token)) {
    return NewUserError("KQ-AUTH-012", "Couldn't save CI token locally.")
        .WithDetail("The token could not be stored: " + ui::SafeErr(e))
        .WithHint("tessarin auth status")
        .WithCause(e);
  }
  account::resetGuardAfterLogin();
  if (JSONOut()) {
    lib::json::Value v = lib::json::Value::object();
    v["logged_in"] = true;
    v["method"] = "ci_token";
    // JSON reports the storage kind, whereas the text form below shows the storage method.
    v["storage"] = m.GetStorageKind();
    v["credentials_path"] = auth::CredentialsPath();
    return PrintRecord(c, v);
  }
  ui::Doc doc{ui::Outcome{.level = ui::Level::OK, .state = "Signed in with a CI token"},
              ui::Section{.rows = {{.label = "Stored in", .value = m.GetStorageMethod()}}}};
  // Goes to the command's own output as plain text, not through the UI as the browser sign-in
  // does.
  return c.OutOrStdout().Write(PlainRender(doc) + "\n");
}

// The order of the checks matters. A CI token is taken first, so an agent that has one can sign
// in; an agent without one is refused before any device code is requested; only then does the
// browser flow start. The token test here does not trim, so a value of only spaces still goes to
// runLoginCIToken and its error.
lib::Error runLogin(lib::cmd::Command& c) {
  if (!Options().ci_token.empty() || !Env("TESSARIN_CI_TOKEN").empty()) return runLoginCIToken(c);
  if (agentenv::Detect().on) {
    return agentPromptCLIError("Login needs you to approve it in a browser")
        .WithHint(
            "TESSARIN_AGENT=0 tessarin login   (you, at this terminal; in Claude Code, prefix it with !)\n"
            "or, for CI or an agent: tessarin login --ci-token <token> (or set TESSARIN_CI_TOKEN)");
  }
  auth::TokenManager m = LoginManager();
  ui::Spinner spinner("Waiting for authorization", progressSwitches());
  // Its token goes to m.Login, which lets an interrupt end the wait for approval, so the watcher
  // has to live until that call returns.
  lib::InterruptWatcher watch;
  // Declared outside the callback so that the thread can run on while Login waits. A std::jthread
  // asks for a stop and joins when destroyed, so one local to the callback would hold up the
  // sign-in until the browser call ended.
  std::jthread browser;
  ui::UI* u = ui::Current();

  auth::LoginCallbacks cb;
  // Called by Login once there is a code to show. It captures this function's locals by reference,
  // so it must not be called after runLogin has returned.
  cb.OnDeviceCode = [&](const auth::DeviceCodeResponse& code) {
    // The code and the page come from the sign-in service: shown without control
    // characters (the browser still gets the address as sent).
    std::string url = account::plainVerificationURL(code.VerificationURL);
    std::string shown = ui::Printable(url);
    if (u) u->Println("");
    (void)ui::renderDoc(ui::Doc{
        ui::Section{.title = "Sign in",
                    .rows = {{.label = "Code", .value = ui::Printable(code.UserCode), .strong = true},
                             {.label = "Open", .value = shown}}},
        ui::Para{.text = "Enter the code on that page. Only enter a code shown here, on your own machine, never one "
                         "someone sent you."}});
    if (u) u->Println("");
    std::string user_code = ui::Printable(code.UserCode);  // the code as shown
    // The tests run left to right, so an empty code never replaces what is on the clipboard. The
    // message appears only when copyToClipboard reports success, which it does not when neither
    // wl-copy nor xclip is found.
    if (!user_code.empty() && tui::ShouldRun() && copyToClipboard(user_code)) {
      TryLine(c, Dim("Code copied to your clipboard. Paste it on the sign-in page."));
    }
    if (!Options().no_browser) {
      // The address is captured by value because url belongs to the callback and the thread may
      // still need it after the callback has ended.
      browser = std::jthread([url](std::stop_token st) { proc::openBrowser(url, st); });
      TryLine(c, Dim("Opening your browser…"));
    }
    // The spinner starts last, after the code and the notes are printed, so its drawing does not
    // run into them. Without a spinner a single plain line says the same.
    if (spinner.enabled) {
      spinner.UpdateLabel("Waiting for authorization");
      spinner.Start();
    } else {
      TryLine(c, "Waiting for authorization...");
    }
  };
  lib::Error err = m.Login(watch.Token(), cb);
  // Stopped on success and failure alike, before the error is returned or the result is printed.
  spinner.Stop();
  if (err) return account::mapLoginError(err);
  // Reached only after a successful login, as in the CI token path.
  account::resetGuardAfterLogin();

  std::string detail;
  // The account line is an extra: if the user info can't be read, detail stays empty and the
  // sign-in still counts as done.
  if (auto info = m.GetUserInfo({})) {
    // A blank email, spaces included, is replaced by the name.
    std::string who = std::string(lib::TrimSpace(info->Email)).empty() ? info->Name : info->Email;
    detail = ui::Printable(ui::joinNonEmpty(" · ", {who, platform::displayOrgName(info->OrgName, info->OrgID)}));
  }
  if (u) u->Println("");
  return ui::renderDoc(ui::Doc{ui::Status{.level = ui::Level::OK, .state = "Signed in", .detail = detail},
                           ui::Section{.rows = {{.label = "Stored in", .value = m.GetStorageMethod()},
                                                {.label = "File", .value = auth::CredentialsPath(), .path = true}}}});
}

// "logged_out" is true even when there was no session, as it tells the state afterwards;
// "was_logged_in" tells the two cases apart. "revoke_requested" says what was asked for, and stays
// false without a session even if --revoke was given.
lib::json::Value LogoutJSON(bool logged_out_of_session, bool revoke) {
  lib::json::Value v = lib::json::Value::object();
  v["logged_in"] = false;
  v["logged_out"] = true;
  v["was_logged_in"] = logged_out_of_session;
  v["revoke_requested"] = logged_out_of_session && revoke;
  return v;
}

// Having no session is not an error, so a second logout also succeeds.
lib::Error runLogout(lib::cmd::Command& c) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (m.HasValidOrRefreshableSession()) {
    // A failed logout returns here, before any record is printed, also with --json.
    if (lib::Error e = m.Logout({}, Options().revoke)) return lib::Wrap("logout failed: " + e.Message(), e);
    if (JSONOut()) return PrintRecord(c, LogoutJSON(true, Options().revoke));
    return ui::renderDoc(ui::Doc{ui::Status{
        .level = ui::Level::OK, .state = "Signed out", .detail = "credentials removed from this machine"}});
  }
  if (JSONOut()) return PrintRecord(c, LogoutJSON(false, false));
  return ui::renderDoc(ui::Doc{ui::Status{.state = "Not signed in", .detail = "nothing to do"}});
}

// Reports on the stored credentials and fails when there is no usable token. With --json the
// record travels with the error through failWithStatus; in text the document is printed first and
// the error is returned after it.
lib::Error runAuthStatus(lib::cmd::Command& c) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auth::LoadStatus st;
  auto loaded = m.LoadWithStatus(st);
  std::optional<auth::StoredTokens> tokens;
  // A failed load leaves tokens empty; its error stays in loaded for the diagnosis at the end.
  if (loaded) tokens = *loaded;
  if (JSONOut()) {
    auto [record, err] = auth::authStatusReport(tokens, st);
    if (err) return failWithStatus(record, err);
    return PrintRecord(c, record);
  }
  (void)ui::renderDoc(account::authStatusDoc(tokens, st));
  // Credentials that load but have no access token count as not signed in. The diagnosis then gets
  // an empty error, since the load itself did not fail.
  if (tokens && !tokens->AccessToken.empty()) return {};
  return auth::diagnoseNotLoggedIn(st, loaded ? lib::Error() : loaded.error());
}

// The error has to be checked first, because r.info is dereferenced in the text form and is relied
// on only when there is no error.
lib::Error runWhoami(lib::cmd::Command& c) {
  auth::whoamiResult r = auth::whoamiReport({});
  if (r.error) return failWithStatus(r.record, r.error);
  if (JSONOut()) return PrintRecord(c, r.record);
  // A record without the key counts as not refreshed; testing for it first avoids reading a value
  // that is absent.
  bool refreshed = r.record.contains("claims_refreshed") && r.record["claims_refreshed"].get<bool>();
  return ui::renderDoc(account::whoamiDoc(*r.info, refreshed));
}

// Empty claims are left out, so the record of a failure holds "refreshed": false and nothing more.
lib::json::Value RefreshJSON(bool refreshed, const auth::UserInfo& info) {
  lib::json::Value v = lib::json::Value::object();
  v["refreshed"] = refreshed;
  if (!info.OrgID.empty()) v["org_id"] = info.OrgID;
  if (!info.OrgTier.empty()) v["org_tier"] = info.OrgTier;
  return v;
}

// Without a session no refresh is attempted. A failed refresh is sorted into one of three coded
// errors, and each is returned together with the same "refreshed": false record.
lib::Error runAuthRefresh(lib::cmd::Command& c) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.HasValidOrRefreshableSession()) return failWithStatus(RefreshJSON(false, {}), auth::NoSession(m));
  if (lib::Error e = m.ForceRefresh({})) {
    // Tried first, so a refused address keeps its own error and is not reported as a network
    // problem.
    lib::Error coded = auth::insecureAPIError(e);
    if (coded) {
      // refused before anything was sent
    } else if (e.Matches(auth::ErrTokenExpired()) || auth::authErrorIsReLoginRequired(e)) {
      // A dead refresh token can't be cured by trying again, so this hint leads to a new login;
      // other failures become the transient error below, which suggests a retry.
      coded = NewUserError("KQ-AUTH-009", "Refresh token expired or invalid.")
                  .WithDetail("Your stored refresh token can no longer be used. Run tessarin login to start a new session.")
                  .WithHint("tessarin login");
    } else {
      coded = NewTransientError("KQ-AUTH-010", "Couldn't refresh your session.")
                  .WithDetail("The auth service request failed: " + ui::SafeErr(e))
                  .WithHint("check your network and try tessarin auth refresh again, or tessarin auth status if it persists")
                  .WithCause(e);
    }
    return failWithStatus(RefreshJSON(false, {}), coded);
  }
  // The claims are optional: if they can't be read, info stays blank and the refresh is still
  // reported as done.
  auth::UserInfo info;
  if (auto u = m.GetUserInfo({})) info = *u;
  if (JSONOut()) return PrintRecord(c, RefreshJSON(true, info));
  std::string out = "\n  Refreshed access token.\n";
  // Claims of the new token, as the sign-in service wrote them: no control characters.
  if (!info.OrgID.empty()) out += "  Org: " + ui::Printable(info.OrgID) + "\n";
  // Each claim gets its own line only when it is present, so with neither the output is just the
  // confirmation.
  if (!info.OrgTier.empty()) out += "  Plan: " + ui::Printable(info.OrgTier) + "\n";
  out += "\n";
  return c.OutOrStdout().Write(out);
}

// Builds what the commands without subcommands share: no positional arguments, the JSON
// annotation, and a handler that does not get the argument list. The function pointer is captured
// by value because the command outlives this call.
std::unique_ptr<lib::cmd::Command> Leaf(std::string name, std::string short_help,
                                         lib::Error (*run)(lib::cmd::Command&)) {
  auto c = std::make_unique<lib::cmd::Command>(std::move(name), std::move(short_help));
  c->args = lib::cmd::NoArgs();
  c->annotations["supports_json"] = "true";
  c->run = [run](lib::cmd::Command& cmd, const lib::cmd::Args&) { return run(cmd); };
  return c;
}

}  // namespace


std::unique_ptr<lib::cmd::Command> newLoginCmd() {
  auto c = Leaf("login", "Sign in to your Tessarin account", runLogin);
  c->long_help =
      "Signs you in with the OAuth 2.0 device flow: prints a URL and a code, opens your\n"
      "browser (unless --no-browser), and waits while you approve. Tokens are stored in\n"
      "the system keyring when it works and always in ~/.tessarin/credentials.enc.\n\n"
      "CI systems and agents sign in without a browser: set TESSARIN_CI_TOKEN (preferred,\n"
      "since a flag shows in process listings and shell history) or pass --ci-token. With\n"
      "--json that sign-in prints logged_in, method, storage and credentials_path.";
  c->example =
      "  tessarin login\n  tessarin login --no-browser\n\n"
      "  # In CI\n  export TESSARIN_CI_TOKEN=" + std::string(config::kCITokenPrefix) + "...\n  tessarin login";
  // Has to come before the flags are registered, since the current value is passed on as the
  // default of --auth-url. A value that is already set is kept.
  if (Options().auth_url.empty()) Options().auth_url = config::AuthURL();
  auto& f = c->LocalFlagsOwn();
  f.String(&Options().auth_url, "auth-url", "", Options().auth_url,
           "Auth service base URL; change only to sign in to another stack")
      .hidden = true;
  f.String(&Options().client_id, "client-id", "", "tessarin-cli", "OAuth client ID to sign in with").hidden = true;
  // The default is empty and not the variable's value, which runLoginCIToken looks up itself when
  // the command runs.
  f.String(&Options().ci_token, "ci-token", "", "", "Long-lived CI bearer token (overrides $TESSARIN_CI_TOKEN)");
  f.Bool(&Options().no_browser, "no-browser", "", false, "Print the sign-in URL without opening a browser");
  return c;
}

std::unique_ptr<lib::cmd::Command> newLogoutCmd() {
  auto c = Leaf("logout", "Sign out and remove stored credentials", runLogout);
  c->long_help =
      "Removes the stored tokens from this machine. With --revoke it first asks the\n"
      "auth service to revoke them, which needs the network; without it nothing is sent.\n"
      "When there is nothing to remove it says \"Not signed in\".";
  c->example = "  tessarin logout\n  tessarin logout --revoke";
  // Bound to the shared options, from which runLogout passes it to m.Logout.
  c->LocalFlagsOwn().Bool(&Options().revoke, "revoke", "", false, "Also revoke the tokens on the server");
  return c;
}

std::unique_ptr<lib::cmd::Command> newWhoamiCmd() {
  auto c = Leaf("whoami", "Show the account you are signed in as", runWhoami);
  c->long_help =
      "Shows the signed-in account: email, name, organization, plan and user id, read\n"
      "from the access token. A sign-in older than 5 minutes is refreshed first so that\n"
      "plan changes show.";
  c->example = "  tessarin whoami\n  tessarin whoami --json";
  return c;
}

// Creates the group with only the two subcommands it owns; registerAuthCommands adds the shared
// ones afterwards.
std::unique_ptr<lib::cmd::Command> newAuthCmd() {
  auto g = std::make_unique<lib::cmd::Command>("auth", "Sign in, sign out and inspect credentials");
  g->long_help =
      "login, logout and whoami also exist at the top level because they are used most;\n"
      "status and refresh are for troubleshooting.";
  g->example =
      "  tessarin auth status\n  tessarin auth status --json\n  tessarin auth refresh\n  tessarin auth refresh --json";
  auto status = Leaf("status", "Show where credentials are stored and if they load", runAuthStatus);
  status->long_help = "Shows where the credentials are and whether they load. It reads local state only.";
  status->example = "  tessarin auth status\n  tessarin auth status --json";
  g->Add(std::move(status));
  auto refresh = Leaf("refresh", "Refresh your token to pick up plan changes", runAuthRefresh);
  refresh->long_help =
      "Refreshes the access token now. Rarely needed: whoami and usage refresh plan\n"
      "claims older than 5 minutes by themselves.";
  refresh->example = "  tessarin auth refresh\n  tessarin auth refresh --json";
  g->Add(std::move(refresh));
  return g;
}

// The root takes ownership of each command and hands back a reference. These references are used
// after further Add calls, so adding a command must not move the earlier ones.
void registerAuthCommands(lib::cmd::Command& root) {
  // login, logout and whoami live under the root (which owns their paths) and are
  // shared with the auth group: one command each, the same flags and handler.
  lib::cmd::Command& login = root.Add(newLoginCmd());
  lib::cmd::Command& logout = root.Add(newLogoutCmd());
  lib::cmd::Command& whoami = root.Add(newWhoamiCmd());
  lib::cmd::Command& group = root.Add(newAuthCmd());
  // The group receives plain pointers to commands owned by the root, which must therefore stay
  // alive for as long as the group uses them.
  group.AddShared(&login);
  group.AddShared(&logout);
  group.AddShared(&whoami);
}

}  // namespace authcmd
