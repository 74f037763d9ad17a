// The guard's groups in Claude Code's settings (~/.claude/settings.json or a project's
// .claude/settings.local.json), their merge, and the questions other commands ask of a
// settings document.
#include <fmt/format.h>

#include <array>

#include "guard/install.h"
#include "guard/install_internal.h"
#include "lib/text.h"

namespace guard {

namespace {

using install_internal::CommandHook;
using install_internal::StringMember;
using lib::json::Value;

// Builds the guard's hook groups for four Claude Code events, merges them into settings text,
// strips a legacy hook script and answers yes-or-no questions about installed hooks. A merge
// parses the text, edits a copy of its "hooks" object event by event and hands the document to
// Finish for the new text and a changed flag; no file is touched here. Merge and questions both
// know the guard by the ending of its command, so HookSettingsIntent and GuardEntryCommand must
// change together, or a second merge would add a second group.
constexpr std::string_view kInvalid = "settings are not valid JSON (fix or move the file first)";
constexpr std::string_view kLegacyScript = "velmora-intent-hook.py";
// Each name must also be a key that HookSettingsIntent fills in, because the merge looks it up
// with at(); an event built there but not listed here would never reach the settings.
constexpr std::array<std::string_view, 4> kEvents = {"PreToolUse", "PostToolUse", "SessionEnd", "UserPromptSubmit"};

Value Group(std::string_view matcher, std::string command, int timeout) {
  Value g = Value::object();
  if (!matcher.empty()) g["matcher"] = std::string(matcher);
  Value hooks = Value::array();
  hooks.push_back(CommandHook(std::move(command), timeout));
  g["hooks"] = std::move(hooks);
  return g;
}

Value OneGroup(Value g) {
  Value list = Value::array();
  list.push_back(std::move(g));
  return list;
}

// The hooks object's event list, or null when the document has none of it.
const Value* EventList(const Value& doc, std::string_view event) {
  if (!doc.is_object()) return nullptr;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return nullptr;
  auto list = hooks->find(event);
  if (list == hooks->end() || !list->is_array()) return nullptr;
  return &*list;
}

// Text that does not parse, a missing event and a list without a match all give false, so callers
// cannot tell them apart. The predicate gets raw list elements, which need not be objects.
bool AnyGroup(std::string_view settings, std::string_view event, const std::function<bool(const Value&)>& pred) {
  auto doc = lib::json::Parse(settings, {.keep_number_text = true});
  if (!doc) return false;
  const Value* list = EventList(*doc, event);
  if (!list) return false;
  for (const auto& g : *list) {
    if (pred(g)) return true;
  }
  return false;
}

bool HasLegacyHook(const Value& group) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& h : *hooks) {
    if (StringMember(h, "command").find(kLegacyScript) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Without intent the prompt hook is still installed, with --no-intent appended. Grep stands in the
// PreToolUse matcher alone, which is where GrepNudgeInstalled looks.
Value HookSettingsIntent(std::string_view exe, bool intent) {
  const std::string hook = ShellWord(exe) + " guard hook";
  Value events = Value::object();
  events["PreToolUse"] = OneGroup(Group("Bash|Edit|Write|MultiEdit|NotebookEdit|Read|Grep|mcp__.*", hook, 10));
  events["PostToolUse"] = OneGroup(Group("Bash|Edit|Write|MultiEdit|NotebookEdit|Read|mcp__.*", hook, 10));
  events["SessionEnd"] = OneGroup(Group("", hook, 5));
  events["UserPromptSubmit"] = OneGroup(Group("", intent ? hook : hook + " --no-intent", 5));
  Value doc = Value::object();
  doc["hooks"] = std::move(events);
  return doc;
}

std::string GuardEntryCommand(const Value& group) {
  if (!group.is_object()) return {};
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return {};
  for (const auto& h : *hooks) {
    std::string cmd(lib::TrimSpace(StringMember(h, "command")));
    // "/usr/bin/x guard hook" counts, while "x guard hook --host cursor" does not, so another
    // host's hook is not taken for this one.
    if (cmd.ends_with(" guard hook") || cmd.ends_with(" guard hook --no-intent")) return cmd;
  }
  return {};
}

bool IsGuardEntry(const Value& group) { return !GuardEntryCommand(group).empty(); }

lib::Result<Merged> MergeClaudeSettingsIntent(std::string_view settings, std::string_view exe, bool intent) {
  auto doc = install_internal::ParseObject(settings, kInvalid, "settings must be a JSON object");
  if (!doc) return lib::Fail(doc.error());
  Value hooks = Value::object();
  if (auto it = doc->find("hooks"); it != doc->end()) {
    // A member of the wrong type stops the merge instead of being overwritten.
    if (!it->is_object()) return lib::Fail(lib::Err("\"hooks\" in settings is not an object"));
    hooks = *it;
  }
  const Value desired = HookSettingsIntent(exe, intent)["hooks"];
  for (std::string_view event : kEvents) {
    Value existing = Value::array();
    if (auto it = hooks.find(event); it != hooks.end()) {
      if (!it->is_array()) return lib::Fail(lib::Err(fmt::format("hooks.{} in settings is not a list", event)));
      existing = *it;
    }
    // The callback keeps nothing of an old guard group: the first one gives its place to the
    // desired group and later ones vanish, so [A, guard, B, guard] becomes [A, new, B].
    Value merged = MergeInPlace(
        existing, IsGuardEntry, [](const Value&) { return std::pair<Value, bool>{Value(), false}; },
        desired.at(std::string(event)));
    if (merged.empty()) {
      hooks.erase(std::string(event));
    } else {
      hooks[std::string(event)] = std::move(merged);
    }
  }
  (*doc)["hooks"] = std::move(hooks);
  return install_internal::Finish(settings, *doc);
}

lib::Result<Removed> RemoveLegacyIntent(std::string_view settings) {
  // Passing this test proves that the document and its "hooks" are objects and UserPromptSubmit is
  // a list, so the operator[] lookups below find existing members and create none.
  if (!LegacyIntentInstalled(settings)) return Removed{std::string(settings), false};
  auto doc = install_internal::ParseObject(settings, kInvalid, "settings must be a JSON object");
  if (!doc) return lib::Fail(doc.error());
  Value& hooks = (*doc)["hooks"];
  Value& list = hooks["UserPromptSubmit"];
  Value kept = Value::array();
  bool removed = false;
  for (const auto& group : list) {
    if (!group.is_object()) {
      kept.push_back(group);
      continue;
    }
    Value remaining = Value::array();
    bool had_hooks = false;
    if (auto it = group.find("hooks"); it != group.end() && it->is_array()) {
      had_hooks = !it->empty();
      for (const auto& h : *it) {
        if (StringMember(h, "command").find(kLegacyScript) != std::string::npos) {
          removed = true;
        } else {
          remaining.push_back(h);
        }
      }
    }
    // Drops a group only when the removal emptied it; one whose list was empty from the start is
    // kept.
    if (had_hooks && remaining.empty()) continue;
    Value g = group;
    g["hooks"] = remaining.empty() ? Value() : std::move(remaining);
    kept.push_back(std::move(g));
  }
  if (kept.empty()) {
    hooks.erase("UserPromptSubmit");
  } else {
    list = std::move(kept);
  }
  auto text = EncodeSettings(*doc);
  if (!text) return lib::Fail(text.error());
  return Removed{std::move(*text), removed};
}

bool EventHas(std::string_view settings, std::string_view event, const std::function<bool(const Value&)>& pred) {
  return AnyGroup(settings, event, pred);
}

bool ClaudeInstalled(std::string_view settings) { return EventHas(settings, "PreToolUse", IsGuardEntry); }

// With a command ending in --no-intent this is false while PromptCheckInstalled is true; with the
// plain command both are true.
bool IntentInstalled(std::string_view settings) {
  return EventHas(settings, "UserPromptSubmit", [](const Value& g) {
    std::string cmd = GuardEntryCommand(g);
    return !cmd.empty() && !cmd.ends_with(" --no-intent");
  });
}

bool PromptCheckInstalled(std::string_view settings) { return EventHas(settings, "UserPromptSubmit", IsGuardEntry); }

bool ProvenanceInstalled(std::string_view settings) {
  return EventHas(settings, "PostToolUse", [](const Value& g) {
    if (!IsGuardEntry(g)) return false;
    std::string m = StringMember(g, "matcher");
    // Looks for the text mcp__ instead of matching a tool name, so "Bash|mcp__.*" counts and
    // "Bash|Edit" does not. A missing matcher reads as empty and counts too.
    return m.empty() || m == "*" || m.find("mcp__") != std::string::npos;
  });
}

// A guard group alone is not enough: with the matcher "Bash|Edit" the hook is present, yet this is
// false.
bool ReadApprovalsInstalled(std::string_view settings) {
  return EventHas(settings, "PostToolUse",
                  [](const Value& g) { return IsGuardEntry(g) && MatcherCovers(StringMember(g, "matcher"), "Read"); });
}

bool GrepNudgeInstalled(std::string_view settings) {
  return EventHas(settings, "PreToolUse",
                  [](const Value& g) { return IsGuardEntry(g) && MatcherCovers(StringMember(g, "matcher"), "Grep"); });
}

bool LegacyIntentInstalled(std::string_view settings) { return EventHas(settings, "UserPromptSubmit", HasLegacyHook); }

}  // namespace guard
