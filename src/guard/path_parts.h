// Whole-component tests of slash paths, shared by the package's readers: one
// definition, since the package's files are compiled together in batches where two
// copies would clash.
#pragma once

#include <string_view>

namespace guard::pathparts {

// The last component of a slash path, a command's name as written ("/usr/bin/git" gives
// "git"; a name without a slash is itself).
inline std::string_view LastComponent(std::string_view w) {
  std::size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Whether p ends with r as whole components ("/a/b" ends with "b" and "a/b", not "/a/xb").
inline bool EndsWithComponent(std::string_view p, std::string_view r) {
  return p == r || (p.size() > r.size() && p.ends_with(r) && p[p.size() - r.size() - 1] == '/');
}

// Whether r stands in p as a run of whole components ("/" + p + "/" holds "/" + r + "/").
inline bool HoldsComponents(std::string_view p, std::string_view r) {
  for (std::size_t at = p.find(r); at != std::string_view::npos; at = p.find(r, at + 1)) {
    if ((at == 0 || p[at - 1] == '/') && (at + r.size() == p.size() || p[at + r.size()] == '/')) return true;
  }
  return false;
}

}  // namespace guard::pathparts
