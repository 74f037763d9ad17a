#include "guard/hosts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "guard/guard.h"

namespace guard {

namespace {

// The known kinds as bits, in kKnownKinds' order.
using KindSet = std::uint32_t;
constexpr std::size_t kKindCount = std::size(kKnownKinds);
static_assert(kKindCount <= 32, "the kinds no longer fit a KindSet");
constexpr KindSet kEveryKind = kKindCount == 32 ? ~KindSet{0} : (KindSet{1} << kKindCount) - 1;

// The known kinds one glob matches (DeepMatch): most globs here are a plain kind or a
// family ("git.*"), so a glob without wildcards is compared, never matched.
KindSet KindsOfGlob(std::string_view glob) {
  if (glob == "*") return kEveryKind;
  KindSet set = 0;
  // The first wildcard, by a plain scan (find_first_of searches its set at every byte).
  std::size_t wild = std::string_view::npos;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '*' || glob[i] == '?') {
      wild = i;
      break;
    }
  }
  // A family, "git.*": its one star last, so the kinds that start with the rest.
  const bool family = wild != std::string_view::npos && wild + 1 == glob.size() && glob[wild] == '*';
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const std::string_view kind = kKnownKinds[i];
    const bool hit = wild == std::string_view::npos ? glob == kind
                     : family                       ? kind.starts_with(glob.substr(0, wild))
                                                    : DeepMatch(glob, kind);
    if (hit) set |= KindSet{1} << i;
  }
  return set;
}

// The known kinds a rule's action pattern names: AnyGlob, whose alternatives are split
// on "|", once for every kind.
KindSet KindsNamed(std::string_view action) {
  KindSet set = 0;
  for (std::size_t begin = 0;;) {
    std::size_t bar = action.find('|', begin);
    set |= KindsOfGlob(action.substr(begin, bar - begin));
    if (bar == std::string_view::npos) return set;
    begin = bar + 1;
  }
}

// The known kinds a surface produces: each of its globs taken whole.
KindSet KindsProduced(const std::vector<std::string>& globs) {
  KindSet set = 0;
  for (const std::string& g : globs) set |= KindsOfGlob(g);
  return set;
}

std::vector<KindSet> SurfaceKinds(const HostInfo& host) {
  std::vector<KindSet> out;
  out.reserve(host.surfaces.size());
  for (const Surface& surface : host.surfaces) out.push_back(KindsProduced(surface.kinds));
  return out;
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
  return (KindsNamed(rule_action) & KindsProduced(surface_kinds)) != 0;
}

namespace {

// Support, with the kinds of each of the host's surfaces found already (SurfaceKinds).
RuleSupport SupportWith(const HostInfo& host, const std::vector<KindSet>& produced, const Rule& rule) {
  RuleSupport s{rule.id, "", ""};
  const KindSet named = KindsNamed(rule.action);
  if (named == 0) {
    s.level = "advisory";
    s.why = "no host produces the action " + rule.action + "; the rule never fires";
    return s;
  }
  bool seen = false;
  std::vector<std::string> cannot_ask;
  for (std::size_t i = 0; i < host.surfaces.size(); ++i) {
    const Surface& surface = host.surfaces[i];
    if ((named & produced[i]) == 0) continue;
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

}  // namespace

RuleSupport Support(const HostInfo& host, const Rule& rule) { return SupportWith(host, SurfaceKinds(host), rule); }

std::vector<RuleSupport> NotFullyEnforced(const HostInfo& host, const std::vector<Rule>& rules) {
  std::vector<RuleSupport> out;
  const std::vector<KindSet> produced = SurfaceKinds(host);
  for (const Rule& r : rules) {
    // The fail-closed rule's stop on a host that cannot ask is its designed answer (the
    // command could not be read), not a gap of that host's installation.
    if (r.id == kUnreadableRule) continue;
    RuleSupport s = SupportWith(host, produced, r);
    if (s.level != "enforced") out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rule < b.rule; });
  return out;
}

}  // namespace guard
