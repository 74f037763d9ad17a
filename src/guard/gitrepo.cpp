/*
 * Finds a directory's origin and branch in two stages. GitRepo first calls readGitRepo, which
 * locates the git directory, reads HEAD, looks the branch up among loose and packed refs and scans
 * the config for origin's url. When the git directory, HEAD or config gives no usable answer, the
 * result is nullopt and GitRepo puts the same questions to a git child process through RunGit. An
 * empty string from the reader is an answer, not a failure, so the two must stay distinct. Both
 * routes shorten the url with ownerName.
 */
#include "guard/gitrepo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "lib/text.h"

extern char** environ;

namespace guard {

namespace fs = std::filesystem;

std::string ownerName(std::string_view url) {
  std::string_view s = url;
  if (s.size() > 3 && s.ends_with(".git")) s.remove_suffix(4);
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find("//") == std::string_view::npos) {
    s = s.substr(colon + 1);
  } else if (auto sep = s.find("://"); sep != std::string_view::npos) {
    s = s.substr(sep + 3);
    if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    auto slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return std::string(s);
  // Only the last two parts count, so leading directories drop out: "/srv/repos/app" gives
  // "repos/app".
  return std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
}

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

std::optional<std::string> ReadSmall(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  char buf[4096];
  // The last, short read sets the fail state but still delivers bytes; gcount keeps them from
  // being lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    s.append(buf, static_cast<size_t>(in.gcount()));
    if (s.size() > (1u << 20)) return std::nullopt;
  }
  return s;
}

std::optional<fs::path> FindGitDir(const std::string& dir) {
  std::error_code ec;
  fs::path cur = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  cur = cur.lexically_normal();
  // Climbs one parent at a time; the root is its own parent, which ends the walk.
  while (true) {
    fs::path dot = cur / ".git";
    auto st = fs::status(dot, ec);
    if (!ec && fs::is_directory(st)) return dot;
    if (!ec && fs::exists(st)) {
      auto text = ReadSmall(dot);
      if (!text) return std::nullopt;
      std::string_view t = lib::TrimSpace(*text);
      if (!t.starts_with("gitdir:")) return std::nullopt;
      fs::path target(std::string(lib::TrimSpace(t.substr(7))));
      // A relative target counts from the directory that holds the ".git" file, not from the
      // process's working directory.
      return target.is_absolute() ? target : cur / target;
    }
    fs::path parent = cur.parent_path();
    if (parent == cur) return std::nullopt;
    cur = parent;
  }
}

bool RefExists(const fs::path& common, const std::string& ref) {
  std::error_code ec;
  if (fs::exists(common / ref, ec)) return true;
  std::ifstream in(common / "packed-refs");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) return false;
    auto sp = line.find(' ');
    // A packed line is "<hash> <ref>", so everything after the first space must equal the full ref
    // name.
    if (sp != std::string::npos && line.substr(sp + 1) == ref) return true;
  }
  return false;
}

// The origin's url from a config file; nullopt when the file cannot be read or uses
// includes or URL rewriting.
std::optional<std::string> OriginURL(const fs::path& config) {
  std::ifstream in(config);
  if (!in) return std::nullopt;
  std::string raw;
  bool in_origin = false;
  std::string url;
  while (std::getline(in, raw)) {
    if (raw.size() > kMaxLine) return std::nullopt;
    std::string line(lib::TrimSpace(raw));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::string lower = lib::AsciiLower(line);
    // Tested in every section, since an include or rewrite anywhere can change origin's url. The
    // prefix also covers "[includeIf".
    if (lower.starts_with("[include") || lower.find("insteadof") != std::string::npos) return std::nullopt;
    if (line[0] == '[') {
      std::string collapsed;
      // Rejoins the header's words with single spaces, so "[Remote   "origin"]" compares equal to
      // the form below.
      for (std::string_view w : lib::Fields(lower)) collapsed += (collapsed.empty() ? "" : " ") + std::string(w);
      in_origin = collapsed == "[remote \"origin\"]";
      continue;
    }
    // The first non-empty url wins, yet the scan runs on: a later include or insteadOf must still
    // turn the result into nullopt.
    if (!in_origin || !url.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (lib::AsciiLower(lib::TrimSpace(std::string_view(line).substr(0, eq))) != "url") continue;
    std::string_view v = lib::TrimSpace(std::string_view(line).substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    url = std::string(v);
  }
  // Reaching the end of the file also stops getline; only a real read error sets bad().
  if (in.bad()) return std::nullopt;
  return url;
}

}  // namespace

std::optional<RepoInfo> readGitRepo(const std::string& dir) {
  auto git = FindGitDir(dir);
  if (!git) return std::nullopt;
  auto head_text = ReadSmall(*git / "HEAD");
  if (!head_text) return std::nullopt;
  std::string head(lib::TrimSpace(*head_text));
  fs::path common = *git;
  // A linked worktree has its own HEAD but shares refs and config through this directory. A
  // relative entry counts from the git directory: "../.." in ".git/worktrees/x" leads back to
  // ".git".
  if (auto cd = ReadSmall(*git / "commondir")) {
    fs::path p(std::string(lib::TrimSpace(*cd)));
    common = p.is_absolute() ? p : *git / p;
  }
  RepoInfo info;
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (head.starts_with(kRef)) {
    std::string name = head.substr(kRef.size());
    if (RefExists(common, "refs/heads/" + name)) info.branch = name;
  } else {
    // The same word that git rev-parse --abbrev-ref prints for a detached HEAD, so both routes
    // agree.
    info.branch = "HEAD";
  }
  auto url = OriginURL(common / "config");
  // Drops the branch found above as well; GitRepo then asks git for both parts.
  if (!url) return std::nullopt;
  if (!url->empty()) info.repo = ownerName(*url);
  return info;
}

std::optional<std::string> RunGit(const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{"git"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must be complete before this loop and outlive the
  // spawn.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of git; the dup2 below gives it the write end as
  // descriptor 1, without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  // git answers these questions at once; a hung one (a credential helper, a lock) is
  // not waited on for ever.
  std::string text;
  // One deadline for the whole output, not per read: after 3 s of output, the next poll waits at
  // most 7 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  bool killed = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    // Past 1 MiB output is still read but dropped, so that git does not block on a full pipe.
    if (text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child after a kill too, so no zombie stays behind; a signal that interrupts the wait
  // only repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

RepoInfo GitRepo(const std::string& dir) {
  if (dir.empty()) return {};
  if (auto r = readGitRepo(dir)) return *r;
  RepoInfo info;
  // git applies includes and insteadOf itself here. The two commands are independent: if one
  // fails, only its own field stays empty.
  if (auto url = RunGit({"-C", dir, "remote", "get-url", "origin"})) info.repo = ownerName(lib::TrimSpace(*url));
  if (auto b = RunGit({"-C", dir, "rev-parse", "--abbrev-ref", "HEAD"})) info.branch = std::string(lib::TrimSpace(*b));
  return info;
}

}  // namespace guard
