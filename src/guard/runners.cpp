// Runners that read code from files and settings (see runners.h). Every reading here
// works on what the text itself wrote: a file the text did not write belongs to the
// project and is not looked at, so a checkout's own Makefile, CMakeLists.txt or
// build.gradle never makes an ordinary build noisy.
#include "guard/runners.h"
#include "guard/path_parts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "guard/guard.h"
#include "lib/sorted_words.h"
#include "lib/text.h"

namespace guard {

namespace runners_impl {

using Words = std::vector<std::string>;

using pathparts::LastComponent;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whitespace-separated words ("a b  c" gives three); double quotes hold a word together
// as runners read their option strings (NODE_OPTIONS, MAKEFLAGS).
Words SplitWords(std::string_view s) {
  Words out;
  std::string cur;
  // in tells an empty quoted word from no word at all, so a "" b gives three words with an empty
  // one in the middle. A quote may also open inside a word: a"b c"d becomes the single word ab cd.
  // Backslash has no special meaning here.
  bool in = false, quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      in = true;
      continue;
    }
    if (Blank(c) && !quoted) {
      if (in) out.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is emptied before the next word is
      // collected.
      cur.clear();
      in = false;
      continue;
    }
    cur += c;
    in = true;
  }
  // Reached with quoted still true when a quote is never closed; the rest of the text, blanks
  // included, then counts as one last word.
  if (in) out.push_back(std::move(cur));
  return out;
}

// Quoting is not weighed, so a literal dollar sign in a value also counts as an expansion. The
// callers have no path to look up for such a value, which is why they test this before they call
// Abs.
bool Dynamic(std::string_view v) { return v.find_first_of("$`") != std::string_view::npos; }

// Strictly below: /a/b is inside /a, while /a itself and /ab are not. dir must come without a
// trailing slash. The root is handled apart because it already ends in a slash, and the general
// test would then look for a second one at path[1].
bool Inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Looks at the first argument alone, so a help option that follows other words does not make the
// command a mere question.
bool IsHelpOnly(const Words& w) {
  if (w.size() < 2) return false;
  const std::string& a = w[1];
  return a == "--version" || a == "-V" || a == "--help" || a == "-h" || a == "help" || a == "version";
}

// The value of an option given as "--opt value", "--opt=value" or, for a short one,
// "-ovalue"; every occurrence.
Words OptionValues(const Words& w, std::initializer_list<std::string_view> names) {
  Words out;
  // Starts at 1 because element 0 is the program or subcommand. Callers with a list that lacks
  // such a head put one in front, as GoReads does with the words of GOFLAGS.
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--") break;
    for (std::string_view n : names) {
      // i stays where it is after a value is taken, so that value is looked at again as a word of
      // its own on the next turn. An option that ends the list without a value adds nothing.
      if (a == n && i + 1 < w.size()) {
        out.push_back(w[i + 1]);
      } else if (n.starts_with("--") && a.size() > n.size() && a.starts_with(n) && a[n.size()] == '=') {
        // With --file=a.mk and the name --file, index 6 holds the equals sign and the value starts
        // at 7: a.mk.
        out.push_back(a.substr(n.size() + 1));
      } else if (!n.starts_with("--") && n.size() == 2 && a.size() > 2 && a.starts_with(n) && a[1] != '-') {
        // For a two-character name the rest of the word is the value: -fa.mk gives a.mk. The
        // double-dash test before this keeps long names out of the rule.
        out.push_back(a.substr(2));
      }
    }
  }
  return out;
}

// One reading of one command: what it adds to the answer, with each file read once
// per text.
class Reader {
 public:
  // Holds references alone, so the four arguments must outlive the object. RunnerReads builds it
  // on its stack, and what the readers find lands directly in the RunnerCode it returns.
  Reader(const MadeFiles& made, const std::string& dir, std::set<std::string, std::less<>>& seen, RunnerCode& out)
      : made_(made), dir_(dir), seen_(seen), out_(out) {}

  const MadeFiles& made_;
  // Relative names in the command are resolved against this folder. A runner that changes folder
  // by an option, as make does with -C, keeps its own copy rather than altering this one.
  const std::string& dir_;
  // Belongs to the caller of RunnerReads, so passing the same set for the next command is what
  // keeps a finding from being given twice.
  std::set<std::string, std::less<>>& seen_;
  RunnerCode& out_;

  // Returns true the first time a path, a purpose and a content size come together, and records
  // them in the same step. Asking therefore uses the answer up: a second call with the same
  // arguments gives false, so call it right before acting on the result.
  bool First(std::string_view what, std::string_view path, const std::optional<std::string>* content) {
    std::string key(path);
    // The zero bytes keep the three parts apart; without them the path ab with purpose c and the
    // path a with purpose bc would make one key.
    key += '\0';
    key += what;
    key += '\0';
    // The length stands for the content, so a file that was written again with another length is
    // read again. Content that is not known and a null pointer both become a question mark.
    key += content && *content ? std::to_string((*content)->size()) : std::string("?");
    return seen_.insert(std::move(key)).second;
  }

  // Code that runs unread: the file's content (or the value) is what is known of it.
  void Hide(const std::string& why, const std::string& path, const std::optional<std::string>& content) {
    if (!First(why, path, &content)) return;
    // When the content is not known the path takes its place, so the entry still has some text to
    // show.
    out_.unread.push_back({why + ": " + path, content ? *content : path});
  }
  void HideValue(const std::string& why, const std::string& value) {
    // The value plays the path's part in the key. Unlike Hide, the reason is passed on as given,
    // without the value added to it.
    if (!First(why, value, nullptr)) return;
    out_.unread.push_back({why, value});
  }
  // A file that runs as shell text: read when plain, else unread.
  void ShellFile(const std::string& why, const std::string& path, const std::optional<std::string>& content,
                 const std::string& run_in = "") {
    // Unknown content cannot be handed on as shell text, so it turns into an unread entry under
    // the caller's reason.
    if (!content) return Hide(why, path, content);
    // The key says shell instead of why, so a file that two runners both start as a script is
    // added once, whichever reason came first.
    if (!First("shell", path, &content)) return;
    // The cd line in front makes relative names inside the script resolve from run_in; with run_in
    // empty the content goes out unchanged.
    out_.shell.push_back(run_in.empty() ? *content : "cd " + ShellQuoted(run_in) + "\n" + *content);
  }
  // Whether a pass over every file the text wrote is due: once per runner kind until
  // the text writes again (a long text runs python many times between two writes).
  bool PassDue(std::string_view kind) { return First(kind, "\x01writes " + std::to_string(made_.writes), nullptr); }

  void ScriptFile(const std::string& via, const std::string& path, const std::string& content) {
    std::optional<std::string> c(content);
    // The interpreter's name is part of the key, so one file can be handed on once for python3 and
    // once for node. The copy into an optional is there just to fit what First takes.
    if (!First(via, path, &c)) return;
    out_.scripts.push_back({via, content});
  }

  const std::optional<std::string>* WrittenAt(const std::string& path) const {
    // The result has three states: null when the text did not write the path, a pointer to an
    // empty optional when it did but the content is not known, and a pointer to the text
    // otherwise. Test both levels before reading. The pointer leads into made_.written and is good
    // as long as that map is unchanged.
    auto it = made_.written.find(path);
    return it == made_.written.end() ? nullptr : &it->second;
  }
  // Whether the text wrote, copied or linked the path.
  bool Made(const std::string& path) const {
    // Wider than WrittenAt: a linked or copied path counts here although it may have no entry in
    // written, so a true answer does not mean that WrittenAt returns something.
    return made_.written.contains(path) || made_.links.contains(path) || made_.copies.contains(path);
  }

  // Written files whose name or path the test picks out, each with its content.
  template <class Pred>
  void EachWritten(Pred pred, const std::function<void(const std::string&, const std::optional<std::string>&)>& f) {
    for (const auto& [path, content] : made_.written) {
      if (pred(path)) f(path, content);
    }
  }

  // Files a runner reads as code, named anywhere: unread when the text wrote them.
  void HideNamed(const std::string& runner, std::initializer_list<std::string_view> names,
                 std::initializer_list<std::string_view> suffixes, std::initializer_list<std::string_view> parts,
                 bool fold_case = false) {
    std::string why = "a file " + runner + " reads as code, which the command wrote";
    // Each written path is tried in three ways: its last component equal to a name, its last
    // component ending in a suffix, or a part found anywhere in the full path. The folder the
    // runner starts in plays no role, so a match elsewhere in the tree is reported too.
    for (const auto& [path, content] : made_.written) {
      std::string base(LastComponent(path));
      // Folding touches the last component alone. With fold_case set, names and suffixes must be
      // given in lower case or they cannot match, while parts are still compared with the path as
      // written.
      if (fold_case) base = lib::AsciiLower(base);
      bool hit = std::find(names.begin(), names.end(), base) != names.end() ||
                 std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return base.ends_with(s); }) ||
                 std::any_of(parts.begin(), parts.end(),
                             [&](std::string_view p) { return path.find(p) != std::string::npos; });
      if (hit) Hide(why, path, content);
    }
  }
  // Files named by a runner's options: unread when the text made them.
  void HideOptionFiles(const std::string& runner, const Words& w, std::initializer_list<std::string_view> options) {
    for (const std::string& v : OptionValues(w, options)) {
      std::string p = Abs(v, dir_);
      // Comes before the look-up because the path of an expansion is not known yet. A plain name
      // that the text did not make matches neither branch and is passed over.
      if (Dynamic(v)) {
        HideValue("a file " + runner + " reads as code, named by an expansion", v);
      } else if (Made(p)) {
        // Null for a file that was merely linked or copied; Hide then gets nullopt and shows the
        // path instead of a content.
        const std::optional<std::string>* c = WrittenAt(p);
        Hide("a file " + runner + " reads as code, which the command made", p, c ? *c : std::nullopt);
      }
    }
  }

  // A program a runner starts its commands with (make's SHELL, npm's script shell, go's
  // -toolexec): a shell is ordinary, a script the text wrote runs as written; any other
  // program (one of the project's, a name only known as it runs) runs unread.
  void ShellProgram(const std::string& what, const std::string& value) {
    // An empty value names no program, so there is nothing to report.
    if (value.empty()) return;
    static const std::array<std::string_view, 9> shells = {"sh",   "bash", "dash", "zsh", "ksh",
                                                           "mksh", "ash",  "yash", "posh"};
    if (Dynamic(value)) return HideValue(what + " only known as it runs", value);
    std::string p = Abs(value, dir_);
    // Comes before the list of shell names: a script the text wrote at ./bash would otherwise pass
    // as an ordinary shell on the strength of its name.
    if (const std::optional<std::string>* c = WrittenAt(p))
      return ShellFile(what + ", a script the command wrote", p, *c);
    // Same reason as above for links and copies: their names say nothing about what they lead to,
    // so they are reported before the name is compared.
    if (Made(p)) return HideValue(what + ", a program the command linked or copied", value);
    std::string_view b = LastComponent(value);
    bool shell = std::find(shells.begin(), shells.end(), b) != shells.end();
    // Only the last component was compared, so the whole value is searched for blanks and shell
    // signs as well. For "/opt/run /bin/sh" the last component is sh, yet the program started is
    // /opt/run, and the blank gives it away.
    if (!shell || value.find_first_of(" \t;|&<>()'\"") != std::string::npos)
      HideValue(what + ", a program of its own", value);
  }
};

// ---- make ---------------------------------------------------------------------------

bool KnownShellPath(std::string_view v) {
  // The last component has to be the bare name: /bin/bash is known, while in "/bin/bash -e" it is
  // "bash -e" and the answer is no. This list is shorter than the one in ShellProgram.
  std::string_view b = LastComponent(v);
  return b == "sh" || b == "bash" || b == "dash" || b == "zsh" || b == "ksh";
}

// The shell flags make passes are ordinary when they are options alone ("-c", "-ec",
// "-eu -o pipefail -c").
bool PlainShellFlags(std::string_view v) {
  // Traced for "-eu -o pipefail -c": -eu is letters alone, -o ends in o so pipefail is taken as
  // its name and checked apart, and -c comes last and holds a c, so the answer is true. Long
  // options, digits and shell signs fail the letter check.
  Words w = SplitWords(v);
  if (w.empty()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a.size() < 2 || a[0] != '-' ||
        a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 1) != std::string::npos)
      return false;
    // "-o name" and "-euo name": the option's name follows.
    if (a.back() == 'o' && i + 1 < w.size()) {
      // Steps over the option's name, which has no dash and would fail the check at the top of the
      // loop.
      ++i;
      if (w[i].find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) return false;
    }
  }
  // make puts the recipe's text right behind the flags, so the last word has to hold the c that
  // makes the shell take it as a command.
  return w.back().find('c') != std::string::npos;
}

}  // namespace runners_impl

MakeCode MakefileCode(std::string_view text) {
  using namespace runners_impl;
  // Works in four passes: cut the text into logical lines, scan the raw text for functions that
  // run commands, collect the variables, then turn the recipes into shell text. The variables come
  // before any recipe since make expands recipes after it has read the whole makefile, so a recipe
  // sees values set below it.
  MakeCode out;
  auto unread = [&](std::string why) {
    // Each reason is kept once, however many lines give rise to it.
    if (std::find(out.unread.begin(), out.unread.end(), why) == out.unread.end()) out.unread.push_back(std::move(why));
  };
  // Logical lines: a line that ends in an odd number of backslashes goes on; a recipe's
  // continuation loses one leading tab, as make passes it to the shell.
  struct Line {
    std::string text;
    // Decided by a tab at the start of the first physical line. That tab is not kept in text.
    bool recipe;
  };
  std::vector<Line> lines;
  // Values are stored as written, with their references unexpanded; expand follows them when a
  // recipe uses them.
  std::map<std::string, std::string, std::less<>> vars;
  // Names given differing values, or defined again by a define block. No order of assignment is
  // tracked, so expand refuses to choose between the values.
  std::set<std::string, std::less<>> twice;
  std::size_t i = 0;
  bool in_define = false;
  std::string define_name, define_value;
  while (i < text.size()) {
    std::string logical;
    bool recipe = text[i] == '\t';
    for (bool first = true;; first = false) {
      std::size_t e = text.find('\n', i);
      if (e == std::string_view::npos) e = text.size();
      std::string_view part = text.substr(i, e - i);
      // A file with CRLF line ends would otherwise hide a trailing backslash behind the carriage
      // return.
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
      if (recipe && !first && part.starts_with('\t')) part.remove_prefix(1);
      if (recipe && first) part.remove_prefix(1);
      i = e + 1;
      std::size_t slashes = 0;
      while (slashes < part.size() && part[part.size() - 1 - slashes] == '\\') ++slashes;
      // Two backslashes are an escaped one, so a line ending in one or three goes on and a line
      // ending in two does not. The second test stops at the end of the text: i may be one past it
      // after the last line, and substr would throw from there.
      bool more = slashes % 2 == 1 && i < text.size();
      if (recipe) {
        logical += part;
        if (!more) break;
        // A recipe keeps its backslash and line break because the shell is the one that joins
        // them.
        logical += '\n';
      } else {
        // Outside recipes make itself joins the lines, so the backslash goes and a blank takes its
        // place.
        logical += more ? std::string(part.substr(0, part.size() - 1)) + " " : std::string(part);
        if (!more) break;
      }
    }
    // Lines of a define block belong to its value, whatever they look like: they are not kept in
    // lines, so a rule or an assignment inside takes effect here just through the variable that
    // holds it.
    if (in_define) {
      std::string_view t = logical;
      while (!t.empty() && Blank(t.front())) t.remove_prefix(1);
      if (t.starts_with("endef")) {
        in_define = false;
        if (vars.contains(define_name)) twice.insert(define_name);
        vars[define_name] = define_value;
      } else {
        define_value += (define_value.empty() ? "" : "\n") + logical;
      }
      continue;
    }
    if (!recipe) {
      std::string_view t = logical;
      while (!t.empty() && Blank(t.front())) t.remove_prefix(1);
      // Stripped from a view for the tests below, each word at most once and in this order. The
      // stored line keeps them, which is why the pass over the variables strips them again.
      for (std::string_view word : {"export ", "override ", "unexport ", "private "}) {
        if (t.starts_with(word)) t.remove_prefix(word.size());
      }
      if (t.starts_with("define ") || t.starts_with("define\t")) {
        in_define = true;
        std::string_view n = t.substr(7);
        while (!n.empty() && Blank(n.front())) n.remove_prefix(1);
        // "define NAME =" and "define NAME" both give NAME; when nothing ends the name, end is
        // npos and the rest of the line is taken.
        std::size_t end = n.find_first_of(" \t=:?+!");
        define_name = std::string(n.substr(0, end));
        define_value.clear();
        continue;
      }
      for (std::string_view d : {"include ", "-include ", "sinclude ", "include\t", "-include\t", "sinclude\t"}) {
        if (!t.starts_with(d)) continue;
        std::string_view names = t.substr(d.size());
        if (Dynamic(names) || names.find_first_of("*?[") != std::string_view::npos) {
          unread("a makefile included by a name only known as it runs");
        }
        // Runs after an unread reason too, so on a line that mixes a computed name with plain ones
        // the plain ones are still returned for MakeReads to look up.
        for (std::string& n : SplitWords(names)) out.includes.push_back(std::move(n));
      }
      if (t.starts_with("load ") || t.starts_with("-load ")) unread("a make extension loaded as a shared object");
    }
    lines.push_back({std::move(logical), recipe});
  }

  // A command make runs as it reads the makefile ($(shell ...), NAME != ...): read as
  // shell text when it holds no make reference of its own ("$$" is the shell's "$").
  std::string parse_time;
  // "echo $$HOME" is added as "echo $HOME" and the result is true. "ls $(DIR)" gives false, as
  // does a lone dollar at the end, and then parse_time is unchanged because the text is appended
  // after the whole command has been gone through.
  auto shell_command = [&](std::string_view cmd) {
    std::string plain;
    for (std::size_t k = 0; k < cmd.size(); ++k) {
      if (cmd[k] == '$') {
        if (k + 1 >= cmd.size() || cmd[k + 1] != '$') return false;
        ++k;
      }
      plain += cmd[k];
    }
    parse_time += plain + "\n";
    return true;
  };
  // Functions that run a command or make code, and references whose name is computed.
  static const std::array<std::string_view, 4> running = {"eval", "file", "guile", "value"};
  // Goes over the raw text instead of the lines, so calls inside variable values, define blocks,
  // recipes and conditions are found alike.
  for (std::size_t k = 0; k + 1 < text.size(); ++k) {
    if (text[k] != '$') continue;
    if (text[k + 1] == '$') {
      // Steps over both signs: in $$(date) the second dollar must not be read as the start of a
      // make reference.
      ++k;
      continue;
    }
    if (text[k + 1] != '(' && text[k + 1] != '{') continue;
    std::size_t n = k + 2;
    if (n < text.size() && text[n] == '$') unread("a make reference whose name is computed as it runs");
    // A function name counts when a blank follows it: $(shell ls) is a call, while $(shell) is a
    // variable of that name.
    std::size_t e = n;
    while (e < text.size() && ((text[e] >= 'a' && text[e] <= 'z') || text[e] == '-')) ++e;
    if (e < text.size() && Blank(text[e]) && text.substr(n, e - n) == "shell") {
      char open = text[k + 1], close = open == '(' ? ')' : '}';
      // Counts nested brackets of the kind that opened the call. In $(shell echo $$(date)) the
      // inner pair takes depth to 2 and back to 1, so c stops at the last bracket and the command
      // is "echo $$(date)". k itself stays put, so references within the call are scanned as well.
      int depth = 1;
      std::size_t c = e;
      while (c < text.size() && depth > 0) {
        if (text[c] == open) ++depth;
        if (text[c] == close) --depth;
        if (depth > 0) ++c;
      }
      // c reaches the end when the bracket is never closed, and there is then no whole command to
      // read.
      if (c >= text.size() || !shell_command(text.substr(e + 1, c - e - 1))) {
        unread("a make function that runs a command built as it runs: shell");
      }
    } else if (e < text.size() && Blank(text[e]) &&
               std::find(running.begin(), running.end(), text.substr(n, e - n)) != running.end()) {
      unread("a make function that runs or makes code: " + std::string(text.substr(n, e - n)));
    }
  }

  // Variable definitions, as the recipes see them.
  for (const Line& l : lines) {
    if (l.recipe) continue;
    std::string_view t = l.text;
    while (!t.empty() && Blank(t.front())) t.remove_prefix(1);
    for (std::string_view word : {"export ", "override ", "private "}) {
      if (t.starts_with(word)) t.remove_prefix(word.size());
    }
    std::size_t eq = t.find('=');
    std::size_t colon = t.find(':');
    std::size_t semi = t.find(';');
    if (eq == std::string_view::npos) continue;
    // "target: NAME = value" is a target's variable: taken as the makefile's too.
    std::string_view left = t.substr(0, eq);
    if (colon != std::string_view::npos && colon < eq) {
      // These are the operators :=, ::= and :::=, where the colons stand directly before the
      // equals sign. Any other colon ahead of it ends a target list, so in "all: CFLAGS = -g" the
      // left side becomes CFLAGS.
      bool assign_op = colon + 1 == eq || (colon + 2 == eq && t[colon + 1] == ':') ||
                       (colon + 3 == eq && t.substr(colon, 3) == ":::");
      if (!assign_op) {
        if (semi != std::string_view::npos && semi < eq) continue;  // a recipe after ";"
        left = t.substr(colon + 1, eq - colon - 1);
      }
    }
    if (semi != std::string_view::npos && semi < eq) continue;
    // Taken before the next loop strips it: + stands for +=, ! for != and : for the colon forms,
    // while a plain = leaves a blank or a letter here.
    char op = left.empty() ? '\0' : left.back();
    while (!left.empty() && (left.back() == ':' || left.back() == '+' || left.back() == '?' || left.back() == '!' ||
                             Blank(left.back()))) {
      left.remove_suffix(1);
    }
    while (!left.empty() && Blank(left.front())) left.remove_prefix(1);
    // The last word is the name, so a modifier that is still in front, such as private in "all:
    // private X = 1", falls away and leaves X.
    std::string name(
        left.substr(left.find_last_of(" \t") == std::string_view::npos ? 0 : left.find_last_of(" \t") + 1));
    std::string_view value = t.substr(eq + 1);
    while (!value.empty() && Blank(value.front())) value.remove_prefix(1);
    if (op == '!' && !shell_command(value)) unread("a make variable set from a shell command built as it runs");
    // The first pass told recipes from other lines by their leading tab, so with another prefix
    // that division no longer holds.
    if (name == ".RECIPEPREFIX") unread("a makefile that changes its recipe prefix");
    if (name == "SHELL" || name == "MAKESHELL") {
      // The expansion test is needed beside the name test: $(DIR)/bash ends in a known shell name
      // although its folder is computed.
      if (!KnownShellPath(value) || Dynamic(value)) unread("a makefile that runs its recipes with a shell of its own");
    }
    if (name == ".SHELLFLAGS" && !PlainShellFlags(value)) unread("a makefile that passes its shell flags of its own");
    // Appending to a name not seen before drops to the branch below and sets it, since there is
    // nothing to put a blank behind.
    if (op == '+' && vars.contains(name)) {
      vars[name] += " " + std::string(value);
    } else {
      // Giving a variable the same value again leaves no doubt about it, so it does not go into
      // twice.
      if (vars.contains(name) && vars[name] != value) twice.insert(name);
      vars[name] = std::string(value);
    }
  }

  // Make's own reading of a recipe line: "$$" is "$", a variable the makefile sets is
  // its value, any other is the environment's variable of that name.
  auto expand = [&](std::string_view s, auto& self, int depth) -> std::string {
    // The lambda receives itself as self because it cannot name itself, and depth counts how far
    // values lead into other values. With CC unset by the makefile, "$(CC) -o $@ $(HOME)/a.c"
    // gives "cc -o target ${HOME}/a.c".
    std::string r;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (s[k] != '$' || k + 1 >= s.size()) {
        r += s[k];
        continue;
      }
      char c = s[k + 1];
      if (c == '$') {
        r += '$';
        ++k;
        continue;
      }
      std::string name;
      std::size_t end = k + 1;
      if (c == '(' || c == '{') {
        char close = c == '(' ? ')' : '}';
        // A blank before the closing bracket marks a function call and no bracket at all marks an
        // unclosed one. Either way just the dollar is copied and the scan goes on behind it, so
        // references among the arguments are still expanded.
        std::size_t e = s.find(close, k + 2);
        std::size_t space = s.find_first_of(" \t", k + 2);
        if (e == std::string_view::npos || (space != std::string_view::npos && space < e)) {
          r += s[k];  // a function: left for the shell, which reads its words as a command
          continue;
        }
        name = std::string(s.substr(k + 2, e - k - 2));
        end = e;
      } else {
        // Without brackets the name is a single character: $CC means the variable C followed by
        // the letter C.
        name = std::string(1, c);
      }
      k = end;
      // Two characters take in the folder and file forms: $(@D) and $(<F) become target just as $@
      // and $< do.
      if (name.size() <= 2 && std::string_view("@<^?*+|%").find(name[0]) != std::string_view::npos) {
        r += "target";  // automatic variables name files
        continue;
      }
      // make's own programs, when the makefile does not set them.
      static const std::map<std::string, std::string, std::less<>> defaults = {
          {"CC", "cc"}, {"CXX", "g++"},  {"CPP", "cc -E"}, {"FC", "f77"},  {"LD", "ld"},     {"AR", "ar"},
          {"AS", "as"}, {"RM", "rm -f"}, {"MAKE", "make"}, {"LEX", "lex"}, {"YACC", "yacc"}, {"INSTALL", "install"}};
      // The makefile's own value goes before make's default. A name that has neither is left as
      // ${NAME}, which the shell reads from its environment.
      auto it = vars.find(name);
      if (it == vars.end() && defaults.contains(name)) {
        r += defaults.at(name);
      } else if (it == vars.end()) {
        r += "${" + name + "}";
      } else if (twice.contains(name) || depth >= 8) {
        // Reached as well at depth 8, which is what ends the recursion for a variable that leads
        // back to itself, such as X = $(X).
        unread("a make variable with more than one value");
        r += "${" + name + "}";
      } else {
        r += self(it->second, self, depth + 1);
      }
    }
    return r;
  };

  // A line with a tab ahead of the first rule belongs to no target, so it is not taken as a
  // recipe.
  bool rule_seen = false;
  auto add_recipe = [&](std::string_view line) {
    // @, - and + are instructions to make and no part of the command: "@-rm x" is added as "rm x".
    // The recipes of the different targets all go into one script in file order, whichever target
    // was asked for.
    while (!line.empty() && (line[0] == '@' || line[0] == '-' || line[0] == '+' || Blank(line[0])))
      line.remove_prefix(1);
    out.script += expand(line, expand, 0);
    out.script += '\n';
  };
  for (const Line& l : lines) {
    if (l.recipe) {
      if (rule_seen) add_recipe(l.text);
      continue;
    }
    std::string_view t = l.text;
    std::size_t colon = t.find(':');
    std::size_t eq = t.find('=');
    // In a rule the colon comes ahead of any equals sign; with the order reversed, as in URL =
    // http:, the line is an assignment.
    if (colon == std::string_view::npos || (eq != std::string_view::npos && eq < colon)) continue;
    if (colon + 1 < t.size() && t[colon + 1] == '=') continue;
    rule_seen = true;
    std::size_t semi = t.find(';', colon);
    // In "all: ; X=1 run" the equals sign lies behind the semicolon, so the rest is a recipe. In
    // "all: X = a;b" it lies before it, and the semicolon is part of a variable's value.
    if (semi != std::string_view::npos && (eq == std::string_view::npos || eq > semi || eq < colon))
      add_recipe(t.substr(semi + 1));
  }
  // These commands run while make is still reading the makefile, so they stand ahead of the
  // recipes.
  out.script = parse_time + out.script;
  return out;
}

namespace runners_impl {

// ---- cmake --------------------------------------------------------------------------

// Skips a bracket argument or comment opening at i ("[[", "[=[" ...); false when none opens there.
bool SkipBracket(std::string_view s, std::size_t& i) {
  // i moves past the closing mark on success and stays unchanged on false, so callers can try
  // something else from the same place. The number of equals signs has to agree: "[=[ a ]] b ]=]"
  // ends at the last mark, not at the plain pair. An unclosed bracket takes the rest of the text.
  if (i >= s.size() || s[i] != '[') return false;
  std::size_t k = i + 1;
  while (k < s.size() && s[k] == '=') ++k;
  if (k >= s.size() || s[k] != '[') return false;
  std::string close = "]" + std::string(k - i - 1, '=') + "]";
  std::size_t e = s.find(close, k + 1);
  i = e == std::string_view::npos ? s.size() : e + close.size();
  return true;
}

}  // namespace runners_impl

bool CMakeInert(std::string_view s, bool tests) {
  using namespace runners_impl;
  // A whole list of what may appear: a name that is not here, such as execute_process,
  // add_custom_command, function or macro, makes the answer no. Names must be in lower case, since
  // the name read below is lowered first; CMake itself ignores case in command names.
  static const std::set<std::string, std::less<>> inert = {"cmake_minimum_required",
                                                           "cmake_policy",
                                                           "project",
                                                           "set",
                                                           "unset",
                                                           "option",
                                                           "list",
                                                           "string",
                                                           "math",
                                                           "message",
                                                           "if",
                                                           "elseif",
                                                           "else",
                                                           "endif",
                                                           "foreach",
                                                           "endforeach",
                                                           "break",
                                                           "continue",
                                                           "return",
                                                           "add_executable",
                                                           "add_library",
                                                           "add_subdirectory",
                                                           "add_compile_options",
                                                           "add_compile_definitions",
                                                           "add_definitions",
                                                           "add_link_options",
                                                           "include_directories",
                                                           "link_directories",
                                                           "link_libraries",
                                                           "target_link_libraries",
                                                           "target_include_directories",
                                                           "target_compile_options",
                                                           "target_compile_definitions",
                                                           "target_compile_features",
                                                           "target_sources",
                                                           "target_link_options",
                                                           "target_link_directories",
                                                           "target_precompile_headers",
                                                           "set_target_properties",
                                                           "set_property",
                                                           "get_property",
                                                           "get_target_property",
                                                           "set_source_files_properties",
                                                           "set_directory_properties",
                                                           "get_filename_component",
                                                           "cmake_path",
                                                           "find_package",
                                                           "find_library",
                                                           "find_path",
                                                           "find_program",
                                                           "find_file",
                                                           "enable_testing",
                                                           "enable_language",
                                                           "include",
                                                           "install",
                                                           "add_test",
                                                           "set_tests_properties",
                                                           "mark_as_advanced",
                                                           "configure_file",
                                                           "source_group",
                                                           "add_dependencies",
                                                           "include_guard",
                                                           "check_include_file",
                                                           "check_include_files",
                                                           "check_include_file_cxx",
                                                           "check_cxx_compiler_flag",
                                                           "check_c_compiler_flag",
                                                           "check_symbol_exists",
                                                           "check_cxx_symbol_exists",
                                                           "check_function_exists",
                                                           "check_library_exists",
                                                           "check_type_size",
                                                           "set_package_properties"};
  // Reads one "name(arguments)" after another. Text that does not fit that shape gives false, so
  // true means that the whole file was read and each command passed.
  std::size_t i = 0;
  while (i < s.size()) {
    if (Blank(s[i])) {
      ++i;
      continue;
    }
    if (s[i] == '#') {
      // The sign is stepped over first so that SkipBracket can see whether #[[ opens a comment
      // that spans lines; otherwise the comment ends with the line.
      ++i;
      if (!SkipBracket(s, i)) {
        std::size_t e = s.find('\n', i);
        i = e == std::string_view::npos ? s.size() : e + 1;
      }
      continue;
    }
    std::size_t n = i;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') ||
                            (s[n] >= '0' && s[n] <= '9') || s[n] == '_'))
      ++n;
    if (n == i) return false;
    std::string name = lib::AsciiLower(s.substr(i, n - i));
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
    if (n >= s.size() || s[n] != '(') return false;
    std::size_t a = n + 1;
    int depth = 1;
    std::size_t k = a;
    while (k < s.size() && depth > 0) {
      char c = s[k];
      if (c == '\\') {
        // An escaped bracket does not count towards depth. k may land past the end here, which the
        // loop condition catches.
        k += 2;
      } else if (c == '"') {
        // Brackets and number signs inside a quoted argument are plain text, so the whole string
        // is stepped over, with \" not taken as its end.
        ++k;
        while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
        ++k;
      } else if (c == '[' && SkipBracket(s, k)) {
      } else if (c == '#') {
        ++k;
        if (!SkipBracket(s, k)) {
          std::size_t e = s.find('\n', k);
          k = e == std::string_view::npos ? s.size() : e;
        }
      } else {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        ++k;
      }
    }
    if (depth > 0) return false;
    // k is one past the closing bracket. For "set(A b)" a is 4 and k is 8, so three characters
    // from 4 on give "A b".
    std::string_view args = s.substr(a, k - 1 - a);
    i = k;
    if (!inert.contains(name)) return false;
    // Configuring merely records a test's command; ctest is what runs it, so the caller says which
    // of the two is at hand.
    if (name == "add_test" && tests) return false;
    // Split so that CODE and SCRIPT are looked for as words of their own, since these forms of
    // install run CMake code; a longer word that contains one of them does not count.
    Words w = SplitWords(args);
    if (name == "install" &&
        std::any_of(w.begin(), w.end(), [](const std::string& x) { return x == "CODE" || x == "SCRIPT"; })) {
      return false;
    }
    // A module by its bare name; a path may name a file the text wrote.
    if (name == "include" && (w.empty() || w[0].find_first_of("/.$\\") != std::string::npos)) return false;
  }
  return true;
}

// Three results: nullopt when a directive cannot be turned into exact shell text, an empty string
// when the source holds no directive with a command, and otherwise one shell line per directive.
// One unreadable directive discards the lines gathered before it.
std::optional<std::string> GoGenerateScript(std::string_view source, const std::string& dir) {
  using namespace runners_impl;
  std::string out;
  std::size_t i = 0;
  while (i < source.size()) {
    std::size_t e = source.find('\n', i);
    if (e == std::string_view::npos) e = source.size();
    std::string_view line = source.substr(i, e - i);
    i = e + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("//go:generate")) continue;
    // 13 is the length of "//go:generate". What follows must be a blank, so a longer word with
    // this beginning is no directive.
    line.remove_prefix(13);
    if (!line.empty() && !Blank(line.front())) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // go fills in names such as $GOFILE itself and reads escapes in quoted words by its own rules,
    // neither of which is done here, so such a line is refused instead of being copied wrongly.
    if (Dynamic(line) || line.find('\\') != std::string_view::npos || line.find('`') != std::string_view::npos)
      return std::nullopt;
    Words w = SplitWords(line);
    if (w.empty()) continue;
    // -command defines a shorthand for later directives; without following it, the words of those
    // lines would name the wrong program.
    if (w[0] == "-command") return std::nullopt;
    // Each line changes folder itself, since go generate runs a directive in the folder of its
    // source file. The words are quoted one by one because go starts the program without a shell,
    // so a * or ; in them has to stay literal.
    out += "cd " + ShellQuoted(dir) + " &&";
    for (const std::string& x : w) out += " " + ShellQuoted(x);
    out += "\n";
  }
  return out;
}

namespace runners_impl {

// ---- interpreters' loaders ------------------------------------------------------------

// A module that node preloads (-r, --require, --import, --loader): a package from
// node_modules is ordinary; a file the text made, inline code or a name only known as
// it runs is not.
void NodePreload(Reader& r, const std::string& where, const std::string& value) {
  if (value.empty()) return;
  if (Dynamic(value)) return r.HideValue("a module preloaded into node by " + where + ", named by an expansion", value);
  if (value.starts_with("data:") || value.starts_with("http:") || value.starts_with("https:")) {
    return r.HideValue("code given inline to node by " + where, value);
  }
  std::string v = value.starts_with("file://") ? value.substr(7) : value;
  bool path =
      v.starts_with("/") || v.starts_with("./") || v.starts_with("../") || v.starts_with("~") || v == "." || v == "..";
  if (path) {
    std::string p = Abs(v, r.dir_);
    // node may complete a path given without an extension, so the likely endings are tried as
    // well. The first one the text made is reported and the search ends there.
    for (const std::string& c : {p, p + ".js", p + ".cjs", p + ".mjs", p + ".ts", p + "/index.js"}) {
      if (!r.Made(c)) continue;
      const std::optional<std::string>* content = r.WrittenAt(c);
      return r.Hide("a module the command made, preloaded into node by " + where, c, content ? *content : std::nullopt);
    }
    // A path the text did not make must not go on to the package look-up below.
    return;
  }
  // A package by name: the text made it when it wrote into node_modules/<name>.
  std::string name = v.substr(0, v.find('/'));
  // A scoped package has two parts to its name: @babel/register/lib gives @babel/register, as the
  // second slash is at 15. An unscoped ts-node/register gives ts-node.
  if (name.starts_with("@") && v.find('/') != std::string::npos) name = v.substr(0, v.find('/', v.find('/') + 1));
  std::string part = "/node_modules/" + name;
  for (const auto& [p, content] : r.made_.written) {
    std::size_t at = p.find(part);
    if (at == std::string::npos) continue;
    std::size_t after = at + part.size();
    // The name has to end where the match ends, or foo would also match node_modules/foobar. A
    // single-file package, foo.js, is accepted too.
    if (after == p.size() || p[after] == '/' || p.compare(after, std::string::npos, ".js") == 0) {
      return r.Hide("a package the command wrote into node_modules, preloaded into node by " + where, p, content);
    }
  }
}

void NodeOptions(Reader& r, const std::string& where, const std::string& value) {
  Words w = SplitWords(value);
  static const std::array<std::string_view, 6> loaders = {
      "-r", "--require", "--import", "--loader", "--experimental-loader", "--preload"};
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    for (std::string_view l : loaders) {
      // a still refers to the option's own word after i moves on, so the value is consumed without
      // upsetting the remaining comparisons, and the outer loop does not take it for an option.
      if (a == l && i + 1 < w.size()) {
        NodePreload(r, where, w[++i]);
      } else if (a.size() > l.size() && a.starts_with(l) && a[l.size()] == '=') {
        NodePreload(r, where, a.substr(l.size() + 1));
      }
    }
  }
}

// perl's -M and -m load a module with "use": a plain module name is ordinary, anything
// else is code ("-MPOSIX;system(...)").
void PerlModules(Reader& r, const std::string& where, const Words& w, bool options_only) {
  // A setting such as PERL5OPT holds options alone, so it is read from index 0 to its end. A
  // command line has the program at 0 and stops at the script or inline code, since later words
  // are not read as perl's own options.
  for (std::size_t i = options_only ? 0 : 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (!options_only && (a == "--" || a == "-e" || a == "-E" || !a.starts_with("-"))) break;
    std::string m;
    if ((a == "-M" || a == "-m") && i + 1 < w.size())
      m = w[++i];
    else if ((a.starts_with("-M") || a.starts_with("-m")) && a.size() > 2)
      m = a.substr(2);
    else if (a.starts_with("-d:"))
      m = a.substr(3);
    else
      continue;
    // -M-strict asks for "no strict"; the module's name starts behind that minus sign.
    if (m.starts_with("-")) m = m.substr(1);
    // -MList::Util=sum,max splits into List::Util and the import list sum,max. The two are checked
    // apart because a comma is allowed in the list but not in the name.
    std::string mod = m.substr(0, m.find('='));
    std::string args = m.find('=') == std::string::npos ? "" : m.substr(m.find('=') + 1);
    bool plain = !mod.empty() &&
                 mod.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_:") ==
                     std::string::npos &&
                 args.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_:,") ==
                     std::string::npos;
    if (!plain) {
      r.HideValue("perl code given by " + where, a);
      continue;
    }
    // List::Util turns into /List/Util.pm and is compared with the end of each written path, since
    // the folders perl searches are not known here. That also lets the DProf of -d:DProf match
    // Devel/DProf.pm.
    std::string file = mod;
    for (std::size_t k = 0; (k = file.find("::", k)) != std::string::npos;) file.replace(k, 2, "/");
    file = "/" + file + ".pm";
    for (const auto& [p, content] : r.made_.written) {
      if (p.ends_with(file)) r.Hide("a perl module the command wrote, loaded by " + where, p, content);
    }
  }
}

// ruby's -r loads a library: one the text wrote is code that runs unread.
void RubyRequires(Reader& r, const std::string& where, const Words& w, bool options_only) {
  // options_only has the same meaning as in PerlModules: RUBYOPT is read from its first word to
  // its last, a command line from behind the program up to the script or -e.
  for (std::size_t i = options_only ? 0 : 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (!options_only && (a == "--" || a == "-e" || !a.starts_with("-"))) break;
    std::string lib;
    if (a == "-r" && i + 1 < w.size())
      lib = w[++i];
    else if (a.starts_with("-r") && a.size() > 2)
      lib = a.substr(2);
    else
      continue;
    if (Dynamic(lib)) {
      r.HideValue("a ruby library loaded by " + where + ", named by an expansion", lib);
      continue;
    }
    // Folders in the name are dropped: ./lib/boot is looked for as a written path that ends in
    // /boot or /boot.rb, in whatever folder it lies.
    std::string tail = "/" + std::string(LastComponent(lib));
    for (const auto& [p, content] : r.made_.written) {
      if (p.ends_with(tail) || p.ends_with(tail + ".rb"))
        r.Hide("a ruby library the command wrote, loaded by " + where, p, content);
    }
  }
}

// Libraries every program loads first: system folders and bare names are ordinary,
// anything else (a file of the project, of the text, a temporary folder) is not.
void Preloads(Reader& r, const std::string& name, const std::string& value) {
  // The dynamic loader takes colons as well as blanks between libraries, so colons become blanks
  // before the split.
  for (std::string& lib : SplitWords([&] {
         std::string v = value;
         std::replace(v.begin(), v.end(), ':', ' ');
         return v;
       }())) {
    if (Dynamic(lib)) {
      r.HideValue("a library preloaded by " + name + ", named by an expansion", lib);
      continue;
    }
    // An empty p marks a name without a slash, which the loader looks for in its own search
    // folders. A relative path becomes absolute, so lib/x.so of the working folder is not mistaken
    // for a system one.
    std::string p = lib.find('/') == std::string::npos ? std::string() : Abs(lib, r.dir_);
    bool system = p.empty() || p.starts_with("/usr/lib/") || p.starts_with("/lib/") || p.starts_with("/usr/lib64/") ||
                  p.starts_with("/lib64/") || p.starts_with("/usr/lib32/") || p.starts_with("/usr/local/lib/") ||
                  p.starts_with("/opt/homebrew/lib/");
    // A library in a system folder is still reported when the text itself put it there.
    if (!system || (!p.empty() && r.Made(p))) r.HideValue("a library preloaded into every program by " + name, lib);
  }
}

void LibraryFolders(Reader& r, const std::string& name, const std::string& value) {
  std::string v = value;
  std::replace(v.begin(), v.end(), ':', ' ');
  for (const std::string& d : SplitWords(v)) {
    if (Dynamic(d)) continue;
    std::string dir = Abs(d, r.dir_);
    // Counts files directly in the folder, not those further down. The parameter is generic
    // because written maps to an optional content while the other two maps hold plain strings.
    auto inside = [&](const auto& m) {
      return std::any_of(m.begin(), m.end(), [&](const auto& kv) { return DirOf(kv.first) == dir; });
    };
    if (inside(r.made_.written) || inside(r.made_.links) || inside(r.made_.copies)) {
      r.HideValue("a library folder given by " + name + " that holds files the command made", d);
    }
  }
}

bool PythonName(std::string_view n) {
  // python, python3 and python3.12 pass; python-config and pythonw do not, since digits and dots
  // alone may follow.
  if (n.starts_with("python")) return n.substr(6).find_first_not_of("0123456789.") == std::string_view::npos;
  return false;
}

bool PythonProgram(std::string_view n) {
  static const std::set<std::string, std::less<>> tools = {
      "pip",        "pip3",    "pytest",  "py.test",      "tox",    "nox",  "invoke", "inv",
      "pre-commit", "meson",   "ipython", "uv",           "poetry", "pdm",  "hatch",  "coverage",
      "pipenv",     "jupyter", "flask",   "django-admin", "black",  "mypy", "pylint"};
  // pip with a version behind it, such as pip3.11, is matched by its form rather than listed.
  return PythonName(n) || tools.contains(n) ||
         (n.starts_with("pip") && n.substr(3).find_first_not_of("0123456789.") == std::string_view::npos);
}

// Runners of Python code: they import what the text wrote beside it.
bool PythonRunsCode(std::string_view n) {
  // Narrower than PythonProgram: tools such as black or mypy that pass there but not here get
  // nothing from PythonReads beyond the start-up modules.
  return PythonName(n) || n == "pytest" || n == "py.test" || n == "ipython" || n == "coverage" || n == "pip" ||
         n == "pip3" || n == "uv" || n == "poetry" || n == "pdm" || n == "hatch" || n == "pipenv";
}

bool NodeName(std::string_view n) { return n == "node" || n == "nodejs" || n == "tsx" || n == "ts-node" || n == "bun"; }

// The modules an inline Python script imports by name.
Words PythonImports(std::string_view script) {
  // A search for words rather than a parse, so imports within functions, strings and comments are
  // found alike. "from a.b import c" gives a.b and then c, because c may be a module as well. The
  // list stops at 64 names.
  Words out;
  std::size_t i = 0;
  while (i < script.size() && out.size() < 64) {
    std::size_t at = script.find("import", i);
    std::size_t from = script.find("from", i);
    // npos is the largest value, so min picks whichever word is present, and yields npos when
    // neither is.
    std::size_t k = std::min(at, from);
    if (k == std::string_view::npos) break;
    bool word_start = k == 0 || !(std::isalnum(static_cast<unsigned char>(script[k - 1])) || script[k - 1] == '_');
    std::size_t n = k + (k == at ? 6 : 4);
    // Moved on before any check can skip the match; otherwise a word such as important would be
    // found again without end.
    i = n;
    if (!word_start || n >= script.size() || !Blank(script[n])) continue;
    while (n < script.size() && Blank(script[n])) ++n;
    std::size_t e = n;
    while (e < script.size() &&
           (std::isalnum(static_cast<unsigned char>(script[e])) || script[e] == '_' || script[e] == '.'))
      ++e;
    if (e > n) out.emplace_back(script.substr(n, e - n));
  }
  return out;
}

// Three steps: modules loaded at start-up, then what this command line asks for, then the Python
// files the text wrote. The names gathered in the second step serve to find modules whose content
// is not known; those with a known content are handed on whole in the third.
void PythonReads(Reader& r, std::string_view name, const Words& w, const RunnerEnv& env) {
  // Modules every Python process imports at start-up from where the text put them.
  if (r.PassDue("python start-up"))
    r.EachWritten(
        [](const std::string& p) {
          std::string_view b = LastComponent(p);
          return b == "sitecustomize.py" || b == "usercustomize.py" || b.ends_with(".pth") ||
                 p.find("/sitecustomize/") != std::string::npos || p.find("/usercustomize/") != std::string::npos;
        },
        [&](const std::string& p, const std::optional<std::string>& c) {
          r.Hide("a module that Python loads at start-up, which the command wrote", p, c);
        });
  if (!PythonRunsCode(name)) return;
  // What the interpreter itself is asked to run: -c's imports, -m's module (runpy's).
  bool script = false;
  Words modules;
  if (PythonName(name)) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "-c" && i + 1 < w.size()) {
        script = true;
        Words more = PythonImports(w[i + 1]);
        modules.insert(modules.end(), more.begin(), more.end());
        // What follows -c's code, -m's module or the script's name is an argument of that code, so
        // the search for options ends at each of them.
        break;
      }
      if (a == "-m" && i + 1 < w.size()) {
        script = true;
        std::string m = w[i + 1];
        // With "-m runpy pkg.tool" it is pkg.tool that runs, so that name takes the place of
        // runpy.
        if (m == "runpy" && i + 2 < w.size()) m = w[i + 2];
        modules.push_back(m);
        break;
      }
      if (a.starts_with("-m") && a.size() > 2) {
        script = true;
        modules.push_back(a.substr(2));
        break;
      }
      if (a == "-" || !a.starts_with("-")) {
        script = true;
        // Both tests are needed: the pointer says that the text wrote the script, the optional
        // that its content is known.
        if (const std::optional<std::string>* c = r.WrittenAt(Abs(a, r.dir_)); c && *c) {
          Words more = PythonImports(**c);
          modules.insert(modules.end(), more.begin(), more.end());
        }
        break;
      }
      // These options take the next word as their value, which would otherwise be read as the
      // script's name.
      if (a == "-W" || a == "-X" || a == "-Q") ++i;
    }
    // The start-up file of an interactive interpreter.
    if (!script) {
      // Python reads this file for an interactive prompt alone, so it matters when no script, -c
      // or -m was found.
      if (auto it = env.find("PYTHONSTARTUP"); it != env.end() && !it->second.empty()) {
        const std::string& v = it->second;
        if (Dynamic(v)) {
          r.HideValue("a start-up file of Python's prompt, named by an expansion", v);
        } else if (const std::optional<std::string>* c = r.WrittenAt(Abs(v, r.dir_))) {
          r.Hide("a start-up file of Python's prompt, which the command wrote", Abs(v, r.dir_), *c);
        }
      }
    }
  }
  // A module it imports by name that the text wrote without showing what it holds.
  for (const std::string& m : modules) {
    // For pkg.sub.mod, top is pkg and file becomes /pkg/sub/mod. Importing it also runs the
    // package's own __init__.py, and -m on a package runs its __main__.py, so those paths are
    // compared too.
    std::string top = m.substr(0, m.find('.'));
    std::string file = "/" + m;
    std::replace(file.begin() + 1, file.end(), '.', '/');
    for (const auto& [p, c] : r.made_.written) {
      if (!c && (p.ends_with(file + ".py") || p.ends_with("/" + top + ".py") ||
                 p.ends_with("/" + top + "/__init__.py") || p.ends_with(file + "/__main__.py"))) {
        r.Hide("a module the command wrote, which Python imports", p, c);
      }
    }
  }
  // Every module the text wrote plainly beside it may be imported: read as the
  // interpreter's code, as a script it wrote and ran would be.
  if (!r.PassDue("python modules")) return;
  for (const auto& [p, c] : r.made_.written) {
    if (c && p.ends_with(".py")) r.ScriptFile("python3", p, *c);
  }
}

void NodeReads(Reader& r, const Words& w) {
  // Ends at the first word without a dash, which is the script; options behind it belong to the
  // script and not to node.
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (!a.starts_with("-")) break;
    if (a == "-e" || a == "--eval" || a == "-p" || a == "--print") {
      // The code given to -e or -p is stepped over so that it is not taken for the script's name,
      // and options behind it are still read.
      ++i;
      continue;
    }
    for (std::string_view l : {"-r", "--require", "--import", "--loader", "--experimental-loader", "--preload"}) {
      if (a == l && i + 1 < w.size())
        NodePreload(r, "its command line", w[++i]);
      else if (a.size() > l.size() && a.starts_with(l) && a[l.size()] == '=')
        NodePreload(r, "its command line", a.substr(l.size() + 1));
    }
  }
  if (!r.PassDue("node modules")) return;
  // The require and import lines are not followed; the JavaScript and TypeScript files whose
  // content is known are each handed on as a script for node.
  for (const auto& [p, c] : r.made_.written) {
    if (c && (p.ends_with(".js") || p.ends_with(".cjs") || p.ends_with(".mjs") || p.ends_with(".ts") ||
              p.ends_with(".mts") || p.ends_with(".cts"))) {
      r.ScriptFile("node", p, *c);
    }
  }
}

// ---- package managers ---------------------------------------------------------------

void NpmReads(Reader& r, std::string_view name, const Words& w, const RunnerEnv& env) {
  // Subcommands that end the reading at once, together with the two version options. The search
  // for the subcommand below stops at those two so that they can be found here.
  static const std::set<std::string, std::less<>> quiet = {
      "view", "info",   "show", "ls",  "list", "whoami", "search", "outdated", "help", "--version",
      "-v",   "config", "get",  "set", "pkg",  "login",  "logout", "cache",    "why"};
  std::size_t i = 1;
  while (i < w.size() && w[i].starts_with("-") && w[i] != "--version" && w[i] != "-v") ++i;
  if (i < w.size() && quiet.contains(w[i])) return;
  for (const std::string& v : OptionValues(w, {"--script-shell"}))
    r.ShellProgram("npm's script shell (--script-shell)", v);
  for (const std::string& v : OptionValues(w, {"--node-options"})) NodeOptions(r, "npm's --node-options", v);
  for (const auto& [k, v] : env) {
    // Compared in lower case, so NPM_CONFIG_SCRIPT_SHELL counts as well. RecordRunnerSettings
    // stores what "npm config set" gave under these same lower-case names.
    std::string key = lib::AsciiLower(k);
    if (key == "npm_config_script_shell") r.ShellProgram("npm's script shell (" + k + ")", v);
    if (key == "npm_config_node_options") NodeOptions(r, k, v);
  }
  // Asked once ahead of the loop because PassDue records the question: asked for each file, it
  // would say no from the second one on.
  bool due = r.PassDue("npm files");
  for (const auto& [p, c] : r.made_.written) {
    if (!due) break;
    std::string_view b = LastComponent(p);
    if (b == ".npmrc") {
      if (!c) {
        r.Hide("npm settings the command wrote", p, c);
        continue;
      }
      std::size_t k = 0;
      while (k < c->size()) {
        std::size_t e = c->find('\n', k);
        if (e == std::string::npos) e = c->size();
        std::string line = c->substr(k, e - k);
        k = e + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Blanks go first and then one pair of matching quotes, so a quoted path is compared
        // without them. The carriage return of a CRLF file counts as a blank.
        auto trim = [](std::string& s) {
          while (!s.empty() && Blank(s.back())) s.pop_back();
          while (!s.empty() && Blank(s.front())) s.erase(s.begin());
          if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
            s = s.substr(1, s.size() - 2);
        };
        trim(key);
        trim(value);
        key = lib::AsciiLower(key);
        if (key == "script-shell")
          r.ShellProgram("npm's script shell (an .npmrc the command wrote)", value);
        else if (key == "node-options")
          NodeOptions(r, "an .npmrc the command wrote", value);
        else if (key == "shell" || key == "git" || key == "editor" || key == "browser" || key == "viewer" ||
                 key == "init-module" || key == "onload-script" || key == "userconfig" || key == "globalconfig") {
          // The key is part of the reason, and the reason is part of what First records, so two
          // such settings in one file give two entries.
          r.Hide("an npm setting that names a program (" + key + "), in an .npmrc the command wrote", p, c);
        }
      }
    }
    // Settings of unknown content count as if they named a plugin or another yarn; those with
    // known content count when one of these words appears in them.
    bool yarn = (b == ".yarnrc.yml" || b == ".yarnrc") &&
                (!c || c->find("yarnPath") != std::string::npos || c->find("yarn-path") != std::string::npos ||
                 c->find("plugins") != std::string::npos);
    bool hooks = b == ".pnpmfile.cjs" || b == ".pnpmfile.mjs" ||
                 (b == "bunfig.toml" && (!c || c->find("preload") != std::string::npos));
    if (yarn || hooks)
      r.Hide(std::string("a file ") + std::string(name) + " loads code from, which the command wrote", p, c);
  }
}

// ---- git ----------------------------------------------------------------------------

bool RunsHooks(std::string_view sub) {
  static const std::set<std::string, std::less<>> subs = {"commit",   "merge", "push", "checkout",    "switch",
                                                          "rebase",   "am",    "pull", "cherry-pick", "revert",
                                                          "worktree", "clone", "gc"};
  return subs.contains(sub);
}

void HookManagers(Reader& r, const std::string& via) {
  for (const auto& [p, c] : r.made_.written) {
    std::string_view b = LastComponent(p);
    // Files below .husky/ are read as shell text, apart from those in its _ folder. The manager
    // files matched next have a format of their own, so they go out as unread instead.
    if (p.find("/.husky/") != std::string::npos && p.find("/.husky/_/") == std::string::npos) {
      r.ShellFile("a husky hook the command wrote", p, c);
    }
    bool yaml = b == ".pre-commit-config.yaml" || b == ".pre-commit-config.yml" || b == ".pre-commit-hooks.yaml" ||
                ((b.starts_with("lefthook") || b.starts_with(".lefthook")) &&
                 (b.ends_with(".yml") || b.ends_with(".yaml") || b.ends_with(".toml") || b.ends_with(".json"))) ||
                p.find("/.lefthook/") != std::string::npos || p.find("/.lefthook-local/") != std::string::npos;
    if (yaml) r.Hide("a hook manager's commands, which the command wrote (run by " + via + ")", p, c);
  }
}

void GitReads(Reader& r, const Words& w, const RunnerEnv& env) {
  std::size_t i = 1;
  // Filled from three places, and the last one found stays: the environment, a -c setting, then
  // --template.
  std::string tpl;
  if (auto it = env.find("GIT_TEMPLATE_DIR"); it != env.end()) tpl = it->second;
  while (i < w.size() && w[i].starts_with("-")) {
    if (w[i] == "-c" && i + 1 < w.size()) {
      std::string kv = w[i + 1];
      // git ignores case in this setting's name, so -c init.templateDir=/t matches and sets tpl to
      // /t.
      if (lib::AsciiLower(kv.substr(0, kv.find('='))) == "init.templatedir" && kv.find('=') != std::string::npos)
        tpl = kv.substr(kv.find('=') + 1);
      i += 2;
    } else if (w[i] == "-C" || w[i] == "--git-dir" || w[i] == "--work-tree" || w[i] == "--namespace") {
      // These take their value from the next word, which would otherwise be mistaken for the
      // subcommand.
      i += 2;
    } else {
      ++i;
    }
  }
  if (i >= w.size()) return;
  const std::string& sub = w[i];
  if (RunsHooks(sub)) HookManagers(r, "git " + sub);
  if (sub != "clone" && sub != "init") return;
  // Starts with the subcommand, which fills the slot that OptionValues skips, so options ahead of
  // it are left out of the search.
  Words rest(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
  for (const std::string& v : OptionValues(rest, {"--template"})) tpl = v;
  if (tpl.empty()) return;
  if (Dynamic(tpl)) return r.HideValue("a git template folder named by an expansion", tpl);
  // The template's hooks and config are copied into the new repository; clone runs its
  // post-checkout hook straight away, and later commands the rest.
  std::string dir = Abs(tpl, r.dir_);
  for (const auto& [p, c] : r.made_.written) {
    if (Inside(p, dir + "/hooks"))
      r.ShellFile("a hook in a git template the command wrote", p, c);
    else if (p == dir + "/config")
      r.Hide("a git config in a template the command wrote", p, c);
  }
  for (const auto* m : {&r.made_.links, &r.made_.copies}) {
    for (const auto& [p, src] : *m) {
      // Paths that also have an entry in written were dealt with in the loop above. For the others
      // just the source is known, so that is what gets reported.
      if ((Inside(p, dir + "/hooks") || p == dir + "/config") && !r.made_.written.contains(p)) {
        r.HideValue("a hook in a git template, copied or linked by the command", p + " (from " + src + ")");
      }
    }
  }
}

// ---- build and task runners ---------------------------------------------------------

void MakeReads(Reader& r, const Words& w, const RunnerEnv& env) {
  // Gathers makefiles and --eval texts from the environment and the command line, keeps the
  // makefiles the text wrote, and sends each through MakefileCode. dir starts as the reader's
  // folder and follows -C: from /p, "-C a -C b" ends in /p/a/b.
  std::string dir = r.dir_;
  Words files, evals;
  auto options = [&](const Words& args, std::size_t from, bool flags) {
    for (std::size_t i = from; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Accepts "--file x", "--file=x", "-f x" and "-fx"; a shortname of 0 means that there is no
      // short form. When the value is a word of its own, i moves onto it, so the caller's loop
      // does not read it again.
      auto value = [&](std::string_view longname, char shortname) -> std::optional<std::string> {
        if (a == longname || (shortname && a == std::string{'-', shortname})) {
          if (i + 1 < args.size()) return args[++i];
          return std::nullopt;
        }
        if (a.size() > longname.size() && a.starts_with(longname) && a[longname.size()] == '=')
          return a.substr(longname.size() + 1);
        if (shortname && a.size() > 2 && a[0] == '-' && a[1] == shortname) return a.substr(2);
        return std::nullopt;
      };
      if (a == "--") continue;
      if (auto v = value("--file", 'f'))
        files.push_back(Abs(*v, dir));
      else if (auto m = value("--makefile", 0))
        files.push_back(Abs(*m, dir));
      else if (auto d = value("--directory", 'C'))
        dir = Abs(*d, dir);
      else if (auto e = value("--eval", 'E'))
        evals.push_back(*e);
      else if (a == "-I" || a == "-o" || a == "-W" || a == "--include-dir" || a == "--old-file" || a == "--what-if")
        ++i;
      else if (!a.starts_with("-") && a.find('=') != std::string::npos) {
        std::string name = a.substr(0, a.find('='));
        // NAME:=value and NAME+=value are allowed on the command line as well, so the operator's
        // signs are cut off before the name is compared.
        while (!name.empty() && (name.back() == ':' || name.back() == '+' || name.back() == '?' || name.back() == '!'))
          name.pop_back();
        std::string v = a.substr(a.find('=') + 1);
        if (name == "SHELL" || name == "MAKESHELL") r.ShellProgram("make's SHELL", v);
        if (name == ".SHELLFLAGS" && !PlainShellFlags(v))
          r.HideValue("make's shell flags given on its command line", v);
        if (name == ".RECIPEPREFIX") r.HideValue("make's recipe prefix given on its command line", v);
      }
    }
    (void)flags;
  };
  for (const char* k : {"MAKEFLAGS", "GNUMAKEFLAGS", "MFLAGS"}) {
    auto it = env.find(k);
    if (it == env.end()) continue;
    // An --eval in the flags holds the rest of them (make escapes its blanks).
    std::string_view v = it->second;
    std::size_t at = v.find("--eval=");
    if (at != std::string_view::npos) {
      std::string text;
      for (std::size_t k2 = at + 7; k2 < v.size(); ++k2) {
        if (v[k2] == '\\' && k2 + 1 < v.size()) ++k2;
        text += v[k2];
      }
      evals.push_back(text);
      // Cuts the makefile text off, so its words are not read as options in the call below.
      v = v.substr(0, at);
    }
    options(SplitWords(v), 0, true);
  }
  options(w, 1, false);
  if (auto it = env.find("MAKEFILES"); it != env.end()) {
    for (const std::string& f : SplitWords(it->second)) {
      if (Dynamic(f))
        r.HideValue("a makefile named by MAKEFILES, an expansion", f);
      else
        files.push_back(Abs(f, dir));
    }
  }
  // GNU make looks for these three names in this order. All of them go on the list, and the loop
  // below keeps those that the text wrote.
  if (files.empty()) files = {dir + "/GNUmakefile", dir + "/makefile", dir + "/Makefile"};
  // Makefiles of the text's own: those make reads, and the fragments it may include.
  std::vector<std::pair<std::string, const std::optional<std::string>*>> read;
  for (const std::string& f : files) {
    if (const auto* c = r.WrittenAt(f)) read.emplace_back(f, c);
  }
  // Asked ahead of the loop for the same reason as in NpmReads: asking a second time would already
  // answer no.
  bool due = r.PassDue("make fragments");
  for (const auto& [p, c] : r.made_.written) {
    if (!due) break;
    if (p.ends_with(".mk") || p.ends_with(".mak") || p.ends_with(".make")) {
      // c refers to the map's own element, so its address stays good after the loop; bound by
      // value it would point at a dead copy.
      if (std::none_of(read.begin(), read.end(), [&](const auto& x) { return x.first == p; })) read.emplace_back(p, &c);
    }
  }
  auto code = [&](std::string_view what, const std::string& label, std::string_view text) {
    MakeCode mc = MakefileCode(text);
    for (const std::string& why : mc.unread) r.HideValue(why + " (" + label + ")", std::string(text));
    if (!mc.script.empty() && r.First("make", label, nullptr)) {
      // MakefileCode gives commands as make would run them after -C, so the changed folder has to
      // be put back in front of the script.
      r.out_.shell.push_back(dir == r.dir_ ? mc.script : "cd " + ShellQuoted(dir) + "\n" + mc.script);
    }
    (void)what;
    return mc.includes;
  };
  for (std::size_t k = 0; k < read.size() && k < 32; ++k) {
    // read grows inside this loop as includes are found, which may move its elements, so the pair
    // is copied and the walk goes by index. At most 32 makefiles are read.
    const auto [path, content] = read[k];
    r.out_.whole = true;
    if (!*content) {
      r.Hide("a makefile the command wrote", path, *content);
      continue;
    }
    Words includes = code("makefile", path, **content);
    for (const std::string& inc : includes) {
      // Taken from make's working folder and not from the folder of the including file, which is
      // how make looks for a relative name first.
      std::string p = Abs(inc, dir);
      // A file already on the list is not added again, so two makefiles that include each other do
      // not go round in circles.
      if (const auto* c = r.WrittenAt(p);
          c && std::none_of(read.begin(), read.end(), [&](const auto& x) { return x.first == p; })) {
        read.emplace_back(p, c);
      }
    }
  }
  for (const std::string& e : evals) {
    r.out_.whole = true;
    code("eval", "--eval " + e, e);
  }
}

void CMakeFiles(Reader& r, bool tests) {
  // cmake and ctest have passes of their own because CMakeInert judges add_test differently for
  // them; with one shared name, a cmake run would use up the pass that ctest needs.
  if (!r.PassDue(tests ? "ctest files" : "cmake files")) return;
  for (const auto& [p, c] : r.made_.written) {
    std::string_view b = LastComponent(p);
    if (b != "CMakeLists.txt" && !b.ends_with(".cmake")) continue;
    if (!c || !CMakeInert(*c, tests)) r.Hide("CMake code that runs commands, which the command wrote", p, c);
  }
}

void CMakeReads(Reader& r, const Words& w) {
  if (IsHelpOnly(w)) return;
  bool build = false, install = false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "-E") return;  // its tools run no CMake code
    if (a == "-P" && i + 1 < w.size()) {
      std::string p = Abs(w[i + 1], r.dir_);
      // A script is reported when its content is not known or holds a command outside the list. c
      // is null for a script the text did not write, and that one is left alone.
      if (const auto* c = r.WrittenAt(p); c && (!*c || !CMakeInert(**c, false))) {
        r.Hide("a CMake script the command wrote", p, *c);
      }
      break;
    }
    if (a == "--build") build = true;
    if (a == "--install") install = true;
    // A value that names a file the text made: a toolchain, an initial cache, a
    // compiler or launcher, a project include.
    std::string v = a;
    // -DCMAKE_TOOLCHAIN_FILE=/p/t.cmake gives /p/t.cmake. The variable's name is not looked at:
    // its value counts as soon as it names a path that the text made.
    if (a.starts_with("-D") && a.find('=') != std::string::npos)
      v = a.substr(a.find('=') + 1);
    else if ((a == "-C" || a == "--toolchain") && i + 1 < w.size())
      v = w[++i];
    else if (a.starts_with("-C") && a.size() > 2)
      v = a.substr(2);
    else if (a.starts_with("--toolchain="))
      v = a.substr(12);
    else if (!(a.starts_with("-D") || a.starts_with("-U")))
      v.clear();
    if (!v.empty() && r.Made(Abs(v, r.dir_))) {
      const auto* c = r.WrittenAt(Abs(v, r.dir_));
      r.Hide("a file the CMake configure step loads or runs, which the command made", Abs(v, r.dir_),
             c ? *c : std::nullopt);
    }
  }
  // The build and install steps run what the build folder holds; both run the
  // configure step again when a CMakeLists.txt changed.
  if (build || install) {
    Words dirs = OptionValues(w, {"--build", "--install"});
    for (const std::string& d : dirs) {
      std::string bd = Abs(d, r.dir_);
      for (const auto& [p, c] : r.made_.written) {
        std::string_view b = LastComponent(p);
        // These generated files decide what the build or install step runs, so a change to one of
        // them takes effect without any CMakeLists.txt being touched.
        if (Inside(p, bd) && (b == "build.ninja" || b.ends_with(".ninja") || b == "Makefile" || b.ends_with(".make") ||
                              b == "CMakeCache.txt" || b.ends_with(".cmake"))) {
          r.Hide("a build folder's files that the command wrote", p, c);
        }
      }
    }
  }
  CMakeFiles(r, false);
  // The extra search catches --workflow as the last word, where OptionValues has no value to
  // return.
  if (!OptionValues(w, {"--preset", "--workflow"}).empty() || std::find(w.begin(), w.end(), "--workflow") != w.end()) {
    r.HideNamed("CMake's presets", {"CMakePresets.json", "CMakeUserPresets.json"}, {}, {});
  }
}

void CTestReads(Reader& r, const Words& w) {
  if (IsHelpOnly(w)) return;
  for (const std::string& s : OptionValues(w, {"-S", "-SP", "-SR"})) {
    std::string p = Abs(s, r.dir_);
    if (const auto* c = r.WrittenAt(p)) r.Hide("a CTest script the command wrote", p, *c);
  }
  // ctest starts the commands that add_test names, so here a file with add_test in it no longer
  // passes as inert.
  CMakeFiles(r, true);
}

void GoReads(Reader& r, const Words& w, const RunnerEnv& env) {
  std::size_t i = 1;
  while (i < w.size() && w[i].starts_with("-")) ++i;
  if (i >= w.size()) return;
  const std::string& sub = w[i];
  Words rest(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
  if (auto it = env.find("GOFLAGS"); it != env.end()) {
    Words flags = SplitWords(it->second);
    // OptionValues skips element 0, so without this word the first flag in GOFLAGS would be
    // missed.
    flags.insert(flags.begin(), "go");
    for (const std::string& v : OptionValues(flags, {"-toolexec", "-exec", "--toolexec", "--exec"}))
      r.ShellProgram("go's GOFLAGS -toolexec/-exec", v);
  }
  for (const std::string& v : OptionValues(rest, {"-toolexec", "-exec", "--toolexec", "--exec"}))
    r.ShellProgram("go's -toolexec/-exec", v);
  if (sub == "generate") {
    for (const auto& [p, c] : r.made_.written) {
      if (!p.ends_with(".go")) continue;
      if (!c) {
        r.Hide("a Go file the command wrote, whose //go:generate lines go generate runs", p, c);
        continue;
      }
      // No result means that some directive could not be read, so the whole source is reported. An
      // empty one means that there is nothing to run, and any other text is added once for each
      // path and content size.
      auto script = GoGenerateScript(*c, DirOf(p));
      if (!script)
        r.Hide("//go:generate lines that cannot be read exactly", p, c);
      else if (!script->empty() && r.First("go:generate", p, &c))
        r.out_.shell.push_back(*script);
    }
  }
  if ((sub == "run" || sub == "test") && r.PassDue("go sources")) {
    for (const auto& [p, c] : r.made_.written) {
      if (c && p.ends_with(".go")) r.ScriptFile("go", p, *c);
    }
  }
}

void CargoReads(Reader& r, const Words& w) {
  std::size_t i = 1;
  while (i < w.size() && w[i].starts_with("-") && !w[i].starts_with("--config")) ++i;
  if (IsHelpOnly(w) || i >= w.size()) return;
  const std::string& sub = w[i];
  r.HideOptionFiles("cargo", w, {"--config"});
  // Stands ahead of the check for build commands because these settings are looked at for other
  // subcommands as well.
  for (const auto& [p, c] : r.made_.written) {
    std::string_view b = LastComponent(p);
    bool config = p.ends_with("/.cargo/config") || p.ends_with("/.cargo/config.toml") || b == "rust-toolchain" ||
                  b == "rust-toolchain.toml";
    if (config) r.Hide("cargo settings that name programs, which the command wrote", p, c);
  }
  static const std::set<std::string, std::less<>> builds = {"build",   "b",   "check", "c",       "test",    "t",
                                                            "run",     "r",   "bench", "doc",     "d",       "clippy",
                                                            "install", "fix", "rustc", "rustdoc", "publish", "package"};
  if (!builds.contains(sub)) return;
  for (const auto& [p, c] : r.made_.written) {
    std::string_view b = LastComponent(p);
    if (b == "build.rs") r.Hide("a build script that cargo runs, which the command wrote", p, c);
    // A search for words in the text, not a reading of the TOML: "build" takes in a build key as
    // well as a build-dependencies table. Unknown content counts as a match.
    if (b == "Cargo.toml" &&
        (!c || c->find("build") != std::string::npos || c->find("proc-macro") != std::string::npos ||
         c->find("proc_macro") != std::string::npos || c->find("[patch") != std::string::npos ||
         c->find("[replace") != std::string::npos)) {
      r.Hide("a Cargo.toml the command wrote, with code that runs as it builds", p, c);
    }
    // Sources are handed on just for the subcommands that go on to run what they compiled; build
    // and check leave them out.
    if (c && p.ends_with(".rs") && (sub == "run" || sub == "r" || sub == "test" || sub == "t" || sub == "bench")) {
      r.ScriptFile("cargo", p, *c);
    }
  }
}

void DirenvReads(Reader& r, const Words& w) {
  if (w.size() < 2) return;
  const std::string& sub = w[1];
  if (sub != "allow" && sub != "permit" && sub != "grant" && sub != "exec" && sub != "reload" && sub != "export")
    return;
  std::string dir = r.dir_;
  if ((sub == "allow" || sub == "permit" || sub == "grant" || sub == "exec") && w.size() > 2) dir = Abs(w[2], r.dir_);
  // The argument may be a folder or the .envrc itself, so dir is tried both with the name added
  // and as it stands.
  for (const std::string& p : {dir + "/.envrc", dir, dir + "/.env"}) {
    if (const auto* c = r.WrittenAt(p); c && (p.ends_with("/.envrc") || LastComponent(p) == ".envrc")) {
      // direnv evaluates the file in the folder that holds it, so that folder is passed on for the
      // cd line in front.
      r.ShellFile("an .envrc the command wrote", p, *c, DirOf(p));
      break;
    }
  }
  if (sub == "exec" && w.size() > 3) {
    std::string cmd;
    // Element 2 is the folder, so the command starts at 3. Each word is quoted again to keep its
    // blanks and signs from being read by a shell, and the command is added after the .envrc,
    // which takes effect first.
    for (std::size_t k = 3; k < w.size(); ++k) cmd += (k == 3 ? "" : " ") + ShellQuoted(w[k]);
    r.out_.shell.push_back("cd " + ShellQuoted(dir) + "\n" + cmd);
  }
}

}  // namespace runners_impl

bool LoaderSetting(std::string_view name) {
  using namespace runners_impl;
  // Each of these names is looked up by RunnerReads or by a reader it calls, so a setting that is
  // added to one of them belongs here too. Case matters in this set; the two npm names below are
  // compared in lower case.
  static const std::set<std::string, std::less<>> names = {
      "NODE_OPTIONS",      "LD_PRELOAD",    "LD_AUDIT",  "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
      "DYLD_LIBRARY_PATH", "PYTHONSTARTUP", "PERL5OPT",  "RUBYOPT",         "MAKEFLAGS",
      "GNUMAKEFLAGS",      "MFLAGS",        "MAKEFILES", "GOFLAGS",         "GIT_TEMPLATE_DIR"};
  if (names.contains(name)) return true;
  std::string l = lib::AsciiLower(name);
  return l == "npm_config_script_shell" || l == "npm_config_node_options";
}

void RecordRunnerSettings(const std::vector<std::string>& w, RunnerEnv& settings) {
  using namespace runners_impl;
  // Once 64 settings are held nothing more is recorded, not even a new value for a name already
  // there.
  if (w.empty() || settings.size() >= 64) return;
  std::string_view name = LastComponent(w[0]);
  Words rest;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "--file" || w[i] == "-f" || w[i] == "--location") {
      // These options take the next word as their value; left in, it would shift the positions
      // that the checks below rely on.
      ++i;
      continue;
    }
    if (!w[i].starts_with("-")) rest.push_back(w[i]);
  }
  if ((name == "npm" || name == "pnpm") && !rest.empty()) {
    // "npm set" is short for "npm config set", so the word set is expected first or second.
    std::size_t k = rest[0] == "config" ? 1 : 0;
    if (k < rest.size() && rest[k] == "set") {
      for (std::size_t i = k + 1; i < rest.size(); ++i) {
        std::string key = rest[i], value;
        if (key.find('=') != std::string::npos) {
          value = key.substr(key.find('=') + 1);
          key = key.substr(0, key.find('='));
        } else if (i + 1 < rest.size()) {
          // With "npm config set script-shell /p/run" the value is the next word, and
          // settings["npm_config_script_shell"] becomes /p/run. The key=value form can appear
          // several times in one command, which is why this is a loop.
          value = rest[++i];
        }
        key = lib::AsciiLower(key);
        std::replace(key.begin(), key.end(), '-', '_');
        if (key == "script_shell" || key == "node_options") settings["npm_config_" + key] = value;
      }
    }
  }
  // Three words are needed because "git config init.templateDir" without a value just prints the
  // setting. The result is stored under the environment's name, so GitReads finds it without
  // knowing where it came from.
  if (name == "git" && rest.size() >= 3 && rest[0] == "config" && lib::AsciiLower(rest[1]) == "init.templatedir") {
    settings["GIT_TEMPLATE_DIR"] = rest[2];
  }
}

namespace {

// The runners whose own command line can load or run code.
constexpr std::string_view kCodeLoadingRunners[] = {
    "bun", "direnv", "gmake", "go", "just", "make", "node", "nodejs", "npm", "npx", "perl", "pnpm", "pnpx",
    "ts-node", "tsx", "yarn",
};
// Checked as the program is built, so a name added out of place or twice stops the build instead
// of upsetting the search in RunnerReads.
static_assert(lib::SortedUnique(kCodeLoadingRunners), "kCodeLoadingRunners must be sorted, each name once");

}  // namespace

RunnerCode RunnerReads(const std::vector<std::string>& words, const RunnerEnv& env, const MadeFiles& made,
                       const std::string& dir, std::set<std::string, std::less<>>& seen) {
  using namespace runners_impl;
  RunnerCode out;
  if (words.empty()) return out;
  std::string_view name = LastComponent(words[0]);
  // Most commands of a text run where nothing was written and no setting loads code:
  // only the runners whose own command line can load or run code are read then.
  if (env.empty() && made.written.empty() && made.links.empty() && made.copies.empty()) {
    if (!lib::InSorted(kCodeLoadingRunners, name)) return out;
  }
  // r writes into out by reference, so out has to be the object that is returned; seen gains the
  // keys of what was found.
  Reader r(made, dir, seen, out);

  // What the settings in effect load into whatever runs.
  for (const auto& [k, v] : env) {
    // These settings act on child processes too, so they are read whatever the command's own name
    // is: make or a script may start node or perl further down.
    if (k == "NODE_OPTIONS")
      NodeOptions(r, "NODE_OPTIONS", v);
    else if (k == "LD_PRELOAD" || k == "LD_AUDIT" || k == "DYLD_INSERT_LIBRARIES")
      Preloads(r, k, v);
    else if (k == "LD_LIBRARY_PATH" || k == "DYLD_LIBRARY_PATH")
      LibraryFolders(r, k, v);
    else if (k == "PERL5OPT")
      PerlModules(r, "PERL5OPT", SplitWords(v), true);
    else if (k == "RUBYOPT")
      RubyRequires(r, "RUBYOPT", SplitWords(v), true);
  }

  // Separate tests rather than one chain, because a name can belong to several groups: bun is read
  // as node and as a package manager, and meson, tox and nox go through PythonReads here and
  // through their own branch below.
  if (PythonProgram(name)) PythonReads(r, name, words, env);
  if (NodeName(name)) NodeReads(r, words);
  if (name == "perl" || name.starts_with("perl5")) PerlModules(r, "its command line", words, false);
  if (name == "ruby") RubyRequires(r, "its command line", words, false);
  if (name == "npm" || name == "pnpm" || name == "yarn" || name == "bun" || name == "npx" || name == "pnpx") {
    NpmReads(r, name, words, env);
  }
  if (name == "git") GitReads(r, words, env);
  if (name == "make" || name == "gmake")
    MakeReads(r, words, env);
  else if (name == "cmake")
    CMakeReads(r, words);
  else if (name == "ctest")
    CTestReads(r, words);
  else if (name == "go")
    GoReads(r, words, env);
  else if (name == "cargo")
    CargoReads(r, words);
  else if (name == "direnv")
    DirenvReads(r, words);
  else if (IsHelpOnly(words))
    return out;
  else if (name == "ninja" || name == "ninja-build" || name == "samu") {
    r.HideNamed("ninja", {"build.ninja"}, {".ninja"}, {});
    r.HideOptionFiles("ninja", words, {"-f"});
  } else if (name == "just") {
    // just finds its justfile in any mix of upper and lower case, hence the folding, and hence the
    // lower-case names given here.
    r.HideNamed("just", {"justfile", ".justfile"}, {".just"}, {}, true);
    r.HideOptionFiles("just", words, {"-f", "--justfile"});
    for (const std::string& v : OptionValues(words, {"--shell"})) r.ShellProgram("just's --shell", v);
  } else if (name == "meson") {
    r.HideNamed("meson", {"meson.build", "meson_options.txt", "meson.options"}, {}, {});
    r.HideOptionFiles("meson", words, {"--native-file", "--cross-file"});
  } else if (name == "tox") {
    r.HideNamed("tox", {"tox.ini", "tox.toml", "setup.cfg", "pyproject.toml"}, {}, {});
    r.HideOptionFiles("tox", words, {"-c", "--conf"});
  } else if (name == "nox") {
    r.HideNamed("nox", {"noxfile.py"}, {}, {});
    r.HideOptionFiles("nox", words, {"-f", "--noxfile"});
  } else if (name == "invoke" || name == "inv") {
    r.HideNamed("invoke", {"tasks.py", "invoke.yaml", "invoke.yml", "invoke.json", "invoke.py"}, {}, {"/tasks/"});
    for (const std::string& v : OptionValues(words, {"-c", "--collection"})) {
      r.HideNamed("invoke", {}, {"/" + v + ".py"}, {});
      (void)v;
    }
  } else if (name == "gradle" || name == "gradlew" || name == "gradlew.bat") {
    r.HideNamed("gradle", {"gradle.properties", "gradle-wrapper.properties"}, {".gradle", ".gradle.kts"},
                {"/buildSrc/", "/gradle/wrapper/", "/.gradle/init.d/"});
    r.HideOptionFiles("gradle", words, {"-b", "--build-file", "-c", "--settings-file", "-I", "--init-script"});
  } else if (name == "mvn" || name == "mvnw" || name == "mvnd") {
    r.HideNamed("maven", {"pom.xml", "settings.xml"}, {}, {"/.mvn/", "/.m2/"});
    r.HideOptionFiles("maven", words, {"-f", "--file", "-s", "--settings", "-gs", "--global-settings"});
  } else if (name == "rake") {
    r.HideNamed("rake", {"Rakefile", "rakefile", "Rakefile.rb", "rakefile.rb"}, {".rake"}, {"/rakelib/"});
    r.HideOptionFiles("rake", words, {"-f", "--rakefile", "-r", "--require"});
  } else if (name == "pre-commit") {
    HookManagers(r, "pre-commit");
    r.HideOptionFiles("pre-commit", words, {"-c", "--config"});
  } else if (name == "lefthook") {
    HookManagers(r, "lefthook");
  } else if (name == "husky") {
    HookManagers(r, "husky");
  }
  return out;
}

}  // namespace guard
