// tessarin guard rules: the rules and live exceptions in force in the working directory.
#include <unistd.h>

#include <climits>

#include "cli/options.h"
#include "commands/guard/guard_cmd.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_install.h"
#include "config/paths.h"
#include "guard/rule_targets.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/table.h"

namespace guardcmd {
using namespace cli;

namespace {

lib::json::Value ConditionsJSON(const guard::Conditions& m) {
  lib::json::Map out;
  for (const auto& [k, v] : m) out[k] = v;
  return lib::json::FromMap(std::move(out));
}

// The end time is written in UTC, so the JSON does not depend on the machine's zone; the table
// shows the same moment through ShortLocal.
lib::json::Value ExceptionJSON(const guard::Exception& x) {
  lib::json::Value o = lib::json::Value::object();
  o["rule"] = x.rule;
  o["where"] = ConditionsJSON(x.where);
  o["until"] = lib::FormatRFC3339(x.until.UTC());
  o["note"] = x.note;
  o["by"] = x.by;
  return o;
}

// The tick of system_clock differs between platforms, so the value is cast to nanoseconds
// explicitly.
lib::Time Now() {
  return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// "15:04 Mon" in local time.
std::string ShortLocal(const lib::Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  lib::Time local = lib::LocalTime(t.Sys());
  lib::CivilTime c = local.Civil();
  // Adding the offset first makes the day boundary fall on local midnight instead of UTC midnight.
  std::int64_t days = (local.UnixSeconds() + local.Offset().count()) / 86400;
  // C++ division rounds toward zero, so times before 1970 need one day less: second -1 divides to
  // day 0 with remainder -1 and becomes day -1.
  if ((local.UnixSeconds() + local.Offset().count()) % 86400 < 0) --days;
  // Here days % 7 lies between -6 and 6, so adding 11 keeps the sum positive, and 11 is 4 modulo
  // 7, the index of Thu. Day 0 gives 4 (Thu), day -1 gives 10 % 7 = 3 (Wed), and day 20833 gives
  // (1 + 11) % 7 = 5 (Fri).
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{:02}:{:02} {}", c.hour, c.minute, kDays[weekday]);
}

// Loads the merged configuration for the home directory and the repository around the working
// directory, then hands it to one of two builders, JSON or document. Errors from finding the home
// directory or loading the configuration end the command before anything is printed. If getcwd
// fails, the lookup goes on with an empty directory.
lib::Error runGuardRules(lib::cmd::Command&, const lib::cmd::Args&) {
  char buf[PATH_MAX];
  std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
  auto home = config::homeDir();
  if (!home) return home.error();
  auto config = guard::Load(*home, repoRootOf(cwd));
  if (!config) return config.error();
  if (Opts().format == "json") {
    lib::json::Value v = buildGuardRulesJSON(*config, Now());
    // The current UI prints the value when there is one; otherwise the indented text goes straight
    // to standard output with its own newline.
    if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    return lib::Stdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
  }
  ui::Doc doc;
  doc.blocks = guardRulesDoc(*config, Now());
  return ui::renderDoc(doc);
}

// Returns an empty string when nothing was ignored, and guardRulesDoc then adds no hint. The
// number counts exceptions, not rules.
std::string IgnoredNote(const guard::Config& c) {
  if (c.ignored_project_exceptions.empty()) return {};
  std::string ids;
  for (const auto& x : c.ignored_project_exceptions) {
    if (ids.find(x.rule) == std::string::npos) ids += (ids.empty() ? "" : ", ") + x.rule;
  }
  return fmt::format(
      "Not taken: {} exception{} in this repository's .tessarin/guard.yaml for rules it does not define ({}). A "
      "repository can only relax its own rules.",
      c.ignored_project_exceptions.size(), c.ignored_project_exceptions.size() == 1 ? "" : "s", ids);
}

// A rule's conditions as shown: a built-in rule whose test is code of its own shows the
// paths that test covers, so that its match never reads as empty.
guard::Conditions ShownWhere(const guard::Rule& r) {
  // The rule's own conditions are used as they stand unless it is built in, has a match test and
  // lists no conditions. A missing home directory also falls back to them, so display never fails
  // here.
  if (!r.builtin || !r.match || !r.where.empty()) return r.where;
  auto home = config::homeDir();
  if (!home) return r.where;
  guard::Conditions targets = guard::BuiltinTargets(r.id, *home);
  return targets.empty() ? r.where : targets;
}

}  // namespace

// Joins the pairs with single spaces, so {a: x, b: y} reads "a=x b=y". Values are not quoted,
// which makes this text for display and not for parsing back.
std::string whereText(const guard::Conditions& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

// Parts without content leave no separator behind. Action "act" with where {a: x} and unless {b:
// y} gives "act · a=x · unless b=y"; without the where it gives "act · unless b=y".
std::string ruleMatch(const guard::Rule& r) {
  std::string s = r.action;
  guard::Conditions where = ShownWhere(r);
  if (!where.empty()) s += " · " + whereText(where);
  if (!r.unless.empty()) s += " · unless " + whereText(r.unless);
  return s;
}

// Builds the object behind --json. "items" and "exceptions" are present even when empty, while
// "unless" and "ignored_exceptions" appear only when they have content. Verdicts keep their stored
// names here, so "deny" is not turned into "stop" as in the table.
lib::json::Value buildGuardRulesJSON(const guard::Config& c, const lib::Time& now) {
  lib::json::Value items = lib::json::Value::array();
  for (const guard::Rule& r : c.rules) {
    lib::json::Value o = lib::json::Value::object();
    o["id"] = r.id;
    o["verdict"] = r.verdict;
    o["shadow"] = r.shadow;
    o["action"] = r.action;
    o["where"] = ConditionsJSON(ShownWhere(r));
    if (!r.unless.empty()) o["unless"] = ConditionsJSON(r.unless);
    o["say"] = r.say;
    items.push_back(std::move(o));
  }
  lib::json::Value exceptions = lib::json::Value::array();
  for (const guard::Exception& x : c.exceptions) {
    // The comparison is strict, so an exception ending exactly at now has already expired. The
    // table in guardRulesDoc uses the same test, and the two must agree.
    if (x.until > now) exceptions.push_back(ExceptionJSON(x));
  }
  lib::json::Value v = lib::json::Value::object();
  v["items"] = std::move(items);
  v["exceptions"] = std::move(exceptions);
  if (!c.ignored_project_exceptions.empty()) {
    lib::json::Value ignored = lib::json::Value::array();
    for (const guard::Exception& x : c.ignored_project_exceptions) ignored.push_back(ExceptionJSON(x));
    v["ignored_exceptions"] = std::move(ignored);
  }
  return v;
}

std::vector<ui::Block> guardRulesDoc(const guard::Config& c, const lib::Time& now) {
  ui::WrapTable rules;
  rules.title = "Guard rules";
  rules.count = std::to_string(c.rules.size());
  rules.columns = {{"Rule", false, false, 16}, {"Action"}, {"Match", false, false, 12}, {"Reason"}};
  for (const guard::Rule& r : c.rules) {
    // "deny" is shown as "stop"; other verdicts are shown as stored. A shadowed deny reads "stop
    // (log)", which the cell painter below still recognizes by its prefix.
    std::string action = r.verdict == "deny" ? "stop" : r.verdict;
    if (r.shadow) action += " (log)";
    rules.rows.push_back({r.id, action, ruleMatch(r), r.say});
  }
  // The painter sees just the column and the cell text, so it derives the colour from the wording:
  // changing "stop" above means changing the test here too. Leading spaces are skipped for the
  // test alone; the full text is painted, which keeps the padding.
  rules.cell = [](const ui::Painter& p, int, int col, std::string_view text) {
    if (col == 0) return p.Paint(theme::Token::Strong, true, text);
    if (col == 1) {
      std::string_view t = text;
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      return p.Paint(t.starts_with("stop") ? theme::Token::Err : theme::Token::Warn, false, text);
    }
    return p.Paint(theme::Token::Muted, false, text);
  };
  std::vector<ui::Block> blocks = {rules};

  ui::Table live;
  live.title = "Exceptions";
  live.columns = {{"Rule", false, false, 16}, {"Where", false, false, 10}, {"Until"}, {"Note", false, false, 8}};
  for (const guard::Exception& x : c.exceptions) {
    if (x.until > now) live.rows.push_back({x.rule, whereText(x.where), ShortLocal(x.until), x.note});
  }
  // The table appears only with a live exception, and its count covers the rows shown, not the
  // expired entries still in the configuration.
  if (!live.rows.empty()) {
    live.count = std::to_string(live.rows.size());
    live.footer = "tessarin guard allow <rule> grants one · they expire on their own";
    blocks.push_back(live);
  }
  if (std::string note = IgnoredNote(c); !note.empty()) blocks.push_back(ui::Hint{note});
  return blocks;
}

std::unique_ptr<lib::cmd::Command> newGuardRulesCmd() {
  auto rules = std::make_unique<lib::cmd::Command>("rules", "List the guard rules in force here");
  rules->long_help =
      "Lists the rules that apply in the current directory, merged from your rules file,\n"
      "the repository's .tessarin/guard.yaml and your team's rules, each with its verdict\n"
      "(stop or ask; \"(log)\" marks a shadow rule that only logs), followed by the active\n"
      "exceptions. With --json it prints an object with the rules under \"items\" and the\n"
      "active exceptions under \"exceptions\". Needs no login and no network.";
  rules->example = "  tessarin guard rules\n  tessarin guard rules --json";
  rules->run = runGuardRules;
  // The command lists rules when run by itself and also carries a subcommand for adding them.
  rules->Add(newGuardRulesAddCmd());
  return rules;
}

}  // namespace guardcmd
