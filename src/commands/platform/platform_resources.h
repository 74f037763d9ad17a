// The organisation, project and API-key command groups: one request each to the
// platform's resource API, the answer printed as a table (the three lists in text
// output) or as normalised JSON.
#pragma once

#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "lib/cmd.h"
#include "lib/error.h"

namespace platformcmd {

// Prints an answer in its own way (the list tables); handled or an error stops printing.
using TextRendererFn = std::function<std::pair<bool, lib::Error>(lib::cmd::Command&, std::string_view body)>;
// The default of a flag when neither the flag nor its variable is given; empty for none.
using FlagFallbackFn = std::function<std::string(lib::cmd::Command*, std::string_view name)>;
TextRendererFn& TextRenderer();
FlagFallbackFn& FlagFallback();

// The api-key, org and project groups with their subcommands.
std::vector<std::unique_ptr<lib::cmd::Command>> NewGeneratedGroups();
// Adds them to parent.
void RegisterGeneratedCommands(lib::cmd::Command& parent);

// The flag's value for a request: given on the command line, else the variable, else the
// fallback, else the flag's own value. `source` names where it came from.
std::string cmdFlag(lib::cmd::Command& c, std::string_view name, std::string_view env_name,
                    std::string* source = nullptr);

// Prints one answer: the text renderer, else normalised JSON (sorted keys, numbers as
// written, "<", ">" and "&" escaped), else the body as it came.
lib::Error printResponse(lib::cmd::Command& c, std::string_view body);

// Adds the groups to the root and marks every runnable command in them as supporting
// JSON; the commands the root already had keep their own annotations.
void addPlatformGroups(lib::cmd::Command& root, std::vector<std::unique_ptr<lib::cmd::Command>> groups);
// The default of --org or --tenant when neither the flag nor its variable is given.
std::string platformFlagFallback(lib::cmd::Command* cmd, std::string_view name);
// `project list` without a tenant lists the projects of every tenant.
void wireProjectList(lib::cmd::Command& root);
// After the groups are added: their text renderer, flag defaults and the listing of
// projects across tenants.
void wirePlatformCommands(lib::cmd::Command& root);

}  // namespace platformcmd
