// tessarin velmora setup: the command, the run and its report, the sign-in step and the
// small pieces the other steps share (the Velmora base, external programs, quiet runs).
#include "commands/velmora/velmora_setup.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "cli/tui_glue.h"
#include "commands/velmora/door.h"
#include "commands/velmora/telemetry.h"
#include "commands/velmora/telemetry_agents.h"
#include "commands/velmora/velmora_facts.h"
#include "config/config.h"
#include "config/paths.h"
#include "facts/facts.h"
#include "facts/installers.h"
#include "guard/human.h"
#include "guard/install.h"
#include "guard/sync.h"
#include "guard/team.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/signals.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "platform/platform_scope.h"
#include "proc/external.h"
#include "proc/proc.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/textfmt.h"

namespace velmoracmd {
using namespace cli;

namespace {

// Bounds the user lookup in the sign-in step, so that a server that does not answer cannot hold up
// the whole run.
constexpr std::chrono::seconds kWhoAmILimit{20};

// The UI's own flag wins over the option because quietly() changes that flag while a handler runs.
bool setupQuiet() {
  if (ui::UI* u = ui::Current()) return u->Quiet();
  return Opts().quiet;
}

// The guard hook written from the guard's own merges, with its dated, never-overwritten
// backup; the summary says "nothing to change" when the file already matched.
lib::Result<std::string> WriteGuardHook(const std::string& path, const std::string& exe, bool intent,
                                        bool replace_legacy) {
  lib::FileText f = lib::ReadRegularFile(path, guard::kSettingsFileLimit);
  // A missing file is a normal start with empty text. Any other read error must stop here, or the
  // merge would start from nothing and replace settings that could not be read.
  if (f.error && !f.missing()) return lib::Fail(lib::WrapWith("read " + path, f.error));
  const std::string old_text = f.error ? std::string() : f.text;
  // The edits work on a copy: ReplaceFileBackup needs the text as it was read next to the new one.
  std::string content = old_text;
  bool removed = false;
  // The old entry goes first, so that the merge works on text that no longer holds it.
  if (replace_legacy) {
    auto r = guard::RemoveLegacyIntent(content);
    if (!r) return lib::Fail(lib::WrapWith(path, r.error()));
    content = std::move(r->text);
    removed = r->removed;
  }
  auto merged = guard::MergeClaudeSettingsIntent(content, exe, intent);
  if (!merged) return lib::Fail(lib::WrapWith(path, merged.error()));
  // Both tests are needed: after a removal the merge may find nothing to add, yet the text already
  // differs from the file.
  if (!removed && !merged->changed) return std::string("nothing to change in " + path);
  auto backup = guard::ReplaceFileBackup(path, old_text, merged->text);
  if (!backup) return lib::Fail(backup.error());
  return backup->empty() ? "wrote " + path : "wrote " + path + " (backup " + *backup + ")";
}

// The facts hooks as the agents' files hold them: each host whose settings directory
// exists must carry them.
factsHooksFound FactsHooksInFiles(const std::string& home) {
  factsHooksFound f;
  bool all = true;
  for (const char* host : {"claude-code", "cursor", "droid"}) {
    auto [file, dir] = factsHookFile(home, host);
    if (!dirExists(dir)) continue;
    f.agentFound = true;
    lib::FileText t = lib::ReadRegularFile(file, guard::kSettingsFileLimit);
    // One agent without the hook is enough to clear the flag. A file that cannot be read is judged
    // as empty text.
    if (!facts::HooksInstalled(host, t.error ? std::string() : t.text)) all = false;
  }
  // Without agentFound a machine with no agent would count as registered, since nothing had
  // cleared the flag. With Cursor and Droid found and only Cursor hooked, agentFound is true and
  // registered is false.
  f.registered = f.agentFound && all;
  return f;
}

// The default for join_team until setSetupTeamJoin puts another function in its place; it fails
// whatever it is given.
lib::Result<std::string> NoJoin(std::stop_token, const std::string&, const std::string&, const std::string&) {
  return lib::Fail(lib::Err("joining a guard team is not available in this build"));
}

}  // namespace

// One table for the whole process, filled at the first call. Callers fetch each entry from it when
// they need it, so a replaced entry works from the next call on. The facts entry passes false for
// yes, so consent is still asked for.
setupEffects& setupOps() {
  static setupEffects e{
      .managed_settings_files = [] { return managedSettingsFiles("/etc/claude-code"); },
      .human = guard::HumanAtTerminal,
      .who_am_i = defaultSetupWhoAmI,
      .look_path = [](std::string_view name) { return proc::PathLookup()(name); },
      .run = runSetupCommand,
      .join_team = NoJoin,
      .sync_team = guard::TeamSync,
      .write_guard_hook = WriteGuardHook,
      .telemetry_on = [](std::stop_token stop) { return runTelemetryOn(stop, false); },
      .facts_on = [](std::stop_token) { return runFactsOn(lib::Stdout(), STDIN_FILENO, false); },
      .facts_policy = fetchFactsPolicy,
      .facts_consent_on = [](const std::string& home) { return facts::LoadFactsConsent(home).Current(); },
      .facts_hooks = FactsHooksInFiles,
      .executable = proc::TessarinExecutable,
  };
  return e;
}

// Affects only joins made afterwards, so it has to be called before setup runs.
void setSetupTeamJoin(SetupTeamJoin join) { setupOps().join_team = std::move(join); }

// Static because newSetupCmd hands the addresses of these fields to the flag set; they must
// outlive the parsing, and RunSetupCmd reads the parsed values from here.
setupFlags& setupOptions() {
  static setupFlags f;
  return f;
}

// ---- rows and the report -----------------------------------------------------------------

lib::json::Value setupStep::JSON() const {
  lib::json::Value v = lib::json::Value::object();
  v["step"] = Step;
  v["status"] = Status;
  // An empty detail or fix is left out of the object, so a reader must expect the keys to be
  // absent.
  if (!Detail.empty()) v["detail"] = Detail;
  if (!Fix.empty()) v["fix"] = Fix;
  return v;
}

// Writes OK as it was stored; the caller must have worked it out from the steps, as runSetupCheck
// does.
lib::json::Value setupReport::JSON() const {
  lib::json::Value v = lib::json::Value::object();
  v["check"] = Check;
  v["ok"] = OK;
  lib::json::Value rows = lib::json::Value::array();
  for (const auto& s : Steps) rows.push_back(s.JSON());
  v["steps"] = std::move(rows);
  return v;
}

ui::Level setupLevel(const setupStep& s) {
  if (s.Status == "done") return ui::Level::OK;
  if (s.Status == "failed") return ui::Level::Err;
  if (s.Status == "missing") return ui::Level::Warn;
  // Any other status, such as a skipped step, warns only when there is a command to offer; without
  // one the row carries no mark.
  return s.Fix.empty() ? ui::Level::None : ui::Level::Warn;
}

std::vector<ui::Try> setupFixes(const std::vector<setupStep>& steps) {
  std::vector<ui::Try> out;
  std::set<std::string> seen;
  for (const auto& s : steps) {
    // Steps may share a fix, and the first one in order keeps it. If sign-in and a later step both
    // offer tessarin login, the list shows it once, with sign-in as its comment.
    if (s.Fix.empty() || !seen.insert(s.Fix).second) continue;
    out.push_back(ui::Try{.cmd = s.Fix, .comment = s.Step});
  }
  return out;
}

namespace {

ui::Row StepRow(const setupStep& s) {
  ui::Level l = setupLevel(s);
  return ui::Row{.label = s.Step, .value = s.Detail, .mark = l, .has_mark = l != ui::Level::None};
}

}  // namespace

std::vector<ui::Block> setupReport::doc() const {
  long long n = 0;
  // These are the same two statuses that clear OK in runSetupCheck; change them together, or the
  // printed report and the JSON would disagree.
  for (const auto& s : Steps) n += s.Status == "failed" || s.Status == "missing";
  std::vector<ui::Block> blocks;
  if (n == 0) {
    blocks.push_back(ui::Status{ui::Level::OK, "Everything is set up", ""});
  } else {
    blocks.push_back(ui::Status{ui::Level::Warn, lib::plural(n, "step left", "steps left"), ""});
  }
  ui::Section sec{.title = "Velmora setup"};
  for (const auto& s : Steps) sec.rows.push_back(StepRow(s));
  blocks.push_back(std::move(sec));
  if (auto fixes = setupFixes(Steps); !fixes.empty()) blocks.push_back(ui::TryList{.items = std::move(fixes)});
  if (n > 0) blocks.push_back(ui::Hint{"tessarin velmora setup sets up what is missing."});
  return blocks;
}

// Records the step and, in a real run that is not quiet, prints its row at once. A check prints
// nothing here, because its report is shown whole at the end.
void setupRun::add(setupStep s) {
  // Rows show what a file or another program said: one clean line each.
  s.Detail = lib::EscapeUnprintable(s.Detail);
  // The cleaned copy is what is kept, so the JSON and the failure's detail carry the escaped text
  // too.
  steps.push_back(s);
  if (check || setupQuiet()) return;
  // Each row is a section of its own and cannot align itself with the others, so the width is
  // fixed: 15 is the length of claude-code-mcp, the longest step name in the help.
  renderDocAlways({ui::Section{.rows = {StepRow(s)}, .label_width = 15}});
}

// ---- the run -------------------------------------------------------------------------------

setupReport runSetupCheck(std::stop_token ctx, const std::string& home) {
  setupRun r{.ctx = ctx, .home = home, .check = true};
  // Sign-in comes first because it fills in the run's org and signedIn, which are there for the
  // steps after it.
  r.add(r.signInStep());
  r.add(r.claudeMCPStep());
  // An empty result means there is nothing to say about Codex, so the report has no row for it.
  if (auto codex = r.codexMCPStep()) r.add(*codex);
  r.add(r.pluginUpdatesStep());
  r.add(r.guardStep());
  r.add(r.telemetryStep());
  r.add(r.factsStep());
  r.add(r.intentStep());
  setupReport rep{.Check = true, .OK = true, .Steps = r.steps};
  for (const auto& s : rep.Steps) {
    if (s.Status == "failed" || s.Status == "missing") rep.OK = false;
  }
  return rep;
}

// A failed step does not stop the run: the later steps still take their turn, and the failures are
// counted at the end. Printing depends on quiet, but the returned error does not.
lib::Error runSetup(std::stop_token ctx, const std::string& home) {
  const bool quiet = setupQuiet();
  if (!quiet) {
    renderDocAlways({ui::Title{.text = "Velmora setup", .detail = "connecting this machine to Velmora"}});
    setupBlankLine();
  }
  setupRun r{.ctx = ctx, .home = home, .check = false};
  r.add(r.signInStep());
  // This one flag replaces both the Claude Code and the Codex step with a single row.
  if (setupOptions().skip_mcp) {
    r.add(r.skipMCPStep());
  } else {
    r.add(r.claudeMCPStep());
    if (auto codex = r.codexMCPStep()) r.add(*codex);
  }
  r.add(r.pluginUpdatesStep());
  r.add(r.guardStep());
  r.add(r.telemetryStep());
  r.add(r.factsStep());
  r.add(r.intentStep());

  long long failed = 0;
  // Only failed counts in a real run; signInStep, for one, uses missing just for a check.
  for (const auto& s : r.steps) failed += s.Status == "failed";
  setupBlankLine();
  auto fixes = setupFixes(r.steps);
  std::vector<ui::Block> end;
  if (failed == 0) {
    end.push_back(ui::Outcome{ui::Level::OK, "Set up", "restart Claude Code to load the Velmora plugin and the hooks"});
    // There can be commands to offer even without a failure, since a step with another status may
    // carry a fix.
    if (!fixes.empty()) end.push_back(ui::TryList{.items = fixes});
    end.push_back(ui::Hint{"Check any time: tessarin velmora setup --check"});
    if (!setupQuiet()) renderDocAlways(end);
    return {};
  }
  const std::string count = lib::plural(failed, "step failed", "steps failed");
  end.push_back(ui::Outcome{ui::Level::Err, count, ""});
  if (!fixes.empty()) end.push_back(ui::TryList{.items = fixes});
  end.push_back(ui::Hint{"Run the commands above, then tessarin velmora setup again; finished steps are left as they are."});
  if (!setupQuiet()) renderDocAlways(end);
  // Built even when quiet, because the handoff and the caller need it although nothing was
  // printed.
  lib::Error failure = setupFailure(count, r.steps);
  // The report above is gone once the full-screen interface that started this run takes
  // the terminal back: it keeps the failure with every step for its card.
  recordHandoffError(failure);
  // Has to follow recordHandoffError, since failure is moved from here.
  return SilentWith(std::move(failure));
}

// The detail lists all the steps, not just the failed ones, with each step's own detail cut by
// Truncate at 300. The hint is the fix of the first failed step that has one: if sign-in fails,
// that is tessarin login, whatever fails later.
lib::Error setupFailure(const std::string& count, const std::vector<setupStep>& steps) {
  std::vector<std::string> lines;
  std::string fix;
  for (const auto& s : steps) {
    std::string line = s.Step + ": " + s.Status;
    if (!s.Detail.empty()) line += " \u00b7 " + ui::Truncate(s.Detail, 300);
    lines.push_back(std::move(line));
    if (fix.empty() && s.Status == "failed") fix = s.Fix;
  }
  CLIError e = NewUserError("KQ-SETUP-002", count + ".");
  e.WithDetail(lib::Join(lines, "\n"));
  if (!fix.empty()) e.WithHint(fix);
  return e;
}

// ---- sign-in -------------------------------------------------------------------------------

lib::Result<setupWho> defaultSetupWhoAmI(std::stop_token stop) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.IsLoggedIn()) return lib::Fail(lib::Err("not signed in"));
  // Ties the request to both the caller's stop token and the time limit; it must stay in scope
  // until GetUserInfo returns.
  lib::Deadline limit(stop, kWhoAmILimit);
  auto info = m.GetUserInfo(limit.Token());
  if (!info) return lib::Fail(info.error());
  // A sign-in without an organization counts as a failure, because the run keeps the organization
  // for later steps.
  if (info->OrgID.empty()) return lib::Fail(lib::Err("your sign-in names no organization"));
  // The name shown is the email, or the user ID when the email is empty.
  return setupWho{info->OrgID, lib::firstNonEmpty({info->Email, info->ID})};
}

setupStep setupRun::signInStep() {
  auto who = setupOps().who_am_i(ctx);
  if (!who) {
    // The same state is missing in a check, which only reports, but failed in a real run, where it
    // makes runSetup return an error. The early return leaves org and signedIn unset.
    return {"sign-in", check ? "missing" : "failed", "not signed in (" + platformText(who.error().Message()) + ")",
            "tessarin login"};
  }
  org = who->org;
  signedIn = true;
  return {"sign-in", "done", who->who + " \u00b7 org " + who->org, ""};
}

// ---- shared pieces ---------------------------------------------------------------------------

std::string velmoraBase(const std::string& home) {
  // The guard team's address wins when a team can be loaded and names one; otherwise the default
  // API address is used. Trailing slashes are dropped because callers append paths such as
  // /v1/mcp, which would otherwise follow a double slash.
  if (auto team = guard::LoadTeam(home); team && !team->API.empty()) {
    std::string base = team->API;
    while (base.ends_with('/')) base.pop_back();
    return base;
  }
  return std::string(config::kDefaultAPIURL) + "/velmora";
}

// Must stay equal to what velmoraBase gives without a team, plus /v1/mcp, or defaultURLInUse would
// be false on a default machine.
std::string defaultVelmoraMCPURL() { return std::string(config::kDefaultAPIURL) + "/velmora/v1/mcp"; }

// Also true when a team names the default address itself, since the addresses are compared and not
// where they came from.
bool defaultURLInUse(const std::string& home) {
  return sameMCPURL(velmoraBase(home) + "/v1/mcp", defaultVelmoraMCPURL());
}

// Ignores only slashes at the end, however many; a difference in letter case, scheme or query
// still makes two addresses differ.
bool sameMCPURL(std::string_view a, std::string_view b) {
  while (a.ends_with('/')) a.remove_suffix(1);
  while (b.ends_with('/')) b.remove_suffix(1);
  return a == b;
}

setupRan runSetupCommand(std::stop_token stop, const std::string& program, const std::vector<std::string>& args) {
  // Setup finds programs through its own replaceable lookup; the run itself (limits,
  // process group, error texts) is the one every command that drives an agent uses.
  auto path = setupOps().look_path(program);
  if (!path) return {"", lib::Err(program + ": not found on your PATH")};
  // The proc:: prefix matters: the bare name is this function itself.
  proc::ProgramRun ran = proc::runSetupCommand(stop, *path, args);
  return {std::move(ran.output), ran.error};
}

// With a UI, whether the line appears is left to Println; without one, the quiet option decides.
// That is why runSetup can call it at the end without a test of its own.
void setupBlankLine() {
  if (ui::UI* u = ui::Current()) {
    u->Println("");
  } else if (!Opts().quiet) {
    (void)lib::Stdout().Write("\n");
  }
}

// Runs a handler with the UI silenced and passes its error on. The guard object's destructor puts
// the flag back on every way out, and since it restores the earlier value, a nested call does not
// end the outer one's silence. Without a UI the handler simply runs.
lib::Error quietly(const std::function<lib::Error()>& handler) {
  ui::UI* u = ui::Current();
  if (!u) return handler();
  struct restore {
    ui::UI* u;
    bool was;
    ~restore() { u->SetQuiet(was); }
  } r{u, u->Quiet()};
  // Comes after the guard has read the old value; the other way round, the UI would stay quiet for
  // good.
  u->SetQuiet(true);
  return handler();
}

// Joins title and detail into one text: the title "A." with the detail "B" gives "A. B". An error
// of another kind, or one without a title, gives its plain message.
std::string errorTitle(const lib::Error& err) {
  if (const CLIError* c = err.As<CLIError>(); c && !c->Title.empty()) {
    return c->Detail.empty() ? c->Title : c->Title + " " + c->Detail;
  }
  return err.Message();
}

// ---- the command ---------------------------------------------------------------------------

namespace {

lib::Error RunSetupCmd(lib::cmd::Command& c, const lib::cmd::Args&) {
  const setupFlags& f = setupOptions();
  if (!f.check) {
    // Only --check has a JSON form; a real run prints as it goes and asks questions.
    if (lib::Error e = rejectJSON(c)) return e;
  }
  auto home = config::homeDir();
  if (!home) return home.error();
  // Created before any step runs; its token is handed to the steps, so that an interrupt can reach
  // the work they start.
  lib::InterruptWatcher interrupt;
  if (f.check) {
    setupReport rep = runSetupCheck(interrupt.Token(), *home);
    if (Opts().format == "json") {
      if (ui::UI* u = ui::Current()) return u->PrintJSON(rep.JSON());
      return lib::Stdout().Write(lib::json::Dump(rep.JSON()) + "\n");
    }
    renderDocAlways(rep.doc());
    // Missing steps do not make the check an error: the verdict is in the report, as ok in the
    // JSON.
    return {};
  }
  // Comes after the check branch, so an agent's shell may still run --check, and before runSetup,
  // so a refusal changes nothing.
  if (!setupOps().human()) {
    return NewUserError("KQ-SETUP-001", "Setup can only be run by you, at an interactive terminal.")
        .WithDetail("It changes which hooks run and asks for your consent to telemetry, so an agent's shell cannot "
                    "run it, even with TESSARIN_AGENT=0.")
        .WithHint("run it yourself in a terminal outside the agent, or use tessarin velmora setup --check");
  }
  return runSetup(interrupt.Token(), *home);
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newSetupCmd() {
  auto c = std::make_unique<lib::cmd::Command>("setup", "Connect this machine to Velmora in one step");
  c->long_help =
      "Sets up everything a developer needs for Velmora, one step after another:\n"
      "  sign-in          checks you are signed in (tessarin login)\n"
      "  claude-code-mcp  installs the Velmora plugin in Claude Code for all your\n"
      "                   projects (claude plugin install velmora@tessarin --scope\n"
      "                   user): the Velmora MCP server, its skill and commands;\n"
      "                   removes an older velmora server that would duplicate it,\n"
      "                   and says to sign in with /mcp in Claude Code\n"
      "  codex-mcp        when Codex is installed, prints the commands that add the\n"
      "                   Velmora plugin to it (setup does not change Codex's\n"
      "                   configuration)\n"
      "  plugin-updates   turns on auto-update for the plugin unless you chose\n"
      "                   otherwise\n"
      "  guard            joins your organization's guard team and hooks the guard\n"
      "                   into Claude Code (tessarin guard team join, tessarin guard\n"
      "                   install --write)\n"
      "  telemetry        turns on Claude Code token telemetry after saying what is\n"
      "                   sent and asking you (tessarin velmora telemetry on)\n"
      "  session-facts    turns on session facts and registers their hook with your\n"
      "                   agents after showing the exact fields and asking you\n"
      "                   (tessarin velmora telemetry facts on)\n"
      "  intent-check     adds the Velmora intent check to every coding instruction,\n"
      "                   only in repositories of the GitHub accounts on which the\n"
      "                   organization's Velmora is installed\n"
      "\n"
      "Running it again changes nothing that is already set up. Each step can be skipped\n"
      "with its --skip flag and is reported as done, skipped or failed, with the command\n"
      "that fixes it. --check only reports and changes nothing (also with --json). Only\n"
      "you can run it, at a terminal. Restart Claude Code afterwards.";
  c->example =
      "  # Set up this machine\n"
      "  tessarin velmora setup\n"
      "  # See what is set up, changing nothing\n"
      "  tessarin velmora setup --check\n"
      "  # Everything except token telemetry and session facts\n"
      "  tessarin velmora setup --skip-telemetry --skip-facts";
  c->args = lib::cmd::NoArgs();
  // Declared for the sake of --check; RunSetupCmd turns JSON down for a real run.
  c->annotations["supports_json"] = "true";
  c->run = RunSetupCmd;
  // The flags write straight into the shared options, so the steps see the parsed values without
  // having them passed along.
  setupFlags& f = setupOptions();
  lib::cmd::FlagSet& fs = c->LocalFlagsOwn();
  fs.Bool(&f.check, "check", "", false, "Only report what is set up; change nothing");
  fs.Bool(&f.skip_mcp, "skip-mcp", "", false, "Do not install the Velmora plugin (the Velmora MCP server) in Claude Code");
  fs.Bool(&f.skip_guard, "skip-guard", "", false, "Do not join the guard team or install the guard hook");
  fs.Bool(&f.skip_telemetry, "skip-telemetry", "", false, "Do not turn on token telemetry");
  fs.Bool(&f.skip_facts, "skip-facts", "", false, "Do not turn on session facts");
  fs.Bool(&f.skip_intent, "skip-intent", "", false, "Do not add the Velmora intent check");
  fs.Bool(&f.skip_plugin_updates, "skip-plugin-updates", "", false,
          "Do not turn on Claude Code's auto-update for the Velmora plugin");
  fs.String(&f.org, "org", "", "", "Organization ID for the guard team (default: the org from your sign-in)");
  // The same value as telemetry on's --agents: the telemetry step runs that command's handler.
  fs.String(&agentsFlag(), "agents", "", "",
            "Other agents to set up with telemetry: all, none, or ids separated by commas (" +
                fmt::format("{}", fmt::join(agentIDs(velmoratelemetry::Agents()), ", ")) + ")");
  return c;
}

}  // namespace velmoracmd
