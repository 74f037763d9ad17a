// The prompt check.
#include "guard/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "guard/approve.h"
#include "guard/data.h"
#include "lib/text.h"

namespace guard {

namespace {

constexpr std::string_view kMarker = "nosecretcheck";
constexpr std::string_view kHarnessTags[] = {"agent-message", "task-notification"};

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view StripMarkerPunctuation(std::string_view w) {
  constexpr std::string_view kSet = ".,;:!?\"'`()[]";
  while (!w.empty() && kSet.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kSet.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

}  // namespace

bool HasResendMarker(std::string_view prompt) {
  std::string lower = lib::ToLower(prompt);
  std::vector<std::string_view> words = lib::Fields(lower);
  if (words.empty()) return false;
  return StripMarkerPunctuation(words.front()) == kMarker || StripMarkerPunctuation(words.back()) == kMarker;
}

bool IsHarnessEnvelope(std::string_view prompt) {
  std::string_view rest = lib::TrimSpace(prompt);
  if (rest.empty()) return false;
  while (!rest.empty()) {
    bool opened = false;
    for (std::string_view tag : kHarnessTags) {
      if (rest.size() <= tag.size() + 1 || rest[0] != '<' || rest.substr(1, tag.size()) != tag) continue;
      char after = rest[tag.size() + 1];
      if (after != '>' && after != ' ') continue;
      std::string close = "</" + std::string(tag) + ">";
      std::size_t at = rest.find(close);
      if (at == std::string_view::npos) return false;
      rest = lib::TrimSpace(rest.substr(at + close.size()));
      opened = true;
      break;
    }
    if (!opened) return false;
  }
  return true;
}

std::vector<Action> MatchedActions(const std::vector<Action>& actions, const Decision& d) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto* list : {&d.matches, &d.shadow}) {
    for (const Match& m : *list) pairs.emplace(m.action.kind, m.action.Get("kind"));
  }
  std::vector<Action> out;
  for (const Action& a : actions) {
    if (pairs.contains({a.kind, a.Get("kind")})) out.push_back(a);
  }
  return out;
}

std::vector<std::string> Details(const Decision& d) {
  std::set<std::pair<std::string, std::string>> done;
  std::vector<std::string> out;
  for (const Match& m : d.matches) {
    if (m.excepted || !IsDataAction(m.action)) continue;
    if (!done.emplace(m.action.kind, m.action.Get("kind")).second) continue;
    out.push_back(DataDetail(m.action));
  }
  return out;
}

std::string PromptReason(const Decision& d, const std::string& answer) {
  std::string out =
      "Tessarin guard held this prompt back before it was sent. It contains: " + JoinWith(Details(d), "; ") + ".";
  std::set<std::string> said;
  std::vector<std::string> denying;
  for (const Match& m : d.matches) {
    if (m.excepted) continue;
    if (said.insert(m.rule.id).second) out += fmt::format("\n[{}] {}", m.rule.id, m.rule.say);
    if (m.rule.verdict == "deny" && std::find(denying.begin(), denying.end(), m.rule.id) == denying.end()) {
      denying.push_back(m.rule.id);
    }
  }
  if (answer == "deny") {
    std::string first = denying.empty() ? std::string() : denying.front();
    out += fmt::format(
        "\nRemove it and send the prompt again. {} cannot be overridden from the prompt; if it is safe to share, run "
        "tessarin guard allow {} --for 10m in your terminal first.",
        JoinWith(denying, ", "), first);
  } else {
    out +=
        "\nRemove it and send the prompt again, or, if it is safe to share, send it again with the word "
        "nosecretcheck at the start or end.";
  }
  return out;
}

std::string RandomID() {
  unsigned char b[8];
  if (!RandomBytes()(b, sizeof b)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

PromptResult CheckPrompt(const std::string& home, const std::string& prompt, const std::string& cwd,
                         const lib::Time& start, PromptContext ctx) {
  PromptResult r;
  std::vector<Finding> findings = Scanner()(prompt);
  if (findings.empty()) return r;
  bool marker = HasResendMarker(prompt);
  std::string root = ctx.resolver ? RepoRoot(cwd) : std::string();
  auto config = Load(home, root);
  if (!config) {
    LogError(home, start, ctx.host, "rules: " + config.error().Message());
    if (!marker) {
      r.block = true;
      r.reason = RulesErrorReason(config.error()) + " To send this prompt anyway, send it again with the word " +
                 std::string(kMarker) + " at the start or end.";
    }
    return r;
  }
  std::erase_if(findings, [&](const Finding& f) { return AllowValue(*config, f); });
  if (findings.empty()) return r;

  Fields base = {{"via", "prompt"}};
  if (ctx.resolver && !cwd.empty()) {
    auto [repo, branch] = ctx.resolver(cwd);
    if (!repo.empty()) base["repo"] = repo;
    if (!branch.empty()) base["current_branch"] = branch;
  }
  std::vector<Action> actions = DataActions(Locate(prompt, findings, ""), base);
  Decision d = Evaluate(*config, actions, ctx.clock ? ctx.clock() : start);
  std::vector<Action> matched = MatchedActions(actions, d);
  if (matched.empty()) return r;

  CallRecord call{ctx.host, ctx.session, "prompt", ctx.tool_use_id, ctx.mode};
  if (d.verdict == "deny") {
    Record(home, start, ctx.clock, matched, call, d, "deny");
    r.block = true;
    r.reason = PromptReason(d, "deny");
  } else if (d.verdict == "ask" && IsHarnessEnvelope(prompt)) {
    Record(home, start, ctx.clock, matched, call, d, "");
    r.message = "Tessarin guard: a subagent or task report was passed on with " + JoinWith(Details(d), "; ") + ".";
  } else if (d.verdict == "ask" && !marker) {
    Record(home, start, ctx.clock, matched, call, d, "ask");
    r.block = true;
    r.reason = PromptReason(d, "ask");
  } else if (d.verdict == "ask") {
    call.tool_use_id = "prompt:" + RandomID();
    Record(home, start, ctx.clock, matched, call, d, "ask");
    Event post;
    post.ts = start;
    post.ev = "post";
    post.host = ctx.host;
    post.tool_use_id = call.tool_use_id;
    post.session = ctx.session;
    post.tool = "prompt";
    LogEvent(home, post);
    r.message = "Tessarin guard: sent as you asked, with " + JoinWith(Details(d), "; ") + ".";
  } else {
    Record(home, start, ctx.clock, matched, call, d, "");
  }
  return r;
}

}  // namespace guard
