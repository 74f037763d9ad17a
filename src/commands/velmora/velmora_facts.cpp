// tessarin velmora telemetry facts: on, off, show, nudges, and the hidden `hook`, the
// program each agent runs for every hook event once session facts are on. The hook
// reads one event on standard input and hands it to the facts engine; it always
// succeeds and prints at most one nudge, so that nothing the agent does is held up or
// shown an error.
#include "commands/velmora/velmora_facts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/errors.h"
#include "config/config.h"
#include "config/paths.h"
#include "facts/facts.h"
#include "facts/hooks.h"
#include "facts/nudges.h"
#include "facts/state.h"
#include "guard/guard.h"
#include "guard/human.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/text.h"
#include "proc/proc.h"
#include "ui/docs_util.h"
#include "ui/global.h"

namespace velmoracmd {
using namespace cli;

namespace {

// What the person is asked to agree to: runFactsOn shows one row per entry before its question.
// The texts are for display and steer nothing in this code, so a change in what is derived needs a
// matching change here.
const char* const kFields[] = {
    "task type (one of 9 labels)",
    "component (allow-listed name only)",
    "prompt flags: goal, file refs, constraints, plan, repro, length bucket, repeats",
    "tool counts: calls, edits, failed, retries after an error",
    "loop detection: whether and how often the same call repeated",
    "stall: longest gap in minutes and how many",
    "test outcome and integer counts from known test commands",
    "outcome: verified pass, verified fail, unverified or no edit",
    "approval counts: asked, approved, not run",
    "repository name (owner/name), agent host, session start and end times",
    "context size: peak and starting size in 50k-token buckets, cache rewrites, large tool results, repeat file reads "
    "(counts only)",
};

struct FactsOnFlags {
  // Skips the question only; the field list is still shown and the person test still applies.
  bool yes = false;
};

// Static, because newFactsCmd gives the parser a pointer to the field and runOn reads it later,
// after that function has returned.
FactsOnFlags& factsOnFlags() {
  static FactsOnFlags f;
  return f;
}

// Without a current UI the answer is false, so output is shown.
bool quiet() {
  ui::UI* u = ui::Current();
  return u && u->Quiet();
}

// The result of the write is dropped, so a closed output does not turn a finished command into a
// failure.
void writeText(lib::Writer& out, std::string_view text) { (void)out.Write(text); }

struct FactsHookFlags {
  // Must agree with the default given to the --host flag in newFactsCmd.
  std::string host = "claude-code";
};

FactsHookFlags& factsHookFlags() {
  static FactsHookFlags f;
  return f;
}

// Standard input up to one byte past the hook's limit: a longer event is seen as one
// and refused rather than read without bound.

lib::Error runFactsHook(lib::cmd::Command& c, const lib::cmd::Args&) {
  // The hook's only output is its nudge: notes of the libraries below would reach the
  // agent as output.
  lib::SetLogSink([](std::string_view) {});
  try {
    // Without a home directory there is no place for consent or state, so the event is dropped
    // before standard input is read, and the agent still sees success.
    auto home = config::HomeDir();
    if (!home || home->empty()) return {};
    facts::HookEnv env;
    env.home = *home;
    env.resolver = guard::GitRepo;
    std::string input = lib::ReadBounded(STDIN_FILENO, facts::kHookInputLimit);
    std::string out;
    const std::string& host = factsHookFlags().host;
    // Any name but droid and cursor is handled as claude-code, so an unknown host is no error.
    if (host == "droid") {
      facts::DroidHook(input, env);
    } else if (host == "cursor") {
      facts::CursorHook(input, env);
    } else {
      // Only this call is given out, so a nudge can be printed for this host alone; the other two
      // leave out empty.
      facts::ClaudeHookTo(input, out, env);
    }
    if (!out.empty()) (void)c.OutOrStdout().Exact().Write(out);  // the agent's JSON, exactly
  } catch (...) {
    // Whatever went wrong, the agent must not see a failed hook.
  }
  return {};
}

lib::Error runOn(lib::cmd::Command& c, const lib::cmd::Args&) {
  return runFactsOn(c.OutOrStdout(), STDIN_FILENO, factsOnFlags().yes);
}

lib::Error runOff(lib::cmd::Command& c, const lib::cmd::Args&) {
  auto home = config::homeDir();
  if (!home) return home.error();
  // The hooks go first, so that no new event is recorded while the data is being deleted. If the
  // deletion then fails, the hooks are already gone and the error is returned in place of the
  // document.
  std::vector<ui::Row> hook_rows = removeFactsHooks(*home);
  auto removed = facts::RemoveFacts(*home);
  if (!removed) return removed.error();
  std::vector<ui::Block> blocks;
  std::vector<ui::Row> rows;
  if (removed->consent) rows.push_back(ui::Row{.value = "consent.json"});
  if (removed->salt) rows.push_back(ui::Row{.value = "facts.salt"});
  for (const std::string& d : removed->dirs) rows.push_back(ui::Row{.value = d, .path = true});
  // Whether facts were on is judged by what was deleted, not by the hooks. A hook left over with
  // no data gives "already off", and its rows still appear in their own section.
  if (!rows.empty()) {
    blocks.push_back(ui::Outcome{ui::Level::OK, "Session facts are off", ""});
    blocks.push_back(ui::Section{.title = "Removed", .rows = std::move(rows)});
  } else {
    blocks.push_back(ui::Outcome{ui::Level::Info, "Session facts were already off", "nothing removed"});
  }
  if (!hook_rows.empty()) blocks.push_back(ui::Section{.title = "Facts hook", .rows = std::move(hook_rows)});
  renderTo(c.OutOrStdout(), false, blocks);
  return {};
}

lib::Error runShow(lib::cmd::Command& c, const lib::cmd::Args&) {
  auto home = config::homeDir();
  if (!home) return home.error();
  std::vector<ui::Block> blocks;
  // On also holds for consent to an older field list; runFactsOn and runNudges ask the stricter
  // Current.
  if (facts::LoadFactsConsent(*home).On()) {
    auto [hook_rows, missing] = factsHookRows(*home);
    if (missing) {
      blocks.push_back(ui::Status{ui::Level::Warn, "Session facts on", "the hook is missing for an agent"});
    } else {
      blocks.push_back(ui::Status{ui::Level::OK, "Session facts on", ""});
    }
    // The first count takes in every file of the outbox. The second leaves out names ending in
    // .nudge, so two session files and one .nudge file count as 2.
    blocks.push_back(ui::Section{
        .title = "Local",
        .rows = {ui::Row{.label = "Waiting to send", .value = std::to_string(countFiles(facts::OutboxDir(*home), {}))},
                 ui::Row{.label = "In progress",
                         .value = std::to_string(countFiles(facts::FactsDir(*home), {".nudge"})),
                         .note = "sessions"},
                 ui::Row{.label = "Nudges", .value = facts::NudgesOn(*home) ? "on" : "off"}}});
    if (!hook_rows.empty()) blocks.push_back(ui::Section{.title = "Facts hook", .rows = std::move(hook_rows)});
    if (missing) {
      blocks.push_back(ui::TryList{.items = {{"tessarin velmora telemetry facts on", "registers the hook"}}});
    }
  } else {
    blocks.push_back(ui::Status{ui::Level::None, "Session facts off", ""});
    blocks.push_back(ui::TryList{.items = {{"tessarin velmora telemetry facts on", "shows the fields and asks first"}}});
  }
  // Shown even in quiet mode, since the answer is all this command is for.
  renderTo(c.OutOrStdout(), true, blocks);
  return {};
}

lib::Error runNudges(lib::cmd::Command& c, const lib::cmd::Args& args) {
  auto home = config::homeDir();
  if (!home) return home.error();
  // Exactly one argument is taken as the word. None, or more than one, shows the setting and
  // changes nothing.
  const std::string word = args.size() == 1 ? args[0] : "show";
  if (word == "on" || word == "off") {
    // The choice is stored whether or not session facts are on, and takes effect once they are.
    if (lib::Error e = facts::SetNudges(*home, word == "on")) return e;
  } else if (word != "show") {
    return lib::Err("expected on, off or show, got " + lib::Quote(word));
  }
  // Read again after the change, so the line reports what is stored. It does not go through
  // renderTo, so quiet mode does not hide it.
  writeText(c.OutOrStdout(), std::string("Nudges: ") + (facts::NudgesOn(*home) ? "on" : "off") + "\n");
  if (!facts::LoadFactsConsent(*home).Current()) {
    writeText(c.OutOrStdout(), "They show only while session facts are on under the current field list.\n");
  }
  return {};
}

}  // namespace

// Built on first use with the real functions. The reference returned is to the one shared object,
// so replacing a member changes it for every later caller.
FactsEffects& factsEffects() {
  static FactsEffects e{guard::HumanAtTerminal,
                        [] {
                          // The cast fixes the unit at nanoseconds, because the tick of
                          // system_clock differs between platforms.
                          return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now()));
                        },
                        proc::TessarinExecutable, velmoratelemetry::NewClient};
  return e;
}

// Each failure, from a missing credential to a failed request, gives a default policy, so a caller
// cannot tell "no policy" from "could not ask".
velmoratelemetry::FactsPolicy fetchFactsPolicy(std::stop_token stop, const std::string& home) {
  const std::string cred_path = velmoratelemetry::CredentialPath(home);
  auto cred = velmoratelemetry::LoadCredential(cred_path);
  if (!cred || cred->RefreshToken().empty()) return {};
  // One limit for both steps: if the token takes 7 seconds, the policy request has 3 left.
  lib::Deadline limit(stop, std::chrono::seconds(10));
  velmoratelemetry::Helper h;
  h.cred_path = cred_path;
  h.arm_file = velmoratelemetry::ArmPath(home);
  h.client = factsEffects().http_client();
  // The headers helper's token step, which also refreshes the experiment arm.
  auto token = h.Run(limit.Token());
  if (!token) return {};
  auto policy = velmoratelemetry::FetchFactsPolicy(limit.Token(), h.ClientOrDefault(), cred->APIBase(), *token);
  return policy ? *policy : velmoratelemetry::FactsPolicy{};
}

lib::Error factsHumanError() {
  return NewUserError("KQ-GUARD-HUMAN", "Only you can change what the guard enforces.")
      .WithDetail(
          "tessarin velmora telemetry facts on registers a hook with your agents, so it refuses to run from an "
          "agent's shell.")
      .WithHint(guard::NotAPersonHint());
}

// Callers pass always for what the person must see or asked to see, such as the field list before
// consent and the output of show; results of an action pass false and respect quiet mode.
void renderTo(lib::Writer& out, bool always, const std::vector<ui::Block>& blocks) {
  if (!always && quiet()) return;
  (void)ui::emit(out, blocks);
}

// Only y or yes, in any case, agrees. An empty line, the end of the input or any other text means
// no. The question goes to standard error, which keeps it out of redirected output.
bool confirmFacts(int in_fd) {
  (void)lib::Stderr().Write("Turn on session facts? [y/N] ");
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    // A signal can interrupt the read before any input arrives; that is not an answer, so it reads
    // again.
    if (n < 0 && errno == EINTR) continue;
    // The end of the input and a read error both stop the loop, and what was read so far is still
    // judged: "y" without a newline is a yes.
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t nl = chunk.find('\n');
    // With no newline, nl is npos and substr takes the whole chunk. Anything after a newline in
    // the same chunk has been consumed and is dropped.
    line.append(chunk.substr(0, nl));
    // Input without a newline is bounded: a line of at most 4096 bytes can grow by one more
    // buffer, so it ends at 8192 or less.
    if (nl != std::string_view::npos || line.size() > 4096) break;
  }
  std::string answer = lib::AsciiLower(lib::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

int countFiles(const std::string& dir, const std::vector<std::string>& suffixes) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that is missing or cannot be opened counts as empty, the usual state before the
  // first session.
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat does not follow links, so a link to a directory is counted as a file. An entry that
    // disappears before the check is counted too, because only a confirmed directory is skipped.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // With an empty list any_of is false, so nothing is left out.
    bool skip = std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return name.ends_with(s); });
    if (!skip) ++n;
  }
  ::closedir(d);
  return n;
}

lib::Error runFactsOn(lib::Writer& out, int in_fd, bool yes) {
  auto home = config::homeDir();
  if (!home) return home.error();
  facts::FactsConsent consent = facts::LoadFactsConsent(*home);
  std::string outcome = "Session facts are already on";
  // Consent to the current list skips the field list and the question and goes straight to the
  // hooks, which is how a second run puts back a missing one.
  if (!consent.Current()) {
    std::vector<ui::Block> intro;
    if (consent.On()) {
      intro.push_back(ui::Para{.text = "Session facts are on. The field list has a new item, so this asks again; until "
                                       "you agree it is not collected.",
                               .max_width = 80});
    }
    intro.push_back(ui::Para{.text = "Session facts send closed-value labels about each coding session: never prompts, "
                                     "commands, file paths or output.",
                             .muted = true,
                             .max_width = 80});
    ui::Section fields{.title = "Derived fields"};
    for (const char* f : kFields) fields.rows.push_back(ui::Row{.value = f, .mark = ui::Level::Info, .has_mark = true});
    intro.push_back(std::move(fields));
    // Shown in quiet mode and with --yes as well, so that consent is never recorded without the
    // list having been printed.
    renderTo(out, true, intro);
    // The person test comes before the question: an agent must not get to answer it.
    if (!factsEffects().human()) return factsHumanError();
    // With --yes the right side is not evaluated, so standard input is not read at all.
    if (!yes && !confirmFacts(in_fd)) {
      // Saying no is a normal end and not an error; neither consent nor a hook has been written by
      // then.
      renderTo(out, false, {ui::Outcome{ui::Level::Info, "Not turned on", "nothing changed"}});
      return {};
    }
    // Consent is stored before the hooks are installed, so a hook that fires at once finds it. A
    // failure to store it returns here and leaves the agents' files alone.
    if (lib::Error e = facts::SaveFactsConsent(*home, factsEffects().now())) return e;
    outcome = "Session facts are on";
  }
  // If this fails the consent stays stored; running the command again skips the question and tries
  // only the hooks.
  auto hooks = installFactsHooks(*home);
  if (!hooks) return hooks.error();
  std::vector<ui::Block> blocks{ui::Outcome{ui::Level::OK, outcome, ""}};
  blocks.insert(blocks.end(), hooks->begin(), hooks->end());
  renderTo(out, false, blocks);
  return {};
}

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
  // Accepts whatever the agent adds to the command line. A refusal by the parser would come before
  // runFactsHook and show the agent a failed hook.
  h->args = lib::cmd::ArbitraryArgs();
  h->LocalFlagsOwn().String(&factsHookFlags().host, "host", "", "claude-code",
                            "Agent that sent the event: claude-code, cursor or droid");
  h->run = runFactsHook;

  auto on = std::make_unique<lib::cmd::Command>("on", "Turn on session facts");
  on->long_help =
      "Shows the exact fields that are derived and asks you to agree. A yes writes\n"
      "~/.tessarin/guard/consent.json and registers the facts hook with the agents found\n"
      "on this machine (Claude Code, Cursor, Droid), after a backup of each file.\n"
      "Running it again installs the hook if it is missing, and asks again after a change\n"
      "to the field list. An organization can ask for facts, but only this command turns\n"
      "them on.";
  on->example =
      "  # Turn on (asks first)\n"
      "  tessarin velmora telemetry facts on\n\n"
      "  # Turn on without the question\n"
      "  tessarin velmora telemetry facts on --yes";
  on->args = lib::cmd::NoArgs();
  on->LocalFlagsOwn().Bool(&factsOnFlags().yes, "yes", "y", false,
                           "Agree without the question (you have read the field list)");
  on->run = runOn;

  auto off = std::make_unique<lib::cmd::Command>("off", "Turn off session facts and delete local fact data");
  off->long_help =
      "Turns session facts off at once: deletes the consent file, the per-session\n"
      "facts and the outbox of summaries not yet sent. The next hook event derives\n"
      "nothing. Summaries already uploaded stay for their retention period unless you\n"
      "erase them in Velmora.";
  off->example = "  # Turn off\n  tessarin velmora telemetry facts off";
  off->args = lib::cmd::NoArgs();
  off->run = runOff;

  auto show = std::make_unique<lib::cmd::Command>("show", "Show whether session facts are on and what is queued");
  show->long_help =
      "Shows whether session facts are on, the fields they cover, and how many\n"
      "local files are waiting to be sent. It shows counts only; the contents are\n"
      "never printed.";
  show->example = "  # Show\n  tessarin velmora telemetry facts show";
  show->args = lib::cmd::NoArgs();
  show->run = runShow;

  auto nudges = std::make_unique<lib::cmd::Command>("nudges [on|off|show]",
                                                    "Show or switch the in-session nudges about context size");
  nudges->long_help =
      "Nudges are short notes shown to you, never to the model, when the context is\n"
      "large and a new task begins, when the prompt cache has expired, when a tool\n"
      "returned a very large output, when one file has been read several times, or when\n"
      "routine lookups keep running on the highest model tier. Each kind shows at most\n"
      "once per task and three times per session. File reads are counted on this\n"
      "machine by a hash of the path, which is never stored or sent. They need session facts on under the current field list.\n"
      "They are on by default; \"off\" stops them. Switching them off is local only and\n"
      "is reported to no one.";
  nudges->example =
      "  tessarin velmora telemetry facts nudges off\n"
      "  tessarin velmora telemetry facts nudges on\n"
      "  tessarin velmora telemetry facts nudges show";
  nudges->args = lib::cmd::ArbitraryArgs();
  // runNudges checks the word itself and returns an error for one that is not listed here.
  nudges->valid_args = {"on", "off", "show"};
  nudges->run = runNudges;

  // Each move hands the subcommand over to g and leaves the local pointer null, so everything has
  // to be set on it before this point.
  g->Add(std::move(on));
  g->Add(std::move(off));
  g->Add(std::move(show));
  g->Add(std::move(nudges));
  g->Add(std::move(h));
  return g;
}

}  // namespace velmoracmd
