#include "cli/traits.h"

#include <map>
#include <string_view>
#include <vector>

#include "lib/cmd.h"
#include "lib/coded.h"
#include "lib/text.h"

namespace cli {

namespace {

lib::cmd::Command* g_root = nullptr;
void (*g_complete)() = nullptr;

constexpr cmdTraits T(bool auth, bool net, bool writes, bool destr, bool longr, bool inter) {
  return cmdTraits{auth, net, writes, destr, longr, inter};
}

const std::map<std::string, cmdTraits, std::less<>>& Table() {
  static const std::map<std::string, cmdTraits, std::less<>> table = [] {
    std::map<std::string, cmdTraits, std::less<>> m;
    auto row = [&m](cmdTraits t, std::initializer_list<const char*> keys) {
      for (const char* k : keys) m[k] = t;
    };
    row(T(0, 0, 0, 0, 0, 0), {"velmora telemetry facts show", "runtime current", "mock", "mock describe",
                              "mock list-scenarios", "auth status", "orvi version", "mcp", "guard check", "guard rules",
                              "guard report", "guard status", "guard team status", "vaela status", "vaela trial",
                              "vaela trial report", "feedback", "env", "config show", "config path", "explain",
                              "version", "completion"});
    row(T(1, 1, 0, 0, 0, 0), {"whoami", "velmora telemetry proxy", "velmora ai-link", "usage", "org list", "org show",
                              "project list", "project show", "api-key list", "api-key show", "zxm catalog",
                              "zxm validate", "zxm diff", "orvi personas", "orvi personas show", "orvi sessions show"});
    row(T(0, 0, 1, 0, 0, 0), {"velmora telemetry facts nudges", "update auto", "init", "runtime install", "guard init",
                              "guard install", "guard team leave", "vaela connect", "vaela disconnect"});
    row(T(1, 1, 1, 0, 0, 0),
        {"auth refresh", "install", "sync", "runtime upgrade", "zxm init", "zxm pull", "guard sync", "guard team join"});
    row(T(1, 1, 0, 0, 0, 1), {"zxm publish", "orvi chat", "feedback accept", "feedback reject"});
    row(T(0, 0, 1, 0, 0, 1), {"guard rules add", "guard allow", "guard team decisions", "velmora telemetry facts on"});
    row(T(1, 1, 0, 1, 0, 0), {"org delete", "project delete", "api-key revoke", "api-key delete"});
    row(T(0, 0, 1, 0, 1, 0), {"mock record", "local", "receiver"});
    row(T(0, 0, 0, 0, 1, 0), {"mock start", "mock replay", "mcp serve"});
    row(T(0, 1, 1, 0, 0, 1), {"login", "update"});
    row(T(1, 1, 1, 0, 0, 1), {"velmora telemetry on", "velmora setup"});
    row(T(0, 1, 0, 0, 0, 0), {"velmora telemetry status", "doctor"});
    row(T(0, 0, 1, 1, 0, 1), {"local cleanup"});
    row(T(0, 1, 1, 0, 0, 0), {"logout"});
    row(T(1, 1, 0, 0, 1, 1), {"orvi"});
    row(T(0, 1, 1, 1, 0, 0), {"velmora telemetry off"});
    row(T(0, 0, 1, 1, 0, 0), {"velmora telemetry facts off"});
    row(T(0, 0, 0, 0, 1, 1), {"ui"});
    return m;
  }();
  return table;
}

const char* kKeys[6] = {"requires_auth", "network", "writes_files", "destructive", "long_running", "interactive"};

std::vector<bool*> TraitFields(cmdTraits& t) {
  return {&t.RequiresAuth, &t.Network, &t.WritesFiles, &t.Destructive, &t.LongRunning, &t.Interactive};
}

// `key` is helpKey(c).
void Visit(lib::cmd::Command& c, const std::string& key) {
  auto it = Table().find(key);
  if (it != Table().end()) {
    cmdTraits t = it->second;
    auto f = TraitFields(t);
    for (int i = 0; i < 6; ++i) c.annotations[kKeys[i]] = *f[i] ? "true" : "false";
  }
  for (lib::cmd::Command* child : c.Commands()) Visit(*child, childHelpKey(c, key, *child));
}

}  // namespace

bool safeToRun(const cmdTraits& t) { return !t.WritesFiles && !t.Destructive && !t.LongRunning && !t.Interactive; }
bool needsHuman(const cmdTraits& t) { return t.Interactive; }

std::string helpKey(lib::cmd::Command& c) {
  std::string path = c.CommandPath();
  std::string root = c.Root().Name();
  if (path.starts_with(root)) path = path.substr(root.size());
  return std::string(lib::TrimSpace(path));
}

std::string childHelpKey(lib::cmd::Command& parent, const std::string& key, lib::cmd::Command& child) {
  // A child shared with another parent has that parent's path; a nameless one is left to
  // helpKey's trimming.
  std::string_view name = child.NameView();
  if (child.Parent() != &parent || name.empty()) return helpKey(child);
  if (key.empty()) return std::string(name);
  std::string k;
  k.reserve(key.size() + 1 + name.size());
  k.append(key).push_back(' ');
  k.append(name);
  return k;
}

void applyTraits(lib::cmd::Command& root) { Visit(root, helpKey(root)); }

std::pair<cmdTraits, bool> traitsOf(lib::cmd::Command& c) {
  if (c.annotations.count("requires_auth")) {
    cmdTraits t;
    auto f = TraitFields(t);
    for (int i = 0; i < 6; ++i) {
      auto it = c.annotations.find(kKeys[i]);
      *f[i] = it != c.annotations.end() && it->second == "true";
    }
    return {t, true};
  }
  auto it = Table().find(helpKey(c));
  if (it != Table().end()) return {it->second, true};
  return {cmdTraits{}, false};
}

std::pair<cmdTraits, bool> traitsOfPath(std::string_view path) {
  auto it = Table().find(path);
  if (it == Table().end()) return {cmdTraits{}, false};
  return {it->second, true};
}

std::pair<std::string, std::set<std::string>> splitCommand(const std::string& line) {
  std::string_view rest = line;
  if (rest.starts_with("tessarin")) rest.remove_prefix(8);
  std::vector<std::string> path;
  std::set<std::string> flags;
  bool seen_flag = false;
  for (std::string_view w : lib::Fields(rest)) {
    if (w.starts_with("-")) {
      flags.insert(std::string(w.substr(0, w.find('='))));
      seen_flag = true;
    } else if (!seen_flag) {
      path.emplace_back(w);
    }
  }
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) joined += " ";
    joined += path[i];
  }
  return {joined, flags};
}

void SetTraitsRoot(lib::cmd::Command* root) {
  g_root = root;
  // Coded errors anywhere in the program judge their fix through this tree.
  lib::SetLineClassifier(&lineTraits);
}
void SetTraitsTreeCompleter(void (*complete)()) { g_complete = complete; }

std::pair<cmdTraits, bool> traitsForLine(const std::string& line) {
  auto words = lib::Fields(line);
  if (words.empty() || words[0] != "tessarin") return {cmdTraits{}, false};
  auto [path, flags] = splitCommand(line);
  if (flags.count("--help") || flags.count("-h") || path == "help" || path.starts_with("help ")) return {cmdTraits{}, true};
  if (!g_root) return {cmdTraits{}, false};
  if (g_complete) g_complete();
  lib::cmd::Args args;
  for (size_t i = 1; i < words.size(); ++i) args.emplace_back(words[i]);
  auto found = g_root->Find(args);
  if (!found.cmd || found.err) return {cmdTraits{}, false};
  if (found.cmd == g_root) {
    if (path.empty()) return {Table().at("ui"), true};
    return {cmdTraits{}, false};
  }
  auto [t, ok] = traitsOf(*found.cmd);
  std::string key = helpKey(*found.cmd);
  auto has = [&flags](const char* f) { return flags.count(f) > 0; };
  if (key == "local" && has("--https")) t.Interactive = true;
  if (key == "login" && has("--ci-token")) t.Interactive = false;
  if (key == "doctor" && !has("--online")) t.Network = false;
  if (key == "update") {
    if (has("--check") || (has("--json") && !has("--yes"))) {
      t = cmdTraits{};
      t.Network = true;
    } else if (has("--yes")) {
      t.Interactive = false;
    }
  }
  if (key == "velmora setup" && has("--check")) {
    t = cmdTraits{};
    t.Network = true;
  }
  return {t, ok};
}

lib::LineTraits lineTraits(const std::string& line) {
  auto [t, found] = traitsForLine(line);
  lib::LineTraits out;
  out.found = found;
  out.safe_to_run = found && safeToRun(t);
  out.needs_human = found && needsHuman(t);
  out.requires_auth = t.RequiresAuth;
  return out;
}

std::pair<bool, bool> classifyFix(const std::string& line) {
  auto [t, found] = traitsForLine(line);
  if (!found) return {false, false};
  return {safeToRun(t), needsHuman(t)};
}

}  // namespace cli
