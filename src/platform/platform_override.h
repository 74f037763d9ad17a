// The organisation this process works in after a switch inside the full-screen
// interface. Kept as a process value behind a lock, not in the environment: other
// threads read the environment while the switch happens, and setenv would race them.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform {

// Sets the organisation of every later platform session; from then on no tenant comes
// from TESSARIN_TENANT_ID (a tenant in the settings still applies).
void SwitchPlatformOrg(std::string org);
// The switched organisation, or nullopt when nothing was switched.
std::optional<std::string> SwitchedPlatformOrg();
// For tests.
void ClearPlatformOrgSwitch();

// The environment changes a child process of this process needs so that it works in
// the same organisation: TESSARIN_ORG_ID set and TESSARIN_TENANT_ID removed (an empty
// value means "remove"). Empty when nothing was switched.
std::map<std::string, std::string> PlatformChildEnv();

}  // namespace platform
