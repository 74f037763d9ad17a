// The commands the rules care about, recognised from their words.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <cstdlib>

#include "guard/guard.h"

namespace guard {

namespace {

using Words = std::vector<std::string>;

std::string_view Base(std::string_view w) {
  std::size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

Words NonFlags(const Words& w) {
  Words out;
  for (const auto& s : w) {
    if (!s.starts_with("-")) out.push_back(s);
  }
  return out;
}

bool Contains(const Words& w, std::string_view s) { return std::find(w.begin(), w.end(), s) != w.end(); }

Words Tail(const Words& w, std::size_t from) {
  return from >= w.size() ? Words{} : Words(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
}

// The word after the last occurrence of any of the options that has a word after it.
std::optional<std::string> LastValue(const Words& w, std::initializer_list<std::string_view> opts) {
  std::optional<std::string> v;
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    for (std::string_view o : opts) {
      if (w[i] == o) v = w[i + 1];
    }
  }
  return v;
}

// The long options a long-option word may stand for: git and GNU tools take any
// unambiguous prefix ("--force-w" for "--force-with-lease"); an exact name is itself.
std::vector<std::string_view> LongMatches(std::string_view word, const std::vector<std::string_view>& longs) {
  std::string_view name = word.substr(0, word.find('='));
  std::vector<std::string_view> out;
  for (std::string_view l : longs) {
    if (l == name) return {l};
    if (name.size() > 2 && l.starts_with(name)) out.push_back(l);
  }
  return out;
}

// A pflag boolean: "--admin", or "--admin=" with a true value.
bool BoolFlag(std::string_view w, std::string_view name) {
  if (w == name) return true;
  if (!w.starts_with(name) || w.size() <= name.size() || w[name.size()] != '=') return false;
  std::string_view v = w.substr(name.size() + 1);
  return v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True";
}

std::vector<Action> PushActions(const Words& args, const std::string& dir) {
  Action a{"git.push", {{"dir", dir}}};
  Words pos;
  static const std::vector<std::string_view> kLong = {
      "--all", "--mirror", "--tags", "--follow-tags", "--delete", "--force", "--force-with-lease",
      "--no-force-with-lease", "--force-if-includes", "--no-force-if-includes", "--dry-run", "--porcelain",
      "--prune", "--verbose", "--quiet", "--set-upstream", "--atomic", "--no-atomic", "--verify", "--no-verify",
      "--signed", "--no-signed", "--push-option", "--repo", "--receive-pack", "--exec", "--thin", "--no-thin",
      "--progress", "--recurse-submodules", "--ipv4", "--ipv6"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      pos.insert(pos.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (w.starts_with("--")) {
      // Every option the word may stand for counts: an ambiguous prefix that git would
      // refuse is still judged as the strongest of them.
      for (std::string_view l : LongMatches(w, kLong)) {
        if (l == "--force" || l == "--force-with-lease" || l == "--force-if-includes") a.fields["force"] = "true";
        if (l == "--delete") a.fields["delete"] = "true";
        if (l == "--all" || l == "--mirror" || l == "--tags") a.fields["all"] = "true";
        if ((l == "--repo" || l == "--receive-pack" || l == "--exec" || l == "--push-option") &&
            w.find('=') == std::string::npos) {
          ++i;  // its value
        }
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      // A cluster of one-letter options ("-fu"); "-o" takes the rest as its value.
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'f') a.fields["force"] = "true";
        if (w[k] == 'd') a.fields["delete"] = "true";
        if (w[k] == 'o') {
          if (k + 1 == w.size()) ++i;
          break;
        }
      }
      continue;
    }
    pos.push_back(w);
  }
  std::string branches;
  for (std::size_t i = 0; i < pos.size(); ++i) {
    if (i == 0) {
      a.fields["remote"] = pos[0];
      continue;
    }
    std::string ref = pos[i];
    if (ref.starts_with("+")) {
      a.fields["force"] = "true";
      ref.erase(0, 1);
    }
    if (std::size_t colon = ref.find(':'); colon != std::string::npos) {
      if (colon == 0) a.fields["delete"] = "true";
      ref = ref.substr(colon + 1);
    }
    if (ref.starts_with("refs/heads/")) ref.erase(0, 11);
    if (!branches.empty()) branches += ",";
    branches += ref;
  }
  a.fields["branch"] = pos.size() > 1 ? branches : "@current";
  return {a};
}

// The value of an option written apart ("-o f"), attached ("-of", "--output=f") or
// at the end of a cluster of one-letter options ("-so f"); every such value, in order.
// shorts are the one-letter options that take a value, longs the long ones; the other
// one-letter options of a cluster must take none.
Words OptionValues(const Words& args, std::string_view want_short, std::initializer_list<std::string_view> want_long,
                   std::string_view valued_short = {}) {
  Words out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w.starts_with("--")) {
      std::size_t eq = w.find('=');
      std::string_view opt = std::string_view(w).substr(0, eq);
      for (std::string_view l : want_long) {
        if (opt != l) continue;
        if (eq != std::string::npos) out.push_back(w.substr(eq + 1));
        else if (i + 1 < args.size()) out.push_back(args[++i]);
      }
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      bool wanted = want_short.find(c) != std::string_view::npos;
      if (!wanted && valued_short.find(c) == std::string_view::npos) continue;
      // This letter takes a value: the rest of the word, or the next word.
      std::string v;
      if (k + 1 < w.size()) v = w.substr(k + 1);
      else if (i + 1 < args.size()) v = args[++i];
      if (wanted) out.push_back(v);
      break;
    }
  }
  return out;
}

// The words that are no option and no option's value (valued: options that take one).
Words Operands(const Words& args, std::initializer_list<std::string_view> valued) {
  Words out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (w.starts_with("-") && w.size() > 1) {
      if (std::find(valued.begin(), valued.end(), w) != valued.end()) ++i;
      continue;
    }
    out.push_back(w);
  }
  return out;
}

// Without standard output's "-" and the devices (/dev/null, /dev/stdout...), which are
// no files a rule protects.
Words Drop(Words w, std::string_view s) {
  w.erase(std::remove_if(w.begin(), w.end(), [&](const std::string& x) { return x == s || x.starts_with("/dev/"); }),
          w.end());
  return w;
}

std::vector<Action> Concat(std::vector<Action> a, std::vector<Action> b) {
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  return a;
}

// tar: what it extracts lands below the directory of -C (or cwd); what it archives is
// read; the archive named by -f is read or written.
std::vector<Action> TarActions(const Words& rest, const std::string& cwd) {
  bool extract = false, create = false;
  Words args = rest;
  // The old form: a first word of letters without a dash ("xzf a.tgz").
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    const std::string& m = args[0];
    extract = m.find('x') != std::string::npos;
    create = m.find_first_of("cr") != std::string::npos;
    std::string cluster = "-" + m;
    args[0] = cluster;
  }
  for (const auto& w : args) {
    if (w == "--extract" || w == "--get") extract = true;
    if (w == "--create" || w == "--append") create = true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'x') extract = true;
        if (w[k] == 'c' || w[k] == 'r') create = true;
        if (w[k] == 'f' || w[k] == 'C') break;  // the rest is the value
      }
    }
  }
  Words dirs = OptionValues(args, "C", {"--directory"}, "fbTX");
  Words archives = OptionValues(args, "f", {"--file"}, "CbTX");
  std::string dir = dirs.empty() ? cwd : Abs(dirs.back(), cwd);
  std::vector<Action> out;
  if (extract) {
    out = Concat(ReadActions("tar", Drop(archives, "-"), cwd), WriteTargets({dir}, cwd, "tar -x"));
  } else if (create) {
    Words ops = Operands(args, {"-f", "-C", "--file", "--directory", "-b", "-T", "-X"});
    // The values of clustered options ("-czf out.tgz") are no operands.
    for (const auto& v : OptionValues(args, "fCbTX", {})) {
      if (auto it = std::find(ops.begin(), ops.end(), v); it != ops.end()) ops.erase(it);
    }
    out = Concat(ReadActions("tar", ops, dir), WriteTargets(Drop(archives, "-"), cwd, "tar -c"));
  }
  return out;
}

// The program's global options before its command ("tessarin -q guard allow").
std::size_t SkipRootFlags(const Words& argv, std::size_t i) {
  while (i < argv.size() && argv[i].starts_with("-") && argv[i] != "--") {
    const std::string& f = argv[i];
    bool valued = (f == "--format" || f == "--theme") && f.find('=') == std::string::npos;
    i += valued ? 2 : 1;
  }
  if (i < argv.size() && argv[i] == "--") ++i;
  return i;
}

}  // namespace

std::optional<std::string> RuleChangingCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::size_t i = SkipRootFlags(argv, 1);
  auto at = [&](std::size_t k) -> std::string_view { return i + k < argv.size() ? std::string_view(argv[i + k]) : ""; };
  std::string_view a = at(0), b = at(1), c = at(2);
  bool hit = false;
  if (a == "guard") {
    bool write = std::find(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end(), "--write") != argv.end();
    hit = b == "allow" || b == "init" || (b == "rules" && c == "add") || (b == "install" && write) ||
          (b == "team" && (c == "join" || c == "leave" || c == "decisions"));
  } else if (a == "update") {
    hit = b == "auto" && c == "off";
  }
  if (!hit) return std::nullopt;
  std::string what = std::string(a) + " " + std::string(b);
  if (b == "rules" || b == "team" || a == "update") what += " " + std::string(c);
  return what;
}

namespace {

// Whether two files hold the same program: the same size and the same first and last
// megabyte (a copy of the binary under another name).
bool SameProgram(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  constexpr std::size_t kChunk = 1 << 20;
  auto read = [&](const std::string& path, off_t at, std::size_t n) {
    std::string out(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string();
    ssize_t got = ::pread(fd, out.data(), n, at);
    ::close(fd);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
  };
  std::size_t size = static_cast<std::size_t>(sa.st_size);
  std::size_t n = std::min(size, kChunk);
  off_t tail = static_cast<off_t>(size - n);
  return read(a, 0, n) == read(b, 0, n) && read(a, tail, n) == read(b, tail, n);
}

}  // namespace

bool IsOwnProgram(const std::string& word, const std::string& cwd) {
  if (Base(word) == "tessarin" || word.find_first_of("$`") != std::string::npos) return true;
  const auto& own = OwnExecutablePaths();
  if (own.empty()) return false;
  std::vector<std::string> candidates;
  if (word.find('/') != std::string::npos) {
    candidates.push_back(Abs(word, cwd));
  } else if (const char* path = std::getenv("PATH")) {
    // The program the shell would find for a bare name (a copy put on the PATH).
    std::string_view p = path;
    for (std::size_t i = 0; i <= p.size();) {
      std::size_t j = p.find(':', i);
      if (j == std::string_view::npos) j = p.size();
      std::string dir(p.substr(i, j - i));
      std::string c = (dir.empty() ? std::string(".") : dir) + "/" + word;
      if (::access(c.c_str(), X_OK) == 0) {
        candidates.push_back(c);
        break;
      }
      i = j + 1;
    }
  }
  for (const std::string& c : candidates) {
    if (SameProgram(c, own.back())) return true;
  }
  return false;
}

std::vector<Action> RuleChangingWrites(const std::vector<std::string>& argv, const std::string& cwd) {
  auto what = RuleChangingCommand(argv);
  if (!what || !IsOwnProgram(argv[0], cwd)) return {};
  auto home = HomeLookup()();
  if (!home || home->empty()) return {};
  // What these commands change is the guard's own state: the guard's directory stands
  // for it, which the protect-hooks rule refuses whatever is written there.
  std::string dir = CleanPath(*home + "/.tessarin/guard");
  return {{"file.write", {{"path", dir}, {"via", "tessarin " + *what}, {"dir", DirOf(dir)}}}};
}

std::vector<Action> WriteTargets(const Words& paths, const std::string& cwd, std::string_view via) {
  std::vector<Action> out;
  for (const auto& p : paths) {
    std::string path = Abs(p, cwd);
    out.push_back({"file.write", {{"path", path}, {"via", std::string(via)}, {"dir", DirOf(path)}}});
  }
  return out;
}

std::vector<Action> ReadActions(std::string_view via, const Words& args, const std::string& cwd) {
  std::vector<Action> out;
  for (const auto& w : args) {
    if (w.empty() || w.starts_with("-")) continue;
    std::string path = Abs(w, cwd);
    out.push_back({"file.read", {{"path", path}, {"via", std::string(via)}, {"dir", DirOf(path)}}});
  }
  return out;
}

std::vector<Action> RmActions(const Words& args, const std::string& cwd) {
  bool recursive = false;
  Words targets;
  for (const auto& w : args) {
    // GNU rm takes unambiguous prefixes of its long options ("--rec").
    bool long_recursive = w.starts_with("--") && w.size() >= 3 && std::string_view("--recursive").starts_with(w);
    if (long_recursive ||
        (w.starts_with("-") && !w.starts_with("--") && w.find_first_of("rR") != std::string::npos)) {
      recursive = true;
    }
    if (!w.starts_with("-")) targets.push_back(w);
  }
  if (!recursive) return {};
  std::vector<Action> out;
  for (const auto& t : targets) {
    std::string path = Abs(t, cwd);
    out.push_back({"shell.rm_recursive", {{"path", path}, {"dir", DirOf(path)}}});
  }
  return out;
}

std::vector<Action> GitActions(const Words& in, const std::string& cwd) {
  std::string dir = cwd;
  Words w = in;
  std::size_t i = 0;
  while (i < w.size() && w[i].starts_with("-")) {
    const std::string& o = w[i];
    if (o == "-C") {
      if (i + 1 < w.size()) {
        dir = Abs(w[i + 1], dir);
        i += 2;
      } else {
        i += 1;
      }
    } else if (o == "-c" || o == "--git-dir" || o == "--namespace" || o == "--work-tree") {
      i += i + 1 < w.size() ? 2 : 1;
    } else {
      i += 1;
    }
  }
  if (i >= w.size()) return {};
  std::string sub = w[i];
  Words rest = Tail(w, i + 1);
  auto one = [&](std::string kind, std::map<std::string, std::string> extra = {}) {
    extra["dir"] = dir;
    return std::vector<Action>{{std::move(kind), std::move(extra)}};
  };
  if (sub == "push") return PushActions(rest, dir);
  if (sub == "stash") {
    std::string op = !rest.empty() && !rest[0].starts_with("-") ? rest[0] : "push";
    bool tagged = Contains(rest, "-m") || Contains(rest, "--message");
    return one("git.stash", {{"op", op}, {"tagged", tagged ? "true" : "false"}});
  }
  if (sub == "reset") return Contains(rest, "--hard") ? one("git.discard", {{"how", "reset --hard"}}) : std::vector<Action>{};
  if (sub == "clean") {
    for (const auto& x : rest) {
      if (x.starts_with("-") && x.find('f') != std::string::npos) return one("git.discard", {{"how", "clean"}});
    }
    return {};
  }
  if (sub == "restore") {
    if (Contains(rest, "--staged") || Contains(rest, "-S")) return {};
    return one("git.discard", {{"how", "restore"}});
  }
  if (sub == "checkout") {
    if (Contains(rest, "--") || Contains(rest, ".")) return one("git.discard", {{"how", "checkout --"}});
    return {};
  }
  if (sub == "branch") {
    if (Contains(rest, "-D") || (Contains(rest, "--delete") && Contains(rest, "--force"))) return one("git.branch_delete");
    return {};
  }
  if (sub == "merge" || sub == "rebase" || sub == "revert" || sub == "commit" || sub == "cherry-pick") {
    return one("git." + sub);
  }
  return {};
}

std::vector<Action> GhActions(const Words& in) {
  // -R and --repo may stand anywhere, also before the command ("gh -R o/r pr merge").
  Words args;
  std::optional<std::string> repo;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    if ((w == "-R" || w == "--repo") && i + 1 < in.size()) {
      repo = in[++i];
    } else if (w.starts_with("--repo=")) {
      repo = w.substr(7);
    } else if (w.starts_with("-R") && w.size() > 2) {
      repo = w.substr(2);
    } else {
      args.push_back(w);
    }
  }
  if (args.size() < 2) return {};
  std::string op = args[0] + " " + args[1];
  Words rest = Tail(args, 2);
  Action a;
  if (repo) a.fields["repo"] = *repo;
  if (op == "pr merge") {
    a.kind = "gh.pr_merge";
    std::string method = "merge";
    for (const auto& w : rest) {
      if (w == "-r" || BoolFlag(w, "--rebase")) method = "rebase";
      if (w == "-s" || BoolFlag(w, "--squash")) method = "squash";
      if (BoolFlag(w, "--merge")) method = "merge";
      if (BoolFlag(w, "--auto")) a.fields["auto"] = "true";
      if (BoolFlag(w, "--admin")) a.fields["admin"] = "true";
      // One-letter options in a cluster ("-sd").
      if (w.size() > 2 && w[0] == '-' && w[1] != '-') {
        if (w.find('s') != std::string::npos) method = "squash";
        if (w.find('r') != std::string::npos) method = "rebase";
      }
    }
    a.fields["method"] = method;
    return {a};
  }
  if (op == "pr create") {
    a.kind = "gh.pr_create";
    a.fields["base"] = LastValue(rest, {"--base", "-B"}).value_or("@default");
    return {a};
  }
  if (op == "workflow run") {
    a.kind = "gh.workflow_run";
    if (!rest.empty() && !rest[0].starts_with("-")) a.fields["workflow"] = rest[0];
    if (auto ref = LastValue(rest, {"--ref"})) a.fields["ref"] = *ref;
    std::string inputs;
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "-f") {
        if (!inputs.empty()) inputs += ",";
        inputs += rest[i + 1];
      }
    }
    if (!inputs.empty()) a.fields["inputs"] = inputs;
    return {a};
  }
  return {};
}

std::vector<Action> SonarActions(const Words& args) {
  if (args.size() >= 2 && args[0] == "integrate") {
    return {{"sonar.integrate", {{"global", Contains(args, "--global") ? "true" : "false"}}}};
  }
  bool status = std::any_of(args.begin(), args.end(), [](const std::string& w) { return w.find("status") != std::string::npos; });
  if (status && Contains(args, "issue")) return {{"sonar.change_status", {}}};
  return {};
}

std::vector<Action> FromArgvGeneral(const Words& argv, const std::string& cwd) {
  if (argv.empty()) return {};
  std::string name(Base(argv[0]));
  if (argv[0].find_first_of("$`") != std::string::npos && argv.size() > 1 && argv[1] == "guard") name = "tessarin";
  // Most commands are none of these: answer before copying their words.
  static const std::unordered_set<std::string_view> known = {
      "rm",    "mv",   "cp",    "ln",  "install", "od",   "bat",     "cat",  "xxd",  "more",   "tail",
      "grep",  "head", "less",  "base64", "strings", "gh", "git",    "sed",  "perl", "tee",    "sonar",
      "tessarin", "jq", "sort", "curl", "wget",  "tar",  "unzip",  "patch", "vim", "vi",     "nvim",
      "ex",    "awk",  "gawk",  "rsync", "dd"};
  // The program's own rule-changing commands, by whatever name or copy it is run:
  // their words give them away.
  std::vector<Action> own = RuleChangingWrites(argv, cwd);
  if (!known.contains(name)) return own;
  if (!own.empty() && name != "tessarin") return own;
  Words rest = Tail(argv, 1);
  if (name == "rm") return RmActions(rest, cwd);
  if (name == "mv" || name == "cp" || name == "ln" || name == "install") {
    Words nf = NonFlags(rest);
    if (nf.size() < 2) return {};
    std::vector<Action> out;
    if (name == "cp") out = ReadActions("cp", Words(nf.begin(), nf.end() - 1), cwd);
    // mv takes its sources away: one whose name is not known from the text may be
    // anything, so it counts as a write of that (unresolved) target.
    if (name == "mv") {
      Words open;
      for (std::size_t i = 0; i + 1 < nf.size(); ++i) {
        if (nf[i].find_first_of("$`") != std::string::npos) open.push_back(nf[i]);
      }
      out = WriteTargets(open, cwd, "mv");
    }
    auto w = WriteTargets({nf.back()}, cwd, name);
    out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  static const Words readers = {"od",   "bat",  "cat",  "xxd",    "more",    "tail", "grep",
                                "head", "less", "base64", "strings", "jq",   "sort"};
  if (Contains(readers, name)) {
    std::vector<Action> out = ReadActions(name, rest, cwd);
    // sort -o and xxd's second operand write.
    if (name == "sort") {
      out = Concat(std::move(out), WriteTargets(Drop(OptionValues(rest, "o", {"--output"}), "-"), cwd, "sort"));
    }
    return out;
  }
  if (name == "curl") {
    Words files = OptionValues(rest, "oDc", {"--output", "--dump-header", "--cookie-jar"},
                               "dHuxXAeErwmTFKbCYyzQ");
    return WriteTargets(Drop(files, "-"), cwd, "curl");
  }
  if (name == "wget") {
    Words files = OptionValues(rest, "Oo", {"--output-document", "--output-file"}, "PtTeUaiBQ");
    std::vector<Action> out = WriteTargets(Drop(files, "-"), cwd, "wget");
    return Concat(std::move(out), WriteTargets(OptionValues(rest, "P", {"--directory-prefix"}, "OotTeUaiBQ"), cwd, "wget"));
  }
  if (name == "tar") return TarActions(rest, cwd);
  if (name == "unzip") {
    Words dirs = OptionValues(rest, "d", {}, "x");
    Words ops = Operands(rest, {"-d", "-x"});
    std::vector<Action> out = ops.empty() ? std::vector<Action>{} : ReadActions("unzip", {ops[0]}, cwd);
    return Concat(std::move(out), WriteTargets({dirs.empty() ? cwd : dirs.back()}, cwd, "unzip"));
  }
  if (name == "patch") {
    Words dirs = OptionValues(rest, "d", {"--directory"}, "pioBrVDzFY");
    std::string dir = dirs.empty() ? cwd : Abs(dirs.back(), cwd);
    Words outs = OptionValues(rest, "o", {"--output"}, "pidBrVDzFY");
    Words ops = Operands(rest, {"-p", "-i", "-o", "-d", "-B", "-r", "-V", "-D", "-z", "-F", "-Y", "--input", "--output",
                                "--directory"});
    // The file to patch, or else the files the patch names below its directory.
    Words targets = !outs.empty() ? outs : !ops.empty() ? Words{ops[0]} : Words{dir};
    return WriteTargets(targets, dir, "patch");
  }
  if (name == "vim" || name == "vi" || name == "nvim" || name == "ex") {
    // Run from a script (ex, -e, -es, --headless, or commands given with -c), an editor
    // writes the files it opens.
    bool scripted = name == "ex";
    for (const auto& w : rest) {
      if (w == "-e" || w == "-es" || w == "-E" || w == "-Es" || w == "--headless" || w == "-c" || w == "--cmd" ||
          w == "-s" || w.starts_with("+")) {
        scripted = true;
      }
    }
    if (!scripted) return {};
    Words ops = Operands(rest, {"-c", "--cmd", "-S", "-u", "-U", "-i", "-T", "-w", "-W", "-s", "-t", "-q", "-r"});
    Words files;
    for (const auto& o : ops) {
      if (!o.starts_with("+")) files.push_back(o);
    }
    return WriteTargets(files, cwd, name);
  }
  if (name == "awk" || name == "gawk") {
    Words inc = OptionValues(rest, "i", {"--include"}, "fvFel");
    if (!Contains(inc, "inplace") && !Contains(inc, "inplace.awk")) return {};
    bool program_file = !OptionValues(rest, "fe", {"--file", "--source"}, "vFil").empty();
    Words ops = Operands(rest, {"-f", "-v", "-F", "-i", "-e", "-l", "--file", "--include", "--source", "--assign"});
    Words files;
    for (std::size_t i = program_file ? 0 : 1; i < ops.size(); ++i) {
      if (ops[i].find('=') == std::string::npos) files.push_back(ops[i]);  // var=value is no file
    }
    return WriteTargets(files, cwd, name + " -i inplace");
  }
  if (name == "rsync") {
    Words nf = Operands(rest, {"-e", "--rsh", "-f", "--filter", "--exclude", "--include", "-T", "--temp-dir",
                               "--partial-dir", "--backup-dir", "--chmod", "--chown", "--log-file"});
    if (nf.size() < 2) return {};
    const std::string& dest = nf.back();
    // host:path is another machine's.
    std::size_t colon = dest.find(':');
    if (colon != std::string::npos && dest.find('/') > colon) return {};
    return WriteTargets({dest}, cwd, "rsync");
  }
  if (name == "dd") {
    std::vector<Action> out;
    for (const auto& w : rest) {
      if (w.starts_with("if=")) out = Concat(std::move(out), ReadActions("dd", {w.substr(3)}, cwd));
      if (w.starts_with("of=")) out = Concat(std::move(out), WriteTargets(Drop({w.substr(3)}, "-"), cwd, "dd"));
    }
    return out;
  }
  if (name == "gh") return GhActions(rest);
  if (name == "git") return GitActions(rest, cwd);
  if (name == "sed" || name == "perl") {
    // In place as the editors read their options: "-i", "-i.bak", and "i" inside a
    // cluster ("perl -pi -e"), or "--in-place".
    bool inplace = std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
      return w.starts_with("--in-place") || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('i') != std::string::npos);
    });
    if (!inplace) return {};
    auto files = InPlaceFiles(name, rest);
    if (files.empty()) return {};
    return WriteTargets(files, cwd, name + " -i");
  }
  if (name == "tee") return WriteTargets(NonFlags(rest), cwd, "tee");
  if (name == "sonar") return SonarActions(rest);
  if (name == "tessarin") {
    std::size_t i = SkipRootFlags(argv, 1);
    if (i < argv.size() && argv[i] == "guard") {
      std::vector<Action> out = {{"guard.self", {{"sub", i + 1 < argv.size() ? argv[i + 1] : std::string()}}}};
      return Concat(std::move(out), std::move(own));
    }
    return own;
  }
  return {};
}

}  // namespace guard
