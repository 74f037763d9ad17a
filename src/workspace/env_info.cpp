// What `env` collects: paths, the app project's type and identifiers, the account and
// the pinned runtime. Nothing here fails: what cannot be read is left empty.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "buildinfo/buildinfo.h"
#include "config/paths.h"
#include "workspace/env_info.h"

#include "auth/manager.h"
#include "config/config.h"
#include "lib/files.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

// Project files are read whole; one larger than this is not an app's project file.
constexpr std::uintmax_t kMaxProjectFile = 64u << 20;

// The parts joined by "/" and cleaned, as paths are shown to people and scripts:
// "./tessarin.lock" is "tessarin.lock", an empty part is skipped.
std::string JoinClean(std::initializer_list<std::string_view> parts) {
  // Skipping empty parts matters for an unknown directory: {"", "tessarin.lock"} gives the
  // relative "tessarin.lock", where a plain join would give a path at the root.
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Nothing to join stays empty, distinct from ".", which names the current directory.
  if (joined.empty()) return "";
  std::string out = fs::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

bool PathExists(const std::string& p) {
  // The error_code overload does not throw, and a failed lookup yields false. A path that cannot
  // be examined therefore counts as not there.
  std::error_code ec;
  return fs::exists(p, ec);
}

// Every read error becomes an empty optional, so the callers simply move on to their next
// candidate.
std::optional<std::string> ReadSmallFile(const std::string& p) {
  lib::FileText f = lib::ReadRegularFile(p, kMaxProjectFile);
  if (f.error) return std::nullopt;
  return std::move(f.text);
}

// "<dir>/<first *.xcodeproj in name order>/project.pbxproj", when there is one.
std::optional<std::string> FirstXcodeProject(const std::string& dir) {
  std::error_code ec;
  // An empty dir means the current directory, matching how JoinClean turns it into a relative
  // path.
  fs::directory_iterator it(dir.empty() ? "." : dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".xcodeproj")) continue;
    // Directory iteration has no defined order, so the smallest name is kept to give the same
    // answer on each run: "B.xcodeproj" followed by "A.xcodeproj" yields "A.xcodeproj".
    if (!first || name < *first) first = std::move(name);
  }
  if (!first) return std::nullopt;
  // Only the directory's name has been checked here. Whether project.pbxproj exists inside it
  // shows when the caller tries to read it.
  return JoinClean({dir, *first, "project.pbxproj"});
}

// Removes all quotes at both ends, not just one pair, and leaves inner ones alone. The result is a
// view into the caller's text, so it must not outlive that text.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

// The paths, their two existence flags and the project type are written even when empty or false,
// so scripts can rely on those keys. Identifiers, account details and runtime fields appear only
// when they hold something.
lib::json::Value envInfo::ToJSON() const {
  lib::json::Value v = lib::json::Value::object();
  // The name of this first key is itself data, taken from the build information, so it is not
  // fixed in this code.
  v[toolchain_key] = toolchain_version;
  v["os"] = os;
  v["arch"] = arch;
  v["cache_dir"] = cache_dir;
  v["config_dir"] = config_dir;
  v["project_dir"] = project_dir;
  v["lockfile"] = lockfile;
  v["lock_exists"] = lock_exists;
  v["vendor_dir"] = vendor_dir;
  v["vendor_exists"] = vendor_exists;
  v["project_type"] = project_type;
  if (app_ids && (!app_ids->ios.empty() || !app_ids->android.empty())) {
    lib::json::Value ids = lib::json::Value::object();
    if (!app_ids->ios.empty()) ids["ios"] = app_ids->ios;
    if (!app_ids->android.empty()) ids["android"] = app_ids->android;
    v["app_ids"] = std::move(ids);
  }
  lib::json::Value auth_v = lib::json::Value::object();
  auth_v["logged_in"] = auth.logged_in;
  // Account details are written only for a signed-in session; otherwise "auth" holds just
  // "logged_in" as false.
  if (auth.logged_in) {
    if (!auth.email.empty()) auth_v["email"] = auth.email;
    if (!auth.org_id.empty()) auth_v["org_id"] = auth.org_id;
    if (!auth.plan.empty()) auth_v["plan"] = auth.plan;
  }
  v["auth"] = std::move(auth_v);
  if (runtime) {
    lib::json::Value rt = lib::json::Value::object();
    if (!runtime->package.empty()) rt["package"] = runtime->package;
    if (!runtime->variant.empty()) rt["variant"] = runtime->variant;
    if (!runtime->version.empty()) rt["version"] = runtime->version;
    if (!runtime->channel.empty()) rt["channel"] = runtime->channel;
    v["runtime"] = std::move(rt);
  }
  return v;
}

// Gathers everything in one pass, with each helper turning its own failures into empty values.
// Paths are built on project_dir as given: for "." the lock file is "tessarin.lock" and the vendor
// directory "tessarin/vendor", relative to the process's directory. envDoc later resolves them for
// display.
envInfo collectEnvInfo(const std::string& project_dir) {
  const buildinfo::Info& b = buildinfo::Get();
  envInfo e;
  e.toolchain_key = b.toolchain_key;
  e.toolchain_version = b.toolchain_version;
  e.os = b.os;
  e.arch = b.arch;
  // Without a home directory the two paths stay relative.
  const std::string home = config::HomeDir().value_or("");
  e.cache_dir = JoinClean({home, ".tessarin", "cache"});
  e.config_dir = JoinClean({home, ".tessarin"});
  e.project_dir = project_dir;
  e.lockfile = JoinClean({project_dir, "tessarin.lock"});
  e.lock_exists = PathExists(e.lockfile);
  e.vendor_dir = JoinClean({project_dir, "tessarin", "vendor"});
  e.vendor_exists = PathExists(e.vendor_dir);
  e.project_type = detectProjectType(project_dir);
  e.app_ids = detectAppIDs(project_dir);
  e.auth = collectEnvAuth();
  e.runtime = collectEnvRuntime(project_dir);
  return e;
}

// Looks for three marker files directly in dir, each test building on the result so far.
// Package.swift alone gives "ios", and build.gradle beside it turns that into "multi". A
// pubspec.yaml gives "flutter" only if neither of the others was found, and "multi" otherwise, so
// the order of the tests matters.
std::string detectProjectType(const std::string& dir) {
  std::string type = PathExists(JoinClean({dir, "Package.swift"})) ? "ios" : "none";
  if (PathExists(JoinClean({dir, "build.gradle"}))) type = type == "ios" ? "multi" : "android";
  if (PathExists(JoinClean({dir, "pubspec.yaml"}))) type = type == "none" ? "flutter" : "multi";
  return type;
}

std::optional<envAppIDs> detectAppIDs(const std::string& dir) {
  envAppIDs ids{detectIOSBundleID(dir), detectAndroidApplicationID(dir)};
  // One identifier is enough for a result, so callers must still check each field for being empty.
  if (ids.ios.empty() && ids.android.empty()) return std::nullopt;
  return ids;
}

// Tries the Runner project under ios first, then the first Xcode project directly in dir. A file
// that is unreadable or holds no usable identifier passes the search on to the next; an empty
// string means that none had one.
std::string detectIOSBundleID(const std::string& dir) {
  // Compiled once and kept for later calls. The capture runs up to the semicolon, so it can still
  // carry quotes and spaces, which pickMainBundleID removes.
  static const RE2 pattern(R"(PRODUCT_BUNDLE_IDENTIFIER\s*=\s*([^;]+);)");
  std::vector<std::string> candidates{JoinClean({dir, "ios", "Runner.xcodeproj", "project.pbxproj"})};
  if (auto p = FirstXcodeProject(dir)) candidates.push_back(std::move(*p));
  for (const std::string& path : candidates) {
    auto text = ReadSmallFile(path);
    if (!text) continue;
    std::vector<std::string> matches;
    // FindAndConsume moves this view past each match, which is what ends the loop. The view points
    // into text, so text must stay alive and unchanged meanwhile.
    re2::StringPiece rest(*text);
    std::string m;
    while (RE2::FindAndConsume(&rest, pattern, &m)) matches.push_back(m);
    if (std::string id = pickMainBundleID(matches); !id.empty()) return id;
  }
  return "";
}

// Returns the first identifier without "test" in it, in any letter case. From
// "com.example.appTests" and "\"com.example.app\"" it picks com.example.app, without the quotes.
std::string pickMainBundleID(const std::vector<std::string>& matches) {
  std::string first;
  for (const std::string& m : matches) {
    const std::string_view id = TrimQuotes(lib::TrimSpace(m));
    if (id.empty()) continue;
    if (first.empty()) first = id;
    // "uitest" contains "test": one test covers unit and UI test targets.
    if (lib::ToLower(id).find("test") == std::string::npos) return std::string(id);
  }
  // If every identifier contains "test", the first non-empty one is used, so an app whose own name
  // contains it is still reported. With no usable match this is empty.
  return first;
}

std::string detectAndroidApplicationID(const std::string& dir) {
  // The equals sign is optional and either quote works, so both applicationId "com.example.app"
  // and applicationId = "com.example.app" match. The custom raw string delimiter is needed because
  // the pattern itself contains a parenthesis followed by a double quote.
  static const RE2 pattern(R"re(applicationId\s*=?\s*['"]([^'"]+)['"])re");
  const std::string candidates[] = {
      JoinClean({dir, "android", "app", "build.gradle.kts"}),
      JoinClean({dir, "android", "app", "build.gradle"}),
      JoinClean({dir, "app", "build.gradle.kts"}),
      JoinClean({dir, "app", "build.gradle"}),
  };
  // The order of the list decides: files under android/ come before those under app/, and the .kts
  // form before the plain one. The first file with a match ends the search.
  for (const std::string& path : candidates) {
    auto text = ReadSmallFile(path);
    if (!text) continue;
    std::string id;
    if (RE2::PartialMatch(*text, pattern, &id)) return id;
  }
  return "";
}

// Signed in means both that the session is valid or refreshable and that the user information
// could be had. If either is missing, the default envAuth is returned, with no partial details.
envAuth collectEnvAuth() {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.HasValidOrRefreshableSession()) return envAuth{};
  auto info = m.GetUserInfo({});
  if (!info) return envAuth{};
  return envAuth{.logged_in = true, .email = info->Email, .org_id = info->OrgID, .plan = info->OrgTier};
}

std::optional<envRuntime> collectEnvRuntime(const std::string& dir) {
  // The lock file's primary runtime package; a missing, unreadable or empty lock file
  // leaves the runtime out of the report.
  lockfile::ProjectLockfile pl = lockfile::readProjectLockfile(dir);
  if (!pl.lock) return std::nullopt;
  return envRuntimeOf(pl.lock->package, pl.lock->resolved_version, pl.lock->channel);
}

// Keeps the package name exactly as given and trims it only for the lookup. The whole name has to
// match, so the plain runtime's name does not catch the longer ones that begin with it. An unknown
// package keeps an empty variant, just like the plain runtime.
envRuntime envRuntimeOf(const std::string& package, const std::string& version, const std::string& channel) {
  struct Variant {
    std::string_view package;
    std::string_view variant;
  };
  static constexpr Variant kVariants[] = {
      {"tessarin-core-runtime-edge", "edge"},
      {"tessarin-core-runtime-stable", "stable"},
      {"tessarin-core-runtime-lab", "lab"},
      {"tessarin-core-runtime", ""},
  };
  envRuntime r{package, "", version, channel};
  const std::string_view name = lib::TrimSpace(package);
  for (const Variant& v : kVariants) {
    if (v.package == name) r.variant = v.variant;
  }
  return r;
}

}  // namespace workspace
