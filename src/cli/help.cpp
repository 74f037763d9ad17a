/*
 * Builds the help pages as strings and decides whether a reader gets JSON or painted text.
 * helpFunc asks wantJSONHelp first and hands the command to the installed printer; when there is
 * none, or it fails, it makes a new help UI and writes the root page or the layout of a single
 * command. The layouts reach that UI through a static that hd and cn read, so it must be set
 * before they run; until then they return plain text. A second static, raised by the help command
 * around its call, tells helpFunc to choose the full map for the root.
 */
#include "cli/help.h"

#include <algorithm>

#include "agentenv/agentenv.h"
#include "cli/options.h"
#include "cli/prerun.h"
#include "lib/text.h"
#include "theme/apply.h"
#include "ui/textfmt.h"

namespace cli {

namespace {

// The help UI of the page being painted; the layouts paint through it.
std::unique_ptr<ui::UI>& HelpUI() {
  static std::unique_ptr<ui::UI> u;
  return u;
}

HelpJSONPrinter& Printer() {
  static HelpJSONPrinter p;
  return p;
}

std::string hd(std::string_view s) {
  if (!HelpUI()) return std::string(s);
  return HelpUI()->paint(theme::Token::Muted, false, s);
}

std::string cn(std::string_view s) {
  if (!HelpUI()) return std::string(s);
  return HelpUI()->paint(theme::Token::Strong, true, s);
}

std::string RightTrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

bool Visible(lib::cmd::Command* c) { return c->IsAvailable(); }

}  // namespace

// A command shows on the root page only when it is named here and its own group_id equals the
// group's id. A visible top-level command that is not named here still reaches the JSON index,
// under "other".
const std::vector<HelpGroup>& HelpGroups() {
  static const std::vector<HelpGroup> groups = {
      {"build", "Build", {"init", "install", "sync", "runtime"}},
      {"run", "Run locally", {"mock", "local", "receiver"}},
      {"account", "Account", {"login", "logout", "whoami", "auth", "usage"}},
      {"cloud", "Cloud", {"org", "project", "api-key", "zxm"}},
      {"ai", "AI & agents", {"orvi", "mcp", "guard", "vaela", "feedback", "velmora"}},
      {"tools", "Tools", {"doctor", "env", "config", "explain", "version", "update"}},
      {"other", "Other", {"completion", "ui"}},
  };
  return groups;
}

bool& HelpCommandRunning() {
  static bool running = false;
  return running;
}

void SetHelpJSONPrinter(HelpJSONPrinter p) { Printer() = std::move(p); }

lib::Error PrintHelpJSON(lib::Writer& w, lib::cmd::Command& c, HelpDoc doc) {
  // Calling an empty std::function would throw, so a printer that was never installed is reported
  // as an error.
  if (!Printer()) return lib::Err("no machine-readable help");
  return Printer()(w, c, doc);
}

std::unique_ptr<ui::UI> newHelpPaint(lib::cmd::Command& c) {
  lib::Writer& out = c.OutOrStdout();
  // Colour needs both: the command writes to descriptor 1, and that descriptor is a terminal.
  // Output sent elsewhere stays plain.
  bool possible = out.Fd() == 1 && ui::TestSeams().is_tty(1);
  // Must precede the reads of no_color below. It changes the shared options, so colour stays off
  // after this page too.
  if (agentenv::Detect().on) Opts().no_color = true;
  if (possible) {
    // Help may be painted before any pre-run applied the theme; a bad theme name is
    // reported by commands, not by their help.
    theme::ApplyInputs in;
    in.flag = Opts().theme;
    in.no_color = Opts().no_color;
    in.stdout_is_terminal = true;
    (void)theme::ApplyTheme(in);
  }
  auto u = std::make_unique<ui::UI>(out, c.ErrOrStderr(), Opts().no_color || !possible, false, false);
  return u;
}

std::string renderRootHelp(lib::cmd::Command& root, ui::UI& u) {
  std::string page = u.paint(theme::Token::Strong, true, "Build apps on the Zentrix Interface") + "\n\n";
  auto heading = [&u](std::string_view s) { return u.paint(theme::Token::Muted, false, s); };
  page += heading("USAGE") + "\n  tessarin <command> [flags]\n";
  for (const auto& g : HelpGroups()) {
    std::string lines;
    for (const char* name : g.commands) {
      lib::cmd::Command* c = nullptr;
      for (lib::cmd::Command* child : root.Commands())
        if (child->Name() == name) c = child;
      // Names in the table without a registered child are skipped, as are hidden commands and
      // those registered under another group.
      if (!c || c->hidden || c->group_id != g.id) continue;
      // Padding comes before painting so that colour codes do not count toward the width. Ten fits
      // the longest name in the table, completion.
      lines += "  " + u.paint(theme::Token::Strong, true, ui::Pad(c->Name(), 10)) + "  " + c->short_help + "\n";
    }
    if (lines.empty()) continue;
    std::string title = g.title;
    // std::toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& ch : title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    page += "\n" + heading(title) + "\n" + lines;
  }
  page += "\n" + heading("FLAGS") + "\n";
  const std::pair<const char*, const char*> flags[] = {
      {"json", "--json"},         {"format", "--format"},     {"quiet", "-q, --quiet"},
      {"verbose", "-v, --verbose"}, {"no-color", "--no-color"}, {"theme", "--theme"},
  };
  for (auto [name, label] : flags) {
    lib::cmd::Flag* f = root.PersistentFlags().Lookup(name);
    if (!f) continue;
    // Thirteen is the length of the longest label, "-v, --verbose".
    page += "  " + u.paint(theme::Token::Strong, true, ui::Pad(label, 13)) + "  " + f->usage + "\n";
  }
  page += "\n" + heading("Run tessarin <command> --help for details \u00b7 tessarin help --json for a machine-readable map") + "\n";
  return page;
}

std::string helpPageLayout(lib::cmd::Command& c) {
  std::string out;
  std::string text = RightTrim(c.long_help.empty() ? c.short_help : c.long_help);
  if (!text.empty()) out += text + "\n\n";
  bool subs = c.HasAvailableSubCommands();
  out += hd("USAGE") + "\n  " + c.UseLine() + "\n";
  if (subs) out += "  " + c.CommandPath() + " [command]\n";
  if (!c.aliases.empty()) {
    std::string names = c.Name();
    for (const auto& a : c.aliases) names += ", " + a;
    out += "\n" + hd("ALIASES") + "\n  " + names + "\n";
  }
  if (subs) {
    size_t pad = 0;
    for (lib::cmd::Command* s : c.Commands()) pad = std::max(pad, s->Name().size());
    out += "\n" + hd("COMMANDS") + "\n";
    for (lib::cmd::Command* s : c.Commands()) {
      // The help command is listed even when it does not count as available.
      if (!Visible(s) && s->Name() != "help") continue;
      out += "  " + cn(ui::Pad(s->Name(), static_cast<int>(pad))) + " " + s->short_help + "\n";
    }
  }
  lib::cmd::FlagSet local = c.LocalFlags();
  // Only the right end is trimmed: the first flag keeps its indentation, and the block ends in one
  // line feed.
  if (local.HasVisible()) out += "\n" + hd("FLAGS") + "\n" + RightTrim(local.Usages()) + "\n";
  lib::cmd::FlagSet inh = c.InheritedFlags();
  if (inh.HasVisible()) out += "\n" + hd("GLOBAL FLAGS") + "\n" + RightTrim(inh.Usages()) + "\n";
  if (!c.example.empty()) out += "\n" + hd("EXAMPLES") + "\n" + c.example + "\n";
  if (subs) out += "\nRun '" + c.CommandPath() + " <command> --help' for details.\n";
  return out;
}

std::string usageLayout(lib::cmd::Command& c) {
  // Painted only if helpFunc has already set the help UI during this run, otherwise plain.
  return hd("USAGE") + "\n  " + c.UseLine() + "\n\nRun '" + c.CommandPath() + " --help' for details.\n";
}

void usagePointer(ui::UI& u, lib::cmd::Command& root, const lib::cmd::Args& words) {
  auto found = root.Find(words);
  // Words that lead to no command fall back to the root, so the pointer always names a real
  // command.
  lib::cmd::Command* c = (found.err || !found.cmd) ? &root : found.cmd;
  std::string use = c == &root ? "tessarin <command> [flags]" : c->UseLine();
  u.Print("\n");
  u.Print(u.paint(theme::Token::Muted, false, "USAGE") + "\n");
  u.Print("  " + use + "\n\n");
  u.Print("Run " + u.paint(theme::Token::Muted, false, "'" + c->CommandPath() + " --help'") + " for details.\n");
}

bool wantJSONHelp() {
  RootOptions& o = Opts();
  if (o.json) return true;
  if (lib::ToLower(lib::TrimSpace(o.format)) == "json") return true;
  // Stays null when there is no root or no such flag; agent mode alone then decides.
  lib::cmd::Flag* f = nullptr;
  // --format given on the command line keeps agent mode from choosing JSON.
  if (lib::cmd::Command* root = RootCommand()) f = root->PersistentFlags().Lookup("format");
  return agentenv::Detect().on && !(f && f->changed);
}

void helpFunc(lib::cmd::Command& c, const lib::cmd::Args& args) {
  (void)args;
  lib::cmd::Command& root = c.Root();
  if (wantJSONHelp() && Printer()) {
    HelpDoc doc = HelpDoc::kEntry;
    // For the root, agent mode by itself gives the short index; the help command or explicitJSON
    // gives the full map. Other commands get their own entry.
    if (&c == &root) doc = (HelpCommandRunning() || explicitJSON()) ? HelpDoc::kMap : HelpDoc::kIndex;
    if (!Printer()(c.OutOrStdout(), c, doc)) return;
  }
  HelpUI() = newHelpPaint(c);
  if (&c == &root) {
    (void)c.OutOrStdout().Write(renderRootHelp(root, *HelpUI()));
    return;
  }
  (void)c.OutOrStdout().Write(helpPageLayout(c));
}

std::unique_ptr<lib::cmd::Command> newHelpCommand() {
  auto h = std::make_unique<lib::cmd::Command>("help [command]", "Help about any command");
  h->long_help =
      "Prints help for any command: tessarin help <command>. With --json it prints\n"
      "the full machine-readable command map, or one command's entry.";
  h->run = [](lib::cmd::Command& self, const lib::cmd::Args& args) -> lib::Error {
    lib::cmd::Command& root = self.Root();
    auto found = root.Find(args);
    lib::cmd::Command* target = found.cmd ? found.cmd : &root;
    HelpCommandRunning() = true;
    target->Help(args);
    // Cleared again so that later root help in the same run is not taken for the help command.
    HelpCommandRunning() = false;
    return {};
  };
  h->complete_args = [](lib::cmd::Command& self, const lib::cmd::Args& words, std::string_view partial) {
    lib::cmd::Completions out;
    auto found = self.Root().Find(words);
    if (!found.cmd || found.err) return out;
    for (lib::cmd::Command* sub : found.cmd->Commands()) {
      // Each candidate is the name, a tab and its short description.
      if (sub->IsAvailable() && sub->Name().starts_with(partial)) out.values.push_back(sub->Name() + "\t" + sub->short_help);
    }
    return out;
  };
  return h;
}

}  // namespace cli
