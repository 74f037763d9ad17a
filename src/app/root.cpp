#include "app/root.h"
#include "app/section_services.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <string_view>

#include "agentenv/agentenv.h"
#include "auth/auth_errors.h"
#include "buildinfo/buildinfo.h"
#include "cli/completion_cmd.h"
#include "cli/errors.h"
#include "cli/events.h"
#include "cli/help.h"
#include "cli/help_json.h"
#include "cli/help_overrides.h"
#include "cli/options.h"
#include "cli/prerun.h"
#include "cli/render_error.h"
#include "cli/suggest.h"
#include "cli/traits.h"
#include "cli/tui_glue.h"
#include "commands/auth/door.h"
#include "commands/config/door.h"
#include "commands/doctor/door.h"
#include "commands/guard/door.h"
#include "commands/guard/guard_team.h"
#include "commands/help/door.h"
#include "commands/install/door.h"
#include "commands/local/door.h"
#include "commands/mcp/door.h"
#include "commands/mock/door.h"
#include "commands/orvi/door.h"
#include "commands/platform/door.h"
#include "commands/receiver/door.h"
#include "commands/ui/door.h"
#include "commands/update/door.h"
#include "commands/vaela/door.h"
#include "commands/velmora/door.h"
#include "commands/zxm/door.h"
#include "lib/json.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "registry/registry.h"
#include "ui/global.h"
#include "update/notify.h"

namespace app {
using namespace cli;

namespace {

std::unique_ptr<lib::cmd::Command>& RootSlot() {
  static std::unique_ptr<lib::cmd::Command> root;
  return root;
}

lib::cmd::Command* FindPath(lib::cmd::Command& root, std::string_view path) {
  lib::cmd::Command* c = &root;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    c = c->FindChild(rest.substr(0, sp));
    if (!c) return nullptr;
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  return c;
}

void Annotate(lib::cmd::Command& root, std::string_view path, const char* key, const char* value) {
  if (lib::cmd::Command* c = FindPath(root, path)) c->annotations[key] = value;
}

// The version request rewrite: only flags and "--version" turn into `version <flags>`.
bool RewriteVersion(lib::cmd::Args& args) {
  lib::cmd::Args out{"version"};
  bool mark = false;
  for (const auto& a : args) {
    if (a == "--version") {
      mark = true;
      continue;
    }
    if (!a.empty() && a[0] == '-') {
      out.push_back(a);
      continue;
    }
    return false;
  }
  if (!mark) return false;
  args = std::move(out);
  return true;
}

void updateNotice(lib::cmd::Command& root, const lib::cmd::Args& args) {
  // Completion requests run on every Tab press: no notice, no background check.
  if (!args.empty() && args[0].starts_with("__complete")) return;
  if (TUIOpen() || agentenv::Detect().on) return;
  const std::string& f = Opts().format;
  if (f == "json" || f == "ndjson") return;
  auto found = root.Find(args);
  // A hidden command is a hook or helper another program starts (the link hook runs
  // after every Bash call): nobody reads a notice there, and no refresh child is due.
  if (found.cmd && !found.cmd->hidden) update::MaybeNotifyUpdate(found.cmd->Name());
}

lib::cmd::Args UsageArgs(const lib::Error& e, const lib::cmd::Args& args) {
  if (auto u = e.As<UsageError>(); u && u->usageOf) {
    lib::cmd::Args words;
    std::string path = u->usageOf->CommandPath();
    std::string root = u->usageOf->Root().Name();
    for (std::string_view w : lib::Fields(std::string_view(path).substr(root.size()))) words.emplace_back(w);
    return words;
  }
  return args;
}

int FailurePath(lib::cmd::Command& root, const lib::Error& failure, const lib::cmd::Args& args) {
  stopProfiling();
  // A road that did not check its base first still shows the one refusal of plain http.
  lib::Error refusal = auth::httpsRefusalOf(failure);
  const lib::Error& err = refusal ? refusal : failure;
  if (!err.Matches(ErrSilent())) {
    RootOptions& o = Opts();
    if (!ui::Current()) {
      if (formatFromArgs(root, args)) {
        if (lib::cmd::Flag* f = root.PersistentFlags().Lookup("format")) f->changed = true;
      }
      lib::cmd::FlagSet pf = root.PersistentFlags();
      (void)resolveFormat(pf);
      if (agentenv::Detect().on) o.no_color = true;
      ui::SetCurrent(std::make_unique<ui::UI>(lib::Stdout(), lib::Stderr(), o.no_color, false, false));
    }
    ui::UI* u = ui::Current();
    if (!Emitter()) {
      auto found = root.Find(args);
      if (found.cmd && !found.err) {
        auto it = found.cmd->annotations.find("events");
        bool stream = it != found.cmd->annotations.end() && it->second == "stream";
        if (o.format == "ndjson" || (o.format == "json" && stream)) {
          SetEmitter(std::make_unique<EventEmitter>(u->Out(), found.cmd->CommandPath()));
        }
      }
    }
    recordHandoffError(err);
    renderError(u, err);
    if (o.format != "json" && o.format != "ndjson") {
      ui::UI pointer(lib::Stderr(), lib::Stderr(), o.no_color, false, false);
      // Only a command line that was typed wrong is helped by the usage; any other
      // failure (a settings file, a server's answer, the input) says itself what to do.
      if (isUsageError(err)) usagePointer(pointer, root, UsageArgs(err, args));
    }
  }
  updateNotice(root, args);
  return ExitCodeFor(err);
}

}  // namespace

namespace {

// The root with its flags and hooks, before any command is added.
std::unique_ptr<lib::cmd::Command> newRootFrame() {
  auto root = std::make_unique<lib::cmd::Command>("tessarin", "Build apps on the Zentrix Interface");
  root->long_help =
      "Build apps on the Zentrix Interface (ZXI).\n\n"
      "The Tessarin CLI installs SDK artifacts into your app, simulates wearable data,\n"
      "runs a local copy of the platform, and manages your account. Run it with no\n"
      "arguments in a terminal to open the interactive UI.";
  root->example =
      "  # Open the interactive UI\n  tessarin\n\n  # Add the runtime to your app\n  tessarin install runtime\n\n"
      "  # Machine-readable map of every command and flag\n  tessarin help --json";
  root->silence_errors = true;
  root->silence_usage = true;

  // 1. Global flags and the hooks around every command.
  defineRootFlags(*root);
  root->persistent_pre_run = preRun;
  root->persistent_post_run = postRun;
  return root;
}

// 2-6. The top-level commands for which `want` holds, in registration order. The groups
// that register several names at once (sign-in, platform resources) go by their first.
void addTopLevel(lib::cmd::Command& root, const std::function<bool(std::string_view)>& want) {
  // A group whose constructor gives nothing is not built yet and is left out.
  auto add = [&](std::string_view name, std::unique_ptr<lib::cmd::Command> (*make)()) {
    if (!want(name)) return;
    if (auto c = make()) root.Add(std::move(c));
  };
  add("mock", mockcmd::newMockCmd);
  add("version", helpcmd::newVersionCmd);
  add("completion", newCompletionCmd);
  add("receiver", receivercmd::newReceiverCmd);
  add("env", configcmd::newEnvCmd);
  add("local", localcmd::newLocalCmd);
  add("explain", helpcmd::newExplainCmd);
  add("config", configcmd::newConfigCmd);
  add("mcp", mcpcmd::newMCPCmd);
  if (want("login")) authcmd::registerAuthCommands(root);
  add("guard", guardcmd::newGuardCmd);
  add("usage", platformcmd::newUsageCmd);
  add("feedback", platformcmd::newFeedbackCmd);
  add("orvi", orvicmd::newOrviCmd);
  add("install", installcmd::newInstallCmd);
  add("sync", installcmd::newSyncCmd);
  add("runtime", installcmd::newRuntimeCmd);
  add("init", configcmd::newInitCmd);
  add("doctor", doctorcmd::newDoctorCmd);
  add("update", updatecmd::newUpdateCmd);

  // 3-6. The platform-resource groups come after the frame's commands and support JSON.
  if (want("org")) {
    platformcmd::addPlatformCommands(root);
  }
  add("zxm", zxmcmd::newZXMCmd);
  add("vaela", vaelacmd::newVaelaCmd);
  add("velmora", velmoracmd::newVelmoraCmd);
  add("ui", uicmd::newUICmd);
  velmoracmd::setSetupTeamJoin(guardcmd::joinTeam);
  wireSectionServices();
}

// 7. Annotations read by the event setup and the command map (a path not built is skipped).
void annotate(lib::cmd::Command& root) {
  for (const char* path : {"install", "sync"}) Annotate(root, path, "events", "oneshot");
  for (const char* path : {"mock start", "mock record", "mock replay", "local", "receiver"})
    Annotate(root, path, "events", "stream");
  for (const char* path :
       {"mock describe", "config show", "config path", "doctor", "mock list-scenarios", "auth status", "whoami",
        "auth refresh", "login", "logout", "orvi chat", "orvi personas", "orvi personas show", "orvi sessions show",
        "orvi version", "usage", "runtime current", "init", "version", "env", "update", "explain", "guard check", "guard rules",
        "guard report", "guard team status", "velmora telemetry status"}) {
    Annotate(root, path, "supports_json", "true");
  }
}

void finishRoot(lib::cmd::Command& root) {
  // 8. The help function: JSON documents or the painted pages.
  root.help_func = helpFunc;
  installHelpJSON();
  root.SetHelpCommand(newHelpCommand());

  // The root's own handler: no words print help; any word is an unknown command.
  root.args = lib::cmd::ArbitraryArgs();
  root.run = runRoot;
}

// The commands that agents' hooks and scripts start most often. A command line that
// names one of them (and asks for no help page) builds that command alone: the rest of
// the tree costs more to build than most of these commands take to run.
constexpr std::string_view kBuiltAlone[] = {"version", "mock", "guard", "mcp", "vaela", "velmora", "config"};

// The command built alone, or empty when the root holds the whole tree.
std::string& AloneSlot() {
  static std::string alone;
  return alone;
}

// The command lines that surely print the full command map: `help --json` and `--help
// --json` (other forms choose JSON from the environment or settings, known only later).
bool asksForTheFullMap(const lib::cmd::Args& args) {
  return args.size() == 2 && (args[0] == "help" || args[0] == "--help") && args[1] == "--json";
}

// Which command a command line can build alone; empty: it needs the whole tree (help
// pages and documents, completion, suggestions for an unknown word, the full-screen UI).
std::string_view aloneFor(lib::cmd::Command& frame, const lib::cmd::Args& args) {
  // The full map, when this program kept it on an earlier run, needs none of the tree:
  // the help command prints the kept copy. The frame gets a help command only once it
  // holds a command, so it holds the cheapest one.
  if (asksForTheFullMap(args) && cli::loadCachedCommandMap()) return "version";
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help" || a.starts_with("--help=")) return {};
    // A short-flag group that holds h also asks for help.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('h') != std::string::npos) return {};
  }
  lib::cmd::Args words = frame.NonFlagWords(args);
  if (words.empty()) return {};
  for (std::string_view name : kBuiltAlone)
    if (words[0] == name) return name;
  return {};
}

// The preparation that Execute gives every root, applied again when the tree grows.
void prepareRoot(lib::cmd::Command& root) {
  root.InitDefaultHelpCmd();
  applyHelp(root);
}

// Adds what a root built for one command lacks, as if it had been built whole.
void completeTree() {
  std::string& alone = AloneSlot();
  lib::cmd::Command* root = RootSlot().get();
  if (alone.empty() || !root) return;
  const std::string built = alone;
  alone.clear();
  addTopLevel(*root, [&built](std::string_view name) { return name != built; });
  annotate(*root);
  prepareRoot(*root);
}

// The root for one command line: the whole tree, or the frame with one command.
std::unique_ptr<lib::cmd::Command> buildRootFor(const lib::cmd::Args& args, std::string* built_alone) {
  auto root = newRootFrame();
  std::string_view alone = aloneFor(*root, args);
  if (alone.empty()) {
    addTopLevel(*root, [](std::string_view) { return true; });
  } else {
    addTopLevel(*root, [alone](std::string_view name) { return name == alone; });
  }
  *built_alone = std::string(alone);
  annotate(*root);
  finishRoot(*root);
  return root;
}

}  // namespace

std::unique_ptr<lib::cmd::Command> NewRoot() {
  auto root = newRootFrame();
  addTopLevel(*root, [](std::string_view) { return true; });
  annotate(*root);
  finishRoot(*root);
  return root;
}

std::unique_ptr<lib::cmd::Command> NewRootFor(const lib::cmd::Args& args) {
  std::string alone;
  return buildRootFor(args, &alone);
}

int Execute(const lib::cmd::Args& raw) {
  lib::cmd::Args args = raw;
  RewriteVersion(args);

  if (!RootSlot()) {
    RootSlot() = buildRootFor(args, &AloneSlot());
    SetRootCommand(RootSlot().get());
  } else if (!AloneSlot().empty() && aloneFor(*RootSlot(), args) != AloneSlot()) {
    // A root built for one command serves a later command line of the same process
    // only when it names that command again.
    completeTree();
  }
  lib::cmd::Command& root = *RootSlot();
  SetTraitsRoot(&root);
  SetTraitsTreeCompleter(completeTree);
  root.SetOut(&lib::Stdout());
  root.SetErr(&lib::Stderr());
  prepareRoot(root);
  root.help_layout = helpPageLayout;
  root.usage_layout = usageLayout;
  installSuggestions(root);

  lib::Error err = unknownCommand(root, args);
  if (!err) {
    auto result = root.ExecuteArgs(args);
    err = explainArgCountError(result.cmd, result.err);
  }
  err = explainRemovedFlag(err);
  if (!err) {
    updateNotice(root, args);
    stopProfiling();
    return 0;
  }
  return FailurePath(root, err, args);
}

bool isHookCommandLine(const lib::cmd::Args& args) {
  // The first two words that are not flags: "guard hook", "vaela hook", and any hook
  // further down ("velmora telemetry facts hook").
  int words = 0;
  for (const auto& a : args) {
    if (a.empty() || a[0] == '-') continue;
    if (a == "hook" && words >= 1) return true;
    if (++words > 4) break;
  }
  return false;
}

namespace {

// What a library can still throw (std::bad_alloc above all) ends as one coded error
// rendered like any other, never as std::terminate. Rendering runs after the stack has
// unwound, so the memory that the failed work held is free again.
int InternalFailure(std::string_view what, const lib::cmd::Args& args) noexcept {
  try {
    CLIError e;
    e.Code = "KQ-CLI-INTERNAL";
    e.Title = "The CLI stopped on an internal error.";
    e.Detail = std::string(what);
    e.Class = ErrorClass::Unknown;
    e.Hint = "Run the command again with --verbose; if it keeps failing, report the command and this message.";
    if (lib::cmd::Command* root = RootSlot().get()) return FailurePath(*root, e, args);
  } catch (...) {
  }
  static constexpr std::string_view kLine = "error: KQ-CLI-INTERNAL: The CLI stopped on an internal error.\n";
  (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  if (const char* sc = std::getenv("TESSARIN_SELF_CHECK"); sc && std::string_view(sc) == "1") {
    const buildinfo::Info& b = buildinfo::Get();
    lib::json::Value v = lib::json::Value::object();
    v["commit"] = b.commit;
    v["version"] = b.version;
    return lib::Stdout().Write(lib::json::Dump(v) + "\n") ? 1 : 0;
  }
  // A reader that goes away (a closed pipe) must not kill the process mid-write.
  ::signal(SIGPIPE, SIG_IGN);
  lib::cmd::Args args;
  try {
    args.assign(argv + 1, argv + argc);
    // The registry keys are settled before any command runs, except for the agents' hook
    // commands, which must always answer (they never verify a manifest).
    if (!isHookCommandLine(args)) {
      if (lib::Error err =
              registry::InitPinnedKeys([](const std::string& line) { (void)lib::Stderr().Write(line + "\n"); })) {
        (void)lib::Stderr().Write(err.Message() + "\n");
        return 1;
      }
    }
    return Execute(args);
  } catch (const std::bad_alloc&) {
    return InternalFailure("out of memory", args);
  } catch (const std::exception& e) {
    return InternalFailure(e.what(), args);
  } catch (...) {
    return InternalFailure("unknown exception", args);
  }
}

}  // namespace app
