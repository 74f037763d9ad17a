// The pieces of a device-flow sign-in that the login command and the full-screen
// interface share: the page address as shown, the coded failures, and what a new
// sign-in clears.
#pragma once

#include <string>

#include "lib/error.h"

namespace account {

// The verification URL without its user_code and device_code parameters (the rest
// re-encoded in key order); unparsable or empty URLs unchanged.
std::string plainVerificationURL(const std::string& url);

// A device-flow sign-in failure as the coded error shown to the user: KQ-AUTH-005 when
// the person declined, KQ-AUTH-006 when the code expired, KQ-NET-001, KQ-AUTH-007,
// KQ-AUTH-008, the https refusal, else KQ-AUTH-099. Coded errors pass unchanged.
lib::Error mapLoginError(const lib::Error& err);

// After a sign-in: clears a recorded authentication failure of the guard's team sync.
void resetGuardAfterLogin();

}  // namespace account
