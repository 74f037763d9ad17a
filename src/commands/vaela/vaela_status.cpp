// vaela status: whether Connect with Vaela is on in the app, the instruction an agent
// would get now (hidden while a test runs), where the hook and the MCP server are
// installed, and how a running test stands. Only the app on this computer is asked.
#include <sys/stat.h>

#include <chrono>

#include "cli/options.h"
#include "commands/vaela/vaela.h"
#include "commands/vaela/vaela_trial.h"
#include "config/paths.h"
#include "guard/install.h"
#include "lib/files.h"
#include "proc/external.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "ui/writer.h"
#include "vaela/client.h"
#include "vaela/install.h"

namespace vaelacmd {
using namespace cli;

namespace {

// The budget for the state and the trial together, not for each request.
constexpr std::chrono::milliseconds kStatusLimit{2'000};

// A settings file's bytes; one that is missing or cannot be read reads as empty.
std::string readSettings(const std::string& path) {
  // An unreadable file looks the same as one without our entries, so one bad file shows its agent
  // as not connected and does not stop the whole status.
  lib::FileText f = lib::ReadRegularFile(path, guard::kSettingsFileLimit);
  return f.error ? std::string() : std::move(f.text);
}

vaelaMCPEntry readVaelaMCPEntry(const vaela::Command& c, const std::string& exe) {
  return vaelaMCPEntryFor(c.command, c.present, exe);
}

}  // namespace

// Sorts an agent's server entry into "not installed", "installed", "other" (a different program
// that exists) or "missing" (a program that is gone). The command is returned for the last two,
// where the reader needs to know what the entry starts. An entry without a command counts as
// installed.
vaelaMCPEntry vaelaMCPEntryFor(const std::string& command, bool found, const std::string& exe) {
  if (!found) return {"not installed", ""};
  if (command.empty() || sameExecutable(command, exe)) return {"installed", ""};
  // A bare name is found where the agent finds it, on the PATH.
  bool exists = false;
  // "tessarin" is looked up on the PATH, while "/old/tessarin" is checked on disk as it stands.
  if (command.find('/') == std::string::npos) {
    exists = proc::FindProgram()(command).has_value();
  } else {
    struct stat st {};
    // stat follows links, so a link whose target was deleted counts as missing.
    exists = ::stat(command.c_str(), &st) == 0;
  }
  return {exists ? "other" : "missing", command};
}

// Asks the app first and then reads the settings files, which happens whatever the app answered.
// It has no error to return: a failed request becomes a value of connect, and a failed read
// becomes an agent that is not installed.
vaelaStatusInfo gatherVaelaStatus(std::stop_token stop, const std::string& home, const std::string& exe) {
  vaelaStatusInfo s;
  s.connect = "off";
  // Taken before the first request, so the time that request uses is charged to the trial. If the
  // state takes 1.5 seconds, the trial gets about 500 milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  vaela::Client client;
  client.timeout = kStatusLimit;
  client.home = home;
  auto state = client.GetState({kStatusLimit, stop}, "tessarin-cli");
  if (!state) {
    // An app that is not running is the plain meaning of "off", the value set at the top. Any
    // other error leaves the question open, so it becomes "unknown" and keeps its message.
    if (!state.error().Matches(vaela::ErrNotRunning())) {
      s.connect = "unknown";
      s.problem = state.error().Message();
    }
  } else {
    s.connect = "on";
    // The real mode, reason and guidance are left out here and not in the output code, so neither
    // the text nor the JSON can give them away during a blinded test.
    if (state->blinded) {
      s.mode = "hidden";
    } else {
      s.mode = state->mode;
      s.reason = state->reason;
      s.guidance = state->guidance;
    }
    // The trial gets what is left of the two seconds; none left means no trial.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      auto trial = vaela::FetchTrial(client, {left, stop});
      // A trial that cannot be fetched, or one with no phase, is treated as no test; it does not
      // change what was learned about the app.
      if (trial && !trial->phase.empty()) {
        // The results are dropped before the trial is stored, so no form of the status can show
        // them. The document points to the trial report instead.
        trial->results.reset();
        s.test = std::move(*trial);
      }
    }
  }
  const std::string claude_settings = readSettings(home + "/.claude/settings.json");
  // Claude Code keeps its user-scope servers in this file, apart from the settings.json that holds
  // the hook, so both are needed to judge one agent.
  const std::string claude_json = readSettings(home + "/.claude.json");
  const std::string cursor_hooks = readSettings(home + "/.cursor/hooks.json");
  const std::string cursor_mcp = readSettings(home + "/.cursor/mcp.json");
  const std::string codex_hooks = readSettings(home + "/.codex/hooks.json");
  const std::string codex_config = readSettings(home + "/.codex/config.toml");
  s.agents.push_back({"claude-code", vaela::ClaudeHookInstalled(claude_settings),
                      readVaelaMCPEntry(vaela::MCPCommand(claude_json), exe)});
  // Only the hook half of CursorInstalled is used. The server is judged from its command, which
  // tells an entry for another copy of the program from one for this copy.
  s.agents.push_back({"cursor", vaela::CursorInstalled(cursor_hooks, cursor_mcp).hook,
                      readVaelaMCPEntry(vaela::MCPCommand(cursor_mcp), exe)});
  s.agents.push_back({"codex", vaela::CodexHookInstalled(codex_hooks),
                      readVaelaMCPEntry(vaela::CodexMCPCommand(codex_config), exe)});
  return s;
}

// Fields with nothing to say are left out, so a missing "mode" or "problem" is normal for a reader
// of the JSON. "connect_with_vaela", "agents" and "test" are present in every case, with an empty
// Value as the test when none is known.
lib::json::Value vaelaStatusJSON(const vaelaStatusInfo& s) {
  using lib::json::Value;
  Value o = Value::object();
  o["connect_with_vaela"] = s.connect;
  if (!s.problem.empty()) o["problem"] = s.problem;
  if (!s.mode.empty()) o["mode"] = s.mode;
  if (!s.reason.empty()) o["reason"] = s.reason;
  if (!s.guidance.empty()) {
    Value g = Value::array();
    for (const auto& line : s.guidance) g.push_back(line);
    o["guidance"] = std::move(g);
  }
  Value agents = Value::array();
  for (const vaelaAgent& a : s.agents) {
    Value j = Value::object();
    j["host"] = a.host;
    j["hook"] = a.hook;
    Value m = Value::object();
    m["state"] = a.mcp.state;
    // Present for the states "other" and "missing", the two for which vaelaMCPEntryFor returns a
    // command.
    if (!a.mcp.command.empty()) m["command"] = a.mcp.command;
    j["mcp_server"] = std::move(m);
    agents.push_back(std::move(j));
  }
  o["agents"] = std::move(agents);
  o["test"] = s.test ? vaela::TrialJSON(*s.test, false) : Value();
  return o;
}

std::string vaelaModeTitle(const std::string& mode) {
  if (mode == "normal") return "Normal";
  if (mode == "unknown" || mode.empty()) return "No current state";
  if (mode == "deep_focus") return "Deep focus";
  if (mode == "focus_shield") return "Focus shield";
  if (mode == "low_capacity") return "Low capacity";
  // A mode that is not listed above is still shown, with its underscores as spaces: "quiet_hours"
  // would read "quiet hours". A new mode in the app thus needs no change here to be readable.
  std::string out = mode;
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

// Turns the gathered status into blocks without asking or reading anything more, apart from the
// home directory used to shorten paths. Along the way it collects one command for each agent that
// still needs work, and lists them at the end.
std::vector<ui::Block> vaelaStatusDoc(const vaelaStatusInfo& s) {
  std::vector<ui::Block> blocks;
  if (s.connect == "on") {
    blocks.push_back(ui::Status{ui::Level::OK, "Connect with Vaela is on",
                                "Tessarin Vaela is telling your agents how to work with you"});
    ui::Section now;
    now.title = "Right now";
    if (s.mode == "hidden") {
      now.rows.push_back({"Instruction", "Hidden while the test runs", "\u00b7 so you can't tell which days are which"});
    } else {
      // Texts that come from the app or a settings file pass through ui::Printable before they
      // reach the terminal; the fixed texts here do not need it.
      ui::Row first{"Instruction", ui::Printable(vaelaModeTitle(s.mode))};
      first.strong = true;
      if (s.reason == "stale") first.note = "\u00b7 no recent readings";
      if (s.reason == "low_confidence") first.note = "\u00b7 signals aren't confident enough right now";
      now.rows.push_back(std::move(first));
      // The empty label puts the guidance lines under the instruction as its continuation.
      for (const auto& line : s.guidance) now.rows.push_back({"", ui::Printable(line)});
    }
    blocks.push_back(std::move(now));
  } else if (s.connect == "unknown") {
    blocks.push_back(ui::Status{ui::Level::Err, "Can't tell whether Connect with Vaela is on", ui::Printable(s.problem)});
  } else {
    blocks.push_back(ui::Status{ui::Level::None, "Connect with Vaela is off",
                                "turn it on in Tessarin Vaela \u203a Settings \u203a AI \u203a Connect with Vaela"});
  }

  std::vector<ui::Try> tries;
  ui::Section agents;
  agents.title = "Agents";
  for (const vaelaAgent& a : s.agents) {
    const std::string name = vaelaHostName(a.host);
    // Gives "tessarin vaela connect --write" for Claude Code and "tessarin vaela connect --host
    // codex --write" for Codex. The same command repairs, completes or makes a connection, because
    // connect changes just what is not yet right.
    const std::string line =
        "tessarin vaela connect" + (a.host == "claude-code" ? std::string() : " --host " + a.host) + " --write";
    ui::Row row{name};
    row.has_mark = true;
    const std::string shown = ui::Printable(config::tildePath(a.mcp.command));
    // Has to be tested first. "missing" also differs from "not installed", so further down such an
    // entry would pass for a half connection and the dead path would go unmentioned.
    if (a.mcp.state == "missing") {
      row.mark = ui::Level::Warn;
      row.value = "Broken";
      row.note = "\u00b7 its MCP server runs " + shown + ", which is gone";
      tries.push_back({line, "repair " + name + " (in your own terminal)"});
    } else if (a.connected()) {
      row.mark = ui::Level::OK;
      row.value = "Connected";
      row.note = "\u00b7 hook and MCP server";
      // Another copy of the program still serves the agent, so the row stays OK and merely says
      // which one runs.
      if (a.mcp.state == "other") row.note += " (runs " + shown + ")";
    } else if (a.hook || a.mcp.state != "not installed") {
      row.mark = ui::Level::Warn;
      row.value = "Half connected";
      // The branch above has taken the agents with both parts, so a hook here means that the
      // server is the part left to add.
      row.note = a.hook ? "\u00b7 hook only, no MCP server" : "\u00b7 MCP server only, no hook";
      tries.push_back({line, "finish connecting " + name});
    } else {
      row.mark = ui::Level::None;
      row.value = "Not connected";
      tries.push_back({line, "add it to " + name});
    }
    agents.rows.push_back(std::move(row));
  }
  blocks.push_back(std::move(agents));

  if (s.test) {
    blocks.push_back(ui::Section{"Test", vaelaTestRows(*s.test)});
    // While the person's guess is still awaited the report is not suggested, since reading it
    // first would spoil the guess.
    if (s.test->phase == "finished" && !s.test->awaiting_guess) {
      tries.push_back({"tessarin vaela trial report", "see whether it helped"});
    }
  }
  if (!tries.empty()) blocks.push_back(ui::TryList{"", tries});
  return blocks;
}

std::unique_ptr<lib::cmd::Command> newStatusCmd() {
  auto c = std::make_unique<lib::cmd::Command>("status", "Show if Connect with Vaela is on and where it is installed");
  c->example = "  tessarin vaela status\n  tessarin vaela status --json";
  c->annotations["supports_json"] = "true";
  c->args = lib::cmd::NoArgs();
  // Changes nothing and so needs no person at the terminal; agents may run it too. The home
  // directory and the program's path are the two things it cannot do without, and failing to get
  // either ends the command.
  c->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) -> lib::Error {
    auto home = Ops().home();
    if (!home) return home.error();
    auto exe = Ops().executable();
    if (!exe) return exe.error();
    vaelaStatusInfo s = gatherVaelaStatus({}, *home, *exe);
    if (Opts().format == "json") {
      lib::json::Value v = vaelaStatusJSON(s);
      // With a UI set up, the JSON goes through it. Otherwise the command writes indented text
      // itself and adds the final newline.
      if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
      auto text = lib::json::Write(v, lib::json::kIndented);
      if (!text) return text.error();
      return cmd.OutOrStdout().Write(*text + "\n");
    }
    ui::Doc doc;
    for (auto& b : vaelaStatusDoc(s)) doc.Add(std::move(b));
    return ui::renderDoc(doc);
  };
  return c;
}

}  // namespace vaelacmd
