// A program run to its end with its output collected, for the commands that drive other
// tools (an agent's own command line).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "proc/proc.h"

extern char** environ;

namespace proc {

// Starts path with both output streams on one pipe, reads until the pipe ends or time runs out,
// then reaps the child. A failure to start is reported in error, and no child is left in that
// case.
Ran RunCombined(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                std::chrono::milliseconds limit, std::stop_token stop, std::size_t output_limit,
                const std::vector<std::string>& extra_env) {
  Ran r;
  int out[2];
  // Both ends close on exec. The copies that dup2 makes on 1 and 2 do not carry the flag and stay
  // open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.error = lib::Err("pipe: " + std::string(std::strerror(errno)));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends whatever it started too.
  ResetChildSignals(attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child itself, which is what lets kill(-pid) below
  // reach all of it.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  // These pointers lead into argv, which must not change before the spawn.
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!extra_env.empty()) {
    // Keeps the equals sign in the key, so PATH= does not match PATHEXT=.
    auto named = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                  [&](const std::string& x) { return named(x) == named(entry); });
      if (!replaced) env_strings.emplace_back(entry);
    }
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    // Taken only after the last insertion, since growing the vector would move the strings.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, a.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held this end, read would never report the end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    r.error = lib::Err("fork/exec " + path + ": " + std::string(std::strerror(rc)));
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A stop request is reported as a time-out too.
    if (left.count() <= 0 || stop.stop_requested()) {
      r.timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so that a stop request is noticed soon: 250 ms left become
    // waits of 100, 100 and 50.
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n <= 0) continue;
    ssize_t k = read(out[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    // Output beyond the limit is still read and dropped, or the child would block on a full pipe.
    // With a limit of 5000, two reads of 4096 keep 4096 and then 904 bytes.
    if (r.output.size() < output_limit) {
      r.output.append(buf, std::min<std::size_t>(static_cast<std::size_t>(k), output_limit - r.output.size()));
    }
  }
  close(out[0]);
  // Must come before waitpid, which would otherwise wait for a child that is still running.
  if (r.timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exit_code at its initial value.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace proc
