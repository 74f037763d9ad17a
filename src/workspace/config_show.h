// The report of `config show`: which settings files are in effect, where each
// appearance setting came from, and what the project settings hold. The config command
// and the MCP config tool share it.
#pragma once

#include <optional>
#include <string>

#include "agentenv/agentenv.h"
#include "config/config.h"
#include "config/loaded.h"
#include "lib/json.h"

namespace workspace {

// One appearance setting as resolved: its value, the kind of place it came from
// ("flag", "env", "project", "user", "default") and which one (a flag, a variable or a
// file path; empty for the default).
struct resolvedSetting {
  std::string value;
  std::string source;
  std::string from;
};

// The platform identifiers and the settings file each came from.
struct platformShow {
  std::string org, org_from;
  std::string tenant, tenant_from;
  std::string project, project_from;
  bool Empty() const { return org.empty() && tenant.empty() && project.empty(); }
};

// The report of `config show`.
struct configShowJSON {
  std::string cwd;
  std::string project_root;
  std::string config_path;
  bool loaded = false;
  std::optional<config::ProjectConfig> project;  // the loaded project settings
  std::optional<platformShow> platform;
  std::string user_config_path;
  bool user_loaded = false;
  std::optional<resolvedSetting> theme;  // "ui.theme"; absent when the theme choice fails
  std::optional<resolvedSetting> mode;   // "ui.mode"; absent with the theme
  resolvedSetting motion;                // "ui.motion"; always known
  // For the text only: why a settings file that exists was not used (LoadedSettings).
  std::string project_ignored, project_ignored_path, user_ignored;

  // Keys in the report's order; sections the project settings lack are left out.
  lib::json::Value ToJSON() const;
};

// What the report is collected from: the run's loaded settings, the --theme flag and
// the environment. The working directory is read by the caller; the platform
// identifiers are read afresh from the files seen from the process's own directory.
struct ConfigShowInputs {
  std::string cwd;
  config::LoadedSettings settings;
  std::string theme_flag;
  bool no_color = false;
  agentenv::Lookup getenv;  // empty: the process environment
};

configShowJSON collectConfigShowFrom(const ConfigShowInputs& in);
}  // namespace workspace
