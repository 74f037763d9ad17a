// The account reports that several callers print: auth status and whoami, as records
// and with the error that says why no session is there.
#include "auth/auth_reports.h"

#include "auth/auth_errors.h"
#include "auth/fresh_claims.h"
#include "lib/timefmt.h"
#include "ui/redact.h"

namespace auth {

namespace {

// Only logged_in and claims_refreshed are present in every record. Empty strings, an unverified
// email and an empty variant list are left out, so a reader has to take a missing key as "not
// known or not set".
lib::json::Value WhoamiRecord(const std::optional<auth::UserInfo>& info, bool logged_in, bool refreshed) {
  lib::json::Value v = lib::json::Value::object();
  v["logged_in"] = logged_in;
  if (info) {
    auto put = [&](const char* k, const std::string& s) {
      if (!s.empty()) v[k] = s;
    };
    put("id", info->ID);
    put("email", info->Email);
    put("name", info->Name);
    put("picture", info->Picture);
    if (info->Verified) v["email_verified"] = true;
    put("org_id", info->OrgID);
    put("org_tier", info->OrgTier);
    if (!info->RuntimeVariants.empty()) v["runtime_variants"] = info->RuntimeVariants;
  }
  v["claims_refreshed"] = refreshed;
  return v;
}

}  // namespace

lib::CLIError NotSignedIn() {
  return lib::NewUserError("KQ-AUTH-001", "Not signed in.")
      .WithDetail("No Tessarin credentials found in the keyring or config file.")
      .WithHint("tessarin login");
}

lib::CLIError NoSession(TokenManager& m) {
  // The session check answers only yes or no, so the store is loaded once more with a status to
  // learn the reason. A load that succeeds here, or that fails with ErrNotLoggedIn, ends in the
  // plain KQ-AUTH-001.
  LoadStatus st;
  auto loaded = m.LoadWithStatus(st);
  // A record was there and was refused (a control character in a token, a damaged
  // file): that is what happened, not an absence of credentials.
  if (!loaded && !loaded.error().Matches(ErrNotLoggedIn())) return diagnoseNotLoggedIn(st, loaded.error());
  return NotSignedIn();
}

// The order of the checks picks the code. A file that cannot be parsed wins even if the keyring
// failed too. A keyring error is reported only when there is no file: with KeyringError "locked"
// and no file the result is KQ-AUTH-004, with a readable file beside it KQ-AUTH-001.
lib::CLIError diagnoseNotLoggedIn(const auth::LoadStatus& st, const lib::Error& load_error) {
  std::string path = auth::CredentialsPath();
  if (st.FileExists && !st.FileError.empty()) {
    return lib::NewUserError("KQ-AUTH-003", "Credentials file is unreadable.")
        .WithDetail("Found " + path + " but couldn't parse it: " + st.FileError)
        .WithHint("rm " + path + " && tessarin login")
        .WithCause(load_error);
  }
  if (st.KeyringError.empty() || st.FileExists) {
    return lib::NewUserError("KQ-AUTH-001", "Not signed in.")
        .WithDetail("No credentials found in the keyring or config file.")
        .WithHint("tessarin login");
  }
  return lib::NewUserError("KQ-AUTH-004", "Couldn't access the system keyring.")
      .WithDetail("Keyring error: " + st.KeyringError)
      .WithHint("tessarin login   # falls back to a credentials file if keyring is unavailable")
      .WithCause(load_error);
}

// The record is filled in both outcomes, so a caller can print it along with the diagnosis. Tokens
// that were loaded but have no active session take the same path as no tokens at all.
std::pair<lib::json::Value, lib::Error> authStatusReport(const std::optional<auth::StoredTokens>& tokens,
                                                         const auth::LoadStatus& st) {
  lib::json::Value v = lib::json::Value::object();
  v["credentials_path"] = auth::CredentialsPath();
  v["file_exists"] = st.FileExists;
  if (!st.FileError.empty()) v["file_error"] = st.FileError;
  v["keyring_tried"] = st.KeyringTried;
  if (!st.KeyringError.empty()) v["keyring_error"] = st.KeyringError;
  if (!st.Source.empty()) v["loaded_from"] = st.Source;
  if (!st.KeyScheme.empty()) v["key_scheme"] = st.KeyScheme;
  if (tokens && tokens->SessionActive()) {
    v["logged_in"] = true;
    if (!tokens->ExpiresAt.IsZero()) v["expires_at"] = lib::FormatRFC3339(tokens->ExpiresAt);
    if (!tokens->RefreshToken.empty()) v["has_refresh_token"] = true;
    return {v, {}};
  }
  v["logged_in"] = false;
  return {v, diagnoseNotLoggedIn(st, st.LastError)};
}

whoamiResult whoamiReport(std::stop_token stop) {
  whoamiResult r;
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.HasValidOrRefreshableSession()) {
    r.record = WhoamiRecord(std::nullopt, false, false);
    r.error = NoSession(m);
    return r;
  }
  // Done ahead of the look-up, and its result is kept so that claims_refreshed is reported even
  // when the look-up then fails.
  bool refreshed = ensureFreshClaims(stop);
  auto info = m.GetUserInfo(stop);
  if (!info) {
    // logged_in stays true: a session exists, and only fetching the account failed.
    r.record = WhoamiRecord(std::nullopt, true, refreshed);
    // The assignment inside the condition is meant: a refused address is stored and returned at
    // once, while an empty result falls through and is replaced by KQ-AUTH-002.
    if ((r.error = insecureAPIError(info.error()))) return r;
    r.error = lib::NewServerError("KQ-AUTH-002", "Couldn't fetch your account info.")
                  .WithDetail("The auth service request failed: " + ui::SafeErr(info.error()))
                  .WithHint("tessarin auth status")
                  .WithCause(info.error());
    return r;
  }
  r.info = *info;
  r.record = WhoamiRecord(*info, true, refreshed);
  return r;
}

}  // namespace auth
