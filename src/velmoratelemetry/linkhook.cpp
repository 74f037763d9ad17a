// The link hook: after a Bash call that committed, pushed or opened or merged a pull
// request, a link and the commit's added lines go into local spools. It never calls the
// network; the headers helper sends what it spooled.
//
// The no-trigger path (most Bash calls) is one pattern match on the payload's command:
// no file, no git, no HTTP library.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "agentenv/agentenv.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/text.h"
#include "proc/proc.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

namespace {

using Clock_ = std::chrono::steady_clock;

// Each compiled on its first use: most Bash calls need only the trigger, and commands
// that never run the hook compile none.
const RE2& Pattern(int which) {
  switch (which) {
    case 0: {
      static const RE2* trigger = new RE2(
          R"((^|[\s;&|(])(git\s+(-C\s+\S+\s+)?(commit|push)|gh\s+pr\s+(create|merge)|glab\s+mr\s+(create|merge))(\s|$))");
      return *trigger;
    }
    case 1: {
      static const RE2* commit = new RE2(R"((^|[\s;&|(])git\s+(-C\s+\S+\s+)?commit(\s|$))");
      return *commit;
    }
    case 2: {
      static const RE2* dir = new RE2(R"((^|[\s;&|(])git\s+-C\s+(\S+)\s+(commit|push)(\s|$))");
      return *dir;
    }
    default: {
      static const RE2* pr = new RE2(R"(/(?:pull|merge_requests)/(\d{1,9})\b)");
      return *pr;
    }
  }
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A hostile checkout's configuration must run nothing: diff drivers and text filters
// are off for the commands that would use them.
std::vector<std::string> Hardened(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  if (!out.empty() && (out[0] == "show" || out[0] == "diff")) {
    out.insert(out.begin() + 1, {"--no-ext-diff", "--no-textconv"});
  }
  return out;
}

// The added lines of `git --numstat` output ("-" for a binary file counts nothing).
std::int64_t SumNumstat(std::string_view rest) {
  std::int64_t sum = 0;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      std::size_t s = line.find_first_not_of(" \t", at);
      if (s == std::string_view::npos) break;
      std::size_t e = line.find_first_of(" \t", s);
      if (e == std::string_view::npos) e = line.size();
      fields.push_back(line.substr(s, e - s));
      at = e;
    }
    if (fields.size() < 3) continue;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), n);
    if (ec == std::errc() && p == fields[0].data() + fields[0].size()) sum += n;
  }
  return sum;
}

struct Run {
  Clock_::time_point end;
  std::string home;

  std::chrono::milliseconds Left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock_::now());
  }
  // git's trimmed standard output, or "" on any failure.
  std::string Out(const std::string& dir, const std::vector<std::string>& args,
                  std::chrono::milliseconds own = kGitCallLimit) const {
    std::chrono::milliseconds limit = std::min(own, Left());
    if (limit.count() <= 0) return {};
    auto out = GitRunner()(dir, Hardened(args), limit);
    return out ? std::string(Trim(*out)) : std::string();
  }
  bool Succeeds(const std::string& dir, const std::vector<std::string>& args) const {
    std::chrono::milliseconds limit = Left();
    if (limit.count() <= 0) return false;
    return GitRunner()(dir, Hardened(args), limit).has_value();
  }
  std::optional<std::int64_t> AddedLines(const std::string& dir, const std::vector<std::string>& args) const {
    std::string out = Out(dir, args);
    if (out.empty()) {
      if (Out(dir, {"rev-parse", "--git-dir"}).empty()) return std::nullopt;
      return 0;
    }
    return SumNumstat(out);
  }
};

struct Payload {
  std::string session_id, cwd, tool_name, command, response;
};

std::optional<Payload> Decode(std::string_view input) {
  if (input.size() > kHookInputLimit) return std::nullopt;
  lib::json::ParseOptions po;
  po.first_value_only = true;
  auto v = lib::json::Parse(input, po);
  if (!v || !v->is_object()) return std::nullopt;
  Payload p;
  auto text = [&](const char* key, std::string& out) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("session_id", p.session_id) || !text("cwd", p.cwd) || !text("tool_name", p.tool_name)) return std::nullopt;
  if (auto it = v->find("tool_input"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    if (auto c = it->find("command"); c != it->end() && !c->is_null()) {
      if (!c->is_string()) return std::nullopt;
      p.command = c->get<std::string>();
    }
  }
  if (auto it = v->find("tool_response"); it != v->end()) p.response = lib::json::Dump(*it, {.escape_html = false});
  return p;
}


// ---- The repository's own files ---------------------------------------------------
//
// A commit's hook must not start a git for each thing it wants to know: the remote's
// url and the branch are read from the repository's files where that is plain, and git
// is asked only where it is not (includes, url rewriting, environment overrides, a
// checkout of another user, a HEAD that is not a branch or a commit).

constexpr std::size_t kRepoFileLimit = 256 * 1024;

std::optional<std::string> SmallFile(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kRepoFileLimit);
  if (f.error) return std::nullopt;
  return std::move(f.text);
}

struct RepoDirs {
  std::string git_dir;     // HEAD lives here
  std::string common_dir;  // config lives here (differs in a linked worktree)
};

// Any of these changes what git would read, so only git itself can answer.
bool GitEnvironmentOverrides() {
  const agentenv::Lookup& look = agentenv::ProcessLookup();
  if (!look) return false;
  for (std::string_view name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_OBJECT_DIRECTORY", "GIT_CONFIG",
                                "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
                                "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
    if (auto v = look(name); v && !v->empty()) return true;
  }
  return false;
}

bool OwnDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// How git's first look at a HEAD file reads: a symbolic link into refs/, "ref:" and a
// ref under refs/, or an object name in hex at its start; git reads 255 bytes of it.
bool ValidHeadText(std::string_view h) {
  h = h.substr(0, 255);
  if (h.starts_with("ref:")) {
    std::string_view ref = h.substr(4);
    while (!ref.empty() && (ref.front() == ' ' || (ref.front() >= '\t' && ref.front() <= '\r'))) ref.remove_prefix(1);
    if (ref.starts_with("refs/")) return true;
  }
  for (std::size_t n : {std::size_t{40}, std::size_t{64}}) {
    if (h.size() >= n && std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n),
                                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      return true;
    }
  }
  return false;
}

enum class GitDir { No, Yes, AskGit };

// Whether git takes path for a git directory: a valid HEAD there, and objects/ and refs/
// it may enter in the common directory (the main repository's, for a linked worktree).
// Anything this reader cannot tell for sure is git's to answer.
GitDir ReadGitDir(const std::string& path, std::string* common_dir) {
  std::string head = path + "/HEAD";
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? GitDir::No : GitDir::AskGit;
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    ssize_t n = ::readlink(head.c_str(), target, sizeof target - 1);
    if (n < 0) return GitDir::AskGit;
    if (!std::string_view(target, static_cast<std::size_t>(n)).starts_with("refs/")) return GitDir::No;
  } else if (S_ISREG(st.st_mode)) {
    auto text = SmallFile(head);
    if (!text) return GitDir::AskGit;
    if (!ValidHeadText(*text)) return GitDir::No;
  } else {
    return GitDir::AskGit;
  }
  std::string common = path;
  lib::FileText link = lib::ReadRegularFile(path + "/commondir", kRepoFileLimit);
  if (!link.error) {
    std::string_view rel = link.text;
    while (!rel.empty() && (rel.back() == '\n' || rel.back() == '\r')) rel.remove_suffix(1);
    if (rel.empty()) return GitDir::AskGit;
    std::filesystem::path p{std::string(rel)};
    common = (p.is_absolute() ? p : std::filesystem::path(path) / p).lexically_normal().string();
  } else if (!link.missing()) {
    return GitDir::AskGit;
  }
  // git's own test: both may be entered.
  if (::access((common + "/objects").c_str(), X_OK) != 0 || ::access((common + "/refs").c_str(), X_OK) != 0) {
    return GitDir::No;
  }
  if (common_dir != nullptr) *common_dir = common;
  return GitDir::Yes;
}

// The repository that holds dir, found the way git walks up to it: at each folder a
// ".git" that is a git directory (or a "gitdir:" file naming one), else the folder itself
// as a bare repository, else its parent. A ".git" folder that is no git directory (a
// config and a HEAD in an unpacked package) is passed over as git passes it. nullopt when
// git must be asked: a bare repository (safe.bareRepository is git's), anything this
// reader cannot tell, another file system, or no repository at all.
std::optional<RepoDirs> FindRepo(const std::string& dir) {
  if (dir.empty() || dir.front() != '/' || GitEnvironmentOverrides()) return std::nullopt;
  // git walks the folders as the system names them, links resolved.
  std::error_code ec;
  std::filesystem::path at = std::filesystem::canonical(dir, ec);
  struct stat start {};
  if (ec || ::stat(at.c_str(), &start) != 0) return std::nullopt;
  for (int depth = 0; depth < 256; ++depth) {
    std::string dot = (at / ".git").string();
    struct stat st {};
    std::optional<RepoDirs> found;
    if (::lstat(dot.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        RepoDirs r{dot, dot};
        GitDir kind = ReadGitDir(dot, &r.common_dir);
        if (kind == GitDir::AskGit) return std::nullopt;
        if (kind == GitDir::Yes) found = r;
      } else if (S_ISREG(st.st_mode)) {
        // A linked worktree or a submodule: "gitdir: <path>", which must be a git
        // directory (git stops with an error otherwise).
        auto text = SmallFile(dot);
        if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
        std::string_view target = lib::TrimSpace(std::string_view(*text).substr(8));
        if (target.empty()) return std::nullopt;
        std::filesystem::path p(target);
        RepoDirs r;
        r.git_dir = (p.is_absolute() ? p : at / p).lexically_normal().string();
        if (ReadGitDir(r.git_dir, &r.common_dir) != GitDir::Yes) return std::nullopt;
        found = r;
      } else {
        return std::nullopt;
      }
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
    if (found) {
      // git refuses a repository of another user unless told it is safe: it decides.
      if (!OwnDirectory(at.string()) || !OwnDirectory(found->git_dir) || !OwnDirectory(found->common_dir)) {
        return std::nullopt;
      }
      return found;
    }
    // The folder itself a git directory: a bare repository, never the checkout above it.
    if (ReadGitDir(at.string(), nullptr) != GitDir::No) return std::nullopt;
    if (!at.has_relative_path()) return std::nullopt;  // reached "/"
    at = at.parent_path();
    // git stops at a mount point unless told to cross it.
    if (::stat(at.c_str(), &st) != 0 || st.st_dev != start.st_dev) return std::nullopt;
  }
  return std::nullopt;
}

// Whether a configuration text may rewrite urls or pull in other files.
bool ConfigNeedsGit(std::string_view text) {
  std::string lower = lib::AsciiLower(text);
  return lower.find("insteadof") != std::string::npos || lower.find("[include") != std::string::npos;
}

// The first url of [remote "origin"] in a config text: "" when there is none, nullopt
// when the text is beyond this reader (quotes, escapes, continued lines, comments on
// the line, another spelling of the section).
std::optional<std::string> OriginURL(std::string_view text) {
  bool in_origin = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = lib::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view rest = lib::TrimSpace(line.substr(close + 1));
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';') return std::nullopt;  // "[s] key = v"
      std::string_view head = line.substr(1, close - 1);
      std::string lower = lib::AsciiLower(head);
      if (lower.starts_with("remote.")) return std::nullopt;  // the old "[remote.origin]" form
      in_origin = lower.starts_with("remote") && lib::TrimSpace(head.substr(6)) == "\"origin\"";
      continue;
    }
    if (!in_origin) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (lib::AsciiLower(lib::TrimSpace(line.substr(0, eq))) != "url") continue;
    std::string_view value = lib::TrimSpace(line.substr(eq + 1));
    if (value.find_first_of("\"\\#;") != std::string_view::npos) return std::nullopt;
    return std::string(value);
  }
  return std::string();
}

// An object name as git writes it in a ref: 40 (SHA-1) or 64 (SHA-256) lower-case hex
// digits.
bool ObjectName(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A branch name this reader may turn into a path under refs/heads: git's own rules
// forbid the rest, and a hostile HEAD must not lead the reader elsewhere.
bool PlainBranchName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.front() == '.' ||
      name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("/.") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '\\' && c != ':' && c != '?' && c != '*' && c != '[' && c != '~' && c != '^';
  });
}

// The commit a branch points at, from its loose ref or the packed refs; nullopt when git
// must say (a ref that is itself symbolic, a packed-refs file beyond this reader).
std::optional<std::string> BranchCommit(const RepoDirs& repo, std::string_view branch) {
  std::string ref = "refs/heads/" + std::string(branch);
  lib::FileText loose = lib::ReadRegularFile(repo.common_dir + "/" + ref, kRepoFileLimit);
  if (!loose.error) {
    std::string_view sha = lib::TrimSpace(loose.text);
    if (ObjectName(sha)) return std::string(sha);
    return std::nullopt;
  }
  if (!loose.missing()) return std::nullopt;
  auto packed = SmallFile(repo.common_dir + "/packed-refs");
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    if (line.substr(sp + 1) == ref) {
      std::string_view sha = line.substr(0, sp);
      if (ObjectName(sha)) return std::string(sha);
      return std::nullopt;
    }
  }
  return std::nullopt;  // an unborn branch: git says what it says
}

// What `git show --numstat --format=%H` printed: the commit on the first line, then the
// numstat lines.
struct Shown {
  std::string_view commit;
  std::string_view numstat;
};

Shown ReadShown(std::string_view out) {
  std::size_t nl = out.find('\n');
  return {Trim(out.substr(0, nl)), nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1)};
}

// HEAD as the repository's files give it (config: the text of its configuration file):
// the branch it names ("" when detached) and the commit, each nullopt when git must say.
struct HeadFiles {
  std::optional<std::string> branch;
  std::optional<std::string> commit;
};

HeadFiles ReadHead(const RepoDirs& repo, const std::optional<std::string>& config) {
  // Another ref store (reftable) keeps a placeholder HEAD and no loose refs.
  if (!config || lib::AsciiLower(*config).find("refstorage") != std::string::npos) return {};
  HeadFiles out;
  std::string head_path = repo.git_dir + "/HEAD";
  struct stat st {};
  if (::lstat(head_path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    // The older form of a symbolic ref: a link whose target names the branch.
    char target[256];
    ssize_t n = ::readlink(head_path.c_str(), target, sizeof target - 1);
    std::string_view t = n > 0 ? std::string_view(target, static_cast<std::size_t>(n)) : std::string_view();
    if (!t.starts_with("refs/heads/") || !PlainBranchName(t.substr(11))) return {};
    out.branch = std::string(t.substr(11));
    out.commit = BranchCommit(repo, *out.branch);
    return out;
  }
  auto head = SmallFile(head_path);
  if (!head) return {};
  std::string_view h = lib::TrimSpace(*head);
  if (h.starts_with("ref: refs/heads/")) {
    std::string_view name = lib::TrimSpace(h.substr(16));
    if (!PlainBranchName(name)) return {};
    out.branch = std::string(name);
    out.commit = BranchCommit(repo, name);
  } else if (ObjectName(h)) {
    out.branch = std::string();
    out.commit = std::string(h);
  }
  return out;
}

// The origin's url as `git remote get-url origin` prints it, from the files when they
// are plain; nullopt when git must be asked.
std::optional<std::string> OriginFromFiles(const RepoDirs& repo, const std::optional<std::string>& config,
                                           const std::string& home) {
  // url rewriting may come from the person's or the system's configuration too.
  std::vector<std::string> others = {"/etc/gitconfig"};
  const agentenv::Lookup& look = agentenv::ProcessLookup();
  std::optional<std::string> xdg = look ? look("XDG_CONFIG_HOME") : std::nullopt;
  std::optional<std::string> env_home = look ? look("HOME") : std::nullopt;
  std::string h = env_home && !env_home->empty() ? *env_home : home;
  if (!h.empty()) others.push_back(h + "/.gitconfig");
  if (xdg && !xdg->empty()) {
    others.push_back(*xdg + "/git/config");
  } else if (!h.empty()) {
    others.push_back(h + "/.config/git/config");
  }
  for (const std::string& path : others) {
    lib::FileText f = lib::ReadRegularFile(path, kRepoFileLimit);
    if (f.missing()) continue;
    if (f.error || ConfigNeedsGit(f.text)) return std::nullopt;
  }
  if (!config || ConfigNeedsGit(*config)) return std::nullopt;
  if (repo.common_dir != repo.git_dir) {
    // A worktree may have a configuration of its own.
    lib::FileText wt = lib::ReadRegularFile(repo.git_dir + "/config.worktree", kRepoFileLimit);
    if (!wt.missing()) return std::nullopt;
  }
  return OriginURL(*config);
}

}  // namespace

GitFunc& GitRunner() {
  static GitFunc* f = new GitFunc([](const std::string& dir, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
    std::vector<std::string> all = {"-C", dir};
    all.insert(all.end(), args.begin(), args.end());
    return proc::RunGit(all, static_cast<int>(limit.count()));
  });
  return *f;
}

bool LinkTriggers(std::string_view command) { return RE2::PartialMatch(command, Pattern(0)); }

std::optional<Remote> ParseRemote(std::string_view url) {
  url = Trim(url);
  std::string host;
  std::string_view path;
  // A URL with a scheme and a host: scheme "://" [userinfo "@"] host [":" port] path.
  std::size_t scheme = url.find("://");
  bool scheme_ok = scheme != std::string_view::npos && scheme > 0 &&
                   std::all_of(url.begin(), url.begin() + static_cast<long>(scheme), [](char ch) {
                     return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
                   });
  bool parsed = false;
  if (scheme_ok) {
    std::string_view rest = url.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with('[')) {
      authority = authority.substr(1, authority.find(']') - 1);
    } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      authority = authority.substr(0, colon);
    }
    host = std::string(authority);
    parsed = !host.empty();
  }
  if (!parsed) {
    std::size_t at = url.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t colon = url.find(':', at + 1);
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(url.substr(at + 1, colon - at - 1));
    path = url.substr(colon + 1);
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
  Remote r;
  if (host.find("github") != std::string::npos) {
    r.provider = "github";
  } else if (host.find("gitlab") != std::string::npos) {
    r.provider = "gitlab";
  } else {
    return std::nullopt;
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.size() > 3 && path.ends_with(".git")) path.remove_suffix(4);
  if (path.find('/') == std::string_view::npos) return std::nullopt;
  r.repo = std::string(path);
  return r;
}

std::int64_t PRNumberFrom(std::string_view text) {
  std::string digits;
  if (!RE2::PartialMatch(text, Pattern(3), &digits)) return 0;
  std::int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

std::string LinkDir(const std::string& cwd, std::string_view command) {
  std::string base = cwd;
  if (base.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) base = buf;
  }
  std::string group;
  if (!RE2::PartialMatch(command, Pattern(2), nullptr, &group)) return base;
  std::string_view g = group;
  while (!g.empty() && (g.front() == '"' || g.front() == '\'')) g.remove_prefix(1);
  while (!g.empty() && (g.back() == '"' || g.back() == '\'')) g.remove_suffix(1);
  if (g.empty()) return base;
  if (g.front() == '/') return std::string(g);
  // Cleaned, so that "../other" from a directory that is gone still names a real one.
  return (std::filesystem::path(base) / std::string(g)).lexically_normal().string();
}

void RunTelemetryLink(std::string_view input, const std::string& home) {
  Run run{Clock_::now() + kLinkHookLimit, home};
  auto p = Decode(input);
  if (!p || p->session_id.empty() || p->tool_name != "Bash" || !LinkTriggers(p->command)) return;
  if (home.empty()) return;
  std::string cred = CredentialPath(home);
  auto c = LoadCredential(cred);
  if (!c || c->RefreshToken().empty()) return;

  std::string dir = LinkDir(p->cwd, p->command);
  std::optional<RepoDirs> repo = FindRepo(dir);
  // The repository's configuration, read once for the origin and the ref store.
  std::optional<std::string> config = repo ? SmallFile(repo->common_dir + "/config") : std::nullopt;
  std::optional<std::string> origin = repo ? OriginFromFiles(*repo, config, home) : std::nullopt;
  auto remote = ParseRemote(origin ? *origin : run.Out(dir, {"remote", "get-url", "origin"}));
  if (!remote) return;
  Link l;
  l.session_id = p->session_id;
  l.provider = remote->provider;
  l.repo = remote->repo;
  const bool commit = RE2::PartialMatch(p->command, Pattern(1));
  HeadFiles head = repo ? ReadHead(*repo, config) : HeadFiles{};
  l.branch = head.branch ? *head.branch : run.Out(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  // A commit's one git run gives its added lines, and the commit too when the files do
  // not name it.
  std::string shown;
  std::jthread show;  // joined on every way out
  if (commit && head.commit) {
    l.commit_sha = *head.commit;
    // git works out the added lines while the link is stored: both take milliseconds.
    show = std::jthread([&run, &dir, &shown, sha = *head.commit] {
      try {
        shown = run.Out(dir, {"show", "--numstat", "--format=%H", sha});
      } catch (...) {
        shown.clear();
      }
    });
  } else if (commit) {
    shown = run.Out(dir, {"show", "--numstat", "--format=%H", "HEAD"});
    l.commit_sha = std::string(ReadShown(shown).commit);
  } else {
    l.commit_sha = head.commit ? *head.commit : run.Out(dir, {"rev-parse", "HEAD"});
  }
  // git names no branch while HEAD is detached, nor one that has no commit yet.
  if (l.branch == "HEAD" || l.commit_sha.empty()) l.branch.clear();
  l.pr_number = PRNumberFrom(p->response);
  if (l.branch.empty() && l.commit_sha.empty() && l.pr_number == 0) return;
  (void)SpoolLink(cred + ".links.d", l);

  if (show.joinable()) show.join();
  std::string ledger = LedgerPath(cred, p->session_id);
  if (commit && !l.commit_sha.empty()) {
    // Counted only when git showed this very commit.
    Shown s = ReadShown(shown);
    if (s.commit == l.commit_sha) (void)RecordCommit(ledger, l.commit_sha, SumNumstat(s.numstat));
  }
  if (l.pr_number < 1) return;
  std::string base = run.Out(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (base.empty()) return;
  auto total = run.AddedLines(dir, {"diff", "--numstat", base + "...HEAD"});
  if (!total || *total <= 0) return;
  std::int64_t sum = 0;
  for (const auto& [commit, added] : ReadLedger(ledger)) {
    if (run.Left().count() <= 0) return;
    if (run.Succeeds(dir, {"merge-base", "--is-ancestor", commit, "HEAD"}) &&
        !run.Succeeds(dir, {"merge-base", "--is-ancestor", commit, base})) {
      sum += added;
    }
  }
  std::int64_t numerator = std::min(*total, sum);
  if (numerator <= 0) return;
  Contribution k{l.provider, l.repo, l.pr_number, l.session_id, "ai_added_lines", numerator, *total, 0.7,
                 "git:numstat", "session-commits-v1"};
  (void)SpoolContribution(cred + ".contributions.d", k);
}

}  // namespace velmoratelemetry
