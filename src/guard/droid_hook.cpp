// The Factory Droid hook adapter.
#include "guard/droid_hook.h"

#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "guard/approve.h"
#include "guard/check_hook.h"
#include "guard/corr.h"
#include "guard/hook_payload.h"
#include "lib/json_raw.h"
#include "guard/seen.h"
#include "guard/velmora.h"
#include "lib/text.h"

namespace guard {

namespace {

constexpr const char* kHost = "droid";

struct DroidInput {
  std::string event;
  std::string session;
  std::string cwd;
  std::string mode;
  std::string tool;
  lib::json::Value tool_input;  // an object, or null when absent
  std::string prompt;
  std::string tool_response;  // as Droid wrote it; "" when absent
};

// Takes tool_input out of v (a patch can be megabytes) once the rest has been read.
lib::Error Decode(lib::json::Value& v, std::string_view text, DroidInput& in) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::Err("payload is not an object");
  for (auto [key, field] : {std::pair{"hook_event_name", &in.event}, {"session_id", &in.session}, {"cwd", &in.cwd},
                            {"permission_mode", &in.mode}, {"tool_name", &in.tool}, {"prompt", &in.prompt}}) {
    if (lib::Error e = lib::json::Read(v, key, *field)) return e;
  }
  if (lib::json::Value* ti = lib::json::FindCI(v, "tool_input"); ti && !ti->is_null()) {
    if (!ti->is_object()) return lib::Err("tool_input is not an object");
    in.tool_input = std::move(*ti);
  }
  if (lib::json::FindCI(v, "tool_response")) {
    if (auto raw = lib::json::MemberText(text, "tool_response")) in.tool_response = std::string(*raw);
  }
  return {};
}


// The member of input named key as it is; null when missing. Not a copy: a patch can
// be megabytes.
const lib::json::Value& Member(const lib::json::Value& input, const char* key) {
  static const lib::json::Value kNull;
  if (!input.is_object()) return kNull;
  auto it = input.find(key);
  return it == input.end() ? kNull : *it;
}

std::string FilePath(const lib::json::Value& input) {
  for (const char* key : {"file_path", "path"}) {
    const lib::json::Value& v = Member(input, key);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  }
  return {};
}

// The file paths of a patch, each once in the order first named, as views into it.
std::vector<std::string_view> PatchPathViews(std::string_view patch, std::size_t max) {
  static constexpr std::string_view kHeaders[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                                  "*** Move to: "};
  std::vector<std::string_view> out;
  // The paths seen, as an open-addressing table of indices + 1 into out: a patch may
  // name thousands of files, each looked up once.
  std::vector<std::uint32_t> seen(64, 0);
  auto first_time = [&](std::string_view candidate) {
    if ((out.size() + 1) * 2 > seen.size()) {
      std::vector<std::uint32_t> bigger(seen.size() * 2, 0);
      for (std::uint32_t id : seen) {
        if (id == 0) continue;
        std::size_t at = std::hash<std::string_view>()(out[id - 1]) & (bigger.size() - 1);
        while (bigger[at] != 0) at = (at + 1) & (bigger.size() - 1);
        bigger[at] = id;
      }
      seen = std::move(bigger);
    }
    std::size_t mask = seen.size() - 1;
    for (std::size_t at = std::hash<std::string_view>()(candidate) & mask;; at = (at + 1) & mask) {
      if (seen[at] == 0) {
        seen[at] = static_cast<std::uint32_t>(out.size() + 1);
        return true;
      }
      if (out[seen[at] - 1] == candidate) return false;
    }
  };
  std::size_t i = 0;
  while (i <= patch.size() && out.size() <= max) {
    std::size_t nl = patch.find('\n', i);
    if (nl == std::string_view::npos) nl = patch.size();
    std::string_view line = patch.substr(i, nl - i);
    i = nl + 1;
    // Every header starts with one of these; most lines of a patch are its content.
    if (line.empty() || (line[0] != '*' && line[0] != '-' && line[0] != '+')) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view candidate;
    bool found = false;
    for (std::string_view h : kHeaders) {
      if (line.starts_with(h)) {
        candidate = lib::TrimSpace(line.substr(h.size()));
        found = true;
        break;
      }
    }
    if (!found && (line.starts_with("--- ") || line.starts_with("+++ "))) {
      std::string_view rest = line.substr(4);
      if (std::size_t tab = rest.find('\t'); tab != std::string_view::npos) rest = rest.substr(0, tab);
      if (rest.starts_with("a/") || rest.starts_with("b/")) rest.remove_prefix(2);
      candidate = lib::TrimSpace(rest);
      found = true;
    }
    if (!found || candidate.empty() || candidate == "/dev/null") continue;
    if (first_time(candidate)) out.push_back(candidate);
  }
  return out;
}

// The patch text of an ApplyPatch input, or nullptr.
const std::string* PatchText(const lib::json::Value& input) {
  const lib::json::Value& patch = Member(input, "patch");
  return patch.is_string() ? &patch.get_ref<const std::string&>() : nullptr;
}

std::vector<Action> PatchActionsOf(const std::vector<std::string_view>& paths, const std::string& cwd,
                                   const RepoResolver& resolver) {
  std::vector<Action> out;
  if (paths.empty()) {
    // A patch whose files cannot be told still writes somewhere: rules on writes judge
    // it without a path.
    out.push_back(WithRepo(Action{"file.write", {{"via", "apply_patch"}}}, resolver, cwd));
    return out;
  }
  out.reserve(paths.size());
  std::string dir;  // one buffer for every file's directory
  for (std::string_view p : paths) {
    std::string path = Abs(p, cwd);
    std::pair<std::string, std::string> repo;
    if (resolver) {
      // DirOf of a path Abs cleaned: its directory part is clean as it stands.
      std::size_t slash = path.rfind('/');
      if (slash == std::string::npos) {
        dir.assign(".");
      } else if (slash == 0) {
        dir.assign("/");
      } else {
        dir.assign(path, 0, slash);
      }
      repo = resolver(dir);
    }
    // WithRepo's fields, placed in key order at the end of the map rather than looked
    // up: a patch may name thousands of files.
    Action a{"file.write", {}};
    auto& f = a.fields;
    if (!repo.second.empty()) f.emplace_hint(f.end(), "current_branch", std::move(repo.second));
    f.emplace_hint(f.end(), "path", std::move(path));
    if (!repo.first.empty()) f.emplace_hint(f.end(), "repo", std::move(repo.first));
    f.emplace_hint(f.end(), "via", "apply_patch");
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Action> PatchActions(const lib::json::Value& input, const std::string& cwd, const RepoResolver& resolver) {
  const std::string* patch = PatchText(input);
  return PatchActionsOf(patch ? PatchPathViews(*patch, SIZE_MAX) : std::vector<std::string_view>(), cwd, resolver);
}

void CheckCall(const DroidInput& in, std::string& out, const HookEnv& env, const lib::Time& start) {
  // A patch's files are read once, both to refuse a patch naming more files than the
  // guard judges one by one and for its actions.
  const bool patch = in.tool == "ApplyPatch";
  std::vector<std::string_view> paths;  // into the patch, which outlives them
  if (const std::string* text = patch ? PatchText(in.tool_input) : nullptr) paths = PatchPathViews(*text, kMaxPatchFiles);
  if (paths.size() > kMaxPatchFiles) {
    LogError(env.home, start, kHost, fmt::format("patch: more than {} files", kMaxPatchFiles));
    WriteDecision(out, "ask",
                  fmt::format("Tessarin guard could not check this patch: it changes more than {} files, more than "
                              "it judges one by one, so it asks you instead.",
                              kMaxPatchFiles),
                  "");
    return;
  }
  std::string corr = DroidCorr(in.session, in.tool, in.tool_input);
  ToolCall call;
  call.host = kHost;
  call.event_host = kHost;
  call.tool = in.tool;
  call.cwd = in.cwd;
  call.session = in.session;
  call.mode = in.mode;
  call.tool_use_id = corr;
  call.actions = [&] {
    return patch ? PatchActionsOf(paths, in.cwd, env.resolver) : DroidActions(in.tool, in.tool_input, in.cwd, env.resolver);
  };
  CheckAnswer a = CheckToolCall(env, start, call);
  WriteDecision(out, a.verdict, a.reason, a.message);
  if (a.verdict == "ask" && !a.failed) DeriveAfterReply(env.home, in.session, false, corr, start);
}

void AfterCall(const DroidInput& in, const HookEnv& env, const lib::Time& start) {
  std::string corr = DroidCorr(in.session, in.tool, in.tool_input);
  Event e;
  e.ts = start;
  e.ev = "post";
  e.host = kHost;
  e.tool_use_id = corr;
  e.session = in.session;
  e.tool = in.tool;
  LogEvent(env.home, e);
  auto [server, tool] = SplitMCP(in.tool);
  static const lib::json::Value kNoInput = lib::json::Value::object();
  const lib::json::Value& input = in.tool_input.is_null() ? kNoInput : in.tool_input;
  if (!server.empty()) RememberCall(env.home, in.session, server, tool, input, in.tool_response, start);
  ApprovePending(
      env.home, in.session, corr, [&] { return DroidActions(in.tool, in.tool_input, in.cwd, env.resolver); }, start);
}

void Handle(std::string_view input, std::string& out, const HookEnv& env, const lib::Time& start, DroidInput& in,
            bool& judging) {
  if (AnswerOversized(input, out, env.home, start, kHost, judging)) return;
  lib::json::ParseOptions po;
  po.first_value_only = true;
  po.lone_surrogates_as_replacement = true;
  auto parsed = lib::json::Parse(input, po);
  if (!parsed) {
    judging = false;
    LogError(env.home, start, kHost, "bad hook input");
    // A tool check that does not decode (nested too deep, broken further on) is asked
    // about when its event name can still be read.
    if (EventNameOfPrefix(input) == "PreToolUse") WriteDecision(out, "ask", kCouldNotCheck, "");
    return;
  }
  if (lib::Error e = Decode(*parsed, input, in)) {
    judging = false;
    LogError(env.home, start, kHost, "bad hook input");
    if (parsed->is_object()) {
      const lib::json::Value* name = lib::json::FindCI(*parsed, "hook_event_name");
      bool readable = !name || name->is_null() || name->is_string();
      if (!readable || (name && name->is_string() && name->get_ref<const std::string&>() == "PreToolUse")) {
        WriteDecision(out, "ask", kCouldNotCheck, "");
      }
    }
    return;
  }
  judging = in.event == "PreToolUse";
  if (judging) {
    CheckCall(in, out, env, start);  // contains its own faults
    return;
  }
  if (in.event == "PostToolUse") {
    AfterCall(in, env, start);
  } else if (in.event == "SessionEnd") {
    ForgetSession(env.home, in.session);
  } else if (in.event == "UserPromptSubmit") {
    // Only the intent context: Droid's prompts are not checked for secrets, and the
    // prompt is never logged.
    std::string text = PromptIntent(env.home, in.prompt, in.cwd, in.session, env.resolver);
    if (!text.empty()) WriteHookAnswer(out, lib::json::Value::object({{"additionalContext", text}}));
  }
}

}  // namespace

std::vector<std::string> PatchPaths(std::string_view patch, std::size_t max) {
  std::vector<std::string_view> views = PatchPathViews(patch, max);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<Action> DroidActions(const std::string& tool, const lib::json::Value& input, const std::string& cwd,
                                 const RepoResolver& resolver) {
  if (tool == "Execute") {
    lib::json::Value call = lib::json::Value::object();
    call["command"] = Member(input, "command");
    return Canonicalize("Bash", call, cwd, resolver);
  }
  if (tool == "Edit") {
    lib::json::Value call = lib::json::Value::object();
    call["file_path"] = FilePath(input);
    bool claude_names = input.is_object() && input.contains("old_string");
    call["old_string"] = Member(input, claude_names ? "old_string" : "old_str");
    call["new_string"] = Member(input, claude_names ? "new_string" : "new_str");
    return Canonicalize("Edit", call, cwd, resolver);
  }
  if (tool == "Create") {
    lib::json::Value call = lib::json::Value::object();
    call["file_path"] = FilePath(input);
    call["content"] = Member(input, "content");
    return Canonicalize("Write", call, cwd, resolver);
  }
  if (tool == "Read") {
    lib::json::Value call = lib::json::Value::object();
    call["file_path"] = FilePath(input);
    return Canonicalize("Read", call, cwd, resolver);
  }
  if (tool.starts_with("mcp__")) {
    static const lib::json::Value kNoInput = lib::json::Value::object();
    return Canonicalize(tool, input.is_object() ? input : kNoInput, cwd, resolver);
  }
  if (tool == "ApplyPatch") return PatchActions(input, cwd, resolver);
  return {};
}

void DroidHook(std::string_view input, std::string& out, const HookEnv& env) {
  lib::Time start;
  DroidInput in;
  // Until the payload says otherwise it may be a tool call, and a fault must then ask
  // rather than end the process: a hook that dies lets the call through.
  bool judging = true;
  std::size_t before = out.size();
  RecoverCheck(
      env.home, start, kHost,
      [&](const std::string& reason) {
        out.resize(before);
        if (judging) WriteDecision(out, "ask", reason, "");
      },
      [&] {
        start = env.clock ? env.clock() : SystemNow();
        Handle(input, out, env, start, in, judging);
      });
}

}  // namespace guard
