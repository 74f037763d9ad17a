// The built-in rules' targets for display, read from the same tables their tests use:
// the secret files and the protected hook and settings files.
#include "guard/rule_targets.h"

#include "guard/guard.h"

namespace guard {

namespace {

void Add(std::string& out, std::string_view glob) {
  if (out.empty()) {
    out = glob;
    return;
  }
  out += '|';
  out += glob;
}

}  // namespace

Conditions BuiltinTargets(std::string_view rule_id, const std::string& home) {
  std::string paths;
  if (rule_id == "guard.no-read-credentials") {
    for (const std::string& h : HomeList(home)) {
      for (const std::string& f : SecretFiles(h)) {
        // The sign-in store's siblings (a temporary or an older copy) are refused too.
        Add(paths, f.ends_with("/credentials.enc") ? DirOf(f) + "/credentials*" : f);
      }
    }
  } else if (rule_id == "guard.protect-hooks") {
    // A relative row is found below any directory, the home folders included.
    for (const ProtectedPath& p : ProtectedPaths()) {
      std::string glob = p.path.starts_with('/') ? p.path : "*/" + p.path;
      Add(paths, glob);
      if (p.directory) Add(paths, glob + "/*");
    }
  } else {
    return {};
  }
  return {{"path", paths}};
}

}  // namespace guard
