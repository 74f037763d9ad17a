// The explain operations of the full-screen interface.
#include "commands/help/explain_tui.h"
#include "cli/tui_jumps.h"
#include "lib/strutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/prerun.h"
#include "commands/help/explain_cmd.h"
#include "lib/text.h"
#include "proc/proc.h"

// POSIX leaves this declaration to the program; ChildEnv reads it.
extern char** environ;

namespace helpcmd {
using namespace cli;

namespace {

// The text shown after a timeout spells out 12s, so the two must change together.
constexpr std::chrono::seconds kExampleLimit{12};

// When started is false, error holds the reason. A child ended by a signal leaves exited false and
// status at -1.
struct ChildRun {
  std::string output;  // standard output and standard error together
  bool started = false;
  bool timed_out = false;
  bool exited = false;  // ended with an exit status (not by a signal)
  int status = -1;
  lib::Error error;
};

// The environment of a child: ours, then the three settings that keep it plain and
// quiet; those replace any earlier value.
std::vector<std::string> ChildEnv() {
  static const char* const kOverrides[] = {"TESSARIN_NO_TUI=1", "NO_COLOR=1", "TESSARIN_NO_UPDATE_CHECK=1"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (const char* o : kOverrides) {
      // The name keeps its "=", so "NO_COLOR=" matches "NO_COLOR=0" but not a longer name such as
      // "NO_COLORS=1".
      std::string_view name = std::string_view(o).substr(0, std::string_view(o).find('=') + 1);
      if (kv.starts_with(name)) replaced = true;
    }
    if (!replaced) env.emplace_back(kv);
  }
  for (const char* o : kOverrides) env.emplace_back(o);
  return env;
}

// Runs the program with the arguments, collecting its output until it ends or the
// deadline passes; at the deadline the child and everything it started are killed.
ChildRun RunUntil(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::steady_clock::time_point deadline) {
  ChildRun r;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of spawned programs. The copies that dup2 makes for
  // descriptors 1 and 2 do not carry the flag, so those stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = lib::Err(std::string("pipe: ") + std::strerror(errno));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads its input gets end of file at once and does not take keys from the
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a timeout ends its children too.
  posix_spawnattr_setpgroup(&attr, 0);
  // The group set above takes effect only with POSIX_SPAWN_SETPGROUP, which is why the flag is
  // passed on here.
  proc::ResetChildSignals(attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_s is complete, since a vector that grows may move its
  // strings. Both argv and envp need a closing null pointer.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = ChildEnv();
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns its error number and need not set errno, so rc is what strerror gets.
  if (rc != 0) {
    ::close(fds[0]);
    r.error = lib::Err("start " + program + ": " + std::strerror(rc));
    return r;
  }
  r.started = true;

  char buf[4096];
  // The parent has closed its write end, so read reports the end once no process holds the other
  // copies. A background process that inherited the output can thus keep this loop going after the
  // child itself has ended.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most one second per turn, or less when the deadline is nearer. The cap also keeps
    // the value within an int.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.output.append(buf, static_cast<size_t>(got));
  }
  // A negative pid addresses the whole group, whose id is the child's pid. This comes before
  // waitpid, as the pid cannot be reused until the child is reaped.
  if (r.timed_out) ::kill(-pid, SIGKILL);
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  }
  return r;
}

// The word lists that name commands which run until stopped or change the installation.
const char* LongRunningDetail(const std::vector<std::string_view>& words) {
  // The sizes are compared first, so std::equal does not read past the end of words. The match is
  // exact: extra words such as flags are dealt with by the caller, which passes shorter and
  // shorter prefixes.
  auto is = [&](std::initializer_list<std::string_view> w) {
    return words.size() == w.size() && std::equal(w.begin(), w.end(), words.begin());
  };
  if (is({"mock", "start"})) return "This starts a stream that runs until stopped.";
  if (is({"mock", "record"}) || is({"mock", "replay"})) return "This reads or writes a session file over time.";
  if (is({"local"}) || is({"receiver"})) return "This starts a server that runs until stopped.";
  if (is({"update"}) || is({"upgrade"})) return "This contacts the network and can change the installed binary.";
  return nullptr;
}

}  // namespace

// Returned by reference so that the function can be replaced.
ScreenForCommandFn& ScreenForCommand() {
  static ScreenForCommandFn fn = [](std::string_view words) { return cli::screenForCommand(words); };
  return fn;
}


std::vector<ExplainTopic> tuiListExplain() {
  std::vector<ExplainTopic> out;
  lib::cmd::Command* root = RootCommand();
  for (const auto& [key, topic] : explainTopics()) {
    ExplainTopic t;
    t.Key = key;
    t.Summary = topic.Summary;
    t.Title = topic.Title;
    // The body here stops after the prose and code. Examples and related topics go into their own
    // fields, unlike in explainDoc, which makes them blocks of one document.
    t.Body.Add(ui::Heading{topic.Title, topic.Summary, 72});
    for (ui::Block& b : explainBody(topic.Body, root)) t.Body.Add(std::move(b));
    for (const ui::Example& e : explainExamples(topic)) t.Examples.push_back({e.cmd, e.comment});
    t.Related = topic.Related;
    out.push_back(std::move(t));
  }
  return out;
}

ActionResult tuiExplain(const RunContext& ctx, const std::string& topic) {
  (void)ctx;
  ActionResult r;
  r.Title = "Explain";
  std::string key = lib::ToLower(lib::TrimSpace(topic));
  const explainTopic* t = findExplainTopic(key);
  if (!t) {
    // The message repeats the topic as typed, not the normalised key.
    r.ErrText = "Unknown topic: " + topic;
    return r;
  }
  r.OK = true;
  r.Doc = explainDoc(*t, RootCommand());
  return r;
}

ActionResult tuiRunExample(const RunContext& ctx, const std::string& given) {
  ActionResult r;
  std::string line = lib::Trim(given);
  // The words are views into line, so line must stay alive and unchanged while words and rest are
  // used.
  std::vector<std::string_view> words = lib::Fields(line);
  // A bare "tessarin" has only one word and is refused too.
  if (words.size() < 2 || words[0] != "tessarin") {
    r.Title = "Example";
    r.ErrText = "Only tessarin commands can run here";
    r.Body = line;
    return r;
  }
  std::vector<std::string_view> rest(words.begin() + 1, words.end());
  r.Title = "$ " + line;

  // Leading words decide, so "mock start --scenario workout" is held back as well.
  for (size_t n = rest.size(); n > 0; --n) {
    const char* detail = LongRunningDetail({rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n)});
    if (!detail) continue;
    // Holding a command back counts as success: the card says why, offers the line for a terminal
    // and names a screen to go to.
    r.OK = true;
    std::string joined;
    for (std::string_view w : rest) joined += (joined.empty() ? "" : " ") + std::string(w);
    r.Goto = (rest[0] == "update" || rest[0] == "upgrade") ? "update" : ScreenForCommand()(joined);
    r.Doc.Add(ui::Status{ui::Level::Info, "Runs until you stop it", detail});
    r.Doc.Add(ui::TryList{"", {ui::Try{line, "in a terminal"}}});
    return r;
  }

  auto exe = proc::TessarinExecutable();
  if (!exe) {
    r.Title = "Example";
    r.ErrText = "Could not find this program";
    r.Body = exe.error().Message();
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + kExampleLimit;
  // The earlier of the two deadlines applies.
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  // The words go to the program as separate arguments without a shell, so characters such as | or
  // > have no special meaning.
  std::vector<std::string> args(rest.begin(), rest.end());
  ChildRun run = RunUntil(*exe, args, deadline);
  // Control sequences are removed first, so that white space next to them can be trimmed as well.
  std::string output = lib::Trim(stripANSI(run.output));
  // Tested before the exit status, because a child killed at the deadline has no exit status and
  // would otherwise be shown as a failure.
  if (run.timed_out) {
    r.OK = true;
    // With no output the trim removes the blank lines and leaves the note alone.
    r.Body = lib::Trim(output + "\n\n(stopped after 12s)");
    return r;
  }
  if (!run.started || !run.exited || run.status != 0) {
    r.ErrText = "The command failed";
    r.Body = run.started ? output : run.error.Message();
    // A command that returns 4 gives "exit 4"; one ended by a signal gives "exit -1".
    if (run.started) r.Code = "exit " + std::to_string(run.exited ? run.status : -1);
    return r;
  }
  r.OK = true;
  r.Body = output.empty() ? "(no output)" : output;
  return r;
}

ExplainDeps explainDeps() { return ExplainDeps{tuiListExplain, tuiExplain, tuiRunExample}; }

}  // namespace helpcmd
