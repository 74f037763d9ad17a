// What setup reads of Claude Code's own files (the plug-in, its marketplace and the
// user's MCP servers), and the plugin-updates step that turns the marketplace's
// auto-update on. The readers never write and never fail: a missing, unreadable or
// misshapen file says nothing.
#include <dirent.h>

#include <algorithm>
#include <set>

#include "cli/errors.h"
#include "commands/velmora/velmora_setup.h"
#include "guard/install.h"
#include "lib/files.h"
#include "lib/text.h"

namespace velmoracmd {
using namespace cli;

namespace {

// The fix for rows where the switch is left to the user: auto-update turned off by them, the step
// skipped by flag, or a failed write.
constexpr const char* kInAppAutoUpdate = "in Claude Code: /plugin, Marketplaces, tessarin, turn on auto-update";
// Claude Code's files are small; anything larger is not one of them.
constexpr std::size_t kClaudeFileLimit = 4u << 20;

// Folds a failed read and a failed parse into the same empty result, so callers cannot tell a
// missing file from a broken one. A step that must report the reason reads the file itself, as
// pluginUpdatesStep does before it edits.
std::optional<lib::json::Value> ReadClaudeJSON(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kClaudeFileLimit);
  if (f.error) return std::nullopt;
  auto v = lib::json::Parse(f.text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The pointer leads into v, so the parsed document must stay alive while it is used. A non-object
// gives null, but a member whose value is JSON null gives a valid pointer, which callers have to
// test for separately.
const lib::json::Value* ClaudeMember(const lib::json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string UserSettings(const std::string& home) { return home + "/.claude/settings.json"; }
std::string KnownMarketplaces(const std::string& home) { return home + "/.claude/plugins/known_marketplaces.json"; }

}  // namespace

std::vector<std::string> managedSettingsFiles(const std::string& dir) {
  // Listed whether or not it exists, since the readers of this list treat a missing file as
  // silent.
  std::vector<std::string> out{dir + "/managed-settings.json"};
  const std::string sub = dir + "/managed-settings.d";
  DIR* d = ::opendir(sub.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The size test leaves out a file named just ".json", which is exactly 5 characters long.
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, and the readers of this list stop at the first file that decides,
  // so the sort keeps their answer stable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out.push_back(sub + "/" + n);
  return out;
}

// Presence and value are reported apart: an entry without autoUpdate, or with a non-boolean such
// as the string "true", gives present with an empty autoUpdate.
tessarinEntryFound tessarinEntry(const std::string& path) {
  auto doc = ReadClaudeJSON(path);
  if (!doc || !doc->is_object()) return {};
  const lib::json::Value* markets = ClaudeMember(*doc, "extraKnownMarketplaces");
  if (!markets || !markets->is_object()) return {};
  const lib::json::Value* entry = ClaudeMember(*markets, kVelmoraMarketplace);
  if (!entry) return {};
  tessarinEntryFound found{.present = true};
  if (const lib::json::Value* au = ClaudeMember(*entry, "autoUpdate"); au && au->is_boolean()) found.autoUpdate = au->get<bool>();
  return found;
}

// Managed settings win over the user's settings, which win over the toggle in the known
// marketplaces file. With false in settings and true in the known file, the result is false with
// source "settings".
autoUpdateState velmoraMarketplaceAutoUpdate(const std::string& home) {
  // The first managed file holding a boolean ends the search. inSettings and known stay false on
  // this return, so they mean nothing when source is "managed".
  for (const auto& file : setupOps().managed_settings_files()) {
    if (auto e = tessarinEntry(file); e.autoUpdate) {
      return autoUpdateState{.value = *e.autoUpdate, .set = true, .source = "managed"};
    }
  }
  autoUpdateState s;
  tessarinEntryFound user = tessarinEntry(UserSettings(home));
  // Noted even when the entry has no autoUpdate, because pluginUpdatesStep uses it to choose the
  // file to write.
  s.inSettings = user.present;
  if (auto known = ReadClaudeJSON(KnownMarketplaces(home)); known && known->is_object()) {
    // Every entry must be an object for the file to count as a list of marketplaces.
    bool all_objects = std::all_of(known->begin(), known->end(), [](const auto& v) { return v.is_object(); });
    if (all_objects) {
      if (const lib::json::Value* entry = ClaudeMember(*known, kVelmoraMarketplace)) {
        s.known = true;
        if (const lib::json::Value* au = ClaudeMember(*entry, "autoUpdate"); au && au->is_boolean() && !user.autoUpdate) {
          s.value = au->get<bool>();
          s.set = true;
          s.source = "toggle";
        }
      }
    }
  }
  if (user.autoUpdate) {
    s.value = *user.autoUpdate;
    s.set = true;
    s.source = "settings";
  }
  return s;
}

// Needs an installation record for the user first, then looks in the user's settings for a
// switch-off.
int claudeVelmoraPluginState(const std::string& home) {
  auto doc = ReadClaudeJSON(home + "/.claude/plugins/installed_plugins.json");
  if (!doc) return 0;
  const lib::json::Value* plugins = ClaudeMember(*doc, "plugins");
  const lib::json::Value* entry = plugins ? ClaudeMember(*plugins, kVelmoraPluginID) : nullptr;
  if (!entry) return 0;
  auto for_user = [](const lib::json::Value& rec) {
    if (!rec.is_object()) return false;
    const lib::json::Value* scope = ClaudeMember(rec, "scope");
    // A record with no scope, a null one or an empty string counts as the user's; "project", for
    // instance, does not.
    if (!scope || scope->is_null()) return true;
    return scope->is_string() && (scope->get<std::string>() == "user" || scope->get<std::string>().empty());
  };
  bool user = false;
  // The entry may be a list of records or a single one; in a list, one record for the user is
  // enough.
  if (entry->is_array()) {
    user = std::any_of(entry->begin(), entry->end(), for_user);
  } else if (entry->is_object()) {
    user = for_user(*entry);
  }
  if (!user) return 0;
  auto settings = ReadClaudeJSON(UserSettings(home));
  if (!settings) return 1;
  const lib::json::Value* enabled = ClaudeMember(*settings, "enabledPlugins");
  const lib::json::Value* on = enabled ? ClaudeMember(*enabled, kVelmoraPluginID) : nullptr;
  // Only an explicit false means switched off; an absent or non-boolean value leaves the plugin
  // on.
  return on && on->is_boolean() && !on->get<bool>() ? 2 : 1;
}

// The first managed file with strictKnownMarketplaces as an array decides alone, and later files
// are not consulted. An empty array therefore blocks, while a null or other non-array value is
// passed over.
bool managedBlocksVelmoraMarketplace() {
  for (const auto& file : setupOps().managed_settings_files()) {
    auto doc = ReadClaudeJSON(file);
    if (!doc) continue;
    const lib::json::Value* strict = ClaudeMember(*doc, "strictKnownMarketplaces");
    if (!strict || strict->is_null() || !strict->is_array()) continue;
    for (const auto& el : *strict) {
      // Searching the serialized element finds the repository under whatever key it sits, also
      // inside a longer string such as a URL.
      if (lib::json::Dump(el, {.escape_html = false}).find(kVelmoraMarketplaceRepo) != std::string::npos) return false;
    }
    return true;
  }
  return false;
}

std::vector<std::string> claudeUserMCPServersAt(const std::string& home, std::string_view url) {
  auto doc = ReadClaudeJSON(home + "/.claude.json");
  if (!doc) return {};
  const lib::json::Value* servers = ClaudeMember(*doc, "mcpServers");
  if (!servers || !servers->is_object()) return {};
  // The set returns the names sorted, whatever order the parsed object has.
  std::set<std::string> names;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    const lib::json::Value& s = it.value();
    bool match = false;
    if (const lib::json::Value* u = ClaudeMember(s, "url"); u && u->is_string() && sameMCPURL(u->get<std::string>(), url)) {
      match = true;
    }
    // A server started by a command has no url member of its own but may carry the address among
    // its arguments.
    if (const lib::json::Value* args = ClaudeMember(s, "args"); !match && args && args->is_array()) {
      match = std::any_of(args->begin(), args->end(),
                          [&](const auto& a) { return a.is_string() && sameMCPURL(a.template get<std::string>(), url); });
    }
    if (match) names.insert(it.key());
  }
  return {names.begin(), names.end()};
}

// ---- plugin-updates ------------------------------------------------------------------------

lib::Result<std::pair<std::string, bool>> setAutoUpdate(std::string_view content, const std::vector<std::string>& keys) {
  // The second value of the result says whether the text changed. The path in keys must already
  // exist as objects; nothing along it is created.
  auto doc = guard::ParseSettingsObject(content, "not valid JSON (fix or move the file first)", "must be a JSON object");
  if (!doc) return lib::Fail(doc.error());
  // Walks inside doc rather than a copy, so the value set at the end is part of what gets encoded.
  lib::json::Value* at = &*doc;
  for (const auto& k : keys) {
    auto it = at->find(k);
    if (it == at->end() || !it->is_object()) return lib::Fail(lib::Err(lib::Quote(k) + " is not an object"));
    at = &*it;
  }
  // Already on: the original text goes back untouched, not re-encoded, and false tells the caller
  // not to write.
  if (auto it = at->find("autoUpdate"); it != at->end() && it->is_boolean() && it->get<bool>()) {
    return std::pair<std::string, bool>{std::string(content), false};
  }
  (*at)["autoUpdate"] = true;
  auto text = guard::EncodeSettings(*doc);
  if (!text) return lib::Fail(text.error());
  return std::pair<std::string, bool>{std::move(*text), true};
}

// Settled states are answered before check and the skip flag are looked at, so both modes give the
// same row for them. The flag matters only where a write would otherwise follow.
setupStep setupRun::pluginUpdatesStep() {
  const char* id = "plugin-updates";
  int state = claudeVelmoraPluginState(home);
  if (state == 2) {
    return {id, "skipped", "you turned the Velmora plugin off", "claude plugin enable velmora@tessarin --scope user"};
  }
  if (state == 0) {
    return {id, "skipped", "the Velmora plugin is not installed for all your projects",
            defaultURLInUse(home) ? "tessarin velmora setup (it installs the plugin)" : ""};
  }
  autoUpdateState a = velmoraMarketplaceAutoUpdate(home);
  if (a.source == "managed") {
    std::string detail = std::string("auto-update ") + (a.value ? "on" : "off") +
                         ", set by your organization's managed Claude Code settings";
    if (a.value) return {id, "done", detail, ""};
    return {id, "skipped", detail, "ask whoever manages your Claude Code settings"};
  }
  if (a.set && a.value) return {id, "done", "Claude Code keeps the Velmora plugin up to date", ""};
  // Set but false is the user's own choice, so it is reported and never overwritten.
  if (a.set) return {id, "skipped", "you turned off auto-update for the tessarin marketplace", kInAppAutoUpdate};
  // From here on no setting was found. Check mode must return here, before the code that writes.
  if (check) {
    return {id, "missing", "Claude Code does not update the Velmora plugin on its own",
            "tessarin velmora setup (or in Claude Code: /plugin, Marketplaces, tessarin, turn on auto-update)"};
  }
  if (setupOptions().skip_plugin_updates) return {id, "skipped", "--skip-plugin-updates", kInAppAutoUpdate};
  std::string file;
  std::vector<std::string> keys;
  // The settings entry is preferred because its value beats the toggle when read back. The key
  // paths differ since the known file holds marketplaces at its top level, while settings nest
  // them under extraKnownMarketplaces.
  if (a.inSettings) {
    file = UserSettings(home);
    keys = {"extraKnownMarketplaces", kVelmoraMarketplace};
  } else if (a.known) {
    file = KnownMarketplaces(home);
    keys = {kVelmoraMarketplace};
  } else {
    return {id, "skipped", "Claude Code has not recorded the tessarin marketplace yet",
            "restart Claude Code, then tessarin velmora setup (or in Claude Code: /plugin, Marketplaces, tessarin, "
            "turn on auto-update)"};
  }
  auto fail = [&](const lib::Error& e) { return setupStep{id, "failed", file + ": " + e.Message(), kInAppAutoUpdate}; };
  // Reads the file anew because the edit needs its raw text and the earlier readers dropped both
  // text and errors.
  lib::FileText f = lib::ReadRegularFile(file, kClaudeFileLimit);
  if (f.error) return fail(f.error);
  auto edited = setAutoUpdate(f.text, keys);
  if (!edited) return fail(edited.error());
  // If the fresh text already has auto-update on, nothing is written and the row is still "done".
  if (edited->second) {
    auto backup = guard::ReplaceFileBackup(file, f.text, edited->first);
    if (!backup) return fail(backup.error());
  }
  return {id, "done",
          "turned on auto-update for the tessarin marketplace: Claude Code updates the Velmora plugin after a "
          "session starts (turn it off any time under /plugin, Marketplaces)",
          ""};
}

}  // namespace velmoracmd
