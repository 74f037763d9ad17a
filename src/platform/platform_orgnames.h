// Display names of organisations, remembered between runs in
// ~/.tessarin/cache/org-names.json (owner-only, replaced whole).
#pragma once

#include <string>

namespace platform {

// The cached name of the id, else auth::DisplayOrgName of name and id.
std::string displayOrgName(const std::string& name, const std::string& id);
// Remembers a printable, non-empty name for the id; the file is written only when the
// name is new or changed. Failures only mean fewer names are known.
void rememberOrgName(const std::string& id, const std::string& name);
// The cache file, empty when the home directory is unknown.
std::string orgNamesPath();
// Forgets what this process loaded (tests).
void resetOrgNamesForTest();

}  // namespace platform
