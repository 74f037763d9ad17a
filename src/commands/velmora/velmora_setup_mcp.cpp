// The claude-code-mcp and codex-mcp steps of setup: the Velmora plug-in (or, with a
// team's own API base, a user-scope server) in Claude Code, and what Codex needs, which
// setup only tells. Server names come from the user's files: programs get them as
// arguments, never through a shell, and fix lines quote them.
#include <algorithm>

#include "cli/errors.h"
#include "commands/velmora/velmora_setup.h"
#include "lib/text.h"
#include "proc/external.h"
#include "telemetrysettings/codex_config.h"

namespace velmoracmd {
using namespace cli;

namespace {

// Meant for people to paste. installClaudePlugin runs the same two commands itself as separate
// argument lists, so a change here has to be matched there.
constexpr const char* kPluginInstallLine =
    "claude plugin marketplace add tessarin-ai/velmora-plugin && claude plugin install velmora@tessarin --scope user";
constexpr const char* kPluginEnableLine = "claude plugin enable velmora@tessarin --scope user";
constexpr const char* kCodexPluginLine =
    "codex plugin marketplace add tessarin-ai/velmora-plugin && codex plugin add velmora@tessarin && codex mcp login "
    "velmora";

std::string OwnServerAddLine(const std::string& url) {
  return "claude mcp add --scope user --transport http velmora " + url;
}

// The separator goes in once out holds text, so an empty list gives an empty string and "a", "b"
// with " && " gives "a && b".
std::string JoinTexts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// A program's answer as a row shows it: the frame's cleaning of outside text, one line.
std::string ShownLine(std::string_view output, const lib::Error& err) {
  return platformText(firstLine(output, err));
}

}  // namespace

// ---- texts -----------------------------------------------------------------------------------

std::string serverList(const std::vector<std::string>& names) {
  // Needs at least one name, and its callers test for an empty list first. The last quoted name is
  // taken off and joined with "and": a, b, c becomes the "a", "b" and "c" servers, while a single
  // name returns early in the singular.
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(lib::Quote(n));
  if (q.size() == 1) return "the " + q[0] + " server";
  std::string last = q.back();
  q.pop_back();
  return "the " + JoinTexts(q, ", ") + " and " + last + " servers";
}

// A word made of ASCII letters, digits, underscore, dot and dash is returned bare. Everything else
// is put in single quotes, where a shell expands nothing. The empty word counts as not plain and
// becomes '', since otherwise the argument would vanish from the pasted command.
std::string setupShellQuote(std::string_view word) {
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A name that begins with a dash would be read as an option, so it goes after --, and the scope
// option then has to come before that marker. claudeMCPStep builds the same two shapes as argument
// lists, and both must change together.
std::string claudeRemoveCommand(std::string_view name) {
  if (name.starts_with('-')) return "claude mcp remove --scope user -- " + setupShellQuote(name);
  return "claude mcp remove " + setupShellQuote(name) + " --scope user";
}

std::string codexRemoveCommand(std::string_view name) {
  if (name.starts_with('-')) return "codex mcp remove -- " + setupShellQuote(name);
  return "codex mcp remove " + setupShellQuote(name);
}

std::string mcpGetField(std::string_view output, std::string_view key) {
  for (std::string_view line : proc::OutputLines(output)) {
    line = lib::TrimSpace(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lib::EqualFold(lib::TrimSpace(line.substr(0, colon)), key)) {
      return std::string(lib::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

// Blank lines are passed over. If the output holds nothing else, the error's own message stands
// in, and without an error the result is empty.
std::string firstLine(std::string_view output, const lib::Error& err) {
  for (std::string_view line : proc::OutputLines(output)) {
    line = lib::TrimSpace(line);
    if (!line.empty()) return std::string(line);
  }
  return err ? err.Message() : std::string();
}

// ---- claude-code-mcp ---------------------------------------------------------------------------

setupStep setupRun::claudeMCPStep() {
  const char* id = "claude-code-mcp";
  setupEffects& ops = setupOps();
  if (!ops.look_path("claude")) {
    return {id, "skipped", "Claude Code (claude) is not on your PATH", "install Claude Code, then tessarin velmora setup"};
  }
  // A custom base leaves here, before the plugin state, the managed settings or duplicates are
  // looked at; the rest of the step deals with the default address alone.
  if (!defaultURLInUse(home)) return claudeOwnServerStep(velmoraBase(home) + "/v1/mcp");
  // Stays empty unless this run installs the plugin, so both "done" rows below can start with it
  // unconditionally.
  std::string prefix;
  // State 1 means installed at user scope and not turned off, 2 means the user turned it off, and
  // the rest means not installed for the user. A plugin that was turned off is left that way, with
  // the enable command as the fix.
  switch (claudeVelmoraPluginState(home)) {
    case 2:
      return {id, "skipped", "you turned the Velmora plugin off in Claude Code, so Claude Code has no Velmora server",
              kPluginEnableLine};
    case 1:
      break;
    default:
      // Tested before the check flag, so a check and a real run report the same skipped row and no
      // install is tried against the organization's list.
      if (managedBlocksVelmoraMarketplace()) {
        return {id, "skipped", "your organization's managed Claude Code settings do not allow the tessarin marketplace",
                "ask whoever manages your Claude Code settings to add tessarin-ai/velmora-plugin to "
                "strictKnownMarketplaces"};
      }
      if (check) {
        return {id, "missing", "the Velmora plugin is not installed for all your projects",
                std::string("tessarin velmora setup (or ") + kPluginInstallLine + ")"};
      }
      if (lib::Error e = installClaudePlugin()) {
        return {id, "failed", "could not install the Velmora plugin: " + e.Message(), kPluginInstallLine};
      }
      prefix = "installed the Velmora plugin for all your projects; ";
  }
  setupStep row{id, "done",
                prefix + "the Velmora plugin provides the velmora MCP server; if Claude Code has not signed you in, "
                         "run /mcp there",
                ""};
  // Looked up after the install branch, so a plugin installed a moment ago also has its duplicates
  // cleared in the same run.
  std::vector<std::string> dups = claudeUserMCPServersAt(home, defaultVelmoraMCPURL());
  if (dups.empty()) return row;
  std::vector<std::string> removes;
  // Kept parallel to dups: removes[i] is the command for dups[i], which the failure path below
  // relies on to cut the list.
  for (const auto& n : dups) removes.push_back(claudeRemoveCommand(n));
  if (check) {
    return {id, "missing",
            "the Velmora plugin provides the velmora MCP server, and " + serverList(dups) +
                " in your user config duplicates it",
            "tessarin velmora setup (or " + JoinTexts(removes, " && ") + ")"};
  }
  for (std::size_t i = 0; i < dups.size(); ++i) {
    const std::string& n = dups[i];
    // These words go to the program as they are, so the name is not shell-quoted here, unlike in
    // the command text of the fix.
    std::vector<std::string> args = n.starts_with('-') ? std::vector<std::string>{"mcp", "remove", "--scope", "user", "--", n}
                                                       : std::vector<std::string>{"mcp", "remove", n, "--scope", "user"};
    setupRan ran = ops.run(ctx, "claude", args);
    if (ran.error) {
      // The loop stops at the first failure and the fix lists that command and those after it.
      // With "-odd" and "velmora", a failure at i = 1 leaves just the velmora command, because
      // -odd is already gone.
      std::vector<std::string> left(removes.begin() + static_cast<std::ptrdiff_t>(i), removes.end());
      return {id, "failed",
              "could not remove the user-scope " + n + " server that duplicates the plugin's: " +
                  ShownLine(ran.output, ran.error),
              JoinTexts(left, " && ")};
    }
  }
  return {id, "done",
          prefix + "the Velmora plugin provides the velmora MCP server; removed " + serverList(dups) +
              " from your user config, which duplicated it (restart Claude Code)",
          ""};
}

lib::Error setupRun::installClaudePlugin() {
  setupEffects& ops = setupOps();
  // Names the failing command by its first two words, as in "claude plugin install: ...", so an
  // argument list passed here needs at least two entries.
  auto run = [&](const std::vector<std::string>& args) -> lib::Error {
    setupRan ran = ops.run(ctx, "claude", args);
    if (!ran.error) return {};
    return lib::Err("claude " + args[0] + " " + args[1] + ": " + ShownLine(ran.output, ran.error));
  };
  // An already recorded marketplace is not added again; the install alone is enough then.
  if (!velmoraMarketplaceAutoUpdate(home).known) {
    if (lib::Error e = run({"plugin", "marketplace", "add", kVelmoraMarketplaceRepo})) return e;
  }
  if (lib::Error e = run({"plugin", "install", kVelmoraPluginID, "--scope", "user"})) return e;
  // A clean exit is not taken as proof. The state is read back from the files under home, and if
  // it is not 1 the step fails, for example when Claude Code keeps its configuration in another
  // directory.
  if (claudeVelmoraPluginState(home) == 1) return {};
  return lib::Err("Claude Code reports it installed, but " + home + "/.claude does not list it (is CLAUDE_CONFIG_DIR set?)");
}

setupStep setupRun::claudeOwnServerStep(const std::string& url) {
  const char* id = "claude-code-mcp";
  setupEffects& ops = setupOps();
  // Runs in check mode too, since it asks and changes nothing. An error from it is taken to mean
  // that no server called velmora exists.
  setupRan got = ops.run(ctx, "claude", {"mcp", "get", "velmora"});
  if (!got.error) {
    setupStep row{id, "done", "Claude Code has the velmora MCP server", ""};
    std::string f = platformText(mcpGetField(got.output, "URL"));
    // A differing address is reported ahead of a pending approval, as approving the wrong server
    // would not help. When the output has no URL line, f is empty and no mismatch is claimed.
    if (!f.empty() && !sameMCPURL(f, url)) {
      row.Detail += " (it points at " + f + ")";
      row.Fix = "claude mcp remove velmora, then tessarin velmora setup";
    } else if (lib::ToLower(got.output).find("needs authentication") != std::string::npos) {
      // Lower-cased first, so "Needs Authentication" matches as well.
      row.Detail += ", not yet approved";
      row.Fix = "in Claude Code run /mcp, pick velmora and approve it in your browser";
    }
    return row;
  }
  if (check) return {id, "missing", "Claude Code has no velmora MCP server for " + url, OwnServerAddLine(url)};
  setupRan added = ops.run(ctx, "claude", {"mcp", "add", "--scope", "user", "--transport", "http", "velmora", url});
  if (added.error) {
    return {id, "failed", "claude mcp add failed: " + ShownLine(added.output, added.error), OwnServerAddLine(url)};
  }
  return {id, "done",
          "added velmora (" + url +
              ") to Claude Code for all your projects; Claude Code asks you to approve Velmora in your browser the "
              "first time it uses it (or run /mcp there)",
          ""};
}

setupStep setupRun::skipMCPStep() {
  const char* id = "claude-code-mcp";
  // Skipping still tells the user what would be needed: the add command for a custom base,
  // otherwise a line chosen by the plugin state, or no fix when the plugin already serves.
  if (!defaultURLInUse(home)) return {id, "skipped", "--skip-mcp", OwnServerAddLine(velmoraBase(home) + "/v1/mcp")};
  switch (claudeVelmoraPluginState(home)) {
    case 1: return {id, "skipped", "--skip-mcp (the Velmora plugin provides the server)", ""};
    case 2: return {id, "skipped", "--skip-mcp (you turned the Velmora plugin off)", kPluginEnableLine};
    default: return {id, "skipped", "--skip-mcp", kPluginInstallLine};
  }
}

// ---- codex-mcp -----------------------------------------------------------------------------------

std::optional<setupStep> setupRun::codexMCPStep() {
  const char* id = "codex-mcp";
  // No value means that the report gets no Codex row at all, unlike Claude Code, whose absence is
  // reported as skipped.
  if (!setupOps().look_path("codex")) return std::nullopt;
  // This step runs no program and writes no file in either mode, so an open item is "missing" in a
  // check and "skipped" in a real run.
  const std::string s = check ? "missing" : "skipped";
  telemetrysettings::codexConfig cfg = telemetrysettings::readCodexConfig(home);
  auto removes = [](const std::vector<std::string>& names) {
    std::vector<std::string> r;
    for (const auto& n : names) r.push_back(codexRemoveCommand(n));
    return JoinTexts(r, " && ");
  };
  // Comes before the test for a custom base, so an active plugin decides the row in either case
  // and its duplicates are sought at the default address.
  if (cfg.velmoraPlugin()) {
    auto dups = cfg.serversAt(defaultVelmoraMCPURL());
    if (dups.empty()) {
      return setupStep{id, "done",
                       "the Velmora plugin provides the velmora MCP server in Codex; sign in with codex mcp login velmora",
                       ""};
    }
    return setupStep{id, s,
                     "the Velmora plugin provides the velmora MCP server in Codex, and " + serverList(dups) +
                         " in ~/.codex/config.toml duplicates it",
                     removes(dups)};
  }
  if (defaultURLInUse(home)) {
    // Looks for an explicit enabled = false, held as text in the parsed values. Without this
    // branch a plugin the user switched off would be reported as one to add.
    auto off = cfg.values.find(telemetrysettings::joinKey({"plugins", kVelmoraPluginID, "enabled"}));
    if (off != cfg.values.end() && off->second == "false") {
      return setupStep{id, s, "the Velmora plugin is turned off in Codex",
                       "set enabled = true under [plugins.\"velmora@tessarin\"] in ~/.codex/config.toml"};
    }
    auto dups = cfg.serversAt(defaultVelmoraMCPURL());
    if (dups.empty()) {
      return setupStep{id, s, "Codex is installed; add the Velmora plugin, then sign in to Velmora in your browser",
                       kCodexPluginLine};
    }
    // The removals come before the plugin commands and are joined with &&, so the plugin is added
    // only once the user's own servers are gone.
    return setupStep{id, s, "Codex reaches Velmora through " + serverList(dups) + " of your own; switch to the Velmora plugin",
                     removes(dups) + " && " + kCodexPluginLine};
  }
  const std::string url = velmoraBase(home) + "/v1/mcp";
  // Matched by address, so a server under another name counts as connected too.
  if (!cfg.serversAt(url).empty()) return setupStep{id, "done", "~/.codex/config.toml has a velmora server for " + url, ""};
  return setupStep{id, s, "Codex is installed; connect it yourself, then approve Velmora in your browser",
                   "codex mcp add velmora --url " + url + " && codex mcp login velmora"};
}

}  // namespace velmoracmd
