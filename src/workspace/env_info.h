// What `env` reports: the build, the paths the program uses, what kind of app project a
// directory holds with its app identifiers, the signed-in account and the runtime pinned
// in the project's lock file. The env command and the MCP env tool share it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"

namespace workspace {

struct envAppIDs {
  std::string ios;      // the bundle identifier
  std::string android;  // the application identifier
};

struct envAuth {
  bool logged_in = false;
  std::string email;
  std::string org_id;
  std::string plan;  // the organisation's tier
};

struct envRuntime {
  std::string package;
  std::string variant;
  std::string version;
  std::string channel;
};

// The report of `env`.
struct envInfo {
  std::string toolchain_key;
  std::string toolchain_version;
  std::string os;
  std::string arch;
  std::string cache_dir;
  std::string config_dir;
  std::string project_dir;  // as given
  std::string lockfile;
  bool lock_exists = false;
  std::string vendor_dir;
  bool vendor_exists = false;
  std::string project_type;  // "ios", "android", "flutter", "multi" or "none"
  std::optional<envAppIDs> app_ids;
  envAuth auth;
  std::optional<envRuntime> runtime;

  lib::json::Value ToJSON() const;
};

envInfo collectEnvInfo(const std::string& project_dir);

// The type from the files directly in dir: Package.swift (ios), build.gradle (android)
// and pubspec.yaml (flutter); two or more give "multi", none "none".
std::string detectProjectType(const std::string& dir);
std::optional<envAppIDs> detectAppIDs(const std::string& dir);
std::string detectIOSBundleID(const std::string& dir);
// The app's own identifier among the bundle identifiers of a project file: the first
// that does not look like a test target's, else the first at all.
std::string pickMainBundleID(const std::vector<std::string>& matches);
std::string detectAndroidApplicationID(const std::string& dir);

envAuth collectEnvAuth();
std::optional<envRuntime> collectEnvRuntime(const std::string& dir);
// The runtime record of a lock file's primary package.
envRuntime envRuntimeOf(const std::string& package, const std::string& version, const std::string& channel);

}  // namespace workspace
