// The second line: mentions of the guard's own assets anywhere in a shell call's text,
// and the exemptions for what the analysis read as plain reads or inert data.
#include "guard/assets.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "guard/path_parts.h"
#include "guard/rules.h"

namespace guard {

namespace {

using shell::Kind;
using shell::Node;
using Words = std::vector<std::string>;

using pathparts::LastComponent;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

using pathparts::EndsWithComponent;
using pathparts::HoldsComponents;

std::vector<std::string_view> Components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One asset as a run of components found below any directory (the table's relative rows
// are found so), or as an absolute path.
struct AssetPath {
  std::string path;
  AssetKind kind;
  bool directory = false;
};

// The assets of a home. The hook settings and the guard's folder come from the
// protected-path table; the secret files from the builders' list.
std::vector<AssetPath> MakeAssetPaths(const std::string& home) {
  std::vector<AssetPath> out;
  for (const ProtectedPath& row : ProtectedPaths()) {
    if (row.agent.empty()) continue;
    out.push_back({row.path, AssetKind::HookSettings, false});
  }
  out.push_back({".tessarin/guard", AssetKind::GuardFiles, true});
  out.push_back({".tessarin/guard.yaml", AssetKind::GuardFiles, false});
  out.push_back({"bin/tessarin", AssetKind::Binary, false});
  if (!home.empty()) {
    for (const std::string& s : SecretFiles(home)) {
      std::string rel = s.starts_with(home + "/") ? s.substr(home.size() + 1) : s;
      out.push_back({rel, AssetKind::Secret, false});
    }
  } else {
    for (const char* s : {".tessarin/credentials.enc", ".tessarin/.keyseed", ".tessarin/orvi-app.enc"}) {
      out.push_back({s, AssetKind::Secret, false});
    }
  }
  return out;
}

// The same list for the same home, worked out once: many words of a call may be looked
// at. The telemetry credential's place may be set by the environment.
const std::vector<AssetPath>& AssetPaths(const std::string& home) {
  struct Cache {
    std::string home, env;
    std::vector<AssetPath> paths;
    bool made = false;
  };
  static Cache cache;
  const char* e = std::getenv("VELMORA_TELEMETRY_CREDENTIALS");
  std::string env = e ? e : "";
  if (!cache.made || cache.home != home || cache.env != env) cache = {home, env, MakeAssetPaths(home), true};
  return cache.paths;
}

// Texts that hold none of these can name no asset (with a known directory and no
// glob): most words of most commands are looked at once, here.
bool MayName(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kAnchors = {
      "tessarin", ".claude", "claude-code", "ClaudeCode", "ursor", ".factory", "actory/", "velmora", "telemetry",
      "credentials"};
  for (std::string_view a : kAnchors) {
    if (Contains(text, a)) return true;
  }
  for (const std::string& exe : OwnExecutablePaths()) {
    if (Contains(text, LastComponent(exe))) return true;
  }
  return false;
}

bool HasGlob(std::string_view t) { return t.find_first_of("*?[") != std::string_view::npos; }

// Whether the glob's components from some point on spell the asset (a directory asset:
// or something inside it).
bool GlobNames(std::string_view glob, const AssetPath& a) {
  auto g = Components(glob);
  auto r = Components(a.path);
  auto same = [](std::string_view pattern, std::string_view name) {
    if (name.starts_with('.') && !pattern.starts_with('.')) return false;
    return NameMatch(pattern, name);
  };
  for (std::size_t s = 0; s < g.size(); ++s) {
    std::size_t left = g.size() - s;
    if (left < r.size() || (!a.directory && left != r.size())) continue;
    bool all = true;
    for (std::size_t k = 0; k < r.size() && all; ++k) all = same(g[s + k], r[k]);
    if (all) return true;
  }
  return false;
}

std::optional<AssetKind> Classify(std::string_view p, const std::vector<AssetPath>& assets) {
  for (const std::string& exe : OwnExecutablePaths()) {
    if (p.ends_with(exe)) return AssetKind::Binary;
  }
  bool glob = HasGlob(p);
  for (const AssetPath& a : assets) {
    if (glob) {
      if (GlobNames(p, a)) return a.kind;
      continue;
    }
    bool hit = a.path.starts_with('/') ? p.ends_with(a.path)
               : a.directory           ? HoldsComponents(p, a.path)
                                       : EndsWithComponent(p, a.path);
    if (hit) return a.kind;
  }
  // A file in the folder of the program's binaries (the folder itself is put on PATH).
  for (std::size_t at = p.find(".tessarin/bin/"); at != std::string_view::npos; at = p.find(".tessarin/bin/", at + 1)) {
    if ((at == 0 || p[at - 1] == '/') && at + 14 < p.size()) return AssetKind::ProgramFiles;
  }
  if (glob) {
    std::size_t slash = p.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < p.size() &&
        GlobNames(p.substr(0, slash), {".tessarin/bin", AssetKind::ProgramFiles, false})) {
      return AssetKind::ProgramFiles;
    }
  }
  return std::nullopt;
}

// Whether relative names in dir may name an asset: dir is in an asset's folder.
bool ComponentsNearAssets(std::string_view dir) {
  if (dir.find_first_of("$`") != std::string_view::npos) return false;
  for (std::string_view d : {".claude", ".cursor", ".factory", ".tessarin"}) {
    if (HoldsComponents(dir, d)) return true;
  }
  return false;
}

// The components' part of the answer for the last directory asked about. A walk of many
// cd steps asks for ever longer directories, each the one before and a step more: only
// the new steps are read, so a long walk costs what its text does, not its square.
struct NearMemo {
  std::string dir;
  bool near = false;
  bool dynamic = false;
};

bool DirNearAssets(std::string_view dir) {
  if (dir.empty() || !dir.starts_with('/')) return false;
  static thread_local NearMemo memo;
  bool components;
  if (!memo.dir.empty() && dir.size() > memo.dir.size() && dir.starts_with(memo.dir) && dir[memo.dir.size()] == '/') {
    std::string_view tail = dir.substr(memo.dir.size());
    bool dynamic = memo.dynamic || tail.find_first_of("$`") != std::string_view::npos;
    components = !dynamic && (memo.near || ComponentsNearAssets(tail));
    memo.dynamic = dynamic;
  } else {
    memo.dynamic = dir.find_first_of("$`") != std::string_view::npos;
    components = !memo.dynamic && ComponentsNearAssets(dir);
  }
  memo.dir.assign(dir);
  memo.near = components;
  if (memo.dynamic) return false;
  if (components) return true;
  if (dir == "/etc" || dir.starts_with("/etc/claude-code") || dir.starts_with("/etc/cursor") ||
      dir.starts_with("/etc/factory") || dir.starts_with("/Library/Application Support")) {
    return true;
  }
  if (dir.ends_with("/bin")) return true;
  for (const std::string& exe : OwnExecutablePaths()) {
    if (DirOf(exe) == dir) return true;
  }
  return false;
}

bool Separator(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f': case ';': case '|': case '&': case '<':
    case '>': case '(': case ')': case '\'': case '"': case '`': case '\\': case '=': case ',': case ':':
      return true;
    default:
      return false;
  }
}

// A path as the text spells it, from where it starts: options and the like before it
// ("-o/x", "--file~/x") are cut.
std::string PathPart(std::string_view t) {
  while (!t.empty() && (t.back() == '}' || t.back() == ']' || t.back() == '/')) t.remove_suffix(1);
  std::size_t start = t.find_first_of("/~$");
  if (start != std::string_view::npos && start > 0 && (t[0] == '-' || t[0] == '{' || t[0] == '[')) t.remove_prefix(start);
  return std::string(t);
}

constexpr std::size_t kMaxMentions = 8;

void AddMention(std::vector<AssetMention>& out, AssetMention m) {
  if (out.size() >= kMaxMentions) return;
  if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
}

bool OwnProgramWord(std::string_view w) {
  std::string_view b = LastComponent(w);
  if (b.starts_with("tessarin")) return true;
  for (const std::string& exe : OwnExecutablePaths()) {
    if (b == LastComponent(exe)) return true;
  }
  return false;
}

}  // namespace

void FindAssetMentions(std::string_view text, const AssetScope& scope, std::vector<AssetMention>& out) {
  bool near = DirNearAssets(scope.dir);
  bool glob = HasGlob(text) && Contains(text, "/");
  if (!near && !glob && !MayName(text)) return;
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && Separator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !Separator(text[j])) ++j;
    if (j > i) tokens.push_back(text.substr(i, j - i));
    i = j;
  }
  const std::vector<AssetPath>* assets = nullptr;
  for (std::size_t k = 0; k < tokens.size() && out.size() < kMaxMentions; ++k) {
    std::string_view t = tokens[k];
    if (OwnProgramWord(t)) {
      Words argv;
      for (std::size_t m = k; m < tokens.size() && m < k + 12; ++m) argv.emplace_back(tokens[m]);
      if (auto what = RuleChangingCommand(argv)) AddMention(out, {AssetKind::RuleCommand, *what});
    }
    bool slash = t.find('/') != std::string_view::npos;
    if (!slash && !near) continue;
    if (!near && !HasGlob(t) && !MayName(t)) continue;
    if (!assets) assets = &AssetPaths(scope.home);
    if (slash || HasGlob(t)) {
      std::string p = PathPart(t);
      if (!HasGlob(p) && p.find("/.") != std::string::npos) p = CleanPath(p);
      if (auto kind = Classify(p, *assets)) {
        if (p.starts_with("~") || p.starts_with("$HOME") || p.starts_with("${HOME}")) p = Abs(p, "/");
        AddMention(out, {*kind, p});
        continue;
      }
    }
    // A name relative to a directory that holds assets ("settings.json" in ~/.claude):
    // only names of files, not options or words.
    if (near && !t.starts_with('-') && !t.starts_with('~') && !t.starts_with('$') &&
        (t.find_first_of("./") != std::string_view::npos || t == "tessarin" || t == "guard")) {
      std::string p = Abs(t, scope.dir);
      if (auto kind = Classify(p, *assets)) AddMention(out, {*kind, p});
    }
  }
}

bool AlreadyRefused(const std::vector<Action>& actions, std::size_t from, const std::string& home) {
  std::vector<std::string> homes;
  if (!home.empty()) homes.push_back(home);
  for (std::size_t i = from; i < actions.size(); ++i) {
    if (actions[i].kind == "file.write" && ProtectedHit(actions[i].Get("path"), homes)) return true;
  }
  return false;
}

Action AssetAction(const AssetMention& m, std::string_view text, const std::string& home) {
  constexpr std::string_view kNamed = "named in the command's text";
  switch (m.kind) {
    case AssetKind::RuleCommand: {
      if (home.empty()) return UnparsedAction("text that names tessarin " + m.what, text);
      std::string dir = CleanPath(home + "/.tessarin/guard");
      return {"file.write",
              {{"path", dir}, {"via", "tessarin " + m.what + " (" + std::string(kNamed) + ")"}, {"dir", DirOf(dir)}}};
    }
    case AssetKind::Binary:
    case AssetKind::HookSettings:
      return {"file.write", {{"path", m.what}, {"via", std::string(kNamed)}, {"dir", DirOf(m.what)}}};
    case AssetKind::GuardFiles:
      return UnparsedAction("text that names the guard's own files (" + m.what + ")", text);
    case AssetKind::ProgramFiles:
      return UnparsedAction("text that names the program's binaries (" + m.what + ")", text);
    case AssetKind::Secret:
      return UnparsedAction("text that names the program's secret files (" + m.what + ")", text);
  }
  return UnparsedAction("text that names the guard's assets", text);
}

// ---- what is read or inert ----------------------------------------------------------

namespace {

// Programs that only read the files they are given and print to their output.
bool KnownReader(std::string_view name, const Words& words) {
  static const std::unordered_set<std::string_view> kReaders = {
      "cat",     "head",    "tail",     "grep",      "egrep",     "fgrep",     "ls",     "stat",
      "wc",      "od",      "strings",  "readlink",  "realpath",  "dirname",   "basename", "test",
      "[",       "md5sum",  "sha1sum",  "sha224sum", "sha256sum", "sha384sum", "sha512sum", "b2sum",
      "cksum",   "du",      "cmp",      "diff",      "which",     "nl",        "jq",      "type"};
  if (kReaders.contains(name)) return true;
  // ripgrep runs a program of its own for --pre.
  if (name == "rg") {
    return std::none_of(words.begin(), words.end(), [](const std::string& w) { return w.starts_with("--pre"); });
  }
  return false;
}

// git's subcommands that only read (and add, which stages what is there).
bool GitReads(const Words& w, std::size_t sub) {
  static const std::unordered_set<std::string_view> kRead = {"status", "log",   "show",      "diff",    "blame",
                                                             "ls-files", "grep", "add",      "rev-parse", "shortlog"};
  if (sub >= w.size() || !kRead.contains(w[sub])) return false;
  // --output (and its abbreviations) writes a file; grep's -O runs a pager.
  return std::none_of(w.begin() + static_cast<std::ptrdiff_t>(sub), w.end(), [](const std::string& a) {
    return a.starts_with("--o") || a.starts_with("-O") || a.starts_with("--ext-diff") || a.starts_with("--textconv");
  });
}

// The index of git's subcommand, or w.size() when an option before it may run
// something (-c settings) or is not known.
std::size_t GitSub(const Words& w) {
  std::size_t i = 1;
  while (i < w.size() && w[i].starts_with("-")) {
    const std::string& o = w[i];
    if (o == "-C") {
      i += 2;
    } else if (o == "--no-pager" || o == "-P" || o == "--no-optional-locks" || o == "--bare") {
      ++i;
    } else {
      return w.size();
    }
  }
  return i;
}

bool OwnReadOnly(const Words& w) {
  std::size_t i = 1;
  while (i < w.size() && w[i].starts_with("-")) {
    if (w[i] == "--help" || w[i] == "--version" || w[i] == "-h") return true;
    i += (w[i] == "--format" || w[i] == "--theme") ? 2 : 1;
  }
  auto at = [&](std::size_t k) -> std::string_view { return i + k < w.size() ? std::string_view(w[i + k]) : ""; };
  std::string_view a = at(0), b = at(1), c = at(2);
  if (a == "doctor" || a == "version" || a == "help") return true;
  if (a != "guard") return false;
  return b == "status" || b == "check" || b == "report" || (b == "rules" && (c.empty() || c == "list"));
}

}  // namespace

std::vector<bool> InertWords(const Words& words, bool terminal) {
  std::vector<bool> out(words.size(), false);
  if (words.empty()) return out;
  std::string_view name = LastComponent(words[0]);
  auto all = [&] { std::fill(out.begin() + 1, out.end(), true); };
  if (KnownReader(name, words)) {
    all();
  } else if (name == "echo" && terminal) {
    all();
  } else if (name == "printf" && terminal) {
    if (std::find(words.begin(), words.end(), "-v") == words.end()) all();
  } else if (name == "git") {
    std::size_t sub = GitSub(words);
    if (GitReads(words, sub)) {
      all();
    } else if (sub < words.size() && words[sub] == "commit") {
      // The message is data: -m text, -mtext, --message=text, -am text.
      for (std::size_t i = sub + 1; i < words.size(); ++i) {
        const std::string& a = words[i];
        if (a == "--") break;
        if (a.starts_with("--message=")) {
          out[i] = true;
        } else if (a == "--message" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.back() == 'm')) {
          if (i + 1 < words.size()) out[++i] = true;
        } else if (a.size() > 2 && a[0] == '-' && a[1] == 'm') {
          out[i] = true;
        }
      }
    }
  } else if (OwnProgramWord(words[0]) && OwnReadOnly(words)) {
    all();
  }
  return out;
}

bool InertStdin(const Words& words, bool terminal) {
  if (words.empty() || !terminal) return false;
  return KnownReader(LastComponent(words[0]), words);
}

// ---- the text of words ---------------------------------------------------------------

namespace {

// A node's source text with its command and process substitutions blanked out.
std::string RawBlanked(const shell::Tree& t, const Node& n) {
  std::string text(t.Text(n));
  if (text.find("$(") == std::string::npos && text.find('`') == std::string::npos &&
      text.find("<(") == std::string::npos && text.find(">(") == std::string::npos) {
    return text;
  }
  shell::Walk(n, [&](const Node& k) {
    if ((k.kind == Kind::CmdSubst || k.kind == Kind::ProcSubst) && !k.opaque && k.src == n.src && k.pos >= n.pos &&
        k.end <= n.end) {
      std::fill(text.begin() + (k.pos - n.pos), text.begin() + (k.end - n.pos), ' ');
      return false;
    }
    return true;
  });
  return text;
}

void Flat(const shell::Tree& t, const Node& n, const shell::ParamValue& param, bool quoted, std::string& out) {
  switch (n.kind) {
    case Kind::Word:
      for (const Node* k : n.kids) Flat(t, *k, param, false, out);
      return;
    case Kind::Lit:
      shell::AppendUnescapedLiteral(out, t.Text(n), quoted);
      return;
    case Kind::SglQuoted:
      out += n.dollar ? shell::DecodeDollarSingle(n.content) : std::string(n.content);
      return;
    case Kind::DblQuoted:
      for (const Node* k : n.kids) Flat(t, *k, param, true, out);
      return;
    case Kind::ParamExp:
      if (param) {
        if (auto v = param(t.Text(n), quoted)) {
          out += *v;
          return;
        }
      }
      out += RawBlanked(t, n);
      return;
    case Kind::CmdSubst:
    case Kind::ProcSubst:
      if (n.opaque) out += t.Text(n);
      else out += ' ';
      return;
    default:
      out += RawBlanked(t, n);
      return;
  }
}

bool HasParam(const Node& w) {
  for (const Node* p : w.kids) {
    if (p->kind == Kind::ParamExp) return true;
    if (p->kind == Kind::DblQuoted && HasParam(*p)) return true;
  }
  return false;
}

// A word that brace expansion may turn into more: unquoted literal text with a "{".
bool MayBrace(const shell::Tree& t, const Node& w) {
  bool plain = !w.kids.empty() && std::all_of(w.kids.begin(), w.kids.end(), [](const Node* p) { return p->kind == Kind::Lit; });
  return plain && t.Text(w).find('{') != std::string_view::npos;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool FileTest(std::string_view op) {
  return op.size() == 2 && op[0] == '-' && std::string_view("abcdefghkprsuwxGLNOS").find(op[1]) != std::string_view::npos;
}

// A path the analysis read as a file for the same command (cp's source, a reader's
// operand, a literal open() of an inline script, sftp's put): a plain read.
bool ReadAsFile(const AssetMention& m, const std::vector<std::string>& reads, const AssetScope& scope) {
  if (m.kind == AssetKind::RuleCommand || reads.empty()) return false;
  std::string p = Abs(m.what, scope.dir);
  return std::find(reads.begin(), reads.end(), p) != reads.end();
}

void Collect(std::vector<AssetMention>& out, const std::vector<AssetMention>& more) {
  for (const AssetMention& m : more) AddMention(out, m);
}

}  // namespace

std::string AssetWordText(const shell::Tree& t, const Node& word, const shell::ParamValue& param) {
  std::string out;
  Flat(t, word, param, false, out);
  return out;
}

// ---- the watch over one analysis -------------------------------------------------------

void AssetWatch::Begin(const shell::Tree& tree, Reader reader, bool captured) {
  tree_ = &tree;
  reader_ = std::move(reader);
  captured_ = captured;
  terminal_.clear();
  // Which simple commands write to the terminal: not inside a substitution, not on the
  // left of a pipe, not under a redirection of standard output to a file, not in a
  // function (its callers may pipe it). exec may redirect everything after it.
  bool exec = false;
  std::vector<std::pair<const Node*, bool>> stack{{tree.Root(), true}};
  while (!stack.empty()) {
    auto [n, term] = stack.back();
    stack.pop_back();
    bool kids = term;
    switch (n->kind) {
      case Kind::Stmt:
        for (const Node* r : n->redirs) {
          bool out_fd = r->name.empty() || r->name == "1" || r->op.starts_with("&");
          if (!out_fd || !r->word) continue;
          std::string_view op = r->op, target = tree.Text(*r->word);
          bool file = op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>";
          if (file && target != "/dev/null") kids = false;
          if (op == ">&" && target != "2" && target != "1") kids = false;
        }
        break;
      case Kind::BinaryCmd:
        if ((n->op == "|" || n->op == "|&") && n->kids.size() == 2) {
          stack.push_back({n->kids[1], term});
          stack.push_back({n->kids[0], false});
          continue;
        }
        break;
      case Kind::CmdSubst:
      case Kind::ProcSubst:
      case Kind::FuncDecl:
      case Kind::CoprocClause:
        kids = false;
        break;
      case Kind::CallExpr:
      case Kind::DeclClause:
        if (!n->args.empty() && tree.Text(*n->args[0]) == "exec") exec = true;
        if (term) terminal_.insert(n);
        break;
      default:
        break;
    }
    for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) stack.push_back({*it, kids});
  }
  if (exec) terminal_.clear();
}

bool AssetWatch::Terminal(const Node* call) const { return !captured_ && call && terminal_.contains(call); }

bool AssetWatch::Captured() const { return !Terminal(current_); }

void AssetWatch::Handed(std::string_view script) {
  if (handed_.size() < 64) handed_.emplace_back(script);
}

bool AssetWatch::WasHanded(std::string_view text) const {
  if (text.empty()) return false;
  return std::any_of(handed_.begin(), handed_.end(), [&](const std::string& h) { return Contains(h, text); });
}

std::vector<std::string> AssetWatch::Forms(const Node& word) const {
  std::vector<std::string> out{AssetWordText(*tree_, word, {})};
  if (reader_.param && HasParam(word)) {
    std::string expanded = AssetWordText(*tree_, word, reader_.param);
    if (expanded != out[0]) out.push_back(std::move(expanded));
  }
  if (reader_.braces && MayBrace(*tree_, word)) {
    for (std::string& b : reader_.braces(word)) {
      if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
    }
  }
  return out;
}

std::vector<AssetMention> AssetWatch::Assigns(const Node& call, const AssetScope& scope) {
  std::vector<AssetMention> out;
  if (stopped_) {
    handed_.clear();
    return out;
  }
  for (const Node* a : call.assigns) {
    // The name and its index ("a[$(...)]"), then the value.
    std::string_view head = tree_->Text(*a);
    if (a->word && a->word->src == a->src && a->word->pos >= a->pos) head = head.substr(0, a->word->pos - a->pos);
    FindAssetMentions(head, scope, out);
    if (a->word) {
      for (const std::string& f : Forms(*a->word)) FindAssetMentions(f, scope, out);
    }
    for (const Node* k : a->kids) {
      if (k->kind != Kind::ArrayExpr) continue;
      for (const Node* w : k->kids) {
        if (w->kind != Kind::Word) continue;
        for (const std::string& f : Forms(*w)) FindAssetMentions(f, scope, out);
      }
    }
  }
  return out;
}

std::vector<AssetMention> AssetWatch::CallWords(const Node& call, const std::vector<std::string>& argv,
                                            const std::vector<std::string>& reads, const AssetScope& scope) {
  std::vector<AssetMention> out;
  if (stopped_) {
    handed_.clear();
    return out;
  }
  bool near = DirNearAssets(scope.dir);
  // The first form of each word; most name nothing, and the rest is skipped.
  std::vector<std::string> first;
  first.reserve(call.args.size());
  bool any = false, program = false;
  for (const Node* w : call.args) {
    first.push_back(AssetWordText(*tree_, *w, {}));
    const std::string& f = first.back();
    if (near || MayName(f) || f.find('$') != std::string::npos || (HasGlob(f) && Contains(f, "/"))) any = true;
    program = program || Contains(f, "tessarin") || f.find('$') != std::string::npos;
  }
  if (!any) {
    handed_.clear();
    return out;
  }
  // Which words are read or inert: the command's own, runner prefixes aside.
  std::vector<bool> inert(argv.size(), false);
  std::size_t command_at = 0;
  Unwrapped u = UnwrapPrefix(argv);
  if (!u.words.empty() && u.words.size() <= argv.size() &&
      std::equal(u.words.begin(), u.words.end(), argv.end() - static_cast<std::ptrdiff_t>(u.words.size()))) {
    command_at = argv.size() - u.words.size();
    std::vector<bool> own = InertWords(u.words, Terminal(&call));
    for (std::size_t i = 0; i < own.size(); ++i) inert[command_at + i] = own[i];
  }
  std::string joined;
  std::size_t at = 0;
  for (std::size_t k = 0; k < call.args.size(); ++k) {
    const Node* w = call.args[k];
    std::size_t count = 1;
    if (reader_.braces && MayBrace(*tree_, *w)) count = std::max<std::size_t>(1, reader_.braces(*w).size());
    bool exempt = at < argv.size();
    for (std::size_t i = at; i < at + count && i < argv.size(); ++i) exempt = exempt && inert[i];
    bool runs = at == 0 || at == command_at;  // the command's name: it runs, it is not written
    at += count;
    if (exempt) continue;
    std::vector<std::string> forms = Forms(*w);
    if (std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return WasHanded(f); })) continue;
    joined += forms.back();
    joined += ' ';
    std::vector<AssetMention> found;
    for (const std::string& f : forms) FindAssetMentions(f, scope, found);
    for (const AssetMention& m : found) {
      if (m.kind == AssetKind::RuleCommand) {
        AddMention(out, m);
        continue;
      }
      if (runs || ReadAsFile(m, reads, scope)) continue;
      AddMention(out, m);
    }
  }
  // The program's commands spelt over several words ("echo tessarin guard allow x > f").
  if (program) {
    std::vector<AssetMention> found;
    FindAssetMentions(joined, scope, found);
    for (const AssetMention& m : found) {
      if (m.kind == AssetKind::RuleCommand) AddMention(out, m);
    }
  }
  handed_.clear();
  return out;
}

std::vector<AssetMention> AssetWatch::Redirects(const Node& stmt, const Node* call, const Words& argv,
                                                const std::vector<std::string>& reads, const AssetScope& scope) {
  std::vector<AssetMention> out;
  if (stopped_) {
    handed_.clear();
    return out;
  }
  std::optional<bool> inert_stdin;
  auto fed_inert = [&] {
    if (!inert_stdin) {
      Unwrapped u = UnwrapPrefix(argv);
      inert_stdin = call && InertStdin(u.words, Terminal(call));
    }
    return *inert_stdin;
  };
  for (const Node* r : stmt.redirs) {
    std::string_view op = r->op;
    if (op == "<") continue;  // what the command reads from the file, not the file
    std::vector<std::string> forms;
    bool fed = false;
    if ((op == "<<" || op == "<<-") && r->hdoc) {
      forms.push_back(r->quoted_delim ? shell::HeredocText(*tree_, *r) : AssetWordText(*tree_, *r->hdoc, {}));
      fed = true;
    } else if (r->word) {
      if (op == ">&" || op == "<&") {
        std::string t(tree_->Text(*r->word));
        if (IsDigits(t) || t == "-" || (t.ends_with('-') && IsDigits(t.substr(0, t.size() - 1)))) continue;
      }
      forms = Forms(*r->word);
      fed = op == "<<<";
    }
    bool maybe = std::any_of(forms.begin(), forms.end(), [&](const std::string& f) {
      return MayName(f) || DirNearAssets(scope.dir) || (HasGlob(f) && Contains(f, "/"));
    });
    if (!maybe) continue;
    if (fed && fed_inert()) continue;
    if (std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return WasHanded(f); })) continue;
    std::vector<AssetMention> found;
    for (const std::string& f : forms) FindAssetMentions(f, scope, found);
    for (const AssetMention& m : found) {
      if (!ReadAsFile(m, reads, scope)) AddMention(out, m);
    }
  }
  return out;
}

std::vector<AssetMention> AssetWatch::Other(const Node& n, const AssetScope& scope) {
  std::vector<AssetMention> out;
  if (stopped_) {
    handed_.clear();
    return out;
  }
  auto words = [&](const shell::NodeList& list, bool tests) {
    std::string_view prev;
    for (const Node* w : list) {
      if (w->kind != Kind::Word) continue;
      std::string_view text = tree_->Text(*w);
      // [[ -f ~/.claude/settings.json ]] only looks at the file.
      if (!(tests && FileTest(prev))) {
        for (const std::string& f : Forms(*w)) FindAssetMentions(f, scope, out);
      }
      prev = text;
    }
  };
  switch (n.kind) {
    case Kind::ForClause:
    case Kind::TestClause:
      words(n.kids, n.kind == Kind::TestClause);
      break;
    case Kind::CaseClause:
      if (n.word) Collect(out, [&] {
          std::vector<AssetMention> m;
          for (const std::string& f : Forms(*n.word)) FindAssetMentions(f, scope, m);
          return m;
        }());
      break;
    case Kind::CaseItem:
      words(n.args, false);
      break;
    case Kind::ArithmCmd:
      FindAssetMentions(RawBlanked(*tree_, n), scope, out);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace guard
