// The account commands (login, logout, whoami, auth status, auth refresh), their
// documents, and the pieces other commands and the full-screen interface reuse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "account/auth_docs.h"
#include "account/device_login.h"
#include "auth/auth_errors.h"
#include "auth/auth_reports.h"
#include "auth/fresh_claims.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"

namespace authcmd {

// The auth group (status, refresh) and login, logout and whoami, which the root and the
// group share.
void registerAuthCommands(lib::cmd::Command& root);
std::unique_ptr<lib::cmd::Command> newAuthCmd();
std::unique_ptr<lib::cmd::Command> newLoginCmd();
std::unique_ptr<lib::cmd::Command> newLogoutCmd();
std::unique_ptr<lib::cmd::Command> newWhoamiCmd();

// The sign-in pieces the interface shares live in the frame.
using account::mapLoginError;
using account::plainVerificationURL;
// Documents, shared with the interface through the frame.
using account::authStatusDoc;
using account::expiresDescription;
using account::whoamiDoc;

using account::resetGuardAfterLogin;

// Copies text to the desktop clipboard with wl-copy or xclip; false when neither is
// there or the copy failed.
bool copyToClipboard(const std::string& text);

}  // namespace authcmd
