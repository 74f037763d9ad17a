// The Claude Code hook adapter.
#include "guard/check_hook.h"

#include <chrono>
#include <memory>

#include "guard/approve.h"
#include "guard/check.h"
#include "guard/data.h"
#include "guard/hook_payload.h"
#include "guard/prompt.h"
#include "guard/seen.h"
#include "guard/velmora.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/text.h"

namespace guard {

namespace {

constexpr const char* kHost = "claude-code";
constexpr std::size_t kSettingsLimit = 4u << 20;

struct HookInput {
  std::string event;
  std::string session;
  std::string cwd;
  std::string mode;
  std::string tool;
  lib::json::Value tool_input = lib::json::Value::object();
  std::string tool_use_id;
  lib::json::Value tool_response;  // null when absent
  std::string prompt;
  bool is_continuation = false;
};

// Reads the payload's keys the way Claude Code's own readers do: names without regard
// to letter case, unknown keys ignored, a key of the wrong type an error.
// tool_input and tool_response are taken out of v once the rest has been read: either
// can be megabytes.
lib::Error Decode(lib::json::Value& v, HookInput& in) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::Err("payload is not an object");
  for (auto [key, field] : {std::pair{"hook_event_name", &in.event}, {"session_id", &in.session}, {"cwd", &in.cwd},
                            {"permission_mode", &in.mode}, {"tool_name", &in.tool}, {"tool_use_id", &in.tool_use_id},
                            {"prompt", &in.prompt}}) {
    if (lib::Error e = lib::json::Read(v, key, *field)) return e;
  }
  if (lib::Error e = lib::json::Read(v, "is_continuation", in.is_continuation)) return e;
  if (lib::json::Value* ti = lib::json::FindCI(v, "tool_input"); ti && !ti->is_null()) {
    if (!ti->is_object()) return lib::Err("tool_input is not an object");
    // A shell command that is not a text cannot be judged; as an empty command it
    // would pass.
    if (in.tool == "Bash") {
      auto c = ti->find("command");
      if (c != ti->end() && !c->is_string() && !c->is_null()) return lib::Err("command is not a string");
    }
    in.tool_input = std::move(*ti);
  }
  if (lib::json::Value* tr = lib::json::FindCI(v, "tool_response")) in.tool_response = std::move(*tr);
  return {};
}

void WriteAnswer(std::string& out, const lib::json::Value& v) {
  lib::json::WriteOptions o;
  o.escape_html = true;
  o.sort_keys = true;
  out += lib::json::Dump(v, o);
  out += '\n';
}

bool IsGuardCommand(const lib::json::Value& hook) {
  if (!hook.is_object()) return false;
  auto c = hook.find("command");
  if (c == hook.end() || !c->is_string()) return false;
  std::string_view cmd = lib::TrimSpace(c->get_ref<const std::string&>());
  return cmd.ends_with(" guard hook") || cmd.ends_with(" guard hook --no-intent");
}

// How the PostToolUse entries of one settings file stand: any guard entry, and one
// whose matcher covers MCP tools.
struct PostEntries {
  bool any = false;
  bool mcp = false;
};

PostEntries ReadPostEntries(const std::string& path) {
  PostEntries r;
  lib::FileText f = lib::ReadRegularFile(path, kSettingsLimit);
  if (f.error) return r;
  auto v = lib::json::Parse(f.text);
  if (!v || !v->is_object()) return r;
  auto hooks = v->find("hooks");
  if (hooks == v->end() || !hooks->is_object()) return r;
  auto post = hooks->find("PostToolUse");
  if (post == hooks->end() || !post->is_array()) return r;
  for (const auto& group : *post) {
    if (!group.is_object()) continue;
    auto inner = group.find("hooks");
    if (inner == group.end() || !inner->is_array()) continue;
    bool own = false;
    for (const auto& h : *inner) own = own || IsGuardCommand(h);
    if (!own) continue;
    r.any = true;
    std::string matcher;
    if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
    if (matcher.empty() || matcher == "*" || matcher.find("mcp__") != std::string::npos) r.mcp = true;
  }
  return r;
}

void PreToolUse(const HookInput& in, std::string& out, const HookEnv& env, const lib::Time& start) {
  // A Grep call is judged as a read of the path it searches; when the rules leave it
  // alone, it may get the session's Velmora nudge like a Bash search.
  ToolCall call;
  call.host = kHost;
  call.tool = in.tool;
  call.input = &in.tool_input;
  call.cwd = in.cwd;
  call.session = in.session;
  call.mode = in.mode;
  call.tool_use_id = in.tool_use_id;
  CheckExtras extras;
  extras.ask_hint = [&](const std::vector<Action>& actions) { return ProvenanceHint(env.home, in.cwd, actions); };
  extras.velmora = [&](const std::string& verdict) { return VelmoraToolStep(env.home, start, call, verdict); };
  CheckAnswer a = CheckToolCall(env, start, call, extras);
  WriteDecision(out, a.verdict, a.reason, a.message);
  // An ask that only says the check could not run is no decision to derive facts from.
  if (a.verdict == "ask" && !a.failed) DeriveAfterReply(env.home, in.session, false, in.tool_use_id, start);
}

void AfterCall(const HookInput& in, const HookEnv& env, const lib::Time& start) {
  Event e;
  e.ts = start;
  e.ev = "post";
  e.tool_use_id = in.tool_use_id;
  e.session = in.session;
  e.tool = in.tool;
  LogEvent(env.home, e);
  if (in.event != "PostToolUse") return;
  auto [server, tool] = SplitMCP(in.tool);
  if (!server.empty()) {
    std::string response = in.tool_response.is_null() ? std::string() : lib::json::Dump(in.tool_response);
    RememberCall(env.home, in.session, server, tool, in.tool_input, response, start);
  }
  ApprovePending(
      env.home, in.session, in.tool_use_id,
      [&] { return Canonicalize(in.tool, in.tool_input, in.cwd, env.resolver); }, start);
}

void Prompt(const HookInput& in, std::string& out, const HookEnv& env, const lib::Time& start, bool intent) {
  PromptContext ctx;
  ctx.session = in.session;
  ctx.mode = in.mode;
  ctx.clock = env.clock;
  ctx.resolver = env.resolver;
  PromptResult r = CheckPrompt(env.home, in.prompt, in.cwd, start, ctx);
  if (r.block) {
    lib::json::Value v = lib::json::Value::object();
    v["decision"] = "block";
    v["reason"] = r.reason;
    WriteAnswer(out, v);
    return;
  }
  std::string context;
  if (intent && !in.is_continuation) {
    context = VelmoraPromptContext(env.home, intent, env.resolver, start, {in.session, in.cwd, in.prompt});
  }
  if (context.empty() && r.message.empty()) return;
  lib::json::Value v = lib::json::Value::object();
  if (!context.empty()) {
    lib::json::Value h = lib::json::Value::object();
    h["additionalContext"] = context;
    h["hookEventName"] = "UserPromptSubmit";
    v["hookSpecificOutput"] = std::move(h);
  }
  if (!r.message.empty()) v["systemMessage"] = r.message;
  WriteAnswer(out, v);
}

}  // namespace

void WriteDecision(std::string& out, const std::string& verdict, const std::string& reason,
                   const std::string& message) {
  if (verdict.empty() && message.empty()) return;
  lib::json::Value v = lib::json::Value::object();
  if (!verdict.empty()) {
    lib::json::Value h = lib::json::Value::object();
    h["hookEventName"] = "PreToolUse";
    h["permissionDecision"] = verdict;
    h["permissionDecisionReason"] = reason;
    v["hookSpecificOutput"] = std::move(h);
  }
  if (!message.empty()) v["systemMessage"] = message;
  WriteAnswer(out, v);
}

std::string ProvenanceHint(const std::string& home, const std::string& cwd, const std::vector<Action>& actions) {
  bool applies = false;
  for (const Action& a : actions) {
    if (a.kind == "data.secret" && a.Get("via") == "mcp" && a.Get("kind") == "high_entropy") applies = true;
  }
  if (!applies) return {};
  std::vector<std::string> files = {home + "/.claude/settings.json"};
  if (!cwd.empty()) {
    files.push_back(cwd + "/.claude/settings.json");
    files.push_back(cwd + "/.claude/settings.local.json");
  }
  bool any = false;
  for (const std::string& f : files) {
    PostEntries p = ReadPostEntries(f);
    if (p.mcp) return {};
    any = any || p.any;
  }
  if (!any) return {};
  return "Tessarin guard: ids an MCP server returned can be recognised and not asked about. Run tessarin guard "
         "install --write again to turn this on.";
}

Derivation& FactsDerivation() {
  static Derivation d;
  return d;
}

void DeriveAfterReply(const std::string& home, const std::string& session, bool skip, const std::string& tool_use_id,
                      const lib::Time& at) {
  if (skip || session.empty() || session.size() > 128) return;
  for (char c : session) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return;
  }
  const Derivation& derive = FactsDerivation();
  if (!derive) return;
  // The derivation races its own budget and logs its own faults; an exception that
  // still escapes it must not end the hook.
  try {
    derive(home, session, tool_use_id, at);
  } catch (...) {
    LogError(home, at, "", "facts: panic");
  }
}

bool AnswerOversized(std::string_view input, std::string& out, const std::string& home, const lib::Time& start,
                     const std::string& host, bool& judging) {
  if (input.size() <= kHookInputLimit) return false;
  LogError(home, start, host, "bad hook input");
  std::string name = EventNameOfPrefix(input.substr(0, kHookInputLimit));
  judging = name.empty() || name == "PreToolUse";
  if (judging) WriteDecision(out, "ask", kCouldNotCheck, "");
  return true;
}

namespace {

void Handle(std::string_view input, std::string& out, const HookEnv& env, bool intent, const lib::Time& start,
            HookInput& in, bool& judging) {
  // A Write of a large file is one such call.
  if (AnswerOversized(input, out, env.home, start, "", judging)) return;
  lib::json::ParseOptions po;
  po.first_value_only = true;
  po.lone_surrogates_as_replacement = true;
  auto parsed = lib::json::Parse(input, po);
  if (!parsed) {
    LogError(env.home, start, "", "bad hook input");
    // Text that does not decode (nested too deep, broken further on) but names itself
    // a tool check is a call the guard could not judge: asked about, not let through
    // by the silence of an empty answer.
    if (EventNameOfPrefix(input) == "PreToolUse") WriteDecision(out, "ask", kCouldNotCheck, "");
    return;
  }
  if (lib::Error e = Decode(*parsed, in)) {
    LogError(env.home, start, "", "bad hook input");
    // An object that names a tool check (or no event at all) but holds a key of the
    // wrong type is a call the guard could not judge: it is asked about, never let
    // through by the silence of an empty answer.
    if (parsed->is_object()) {
      std::string name;
      bool readable = !lib::json::Read(*parsed, "hook_event_name", name);
      if (!readable || name.empty() || name == "PreToolUse") WriteDecision(out, "ask", kCouldNotCheck, "");
    }
    return;
  }
  judging = in.event == "PreToolUse" || in.event.empty();
  if (judging) {
    PreToolUse(in, out, env, start);  // contains its own faults
    return;
  }
  // The other events answer nothing or a prompt's verdict; a fault there must not end
  // the process without an answer either.
  std::string answer;
  bool ok = RecoverCheck(
      env.home, start, "", [](const std::string&) {},
      [&] {
        if (in.event == "PostToolUse" || in.event == "PostToolUseFailure") {
          AfterCall(in, env, start);
        } else if (in.event == "UserPromptSubmit") {
          Prompt(in, answer, env, start, intent);
        } else if (in.event == "SessionEnd") {
          ForgetSession(env.home, in.session);
          ForgetVelmoraUse(env.home, in.session);
          PruneVelmoraUse(env.home, start);
        }
      });
  if (ok) out += answer;
}

}  // namespace

void HookWithOptions(std::string_view input, std::string& out, const HookEnv& env, bool intent) {
  lib::Time start;
  HookInput in;
  // Until the payload says otherwise it may be a tool call, and a fault (memory running
  // out while reading a large payload) must then ask rather than end the process: a
  // hook that dies lets the call through.
  bool judging = true;
  std::size_t before = out.size();
  RecoverCheck(
      env.home, start, "",
      [&](const std::string& reason) {
        out.resize(before);
        if (judging) WriteDecision(out, "ask", reason, "");
      },
      [&] {
        start = env.clock ? env.clock() : SystemNow();
        Handle(input, out, env, intent, start, in, judging);
      });
}

}  // namespace guard
