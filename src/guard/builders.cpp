// The commands the rules care about, recognised from their words.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <cstdlib>

#include "guard/gitpush.h"
#include "guard/path_parts.h"
#include "guard/guard.h"
#include "guard/secret_paths.h"
#include "lib/sorted_words.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace guard {

namespace {

using Words = std::vector<std::string>;

using pathparts::LastComponent;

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

// A pflag boolean: "--admin", or "--admin=" with a true value.
bool BoolFlag(std::string_view w, std::string_view name) {
  if (w == name) return true;
  if (!w.starts_with(name) || w.size() <= name.size() || w[name.size()] != '=') return false;
  std::string_view v = w.substr(name.size() + 1);
  return v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True";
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

// host:path (or user@host:path) names another machine's file; a path with a "/" before
// any ":" is this machine's.
bool IsRemoteOperand(std::string_view w) {
  if (w.starts_with("rsync://")) return true;
  std::size_t colon = w.find(':');
  return colon != std::string_view::npos && colon > 0 && w.find('/') > colon;
}

// The secret files below each read's path (the path itself, or a folder that holds
// them), as reads of their own: a command that reads folders whole reads those too.
std::vector<Action> WithSecretsUnder(std::vector<Action> reads, std::string_view via) {
  std::vector<Action> more;
  for (const Action& r : reads) {
    for (Action& s : SecretReadsUnder(via, r.Get("path"))) more.push_back(std::move(s));
  }
  return Concat(std::move(reads), std::move(more));
}

// The sources of a copy to or from another machine that lie on this one, as reads.
std::vector<Action> LocalSourceReads(std::string_view via, const Words& sources, const std::string& cwd, bool whole) {
  Words local;
  for (const std::string& s : sources) {
    if (!IsRemoteOperand(s)) local.push_back(s);
  }
  std::vector<Action> out = ReadActions(via, local, cwd);
  return whole ? WithSecretsUnder(std::move(out), via) : out;
}

bool GrepRecursive(const Words& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w == "--recursive" || w == "--dereference-recursive" || w == "--directories=recurse") return true;
    if ((w == "-d" || w == "--directories") && i + 1 < args.size() && args[i + 1] == "recurse") return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      // A cluster ("-rn"); the letters after a valued one are its value ("-e", "-f", "-m", ...).
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'r' || w[k] == 'R') return true;
        if (std::string_view("efmABCdD").find(w[k]) != std::string_view::npos) break;
      }
    }
  }
  return false;
}

// What curl sends from files: -d/--data* with "@file", -T/--upload-file, -F with
// "name=@file" or "name=<file", --json @file, and the options file of -K.
std::vector<Action> CurlUploads(const Words& rest, const std::string& cwd) {
  static const char* kValued = "dHuxXAeErwmTFKbCYyzQoDc";
  Words files;
  for (const std::string& v : OptionValues(rest, "d", {"--data", "--data-ascii", "--data-binary", "--json"}, kValued)) {
    if (v.starts_with("@")) files.push_back(v.substr(1));
  }
  for (const std::string& v : OptionValues(rest, "", {"--data-urlencode"}, kValued)) {
    // "@file" or "name@file"; "name=..." sends the text itself.
    std::size_t at = v.find('@'), eq = v.find('=');
    if (at != std::string::npos && (eq == std::string::npos || at < eq)) files.push_back(v.substr(at + 1));
  }
  for (const std::string& v : OptionValues(rest, "F", {"--form"}, kValued)) {
    std::size_t eq = v.find('=');
    if (eq == std::string::npos || eq + 1 >= v.size() || (v[eq + 1] != '@' && v[eq + 1] != '<')) continue;
    std::string file = v.substr(eq + 2);
    file = file.substr(0, file.find(';'));  // ";type=..." and the like follow the name
    if (file.size() > 1 && file.front() == '"' && file.back() == '"') file = file.substr(1, file.size() - 2);
    files.push_back(file);
  }
  for (const std::string& v : OptionValues(rest, "TK", {"--upload-file", "--config"}, kValued)) files.push_back(v);
  return ReadActions("curl", Drop(files, "-"), cwd);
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
    out = Concat(WithSecretsUnder(ReadActions("tar", ops, dir), "tar"), WriteTargets(Drop(archives, "-"), cwd, "tar -c"));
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
  } else if (a == "update" || a == "upgrade") {
    // A rollback puts back an older build of the program the hooks run (and keeps
    // automatic updates from bringing the newer one back).
    bool rollback = std::any_of(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end(), [](const std::string& w) {
      return w == "--rollback" || w.starts_with("--rollback=");
    });
    if (rollback) return std::string(a) + " --rollback";
    hit = b == "auto" && c == "off";
  }
  if (!hit) return std::nullopt;
  std::string what = std::string(a) + " " + std::string(b);
  if (b == "rules" || b == "team" || a == "update" || a == "upgrade") what += " " + std::string(c);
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
  // Any name that begins with the program's (tessarin.prev, the build rollback puts
  // back, or a copy named tessarin-old) holds it too.
  if (LastComponent(word).starts_with("tessarin") || word.find_first_of("$`") != std::string::npos) return true;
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

std::vector<std::string> SecretFiles(const std::string& home) {
  std::string own = home + "/.tessarin";
  return {own + "/credentials.enc", own + "/.keyseed", own + "/orvi-app.enc",
          velmoratelemetry::CredentialPath(home)};
}

std::vector<Action> SecretReadsUnder(std::string_view via, const std::string& path) {
  auto home = HomeLookup()();
  if (!home || home->empty() || path.empty()) return {};
  std::vector<std::string> secrets = SecretFiles(*home);
  // The guard's session stores are refused by their folder's name.
  secrets.push_back(*home + "/.tessarin/guard/seen");
  std::string base = path == "/" ? std::string() : path;
  std::vector<Action> out;
  for (const std::string& s : secrets) {
    if (s == path || !s.starts_with(base + "/")) continue;
    out.push_back({"file.read", {{"path", s}, {"via", std::string(via)}, {"dir", DirOf(s)}}});
  }
  return out;
}

namespace {

// Lower case for git's key names (section and variable are case-insensitive).
std::string LowerKey(std::string_view k) {
  std::string out(k);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Whether a git config key's value is a command git runs (kRuns), names files of
// configuration or hooks that git reads and runs from (kHidden), lets ext:: remotes run
// their commands (kAllowsExt), or none of these.
enum class KeyRuns { kNo, kRuns, kHidden, kAllowsExt };
KeyRuns GitKeyRuns(std::string_view raw, std::string_view value) {
  std::string key = LowerKey(raw);
  std::size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string::npos) return KeyRuns::kNo;
  std::string_view section = std::string_view(key).substr(0, first);
  std::string_view var = std::string_view(key).substr(last + 1);
  bool sub = first != last;  // section.<subsection>.variable
  bool boolean = value == "true" || value == "false" || value == "yes" || value == "no" || value == "on" ||
                 value == "off" || value == "1" || value == "0" || value.empty();
  if (section == "alias") return value.starts_with("!") ? KeyRuns::kRuns : KeyRuns::kNo;
  if (section == "core") {
    if (sub) return KeyRuns::kNo;
    if (var == "pager" || var == "editor" || var == "sshcommand" || var == "askpass" || var == "gitproxy" ||
        var == "alternaterefscommand") {
      return KeyRuns::kRuns;
    }
    if (var == "fsmonitor") return boolean ? KeyRuns::kNo : KeyRuns::kRuns;
    if (var == "hookspath") return KeyRuns::kHidden;
    return KeyRuns::kNo;
  }
  if (section == "pager") return boolean ? KeyRuns::kNo : KeyRuns::kRuns;
  if (section == "sequence" && var == "editor") return KeyRuns::kRuns;
  if (section == "diff" && ((sub && (var == "command" || var == "textconv")) || (!sub && var == "external"))) {
    return KeyRuns::kRuns;
  }
  if (section == "filter" && sub && (var == "clean" || var == "smudge" || var == "process")) return KeyRuns::kRuns;
  if (section == "merge" && sub && var == "driver") return KeyRuns::kRuns;
  if (section == "credential" && var == "helper") {
    // "!..." is shell text and an absolute path a program; a bare name is git's own
    // credential-<name> helper.
    return value.starts_with("!") || value.starts_with("/") ? KeyRuns::kRuns : KeyRuns::kNo;
  }
  if (section == "gpg" && (var == "program" || var == "defaultkeycommand")) return KeyRuns::kRuns;
  // The commands of diff and merge tools, browsers (git web--browse, help -w) and man
  // viewers (help -m): a custom one's cmd is shell text, its path a program.
  if ((section == "difftool" || section == "mergetool" || section == "browser" || section == "man") && sub &&
      (var == "cmd" || var == "path")) {
    return KeyRuns::kRuns;
  }
  if (section == "trailer" && sub && (var == "command" || var == "cmd")) return KeyRuns::kRuns;
  if (section == "sendemail" && (var == "sendmailcmd" || var == "tocmd" || var == "cccmd" || var == "headercmd")) {
    return KeyRuns::kRuns;
  }
  if (section == "sendemail" && var == "smtpserver") return value.starts_with("/") ? KeyRuns::kRuns : KeyRuns::kNo;
  // ext:: remotes run a command of their own; any policy but never lets them.
  if (section == "protocol" && var == "allow" && (!sub || key == "protocol.ext.allow")) {
    return LowerKey(value) == "never" ? KeyRuns::kNo : KeyRuns::kAllowsExt;
  }
  if (section == "remote" && sub && (var == "uploadpack" || var == "receivepack")) return KeyRuns::kRuns;
  if (section == "include" || section == "includeif") return var == "path" ? KeyRuns::kHidden : KeyRuns::kNo;
  return KeyRuns::kNo;
}

void AddGitValue(GitRuns& out, std::string_view key, std::string_view value) {
  // An ext:: URL runs its command when git reaches that remote, or rewrites a URL to it.
  std::string lower = LowerKey(key);
  if (lower.starts_with("remote.") && (lower.ends_with(".url") || lower.ends_with(".pushurl"))) {
    if (auto cmd = ExtCommand(value)) out.script += *cmd + "\n";
  }
  if (lower.starts_with("url.") && (lower.ends_with(".insteadof") || lower.ends_with(".pushinsteadof"))) {
    std::string_view base = key.substr(4, key.rfind('.') - 4);
    if (auto cmd = ExtCommand(base)) out.script += *cmd + "\n";
  }
  switch (GitKeyRuns(key, value)) {
    case KeyRuns::kRuns:
      out.script += std::string(value.starts_with("!") ? value.substr(1) : value) + "\n";
      break;
    case KeyRuns::kHidden:
      out.unseen.push_back("a git setting that loads commands from files (" + LowerKey(key) + ")");
      break;
    case KeyRuns::kAllowsExt:
      out.unseen.push_back("a git setting that lets ext:: remotes run commands (" + LowerKey(key) + ")");
      break;
    case KeyRuns::kNo:
      break;
  }
}

// The value of a long option given as "--name=value" or "--name value".
std::optional<std::string> LongValue(const Words& w, std::size_t& i, std::string_view name) {
  const std::string& x = w[i];
  if (x == name) return i + 1 < w.size() ? std::optional<std::string>(w[++i]) : std::nullopt;
  if (x.size() > name.size() && x.starts_with(name) && x[name.size()] == '=') return x.substr(name.size() + 1);
  return std::nullopt;
}

// The values of a git command's options that are commands it runs.
Words GitCommandOptions(std::string_view sub, const Words& rest) {
  struct Opt {
    std::string_view sub;
    char short_name;
    std::string_view long_name;
    std::size_t shortest;  // the shortest abbreviation git takes
  };
  static const Opt kOpts[] = {
      {"difftool", 'x', "--extcmd", 5},  {"grep", 'O', "--open-files-in-pager", 4}, {"clone", 'u', "", 0},
      {"filter-branch", 0, "--env-filter", 0},    {"filter-branch", 0, "--tree-filter", 0},
      {"filter-branch", 0, "--index-filter", 0},  {"filter-branch", 0, "--parent-filter", 0},
      {"filter-branch", 0, "--msg-filter", 0},    {"filter-branch", 0, "--commit-filter", 0},
      {"filter-branch", 0, "--tag-name-filter", 0}, {"filter-branch", 0, "--setup", 0}};
  Words out;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const std::string& w = rest[k];
    if (w == "--") break;
    for (const Opt& o : kOpts) {
      if (o.sub != sub) continue;
      bool has_next = k + 1 < rest.size();
      if (o.short_name && w.size() >= 2 && w[0] == '-' && w[1] == o.short_name) {
        // "-x cmd" or "-xcmd"; grep's -O alone opens the default pager.
        if (w.size() > 2) out.push_back(w.substr(2));
        else if (o.sub != "grep" && has_next) out.push_back(rest[++k]);
        break;
      }
      if (!w.starts_with("--")) continue;
      std::size_t eq = w.find('=');
      std::string_view name = std::string_view(w).substr(0, eq);
      bool abbreviated = o.shortest && name.size() >= o.shortest && o.long_name.starts_with(name);
      if (name != o.long_name && !abbreviated) continue;
      if (eq != std::string::npos) out.push_back(w.substr(eq + 1));
      else if (o.sub != "grep" && has_next) out.push_back(rest[++k]);
      break;
    }
  }
  return out;
}

}  // namespace

bool GitEnvRuns(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {
      "GIT_SSH_COMMAND", "GIT_SSH",     "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "EDITOR",            "VISUAL",
      "GIT_EXTERNAL_DIFF", "GIT_PAGER", "PAGER",      "GIT_ASKPASS",         "SSH_ASKPASS",       "GIT_PROXY_COMMAND",
      "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG",
      "GIT_EXEC_PATH",   "GIT_TEMPLATE_DIR", "GIT_ALLOW_PROTOCOL"};
  return kNames.contains(name) || name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

GitRuns GitRunStrings(const Words& args, const std::map<std::string, std::string, std::less<>>& env) {
  GitRuns out;
  for (const auto& [name, value] : env) {
    if (name.starts_with("GIT_CONFIG_KEY_")) {
      // GIT_CONFIG_KEY_<n> with GIT_CONFIG_VALUE_<n>: one more -c each.
      auto v = env.find("GIT_CONFIG_VALUE_" + name.substr(15));
      AddGitValue(out, value, v == env.end() ? std::string_view() : std::string_view(v->second));
      if (PushSetting(value)) out.unseen.push_back("a git push setting given in the environment (" + LowerKey(value) + ")");
    } else if (name == "GIT_ALLOW_PROTOCOL") {
      if (LowerKey(value).find("ext") != std::string::npos) {
        out.unseen.push_back("ext:: remotes allowed, which run commands (GIT_ALLOW_PROTOCOL)");
      }
    } else if (name == "GIT_CONFIG_PARAMETERS" || name == "GIT_CONFIG_GLOBAL" || name == "GIT_CONFIG_SYSTEM" ||
               name == "GIT_CONFIG" || name == "GIT_EXEC_PATH" || name == "GIT_TEMPLATE_DIR") {
      if (!value.empty()) out.unseen.push_back("git settings or programs from elsewhere (" + name + ")");
    } else if (GitEnvRuns(name) && !name.starts_with("GIT_CONFIG_") && !value.empty()) {
      out.script += value + "\n";
    }
  }
  // The global options, then the command.
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& w = args[i];
    if (w == "-c" && i + 1 < args.size()) {
      const std::string& kv = args[++i];
      std::size_t eq = kv.find('=');
      AddGitValue(out, kv.substr(0, eq), eq == std::string::npos ? std::string_view() : std::string_view(kv).substr(eq + 1));
    } else if (w.starts_with("--config-env=")) {
      // key=ENVVAR: the value comes from an environment the text does not show.
      std::string kv = w.substr(13);
      std::size_t eq = kv.find('=');
      if (GitKeyRuns(kv.substr(0, eq), "x") != KeyRuns::kNo || PushSetting(kv.substr(0, eq))) {
        out.unseen.push_back("a git setting taken from the environment (" + LowerKey(kv.substr(0, eq)) + ")");
      }
    } else if (w.starts_with("--exec-path=")) {
      out.unseen.push_back("git programs from elsewhere (--exec-path)");
    } else if (w == "-C" || w == "--git-dir" || w == "--work-tree" || w == "--namespace") {
      ++i;
    }
  }
  if (i >= args.size()) return out;
  const std::string& sub = args[i];
  Words rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (sub == "config") {
    // git config [--global ...] <key> <value>, or git config set <key> <value>: the
    // value runs at a later git command, whichever session starts it.
    std::size_t k = 0;
    if (!rest.empty() && rest[0] == "set") k = 1;
    Words pos;
    bool reading = false;
    for (; k < rest.size(); ++k) {
      const std::string& w = rest[k];
      if (w == "-f" || w == "--file" || w == "--blob" || w == "--type" || w == "--default" || w == "--comment") {
        ++k;
      } else if (w.starts_with("--get") || w.starts_with("--unset") || w == "-l" || w == "--list" ||
                 w.starts_with("--remove-section") || w.starts_with("--rename-section") || w == "get" || w == "list" ||
                 w == "unset") {
        reading = true;
      } else if (!w.starts_with("-")) {
        pos.push_back(w);
      }
    }
    if (!reading && pos.size() >= 2) AddGitValue(out, pos[0], pos[1]);
    return out;
  }
  // Commands that run a command given to them: after each commit (rebase -x), in
  // each submodule, at each bisect step.
  if (sub == "submodule" && !rest.empty()) {
    auto at = std::find(rest.begin(), rest.end(), "foreach");
    if (at != rest.end()) {
      auto cmd = std::find_if(at + 1, rest.end(), [](const std::string& w) { return !w.starts_with("-"); });
      if (cmd != rest.end()) {
        for (auto it = cmd; it != rest.end(); ++it) out.script += (it == cmd ? "" : " ") + *it;
        out.script += "\n";
      }
    }
  }
  if (sub == "bisect" && rest.size() > 1 && rest[0] == "run") {
    // The command and its words, as they are given.
    for (std::size_t k = 1; k < rest.size(); ++k) out.script += (k == 1 ? "" : " ") + ShellQuoted(rest[k]);
    out.script += "\n";
  }
  for (std::size_t k = 0; sub == "rebase" && k + 1 < rest.size(); ++k) {
    if (rest[k] == "-x") out.script += rest[++k] + "\n";
  }
  // difftool's own command for each file (-x, --extcmd), filter-branch's filters, the
  // pager grep opens files in (-O), clone's upload-pack (-u): shell text all.
  for (const std::string& cmd : GitCommandOptions(sub, rest)) out.script += cmd + "\n";
  // An ext:: URL among the words runs its command.
  for (const std::string& w : rest) {
    if (auto cmd = ExtCommand(w)) out.script += *cmd + "\n";
  }
  // Commands that start a program of their choosing on the other side, which for a
  // remote on this machine runs here (and rebase's --exec).
  for (std::size_t k = 0; k < rest.size(); ++k) {
    for (std::string_view opt : {"--upload-pack", "--receive-pack", "--exec"}) {
      if (auto v = LongValue(rest, k, opt)) {
        out.script += *v + "\n";
        break;
      }
    }
  }
  return out;
}

std::vector<Action> SftpBatchReads(std::string_view batch, const std::string& cwd) {
  std::vector<Action> out;
  std::size_t lines = 0;
  while (!batch.empty() && lines++ < 4096) {
    std::size_t nl = batch.find('\n');
    std::string_view line = batch.substr(0, nl);
    batch = nl == std::string_view::npos ? std::string_view() : batch.substr(nl + 1);
    Words w;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) w.emplace_back(line.substr(i, j - i));
      i = j;
    }
    // A leading "-" or "@" only changes how errors and echo are handled.
    if (!w.empty() && (w[0].starts_with("-") || w[0].starts_with("@"))) w[0].erase(0, 1);
    if (w.size() < 2 || (w[0] != "put" && w[0] != "reput" && w[0] != "mput")) continue;
    Words ops = NonFlags(Words(w.begin() + 1, w.end()));
    // put <local> [<remote>]; mput names local files only.
    if (w[0] != "mput" && ops.size() > 1) ops.resize(1);
    bool whole = std::any_of(w.begin() + 1, w.end(), [](const std::string& x) {
      return x.starts_with("-") && x.find_first_of("rR") != std::string::npos;
    });
    auto reads = ReadActions("sftp", ops, cwd);
    if (whole) reads = WithSecretsUnder(std::move(reads), "sftp");
    out = Concat(std::move(out), std::move(reads));
  }
  return out;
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
  std::optional<std::string> home;
  for (const auto& w : args) {
    if (w.empty() || w.starts_with("-")) continue;
    // A substitution that only echoes literal words names what it prints.
    std::optional<std::string> echoed;
    if (w.find_first_of("$`") != std::string::npos) {
      if (!home) home = HomeLookup()().value_or("");
      echoed = ResolveEcho(w, *home);
    }
    std::string path = Abs(echoed ? *echoed : w, cwd);
    out.push_back({"file.read", {{"path", path}, {"via", std::string(via)}, {"dir", DirOf(path)}}});
    // What a glob matches, or a read that cannot be told.
    for (Action& a : HiddenReads(via, path)) out.push_back(std::move(a));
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
  GitSettings settings;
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
    } else if (o == "-c" && i + 1 < w.size()) {
      const std::string& kv = w[i + 1];
      std::size_t eq = kv.find('=');
      settings.emplace_back(GitKeyName(kv.substr(0, eq)), eq == std::string::npos ? "true" : kv.substr(eq + 1));
      i += 2;
    } else if (o == "-c" || o == "--git-dir" || o == "--namespace" || o == "--work-tree" || o == "--exec-path") {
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
  if (sub == "push" || sub == "send-pack") return PushActions(rest, dir, settings, sub == "send-pack");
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

namespace {

// The commands FromArgvGeneral reads beyond the program's own: most commands are none of
// these, and are answered before their words are copied.
constexpr std::string_view kGeneralCommands[] = {
    "awk", "base64", "bat", "cat", "cp", "curl", "dd", "ex", "gawk", "gh", "git", "grep", "head", "install", "jq",
    "less", "ln", "mkfifo", "mknod", "more", "mv", "nvim", "od", "patch", "perl", "rm", "rsync", "scp", "sed",
    "sftp", "sonar", "sort", "strings", "tail", "tar", "tee", "tessarin", "unzip", "vi", "vim", "wget", "xxd",
};
static_assert(lib::SortedUnique(kGeneralCommands), "kGeneralCommands must be sorted, each name once");

}  // namespace

std::vector<Action> FromArgvGeneral(const Words& argv, const std::string& cwd) {
  if (argv.empty()) return {};
  std::string name(LastComponent(argv[0]));
  if (argv[0].find_first_of("$`") != std::string::npos && argv.size() > 1 && argv[1] == "guard") name = "tessarin";
  // The program's own rule-changing commands, by whatever name or copy it is run:
  // their words give them away.
  std::vector<Action> own = RuleChangingWrites(argv, cwd);
  // git's dashed programs (git-push under its exec path) are its commands.
  if (auto undashed = UndashedGit(argv); undashed && own.empty()) return GitActions(Tail(*undashed, 1), cwd);
  if (!lib::InSorted(kGeneralCommands, name)) return own;
  if (!own.empty() && name != "tessarin") return own;
  Words rest = Tail(argv, 1);
  if (name == "rm") return RmActions(rest, cwd);
  if (name == "mv" || name == "cp" || name == "ln" || name == "install") {
    Words nf = NonFlags(rest);
    if (nf.size() < 2) return {};
    std::vector<Action> out;
    if (name == "cp") {
      out = ReadActions("cp", Words(nf.begin(), nf.end() - 1), cwd);
      bool whole = std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
        return w == "--recursive" || w == "--archive" ||
               (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("rRa") != std::string::npos);
      });
      if (whole) out = WithSecretsUnder(std::move(out), "cp");
    }
    // mv takes its sources away: one whose name is not known from the text may be
    // anything, so it counts as a write of that (unresolved) target.
    if (name == "mv") {
      Words open;
      for (std::size_t i = 0; i + 1 < nf.size(); ++i) {
        if (nf[i].find_first_of("$`") != std::string::npos) open.push_back(nf[i]);
      }
      out = WriteTargets(open, cwd, "mv");
    }
    // A secret moved, linked or installed under another name is read by whatever reads
    // that name next.
    if (name != "cp") out = Concat(std::move(out), ReadActions(name, Words(nf.begin(), nf.end() - 1), cwd));
    auto w = WriteTargets({nf.back()}, cwd, name);
    out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  static const Words readers = {"od",   "bat",  "cat",  "xxd",    "more",    "tail", "grep",
                                "head", "less", "base64", "strings", "jq",   "sort"};
  if (Contains(readers, name)) {
    std::vector<Action> out = ReadActions(name, rest, cwd);
    // A recursive search reads every file below its operands.
    if (name == "grep" && GrepRecursive(rest)) out = WithSecretsUnder(std::move(out), name);
    // sort -o and xxd's second operand write.
    if (name == "sort") {
      out = Concat(std::move(out), WriteTargets(Drop(OptionValues(rest, "o", {"--output"}), "-"), cwd, "sort"));
    }
    return out;
  }
  if (name == "curl") {
    Words files = OptionValues(rest, "oDc", {"--output", "--dump-header", "--cookie-jar"},
                               "dHuxXAeErwmTFKbCYyzQ");
    return Concat(CurlUploads(rest, cwd), WriteTargets(Drop(files, "-"), cwd, "curl"));
  }
  if (name == "wget") {
    Words files = OptionValues(rest, "Oo", {"--output-document", "--output-file"}, "PtTeUaiBQ");
    // What it posts is the content of these files.
    Words sent = OptionValues(rest, "", {"--post-file", "--body-file"}, "OoPtTeUaiBQ");
    std::vector<Action> out = ReadActions("wget", Drop(sent, "-"), cwd);
    out = Concat(std::move(out), WriteTargets(Drop(files, "-"), cwd, "wget"));
    return Concat(std::move(out), WriteTargets(OptionValues(rest, "P", {"--directory-prefix"}, "OotTeUaiBQ"), cwd, "wget"));
  }
  if (name == "scp") {
    Words nf = Operands(rest, {"-c", "-F", "-i", "-J", "-l", "-o", "-P", "-S", "-X", "-D"});
    if (nf.size() < 2) return {};
    std::vector<Action> out = LocalSourceReads("scp", Words(nf.begin(), nf.end() - 1), cwd, true);
    if (IsRemoteOperand(nf.back())) return out;
    return Concat(std::move(out), WriteTargets({nf.back()}, cwd, "scp"));
  }
  if (name == "sftp") {
    // Its commands come from a batch file, or standard input (read by the shell analysis).
    return ReadActions("sftp", Drop(OptionValues(rest, "b", {}, "BcDFiJlPRSosX"), "-"), cwd);
  }
  if (name == "mkfifo" || name == "mknod") {
    // A FIFO, device or socket where the guard keeps its files is a write there: a log or
    // store that becomes one would make the hook wait, or read a device.
    Words ops = Operands(rest, {"-m", "--mode", "-Z"});
    for (auto it = ops.begin(); it != ops.end();) it = it->starts_with("--mode=") ? ops.erase(it) : it + 1;
    if (name == "mknod" && ops.size() > 1) ops.resize(1);  // type, major and minor follow the name
    return WriteTargets(ops, cwd, name);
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
    bool program_file = !OptionValues(rest, "fe", {"--file", "--source"}, "vFil").empty();
    Words ops = Operands(rest, {"-f", "-v", "-F", "-i", "-e", "-l", "--file", "--include", "--source", "--assign"});
    Words files;
    for (std::size_t i = program_file ? 0 : 1; i < ops.size(); ++i) {
      if (ops[i].find('=') == std::string::npos) files.push_back(ops[i]);  // var=value is no file
    }
    if (!Contains(inc, "inplace") && !Contains(inc, "inplace.awk")) return ReadActions(name, Drop(files, "-"), cwd);
    return WriteTargets(files, cwd, name + " -i inplace");
  }
  if (name == "rsync") {
    Words nf = Operands(rest, {"-e", "--rsh", "-f", "--filter", "--exclude", "--include", "-T", "--temp-dir",
                               "--partial-dir", "--backup-dir", "--chmod", "--chown", "--log-file"});
    if (nf.size() < 2) return {};
    // What it sends from this machine is read whole, folders included.
    std::vector<Action> out = LocalSourceReads("rsync", Words(nf.begin(), nf.end() - 1), cwd, true);
    const std::string& dest = nf.back();
    if (IsRemoteOperand(dest)) return out;
    return Concat(std::move(out), WriteTargets({dest}, cwd, "rsync"));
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
    if (!inplace) return name == "sed" ? ReadActions("sed", Drop(InPlaceFiles(name, rest), "-"), cwd) : std::vector<Action>{};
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
