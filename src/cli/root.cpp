#include "cli/root.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#include "agentenv/agentenv.h"
#include "buildinfo/buildinfo.h"
#include "cli/commands.h"
#include "cli/completion_cmd.h"
#include "cli/errors.h"
#include "cli/events.h"
#include "cli/install.h"
#include "cli/explain_cmd.h"
#include "cli/help.h"
#include "cli/help_json.h"
#include "cli/help_overrides.h"
#include "cli/options.h"
#include "cli/platform_resources.h"
#include "cli/prerun.h"
#include "cli/render_error.h"
#include "cli/suggest.h"
#include "cli/traits.h"
#include "cli/tui_glue.h"
#include "lib/json.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "ui/global.h"
#include "update/notify.h"

namespace cli {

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
    std::string word(rest.substr(0, sp));
    c = c->FindChild(word);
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

// Marks every runnable command of a subtree as supporting JSON.
void markTreeSupportsJSON(lib::cmd::Command& c) {
  if (c.Runnable()) c.annotations["supports_json"] = "true";
  for (lib::cmd::Command* child : c.Commands()) markTreeSupportsJSON(*child);
}

void updateNotice(lib::cmd::Command& root, const lib::cmd::Args& args) {
  // Completion requests run on every Tab press: no notice, no background check.
  if (!args.empty() && args[0].starts_with("__complete")) return;
  if (TUIOpen() || agentenv::Detect().on) return;
  const std::string& f = Opts().format;
  if (f == "json" || f == "ndjson") return;
  auto found = root.Find(args);
  if (found.cmd) update::MaybeNotifyUpdate(found.cmd->Name());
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

int FailurePath(lib::cmd::Command& root, const lib::Error& err, const lib::cmd::Args& args) {
  stopProfiling();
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
      if (isUsageError(err)) {
        usagePointer(pointer, root, UsageArgs(err, args));
      } else if (!IsCLIError(err)) {
        pointer.Printf("hint: run {}\n", pointer.paint(theme::Token::Muted, false, "tessarin --help"));
      }
    }
  }
  updateNotice(root, args);
  return ExitCodeFor(err);
}

}  // namespace

lib::cmd::Command* RootCommand() { return RootSlot().get(); }

std::vector<std::unique_ptr<lib::cmd::Command>> newPlatformGroups() { return generated::NewGeneratedGroups(); }

void addPlatformGroups(lib::cmd::Command& root, std::vector<std::unique_ptr<lib::cmd::Command>> groups) {
  // The commands the root has before the groups arrive; only what is added is marked.
  const std::vector<lib::cmd::Command*> before(root.Commands().begin(), root.Commands().end());
  for (auto& g : groups) {
    if (g) root.Add(std::move(g));
  }
  for (lib::cmd::Command* c : root.Commands()) {
    if (std::find(before.begin(), before.end(), c) == before.end()) markTreeSupportsJSON(*c);
  }
}

std::unique_ptr<lib::cmd::Command> NewRoot() {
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

  // 2. Top-level commands, in registration order.
  // A group whose constructor gives nothing is not built yet and is left out.
  auto add = [&root](std::unique_ptr<lib::cmd::Command> c) {
    if (c) root->Add(std::move(c));
  };
  add(newMockCmd());
  add(newVersionCmd());
  add(newCompletionCmd());
  add(newReceiverCmd());
  add(newEnvCmd());
  add(newLocalCmd());
  add(newExplainCmd());
  add(newConfigCmd());
  registerAuthCommands(*root);
  add(newGuardCmd());
  add(newUsageCmd());
  add(newFeedbackCmd());
  add(newOrviCmd());
  add(newInstallCmd());
  add(newSyncCmd());
  add(newRuntimeCmd());
  add(newInitCmd());
  add(newDoctorCmd());
  add(newUpdateCmd());

  // 3-6. The platform-resource groups come after the frame's commands and support JSON.
  addPlatformGroups(*root, newPlatformGroups());
  wirePlatformCommands(*root);
  add(newZXMCmd());

  // 7. Annotations read by the event setup and the command map.
  for (const char* path : {"install", "sync"}) Annotate(*root, path, "events", "oneshot");
  for (const char* path : {"mock start", "mock record", "mock replay", "local", "receiver"})
    Annotate(*root, path, "events", "stream");
  for (const char* path :
       {"mock describe", "config show", "config path", "doctor", "mock list-scenarios", "auth status", "whoami",
        "auth refresh", "login", "logout", "orvi chat", "orvi personas", "orvi personas show", "orvi sessions show",
        "orvi version", "usage", "runtime current", "init", "version", "env", "update", "explain", "guard check", "guard rules",
        "guard report", "guard team status", "velmora telemetry status"}) {
    Annotate(*root, path, "supports_json", "true");
  }

  // 8. The help function: JSON documents or the painted pages.
  root->help_func = helpFunc;
  installHelpJSON();
  root->SetHelpCommand(newHelpCommand());

  // The root's own handler: no words print help; any word is an unknown command.
  root->args = lib::cmd::ArbitraryArgs();
  root->run = runRoot;
  return root;
}

int Execute(const lib::cmd::Args& raw) {
  if (!RootSlot()) RootSlot() = NewRoot();
  lib::cmd::Command& root = *RootSlot();
  SetTraitsRoot(&root);
  root.SetOut(&lib::Stdout());
  root.SetErr(&lib::Stderr());
  root.InitDefaultHelpCmd();
  applyHelp(root);
  root.help_layout = helpPageLayout;
  root.usage_layout = usageLayout;
  installSuggestions(root);

  lib::cmd::Args args = raw;
  RewriteVersion(args);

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

}  // namespace cli
