// The facts hook installers.
#include "facts/installers.h"

#include <functional>
#include <vector>

#include "guard/install.h"
#include "lib/json.h"
#include "lib/text.h"

namespace facts {

namespace {

using lib::json::Value;

// One event to hook and the matcher written into its entry. The matcher must not be null, since
// EntryFor reads its first character to decide whether to write the key.
struct EventSpec {
  const char* name;
  const char* matcher;  // "" for none
};

constexpr const char* kClaudeMatcher = "Bash|Edit|Write|MultiEdit|NotebookEdit|Read|mcp__.*";
// Droid's own tool names, such as Execute and Create, which differ from the Claude Code names
// above.
constexpr const char* kDroidMatcher = "Execute|Edit|Create|ApplyPatch|Read|mcp__.*";

// The result points into function-local statics, so it stays valid after the call; nullptr means
// an unknown host. Table order is also the order in which events are changed, and so decides which
// malformed event is reported first.
const std::vector<EventSpec>* EventsOf(std::string_view host) {
  static const std::vector<EventSpec> claude = {{"PreToolUse", kClaudeMatcher},
                                                {"PostToolUse", kClaudeMatcher},
                                                {"PostToolUseFailure", kClaudeMatcher},
                                                {"UserPromptSubmit", ""},
                                                {"SessionEnd", ""}};
  static const std::vector<EventSpec> cursor = {
      {"afterShellExecution", ""}, {"afterMCPExecution", ""}, {"postToolUse", "^(Write|Delete)$"}, {"sessionEnd", ""}};
  static const std::vector<EventSpec> droid = {
      {"PreToolUse", kDroidMatcher}, {"PostToolUse", kDroidMatcher}, {"UserPromptSubmit", ""}, {"SessionEnd", ""}};
  if (host == "claude-code") return &claude;
  if (host == "cursor") return &cursor;
  if (host == "droid") return &droid;
  return nullptr;
}

// This text is also how our entries are found again. If it changes, entries already written to
// users' files are no longer recognised: a merge would add a second one beside them and a removal
// would leave them.
std::string Suffix(std::string_view host) {
  std::string s = " velmora telemetry facts hook";
  if (host == "cursor") s += " --host cursor";
  if (host == "droid") s += " --host droid";
  return s;
}

// Compares the end of the command and ignores the executable, so an entry that points at an old
// install path still counts as ours. The host option is part of the ending: a command ending in
// "--host cursor" is not ours for claude-code.
bool CommandIsOurs(const Value& hook, std::string_view host) {
  if (!hook.is_object()) return false;
  auto c = hook.find("command");
  if (c == hook.end() || !c->is_string()) return false;
  return lib::TrimSpace(c->get_ref<const std::string&>()).ends_with(Suffix(host));
}

// Cursor keeps the command in the entry itself, while the other hosts nest commands in a "hooks"
// list, where one match makes the whole entry ours.
bool IsOurs(std::string_view host, const Value& entry) {
  if (!entry.is_object()) return false;
  if (host == "cursor") return CommandIsOurs(entry, host);
  auto hooks = entry.find("hooks");
  if (hooks == entry.end() || !hooks->is_array()) return false;
  for (const Value& h : *hooks) {
    if (CommandIsOurs(h, host)) return true;
  }
  return false;
}

// Builds the whole entry afresh, so a merge also brings an older entry's timeout and matcher up to
// date.
Value EntryFor(std::string_view host, std::string_view exe, const EventSpec& ev) {
  Value e = Value::object();
  if (host == "cursor") {
    e["command"] = HookCommand(host, exe);
    e["timeout"] = 5;
  } else {
    Value h = Value::object();
    h["type"] = "command";
    h["command"] = HookCommand(host, exe);
    h["timeout"] = 5;
    e["hooks"] = Value::array({h});
  }
  if (*ev.matcher) e["matcher"] = ev.matcher;
  return e;
}

// The event table of the document: the object itself for droid, else its "hooks";
// nullptr when absent and not to be made.
lib::Result<Value*> Table(Value& doc, std::string_view host, bool create) {
  if (host == "droid") return &doc;
  auto it = doc.find("hooks");
  if (it == doc.end()) {
    // A successful result holding nullptr means there is nothing to edit, which callers must tell
    // apart from an error.
    if (!create) return static_cast<Value*>(nullptr);
    doc["hooks"] = Value::object();
    return &doc["hooks"];
  }
  // A "hooks" of another type is reported rather than replaced, so the user's content is not lost.
  if (!it->is_object()) return lib::Fail(lib::Err("\"hooks\" in the file is not an object"));
  return &*it;
}

using Change = std::function<lib::Error(Value& table, const std::vector<EventSpec>& events)>;

// The common path of merging and removing: parse, find the event table, let change edit it, then
// produce the new text. The edits are made on a local document, so an error halfway, even from
// change after some events are done, leaves the caller with the error and no partial text. With
// create false nothing is added to the file.
lib::Result<HookEdit> Rewrite(std::string_view host, std::string_view text, const Change& change, bool create) {
  const std::vector<EventSpec>* events = EventsOf(host);
  if (!events) return lib::Fail(lib::Err("unknown host " + lib::Quote(host)));
  // Removing from a blank file hands the text back as it was. A merge goes on with blank text,
  // which is treated as an empty object.
  if (!create && lib::TrimSpace(text).empty()) return HookEdit{std::string(text), false};
  auto doc = guard::ParseSettingsObject(text, "the file is not valid JSON (fix or move it first)",
                                        "the file must be a JSON object");
  if (!doc) return lib::Fail(doc.error());
  auto table = Table(*doc, host, create);
  if (!table) return lib::Fail(table.error());
  if (!*table) return HookEdit{std::string(text), false};
  // An existing "version" is kept whatever its value.
  if (host == "cursor" && create && !doc->contains("version")) (*doc)["version"] = 1;
  // "version" may just have been added to the document the table lives in.
  Value* t = host == "droid" ? &*doc : &(*doc)["hooks"];
  if (lib::Error e = change(*t, *events)) return lib::Fail(e);
  // Gets the original text as well as the document, since the result must say whether anything
  // changed.
  auto merged = guard::FinishSettings(text, *doc);
  if (!merged) return lib::Fail(merged.error());
  return HookEdit{std::move(merged->text), merged->changed};
}

}  // namespace

// Quoting touches the executable alone, so the ending stays the same and CommandIsOurs recognises
// both forms.
std::string HookCommand(std::string_view host, std::string_view exe) { return guard::ShellWord(exe) + Suffix(host); }

// Rebuilds the list of each event in the host's table. Others' entries keep their order, our first
// entry is replaced where it stands, further ones of ours are dropped, and with none present ours
// goes last: [other, ours, ours] becomes [other, new]. A second merge with the same executable
// therefore changes nothing.
lib::Result<HookEdit> MergeHooks(std::string_view host, std::string_view text, std::string_view exe) {
  return Rewrite(
      host, text,
      [&](Value& table, const std::vector<EventSpec>& events) -> lib::Error {
        for (const EventSpec& ev : events) {
          Value list = Value::array();
          auto it = table.find(ev.name);
          if (it != table.end() && !it->is_array()) return lib::Err(std::string(ev.name) + " in the file is not a list");
          bool placed = false;
          if (it != table.end()) {
            for (const Value& entry : *it) {
              if (!IsOurs(host, entry)) {
                list.push_back(entry);
              } else if (!placed) {
                list.push_back(EntryFor(host, exe, ev));
                placed = true;
              }
            }
          }
          if (!placed) list.push_back(EntryFor(host, exe, ev));
          table[ev.name] = std::move(list);
        }
        return {};
      },
      true);
}

// An event whose list ends up empty is erased instead of left as []. The "hooks" object and
// "version" stay, so a Cursor file that held nothing but our entries becomes
// {"hooks":{},"version":1}.
lib::Result<HookEdit> RemoveHooks(std::string_view host, std::string_view text) {
  return Rewrite(
      host, text,
      [&](Value& table, const std::vector<EventSpec>& events) -> lib::Error {
        for (const EventSpec& ev : events) {
          auto it = table.find(ev.name);
          if (it == table.end()) continue;
          if (!it->is_array()) return lib::Err(std::string(ev.name) + " in the file is not a list");
          Value kept = Value::array();
          for (const Value& entry : *it) {
            if (!IsOurs(host, entry)) kept.push_back(entry);
          }
          if (kept.empty()) {
            table.erase(ev.name);
          } else {
            table[ev.name] = std::move(kept);
          }
        }
        return {};
      },
      false);
}

// An unknown host, unparsable text or a missing table gives false rather than an error. The
// executable, matcher and timeout are not compared, so true does not mean that a merge would
// change nothing.
bool HooksInstalled(std::string_view host, std::string_view text) {
  const std::vector<EventSpec>* events = EventsOf(host);
  if (!events) return false;
  auto doc = guard::ParseSettingsObject(text, "invalid", "null");
  if (!doc) return false;
  auto table = Table(*doc, host, false);
  if (!table || !*table) return false;
  for (const EventSpec& ev : *events) {
    auto it = (*table)->find(ev.name);
    if (it == (*table)->end() || !it->is_array()) return false;
    bool ours = false;
    for (const Value& entry : *it) ours = ours || IsOurs(host, entry);
    if (!ours) return false;
  }
  return true;
}

}  // namespace facts
