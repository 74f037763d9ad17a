// tessarin guard install: the guard's hook entries for Claude Code, Cursor and Factory
// Droid, previewed, or merged into the host's settings with a backup of the old file.
// The preview reads no file for Claude Code and starts nothing: no git, no network.
#include <unistd.h>

#include <climits>

#include "cli/errors.h"
#include "cli/options.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_install.h"
#include "config/paths.h"
#include "guard/human.h"
#include "guard/install.h"
#include "guard/linediff.h"
#include "lib/files.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"
#include "proc/proc.h"

namespace guardcmd {
using namespace cli;

namespace {

// Works out the guard's hook entries for an agent and, on request, writes them into that agent's
// settings. guardInstall settles the host name and the executable, then takes one of three ways:
// HooksPlan for Cursor and Droid, mergeClaudeSettings for a Claude Code write, or a printed
// snippet for a Claude Code preview. Merges happen in memory, and a file is replaced only when its
// merge changed something. A hookWrite then carries the outcome to the text shown.
constexpr const char* kInstallWhat = "install --write changes which hooks your agents run";

// A failure has to be an error here rather than an empty string: callers append a relative part
// such as "/.cursor/hooks.json", and with nothing in front of it that would name a file at the
// filesystem root.
lib::Result<std::string> WorkingDirOrError() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return lib::Fail(lib::Err("read the working directory: " + lib::ErrnoText(errno)));
  }
  return std::string(buf);
}

// The file's bytes; a missing file is an empty one.
lib::Result<std::string> ReadSettings(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, guard::kSettingsFileLimit);
  // Tested before the general error, because a first install starts from no file at all. Other
  // read failures must stop the merge, or it would start from empty text and drop the settings
  // already there.
  if (f.missing()) return std::string();
  if (f.error) return lib::Fail(lib::WrapWith("read " + path, f.error));
  return std::move(f.text);
}

// Repeats the flags of the preview, so that the suggested command applies what was shown. For
// cursor with project set and intent false it gives "run tessarin guard install --host cursor
// --project --intent=false --write". An absent intent adds no flag, and an empty host leaves the
// default, Claude Code.
std::string ApplyText(const std::string& host, bool project, std::optional<bool> intent) {
  std::string s = "run tessarin guard install";
  if (!host.empty()) s += " --host " + host;
  if (project) s += " --project";
  if (intent) s += *intent ? " --intent" : " --intent=false";
  return s + " --write";
}

// Anything but "droid" gets the Cursor path, so the caller must have normalized the host and dealt
// with claude-code before this. For droid with project set in /w the result is
// /w/.factory/hooks.json.
lib::Result<std::string> HooksFilePath(const std::string& host, bool project) {
  const std::string rel = host == "droid" ? "/.factory/hooks.json" : "/.cursor/hooks.json";
  if (project) {
    auto cwd = WorkingDirOrError();
    if (!cwd) return lib::Fail(cwd.error());
    return *cwd + rel;
  }
  auto home = config::homeDir();
  if (!home) return lib::Fail(home.error());
  return *home + rel;
}

// Serves both the preview and the write for Cursor and Droid, so the two share one merge and the
// diff shows the very text that a write would store. The caller checks for a person before passing
// write as true.
lib::Result<std::vector<ui::Block>> HooksPlan(const std::string& host, const std::string& file, const std::string& exe,
                                              bool intent, bool write, const std::string& apply) {
  auto old_text = ReadSettings(file);
  if (!old_text) return lib::Fail(old_text.error());
  auto merged = host == "droid" ? guard::MergeDroidHooks(*old_text, exe, intent)
                                : guard::MergeCursorHooks(*old_text, exe, intent);
  if (!merged) return lib::Fail(lib::WrapWith(file, merged.error()));
  // Comes before the look at write, so a file that is already up to date gets the same answer
  // either way and no backup is made.
  if (!merged->changed) {
    return std::vector<ui::Block>{
        ui::Outcome{ui::Level::Info, "Nothing to change", config::tildePath(file) + " already runs the guard"}};
  }
  if (!write) {
    return std::vector<ui::Block>{ui::Status{ui::Level::Info, "Would change", config::tildePath(file)},
                                  ui::rawBlock(guard::LineDiff(*old_text, merged->text)),
                                  ui::Hint{"To apply it (a backup is saved first), " + apply + "."}};
  }
  auto backup = guard::ReplaceFileBackup(file, *old_text, merged->text);
  if (!backup) return lib::Fail(backup.error());
  // The fields are path, backup, unchanged and replaced. The last stays false because the retired
  // intent script is only looked for in Claude Code settings.
  hookWrite hw{file, *backup, false, false};
  return hw.doc("Added the guard hooks", host == "droid"
                                             ? "Droid reads hooks when a session starts: restart droid, then check /hooks."
                                             : "Cursor reloads hooks files on save; check Settings \u2192 Hooks.");
}

}  // namespace

// The text of what is placed straight after "tessarin guard ", so it has to start with the
// subcommand and read on as a sentence, as in "init writes your rules file".
lib::Error humanOnlyError(const std::string& what) {
  CLIError e = NewUserError("KQ-GUARD-HUMAN", "Only you can change what the guard enforces.")
                   .WithDetail("tessarin guard " + what + ", so it refuses to run from an agent's shell.")
                   .WithHint(guard::NotAPersonHint());
  // Lets a caller recognise the refusal by matching guard::ErrNotAPerson instead of comparing
  // message text.
  e.cause = guard::ErrNotAPerson();
  return e;
}

// Trims and lowercases first, then compares whole names: " ClaudeCode " becomes "claudecode" and
// so "claude-code". An empty name means Claude Code. The rest of the code compares only against
// the three spellings returned here, and the error quotes the input as typed.
lib::Result<std::string> normalizeHost(const std::string& host) {
  std::string h = lib::AsciiLower(lib::TrimSpace(host));
  if (h.empty() || h == "claude" || h == "claudecode" || h == "claude-code") return std::string("claude-code");
  if (h == "cursor") return std::string("cursor");
  if (h == "droid" || h == "factory" || h == "factory-droid") return std::string("droid");
  return lib::Fail(UsageError("unknown --host " + lib::Quote(host) + ": use claude-code, cursor or droid"));
}

// Plain text with a newline after each line. The closing line speaks of Claude Code, so this form
// suits only its settings file; HooksPlan uses doc with a note of its own.
std::string hookWrite::String() const {
  if (unchanged) return path + " already runs the guard; nothing to change\n";
  std::string s;
  if (!backup.empty()) s += "backed up " + path + " to " + backup + "\n";
  if (replaced) s += "replaced velmora-intent-hook.py in " + path + " with the guard's intent check\n";
  s += "added the guard hook to " + path + "\n";
  s += "restart Claude Code (or run /hooks) to pick it up\n";
  return s;
}

// The title and note are used only after a real write. An unchanged file needs no restart, so its
// result is the single "Nothing to change" outcome.
std::vector<ui::Block> hookWrite::doc(const std::string& title, const std::string& note) const {
  if (unchanged) return {ui::Outcome{ui::Level::Info, "Nothing to change", config::tildePath(path) + " already runs the guard"}};
  std::vector<ui::Block> blocks = {ui::Outcome{ui::Level::OK, title, config::tildePath(path)}};
  ui::Section rows;
  if (!backup.empty()) {
    ui::Row r{"Backup", backup};
    r.path = true;
    rows.rows.push_back(r);
  }
  if (replaced) rows.rows.push_back({"Replaced", "velmora-intent-hook.py", "\u00b7 with the guard's intent check"});
  // Backup and Replaced are both optional, and without either the section is left out rather than
  // shown empty.
  if (!rows.rows.empty()) blocks.push_back(rows);
  blocks.push_back(ui::Hint{note});
  return blocks;
}

// A read error counts as no intent check. guardInstall can rely on that because
// mergeClaudeSettings reads the same file again and returns the error itself.
bool claudeIntentOn(const std::string& settings_path) {
  lib::FileText f = lib::ReadRegularFile(settings_path, guard::kSettingsFileLimit);
  if (f.error) return false;
  return guard::IntentInstalled(f.text);
}

// Reads, merges and replaces the settings file in one go. It does not check for a person, so a
// caller that needs that check makes it first, as guardInstall does.
lib::Result<hookWrite> mergeClaudeSettings(const std::string& settings_path, const std::string& exe, bool intent,
                                           bool replace_legacy) {
  auto old_text = ReadSettings(settings_path);
  if (!old_text) return lib::Fail(old_text.error());
  // A working copy: old_text must keep the bytes from before the legacy entry is removed, since
  // those are what goes to the backup step.
  std::string content = *old_text;
  bool removed = false;
  // Done before the merge, so that the merge starts from text without the old script's entry and
  // its result holds both changes.
  if (replace_legacy) {
    auto r = guard::RemoveLegacyIntent(content);
    if (!r) return lib::Fail(lib::WrapWith(settings_path, r.error()));
    content = std::move(r->text);
    removed = r->removed;
  }
  auto merged = guard::MergeClaudeSettingsIntent(content, exe, intent);
  if (!merged) return lib::Fail(lib::WrapWith(settings_path, merged.error()));
  hookWrite hw;
  hw.path = settings_path;
  // Both conditions are needed. If the old entry was removed but the merge had nothing to add,
  // removed is true and changed is false, and the file must still be written to make the removal
  // last.
  if (!removed && !merged->changed) {
    hw.unchanged = true;
    return hw;
  }
  auto backup = guard::ReplaceFileBackup(settings_path, *old_text, merged->text);
  if (!backup) return lib::Fail(backup.error());
  hw.backup = *backup;
  hw.replaced = removed;
  return hw;
}

// The same write for callers that print plain text; the details of the hookWrite end up in its
// String form.
lib::Result<std::string> writeClaudeSettingsReplacing(const std::string& settings_path, const std::string& exe,
                                                      bool intent, bool replace_legacy) {
  auto hw = mergeClaudeSettings(settings_path, exe, intent, replace_legacy);
  if (!hw) return lib::Fail(hw.error());
  return hw->String();
}

// The host name and executable are settled before any settings file is looked at, because the
// executable's path goes into the hook entries. A preview needs no person at the terminal; the
// check applies only with write.
lib::Error guardInstall(lib::Writer& w, const std::string& host_flag, bool project, bool write,
                        std::optional<bool> intent_flag, const std::string& apply_hint) {
  auto host = normalizeHost(host_flag);
  if (!host) return host.error();
  auto exe = proc::TessarinExecutable();
  if (!exe) return exe.error();
  // Here an absent flag counts as off. The Claude Code write further down does not use this value
  // and decides again from intent_flag and the file.
  const bool intent = intent_flag.value_or(false);

  if (*host != "claude-code") {
    auto file = HooksFilePath(*host, project);
    if (!file) return file.error();
    if (write && !guard::HumanAtTerminal()) return humanOnlyError(kInstallWhat);
    std::string apply = apply_hint.empty() ? ApplyText(*host, project, intent_flag) : apply_hint;
    auto blocks = HooksPlan(*host, *file, *exe, intent, write, apply);
    if (!blocks) return blocks.error();
    return ui::emit(w, *blocks);
  }

  if (write) {
    if (!guard::HumanAtTerminal()) return humanOnlyError(kInstallWhat);
    std::string file;
    if (project) {
      auto cwd = WorkingDirOrError();
      if (!cwd) return cwd.error();
      file = *cwd + "/.claude/settings.local.json";
    } else {
      auto home = config::homeDir();
      if (!home) return home.error();
      file = *home + "/.claude/settings.json";
    }
    // A re-install keeps the intent check that the file already runs unless told.
    bool on = intent_flag ? *intent_flag : claudeIntentOn(file);
    // The last argument is false, so a plain install leaves the retired intent script's entry
    // where it is.
    auto hw = mergeClaudeSettings(file, *exe, on, false);
    if (!hw) return hw.error();
    return ui::emit(w, hw->doc("Added the guard hook", "Restart Claude Code (or run /hooks) to pick it up."));
  }

  // The complete guard settings, not a difference: this path does not read the user's file, so it
  // cannot tell what is already installed there.
  auto snippet = guard::EncodeSettings(guard::HookSettingsIntent(*exe, intent));
  if (!snippet) return snippet.error();
  std::string apply = apply_hint.empty() ? ApplyText("", project, intent_flag) : apply_hint;
  return ui::emit(w, {ui::Para{"Merge this into ~/.claude/settings.json (all projects) or .claude/settings.local.json (one "
                           "project), or " +
                               apply + " to do it for you:",
                           false, 0},
                  ui::rawBlock(*snippet)});
}

// All four flags share one heap-allocated struct that the run callback co-owns, so the addresses
// given to the parser stay valid after this function returns.
std::unique_ptr<lib::cmd::Command> newGuardInstallCmd() {
  struct Flags {
    bool write = false, project = false, intent = false;
    std::string host;
  };
  auto f = std::make_shared<Flags>();
  auto c = std::make_unique<lib::cmd::Command>("install", "Hook the guard into Claude Code, Cursor or Factory Droid");
  c->long_help =
      "Without --write, shows what would change: for Claude Code the settings that run the\n"
      "guard before and after each action and before each prompt is sent (the secret\n"
      "check); for Cursor and Factory Droid a diff of the hooks file. With --write, merges\n"
      "them into the host's user-level file, or this directory's project-level file with\n"
      "--project, keeping every other setting and hook, saving a backup first, and\n"
      "changing nothing when run again.\n"
      "\n"
      "  claude-code  ~/.claude/settings.json  (project: .claude/settings.local.json)\n"
      "  cursor       ~/.cursor/hooks.json     (project: .cursor/hooks.json)\n"
      "  droid        ~/.factory/hooks.json    (project: .factory/hooks.json)\n"
      "\n"
      "In Cursor the guard can stop shell commands, MCP calls, file edits and reads, and\n"
      "ask before shell commands and MCP calls; an ask rule on a file edit or read stops\n"
      "it instead, since Cursor cannot ask there (tessarin guard status lists what each\n"
      "installed host enforces). In Factory Droid the guard can stop or ask before shell\n"
      "commands, file edits, reads and MCP calls.\n"
      "\n"
      "--intent also adds the Velmora intent-check instruction (Claude Code and Droid:\n"
      "every coding instruction, UserPromptSubmit, the check that velmora-intent-hook.py\n"
      "runs; Cursor: once at the start of each conversation). It applies only in\n"
      "repositories of the GitHub accounts your organisation's Velmora is installed on\n"
      "(refreshed by team sync; VELMORA_HOOK_ORGS overrides; tessarin-ai when not in a\n"
      "team). In Claude Code an intent check already installed is kept unless\n"
      "--intent=false is passed.";
  c->example =
      "  tessarin guard install\n"
      "  tessarin guard install --write\n"
      "  tessarin guard install --write --project\n"
      "  tessarin guard install --intent --write\n"
      "  tessarin guard install --host cursor\n"
      "  tessarin guard install --host cursor --write\n"
      "  tessarin guard install --host cursor --intent --write\n"
      "  tessarin guard install --host droid\n"
      "  tessarin guard install --host droid --intent --write";
  c->LocalFlagsOwn().Bool(&f->write, "write", "", false, "Write the hooks into the host's settings instead of previewing them");
  c->LocalFlagsOwn().Bool(&f->project, "project", "", false,
                  "Use this directory's project-level file (.claude/settings.local.json, .cursor/hooks.json or "
                  ".factory/hooks.json) instead of the user-level one");
  c->LocalFlagsOwn().String(&f->host, "host", "", "claude-code", "Agent to hook the guard into: claude-code, cursor or droid");
  c->LocalFlagsOwn().Bool(&f->intent, "intent", "", false,
                  "Also add the Velmora intent-check instruction (Claude Code and Droid: every coding instruction; "
                  "Cursor: start of each conversation)");
  c->run = [f](lib::cmd::Command& cmd, const lib::cmd::Args&) -> lib::Error {
    if (lib::Error e = rejectJSON(cmd)) return e;
    std::optional<bool> intent;
    // Tells --intent=false apart from no flag, though the bool is false in both. Without the flag
    // the optional stays empty and a Claude Code write keeps what the file has; with
    // --intent=false it holds false and the merge is asked for no intent check.
    if (cmd.Flags().Changed("intent")) intent = f->intent;
    return guardInstall(cmd.OutOrStdout(), f->host, f->project, f->write, intent, "");
  };
  return c;
}

}  // namespace guardcmd
