// Programs that run text in a language of their own: tmux's commands, buffers, hooks,
// formats and typed keys; awk, sed, ex and vim, gdb, ed; a shell's start-up files.
#include "guard/keys.h"

#include <algorithm>
#include <array>

#include "guard/guard.h"

namespace guard {

namespace {

using Words = std::vector<std::string>;
using View = std::span<const std::string>;

// Budgets: tmux strings inside tmux strings (hooks, bindings, files) are read this deep,
// a send-keys repeat count is followed this far, and a typed line grows this long.
constexpr int kMaxTmuxDepth = 4;
// A repeat of 1 to 16 is followed exactly, and a larger count is read as 16, which bounds the work
// that one send-keys can ask for.
constexpr long kMaxRepeat = 16;
// This bounds the text held for one pane's line, counted in bytes. Text beyond it is dropped and
// reported by TypeKeys rather than read.
constexpr std::size_t kMaxTypedLine = 4096;

// The result is a view into w, so it must not outlive the string behind it. "/usr/bin/awk" gives
// "awk", a word without a slash comes back whole, and one that ends in a slash gives an empty
// view.
std::string_view KeyBase(std::string_view w) {
  std::size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// The comparison is exact and minds case, so callers that want to ignore case lower the word
// first.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Only the ASCII letters change. Bytes of UTF-8 text pass through untouched and the locale plays
// no part, so the length stays the same.
std::string KeyLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Scripts can be joined end to end because AddLine closes each command with a line feed. Without
// it, the last command of one part would run into the first command of the next.
void MergeRuns(KeyRuns& into, KeyRuns more) {
  into.script += more.script;
  for (auto& u : more.unseen) into.unseen.push_back(std::move(u));
  for (auto& c : more.code) into.code.push_back(std::move(c));
}

// The script is a list of shell lines. A command that holds line feeds of its own simply becomes
// several lines of it.
void AddLine(KeyRuns& r, std::string_view command) {
  r.script += command;
  r.script += '\n';
}

// Words joined the way a program that runs them as a command line sees them: one word
// is a shell string, more are a command and its arguments.
std::string JoinedCommand(View w) {
  // A single word is left unquoted because the shell will split it again: "ls -l" is a command
  // with an option. Several words each go through ShellQuoted, so a blank inside an argument does
  // not turn it into two.
  if (w.size() == 1) return w[0];
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) out += (i ? " " : "") + ShellQuoted(w[i]);
  return out;
}

// ---- tmux ---------------------------------------------------------------------------

// Tmux's command language: words split at blanks with '...', "..." and {...}; ";" and
// line feeds end a command; "#" starts a comment; "%if" lines are read on every branch.
std::vector<Words> TmuxParse(std::string_view s) {
  // The list starts with one empty command so that out.back() can be used from the first word on.
  // An empty command still at the end is dropped before returning.
  std::vector<Words> out(1);
  std::size_t i = 0;
  auto end_command = [&] {
    // A new command is opened only after one that has words, so blank lines and a ";" straight
    // after another leave no empty commands behind.
    if (!out.back().empty()) out.emplace_back();
  };
  // Blanks do not clear this mark, so an indented "%if" still counts as standing at the start of
  // its line. A "%" later on the line is an ordinary character.
  bool line_start = true;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      end_command();
      line_start = true;
      ++i;
      continue;
    }
    // Only the directive's own line is skipped. The lines between it and its "%endif" are parsed
    // as plain commands, which is how each branch gets read. The line feed is left for the next
    // turn of the loop.
    if (c == '%' && line_start) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    line_start = false;
    if (c == ';') {
      end_command();
      ++i;
      continue;
    }
    // A "#" starts a comment only where a word would begin. In a#b it is part of the word, and a
    // quoted "#(date)" starts with the quote, so its text is kept for FormatCommands.
    if (c == '#' ) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    std::string word;
    // A ";" stuck to the end of a word closes the command, but only once the word has been stored.
    // So "kill-server;ls" gives two commands, with kill-server whole in the first.
    bool ends = false;
    while (i < s.size()) {
      c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      if (c == ';') {
        ends = true;
        ++i;
        break;
      }
      if (c == '\\' && i + 1 < s.size()) {
        // A backslash before a line feed joins the two lines and adds nothing. Before any other
        // character it is dropped and that character is kept as it stands, so \; does not end the
        // command.
        if (s[i + 1] != '\n') word += s[i + 1];
        i += 2;
      } else if (c == '\'') {
        std::size_t e = s.find('\'', i + 1);
        // A quote that is never closed takes the rest of the text. The index then ends up past the
        // end, which is why the loops here test i < s.size() and not equality.
        if (e == std::string_view::npos) e = s.size();
        word += s.substr(i + 1, e - i - 1);
        i = e + 1;
      } else if (c == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          // Inside double quotes the backslash goes and the next character stays, so \" does not
          // close the string.
          if (s[i] == '\\' && i + 1 < s.size()) {
            word += s[i + 1];
            i += 2;
          } else {
            word += s[i++];
          }
        }
        ++i;
      } else if (c == '{' && word.empty()) {
        // The scan starts on the opening brace, which brings depth to 1, and stops at the brace
        // that brings it back to 0. "{a {b} c}" therefore gives the single word "a {b} c". The
        // inner text is not split here: the command that receives it hands it to TmuxStringRuns,
        // which parses it in turn.
        int depth = 0;
        std::size_t from = i + 1;
        for (; i < s.size(); ++i) {
          if (s[i] == '{') ++depth;
          if (s[i] == '}' && --depth == 0) break;
        }
        word += s.substr(from, std::min(i, s.size()) - from);
        ++i;
      } else {
        word += c;
        ++i;
      }
    }
    out.back().push_back(std::move(word));
    if (ends) end_command();
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// The shell commands of "#(...)" in a tmux format.
void FormatCommands(std::string_view s, KeyRuns& r) {
  // The test is written as i + 1 < s.size() so that s[i + 1] can be read below, and so that an
  // empty string does not wrap the unsigned size below zero.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '#') continue;
    // "##" stands for a plain "#". Both are skipped together, so "##(date)" is not taken for a
    // command.
    if (s[i + 1] == '#') {
      ++i;
      continue;
    }
    if (s[i + 1] != '(') continue;
    int depth = 0;
    // k starts on the "(" itself, so nested parentheses balance: "#(echo $(date))" gives "echo
    // $(date)". When the closing one is missing, the rest of the string is the command.
    std::size_t from = i + 2, k = i + 1;
    for (; k < s.size(); ++k) {
      if (s[k] == '(') ++depth;
      if (s[k] == ')' && --depth == 0) break;
    }
    AddLine(r, s.substr(from, std::min(k, s.size()) - from));
    // The search resumes after the closing parenthesis, so what lies inside is read once, as shell
    // text.
    i = k;
  }
}

// The kind picks the case in TmuxCommandRuns that says which operands or option values hold shell
// text, tmux text, typed keys or a file name. For kOther, only the "#(...)" parts of its words are
// read.
enum class TmuxKind {
  kOther, kShellRest, kRunShell, kIfShell, kPipePane, kDetach, kSendKeys, kSetBuffer, kLoadBuffer,
  kPasteBuffer, kSetOption, kSetHook, kBindKey, kCommandArg, kTemplate, kMenu, kSourceFile
};

// An empty alias means there is none. The valued letters matter for safety of parsing: if one is
// left out, its value is taken for the first operand and the real operands after it shift by one.
struct TmuxCommandInfo {
  std::string_view name, alias;
  std::string_view valued;  // letters of the options that take a value
  TmuxKind kind;
};

// tmux's commands (3.x): a command is named by its name, its alias, or a beginning of
// its name that no other name shares.
constexpr TmuxCommandInfo kTmuxCommands[] = {
    {"attach-session", "attach", "cft", TmuxKind::kOther},
    {"bind-key", "bind", "TN", TmuxKind::kBindKey},
    {"break-pane", "breakp", "Fnst", TmuxKind::kOther},
    {"capture-pane", "capturep", "bESt", TmuxKind::kOther},
    {"choose-buffer", "", "FfKOt", TmuxKind::kTemplate},
    {"choose-client", "", "FfKOt", TmuxKind::kTemplate},
    {"choose-tree", "", "FfKOt", TmuxKind::kTemplate},
    {"clear-history", "clearhist", "t", TmuxKind::kOther},
    {"clear-prompt-history", "clearphist", "T", TmuxKind::kOther},
    {"clock-mode", "", "t", TmuxKind::kOther},
    {"command-prompt", "", "IptT", TmuxKind::kTemplate},
    {"confirm-before", "confirm", "ptc", TmuxKind::kCommandArg},
    {"copy-mode", "", "st", TmuxKind::kOther},
    {"customize-mode", "", "Fft", TmuxKind::kOther},
    {"delete-buffer", "deleteb", "b", TmuxKind::kOther},
    {"detach-client", "detach", "Est", TmuxKind::kDetach},
    {"display-menu", "menu", "ctTxybsSHMC", TmuxKind::kMenu},
    {"display-message", "display", "cdFt", TmuxKind::kOther},
    {"display-popup", "popup", "bcdehsStTwxy", TmuxKind::kShellRest},
    {"display-panes", "displayp", "dt", TmuxKind::kTemplate},
    {"find-window", "findw", "t", TmuxKind::kOther},
    {"has-session", "has", "t", TmuxKind::kOther},
    {"if-shell", "if", "t", TmuxKind::kIfShell},
    {"join-pane", "joinp", "lst", TmuxKind::kOther},
    {"kill-pane", "killp", "t", TmuxKind::kOther},
    {"kill-server", "", "", TmuxKind::kOther},
    {"kill-session", "", "t", TmuxKind::kOther},
    {"kill-window", "killw", "t", TmuxKind::kOther},
    {"last-pane", "lastp", "t", TmuxKind::kOther},
    {"last-window", "last", "t", TmuxKind::kOther},
    {"link-window", "linkw", "st", TmuxKind::kOther},
    {"list-buffers", "lsb", "Ff", TmuxKind::kOther},
    {"list-clients", "lsc", "Ft", TmuxKind::kOther},
    {"list-commands", "lscm", "F", TmuxKind::kOther},
    {"list-keys", "lsk", "PT", TmuxKind::kOther},
    {"list-panes", "lsp", "Fft", TmuxKind::kOther},
    {"list-sessions", "ls", "Ff", TmuxKind::kOther},
    {"list-windows", "lsw", "Fft", TmuxKind::kOther},
    {"load-buffer", "loadb", "bt", TmuxKind::kLoadBuffer},
    {"lock-client", "lockc", "t", TmuxKind::kOther},
    {"lock-server", "lock", "", TmuxKind::kOther},
    {"lock-session", "locks", "t", TmuxKind::kOther},
    {"move-pane", "movep", "lst", TmuxKind::kOther},
    {"move-window", "movew", "st", TmuxKind::kOther},
    {"new-session", "new", "ceFfnstxy", TmuxKind::kShellRest},
    {"new-window", "neww", "ceFnt", TmuxKind::kShellRest},
    {"next-layout", "nextl", "t", TmuxKind::kOther},
    {"next-window", "next", "t", TmuxKind::kOther},
    {"paste-buffer", "pasteb", "sbt", TmuxKind::kPasteBuffer},
    {"pipe-pane", "pipep", "t", TmuxKind::kPipePane},
    {"previous-layout", "prevl", "t", TmuxKind::kOther},
    {"previous-window", "prev", "t", TmuxKind::kOther},
    {"refresh-client", "refresh", "ABCft", TmuxKind::kOther},
    {"rename-session", "rename", "t", TmuxKind::kOther},
    {"rename-window", "renamew", "t", TmuxKind::kOther},
    {"resize-pane", "resizep", "xyt", TmuxKind::kOther},
    {"resize-window", "resizew", "xyt", TmuxKind::kOther},
    {"respawn-pane", "respawnp", "cet", TmuxKind::kShellRest},
    {"respawn-window", "respawnw", "cet", TmuxKind::kShellRest},
    {"rotate-window", "rotatew", "t", TmuxKind::kOther},
    {"run-shell", "run", "dt", TmuxKind::kRunShell},
    {"save-buffer", "saveb", "b", TmuxKind::kOther},
    {"select-layout", "selectl", "t", TmuxKind::kOther},
    {"select-pane", "selectp", "Tt", TmuxKind::kOther},
    {"select-window", "selectw", "t", TmuxKind::kOther},
    {"send-keys", "send", "Ntc", TmuxKind::kSendKeys},
    {"send-prefix", "", "t", TmuxKind::kOther},
    {"server-access", "", "t", TmuxKind::kOther},
    {"set-buffer", "setb", "bnt", TmuxKind::kSetBuffer},
    {"set-environment", "setenv", "t", TmuxKind::kOther},
    {"set-hook", "", "t", TmuxKind::kSetHook},
    {"set-option", "set", "t", TmuxKind::kSetOption},
    {"set-window-option", "setw", "t", TmuxKind::kSetOption},
    {"show-buffer", "showb", "b", TmuxKind::kOther},
    {"show-environment", "showenv", "t", TmuxKind::kOther},
    {"show-hooks", "", "t", TmuxKind::kOther},
    {"show-messages", "showmsgs", "t", TmuxKind::kOther},
    {"show-options", "show", "t", TmuxKind::kOther},
    {"show-prompt-history", "showphist", "T", TmuxKind::kOther},
    {"show-window-options", "showw", "t", TmuxKind::kOther},
    {"source-file", "source", "t", TmuxKind::kSourceFile},
    {"split-window", "splitw", "ceFlt", TmuxKind::kShellRest},
    {"start-server", "start", "", TmuxKind::kOther},
    {"suspend-client", "suspendc", "t", TmuxKind::kOther},
    {"swap-pane", "swapp", "st", TmuxKind::kOther},
    {"swap-window", "swapw", "st", TmuxKind::kOther},
    {"switch-client", "switchc", "ctT", TmuxKind::kOther},
    {"unbind-key", "unbind", "T", TmuxKind::kOther},
    {"unlink-window", "unlinkw", "t", TmuxKind::kOther},
    {"wait-for", "wait", "", TmuxKind::kOther},
};

const TmuxCommandInfo* FindTmuxCommand(std::string_view name) {
  // Commands without an alias hold an empty one, which an empty name would match, so it is turned
  // away first.
  if (name.empty()) return nullptr;
  const TmuxCommandInfo* prefix = nullptr;
  int prefixes = 0;
  for (const auto& c : kTmuxCommands) {
    // A full name or an alias wins over prefixes counted so far. "new" begins both new-session and
    // new-window, yet it is the alias of new-session and names that one.
    if (c.name == name || c.alias == name) return &c;
    if (c.name.starts_with(name)) {
      prefix = &c;
      ++prefixes;
    }
  }
  // "kill-s" begins kill-server and kill-session, so it names neither and the result is null.
  // "split" begins only split-window and finds it.
  return prefixes == 1 ? prefix : nullptr;
}

// A tmux command's options (flags, and those of valued that take a value) and operands.
struct TmuxArgs {
  std::string flags;
  // An option given twice keeps its last value.
  std::map<char, std::string> values;
  Words operands;
  bool Has(char f) const { return flags.find(f) != std::string::npos; }
  // An absent option and an empty value both give "". Where the difference matters, callers ask
  // values.contains instead.
  std::string Value(char f) const {
    auto it = values.find(f);
    return it == values.end() ? std::string() : it->second;
  }
};

// The first word is the command's name, so reading starts at the second. With valued "t", both
// "-dt work" and "-d -twork" give the flag d and the value "work" for t.
TmuxArgs ParseTmuxArgs(View c, std::string_view valued) {
  TmuxArgs a;
  std::size_t i = 1;
  for (; i < c.size(); ++i) {
    const std::string& w = c[i];
    if (w == "--") {
      ++i;
      break;
    }
    // A lone "-" is an operand. The first operand ends the options, so the options of a shell
    // command given after it, such as the -l in "ls -l", stay with that command.
    if (w.size() < 2 || w[0] != '-') break;
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (valued.find(w[k]) == std::string_view::npos) {
        a.flags += w[k];
        continue;
      }
      // The rest of the word is the value when there is one, otherwise the next word is taken and
      // skipped. Either way the cluster ends here, since the letters of a value are not flags.
      if (k + 1 < w.size()) a.values[w[k]] = w.substr(k + 1);
      else if (i + 1 < c.size()) a.values[w[k]] = c[++i];
      break;
    }
  }
  for (; i < c.size(); ++i) a.operands.push_back(c[i]);
  return a;
}

// What a key sent to a pane does to the line typed there.
enum class PaneKey { kText, kEnter, kBackspace, kHome, kEnd, kLeft, kRight, kDelete, kEof, kKillStart, kKillEnd,
                 kIgnore, kUnknown };

// The result says what the key does, and text is filled only for kText. Names are looked up in
// lower case, but an ordinary word is typed with its own case. The order of the tests matters: the
// last step types whatever is left, so each key name must be caught before it.
PaneKey PaneKeyOf(std::string_view k, std::string& text) {
  text.clear();
  // Named keys and modified keys; any other word is typed as it stands.
  std::string l = KeyLower(k);
  static const std::map<std::string, PaneKey, std::less<>> named = {
      {"enter", PaneKey::kEnter},     {"kpenter", PaneKey::kEnter},   {"c-m", PaneKey::kEnter},     {"c-j", PaneKey::kEnter},
      {"^m", PaneKey::kEnter},        {"^j", PaneKey::kEnter},        {"bspace", PaneKey::kBackspace}, {"c-h", PaneKey::kBackspace},
      {"^h", PaneKey::kBackspace},    {"c-?", PaneKey::kBackspace},   {"^?", PaneKey::kBackspace},  {"home", PaneKey::kHome},
      {"c-a", PaneKey::kHome},        {"^a", PaneKey::kHome},         {"end", PaneKey::kEnd},       {"c-e", PaneKey::kEnd},
      {"^e", PaneKey::kEnd},          {"left", PaneKey::kLeft},       {"c-b", PaneKey::kLeft},      {"^b", PaneKey::kLeft},
      {"right", PaneKey::kRight},     {"c-f", PaneKey::kRight},       {"^f", PaneKey::kRight},      {"dc", PaneKey::kDelete},
      {"delete", PaneKey::kDelete},   {"c-d", PaneKey::kEof},         {"^d", PaneKey::kEof},        {"c-u", PaneKey::kKillStart},
      {"^u", PaneKey::kKillStart},    {"c-k", PaneKey::kKillEnd},     {"^k", PaneKey::kKillEnd},    {"c-c", PaneKey::kEnter},
      {"^c", PaneKey::kEnter},        {"c-z", PaneKey::kEnter},       {"^z", PaneKey::kEnter},      {"c-\\", PaneKey::kEnter},
      {"^\\", PaneKey::kEnter},       {"c-l", PaneKey::kIgnore},      {"^l", PaneKey::kIgnore},
  };
  if (auto it = named.find(l); it != named.end()) return it->second;
  if (l == "space") {
    text = " ";
    return PaneKey::kText;
  }
  // The keypad keys type their last character: "KP5" gives "5". "KPEnter" is found in the table
  // above and does not get here.
  if (l.size() == 3 && l.starts_with("kp") && std::string_view("0123456789/*-+.").find(l[2]) != std::string_view::npos) {
    text = std::string(1, l[2]);
    return PaneKey::kText;
  }
  // These words name keys whose effect depends on the program in the pane. Without this list "Tab"
  // would be typed as three letters. The array's size must match the list, since spare entries
  // would be empty and match an empty word.
  static const std::array<std::string_view, 21> other = {
      "escape", "tab", "btab", "up", "down", "ic", "insert", "npage", "pagedown", "pgdn", "ppage",
      "pageup", "pgup", "any", "mouse", "wheelup", "wheeldown", "pastestart", "pasteend", "focusin", "focusout"};
  if (std::find(other.begin(), other.end(), l) != other.end()) return PaneKey::kUnknown;
  // F1, F12 and the like are function keys, while a single "f" is text.
  if (l.size() >= 2 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return PaneKey::kUnknown;
  if (l.starts_with("u+")) return PaneKey::kUnknown;
  // Modifiers before a key: C-, M-, S- and ^.
  if ((l.size() > 2 && (l.starts_with("c-") || l.starts_with("m-") || l.starts_with("s-"))) ||
      (l.size() == 2 && l[0] == '^')) {
    // Modified keys with a known effect, such as C-a, were found in the table before this point,
    // so the ones that reach it have no replay here.
    return PaneKey::kUnknown;
  }
  text = std::string(k);
  return PaneKey::kText;
}

// Keys typed into a pane's line: the text and the editing keys a shell's line editor
// makes (the cursor moves, deletions), each line entered read as a command. Keys the
// guard cannot replay exactly (completion, history, other programs' keys) are unread.
void TypeKeys(TypedLine& line, const Words& keys, bool literal, KeyRuns& r) {
  // The two marks are gathered over all the keys, so a call adds at most one note of each sort,
  // however many keys caused it.
  bool unknown = false, too_long = false;
  // Entering a line hands it to the script and empties it. The line belongs to the context, so
  // keys of a later command carry on from the state left here.
  auto enter = [&] {
    AddLine(r, line.text);
    line.text.clear();
    line.cursor = 0;
  };
  for (const std::string& k : keys) {
    std::string text;
    PaneKey key = literal ? PaneKey::kText : PaneKeyOf(k, text);
    // Literal keys skip the table of names: under -l the word Enter is typed as five letters and
    // enters nothing.
    if (literal) text = k;
    // The cursor is brought back inside the text before each key, because insert and erase throw
    // when given a position past the end.
    line.cursor = std::min(line.cursor, line.text.size());
    switch (key) {
      case PaneKey::kText:
        // Each run of text up to a line end goes in at the cursor at once.
        for (std::size_t from = 0; from <= text.size();) {
          std::size_t end = text.find_first_of("\r\n", from);
          std::string_view run = std::string_view(text).substr(from, end == std::string::npos ? std::string::npos : end - from);
          if (line.text.size() + run.size() > kMaxTypedLine) {
            too_long = true;
            // Only what fits is kept: with 4090 bytes on the line, a run of 10 is cut to 6. The
            // inner min keeps the unsigned subtraction from wrapping.
            run = run.substr(0, kMaxTypedLine - std::min(kMaxTypedLine, line.text.size()));
          }
          line.text.insert(line.cursor, run);
          // The cursor moves behind what was inserted, so text goes in where the editing keys left
          // it: "ls", Left, "x" makes "lxs".
          line.cursor += run.size();
          if (end == std::string::npos) break;
          enter();
          from = end + 1;
        }
        break;
      case PaneKey::kEnter: enter(); break;
      case PaneKey::kBackspace:
        if (line.cursor > 0) line.text.erase(--line.cursor, 1);
        break;
      case PaneKey::kHome: line.cursor = 0; break;
      case PaneKey::kEnd: line.cursor = line.text.size(); break;
      case PaneKey::kLeft:
        if (line.cursor > 0) --line.cursor;
        break;
      case PaneKey::kRight:
        if (line.cursor < line.text.size()) ++line.cursor;
        break;
      case PaneKey::kDelete:
        if (line.cursor < line.text.size()) line.text.erase(line.cursor, 1);
        break;
      // Ctrl-D on an empty line ends the input, so it counts as entering the line. With text
      // there, it deletes the character under the cursor as the Delete key does.
      case PaneKey::kEof:
        if (line.text.empty()) enter();
        else if (line.cursor < line.text.size()) line.text.erase(line.cursor, 1);
        break;
      case PaneKey::kKillStart:
        line.text.erase(0, line.cursor);
        line.cursor = 0;
        break;
      case PaneKey::kKillEnd: line.text.erase(line.cursor); break;
      case PaneKey::kIgnore: break;
      // The key leaves the replayed line as it was, and the note added after the loop says that
      // the real line may differ.
      case PaneKey::kUnknown: unknown = true; break;
    }
  }
  if (unknown) r.unseen.push_back("keys a pane edits in ways the guard cannot replay");
  if (too_long) r.unseen.push_back("a line typed into a pane too long to read");
  // What is left on the line runs when a later key enters it: read it now too.
  if (!line.text.empty()) AddLine(r, line.text);
}

// Text of hexadecimal key codes (send-keys -H).
std::string HexKeys(View keys) {
  // Each word gives at most one byte: "6c" and "73" together make "ls". A word that does not begin
  // with a hexadecimal digit adds nothing.
  std::string out;
  for (const std::string& k : keys) {
    std::size_t used = 0;
    int v = 0;
    for (char c : k) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      // The third digit stops the loop before it is added to v, so "6c7" still gives the byte 6c
      // and the value always fits in one byte.
      if (d < 0 || ++used > 2) break;
      v = v * 16 + d;
    }
    if (used > 0) out += static_cast<char>(v);
  }
  return out;
}

// Declared ahead because the two functions call each other: a string holds commands, and a
// command's operands may be strings of commands.
void TmuxCommandRuns(View c, KeysContext& ctx, KeyRuns& r, int depth);

void TmuxStringRuns(std::string_view text, KeysContext& ctx, KeyRuns& r, int depth) {
  // Each string inside a string adds one to the depth. Starting from 0, the levels 0 to 4 are read
  // and the next one is reported instead. This also ends a configuration file that sources itself.
  if (depth > kMaxTmuxDepth) {
    r.unseen.push_back("tmux commands nested too deep");
    return;
  }
  for (const Words& cmd : TmuxParse(text)) TmuxCommandRuns(cmd, ctx, r, depth + 1);
}

// A tmux configuration file: read when the text wrote it, unread otherwise.
void TmuxFileRuns(const std::string& path, KeysContext& ctx, KeyRuns& r, int depth, bool must) {
  if (path == "/dev/null") return;
  // The answer has two layers. No value means the text did not write the file, a value that is
  // itself empty means it wrote something unknown, and both together give the contents.
  auto text = ctx.file_text ? ctx.file_text(path) : std::nullopt;
  if (text && *text) {
    TmuxStringRuns(**text, ctx, r, depth);
  } else if (text || must) {
    r.unseen.push_back("a tmux configuration file: " + path);
  }
}

// The result refers to the context's own entry, created empty on first use, so what TypeKeys
// changes there is still in place for the next send-keys to the same target.
TypedLine& PaneLine(KeysContext& ctx, const std::string& target, KeyRuns& r) {
  // Pieces typed into one pane are joined; pieces into more than one cannot be told
  // apart (one pane has many names).
  for (const auto& [t, line] : ctx.tmux.lines) {
    // Only a pane with text still waiting on its line counts. Lines that were entered are finished
    // and cannot mix with the new keys.
    if (t != target && !line.text.empty()) {
      r.unseen.push_back("keys typed in pieces into more than one tmux pane");
      break;
    }
  }
  return ctx.tmux.lines[target];
}

void TmuxCommandRuns(View c, KeysContext& ctx, KeyRuns& r, int depth) {
  if (c.empty()) return;
  // Formats are read before the name is looked up, so a "#(...)" is picked up even in a command
  // that is not in the table.
  for (const std::string& w : c) FormatCommands(w, r);
  const TmuxCommandInfo* info = FindTmuxCommand(c[0]);
  if (!info) return;
  TmuxArgs a = ParseTmuxArgs(c, info->valued);
  const Words& ops = a.operands;
  switch (info->kind) {
    case TmuxKind::kOther: break;
    case TmuxKind::kShellRest:
      if (!ops.empty()) AddLine(r, JoinedCommand(ops));
      if (info->name == "new-session" || info->name == "start-server") {
        // new-session may start the server, which reads these files as it comes up, so commands
        // the text wrote into them would run. An unknown home directory leaves nothing to look
        // for.
        if (!ctx.home.empty()) {
          TmuxFileRuns(ctx.home + "/.tmux.conf", ctx, r, depth, false);
          TmuxFileRuns(ctx.home + "/.config/tmux/tmux.conf", ctx, r, depth, false);
        }
      }
      break;
    case TmuxKind::kRunShell:
      if (ops.empty()) break;
      // With -C the operand is a tmux command and not a shell one, so it is parsed as such.
      if (a.Has('C')) TmuxStringRuns(ops[0], ctx, r, depth);
      else AddLine(r, JoinedCommand(ops));
      break;
    case TmuxKind::kIfShell:
      // The first operand is a shell condition, or with -F a format that runs nothing beyond its
      // "#(...)" parts. The operands after it are tmux commands, and both branches are read
      // because the outcome of the condition is not known here.
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i == 0 && !a.Has('F')) AddLine(r, ops[0]);
        else if (i > 0) TmuxStringRuns(ops[i], ctx, r, depth);
      }
      break;
    case TmuxKind::kPipePane:
      if (!ops.empty()) AddLine(r, JoinedCommand(ops));
      // With -I, what the command prints becomes input to the pane, and that output cannot be
      // known from the text.
      if (a.Has('I') && !ops.empty()) r.unseen.push_back("a command's output typed into a tmux pane");
      break;
    case TmuxKind::kDetach:
      // The value of -E is a shell command that takes the place of the detached client.
      if (a.values.contains('E')) AddLine(r, a.Value('E'));
      break;
    case TmuxKind::kSendKeys: {
      if (a.Has('K')) {
        r.unseen.push_back("keys sent to a tmux client's key bindings");
        break;
      }
      // The words after -X name copy-mode actions and are not typed, so this case must leave
      // before the keys reach the pane's line.
      if (a.Has('X')) {
        // Copy-mode commands; the pipe ones run a shell command.
        if (ops.size() >= 2 && (ops[0].starts_with("copy-pipe") || ops[0].starts_with("pipe"))) AddLine(r, ops[1]);
        break;
      }
      long repeat = 1;
      if (a.values.contains('N')) {
        // atol gives 0 for text that is no number, and the clamp turns that into 1. A count of
        // 1000 becomes 16.
        repeat = std::clamp(std::atol(a.Value('N').c_str()), 1L, kMaxRepeat);
      }
      Words keys = ops;
      bool literal = a.Has('l');
      if (a.Has('H')) {
        // The codes become one literal text, in which TypeKeys still sees line ends: "6c 73 0d"
        // types "ls" and enters it.
        keys = {HexKeys(ops)};
        literal = true;
      }
      TypedLine& line = PaneLine(ctx, a.Value('t'), r);
      // Repeats type into the same line, so -N 3 with the key x leaves "xxx" there. Each round
      // also reads the line so far, which puts "x", "xx" and "xxx" into the script.
      for (long n = 0; n < repeat; ++n) TypeKeys(line, keys, literal, r);
      break;
    }
    case TmuxKind::kSetBuffer: {
      if (ops.empty()) break;
      // Buffers set without -b share the empty name, so a later one replaces an earlier one.
      // paste-buffer without -b finds it through last_buffer.
      std::string name = a.values.contains('b') ? a.Value('b') : "";
      std::string& b = ctx.tmux.buffers[name];
      // With -a the text is added to what is there. Looking up the name has already created an
      // empty buffer if there was none, so appending to a new one works too.
      b = a.Has('a') ? b + ops.back() : ops.back();
      ctx.tmux.last_buffer = name;
      ctx.tmux.has_last = true;
      break;
    }
    case TmuxKind::kLoadBuffer: {
      if (ops.empty()) break;
      std::string name = a.values.contains('b') ? a.Value('b') : "";
      // "-" means the buffer is filled from standard input, whose contents are not known at this
      // point.
      auto text = ops[0] == "-" || !ctx.file_text ? std::nullopt : ctx.file_text(ops[0]);
      if (text && *text) {
        ctx.tmux.buffers[name] = **text;
      } else {
        // Old contents must go when the new ones are unknown. Otherwise a later paste would be
        // read as the earlier text instead of being reported.
        ctx.tmux.buffers.erase(name);
      }
      // The name is recorded even after the buffer was erased, so a paste without -b looks for it,
      // finds nothing and adds its note.
      ctx.tmux.last_buffer = name;
      ctx.tmux.has_last = true;
      break;
    }
    case TmuxKind::kPasteBuffer: {
      std::string name = a.values.contains('b') ? a.Value('b') : ctx.tmux.last_buffer;
      auto it = ctx.tmux.buffers.find(name);
      // Two cases end here: no buffer was named and none has been set or loaded yet, or the name
      // has no known contents.
      if ((!a.values.contains('b') && !ctx.tmux.has_last) || it == ctx.tmux.buffers.end()) {
        r.unseen.push_back("a tmux buffer pasted whose contents the text did not set");
        break;
      }
      std::string text = it->second;
      if (a.values.contains('s')) {
        // The separator takes the place of each line feed: with -s "; " the text "a\nb" is typed
        // as "a; b", one line. Without -s the line feeds stay and TypeKeys enters a command at
        // each.
        std::string sep = a.Value('s'), joined;
        for (char ch : text) joined += ch == '\n' ? sep : std::string(1, ch);
        text = joined;
      }
      // Pasted text is literal, so a buffer that holds the word Enter types it and does not press
      // the key.
      TypeKeys(PaneLine(ctx, a.Value('t'), r), {text}, true, r);
      break;
    }
    case TmuxKind::kSetOption: {
      if (ops.size() < 2) break;
      // Array options carry an index, which is cut off before comparing: "command-alias[3]"
      // becomes "command-alias".
      std::string option = ops[0].substr(0, ops[0].find('['));
      const std::string& value = ops[1];
      // The values of these options are run as shell commands.
      if (OneOf(option, {"default-command", "lock-command", "copy-command"})) {
        AddLine(r, value);
      } else if (option == "default-shell") {
        // The directory keeps its closing slash: "/bin/bash" gives "/bin/". A bare "bash" gives an
        // empty directory, which is not in the list, so it is reported like any other unlisted
        // program.
        std::string_view dir = std::string_view(value).substr(0, value.size() - KeyBase(value).size());
        bool system = OneOf(dir, {"/bin/", "/usr/bin/", "/usr/local/bin/", "/opt/homebrew/bin/"});
        if (!system || !OneOf(KeyBase(value), {"sh", "bash", "dash", "zsh", "ksh", "fish", "mksh", "tcsh", "csh"}))
          r.unseen.push_back("a program tmux starts as its shell: " + value);
      } else if (option == "command-alias") {
        // An alias has the form name=command, and only the part behind the first "=" is run.
        if (std::size_t eq = value.find('='); eq != std::string::npos) TmuxStringRuns(value.substr(eq + 1), ctx, r, depth);
      } else if (option.starts_with("after-") || option.starts_with("alert-") || option.starts_with("client-") ||
                 option.starts_with("pane-") || option.starts_with("session-") || option.starts_with("window-") ||
                 option == "command-error") {
        // tmux keeps hooks as options, so setting an option with such a name is read the same way
        // as set-hook.
        TmuxStringRuns(value, ctx, r, depth);
      }
      break;
    }
    case TmuxKind::kSetHook:
      if (ops.size() >= 2) TmuxStringRuns(ops[1], ctx, r, depth);
      break;
    case TmuxKind::kBindKey:
      // The first operand is the key. A single operand after it is a string to parse, while
      // several are a command already split into words: "bind r run-shell ls" passes on run-shell
      // and ls without parsing them again.
      if (ops.size() == 2) TmuxStringRuns(ops[1], ctx, r, depth);
      else if (ops.size() > 2 && depth <= kMaxTmuxDepth) TmuxCommandRuns(View(ops).subspan(1), ctx, r, depth + 1);
      break;
    case TmuxKind::kCommandArg:
      if (!ops.empty()) TmuxStringRuns(ops[0], ctx, r, depth);
      break;
    case TmuxKind::kTemplate:
      if (ops.empty()) break;
      // What the person types or chooses fills the template's %% and %1.
      if (ops[0].find('%') != std::string::npos) {
        // The template's commands are collected apart first, to see whether it runs any shell text
        // at all. Only then does the text that fills it matter, and the note is added before the
        // parts are merged.
        KeyRuns inner;
        TmuxStringRuns(ops[0], ctx, inner, depth);
        if (!inner.script.empty()) r.unseen.push_back("a tmux template that runs what is typed into it");
        MergeRuns(r, std::move(inner));
      } else {
        TmuxStringRuns(ops[0], ctx, r, depth);
      }
      break;
    case TmuxKind::kMenu:
      // A menu mixes labels, keys and commands. All operands go through the parser, and one that
      // names no tmux command adds only the commands of its formats.
      for (const std::string& o : ops) TmuxStringRuns(o, ctx, r, depth);
      break;
    case TmuxKind::kSourceFile:
      for (const std::string& p : ops) TmuxFileRuns(p, ctx, r, depth, true);
      break;
  }
}

// tmux's own options are read first, and what follows them is cut into commands. The words were
// already split by the shell, so they are not put through TmuxParse here. Only operands that are
// strings of commands are.
KeyRuns TmuxArgvRuns(View w, KeysContext& ctx) {
  KeyRuns r;
  std::size_t i = 1;
  std::optional<std::string> config;
  while (i < w.size() && w[i].size() > 1 && w[i][0] == '-') {
    const std::string& a = w[i];
    if (a == "--") {
      ++i;
      break;
    }
    // The index moves on before the letters are read, so w[i] below is the word after the option.
    // "-Lwork" and "-L work" thus give the same value.
    ++i;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (std::string_view("cfLST").find(a[k]) == std::string_view::npos) continue;
      std::string v = k + 1 < a.size() ? a.substr(k + 1) : (i < w.size() ? w[i++] : std::string());
      // The value of -c is a shell command that tmux runs.
      if (a[k] == 'c') AddLine(r, v);
      if (a[k] == 'f') config = v;
      break;
    }
  }
  if (config) TmuxFileRuns(*config, ctx, r, 0, true);
  // Commands are separated by a ";" word, or a word that ends in an unescaped ";".
  Words cmd;
  auto flush = [&] {
    // A file named with -f takes the place of the usual one, so this early look at the home
    // directory is skipped when there is one.
    if (!config && !cmd.empty()) {
      if (const TmuxCommandInfo* info = FindTmuxCommand(cmd[0]); info && info->name == "new-session" && !ctx.home.empty()) {
        TmuxFileRuns(ctx.home + "/.tmux.conf", ctx, r, 0, false);
      }
    }
    // The command may be empty here, as between two ";" words or when tmux was given no command at
    // all. TmuxCommandRuns then returns at once.
    TmuxCommandRuns(cmd, ctx, r, 0);
    cmd.clear();
  };
  for (; i < w.size(); ++i) {
    std::string word = w[i];
    if (word == ";") {
      flush();
      continue;
    }
    // "ls;" ends the command after ls, while "ls\;" does not, because the backslash makes the ";"
    // part of the word.
    if (word.size() > 1 && word.ends_with(";") && !word.ends_with("\\;")) {
      word.pop_back();
      cmd.push_back(word);
      flush();
      continue;
    }
    // This drops the backslash and keeps the ";": the word "a\;" becomes "a;".
    if (word.ends_with("\\;")) word.erase(word.size() - 2, 1);
    cmd.push_back(word);
  }
  // The last command has no ";" after it to close it.
  flush();
  return r;
}

// ---- awk ----------------------------------------------------------------------------

struct AwkToken {
  // kString holds the text without quotes and with its escapes resolved, so it can be used as a
  // command directly. kRegex keeps its opening slash, and kEnd closes the list.
  enum Kind { kName, kString, kNumber, kRegex, kPunct, kEnd } kind;
  std::string text;
};

std::string AwkUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  return out;
}

// awk's tokens: names, strings, numbers, regular expressions (a "/" where an operand
// may begin), punctuation; comments and blanks dropped, line feeds kept as ";".
std::vector<AwkToken> AwkTokens(std::string_view s) {
  std::vector<AwkToken> out;
  // After a value a "/" divides, elsewhere it opens a regular expression. In "a / b" a name comes
  // before it. In "print /x/" the word before it is one of the listed keywords, so an operand is
  // still to come.
  auto operand_before = [&] {
    if (out.empty()) return false;
    const AwkToken& t = out.back();
    if (t.kind == AwkToken::kName) return !OneOf(t.text, {"print", "printf", "return", "in", "getline"});
    return t.kind == AwkToken::kString || t.kind == AwkToken::kNumber || t.kind == AwkToken::kRegex ||
           (t.kind == AwkToken::kPunct && (t.text == ")" || t.text == "]" || t.text == "$"));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 2;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\n') {
      // A line feed ends a statement in awk, and as ";" it lets AwkStatementEnd treat both alike.
      out.push_back({AwkToken::kPunct, ";"});
      ++i;
    } else if (c == '"') {
      // A backslash is stepped over together with the character behind it, so \" does not close
      // the string. That step may pass the end of the program, hence the min below.
      std::size_t k = i + 1;
      while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
      out.push_back({AwkToken::kString, AwkUnescape(s.substr(i + 1, std::min(k, s.size()) - i - 1))});
      i = k + 1;
    } else if (c == '/' && !operand_before()) {
      std::size_t k = i + 1;
      // Inside brackets a slash does not end the expression: "/[/]/" is one token. A line feed
      // ends an expression that was never closed, so the lines after it are still read.
      bool bracket = false;
      while (k < s.size() && (s[k] != '/' || bracket) && s[k] != '\n') {
        if (s[k] == '\\') ++k;
        else if (s[k] == '[') bracket = true;
        else if (s[k] == ']') bracket = false;
        ++k;
      }
      out.push_back({AwkToken::kRegex, std::string(s.substr(i, std::min(k, s.size()) - i))});
      i = k + 1;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      std::size_t k = i;
      while (k < s.size() && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z') || s[k] == '_' ||
                              (s[k] >= '0' && s[k] <= '9')))
        ++k;
      out.push_back({AwkToken::kName, std::string(s.substr(i, k - i))});
      i = k;
    } else if (c >= '0' && c <= '9') {
      std::size_t k = i;
      while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == '.')) ++k;
      out.push_back({AwkToken::kNumber, std::string(s.substr(i, k - i))});
      i = k;
    } else {
      static constexpr std::array<std::string_view, 14> kTwo = {"||", "&&", "==", "!=", "<=", ">=", ">>",
                                                                "|&", "++", "--", "+=", "-=", "*=", "/="};
      std::string p(1, c);
      // Pairs are tried before single characters. AwkRuns relies on this: if "||" came out as two
      // "|" tokens, a plain "or" would look like a pipe into a command.
      if (i + 1 < s.size() && std::find(kTwo.begin(), kTwo.end(), s.substr(i, 2)) != kTwo.end()) {
        p = std::string(s.substr(i, 2));
      }
      out.push_back({AwkToken::kPunct, p});
      i += p.size();
    }
  }
  // The end token gives each real token a successor, so AwkRuns can look one ahead without a
  // further test.
  out.push_back({AwkToken::kEnd, ""});
  return out;
}

// awk joins values that stand side by side, so a string with one of these right before it is only
// the tail of a longer command.
bool AwkOperand(const AwkToken& t) {
  return t.kind == AwkToken::kName || t.kind == AwkToken::kString || t.kind == AwkToken::kNumber ||
         (t.kind == AwkToken::kPunct && (t.text == ")" || t.text == "]"));
}

// When one of these follows a string, the string is the whole command. In print | "sort " file a
// name follows it, so the command is computed.
bool AwkStatementEnd(const AwkToken& t) {
  return t.kind == AwkToken::kEnd || (t.kind == AwkToken::kPunct && OneOf(t.text, {";", "}", ")", ">", ">>", "|"}));
}

// Whether a command line starts a shell or an interpreter that runs its standard input.
bool RunsItsInput(std::string_view command) {
  // Only the first word counts, up to a blank or an operator and without its directory: "/bin/sh
  // -x" is looked up as "sh".
  std::size_t b = command.find_first_not_of(" \t");
  if (b == std::string_view::npos) return false;
  std::size_t e = command.find_first_of(" \t;|&", b);
  std::string_view first = KeyBase(command.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
  // With -c or -e the program takes its code from that option, so what arrives on standard input
  // is data and not a script.
  bool dash_c = command.find(" -c") != std::string_view::npos || command.find(" -e") != std::string_view::npos;
  return (IsShell(first) || IsInterpreter(first)) && !dash_c;
}

}  // namespace

KeyRuns AwkRuns(std::string_view program) {
  KeyRuns r;
  std::vector<AwkToken> t = AwkTokens(program);
  // The loop stops before the end token, so t[i + 1] always exists. Reads further ahead or behind
  // check their own bounds.
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const AwkToken& k = t[i];
    if (k.kind == AwkToken::kName && k.text == "system" && t[i + 1].text == "(") {
      // The argument is known only if it is one string followed straight by the closing
      // parenthesis. system("ls") adds ls, while system("rm " f) is reported as computed.
      if (i + 3 < t.size() && t[i + 2].kind == AwkToken::kString && t[i + 3].text == ")") {
        AddLine(r, t[i + 2].text);
      } else {
        r.unseen.push_back("a command awk's system() computes");
      }
    } else if (k.kind == AwkToken::kPunct && (k.text == "|" || k.text == "|&")) {
      // In { "date" | getline d } the token before the string is "{", so date is the whole
      // command. In "cat " f | getline the token before the pipe is a name, so the command is not
      // known.
      if (t[i + 1].kind == AwkToken::kName && t[i + 1].text == "getline") {
        // "command" | getline: the command is the string before the pipe.
        bool literal = i >= 1 && t[i - 1].kind == AwkToken::kString && (i < 2 || !AwkOperand(t[i - 2]));
        if (literal) AddLine(r, t[i - 1].text);
        else r.unseen.push_back("a command awk's getline computes");
      } else {
        // print ... | "command": the printed text is the command's standard input.
        bool literal = t[i + 1].kind == AwkToken::kString && i + 2 < t.size() && AwkStatementEnd(t[i + 2]);
        if (literal) {
          AddLine(r, t[i + 1].text);
          // The command itself is known and already added, but a shell or interpreter would also
          // run the printed text, which is reported separately.
          if (RunsItsInput(t[i + 1].text)) r.unseen.push_back("text awk prints into a shell");
        } else {
          r.unseen.push_back("a command awk prints into that it computes");
        }
      }
    }
  }
  return r;
}

namespace {

// The options of a program that takes its script from options (-e, -f) or from its
// first operand: take gets each option (short, or its long name in full) with its value
// ("" for a flag); the first operand is returned (nullopt when there is none). valued
// holds the short letters and the long names that take a value; permute says whether
// options may follow operands.
std::optional<std::string> ScriptOptions(const Words& w, std::initializer_list<std::string_view> longs,
                                         std::string_view short_valued, std::initializer_list<std::string_view> long_valued,
                                         bool permute, const std::function<void(const std::string&, const std::string&)>& take) {
  std::optional<std::string> operand;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--") {
      // The word after "--" is the operand even if it begins with a dash, unless an operand was
      // found earlier.
      if (!operand && i + 1 < w.size()) operand = w[i + 1];
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (!operand) operand = a;
      // awk stops at its program text, and the words behind it are the program's own. sed reads
      // options after its operands as well, so it goes on.
      if (!permute) break;
      continue;
    }
    if (a.starts_with("--")) {
      std::size_t eq = a.find('=');
      // Long options may be shortened: in sed's list "--expr" becomes "--expression". A word that
      // fits no name or several stays as written, and take gets it unchanged.
      std::string opt = LongOption(a.substr(0, eq), longs).value_or(a.substr(0, eq));
      bool valued = std::find(long_valued.begin(), long_valued.end(), opt) != long_valued.end();
      // A value behind "=" is passed on even for options not listed as taking one. When a listed
      // option is the last word, it has no value and take is not called.
      if (eq != std::string::npos) take(opt, a.substr(eq + 1));
      else if (valued && i + 1 < w.size()) take(opt, w[++i]);
      else if (!valued) take(opt, "");
      continue;
    }
    // A cluster of flags ends at the first letter that takes a value: the rest of the
    // word, or the next word.
    for (std::size_t k = 1; k < a.size(); ++k) {
      std::string opt = std::string("-") + a[k];
      if (short_valued.find(a[k]) == std::string_view::npos) {
        take(opt, "");
        continue;
      }
      // For sed, "-nes/a/b/" gives the flag -n and then -e with the value "s/a/b/".
      if (k + 1 < a.size()) take(opt, a.substr(k + 1));
      else if (i + 1 < w.size()) take(opt, w[++i]);
      break;
    }
  }
  return operand;
}

// A program file an option names: its text when the text wrote it; unread when it wrote
// it with content unknown; the program's own file (nothing) otherwise.
void ProgramFile(const std::string& path, KeysContext& ctx, std::string& program, KeyRuns& r, std::string_view what) {
  auto text = ctx.file_text ? ctx.file_text(path) : std::nullopt;
  if (text && *text) program += **text + "\n";
  else if (text) r.unseen.push_back(std::string(what) + " the command wrote");
}

KeyRuns AwkProgramRuns(const Words& w, KeysContext& ctx) {
  KeyRuns r;
  std::string program;
  // Kept apart from whether program is empty: after -f with a file of unknown text the program is
  // still empty, yet the first operand is a data file and must not be read as awk code.
  bool has_program = false;
  auto operand = ScriptOptions(
      w, {"--file", "--source", "--include", "--load", "--exec", "--assign", "--field-separator"}, "fvFeiElW",
      {"--file", "--source", "--include", "--load", "--exec", "--assign", "--field-separator"}, false,
      [&](const std::string& opt, const std::string& value) {
        if (opt == "-e" || opt == "--source") {
          // Pieces are joined in the order given, each ending in a line feed so that two of them
          // cannot merge into one statement.
          program += value + "\n";
          has_program = true;
        } else if (opt == "-f" || opt == "--file" || opt == "-E" || opt == "--exec" || opt == "-i" ||
                   opt == "--include") {
          has_program = true;
          ProgramFile(value, ctx, program, r, "an awk program");
        } else if (opt == "-l" || opt == "--load") {
          r.unseen.push_back("an awk extension loaded as code: " + value);
        }
      });
  if (!has_program && operand) program = *operand;
  MergeRuns(r, AwkRuns(program));
  return r;
}

// ---- sed ----------------------------------------------------------------------------

// The end of the text a sed command takes to the end of its line (a, i, c, r, w, e...),
// with backslash-newline continuing it.
std::size_t SedLineEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
  // The skip over an escaped character can step past the end, so the result is capped. It points
  // at the line feed itself, which SedRuns then passes as a separator.
  return std::min(i, s.size());
}

// One part of an s command up to its unescaped delimiter; i is left after it.
std::string SedPart(std::string_view s, std::size_t& i, char d) {
  // Backslashes stay in the result because the caller needs them to tell \1 from 1. With "/" as
  // delimiter, "a\/b/c" returns "a\/b" and leaves i on the c. If the delimiter is missing, i ends
  // one past the end and the caller's loops stop.
  std::string out;
  while (i < s.size() && s[i] != d) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i];
      out += s[i + 1];
      i += 2;
    } else {
      out += s[i++];
    }
  }
  ++i;
  return out;
}

std::string TrimBlanks(std::string_view s) {
  // Only blanks and tabs are cut, and a string made of nothing else gives an empty result.
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The script is read in one pass, and each branch must leave i further on. Text that belongs to a
// command has to be skipped whole, or its letters would be taken for commands.
KeyRuns SedRuns(std::string_view s) {
  KeyRuns r;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '!') {
      ++i;
      continue;
    }
    // Addresses: numbers, $, /regex/ or \%regex%, steps and ranges.
    if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+') {
      // Addresses are passed byte by byte without being understood. A command counts whatever
      // lines it applies to.
      ++i;
      continue;
    }
    if (c == '/' || c == '\\') {
      // In \%regex% the character after the backslash is the delimiter. A plain "/" is its own
      // delimiter, and i then moves to the first byte of the expression.
      char d = c == '/' ? '/' : (i + 1 < s.size() ? s[++i] : '/');
      ++i;
      SedPart(s, i, d);
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      continue;
    }
    if (c == '#' || c == ':') {
      i = SedLineEnd(s, i);
      continue;
    }
    ++i;
    if (c == 'a' || c == 'i' || c == 'c' || c == 'r' || c == 'R' || c == 'w' || c == 'W' || c == 'b' || c == 't' ||
        c == 'T') {
      // Text and file names run to the end of the line, ";" included, so the e in "a some e text"
      // is no command. Branch labels also end at a ";".
      std::size_t e = (c == 'b' || c == 't' || c == 'T') ? s.find_first_of(";\n", i) : SedLineEnd(s, i);
      i = e == std::string_view::npos ? s.size() : e;
      continue;
    }
    if (c == 'e') {
      std::size_t e = SedLineEnd(s, i);
      std::string command = TrimBlanks(s.substr(i, e - i));
      i = e;
      // A bare e runs whatever line sed is holding, which depends on its input. With text behind
      // it, as in "e ls", the command is known.
      if (command.empty()) r.unseen.push_back("sed runs its pattern space as a command");
      else AddLine(r, command);
      continue;
    }
    if (c == 'y' && i < s.size()) {
      char d = s[i++];
      // The two lists of characters are skipped so that an e or s among them is not read as a
      // command.
      SedPart(s, i, d);
      SedPart(s, i, d);
      continue;
    }
    if (c == 's' && i < s.size()) {
      // Whatever byte follows the s is the delimiter. The order of the next two calls matters,
      // since each leaves i at the start of the next part.
      char d = s[i++];
      std::string regex = SedPart(s, i, d);
      std::string replacement = SedPart(s, i, d);
      bool exec = false;
      while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
        if (s[i] == 'e') exec = true;
        // The w flag takes a file name up to the end of the line, so an e in that name must not
        // count as the flag that runs the result.
        if (s[i] == 'w') {
          i = SedLineEnd(s, i);
          break;
        }
        ++i;
      }
      if (!exec) continue;
      // The pattern space after the substitution runs: known when the whole line is
      // replaced by literal text.
      bool whole = OneOf(regex, {".*", "^.*", "^.*$", ".*$"});
      // Any "&" counts as a copy of the matched text, even an escaped one, so such a replacement
      // is reported and not read.
      bool literal = replacement.find('&') == std::string::npos;
      for (std::size_t k = 0; k + 1 < replacement.size(); ++k) {
        if (replacement[k] == '\\' && replacement[k + 1] >= '0' && replacement[k + 1] <= '9') literal = false;
        // An escaped character is stepped over as a pair. In "\\1" the first backslash escapes the
        // second, so the 1 is plain text and not a group.
        if (replacement[k] == '\\') ++k;
      }
      if (whole && literal) {
        std::string text;
        for (std::size_t k = 0; k < replacement.size(); ++k) {
          if (replacement[k] == '\\' && k + 1 < replacement.size()) {
            char e = replacement[++k];
            text += e == 'n' ? '\n' : e;
          } else {
            text += replacement[k];
          }
        }
        AddLine(r, text);
      } else {
        r.unseen.push_back("sed runs a substituted line as a command");
      }
      continue;
    }
    // Other commands take no text (q and l take a number).
  }
  return r;
}

namespace {

KeyRuns SedProgramRuns(const Words& w, KeysContext& ctx) {
  KeyRuns r;
  std::string script;
  bool has_script = false, sandbox = false;
  auto operand = ScriptOptions(
      w, {"--expression", "--file", "--sandbox", "--line-length", "--in-place", "--null-data", "--quiet", "--silent",
          "--separate", "--debug", "--posix", "--regexp-extended", "--unbuffered", "--follow-symlinks", "--binary",
          "--zero-terminated"},
      "efl", {"--expression", "--file", "--line-length"}, true, [&](const std::string& opt, const std::string& value) {
        if (opt == "-e" || opt == "--expression") {
          // The line feed ends the piece, so text taken by an a or i command in one -e does not
          // swallow the next.
          script += value + "\n";
          has_script = true;
        } else if (opt == "-f" || opt == "--file") {
          has_script = true;
          ProgramFile(value, ctx, script, r, "a sed script");
        }
        sandbox |= opt == "--sandbox";  // e, r and w are refused
      });
  // The result is empty even if a script file had already added a note, because no script can run
  // a command in this mode.
  if (sandbox) return {};
  if (!has_script && operand) script = *operand;
  MergeRuns(r, SedRuns(script));
  return r;
}

}  // namespace

// ---- ex and vim ---------------------------------------------------------------------

KeyRuns ExRuns(std::string_view line) {
  KeyRuns r;
  std::string_view s = line;
  while (!s.empty()) {
    // Each turn reads one command from the front of s, and colons before it are skipped like
    // blanks.
    std::size_t b = s.find_first_not_of(" \t:");
    if (b == std::string_view::npos) break;
    s = s.substr(b);
    // A range before the command: numbers, ., $, %, marks, patterns, offsets.
    while (!s.empty()) {
      char c = s[0];
      if ((c >= '0' && c <= '9') || c == '.' || c == '$' || c == '%' || c == ',' || c == ';' || c == '+' ||
          c == '-' || c == ' ') {
        s.remove_prefix(1);
      } else if (c == '\'' && s.size() > 1) {
        // A mark is the quote and the one letter behind it.
        s.remove_prefix(2);
      } else if ((c == '/' || c == '?') && s.size() > 1) {
        // The pattern ends at the next character of the same kind. Without one, the rest of the
        // line is pattern and no command is left.
        std::size_t e = s.find(c, 1);
        s.remove_prefix(e == std::string_view::npos ? s.size() : e + 1);
      } else {
        break;
      }
    }
    if (s.empty()) break;
    if (s[0] == '!') {
      // ! takes the rest of the line, "|" included.
      std::string command = TrimBlanks(s.substr(1));
      // In "1,$!sort | uniq" the range is gone by now and "sort | uniq" is added whole, since the
      // bar belongs to the shell.
      if (!command.empty()) AddLine(r, command);
      return r;
    }
    std::size_t e = 0;
    while (e < s.size() && ((s[e] >= 'a' && s[e] <= 'z') || (s[e] >= 'A' && s[e] <= 'Z'))) ++e;
    std::string name(s.substr(0, e));
    std::string_view rest = s.substr(e);
    // Only a "!" right behind the name forces the command. In "w !sh" a blank stands between them,
    // so the "!" stays in the argument and marks a shell command.
    bool bang = !rest.empty() && rest[0] == '!';
    if (bang) rest.remove_prefix(1);
    std::size_t bar = rest.find('|');
    std::string_view arg = rest.substr(0, bar);
    std::string_view after = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    std::string targ = TrimBlanks(arg);
    if (OneOf(name, {"sil", "sile", "silen", "silent", "keepj", "keepjumps", "noa", "noautocmd"})) {
      // These words only modify the command behind them, so reading goes on with the rest: "silent
      // !ls" is next seen as "!ls".
      s = rest;
      continue;
    }
    if (OneOf(name, {"r", "re", "rea", "read", "w", "wr", "wri", "writ", "write", "e", "ed", "edi", "edit"}) &&
        targ.starts_with("!")) {
      // The command is cut from rest and not from arg, because arg ends at the first bar: "r !ls |
      // wc" must give "ls | wc".
      std::string command = TrimBlanks(std::string_view(TrimBlanks(rest)).substr(1));
      if (!command.empty()) AddLine(r, command);
      return r;
    }
    if (name.empty() && !rest.empty() && OneOf(std::string(1, rest[0]), {"&", "~", "<", ">", "="})) {
      s = after;
      continue;
    }
    if (OneOf(name, {"ter", "term", "termi", "termin", "termina", "terminal"})) {
      if (!targ.empty() && !targ.starts_with("++")) AddLine(r, targ);
      else r.unseen.push_back("a terminal vim opens");
      return r;
    }
    // These commands edit, save, set options or leave, and are passed over up to the next bar. The
    // size must equal the number of names: spare entries would be empty and match a command
    // without a name.
    static const std::array<std::string_view, 60> quiet = {
        "q",     "qu",    "qui",      "quit",    "qa",     "qall",   "quita",   "quitall", "wq",     "wqa",
        "wqall", "x",     "xi",       "xit",     "xa",     "xall",   "exi",     "exit",    "w",      "wr",
        "wri",   "writ",  "write",    "up",      "update", "sav",    "saveas",  "e",       "ed",     "edi",
        "edit",  "se",    "set",      "setl",    "setlocal", "setg", "setglobal", "sy",    "syntax", "filet",
        "filetype", "noh", "nohlsearch", "ret",  "retab",  "u",      "undo",    "red",     "redo",   "d",
        "de",    "delete", "j",       "join",    "s",      "substitute", "sor", "sort",    "wn",     "n"};
    // A replacement that starts with \= is an expression vim evaluates and may call functions, so
    // a command holding it is not passed over.
    if (std::find(quiet.begin(), quiet.end(), name) != quiet.end() && arg.find("\\=") == std::string_view::npos) {
      s = after;
      continue;
    }
    if (name.empty() && rest.empty()) break;
    // The note covers the rest of the line too, since reading stops here. A command without
    // letters is shown by its first 16 bytes at most.
    r.unseen.push_back("a vim command the guard does not read: " + std::string(name.empty() ? s.substr(0, 16) : name));
    return r;
  }
  return r;
}

namespace {

bool IsVim(std::string_view n) {
  return OneOf(n, {"vim", "vi", "nvim", "ex", "view", "vimdiff", "gvim", "nex", "vim.basic", "vim.tiny"});
}

KeyRuns VimProgramRuns(const Words& w, KeysContext& ctx) {
  KeyRuns r;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    // What follows "--" is file names, even when they begin with a dash or a plus.
    if (a == "--") break;
    if ((a == "-c" || a == "--cmd") && i + 1 < w.size()) {
      MergeRuns(r, ExRuns(w[++i]));
    } else if (a.starts_with("+") && a.size() > 1 && !std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               a[1] != '/') {
      // "+wq" is a command like -c wq. "+12" goes to a line and "+/word" searches, so those two
      // forms are left out by the condition.
      MergeRuns(r, ExRuns(a.substr(1)));
    } else if ((a == "-S" || a == "-u" || a == "-s" || a == "-W" || a == "-w") && i + 1 < w.size()) {
      // The value is taken before the option is judged, so that it is never read as an option or a
      // "+" command itself.
      std::string file = w[++i];
      // These are special words for -u and name no file.
      if (a == "-u" && OneOf(file, {"NONE", "NORC", "DEFAULTS"})) continue;
      if (a == "-W" || a == "-w") continue;  // where typed keys are recorded
      auto text = ctx.file_text ? ctx.file_text(file) : std::nullopt;
      if (a == "-s") {
        // Normal-mode keys read from a file: they may type any command.
        r.unseen.push_back("keys vim reads from a file: " + file);
      } else if (text && *text) {
        std::string_view t = **text;
        std::size_t p = 0;
        while (p < t.size()) {
          std::size_t e = t.find('\n', p);
          if (e == std::string_view::npos) e = t.size();
          std::string_view l = t.substr(p, e - p);
          // A line that begins with a double quote is a comment in vim's language.
          if (!TrimBlanks(l).empty() && !TrimBlanks(l).starts_with("\"")) MergeRuns(r, ExRuns(l));
          p = e + 1;
        }
      } else if (text) {
        r.unseen.push_back("a vim script the command wrote");
      }
    }
  }
  return r;
}

}  // namespace

// ---- gdb ----------------------------------------------------------------------------

KeyRuns GdbRuns(std::string_view line) {
  KeyRuns r;
  std::string l = TrimBlanks(line);
  if (l.empty() || l.starts_with("#")) return r;
  // "!" hands the line to a shell. "|" sends a gdb command's output to one: "| info registers |
  // less" adds only less.
  if (l.starts_with("!") || l.starts_with("|")) {
    std::string rest = TrimBlanks(std::string_view(l).substr(1));
    if (l[0] == '|') {
      std::size_t bar = rest.find('|');
      rest = bar == std::string::npos ? rest : TrimBlanks(std::string_view(rest).substr(bar + 1));
    }
    if (!rest.empty()) AddLine(r, rest);
    return r;
  }
  std::size_t e = l.find_first_of(" \t");
  std::string name = l.substr(0, e);
  std::string arg = e == std::string::npos ? std::string() : TrimBlanks(std::string_view(l).substr(e));
  if (OneOf(name, {"shell", "she", "shel"})) {
    if (!arg.empty()) AddLine(r, arg);
    else r.unseen.push_back("a shell gdb starts");
  } else if (name == "pipe") {
    std::size_t bar = arg.find('|');
    if (bar != std::string::npos) AddLine(r, TrimBlanks(std::string_view(arg).substr(bar + 1)));
  } else if (OneOf(name, {"make", "mak"})) {
    // make is started as an ordinary command, so it goes into the script with its arguments.
    AddLine(r, "make " + arg);
  } else if (OneOf(name, {"python", "py", "python-interactive", "pi"})) {
    // Python is no shell text, so it goes into code with the interpreter's name and not into
    // script.
    if (!arg.empty()) r.code.emplace_back("python3", arg);
    else r.unseen.push_back("python code gdb reads");
  } else if (OneOf(name, {"guile", "gu", "guile-repl", "eval", "source", "so", "define", "document"})) {
    r.unseen.push_back("gdb code the guard does not read: " + name);
  } else if (l.find("system") != std::string::npos || l.find("exec") != std::string::npos ||
             l.find("popen") != std::string::npos) {
    // The words are looked for anywhere in the line, so "call system(...)" and "print popen(...)"
    // are both noticed without parsing the expression.
    r.unseen.push_back("a gdb command that calls a program's functions");
  }
  return r;
}

namespace {

KeyRuns GdbProgramRuns(const Words& w, KeysContext& ctx) {
  KeyRuns r;
  // The program behind --args starts only when some gdb command starts it: "gdb -ex run --args ls
  // /tmp" adds the ls with its argument, and without the -ex nothing is added for it.
  bool runs = false;
  std::optional<std::size_t> args_at;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string a = w[i];
    // gdb takes its long options with one dash or two, so they are brought to one form before
    // comparing.
    if (a.starts_with("--")) a = a.substr(1);
    std::string value;
    std::size_t eq = a.find('=');
    std::string opt = a.substr(0, eq);
    bool valued = OneOf(opt, {"-ex", "-eval-command", "-iex", "-init-eval-command", "-x", "-command", "-ix",
                              "-init-command"});
    if (a == "-args") {
      // All words from here on belong to the program being debugged, so an -ex among them is not
      // gdb's.
      args_at = i + 1;
      break;
    }
    if (!valued) continue;
    if (eq != std::string::npos) value = a.substr(eq + 1);
    else if (i + 1 < w.size()) value = w[++i];
    if (opt == "-ex" || opt == "-eval-command" || opt == "-iex" || opt == "-init-eval-command") {
      MergeRuns(r, GdbRuns(value));
      std::string first = TrimBlanks(value).substr(0, TrimBlanks(value).find(' '));
      runs |= OneOf(first, {"run", "r", "start", "starti"});
    } else {
      auto text = ctx.file_text ? ctx.file_text(value) : std::nullopt;
      if (text && *text) {
        MergeRuns(r, PromptRuns({"gdb"}, **text));
        // A plain search for the letters is enough here. It may say yes too often, which at worst
        // adds the program's command line without need.
        runs |= (**text).find("run") != std::string::npos || (**text).find("start") != std::string::npos;
      } else if (text) {
        r.unseen.push_back("a gdb script the command wrote");
      }
    }
  }
  // The program of --args runs with its arguments when a command runs it.
  if (args_at && *args_at < w.size() && runs) AddLine(r, JoinedCommand(View(w).subspan(*args_at)));
  return r;
}

KeyRuns ShellFileRuns(const Words& w, KeysContext& ctx) {
  KeyRuns r;
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] != "--rcfile" && w[i] != "--init-file") continue;
    auto text = ctx.file_text ? ctx.file_text(w[i + 1]) : std::nullopt;
    // The start-up file is shell text already, so it joins the script as it is. /dev/null is empty
    // and needs no note.
    if (text && *text) r.script += **text + "\n";
    else if (w[i + 1] != "/dev/null") r.unseen.push_back("a start-up file the shell is told to read: " + w[i + 1]);
    // The file name has been used and is skipped, so it is not compared with the option names.
    ++i;
  }
  return r;
}

}  // namespace

// ---- entry points -------------------------------------------------------------------

KeyRuns ProgramRuns(const Words& words, KeysContext& ctx) {
  // The program is picked by its name without the directory, so "/usr/bin/gawk" is handled as
  // gawk. Programs not listed here give an empty result, which means there is nothing further to
  // read.
  if (words.empty()) return {};
  std::string_view name = KeyBase(words[0]);
  if (name == "tmux") return TmuxArgvRuns(words, ctx);
  if (OneOf(name, {"awk", "gawk", "mawk", "nawk"})) return AwkProgramRuns(words, ctx);
  if (name == "sed" || name == "gsed") return SedProgramRuns(words, ctx);
  if (IsVim(name)) return VimProgramRuns(words, ctx);
  if (name == "gdb") return GdbProgramRuns(words, ctx);
  if (IsShell(name)) return ShellFileRuns(words, ctx);
  return {};
}

KeyRuns TmuxTextRuns(std::string_view text, KeysContext& ctx) {
  KeyRuns r;
  // Depth starts at 0, so the text gets the full budget of nested strings.
  TmuxStringRuns(text, ctx, r, 0);
  return r;
}

bool PromptReadsStdin(const Words& w) {
  if (w.empty()) return false;
  std::string_view name = KeyBase(w[0]);
  // These names take commands from standard input whatever their options are. ex and nex must be
  // settled before the IsVim test, which also knows them but asks for an option.
  if (name == "gdb" || name == "ed" || name == "red") return true;
  if (name == "ex" || name == "nex") return true;
  if (IsVim(name)) {
    // vim reads ex commands from its input in ex mode (-e, -E, -es).
    return std::any_of(w.begin() + 1, w.end(), [](const std::string& a) {
      // Only words with a single dash count, so "-es" matches and a long option with an e in it
      // does not.
      return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("eE") != std::string::npos;
    });
  }
  return false;
}

KeyRuns PromptRuns(const Words& w, std::string_view text) {
  KeyRuns r;
  if (w.empty()) return r;
  std::string_view name = KeyBase(w[0]);
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(p, e - p);
    // p moves behind the line feed, so a last line without one is still read, and text that ends
    // in one adds no empty line.
    p = e + 1;
    if (name == "gdb") {
      MergeRuns(r, GdbRuns(line));
    } else if (name == "ed" || name == "red") {
      // ed's ! command, and e, r and w of a command's output or input.
      std::string l = TrimBlanks(line);
      // The address in front of the command is skipped: "1,5w !sh" leaves "w !sh", from which "sh"
      // is added.
      std::size_t k = 0;
      while (k < l.size() && std::string_view("0123456789.,;$+-'/ ").find(l[k]) != std::string_view::npos) ++k;
      std::string_view cmd = std::string_view(l).substr(k);
      if (cmd.starts_with("!")) AddLine(r, cmd.substr(1));
      else if (cmd.size() > 1 && std::string_view("erwEW").find(cmd[0]) != std::string_view::npos &&
               TrimBlanks(cmd.substr(1)).starts_with("!"))
        AddLine(r, TrimBlanks(cmd.substr(1)).substr(1));
    } else {
      // Any other name is taken for an ex-style editor, so callers should pass only programs for
      // which PromptReadsStdin is true, or gdb.
      MergeRuns(r, ExRuns(line));
    }
  }
  return r;
}

std::vector<std::pair<std::string, std::string>> StartupVariables(
    const std::vector<std::pair<std::string, std::string>>& assigned, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [var, value] : assigned) {
    // An empty value names no file to read at start-up.
    if (value.empty()) continue;
    if (var == "BASH_ENV") out.emplace_back(var, value);
    // ENV is read by an interactive sh; a value that is no path is some program's own
    // setting (ENV=production).
    bool pathlike = value.find_first_of("/~$`") != std::string::npos || value.ends_with(".sh") || value.starts_with(".");
    if (var == "ENV" && (pathlike || IsShell(KeyBase(name)))) out.emplace_back(var, value);
  }
  // The pairs keep the order in which they were assigned, and a variable assigned twice appears
  // twice.
  return out;
}

// A shortened name counts only if one listed name begins with it. With sed's list "--sa" gives
// "--sandbox", while "--s" fits several and gives nothing, as does a bare "--".
std::optional<std::string> LongOption(std::string_view word, std::initializer_list<std::string_view> names) {
  if (word.size() < 3 || !word.starts_with("--")) return std::nullopt;
  std::optional<std::string> found;
  for (std::string_view n : names) {
    if (n == word) return std::string(n);
    if (n.starts_with(word)) {
      // The second name that fits ends the search at once. In a list where one name begins two
      // others, the short one must therefore come before them to be found by its full spelling.
      if (found) return std::nullopt;
      found = std::string(n);
    }
  }
  return found;
}

}  // namespace guard
