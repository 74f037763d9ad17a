#include "commands/velmora/telemetry_agents.h"

namespace velmoracmd {

lib::Result<std::vector<std::string>> chooseAgents(const std::string&, bool) { return std::vector<std::string>{}; }

agentsConfigured configureAgents(const std::string&, const std::vector<std::string>&) { return {}; }

std::vector<std::string> unconfigureAgents(const std::string&, const std::vector<std::string>&) { return {}; }

std::string agentName(const std::string& id) { return id; }

}  // namespace velmoracmd
