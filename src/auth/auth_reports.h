// The account reports that the auth commands and the MCP account tools share: the
// record of `auth status --json` with the reason no session is active, and whoami's
// record with the error of a failed look-up.
#pragma once

#include <optional>
#include <stop_token>
#include <utility>

#include "auth/manager.h"
#include "lib/coded.h"
#include "lib/error.h"
#include "lib/json.h"

namespace auth {

// "KQ-AUTH-001" "Not signed in.", hint the login command.
lib::CLIError NotSignedIn();
// The error when m has no valid or refreshable session: NotSignedIn, unless the store
// held a record that it refused, which diagnoseNotLoggedIn names.
lib::CLIError NoSession(TokenManager& m);
// Why no usable credentials were found.
lib::CLIError diagnoseNotLoggedIn(const auth::LoadStatus& status, const lib::Error& load_error);
// The record of `auth status --json`, and the diagnosis when no session is active.
std::pair<lib::json::Value, lib::Error> authStatusReport(const std::optional<auth::StoredTokens>& tokens,
                                                         const auth::LoadStatus& status);
struct whoamiResult {
  std::optional<auth::UserInfo> info;
  lib::json::Value record;
  lib::Error error;
};
whoamiResult whoamiReport(std::stop_token stop);

}  // namespace auth
