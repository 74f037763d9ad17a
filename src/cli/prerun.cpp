#include "cli/prerun.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

#include <functional>

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "cli/events.h"
#include "cli/help.h"
#include "cli/options.h"
#include "config/config.h"
#include "lib/signals.h"
#include "lib/writer.h"
#include "lib/text.h"
#include "profiling/heap_preload.h"
#include "profiling/profiling.h"
#include "theme/apply.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "workspace/config_show.h"

namespace cli {

namespace {

std::function<void()>& StopHook() {
  static std::function<void()> hook;
  return hook;
}

Settings& LoadedSettings() {
  static Settings s;
  return s;
}

// The coded error of a theme that cannot be applied.
lib::Error ThemeError(const lib::Error& err) {
  auto d = theme::DescribeError(err);
  if (!d) return err;
  CLIError e = NewUserError(d->code, d->title).WithDetail(d->detail).WithHint(d->hint).WithCause(err);
  e.DidYouMean = d->did_you_mean;
  e.ValidValues = d->valid;
  if (d->usage) e.Class = ErrorClass::Usage;
  return e;
}

// Why a settings file was not used, as `config show` names it: the failure without the
// "read <path>" or "parse <path>" around it (the report names the file), one line, cut.
std::string ignoredReason(const lib::Error& err) {
  if (!err) return {};
  lib::Error cause = err.Cause();
  return ui::TruncateBytes(ui::Printable((cause ? cause : err).Message()), 160);
}

// The streaming commands are the long-running ones: each watches for SIGINT and SIGTERM
// itself (lib::InterruptWatcher), and so needs them kept blocked as main left them.
bool watchesStopSignals(const lib::cmd::Command& c) {
  auto it = c.annotations.find("events");
  return it != c.annotations.end() && it->second == "stream";
}

}  // namespace

const Settings& CurrentSettings() { return LoadedSettings(); }

void reloadUserSettings() {
  Settings& st = LoadedSettings();
  auto user = config::LoadUserConfig();
  st.user = user.config;
  st.user_path = user.path;
  st.user_ignored = ignoredReason(user.error);
}

bool legacyReceiverFormat(lib::cmd::Command& c) {
  if (c.CommandPath() != "tessarin receiver" || Opts().format != "ndjson") return false;
  if (lib::cmd::Flag* f = c.LocalFlagsOwn().Lookup("output-format"); f && !f->changed) (void)f->set("ndjson");
  Opts().format = "text";
  return true;
}

lib::Error preRun(lib::cmd::Command& c, const lib::cmd::Args&) {
  if (!watchesStopSignals(c)) lib::ReleaseStopSignals();
  RootOptions& o = Opts();
  // A heap profile needs tcmalloc from the start: this may run the program again with
  // it preloaded, before anything is read or printed.
  if (!o.mem_profile.empty()) {
    if (lib::Error e = profiling::PrepareHeapProfile()) return lib::WrapWith("failed to start heap profiling", e);
  }
  lib::Writer& out = c.OutOrStdout();
  lib::Writer& err = c.ErrOrStderr();

  lib::cmd::FlagSet flags = c.Flags();
  if (lib::Error e = resolveFormat(flags)) return e;
  bool mapped = legacyReceiverFormat(c);
  // A JSON or NDJSON run's standard output is one document that the JSON writer has
  // escaped: it passes exactly. Text output is cleaned on its way out (lib/plaintext.h).
  lib::SetStructuredStdout(o.format == "json" || o.format == "ndjson");
  if (agentenv::Detect().on) o.no_color = true;

  // Settings: a file that cannot be read leaves its settings unset; verbose runs say why.
  Settings& st = LoadedSettings();
  auto project = config::LoadProjectConfig();
  lib::Error project_err = project.error;
  st.project.reset();
  st.project_path.clear();
  st.project_ignored = ignoredReason(project_err);
  st.project_ignored_path = project_err ? project.path : std::string();
  if (!project_err) {
    st.project = project.config;
    st.project_path = project.path;
  }
  auto user = config::LoadUserConfig();
  st.user = user.config;
  st.user_path = user.path;
  lib::Error user_err = user.error;
  st.user_ignored = ignoredReason(user_err);

  theme::ApplyInputs in;
  in.flag = o.theme;
  if (st.project && st.project->ui) {
    in.project_theme = st.project->ui->theme.value_or("");
    in.project_mode = st.project->ui->mode.value_or("");
    in.project_motion = st.project->ui->motion;
  }
  in.project_source = st.project_path;
  if (st.user && st.user->ui) {
    in.user_theme = st.user->ui->theme.value_or("");
    in.user_mode = st.user->ui->mode.value_or("");
    in.user_motion = st.user->ui->motion;
  }
  in.user_source = st.user_path;
  in.no_color = o.no_color;
  in.json_output = o.format == "json";
  // The theme keeps its colours while either stream is a terminal; each stream then
  // decides for itself in the UI, so errors on a terminal stay coloured when the
  // result is piped, and the reverse.
  in.stdout_is_terminal = ui::TestSeams().is_tty(STDOUT_FILENO) || ui::TestSeams().is_tty(STDERR_FILENO);
  lib::Error theme_err = theme::ApplyTheme(in);

  ui::SetCurrent(std::make_unique<ui::UI>(out, err, o.no_color, o.quiet, o.verbose));
  ui::UI& u = *ui::Current();
  ui::installLogBridge(u);

  if (theme_err) {
    // Four kinds of command run on with the theme that could be applied: the hook
    // enforcement commands, which must never fail for a colour; the command map,
    // which has no colours and which agents must always get; `config show`, the
    // command that explains the settings; and the MCP server, whose standard output
    // belongs to its client's protocol. The last two show the error as a warning on
    // standard error.
    auto enforcement = c.annotations.find("enforcement");
    const bool enforces = enforcement != c.annotations.end() && enforcement->second == "true";
    const bool json_help = c.IsHelpCommand() && wantJSONHelp();
    if (c.CommandPath() == "tessarin config show" || c.CommandPath() == "tessarin mcp serve") {
      auto d = theme::DescribeError(theme_err);
      u.Warn(d ? d->title + " " + d->detail : theme_err.Message());
    } else if (!enforces && !json_help) {
      return ThemeError(theme_err);
    }
  }
  if (mapped) u.Notify("note: --format ndjson on receiver is deprecated; use --output-format ndjson");
  if (o.format != "text" && o.format != "json" && o.format != "ndjson") {
    return UsageError("invalid --format " + lib::Quote(o.format) + " (expected: text|json|ndjson)");
  }
  if (lib::Error e = setupEvents(c, out)) return e;
  if (project_err) u.Debugf("project config: {}", project_err.Message());
  else if (!st.project_path.empty()) u.Debugf("project config: {}", st.project_path);
  if (user_err) u.Debugf("user config: {}", user_err.Message());
  c.SetOut(&out);
  c.SetErr(&err);

  profiling::Options po;
  po.pprof = o.pprof;
  po.pprof_addr = o.pprof_addr;
  po.cpu_profile = o.cpu_profile;
  po.mem_profile = o.mem_profile;
  po.trace_profile = o.trace_profile;
  po.block_profile_rate = o.block_profile_rate;
  po.mutex_profile_fraction = o.mutex_profile_fraction;
  auto hook = profiling::Start(po, err);
  if (!hook) {
    // The profiling pages have no authentication: only a loopback address is accepted.
    if (auto a = hook.error().As<profiling::AddrError>()) return UsageError(a->Message());
    return hook.error();
  }
  StopHook() = std::move(*hook);
  return {};
}

void postRun(lib::cmd::Command&, const lib::cmd::Args&) { stopProfiling(); }

void stopProfiling() {
  if (!StopHook()) return;
  auto hook = std::move(StopHook());
  StopHook() = nullptr;
  hook();
}

namespace {

lib::cmd::Command*& RootRef() {
  static lib::cmd::Command* root = nullptr;
  return root;
}

}  // namespace

lib::cmd::Command* RootCommand() { return RootRef(); }
void SetRootCommand(lib::cmd::Command* root) { RootRef() = root; }

workspace::configShowJSON collectConfigShow() {
  workspace::ConfigShowInputs in;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) in.cwd = cwd.string();
  in.settings = CurrentSettings();
  in.theme_flag = Opts().theme;
  in.no_color = Opts().no_color;
  return workspace::collectConfigShowFrom(in);
}

}  // namespace cli
