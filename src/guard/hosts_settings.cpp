// Reading the agents' settings files for the guard's own hook entries. Entries are
// recognised by the end of their command, whatever executable path precedes it, so an
// older install or another copy of the program counts too.
#include <optional>

#include "guard/hosts.h"
#include "lib/text.h"
#include "re2/re2.h"

namespace guard::installed {

namespace {

using lib::json::Value;

std::optional<Value> ParseObject(std::string_view text) {
  auto v = lib::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

const Value* Member(const Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string StringMember(const Value& obj, const char* key) {
  const Value* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The list of an event under the object, or nullptr.
const Value* EventList(const Value* events, const char* event) {
  if (!events || !events->is_object()) return nullptr;
  const Value* list = Member(*events, event);
  return list && list->is_array() ? list : nullptr;
}

// The trimmed guard command of a Claude Code group, or "".
std::string ClaudeGuardCommand(const Value& group) {
  const Value* hooks = Member(group, "hooks");
  if (!hooks || !hooks->is_array()) return {};
  for (const Value& h : *hooks) {
    std::string cmd(lib::TrimSpace(StringMember(h, "command")));
    if (cmd.ends_with(" guard hook") || cmd.ends_with(" guard hook --no-intent")) return cmd;
  }
  return {};
}

bool CommandEnds(const Value& entry, std::string_view suffix) {
  return entry.is_object() && lib::TrimSpace(StringMember(entry, "command")).ends_with(suffix);
}

bool HoldsDroidGuard(const Value& group) {
  const Value* hooks = Member(group, "hooks");
  if (!hooks || !hooks->is_array()) return false;
  for (const Value& h : *hooks) {
    if (CommandEnds(h, " guard hook --host droid")) return true;
  }
  return false;
}

void Walk(const Value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    if (const Value* c = Member(v, "command"); c && c->is_string()) {
      std::string exe = HookExecutable(c->get<std::string>());
      if (!exe.empty() && std::find(out.begin(), out.end(), exe) == out.end()) out.push_back(exe);
    }
    for (const auto& [k, member] : v.items()) Walk(member, out);
  } else if (v.is_array()) {
    for (const Value& e : v) Walk(e, out);
  }
}

}  // namespace

bool MatcherCovers(std::string_view matcher, std::string_view tool) {
  if (matcher.empty() || matcher == "*") return true;
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re("^(?:" + std::string(matcher) + ")$", opts);
  return re.ok() && RE2::FullMatch(tool, re);
}

ClaudeMarks Claude(std::string_view settings) {
  ClaudeMarks m;
  auto doc = ParseObject(settings);
  if (!doc) return m;
  const Value* events = Member(*doc, "hooks");
  auto matcher = [](const Value& g) { return StringMember(g, "matcher"); };
  if (const Value* pre = EventList(events, "PreToolUse")) {
    for (const Value& g : *pre) {
      if (ClaudeGuardCommand(g).empty()) continue;
      m.guard = true;
      if (MatcherCovers(matcher(g), "Grep")) m.grep_nudge = true;
    }
  }
  if (const Value* prompt = EventList(events, "UserPromptSubmit")) {
    for (const Value& g : *prompt) {
      std::string cmd = ClaudeGuardCommand(g);
      if (cmd.empty()) continue;
      m.prompt = true;
      if (!cmd.ends_with(" --no-intent")) m.intent = true;
    }
  }
  if (const Value* post = EventList(events, "PostToolUse")) {
    for (const Value& g : *post) {
      if (ClaudeGuardCommand(g).empty()) continue;
      std::string mt = matcher(g);
      if (mt.empty() || mt == "*" || mt.find("mcp__") != std::string::npos) m.provenance = true;
      if (MatcherCovers(mt, "Read")) m.read_approvals = true;
    }
  }
  return m;
}

CursorMarks Cursor(std::string_view hooks_file) {
  CursorMarks m;
  auto doc = ParseObject(hooks_file);
  if (!doc) return m;
  const Value* events = Member(*doc, "hooks");
  auto any_guard = [&](const char* event) {
    const Value* list = EventList(events, event);
    if (!list) return false;
    for (const Value& e : *list) {
      if (CommandEnds(e, " guard hook --host cursor")) return true;
    }
    return false;
  };
  m.installed = any_guard("beforeShellExecution");
  m.session_start = any_guard("sessionStart");
  return m;
}

DroidMarks Droid(std::string_view file) {
  DroidMarks m;
  auto doc = ParseObject(file);
  if (!doc) return m;
  const Value* nested = Member(*doc, "hooks");
  const Value* events = nested && nested->is_object() ? nested : &*doc;
  auto test = [&](const char* event, std::optional<std::string_view> tool) {
    const Value* list = EventList(events, event);
    if (!list) return false;
    for (const Value& g : *list) {
      if (tool && !MatcherCovers(StringMember(g, "matcher"), *tool)) continue;
      if (HoldsDroidGuard(g)) return true;
    }
    return false;
  };
  m.pre_tool = test("PreToolUse", std::nullopt);
  m.prompts = test("UserPromptSubmit", std::nullopt);
  m.after_read = test("PostToolUse", "Read");
  return m;
}

std::string HookExecutable(std::string_view command) {
  std::string_view cmd = lib::TrimSpace(command);
  constexpr std::string_view kMark = " guard hook";
  std::size_t at = cmd.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return {};
  std::string_view rest = lib::TrimSpace(cmd.substr(at + kMark.size()));
  if (!rest.empty() && !rest.starts_with("--")) return {};
  std::string_view exe = lib::TrimSpace(cmd.substr(0, at));
  if (exe.size() >= 2 && exe.front() == '\'' && exe.back() == '\'') {
    std::string inner(exe.substr(1, exe.size() - 2)), out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner.compare(i, 4, "'\\''") == 0) {
        out += '\'';
        i += 3;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  if (exe.size() >= 2 && exe.front() == '"' && exe.back() == '"') return std::string(exe.substr(1, exe.size() - 2));
  return std::string(exe);
}

std::vector<std::string> HookExecutables(std::string_view settings) {
  std::vector<std::string> out;
  auto v = lib::json::Parse(settings);
  if (v) Walk(*v, out);
  return out;
}

}  // namespace guard::installed
