// The coded form of a sign-in failure for commands that need a token (install, sync,
// the platform session with a CI key).
#pragma once

#include "lib/error.h"

namespace cli {

// A refused CI key: KQ-AUTH-013; nobody signed in: KQ-AUTH-001; a session that cannot
// be refreshed any more: KQ-AUTH-009; anything else unchanged.
lib::Error mapAuthError(const lib::Error& err);

}  // namespace cli
