/*
 * Supports a device-flow sign-in at three points: showing the verification address, explaining a
 * failure, and clearing guard state after success. The functions share no state and are called
 * independently. The address is rebuilt from its decoded query parameters. Failures are sorted
 * from the most specific evidence to the least: an error that is already coded, then a typed auth
 * error, then message text, then a general fallback.
 */
#include "account/device_login.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "auth/auth_errors.h"
#include "auth/deviceflow.h"
#include "auth/manager.h"
#include "config/paths.h"
#include "guard/team.h"
#include "httpc/httpc.h"
#include "lib/coded.h"
#include "lib/text.h"
#include "ui/redact.h"

namespace account {

// For "/go?b=2&user_code=X&a=1+x#top" the query is cut between "?" and "#", the pairs b=2 and a="1
// x" are kept, sorting puts a first, and "#top" is appended again.
std::string plainVerificationURL(const std::string& url) {
  if (url.empty()) return url;
  auto q = url.find('?');
  if (q == std::string::npos) return url;
  auto hash = url.find('#', q);
  std::string_view query = std::string_view(url).substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::vector<std::pair<std::string, std::string>> kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The views point into url, which outlives the loop. After the last part the view becomes
    // empty, which ends it.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // A query component: "+" is a blank.
    auto key = lib::PercentDecode(part.substr(0, eq), true);
    auto value = lib::PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) return url;
    // Compared after decoding, so a name written with percent escapes is matched too.
    if (*key == "user_code" || *key == "device_code") continue;
    kept.emplace_back(std::move(*key), std::move(*value));
  }
  // Stable, so repeated keys keep their relative order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = url.substr(0, q);
  // When the codes were the only parameters, the "?" goes as well.
  if (!kept.empty()) out += "?" + httpc::FormEncode(kept);
  if (hash != std::string::npos) out += url.substr(hash);
  return out;
}

// The order of the tests decides the result. An auth error with a code other than the two handled
// here falls through to the text tests, and the first matching phrase wins. The original error
// stays attached as the cause in each error built here.
lib::Error mapLoginError(const lib::Error& err) {
  if (!err) return err;
  if (err.Holds<lib::CLIError>()) return err;
  if (lib::Error e = auth::insecureAPIError(err)) return e;
  if (const auth::AuthError* ae = auth::FindAuthError(err)) {
    if (ae->Code == "access_denied") {
      return lib::NewUserError("KQ-AUTH-005", "Authorization denied.")
          .WithDetail("You declined the authorization request in the browser.")
          .WithHint("tessarin login   # try again")
          .WithCause(err);
    }
    if (ae->Code == "expired_token") {
      return lib::NewUserError("KQ-AUTH-006", "Device code expired before you finished authorizing.")
          .WithDetail("The device code is only valid for a short window. The browser tab was closed, or you took "
                      "longer than the timeout.")
          .WithHint("tessarin login   # start over with a fresh code")
          .WithCause(err);
    }
  }
  // From here the choice depends on exact, case-sensitive phrases in the message. Rewording one
  // where it is raised would send that failure to KQ-AUTH-099.
  std::string text = err.Message();
  if (text.find("failed to request device code") != std::string::npos) {
    return lib::NewTransientError("KQ-NET-001", "Couldn't reach the auth service.")
        .WithDetail("The CLI couldn't request a device code. This is usually a network issue or a misconfigured auth URL.")
        .WithHint("check your network, then tessarin login again. tessarin auth status inspects local config.")
        .WithCause(err);
  }
  if (text.find("authorization failed") != std::string::npos) {
    return lib::NewServerError("KQ-AUTH-008", "Authorization failed.")
        .WithDetail("The auth service returned an error while waiting for you to authorize: " + ui::SafeErr(err))
        .WithHint("tessarin login   # try again")
        .WithCause(err);
  }
  if (text.find("failed to save tokens") != std::string::npos) {
    return lib::NewUserError("KQ-AUTH-007", "Couldn't save credentials locally.")
        .WithDetail("Authorization succeeded, but the credentials could not be saved: " + ui::SafeErr(err))
        .WithHint("tessarin auth status   # diagnoses storage issues")
        .WithCause(err);
  }
  return lib::NewServerError("KQ-AUTH-099", "Login failed.")
      .WithDetail(ui::SafeErr(err))
      .WithHint("tessarin auth status")
      .WithCause(err);
}

void resetGuardAfterLogin() {
  // Without a home directory this does nothing and reports nothing, so the sign-in itself is
  // unaffected.
  if (auto home = config::homeDir()) guard::ResetAfterLogin(*home);
}

}  // namespace account
