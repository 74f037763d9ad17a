// Setting a directory up as an app project: the project settings file
// .tessarin/config.yaml from a template for the kind of app the directory holds, with a
// backup of the file it replaces. The init command and the MCP init tool share it.
#pragma once

#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"

namespace workspace {

struct initStep {
  std::string command;
  std::string why;
};
struct initResult {
  bool created = false;
  std::string path;
  std::string project_type;
  std::string backup;
  std::vector<initStep> next;
};
// A valid or refreshable sign-in session is stored (no network).
bool loggedIn();
std::string projectConfigTemplate(const std::string& project_type);
std::string appTypeLabel(const std::string& project_type);
// The same directory as the user settings file, links resolved.
bool isUserConfig(const std::string& settings_path);
std::string resolveDir(const std::string& dir);
lib::Error initProject(const std::string& dir, bool force, bool signed_in, initResult& out);
lib::json::Value initResultJSON(const initResult& r);
// The result as the init command shows it: what was written, then the next steps.
ui::Doc initDoc(const initResult& r);

}  // namespace workspace
