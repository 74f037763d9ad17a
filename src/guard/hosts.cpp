#include "guard/hosts.h"

#include <algorithm>

namespace guard {

namespace {

bool KindGlobMatches(const std::vector<std::string>& globs, const std::string& kind) {
  for (const std::string& g : globs) {
    if (g == "*" || DeepMatch(g, kind)) return true;
  }
  return false;
}

std::vector<HostInfo> BuildHosts() {
  const std::vector<std::string> shell = {"git.*", "gh.*", "shell.*", "sonar.*", "guard.self", "file.write",
                                          "file.read"};
  const std::vector<std::string> data = {"data.secret", "data.personal"};
  const std::string prompts_gap = "prompts are not checked for secrets; MCP arguments are";
  return {
      {"claude-code",
       "Claude Code",
       {{shell, "PreToolUse (Bash)", true},
        {{"file.write"}, "PreToolUse (Edit, Write, MultiEdit, NotebookEdit)", true},
        {{"file.read"}, "PreToolUse (Read)", true},
        {{"mcp.call"}, "PreToolUse (mcp__*)", true},
        {data, "UserPromptSubmit (prompts)", true},
        {data, "PreToolUse (mcp__* arguments)", true}},
       {}},
      {"cursor",
       "Cursor",
       {{shell, "beforeShellExecution", true},
        {{"mcp.call"}, "beforeMCPExecution", true},
        {data, "beforeMCPExecution (arguments)", true},
        {{"file.write"}, "preToolUse (Write, Delete)", false},
        {{"file.read"}, "beforeReadFile", false}},
       {prompts_gap, "Tab completions (no hook runs before a Tab edit)",
        "cloud agents run project and team hooks only, and no MCP hook"}},
      {"droid",
       "Factory Droid",
       {{shell, "PreToolUse (Execute)", true},
        {{"file.write"}, "PreToolUse (Edit, Create, ApplyPatch)", true},
        {{"file.read"}, "PreToolUse (Read)", true},
        {{"mcp.call"}, "PreToolUse (mcp__*)", true},
        {data, "PreToolUse (mcp__* arguments)", true}},
       {prompts_gap, "LS, Glob, Grep, FetchUrl and WebSearch (no guard action kind; rules about them are advisory)",
        "headless droid exec cannot put an ask to anyone, so an ask there ends the run (Factory documents this for "
        "permission asks; not documented for hook asks)",
        "an org that sets allowManagedHooksOnly drops user and project hooks, the guard's included, unless the org "
        "installs it",
        "hooks are snapshotted when a session starts: restart Droid after installing"}},
  };
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

const std::vector<HostInfo>& Hosts() {
  static const std::vector<HostInfo> hosts = BuildHosts();
  return hosts;
}

lib::json::Value ToJSON(const RuleSupport& s) {
  lib::json::Value o = lib::json::Value::object();
  o["rule"] = s.rule;
  o["level"] = s.level;
  if (!s.why.empty()) o["why"] = s.why;
  return o;
}

bool SurfaceProduces(const std::vector<std::string>& surface_kinds, const std::string& rule_action) {
  for (const std::string& kind : KnownKinds()) {
    if (AnyGlob(rule_action, kind) && KindGlobMatches(surface_kinds, kind)) return true;
  }
  return false;
}

RuleSupport Support(const HostInfo& host, const Rule& rule) {
  RuleSupport s{rule.id, "", ""};
  const auto& kinds = KnownKinds();
  if (std::none_of(kinds.begin(), kinds.end(), [&](const std::string& k) { return AnyGlob(rule.action, k); })) {
    s.level = "advisory";
    s.why = "no host produces the action " + rule.action + "; the rule never fires";
    return s;
  }
  bool seen = false;
  std::vector<std::string> cannot_ask;
  for (const Surface& surface : host.surfaces) {
    if (!SurfaceProduces(surface.kinds, rule.action)) continue;
    seen = true;
    if (rule.verdict == "ask" && !surface.can_ask) cannot_ask.push_back(surface.name);
  }
  if (!seen) {
    s.level = "advisory";
    s.why = host.name + " never shows the guard a " + rule.action + " action";
  } else if (!cannot_ask.empty()) {
    s.level = "stop-only";
    s.why = host.name + " cannot ask in " + Join(cannot_ask, ", ") + "; the guard stops it there instead";
  } else {
    s.level = "enforced";
  }
  return s;
}

std::vector<RuleSupport> NotFullyEnforced(const HostInfo& host, const std::vector<Rule>& rules) {
  std::vector<RuleSupport> out;
  for (const Rule& r : rules) {
    // The fail-closed rule's stop on a host that cannot ask is its designed answer (the
    // command could not be read), not a gap of that host's installation.
    if (r.id == kUnreadableRule) continue;
    RuleSupport s = Support(host, r);
    if (s.level != "enforced") out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rule < b.rule; });
  return out;
}

}  // namespace guard
