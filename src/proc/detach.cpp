#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "proc/proc.h"

extern char** environ;

namespace proc {
namespace {

// What the two forked processes report back through the pipe: one fixed-size record
// per write, so that records never interleave.
enum Stage : char { kPid = 'P', kSetsid = 'S', kFork = 'F', kStreams = 'D', kChdir = 'C', kExec = 'X' };

struct Report {
  char stage;
  int value;  // a pid for kPid, else an errno value
};

// Only async-signal-safe calls from here on: the parent may have other threads.
void Send(int fd, char stage, int value) {
  char buf[1 + sizeof(int)];
  buf[0] = stage;
  std::memcpy(buf + 1, &value, sizeof value);
  ssize_t ignored = ::write(fd, buf, sizeof buf);
  (void)ignored;
}

[[noreturn]] void RunGrandchild(const Child& c, int report, int devnull, char* const* argv, char* const* envp) {
  // Reset what exec would otherwise pass on: blocked signals, and dispositions that
  // are not the defaults (an ignored SIGPIPE or SIGINT in the parent, for instance).
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }

  // Lift every source above 2 first, so that moving one into place never clobbers
  // another that is still to be moved.
  const int given[3] = {c.stdin_fd, c.stdout_fd, c.stderr_fd};
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(given[i] >= 0 ? given[i] : devnull, F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) {
      Send(report, kStreams, errno);
      _exit(127);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) {
      Send(report, kStreams, errno);
      _exit(127);
    }
  }
  // Descriptors that someone opened without O_CLOEXEC must not leak into the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  if (!c.dir.empty() && ::chdir(c.dir.c_str()) != 0) {
    Send(report, kChdir, errno);
    _exit(127);
  }
  ::execve(c.path.c_str(), argv, envp);
  Send(report, kExec, errno);
  _exit(127);
}

std::string StageText(char stage) {
  switch (stage) {
    case kSetsid: return "setsid";
    case kFork: return "fork";
    case kStreams: return "standard streams";
    case kChdir: return "chdir";
    default: return "exec";
  }
}

lib::Error ErrnoError(const std::string& what, int err) {
  return lib::Err(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

lib::Result<pid_t> SpawnDetached(const Child& c) {
  if (c.path.empty()) return lib::Fail(lib::Err("start: no program given"));
  const std::string what = "start " + c.path;

  // Everything the forked processes need is built here, before fork.
  std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{c.path} : c.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (c.env) {
    env_copy = *c.env;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* envv = c.env ? envp.data() : environ;

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return lib::Fail(ErrnoError(what + ": open /dev/null", errno));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(devnull);
    return lib::Fail(ErrnoError(what + ": pipe", err));
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(devnull);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return lib::Fail(ErrnoError(what + ": fork", err));
  }
  if (middle == 0) {
    // The intermediate process: it leads the new session and exits at once, so the
    // child is adopted by init (or the nearest subreaper) and never left a zombie.
    ::close(pipefd[0]);
    if (c.new_session && ::setsid() < 0) {
      Send(pipefd[1], kSetsid, errno);
      _exit(1);
    }
    pid_t child = ::fork();
    if (child < 0) {
      Send(pipefd[1], kFork, errno);
      _exit(1);
    }
    if (child == 0) RunGrandchild(c, pipefd[1], devnull, argv.data(), envv);
    Send(pipefd[1], kPid, static_cast<int>(child));
    _exit(0);
  }

  ::close(pipefd[1]);
  ::close(devnull);
  // The pipe reaches end of file once the intermediate has exited and the child has
  // either exec'd (close-on-exec) or failed and reported why.
  pid_t pid = -1;
  char failed_stage = 0;
  int failed_errno = 0;
  std::string got;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  for (size_t at = 0; at + 1 + sizeof(int) <= got.size(); at += 1 + sizeof(int)) {
    int value;
    std::memcpy(&value, got.data() + at + 1, sizeof value);
    if (got[at] == kPid) {
      pid = value;
    } else if (failed_stage == 0) {
      failed_stage = got[at];
      failed_errno = value;
    }
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed_stage != 0) return lib::Fail(ErrnoError(what + ": " + StageText(failed_stage), failed_errno));
  if (pid <= 0) return lib::Fail(lib::Err(what + ": the child did not report back"));
  return pid;
}

SpawnFunc& Spawner() {
  static SpawnFunc f = SpawnDetached;
  return f;
}

Detached StartDetached(const Child& child) {
  Detached out;
  out.child = child;
  auto pid = Spawner()(child);
  if (pid) {
    out.pid = *pid;
    return out;
  }
  Child fallback;
  fallback.path = child.path;
  fallback.args = child.args;
  fallback.env = child.env;
  fallback.dir = child.dir;
  fallback.new_session = false;
  out.child = fallback;
  pid = Spawner()(fallback);
  if (pid) {
    out.pid = *pid;
  } else {
    out.error = pid.error();
  }
  return out;
}

}  // namespace proc
