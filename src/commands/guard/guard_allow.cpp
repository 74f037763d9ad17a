// tessarin guard allow <rule-id>: a time-limited exception to one rule, granted by the
// person at the terminal and never by an agent.
#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include "cli/options.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_install.h"
#include "guard/exceptions.h"
#include "guard/human.h"
#include "lib/json.h"

namespace guardcmd {
using namespace cli;

namespace {

using namespace std::chrono_literals;

// Looks up the effective user's name for the exception's record. A failed lookup or a user with no
// entry gives an empty string, so a missing name does not stop the grant.
std::string AccountName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  // pw_name points into buf, so it is copied into the returned string before buf goes away.
  return found->pw_name ? found->pw_name : "";
}

// "15:04 Mon" in local time.
std::string ClockAndDay(const lib::Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  lib::Time local = lib::LocalTime(t.Sys());
  lib::CivilTime c = local.Civil();
  // Adding the zone's offset makes the division below count local days rather than UTC days.
  std::int64_t secs = local.UnixSeconds() + local.Offset().count();
  // Integer division rounds toward zero, so a negative remainder takes one more day off: -1 second
  // falls on day -1, not day 0.
  std::int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  // Adding 11 keeps the index from going negative and puts day 0 at 4, Thu. Day 20833 leaves 1,
  // and 12 % 7 is 5, Fri; day -1 gives 10 % 7, which is 3, Wed.
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{:02}:{:02} {}", c.hour, c.minute, kDays[weekday]);
}

}  // namespace

// Refuses a caller who is not at a terminal before it looks at the other arguments, then checks
// the duration, stores the exception and reports it.
lib::Error guardAllow(lib::Writer& w, const std::string& rule, std::chrono::nanoseconds duration,
                      const std::string& repo, const std::string& branch, const std::string& path,
                      const std::string& note) {
  if (!guard::HumanAtTerminal()) return humanOnlyError("allow grants an exception to a rule");
  // Both ends are allowed: 1m and 168h pass, 59s does not.
  if (duration < 1min || duration > 168h) return lib::Err("--for must be between 1m and 168h");
  // A flag left empty adds no key, and a scope with no keys is the one reported as "everywhere"
  // below.
  guard::Conditions scope;
  if (!repo.empty()) scope["repo"] = repo;
  if (!branch.empty()) scope["branch"] = branch;
  if (!path.empty()) scope["path"] = path;

  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The end is cut to whole seconds, so 12:00:00.7 plus 1m is stored as 12:01:00.
  lib::Time until = lib::UtcTime(std::chrono::time_point_cast<std::chrono::seconds>(now + duration));
  auto home = config::homeDir();
  if (!home) return home.error();
  guard::Exception x{rule, scope, until, note, AccountName()};
  // This comes before any output, so an exception that could not be added is never reported as
  // allowed.
  if (lib::Error e = guard::AddException(*home, x, lib::UtcTime(now))) return e;

  std::string where = "everywhere";
  if (!scope.empty()) {
    lib::json::Map m(scope.begin(), scope.end());
    where = lib::json::Dump(lib::json::FromMap(std::move(m)), {.escape_html = false});
  }
  ui::Section rows;
  rows.rows.push_back({"Where", where});
  rows.rows.push_back({"Until", ClockAndDay(until)});
  return ui::emit(w, {ui::Outcome{ui::Level::OK, "Allowed " + rule, ""}, rows});
}

std::unique_ptr<lib::cmd::Command> newGuardAllowCmd() {
  struct Flags {
    std::chrono::nanoseconds duration{};
    std::string repo, branch, path, note;
  };
  // The flags are bound to plain pointers into this object. The run closure holds a copy of the
  // shared pointer, which keeps it alive after this function returns.
  auto f = std::make_shared<Flags>();
  auto c = std::make_unique<lib::cmd::Command>("allow <rule-id>", "Allow a blocked action for a limited time");
  c->long_help =
      "Lets what a rule stops or asks about through, in the scope you give and only until\n"
      "the time you set (default 1h, at most 168h). Use it for a one-off action you know is\n"
      "fine. Only you can run it, at your terminal; an agent cannot.\n"
      "\n"
      "Rule ids come from \"tessarin guard rules\". Scope it with --repo, --branch or --path;\n"
      "without them it applies everywhere.";
  c->example =
      "  tessarin guard allow no-force-push-protected --branch fix/rebase-cleanup --for 2h\n"
      "  tessarin guard allow ask-push-protected --repo acme/web --for 30m --note \"release hotfix\"";
  c->args = lib::cmd::ExactArgs(1);
  c->LocalFlagsOwn().Duration(&f->duration, "for", "", std::chrono::hours(1),
                              "How long the exception lasts, up to 168h (for example 30m or 2h)");
  c->LocalFlagsOwn().String(&f->repo, "repo", "", "", "Limit the exception to this repository (owner/name)");
  c->LocalFlagsOwn().String(&f->branch, "branch", "", "", "Limit the exception to this branch");
  c->LocalFlagsOwn().String(&f->path, "path", "", "", "Limit the exception to paths matching this glob");
  c->LocalFlagsOwn().String(&f->note, "note", "", "", "Reason for the exception, kept in your local record");
  c->run = [f](lib::cmd::Command& cmd, const lib::cmd::Args& args) -> lib::Error {
    // Checked first, so that a refused JSON request grants nothing.
    if (lib::Error e = rejectJSON(cmd)) return e;
    return guardAllow(cmd.OutOrStdout(), args[0], f->duration, f->repo, f->branch, f->path, f->note);
  };
  return c;
}

}  // namespace guardcmd
