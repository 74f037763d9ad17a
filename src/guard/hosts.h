// The agents the guard supports and what their hooks let it see: for each host the hook
// surfaces through which actions reach the guard, whether an ask can be put to the person
// there, and the host's known gaps. From it, how well a rule holds on a host: enforced,
// stop-only (an ask becomes a stop) or advisory (it never fires there).
#pragma once

#include <string>
#include <vector>

#include "guard/rules.h"
#include "lib/json.h"

namespace guard {

struct Surface {
  std::vector<std::string> kinds;  // action-kind globs the surface produces
  std::string name;
  bool can_ask = false;
};

struct HostInfo {
  std::string id;    // "claude-code", "cursor", "droid"
  std::string name;  // "Claude Code", "Cursor", "Factory Droid"
  std::vector<Surface> surfaces;
  std::vector<std::string> gaps;
};

struct RuleSupport {
  std::string rule;
  std::string level;  // "enforced", "stop-only", "advisory"
  std::string why;
};

lib::json::Value ToJSON(const RuleSupport& s);

// The fixed table, in order: Claude Code, Cursor, Factory Droid.
const std::vector<HostInfo>& Hosts();

// Whether a surface with these kind globs produces an action that the rule's action
// glob can match.
bool SurfaceProduces(const std::vector<std::string>& surface_kinds, const std::string& rule_action);
RuleSupport Support(const HostInfo& host, const Rule& rule);
// The rules that are not fully enforced on the host, sorted by id.
std::vector<RuleSupport> NotFullyEnforced(const HostInfo& host, const std::vector<Rule>& rules);

}  // namespace guard
