// Where a publish comes from: the CI service's variables first, git where they are
// silent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "lib/json.h"
#include "lib/text.h"
#include "zxm/zxm.h"

extern char** environ;

namespace zxm {
namespace {

constexpr int kGitTimeoutMs = 5000;
constexpr std::size_t kGitOutputLimit = 64 * 1024;

// git from the PATH, no shell, no prompt, pager or editor, killed with its process
// group when it runs past the limit.
std::string RunGit(const std::string& dir, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> env;
  static const char* const drop[] = {"GIT_TERMINAL_PROMPT=", "GIT_PAGER=", "PAGER=", "GIT_ASKPASS=",
                                     "SSH_ASKPASS=", "GIT_EDITOR=", "EDITOR=", "VISUAL="};
  for (char** e = environ; e && *e; ++e) {
    bool skip = false;
    for (const char* d : drop) skip = skip || std::strncmp(*e, d, std::strlen(d)) == 0;
    if (!skip) env.emplace_back(*e);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  std::vector<char*> e;
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  std::string text;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGitTimeoutMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    ssize_t k = read(out[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (text.size() < kGitOutputLimit) text.append(buf, static_cast<std::size_t>(k));
  }
  close(out[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return std::string(lib::TrimSpace(text));
}

}  // namespace

GitFunc& Git() {
  static GitFunc f = RunGit;
  return f;
}

std::string Source(const std::string& schema_path, const std::string& cli_version, const EnvFunc& env) {
  std::filesystem::path p(schema_path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string file = p.filename().string();
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string v(lib::TrimSpace(env(n)));
      if (!v.empty()) return v;
    }
    return std::string();
  };
  lib::json::Map rec;
  rec["via"] = "cli";
  if (!cli_version.empty()) rec["cli_version"] = cli_version;
  std::string commit = first({"GITHUB_SHA", "CI_COMMIT_SHA", "BUILDKITE_COMMIT", "CIRCLE_SHA1"});
  if (commit.empty()) commit = Git()(dir, {"rev-parse", "HEAD"});
  if (!commit.empty()) rec["commit"] = commit;
  std::string ref = first({"GITHUB_REF_NAME", "CI_COMMIT_REF_NAME", "BUILDKITE_BRANCH", "CIRCLE_BRANCH"});
  if (ref.empty()) {
    ref = Git()(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (ref == "HEAD") ref.clear();  // a detached checkout names no branch
  }
  if (!ref.empty()) rec["ref"] = ref;
  std::string repo = first({"GITHUB_REPOSITORY", "CI_PROJECT_PATH"});
  if (!repo.empty()) rec["repository"] = repo;
  std::string run;
  std::string server(lib::TrimSpace(env("GITHUB_SERVER_URL")));
  std::string gh_repo(lib::TrimSpace(env("GITHUB_REPOSITORY")));
  std::string run_id(lib::TrimSpace(env("GITHUB_RUN_ID")));
  if (!server.empty() && !gh_repo.empty() && !run_id.empty()) {
    if (server.back() == '/') server.pop_back();
    run = server + "/" + gh_repo + "/actions/runs/" + run_id;
  } else {
    run = first({"CI_PIPELINE_URL", "BUILDKITE_BUILD_URL", "CIRCLE_BUILD_URL"});
  }
  if (!run.empty()) rec["run_url"] = run;
  // The file's name comes after "--", so a name that begins with "-" is never an option.
  if (!commit.empty() && !Git()(dir, {"status", "--porcelain", "--", file}).empty()) rec["dirty"] = true;
  return lib::json::Dump(lib::json::FromMap(std::move(rec)), {.escape_html = false});
}

}  // namespace zxm
