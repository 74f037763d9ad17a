// Other coding agents' telemetry settings, seen from telemetry on and off: which of
// Codex CLI, Gemini CLI and Qwen Code `telemetry on` sets up (the --agents flag, a
// picker, a typed prompt, or none when nobody can be asked), writing and undoing their
// settings with one result block each. They send through `telemetry proxy`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "ui/blocks.h"
#include "velmoratelemetry/agents.h"

namespace velmoracmd {

// The endpoint written into the agents' settings, whatever --addr the proxy runs with.
std::string agentEndpoint();

// The --agents value of `telemetry on`, and its help text ("Other agents to set up: all,
// none, or ids separated by commas (codex, gemini, qwen)").
std::string& agentsFlag();
std::string agentsFlagHelp();

// Whether standard input is a terminal; tests replace it.
std::function<bool()>& stdinIsTerminal();

// The agents' ids in byte order.
std::vector<std::string> agentIDs(const std::vector<velmoratelemetry::Agent>& agents);
// The table's agent for each id, in order; unknown ids left out, repeats kept.
std::vector<velmoratelemetry::Agent> agentsByID(const std::vector<std::string>& ids);

// The ids of the agents to set up, in the order chosen, or KQ-TELEMETRY-009 for an
// --agents item that is no agent. Without --agents only a person at a terminal is asked;
// with `yes` (--yes of telemetry on) the installed agents are taken without asking.
lib::Result<std::vector<std::string>> chooseAgents(const std::string& home, bool human, bool yes);

struct agentChoice {
  std::string id, name, note;
  bool on = false;  // pre-selected: the agent is installed
};
// The question as a line to type, when the picker cannot run; never fails.
std::vector<std::string> typedAgentPrompt(const std::vector<agentChoice>& choices);

struct agentsConfigured {
  std::vector<std::string> ids;     // the agents that now send through the proxy
  std::vector<ui::Block> blocks;    // one result per agent
};
// Sets each agent up; one that fails is left out of ids and undone when its check fails.
agentsConfigured configureAgents(const std::string& home, const std::vector<std::string>& ids);
// The ids whose settings were removed.
std::vector<std::string> unconfigureAgents(const std::string& home, const std::vector<std::string>& ids);
// The agent's name for a row ("Codex CLI"), the id itself when unknown.
std::string agentName(const std::string& id);

}  // namespace velmoracmd
