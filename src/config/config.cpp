/*
 * Locates and loads the project and user settings, picks platform identifiers from them and builds
 * service addresses. A directory walk or the home lookup gives a path, LoadFile reads it and hands
 * the text to a parser, and the outcome travels back in a Loaded record. Environment and home
 * access go through two process-wide function slots, which the scoped guards swap out and put
 * back. Those slots have no locking, so a swap must not overlap with a lookup on another thread.
 */
#include "config/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "config/files.h"
#include "lib/cleanpath.h"

namespace config {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Unset and empty look the same to callers. An empty lookup function also gives "", where calling
// it would throw.
std::string Env(std::string_view name) { return EnvLookup() ? EnvLookup()(name).value_or("") : ""; }

// HOME is read through the replaceable lookup, so a ScopedEnv without HOME leads on to the
// password database.
std::optional<std::string> SystemHome() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into buf and is copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// dir without a trailing separator, so that parent_path goes up one level.
fs::path Clean(fs::path p) {
  // Normalising keeps a final separator ("/a/b/." becomes "/a/b/"), so the loop below strips it
  // but leaves a lone "/".
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Every command reads its settings, so the paths are worked on as text: an absolute path
// that is clean already (most are) is taken as it stands, and only another goes through
// std::filesystem's cleaning, which allocates for every element.
std::optional<std::string> AbsoluteClean(const std::string& p) {
  if (!p.empty() && p[0] == '/' && lib::IsCleanPath(p)) return p;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return Clean(abs).string();
}

// dir/a/b for a clean absolute dir, as fs::path's "/" joins them.
std::string Under(const std::string& dir, std::string_view a, std::string_view b = {}) {
  std::string out = dir;
  // Only the root ends in a slash already; without this test it would give "//.tessarin".
  if (out.empty() || out.back() != '/') out += '/';
  out += a;
  if (!b.empty()) {
    out += '/';
    out += b;
  }
  return out;
}

// Both clean and absolute: equal text is the same path.
bool SameDir(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  // Finds the same directory under another name, such as through a symlink. With ec given, a path
  // that does not exist yields false and no exception.
  return fs::equivalent(a, b, ec);
}

// A missing file is not an error, and path_when_missing decides whether its path is still
// reported. After a failed read or parse the path and the error are set and config stays empty.
template <class T, class Parse>
Loaded<T> LoadFile(std::string path, bool path_when_missing, Parse parse) {
  Loaded<T> out;
  files::ReadOutcome r = files::ReadFile(path);
  if (r.missing) {
    if (path_when_missing) out.path = std::move(path);
    return out;
  }
  out.path = path;
  if (r.error) {
    out.error = lib::WrapWith("read " + path, r.error);
    return out;
  }
  auto parsed = parse(r.text);
  if (!parsed) {
    out.error = lib::WrapWith("parse " + path, parsed.error());
    return out;
  }
  out.config = std::move(*parsed);
  return out;
}

// Null means the key is unknown; a known key that is not set gives a pointer to an empty optional.
// The pointer is good only as long as p lives.
const std::optional<std::string>* PlatformField(const PlatformConfig& p, std::string_view key) {
  if (key == "org") return &p.org;
  if (key == "tenant") return &p.tenant;
  if (key == "project") return &p.project;
  if (key == "app") return &p.app;
  return nullptr;
}

// An absent section, an unset key and a blank value all become nullopt, which lets PlatformSetting
// fall through to the next file.
std::optional<std::string> PlatformValue(const std::optional<PlatformConfig>& p, std::string_view key) {
  if (!p) return std::nullopt;
  const std::optional<std::string>* f = PlatformField(*p, key);
  if (f == nullptr || !f->has_value()) return std::nullopt;
  std::string v = Trim(**f);
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

EnvFunc& EnvLookup() {
  static EnvFunc f = ProcessEnv;
  return f;
}

HomeFunc& HomeLookup() {
  static HomeFunc f = SystemHome;
  return f;
}

std::optional<std::string> HomeDir() {
  if (!HomeLookup()) return std::nullopt;
  std::optional<std::string> home = HomeLookup()();
  if (!home || home->empty()) return std::nullopt;
  return AbsoluteClean(*home);
}

std::string UserCacheDir() {
  std::optional<std::string> env = EnvLookup() ? EnvLookup()("XDG_CACHE_HOME") : std::nullopt;
  // A relative XDG value is ignored, as the base-directory rules ask: it would move
  // with the working directory.
  if (env && !env->empty() && env->front() == '/') return *env + "/tessarin";
  std::optional<std::string> home = HomeDir();
  if (home && !home->empty()) return *home + "/.cache/tessarin";
  return "";
}

// The old function is moved into saved_ before the new one takes its slot. Nested guards must end
// in reverse order, or an inner function would be put back last.
ScopedEnv::ScopedEnv(EnvFunc f) : saved_(std::move(EnvLookup())) { EnvLookup() = std::move(f); }
ScopedEnv::~ScopedEnv() { EnvLookup() = std::move(saved_); }

ScopedHome::ScopedHome(std::optional<std::string> home) : saved_(std::move(HomeLookup())) {
  // Every lookup gets the same captured value; nullopt plays a system without a home directory.
  HomeLookup() = [home = std::move(home)] { return home; };
}
ScopedHome::~ScopedHome() { HomeLookup() = std::move(saved_); }

// Climbs by cutting the text of the path, so dir itself need not exist. From "/a/b/c" it tries
// "/a/b/c", "/a/b", "/a" and "/".
std::optional<std::string> FindProjectRoot(const std::string& dir) {
  std::optional<std::string> start = AbsoluteClean(dir);
  if (!start) return std::nullopt;
  std::string cur = std::move(*start);
  std::optional<std::string> home = HomeDir();
  for (;;) {
    struct stat st {};
    // stat follows links, so a link to a directory counts, while a plain file of that name does
    // not. The home comparison runs last, only for a directory that would otherwise match.
    if (::stat(Under(cur, kDirName).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(home && SameDir(cur, *home))) {
      return cur;
    }
    if (cur == "/") return std::nullopt;
    std::size_t slash = cur.rfind('/');
    // "/a/b" has its last slash at 2 and becomes "/a"; "/a" has it at 0 and keeps one character,
    // "/".
    cur.resize(slash == 0 ? 1 : slash);
  }
}

Loaded<ProjectConfig> LoadProjectConfigFrom(const std::string& dir) {
  std::optional<std::string> root = FindProjectRoot(dir);
  if (!root) return {};
  return LoadFile<ProjectConfig>(Under(*root, kDirName, kFileName), /*path_when_missing=*/false, ParseProjectConfig);
}

Loaded<ProjectConfig> LoadProjectConfig() {
  std::error_code ec;
  // This fails, for example, when the working directory has been deleted.
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    Loaded<ProjectConfig> out;
    out.error = lib::WrapWith("cwd", files::Errno(ec.value()));
    return out;
  }
  return LoadProjectConfigFrom(cwd.string());
}

std::string UserConfigPath() {
  std::optional<std::string> home = HomeDir();
  if (!home) return {};
  return Under(*home, kDirName, kFileName);
}

Loaded<UserConfig> LoadUserConfig() {
  std::string path = UserConfigPath();
  if (path.empty()) return {};
  return LoadFile<UserConfig>(path, /*path_when_missing=*/true, ParseUserConfig);
}

Setting PlatformSetting(std::string_view key) {
  // An unknown key returns before any file is read. The temporary record is only needed for the
  // null test, so the pointer is not kept.
  if (PlatformField(PlatformConfig{}, key) == nullptr) return {};
  Loaded<ProjectConfig> project = LoadProjectConfig();
  if (!project.error && project.config) {
    if (auto v = PlatformValue(project.config->platform, key)) return {*v, project.path};
  }
  // Reached only when the project gave no usable value, so a hit there saves reading the user
  // file.
  Loaded<UserConfig> user = LoadUserConfig();
  if (!user.error && user.config) {
    if (auto v = PlatformValue(user.config->platform, key)) return {*v, user.path};
  }
  return {};
}

std::string APIURLOverride() { return Env("TESSARIN_API_URL"); }

std::string APIURL() {
  std::string v = APIURLOverride();
  return v.empty() ? std::string(kDefaultAPIURL) : v;
}

// Plain joining: an override ending in a slash gives "//auth/v1", as the tests expect.
std::string AuthURL() { return APIURL() + "/auth/v1"; }
std::string BillingURL() { return APIURL() + "/billing/v1"; }
std::string RegistryURL() { return APIURL() + "/registry/v1"; }
std::string OrviURL() { return APIURL() + "/orvi/v1"; }

std::string DistURL() {
  std::string v = Env("TESSARIN_DIST_URL");
  return v.empty() ? std::string(kDefaultDistURL) : v;
}

std::string UpdateManifestURL(std::string_view channel) {
  std::string manifest = Env("TESSARIN_UPDATE_MANIFEST_URL");
  // A full manifest address wins over both the channel and the distribution base.
  if (!manifest.empty()) return manifest;
  return DistURL() + "/tessarin-cli/" + std::string(channel.empty() ? "stable" : channel) + "/manifest.json";
}

}  // namespace config
