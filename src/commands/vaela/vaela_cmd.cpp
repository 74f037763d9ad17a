// The `vaela` group and its commands: connect and disconnect for people, and the hook and
// the MCP bridge that the agents start.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "buildinfo/buildinfo.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "commands/vaela/door.h"
#include "commands/vaela/vaela.h"
#include "commands/vaela/vaela_trial.h"
#include "config/paths.h"
#include "lib/files.h"
#include "ui/docs_util.h"
#include "vaela/bridge.h"
#include "vaela/hook.h"

namespace vaelacmd {
using namespace cli;

namespace {

// The one value that the three --host flags write.
std::string& hostFlag() {
  // The static lives until the program exits, so the address handed to the flags of connect,
  // disconnect and hook stays valid however long the command tree is kept. One run parses one
  // command, so the three share it without getting in each other's way.
  static std::string host = "claude-code";
  return host;
}

// A home directory that cannot be found becomes an empty string, so the hook and the bridge still
// start. Connect and status return that error instead, because the paths they work with are built
// from it.
std::string HomeOrEmpty() {
  auto home = config::homeDir();
  return home ? *home : std::string();
}

// Checks the request before anything is touched: the JSON format is turned down, the host name is
// brought to one of its three spellings, and a write needs a person. After that vaelaConnect does
// the work and vaelaConnectDoc turns its steps into the text that is rendered.
lib::Error runVaelaConnect(lib::cmd::Command& c, bool add, bool write) {
  if (lib::Error e = rejectJSON(c)) return e;
  auto host = normalizeVaelaHost(hostFlag());
  if (!host) return host.error();
  // A preview skips this question, so an agent may still run connect without --write and show the
  // result. vaelaConnect does not ask it, so it has to be settled here, before write is passed on.
  if (write && !Ops().human()) {
    return NewUserError("KQ-VAELA-HUMAN", "Only you can change what runs in your agents.")
        .WithDetail("tessarin vaela " + c.Name() + " --write edits your agents' settings, so it refuses to run from an "
                    "agent's shell.")
        .WithHint("run it in a terminal window of your own, outside your agent (Claude Code's ! prefix counts as the "
                  "agent's shell)");
  }
  // The empty stop token means nothing can stop this run through it. An error here comes from the
  // paths or a settings file; a failed `claude mcp` call is a step in the result instead, so it is
  // shown in the document and does not by itself fail the command.
  auto r = vaelaConnect({}, *host, add, write);
  if (!r) return r.error();
  ui::Doc doc;
  for (auto& b : vaelaConnectDoc(*r)) doc.Add(std::move(b));
  return ui::renderDoc(doc);
}

// Builds both commands from one body, because they differ in their texts and in the value of add.
// Flags, argument rule and run function stay the same for the two, so a change to one reaches the
// other.
std::unique_ptr<lib::cmd::Command> newConnectCmd(bool add) {
  // The flag gets a raw pointer to this bool, and the run function below holds a copy of the
  // shared pointer, which keeps the bool alive after this function returns. Every call makes its
  // own, so --write on connect leaves disconnect alone.
  auto write = std::make_shared<bool>(false);
  auto c = std::make_unique<lib::cmd::Command>(
      add ? "connect" : "disconnect",
      add ? "Add Connect with Vaela to Claude Code, Cursor or Codex" : "Remove Connect with Vaela from Claude Code, Cursor or Codex");
  if (add) {
    c->long_help =
        "Without --write, shows what would change. With --write, adds the tessarin-vaela MCP\n"
        "server and a hook that gives the agent the current instruction, keeping every other\n"
        "setting and saving a backup of each file it changes. Running it again changes\n"
        "nothing.\n"
        "\n"
        "  claude-code  the MCP server through `claude mcp add --scope user`, the hook in\n"
        "               ~/.claude/settings.json\n"
        "  cursor       ~/.cursor/mcp.json and ~/.cursor/hooks.json\n"
        "  codex        ~/.codex/config.toml and ~/.codex/hooks.json (the hook works once\n"
        "               you trust it in Codex under /hooks or Settings > Hooks)\n"
        "\n"
        "Only a person at a terminal may use --write. Agents get nothing until Connect with\n"
        "Vaela is on in the app.";
    c->example =
        "  tessarin vaela connect\n  tessarin vaela connect --write\n  tessarin vaela connect --host cursor --write\n"
        "  tessarin vaela connect --host codex --write";
  } else {
    c->long_help =
        "Removes what tessarin vaela connect added and nothing else. Without --write it shows\n"
        "the change. Turning Connect with Vaela off in the app stops sharing everywhere at\n"
        "once.";
    c->example =
        "  tessarin vaela disconnect\n  tessarin vaela disconnect --write\n"
        "  tessarin vaela disconnect --host cursor --write\n  tessarin vaela disconnect --host codex --write";
  }
  c->args = lib::cmd::NoArgs();
  c->LocalFlagsOwn().String(&hostFlag(), "host", "", "claude-code", "Agent to change: claude-code, cursor or codex");
  c->LocalFlagsOwn().Bool(write.get(), "write", "", false, "Apply the change (default: only show it)");
  // add is fixed when the command is built, while *write is read when the command runs, after the
  // flags are parsed. Capturing the bool's value here would freeze it at false.
  c->run = [add, write](lib::cmd::Command& cmd, const lib::cmd::Args&) { return runVaelaConnect(cmd, add, *write); };
  return c;
}

// Reads the payload, asks the app through vaela::Hook and prints what comes back. The run function
// returns success on every path, since an error here would reach the agent as a failed hook.
std::unique_ptr<lib::cmd::Command> newHookCmd() {
  auto c = std::make_unique<lib::cmd::Command>("hook", "Run as an agent hook (reads the hook payload on stdin).");
  c->hidden = true;
  // A hook never fails its agent, not even for a colour theme that cannot be applied.
  c->annotations["enforcement"] = "true";
  c->LocalFlagsOwn().String(&hostFlag(), "host", "", "claude-code", "Hook host: claude-code, cursor or codex");
  c->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) -> lib::Error {
    vaela::Client client;
    // One second stays below the timeout of 3 seconds that connect writes into the Claude Code
    // hook entry, so a slow app uses up this limit before the agent gives up on the hook.
    client.timeout = std::chrono::milliseconds(1'000);
    client.home = HomeOrEmpty();
    // The input is read up to kHookInputLimit. The flag goes through vaela::HookHost and not
    // normalizeVaelaHost, so an unknown host raises no usage error in this command.
    std::string out = vaela::Hook(lib::ReadBounded(STDIN_FILENO, vaela::kHookInputLimit), vaela::HookHost(hostFlag()), client);
    // Empty output means there is nothing to tell the agent, and then not a byte is written. The
    // result of the write is dropped on purpose, so a closed stdout does not turn into an error.
    if (!out.empty()) (void)cmd.OutOrStdout().Exact().Write(out);  // the agent's JSON, exactly
    return {};
  };
  return c;
}

std::unique_ptr<lib::cmd::Command> newMCPCmd() {
  auto c = std::make_unique<lib::cmd::Command>("mcp", "Run the tessarin-vaela MCP server on stdio (bridges to Tessarin Vaela).");
  c->hidden = true;
  c->args = lib::cmd::NoArgs();
  c->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) -> lib::Error {
    vaela::Client client;
    client.timeout = std::chrono::milliseconds(10'000);
    client.home = HomeOrEmpty();
    vaela::Bridge bridge(client, buildinfo::Get().version);
    // On stdio, stdout carries the MCP messages themselves, so any other text printed there would
    // break the conversation with the agent. Unlike the hook, this command passes on the error
    // that Run returns.
    return bridge.Run({}, vaela::FdReader(STDIN_FILENO), cmd.OutOrStdout().Exact());
  };
  return c;
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newVaelaCmd() {
  auto c = std::make_unique<lib::cmd::Command>("vaela", "Let your coding agents adapt to how you are doing");
  c->long_help =
      "Tessarin Vaela works out from your own state how agents should work with you right\n"
      "now and hands agents only that instruction: never a score, never health data, and\n"
      "nothing goes through Tessarin's servers. Claude Code and Codex get it with every\n"
      "prompt and Cursor at the start of each conversation; all of them can ask for the\n"
      "current one through the tessarin-vaela MCP server.";
  c->Add(newConnectCmd(true));
  c->Add(newConnectCmd(false));
  c->Add(newStatusCmd());
  c->Add(newTrialCmd());
  // The names hook and mcp are part of the command lines that connect stores in the agents'
  // settings, such as "/opt/t/tessarin vaela hook". Renaming either would break the entries people
  // already have.
  c->Add(newHookCmd());
  c->Add(newMCPCmd());
  return c;
}

}  // namespace vaelacmd
