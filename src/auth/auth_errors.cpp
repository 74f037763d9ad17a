/*
 * Turns sign-in failures and refused addresses into coded user errors. A base can be checked
 * beforehand, or the HTTP client's refusal can be found afterwards in an error's chain; both ways
 * end in httpsRefusal, so they share one code and title and differ only in detail, hint and cause.
 * Throughout, an empty Error means that the case does not apply, and callers test for it before
 * going on.
 */
#include "auth/auth_errors.h"

#include "auth/deviceflow.h"
#include "auth/manager.h"
#include "httpc/httpc.h"
#include "lib/coded.h"
#include "ui/redact.h"

namespace auth {

namespace {

lib::Error httpsRefusal(const std::string& refusal, std::string_view hint, const lib::Error& cause) {
  return lib::NewUserError("KQ-CFG-HTTPS", "The API base must use https.")
      .WithDetail(refusal)
      .WithHint(std::string(hint))
      .WithCause(cause);
}

}  // namespace

lib::Error requireSecureBase(std::string_view base, std::string_view hint) {
  lib::Error e = httpc::CheckURL(base);
  if (!e) return {};
  return httpsRefusal(e.Message(), hint, e);
}

lib::Error insecureAPIError(const lib::Error& err, std::string_view hint) {
  const auto* insecure = err.As<httpc::InsecureURLError>();
  if (!insecure) return {};
  return httpsRefusal(insecure->Message(), hint, err);
}

lib::Error httpsRefusalOf(const lib::Error& err) {
  if (!err.Holds<httpc::InsecureURLError>()) return {};
  // The code on the error decides: KQ-AUTH-001 wrapped around the refusal keeps its own meaning,
  // while KQ-NET-003 around it goes on to become the refusal.
  if (const auto* c = err.As<lib::CLIError>()) {
    if (c->Code == "KQ-CFG-HTTPS" || !c->Code.starts_with("KQ-NET-")) return {};
  } else if (const auto* a = err.As<lib::APIError>()) {
    if (!a->Code.starts_with("KQ-NET-")) return {};
  } else if (err.Holds<lib::UsageError>()) {
    return {};
  }
  return insecureAPIError(err);
}

bool authErrorIsReLoginRequired(const lib::Error& err) {
  const auth::AuthError* ae = auth::FindAuthError(err);
  return ae && (ae->Code == "invalid_grant" || ae->Code == "token_expired" || ae->Code == "invalid_refresh_token");
}

lib::Error mapAuthError(const lib::Error& err) {
  if (!err) return {};
  // Tested before the sign-in cases, so an exchange that failed because of its address is reported
  // as an address problem and not as a bad key or session.
  if (lib::Error e = insecureAPIError(err)) return e;
  if (err.Matches(auth::ErrCIKeyRejected())) {
    return lib::NewUserError("KQ-AUTH-013", "TESSARIN_CI_KEY was not accepted.")
        .WithDetail("The key is wrong, revoked, or not a CI key.")
        .WithHint("Create a CI key on the app's API Keys page and store it as TESSARIN_CI_KEY.")
        .WithCause(err);
  }
  if (err.Matches(auth::ErrNotLoggedIn())) {
    return lib::NewUserError("KQ-AUTH-001", "Not signed in.")
        .WithDetail("No valid Tessarin credentials found.")
        .WithHint("tessarin login")
        .WithCause(err);
  }
  // A service answer such as invalid_grant brings its own description, so it is recognised by its
  // Code; ErrTokenExpired is what ValidateToken returns for status 400 or 401.
  if (err.Matches(auth::ErrTokenExpired()) || authErrorIsReLoginRequired(err)) {
    return lib::NewUserError("KQ-AUTH-009", "Refresh token expired or invalid.")
        .WithDetail("Your stored refresh token can no longer be used. Run tessarin login to start a new session.")
        .WithHint("tessarin login")
        .WithCause(err);
  }
  return ui::scrubbedError(err);
}

}  // namespace auth
