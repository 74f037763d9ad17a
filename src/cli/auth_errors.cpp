/*
 * Turns sign-in and address failures into coded user errors that carry a hint and keep the
 * original error as their cause. What mapAuthError does not recognise comes back as it was, while
 * insecureAPIError answers with an empty error, so its caller must go on with the first one.
 */
#include "cli/auth_errors.h"

#include "auth/manager.h"
#include "httpc/httpc.h"
#include "auth/deviceflow.h"
#include "cli/errors.h"

namespace cli {

lib::Error insecureAPIError(const lib::Error& err) {
  const auto* insecure = err.As<httpc::InsecureURLError>();
  if (!insecure) return {};
  return NewUserError("KQ-CFG-HTTPS", "The API base must use https.")
      .WithDetail(insecure->Message())
      .WithHint("set TESSARIN_API_URL to an https:// address (plain http is only for localhost)")
      .WithCause(err);
}

bool authErrorIsReLoginRequired(const lib::Error& err) {
  const auth::AuthError* ae = auth::FindAuthError(err);
  return ae && (ae->Code == "invalid_grant" || ae->Code == "token_expired" || ae->Code == "invalid_refresh_token");
}

lib::Error mapAuthError(const lib::Error& err) {
  // No error in gives no error out, so a result can be mapped untested.
  if (!err) return {};
  if (err.Matches(auth::ErrCIKeyRejected())) {
    return NewUserError("KQ-AUTH-013", "TESSARIN_CI_KEY was not accepted.")
        .WithDetail("The key is wrong, revoked, or not a CI key.")
        .WithHint("Create a CI key on the app's API Keys page and store it as TESSARIN_CI_KEY.")
        .WithCause(err);
  }
  if (err.Matches(auth::ErrNotLoggedIn())) {
    return NewUserError("KQ-AUTH-001", "Not signed in.")
        .WithDetail("No valid Tessarin credentials found.")
        .WithHint("tessarin login")
        .WithCause(err);
  }
  // Two roads lead here: the ErrTokenExpired value itself, or an AuthError whose code says that
  // refreshing is over.
  if (err.Matches(auth::ErrTokenExpired()) || authErrorIsReLoginRequired(err)) {
    return NewUserError("KQ-AUTH-009", "Refresh token expired or invalid.")
        .WithDetail("Your stored refresh token can no longer be used. Run tessarin login to start a new session.")
        .WithHint("tessarin login")
        .WithCause(err);
  }
  return err;
}

}  // namespace cli
