#include "guard/team.h"

#include <sys/stat.h>

#include "lib/json.h"

namespace guard {

std::optional<TeamConfig> LoadTeam(const std::string& home) {
  std::string path = home + "/.tessarin/guard/team.json";
  // Settings are read from regular files only, and never a large one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::nullopt;
  auto v = lib::json::ParseFile(path);
  if (!v || !v->is_object()) return std::nullopt;
  TeamConfig t;
  if (lib::json::Read(*v, "org", t.Org) || lib::json::Read(*v, "api", t.API)) return std::nullopt;
  if (t.Org.empty() || t.API.empty()) return std::nullopt;
  // A malformed minimum is no minimum; it must not make the whole team state unreadable.
  (void)lib::json::Read(*v, "min_cli_version", t.MinCLIVersion);
  return t;
}

void ResetAfterLogin(const std::string& home) {
  // This build keeps no record of the team sync's failures (the sync does not exist
  // yet), so there is nothing to clear.
  (void)home;
}

}  // namespace guard
