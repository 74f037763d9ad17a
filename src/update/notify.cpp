#include "update/notify.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "config/config.h"
#include "lib/files.h"
#include "lib/text.h"
#include "proc/proc.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "ui/writer.h"
#include "update/auto.h"
#include "update/install_method.h"
#include "update/manifest.h"

namespace update {
namespace {

bool Quiet(std::string_view name) {
  for (const char* n : {"update", "upgrade", "serve", "mcp", "doctor", "headers", "completion"}) {
    if (name == n) return true;
  }
  // Hook commands answer an agent on their output, and run on every tool call: no
  // notice, and no refresh child per call (Factory Droid sets no agent marker).
  return name == "hook" || name.ends_with("-hook");
}

constexpr auto kRefreshRetryAfter = std::chrono::hours(1);

// When a refresh was last started, if the record says so.
std::optional<lib::Time> LastRefreshAttempt() {
  std::string path = RefreshAttemptPath();
  if (path.empty()) return std::nullopt;
  lib::FileText file = lib::ReadRegularFile(path, 256);
  if (file.error) return std::nullopt;
  auto t = lib::ParseRFC3339(lib::TrimSpace(file.text));
  if (!t) return std::nullopt;
  return *t;
}

// Recorded before the child starts: a refresh that fails writes no cache, and without
// the record every later command would start another one.
void RecordRefreshAttempt(lib::Time now) {
  std::string path = RefreshAttemptPath();
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  (void)lib::WriteFileAtomic(path, lib::FormatRFC3339(now.UTC(), lib::TimeDigits::kSeconds),
                             {.mode = 0644, .refuse_link = true});
}

// A detached `tessarin update --refresh-cache`: the fetch outlives this process and
// never runs beside its static teardown.
void StartRefreshChild() {
  auto exe = proc::ExecutableLookup()();
  if (!exe) return;
  proc::Child child;
  child.path = *exe;
  child.args = {"tessarin", "update", "--refresh-cache"};
  child.dir = "/";
  proc::StartDetached(child);
}

// Nothing after commands with TESSARIN_NO_UPDATE_CHECK=1, in CI, in agent mode, with
// JSON output, or after the commands that handle updates or print machine text.
bool Silenced(const std::string& command_name, bool json_output) {
  auto env = config::EnvLookup();
  if (env("TESSARIN_NO_UPDATE_CHECK").value_or("") == "1") return true;
  if (!env("CI").value_or("").empty()) return true;
  if (json_output || agentenv::Detect([&](std::string_view n) { return env(n); }).on) return true;
  return Quiet(command_name);
}

}  // namespace

RefreshStarter& RefreshStart() {
  // Nothing until the program's own entry asks for it: the child is this executable run
  // again, and a test binary run again with these words would run all of its tests,
  // each starting children of its own.
  static RefreshStarter f = [] {};
  return f;
}

void EnableBackgroundRefresh() {
  RefreshStart() = StartRefreshChild;
  EnableDetachedAutoUpdate();
}

std::string RefreshAttemptPath() {
  std::string cache = CachePath();
  if (cache.empty()) return "";
  return (std::filesystem::path(cache).parent_path() / "update-check.attempt").string();
}

bool RefreshAllowed(lib::Time now) {
  auto last = LastRefreshAttempt();
  // An attempt in the future is a clock that was set back: it holds nothing back.
  return !last || now < *last || now.Sub(*last) >= kRefreshRetryAfter;
}

NoticeDecision DecideNotice(const std::string& command_name, const std::string& current, const std::string& advice,
                            lib::Time now, bool json_output) {
  if (Silenced(command_name, json_output)) return {};
  NoticeDecision d;
  auto cached = ReadCache(CachePath(), config::UpdateManifestURL("latest"));
  if (!cached || !cached->manifest) {
    d.refresh = RefreshAllowed(now);
    return d;
  }
  if (cached->checked_at.IsZero() || now.Sub(cached->checked_at) >= std::chrono::hours(24)) d.refresh = true;
  d.refresh = d.refresh && RefreshAllowed(now);
  if (CompareVersions(current, cached->manifest->Version)) {
    // The version is the release host's text, shown on every command: no control characters.
    d.line = fmt::format("↑ {} available · {}  (you have {})", ui::Printable(cached->manifest->Version), advice, current);
  }
  return d;
}

void MaybeNotifyUpdate(const std::string& command_name) {
  if (Silenced(command_name, false)) return;
  std::string advice = "tessarin update";
  if (auto exe = proc::ExecutableLookup()()) {
    InstallMethod m = DetectInstallMethod(*exe, "linux");
    if (m.managed && !m.upgrade_command.empty()) advice = m.upgrade_command;
  }
  ui::UI* u = ui::Current();
  if (u) {
    if (std::string done = AutoUpdateNotice(); !done.empty()) {
      u->Notify("");
      u->Notify(done);
    }
    // Below the organisation's minimum that notice is the one that matters: no
    // available-update line follows it.
    if (std::string org = OrgMinimumNotice(advice); !org.empty()) {
      u->Notify("");
      u->Notify(org);
      MaybeStartAutoUpdate();
      return;
    }
  }
  MaybeStartAutoUpdate();
  auto d = DecideNotice(command_name, Ops().version(), advice, lib::UtcTime(std::chrono::system_clock::now()), false);
  if (u && !d.line.empty()) {
    u->Notify("");
    u->Notify(d.line);
  }
  if (d.refresh) {
    RecordRefreshAttempt(lib::UtcTime(std::chrono::system_clock::now()));
    RefreshStart()();
  }
}

}  // namespace update
