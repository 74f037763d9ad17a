// tessarin velmora telemetry facts, and its hidden `hook`: the program each agent runs
// for every hook event once session facts are on. The hook reads one event on standard
// input and hands it to the facts engine; it always succeeds and prints at most one
// nudge, so that nothing the agent does is held up or shown an error.
#include "commands/velmora/velmora_facts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/config.h"
#include "facts/hooks.h"
#include "guard/guard.h"
#include "lib/log.h"

namespace velmoracmd {

namespace {

struct FactsHookFlags {
  std::string host = "claude-code";
};

FactsHookFlags& factsHookFlags() {
  static FactsHookFlags f;
  return f;
}

// Standard input up to one byte past the hook's limit: a longer event is seen as one
// and refused rather than read without bound.
std::string readFactsHookInput() {
  constexpr std::size_t limit = facts::kHookInputLimit;
  std::string in;
  char buf[64 * 1024];
  while (in.size() <= limit) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), limit + 1 - in.size()));
  }
  return in;
}

lib::Error runFactsHook(lib::cmd::Command& c, const lib::cmd::Args&) {
  // The hook's only output is its nudge: notes of the libraries below would reach the
  // agent as output.
  lib::SetLogSink([](std::string_view) {});
  try {
    auto home = config::HomeDir();
    if (!home || home->empty()) return {};
    facts::HookEnv env;
    env.home = *home;
    env.resolver = guard::GitRepo;
    std::string input = readFactsHookInput();
    std::string out;
    const std::string& host = factsHookFlags().host;
    if (host == "droid") {
      facts::DroidHook(input, env);
    } else if (host == "cursor") {
      facts::CursorHook(input, env);
    } else {
      facts::ClaudeHookTo(input, out, env);
    }
    if (!out.empty()) (void)c.OutOrStdout().Write(out);
  } catch (...) {
    // Whatever went wrong, the agent must not see a failed hook.
  }
  return {};
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newFactsCmd() {
  auto g = std::make_unique<lib::cmd::Command>("facts", "Send session facts (closed-value labels per coding session)");
  g->long_help =
      "Session facts are closed-value labels about each coding session: task type,\n"
      "tool and retry counts, loops, stalls, test outcome and approval counts. They\n"
      "are derived on this machine by their own hook, which \"facts on\" registers with your\n"
      "agents. Nothing leaves until you say yes. Prompts, commands, file paths and\n"
      "output never leave.";
  g->example =
      "  # Turn on (shows the exact fields first)\n"
      "  tessarin velmora telemetry facts on\n\n"
      "  # Turn off and delete local fact data\n"
      "  tessarin velmora telemetry facts off";
  auto h = std::make_unique<lib::cmd::Command>(
      "hook", "Record session facts for one agent event (run by your agent, not by you)");
  h->hidden = true;
  h->annotations["enforcement"] = "true";
  h->args = lib::cmd::ArbitraryArgs();
  h->LocalFlagsOwn().String(&factsHookFlags().host, "host", "", "claude-code",
                            "Agent that sent the event: claude-code, cursor or droid");
  h->run = runFactsHook;
  g->Add(std::move(h));
  return g;
}

}  // namespace velmoracmd
