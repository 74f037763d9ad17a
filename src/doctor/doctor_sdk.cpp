// The SDK compatibility check of a Flutter app: the Dart package tessarin_core declares,
// in its runtime contract, the core runtime ABI it was built for; the runtime pinned in
// the lock file must offer that ABI (same major, at least the minor), or the app's
// bindings call functions the runtime does not have.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "doctor/doctor.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "update/manifest.h"

namespace doctor {

namespace {

// 4 MiB, the read limit for the package configuration, the pubspec and the runtime contract alike.
constexpr std::size_t kMaxDartFileBytes = 4u << 20;
constexpr const char* kSDKPackage = "tessarin_core";

// Trims, then drops a single lower-case "v": " v1.4.0" becomes "1.4.0". Text without the prefix is
// only trimmed.
std::string WithoutV(const std::string& v) {
  std::string t = lib::Trim(v);
  if (t.starts_with('v')) t.erase(0, 1);
  return t;
}

// Empty text is not a number, so parseABI refuses ".5" for its empty major part.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Works on the text only, without touching the disk or resolving links: "/a/b/../c/" becomes
// "/a/c". The root keeps its slash, and an empty path becomes ".".
std::string Clean(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s.empty() ? "." : s;
}

// The version on the first "version:" line that has one.
std::string PubspecVersion(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // The key has to start in the first column, so an indented "version:" under a dependency is
    // not taken for the package's own.
    if (!line.starts_with("version:")) continue;
    line.remove_prefix(8);
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\r' || line[0] == '\f' || line[0] == '\v'))
      line.remove_prefix(1);
    if (!line.empty() && (line[0] == '"' || line[0] == '\'')) line.remove_prefix(1);
    std::size_t end = 0;
    // The value ends at white space, a quote or a comment sign: version: "1.2.3+4" # note gives
    // 1.2.3+4. If nothing precedes the end, the search goes on with the next line.
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != '"' &&
           line[end] != '\'' && line[end] != '#')
      ++end;
    if (end > 0) return std::string(line.substr(0, end));
  }
  return "";
}

// ParseContract hands this out only with an abi that parseABI accepts. The other two fields may be
// empty, and users of them have to allow for that.
struct sdkContract {
  std::string abi;
  std::string minimum;
  std::string written_against;
};

std::optional<sdkContract> ParseContract(const std::string& text) {
  auto v = lib::json::Parse(text, {.max_depth = 32});
  if (!v || !v->is_object()) return std::nullopt;
  int schema = 0;
  lib::json::Value runtime;
  if (lib::json::Read(*v, "schema", schema) || lib::json::Read(*v, "runtime", runtime)) return std::nullopt;
  if (schema != 1) return std::nullopt;
  sdkContract c;
  std::string package;
  // A null runtime is not refused here but leaves abi empty, which the parseABI check below then
  // turns down.
  if (!runtime.is_null()) {
    if (!runtime.is_object()) return std::nullopt;
    if (lib::json::Read(runtime, "package", package) || lib::json::Read(runtime, "abi", c.abi) ||
        lib::json::Read(runtime, "minimum", c.minimum) || lib::json::Read(runtime, "written_against", c.written_against))
      return std::nullopt;
  }
  // collectDoctorSDK dereferences parseABI of this text without a check, so this line must stay.
  if (!parseABI(c.abi)) return std::nullopt;
  return c;
}

}  // namespace

// Turns a rootUri into a directory path. File URIs give their own path, and relative references
// are resolved against the .dart_tool directory; other schemes, malformed escapes and empty text
// give nullopt.
std::optional<std::string> resolveDartRootURI(const std::string& dart_tool, const std::string& raw) {
  std::string uri = lib::Trim(raw);
  if (uri.empty()) return std::nullopt;
  // The scheme, when the text begins with one.
  std::string scheme;
  std::string rest = uri;
  auto colon = uri.find(':');
  if (colon != std::string::npos && colon > 0) {
    std::string_view cand(uri.data(), colon);
    // A scheme is a letter followed by letters, digits, "+", "-" or ".". In "../a:b" the part
    // before the colon starts with a dot, so the whole text stays a relative path.
    bool ok = std::isalpha(static_cast<unsigned char>(cand[0]));
    for (char c : cand)
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (ok) {
      scheme = lib::AsciiLower(cand);
      rest = uri.substr(colon + 1);
    }
  } else if (colon == 0) {
    return std::nullopt;  // "missing protocol scheme"
  }
  // The path part: after an authority, before a query or fragment.
  auto pathOf = [](std::string s) -> std::optional<std::string> {
    s = s.substr(0, s.find_first_of("?#"));
    if (s.starts_with("//")) {
      // The host is dropped: "//host/pkg" becomes "/pkg". With no slash after the host the path is
      // empty, which the file branch refuses.
      auto slash = s.find('/', 2);
      s = slash == std::string::npos ? "" : s.substr(slash);
    }
    return lib::PercentDecode(s, false);  // a URI path: "+" is itself
  };
  if (scheme == "file") {
    // "file:relative" has no path of its own.
    if (!rest.starts_with('/')) return std::nullopt;
    auto p = pathOf(rest);
    if (!p) return std::nullopt;
    std::string path = *p;
    // A drive letter after the slash, as in "/C:/pkg", becomes "C:/pkg".
    if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
    if (path.empty()) return std::nullopt;
    return path;
  }
  // A single letter before the colon is read as a drive, not a scheme, so "C:/pkg" is kept whole
  // and is not percent-decoded.
  if (scheme.empty() || scheme.size() == 1) {
    std::string path;
    if (!scheme.empty()) {
      path = uri;
    } else {
      auto p = pathOf(uri);
      if (!p) return std::nullopt;
      path = *p;
    }
    if (path.starts_with('/')) return Clean(path);
    // With dart_tool "/p/.dart_tool", the root "../" becomes "/p". If the right-hand path is
    // absolute on the platform, the join yields it alone.
    return Clean(std::filesystem::path(dart_tool) / path);
  }
  return std::nullopt;
}

// Finds the package's directory through .dart_tool/package_config.json. An unreadable file, a
// damaged one and an unlisted package all give nullopt, which collectDoctorSDK reports as not
// applicable.
std::optional<std::string> findDartPackageRoot(const std::string& project, const std::string& name) {
  const std::string dart_tool = (std::filesystem::path(project) / ".dart_tool").string();
  lib::FileText f = lib::ReadRegularFile(dart_tool + "/package_config.json", kMaxDartFileBytes);
  if (f.error) return std::nullopt;
  auto v = lib::json::Parse(f.text, {.max_depth = 32});
  if (!v || !v->is_object()) return std::nullopt;
  lib::json::Value packages;
  if (lib::json::Read(*v, "packages", packages) || !(packages.is_array() || packages.is_null())) return std::nullopt;
  if (packages.is_null()) return std::nullopt;
  // The whole list is read first, as a document with a damaged entry is unusable.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : packages) {
    if (e.is_null()) {
      // A null entry becomes a pair of empty strings, which matches no real package name, rather
      // than spoiling the document.
      entries.emplace_back();
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    std::string n, root;
    if (lib::json::Read(e, "name", n) || lib::json::Read(e, "rootUri", root)) return std::nullopt;
    entries.emplace_back(n, root);
  }
  // The first entry with the name decides. If its root cannot be resolved the answer is nullopt,
  // and later entries are not tried.
  for (const auto& [n, root] : entries)
    if (n == name) return resolveDartRootURI(dart_tool, root);
  return std::nullopt;
}

// Reads major and minor and ignores anything after a second dot, so "2.4.1" gives 2 and 4. "3" and
// "3." are accepted without a minor part, while "3.x" is refused.
std::optional<abiVersion> parseABI(const std::string& text) {
  std::string t = lib::Trim(text);
  auto dot = t.find('.');
  std::string major = t.substr(0, dot);
  // Nine digits at most keep std::stoi within a 32-bit int, so it cannot throw for range;
  // 999999999 still fits.
  if (!IsDigits(major) || major.size() > 9) return std::nullopt;
  abiVersion v;
  v.major = std::stoi(major);
  if (dot == std::string::npos || dot + 1 == t.size()) return v;
  std::string rest = t.substr(dot + 1);
  std::string minor = rest.substr(0, rest.find('.'));
  if (!IsDigits(minor) || minor.size() > 9) return std::nullopt;
  v.minor = std::stoi(minor);
  return v;
}

// Gives "2.4 or later" for 2 and 4, and "2.x" for 2 and 0, where any minor will do.
std::string abiRequirement(int major, int minor) {
  return minor != 0 ? fmt::format("{}.{} or later", major, minor) : fmt::format("{}.x", major);
}

// The fallback is used when the preferred text is blank or just "v", since the test comes after
// trimming.
std::string displayVersion(const std::string& preferred, const std::string& fallback) {
  std::string v = WithoutV(preferred);
  return v.empty() ? WithoutV(fallback) : v;
}

// Decides the status step by step and returns at the first that settles it: package, contract,
// pinned runtime, recorded ABI, minimum version. Only a runtime that is not installed or is
// incompatible sets blocking. sdkLines takes the command out of hint and message, so their wording
// is tied to it.
doctorSDK collectDoctorSDK(const std::string& project, const doctorRuntime& runtime) {
  doctorSDK s;
  auto root = findDartPackageRoot(project, kSDKPackage);
  if (!root) {
    s.status = "not_applicable";
    return s;
  }
  s.package = kSDKPackage;
  lib::FileText pubspec = lib::ReadRegularFile(*root + "/pubspec.yaml", kMaxDartFileBytes);
  // An unreadable pubspec does not stop the check; the version stays empty and the messages name
  // the package alone.
  if (!pubspec.error) s.version = PubspecVersion(pubspec.text);
  const std::string display = s.version.empty() ? kSDKPackage : std::string(kSDKPackage) + " " + s.version;

  lib::FileText contract_file = lib::ReadRegularFile(*root + "/tessarin_runtime.json", kMaxDartFileBytes);
  if (contract_file.error) {
    s.status = "unknown";
    s.message = fmt::format("{} does not say which Core runtime it needs.", display);
    s.hint = "Upgrade tessarin_core to a release that declares its runtime requirement.";
    return s;
  }
  auto contract = ParseContract(contract_file.text);
  if (!contract) {
    s.status = "unknown";
    s.message = fmt::format("The runtime requirement of {} could not be read.", display);
    s.hint = "Upgrade the tessarin CLI, or tessarin_core if the CLI is already current.";
    return s;
  }
  s.needs_abi = contract->abi;
  s.minimum_runtime = contract->minimum;
  s.recommended_runtime = contract->written_against;
  abiVersion need = *parseABI(contract->abi);
  const std::string requirement = abiRequirement(need.major, need.minor);
  // The version the package was written against is suggested before the bare minimum. If neither
  // is given, the command goes without --version.
  const std::string install_version = displayVersion(contract->written_against, contract->minimum);
  const std::string install =
      install_version.empty() ? "tessarin install runtime" : "tessarin install runtime --version " + install_version;

  const doctorRuntimePackage* pinned = nullptr;
  if (runtime.lockfile_found) {
    // The order is a priority: with several core runtimes pinned, the first name in this list
    // wins, whatever their order in the lock file. Without a lock file nothing is searched and the
    // result is runtime_not_installed.
    for (const char* name : {"tessarin-core-runtime-edge", "tessarin-core-runtime-stable", "tessarin-core-runtime-lab",
                             "tessarin-core-runtime", "orvi-runtime"}) {
      if (!isCoreRuntimePackage(name)) continue;
      for (const auto& p : runtime.packages)
        if (p.name == name && !pinned) pinned = &p;
      if (pinned) break;
    }
  }
  if (!pinned) {
    s.status = "runtime_not_installed";
    s.blocking = true;
    s.message = fmt::format("{} needs Core runtime with ABI {}. Install it: {}", display, requirement, install);
    s.hint = install;
    return s;
  }
  s.runtime_version = pinned->version;
  s.runtime_abi = pinned->abi_version;
  const std::string label = "Core runtime " + WithoutV(pinned->version);
  const std::string abi = lib::Trim(pinned->abi_version);
  // A recorded ABI settles the matter alone, and the minimum version is then not consulted.
  if (!abi.empty()) {
    auto have = parseABI(abi);
    // For a needed ABI of 2.4, a runtime with 2.5 passes while 2.3 and 3.0 do not. A recorded ABI
    // that cannot be parsed also ends up incompatible.
    if (have && have->major == need.major && have->minor >= need.minor) {
      s.status = "ok";
      s.message = fmt::format("{} (ABI {}) works with {}.", label, abi, display);
      return s;
    }
    s.status = "runtime_incompatible";
    s.blocking = true;
    s.message = fmt::format("{} (ABI {}) is incompatible with {} (needs ABI {}). Install runtime {}: {}", label,
                            pinned->abi_version, display, requirement, install_version, install);
    s.hint = install;
    return s;
  }
  // Without a recorded ABI the version can only rule a runtime out. One that gets past this test
  // is still reported as abi_unknown, not as ok.
  if (!lib::Trim(contract->minimum).empty() && update::CompareVersions(pinned->version, contract->minimum)) {
    s.status = "runtime_incompatible";
    s.blocking = true;
    s.message = fmt::format("{} is older than the minimum {} needs ({}). Install runtime {}: {}", label, display,
                            WithoutV(contract->minimum), install_version, install);
    s.hint = install;
    return s;
  }
  s.status = "abi_unknown";
  s.message = fmt::format("{} does not record its ABI, so compatibility with {} cannot be confirmed.", label, display);
  // sdkLines cuts this hint after its first ": " to get the command, so no other colon and space
  // may come before it.
  s.hint = "Reinstall the runtime to record it: " + install;
  return s;
}

std::vector<doctorRuntimeLine> sdkLines(const doctorSDK* sdk) {
  std::vector<doctorRuntimeLine> out;
  // A null pointer and an app without the package both print nothing at all.
  if (!sdk || sdk->status == "not_applicable") return out;
  if (!sdk->version.empty()) out.push_back({.level = "kv", .label = kSDKPackage, .text = sdk->version});
  doctorRuntimeLine line{.text = sdk->message, .id = "sdk.compat", .subject = kSDKPackage};
  if (sdk->status == "ok") {
    line.level = "ok";
    out.push_back(line);
  } else if (sdk->status == "unknown") {
    line.level = "warn";
    out.push_back(line);
    out.push_back({.level = "info", .text = sdk->hint});
  } else if (sdk->status == "abi_unknown") {
    line.level = "warn";
    auto sep = sdk->hint.find(": ");
    // The fix must be a command alone, so the sentence before the separator is dropped and only
    // "tessarin install runtime" with its options remains.
    if (sep != std::string::npos) line.fix = sdk->hint.substr(sep + 2);
    out.push_back(line);
  } else {
    // Reached for the two blocking statuses, and for any status the branches above do not name, so
    // a new one would print as an error until it gets its own branch.
    line.level = "error";
    line.fix = sdk->hint;
    // The fix carries the install command, so the message need not repeat it.
    auto cut = line.text.rfind(" Install ");
    // Cuts only if the message really ends with the command: "needs Core runtime with ABI 2.x.
    // Install it: tessarin install runtime" ends after "2.x." The search is case-sensitive, so the
    // lower-case "install" inside the command is not mistaken for the start of the sentence.
    if (line.text.find(" Install ", 1) != std::string::npos && cut != std::string::npos && line.text.ends_with(sdk->hint))
      line.text = line.text.substr(0, cut);
    line.error_code = sdk->status == "runtime_not_installed" ? "KQ-RT-NOLOCK" : "KQ-RT-INCOMPATIBLE";
    out.push_back(line);
  }
  return out;
}

}  // namespace doctor
