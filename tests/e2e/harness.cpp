/*
 * Runs programs for the tests as child processes, each with an environment built from scratch, and
 * turns the way they end into one number. A one-shot run writes all the input first, then polls
 * both outputs until they close or the time is up. A background run keeps the child in an object
 * that cuts lines from a buffer on request, while standard error goes to a file that is read by
 * path. A terminal run forks onto a pseudo-terminal and answers a prompt when it appears.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace e2e {

std::string Binary() { return TESSARIN_BIN; }

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so the template has to be a writable string; afterwards
  // it holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessarin-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports failure instead of throwing, and an exception leaving a
  // destructor would end the whole test binary.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result RunProgram(const std::string& program, const std::filesystem::path& home, const std::vector<std::string>& args,
                  const Options& opts) {
  // A map keeps one value per name, so the entries of opts.env, assigned last, replace the
  // defaults: a test that passes its own HOME gets that one.
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  env["HOME"] = home.string();
  env["TMPDIR"] = home.string();
  env["LANG"] = "C.UTF-8";
  // No background release check towards the real download host; the update tests turn
  // it back on against their own host.
  env["TESSARIN_NO_UPDATE_CHECK"] = "1";
  // The sanitizer runtime reads these; keep a leak report from turning a pass into noise.
  if (const char* a = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = a;
  for (const auto& [k, v] : opts.env) env[k] = v;

  // All strings must be in place before pointers to them are taken: a growing vector moves its
  // strings, and a short string carries its characters inside itself, so earlier pointers would
  // dangle.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (!opts.stdin_tty && pipe2(in_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  // A pair like a pipe's: [0] the end this process reads, [1] the child's end.
  auto channel = [](int ends[2], bool tty) {
    if (!tty) {
      if (pipe2(ends, O_CLOEXEC)) throw std::runtime_error("pipe failed");
      return;
    }
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open the pty");
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);  // no "\r\n" for "\n": the text arrives as written
    ::tcsetattr(slave, TCSANOW, &t);
    // The size is set before the child starts, so its first query already sees 80 by 24.
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ::ioctl(slave, TIOCSWINSZ, &ws);
    ends[0] = master;
    ends[1] = slave;
  };
  channel(out_pipe, opts.stdout_tty);
  if (opts.stdin_tty) {
    // The child reads the terminal's end (in_pipe[0]); this process types into the other.
    int ends[2];
    channel(ends, true);
    // channel() puts this process's end first, but for input the child's end belongs in slot 0.
    // Once swapped, in_pipe reads like an ordinary pipe for the spawn code below.
    in_pipe[0] = ends[1];
    in_pipe[1] = ends[0];
  }
  channel(err_pipe, opts.stderr_tty);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose the close-on-exec flag, while the originals keep it and vanish at
  // exec. The child is left with just descriptors 0, 1 and 2 of these channels.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::string cwd = (opts.cwd.empty() ? home : opts.cwd).string();
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  // Feed standard input, then read both outputs until they close.
  signal(SIGPIPE, SIG_IGN);
  (void)!::write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
  // Closing the pipe is what tells the child its input has ended. A terminal stays open, since
  // closing the master would hang it up under the child.
  if (!opts.stdin_tty) ::close(in_pipe[1]);

  Result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  // An output ends once no process holds its child end any more, which is why this process closed
  // its own copies right after the spawn.
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // The remaining time is worked out anew each round, so a program that keeps printing cannot
    // stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After a timeout the output gathered so far is kept, and a child ended by this SIGKILL (9)
    // reports 128 + 9 = 137.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data is read too, because only the read shows that the stream has ended.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A pipe reports its end as 0, but on Linux a terminal master fails with an error once the
      // other side is closed; both count as the end.
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the cleanup after the loop does not close this one
        // twice.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (opts.stdin_tty) ::close(in_pipe[1]);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Result Run(const std::filesystem::path& home, const std::vector<std::string>& args, const Options& opts) {
  return RunProgram(Binary(), home, args, opts);
}

namespace {

// The caller has to keep the returned vector alive and unchanged while it uses pointers into the
// strings. Values in extra win over the defaults.
std::vector<std::string> CleanEnv(const std::filesystem::path& home, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"TMPDIR", home.string()}, {"LANG", "C.UTF-8"},
                                         {"TESSARIN_NO_UPDATE_CHECK", "1"}};
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  if (const char* a = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = a;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Running::Running(const std::filesystem::path& home, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                 const std::string& program, bool piped_stdin) {
  std::vector<std::string> env_strings = CleanEnv(home, env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Several programs of one test may run at once: each keeps its own error file.
  static int runs = 0;
  err_path_ = home / ("stderr-" + std::to_string(++runs) + ".txt");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  int in[2] = {-1, -1};
  if (piped_stdin && pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (piped_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // File actions run in order, so this path is opened before the change of directory and a
  // relative home still means the same place as in Err().
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string dir = (cwd.empty() ? home : cwd).string();
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  // Unlike RunProgram, this does no PATH search, so program must be a path. On failure the id is
  // forced to -1, which the destructor and Signal() take as no child.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  out_ = out[0];
  if (piped_stdin) {
    ::close(in[0]);
    in_ = in[1];
  }
}

Running::~Running() {
  // Wait() sets the id to -1 after collecting the child, so a number the system has since given to
  // another process is not killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

bool Running::Write(std::string_view bytes) {
  // A program that has stopped reading is a failed write, not the end of the tests.
  signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Running::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // With -1, a later Write() returns false and the destructor does not close the number again.
  in_ = -1;
}

std::optional<std::string> Running::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked. If one read brings "a\nb\nc", two calls
    // return a and b without waiting, and c stays in the buffer, absent from Out(), until its line
    // break arrives.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      all_ += line + "\n";
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

lib::json::Value Running::Event(std::chrono::milliseconds timeout) {
  auto line = ReadLine(timeout);
  EXPECT_TRUE(line) << "no event; stderr: " << Err();
  // EXPECT_TRUE records the failure but carries on, so the missing line must be caught before it
  // is dereferenced.
  if (!line) return lib::json::Value();
  auto v = lib::json::Parse(*line);
  EXPECT_TRUE(v) << *line;
  return v ? *v : lib::json::Value();
}

bool Running::WaitErr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is read again each time, so a text that the program wrote in several pieces
    // is still found.
    if (Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Running::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Running::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    while (ReadLine(std::chrono::milliseconds(50))) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Lines printed just before the exit may still sit in the pipe; this moves them into Out().
      while (ReadLine(std::chrono::milliseconds(100))) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  // The child is left running and still owned, so the caller may signal it and wait again.
  return -1;
}

std::string Running::Err() const {
  std::ifstream in(err_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result RunAtTerminal(const std::filesystem::path& home, const std::filesystem::path& cwd,
                     const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                     const std::optional<std::string>& answer) {
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"TMPDIR", home.string()}, {"LANG", "C.UTF-8"}};
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  if (const char* a = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = a;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> env_s, argv_s{Binary()};
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  int master = -1;
  // The child gets the terminal as all three standard streams, so its errors arrive mixed into out
  // and err stays empty.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    // _exit leaves the forked copy without running the test binary's exit handlers or flushing its
    // buffered output a second time.
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Result r;
  if (pid < 0) return r;
  bool answered = !answer.has_value();
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The search covers all output so far, so a prompt split between two reads is found. As it
    // stays in r.out, the flag is what keeps the answer from being typed again.
    if (!answered && r.out.find("[y/N] ") != std::string::npos) {
      std::string line = *answer + "\n";
      EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      answered = true;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      continue;
    }
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace e2e
