// The device code goes to the desktop clipboard when a clipboard tool is installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "commands/auth/auth_cmd.h"
#include "proc/proc.h"

extern char** environ;

namespace authcmd {
using namespace cli;

namespace {

// Runs the program with text on its standard input and waits for it at most two
// seconds (a clipboard tool that stays to serve the selection is left running).
bool RunWithInput(const std::string& path, const std::vector<std::string>& args, const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  bool wrote = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (w < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wrote;  // still serving the selection in the background
}

}  // namespace

bool copyToClipboard(const std::string& text) {
  if (auto wl = proc::PathLookup()("wl-copy")) return RunWithInput(*wl, {"wl-copy"}, text);
  if (auto xclip = proc::PathLookup()("xclip")) return RunWithInput(*xclip, {"xclip", "-selection", "clipboard"}, text);
  return false;
}

}  // namespace authcmd
