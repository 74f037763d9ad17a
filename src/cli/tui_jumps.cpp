/*
 * Turns a hint that mentions a command into the key of the interface screen for that command.
 * tuiHint finds the program's name in the text and passes what follows to screenForCommand, which
 * collects the command words and shortens them from the end until a table knows the path. One
 * table maps paths to screens and the other lists paths that must not jump; both are built on
 * first use and then only read.
 */
#include "cli/tui_jumps.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/text.h"

namespace cli {

namespace {

const std::unordered_map<std::string, std::string>& screens() {
  static const std::unordered_map<std::string, std::string> table = [] {
    // Written by screen for reading, then turned round below into a map from path to key. Several
    // paths may share a screen: "vaela trial" and "vaela trial report" both give "vaelareport".
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"runtime", {"runtime", "runtime current", "runtime install", "runtime upgrade"}},
        {"mock", {"mock", "mock start", "mock list-scenarios", "mock describe"}},
        {"record", {"mock record"}},
        {"replay", {"mock replay"}},
        {"orgs", {"org", "org list", "org show", "org delete"}},
        {"projects", {"project", "project list", "project show", "project delete"}},
        {"apikeys", {"api-key", "api-key list", "api-key show", "api-key delete", "api-key revoke"}},
        {"config", {"config", "config show", "config path"}},
        {"velmorahub", {"velmora"}},
        {"velmorasetup", {"velmora setup"}},
        {"telemetryhub", {"velmora telemetry"}},
        {"telemetryon", {"velmora telemetry on"}},
        {"telemetryoff", {"velmora telemetry off"}},
        {"telemetrystatus", {"velmora telemetry status"}},
        {"guardhub", {"guard"}},
        {"guardstatus", {"guard status"}},
        {"guardreport", {"guard report"}},
        {"guardrules", {"guard rules"}},
        {"guardpack", {"guard rules add"}},
        {"guardcheck", {"guard check"}},
        {"guardallow", {"guard allow"}},
        {"guardinit", {"guard init"}},
        {"guardinstall", {"guard install"}},
        {"teamsync", {"guard sync"}},
        {"teamhub", {"guard team"}},
        {"teamstatus", {"guard team status"}},
        {"teamjoin", {"guard team join"}},
        {"teamleave", {"guard team leave"}},
        {"teamdecisions", {"guard team decisions"}},
        {"vaelahub", {"vaela"}},
        {"vaelastatus", {"vaela status"}},
        {"vaelaconnect", {"vaela connect"}},
        {"vaeladisconnect", {"vaela disconnect"}},
        {"vaelareport", {"vaela trial", "vaela trial report"}},
        {"init", {"init"}},
        {"install", {"install"}},
        {"sync", {"sync"}},
        {"env", {"env"}},
        {"local", {"local"}},
        {"cleanup", {"local cleanup"}},
        {"receiver", {"receiver"}},
        {"login", {"login"}},
        {"logout", {"logout"}},
        {"whoami", {"whoami"}},
        {"authstatus", {"auth status"}},
        {"authrefresh", {"auth refresh"}},
        {"usage", {"usage"}},
        {"zxmhub", {"zxm"}},
        {"zxmcatalog", {"zxm catalog"}},
        {"zxminit", {"zxm init"}},
        {"zxmvalidate", {"zxm validate"}},
        {"zxmdiff", {"zxm diff"}},
        {"zxmpublish", {"zxm publish"}},
        {"zxmpull", {"zxm pull"}},
        {"orvi",
         {"orvi", "orvi chat", "orvi personas", "orvi personas show", "orvi sessions", "orvi sessions show",
          "orvi version"}},
        {"mcp", {"mcp"}},
        {"feedback", {"feedback accept", "feedback reject"}},
        {"doctor", {"doctor"}},
        {"explain", {"explain"}},
        {"version", {"version"}},
        {"update", {"update"}},
    };
    std::unordered_map<std::string, std::string> out;
    for (const auto& [key, paths] : rows)
      for (const auto& p : paths) out.emplace(p, key);
    return out;
  }();
  return table;
}

// The commands without a screen: their hints never jump to the screen of a shorter path.
const std::unordered_set<std::string>& noScreens() {
  static const std::unordered_set<std::string> paths = {
      "ui",
      "completion",
      "mcp serve",
      "velmora ai-link",
      "velmora telemetry facts on",
      "velmora telemetry facts off",
      "velmora telemetry facts show",
      "velmora telemetry facts nudges",
      "update auto",
      "velmora telemetry proxy",
  };
  return paths;
}

// Trims the ends alone, so "'login'." becomes "login" while marks inside a word stay. A word of
// nothing but these marks comes back empty. The result is a view into the caller's text.
std::string_view trimPunct(std::string_view w) {
  constexpr std::string_view cut = "'`.,;";
  while (!w.empty() && cut.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && cut.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

}  // namespace

std::string screenForCommand(std::string_view words) {
  std::vector<std::string> path;
  for (std::string_view w : lib::Fields(words)) {
    w = trimPunct(w);
    // The command ends at the first flag or at a word that was pure punctuation. Trimming comes
    // first so that a quoted flag such as "'--json'" is recognised too.
    if (w.empty() || w.front() == '-') break;
    path.emplace_back(w);
  }
  // Longest path first, so that arguments drop away: "org show org_1" is not known, then "org
  // show" gives "orgs". The count is unsigned but stops at 1, and an empty path skips the loop.
  for (std::size_t n = path.size(); n >= 1; --n) {
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) joined += (i ? " " : "") + path[i];
    // Has to come before any further shortening: "mcp serve" would otherwise shrink to "mcp" and
    // open that screen.
    if (noScreens().contains(joined)) return {};
    // The first match is the most specific one: "guard rules add" gives "guardpack", not
    // "guardrules".
    if (auto it = screens().find(joined); it != screens().end()) return it->second;
  }
  return {};
}

// Returns the text to show and the screen to jump to; an empty second value means there is no
// jump.
std::pair<std::string, std::string> tuiHint(std::string_view hint) {
  std::string h(lib::TrimSpace(hint));
  if (h.empty()) return {};
  // The trailing space is part of the match, so a hint that ends with the bare program name is not
  // read as a command.
  constexpr std::string_view name = "tessarin ";
  auto at = h.find(name);
  // The hint names no command, so it is shown as it is, apart from the trimmed ends.
  if (at == std::string::npos) return {h, ""};
  std::string key = screenForCommand(std::string_view(h).substr(at + name.size()));
  // The login screen is reached directly, so its hint is reworded; for the other screens the text
  // stays.
  if (!key.empty()) return {key == "login" ? "Sign in, then try again." : h, key};
  // A hint that is itself a command without a screen is marked as something to type elsewhere:
  // "tessarin completion" becomes "In a terminal, run:  tessarin completion". When the command
  // sits inside a sentence, the sentence is left alone.
  if (h.starts_with(name)) return {"In a terminal, run:  " + h, ""};
  return {h, ""};
}

}  // namespace cli
