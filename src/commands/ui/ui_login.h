// The interface's device-flow sign-in.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "auth/deviceflow.h"
#include "lib/error.h"
#include "tui/deps.h"

namespace uicmd {

// Opens an address in the browser in the background; the stop token ends the wait before it.
using BrowserOpener = std::function<void(const std::string& url, std::stop_token stop)>;

// The sign-in service's settings for one sign-in: the base address and client id of
// `opts` (trimmed) where given, else the defaults; a 5 s poll and a 300 s ceiling.
auth::Config loginConfig(const tui::LoginOpts& opts);

// Signs in through the device flow under `ctx`: the callbacks see the plain page
// address and the code; the browser opens it unless `opts.NoBrowser` (read now, at the
// start). Failures come back coded as the login command codes them.
lib::Error loginWith(tui::Ctx ctx, const tui::LoginOpts& opts, const tui::LoginCallbacks& cb,
                     const BrowserOpener& open);
lib::Error tuiLogin(tui::Ctx ctx, const tui::LoginOpts& opts, const tui::LoginCallbacks& cb);

}  // namespace uicmd
