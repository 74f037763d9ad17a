/*
 * Works out which files a shell command reads when its text does not name them outright: globs,
 * echo substitutions, /proc links, find -exec and pipes into xargs. Real folders are read through
 * EachEntry, and both names and resulting paths are charged to one Listings budget, which a live
 * ListingScope shares between calls on its thread. For find and xargs, ReadsHanded first tries the
 * command on the kHanded name; only if that is read are candidate files listed, and ReadsOf turns
 * them into file.read actions. When a limit is hit, cut is set and one unparsed action takes the
 * place of the list.
 */
#include "guard/secret_paths.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace guard {

// What one call may list: the entries it reads and the paths it makes of them, shared
// by the whole of a shell call (ListingScope), each folder read once.
struct Listings {
  // Falls by one for each name read from disk; names served again from dirs cost nothing.
  std::size_t entries = kMaxListedEntries;
  std::size_t paths = 4 * kMaxExpandedPaths;
  // The bool is false when the budget ran out partway, and a folder cut short stays so for later
  // callers that share these listings.
  std::unordered_map<std::string, std::pair<std::vector<std::string>, bool>> dirs;  // names, whole
  std::unordered_map<std::string, Expanded> globs;  // a glob the call repeats is expanded once
};
namespace {

bool HasGlob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Empty components are dropped, so "/a//b/" gives a and b. The views point into p, which must
// outlive them.
std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One component against one name, as bash matches it (fnmatch knows "[!...]" and
// "[[:alpha:]]" as bash does). The system's matcher backtracks at every star, so a
// pattern of many stars, which no person writes, is taken to match every name it may:
// looser, never stricter.
bool ComponentMatch(const std::string& pattern, const char* name, int flags) {
  // From five stars on, every name matches, except that under FNM_PERIOD a hidden name still needs
  // a pattern with a leading dot: .env fails *a*b*c*d*e but passes .*a*b*c*d*.
  if (std::count(pattern.begin(), pattern.end(), '*') <= 4) return ::fnmatch(pattern.c_str(), name, flags) == 0;
  return !((flags & FNM_PERIOD) && name[0] == '.' && !pattern.starts_with('.'));
}

// stat follows links, so a link to a folder counts as a folder.
bool FolderAt(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a link whose target is gone still counts as an entry.
bool AnyEntryAt(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Borrowed, not owned: the ListingScope that set it holds the listings and puts the former pointer
// back when it ends.
thread_local Listings* t_scope = nullptr;

// The listings of the call under way, or fresh ones outside any.
class Lister {
 public:
  // The reference may point into this object, so the Lister has to stay alive as long as the
  // listings are used.
  Listings& get() { return t_scope ? *t_scope : own_; }

 private:
  Listings own_;
};

// Calls f with the name of each entry of dir (but "." and ".."), while it returns
// true; false when the listing was cut short by the budget.
template <class F>
bool EachEntry(const std::string& dir, Listings& l, F&& f) {
  auto it = l.dirs.find(dir);
  if (it == l.dirs.end()) {
    std::pair<std::vector<std::string>, bool> listing{{}, true};
    // A folder that cannot be opened is kept as an empty, whole listing.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // Tested only once another name has turned up, so a folder that uses up exactly the last
        // of the budget still counts as whole.
        if (l.entries == 0) {
          listing.second = false;
          break;
        }
        --l.entries;
        listing.first.emplace_back(n);
      }
      ::closedir(d);
    }
    it = l.dirs.emplace(dir, std::move(listing)).first;
  }
  for (const std::string& n : it->second.first) {
    // A stop asked for by f does not show in the result, which speaks only of the entry budget.
    // Callers with a limit of their own must check it after the call.
    if (!f(n.c_str())) break;
  }
  return it->second.second;
}

// Takes n paths from the call's budget; false when it has run out.
bool TakePaths(Listings& l, std::size_t n) {
  // All or nothing: a refused request leaves the budget as it was, and testing first keeps the
  // unsigned count from wrapping.
  if (n > l.paths) return false;
  l.paths -= n;
  return true;
}

std::string EntryPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

Expanded ExpandGlob(std::string_view glob) {
  Expanded out;
  if (glob.empty() || glob[0] != '/' || !HasGlob(glob)) return out;
  Lister lister;
  Listings& l = lister.get();
  // A repeated glob is answered from here without taking more paths from the budget.
  if (auto known = l.globs.find(std::string(glob)); known != l.globs.end()) return known->second;
  std::vector<std::string_view> parts = Components(glob);
  std::vector<std::string> level = {"/"};
  for (std::size_t i = 0; i < parts.size() && !level.empty(); ++i) {
    const bool last = i + 1 == parts.size();
    std::vector<std::string> next;
    if (!HasGlob(parts[i])) {
      // Literal components are added without a look at the disk; what does not exist drops out at
      // the next folder listing or at the final AnyEntryAt test.
      for (const std::string& d : level) next.push_back(EntryPath(d, parts[i]));
    } else {
      const std::string pattern(parts[i]);
      for (const std::string& d : level) {
        bool whole = EachEntry(d, l, [&](const char* name) {
          if (!ComponentMatch(pattern, name, FNM_PERIOD)) return true;
          std::string p = EntryPath(d, name);
          // Only folders can carry further components, so files are dropped before the last one.
          if (last || FolderAt(p)) next.push_back(std::move(p));
          // Lets one path more than the limit in, so that the test below can tell a full result
          // from one that is too large.
          return next.size() <= kMaxExpandedPaths;
        });
        if (!whole || next.size() > kMaxExpandedPaths) {
          out.cut = true;
          return out;
        }
      }
    }
    level = std::move(next);
  }
  for (std::string& p : level) {
    if (AnyEntryAt(p)) out.paths.push_back(std::move(p));
  }
  // Without budget for the whole result none of it is kept, and the cut answer is what the cache
  // remembers.
  if (!TakePaths(l, out.paths.size())) out = Expanded{{}, true};
  l.globs.emplace(std::string(glob), out);
  return out;
}

// A nested scope starts with a full budget and empty caches; the outer one returns when it ends.
// Scopes must therefore end in reverse order, on the thread that opened them.
ListingScope::ListingScope() : saved_(t_scope), listings_(std::make_unique<Listings>()) { t_scope = listings_.get(); }

ListingScope::~ListingScope() { t_scope = saved_; }

// Replaces each $(echo ...) or `echo ...` in a word by what it prints: /a/$(echo -n b "c d")/e
// becomes /a/b c d/e. The result is nullopt when there is nothing to replace, or when one
// substitution is anything but a plain echo, so a half-resolved word is never returned.
std::optional<std::string> ResolveEcho(std::string_view word, const std::string& home) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < word.size()) {
    std::size_t open = std::string_view::npos, body = 0, close = std::string_view::npos;
    // "$((" opens arithmetic, not a command, and is copied as it stands, as is an opening with no
    // close.
    if (word.substr(i).starts_with("$(") && !word.substr(i).starts_with("$((")) {
      open = i, body = i + 2, close = word.find(')', body);
    } else if (word[i] == '`') {
      open = i, body = i + 1, close = word.find('`', body);
    }
    if (open == std::string_view::npos || close == std::string_view::npos) {
      out += word[i++];
      continue;
    }
    std::string_view inner = word.substr(body, close - body);
    // Literal words only: no expansion, substitution, redirection or second command.
    if (inner.find_first_of("$`()<>|;&\\\n") != std::string_view::npos) return std::nullopt;
    std::vector<std::string> words;
    std::size_t k = 0;
    while (k < inner.size()) {
      while (k < inner.size() && (inner[k] == ' ' || inner[k] == '\t')) ++k;
      if (k >= inner.size()) break;
      std::string w;
      bool quoted = false;
      while (k < inner.size() && inner[k] != ' ' && inner[k] != '\t') {
        char c = inner[k];
        if (c == '\'' || c == '"') {
          std::size_t end = inner.find(c, k + 1);
          // The close was taken at the first ")", even a quoted one: $(echo 'a)b') leaves echo 'a
          // here, and the open quote makes the word unresolved.
          if (end == std::string_view::npos) return std::nullopt;
          w.append(inner.substr(k + 1, end - k - 1));
          quoted = true;
          k = end + 1;
          continue;
        }
        w += c;
        ++k;
      }
      // substr(1) keeps the slash: with home /home/u, ~/.ssh becomes /home/u/.ssh. Forms such as
      // ~name stay as they are.
      if (!quoted && !home.empty() && (w == "~" || w.starts_with("~/"))) w = home + w.substr(1);
      words.push_back(std::move(w));
    }
    if (words.empty() || words[0] != "echo") return std::nullopt;
    std::size_t from = 1;
    while (from < words.size() && (words[from] == "-n" || words[from] == "-E")) ++from;
    std::string printed;
    for (std::size_t n = from; n < words.size(); ++n) printed += (n > from ? " " : "") + words[n];
    out += printed;
    changed = true;
    i = close + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Rewrites the shell's own /proc links to the folder they stand for: with cwd /w, /proc/self/cwd/x
// becomes /w/x, and /proc/self/root/etc/hosts becomes /etc/hosts. With an empty cwd the cwd link
// is left alone.
std::string ThroughProc(std::string path, std::string_view cwd) {
  if (!path.starts_with("/proc/")) return path;
  for (std::string_view self : {"/proc/self/", "/proc/thread-self/"}) {
    if (!path.starts_with(self)) continue;
    std::string_view rest = std::string_view(path).substr(self.size());
    auto under = [&](std::string_view link, std::string_view to) -> std::optional<std::string> {
      // The link must be a whole component, so cwdx does not match cwd. An empty target means the
      // root.
      if (rest == link) return std::string(to.empty() ? "/" : to);
      if (rest.starts_with(std::string(link) + "/")) {
        return CleanPath(std::string(to) + "/" + std::string(rest.substr(link.size() + 1)));
      }
      return std::nullopt;
    };
    if (!cwd.empty()) {
      if (auto p = under("cwd", cwd)) return *p;
    }
    if (auto p = under("root", "")) return *p;
  }
  return path;
}

// True for /proc/1234/root/etc/hosts and false for /proc/1234/status: only links that lead on to
// other files or folders count.
bool ThroughOtherProcess(std::string_view path) {
  if (!path.starts_with("/proc/")) return false;
  std::string_view rest = path.substr(6);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view who = rest.substr(0, slash), what = rest.substr(slash + 1);
  // A process's threads have the same links one level down.
  if (what.starts_with("task/")) {
    std::size_t s2 = what.find('/', 5);
    if (s2 == std::string_view::npos) return false;
    what = what.substr(s2 + 1);
  }
  // A number, or one only known as the command runs ($$, $PPID, $!).
  bool numbered = !who.empty() && std::all_of(who.begin(), who.end(), [](char c) { return c >= '0' && c <= '9'; });
  numbered = numbered || who.find_first_of("$`") != std::string_view::npos;
  if (!numbered && who != "self" && who != "thread-self") return false;
  for (std::string_view link : {"cwd", "root", "fd", "map_files"}) {
    // For the process itself, cwd and root are left to ThroughProc, which can resolve them; what
    // an fd or map_files link leads to cannot be told from the path, so those count even under
    // self.
    if (what == link || what.starts_with(std::string(link) + "/")) return numbered || (link != "cwd" && link != "root");
  }
  return false;
}

std::vector<Action> HiddenReads(std::string_view via, const std::string& path) {
  std::vector<Action> out;
  if (ThroughOtherProcess(path)) {
    out.push_back(UnparsedAction("a read through another process's folders", path));
    return out;
  }
  if (!HasGlob(path)) return out;
  Expanded e = ExpandGlob(path);
  if (e.cut) {
    out.push_back(UnparsedAction("a glob over more files than the guard lists", path));
    return out;
  }
  for (std::string& p : e.paths) {
    // A file may be named exactly like the pattern; that would only repeat the path the caller
    // already has.
    if (p == path) continue;
    out.push_back({"file.read", {{"path", p}, {"via", std::string(via)}, {"dir", DirOf(p)}}});
  }
  return out;
}

namespace {

bool IsExec(std::string_view w) { return w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir"; }

// The words of the first -exec (or -execdir, -ok, -okdir) command.
std::vector<std::string> ExecWords(const std::vector<std::string>& argv) {
  std::vector<std::string> exec;
  for (std::size_t k = 1; k < argv.size(); ++k) {
    if (!IsExec(argv[k])) continue;
    for (std::size_t j = k + 1; j < argv.size() && argv[j] != ";" && argv[j] != "+"; ++j) exec.push_back(argv[j]);
    break;
  }
  return exec;
}

// The stand-in name for the file a command is handed, and whether the command reads it.
const std::string kHanded = "/\x01" "handed";

// Runs the command through the ordinary argv analysis and looks for kHanded in the paths it reads.
// A substring is enough, so that a name built around it, such as dir{} in a find command, counts
// too.
bool ReadsHanded(const std::vector<std::string>& words, const std::string& cwd) {
  Unwrapped inner = UnwrapPrefix(words);
  if (inner.words.empty()) return false;
  for (const Action& a : FromArgv(inner.words, cwd)) {
    if (a.kind == "file.read" && a.Get("path").find(kHanded) != std::string::npos) return true;
  }
  return false;
}

// A cut list is not reported in part, since the files left out would go unnoticed.
std::vector<Action> ReadsOf(const Expanded& e, const std::string& via, std::string_view text) {
  if (e.cut) return {UnparsedAction("a command that hands a reader more files than the guard lists", text)};
  std::vector<Action> out;
  for (const std::string& p : e.paths) out.push_back({"file.read", {{"path", p}, {"via", via}, {"dir", DirOf(p)}}});
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

// Lists what a find command may hand on, by walking the folders itself. Name and path tests must
// all hold; other tests, such as -type or -size, are ignored, which can only select more. argv[0]
// is not looked at.
Expanded FindSelects(const std::vector<std::string>& argv, const std::string& cwd, bool skip_git) {
  // The starting points: the operands before the expression (after -H, -L, -P).
  std::size_t i = 1;
  while (i < argv.size() && (argv[i] == "-H" || argv[i] == "-L" || argv[i] == "-P")) ++i;
  std::vector<std::string> starts;
  for (; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w.starts_with("-") || w == "(" || w == "!" || w == ",") break;
    starts.push_back(Abs(w, cwd));
  }
  if (starts.empty()) starts.push_back(Abs(".", cwd));
  struct Test {
    std::string pattern;
    int flags;
    bool whole_path;
  };
  std::vector<Test> tests;
  bool loose = false;  // alternatives or negations: any file may be selected
  for (std::size_t k = i; k < argv.size(); ++k) {
    const std::string& w = argv[k];
    // The words of the executed command are no tests: a -name among them must not narrow the
    // selection.
    if (IsExec(w)) {
      while (k < argv.size() && argv[k] != ";" && argv[k] != "+") ++k;
      continue;
    }
    if (w == "-o" || w == "-or" || w == "!" || w == "-not" || w == "(" || w == "," || w == "-prune") loose = true;
    if (k + 1 < argv.size()) {
      // No FNM_PERIOD here, unlike in ExpandGlob: find's * also matches names with a leading dot.
      if (w == "-name") tests.push_back({argv[k + 1], 0, false});
      if (w == "-iname") tests.push_back({argv[k + 1], FNM_CASEFOLD, false});
      if (w == "-path" || w == "-wholename") tests.push_back({argv[k + 1], 0, true});
      if (w == "-ipath" || w == "-iwholename") tests.push_back({argv[k + 1], FNM_CASEFOLD, true});
    }
  }
  auto selected = [&](const std::string& shown, const char* name) {
    if (loose) return true;
    for (const Test& t : tests) {
      // Never stricter than find: a pattern the system's matcher would take long over
      // selects everything.
      if (std::count(t.pattern.begin(), t.pattern.end(), '*') > 4) continue;
      if (::fnmatch(t.pattern.c_str(), t.whole_path ? shown.c_str() : name, t.flags) != 0) return false;
    }
    return true;
  };
  Expanded out;
  Lister lister;
  Listings& l = lister.get();
  constexpr int kMaxDepth = 32;
  // Depth first, as find goes; names are shown as find prints them (from the starting
  // point as given), which -path tests.
  std::function<void(const std::string&, const std::string&, int)> walk = [&](const std::string& dir,
                                                                              const std::string& shown, int depth) {
    if (out.cut) return;
    if (depth > kMaxDepth) {
      out.cut = true;
      return;
    }
    bool whole = EachEntry(dir, l, [&](const char* name) {
      std::string p = EntryPath(dir, name);
      std::string s = shown + "/" + name;
      if (selected(s, name)) {
        if (out.paths.size() >= kMaxExpandedPaths) {
          out.cut = true;
          return false;
        }
        out.paths.push_back(p);
      }
      struct stat st {};
      // lstat keeps the walk out of linked folders, so a link back to a parent cannot make it
      // circle. With skip_git the .git entry itself may be listed, but nothing below it.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(skip_git && std::string_view(name) == ".git")) {
        walk(p, s, depth + 1);
      }
      return !out.cut;
    });
    if (!whole) out.cut = true;
  };
  for (const std::string& s : starts) {
    // A starting folder is walked but not listed itself; a starting file is taken without testing
    // its name, and one that does not exist is dropped.
    if (FolderAt(s)) walk(s, s, 0);
    else if (AnyEntryAt(s)) out.paths.push_back(s);
  }
  if (!TakePaths(l, out.paths.size())) out.cut = true;
  return out;
}

std::vector<Action> FindExecReads(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> exec = ExecWords(argv);
  if (exec.empty()) return {};
  for (std::string& w : exec) {
    // The search resumes after the inserted name, and a word may hold {} more than once.
    for (std::size_t at = w.find("{}"); at != std::string::npos; at = w.find("{}", at + kHanded.size())) {
      w.replace(at, 2, kHanded);
    }
  }
  // Asked before any folder is walked: find . -exec rm {} ; costs no listing, as rm does not read
  // the file.
  if (!ReadsHanded(exec, cwd)) return {};
  return ReadsOf(FindSelects(argv, cwd), "find -exec " + exec[0], Joined(argv));
}

// Takes the two sides of a pipe. The right side must be a command run by xargs that reads what it
// is handed; the left side's command then decides how the names are found.
std::vector<Action> XargsReads(const std::vector<std::string>& left, const std::vector<std::string>& right,
                               const std::string& cwd) {
  Unwrapped u = UnwrapPrefix(right);
  if (!u.via_xargs || u.words.empty()) return {};
  std::vector<std::string> reader = u.words;
  // xargs puts the names after the words it was given, so the file goes last.
  reader.push_back(kHanded);
  if (!ReadsHanded(reader, cwd)) return {};
  const std::string via = "xargs " + u.words[0];
  const std::string text = Joined(left) + " | " + Joined(right);
  Unwrapped l = UnwrapPrefix(left);
  // /usr/bin/find is treated as find. With no command on the left the name stays empty and the
  // last case applies: every file below the folder.
  std::string_view lister = l.words.empty() ? std::string_view() : std::string_view(l.words[0]);
  if (std::size_t slash = lister.rfind('/'); slash != std::string_view::npos) lister = lister.substr(slash + 1);
  if (lister == "echo" || lister == "printf") {
    // The names the text lists itself (a glob among them as bash expands it).
    Expanded named;
    for (std::size_t k = 1; k < l.words.size(); ++k) {
      const std::string& w = l.words[k];
      // The first word after printf is its format: printf '%s\n' a b names a and b.
      if (w.starts_with("-") || (lister == "printf" && k == 1)) continue;
      std::string p = Abs(w, cwd);
      // The pattern's own text stays in the list too, as bash passes on a glob that matches
      // nothing unchanged.
      named.paths.push_back(p);
      if (HasGlob(p)) {
        Expanded e = ExpandGlob(p);
        named.cut |= e.cut;
        named.paths.insert(named.paths.end(), e.paths.begin(), e.paths.end());
      }
    }
    return ReadsOf(named, via, text);
  }
  if (lister == "find") return ReadsOf(FindSelects(l.words, cwd), via, text);
  if (lister == "ls") {
    // The entries of its folders: those with a leading dot only with -a or -A.
    bool all = false;
    std::vector<std::string> dirs;
    for (std::size_t k = 1; k < l.words.size(); ++k) {
      const std::string& w = l.words[k];
      // Long options are compared whole; a search for the letter a would take --classify for -a.
      if (w.starts_with("--")) all |= w == "--all" || w == "--almost-all";
      else if (w.starts_with("-")) all |= w.find_first_of("aA") != std::string::npos;
      else dirs.push_back(Abs(w, cwd));
    }
    if (dirs.empty()) dirs.push_back(Abs(".", cwd));
    Expanded listed;
    // From here to the end of this block, lister and l are the listings, hiding the command name
    // and the unwrapped left side.
    Lister lister;
    Listings& l = lister.get();
    for (const std::string& d : dirs) {
      if (!FolderAt(d)) {
        listed.paths.push_back(d);
        continue;
      }
      bool whole = EachEntry(d, l, [&](const char* name) {
        if (all || name[0] != '.') listed.paths.push_back(EntryPath(d, name));
        return listed.paths.size() <= kMaxExpandedPaths;
      });
      listed.cut |= !whole || listed.paths.size() > kMaxExpandedPaths;
    }
    listed.cut |= !TakePaths(l, listed.paths.size());
    return ReadsOf(listed, via, text);
  }
  // Any other listing (git ls-files, grep -l, a file of names) may name any file below
  // the folder but git's own.
  return ReadsOf(FindSelects({"find", "."}, cwd, /*skip_git=*/true), via, text);
}

}  // namespace guard
