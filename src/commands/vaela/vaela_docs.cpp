// The document of a connect or disconnect run, shared with the full-screen interface.
#include "commands/vaela/vaela.h"
#include "commands/vaela/vaela_trial.h"
#include "config/paths.h"
#include "ui/textfmt.h"

namespace vaelacmd {
using namespace cli;

namespace {

// Any host other than Cursor and Codex gets the Claude Code text, the same fallback as in
// vaelaHostName.
std::string RestartHint(const std::string& host) {
  if (host == "cursor") return "restart Cursor to pick it up";
  if (host == "codex") {
    return "restart Codex, then trust the hook (/hooks, or Settings > Hooks in the app): Codex skips it until you do";
  }
  return "restart Claude Code (or run /hooks and /mcp) to pick it up";
}

// A line of a settings file as a terminal may show it: control characters as "?".
std::string CleanLine(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      // A tab is turned into spaces and not "?", so that indented settings stay readable and the
      // line's width does not depend on tab stops.
      out += "  ";
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // In UTF-8 the control characters U+0080 to U+009F are the byte C2 followed by 80 to 9F. The
      // pair becomes a single "?", so C2 9B gives one mark, while C3 A9 (é) passes through
      // unchanged.
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One file's diff: its home-relative path, then the diff's lines.
struct vaelaDiff {
  std::string path;
  std::string diff;
  std::vector<std::string> Lines(const ui::Painter& p, int width) const {
    std::vector<std::string> out{p.Paint(theme::Token::Strong, true, config::tildePath(path))};
    std::string_view rest = diff;
    while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    // Trailing newlines are gone by now, so the block does not end in an empty row; empty lines
    // inside the diff are kept.
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // Cleaning comes before cutting and painting. Done after painting, it would turn the escape
      // characters of the colours into question marks.
      std::string line = CleanLine(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Two columns are kept back for the indent added below, so a width of 80 leaves 78 for the
      // text. At a width of 2 or less the line is not cut at all.
      if (width > 2) line = ui::Truncate(line, width - 2);
      std::string painted = line.starts_with("+")   ? p.OK(line)
                            : line.starts_with("-") ? p.Err(line)
                                                    : p.Faint(line);
      out.push_back("  " + painted);
    }
    return out;
  }
};

// Changed covers both a planned change and one that was made. The other two tests catch steps that
// need the person although nothing changed, such as a claude that is not on the PATH.
bool Pending(const vaelaStep& s) { return s.Changed || s.Level == ui::Level::Err || !s.Run.empty(); }

}  // namespace

std::string vaelaHostName(const std::string& host) {
  if (host == "cursor") return "Cursor";
  if (host == "codex") return "Codex";
  return "Claude Code";
}

// Builds the document from the result alone and reads no files. Two facts about the steps, pending
// and trouble, pick the heading; then come the rows, the diffs, and last the commands to try.
std::vector<ui::Block> vaelaConnectDoc(const vaelaResult& r) {
  const std::string verb = r.add ? "Connect" : "Disconnect";
  const std::string past = r.add ? "Connected" : "Disconnected";
  const std::string name = vaelaHostName(r.host);
  bool pending = false, trouble = false;
  for (const auto& s : r.steps) {
    pending = pending || Pending(s);
    trouble = trouble || s.Level == ui::Level::Warn || s.Level == ui::Level::Err;
  }
  std::vector<ui::Block> blocks;
  // The order of these branches matters. A preview with something to do is caught first, so the
  // later pending branch can speak of a finished change. With nothing pending, preview and write
  // share a heading: already connected for connect, nothing to remove for disconnect.
  if (!r.write && pending) {
    std::string detail = verb + " " + name + " \u00b7 nothing has changed yet";
    if (r.fromInterface) detail += " \u00b7 turn Write on to apply it";
    blocks.push_back(ui::Status{ui::Level::Info, "Preview", detail});
  } else if (r.add && !pending) {
    blocks.push_back(ui::Outcome{ui::Level::OK, name + " is already connected", ""});
  } else if (pending) {
    // One Warn or Err step is enough for the cautious heading, even if the others went through,
    // because the restart hint would suggest that all is done.
    if (trouble) {
      blocks.push_back(ui::Outcome{ui::Level::Warn, past + " " + name + " in part", "one step needs you, below"});
    } else {
      blocks.push_back(ui::Outcome{ui::Level::OK, past + " " + name, RestartHint(r.host)});
    }
  } else {
    blocks.push_back(ui::Outcome{ui::Level::OK, name + " has nothing to remove", ""});
  }

  ui::Section changes;
  changes.title = "Changes";
  std::vector<ui::Try> tries;
  for (const auto& s : r.steps) {
    ui::Row row{s.What, s.Text};
    row.mark = s.Level;
    row.has_mark = true;
    if (!s.Backup.empty()) row.note = "\u00b7 backup " + config::tildePath(s.Backup);
    changes.rows.push_back(std::move(row));
    // Collected before the general command below, so what the person must run by hand is listed
    // first.
    if (!s.Run.empty()) tries.push_back({s.Run, "run it yourself"});
  }
  blocks.push_back(changes);
  // A second pass keeps the list of changes in one piece, with the diffs after it.
  for (const auto& s : r.steps) {
    if (!s.Diff.empty()) blocks.push_back(vaelaDiff{s.Path, s.Diff});
  }
  // The full-screen interface has its own Write switch, so it gets no command. Elsewhere a Cursor
  // disconnect yields "tessarin vaela disconnect --host cursor --write", while Claude Code needs
  // no --host because it is the flag's default.
  if (!r.write && pending && !r.fromInterface) {
    std::string cmd = std::string("tessarin vaela ") + (r.add ? "connect" : "disconnect");
    if (r.host != "claude-code") cmd += " --host " + r.host;
    tries.push_back({cmd + " --write", "apply it \u00b7 each file is backed up first"});
  }
  if (r.appNotSharing) {
    blocks.push_back(ui::Status{ui::Level::Warn, "Tessarin Vaela isn't sharing yet",
                                "turn on Connect with Vaela in Tessarin Vaela \u203a Settings \u203a AI"});
  }
  if (!tries.empty()) blocks.push_back(ui::TryList{"", tries});
  return blocks;
}

}  // namespace vaelacmd
