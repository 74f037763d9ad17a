// tessarin guard hook: the entry point coding agents run for every hook event. It reads
// one payload on standard input, lets the agent's adapter answer on standard output and
// exits 0 whatever the adapter decided; only a missing home directory fails it.
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "commands/guard/door.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_team.h"
#include "facts/hooks.h"
#include "guard/check_hook.h"
#include "guard/cursor_hook.h"
#include "guard/droid_hook.h"
#include "guard/event.h"
#include "guard/guard.h"
#include "guard/notice.h"
#include "guard/overdue.h"
#include "lib/files.h"
#include "lib/writer.h"

namespace guardcmd {
using namespace cli;

namespace {

struct HookFlags {
  std::string host = "claude-code";
  bool no_intent = false;
};

HookFlags& hookFlags() {
  static HookFlags f;
  return f;
}

lib::Error runGuardHook(lib::cmd::Command& c, const lib::cmd::Args&) {
  auto home = config::homeDir();
  if (!home) return home.error();
  guard::HookEnv env;
  env.home = *home;
  env.clock = guard::SystemNow;
  env.resolver = guard::GitResolver();
  env.notice = [h = *home](const std::string& session) { return guard::TeamNotice(h, session, guard::SystemNow()); };
  // A guard ask becomes an "ask" fact of the session, when facts are on.
  guard::FactsDerivation() = facts::NoteAsk;
  std::string input = lib::ReadBounded(STDIN_FILENO, guard::kHookInputLimit);
  std::string out;
  // The Cursor and Factory Droid adapters are chosen by the exact --host value; any
  // other value, the default included, is Claude Code.
  const std::string& host = hookFlags().host;
  // Should the check run past its budget, the watchdog answers in its place and ends
  // the process: the host would otherwise give up waiting and run the call unjudged.
  // Its answer and log line are made ready now, since a timer's signal handler writes
  // them and may build nothing.
  guard::OverdueReply overdue;
  overdue.answer = host == "cursor" ? guard::CursorOverdueAnswer(input) : guard::OverdueAnswer(input);
  guard::Event timeout;
  timeout.ev = "error";
  timeout.host = host == "droid" || host == "cursor" ? host : "";
  timeout.err = "timeout";
  overdue.log = guard::PrepareLine(*home, timeout);
  guard::Watchdog watchdog(guard::kHookBudget, std::move(overdue));
  guard::DirLookScope looks;  // each directory looked at once in this call
  if (host == "droid") {
    guard::DroidHook(input, out, env);
  } else if (host == "cursor") {
    guard::CursorHook(input, out, env);
  } else {
    guard::HookWithOptions(input, out, env, !hookFlags().no_intent);
  }
  // Past the deadline the watchdog has answered (and is ending the process): a second
  // answer would be a second decision.
  if (!watchdog.Claim()) return {};
  if (!out.empty()) (void)c.OutOrStdout().Exact().Write(out);  // the agent's JSON, exactly
  // After the answer, so that the agent never waits on it: at most a detached start.
  maybeBackgroundSync(*home);
  return {};
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newGuardHookCmd() {
  auto c = std::make_unique<lib::cmd::Command>("hook", "Run as an agent hook (reads the hook payload on stdin).");
  c->hidden = true;
  c->annotations["enforcement"] = "true";
  c->LocalFlagsOwn().String(&hookFlags().host, "host", "", "claude-code",
                            "Which agent is calling: claude-code, cursor or droid");
  c->LocalFlagsOwn().Bool(&hookFlags().no_intent, "no-intent", "", false,
                          "Claude Code prompts: run the secret check only, not the Velmora intent check");
  c->run = runGuardHook;
  return c;
}

}  // namespace guardcmd
