// The Cursor hook adapter.
#include "guard/cursor_hook.h"

#include <array>

#include "agentenv/agentenv.h"
#include "guard/approve.h"
#include "guard/check_hook.h"
#include "guard/corr.h"
#include "guard/data.h"
#include "guard/hook_payload.h"
#include "lib/json_raw.h"
#include "guard/seen.h"
#include "guard/velmora.h"

namespace guard {

namespace {

constexpr const char* kHost = "cursor";

struct CursorInput {
  std::string event;
  std::string conversation;
  std::string generation;
  std::string session;
  std::vector<std::string> workspace_roots;
  std::string command;
  std::string cwd;
  std::string tool;
  lib::json::Value tool_input;  // null when absent
  std::string tool_input_raw;   // as Cursor wrote it; "" when absent
  std::string tool_use_id;
  std::string server;
  std::string file_path;
  std::string result_json;

  std::string SessionKey() const { return conversation.empty() ? session : conversation; }
};

// Takes tool_input out of v once the rest has been read: it can be megabytes.
lib::Error Decode(lib::json::Value& v, std::string_view text, CursorInput& in) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::Err("payload is not an object");
  for (auto [key, field] : {std::pair{"hook_event_name", &in.event},
                            {"conversation_id", &in.conversation},
                            {"generation_id", &in.generation},
                            {"session_id", &in.session},
                            {"command", &in.command},
                            {"cwd", &in.cwd},
                            {"tool_name", &in.tool},
                            {"tool_use_id", &in.tool_use_id},
                            {"mcp_server_name", &in.server},
                            {"file_path", &in.file_path},
                            {"result_json", &in.result_json}}) {
    if (lib::Error e = lib::json::Read(v, key, *field)) return e;
  }
  if (lib::Error e = lib::json::Read(v, "workspace_roots", in.workspace_roots)) return e;
  if (lib::json::Value* ti = lib::json::FindCI(v, "tool_input")) {
    in.tool_input = std::move(*ti);
    if (auto raw = lib::json::MemberText(text, "tool_input")) in.tool_input_raw = std::string(*raw);
  }
  return {};
}

// The folder the call's relative paths and project rules belong to.
std::string WorkspaceRoot(const CursorInput& in) {
  if (!in.cwd.empty()) return in.cwd;
  for (const std::string& r : in.workspace_roots) {
    if (!r.empty()) return r;
  }
  auto dir = agentenv::ProcessLookup() ? agentenv::ProcessLookup()("CURSOR_PROJECT_DIR") : std::nullopt;
  return dir.value_or("");
}

// The folder a session starts in: the first workspace root, else $CURSOR_PROJECT_DIR.
std::string SessionFolder(const CursorInput& in) {
  for (const std::string& r : in.workspace_roots) {
    if (!r.empty()) return r;
  }
  auto dir = agentenv::ProcessLookup() ? agentenv::ProcessLookup()("CURSOR_PROJECT_DIR") : std::nullopt;
  return dir.value_or("");
}

enum class Kind { kNone, kShell, kMCP, kRead, kTool };

Kind KindOf(const std::string& event) {
  if (event == "beforeShellExecution" || event == "afterShellExecution") return Kind::kShell;
  if (event == "beforeMCPExecution" || event == "afterMCPExecution") return Kind::kMCP;
  if (event == "beforeReadFile") return Kind::kRead;
  if (event == "preToolUse" || event == "postToolUse") return Kind::kTool;
  return Kind::kNone;
}

bool IsCheck(const std::string& event) {
  return event == "beforeShellExecution" || event == "beforeMCPExecution" || event == "beforeReadFile" ||
         event == "preToolUse";
}

// Cursor puts a question to the person before shell commands and MCP calls only.
bool CanAsk(Kind k) { return k == Kind::kShell || k == Kind::kMCP; }

// How the guard names one Cursor call; its actions are computed apart (CallActions),
// because the after-call path needs them only when an ask is pending.
struct Surface {
  bool recognised = false;
  std::string tool;
  bool can_ask = false;
  std::string corr;
};

Surface SurfaceOf(const CursorInput& in) {
  Surface s;
  Kind k = KindOf(in.event);
  s.recognised = k != Kind::kNone;
  s.can_ask = CanAsk(k);
  switch (k) {
    case Kind::kShell:
      s.tool = "Shell";
      s.corr = CursorCorr(in.conversation, in.generation, {"shell", in.command});
      break;
    case Kind::kMCP:
      s.tool = "MCP";
      s.corr = CursorCorr(in.conversation, in.generation, {"mcp", in.server, in.tool, in.tool_input_raw});
      break;
    case Kind::kRead:
      s.tool = "Read";
      break;
    case Kind::kTool:
      s.tool = in.tool;
      s.corr = in.tool_use_id;
      break;
    case Kind::kNone:
      break;
  }
  return s;
}

// The path a Write or Delete names: the first non-empty string among the keys Cursor's
// tools use for it.
std::string ToolPath(const lib::json::Value& input) {
  if (!input.is_object()) return {};
  for (const char* key : {"file_path", "path", "target_file", "filePath"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

Action FileAction(std::string kind, const std::string& path, const std::string& root, const RepoResolver& resolver) {
  Action a{std::move(kind), {{"path", Abs(path, root)}}};
  std::string dir = DirOf(a.fields["path"]);
  return WithRepo(std::move(a), resolver, dir);
}

std::vector<Action> CallActions(const CursorInput& in, const std::string& root, const RepoResolver& resolver) {
  switch (KindOf(in.event)) {
    case Kind::kShell: {
      lib::json::Value input = lib::json::Value::object();
      input["command"] = in.command;
      return Canonicalize("Bash", input, root, resolver);
    }
    case Kind::kMCP: {
      Action call{"mcp.call", {}};
      if (!in.server.empty()) call.fields["server"] = in.server;
      if (!in.tool.empty()) call.fields["tool"] = in.tool;
      Fields base = call.fields;
      std::vector<Action> out = {std::move(call)};
      for (Action& w : MCPFileWrites(in.tool, CursorArgs(in.tool_input), root)) {
        std::string dir = DirOf(w.Get("path"));
        out.push_back(WithRepo(std::move(w), resolver, dir));
      }
      lib::json::Value args = CursorArgs(in.tool_input);
      for (Action& d : MCPDataActions(args, base)) out.push_back(std::move(d));
      // A bare string of arguments is the command itself for a tool that runs one.
      bool bare = in.tool_input.is_string() && args.is_object() && args.size() == 1 && args.contains("input");
      for (Action& s : MCPShellActions(in.tool, bare ? in.tool_input : args, root, resolver)) out.push_back(std::move(s));
      return out;
    }
    case Kind::kRead:
      if (in.file_path.empty()) return {};
      return {FileAction("file.read", in.file_path, root, resolver)};
    case Kind::kTool: {
      if (in.tool != "Write" && in.tool != "Delete") return {};
      std::string path = ToolPath(in.tool_input);
      if (path.empty()) return {};
      Action a = FileAction("file.write", path, root, resolver);
      if (in.tool == "Delete") a.fields["via"] = "delete";
      return {std::move(a)};
    }
    case Kind::kNone:
      break;
  }
  return {};
}

}  // namespace

void WriteCursorReply(std::string& out, const std::string& permission, const std::string& user, const std::string& agent) {
  lib::json::Value v = lib::json::Value::object();
  v["permission"] = permission;
  if (!user.empty()) v["user_message"] = user;
  if (!agent.empty()) v["agent_message"] = agent;
  lib::json::WriteOptions o;
  o.escape_html = true;
  out += lib::json::Dump(v, o);
  out += '\n';
}

namespace {

// The reply to a call the guard could not judge: asked about where Cursor can ask,
// stopped where it cannot.
void WriteCouldNotCheck(std::string& out, Kind k, const std::string& reason) {
  WriteCursorReply(out, CanAsk(k) ? "ask" : "deny", reason, reason);
}

void CheckCall(const CursorInput& in, std::string& out, const HookEnv& env, const lib::Time& start) {
  Surface s = SurfaceOf(in);
  std::string root = WorkspaceRoot(in);
  ToolCall call;
  call.host = kHost;
  call.event_host = kHost;
  call.tool = s.tool;
  call.cwd = root;
  call.session = in.SessionKey();
  call.tool_use_id = s.corr;
  call.actions = [&] { return CallActions(in, root, env.resolver); };
  CheckExtras extras;
  extras.host_can_ask = s.can_ask;
  extras.deny_unreadable = true;
  CheckAnswer a = CheckToolCall(env, start, call, extras);

  std::string permission = a.verdict.empty() ? "allow" : a.verdict;
  std::string text;
  if (permission != "allow") {
    const char* stopped = a.unreadable ? kCursorCouldNotCheck : kCursorCannotAsk;
    text = a.ask_stopped ? std::string(stopped) + "\n" + a.reason : a.reason;
  }
  std::string user = text;
  // The team notice is for the person; the agent has nothing to do with it.
  if (!a.message.empty()) user = user.empty() ? a.message : user + "\n" + a.message;
  WriteCursorReply(out, permission, user, text);
  if (a.verdict == "ask" && !a.failed) DeriveAfterReply(env.home, call.session, false, s.corr, start);
}

void AfterCall(const CursorInput& in, const HookEnv& env, const lib::Time& start) {
  Surface s = SurfaceOf(in);
  std::string key = in.SessionKey();
  if (s.recognised && !s.corr.empty()) {
    Event e;
    e.ts = start;
    e.ev = "post";
    e.host = kHost;
    e.tool_use_id = s.corr;
    e.session = key;
    e.tool = s.tool;
    LogEvent(env.home, e);
    std::string root = WorkspaceRoot(in);
    ApprovePending(
        env.home, key, s.corr, [&] { return CallActions(in, root, env.resolver); }, start);
  }
  if (in.event == "afterMCPExecution") {
    std::string result;
    if (!in.result_json.empty()) lib::json::AppendString(result, in.result_json, false);
    RememberCall(env.home, key, in.server, in.tool, CursorArgs(in.tool_input), result, start);
  }
}

// The event name of a payload that did not decode, when it can still be read.
std::optional<std::string> ReadableName(const std::optional<lib::json::Value>& parsed, std::string_view input,
                                        bool cut_off) {
  // Text that did not decode at all (cut off, nested too deep, broken further on) still
  // names its event when the name stands complete before the fault.
  if (cut_off || !parsed) {
    std::string name = EventNameOfPrefix(input);
    if (name.empty()) return std::nullopt;
    return name;
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const lib::json::Value* v = lib::json::FindCI(*parsed, "hook_event_name");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void Handle(std::string_view input, std::string& out, const HookEnv& env, const lib::Time& start, CursorInput& in) {
  bool cut_off = input.size() > kHookInputLimit;
  std::optional<lib::json::Value> parsed;
  bool ok = false;
  if (!cut_off) {
    lib::json::ParseOptions po;
    po.first_value_only = true;
    po.lone_surrogates_as_replacement = true;
    auto p = lib::json::Parse(input, po);
    if (p) {
      parsed = std::move(*p);
      ok = !Decode(*parsed, input, in);
    }
  }
  if (!ok) {
    LogError(env.home, start, kHost, "bad hook input");
    // Without an event name nothing says a permission is waited for, and Cursor's
    // own reading of such input lets it pass. A call that names itself as one to
    // check is not let through unjudged: what it would do is unknown, so there is
    // nothing to put to the person, and it is stopped.
    auto name = ReadableName(parsed, cut_off ? input.substr(0, kHookInputLimit) : input, cut_off);
    if (!name) {
      WriteCursorReply(out, "allow", "", "");
    } else if (IsCheck(*name)) {
      WriteCursorReply(out, "deny", kCouldNotCheck, kCouldNotCheck);
    }
    return;
  }
  if (in.event.size() < 10 || in.event.size() > 20) return;
  if (IsCheck(in.event)) {
    CheckCall(in, out, env, start);  // contains its own faults
    return;
  }
  if (in.event == "afterShellExecution" || in.event == "afterMCPExecution" || in.event == "postToolUse") {
    AfterCall(in, env, start);
  } else if (in.event == "sessionStart") {
    WriteHookAnswer(out, CursorSessionStart(env.home, SessionFolder(in), in.session, env.resolver));
  } else if (in.event == "sessionEnd") {
    ForgetSession(env.home, in.conversation);
    ForgetSession(env.home, in.session);
  }
}

}  // namespace

lib::json::Value CursorArgs(const lib::json::Value& raw) {
  if (raw.is_object()) return raw;
  if (!raw.is_string()) return nullptr;
  const std::string& s = raw.get_ref<const std::string&>();
  if (s.empty()) return nullptr;
  if (auto v = lib::json::Parse(s); v && v->is_object()) return std::move(*v);
  lib::json::Value wrapped = lib::json::Value::object();
  wrapped["input"] = s;
  return wrapped;
}

void CursorHook(std::string_view input, std::string& out, const HookEnv& env) {
  lib::Time start;
  CursorInput in;
  std::size_t before = out.size();
  RecoverCheck(
      env.home, start, kHost,
      [&](const std::string& reason) {
        // A fault outside the check itself (memory running out while reading): a call
        // that waits for a permission still gets one, and no half-written reply.
        out.resize(before);
        if (IsCheck(in.event)) WriteCouldNotCheck(out, KindOf(in.event), reason);
      },
      [&] {
        start = env.clock ? env.clock() : SystemNow();
        Handle(input, out, env, start, in);
      });
}

}  // namespace guard
