// The settings a run loaded: what the pre-run read from the project and user settings
// files, handed to the services that report on them (config show, the doctor).
#pragma once

#include <optional>
#include <string>

#include "config/config.h"

namespace config {

// The project settings and path only when loading succeeded, the user settings and path
// from every load.
struct LoadedSettings {
  std::optional<ProjectConfig> project;
  std::string project_path;
  std::optional<UserConfig> user;
  std::string user_path;
  // Why a settings file that exists was not used (it could not be read or did not
  // parse), without the path; empty when it was used or is not there. The project's
  // file is named by project_ignored_path, the user's by user_path.
  std::string project_ignored, project_ignored_path;
  std::string user_ignored;
};

}  // namespace config
