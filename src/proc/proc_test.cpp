/*
 * Checks the process helpers against the real system: files and links on disk, live children,
 * /proc and git. A test that needs a different lookup or spawn result puts a lambda into that
 * step's global slot through a scoped guard. Detached children cannot be waited for, so the
 * recording child leaves its findings in files and renames done into place last, and the test
 * polls for done before it reads the others. The signal test reads its child's status through a
 * pipe instead. Hooks, log sink, signal state and working directory outlive a test, so each test
 * that changes one puts it back.
 */
#include "proc/proc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/log.h"
#include "lib/testutil.h"

namespace proc {
namespace {

namespace fs = std::filesystem;

using lib::testing::TempDir;

// Creates missing parent directories first, so callers can name a deeply nested path in one call.
void MakeExecutable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  // The temporary stream above has closed the file by now; an open writer would make running it
  // fail.
  fs::permissions(p, fs::perms::owner_all);
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a file that a detached child writes last.
bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Swaps a value into a global slot and moves the old one back on destruction, so an ASSERT that
// returns early still restores it. Guards on the same slot may nest, because they unwind in
// reverse order.
template <class F>
class Scoped {
 public:
  // Members initialise in declaration order, so saved_ takes the old value before the body
  // overwrites the slot.
  Scoped(F& slot, F value) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(value); }
  ~Scoped() { slot_ = std::move(saved_); }

 private:
  F& slot_;
  F saved_;
};

// ---- Best-effort writes ---------------------------------------------------------------

class FailingWriter : public lib::Writer {
 public:
  lib::Error Write(std::string_view) override { return lib::Err("broken pipe"); }
};

// Writeln joins its arguments with spaces and ends the line, and with no arguments writes just the
// newline. Writef adds nothing of its own: {:>3} turns 7 into two spaces and a 7, and no newline
// follows.
TEST(TryWrite, WritesOrLogs) {
  lib::StringWriter out;
  TryWriteln(out, "a", 1, true, std::string("b"));
  TryWriteln(out);
  TryWritef(out, "{}={:>3}|", "k", 7);
  EXPECT_EQ(out.str(), "a 1 true b\n\nk=  7|");

  std::string logged;
  // The sink receives each message without a line end, which is why the two expected texts run
  // together.
  lib::LogSink saved = lib::SetLogSink([&](std::string_view t) { logged += t; });
  FailingWriter bad;
  TryWriteln(bad, "lost");
  TryWritef(bad, "{}", "lost too");
  // The lambda refers to the local string logged, so it must not stay installed after this test.
  lib::SetLogSink(saved);
  EXPECT_EQ(logged, "write failed: broken pipewrite failed: broken pipe");
}

// ---- Own executable -------------------------------------------------------------------

TEST(VersionedInstallPath, Table) {
  // A path counts when a whole component is Cellar or Caskroom in any letter case, with either
  // slash as separator. The component cellar-tools merely starts that way and does not count.
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/opt/homebrew/Cellar/tessarin/1.2.0/bin/tessarin", true},
      {"/usr/local/caskroom/tessarin/1.2.0/tessarin", true},
      {"C:\\brew\\CELLAR\\tessarin\\bin\\tessarin", true},
      {"/opt/homebrew/bin/tessarin", false},
      {"/home/me/cellar-tools/tessarin", false},
      {"/usr/local/bin/tessarin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionedInstallPath(c.path), c.want) << c.path;
}

// Entries a and b hold decoys, a directory and a file without execute permission, while c and d
// hold real candidates. The order of the list, not of the names, decides between c and d.
TEST(LookPath, FirstExecutableInAbsoluteEntries) {
  TempDir t;
  fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c", d = t.path() / "d";
  fs::create_directories(a / "tessarin");  // a directory of that name is no program
  fs::create_directories(b);
  std::ofstream(b / "tessarin") << "not executable";
  fs::permissions(b / "tessarin", fs::perms::owner_read | fs::perms::owner_write);
  MakeExecutable(c / "tessarin");
  MakeExecutable(d / "tessarin");

  // The third case starts with two empty entries, which are skipped, and its trailing slash must
  // not show up as a double slash in the result.
  struct Case {
    std::string list;
    std::optional<std::string> want;
  } cases[] = {
      {a.string() + ":" + c.string() + ":" + d.string(), (c / "tessarin").string()},
      {d.string() + ":" + c.string(), (d / "tessarin").string()},
      {"::" + c.string() + "/", (c / "tessarin").string()},
      {a.string() + ":" + b.string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(LookPath("tessarin", k.list), k.want) << k.list;

  // A relative entry is never searched, even when it holds the program.
  struct Cwd {
    // Declared after the TempDir, so it is destroyed first: the process leaves the temporary
    // directory before that is removed.
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  // From here c/tessarin exists relative to the working directory, so both lookups below would
  // find a program if relative names were followed.
  fs::current_path(t.path());
  EXPECT_EQ(LookPath("tessarin", "c:d"), std::nullopt);
  EXPECT_EQ(LookPath("c/tessarin", c.string()), std::nullopt);
}

// Lays out a small package installation: the real program in a versioned Cellar directory, a
// package link in brew/bin, a second link in path, and an unrelated program of the same name in
// other.
class Install : public ::testing::Test {
 protected:
  Install() {
    real_ = tmp_.path() / "brew" / "Cellar" / "tessarin" / "1.2.0" / "bin" / "tessarin";
    MakeExecutable(real_);
    fs::create_directories(tmp_.path() / "brew" / "bin");
    brew_link_ = tmp_.path() / "brew" / "bin" / "tessarin";
    // The relative target is resolved from brew/bin, the directory of the link, so it leads to
    // brew/Cellar.
    fs::create_symlink("../Cellar/tessarin/1.2.0/bin/tessarin", brew_link_);
    fs::create_directories(tmp_.path() / "path");
    path_link_ = tmp_.path() / "path" / "tessarin";
    fs::create_symlink(real_, path_link_);
    other_ = tmp_.path() / "other" / "tessarin";
    MakeExecutable(other_);
  }

  TempDir tmp_;
  fs::path real_, brew_link_, path_link_, other_;
};

// The expected link is the directory above Cellar or Caskroom, then bin, then the program's file
// name. For brew/Cellar/tessarin/1.2.0/bin/tessarin that gives brew/bin/tessarin.
TEST_F(Install, PackageLinks) {
  EXPECT_EQ(PackageLinks(real_.string()), std::vector<std::string>{brew_link_.string()});
  // Followed from a link, the real file decides.
  EXPECT_EQ(PackageLinks(path_link_.string()), std::vector<std::string>{brew_link_.string()});
  EXPECT_TRUE(PackageLinks(other_.string()).empty());
  EXPECT_TRUE(PackageLinks((tmp_.path() / "missing").string()).empty());

  fs::path cask = tmp_.path() / "usr" / "Caskroom" / "tessarin" / "2.0" / "tessarin";
  MakeExecutable(cask);
  // Nothing was created at usr/bin/tessarin, yet it is returned: the result is a candidate, and
  // checking that it leads to the program is left to StableExecutable.
  EXPECT_EQ(PackageLinks(cask.string()),
            std::vector<std::string>{(tmp_.path() / "usr" / "bin" / "tessarin").string()});
}

// The order of choice is the search-path hit, then a package link, then the executable itself. A
// hit or link is taken only if it resolves to the same file as the executable, so an executable
// that cannot be resolved matches nothing and comes back unchanged.
TEST_F(Install, StableExecutable) {
  const std::string real = real_.string();
  // An empty hit stands for a program that was not found on the search path.
  struct Case {
    const char* name;
    std::string exe;
    std::string hit;
    std::vector<std::string> links;
    std::string want;
  } cases[] = {
      {"search-path link to the running file wins", real, path_link_.string(), {brew_link_.string()},
       path_link_.string()},
      {"a different file on the search path is not used", real, other_.string(), {brew_link_.string()},
       brew_link_.string()},
      {"no hit, package link", real, "", {brew_link_.string()}, brew_link_.string()},
      {"links that do not resolve", real, "", {(tmp_.path() / "nope").string()}, real},
      {"nothing matches", real, other_.string(), {}, real},
      {"unresolvable executable is kept", (tmp_.path() / "gone").string(), path_link_.string(), {},
       (tmp_.path() / "gone").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(StableExecutable(c.exe, c.hit, c.links), c.want) << c.name;
}

TEST_F(Install, TessarinExecutable) {
  // Makes the versioned Cellar file the running program for the whole test, in place of the test
  // binary.
  Scoped exe(ExecutableLookup(), ExecutableFunc([this]() -> lib::Result<std::string> { return real_.string(); }));
  {
    // With no search-path hit the package link has to be derived from the real path. The inner
    // block ends this replacement before the loop installs its own.
    Scoped path(PathLookup(), LookPathFunc([](std::string_view) { return std::nullopt; }));
    EXPECT_EQ(TessarinExecutable(), brew_link_.string());
    EXPECT_FALSE(VersionedInstallPath(*TessarinExecutable()));
  }
  struct Case {
    std::string list;
    std::string want;
  } cases[] = {
      {(tmp_.path() / "path").string() + ":" + (tmp_.path() / "other").string(), path_link_.string()},
      // The first program on the search path is another file: the package link is next.
      {(tmp_.path() / "other").string() + ":" + (tmp_.path() / "path").string(), brew_link_.string()},
  };
  for (const auto& c : cases) {
    // The lambda holds c by reference, which is fine because the guard is destroyed at the end of
    // the same iteration.
    Scoped path(PathLookup(), LookPathFunc([&c](std::string_view n) { return LookPath(n, c.list); }));
    EXPECT_EQ(TessarinExecutable(), c.want) << c.list;
  }
  // A second guard on a slot that exe already replaced: it is destroyed first and puts back the
  // fixture's lookup, then exe puts back the real one.
  Scoped failing(ExecutableLookup(), ExecutableFunc([]() -> lib::Result<std::string> {
                   return lib::Fail(lib::Err("no exe"));
                 }));
  auto r = TessarinExecutable();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no exe");
}

// Uses the lookup without a replacement, so the test depends on the binary being built under the
// name proc_tests.
TEST(TessarinExecutable, RealLookupNamesThisTestBinary) {
  auto exe = ExecutableLookup()();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_EQ(fs::path(*exe).filename(), "proc_tests");
  EXPECT_TRUE(fs::path(*exe).is_absolute());
}

// readlink returns the number of bytes it stored and gives no sign of a cut, so a result equal to
// the buffer size may be incomplete and has to be read again with more room.
TEST(ReadLink, TargetsThatFillTheBufferAreReadWhole) {
  // A target exactly as long as the buffer is the case readlink cuts without a word.
  TempDir dir;
  // With a starting buffer of 16 these lengths cover well below, one below, exactly full, one
  // above and many times the size.
  for (std::size_t len : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{300}}) {
    // The slash counts towards the length, so 16 gives a slash and fifteen letters. The target
    // need not exist, since a link may dangle.
    std::string target = "/" + std::string(len - 1, 'a');
    fs::path link = dir.path() / ("l" + std::to_string(len));
    fs::create_symlink(target, link);
    auto got = ReadLink(link.string(), 16);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, target) << len;
  }
  auto missing = ReadLink((dir.path() / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos) << missing.error().Message();
}

// ---- Detached children ----------------------------------------------------------------

struct ProcStat {
  // Parent, process group and session, in the order in which the stat line lists them.
  pid_t ppid = 0, pgrp = 0, session = 0;
};

// Fields 4 to 6 of /proc/<pid>/stat, after the command name in parentheses.
ProcStat ParseStat(const std::string& stat) {
  ProcStat s;
  // The command name may itself contain spaces and parentheses, so the last closing one is the
  // only dependable end. From "12 (a) b) S 1 12 12" the stream starts at "S 1 12 12", two
  // characters past it.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  in >> state >> s.ppid >> s.pgrp >> s.session;
  return s;
}

// A child that records its session, standard streams, directory and environment.
Child Recorder(const fs::path& dir, int leaked_fd) {
  // The files appear under their final names only when complete, and the one called done, which
  // holds the environment probe, is renamed last. Once it exists, the others can be read without a
  // race.
  Child c;
  c.path = "/bin/sh";
  // $$ is the shell's own process number, so the links describe the shell's streams. Each readlink
  // process has its standard output on a pipe of the command substitution, so asking about self
  // would give the wrong answer.
  std::string script =
      "cat /proc/self/stat > stat.tmp; "
      "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2); "
      "printf '%s\\n' \"$f0\" \"$f1\" \"$f2\" > fds.tmp; "
      "if [ -e /proc/self/fd/" + std::to_string(leaked_fd) + " ]; then echo leaked; fi > leak.tmp; "
      "pwd > cwd.tmp; echo \"$PROBE\" > env.tmp; "
      "mv stat.tmp stat; mv fds.tmp fds; mv leak.tmp leak; mv cwd.tmp cwd; mv env.tmp done";
  c.args = {"sh", "-c", script};
  // PATH is needed for sh to find cat, readlink and mv.
  c.env = std::vector<std::string>{"PROBE=from-parent", "PATH=/usr/bin:/bin"};
  c.dir = dir.string();
  return c;
}

TEST(StartDetached, ChildRunsInNewSessionOnDevNull) {
  TempDir t;
  // A descriptor opened without O_CLOEXEC, as careless code elsewhere might.
  int leaky = ::open("/dev/zero", O_RDONLY);
  // Numbers 0 to 2 are open in the child in any case, so a descriptor among them could not show a
  // leak.
  ASSERT_GE(leaky, 3);
  Detached d = StartDetached(Recorder(t.path(), leaky));
  ::close(leaky);
  ASSERT_TRUE(d.error.ok()) << d.error.Message();
  EXPECT_TRUE(d.child.new_session);
  EXPECT_GT(d.pid, 0);

  // The intermediate process is already reaped and the child is not ours to reap.
  int status;
  // With no children at all waitpid fails with ECHILD, while a child still running would give 0
  // and an unreaped one its process number.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(WaitForFile(t.path() / "done"));
  EXPECT_EQ(ReadText(t.path() / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  // The leak file is created in either case and gets a line only if the descriptor is open in the
  // child, so empty means closed.
  EXPECT_EQ(ReadText(t.path() / "leak"), "");
  EXPECT_EQ(ReadText(t.path() / "cwd"), t.path().string() + "\n");
  EXPECT_EQ(ReadText(t.path() / "done"), "from-parent\n");
  ProcStat s = ParseStat(ReadText(t.path() / "stat"));
  // The detached child must share neither session nor process group with the test, or a signal
  // sent to the test's group would reach it.
  EXPECT_NE(s.session, ::getsid(0));
  EXPECT_NE(s.pgrp, ::getpgrp());
}

TEST(StartDetached, GivenStreamsAreUsed) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies on its
  // streams 1 and 2. After the parent closes its write end, the read loop ends when the child
  // exits.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Child c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", "echo out; echo err >&2"};
  c.stdout_fd = fds[1];
  c.stderr_fd = fds[1];
  Detached d = StartDetached(c);
  ::close(fds[1]);
  ASSERT_TRUE(d.error.ok()) << d.error.Message();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Both streams share one pipe and the shell runs the echoes one after the other, so the order is
  // fixed.
  EXPECT_EQ(got, "out\nerr\n");
}

// Refuses the first attempt, the one with a new session, and lets the second through to the real
// spawn. The returned child describes the attempt that succeeded: same arguments, environment and
// directory, but no new session and no given streams.
TEST(StartDetached, FallbackWithoutNewSession) {
  TempDir t;
  int first_attempts = 0;
  Scoped spawn(Spawner(), SpawnFunc([&](const Child& c) -> lib::Result<pid_t> {
                 if (c.new_session) {
                   ++first_attempts;
                   return lib::Fail(lib::Err("refused"));
                 }
                 return SpawnDetached(c);
               }));
  // This test never looks at the leak file, so the descriptor number does not matter.
  Child c = Recorder(t.path(), 99);
  c.stdout_fd = STDOUT_FILENO;  // the fallback drops given streams
  Detached d = StartDetached(c);
  ASSERT_TRUE(d.error.ok()) << d.error.Message();
  EXPECT_EQ(first_attempts, 1);
  EXPECT_FALSE(d.child.new_session);
  // A stream of -1 ends up on /dev/null, as the fds file confirms below.
  EXPECT_EQ(d.child.stdout_fd, -1);
  EXPECT_EQ(d.child.args, c.args);
  EXPECT_EQ(d.child.env, c.env);
  EXPECT_EQ(d.child.dir, c.dir);

  ASSERT_TRUE(WaitForFile(t.path() / "done"));
  EXPECT_EQ(ReadText(t.path() / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  // Without a new session the child stays in the session of the test.
  EXPECT_EQ(ParseStat(ReadText(t.path() / "stat")).session, ::getsid(0));
}

// Each message names the program and then the step that failed, exec or chdir, so a failure after
// the fork still reaches the caller. Both attempts fail here, and the second one's error is kept.
TEST(StartDetached, FailuresAreReported) {
  TempDir t;
  struct Case {
    const char* name;
    std::string path;
    std::string dir;
    std::string want;
  } cases[] = {
      {"missing program", (t.path() / "nope").string(), "",
       "start " + (t.path() / "nope").string() + ": exec: No such file or directory"},
      {"missing directory", "/bin/true", (t.path() / "gone").string(),
       "start /bin/true: chdir: No such file or directory"},
      {"no program", "", "", "start: no program given"},
  };
  for (const auto& c : cases) {
    Child child;
    child.path = c.path;
    child.dir = c.dir;
    Detached d = StartDetached(child);
    EXPECT_EQ(d.error.Message(), c.want) << c.name;
    EXPECT_FALSE(d.child.new_session) << c.name << ": the error is the fallback's";
    EXPECT_EQ(d.pid, -1) << c.name;
  }
  int status;
  // Failed starts must not leave zombies behind either.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
}

}  // namespace
}  // namespace proc

namespace proc {
namespace {

// The signal masks of a child as its own /proc/self/status reports them.
struct ChildSignals {
  // Starts with every bit set, so that a line missing from the status text fails the checks for a
  // cleared bit instead of passing them.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
};

// Runs cat on its own status file, with or without the reset attributes, and collects the text
// through a pipe. The write end is closed here before reading, otherwise the loop would never see
// the end of the output.
ChildSignals SpawnCat(bool reset) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (reset) ResetChildSignals(attr);
  // argv takes pointers to non-const char, so these are arrays and not string literals.
  char prog[] = "/bin/cat", file[] = "/proc/self/status";
  char* argv[] = {prog, file, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, prog, &fa, &attr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  ChildSignals out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The label is seven characters long, and stoull skips the tab after it. The rest is a
    // hexadecimal mask.
    if (line.starts_with("SigBlk:")) out.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) out.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return out;
}

// Blocked and ignored signals both survive exec. The child without the reset shows that the mask
// really is inherited, so the cleared bits in the other child are the work of ResetChildSignals.
TEST(ResetChildSignals, ChildrenStartWithoutTheProcesssBlockedAndIgnoredSignals) {
  // As the program runs: SIGINT and SIGTERM blocked for the watcher, SIGPIPE ignored.
  sigset_t held, saved;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &saved), 0);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  // Signal n is bit n - 1 in the mask: SIGINT, 2, gives 0x2 and SIGTERM, 15, gives 0x4000, so a
  // child blocking just these two reports 4002.
  const auto bit = [](int sig) { return 1ull << (sig - 1); };

  ChildSignals inherited = SpawnCat(false);
  ChildSignals reset = SpawnCat(true);
  // The test's own mask and handler go back before the checks, which only need the collected
  // values.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  std::signal(SIGPIPE, old_pipe);

  EXPECT_NE(inherited.blocked & bit(SIGINT), 0u) << "exec alone passes the mask on";
  EXPECT_EQ(reset.blocked & (bit(SIGINT) | bit(SIGTERM)), 0u);
  EXPECT_EQ(reset.ignored & bit(SIGPIPE), 0u);
}

}  // namespace
}  // namespace proc

namespace proc {
namespace {

TEST(RunGit, OutputFailureAndTimeLimit) {
  auto version = RunGit({"--version"}, 5000);
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->starts_with("git version")) << *version;
  // A git that exits with a failure gives no value, just as one that runs out of time does.
  EXPECT_EQ(RunGit({"no-such-subcommand"}, 5000), std::nullopt);
  // A git that hangs (here an alias running sleep) is killed with what it started.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunGit({"-c", "alias.nap=!sleep 20", "nap"}, 300), std::nullopt);
  // The bound lies well above the limit of 300 ms and well below the 20 second sleep, so waiting
  // for the sleep to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace proc
