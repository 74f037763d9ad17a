// Opening a page in the user's browser (the mock dashboard, the sign-in page).
#pragma once

#include <stop_token>
#include <string>

// The build-time switch that turns the desktop side effects off (opening a browser):
// "1" turns them off. Set it with -DTESSARIN_DESKTOP_OFF=\"1\".
#ifndef TESSARIN_DESKTOP_OFF
#define TESSARIN_DESKTOP_OFF "0"
#endif

namespace proc {

// Whether the build turned the desktop side effects off.
bool desktopSideEffectsOff();

// Opens the URL in the user's browser half a second from now (unless `stop` fires
// first), without waiting for the browser: xdg-open in a session of its own. A
// browser that cannot be started gives the warning "could not open browser: %v
// (open %s manually)" (not in quiet mode). Does nothing when the build turned the
// desktop side effects off.
void openBrowser(const std::string& url, std::stop_token stop);

}  // namespace proc
