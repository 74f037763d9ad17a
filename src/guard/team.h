// The guard's organisation team state, as far as sign-in touches it.
#pragma once

#include <string>

namespace guard {

// After a sign-in: clears a recorded authentication failure of the team sync so that a
// guard stalled by an expired session syncs again on its next hook.
void ResetAfterLogin(const std::string& home);

}  // namespace guard
