/*
 * Condenses a doctor report into the overview home shows, and keeps the first-run marks that go
 * into it. tuiOverview takes the mock address from the project settings, collects the doctor state
 * for it and passes that to overviewFromState, which reads the marks from disk, sums up the
 * runtime packages and asks nextStep for a suggestion last. Claims on stream ports are
 * process-wide state behind one mutex; tuiOverview consults them before it collects, so that a
 * port of the interface's own is not probed.
 */
#include "commands/ui/ui_firstrun.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "cli/prerun.h"
#include "config/config.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/strutil.h"
#include "lib/text.h"

namespace uicmd {

namespace {

// A milestones file is a handful of names; anything larger is not ours.
constexpr std::size_t kMaxMilestonesFile = 64 * 1024;

// The last element of a folder path, trailing separators ignored.
std::string lastElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // filename() of a path ending in a separator is empty, hence the trimming first:
  // "/work/apps/heart-app/" gives "heart-app".
  return std::filesystem::path(p).filename().string();
}

// A multiset, because several claims may hold the same port at once and each must count
// separately.
struct ownStreams {
  std::mutex mu;
  std::multiset<int> ports;
};
ownStreams& streams() {
  static ownStreams s;
  return s;
}

}  // namespace

std::string milestonesPath() {
  std::string settings = config::UserConfigPath();
  if (settings.empty()) return {};
  return (std::filesystem::path(settings).parent_path() / "firstrun.json").string();
}

std::map<std::string, bool> loadMilestones() {
  std::map<std::string, bool> out;
  std::string path = milestonesPath();
  if (path.empty()) return out;
  lib::FileText f = lib::ReadRegularFile(path, kMaxMilestonesFile);
  if (f.error) return out;
  auto v = lib::json::Parse(f.text);
  if (!v || !v->is_object()) return out;
  // The type test comes before get<bool>, so "yes" or 1 is stored as false and its key survives a
  // later rewrite.
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value().is_boolean() && it.value().get<bool>();
  return out;
}

void saveMilestone(const std::string& name) {
  std::string path = milestonesPath();
  if (path.empty() || name.empty()) return;
  std::map<std::string, bool> all = loadMilestones();
  // Only a true entry ends here; one present as false goes on and is set.
  if (auto it = all.find(name); it != all.end() && it->second) return;
  all[name] = true;
  lib::json::Value v = lib::json::Value::object();
  for (const auto& [k, reached] : all) v[k] = reached;
  auto text = lib::json::Write(v, {.indent = 2, .escape_html = false, .sort_keys = true, .final_newline = true});
  if (!text) return;
  std::string dir = std::filesystem::path(path).parent_path().string();
  // mkdir makes just the last folder of the path and leaves the mode of an existing one alone.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  (void)lib::WriteFileAtomic(path, *text, {.mode = 0600, .exact_mode = true, .refuse_link = true});
}

tui::NextStep nextStep(const doctor::doctorState& s, const tui::Overview& o) {
  const std::string fix = doctor::summaryFix(s.checks).first;
  long long missing = 0, packages = 0;
  for (const tui::PackageState& p : o.Packages) {
    if (p.Missing <= 0) continue;
    missing += p.Missing;
    ++packages;
  }
  // The order of these tests is the priority: a known fix wins over the error count, and the error
  // count over the mock server.
  if (fix == "tessarin sync")
    return {"sync", "Sync runtime files",
            lib::plural(missing, "file", "files") + " missing in " + lib::plural(packages, "package", "packages")};
  // A prefix match, since options may follow the command, as in "tessarin install runtime
  // --channel latest".
  if (fix.starts_with("tessarin install runtime"))
    return {"install", "Install the runtime", "no tessarin.lock in this app project"};
  if (fix.starts_with("tessarin runtime install")) return {"install", "Reinstall the runtime", "the local build changed"};
  if (fix == "tessarin login") return {"login", "Sign in", "cloud commands need an account"};
  if (s.summary.errors > 0) return {"doctor", "Run doctor", lib::plural(s.summary.errors, "problem", "problems") + " found"};
  if (o.MockBusy) return {"mock", "Open mock data", "something is listening on " + o.MockAddr};
  return {"mock", "Start mock data", lib::plural(o.Scenarios, "scenario", "scenarios") + " ready"};
}

tui::Overview overviewFromState(const doctor::doctorState& s) {
  tui::Overview o;
  // An IPv6 host needs brackets to set it apart from the port: "::1" and 9000 give "[::1]:9000".
  o.MockAddr = s.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", s.host, s.port)
                                                      : fmt::format("{}:{}", s.host, s.port);
  o.Scenarios = static_cast<int>(s.scenarios.size());
  o.MockBusy = !s.port_free;
  o.Problems = s.summary.errors;
  o.Warnings = s.summary.warnings;
  for (const auto& [name, reached] : loadMilestones())
    if (reached) o.Milestones.insert(name);
  // With an error code, a working folder that can't be read leaves Project unset instead of
  // throwing.
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (!ec) o.Project = lastElement(wd.string());
  if (s.runtime) {
    o.Lockfile = s.runtime->lockfile_found;
    if (!s.runtime->project.empty()) o.Project = lastElement(s.runtime->project);
    for (const doctor::doctorRuntimePackage& p : s.runtime->packages) {
      tui::PackageState ps;
      // 9 is the length of "tessarin-", so "tessarin-core" shows as "core".
      ps.Name = p.name.size() >= 9 && p.name.starts_with("tessarin-") ? p.name.substr(9) : p.name;
      ps.Version = p.version;
      ps.Level = "ok";
      const int missing = static_cast<int>(p.files.missing.size());
      // Missing and modified files count together: 2 missing and 1 modified read "3 missing", and
      // nextStep sums that 3.
      const int n = missing + static_cast<int>(p.files.modified.size());
      if (n > 0) {
        ps.Level = "error";
        ps.Missing = n;
        ps.Note = fmt::format("{} {}", n, missing > 0 ? "missing" : "modified");
      }
      for (const doctor::doctorSymbolCheck& sym : p.symbols) {
        // A note about files is kept over a symbol mismatch, and the first mismatch ends the
        // search.
        if (ps.Level != "ok") break;
        if (sym.status == "missing_groups") {
          ps.Level = "error";
          ps.Note = "ABI mismatch";
        }
      }
      o.Packages.push_back(std::move(ps));
    }
  }
  // Must come last: nextStep reads the packages, scenarios and mock fields filled in above.
  o.Next = nextStep(s, o);
  return o;
}

std::pair<std::string, int> overviewMockAddress(const std::optional<config::ProjectConfig>& project) {
  std::string host = "127.0.0.1";
  int port = 8787;
  if (project && project->mock) {
    if (project->mock->host) {
      std::string h(lib::TrimSpace(*project->mock->host));
      if (!h.empty()) host = h;
    }
    if (project->mock->port && *project->mock->port != 0) port = *project->mock->port;
  }
  return {host, port};
}

tui::Overview tuiOverview() {
  // The four values go to the collection itself, so no option variable of the doctor
  // command is swapped and the doctor card needs no lock shared with this.
  auto [host, port] = overviewMockAddress(cli::CurrentSettings().project);
  return overviewFromState(doctor::collectDoctorStateFor(host, port, "", false, cli::CurrentSettings().project_path, !ownStreamOn(port)));
}

ownStreamClaim::ownStreamClaim(int port) : port_(port) {
  std::lock_guard l(streams().mu);
  streams().ports.insert(port_);
}

ownStreamClaim::~ownStreamClaim() {
  std::lock_guard l(streams().mu);
  // Erasing by iterator removes one entry; erasing by value would drop the other claims on this
  // port too.
  if (auto it = streams().ports.find(port_); it != streams().ports.end()) streams().ports.erase(it);
}

bool ownStreamOn(int port) {
  std::lock_guard l(streams().mu);
  for (int p : streams().ports)
    if (port >= p && port <= p + 2) return true;
  return false;
}

}  // namespace uicmd
