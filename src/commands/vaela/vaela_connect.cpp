// vaela connect and disconnect: Claude Code's MCP server through its own command line,
// then each settings file of the host merged, previewed with a diff or replaced with a
// backup.
#include <climits>
#include <cstdlib>

#include "cli/errors.h"
#include "commands/vaela/vaela.h"
#include "config/paths.h"
#include "guard/human.h"
#include "guard/install.h"
#include "guard/linediff.h"
#include "lib/files.h"
#include "lib/text.h"
#include "proc/external.h"
#include "proc/proc.h"
#include "ui/redact.h"
#include "vaela/client.h"
#include "vaela/install.h"

namespace vaelacmd {
using namespace cli;

namespace {

using MergeFunc = std::function<lib::Result<vaela::Merge>(std::string_view, std::string_view, bool)>;

// Spells out for a person the command that vaelaClaudeMCP runs through add_args. The two must
// change together, or the line offered after a failure would do something else than the step that
// failed.
std::string AddLine(const std::string& exe) {
  return "claude mcp add --scope user tessarin-vaela -- " + exe + " vaela mcp";
}
constexpr const char* kRemoveLine = "claude mcp remove --scope user tessarin-vaela";

// Takes one settings file through reading, merging and then either a preview or a replacement.
// What differs between hosts and formats sits in the merge function, so this code treats every
// file alike. It fills in the step, and returns an error when the file cannot be read, merged or
// replaced.
lib::Error applyVaelaMerge(vaelaStep& step, const std::string& exe, bool add, bool write, const MergeFunc& merge) {
  lib::FileText f = lib::ReadRegularFile(step.Path, guard::kSettingsFileLimit);
  // A missing file is an ordinary case, not a failure: connect merges into empty text and so
  // creates the file, and disconnect stops before the merge, so it never creates one.
  const bool missing = f.missing();
  // Other read errors must stop here. Going on with empty text would treat an unreadable file as a
  // new one and lose the settings in it.
  if (f.error && !missing) return lib::WrapWith("read " + step.Path, f.error);
  if (missing && !add) {
    step.Text = "Nothing to remove";
    return {};
  }
  const std::string old_text = missing ? std::string() : f.text;
  auto merged = merge(old_text, exe, add);
  if (!merged) return lib::WrapWith(step.Path, merged.error());
  // This return is what makes a second run harmless: the file is not rewritten, no backup is made,
  // and Changed stays false, which lets the document say that the host is already connected.
  if (!merged->changed) {
    step.Text = add ? "Already up to date" : "Nothing to remove";
    return {};
  }
  step.Changed = true;
  // The preview shares everything above with the real run, so the diff is made from the very text
  // that --write would store for the same file content.
  if (!write) {
    step.Level = ui::Level::Info;
    step.Diff = removedFirst(guard::LineDiff(old_text, merged->text));
    step.Text = std::string(add ? "Would add it to " : "Would remove it from ") + config::tildePath(step.Path);
    return {};
  }
  // The old text goes along with the new one. The path that comes back is empty when the file did
  // not exist before, and the document then shows no backup note.
  auto backup = guard::ReplaceFileBackup(step.Path, old_text, merged->text);
  if (!backup) return backup.error();
  step.Backup = *backup;
  step.Text = std::string(add ? "Added to " : "Removed from ") + config::tildePath(step.Path);
  return {};
}

// Handles the server entry that Claude Code manages itself, by asking for it with `mcp get` and
// then adding, removing or repointing it. Trouble is recorded in the step and not returned as an
// error, so vaelaConnect goes on to the hook file even when claude is absent or fails.
vaelaStep vaelaClaudeMCP(std::stop_token stop, const std::string& exe, bool add, bool write) {
  vaelaStep step;
  step.What = "MCP server";
  auto claude = proc::FindProgram()("claude");
  // Nothing can be run without the program, so the step carries the command for the person.
  // Changed stays false, and it is the filled Run that makes the document count this step as
  // pending.
  if (!claude) {
    step.Level = ui::Level::Warn;
    step.Text = "Claude Code (claude) is not on your PATH";
    step.Run = add ? AddLine(exe) : kRemoveLine;
    return step;
  }
  proc::ProgramRun got = proc::RunProgram()(stop, *claude, {"mcp", "get", "tessarin-vaela"});
  // The outcome of `mcp get` is the whole test: a failed call of any kind is read as no entry.
  const bool present = !got.error;
  std::string current;
  bool repoint = false;
  // An entry matters here when it starts some other program. With "/old/tessarin" stored and
  // "/opt/t/tessarin" running, repoint becomes true; an entry whose Command field comes back empty
  // counts as the same program and is left alone.
  if (add && present) {
    current = proc::mcpGetField(got.output, "Command");
    repoint = !sameExecutable(current, exe);
  }
  if (!add && !present) {
    step.Text = "Nothing to remove";
    return step;
  }
  if (add && present && !repoint) {
    step.Text = "Already added";
    return step;
  }
  step.Changed = true;
  // Everything after "--" is the server's own command line, which keeps claude from reading it as
  // its options. The path is one argument of its own, not part of a joined string.
  const std::vector<std::string> add_args{"mcp", "add", "--scope", "user", "tessarin-vaela", "--", exe, "vaela", "mcp"};
  const std::vector<std::string> remove_args{"mcp", "remove", "--scope", "user", "tessarin-vaela"};
  if (!write) {
    step.Level = ui::Level::Info;
    if (!add) {
      step.Text = "Would remove tessarin-vaela";
    } else if (repoint) {
      step.Text = "Would point it at this tessarin (it runs " + ui::Printable(config::tildePath(current)) + ")";
    } else {
      step.Text = "Would add tessarin-vaela for all your projects";
    }
    return step;
  }
  // Changed is already true at this point and stays so, while the Err level makes the document say
  // "in part". The message is the first line of what claude printed, with the run's error handed
  // over as well.
  auto failed = [&](const proc::ProgramRun& run, std::string line) {
    step.Level = ui::Level::Err;
    step.Text = "claude mcp failed: " + ui::Printable(proc::firstLine(run.output, run.error));
    step.Run = std::move(line);
  };
  // Repointing is a removal followed by an add, and a plain disconnect uses the same removal. If
  // the removal fails, the run stops before the add and the old entry is left to the person.
  if (!add || repoint) {
    proc::ProgramRun rm = proc::RunProgram()(stop, *claude, remove_args);
    if (rm.error) {
      failed(rm, add ? std::string(kRemoveLine) + " && " + AddLine(exe) : std::string(kRemoveLine));
      return step;
    }
    if (!add) {
      step.Text = "Removed tessarin-vaela";
      return step;
    }
  }
  proc::ProgramRun added = proc::RunProgram()(stop, *claude, add_args);
  if (added.error) {
    failed(added, repoint ? std::string(kRemoveLine) + " && " + AddLine(exe) : AddLine(exe));
    return step;
  }
  step.Text = repoint ? "Pointed it at " + config::tildePath(exe) : "Added tessarin-vaela for all your projects";
  return step;
}

}  // namespace

// The object is built on first use and shared by the whole program, so a replaced function stays
// in force until it is put back. The connect test saves a copy and restores it for that reason.
VaelaOps& Ops() {
  static VaelaOps ops{guard::HumanAtTerminal, proc::TessarinExecutable, config::homeDir};
  return ops;
}

// Trims and lowers the value before comparing, so " Cursor " gives "cursor", and an empty value
// means Claude Code. The error quotes the value as it was typed. vaelaConnect relies on these
// three spellings.
lib::Result<std::string> normalizeVaelaHost(const std::string& value) {
  std::string h = lib::AsciiLower(lib::TrimSpace(value));
  if (h == "codex" || h == "cursor") return h;
  if (h.empty() || h == "claude" || h == "claude-code") return std::string("claude-code");
  return lib::Fail(UsageError("unknown --host " + lib::Quote(value) + " (use claude-code, cursor or codex)"));
}

// Gathers removed and added lines in two buffers and empties both, removed first, at each line
// that is neither. For "  a", "+ b", "- c", "  d" the buffers hold "+ b" and "- c" when "  d"
// arrives, so the result is "  a", "- c", "+ b", "  d".
std::string removedFirst(std::string_view diff) {
  std::string out, removed, added;
  auto flush = [&] {
    out += removed;
    out += added;
    removed.clear();
    added.clear();
  };
  while (!diff.empty()) {
    std::size_t nl = diff.find('\n');
    // The length takes in the newline, so lines are copied whole. A last line without one runs to
    // the end of the text.
    std::size_t len = nl == std::string_view::npos ? diff.size() : nl + 1;
    std::string_view line = diff.substr(0, len);
    diff.remove_prefix(len);
    // The marker is the sign and a space in the first two columns. An unchanged settings line such
    // as "  - item" starts with spaces and therefore ends the run.
    if (line.starts_with("- ")) {
      removed += line;
    } else if (line.starts_with("+ ")) {
      added += line;
    } else {
      flush();
      out += line;
    }
  }
  // A diff may end inside a run of changes, with no unchanged line to empty the buffers; without
  // this call those last lines would be lost.
  flush();
  return out;
}

// Falls back to realpath when the texts differ, so a link and its target count as one program. If
// either path cannot be resolved the answer is false, which makes an entry for a deleted program
// look different and lets connect repoint it.
bool sameExecutable(const std::string& a, const std::string& b) {
  if (a.empty() || a == b) return true;
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!::realpath(a.c_str(), ra) || !::realpath(b.c_str(), rb)) return false;
  return std::string_view(ra) == std::string_view(rb);
}

// Runs the steps of one host in order and collects them. The host must come from
// normalizeVaelaHost, since any name other than claude-code and cursor is handled as Codex. An
// error from a file ends the run and is returned in place of the result; what earlier steps
// already changed stays changed.
lib::Result<vaelaResult> vaelaConnect(std::stop_token stop, const std::string& host, bool add, bool write) {
  auto exe = Ops().executable();
  if (!exe) return lib::Fail(exe.error());
  auto home = Ops().home();
  if (!home) return lib::Fail(home.error());
  vaelaResult r;
  r.host = host;
  r.add = add;
  r.write = write;
  struct File {
    const char* what;
    const char* rel;
    MergeFunc merge;
  };
  std::vector<File> files;
  if (host == "claude-code") {
    // Claude Code's server goes through its own command line, so just its hook is in the file
    // list. The other two hosts have both parts in files.
    r.steps.push_back(vaelaClaudeMCP(stop, *exe, add, write));
    files = {{"Hook", "/.claude/settings.json", vaela::MergeClaudeSettings}};
  } else if (host == "cursor") {
    files = {{"MCP server", "/.cursor/mcp.json", vaela::MergeCursorMCP},
             {"Hook", "/.cursor/hooks.json", vaela::MergeCursorHooks}};
  } else {
    files = {{"MCP server", "/.codex/config.toml",
              [](std::string_view t, std::string_view e, bool a) -> lib::Result<vaela::Merge> {
                return vaela::MergeCodexMCP(t, e, a);
              }},
             {"Hook", "/.codex/hooks.json", vaela::MergeCodexHooks}};
  }
  for (const File& f : files) {
    vaelaStep step;
    step.What = f.what;
    step.Path = *home + f.rel;
    if (lib::Error e = applyVaelaMerge(step, *exe, add, write, f.merge)) return lib::Fail(e);
    r.steps.push_back(std::move(step));
  }
  // Asked last, and only when an add was really written: the warning that the app is not sharing
  // would be out of place in a preview or a disconnect.
  if (add && write) r.appNotSharing = !vaela::Discover(*home);
  return r;
}

}  // namespace vaelacmd
