// The guard's entries in Cursor's hooks file (~/.cursor/hooks.json or a project's
// .cursor/hooks.json) and in Factory Droid's (~/.factory/hooks.json or a project's
// .factory/hooks.json).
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

// Builds, merges and detects the guard's hooks for two hosts whose documents differ in shape.
// Cursor keeps flat command entries per event under "hooks" beside a version, while Droid keeps
// groups, each with its own list of commands, under events at the top level. Both merges parse the
// text, pass each event's list through MergeInPlace and end in Finish; a Cursor entry is replaced
// whole, whereas a Droid group loses just the guard's commands. Detection relies on the command
// endings that CursorHookCommand and DroidHookCommand write, so builder and test must stay in
// step.
constexpr std::string_view kInvalidHooks = "hooks file is not valid JSON (fix or move the file first)";
constexpr std::string_view kNull = "hooks file must be a JSON object";

// Cursor's events in the order the guard writes them; sessionStart only on request.
constexpr std::array<std::string_view, 7> kCursorEvents = {
    "beforeShellExecution", "afterShellExecution", "beforeMCPExecution", "afterMCPExecution",
    "beforeReadFile",       "preToolUse",          "sessionEnd"};

// Both tool events share this matcher. DroidHooksInstalled reports after_read only when a guard
// group's matcher covers Read, so Read has to stay in it.
constexpr std::string_view kDroidMatcher = "Execute|Edit|Create|ApplyPatch|Read|mcp__.*";

// StringMember returns a temporary string, so trimming and comparing must stay in one expression;
// a view kept in a variable would dangle. A missing command reads as empty and fails the test.
bool EndsTrimmed(const Value& v, std::string_view suffix) {
  return std::string_view(lib::TrimSpace(StringMember(v, "command"))).ends_with(suffix);
}

Value List(Value one) {
  Value l = Value::array();
  l.push_back(std::move(one));
  return l;
}

Value DroidGroup(std::string_view matcher, std::string_view exe) {
  Value g = Value::object();
  if (!matcher.empty()) g["matcher"] = std::string(matcher);
  g["hooks"] = List(CommandHook(DroidHookCommand(exe), 10));
  return g;
}

// The event map of a Droid document: "hooks" in a settings file, the document itself in
// a hooks file.
const Value& DroidEvents(const Value& doc) {
  // A "hooks" member that is no object is ignored and the document itself is used. The caller must
  // have checked that doc is an object, and the reference lives no longer than doc.
  auto it = doc.find("hooks");
  if (it != doc.end() && it->is_object()) return *it;
  return doc;
}

}  // namespace

// ---- Cursor --------------------------------------------------------------------------

std::string CursorHookCommand(std::string_view exe) { return ShellWord(exe) + " guard hook --host cursor"; }

Value CursorHookSettings(std::string_view exe, bool session_start) {
  Value hooks = Value::object();
  const std::string cmd = CursorHookCommand(exe);
  auto entry = [&](std::string_view matcher) {
    Value e = Value::object();
    e["command"] = cmd;
    if (!matcher.empty()) e["matcher"] = std::string(matcher);
    e["timeout"] = 10;
    return List(std::move(e));
  };
  for (std::string_view event : kCursorEvents) {
    hooks[std::string(event)] = entry(event == "preToolUse" ? "^(Write|Delete)$" : "");
  }
  if (session_start) hooks["sessionStart"] = entry("");
  Value doc = Value::object();
  doc["version"] = 1;
  doc["hooks"] = std::move(hooks);
  return doc;
}

bool IsCursorGuardEntry(const Value& entry) { return EndsTrimmed(entry, " guard hook --host cursor"); }

lib::Result<Merged> MergeCursorHooks(std::string_view text, std::string_view exe, bool session_start) {
  auto doc = install_internal::ParseObject(text, kInvalidHooks, kNull);
  if (!doc) return lib::Fail(doc.error());
  // An existing version is kept whatever it holds; only a file without one gets 1.
  if (!doc->contains("version")) (*doc)["version"] = 1;
  Value hooks = Value::object();
  if (auto it = doc->find("hooks"); it != doc->end()) {
    if (!it->is_object()) return lib::Fail(lib::Err("\"hooks\" in the hooks file is not an object"));
    hooks = *it;
  }
  const Value desired = CursorHookSettings(exe, session_start)["hooks"];
  // sessionStart is visited even when it is not wanted, so that a merge without session_start also
  // takes out a guard entry already there.
  std::vector<std::string_view> events = {"sessionStart"};
  events.insert(events.end(), kCursorEvents.begin(), kCursorEvents.end());
  for (std::string_view event : events) {
    const std::string key(event);
    Value existing = Value::array();
    if (auto it = hooks.find(key); it != hooks.end()) {
      if (!it->is_array()) return lib::Fail(lib::Err(fmt::format("hooks.{} in the hooks file is not a list", event)));
      existing = *it;
    }
    // An empty list makes MergeInPlace only remove. If sessionStart holds one guard entry and is
    // not wanted, the merged list is empty and the key is erased below.
    Value want = desired.contains(key) ? desired.at(key) : Value::array();
    Value merged = MergeInPlace(
        existing, IsCursorGuardEntry, [](const Value&) { return std::pair<Value, bool>{Value(), false}; }, want);
    if (merged.empty()) {
      hooks.erase(key);
    } else {
      hooks[key] = std::move(merged);
    }
  }
  (*doc)["hooks"] = std::move(hooks);
  return install_internal::Finish(text, *doc);
}

CursorInstalled CursorHooksInstalled(std::string_view text) {
  CursorInstalled out;
  auto doc = lib::json::Parse(text, {.keep_number_text = true});
  if (!doc || !doc->is_object()) return out;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return out;
  auto any = [&](const char* event) {
    auto list = hooks->find(event);
    if (list == hooks->end() || !list->is_array()) return false;
    for (const auto& e : *list) {
      if (IsCursorGuardEntry(e)) return true;
    }
    return false;
  };
  // beforeShellExecution stands for the whole set here; the other events in kCursorEvents are not
  // checked.
  out.guard = any("beforeShellExecution");
  out.session_start = any("sessionStart");
  return out;
}

// ---- Factory Droid -------------------------------------------------------------------

std::string DroidHookCommand(std::string_view exe) { return ShellWord(exe) + " guard hook --host droid"; }

// The events sit at the top level, without a "hooks" wrapper, which is also where MergeDroidHooks
// reads and writes them.
Value DroidHookSettings(std::string_view exe, bool prompt) {
  Value doc = Value::object();
  doc["PreToolUse"] = List(DroidGroup(kDroidMatcher, exe));
  doc["PostToolUse"] = List(DroidGroup(kDroidMatcher, exe));
  doc["SessionEnd"] = List(DroidGroup("", exe));
  if (prompt) doc["UserPromptSubmit"] = List(DroidGroup("", exe));
  return doc;
}

bool IsDroidGuardCommand(const Value& hook) { return EndsTrimmed(hook, " guard hook --host droid"); }

bool HoldsDroidGuard(const Value& group) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& h : *hooks) {
    if (IsDroidGuardCommand(h)) return true;
  }
  return false;
}

// Strips the guard's commands from a group that may also hold the user's. The second value says
// whether the group survives: [guard, mine] gives a copy with [mine] and true, [guard] alone gives
// null and false.
std::pair<Value, bool> WithoutDroidGuard(const Value& group) {
  if (!group.is_object()) return {group, true};
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return {group, true};
  Value remaining = Value::array();
  for (const auto& h : *hooks) {
    if (!IsDroidGuardCommand(h)) remaining.push_back(h);
  }
  // Tested before the empty case, so that a group whose list was empty to begin with is kept
  // rather than dropped.
  if (remaining.size() == hooks->size()) return {group, true};
  if (remaining.empty()) return {Value(), false};
  Value copy = group;
  copy["hooks"] = std::move(remaining);
  return {std::move(copy), true};
}

lib::Result<Merged> MergeDroidHooks(std::string_view text, std::string_view exe, bool prompt) {
  auto doc = install_internal::ParseObject(text, kInvalidHooks, kNull);
  if (!doc) return lib::Fail(doc.error());
  const Value desired = DroidHookSettings(exe, prompt);
  for (std::string_view event : {"UserPromptSubmit", "PreToolUse", "PostToolUse", "SessionEnd"}) {
    const std::string key(event);
    Value existing = Value::array();
    if (auto it = doc->find(key); it != doc->end()) {
      if (!it->is_array()) return lib::Fail(lib::Err(fmt::format("{} in the hooks file is not a list", event)));
      existing = *it;
    }
    Value want = desired.contains(key) ? desired.at(key) : Value::array();
    // What is left of a mixed group stays in place and the new guard group follows it: a group
    // with [guard, mine] becomes one with [mine], then the fresh one.
    Value merged = MergeInPlace(existing, HoldsDroidGuard, WithoutDroidGuard, want);
    if (merged.empty()) {
      doc->erase(key);
    } else {
      (*doc)[key] = std::move(merged);
    }
  }
  return install_internal::Finish(text, *doc);
}

DroidInstalled DroidHooksInstalled(std::string_view text) {
  DroidInstalled out;
  auto doc = lib::json::Parse(text, {.keep_number_text = true});
  if (!doc || !doc->is_object()) return out;
  const Value& events = DroidEvents(*doc);
  // An empty tool skips the matcher test. For a named tool, one and the same group must both cover
  // it and hold the guard's command.
  auto test = [&](const char* event, std::string_view tool) {
    auto list = events.find(event);
    if (list == events.end() || !list->is_array()) return false;
    for (const auto& g : *list) {
      if (!tool.empty() && !MatcherCovers(StringMember(g, "matcher"), tool)) continue;
      if (HoldsDroidGuard(g)) return true;
    }
    return false;
  };
  out.pre_tool = test("PreToolUse", "");
  out.prompt = test("UserPromptSubmit", "");
  out.after_read = test("PostToolUse", "Read");
  return out;
}

}  // namespace guard
