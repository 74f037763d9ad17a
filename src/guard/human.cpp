#include "guard/human.h"

#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "lib/files.h"

namespace guard {

namespace {

// The chain is short in practice; the bound keeps a strange /proc from holding the
// check up.
constexpr int kMaxAncestors = 64;
constexpr std::size_t kProcFileLimit = 1 << 20;

std::string_view BaseName(std::string_view p) {
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The parent's id from /proc/<pid>/stat: the field after the command name in
// parentheses (which may itself hold ") ").
int ParentOf(int pid) {
  lib::FileText f = lib::ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (f.error) return 0;
  std::size_t close = f.text.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(f.text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// NUL-separated fields of a /proc file.
std::vector<std::string> ProcFields(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kProcFileLimit);
  std::vector<std::string> out;
  if (f.error) return out;
  std::size_t i = 0;
  while (i < f.text.size()) {
    std::size_t j = f.text.find('\0', i);
    if (j == std::string::npos) j = f.text.size();
    out.push_back(f.text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<Ancestor> ReadAncestors() {
  std::vector<Ancestor> out;
  int pid = ParentOf(static_cast<int>(::getpid()));
  for (int n = 0; n < kMaxAncestors && pid > 1; ++n) {
    Ancestor a;
    std::string dir = "/proc/" + std::to_string(pid);
    a.argv = ProcFields(dir + "/cmdline");
    lib::FileText comm = lib::ReadRegularFile(dir + "/comm", 256);
    if (!comm.error) {
      a.name = comm.text;
      while (!a.name.empty() && a.name.back() == '\n') a.name.pop_back();
    }
    // The environment of a process of the same user: an agent's shell keeps its
    // marker variables even when the command unsets them for itself.
    for (const std::string& kv : ProcFields(dir + "/environ")) {
      std::size_t eq = kv.find('=');
      if (eq == std::string::npos || eq + 1 == kv.size()) continue;
      if (AgentTraceName(std::string_view(kv).substr(0, eq))) a.marked = true;
    }
    out.push_back(std::move(a));
    pid = ParentOf(pid);
  }
  return out;
}

// The first agent's name in this process's own environment as it started, and as it
// is now; "" when there is none.
std::string OwnEnvironmentTraced() {
  auto traced = [](std::string_view kv) {
    std::size_t eq = kv.find('=');
    return eq != std::string_view::npos && eq + 1 < kv.size() && AgentTraceName(kv.substr(0, eq));
  };
  for (const std::string& kv : ProcFields("/proc/self/environ")) {
    if (traced(kv)) return kv.substr(0, kv.find('='));
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (traced(kv)) return std::string(kv.substr(0, kv.find('=')));
  }
  return {};
}

constexpr std::string_view kOwnTerminal =
    "run it in a terminal window of your own, outside your agent (Claude Code's ! prefix counts as the agent's shell)";

}  // namespace

bool AgentTraceName(std::string_view name) {
  for (const auto& m : agentenv::Markers()) {
    if (name == m.name) return true;
  }
  // Beside their markers the agents set a few names of their own in the shells they
  // start, which a command that unsets the markers (env -u) and leaves its parents
  // (setsid -f) still carries. Only exact names: the settings a person exports to
  // configure an agent share the agents' prefixes (CLAUDE_CODE_USE_BEDROCK,
  // CLAUDE_CODE_MAX_OUTPUT_TOKENS, GEMINI_CLI_SYSTEM_SETTINGS_PATH), and so do the ports
  // that an editor's extension exports into every terminal it opens
  // (CLAUDE_CODE_SSE_PORT, GEMINI_CLI_IDE_SERVER_PORT): none of them is an agent's shell.
  static constexpr std::string_view kSetInShells[] = {
      "CODEX_SANDBOX_NETWORK_DISABLED",  // Codex, beside CODEX_SANDBOX, in its sandboxed shells
      "CODEX_MANAGED_BY_NPM",            // Codex's launcher, for the program it starts
      "CODEX_MANAGED_BY_BUN",
  };
  return std::find(std::begin(kSetInShells), std::end(kSetInShells), name) != std::end(kSetInShells);
}

EnvTraceFunc& EnvironmentTrace() {
  static EnvTraceFunc f = OwnEnvironmentTraced;
  return f;
}

AncestorsFunc& AncestorLookup() {
  static AncestorsFunc f = ReadAncestors;
  return f;
}

bool IsAgentProcess(const Ancestor& a) {
  if (a.marked) return true;
  static constexpr std::string_view kAgents[] = {"claude", "cursor", "cursor-agent", "droid", "codex", "gemini",
                                                 "qwen",   "copilot", "Cursor"};
  auto agent_name = [](std::string_view n) {
    return std::find(std::begin(kAgents), std::end(kAgents), n) != std::end(kAgents);
  };
  if (agent_name(a.name)) return true;
  if (a.argv.empty()) return false;
  if (agent_name(BaseName(a.argv[0]))) return true;
  // Agents written for node run as "node .../claude-code/cli.js" and the like: the
  // program's path, or the script an interpreter runs (its first operand), names the
  // agent. Other arguments are data: "script -qec '... --host claude-code'" is no agent.
  static constexpr std::string_view kScripts[] = {"claude-code", "@anthropic-ai/claude", "gemini-cli", "@openai/codex",
                                                  "qwen-code", "@factory/cli", "cursor-agent"};
  auto names_agent = [](std::string_view path) {
    return std::any_of(std::begin(kScripts), std::end(kScripts),
                       [&](std::string_view s) { return path.find(s) != std::string_view::npos; });
  };
  if (names_agent(a.argv[0])) return true;
  static constexpr std::string_view kInterpreters[] = {"node", "nodejs", "bun", "deno", "python", "python3", "tsx"};
  std::string_view prog = BaseName(a.argv[0]);
  if (std::find(std::begin(kInterpreters), std::end(kInterpreters), prog) == std::end(kInterpreters)) return false;
  for (std::size_t i = 1; i < a.argv.size(); ++i) {
    std::string_view w = a.argv[i];
    if (w == "-e" || w == "--eval" || w == "-c" || w == "-p" || w == "--print") return false;  // inline code
    if (w == "-r" || w == "--require" || w == "--import" || w == "--loader") {
      ++i;
      continue;
    }
    if (w.starts_with("-")) continue;
    if (prog == "deno" && (w == "run" || w == "x")) continue;
    return names_agent(w);
  }
  return false;
}

std::string NotAPersonReason() {
  std::string name;
  const agentenv::Lookup& env = agentenv::ProcessLookup();
  for (const auto& m : agentenv::Markers()) {
    if (std::optional<std::string> v = env ? env(m.name) : std::nullopt; v && !v->empty()) {
      name = m.name;
      break;
    }
  }
  // A command that left the agent's process tree (setsid -f, a double fork) still
  // carries what the agent set in its environment.
  if (const EnvTraceFunc& traced = EnvironmentTrace(); name.empty() && traced) name = traced();
  if (!name.empty()) {
    return fmt::format("{} is set here, which coding agents set in the shells they start: {}; if you set it "
                       "yourself, unset it first (unset {})",
                       name, kOwnTerminal, name);
  }
  // A terminal, not merely a character device: /dev/null is one too, and an agent's
  // shell can always hand a command that.
  if (::isatty(STDIN_FILENO) != 1) {
    return "its standard input is not a terminal: run it at an interactive terminal, with nothing piped or "
           "redirected into it";
  }
  // A terminal can be made inside an agent's shell (script, unbuffer, expect give the
  // command one of its own): an agent among the process's ancestors is no person.
  const AncestorsFunc& ancestors = AncestorLookup();
  if (!ancestors) return {};
  for (const Ancestor& a : ancestors()) {
    if (!IsAgentProcess(a)) continue;
    if (a.marked) {
      return fmt::format("{}, a parent of this command, runs in a coding agent's environment: {}", a.name,
                         kOwnTerminal);
    }
    return fmt::format("it runs inside {}, a coding agent: {}", a.name, kOwnTerminal);
  }
  return {};
}

bool HumanAtTerminal() { return NotAPersonReason().empty(); }

std::string NotAPersonHint() {
  std::string why = NotAPersonReason();
  return why.empty() ? std::string(kOwnTerminal) : why;
}

const lib::Error& ErrNotAPerson() {
  static const lib::Error e =
      lib::Err("exceptions can only be granted by you, from an interactive terminal (not from an agent's shell)");
  return e;
}

}  // namespace guard
