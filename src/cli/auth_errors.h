// The coded forms of sign-in failures for commands that need a token (install, sync,
// the platform session with a CI key, Orvi, usage).
#pragma once

#include "lib/error.h"

namespace cli {

// A refused CI key: KQ-AUTH-013; nobody signed in: KQ-AUTH-001; a session that cannot
// be refreshed any more: KQ-AUTH-009; anything else unchanged.
lib::Error mapAuthError(const lib::Error& err);

// The coded error for a request refused because its address would carry credentials
// over plain http to a host that is not loopback; empty for any other error.
lib::Error insecureAPIError(const lib::Error& err);
// The error wraps an AuthError of invalid_grant, token_expired or invalid_refresh_token.
bool authErrorIsReLoginRequired(const lib::Error& err);

}  // namespace cli
