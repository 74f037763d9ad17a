// Other coding agents' telemetry settings, seen from telemetry on and off: the one place
// where choosing, setting up and removing them is called. Until those agents are
// supported no agent is chosen, nothing is set up and off leaves their files alone.
#pragma once

#include <string>
#include <vector>

#include "lib/error.h"
#include "ui/blocks.h"

namespace velmoracmd {

// The ids of the agents to set up (sorted), or a coded error for a bad choice.
lib::Result<std::vector<std::string>> chooseAgents(const std::string& home, bool human);

struct agentsConfigured {
  std::vector<std::string> ids;     // the agents that now send through the proxy
  std::vector<ui::Block> blocks;    // one result per agent
};
agentsConfigured configureAgents(const std::string& home, const std::vector<std::string>& ids);
// The ids whose settings were removed.
std::vector<std::string> unconfigureAgents(const std::string& home, const std::vector<std::string>& ids);
// The agent's name for a row ("Codex CLI"), the id itself when unknown.
std::string agentName(const std::string& id);

}  // namespace velmoracmd
