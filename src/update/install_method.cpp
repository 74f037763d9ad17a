/*
 * Decides from the executable's path, and for apt also from one file on disk, which package
 * manager installed it. The path is cleaned up once and then tested against one manager's
 * directory marker after another. The first hit returns, and no hit gives the default record, a
 * manual install.
 */
#include "update/install_method.h"

#include <sys/stat.h>

#include <filesystem>

#include "lib/text.h"

namespace update {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The reference is to a function-local static, so a path assigned through it stays in force for
// later detections in the process.
std::string& DpkgListPath() {
  static std::string path = "/var/lib/dpkg/info/tessarin-cli.list";
  return path;
}

InstallMethod DetectInstallMethod(std::string_view exec_path, std::string_view system) {
  std::string raw(lib::TrimSpace(exec_path));
  if (raw.empty()) return {};
  for (char& c : raw) {
    if (c == '\\') c = '/';
  }
  // Lower-casing lets "/opt/homebrew/Cellar/" match "/cellar/", so a new marker must be written in
  // lower case.
  std::string p = lib::AsciiLower(std::filesystem::path(raw).lexically_normal().generic_string());
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  bool unix_like = system == "darwin" || system == "linux";
  auto managed = [](std::string method, std::string command) { return InstallMethod{std::move(method), true, std::move(command)}; };
  if (unix_like && (has("/cellar/") || has("/caskroom/"))) return managed("homebrew", "brew upgrade tessarin");
  // The prefix alone does not prove apt; the list file must exist too.
  if (system == "linux" && p.starts_with("/usr/bin/") && Exists(DpkgListPath())) {
    return managed("apt", "sudo apt update && sudo apt install --only-upgrade tessarin-cli");
  }
  if (system == "windows" && has("/chocolatey/lib/tessarin")) return managed("chocolatey", "choco upgrade tessarin");
  if (system == "windows" && has("/winget/packages/")) return managed("winget", "winget upgrade --id TessarinAI.Tessarin");
  if (has("/scoop/apps/")) return managed("scoop", "scoop update tessarin");
  if (has("/nix/store/")) return managed("nix", "update tessarin through nix");
  if (has("/.local/share/mise/installs/")) return managed("mise", "mise upgrade tessarin");
  if (has("/.asdf/installs/")) return managed("asdf", "asdf install tessarin latest");
  if (has("/aquaproj-aqua/")) return managed("aqua", "aqua update tessarin");
  return {};
}

}  // namespace update
