// git run as a reader of a checkout: never through a shell, with no prompt, pager or
// editor, input from /dev/null, and killed with its process group at the time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "proc/proc.h"

extern char** environ;

namespace proc {

namespace {

// The process's own environment without anything that could open a prompt, a pager or
// an editor, and with git told not to take optional locks in a checkout it only reads.
std::vector<std::string> GitEnv() {
  static const char* const drop[] = {"GIT_TERMINAL_PROMPT=", "GIT_PAGER=", "PAGER=", "GIT_ASKPASS=", "SSH_ASKPASS=",
                                     "GIT_EDITOR=",          "EDITOR=",    "VISUAL=", "GIT_SEQUENCE_EDITOR="};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool skip = false;
    for (const char* d : drop) skip = skip || std::strncmp(*e, d, std::strlen(d)) == 0;
    if (!skip) env.emplace_back(*e);
  }
  for (const char* s : {"GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat", "PAGER=cat", "GIT_ASKPASS=/bin/false",
                        "SSH_ASKPASS=/bin/false", "GIT_EDITOR=false", "GIT_SEQUENCE_EDITOR=false",
                        "GIT_OPTIONAL_LOCKS=0"}) {
    env.emplace_back(s);
  }
  return env;
}

}  // namespace

std::optional<std::string> RunGit(const std::vector<std::string>& args, int timeout_ms, std::size_t output_limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out kills whatever git started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> argv = {"git", "--no-pager", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> env = GitEnv();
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
    return std::nullopt;
  }
  std::string text;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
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
    if (text.size() < output_limit) text.append(buf, static_cast<std::size_t>(k));
  }
  close(out[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace proc
