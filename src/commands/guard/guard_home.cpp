/*
 * Finds a repository root by cutting the path one component at a time until lstat sees a .git
 * entry, even a dangling link.
 */
#include "commands/guard/guard_home.h"

#include <sys/stat.h>

#include "cli/errors.h"
#include "config/config.h"
#include "ui/global.h"

namespace guardcmd {
using namespace cli;

std::string repoRootOf(const std::string& start) {
  std::string dir = start;
  while (!dir.empty() && dir != "/") {
    struct stat st;
    if (::lstat((dir + "/.git").c_str(), &st) == 0) return dir;
    std::size_t slash = dir.find_last_of('/');
    // "/a" gives "/" and a relative "a" gives "", and both end the loop.
    std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : dir.substr(0, slash);
    if (parent == dir) break;
    dir = parent;
  }
  return {};
}

}  // namespace guardcmd
