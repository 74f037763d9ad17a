// The coded forms of sign-in failures for commands that need a token (install, sync,
// the platform session with a CI key, Orvi, usage), and the one refusal of an address
// that may not carry credentials.
#pragma once

#include <string_view>

#include "lib/error.h"

namespace auth {

// A refused CI key: KQ-AUTH-013; nobody signed in: KQ-AUTH-001; a session that cannot
// be refreshed any more: KQ-AUTH-009; an address refused for plain http: KQ-CFG-HTTPS;
// anything else with its text scrubbed (scrubbedError).
lib::Error mapAuthError(const lib::Error& err);

// What the refusal tells the person to change, unless a road names another place.
inline constexpr std::string_view kAPIURLHint =
    "set TESSARIN_API_URL to an https:// address (plain http is only for localhost)";

// KQ-CFG-HTTPS "The API base must use https." (class user, exit code 1) when base may not
// carry credentials: a scheme other than https, or plain http to a host that is not
// loopback; no error otherwise. Every road that sends a credential checks its base with
// it first, so that nothing goes out, not even the refresh of a token.
lib::Error requireSecureBase(std::string_view base, std::string_view hint = kAPIURLHint);
// The same coded refusal for an error whose chain holds the HTTP client's refusal of
// such an address (nothing was sent); empty for any other error.
lib::Error insecureAPIError(const lib::Error& err, std::string_view hint = kAPIURLHint);
// For the error a run ends with: an uncoded failure or a network error (KQ-NET-...) whose
// chain holds that refusal is the refusal itself, not a failure worth retrying. Empty
// for any other error.
lib::Error httpsRefusalOf(const lib::Error& err);

// The error wraps an AuthError of invalid_grant, token_expired or invalid_refresh_token.
bool authErrorIsReLoginRequired(const lib::Error& err);

}  // namespace auth
