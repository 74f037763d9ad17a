/*
 * Finds the key and signing secret that Orvi chat authenticates with, and turns a failed Orvi call
 * into the coded error the person sees. Resolution takes explicit input first, then the
 * environment, then the stored credential, and ends in one shared check, so a caller gets either a
 * pair that passed or an error. Error mapping runs from the specific to the general: errors
 * already coded, codes named in the reply's body, the HTTP status, then transport and decoding
 * failures. The code keeps no state of its own between calls.
 */
#include "orvi/orvi_app.h"

#include <cctype>

#include <fmt/format.h>

#include "auth/app_credential.h"
#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/coded.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/queue.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "orvi/client.h"
#include "platform/platform_api.h"
#include "platform/platform_scope.h"
#include "ui/redact.h"

namespace orvi {

namespace {

// A signing secret is a few dozen bytes; a larger file is the wrong file.
constexpr std::size_t kMaxOrviSecretFile = 64u << 10;

// An unset variable and one holding only whitespace both come back as an empty string, so a blank
// export counts as missing.
std::string orviEnv(std::string_view name) {
  auto v = config::EnvLookup()(name);
  return v ? std::string(lib::TrimSpace(*v)) : std::string();
}

}  // namespace

// Only presence and the key's prefix are tested here. Whether the service accepts the pair shows
// up later, in the codes that orviCredentialErr reads. The case of both being empty must come
// first, since the next two branches assume that the other half is set.
lib::Error checkOrviAppCredential(const std::string& key, const std::string& secret) {
  const std::string keyLine = fmt::format("export TESSARIN_API_KEY={}...", config::kLiveSecretKeyPrefix);
  const std::string secretLine = "export TESSARIN_SIGNING_SECRET=...";
  if (key.empty() && secret.empty()) {
    return lib::NewUserError("KQ-ORVI-KEY", "Orvi chat needs an API key and its signing secret.")
        .WithDetail("Chat runs as your app, so it authenticates with an app credential rather than your sign-in.\n"
                    "Create an API key in the Tessarin console; it shows the signing secret once.")
        .WithHint(keyLine + "\n" + secretLine);
  }
  if (key.empty()) {
    return lib::NewUserError("KQ-ORVI-KEY", "The API key is missing.")
        .WithDetail("A signing secret is set but not the key it belongs to.")
        .WithHint(keyLine);
  }
  if (secret.empty()) {
    return lib::NewUserError("KQ-ORVI-KEY", "The signing secret is missing.")
        .WithDetail("Requests made with an API key are signed with its signing secret.\n"
                    "Create an API key in the Tessarin console; it shows the signing secret once.")
        .WithHint(secretLine);
  }
  // A swapped pair gets past the two emptiness tests, so the prefix is what reveals it. The form
  // of the secret is not checked.
  if (!key.starts_with(config::kSecretKeyPrefix)) {
    return lib::NewUserError("KQ-ORVI-KEY", "That doesn't look like a Tessarin API key.")
        .WithDetail(fmt::format("API keys start with {}. Check that the key and the signing secret aren't swapped.",
                                config::kSecretKeyPrefix));
  }
  return {};
}

lib::Result<OrviAppCredential> resolveOrviAppCredential(std::string key, const std::string& secret_file) {
  OrviAppCredential c;
  c.key = key.empty() ? orviEnv("TESSARIN_API_KEY") : std::move(key);
  // A named file rules out the environment variable: a read failure ends the call instead of
  // falling back, so a mistyped path cannot quietly select a different secret.
  if (!secret_file.empty()) {
    lib::FileText t = lib::ReadRegularFile(secret_file, kMaxOrviSecretFile);
    if (t.error) {
      lib::Error e = lib::WrapWith("read " + secret_file, t.error);
      return lib::Fail(lib::NewUserError("KQ-ORVI-KEY", "Couldn't read the signing secret file.")
                           .WithDetail(ui::SafeErr(e))
                           .WithHint("Check the path passed to --signing-secret-file."));
    }
    // Text files usually end in a line break. Left in, it would become part of the secret and the
    // signatures would not match.
    c.secret = std::string(lib::TrimSpace(t.text));
  } else {
    c.secret = orviEnv("TESSARIN_SIGNING_SECRET");
  }
  // The store is asked only when both halves are empty, so a key from the environment is never
  // paired with a stored secret that belongs to another key. A key alone goes on to the "signing
  // secret is missing" error.
  if (c.key.empty() && c.secret.empty()) {
    if (auto stored = auth::AppCredentialStore().Load()) {
      c.key = stored->APIKey;
      c.secret = stored->SigningSecret;
    }
  }
  if (lib::Error e = checkOrviAppCredential(c.key, c.secret)) return lib::Fail(e);
  return c;
}

// The signed-in person's id, or empty: chat goes on without it.
std::string orviSignedInUserID(std::stop_token stop) {
  // Each step gates the next: without a session no token is asked for, and without a token no user
  // info. The reasons are dropped, so a caller cannot tell a signed-out person from a failed
  // lookup.
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.HasValidOrRefreshableSession()) return {};
  if (!m.GetValidAccessToken(stop)) return {};
  auto info = m.GetUserInfo(stop);
  return info ? info->ID : std::string();
}

namespace {

// The code in the body decides, whatever the HTTP status. A body that is not a JSON object, or a
// code not in the table, gives no error, which sends mapOrviErr on to its status switch.
lib::Error orviCredentialErr(const orvi::APIError& a) {
  std::string code;
  if (auto v = lib::json::Parse(a.Body); v && v->is_object()) {
    // The code may sit at the top level or inside an "error" object, and the top one wins. For
    // example {"error":{"code":"api_key_revoked"}} ends up as API_KEY_REVOKED and matches that
    // row.
    std::string top, nested;
    (void)lib::json::Read(*v, "code", top);
    if (const auto* e = lib::json::FindCI(*v, "error"); e && e->is_object()) (void)lib::json::Read(*e, "code", nested);
    code = lib::AsciiLower(lib::firstNonEmpty({top, nested}));
    // The cast matters: std::toupper is undefined for a negative char, which a non-ASCII byte in
    // the reply can be.
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  struct Row {
    const char* code;
    const char* kq;
    const char* title;
    const char* hint;
  };
  static const Row rows[] = {
      {"API_KEY_INVALID", "KQ-ORVI-KEY", "The API key was not accepted.",
       "Check TESSARIN_API_KEY against the key in the Tessarin console."},
      {"API_KEY_MALFORMED", "KQ-ORVI-KEY", "The API key was not accepted.",
       "Check TESSARIN_API_KEY against the key in the Tessarin console."},
      {"API_KEY_REVOKED", "KQ-ORVI-KEY", "This API key has been revoked.", "Create a new API key in the Tessarin console."},
      {"SIGNATURE_INVALID", "KQ-ORVI-SIG", "The request signature didn't match.",
       "Check that TESSARIN_SIGNING_SECRET is the secret issued with this API key."},
      {"SIGNATURE_MISSING", "KQ-ORVI-SIG", "The request signature didn't match.",
       "Check that TESSARIN_SIGNING_SECRET is the secret issued with this API key."},
      {"SIGNATURE_STALE", "KQ-ORVI-SIG", "The request timestamp was outside the allowed window.",
       "Your clock is more than 5 minutes off; sync it and try again."},
      {"SCOPE_MISMATCH", "KQ-ORVI-SCOPE", "The org, tenant or project doesn't match the API key.",
       "Drop --org, --tenant and --project; the key already says which project it belongs to."},
      {"INSUFFICIENT_SCOPE", "KQ-ORVI-SCOPE", "This API key can't use Orvi chat.",
       "Give the key the inference:read scope in the Tessarin console."},
  };
  // Codes are compared whole. An empty code matches no row, because every row names one.
  for (const Row& r : rows) {
    if (code == r.code) return lib::NewUserError(r.kq, r.title).WithDetail(ui::APIDetail(a.Status, a.Body)).WithHint(r.hint);
  }
  return {};
}

}  // namespace

lib::Error mapOrviErr(const lib::Error& err) {
  if (!err) return {};
  // An error that already carries a code is returned as it is, so its own title and hint are not
  // replaced by a general one.
  if (err.Holds<lib::CLIError>()) return err;
  if (const auto* a = err.As<orvi::APIError>()) {
    // This has to come before the status switch. A 401 carrying SIGNATURE_STALE would otherwise be
    // answered with "tessarin login", which does nothing for a wrong clock.
    if (lib::Error e = orviCredentialErr(*a)) return e;
    std::string detail = ui::APIDetail(a->Status, a->Body);
    switch (a->Status) {
      case 401:
        return lib::NewUserError("KQ-AUTH-001", "Not signed in, or the session expired.").WithHint("tessarin login");
      case 403:
        return lib::NewUserError("KQ-ORVI-403", "Orvi cloud chat not allowed for this org.")
            .WithDetail(detail)
            .WithHint(fmt::format("tessarin usage   # check ORVI_CLOUD_CHAT\nUpgrade at {}", config::kConsoleHost));
      case 404:
        return lib::NewUserError("KQ-ORVI-404", "Orvi resource not found.")
            .WithDetail(detail)
            .WithHint("tessarin orvi personas   # check the persona ID; check the --session ID too");
      case 429:
        return lib::NewUserError("KQ-ORVI-429", "Orvi quota exceeded.").WithDetail(detail).WithHint("tessarin usage");
      default:
        return lib::NewUserError("KQ-ORVI-500", fmt::format("Orvi API request failed (HTTP {}).", a->Status))
            .WithDetail(detail)
            .WithHint(fmt::format("try again in a moment; if it persists, check {}", config::kStatusHost));
    }
  }
  // Asked before the network test, so what it recognises keeps its own error instead of being
  // reported as an unreachable API.
  if (lib::Error e = auth::insecureAPIError(err)) return e;
  // Cancellation counts as a network failure here, and NetworkError gives it the title for an
  // answer that took too long.
  if (err.Holds<httpc::TransportError>() || err.Matches(lib::Cancelled())) return platform::NetworkError(err);
  // A decoding failure may quote the reply.
  return ui::scrubbedError(lib::WrapWith("orvi", err));
}

}  // namespace orvi
