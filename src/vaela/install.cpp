// The JSON settings merges and checks.
#include "vaela/install.h"

#include <functional>

#include "guard/install.h"
#include "lib/json.h"
#include "lib/text.h"

namespace vaela {

namespace {

using lib::json::Value;

constexpr std::string_view kServer = "tessarin-vaela";
constexpr int kHookTimeout = 3;

// Gives the parsed top-level object. The short name goes into both messages, so a document of just
// null reports "settings must be a JSON object" for settings.
lib::Result<Value> ReadObject(std::string_view text, std::string_view short_name) {
  return guard::ParseSettingsObject(text, std::string(short_name) + " is not valid JSON (fix or move the file first)",
                                    std::string(short_name) + " must be a JSON object");
}

// Hands back a copy, so the caller edits it and stores it into the document only once the edit has
// worked. A missing "hooks" counts as an empty object; one of another type is an error, so that a
// value we don't understand is not overwritten.
lib::Result<Value> HooksOf(const Value& doc) {
  auto it = doc.find("hooks");
  if (it == doc.end()) return Value::object();
  if (!it->is_object()) return lib::Fail(lib::Err("\"hooks\" is not an object"));
  return *it;
}

// Compares only the tail of the command. An entry written for another path of the executable is
// therefore still ours: "'/old path/tessarin' vaela hook" ends with " vaela hook". Elements of an
// unexpected shape are simply not ours.
bool CommandEndsWith(const Value& v, std::string_view ending) {
  if (!v.is_object()) return false;
  auto it = v.find("command");
  return it != v.end() && it->is_string() && lib::TrimSpace(it->get_ref<const std::string&>()).ends_with(ending);
}

// A Claude Code or Codex element: a "hooks" list holding our command.
bool GroupHolds(const Value& element, std::string_view ending) {
  if (!element.is_object()) return false;
  auto it = element.find("hooks");
  if (it == element.end() || !it->is_array()) return false;
  for (const auto& h : *it) {
    // One matching command is enough to make the whole element count as ours.
    if (CommandEndsWith(h, ending)) return true;
  }
  return false;
}

// Builds the event's list anew: elements that are not ours keep their order, and the new entry
// goes last. A null entry means removal. Since every element of ours is left out first, repeated
// adds end with one entry, and older duplicates collapse into it.
lib::Error SetEvent(Value& hooks, const std::string& event, const std::function<bool(const Value&)>& ours,
                    const Value* entry) {
  Value list = Value::array();
  if (auto it = hooks.find(event); it != hooks.end()) {
    // Checked before hooks is touched, so on this error the caller's object is unchanged.
    if (!it->is_array()) return lib::Err("hooks." + event + " is not a list");
    for (const auto& e : *it) {
      if (!ours(e)) list.push_back(e);
    }
  }
  if (entry) list.push_back(*entry);
  if (list.empty()) {
    // An empty list takes its key with it. Erasing a key that was not there does nothing.
    hooks.erase(event);
  } else {
    hooks[event] = std::move(list);
  }
  return {};
}

Value CommandHook(std::string command) {
  Value h = Value::object();
  h["type"] = "command";
  h["command"] = std::move(command);
  h["timeout"] = kHookTimeout;
  return h;
}

// Needs the original bytes beside the edited document, as FinishSettings gives back both the new
// text and whether it changed.
lib::Result<Merge> Done(std::string_view input, const Value& doc) {
  auto m = guard::FinishSettings(input, doc);
  if (!m) return lib::Fail(m.error());
  return Merge{std::move(m->text), m->changed};
}

// Both HookCommand and the checks use this, so a command we write is one we later recognise;
// changing an ending would orphan the entries already in users' files. "claude-code" takes the
// last return. Its short ending does not match " vaela hook --host codex", because the comparison
// is made at the end of the command.
std::string Ending(std::string_view host) {
  if (host == "cursor") return " vaela hook --host cursor";
  if (host == "codex") return " vaela hook --host codex";
  return " vaela hook";
}

// Claude Code and Codex: one UserPromptSubmit element of ours.
lib::Result<Merge> MergePromptHook(std::string_view text, std::string_view exe, bool add, std::string_view host,
                                   std::string_view short_name) {
  auto doc = ReadObject(text, short_name);
  if (!doc) return lib::Fail(doc.error());
  auto hooks = HooksOf(*doc);
  if (!hooks) return lib::Fail(hooks.error());
  const std::string ending = Ending(host);
  Value entry = Value::object();
  entry["hooks"] = Value::array({CommandHook(HookCommand(exe, host))});
  // The entry is only borrowed for the call. Matching goes by the ending, so exe plays no part
  // when add is false.
  if (lib::Error e = SetEvent(
          *hooks, "UserPromptSubmit", [&](const Value& v) { return GroupHolds(v, ending); }, add ? &entry : nullptr)) {
    return lib::Fail(e);
  }
  // Drops the key when nothing is left in it, so removing our entry from a file that held nothing
  // else gives an empty object.
  if (hooks->empty()) {
    doc->erase("hooks");
  } else {
    (*doc)["hooks"] = std::move(*hooks);
  }
  return Done(text, *doc);
}

// Looks for the same ending as MergePromptHook but reports no errors: text that does not parse, or
// a level of the wrong type, is just false.
bool PromptHookIn(std::string_view text, std::string_view host) {
  auto doc = lib::json::Parse(text, {.keep_number_text = true});
  if (!doc || !doc->is_object()) return false;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return false;
  auto list = hooks->find("UserPromptSubmit");
  if (list == hooks->end() || !list->is_array()) return false;
  const std::string ending = Ending(host);
  for (const auto& e : *list) {
    if (GroupHolds(e, ending)) return true;
  }
  return false;
}

}  // namespace

// Only the executable goes through the quoting; the ending is plain words and must stay outside
// the quotes for the shell to split it into arguments.
std::string HookCommand(std::string_view exe, std::string_view host) { return guard::ShellWord(exe) + Ending(host); }

lib::Result<Merge> MergeClaudeSettings(std::string_view text, std::string_view exe, bool add) {
  return MergePromptHook(text, exe, add, "claude-code", "settings");
}

lib::Result<Merge> MergeCodexHooks(std::string_view text, std::string_view exe, bool add) {
  return MergePromptHook(text, exe, add, "codex", "hooks.json");
}

lib::Result<Merge> MergeCursorHooks(std::string_view text, std::string_view exe, bool add) {
  auto doc = ReadObject(text, "hooks.json");
  if (!doc) return lib::Fail(doc.error());
  // A version already present is kept, whatever its value. One is filled in on removal as well as
  // on adding.
  if (doc->find("version") == doc->end()) (*doc)["version"] = 1;
  auto hooks = HooksOf(*doc);
  if (!hooks) return lib::Fail(hooks.error());
  const std::string ending = Ending("cursor");
  Value entry = Value::object();
  // Cursor's entries hold the command directly, with no inner "hooks" list, hence CommandEndsWith
  // below instead of GroupHolds.
  entry["command"] = HookCommand(exe, "cursor");
  entry["timeout"] = kHookTimeout;
  if (lib::Error e = SetEvent(
          *hooks, "sessionStart", [&](const Value& v) { return CommandEndsWith(v, ending); }, add ? &entry : nullptr)) {
    return lib::Fail(e);
  }
  (*doc)["hooks"] = std::move(*hooks);
  // Unlike in MergePromptHook, an emptied "hooks" stays in the document as {}.
  return Done(text, *doc);
}

// The server is found by its key, not by its command, so adding replaces the whole value under
// that key and leaves the other servers alone.
lib::Result<Merge> MergeCursorMCP(std::string_view text, std::string_view exe, bool add) {
  auto doc = ReadObject(text, "mcp.json");
  if (!doc) return lib::Fail(doc.error());
  Value servers = Value::object();
  if (auto it = doc->find("mcpServers"); it != doc->end()) {
    if (!it->is_object()) return lib::Fail(lib::Err("\"mcpServers\" is not an object"));
    servers = *it;
  }
  if (add) {
    Value entry = Value::object();
    // The path goes in as it is, without shell quoting, because the arguments have a list of their
    // own.
    entry["command"] = std::string(exe);
    entry["args"] = Value::array({"vaela", "mcp"});
    servers[std::string(kServer)] = std::move(entry);
  } else {
    servers.erase(std::string(kServer));
  }
  (*doc)["mcpServers"] = std::move(servers);
  return Done(text, *doc);
}

// Present means that the entry is an object. If its command is missing or not a string, present is
// still true and the command is left empty.
Command MCPCommand(std::string_view json) {
  auto doc = lib::json::Parse(json, {.keep_number_text = true});
  if (!doc || !doc->is_object()) return {};
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return {};
  auto entry = servers->find(std::string(kServer));
  if (entry == servers->end() || !entry->is_object()) return {};
  Command c;
  c.present = true;
  if (auto cmd = entry->find("command"); cmd != entry->end() && cmd->is_string()) c.command = cmd->get<std::string>();
  return c;
}

bool ClaudeHookInstalled(std::string_view settings) { return PromptHookIn(settings, "claude-code"); }
bool CodexHookInstalled(std::string_view hooks) { return PromptHookIn(hooks, "codex"); }

// The two texts are judged apart: one that does not parse leaves only its own flag false.
CursorState CursorInstalled(std::string_view hooks, std::string_view mcp) {
  CursorState s;
  if (auto doc = lib::json::Parse(hooks, {.keep_number_text = true}); doc && doc->is_object()) {
    auto h = doc->find("hooks");
    if (h != doc->end() && h->is_object()) {
      auto list = h->find("sessionStart");
      if (list != h->end() && list->is_array()) {
        for (const auto& e : *list) s.hook = s.hook || CommandEndsWith(e, Ending("cursor"));
      }
    }
  }
  if (auto doc = lib::json::Parse(mcp, {.keep_number_text = true}); doc && doc->is_object()) {
    auto servers = doc->find("mcpServers");
    // The key alone is enough here, whatever its value, while MCPCommand also asks for an object.
    s.mcp = servers != doc->end() && servers->is_object() && servers->find(std::string(kServer)) != servers->end();
  }
  return s;
}

}  // namespace vaela
