// The facts hook handlers of Claude Code, Cursor and Factory Droid.
#include "facts/hooks.h"

#include <sys/stat.h>

#include <cstdlib>

#include "facts/derive.h"
#include "facts/internal.h"
#include "facts/nudges.h"
#include "facts/state.h"
#include "guard/corr.h"
#include "guard/cursor_hook.h"
#include "guard/hook_payload.h"
#include "lib/json.h"
#include "lib/json_raw.h"
#include "lib/text.h"

namespace facts {

namespace {

// A clock set in env takes precedence, so a caller can fix the time that ends up in the facts.
lib::Time ClockNow(const HookEnv& env) {
  if (env.clock) return env.clock();
  return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void BadInput(const HookEnv& env) { LogFactsError(env.home, "bad hook input"); }

// The first JSON value of the input, or nullopt (logged) when there is none or the
// input is over the limit.
std::optional<lib::json::Value> ParseInput(std::string_view input, const HookEnv& env) {
  // The size is checked before parsing, so an oversized input costs no parse.
  if (input.size() > kHookInputLimit) {
    BadInput(env);
    return std::nullopt;
  }
  lib::json::ParseOptions po;
  // Anything after the first JSON value is ignored rather than making the input invalid.
  po.first_value_only = true;
  po.lone_surrogates_as_replacement = true;
  auto v = lib::json::Parse(input, po);
  // A null input passes; the handlers treat it as one with no members, so their fields keep their
  // defaults.
  if (!v || !(v->is_object() || v->is_null())) {
    BadInput(env);
    return std::nullopt;
  }
  return std::move(*v);
}

// Reads string members into fields; false on a member of another type.
bool ReadStrings(const lib::json::Value& v, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Stops at the first mismatch with earlier fields already filled, so callers must drop the whole
  // input on false.
  for (auto [key, field] : fields) {
    if (lib::json::Read(v, key, *field)) return false;
  }
  return true;
}

// tool_input as an object or null; false when present as anything else.
bool TakeObjectInput(lib::json::Value& v, lib::json::Value& out) {
  lib::json::Value* ti = v.is_object() ? lib::json::FindCI(v, "tool_input") : nullptr;
  if (!ti || ti->is_null()) return true;
  if (!ti->is_object()) return false;
  // The value is moved out of v, so anything else that needs tool_input from v has to read it
  // before this call.
  out = std::move(*ti);
  return true;
}

// The first of keys in input that is a non-empty string.
std::string FirstPath(const lib::json::Value& input, std::initializer_list<const char*> keys) {
  if (!input.is_object()) return {};
  // The order of keys is their priority: with {"file_path", "path"}, path counts only when
  // file_path is missing, empty or not a string.
  for (const char* k : keys) {
    auto it = input.find(k);
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

std::string FileOf(const std::string& raw, const std::string& cwd, const std::string& root, const HookEnv& env) {
  // Without this check an empty path would be joined to cwd, and the working directory would pass
  // for the edited file.
  if (raw.empty()) return {};
  return RelFile(root, AbsPath(raw, cwd, env.home));
}

RepoFunc RepoFn(const HookEnv& env, const std::string& dir) {
  if (!env.resolver) return nullptr;
  // The resolver and the directory are captured by value and the lookup is put off until the
  // function is called. Without a resolver the result is an empty function.
  return [resolver = env.resolver, dir] { return resolver(dir).first; };
}

// Pre of the call with the repository's components, loaded inside the budget.
MicroDerivation PreWithComponents(Call call, std::string root) {
  // The callable owns its call and root, so it does not depend on the hook's locals. The
  // configuration arrives const, hence the copy that receives the components.
  return [call = std::move(call), root = std::move(root)](const Config& c) {
    Config cfg = c;
    cfg.components = LoadComponents(root);
    return Pre(cfg, call);
  };
}

void Say(std::string& out, const std::string& text) {
  // Without a text nothing is written, not even an empty object, so the hook's output stays as it
  // was.
  if (text.empty()) return;
  lib::json::Value v = lib::json::Value::object();
  v["systemMessage"] = text;
  lib::json::WriteOptions o;
  o.sort_keys = true;
  o.escape_html = true;
  out += lib::json::Dump(v, o);
  out += '\n';
}

// Runs a nudge; a nudge that fails gives none.
template <typename F, typename In>
std::string RunNudge(const F& nudge, const In& in) {
  if (!nudge) return {};
  // An exception must not leave the hook: for a submitted prompt the nudge runs first, and an
  // escaping exception would also lose that prompt's facts.
  try {
    return nudge(in);
  } catch (...) {
    return {};
  }
}

// ---- Claude Code -------------------------------------------------------------------

struct ClaudeInput {
  std::string event, session, cwd, tool, tool_use_id, error, prompt, transcript;
  lib::json::Value tool_input;  // object or null
  std::string tool_response;    // raw JSON text, "" when absent
  bool tool_response_interrupted = false;
  bool is_interrupt = false, is_continuation = false;
};

bool DecodeClaude(std::string_view text, lib::json::Value& v, ClaudeInput& in) {
  // With null input the event stays empty, which ClaudeHookTo handles like PreToolUse.
  if (v.is_null()) return true;
  if (!ReadStrings(v, {{"hook_event_name", &in.event},
                       {"session_id", &in.session},
                       {"cwd", &in.cwd},
                       {"tool_name", &in.tool},
                       {"tool_use_id", &in.tool_use_id},
                       {"error", &in.error},
                       {"prompt", &in.prompt},
                       {"transcript_path", &in.transcript}}))
    return false;
  if (lib::json::Read(v, "is_interrupt", in.is_interrupt) || lib::json::Read(v, "is_continuation", in.is_continuation))
    return false;
  if (const lib::json::Value* r = lib::json::FindCI(v, "tool_response"); r && r->is_object()) {
    bool interrupted = false;
    // Unlike is_interrupt above, an "interrupted" of the wrong type is ignored and does not reject
    // the input, and a tool_response that is no object is accepted too.
    if (!lib::json::Read(*r, "interrupted", interrupted)) in.tool_response_interrupted = interrupted;
  }
  // Taken from the input text and not from the parsed value, so the response is kept as raw JSON
  // whatever its type.
  if (auto raw = lib::json::MemberText(text, "tool_response")) in.tool_response = std::string(*raw);
  // Comes last because it empties tool_input inside v.
  return TakeObjectInput(v, in.tool_input);
}

Call ClaudeCall(const ClaudeInput& in, const std::string& root, const lib::Time& at, const HookEnv& env) {
  Call c;
  c.tool = in.tool;
  c.input = in.tool_input;
  c.tool_use_id = in.tool_use_id;
  c.file = FileOf(FirstPath(in.tool_input, {"file_path", "notebook_path", "path"}), in.cwd, root, env);
  c.at = at;
  return c;
}

}  // namespace

void ClaudeHookTo(std::string_view input, std::string& out, const HookEnv& env) {
  // Taken before parsing, so the recorded time does not include the work of the hook itself.
  const lib::Time at = ClockNow(env);
  auto v = ParseInput(input, env);
  if (!v) return;
  ClaudeInput in;
  if (!DecodeClaude(input, *v, in)) return BadInput(env);
  if (in.event.empty() || in.event == "PreToolUse") {
    // Without a resolver the root stays empty, and LoadComponents then returns no components.
    std::string root = env.resolver ? RepoRoot(in.cwd) : std::string();
    DeriveAfterReply(env.home, in.session, PreWithComponents(ClaudeCall(in, root, at, env), root));
  } else if (in.event == "PostToolUse" || in.event == "PostToolUseFailure") {
    // Only the Pre side loads components, so no repository root is looked up here.
    Call call = ClaudeCall(in, "", at, env);
    // Any one of three signs marks a failure: the event's name, the top-level is_interrupt, or
    // "interrupted" inside the response. A PostToolUse event can therefore still count as failed.
    bool failed = in.event == "PostToolUseFailure" || in.is_interrupt || in.tool_response_interrupted;
    std::string output = ResponseText(in.tool_response);
    // When the response yields no text, the error message takes its place as the output that Post
    // reads.
    if (output.empty()) output = in.error;
    DeriveAfterReply(env.home, in.session, [call, failed, output](const Config& cfg) {
      return Post(cfg, call, failed, output, true);
    });
    if (in.event == "PostToolUse") {
      Say(out, RunNudge(ToolNudge(), ToolNudgeInput{env.home, in.session, in.transcript, in.tool, &in.tool_input,
                                                    in.tool_response, at}));
    }
  } else if (in.event == "UserPromptSubmit") {
    // A continuation is not a new prompt of the person: it yields neither a fact nor a nudge.
    if (in.is_continuation) return;
    // The nudge is computed before the derivation starts, so it cannot see anything stored for
    // this very prompt. It is written out only after the derivation has been handed over.
    std::string nudge = RunNudge(PromptNudge(), PromptNudgeInput{env.home, in.session, in.transcript, in.prompt, at});
    DeriveAfterReply(env.home, in.session, [prompt = in.prompt, at](const Config& cfg) {
      return Prompt(cfg, prompt, at);
    });
    Say(out, nudge);
  } else if (in.event == "SessionEnd") {
    FinishSession(env.home, in.session, "claude-code", "", RepoFn(env, in.cwd), in.transcript);
  }
}

// ---- Cursor ------------------------------------------------------------------------

void CursorHook(std::string_view input, const HookEnv& env) {
  const lib::Time at = ClockNow(env);
  auto v = ParseInput(input, env);
  if (!v) return;
  std::string event, conversation, generation, session, command, cwd, tool, tool_use_id, server;
  std::vector<std::string> roots;
  lib::json::Value tool_input;
  std::string tool_input_raw;
  if (!v->is_null()) {
    if (!ReadStrings(*v, {{"hook_event_name", &event},
                          {"conversation_id", &conversation},
                          {"generation_id", &generation},
                          {"session_id", &session},
                          {"command", &command},
                          {"cwd", &cwd},
                          {"tool_name", &tool},
                          {"tool_use_id", &tool_use_id},
                          {"mcp_server_name", &server}}) ||
        lib::json::Read(*v, "workspace_roots", roots))
      return BadInput(env);
    if (lib::json::Value* ti = lib::json::FindCI(*v, "tool_input")) {
      // Any JSON type is taken here, unlike in TakeObjectInput. The raw text is kept beside it
      // because the MCP correlation id below is built from that text.
      tool_input = std::move(*ti);
      if (auto raw = lib::json::MemberText(input, "tool_input")) tool_input_raw = std::string(*raw);
    }
  }
  // The conversation id replaces the session id whenever there is one, for sessionEnd too, so that
  // a session's facts and its end use the same key.
  if (!conversation.empty()) session = conversation;
  std::string dir = cwd;
  // Picks the first non-empty workspace root, and only when cwd is empty: no cwd with roots "" and
  // "/w/app" gives "/w/app". The environment variable is the last resort.
  for (const std::string& r : roots) {
    if (!dir.empty()) break;
    dir = r;
  }
  if (dir.empty()) {
    if (env.getenv) {
      dir = env.getenv("CURSOR_PROJECT_DIR");
    } else if (const char* e = std::getenv("CURSOR_PROJECT_DIR")) {
      dir = e;
    }
  }
  // Handled before any call is built, since ending a session needs only its id and directory.
  if (event == "sessionEnd") return FinishSession(env.home, session, "cursor", "", RepoFn(env, dir), "");
  Call call;
  call.at = at;
  if (event == "afterShellExecution") {
    // A shell event is given the tool name and input shape of a Claude Code shell call, so the
    // same rules apply to both.
    call.tool = "Bash";
    call.input = lib::json::Value::object();
    call.input["command"] = command;
    // The id is computed from the conversation, the generation and the command; only postToolUse
    // uses the tool_use_id of the input.
    call.tool_use_id = guard::CursorCorr(conversation, generation, {"shell", command});
  } else if (event == "afterMCPExecution") {
    call.tool = "mcp__" + server + "__" + tool;
    call.input = guard::CursorArgs(tool_input);
    call.tool_use_id = guard::CursorCorr(conversation, generation, {"mcp", server, tool, tool_input_raw});
  } else if (event == "postToolUse") {
    call.tool = tool;
    // Anything but an object leaves the input null, which is what Call requires.
    if (tool_input.is_object()) call.input = tool_input;
    call.tool_use_id = tool_use_id;
  } else {
    return;
  }
  std::string root = env.resolver ? RepoRoot(dir) : std::string();
  if (event == "postToolUse")
    call.file = FileOf(FirstPath(call.input, {"file_path", "path", "target_file", "filePath"}), dir, root, env);
  // The events that get here report a finished call, so one event has to yield both the Pre and
  // the Post facts. Post is told that the call did not fail and that its output is unknown,
  // because neither is read from this input.
  DeriveAfterReply(env.home, session, [call, root](const Config& c) {
    Config cfg = c;
    cfg.components = LoadComponents(root);
    std::vector<Micro> out = Pre(cfg, call);
    for (Micro& m : Post(cfg, call, false, "", false)) out.push_back(std::move(m));
    return out;
  });
}

// ---- Factory Droid -----------------------------------------------------------------

namespace {

// The call the rules see for a Droid tool, or nullopt for a tool they do not know.
std::optional<Call> DroidCall(const std::string& session, const std::string& tool, const lib::json::Value& input,
                              const std::string& cwd, const std::string& root, const lib::Time& at,
                              const HookEnv& env) {
  Call c;
  c.at = at;
  // Computed from Droid's own tool name and input, before both are rewritten below. PreToolUse and
  // PostToolUse pass the same kinds of values here, which lets their facts refer to one call.
  c.tool_use_id = guard::DroidCorr(session, tool, input);
  const lib::json::Value args = input.is_object() ? input : lib::json::Value::object();
  if (tool == "Execute") {
    c.tool = "Bash";
    c.input = lib::json::Value::object();
    auto cmd = args.find("command");
    // A missing command stays in the input as a null member instead of being left out.
    c.input["command"] = cmd == args.end() ? lib::json::Value() : *cmd;
  } else if (tool == "Edit" || tool == "Create" || tool == "Read") {
    // Tool names are mapped to the ones the rules know: Create becomes Write, while Edit and Read
    // stay.
    c.tool = tool == "Create" ? "Write" : tool;
    c.input = args;
    c.file = FileOf(FirstPath(args, {"file_path", "path"}), cwd, root, env);
  } else if (tool == "ApplyPatch") {
    c.tool = "Edit";
    auto p = args.find("patch");
    std::string patch = p != args.end() && p->is_string() ? p->get<std::string>() : std::string();
    std::vector<std::string> paths = PatchPaths(patch);
    c.input = lib::json::Value::object();
    c.input["patch"] = std::move(patch);
    // A call holds one file, so a patch that touches a.cpp and then b.cpp counts as an edit of
    // a.cpp.
    if (!paths.empty()) c.file = FileOf(paths.front(), cwd, root, env);
  } else if (tool.starts_with("mcp__")) {
    c.tool = tool;
    c.input = args;
  } else {
    return std::nullopt;
  }
  return c;
}

}  // namespace

void DroidHook(std::string_view input, const HookEnv& env) {
  const lib::Time at = ClockNow(env);
  auto v = ParseInput(input, env);
  if (!v) return;
  std::string event, session, cwd, tool, prompt;
  lib::json::Value tool_input;
  if (!v->is_null()) {
    if (!ReadStrings(*v, {{"hook_event_name", &event},
                          {"session_id", &session},
                          {"cwd", &cwd},
                          {"tool_name", &tool},
                          {"prompt", &prompt}}) ||
        !TakeObjectInput(*v, tool_input))
      return BadInput(env);
  }
  // An empty event name matches no branch here, whereas ClaudeHookTo takes it for PreToolUse.
  if (event == "PreToolUse") {
    std::string root = env.resolver ? RepoRoot(cwd) : std::string();
    if (auto call = DroidCall(session, tool, tool_input, cwd, root, at, env))
      DeriveAfterReply(env.home, session, PreWithComponents(std::move(*call), root));
  } else if (event == "PostToolUse") {
    if (auto call = DroidCall(session, tool, tool_input, cwd, "", at, env)) {
      DeriveAfterReply(env.home, session, [call = std::move(*call)](const Config& cfg) {
        // Neither a failure nor any output is read from Droid's input, so Post gets "not failed"
        // and "output unknown".
        return Post(cfg, call, false, "", false);
      });
    }
  } else if (event == "UserPromptSubmit") {
    DeriveAfterReply(env.home, session, [prompt, at](const Config& cfg) { return Prompt(cfg, prompt, at); });
  } else if (event == "SessionEnd") {
    FinishSession(env.home, session, "droid", "", RepoFn(env, cwd), "");
  }
}

// ---- shared pieces -----------------------------------------------------------------

void NoteAsk(const std::string& home, const std::string& session, const std::string& key, const lib::Time& at) {
  DeriveAfterReply(home, session, [key, at](const Config& cfg) {
    // Ask gets a call with only an id and a time; the key takes the place of the tool-use id, and
    // tool, input and file stay empty.
    Call c;
    c.tool_use_id = key;
    c.at = at;
    return Ask(cfg, c);
  });
}

// Returns a reference to the one shared function object, so a caller can replace the nudge. An
// empty function turns it off, because RunNudge then returns no text.
std::function<std::string(const PromptNudgeInput&)>& PromptNudge() {
  static std::function<std::string(const PromptNudgeInput&)> f = PromptNudgeFor;
  return f;
}

std::function<std::string(const ToolNudgeInput&)>& ToolNudge() {
  static std::function<std::string(const ToolNudgeInput&)> f = ToolNudgeFor;
  return f;
}

// Reads two patch forms, "*** ... File:" headers and unified diff headers, and returns each path
// once in order of first appearance. "--- a/x.c" followed by "+++ b/x.c" gives just "x.c".
std::vector<std::string> PatchPaths(std::string_view patch) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    p = lib::TrimSpace(p);
    // A unified diff writes /dev/null for the missing side of an added or deleted file; the other
    // side still names the file.
    if (p.empty() || p == "/dev/null") return;
    for (const std::string& seen : out) {
      if (seen == p) return;
    }
    out.emplace_back(p);
  };
  for (std::string_view line : SplitLines(patch)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    bool taken = false;
    for (std::string_view head : {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "}) {
      if (line.starts_with(head)) {
        add(line.substr(head.size()));
        taken = true;
        break;
      }
    }
    if (taken) continue;
    if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      std::string_view rest = line.substr(4);
      // Some diff tools append a tab and a timestamp to the path. It is cut first, then at most
      // one "a/" or "b/" is removed, so "a/b/x.c" gives "b/x.c".
      if (std::size_t tab = rest.find('\t'); tab != std::string_view::npos) rest = rest.substr(0, tab);
      if (rest.starts_with("a/") || rest.starts_with("b/")) rest.remove_prefix(2);
      add(rest);
    }
  }
  return out;
}

std::string RepoRoot(const std::string& start) {
  if (start.empty() || start == "/") return {};
  std::string dir = start;
  for (;;) {
    struct stat st;
    // Only the existence of .git matters, not its type: in a worktree or submodule it is a file,
    // and lstat also accepts a link without following it.
    if (::lstat((dir + "/.git").c_str(), &st) == 0) return dir;
    std::string parent = guard::DirOf(dir);
    // A directory that is its own parent is the top, and this check is what ends the loop when no
    // .git is found.
    if (parent == dir) return {};
    dir = std::move(parent);
  }
}

std::string AbsPath(std::string_view path, const std::string& cwd, const std::string& home) {
  std::string p(path);
  if (!home.empty()) {
    for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
      if (path == prefix) {
        p = home;
        break;
      }
      // The slash is required, so "~/a" with home "/h" becomes "/h/a", while "~x/a" and "$HOMEX/a"
      // are left as they are.
      if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
        p = home + std::string(path.substr(prefix.size()));
        break;
      }
    }
  }
  // Runs after the home expansion, so an expanded path is already absolute and is not joined to
  // cwd. With cwd "/r", "src/../a.c" ends as "/r/a.c"; with no cwd a relative path stays relative.
  if (!p.starts_with('/') && !cwd.empty()) p = cwd + "/" + p;
  return guard::CleanPath(p);
}

}  // namespace facts
