#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "proc/proc.h"

namespace proc {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> RealPath(const std::string& p) {
  if (p.empty()) return std::nullopt;
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

lib::Result<std::string> ProcSelfExe() {
  auto link = ReadLink("/proc/self/exe");
  if (!link) return link;
  std::string buf = std::move(*link);
  // A package upgrade that replaced the running file leaves "<path> (deleted)"; the new
  // file at the same path is the one to start again.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) {
    std::string current = buf.substr(0, buf.size() - kDeleted.size());
    if (::access(current.c_str(), X_OK) == 0) return current;
  }
  return buf;
}

std::optional<std::string> SearchPathEnv(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path ? path : "");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

lib::Result<std::string> ReadLink(const std::string& path, std::size_t initial) {
  std::string buf(initial == 0 ? 1 : initial, '\0');
  // readlink cuts the target to the buffer without saying so: a result that fills the
  // buffer may be cut, so the buffer grows until the target fits with room to spare.
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return lib::Fail(lib::Err("readlink " + path + ": " + std::strerror(errno)));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= (std::size_t{1} << 20)) return lib::Fail(lib::Err("readlink " + path + ": target too long"));
    buf.resize(buf.size() * 2);
  }
}

ExecutableFunc& ExecutableLookup() {
  static ExecutableFunc f = ProcSelfExe;
  return f;
}

LookPathFunc& PathLookup() {
  static LookPathFunc f = SearchPathEnv;
  return f;
}

std::optional<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    // Empty and relative entries name whatever directory the user stands in; a program
    // found there is not one to record in hooks, so they are passed over.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.lexically_normal().string();
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

lib::Result<std::string> TessarinExecutable() {
  auto exe = ExecutableLookup()();
  if (!exe) return exe;
  std::string hit;
  if (PathLookup()) hit = PathLookup()(kProgramName).value_or("");
  return StableExecutable(*exe, hit, PackageLinks(*exe));
}

std::string StableExecutable(const std::string& exe, const std::string& path_hit,
                             const std::vector<std::string>& links) {
  std::optional<std::string> real = RealPath(exe);
  if (!real) return exe;
  std::vector<std::string> candidates;
  candidates.push_back(path_hit);
  candidates.insert(candidates.end(), links.begin(), links.end());
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    if (RealPath(c) == real) return c;
  }
  return exe;
}

std::vector<std::string> PackageLinks(const std::string& exe) {
  std::optional<std::string> real = RealPath(exe);
  if (!real) return {};
  std::string file = fs::path(*real).filename().string();
  std::vector<std::string> out;
  for (std::string_view marker : {"/Cellar/", "/Caskroom/"}) {
    size_t at = real->find(marker);
    if (at == std::string::npos || at == 0) continue;
    out.push_back((fs::path(real->substr(0, at)) / "bin" / file).string());
  }
  return out;
}

bool VersionedInstallPath(std::string_view path) {
  std::string p = Lower(path);
  return p.find("/cellar/") != std::string::npos || p.find("/caskroom/") != std::string::npos;
}

}  // namespace proc
