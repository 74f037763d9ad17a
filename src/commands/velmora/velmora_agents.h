// The velmora group's side of the other agents (Codex CLI, Gemini CLI, Qwen Code): which
// of them `telemetry on` sets up (the --agents flag, a picker, a typed prompt, or none
// when nobody can be asked), writing and undoing their settings with one result block
// each, and the `telemetry proxy` command that they send through.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "ui/blocks.h"
#include "velmoratelemetry/agents.h"

namespace velmoracmd {

// The endpoint written into the agents' settings, whatever --addr the proxy runs with.
std::string agentEndpoint();

// The --agents value shared by `telemetry on` and `velmora setup`.
std::string& agentsFlag();
// Its help text: "Other agents to set up: all, none, or ids separated by commas (codex,
// gemini, qwen)".
std::string agentsFlagHelp();

// Whether standard input is a terminal; tests replace it.
std::function<bool()>& stdinIsTerminal();

// The ids sorted in byte order.
std::vector<std::string> agentIDs(const std::vector<velmoratelemetry::Agent>& agents);
std::vector<velmoratelemetry::Agent> agentsByID(const std::vector<std::string>& ids);

// The agents to set up; the only error is KQ-TELEMETRY-009. `yes` is --yes of
// `telemetry on`: at a terminal it takes the installed agents without asking.
lib::Result<std::vector<velmoratelemetry::Agent>> chooseAgents(const std::string& home, bool human, bool yes);

struct agentChoice {
  std::string id, name, note;
  bool on = false;
};
// Reads the answer from standard input; never fails.
std::vector<velmoratelemetry::Agent> typedAgentPrompt(const std::vector<agentChoice>& choices);

struct ConfiguredAgents {
  std::vector<std::string> ids;     // the agents that now send through the proxy
  std::vector<ui::Block> blocks;    // one per agent, in order
};
ConfiguredAgents configureAgents(const std::string& home, const std::vector<velmoratelemetry::Agent>& agents);
// The ids whose settings were changed back; failures are skipped.
std::vector<std::string> unconfigureAgents(const std::string& home, const std::vector<std::string>& ids);

// `velmora telemetry proxy`.
std::unique_ptr<lib::cmd::Command> newTelemetryProxyCmd();

}  // namespace velmoracmd
