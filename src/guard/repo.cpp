// The repository resolver and its git fallback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include <chrono>
#include <cstdlib>

#include "guard/dirlook.h"
#include "guard/gitpush.h"
#include "guard/guard.h"
#include "lib/files.h"
#include "lib/text.h"
#include "proc/proc.h"

namespace guard {

namespace {

// git answers these in milliseconds; a checkout on a hung network file system must
// not hold the agent's hook for long.
constexpr int kGitTimeoutMs = 3000;
constexpr std::size_t kGitOutputLimit = 64 * 1024;

std::optional<std::string> RunGit(const std::vector<std::string>& args) {
  return proc::RunGit(args, kGitTimeoutMs, kGitOutputLimit);
}

}  // namespace

GitRunFunc& GitRunner() {
  static GitRunFunc f = RunGit;
  return f;
}

namespace {

// Lines of a checkout's files longer than this are no lines git wrote; the reader gives up
// and leaves the answer to git.
constexpr std::size_t kLineLimit = 64 * 1024;
constexpr std::size_t kGitFileLimit = 4 << 20;

std::optional<std::string> ReadSmall(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kGitFileLimit);
  if (f.error) return std::nullopt;
  return std::move(f.text);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string JoinTo(const std::string& base, std::string_view rel) {
  if (rel.starts_with('/')) return CleanPath(rel);
  return CleanPath(base + "/" + std::string(rel));
}

// Calls fn with each line (without its line break); false when a line is over-long.
template <class Fn>
bool EachLine(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    if (j - i > kLineLimit) return false;
    if (!fn(text.substr(i, j - i))) return true;
    i = j + 1;
  }
  return true;
}

std::string CollapseBlanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

namespace {

// A directory's git directory as FindGitDir walks to it, each directory walked kept in
// memo: the directories of one call share their parents (and their long common
// prefixes, which a hash compares once rather than at every level of a tree).
using GitDirMemo = std::unordered_map<std::string, std::optional<std::string>>;

// The memo keeps "" for a ".git" entry that points nowhere: the search ends there, and
// git may still know better; entry tells whether any ".git" entry was met.
std::optional<std::string> FindGitDirIn(const std::string& start, GitDirMemo& memo, bool* entry = nullptr) {
  std::string dir = start;
  if (dir.empty()) return std::nullopt;
  if (!dir.starts_with('/')) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return std::nullopt;
    dir = std::string(buf) + "/" + dir;
  }
  dir = CleanPath(dir);
  std::vector<std::string> walked;
  std::optional<std::string> found;
  for (;;) {
    if (auto known = memo.find(dir); known != memo.end()) {
      found = known->second;
      break;
    }
    walked.push_back(dir);
    // A directory that is not there holds no ".git": its parent answers for it. Asked
    // within a scope, the link test's later look at the same directory is this one.
    if (dir != "/" && InDirLookScope() && !PathExists(dir)) {
      dir = DirOf(dir);
      continue;
    }
    std::string dotgit = dir == "/" ? "/.git" : dir + "/.git";
    struct stat st;
    if (::stat(dotgit.c_str(), &st) == 0) {
      found = std::string();
      if (S_ISDIR(st.st_mode)) {
        found = dotgit;
      } else if (auto text = ReadSmall(dotgit)) {
        std::string_view t = lib::TrimSpace(*text);
        if (t.starts_with("gitdir:")) found = JoinTo(dir, lib::TrimSpace(t.substr(7)));
      }
      break;
    }
    if (dir == "/") break;
    dir = DirOf(dir);
  }
  for (std::string& w : walked) memo.emplace(std::move(w), found);
  if (entry) *entry = found.has_value();
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::string> FindGitDir(const std::string& start) {
  GitDirMemo memo;
  return FindGitDirIn(start, memo);
}

bool RefExists(const std::string& common, const std::string& ref) {
  if (Exists(common + "/" + ref)) return true;
  auto packed = ReadSmall(common + "/packed-refs");
  if (!packed) return false;
  bool found = false;
  EachLine(*packed, [&](std::string_view line) {
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank + 1) == ref) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<std::string> OriginURL(const std::string& config_path) {
  auto text = ReadSmall(config_path);
  if (!text) return std::nullopt;
  bool in_origin = false, give_up = false;
  std::string url;
  bool whole = EachLine(*text, [&](std::string_view raw) {
    std::string_view line = lib::TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) return true;
    std::string lower = lib::AsciiLower(line);
    if (lower.starts_with("[include") || lower.find("insteadof") != std::string::npos) {
      give_up = true;
      return false;
    }
    if (line.starts_with('[')) {
      in_origin = lib::AsciiLower(CollapseBlanks(line)) == "[remote \"origin\"]";
      return true;
    }
    if (!in_origin || !url.empty()) return true;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    if (lib::AsciiLower(lib::TrimSpace(line.substr(0, eq))) != "url") return true;
    std::string_view v = lib::TrimSpace(line.substr(eq + 1));
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    url = std::string(v);
    return true;
  });
  if (!whole || give_up) return std::nullopt;
  return url;
}

namespace {

// The checkout reader once the git directory is known.
RepoRead ReadCheckout(const std::string& gitdir) {
  auto head_text = ReadSmall(gitdir + "/HEAD");
  if (!head_text) return {};
  std::string head(lib::TrimSpace(*head_text));
  std::string common = gitdir;
  if (auto cd = ReadSmall(gitdir + "/commondir")) common = JoinTo(gitdir, lib::TrimSpace(*cd));
  std::string branch;
  if (head.starts_with("ref: refs/heads/")) {
    std::string name = head.substr(16);
    if (RefExists(common, "refs/heads/" + name)) branch = name;
  } else {
    branch = "HEAD";
  }
  auto url = OriginURL(common + "/config");
  if (!url) return {};
  RepoRead r;
  r.ok = true;
  r.branch = branch;
  if (!url->empty()) r.repo = OwnerName(*url);
  return r;
}

}  // namespace

RepoRead ReadGitRepo(const std::string& dir) {
  auto gitdir = FindGitDir(dir);
  if (!gitdir) return {};
  return ReadCheckout(*gitdir);
}

std::pair<std::string, std::string> ExecGitRepo(const std::string& dir) {
  std::pair<std::string, std::string> out;
  if (auto url = GitRunner()({"-C", dir, "remote", "get-url", "origin"})) {
    std::string u(lib::TrimSpace(*url));
    if (!u.empty()) out.first = OwnerName(u);
  }
  if (auto head = GitRunner()({"-C", dir, "rev-parse", "--abbrev-ref", "HEAD"})) {
    out.second = std::string(lib::TrimSpace(*head));
  }
  return out;
}

namespace {

// No directory the system can name is longer; a longer text names none.
constexpr std::size_t kMaxDirBytes = 4096;
// The most a whole hook call spends resolving repositories; what is left is unknown.
constexpr auto kResolveBudget = std::chrono::milliseconds(1000);

// git finds no checkout where the reader finds none, unless the environment names one.
bool GitNamedByEnvironment() { return std::getenv("GIT_DIR") != nullptr || std::getenv("GIT_WORK_TREE") != nullptr; }

}  // namespace

PushFacts ReadPushFacts(const std::string& dir, bool want_refs) {
  PushFacts f;
  if (dir.empty() || dir.size() > kMaxDirBytes) return f;
  GitDirMemo memo;
  bool entry = false;
  FindGitDirIn(dir, memo, &entry);
  if (!entry && !GitNamedByEnvironment()) {
    // No checkout: a push there fails, whatever it names.
    f.known = f.has_refs = true;
    return f;
  }
  // A key every repository has, so that a checkout without push settings still answers
  // (git config fails when nothing matches).
  auto cfg = GitRunner()({"-C", dir, "config", "-z", "--get-regexp",
                          "^(core\\.repositoryformatversion|push\\.default|remote\\.pushdefault|"
                          "remote\\..*\\.(push|mirror)|branch\\..*\\.(merge|remote|pushremote))$"});
  if (!cfg || cfg->size() >= kGitOutputLimit) return f;
  std::string_view rest = *cfg;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry_text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t nl = entry_text.find('\n');
    std::string key = GitKeyName(entry_text.substr(0, nl));
    if (!PushSetting(key)) continue;
    // A key alone (no line feed) is a boolean set to true.
    f.settings.emplace_back(key, nl == std::string_view::npos ? "true" : std::string(entry_text.substr(nl + 1)));
  }
  f.known = true;
  if (!want_refs) return f;
  auto refs = GitRunner()({"-C", dir, "for-each-ref", "--format=%(refname)", "refs/heads/", "refs/remotes/"});
  if (!refs || refs->size() >= kGitOutputLimit) return f;
  EachLine(*refs, [&](std::string_view line) {
    if (!line.empty()) f.refs.emplace_back(line);
    return true;
  });
  f.has_refs = true;
  return f;
}

std::pair<std::string, std::string> GitRepo(const std::string& dir) {
  if (dir.empty() || dir.size() > kMaxDirBytes) return {};
  GitDirMemo memo;
  bool entry = false;
  auto gitdir = FindGitDirIn(dir, memo, &entry);
  if (!entry && !GitNamedByEnvironment()) return {};
  if (gitdir) {
    if (RepoRead r = ReadCheckout(*gitdir); r.ok) return {r.repo, r.branch};
  }
  return ExecGitRepo(dir);
}

RepoResolver GitResolver() {
  struct State {
    std::unordered_map<std::string, std::pair<std::string, std::string>> by_dir;
    GitDirMemo git_dirs;
    std::map<std::string, std::pair<std::string, std::string>> by_git_dir;
    std::optional<std::chrono::steady_clock::time_point> until;
  };
  auto state = std::make_shared<State>();
  return [state](const std::string& dir) -> std::pair<std::string, std::string> {
    if (auto it = state->by_dir.find(dir); it != state->by_dir.end()) return it->second;
    auto now = std::chrono::steady_clock::now();
    if (!state->until) state->until = now + kResolveBudget;
    std::pair<std::string, std::string> answer;
    // Past the budget, or for a text no directory can have, the answer is unknown.
    if (!dir.empty() && dir.size() <= kMaxDirBytes && now < *state->until) {
      bool entry = false;
      if (auto gitdir = FindGitDirIn(dir, state->git_dirs, &entry)) {
        // One reading, or one git run, per checkout.
        auto it = state->by_git_dir.find(*gitdir);
        if (it == state->by_git_dir.end()) {
          RepoRead r = ReadCheckout(*gitdir);
          it = state->by_git_dir.emplace(*gitdir, r.ok ? std::pair{r.repo, r.branch} : ExecGitRepo(dir)).first;
        }
        answer = it->second;
      } else if (entry || GitNamedByEnvironment()) {
        answer = ExecGitRepo(dir);
      }
    }
    state->by_dir.emplace(dir, answer);
    return answer;
  };
}

}  // namespace guard
