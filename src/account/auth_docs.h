// The documents of whoami and auth status, which the commands print and the
// full-screen interface's cards show.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "auth/deviceflow.h"
#include "auth/store.h"
#include "lib/timefmt.h"
#include "ui/blocks.h"

namespace account {

ui::Doc whoamiDoc(const auth::UserInfo& info, bool claims_refreshed);
ui::Doc authStatusDoc(const std::optional<auth::StoredTokens>& tokens, const auth::LoadStatus& status);
std::string expiresDescription(const lib::Time& expiry, std::chrono::system_clock::time_point now);

}  // namespace account
