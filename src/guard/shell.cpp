// Shell command analysis: one walk over the script's tree, in source order, following
// the working directory through cd, recording redirection writes, unwrapping runner
// prefixes, analysing inline scripts, and handing each simple command to the builders.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "guard/arith.h"
#include "guard/path_parts.h"
#include "guard/assets.h"
#include "guard/gitpush.h"
#include "guard/guard.h"
#include "guard/runners.h"
#include "guard/keys.h"
#include "guard/secret_paths.h"
#include "guard/wrappers.h"
#include "lib/digest.h"
#include "lib/json.h"
#include "lib/shell/shell.h"
#include "lib/sorted_words.h"

namespace guard {

namespace {

// Bash's builtin commands, sorted (a command name of these never runs a hashed program).
constexpr std::string_view kBashBuiltins[] = {
    ".", ":", "[", "alias", "bg", "bind", "break", "builtin", "caller", "cd", "command", "compgen", "complete",
    "compopt", "continue", "declare", "dirs", "disown", "echo", "enable", "eval", "exec", "exit", "export", "false",
    "fc", "fg", "getopts", "hash", "help", "history", "jobs", "kill", "let", "local", "logout", "mapfile", "popd",
    "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "set", "shift", "shopt", "source",
    "suspend", "test", "times", "trap", "true", "type", "typeset", "ulimit", "umask", "unalias", "unset", "wait",
};

static_assert(lib::SortedUnique(kBashBuiltins), "kBashBuiltins must be sorted, each name once");

using Words = std::vector<std::string>;
using shell::Kind;
using shell::Node;

// Inline scripts inside inline scripts (sh -c "bash -c '...'") are analysed up to this
// depth; deeper ones cannot be seen and fail closed.
constexpr int kMaxScriptDepth = 8;

using pathparts::LastComponent;

// The first 16 bytes of the text's SHA-256, in hexadecimal.
std::string TextDigest(std::string_view text) { return lib::Sha256Hex(text, 16); }

void MarkUnresolved(std::vector<Action>& actions, std::size_t from = 0) {
  for (std::size_t i = from; i < actions.size(); ++i) actions[i].fields["unresolved"] = "true";
}

void AppendNew(std::vector<Action>& actions, Action a) {
  std::string path = a.Get("path");
  for (const auto& b : actions) {
    if (b.kind == a.kind && b.Get("path") == path) return;
  }
  actions.push_back(std::move(a));
}

bool NamesHome(std::string_view w) {
  return w == "HOME" || w.starts_with("HOME=") || w.starts_with("HOME+=");
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The command an -exec, -execdir, -ok or -okdir of find runs: the words up to ";" or "+".
std::optional<Words> FindExec(const Words& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      Words cmd;
      for (std::size_t k = i + 1; k < argv.size() && argv[k] != ";" && argv[k] != "+"; ++k) cmd.push_back(argv[k]);
      return cmd;
    }
  }
  return std::nullopt;
}

bool RecursiveRm(const Words& w) {
  if (w.empty() || LastComponent(w[0]) != "rm") return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--recursive" || (a.starts_with("-") && !a.starts_with("--") && a.find_first_of("rR") != std::string::npos))
      return true;
  }
  return false;
}

// A part of the script the analysis could not read: why, and a digest of its text, so
// that an approval of it covers that text alone.
Action Unparsed(std::string_view why, std::string_view text) {
  return Action{"shell.unparsed", {{"why", std::string(why)}, {"digest", TextDigest(text)}}};
}

// Inline scripts, functions and loops that the analysis follows have budgets: past
// them what runs is unread.
constexpr int kMaxCallDepth = 4;
constexpr int kMaxFunctionWalks = 64;
constexpr std::size_t kMaxLoopValues = 64;
constexpr std::size_t kMaxBraceWords = 256;

bool IsName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Backslash escapes of unquoted text removed, line continuations dropped.
std::string UnescapeBare(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != '\n') out += s[i + 1];
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Brace expansion of an unquoted word's text ("a{b,c}d" gives "abd" and "acd"; groups
// nest and repeat). nullopt when there is nothing to expand; too_many when the words
// would pass the budget.
std::optional<std::vector<std::string>> Braces(std::string_view w, bool& too_many) {
  // The first "{" with a matching "}" and a comma at its own level.
  for (std::size_t open = 0; open < w.size(); ++open) {
    if (w[open] == '\\') {
      ++open;
      continue;
    }
    if (w[open] != '{') continue;
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = open + 1; i < w.size(); ++i) {
      char c = w[i];
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}') {
        if (depth == 0) {
          close = i;
          break;
        }
        --depth;
      }
      if (c == ',' && depth == 0) commas.push_back(i);
    }
    if (close == std::string_view::npos) return std::nullopt;
    if (commas.empty()) continue;
    std::vector<std::string> out;
    std::size_t from = open + 1;
    commas.push_back(close);
    for (std::size_t c : commas) {
      std::string one = std::string(w.substr(0, open)) + std::string(w.substr(from, c - from)) +
                        std::string(w.substr(close + 1));
      from = c + 1;
      bool inner_many = false;
      if (auto more = Braces(one, inner_many)) {
        out.insert(out.end(), more->begin(), more->end());
      } else {
        out.push_back(std::move(one));
      }
      if (inner_many || out.size() > kMaxBraceWords) {
        too_many = true;
        return std::nullopt;
      }
    }
    return out;
  }
  return std::nullopt;
}

// A word that names the standard input as a file.
bool IsStdinFile(std::string_view w) {
  return w == "/dev/stdin" || w == "-" || w == "/dev/fd/0" || w == "/proc/self/fd/0";
}

// Whether "source" or "." reads its script from standard input.
bool SourcesStdin(const Words& w) {
  if (w.empty() || (w[0] != "source" && w[0] != ".")) return false;
  std::size_t i = 1;
  if (i < w.size() && w[i] == "--") ++i;
  return i < w.size() && IsStdinFile(w[i]);
}

// Whether make reads its makefile from standard input (-f /dev/stdin, -f -).
bool MakesFromStdin(const Words& w) {
  if (w.empty() || (LastComponent(w[0]) != "make" && LastComponent(w[0]) != "gmake")) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if ((a == "-f" || a == "--file" || a == "--makefile") && i + 1 < w.size() && IsStdinFile(w[i + 1])) return true;
    if ((a.starts_with("-f") && IsStdinFile(a.substr(2))) || a == "--file=-" || a == "--file=/dev/stdin") return true;
  }
  return false;
}

// Whether an interpreter started with these words reads its program from standard
// input: no inline-script option and no program file, or "-".
bool InterpreterReadsStdin(const Words& w) {
  if (w.empty() || !IsInterpreter(LastComponent(w[0]))) return false;
  if (!InlineScript(LastComponent(w[0]), Words(w.begin() + 1, w.end())).empty()) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "-") return true;
    if (!w[i].starts_with("-")) return false;
  }
  return true;
}

// The backslash escapes of printf's format and echo -e: \n, \t, \\ and octal \0NNN.
std::string Unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case '0': {
        int v = 0, n = 0;
        while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') v = v * 8 + (s[++i] - '0'), ++n;
        out += static_cast<char>(v);
        break;
      }
      default: out += '\\'; out += e; break;
    }
  }
  return out;
}

// What printf writes: its format with the escapes made, each %s or %b taking the next
// argument, the format used again while arguments are left.
std::string PrintfText(const Words& argv) {
  std::size_t f = 1;
  if (argv[f] == "--" && f + 1 < argv.size()) ++f;
  std::string format = Unescaped(argv[f]);
  std::size_t next = f + 1;
  std::string out;
  for (int round = 0; round < 64; ++round) {
    bool took = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format[i] != '%' || i + 1 >= format.size()) {
        out += format[i];
        continue;
      }
      char c = format[++i];
      if (c == '%') {
        out += '%';
        continue;
      }
      while (i < format.size() && std::string_view("-+ #0123456789.").find(format[i]) != std::string_view::npos) ++i;
      if (i >= format.size()) break;
      std::string arg = next < argv.size() ? argv[next++] : std::string();
      took = true;
      out += format[i] == 'b' ? Unescaped(arg) : arg;
    }
    if (!took || next >= argv.size()) break;
  }
  return out;
}

// Whether a deferred run reads its commands from standard input: crontab with "-" or
// no file, at and batch without -f (and not listing or removing jobs).
bool DefersStdin(const Words& w) {
  if (w.empty()) return false;
  std::string_view name = LastComponent(w[0]);
  if (name != "crontab" && name != "at" && name != "batch") return false;
  bool file = false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (name == "crontab" && (a == "-l" || a == "-r" || a == "-e" || a == "-i")) return false;
    if (name != "crontab" && (a == "-l" || a == "-r" || a == "-d" || a == "-c")) return false;
    if (a == "-u" || (name != "crontab" && (a == "-q" || a == "-t"))) {
      ++i;
      continue;
    }
    if (name != "crontab" && a == "-f" && i + 1 < w.size()) file = !IsStdinFile(w[++i]);
    if (name == "crontab" && !a.starts_with("-")) file = true;
    if (name == "crontab" && a == "-") file = false;
  }
  return !file;
}

// What one call's analysis may spend, shared by the inline scripts inside it: time
// (a hook must answer well within its host's limit) and the bytes of inline scripts
// parsed (each level of "eval eval ..." would hold a tree of its own).
struct Budget {
  std::chrono::steady_clock::time_point until;
  std::size_t inline_bytes = 4u << 20;
  std::size_t arith_bytes = 1u << 20;  // values bash's arithmetic reads (arith::Reading)
  std::uint32_t visits = 0;
  bool spent = false;
  bool reported = false;

  bool Spent() {
    if (spent) return true;
    if ((++visits & 255) == 0 && std::chrono::steady_clock::now() >= until) spent = true;
    return spent;
  }
};

// What the text makes on disk and in the settings of the tools it runs, shared by the
// inline scripts inside it: files are real, so what one level writes, copies or links,
// the text after it finds.
struct Made {
  // Files the text writes, copies or links, with their content when the text makes it
  // plain: a script written and then run is read like an inline one.
  std::map<std::string, std::optional<std::string>, std::less<>> written;
  // Names the text links (ln, ln -s, cp -s, mount --bind) to what they stand for.
  std::map<std::string, std::string, std::less<>> links;
  // Files the text copies from files it did not write, to what they were copied from.
  std::map<std::string, std::string, std::less<>> copies;
  // Package scripts (npm pkg set scripts.x=...) and git aliases the text sets.
  std::map<std::string, std::string, std::less<>> scripts;
  std::map<std::string, std::string, std::less<>> aliases;
  // Hook folders the text points git at (core.hooksPath).
  std::vector<std::string> hooks;
  // Whether a written file lies in a .git/hooks folder, as of the number of written
  // files last looked at: most texts run git many times and write no hook.
  std::size_t hooks_scanned = 0;
  bool git_hook_written = false;
  bool cdpath = false;  // the text sets CDPATH: a relative cd may go anywhere
  // Variables and runner settings that make programs load code, as the text set them,
  // and what runners already read of the files the text wrote (runners.h).
  RunnerEnv settings;
  std::set<std::string, std::less<>> runners_read;
  // The push settings the text's git config commands set, and what each checkout holds.
  GitPushState git_push;
  // The tmux buffers and typed lines the text leaves for the commands after it.
  KeysContext keys;
  std::size_t writes = 0;
  // A file the text writes again is read again by the runners that read it.
  void Wrote(const std::string& path) {
    ++writes;
    if (runners_read.empty()) return;
    std::string key = path + '\0';
    for (auto it = runners_read.lower_bound(key); it != runners_read.end() && it->starts_with(key);) it = runners_read.erase(it);
  }
};

// Budgets of what the text makes: past them a file written is still counted as
// written, but its content is unknown.
constexpr std::size_t kMaxMade = 256;
// Asset mentions found, past which the analysis looks for no more.
constexpr std::size_t kMaxAssetActions = 32;

class Analysis {
 public:
  Analysis(const std::string& cwd, const RepoResolver& resolver, int depth, Budget& budget, Made& made)
      : dir_(cwd), resolver_(resolver), depth_(depth), budget_(budget), made_(made) {}

  std::vector<Action> Run(std::string_view script) {
    // Read as bash runs it: the complete lines before a syntax error (or before the
    // size or depth budget ran out) run, so they are analysed; the rest cannot be.
    shell::Partial parsed = shell::ParsePartial(script);
    if (!parsed.tree) {
      Unread("out of memory", script);
      return std::move(actions_);
    }
    tree_ = parsed.tree.get();
    watch_.Begin(*tree_, AssetReader(), assets_captured_);
    MarkStraight(tree_->Root()->kids);
    WalkFrom(*tree_->Root());
    // A function that the text defines but never calls by name may still run (through
    // a name made as the script runs, a trap...): its body is read with unknown
    // arguments.
    for (const auto& [name, body] : functions_) {
      if (called_.contains(name)) continue;
      Positionals({}, false);
      WalkFrom(*body);
    }
    Flush();
    if (parsed.error) {
      std::string msg = parsed.error.Message();
      std::string_view why = msg.find("too large") != std::string::npos   ? "too large"
                             : msg.find("too deep") != std::string::npos  ? "nested too deep"
                             : msg.find("out of memory") != std::string::npos ? "out of memory"
                                                                               : "syntax error";
      Unread(why, script.substr(std::min(parsed.rest, script.size())));
    }
    if (budget_.spent && !budget_.reported && depth_ == 0) {
      budget_.reported = true;
      Unread("out of time", script);
    }
    return std::move(actions_);
  }

 private:
  std::vector<Action> actions_;
  std::string dir_;
  const RepoResolver& resolver_;
  int depth_;
  Budget& budget_;
  Made& made_;
  const shell::Tree* tree_ = nullptr;
  bool uncertain_ = false;
  bool home_ = false;
  std::size_t flushed_ = 0;
  // The second line: the guard's assets named anywhere in the text (assets.h).
  AssetWatch watch_;
  bool assets_captured_ = false;  // this script's output does not reach the terminal
  std::unordered_set<std::string> asset_keys_;
  std::size_t assets_found_ = 0;

  AssetWatch::Reader AssetReader() const {
    return {[this](std::string_view t, bool q) { return Param(t, q); },
            [this](const Node& w) {
              bool dynamic = false, many = false;
              return Expand(w, dynamic, many);
            },
            [this](const Node& call) { return Argv(call); }};
  }
  AssetScope Scope() const { return {Home(), uncertain_ || dir_dynamic_ ? std::string() : dir_}; }
  // The actions that stop the call for the mentions found in text.
  void AddAssets(const std::vector<AssetMention>& found, std::string_view text, std::size_t from) {
    if (found.empty()) return;
    std::string home = home_ ? std::string() : Home();
    bool refused = AlreadyRefused(actions_, from, Home());
    for (const AssetMention& m : found) {
      Action a = AssetAction(m, text, home);
      // Each action once, however many commands name the same asset.
      std::string key = a.kind + '\0' + a.Get("path") + '\0' + a.Get("why") + '\0' + a.Get("digest");
      if (++assets_found_ >= kMaxAssetActions) watch_.Stop();
      if ((a.kind == "file.write" && refused) || !asset_keys_.insert(std::move(key)).second) continue;
      std::string d = a.kind == "file.write" ? a.Get("dir") : dir_;
      // A refusal needs no more looking; past a handful of asks neither does the
      // question (a megabyte of mentions is read in bounded time).
      if (a.kind == "file.write") watch_.Stop();
      actions_.push_back(WithRepo(std::move(a), resolver_, d));
    }
  }

  // Every node under root in source order, a node before its children, as shell::Walk
  // visits them; the visit is called directly, not through a function object per node.
  void WalkFrom(const Node& root) {
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      // Past the time budget nothing more is read: the rest is unread, and asked about.
      if (budget_.Spent()) continue;
      Flush();
      if (!Visit(*n)) continue;
      for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) stack.push_back(*it);
    }
  }
  // What the text itself makes plain: variables given literal values by assignments
  // that run in order (not inside a branch, loop, pipeline or function), "set --"
  // and loop values; and functions defined in the text.
  std::map<std::string, std::string, std::less<>> vars_;
  std::set<const Node*> straight_;
  std::map<std::string, const Node*, std::less<>> functions_;
  std::set<std::string, std::less<>> called_;
  int call_depth_ = 0;
  int function_walks_ = 0;
  bool dir_checked_ = false;  // dir_ has been cleaned once
  std::optional<std::string> startup_home_;  // the home the start-up files lie in
  bool dir_dynamic_ = false;  // dir_ holds an expansion

  // ---- text bash runs from data (arith.cpp reads it) --------------------------------

  // What the text makes plain for bash's arithmetic: names that hold numbers,
  // associative arrays (whose subscripts are strings, not expressions) and integer
  // variables (whose every assignment is evaluated).
  std::set<std::string, std::less<>> numeric_, assoc_, integer_;
  // Command names that hash -p or BASH_CMDS point at another program; unknown once one
  // is set from a value the text does not make plain.
  std::map<std::string, std::string, std::less<>> hashed_;
  bool hashed_unknown_ = false;
  bool ifs_unknown_ = false;  // IFS was given a value the text does not make plain
  std::set<const Node*> arith_done_;  // arithmetic read before the walk reached it

  void Forget(const std::string& name) {
    vars_.erase(name);
    numeric_.erase(name);
  }

  // The characters unquoted expansions split on, or nullopt when not known (bash sets
  // IFS itself at start, whatever the environment holds).
  std::optional<std::string> Ifs() const {
    if (auto it = vars_.find("IFS"); it != vars_.end()) return it->second;
    if (ifs_unknown_) return std::nullopt;
    return std::string(" \t\n");
  }

  class KnownVars final : public arith::Vars {
   public:
    explicit KnownVars(const Analysis& a) : a_(a) {}
    std::optional<std::string> Value(std::string_view name) const override {
      if (auto it = a_.vars_.find(name); it != a_.vars_.end()) return it->second;
      return std::nullopt;
    }
    bool Numeric(std::string_view name) const override { return a_.numeric_.contains(name); }
    bool Associative(std::string_view name) const override {
      return a_.assoc_.contains(name) || name == "BASH_CMDS" || name == "BASH_ALIASES";
    }

   private:
    const Analysis& a_;
  };

  // What reading such text found: what it expands is read as a script, what is not
  // known is unread, and what it assigns holds a number.
  void Arith(const arith::Reading& r, const Node& where) {
    for (const std::string& text : r.expanded) Add(Inner(arith::AsScript(text)));
    if (!r.unknown.empty()) Unread("text bash evaluates as code: " + r.unknown, tree_->Text(where));
    for (const std::string& name : r.assigned) {
      Forget(name);
      numeric_.insert(name);
    }
  }
  void ReadArith(const Node& n) {
    if (arith_done_.contains(&n)) return;
    arith::Reading r;
    r.budget = budget_.arith_bytes;
    arith::Context(*tree_, n, KnownVars(*this), r);
    budget_.arith_bytes = r.budget;
    Arith(r, n);
  }

  // The arithmetic of a simple command, read before its assignments take effect: the
  // $(( )) in their values, their subscripts, the values given to integer variables,
  // and the words let, declare -i, printf -v, read, test -v and unset evaluate.
  void CallArith(const Node& call) {
    KnownVars vars(*this);
    arith::Reading r;
    r.budget = budget_.arith_bytes;
    for (const Node* a : call.assigns) {
      arith::AssignIndex(*tree_, *a, vars, r);
      if (!a->word) continue;
      const shell::NodeList* parts = &a->word->kids;
      if (parts->size() == 1 && (*parts)[0]->kind == Kind::DblQuoted) parts = &(*parts)[0]->kids;
      for (const Node* p : *parts) {
        if (p->kind != Kind::ArithmExp) continue;
        arith::Context(*tree_, *p, vars, r);
        arith_done_.insert(p);
      }
      if (integer_.contains(a->name)) {
        std::string unknown;
        std::string text = arith::WordText(*tree_, *a->word, vars, unknown);
        if (unknown.empty()) arith::Expression(text, vars, r);
        else if (r.unknown.empty()) r.unknown = unknown;
      }
    }
    arith::Command(*tree_, call, vars, r);
    budget_.arith_bytes = r.budget;
    Arith(r, call);
  }

  // declare -A, -a and -i (and local, typeset): what the names are from here on.
  void Declared(const Node& call) {
    if (call.kind != Kind::DeclClause || call.args.empty()) return;
    std::string_view head = tree_->Text(*call.args[0]);
    if (head != "declare" && head != "typeset" && head != "local") return;
    std::string flags;
    Words names;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
      std::string w = Word(*call.args[i]);
      if (w.starts_with("-")) {
        flags += w.substr(1);
        continue;
      }
      std::string name = w.substr(0, w.find_first_of("=[+"));
      if (IsName(name)) names.push_back(name);
    }
    for (const std::string& n : names) {
      if (flags.find('A') != std::string::npos) assoc_.insert(n);
      else if (flags.find('a') != std::string::npos) assoc_.erase(n);
      if (flags.find('i') != std::string::npos) integer_.insert(n);
    }
  }
  void DeclaredNumbers(const Node& call) {
    if (call.kind != Kind::DeclClause) return;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
      std::string w = Word(*call.args[i]);
      std::string name = w.substr(0, w.find('='));
      if (integer_.contains(name)) {
        vars_.erase(name);
        numeric_.insert(name);
      }
    }
  }

  // Variables whose values bash runs: prompt strings are expanded (PS4 at every
  // traced command), PROMPT_COMMAND runs; BASH_CMDS[name] sets a command's path, as
  // hash -p does.
  void AssignedSpecial(const Node& a, const std::string& name, bool known) {
    if (name == "BASH_CMDS") {
      for (const Node* k : a.kids) {
        if (k->kind != Kind::Word || k == a.word) continue;
        bool dyn_key = false, dyn_value = false;
        std::string key = Word(*k, &dyn_key);
        std::string value = a.word ? Word(*a.word, &dyn_value) : std::string();
        if (dyn_key || dyn_value) hashed_unknown_ = true;
        else hashed_[key] = value;
      }
      return;
    }
    auto it = vars_.find(name);
    AssignedSpecialText(name, it == vars_.end() ? std::string() : it->second, known && it != vars_.end(), a);
  }
  void AssignedSpecialText(const std::string& name, const std::string& value, bool known, const Node& where) {
    if (name == "IFS") ifs_unknown_ = !known;
    bool prompt = name.size() == 3 && name.starts_with("PS") && name[2] >= '0' && name[2] <= '4';
    if (!prompt && name != "PROMPT_COMMAND") return;
    if (!known) {
      Unread("a prompt string whose value is not known", tree_->Text(where));
      return;
    }
    if (value.find_first_of("$`") == std::string::npos && prompt) return;
    Add(Inner(prompt ? arith::AsScript(value) : value));
  }

  // hash -p path name: the name runs that program from here on.
  void Hashed(const Words& argv, const std::vector<bool>& dynamic) {
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      if (argv[i] != "-p") continue;
      for (std::size_t k = i + 2; k < argv.size(); ++k) {
        if (dynamic[i + 1] || dynamic[k]) hashed_unknown_ = true;
        else hashed_[argv[k]] = argv[i + 1];
      }
      return;
    }
  }
  // The program a command name runs after hash -p (builtins and functions come first).
  std::optional<std::string> HashedProgram(const std::string& name) const {
    if (name.find('/') != std::string::npos || functions_.contains(name) || BashBuiltin(name)) return std::nullopt;
    if (auto it = hashed_.find(name); it != hashed_.end()) return it->second;
    return std::nullopt;
  }
  static bool BashBuiltin(std::string_view n) {
    return lib::InSorted(kBashBuiltins, n);
  }
  // The text of a file the script wrote, when it then runs it.
  std::optional<std::optional<std::string>> Written(const std::string& word) const {
    auto it = made_.written.find(Abs(word, dir_));
    if (it == made_.written.end()) return std::nullopt;
    return it->second;
  }

  // What a file written by a redirection of this statement holds, when the command
  // makes it plain (cat of a here-document, echo, printf).
  std::optional<std::string> RedirectedText(const Node& st) const {
    if (!st.cmd || st.cmd->kind != Kind::CallExpr || st.cmd->args.empty()) return std::nullopt;
    Words argv = Argv(*st.cmd);
    std::string_view name = LastComponent(argv[0]);
    if (name == "cat" && argv.size() == 1) {
      for (const Node* r : st.redirs) {
        if (r->op == "<<" || r->op == "<<-") return shell::HeredocText(*tree_, *r);
        if (r->op == "<<<" && r->word) return Word(*r->word) + "\n";
      }
      return std::nullopt;
    }
    if (name == "printf" && argv.size() >= 2) return PrintfText(argv);
    if (name == "echo") {
      std::string text;
      bool escapes = false;
      std::size_t i = 1;
      for (; i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-' &&
             argv[i].find_first_not_of("neE", 1) == std::string::npos;
           ++i) {
        escapes = argv[i].find('e') != std::string::npos;
      }
      for (std::size_t k = i; k < argv.size(); ++k) text += (k > i ? " " : "") + argv[k];
      return (escapes ? Unescaped(text) : text) + "\n";
    }
    return std::nullopt;
  }

  // A script file the text wrote and now runs: read like an inline script (unseen
  // when what the text wrote into it is not plain).
  bool RunWritten(const std::string& file, const std::string& via, const Node& call) {
    auto w = Written(file);
    if (!w) return false;
    if (!*w) {
      Unseen("a script the command wrote", tree_->Text(call));
    } else if (!via.empty()) {
      Add(InterpreterScriptActions(via, **w, dir_));
    } else {
      Add(Inner(**w));
    }
    return true;
  }

  // The string trap runs as a shell command (what git runs: GitStrings).
  std::optional<std::string> RunsString(const Words& w) const {
    std::string_view name = LastComponent(w[0]);
    if (name == "trap") {
      std::size_t i = 1;
      if (i < w.size() && w[i] == "--") ++i;
      if (i >= w.size() || w[i] == "-p" || w[i] == "-l" || w[i] == "-" || w.size() - i < 2) return std::nullopt;
      return w[i];
    }
    return std::nullopt;
  }

  // The strings a git command runs of its own accord (its settings, the environment
  // set for it: GitRunStrings), analysed as inline scripts; the git command itself
  // still goes to the builders. argv is the whole command, words what is left of it
  // after offset words of runners (whose NAME=value words set the environment too).
  void GitStrings(const Words& words, const Words& argv, std::size_t offset, const Node& call) {
    std::map<std::string, std::string, std::less<>> env = git_env_;
    CallEnv(env, call, argv, offset, GitEnvRuns);
    GitRuns runs = GitRunStrings(Words(words.begin() + 1, words.end()), env);
    for (const std::string& why : runs.unseen) Unseen(why, tree_->Text(call));
    if (!runs.script.empty()) Add(Inner(runs.script));
  }
  // The variables that pick holds set for one command, added to env: its leading
  // assignments and the NAME=value words of the offset words of runners before it.
  void CallEnv(std::map<std::string, std::string, std::less<>>& env, const Node& call, const Words& argv,
               std::size_t offset, bool (*pick)(std::string_view)) const {
    for (const Node* a : call.assigns) {
      if (pick(a->name)) env[std::string(a->name)] = a->word ? Word(*a->word) : std::string();
    }
    for (std::size_t i = 0; i < offset && i < argv.size(); ++i) {
      std::size_t eq = argv[i].find('=');
      if (eq != std::string::npos && eq > 0 && pick(std::string_view(argv[i]).substr(0, eq))) {
        env[argv[i].substr(0, eq)] = argv[i].substr(eq + 1);
      }
    }
  }
  // The variables a git command would run, as the text last set them ("" once unset).
  std::map<std::string, std::string, std::less<>> git_env_;
  void NoteGitEnv(const std::string& name, const std::string& value) {
    if (GitEnvRuns(name)) git_env_[name] = value;
    if (LoaderSetting(name) && made_.settings.size() < 64) made_.settings[name] = value;
  }

  void MarkStraight(const shell::NodeList& stmts) {
    for (const Node* st : stmts) {
      if (st->kind != Kind::Stmt || !st->cmd || st->background) continue;
      const Node* c = st->cmd;
      if (c->kind == Kind::CallExpr || c->kind == Kind::DeclClause) straight_.insert(c);
      if (c->kind == Kind::Block) MarkStraight(c->kids);
    }
  }

  std::string Home() const {
    auto h = HomeLookup()();
    return h ? *h : std::string();
  }

  // The value of a parameter expansion written as "$name" or "${name}", when known.
  std::optional<std::string> Param(std::string_view text, bool quoted) const {
    if (!text.starts_with('$')) return std::nullopt;
    std::string_view name = text.substr(1);
    if (name.size() >= 2 && name.front() == '{' && name.back() == '}') name = name.substr(1, name.size() - 2);
    bool digit = name.size() == 1 && name[0] >= '1' && name[0] <= '9';
    if (!digit && !IsName(name)) return std::nullopt;
    std::optional<std::string> v;
    if (auto it = vars_.find(name); it != vars_.end()) {
      v = it->second;
    } else if (name == "HOME" && !home_) {
      std::string h = Home();
      if (!h.empty()) v = h;
    }
    if (!v) return std::nullopt;
    // Unquoted, the value is split into words and an empty one disappears.
    if (!quoted) {
      auto ifs = Ifs();
      if (v->empty() || !ifs || v->find_first_of(*ifs) != std::string::npos) return std::nullopt;
    }
    return v;
  }

  // The text of one word with the parameters the text makes plain expanded; the word
  // as written (expansions kept) otherwise.
  std::string Word(const Node& w, bool* dynamic = nullptr) const {
    if (shell::HasExpansion(w)) {
      auto v = shell::UnquoteExpanding(*tree_, w, [this](std::string_view t, bool q) { return Param(t, q); });
      if (dynamic) *dynamic = !v;
      if (v) return *v;
      return shell::Unquote(*tree_, w);
    }
    if (dynamic) *dynamic = false;
    return shell::Unquote(*tree_, w);
  }

  // Whether brace expansion may make more than one word of w: unquoted literal text
  // with a "{" in it.
  bool MayBrace(const Node& w) const {
    bool plain = !w.kids.empty() && std::all_of(w.kids.begin(), w.kids.end(), [](const Node* p) { return p->kind == Kind::Lit; });
    return plain && tree_->Text(w).find('{') != std::string_view::npos;
  }

  // The value of an argument that is one unquoted parameter ($c, ${c}) the text makes
  // plain: bash splits it into words on IFS.
  std::optional<std::string> SplitValue(const Node& w) const {
    if (w.kids.size() != 1 || w.kids[0]->kind != Kind::ParamExp) return std::nullopt;
    std::string_view text = tree_->Text(*w.kids[0]);
    std::string_view name = text.substr(1);
    if (name.size() >= 2 && name.front() == '{' && name.back() == '}') name = name.substr(1, name.size() - 2);
    if (!IsName(name)) return std::nullopt;
    auto it = vars_.find(name);
    if (it == vars_.end() || !Ifs()) return std::nullopt;
    return it->second;
  }
  static Words SplitWords(std::string_view v, std::string_view ifs) {
    Words out;
    std::size_t i = 0;
    while (i < v.size()) {
      std::size_t j = ifs.empty() ? v.size() : v.find_first_of(ifs, i);
      if (j == std::string_view::npos) j = v.size();
      if (j > i) out.emplace_back(v.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // The words one argument stands for after brace expansion and word splitting.
  Words Expand(const Node& w, bool& dynamic, bool& too_many) const {
    if (auto v = SplitValue(w)) {
      dynamic = false;
      return SplitWords(*v, *Ifs());
    }
    if (MayBrace(w)) {
      bool many = false;
      if (auto words = Braces(tree_->Text(w), many)) {
        Words out;
        for (const std::string& one : *words) out.push_back(UnescapeBare(one));
        dynamic = false;
        return out;
      }
      too_many |= many;
    }
    return {Word(w, &dynamic)};
  }

  std::string Assigned(const Node& a) const {
    std::string v;
    if (a.word) {
      // An assignment's value is not split into words: its expansions stand as if quoted.
      auto whole = shell::UnquoteExpanding(*tree_, *a.word, [this](std::string_view t, bool) { return Param(t, true); });
      v = whole ? *whole : Word(*a.word);
    }
    // Tilde expansion happens when the value is assigned.
    if (v == "~" || v.starts_with("~/")) {
      std::string h = Home();
      if (!h.empty() && !home_) v = h + v.substr(1);
    }
    return v;
  }

  // An assignment that runs in order with a value the text makes plain is known;
  // any other makes the variable unknown.
  void Assign(const Node& a, bool straight) {
    std::string name(a.name);
    if (name == "CDPATH") made_.cdpath = true;
    bool known = straight && !a.append && (!a.word || !shell::HasExpansion(*a.word) ||
                                             shell::UnquoteExpanding(*tree_, *a.word, [this](std::string_view t, bool) {
                                               return Param(t, true);
                                             }));
    for (const Node* k : a.kids) known = known && k->kind != Kind::ArrayExpr;
    NoteGitEnv(name, a.word ? Word(*a.word) : std::string());
    // A number assigned keeps the variable a number; out of order (in a branch or a
    // loop) only when it was one before.
    bool was_numeric = numeric_.contains(name) || (vars_.contains(name) && arith::PlainNumber(vars_[name]));
    bool numeric = !a.append && a.word && a.kids.size() == 1 && arith::NumericWord(*tree_, *a.word) &&
                   (straight || was_numeric);
    if (integer_.contains(name)) numeric = true;
    if (known) {
      vars_[name] = Assigned(a);
      numeric_.erase(name);
      if (integer_.contains(name)) numeric_.insert(name);
    } else {
      Forget(name);
      if (numeric) numeric_.insert(name);
    }
    AssignedSpecial(a, name, known);
  }

  void Positionals(const Words& values, bool known) {
    for (char d = '1'; d <= '9'; ++d) vars_.erase(std::string(1, d));
    if (!known) return;
    for (std::size_t i = 0; i < values.size() && i < 9; ++i) vars_[std::string(1, static_cast<char>('1' + i))] = values[i];
  }

  // A function defined in the text, called by name: its body runs with the call's
  // words as its arguments.
  void CallFunction(const std::string& name, const Words& args, const Node& call) {
    called_.insert(name);
    if (call_depth_ >= kMaxCallDepth || function_walks_ >= kMaxFunctionWalks) {
      Unread("functions called too deep", tree_->Text(call));
      return;
    }
    ++call_depth_;
    ++function_walks_;
    std::map<std::string, std::string, std::less<>> saved;
    for (char d = '1'; d <= '9'; ++d) {
      if (auto it = vars_.find(std::string(1, d)); it != vars_.end()) saved.insert(*it);
    }
    Positionals(args, true);
    WalkFrom(*functions_.at(name));
    Positionals({}, false);
    for (auto& [k, v] : saved) vars_[k] = v;
    --call_depth_;
    // A function named like cd stands in for it: where it leaves the shell is unknown.
    if (name == "cd" || name == "pushd" || name == "popd") uncertain_ = true;
  }

  // "for x in <words>": the body runs once per value the text makes plain.
  bool ForLoop(const Node& loop) {
    if (loop.op != "for" || loop.kids.empty() || loop.kids[0]->kind != Kind::Word) return true;
    std::string var(tree_->Text(*loop.kids[0]));
    if (!IsName(var)) return true;
    Words values;
    std::vector<const Node*> body;
    bool known = true;
    for (std::size_t i = 1; i < loop.kids.size(); ++i) {
      const Node* k = loop.kids[i];
      if (k->kind == Kind::Word && body.empty()) {
        bool dynamic = false, many = false;
        Words more = Expand(*k, dynamic, many);
        if (dynamic || many) known = false;
        values.insert(values.end(), more.begin(), more.end());
      } else {
        body.push_back(k);
      }
    }
    if (!known || values.empty() || values.size() > kMaxLoopValues) {
      Forget(var);
      // for i in $(seq 1 9), for i in "${!a[@]}": the values are numbers.
      bool numbers = loop.kids.size() > 1;
      for (std::size_t i = 1; i < loop.kids.size() && numbers; ++i) {
        const Node* k = loop.kids[i];
        if (k->kind != Kind::Word) break;
        std::string_view t = tree_->Text(*k);
        if (t.starts_with('"') && t.ends_with('"') && t.size() > 2) t = t.substr(1, t.size() - 2);
        bool keys = t.starts_with("${!") && (t.ends_with("[@]}") || t.ends_with("[*]}")) &&
                    !assoc_.contains(t.substr(3, t.size() - 7));
        numbers = keys || arith::NumericWord(*tree_, *k);
      }
      if (numbers) numeric_.insert(var);
      return true;
    }
    for (const std::string& v : values) {
      vars_[var] = v;
      for (const Node* b : body) WalkFrom(*b);
    }
    return false;
  }

  void Flush() {
    // What is written to a shell's start-up file runs in every later shell, unread.
    for (std::size_t i = flushed_, n = actions_.size(); i < n; ++i) {
      if (actions_[i].kind != "file.write") continue;
      if (!startup_home_) startup_home_ = Home();
      std::string path = actions_[i].Get("path");
      for (Action& a : StartupFileWrites(path, *startup_home_)) {
        actions_.push_back(WithRepo(std::move(a), resolver_, DirOf(path)));
      }
    }
    for (std::size_t i = flushed_; i < actions_.size(); ++i) {
      // A target that still holds an expansion ("$x", "$(...)", "`...`") is not known
      // from the text.
      const Action& a = actions_[i];
      bool open = a.Get("path").find_first_of("[$`") != std::string::npos;
      // A branch, remote or base given by an expansion is not known either.
      for (const char* key : {"branch", "remote", "base"}) open = open || a.Get(key).find_first_of("$`") != std::string::npos;
      if (uncertain_ || home_ || open) {
        actions_[i].fields["unresolved"] = "true";
      }
    }
    flushed_ = actions_.size();
  }

  std::vector<Action> Inner(std::string_view script) {
    watch_.Handed(script);
    if (depth_ >= kMaxScriptDepth || script.size() > budget_.inline_bytes) {
      Analysis sub(dir_, resolver_, depth_ + 1, budget_, made_);
      sub.Unread(depth_ >= kMaxScriptDepth ? "nested too deep" : "too much inline script", script);
      return std::move(sub.actions_);
    }
    budget_.inline_bytes -= script.size();
    Analysis sub(dir_, resolver_, depth_ + 1, budget_, made_);
    sub.assets_captured_ = watch_.Captured();
    if (watch_.Stopped()) sub.watch_.Stop();
    return sub.Run(script);
  }

  // Text that runs but that the analysis cannot read: one "shell.unparsed", and a
  // write of every protected location the text names, which the protect-hooks rule
  // refuses whatever the text would do with it.
  void Unread(std::string_view why, std::string_view text) {
    actions_.push_back(WithRepo(UnparsedAction(why, text), resolver_, dir_));
    for (Action& w : ProtectedNamedIn(text, dir_)) {
      std::string d = w.Get("dir");
      AppendNew(actions_, WithRepo(std::move(w), resolver_, d));
    }
    flushed_ = actions_.size();
  }

  void Add(std::vector<Action> more) {
    for (auto& a : more) actions_.push_back(std::move(a));
  }

  // Something runs that cannot be seen (a script made as the command runs, a command
  // whose name is an expansion); what is known of it is the command's own text.
  void Unseen(std::string_view why, std::string_view text) { Unread(why, text); }

  Words Argv(const Node& call, std::vector<bool>* dynamic = nullptr, std::vector<bool>* generated = nullptr,
             bool* too_many = nullptr) const {
    Words argv;
    argv.reserve(call.args.size());
    for (const Node* w : call.args) {
      bool dyn = false, many = false;
      if (!MayBrace(*w) && !SplitValue(*w)) {
        // One word, as Expand gives it, without a list of one made for it.
        argv.push_back(Word(*w, &dyn));
        if (dynamic) dynamic->push_back(dyn);
        if (generated) generated->push_back(Generated(*w));
        continue;
      }
      Words words = Expand(*w, dyn, many);
      if (too_many) *too_many |= many;
      for (std::string& one : words) {
        argv.push_back(std::move(one));
        if (dynamic) dynamic->push_back(dyn);
        if (generated) generated->push_back(Generated(*w));
      }
    }
    return argv;
  }

  // A word whose text is the output of a command: a command or process substitution.
  static bool Generated(const Node& w) {
    for (const Node* p : w.kids) {
      if (p->kind == Kind::CmdSubst || p->kind == Kind::ProcSubst) return true;
      if (p->kind == Kind::DblQuoted) {
        for (const Node* q : p->kids) {
          if (q->kind == Kind::CmdSubst) return true;
        }
      }
    }
    return false;
  }

  // The index of a shell's script operand among its words (after the options), or 0.
  static std::size_t ScriptOperand(const Words& w) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "--") return i + 1 < w.size() ? i + 1 : 0;
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O" || a == "--rcfile" || a == "--init-file") {
        ++i;
        continue;
      }
      if (a.starts_with("-") || a.starts_with("+")) continue;
      return i;
    }
    return 0;
  }

  bool Visit(const Node& n) {
    switch (n.kind) {
      case Kind::Stmt:
        Statement(n);
        break;
      case Kind::BinaryCmd:
        PipeIntoShell(n);
        PipeIntoXargsReader(n);
        break;
      case Kind::CallExpr:
      case Kind::DeclClause:
        Simple(n);
        break;
      case Kind::ForClause:
        AddAssets(watch_.Other(n, Scope()), tree_->Text(n), actions_.size());
        return ForLoop(n);
      case Kind::TestClause:
      case Kind::ArithmCmd:
        AddAssets(watch_.Other(n, Scope()), tree_->Text(n), actions_.size());
        ReadArith(n);
        break;
      case Kind::CaseClause:
      case Kind::CaseItem:
        AddAssets(watch_.Other(n, Scope()), tree_->Text(n), actions_.size());
        break;
      case Kind::FuncDecl:
        // Read where it is called, with the call's arguments.
        if (!n.kids.empty()) functions_[std::string(n.name)] = n.kids[0];
        return false;
      case Kind::ArithmExp:
      case Kind::ParamExp:
        ReadArith(n);
        break;
      default:
        break;
    }
    return true;
  }

  void Statement(const Node& st) {
    watch_.Enter(st.cmd);
    std::size_t st_start = actions_.size();
    Add(StdinScripts(st));
    for (const Node* r : st.redirs) {
      std::string_view op = r->op;
      bool write = op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>";
      if (!r->word) continue;
      std::string target = Word(*r->word);
      // ">&word" writes the file like "&>word" unless the word is a descriptor.
      if (op == ">&" && !IsDigits(target) && target != "-" && !(target.size() > 1 && target.back() == '-' &&
                                                                  IsDigits(target.substr(0, target.size() - 1)))) {
        write = true;
      }
      if (op == "<" && !write) {
        // What a command reads from a file is read as its readers' files are.
        std::string path = Abs(target, dir_);
        if (path.starts_with("/dev/") || IsDigits(target)) continue;
        Action a{"file.read", {{"path", path}, {"via", "redirect"}, {"dir", DirOf(path)}}};
        Through(a);
        path = a.Get("path");
        actions_.push_back(WithRepo(std::move(a), resolver_, DirOf(path)));
        continue;
      }
      if (!write) continue;
      std::string path = Abs(target, dir_);
      if (path.starts_with("/dev/")) continue;
      if (made_.written.size() < kMaxMade) {
        auto text = RedirectedText(st);
        bool existed = made_.written.contains(path);
        auto& slot = made_.written[path];
        made_.Wrote(path);
        if (op == ">>" || op == "&>>") {
          // Appended to a file the text did not write first: what it held is unknown.
          slot = existed && slot && text ? std::optional<std::string>(*slot + *text) : std::nullopt;
        } else {
          slot = text;
        }
      }
      Action a{"file.write", {{"path", path}, {"via", "redirect"}}};
      if (Through(a)) path = a.Get("path");
      actions_.push_back(WithRepo(std::move(a), resolver_, DirOf(path)));
    }
    if (!st.redirs.empty()) {
      const Node* call = st.cmd && st.cmd->kind == Kind::CallExpr && !st.cmd->args.empty() ? st.cmd : nullptr;
      auto found = watch_.Redirects(st, call, call ? Argv(*call) : Words{}, ReadsFrom(st_start), Scope());
      AddAssets(found, tree_->Text(st), st_start);
    }
  }

  // The files the analysis read from index from on.
  Words ReadsFrom(std::size_t from) const {
    Words reads;
    for (std::size_t i = from; i < actions_.size(); ++i) {
      if (actions_[i].kind == "file.read") reads.push_back(actions_[i].Get("path"));
    }
    return reads;
  }

  // What a command does with the text on its standard input: runs it as a shell
  // script, a makefile, deferred commands, sftp's batch, an interpreter's program, a
  // prompt's commands (gdb, ed, ex), or as the script xargs hands a shell.
  enum class Feed { kNone, kShell, kMake, kDeferred, kSftp, kInterpreter, kPrompt, kXargs };
  static Feed FeedOf(const Unwrapped& u, bool heredoc) {
    if (u.words.empty()) return u.shell_on_stdin ? Feed::kShell : Feed::kNone;
    std::string_view name = LastComponent(u.words[0]);
    if (u.via_xargs) {
      // xargs takes the input: it is the shell's script when no script follows -c, and
      // stands for the replacement string in the script.
      if (!IsShell(name)) return Feed::kNone;
      auto script = InnerScript(u.words);
      bool command_string = std::any_of(u.words.begin() + 1, u.words.end(), [](const std::string& a) {
        return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos;
      });
      if ((command_string && !script) || (script && !u.xargs_replace.empty() && script->find(u.xargs_replace) != std::string::npos))
        return Feed::kXargs;
      return Feed::kNone;
    }
    if ((IsShell(name) && ReadsStdin(Tail(u.words))) || SourcesStdin(u.words)) return Feed::kShell;
    if (MakesFromStdin(u.words)) return Feed::kMake;
    if (DefersStdin(u.words)) return Feed::kDeferred;
    if (name == "sftp") return Feed::kSftp;
    if (heredoc ? IsInterpreter(name) : InterpreterReadsStdin(u.words)) return Feed::kInterpreter;
    if (PromptReadsStdin(u.words)) return Feed::kPrompt;
    return Feed::kNone;
  }

  // The actions of text fed to such a command.
  std::vector<Action> FedActions(const Unwrapped& u, Feed f, const std::string& text, const Node& at) {
    std::string name = u.words.empty() ? std::string() : std::string(LastComponent(u.words[0]));
    std::vector<Action> out;
    auto inner = [&](std::string_view script) {
      auto more = Inner(script);
      if (u.home_changed || u.dir_changed) MarkUnresolved(more);
      out.insert(out.end(), more.begin(), more.end());
    };
    switch (f) {
      case Feed::kNone: break;
      case Feed::kShell: inner(text); break;
      case Feed::kMake: {
        MakeCode code = MakefileCode(text);
        for (const std::string& why : code.unread) Unseen(why, tree_->Text(at));
        inner(code.script);
        break;
      }
      case Feed::kDeferred: inner(name == "crontab" ? CrontabCommands(text) : text); break;
      case Feed::kSftp: out = SftpBatchReads(text, dir_); break;
      case Feed::kInterpreter: out = InterpreterScriptActions(name, text, dir_); break;
      case Feed::kPrompt: {
        KeyRuns r = PromptRuns(u.words, text);
        for (const std::string& why : r.unseen) Unseen(why, tree_->Text(at));
        for (const auto& [via, code] : r.code) Add(InterpreterScriptActions(via, code, dir_));
        if (!r.script.empty()) inner(r.script);
        break;
      }
      case Feed::kXargs: {
        auto script = InnerScript(u.words);
        if (!script) {
          inner(text);
          break;
        }
        // Each input line takes the replacement string's place.
        std::size_t p = 0;
        for (int lines = 0; p < text.size() && lines < 64; ++lines) {
          std::size_t e = text.find('\n', p);
          if (e == std::string::npos) e = text.size();
          std::string line = text.substr(p, e - p), one;
          p = e + 1;
          for (std::size_t k = 0; k < script->size();) {
            if (script->compare(k, u.xargs_replace.size(), u.xargs_replace) == 0) {
              one += line;
              k += u.xargs_replace.size();
            } else {
              one += (*script)[k++];
            }
          }
          inner(one);
        }
        break;
      }
    }
    return out;
  }

  // Text piped into a command that runs its input: read when the left side's output is
  // plain (echo, printf, cat of a here-document), unseen otherwise.
  void PipeIntoShell(const Node& bin) {
    if ((bin.op != "|" && bin.op != "|&") || bin.kids.size() != 2) return;
    const Node* right = bin.kids[1];
    if (!right->cmd || right->cmd->kind != Kind::CallExpr || right->cmd->args.empty()) return;
    for (const Node* r : right->redirs) {
      if (r->op == "<<" || r->op == "<<-" || r->op == "<<<" || r->op == "<") return;
    }
    Unwrapped u = UnwrapPrefix(Argv(*right->cmd));
    Feed f = FeedOf(u, false);
    if (f == Feed::kNone) return;
    const Node* left = bin.kids[0];
    std::optional<std::string> text;
    if (left->kind == Kind::Stmt) text = RedirectedText(*left);
    if (text) {
      Add(FedActions(u, f, *text, bin));
    } else {
      Unseen("a script made as it runs", tree_->Text(bin));
    }
  }

  // A reader that xargs runs reads the names the command before the pipe lists.
  void PipeIntoXargsReader(const Node& bin) {
    if ((bin.op != "|" && bin.op != "|&") || bin.kids.size() != 2) return;
    const Node* left = bin.kids[0];
    const Node* right = bin.kids[1];
    if (!right->cmd || right->cmd->kind != Kind::CallExpr || right->cmd->args.empty()) return;
    Words run = Argv(*right->cmd);
    if (!UnwrapPrefix(run).via_xargs) return;  // the common pipe: nothing more to read
    Words listed;
    if (left->cmd && left->cmd->kind == Kind::CallExpr && !left->cmd->args.empty()) listed = Argv(*left->cmd);
    for (Action& a : XargsReads(listed, run, dir_)) {
      actions_.push_back(WithRepo(std::move(a), resolver_, dir_));
    }
  }

  static Words Tail(const Words& w) { return w.size() <= 1 ? Words{} : Words(w.begin() + 1, w.end()); }

  // A standard input that a command's output feeds: < <(...).
  static bool FedByCommand(const Node& r) {
    return r.op == "<" && r.word && r.word->kids.size() == 1 && r.word->kids[0]->kind == Kind::ProcSubst;
  }

  // Here-documents, here-strings and files on standard input of a command that runs
  // its input.
  std::vector<Action> StdinScripts(const Node& st) {
    if (!st.cmd || st.cmd->kind != Kind::CallExpr || st.cmd->args.empty()) return {};
    bool fed = false;
    for (const Node* r : st.redirs) fed |= r->op == "<<" || r->op == "<<-" || r->op == "<<<" || r->op == "<";
    if (!fed) return {};
    Unwrapped u = UnwrapPrefix(Argv(*st.cmd));
    std::vector<Action> out;
    for (const Node* r : st.redirs) {
      std::string text;
      bool heredoc = true;
      if (r->op == "<<" || r->op == "<<-") {
        text = shell::HeredocText(*tree_, *r);
      } else if (r->op == "<<<" && r->word) {
        text = Word(*r->word);
      } else if (FedByCommand(*r)) {
        // bash < <(echo ...): what the command prints, when the text makes it plain.
        heredoc = false;
        if (FeedOf(u, false) == Feed::kNone) continue;
        const Node* ps = r->word->kids[0];
        auto printed = ps->kids.size() == 1 ? RedirectedText(*ps->kids[0]) : std::nullopt;
        if (!printed) {
          Unseen("a script made as it runs", tree_->Text(st));
          continue;
        }
        text = *printed;
      } else if (r->op == "<" && r->word) {
        heredoc = false;
        Feed f = FeedOf(u, false);
        std::string file = Word(*r->word);
        if (f == Feed::kNone || file.starts_with("/dev/") || IsDigits(file)) continue;
        auto w = Written(file);
        if (w && *w) {
          text = **w;
        } else if (w || f != Feed::kInterpreter) {
          // A program file run by an interpreter is its own, as "python3 prog.py" is.
          Unseen("a script fed from a file the text did not write", tree_->Text(st));
          continue;
        } else {
          continue;
        }
      } else {
        continue;
      }
      Feed f = FeedOf(u, heredoc);
      if (f == Feed::kNone) continue;
      auto more = FedActions(u, f, text, st);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  // What a program runs of strings, keys and files of its own (tmux, awk, sed, vim,
  // gdb, a shell's --rcfile): read as shell text, or unread.
  void KeysRun(const Words& words, const Node& call) {
    made_.keys.file_text = [this](const std::string& p) { return Written(p); };
    if (made_.keys.home.empty()) made_.keys.home = Home();
    KeyRuns r = ProgramRuns(words, made_.keys);
    made_.keys.file_text = nullptr;
    for (const std::string& why : r.unseen) Unseen(why, tree_->Text(call));
    for (const auto& [via, code] : r.code) Add(InterpreterScriptActions(via, code, dir_));
    if (!r.script.empty()) Add(Inner(r.script));
  }

  // BASH_ENV and ENV name files that the shells a command starts read first: read when
  // the text wrote them, unseen otherwise.
  void StartupVars(const Node& call) {
    std::vector<std::pair<std::string, std::string>> set;
    for (const Node* a : call.assigns) set.emplace_back(std::string(a->name), Assigned(*a));
    std::string program;
    if (!call.args.empty()) {
      std::string_view first = tree_->Text(*call.args[0]);
      if (first == "env" || first == "export" || first == "declare" || first == "typeset" || first == "readonly" ||
          first == "local" || first == "sudo") {
        for (const std::string& w : Argv(call)) {
          std::size_t eq = w.find('=');
          if (eq != std::string::npos && eq > 0 && IsName(std::string_view(w).substr(0, eq))) {
            set.emplace_back(w.substr(0, eq), w.substr(eq + 1));
          } else if (!w.starts_with("-") && w != first && program.empty()) {
            program = w;
          }
        }
      } else {
        program = std::string(first);
      }
    }
    if (set.empty()) return;
    for (const auto& [var, path] : StartupVariables(set, program)) {
      auto w = Written(path);
      if (w && *w) Add(Inner(**w));
      else Unseen("a start-up file that " + var + " names", tree_->Text(call));
    }
  }

  // ---- what the text makes ----------------------------------------------------------

  // Whether a command word names a program the text made: a file it wrote, copied or
  // linked (by path, or by its name when found on a PATH the text may have changed).
  bool MadeProgram(const std::string& word) const {
    if (word.find('/') == std::string::npos) {
      auto named = [&](const auto& m) {
        return std::any_of(m.begin(), m.end(), [&](const auto& kv) { return LastComponent(kv.first) == word; });
      };
      return named(made_.written) || named(made_.links) || named(made_.copies);
    }
    std::string p = Abs(word, dir_);
    return made_.written.contains(p) || made_.links.contains(p) || made_.copies.contains(p);
  }

  // What a command word the text linked or copied stands for, or "".
  std::string ProgramSource(const std::string& word) const {
    if (word.find('/') == std::string::npos || (made_.links.empty() && made_.copies.empty())) return {};
    std::string p = Abs(word, dir_);
    for (int hop = 0; hop < 8; ++hop) {
      auto l = made_.links.find(p);
      auto c = made_.copies.find(p);
      if (l != made_.links.end()) p = l->second;
      else if (c != made_.copies.end()) p = c->second;
      else break;
    }
    return p == Abs(word, dir_) ? std::string() : p;
  }

  // A path through a link the text made leads to what the link stands for: the action's
  // target becomes that (the name as written is kept as "link"). True when it changed.
  bool Through(Action& a) const {
    if (made_.links.empty()) return false;
    std::string path = a.Get("path");
    if (path.empty()) return false;
    std::string was = path;
    for (int hop = 0; hop < 8; ++hop) {
      bool moved = false;
      for (const auto& [name, src] : made_.links) {
        if (path == name) {
          path = src;
        } else if (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/') {
          path = src + path.substr(name.size());
        } else {
          continue;
        }
        moved = true;
        break;
      }
      if (!moved) break;
    }
    if (path == was) return false;
    a.fields["path"] = path;
    a.fields["link"] = was;
    if (a.fields.contains("dir")) a.fields["dir"] = DirOf(path);
    return true;
  }

  // Operands of a copy or link command, sources and destination, with the options that
  // take a value skipped; -t and --target-directory name the destination directory.
  struct Operands {
    Words sources;
    std::string dest;
    bool into_dir = false;  // the destination is a directory
  };
  static std::optional<Operands> CopyOperands(const Words& w, std::string_view valued_short,
                                              std::initializer_list<std::string_view> valued_long) {
    Operands o;
    Words pos;
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "--") {
        pos.insert(pos.end(), w.begin() + static_cast<std::ptrdiff_t>(i) + 1, w.end());
        break;
      }
      if (a.starts_with("--target-directory=")) {
        o.dest = a.substr(19);
        o.into_dir = true;
        continue;
      }
      if (a.starts_with("--")) {
        std::string_view opt = std::string_view(a).substr(0, a.find('='));
        if (opt == "--target-directory" && i + 1 < w.size()) {
          o.dest = w[++i];
          o.into_dir = true;
        } else if (a.find('=') == std::string::npos &&
                   std::find(valued_long.begin(), valued_long.end(), opt) != valued_long.end()) {
          ++i;
        }
        continue;
      }
      if (a.size() > 1 && a[0] == '-') {
        for (std::size_t k = 1; k < a.size(); ++k) {
          if (a[k] == 't') {
            std::string v = k + 1 < a.size() ? a.substr(k + 1) : (i + 1 < w.size() ? w[++i] : "");
            o.dest = v;
            o.into_dir = true;
            break;
          }
          if (valued_short.find(a[k]) == std::string_view::npos) continue;
          if (k + 1 == a.size()) ++i;
          break;
        }
        continue;
      }
      pos.push_back(a);
    }
    if (o.into_dir) {
      o.sources = pos;
    } else {
      if (pos.size() < 2) return std::nullopt;
      o.dest = pos.back();
      pos.pop_back();
      o.sources = pos;
      o.into_dir = o.sources.size() > 1 || o.dest.ends_with('/');
    }
    if (o.sources.empty() || o.dest.empty()) return std::nullopt;
    return o;
  }

  static bool HasShortFlag(const Words& w, char flag, std::string_view long_name) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "--") break;
      if (a == long_name) return true;
      if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(flag) != std::string::npos) return true;
    }
    return false;
  }

  // The files a copy or link makes, each with what it was made from.
  void RecordCopies(const Words& w) {
    std::string_view name = LastComponent(w[0]);
    bool link = false, symbolic = false;
    std::optional<Operands> o;
    if (name == "ln") {
      o = CopyOperands(w, "S", {"--suffix"});
      link = true;
      symbolic = HasShortFlag(w, 's', "--symbolic");
    } else if (name == "cp") {
      o = CopyOperands(w, "S", {"--suffix", "--backup"});
      symbolic = HasShortFlag(w, 's', "--symbolic-link");
      link = symbolic || HasShortFlag(w, 'l', "--link");
    } else if (name == "install") {
      if (HasShortFlag(w, 'd', "--directory")) return;
      o = CopyOperands(w, "mogS", {"--mode", "--owner", "--group", "--suffix", "--strip-program"});
    } else if (name == "mv" || name == "rsync") {
      o = CopyOperands(w, name == "rsync" ? "efBTM" : "S",
                       {"--suffix", "--rsh", "--exclude", "--include", "--filter", "--chmod", "--chown", "--rsync-path",
                        "--temp-dir", "--backup-dir", "--files-from", "--exclude-from", "--include-from"});
    } else if (name == "mount") {
      if (!HasShortFlag(w, 'B', "--bind") && std::find(w.begin(), w.end(), "--rbind") == w.end()) return;
      o = CopyOperands(w, "otOL", {"--options", "--types"});
      if (o) o->into_dir = false;
      link = true;
    } else {
      return;
    }
    if (!o) return;
    for (const std::string& src_word : o->sources) {
      if (made_.written.size() + made_.links.size() + made_.copies.size() >= kMaxMade) return;
      std::string dest = o->into_dir ? Abs(o->dest, dir_) + "/" + std::string(LastComponent(src_word)) : Abs(o->dest, dir_);
      dest = Abs(dest, "/");
      // A symbolic link's relative source is read from the link's own directory.
      std::string src = symbolic ? Abs(src_word, DirOf(dest)) : Abs(src_word, dir_);
      auto written = made_.written.find(src);
      if (link) {
        made_.links[dest] = src;
      } else if (written == made_.written.end()) {
        made_.copies[dest] = src;
      }
      // A copy or link of a file the text wrote holds what the text wrote.
      made_.Wrote(dest);
      if (written != made_.written.end()) {
        made_.written[dest] = written->second;
      } else if (!link) {
        made_.written.erase(dest);
      }
      // Without -t or a trailing slash the destination may still be a directory.
      if (!o->into_dir && o->sources.size() == 1 && !link) {
        std::string inside = dest + "/" + std::string(LastComponent(src_word));
        made_.copies[inside] = src;
        if (written != made_.written.end()) made_.written[inside] = written->second;
        made_.Wrote(inside);
      }
    }
  }

  // The git subcommand's index after git's own options, with the -c settings seen.
  static std::size_t GitSubcommand(const Words& w, std::vector<std::pair<std::string, std::string>>* settings) {
    std::size_t i = 1;
    while (i < w.size() && w[i].starts_with("-")) {
      const std::string& o = w[i];
      if (o == "-c" && i + 1 < w.size()) {
        const std::string& kv = w[i + 1];
        std::size_t eq = kv.find('=');
        if (settings && eq != std::string::npos) settings->emplace_back(Lower(kv.substr(0, eq)), kv.substr(eq + 1));
        i += 2;
      } else if (o == "-C" || o == "--git-dir" || o == "--work-tree" || o == "--namespace" || o == "--exec-path") {
        i += 2;
      } else {
        ++i;
      }
    }
    return i;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  }

  // What a command sets that a later command runs: package scripts, git aliases and
  // git's hook folder, and the files copies and links make.
  void Record(const Words& w) {
    if (w.empty()) return;
    std::string_view name = LastComponent(w[0]);
    RecordCopies(w);
    RecordRunnerSettings(w, made_.settings);
    RecordPushSettings(w, made_.git_push);
    if ((name == "npm" || name == "pnpm" || name == "yarn" || name == "bun") && w.size() >= 4 && w[1] == "pkg" &&
        w[2] == "set") {
      for (std::size_t i = 3; i < w.size(); ++i) {
        const std::string& kv = w[i];
        std::size_t eq = kv.find('=');
        if (!kv.starts_with("scripts.") || eq == std::string::npos) continue;
        if (made_.scripts.size() < kMaxMade) made_.scripts[kv.substr(8, eq - 8)] = kv.substr(eq + 1);
      }
    }
    if (name == "npm" && w.size() >= 4 && w[1] == "set-script" && made_.scripts.size() < kMaxMade) {
      made_.scripts[w[2]] = w[3];
    }
    if (name == "git") {
      std::size_t i = GitSubcommand(w, nullptr);
      if (i >= w.size() || w[i] != "config") return;
      Words rest;
      for (std::size_t k = i + 1; k < w.size(); ++k) {
        const std::string& a = w[k];
        if (a == "set" || a == "--add" || a == "--replace-all") continue;
        if (a == "--file" || a == "-f" || a == "--type" || a == "--comment") {
          ++k;
          continue;
        }
        if (a.starts_with("-")) continue;
        rest.push_back(a);
      }
      if (rest.size() < 2) return;
      std::string key = Lower(rest[0]);
      if (key.starts_with("alias.") && made_.aliases.size() < kMaxMade) made_.aliases[key.substr(6)] = rest[1];
      if (key == "core.hookspath" && made_.hooks.size() < 16) made_.hooks.push_back(Abs(rest[1], dir_));
    }
  }

  // The scripts of a package.json the text wrote, or nullopt when there is none; an
  // empty optional inside when its content is unknown.
  std::optional<std::optional<std::map<std::string, std::string>>> WrittenPackageScripts() const {
    auto it = made_.written.find(Abs("package.json", dir_));
    if (it == made_.written.end()) return std::nullopt;
    if (!it->second) return std::optional<std::map<std::string, std::string>>();
    std::map<std::string, std::string> out;
    auto v = lib::json::Parse(*it->second);
    if (!v || !v->is_object()) return std::optional<std::map<std::string, std::string>>();
    auto s = v->find("scripts");
    if (s == v->end() || !s->is_object()) return std::optional<std::map<std::string, std::string>>(out);
    for (auto e = s->begin(); e != s->end(); ++e) {
      if (e.value().is_string()) out[e.key()] = e.value().get<std::string>();
    }
    return std::optional<std::map<std::string, std::string>>(out);
  }

  // The package scripts a package manager's command runs (npm run x, npm test, yarn x,
  // npm install's lifecycle scripts...).
  static Words PackageScriptNames(const Words& w) {
    std::string_view name = LastComponent(w[0]);
    if (name != "npm" && name != "pnpm" && name != "yarn" && name != "bun") return {};
    std::size_t i = 1;
    while (i < w.size() && w[i].starts_with("-")) ++i;
    if (i >= w.size()) return name == "yarn" ? Words{"preinstall", "install", "postinstall", "prepare"} : Words{};
    const std::string& sub = w[i];
    auto script = [&](std::size_t k) -> Words {
      while (k < w.size() && w[k].starts_with("-")) ++k;
      if (k >= w.size()) return {};
      return {"pre" + w[k], w[k], "post" + w[k]};
    };
    if (sub == "run" || sub == "run-script" || sub == "rum" || sub == "urn") return script(i + 1);
    if (sub == "test" || sub == "t" || sub == "tst" || sub == "start" || sub == "stop" || sub == "restart") {
      std::string s = sub == "t" || sub == "tst" ? "test" : sub;
      return {"pre" + s, s, "post" + s};
    }
    if (sub == "install" || sub == "i" || sub == "ci" || sub == "add") return {"preinstall", "install", "postinstall", "prepare"};
    // yarn x, pnpm x and bun x (no run) run a script of that name.
    static const std::set<std::string, std::less<>> builtin = {
        "init", "config", "pkg", "list", "ls", "info", "view", "outdated", "why", "audit", "publish", "login",
        "logout", "cache", "version", "help", "create", "dlx", "exec", "x", "link", "unlink", "remove", "rm",
        "upgrade", "up", "update", "pack", "whoami", "set", "get", "owner", "search", "prune", "dedupe", "store"};
    if (name != "npm" && !builtin.contains(sub)) return {"pre" + sub, sub, "post" + sub};
    return {};
  }

  // Code the text made and a command runs: a package script it set, a package.json
  // or a git hook it wrote, a git alias it defined, a crontab or expect
  // script it wrote. True when the command was read that way.
  bool RunsMadeCode(const Words& w, const Node& call) {
    std::string_view name = LastComponent(w[0]);
    // Package scripts.
    if (Words names = PackageScriptNames(w); !names.empty()) {
      auto pkg = WrittenPackageScripts();
      if (pkg && !*pkg) {
        Unseen("a package.json the command wrote", tree_->Text(call));
        return true;
      }
      bool ran = false;
      for (const std::string& n : names) {
        std::optional<std::string> body;
        if (auto it = made_.scripts.find(n); it != made_.scripts.end()) body = it->second;
        else if (pkg) {
          if (auto it = (*pkg)->find(n); it != (*pkg)->end()) body = it->second;
        }
        if (!body) continue;
        Add(Inner(*body));
        ran = true;
      }
      return ran;
    }
    if (name == "git") {
      std::vector<std::pair<std::string, std::string>> settings;
      std::size_t i = GitSubcommand(w, &settings);
      // Hooks the text wrote where git runs them: a hook folder it set, or .git/hooks.
      // They run beside the command, which is still read for what it does itself.
      std::vector<std::string> hooks = made_.hooks;
      for (const auto& [k, v] : settings) {
        if (k == "core.hookspath") hooks.push_back(Abs(v, dir_));
      }
      if (made_.written.size() != made_.hooks_scanned) {
        made_.hooks_scanned = made_.written.size();
        made_.git_hook_written = std::any_of(made_.written.begin(), made_.written.end(), [](const auto& kv) {
          return kv.first.find("/.git/hooks/") != std::string::npos;
        });
      }
      if (i < w.size() && w[i] != "config" && (made_.git_hook_written || !hooks.empty())) {
        for (const auto& [path, text] : made_.written) {
          bool hook = path.find("/.git/hooks/") != std::string::npos ||
                      std::any_of(hooks.begin(), hooks.end(), [&](const std::string& h) {
                        return path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/';
                      });
          if (!hook) continue;
          if (!text) {
            Unseen("a git hook the command wrote", tree_->Text(call));
            break;
          }
          Add(Inner(*text));
        }
      }
      if (i >= w.size()) return false;
      // Aliases set in the text, or for this command with -c.
      std::optional<std::string> alias;
      if (auto it = made_.aliases.find(w[i]); it != made_.aliases.end()) alias = it->second;
      for (const auto& [k, v] : settings) {
        if (k == "alias." + w[i]) alias = v;
      }
      if (!alias) return false;
      std::string rest;
      for (std::size_t k = i + 1; k < w.size(); ++k) rest += " " + ShellQuoted(w[k]);
      if (alias->starts_with("!")) {
        Add(Inner(alias->substr(1) + rest));
      } else {
        std::string head;
        for (std::size_t k = 0; k < i; ++k) head += ShellQuoted(w[k]) + " ";
        Add(Inner(head + *alias + rest));
      }
      return true;
    }
    // Deferred runs that read a file the text names.
    if (name == "crontab" || name == "at" || name == "batch") {
      std::optional<std::string> file;
      bool lists = false;
      for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string& a = w[i];
        if (name == "crontab" && (a == "-l" || a == "-r" || a == "-e" || a == "-i")) lists = true;
        if (name != "crontab" && (a == "-l" || a == "-r" || a == "-d" || a == "-c")) lists = true;
        if (a == "-u" || (name != "crontab" && (a == "-q" || a == "-t"))) {
          ++i;
          continue;
        }
        if (name != "crontab" && a == "-f" && i + 1 < w.size()) file = w[++i];
        else if (name == "crontab" && !a.starts_with("-")) file = a;
      }
      if (lists || !file || IsStdinFile(*file)) return false;
      auto it = made_.written.find(Abs(*file, dir_));
      if (it == made_.written.end() || !it->second) {
        Unseen(name == "crontab" ? "a crontab from a file" : "commands queued from a file", tree_->Text(call));
      } else {
        Add(Inner(name == "crontab" ? CrontabCommands(*it->second) : *it->second));
      }
      return true;
    }
    if (name == "expect") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string& a = w[i];
        if (a == "-f" && i + 1 < w.size()) return RunExpectFile(w[i + 1], call);
        if (!a.starts_with("-")) return RunExpectFile(a, call);
      }
    }
    return false;
  }

  // What runners read as code among the files the text wrote and the settings in
  // effect (runners.h); true when the command was read whole that way (a makefile).
  bool RunnersRead(const Words& words, const Words& argv, std::size_t offset, const Node& call) {
    RunnerEnv env = made_.settings;
    CallEnv(env, call, argv, offset, LoaderSetting);
    std::erase_if(env, [](const auto& kv) { return kv.second.empty(); });
    RunnerCode code = RunnerReads(words, env, MadeFiles{made_.written, made_.links, made_.copies, made_.writes}, dir_, made_.runners_read);
    for (const RunnerCode::Hidden& h : code.unread) Unseen(h.why, std::string(tree_->Text(call)) + "\n" + h.text);
    for (const std::string& s : code.shell) Add(Inner(s));
    for (const RunnerCode::Script& s : code.scripts) Add(InterpreterScriptActions(s.via, s.text, dir_));
    return code.whole;
  }

  bool RunExpectFile(const std::string& file, const Node& call) {
    auto it = made_.written.find(Abs(file, dir_));
    if (it == made_.written.end()) return false;
    if (!it->second) Unseen("an expect script the command wrote", tree_->Text(call));
    else Add(Inner(ExpectShellText(*it->second)));
    return true;
  }

  void Simple(const Node& call) {
    watch_.Enter(&call);
    if (!call.assigns.empty()) AddAssets(watch_.Assigns(call, Scope()), tree_->Text(call), actions_.size());
    for (const Node* a : call.assigns) {
      if (a->name == "HOME") home_ = true;
      if (a->name == "CDPATH") made_.cdpath = true;
    }
    Declared(call);
    CallArith(call);
    StartupVars(call);
    // Assignments alone, or those of export, local and the like, set the variables
    // for the rest of the script; before a command they are for that command only.
    if (call.args.empty() || call.kind == Kind::DeclClause) {
      bool straight = straight_.contains(&call);
      for (const Node* a : call.assigns) Assign(*a, straight);
      // export d=value and the like: the words after the builtin's name.
      for (std::size_t i = 1; call.kind == Kind::DeclClause && i < call.args.size(); ++i) {
        bool dynamic = false;
        std::string w = Word(*call.args[i], &dynamic);
        std::size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        bool append = w[eq - 1] == '+';
        std::string name = w.substr(0, append ? eq - 1 : eq);
        if (!IsName(name)) continue;
        if (name == "CDPATH") made_.cdpath = true;
        std::string v = w.substr(eq + 1);
        NoteGitEnv(name, v);
        if (v == "~" || v.starts_with("~/")) {
          std::string h = Home();
          if (!h.empty() && !home_) v = h + v.substr(1);
        }
        if (straight && !dynamic && !append) {
          vars_[name] = v;
          numeric_.erase(name);
        } else {
          Forget(name);
        }
        AssignedSpecialText(name, v, straight && !dynamic && !append, *call.args[i]);
      }
    }
    if (call.kind == Kind::DeclClause) {
      for (const Node* w : call.args) {
        if (NamesHome(tree_->Text(*w))) home_ = true;
      }
    }
    DeclaredNumbers(call);
    if (call.args.empty()) return;
    std::vector<bool> dynamic, generated;
    bool too_many = false;
    Words argv = Argv(call, &dynamic, &generated, &too_many);
    // A command made of no words (an expansion that split into none) runs nothing.
    if (argv.empty()) return;
    if (LastComponent(argv[0]) == "hash") Hashed(argv, dynamic);
    if (auto program = HashedProgram(argv[0])) {
      argv[0] = *program;
    } else if (hashed_unknown_ && argv[0].find('/') == std::string::npos && !BashBuiltin(argv[0]) &&
               !functions_.contains(argv[0])) {
      Unseen("a command whose program hash -p set as the text runs", tree_->Text(call));
    }
    // env CDPATH=... cd x, and the like.
    for (const std::string& w : argv) made_.cdpath |= w.starts_with("CDPATH=");
    std::size_t start = actions_.size();
    SimpleWords(call, argv, dynamic, generated);
    AddAssets(watch_.CallWords(call, argv, ReadsFrom(start), Scope()), tree_->Text(call), start);
    // Braces that stand for more words than the analysis follows leave the targets open.
    if (too_many) MarkUnresolved(actions_, start);
  }

  void SimpleWords(const Node& call, const Words& argv, const std::vector<bool>& dynamic,
                   const std::vector<bool>& generated) {
    // Variables that commands set in ways the analysis does not follow are unknown.
    std::string_view b = LastComponent(argv[0]);
    if (b == "read" || b == "mapfile" || b == "readarray" || b == "getopts" || b == "unset") {
      for (std::size_t i = 1; i < argv.size(); ++i) Forget(argv[i]);
      if (b == "unset" && std::find(argv.begin(), argv.end(), "IFS") != argv.end()) ifs_unknown_ = false;
      for (std::size_t i = 1; i < argv.size(); ++i) NoteGitEnv(argv[i], b == "unset" ? "" : "$" + argv[i]);
    }
    if (b == "printf") {
      for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-v") Forget(argv[i + 1]);
      }
    }
    if (b == "set") {
      std::size_t from = 1;
      if (from < argv.size() && argv[from] == "--") ++from;
      if (from < argv.size() && (from == 2 || (!argv[from].starts_with("-") && !argv[from].starts_with("+")))) {
        bool known = straight_.contains(&call) && std::none_of(dynamic.begin() + 1, dynamic.end(), [](bool d) { return d; });
        Positionals(Words(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end()), known);
      } else if (argv.size() == 2 && argv[1] == "--") {
        Positionals({}, straight_.contains(&call));
      }
    }
    if (functions_.contains(argv[0]) && !dynamic[0]) {
      CallFunction(argv[0], Words(argv.begin() + 1, argv.end()), call);
      return;
    }

    // command -v and builtin lookups run nothing.
    std::size_t first = 0;
    std::string_view b0 = LastComponent(argv[0]);
    if (b0 == "command" || b0 == "builtin") {
      first = 1;
      while (first < argv.size() && argv[first].starts_with("-")) {
        if (argv[first].find_first_of("vV") != std::string::npos) return;
        ++first;
      }
      if (first >= argv.size()) return;
    }
    const std::string& head = argv[first];
    if (head == "." || head == "source") {
      if (first + 1 < argv.size() && RunWritten(argv[first + 1], "", call)) return;
      uncertain_ = true;
      // A script made by a command as it runs (source <(curl ...)) cannot be seen.
      if (first + 1 < argv.size() && generated[first + 1]) Unseen("a script made as it runs", tree_->Text(call));
    } else if (head == "cd" || head == "pushd" || head == "popd") {
      std::size_t n = argv.size() - first;
      std::string target = n >= 2 ? argv.back() : "~";
      if (target.empty()) return;
      if (head == "popd" || target == "-" || (head == "pushd" && (target.starts_with("+") || target.starts_with("-")))) {
        uncertain_ = true;
        return;
      }
      bool relative = !target.starts_with("/") && !target.starts_with("~") && !target.starts_with("./") &&
                      !target.starts_with("../") && target != "." && target != "..";
      // One step down or up is made on the directory as it stands: thousands of cd
      // steps cost one pass, not one cleaning of an ever longer path each.
      bool plain = target.find_first_of("/$`~") == std::string::npos && target != "." && target != "..";
      if (!dir_checked_) {
        // The directory the analysis started in, made clean once.
        dir_ = Abs(dir_, "");
        dir_dynamic_ = dir_.find_first_of("$`") != std::string::npos;
        dir_checked_ = true;
      }
      if (plain && !dir_.empty() && dir_.starts_with('/')) {
        dir_ += dir_ == "/" ? target : "/" + target;
      } else if (target == ".." && dir_.starts_with('/') && dir_ != "/") {
        std::size_t slash = dir_.rfind('/');
        dir_.resize(slash == 0 ? 1 : slash);
      } else {
        dir_ = Abs(target, dir_);
        dir_dynamic_ = dir_.find_first_of("$`") != std::string::npos;
      }
      if (made_.cdpath && relative) {
        uncertain_ = true;
      } else if (dir_dynamic_) {
        uncertain_ = true;
      } else if (target.starts_with("/") || target == "~" || target.starts_with("~/")) {
        uncertain_ = false;
      }
      return;
    } else if (head == "local" || head == "unset" || head == "export" || head == "declare" || head == "typeset" ||
               head == "readonly") {
      for (std::size_t i = first + 1; i < argv.size(); ++i) {
        if (NamesHome(argv[i])) home_ = true;
      }
    }

    std::size_t before = actions_.size();
    bool dropped = false, home = false, dir = false, unsure = false, inline_script = false, xargs = false;
    Words words = argv;
    // Whether the command name is known only when the script runs.
    std::size_t offset = 0;  // words dropped from the front of argv so far
    bool name_dynamic = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::size_t had = words.size();
      Unwrapped u = UnwrapPrefix(std::move(words));
      home |= u.home_changed;
      dir |= u.dir_changed;
      unsure |= u.start_unsure;
      xargs |= u.via_xargs;
      words = std::move(u.words);
      if (words.empty()) break;
      offset += had - words.size();
      // The unwrapped words are a suffix of argv unless a runner turned its string
      // into a script ("sh", "-c", script).
      name_dynamic = offset < dynamic.size() && argv.size() - offset == words.size() && dynamic[offset];

      // The unwrapped words are still argv's own (not a runner's script string).
      bool own = argv.size() - offset == words.size();
      if (own && IsShell(LastComponent(words[0])) && !InnerScript(words)) {
        std::size_t op = ScriptOperand(words);
        if (op && generated[offset + op]) {
          // bash <(curl ...): the script is made as the command runs.
          Unseen("a script made as it runs", tree_->Text(call));
          break;
        }
      }
      // The program's rule-changing commands run by a program the text itself made
      // (a copy, link or script of it): whatever its name, it may be this program.
      if (auto what = RuleChangingCommand(words); what && MadeProgram(words[0])) {
        if (auto home = HomeLookup()(); home && !home->empty()) {
          std::string d = CleanPath(*home + "/.tessarin/guard");
          Action a{"file.write", {{"path", d}, {"via", "tessarin " + *what + " (a program the command made)"},
                                  {"dir", DirOf(d)}}};
          actions_.push_back(WithRepo(std::move(a), resolver_, dir_));
        } else {
          Unseen("a program the command made", tree_->Text(call));
        }
        break;
      }
      // A name the text linked or copied runs what it stands for.
      if (std::string src = ProgramSource(words[0]); !src.empty()) {
        if (src.find_first_of("$`") != std::string::npos) {
          Unseen("a program copied from a name only known as it runs", tree_->Text(call));
          break;
        }
        words[0] = src;
      }
      if (!u.package_runner.empty()) {
        // What a package runner passes on is judged as a target: a protected path among
        // its operands is a write or removal there.
        Words operands;
        for (std::size_t k = 1; k < words.size(); ++k) {
          if (!words[k].starts_with("-")) operands.push_back(words[k]);
        }
        for (Action& a : ProtectedOperandWrites(u.package_runner, operands, dir_)) {
          std::string d = a.Get("dir");
          AppendNew(actions_, WithRepo(std::move(a), resolver_, d));
        }
      }
      // git's dashed programs (git-push under its exec path) are git's commands.
      if (auto undashed = UndashedGit(words)) words = std::move(*undashed);
      if (RunnersRead(words, argv, offset, call)) {
        inline_script = true;
        break;
      }
      if (LastComponent(words[0]) == "git") GitStrings(words, argv, offset, call);
      KeysRun(words, call);
      if (auto ran = RunsString(words)) {
        Add(Inner(*ran));
        inline_script = true;
        break;
      }
      if (RunsMadeCode(words, call)) {
        inline_script = true;
        break;
      }
      // A script file this text wrote, run by a shell, an interpreter or by its path.
      {
        std::string_view n = LastComponent(words[0]);
        bool handled = false;
        if (IsShell(n) && !InnerScript(words)) {
          if (std::size_t op = ScriptOperand(words)) handled = RunWritten(words[op], "", call);
        } else if (IsInterpreter(n) && InlineScript(n, Words(words.begin() + 1, words.end())).empty()) {
          for (std::size_t k = 1; k < words.size() && !handled; ++k) {
            if (!words[k].starts_with("-")) {
              handled = RunWritten(words[k], std::string(n), call);
              break;
            }
          }
        } else if (words[0].find('/') != std::string::npos) {
          handled = RunWritten(words[0], "", call);
        }
        if (handled) {
          inline_script = true;
          break;
        }
      }
      if (auto script = InnerScript(words)) {
        Add(Inner(*script));
        if (LastComponent(words[0]) == "eval") uncertain_ = true;
        inline_script = true;
        break;
      }
      std::size_t n0 = actions_.size();
      std::vector<Action> built = FromArgv(words, dir_);
      // A push as git resolves it: against the checkout and the settings the text made.
      if (auto why = ResolvePushes(built, words, made_.git_push, resolver_)) Unseen(*why, tree_->Text(call));
      for (auto& a : built) {
        Through(a);
        // A file a command writes (curl -o, tee, sed -i...) holds what the text cannot
        // see; what a copy or link holds is recorded below.
        if (a.kind == "file.write" && made_.written.size() < kMaxMade) {
          made_.written[a.Get("path")] = std::nullopt;
          made_.Wrote(a.Get("path"));
        }
        std::string d = a.Get("dir");
        actions_.push_back(WithRepo(std::move(a), resolver_, d.empty() ? dir_ : d));
      }
      // What the command makes (copies, links, package scripts, aliases) is known to
      // the commands after it.
      Record(words);
      FailClosed(words, xargs);
      if (actions_.size() > n0) break;
      if (name_dynamic) {
        // A command whose name is an expansion that no builder knows.
        Unseen("a command named by an expansion", tree_->Text(call));
        break;
      }
      if (!unsure) break;
      words.erase(words.begin());
      ++offset;
      dropped = true;
      if (words.empty()) break;
    }
    if (dropped || dir || (home && inline_script)) MarkUnresolved(actions_, before);
  }

  // Commands that hide what they run or remove: recursive removals fed by xargs or
  // find -exec, and alias definitions that change later command names.
  void FailClosed(const Words& words, bool xargs) {
    std::string_view name = LastComponent(words[0]);
    auto cwd_rm = [&] {
      Action a{"shell.rm_recursive", {{"path", dir_}, {"dir", DirOf(dir_)}, {"unresolved", "true"}}};
      AppendNew(actions_, WithRepo(std::move(a), resolver_, dir_));
    };
    if (xargs && RecursiveRm(words)) cwd_rm();
    if (name == "find") {
      if (auto exec = FindExec(words)) {
        Unwrapped inner = UnwrapPrefix(*exec);
        if (RecursiveRm(inner.words)) cwd_rm();
        // A reader it runs reads the files it selects.
        for (Action& a : FindExecReads(words, dir_)) actions_.push_back(WithRepo(std::move(a), resolver_, dir_));
      }
    }
    if (name == "alias") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].find('=') != std::string::npos) {
          Unseen("an alias", words[i]);
          break;
        }
      }
    }
  }
};

}  // namespace

// Code an inline script runs from its literals (exec("..."), eval('...')) is the
// interpreter's code as much as the script: read with the same checks, nested ones in
// turn, up to a depth past which it is unread.
std::vector<Action> ExecutedCodeActions(std::string_view via, std::string_view script, const std::string& cwd,
                                        int depth) {
  std::vector<Action> out;
  if (script.find_first_of("(") == std::string_view::npos) return out;
  for (const std::string& code : ExecutedLiterals(via, script)) {
    if (depth >= kMaxScriptDepth) {
      out.push_back(UnparsedAction("code an inline " + std::string(via) + " script runs, nested too deep", code));
      break;
    }
    for (Action& a : ScriptActions(via, code)) out.push_back(std::move(a));
    for (Action& r : ScriptReads(via, code, cwd)) out.push_back(std::move(r));
    for (Action& c : ComputedCodeActions(via, code, cwd)) out.push_back(std::move(c));
    for (Action& e : ExecutedCodeActions(via, code, cwd, depth + 1)) out.push_back(std::move(e));
  }
  return out;
}

bool ReadsStdin(const Words& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return i + 1 == args.size();
    if (a == "-") return true;
    if (a == "-o" || a == "+o" || a == "-O" || a == "+O" || a == "--rcfile" || a == "--init-file") {
      ++i;
      continue;
    }
    if (a.starts_with("--")) continue;
    if (!a.starts_with("-") && !a.starts_with("+")) return false;
    if (a.find('c') != std::string::npos) return false;
    if (a.find('s') != std::string::npos) return true;
  }
  return true;
}

std::optional<std::string> InnerScript(const Words& argv) {
  if (argv.empty()) return std::nullopt;
  std::string_view name = LastComponent(argv[0]);
  if (IsShell(name)) {
    // As the shells read their options: with "c" in any option word, the command
    // string is the first word that is no option (after "--" when there is one), so
    // "bash -c -e 'rm -rf x'" and "bash -c -- 'rm -rf x'" run the rm.
    bool command_string = false;
    std::size_t i = 1;
    for (; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "--") {
        ++i;
        break;
      }
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O" || a == "--rcfile" || a == "--init-file") {
        ++i;
        continue;
      }
      if (a.starts_with("--")) continue;
      if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
        if (a[0] == '-' && a.find('c') != std::string::npos) command_string = true;
        continue;
      }
      break;
    }
    if (command_string && i < argv.size()) return argv[i];
    return std::nullopt;
  }
  if (name == "eval" && argv.size() >= 2) {
    std::size_t from = argv[1] == "--" ? 2 : 1;
    // "eval eval x" is "eval x" when nothing in the words is quoted or expanded (each
    // eval would only join them again): one level instead of one per eval.
    bool plain = std::none_of(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end(), [](const std::string& w) {
      return w.find_first_of("\\'\"$`;&|<>(){}") != std::string::npos;
    });
    while (plain && from + 1 < argv.size() && argv[from] == "eval") ++from;
    if (from >= argv.size()) return std::nullopt;
    std::string s;
    for (std::size_t i = from; i < argv.size(); ++i) {
      if (i > from) s += ' ';
      s += argv[i];
    }
    return s;
  }
  return std::nullopt;
}

std::vector<Action> FromArgv(const Words& argv, const std::string& cwd) {
  std::vector<Action> out = FromArgvGeneral(argv, cwd);
  if (argv.empty()) return out;
  // Kind and path of what is already there, so that a command of thousands of
  // protected operands is one pass.
  std::unordered_set<std::string> seen;
  auto key = [](const Action& a) { return a.kind + '\0' + a.Get("path"); };
  for (const Action& a : out) seen.insert(key(a));
  std::string name(LastComponent(argv[0]));
  std::span<const std::string> rest(argv.begin() + 1, argv.end());
  std::vector<Action> extra = ProtectedArgvWrites(name, rest, cwd);
  if (IsInterpreter(name)) {
    std::string script = InlineScript(name, Words(rest.begin(), rest.end()));
    auto more = ScriptActions(name, script);
    extra.insert(extra.end(), more.begin(), more.end());
    for (Action& r : ScriptReads(name, script, cwd)) out.push_back(std::move(r));
    for (Action& c : ComputedCodeActions(name, script, cwd)) out.push_back(std::move(c));
    for (Action& e : ExecutedCodeActions(name, script, cwd, 0)) extra.push_back(std::move(e));
  }
  for (auto& a : extra) {
    if (seen.insert(key(a)).second) out.push_back(std::move(a));
  }
  return out;
}

std::vector<Action> StartupFileWrites(const std::string& path, const std::string& home) {
  if (!StartupFile(path, home)) return {};
  return {UnparsedAction("a write to a shell start-up file: " + path, path)};
}

std::vector<Action> ComputedCodeActions(std::string_view via, std::string_view script, const std::string& cwd) {
  if (script.empty()) return {};
  if (!ComputesCode(via, script)) return ComputedPathActions(via, script, cwd);
  std::vector<Action> out{UnparsedAction("code an inline " + std::string(via) + " script computes", script)};
  for (Action& w : ProtectedNamedIn(script, cwd)) out.push_back(std::move(w));
  return out;
}

std::vector<Action> InterpreterScriptActions(std::string_view via, std::string_view script, const std::string& cwd) {
  std::vector<Action> out = ScriptActions(via, script);
  for (Action& r : ScriptReads(via, script, cwd)) out.push_back(std::move(r));
  for (Action& c : ComputedCodeActions(via, script, cwd)) out.push_back(std::move(c));
  for (Action& e : ExecutedCodeActions(via, script, cwd, 0)) out.push_back(std::move(e));
  return out;
}

Action UnparsedAction(std::string_view why, std::string_view text) {
  Action a = Unparsed(why, text);
  a.fields["unresolved"] = "true";
  return a;
}

std::chrono::milliseconds& AnalysisTimeLimit() {
  static std::chrono::milliseconds limit{2000};
  return limit;
}

std::vector<Action> FromShell(std::string_view script, const std::string& cwd, const RepoResolver& resolver) {
  // One answer per directory for the whole script, inline scripts included.
  RepoResolver cached = Cached(resolver);
  Budget budget;
  budget.until = std::chrono::steady_clock::now() + AnalysisTimeLimit();
  Made made;
  ListingScope listings;  // globs and finds of the whole call share their reading
  Analysis a(cwd, cached, 0, budget, made);
  std::vector<Action> actions = a.Run(script);
  // A read the text repeats (a glob or a file named in many commands) is judged once:
  // an action with the same fields gets the same answer, and a megabyte of repeated
  // reads would otherwise cost the rules a walk each.
  std::unordered_set<std::string> reads;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].kind == "file.read" && actions[i].found.empty()) {
      std::string key;
      for (const auto& [k, v] : actions[i].fields) {
        key += k;
        key += '\0';
        key += v;
        key += '\0';
      }
      if (!reads.insert(std::move(key)).second) continue;
    }
    if (kept != i) actions[kept] = std::move(actions[i]);
    ++kept;
  }
  actions.resize(kept);
  return actions;
}

}  // namespace guard
