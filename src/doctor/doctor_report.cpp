// The doctor's report: checks grouped by subject, a status line naming the problems,
// and the fix commands in the order in which they can be run (sign-in before the
// commands that need it).
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "config/paths.h"
#include "doctor/doctor.h"
#include "lib/coded.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"
#include "ui/textfmt.h"

namespace doctor {

namespace {

// An empty fix leaves the check without any fix, since newFix turns it into nullopt, and an empty
// short_name makes the status line fall back to the full message.
doctorCheck MakeCheck(std::string id, std::string status, std::string subject, std::string message,
                      const std::string& fix = "", std::string short_name = "") {
  doctorCheck c;
  c.id = std::move(id);
  c.status = std::move(status);
  c.subject = std::move(subject);
  c.message = std::move(message);
  c.fix = newFix(fix);
  c.short_name = std::move(short_name);
  return c;
}

// The empty string stands for "no fix". It cannot match a real command, because newFix stores no
// empty one.
std::string FixCommand(const doctorCheck& c) { return c.fix ? c.fix->command : ""; }

std::string CheckName(const doctorCheck& c) {
  std::string n = lib::Trim(c.short_name);
  return n.empty() ? c.message : n;
}

// Package names, paths and messages come from the project's lock and sums files: what a
// terminal would act on is shown escaped.
std::string Safe(std::string_view s) { return lib::EscapeUnprintable(s); }

// Any status besides ok and error gets the warning mark, the same default that addLines applies to
// levels it does not know.
ui::Level MarkOf(const std::string& status) {
  if (status == "ok") return ui::Level::OK;
  if (status == "error") return ui::Level::Err;
  return ui::Level::Warn;
}

}  // namespace

// An empty command gives nullopt, so testing c.fix is enough to know that there is a command to
// show. The two flags come from lib::ClassifyFix and are not decided here.
std::optional<doctorFix> newFix(const std::string& command) {
  if (command.empty()) return std::nullopt;
  doctorFix f;
  f.command = command;
  auto [safe, human] = lib::ClassifyFix(command);
  f.safe_to_run = safe;
  f.needs_human = human;
  return f;
}

// Tries the 19 ports above the busy one, so 8787 leads to 8788 through 8806. If none is available
// the result is port + 1, which the loop has already found taken, so callers get a number in
// either case and no failure signal.
int freePortNear(const std::string& host, int port) {
  for (int p = port + 1; p <= port + 19; ++p)
    if (isPortAvailable(host, p)) return p;
  return port + 1;
}

// Sorts the flat runtime or SDK lines into the three parts of a group: "kv" lines become rows,
// "info" lines become notes, and whatever is left becomes a check. The base is used only to
// shorten the lock file's path; runtime_group decides whether messages may be prefixed with their
// subject.
void addLines(doctorGroup& g, const std::vector<doctorRuntimeLine>& lines, const std::string& base, bool runtime_group) {
  for (const auto& l : lines) {
    if (l.level == "kv") {
      if (l.label == "Lockfile") g.meta.push_back({l.label, config::doctorRelPath(l.text, base), true});
      else if (l.label == "App project") g.meta.push_back({l.label, config::tildePath(l.text), true});
      else g.meta.push_back({l.label, l.text, false});
      continue;
    }
    if (l.level == "info") {
      // Each package may ask for the same note, for example the one about --online, so a text
      // already present is dropped.
      if (std::find(g.notes.begin(), g.notes.end(), l.text) == g.notes.end()) g.notes.push_back(l.text);
      continue;
    }
    doctorCheck c;
    // An unknown level such as "notice" is reported as a warning. Otherwise the check would match
    // none of the status comparisons below and vanish from the totals, the names and the fixes.
    c.status = l.level == "ok" || l.level == "error" ? l.level : "warn";
    c.id = lib::Trim(l.id);
    if (c.id.empty()) c.id = "runtime.check";
    c.subject = l.subject.empty() ? "runtime" : l.subject;
    c.message = config::homeShorten(l.text);
    c.error_code = l.error_code;
    c.missing_files = l.missing;
    c.modified_files = l.modified;
    c.fix = newFix(l.fix);
    // Only a missing lock file carries a fix under this id. An unreadable one comes without a fix
    // and keeps its error text as its name.
    if (l.id == "runtime.lockfile" && !l.fix.empty()) c.short_name = "no runtime";
    // Messages about missing or modified files already start with the package name, so the prefix
    // is left off there; "3 file(s) match the lockfile" does not name its package and needs it.
    c.show_subject = runtime_group && !l.subject.empty() && l.subject != "tessarin.lock" &&
                     !(c.id == "runtime.files" && c.status != "ok");
    g.checks.push_back(std::move(c));
  }
}

// Builds the groups in display order. Environment must stay first, because doctorDoc appends the
// update row to the front group. The state is not const: a suggested port is stored in it, so
// later calls on the same state propose the same one.
std::vector<doctorGroup> groups(doctorState& s) {
  std::vector<doctorGroup> out;

  doctorGroup env{.title = "Environment"};
  env.meta.push_back({"OS/Arch", s.os + "/" + s.arch, false});
  if (!s.project_config.empty()) {
    // The overload taking an error code does not throw when the working directory is gone; the
    // config path is then shortened against an empty base.
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    env.meta.push_back({"Config", config::doctorRelPath(s.project_config, ec ? "" : cwd), true});
  }
  out.push_back(std::move(env));

  doctorGroup scen{.title = "Scenarios"};
  if (!s.scenarios_dir.empty()) scen.meta.push_back({"Local", config::tildePath(s.scenarios_dir), true});
  if (!s.scenarios.empty()) {
    scen.checks.push_back(MakeCheck("scenarios.loaded", "ok", "scenarios",
                                    lib::plural(static_cast<long long>(s.scenarios.size()), "scenario", "scenarios") +
                                        " loaded: " + lib::Join(s.scenarios, ", ")));
  } else {
    scen.checks.push_back(MakeCheck("scenarios.loaded", "warn", "scenarios", "no scenarios loaded", "", "no scenarios"));
  }
  out.push_back(std::move(scen));

  if (s.runtime) {
    doctorGroup rt{.title = "Runtime"};
    addLines(rt, runtimeLines(*s.runtime), s.runtime->project, true);
    out.push_back(std::move(rt));
  }
  // The SDK group is left out when there are no lines for it, and its checks are added without a
  // subject prefix.
  auto sdk = sdkLines(s.sdk ? &*s.sdk : nullptr);
  if (!sdk.empty()) {
    doctorGroup g{.title = "SDK compatibility"};
    addLines(g, sdk, "", false);
    out.push_back(std::move(g));
  }

  doctorGroup auth{.title = "Auth"};
  if (s.logged_in) auth.checks.push_back(MakeCheck("auth.session", "ok", "session", "logged in"));
  else auth.checks.push_back(MakeCheck("auth.session", "warn", "session", "not signed in", "tessarin login", "not signed in"));
  out.push_back(std::move(auth));

  doctorGroup net{.title = "Network"};
  const std::string address = fmt::format("{}:{}", s.host, s.port);
  net.meta.push_back({"Address", address, false});
  net.meta.push_back({"WebSocket", s.websocket_url, false});
  if (s.port_free) {
    net.checks.push_back(MakeCheck("network.port", "ok", address, fmt::format("port {} is available", s.port)));
  } else {
    // Zero means that no port has been looked for yet. Probing again on each call could give a
    // different answer and make the fix list disagree with an earlier result.
    if (s.free_port == 0) s.free_port = freePortNear(s.host, s.port);
    net.checks.push_back(MakeCheck("network.port", "warn", address, fmt::format("port {} is in use", s.port),
                                   fmt::format("tessarin mock start --port {}", s.free_port),
                                   fmt::format("port {} in use", s.port)));
  }
  out.push_back(std::move(net));

  // This runs after all groups are filled, since the sign-in requirement may apply to a fix in any
  // of them. The login command is skipped so that it does not come to depend on itself.
  if (!s.logged_in) {
    for (auto& g : out) {
      for (auto& c : g.checks) {
        if (!c.fix || c.fix->command == "tessarin login") continue;
        if (lib::ClassifyLine(c.fix->command).requires_auth) c.fix->requires_ = {"tessarin login"};
      }
    }
  }
  return out;
}

// Collects one check per distinct command, errors before warnings, then moves the commands that
// others require to the front. When a command is shared, the first check in that order represents
// it and supplies the text shown beside it.
std::vector<doctorCheck> orderedFixes(const std::vector<doctorCheck>& checks) {
  std::vector<doctorCheck> taken;
  std::set<std::string> seen;
  for (const char* status : {"error", "warn"}) {
    for (const auto& c : checks) {
      if (c.status != status || !c.fix || seen.contains(c.fix->command)) continue;
      seen.insert(c.fix->command);
      taken.push_back(c);
    }
  }
  std::set<std::string> required;
  for (const auto& c : taken)
    for (const auto& r : c.fix->requires_) required.insert(r);
  // The comparison knows only two classes, required and not required, so stability is what keeps
  // errors ahead of warnings within each. With "tessarin install runtime" found first and
  // requiring "tessarin login", the login moves ahead of it.
  std::stable_sort(taken.begin(), taken.end(), [&](const doctorCheck& a, const doctorCheck& b) {
    return required.contains(a.fix->command) && !required.contains(b.fix->command);
  });
  return taken;
}

// Names follow the order of the fix list, so the status line reads in step with the commands below
// it. All checks that share a command are named together, then come the problems that have no fix.
// Equal names appear once.
std::vector<std::string> problemNames(const std::vector<doctorCheck>& checks) {
  std::vector<std::string> names;
  auto add = [&](const doctorCheck& c) {
    std::string n = CheckName(c);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  auto fixes = orderedFixes(checks);
  std::set<std::string> fix_commands;
  for (const auto& f : fixes) {
    fix_commands.insert(f.fix->command);
    for (const auto& c : checks)
      if (c.status != "ok" && FixCommand(c) == f.fix->command) add(c);
  }
  for (const char* status : {"error", "warn"})
    for (const auto& c : checks)
      if (c.status == status && (!c.fix || !fix_commands.contains(c.fix->command))) add(c);
  return names;
}

// Returns one command and whether other commands remain. Unlike orderedFixes it keeps check order
// and does not move sign-in forward, so the first command may itself need a login.
std::pair<std::string, bool> summaryFix(const std::vector<doctorCheck>& checks) {
  auto distinct = [&](const char* status) {
    std::vector<std::string> cmds;
    for (const auto& c : checks)
      if (c.status == status && c.fix && std::find(cmds.begin(), cmds.end(), c.fix->command) == cmds.end())
        cmds.push_back(c.fix->command);
    return cmds;
  };
  auto errors = distinct("error"), warns = distinct("warn");
  if (!errors.empty()) {
    // A warning whose command equals the returned one adds nothing. One error and one warning both
    // fixed by "tessarin sync" give false.
    bool more = errors.size() > 1 ||
                std::any_of(warns.begin(), warns.end(), [&](const std::string& w) { return w != errors.front(); });
    return {errors.front(), more};
  }
  if (!warns.empty()) return {warns.front(), warns.size() > 1};
  return {"", false};
}

std::string doctorSummaryText(const doctorSummary& s) {
  if (s.errors == 0 && s.warnings == 0) return "All checks passed";
  return lib::plural(s.errors, "problem", "problems") + " · " + lib::plural(s.warnings, "warning", "warnings");
}

// Builds the groups once, counts their checks for the status line, and uses the same flat list for
// the names and the fixes so that all three agree.
ui::Doc doctorDoc(doctorState& s, bool verbose) {
  auto gs = groups(s);
  const DoctorSeams& seams = doctorSeams();
  // The update row is informational: it is added as a plain row, so it affects neither the counts
  // nor the overall level.
  if (auto v = seams.cached_update ? seams.cached_update() : std::nullopt) {
    std::string advice = seams.upgrade_advice ? seams.upgrade_advice() : "tessarin update";
    gs.front().meta.push_back({"Update", *v + " available · run " + advice, false});
  }
  std::vector<doctorCheck> all;
  doctorSummary sum;
  for (const auto& g : gs) {
    for (const auto& c : g.checks) {
      all.push_back(c);
      if (c.status == "ok") sum.passed++;
      else if (c.status == "warn") sum.warnings++;
      else if (c.status == "error") sum.errors++;
    }
  }
  // With warnings alone the phrase leaves out the zero problems: "1 warning" instead of "0
  // problems · 1 warning".
  std::string phrase = sum.errors == 0 && sum.warnings > 0 ? lib::plural(sum.warnings, "warning", "warnings")
                                                            : doctorSummaryText(sum);
  ui::Doc doc;
  std::vector<std::string> names;
  for (const auto& n : problemNames(all)) names.push_back(Safe(n));
  doc.Add(ui::Status{.level = sum.errors > 0 ? ui::Level::Err : sum.warnings > 0 ? ui::Level::Warn : ui::Level::OK,
                     .state = phrase,
                     .detail = lib::Join(names, ", ")});
  for (const auto& g : gs) {
    ui::Section sec{.title = g.title};
    for (const auto& m : g.meta) {
      // A label over 12 bytes is merged into the value, two spaces apart, which is how long
      // package names are shown. The size counts bytes, not characters.
      if (m.label.size() > 12) sec.rows.push_back(ui::Row{.value = Safe(m.label + "  " + m.value), .path = m.path});
      else sec.rows.push_back(ui::Row{.label = Safe(m.label), .value = Safe(m.value), .path = m.path});
    }
    for (const auto& c : g.checks) {
      sec.rows.push_back(ui::Row{.value = Safe(c.show_subject ? c.subject + ": " + c.message : c.message),
                                 .mark = MarkOf(c.status),
                                 .has_mark = true});
      // The lists of missing and modified files appear only in verbose mode; otherwise the check's
      // message gives just their number.
      if (!verbose) continue;
      for (const auto* files : {&c.missing_files, &c.modified_files})
        for (const auto& f : *files) sec.rows.push_back(ui::Row{.value = Safe(config::homeShorten(f)), .path = true});
    }
    for (const auto& n : g.notes) sec.rows.push_back(ui::Row{.value = Safe(n)});
    doc.Add(std::move(sec));
  }
  auto fixes = orderedFixes(all);
  if (!fixes.empty()) {
    ui::TryList t;
    // Escaping comes before truncation, so the limit of 60 applies to the text as it is displayed.
    for (const auto& f : fixes) t.items.push_back({Safe(f.fix->command), ui::Truncate(Safe(f.message), 60)});
    doc.Add(std::move(t));
  }
  return doc;
}

}  // namespace doctor
