/*
 * Drives automatic updates in two stages that share one state file and the replaceable Ops()
 * table. MaybeStartAutoUpdate makes cheap local checks, stamps LastAttempt and hands a child
 * process to start_detached. RunAutoUpdate, in that child, takes the lock, asks Decide once before
 * and once after fetching the manifest, and installs through apply, which gets a callback that
 * runs the staged executable through the self-check. Once it holds the lock and a check is due,
 * the outcome goes into AutoState, good or bad, and the two notice functions later build their
 * texts from that state.
 */
#include "update/auto.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "guard/team.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/text.h"
#include "ui/redact.h"
#include "update/policy.h"
#include "update/signed.h"
#include "update/state.h"

extern char** environ;

namespace update {
namespace {

constexpr const char* kChannel = "latest";
// Bridges the gap between starting a run and that run saving LastCheck. It is longer than
// kRunLimit, so a run that uses its full five minutes is still covered.
constexpr auto kAttemptGuard = std::chrono::minutes(10);
constexpr auto kRunLimit = std::chrono::minutes(5);
// Applies only when the manifest could not be fetched or verified; failures after that point set
// no RetryAt.
constexpr auto kRetryAfter = std::chrono::hours(1);
constexpr auto kSkipFor = std::chrono::hours(24 * 7);
constexpr auto kSelfCheckLimit = std::chrono::seconds(60);
constexpr std::size_t kMaxSelfCheckOutput = 64 * 1024;

// Drops a single lower-case v, so "v1.2.4" and "1.2.4" compare equal.
std::string StripV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) { return config::EnvLookup()(name).value_or(""); }

std::string TempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec || dir.empty() ? "/tmp" : dir.string();
}

// This process's environment with the given "NAME=value" entries in place of any of
// the same names.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv, hence the first test.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared: an extra "A=1" drops "A=2" from the copy but keeps "AB=3".
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

lib::Time Now() { return Ops().now(); }

void StartDetachedIgnoringFailure(const proc::Child& child) { (void)proc::StartDetached(child); }

}  // namespace

lib::Result<std::string> ResolveExecPath() {
  auto exe = proc::ExecutableLookup()();
  if (!exe) return lib::Fail(lib::WrapWith("find own executable", exe.error()));
  // realpath may write up to PATH_MAX bytes. The resolved path matters because RunAutoUpdate
  // probes the directory it lies in and hands the same path to apply; with a link, that would be
  // the link's directory.
  char buf[PATH_MAX];
  if (::realpath(exe->c_str(), buf) != nullptr) return std::string(buf);
  return *exe;
}

AutoSwitch AutoUpdateEnabled() {
  // Tested before the settings file is read, so the variable wins whatever the file says.
  if (Env("TESSARIN_NO_AUTO_UPDATE") == "1") return {false, "TESSARIN_NO_AUTO_UPDATE=1"};
  auto user = config::LoadUserConfig();
  // A settings file that cannot be read counts as off: it may hold the very line that switches
  // updates off.
  if (user.error) return {false, user.path + " could not be read: " + user.error.Message()};
  if (user.config && user.config->update && user.config->update->auto_ == false) {
    return {false, "update.auto: false in ~/.tessarin/config.yaml"};
  }
  return {true, "default"};
}

bool DirWritable(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so the current directory is probed.
  if (dir.empty()) dir = ".";
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return false;
  std::string probe = dir + "/.tessarin-write-check-";
  for (unsigned char c : rnd) probe += fmt::format("{:02x}", c);
  // O_EXCL makes the open fail if the name already exists, even as a link, so the unlink below
  // removes only the file created here.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string OrgMinimumVersion() {
  auto home = config::HomeDir();
  if (!home || home->empty()) return "";
  auto team = guard::LoadTeam(*home);
  return team ? team->MinCLIVersion : "";
}

const lib::Error& ErrCheckCouldNotRun() {
  static const lib::Error e = lib::Err("the check could not run");
  return e;
}

// Failures come in two kinds, and a new failure path must pick the right one. Those made by
// could_not_run wrap ErrCheckCouldNotRun and leave the release eligible; plain errors are a
// verdict on the release, which RunAutoUpdate turns into a week's skip.
lib::Error SelfCheckWithin(std::stop_token stop, const std::string& staged, const std::string& want,
                           std::chrono::milliseconds limit) {
  auto could_not_run = [](const std::string& why) {
    return lib::Wrap(ErrCheckCouldNotRun().Message() + ": " + why, ErrCheckCouldNotRun());
  };
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return could_not_run(lib::ErrnoText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added: this copy onto descriptor 1 must come before
  // everything from 3 up is closed. The copy does not inherit close-on-exec, so it survives into
  // the new program.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Whatever this process opened without close-on-exec stays here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string dir = TempDir();
  // The executable is looked up after this change of directory, so staged should be an absolute
  // path.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a kill also reaches anything it started.
  proc::ResetChildSignals(attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's own pid its group id, which is what lets kill(-pid) address the group.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env =
      ChildEnv({"TESSARIN_SELF_CHECK=1", "TESSARIN_NO_UPDATE_CHECK=1", "TESSARIN_NO_AUTO_UPDATE=1"});
  // These pointers refer into the strings of env, so env must stay unchanged until posix_spawn has
  // returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = staged;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, staged.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    return could_not_run(lib::ErrnoText(rc));
  }

  std::string output;
  // True means the output ended or can no longer be read; false means the time ran out or, with
  // watch_stop, a stop was requested.
  auto read_until = [&](std::chrono::steady_clock::time_point until, bool watch_stop) {
    char buf[4096];
    for (;;) {
      if (watch_stop && stop.stop_requested()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out[0], POLLIN, 0};
      // Waits in slices of at most 100 ms so that a stop request is noticed soon: 250 ms left
      // becomes waits of about 100, 100 and 50.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (n < 0 && errno != EINTR) return true;
      if (n <= 0) continue;
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The end comes only when the last holder of the write end is gone, so a background process
      // that inherited it keeps this loop waiting.
      if (got <= 0) return true;  // end of output
      // Past the cap the output is still read but dropped, so the child never blocks on a full
      // pipe. The size is tested before appending, so up to 65535 + 4096 bytes can be kept.
      if (output.size() < kMaxSelfCheckOutput) output.append(buf, static_cast<std::size_t>(got));
    }
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  // The limit holds for the process, not only its output: one that closes its output
  // and keeps running is killed at the same moment.
  int wait_errno = 0;
  auto exited_by = [&](std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Tried before the deadline is looked at, so a child that has already exited counts as
      // finished even at the last moment.
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return true;
      if (got < 0 && errno != EINTR) {
        // Reported as finished because waiting longer cannot help; the error is kept for the
        // caller, since status was not filled in.
        wait_errno = errno;
        return true;
      }
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // Both steps share one deadline: with 60 seconds, output that ends after 50 leaves 10 for the
  // exit.
  bool finished = read_until(until, true) && exited_by(until);
  if (!finished) {
    kill_group();
    // Gives the killed group up to a second to let go of the pipe. Stop requests are ignored here,
    // as one may be the reason for the kill.
    read_until(std::chrono::steady_clock::now() + std::chrono::seconds(1), false);
    ::close(out[0]);
    // Reaps the killed child so that no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A stop request ends here too and is reported with the same words.
    return could_not_run("timed out");
  }
  ::close(out[0]);
  // Whatever it started in its group goes with it.
  ::kill(-pid, SIGKILL);
  if (wait_errno != 0) return could_not_run(lib::ErrnoText(wait_errno));
  if (WIFSIGNALED(status)) {
    const char* what = ::sigdescr_np(WTERMSIG(status));
    return lib::Err(fmt::format("it exited with an error: signal: {}", what ? lib::AsciiLower(what) : "unknown"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return lib::Err(fmt::format("it exited with an error: exit status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  auto doc = lib::json::Parse(output);
  std::string version, commit;
  lib::Error shape;
  // Each step runs only if the one before left shape empty. The commit is read for its shape
  // alone; its value is not used.
  if (!doc) shape = doc.error();
  else if (!doc->is_object()) shape = lib::json::TypeError("", lib::json::KindOf(*doc), "selfCheck");
  else if (!(shape = lib::json::Read(*doc, "version", version))) shape = lib::json::Read(*doc, "commit", commit);
  if (shape) return lib::WrapWith("tessarin version: unreadable output", shape);
  if (want.empty() && version.empty()) return lib::Err("it reports no version");
  if (!want.empty() && StripV(version) != StripV(want)) {
    return lib::Err(fmt::format("it reports version {}, want {}", lib::Quote(version), lib::Quote(want)));
  }
  return {};
}

lib::Error SelfCheck(std::stop_token stop, const std::string& staged, const std::string& want) {
  return SelfCheckWithin(stop, staged, want, kSelfCheckLimit);
}

AutoOps DefaultOps() {
  AutoOps o;
  o.fetch_verified = FetchVerified;
  o.apply = Apply;
  o.self_check = SelfCheck;
  o.exec_path = ResolveExecPath;
  o.has_pinned_key = HasPinnedKey;
  o.install_method = [] {
    auto exe = ResolveExecPath();
    return exe ? DetectInstallMethod(*exe, "linux") : InstallMethod{};
  };
  o.dir_writable = DirWritable;
  o.org_minimum = OrgMinimumVersion;
  o.version = [] { return buildinfo::Get().version; };
  o.now = [] { return lib::UtcTime(std::chrono::system_clock::now()); };
  o.start_detached = [](const proc::Child&) {};
  return o;
}

AutoOps& Ops() {
  // Built on first use and shared by the whole process; a member replaced through the reference
  // affects every later call.
  static AutoOps ops = DefaultOps();
  return ops;
}

void EnableDetachedAutoUpdate() { Ops().start_detached = StartDetachedIgnoringFailure; }

void MaybeStartAutoUpdate() {
  AutoOps& ops = Ops();
  // Any non-empty CI value counts, even "false", while the other variable must be exactly "1".
  if (!Env("CI").empty() || Env("TESSARIN_NO_UPDATE_CHECK") == "1") return;
  // A build without a key never starts anything, so it reads no file either.
  if (!ops.has_pinned_key() || !AutoUpdateEnabled().on) return;
  std::string state_path = AutoStatePath();
  AutoState state = LoadAutoState(state_path);
  lib::Time now = Now();
  if (!CheckDueFor(state, now, ops.version(), ops.org_minimum())) return;
  // A last attempt in the future is a clock that was set back: it holds nothing back.
  if (!state.LastAttempt.IsZero() && !(now < state.LastAttempt) && now.Sub(state.LastAttempt) < kAttemptGuard) return;
  state.LastAttempt = now.UTC();
  // Unrecorded, the attempt would not hold the next command back: every command would
  // start a run of its own.
  if (SaveAutoState(state_path, state)) return;
  auto exe = proc::ExecutableLookup()();
  if (!exe) return;
  proc::Child child;
  child.path = *exe;
  child.args = {"tessarin", "update", "--auto-run"};
  // Keeps the child from starting a further run through this same function.
  child.env = ChildEnv({"TESSARIN_NO_UPDATE_CHECK=1"});
  child.dir = TempDir();
  ops.start_detached(child);
}

void RunAutoUpdate(std::stop_token stop) {
  AutoOps& ops = Ops();
  auto lock = AcquireLock(LockPath(), Now());
  if (!lock) return;
  struct Releaser {
    const Lock& lock;
    ~Releaser() { Release(lock); }
  } release{*lock};

  const std::string state_path = AutoStatePath();
  AutoState state = LoadAutoState(state_path);
  const std::string current = ops.version();
  // Read once, so every time stored by this run counts from its start: one begun at 12:00 that
  // fails to verify at 12:03 may retry at 13:00.
  lib::Time now = Now();
  std::string minimum = ops.org_minimum();
  if (!CheckDueFor(state, now, current, minimum)) return;  // a starter that raced us: the check is done
  const lib::Time checked = now.UTC();
  // Set before any work, so a run that fails or declines still counts as a check. SkipVersion and
  // SkipUntil are left alone and outlive this reset.
  state.LastCheck = checked;
  state.LastError.clear();
  state.RetryAt = {};
  // Declared after the lock's releaser, so the state is saved before the lock goes.
  struct Saver {
    const std::string& path;
    // Held by reference, so what is saved is the state as it stands at whichever return is taken.
    const AutoState& state;
    ~Saver() { (void)SaveAutoState(path, state); }
  } save{state_path, state};

  AutoSwitch enabled = AutoUpdateEnabled();
  InstallMethod method = ops.install_method();
  auto exe = ops.exec_path();
  if (!exe) {
    state.LastError = exe.error().Message();
    return;
  }
  DecideInput in;
  in.Current = current;
  in.Enabled = enabled.on;
  in.CI = !Env("CI").empty();
  in.Managed = method.managed;
  in.CanVerify = ops.has_pinned_key();
  in.Writable = ops.dir_writable(*exe);
  in.Minimum = minimum;
  in.State = state;
  in.Now = now;
  // No release has been filled in yet, so kNoVerifiedRelease means that nothing else stands in the
  // way. With another reason the run ends before using the network.
  if (Decide(in).reason != kNoVerifiedRelease) return;

  // One limit covers the fetch, the install and the self-check together, and the caller's stop
  // request ends it as well.
  lib::Deadline limit(stop, kRunLimit);
  const std::string url = config::UpdateManifestURL(kChannel);
  auto m = ops.fetch_verified(limit.Token(), url, kChannel);
  if (!m) {
    state.LastError = "could not verify the release manifest: " + m.error().Message();
    state.RetryAt = now.Add(kRetryAfter).UTC();
    return;
  }
  // Recorded before the second decision, so a release that is refused is still known to
  // OrgMinimumNotice.
  state.LatestVerified = m->Version;
  state.LatestPublishedAt = m->PublishedAt.UTC();
  in.Latest = m->Version;
  in.HasArtifact = !m->URL.empty() && !m->SHA256.empty();
  in.State = state;
  if (!Decide(in).install) return;

  auto applied = ops.apply(limit.Token(), *m, *exe, [&](const std::string& staged) {
    return ops.self_check(limit.Token(), staged, m->Version);
  });
  if (!applied) {
    state.LastError = "install " + m->Version + ": " + applied.error().Message();
    // A release that ran and failed its check is skipped for a while; a download,
    // swap or could-not-run failure says nothing about the release.
    if (applied.error().Holds<StagedCheckError>() && !applied.error().Matches(ErrCheckCouldNotRun())) {
      state.SkipVersion = m->Version;
      state.SkipUntil = now.Add(kSkipFor).UTC();
    }
    return;
  }
  // Read back by AutoUpdateNotice once a process of the new version runs; this process is still
  // the old one.
  state.InstalledFrom = current;
  state.InstalledTo = m->Version;
  state.InstalledAt = checked;
  (void)WriteCache(CachePath(), url, *m);
}

std::string AutoUpdateNotice() {
  const std::string path = AutoStatePath();
  AutoState state = LoadAutoState(path);
  // While the old version is still running the fields stay, so the notice waits for the new one.
  if (state.InstalledTo.empty() || StripV(state.InstalledTo) != StripV(Ops().version())) return "";
  std::string text = fmt::format(
      "✓ tessarin updated itself from {} to {} · tessarin update auto off to stop, tessarin update --rollback to go back",
      ui::Printable(state.InstalledFrom), ui::Printable(state.InstalledTo));
  state.InstalledFrom.clear();
  state.InstalledTo.clear();
  state.InstalledAt = {};
  (void)SaveAutoState(path, state);
  return text;
}

std::string OrgMinimumNotice(const std::string& advice) {
  std::string minimum = Ops().org_minimum();
  std::string current = Ops().version();
  if (!BelowMinimum(current, minimum)) return "";
  // The organisation's policy names it: shown without control characters.
  std::string shown = ui::Printable(minimum);
  // Upgrading would not help while no known release meets the minimum, so the advice is left out.
  if (MinimumUnreleased(LoadAutoState(AutoStatePath()), minimum)) {
    return fmt::format("↑ your organization asks for tessarin {} or newer (you have {}); no release meets it yet", shown,
                       current);
  }
  return fmt::format("↑ your organization asks for tessarin {} or newer (you have {}) · {}", shown, current, advice);
}

}  // namespace update
