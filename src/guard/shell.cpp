// Shell command analysis: one walk over the script's tree, in source order, following
// the working directory through cd, recording redirection writes, unwrapping runner
// prefixes, analysing inline scripts, and handing each simple command to the builders.
#include <algorithm>

#include <openssl/evp.h>

#include "guard/guard.h"
#include "lib/shell/shell.h"

namespace guard {

namespace {

using Words = std::vector<std::string>;
using shell::Kind;
using shell::Node;

// Inline scripts inside inline scripts (sh -c "bash -c '...'") are analysed up to this
// depth; deeper ones cannot be seen and fail closed.
constexpr int kMaxScriptDepth = 8;

std::string_view Base(std::string_view w) {
  std::size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// The first 16 bytes of the text's SHA-256, in hexadecimal.
std::string TextDigest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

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
  if (w.empty() || Base(w[0]) != "rm") return false;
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

class Analysis {
 public:
  Analysis(const std::string& cwd, const RepoResolver& resolver, int depth)
      : dir_(cwd), resolver_(resolver), depth_(depth) {}

  std::vector<Action> Run(std::string_view script) {
    // Read as bash runs it: the complete lines before a syntax error (or before the
    // size or depth budget ran out) run, so they are analysed; the rest cannot be.
    shell::Partial parsed = shell::ParsePartial(script);
    if (!parsed.tree) {
      Unread("out of memory", script);
      return std::move(actions_);
    }
    tree_ = parsed.tree.get();
    shell::Walk(*tree_->Root(), [this](const Node& n) {
      Flush();
      Visit(n);
      return true;
    });
    Flush();
    if (parsed.error) {
      std::string msg = parsed.error.Message();
      std::string_view why = msg.find("too large") != std::string::npos   ? "too large"
                             : msg.find("too deep") != std::string::npos  ? "nested too deep"
                             : msg.find("out of memory") != std::string::npos ? "out of memory"
                                                                               : "syntax error";
      Unread(why, script.substr(std::min(parsed.rest, script.size())));
    }
    return std::move(actions_);
  }

 private:
  std::vector<Action> actions_;
  std::string dir_;
  const RepoResolver& resolver_;
  int depth_;
  const shell::Tree* tree_ = nullptr;
  bool uncertain_ = false;
  bool home_ = false;
  std::size_t flushed_ = 0;

  void Flush() {
    for (std::size_t i = flushed_; i < actions_.size(); ++i) {
      // A target that still holds an expansion ("$x", "$(...)", "`...`") is not known
      // from the text.
      if (uncertain_ || home_ || actions_[i].Get("path").find_first_of("[$`") != std::string::npos) {
        actions_[i].fields["unresolved"] = "true";
      }
    }
    flushed_ = actions_.size();
  }

  std::vector<Action> Inner(std::string_view script) {
    if (depth_ >= kMaxScriptDepth) {
      Analysis sub(dir_, resolver_, depth_ + 1);
      sub.Unread("nested too deep", script);
      return std::move(sub.actions_);
    }
    Analysis sub(dir_, resolver_, depth_ + 1);
    return sub.Run(script);
  }

  // Text that runs but that the analysis cannot read: one "shell.unparsed", and a
  // write of every protected location the text names, which the protect-hooks rule
  // refuses whatever the text would do with it.
  void Unread(std::string_view why, std::string_view text) {
    Action a = WithRepo(Unparsed(why, text), resolver_, dir_);
    a.fields["unresolved"] = "true";
    actions_.push_back(std::move(a));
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

  Words Argv(const Node& call, std::vector<bool>* dynamic = nullptr, std::vector<bool>* generated = nullptr) const {
    Words argv;
    for (const Node* w : call.args) {
      argv.push_back(shell::Unquote(*tree_, *w));
      if (dynamic) dynamic->push_back(shell::HasExpansion(*w));
      if (generated) generated->push_back(Generated(*w));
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

  void Visit(const Node& n) {
    switch (n.kind) {
      case Kind::Stmt:
        Statement(n);
        break;
      case Kind::BinaryCmd:
        PipeIntoShell(n);
        break;
      case Kind::CallExpr:
      case Kind::DeclClause:
        Simple(n);
        break;
      default:
        break;
    }
  }

  void Statement(const Node& st) {
    Add(StdinScripts(st));
    for (const Node* r : st.redirs) {
      std::string_view op = r->op;
      bool write = op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>";
      if (!r->word) continue;
      std::string target = shell::Unquote(*tree_, *r->word);
      // ">&word" writes the file like "&>word" unless the word is a descriptor.
      if (op == ">&" && !IsDigits(target) && target != "-" && !(target.size() > 1 && target.back() == '-' &&
                                                                  IsDigits(target.substr(0, target.size() - 1)))) {
        write = true;
      }
      if (!write) continue;
      std::string path = Abs(target, dir_);
      if (path.starts_with("/dev/")) continue;
      Action a{"file.write", {{"path", path}, {"via", "redirect"}}};
      actions_.push_back(WithRepo(std::move(a), resolver_, DirOf(path)));
    }
  }

  // A script piped into a shell that reads standard input cannot be seen.
  void PipeIntoShell(const Node& bin) {
    if ((bin.op != "|" && bin.op != "|&") || bin.kids.size() != 2) return;
    const Node* right = bin.kids[1];
    if (!right->cmd || right->cmd->kind != Kind::CallExpr || right->cmd->args.empty()) return;
    for (const Node* r : right->redirs) {
      if (r->op == "<<" || r->op == "<<-" || r->op == "<<<" || r->op == "<") return;
    }
    Unwrapped u = UnwrapPrefix(Argv(*right->cmd));
    if (u.words.empty()) return;
    if (IsShell(Base(u.words[0])) && ReadsStdin(Tail(u.words))) Unseen("a script made as it runs", tree_->Text(bin));
  }

  static Words Tail(const Words& w) { return w.size() <= 1 ? Words{} : Words(w.begin() + 1, w.end()); }

  std::vector<Action> StdinScripts(const Node& st) {
    if (!st.cmd || st.cmd->kind != Kind::CallExpr || st.cmd->args.empty()) return {};
    bool fed = false;
    for (const Node* r : st.redirs) fed |= r->op == "<<" || r->op == "<<-" || r->op == "<<<";
    if (!fed) return {};
    Unwrapped u = UnwrapPrefix(Argv(*st.cmd));
    if (u.words.empty()) return {};
    std::string name(Base(u.words[0]));
    bool sh = IsShell(name) && ReadsStdin(Tail(u.words));
    if (!sh && !IsInterpreter(name)) return {};
    std::vector<Action> out;
    for (const Node* r : st.redirs) {
      std::string text;
      if (r->op == "<<" || r->op == "<<-") text = shell::HeredocText(*tree_, *r);
      else if (r->op == "<<<" && r->word) text = shell::Unquote(*tree_, *r->word);
      else continue;
      if (sh) {
        auto inner = Inner(text);
        if (u.home_changed || u.dir_changed) MarkUnresolved(inner);
        out.insert(out.end(), inner.begin(), inner.end());
      } else {
        auto more = ScriptActions(name, text);
        out.insert(out.end(), more.begin(), more.end());
      }
    }
    return out;
  }

  void Simple(const Node& call) {
    for (const Node* a : call.assigns) {
      if (a->name == "HOME") home_ = true;
    }
    if (call.kind == Kind::DeclClause) {
      for (const Node* w : call.args) {
        if (NamesHome(tree_->Text(*w))) home_ = true;
      }
    }
    if (call.args.empty()) return;
    std::vector<bool> dynamic, generated;
    Words argv = Argv(call, &dynamic, &generated);

    // command -v and builtin lookups run nothing.
    std::size_t first = 0;
    std::string_view b0 = Base(argv[0]);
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
      dir_ = Abs(target, dir_);
      if (dir_.find_first_of("$`") != std::string::npos) {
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
      if (own && IsShell(Base(words[0])) && !InnerScript(words)) {
        std::size_t op = ScriptOperand(words);
        if (op && generated[offset + op]) {
          // bash <(curl ...): the script is made as the command runs.
          Unseen("a script made as it runs", tree_->Text(call));
          break;
        }
      }
      if (auto script = InnerScript(words)) {
        Add(Inner(*script));
        if (Base(words[0]) == "eval") uncertain_ = true;
        inline_script = true;
        break;
      }
      std::size_t n0 = actions_.size();
      for (auto& a : FromArgv(words, dir_)) {
        std::string d = a.Get("dir");
        actions_.push_back(WithRepo(std::move(a), resolver_, d.empty() ? dir_ : d));
      }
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
    std::string_view name = Base(words[0]);
    auto cwd_rm = [&] {
      Action a{"shell.rm_recursive", {{"path", dir_}, {"dir", DirOf(dir_)}, {"unresolved", "true"}}};
      AppendNew(actions_, WithRepo(std::move(a), resolver_, dir_));
    };
    if (xargs && RecursiveRm(words)) cwd_rm();
    if (name == "find") {
      if (auto exec = FindExec(words)) {
        Unwrapped inner = UnwrapPrefix(*exec);
        if (RecursiveRm(inner.words)) cwd_rm();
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
  std::string_view name = Base(argv[0]);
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
  std::string name(Base(argv[0]));
  std::span<const std::string> rest(argv.begin() + 1, argv.end());
  std::vector<Action> extra = ProtectedArgvWrites(name, rest, cwd);
  if (IsInterpreter(name)) {
    auto more = ScriptActions(name, InlineScript(name, Words(rest.begin(), rest.end())));
    extra.insert(extra.end(), more.begin(), more.end());
  }
  for (auto& a : extra) AppendNew(out, std::move(a));
  return out;
}

std::vector<Action> FromShell(std::string_view script, const std::string& cwd, const RepoResolver& resolver) {
  // One answer per directory for the whole script, inline scripts included.
  RepoResolver cached = Cached(resolver);
  Analysis a(cwd, cached, 0);
  return a.Run(script);
}

}  // namespace guard
