// The account commands (login, logout, whoami, auth status, auth refresh), their
// documents, and the pieces other commands and the full-screen interface reuse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "auth/manager.h"
#include "cli/errors.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "cli/auth_errors.h"
#include "cli/auth_reports.h"
#include "cli/fresh_claims.h"

namespace authcmd {

// The auth group (status, refresh) and login, logout and whoami, which the root and the
// group share.
void registerAuthCommands(lib::cmd::Command& root);
std::unique_ptr<lib::cmd::Command> newAuthCmd();
std::unique_ptr<lib::cmd::Command> newLoginCmd();
std::unique_ptr<lib::cmd::Command> newLogoutCmd();
std::unique_ptr<lib::cmd::Command> newWhoamiCmd();

// The verification URL without its user_code and device_code parameters (the rest
// re-encoded in key order); unparsable or empty URLs unchanged.
std::string plainVerificationURL(const std::string& url);
// A device-flow sign-in failure as the coded error shown to the user.
lib::Error mapLoginError(const lib::Error& err);
// Documents.
ui::Doc whoamiDoc(const auth::UserInfo& info, bool claims_refreshed);
ui::Doc authStatusDoc(const std::optional<auth::StoredTokens>& tokens, const auth::LoadStatus& status);
std::string expiresDescription(const lib::Time& expiry, std::chrono::system_clock::time_point now);

// After a sign-in: clears a recorded authentication failure of the guard's team sync.
void resetGuardAfterLogin();

// Copies text to the desktop clipboard with wl-copy or xclip; false when neither is
// there or the copy failed.
bool copyToClipboard(const std::string& text);

}  // namespace authcmd
