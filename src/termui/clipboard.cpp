/*
 * Hands text to a clipboard program through a pipe, builds the terminal's own clipboard sequence,
 * and starts the system's handler for addresses. Copying picks candidate helpers from the display
 * variables, looks each up on PATH and runs them in turn until one exits with 0. Each run feeds
 * the pipe without blocking and then polls for the exit, both under one deadline, so a stuck
 * helper cannot hold the caller for good. The lookup passed in decides only which programs are
 * chosen; the clipboard helpers themselves get this process's environment.
 */
#include "termui/clipboard.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proc/proc.h"

extern char** environ;

namespace termui {

namespace {

std::optional<std::string> Env(const EnvLookup& getenv, std::string_view name) {
  if (getenv) return getenv(name);
  // The name is copied because a string_view need not end in a null byte, which std::getenv needs.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A variable set to the empty string counts as not set.
bool Set(const EnvLookup& getenv, std::string_view name) {
  auto v = Env(getenv, name);
  return v && !v->empty();
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. The missing ones count as zero bits and their characters become
  // '=': "ab" gives YWI=, "a" gives YQ==.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Runs one helper with text on its standard input; ok when it exits 0 in time.
lib::Error RunHelper(const std::string& path, const std::vector<std::string>& args, std::string_view text,
                     std::chrono::milliseconds timeout) {
  int in[2];
  // Close-on-exec keeps the write end out of the helper; holding it, the helper would never see
  // the end of its own input. The dup2 below clears the flag on descriptor 0.
  if (::pipe2(in, O_CLOEXEC) != 0) return lib::Err(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a helper that outstays its time is killed with whatever it
  // started, and the terminal's signals never reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  // The group set above takes effect only with this flag.
  proc::ResetChildSignals(attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  // posix_spawn returns the error number itself, so rc is read here and not errno.
  if (rc != 0) {
    ::close(in[1]);
    return lib::Err(fmt::format("start {}: {}", path, std::strerror(rc)));
  }
  // One deadline for both writing and waiting: time spent on feeding the helper is gone from the
  // wait for its exit.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never below 0, since poll takes a negative timeout as waiting for ever.
    return static_cast<int>(std::max<std::int64_t>(0, d.count()));
  };
  (void)::fcntl(in[1], F_SETFL, O_NONBLOCK);
  // A helper that exits without reading must not take this process down with SIGPIPE:
  // the signal is held on this thread while writing, and one it raised is taken back.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::string_view rest = text;
  bool timed_out = false;
  while (!rest.empty()) {
    ssize_t n = ::write(in[1], rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full: wait for room, but no longer than the deadline. A poll cut short by a
    // signal goes round again with the time that is left.
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p {in[1], POLLOUT, 0};
      if (left_ms() == 0 || ::poll(&p, 1, left_ms()) == 0) {
        timed_out = true;
        break;
      }
      continue;
    }
    break;  // the helper closed its input
  }
  ::close(in[1]);
  // If the caller had SIGPIPE blocked already, neither its mask nor a pending signal is touched.
  // Otherwise a pending one has to be taken before the mask is restored, or it would be delivered
  // at that moment.
  if (!sigismember(&old_set, SIGPIPE)) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  int status = 0;
  while (true) {
    // Looks without blocking every 5 ms, because a blocking waitpid could not keep the deadline.
    // The negative pid in the kill below addresses the whole process group, and the blocking wait
    // after it reaps the helper.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return lib::Err(fmt::format("wait for {}: {}", path, std::strerror(errno)));
    if (timed_out || left_ms() == 0) {
      ::kill(-pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return lib::Err(fmt::format("{} did not finish in time", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only the exit status decides: a helper that stopped reading early but exits 0 counts as having
  // worked, and one ended by a signal as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return lib::Err(fmt::format("{} failed", path));
  return {};
}

}  // namespace

lib::Error CopyToSystemClipboard(std::string_view text, const EnvLookup& getenv, std::chrono::milliseconds timeout) {
  struct Helper {
    const char* name;
    std::vector<std::string> args;
  };
  // In order of preference; with both displays set, wl-copy is tried before the X11 helpers.
  std::vector<Helper> helpers;
  if (Set(getenv, "WAYLAND_DISPLAY")) helpers.push_back({"wl-copy", {}});
  if (Set(getenv, "DISPLAY")) {
    helpers.push_back({"xclip", {"-selection", "clipboard"}});
    helpers.push_back({"xsel", {"--clipboard", "--input"}});
  }
  if (helpers.empty()) return lib::Err("no system clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set");
  std::string path_list = Env(getenv, "PATH").value_or("");
  // Stays the answer only if no helper is found; after that the error of the last one that ran
  // replaces it. The timeout counts anew for each helper, so several that hang add up.
  lib::Error last = lib::Err("no clipboard helper (wl-copy, xclip or xsel) is installed");
  for (const auto& h : helpers) {
    auto path = proc::LookPath(h.name, path_list);
    if (!path) continue;
    lib::Error err = RunHelper(*path, h.args, text, timeout);
    if (!err) return {};
    last = err;
  }
  return last;
}

std::string Osc52(std::string_view text, bool tmux) {
  std::string seq = "\x1b]52;c;" + Base64(text) + "\a";
  if (!tmux) return seq;
  // Inside the wrapper tmux wants each ESC doubled. The sequence has just one, at its start, as it
  // ends in BEL and Base64 yields none, so a single extra ESC is enough.
  return "\x1bPtmux;\x1b" + seq + "\x1b\\";
}

lib::Error OpenURL(std::string_view url, const EnvLookup& getenv) {
  auto path = proc::LookPath("xdg-open", Env(getenv, "PATH").value_or(""));
  if (!path) return lib::Err("open the address: xdg-open is not installed");
  proc::Child child;
  child.path = *path;
  // The first argument is the program's own name; the address is one argument of its own and
  // passes through no shell here.
  child.args = {"xdg-open", std::string(url)};
  proc::Detached d = proc::StartDetached(child);
  if (d.error) return lib::WrapWith("open the address", d.error);
  return {};
}

}  // namespace termui
