// The guard check of one tool call, its event record and its fault guard.
#include "guard/check.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include "guard/approve.h"
#include "guard/data.h"
#include "guard/seen.h"

namespace guard {

namespace {

std::int64_t ParseCount(const std::string& s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

std::string RulesErrorReason(const lib::Error& err) {
  return "Tessarin guard could not read its rules (" + err.Message() +
         "). Fix the file, then run tessarin guard rules to check it.";
}

lib::Result<Decision> Check(const std::string& home, const std::string& root, const std::vector<Action>& actions,
                            const lib::Time& now) {
  auto config = Load(home, root);
  if (!config) return lib::Fail(config.error());
  // Allowed values only drop data findings: a call without data actions (a patch of
  // hundreds of files) is judged as it stands rather than copied.
  if (config->allow_values.empty() || std::none_of(actions.begin(), actions.end(), IsDataAction)) {
    return Evaluate(*config, actions, now);
  }
  return Evaluate(*config, ApplyAllow(*config, actions), now);
}

void Record(const std::string& home, const lib::Time& start, const Clock& clock, const std::vector<Action>& actions,
            const CallRecord& call, const Decision& d, const std::string& verdict) {
  if (actions.empty() && verdict.empty()) return;
  Event e;
  e.ts = start;
  e.ev = "pre";
  e.host = call.host;
  e.tool_use_id = call.tool_use_id;
  e.session = call.session;
  e.tool = call.tool;
  e.mode = call.mode;
  e.verdict = verdict;
  for (const Action& a : actions) {
    e.kinds.push_back(a.kind);
    if (e.repo.empty()) e.repo = a.Get("repo");
    if (e.branch.empty()) e.branch = a.Get("current_branch");
  }
  for (const Match& m : d.matches) {
    if (m.excepted) {
      e.excepted.push_back(m.rule.id);
    } else if (m.remembered) {
      e.remembered.push_back(m.rule.id);
    } else {
      e.rules.push_back(m.rule.id);
    }
  }
  for (const Match& m : d.shadow) e.shadow.push_back(m.rule.id);
  for (const auto* list : {&d.matches, &d.shadow}) {
    for (const Match& m : *list) {
      if (IsDataAction(m.action)) e.findings[m.action.Get("kind")] = ParseCount(m.action.Get("count"));
    }
  }
  lib::Time now = clock ? clock() : start;
  // A clock set back while the hook ran gives no negative figure.
  e.ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(start)).count());
  LogEvent(home, e);
}

bool RecoverCheck(const std::string& home, const lib::Time& start, const std::string& host,
                  const std::function<void(const std::string& reason)>& ask, const std::function<void()>& work) noexcept {
  std::string what;
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    try {
      what = e.what();
    } catch (...) {
    }
  } catch (...) {
    what = "unknown failure";
  }
  try {
    LogError(home, start, host, "panic: " + what);
  } catch (...) {
    // Out of memory while logging: the answer below matters more than the line.
  }
  try {
    if (ask) ask(kCouldNotCheck);
  } catch (...) {
  }
  return false;
}

std::string RepoRoot(const std::string& start) {
  std::string dir = start;
  while (!dir.empty() && dir != "/") {
    if (::access((dir + "/.git").c_str(), F_OK) == 0) return dir;
    std::size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : dir.substr(0, slash);
    if (parent == dir) break;
    dir = parent;
  }
  return {};
}

CheckAnswer CheckToolCall(const HookEnv& env, const lib::Time& start, const ToolCall& call, const CheckExtras& extras) {
  CheckAnswer answer;
  bool done = RecoverCheck(
      env.home, start, call.event_host,
      [&](const std::string& reason) {
        answer = {};
        answer.verdict = extras.host_can_ask ? "ask" : "deny";
        answer.reason = reason;
        answer.failed = true;
      },
      [&] {
        std::string notice;
        if (env.notice) notice = env.notice(call.session);
        static const lib::json::Value kNoInput = lib::json::Value::object();
        const lib::json::Value& input = call.input ? *call.input : kNoInput;
        std::vector<Action> actions =
            call.actions ? call.actions() : Canonicalize(call.tool, input, call.cwd, env.resolver);
        actions = DropSeen(env.home, call.session, std::move(actions), start);
        std::string root = env.resolver ? RepoRoot(call.cwd) : std::string();
        lib::Time now = env.clock ? env.clock() : start;
        auto checked = Check(env.home, root, actions, now);
        if (!checked) {
          LogError(env.home, start, call.event_host, "rules: " + checked.error().Message());
          answer.verdict = extras.host_can_ask ? "ask" : "deny";
          answer.reason = RulesErrorReason(checked.error());
          answer.message = notice;
          answer.actions = std::move(actions);
          answer.failed = true;
          return;
        }
        Decision d = ApplyApprovals(env.home, call.session, start, std::move(*checked));
        if (std::string nudge = extras.velmora ? extras.velmora(d.verdict) : std::string(); !nudge.empty()) {
          answer.verdict = "deny";
          answer.reason = std::move(nudge);
          answer.message = notice;
          answer.actions = std::move(actions);
          return;
        }
        CallRecord rec{call.event_host, call.session, call.tool, call.tool_use_id, call.mode};
        bool unreadable = d.verdict == "ask" && std::any_of(d.matches.begin(), d.matches.end(), [](const Match& m) {
                            return m.rule.id == kUnreadableRule && !m.excepted && !m.remembered;
                          });
        bool stopped = d.verdict == "ask" && (!extras.host_can_ask || (unreadable && extras.deny_unreadable));
        Record(env.home, start, env.clock, actions, rec, d, stopped ? "deny" : d.verdict);
        std::string message = notice;
        if (d.verdict == "ask" && !stopped) {
          NotePending(env.home, call.session, call.tool_use_id, call.host, call.mode, d, start);
          if (extras.ask_hint) {
            std::string hint = extras.ask_hint(actions);
            if (!hint.empty()) message += (message.empty() ? "" : "\n") + hint;
          }
        }
        answer.verdict = stopped ? "deny" : d.verdict;
        answer.ask_stopped = stopped;
        answer.unreadable = unreadable;
        if (!d.verdict.empty()) answer.reason = Reason(d, extras.host_can_ask);
        answer.message = std::move(message);
        answer.actions = std::move(actions);
      });
  (void)done;
  return answer;
}

}  // namespace guard
