// Whether a package manager owns the running executable, and how it is upgraded then:
// self-update must never overwrite a file that a package manager will later replace or
// verify.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace update {

struct InstallMethod {
  std::string method = "manual";
  bool managed = false;
  std::string upgrade_command;  // empty for "manual"
};

// Classifies the executable's path (links resolved) for a system ("linux", "darwin",
// "windows").
InstallMethod DetectInstallMethod(std::string_view exec_path, std::string_view system);

// The dpkg file list whose presence marks a /usr/bin install as apt's. Replaceable so
// that tests never depend on this machine's packages.
std::string& DpkgListPath();

}  // namespace update
