// tessarin guard and tessarin guard check <command>: what the guard would do with a shell
// command line in the current directory, without running it.
#include <unistd.h>

#include <climits>

#include "cli/errors.h"
#include "cli/options.h"
#include "commands/guard/door.h"
#include "commands/guard/guard_cmd.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_install.h"
#include "commands/guard/guard_team.h"
#include "guard/dirlook.h"
#include "guard/guard.h"
#include "lib/json.h"
#include "ui/global.h"

namespace guardcmd {
using namespace cli;

// Declared here for newGuardCmd below, which adds them to the tree.
std::unique_ptr<lib::cmd::Command> newGuardRulesCmd();
std::unique_ptr<lib::cmd::Command> newGuardReportCmd();
std::unique_ptr<lib::cmd::Command> newGuardHookCmd();

namespace {

// Shown to people when the verdict is empty; the JSON forms write "none" instead.
constexpr const char* kNoVerdict = "no rule (the agent's own permission flow decides)";

// getcwd fails when the directory was removed or its path does not fit the buffer. The empty
// string then also gives an empty repository root, since repoRootOf("") is "".
std::string WorkingDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Runs with flag parsing off, so it takes the JSON request out of the words itself, joins the rest
// into one command line and prints the result as a document or as JSON.
lib::Error runGuardCheck(lib::cmd::Command& c, const lib::cmd::Args& args) {
  auto [words, json_request] = checkFormatArgs(args);
  if (json_request) {
    // With no flag parser to do it, the request is put into the shared options by hand, for code
    // that reads the format from there.
    Opts().json = true;
    Opts().format = "json";
  }
  // The second half covers a JSON format already set in the shared options before this function
  // ran.
  bool as_json = json_request || Opts().format == "json";
  // Only one "--" is dropped, and only after the JSON requests are gone: "--json -- git push"
  // leaves "git push", while "--json -- --json" leaves nothing and ends in the usage error.
  if (!words.empty() && words[0] == "--") words.erase(words.begin());
  // The argument minimum counts the words before stripping, so a lone "--json" passes it and has
  // to be caught here.
  if (words.empty()) {
    UsageError u("give the command to check, e.g. tessarin guard check git push origin main");
    u.usageOf = &c;
    return u;
  }
  // The words are joined as they came, without quoting them again: the shell that ran
  // this command already took the quotes away.
  std::string command;
  // The separator is left out while command is still empty, so "git" and "push" become "git push"
  // with no leading space.
  for (const auto& w : words) command += (command.empty() ? "" : " ") + w;
  if (!as_json) return writeGuardCheck(c.OutOrStdout(), command);
  auto r = evaluateGuardCheck(command);
  if (!r) return r.error();
  std::string text = guardCheckJSONText(command, *r);
  if (ui::UI* u = ui::Current()) return u->PrintJSONText(std::move(text));
  // guardCheckJSONText ends at the closing brace, so the direct write adds the newline itself.
  text.push_back('\n');
  return c.OutOrStdout().Write(text);
}

}  // namespace

// Strips JSON requests from both ends and stops at the first word that is not one, so "--json git
// --json push" keeps the inner "--json". A command whose own last word is --json loses it too,
// unless the whole command is quoted: it then arrives as one word, which does not equal "--json".
std::pair<std::vector<std::string>, bool> checkFormatArgs(std::vector<std::string> w) {
  bool found = false;
  while (!w.empty()) {
    if (w[0] == "--json" || w[0] == "--format=json") {
      w.erase(w.begin());
    } else if (w.size() >= 2 && w[0] == "--format" && w[1] == "json") {
      w.erase(w.begin(), w.begin() + 2);
    } else {
      break;
    }
    found = true;
  }
  // One word is always kept. The first loop has already shown that it does not begin a JSON
  // request, so only words after it can be taken.
  while (w.size() > 1) {
    if (w.back() == "--json" || w.back() == "--format=json") {
      w.pop_back();
    } else if (w.size() >= 3 && w[w.size() - 2] == "--format" && w.back() == "json") {
      // Drops the flag and its value together: "git --format json" shrinks from three words to
      // one.
      w.resize(w.size() - 2);
    } else {
      break;
    }
    found = true;
  }
  return {std::move(w), found};
}

// Gives one line per action, such as "git.push  branch=main  repo=o/r". The dir field is left out
// here, but the JSON forms keep it.
std::string actionText(const guard::Action& a) {
  std::string s = a.kind;
  for (const auto& [k, v] : a.fields) {
    if (k != "dir") s += "  " + k + "=" + v;
  }
  return s;
}

// Presents the command as the input of a Bash tool call, turns it into actions, loads the rules
// for the home directory and the enclosing repository, and evaluates the actions at the current
// time. The command itself is never run. A missing home directory or a failed load is returned as
// an error, not as an empty verdict.
lib::Result<GuardCheckResult> evaluateGuardCheck(const std::string& command) {
  std::string cwd = WorkingDir();
  auto home = config::homeDir();
  if (!home) return lib::Fail(home.error());
  lib::json::Value input = lib::json::Value::object();
  input["command"] = command;
  GuardCheckResult r;
  // The lookup of checkouts and the link test then look at each directory once.
  guard::DirLookScope looks;
  r.actions = guard::Canonicalize("Bash", input, cwd, guard::GitResolver());
  // repoRootOf gives "" outside a repository, and the load then gets an empty root.
  auto config = guard::Load(*home, repoRootOf(cwd));
  if (!config) return lib::Fail(config.error());
  auto now = lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  guard::Decision d = guard::Evaluate(*config, r.actions, now);
  r.verdict = d.verdict;
  r.matches = std::move(d.matches);
  r.shadow = std::move(d.shadow);
  return r;
}

namespace {

// Rebuilds a Decision from the result so that the document and both JSON forms get the same
// wording from guard::Reason. This is also the one place where the shadow matches are used; they
// are not listed in the output.
std::string CheckReason(const GuardCheckResult& r) {
  guard::Decision d{r.verdict, r.matches, r.shadow};
  return guard::Reason(d, /*host_can_ask=*/true);
}

}  // namespace

// Builds one section with the actions, the verdict and the exceptions that applied, followed by a
// paragraph with the reason if there is one. A result with no actions and no reason is a single
// block.
std::vector<ui::Block> guardCheckDoc(const GuardCheckResult& r) {
  ui::Section s;
  if (r.actions.empty()) {
    s.rows.push_back(
        {"Action", "none recognized (rules match actions such as git.push or gh.pr_merge; this command is not one)"});
  }
  for (const auto& a : r.actions) s.rows.push_back({"Action", actionText(a)});
  ui::Row verdict{"Verdict", r.verdict.empty() ? kNoVerdict : r.verdict};
  if (!r.verdict.empty()) {
    verdict.strong = true;
    verdict.has_mark = true;
    // A verdict that is not "deny" gets the warning mark, which in practice is "ask".
    verdict.mark = r.verdict == "deny" ? ui::Level::Err : ui::Level::Warn;
  }
  s.rows.push_back(verdict);
  for (const auto& m : r.matches) {
    // Both are tested because the flag alone has no end time to print.
    if (!m.excepted || !m.exception) continue;
    // The time keeps the offset it was stored with, unlike the JSON, which converts it to UTC.
    s.rows.push_back({"Excepted", m.rule.id, "· until " + lib::FormatRFC3339(m.exception->until)});
  }
  std::vector<ui::Block> blocks = {s};
  if (std::string reason = CheckReason(r); !reason.empty()) blocks.push_back(ui::Para{reason, true, 0});
  return blocks;
}

// Evaluates fully before it writes, so an error leaves the writer untouched.
lib::Error writeGuardCheck(lib::Writer& w, const std::string& command) {
  if (auto home = config::homeDir(); !home) return home.error();
  auto r = evaluateGuardCheck(command);
  if (!r) return r.error();
  return ui::emit(w, guardCheckDoc(*r));
}

namespace {

// Shared by both JSON forms. Excepted matches stay in the list with their flag set, and
// excepted_until is "" rather than absent when there is no exception, so each entry has the same
// keys.
lib::json::Value MatchesJSON(const GuardCheckResult& r) {
  lib::json::Value matches = lib::json::Value::array();
  for (const auto& m : r.matches) {
    lib::json::Value o = lib::json::Value::object();
    o["rule"] = m.rule.id;
    o["verdict"] = m.rule.verdict;
    o["say"] = m.rule.say;
    o["excepted"] = m.excepted;
    o["excepted_until"] = m.excepted && m.exception ? lib::FormatRFC3339(m.exception->until.UTC()) : "";
    matches.push_back(std::move(o));
  }
  return matches;
}

}  // namespace

// Must give the same bytes as buildGuardCheckJSON dumped with kIndented, and a test compares the
// two. A key, its position or its indentation therefore has to change in both functions at once.
std::string guardCheckJSONText(const std::string& command, const GuardCheckResult& r) {
  // A script of thousands of commands has thousands of actions: as a document of values
  // they cost more to build, print and free than the check itself. The matches are few.
  std::string out;
  // An estimate to avoid regrowth, not a limit: 1000 bytes of command and 5 actions reserve 256 +
  // 1100 + 960 = 2316 bytes.
  out.reserve(256 + command.size() * 11 / 10 + r.actions.size() * 192);
  // Writes the quotes as well as the escapes, which is why the literals below add none around
  // values. Text from the command must go through it to stay valid JSON.
  auto str = [&out](std::string_view s) { lib::json::AppendString(out, s, /*escape_html=*/false); };
  out += "{\n  \"command\": ";
  str(command);
  out += ",\n  \"actions\": ";
  // Empty lists and objects stay on one line, as the indented writer prints them.
  if (r.actions.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const auto& a : r.actions) {
      // The comma goes before each item but the first, so none is left hanging at the end.
      out += first ? "\n    {\n      \"kind\": " : ",\n    {\n      \"kind\": ";
      first = false;
      str(a.kind);
      out += ",\n      \"fields\": ";
      if (a.fields.empty()) {
        out += "{}";
      } else {
        out += '{';
        bool first_field = true;
        for (const auto& [k, v] : a.fields) {
          out += first_field ? "\n        " : ",\n        ";
          first_field = false;
          str(k);
          out += ": ";
          str(v);
        }
        out += "\n      }";
      }
      out += "\n    }";
    }
    out += "\n  ]";
  }
  out += ",\n  \"verdict\": ";
  str(r.verdict.empty() ? "none" : r.verdict);
  out += ",\n  \"reason\": ";
  str(CheckReason(r));
  out += ",\n  \"matches\": ";
  lib::json::WriteOptions inner = lib::json::kIndented;
  // The list sits one level inside the object, so its inner lines must be indented from depth 1.
  inner.base_depth = 1;
  if (auto err = lib::json::Append(out, MatchesJSON(r), inner)) out += "[]";  // strings and booleans only
  out += "\n}";
  return out;
}

// The value form of the same document, with its keys set in the order the text form writes them.
lib::json::Value buildGuardCheckJSON(const std::string& command, const GuardCheckResult& r) {
  lib::json::Value v = lib::json::Value::object();
  v["command"] = command;
  lib::json::Value list = lib::json::Value::array();
  for (const auto& a : r.actions) {
    lib::json::Value o = lib::json::Value::object();
    o["kind"] = a.kind;
    lib::json::Map fields;
    for (const auto& [k, val] : a.fields) fields[k] = val;
    o["fields"] = lib::json::FromMap(std::move(fields));
    list.push_back(std::move(o));
  }
  v["actions"] = std::move(list);
  v["verdict"] = r.verdict.empty() ? "none" : r.verdict;
  v["reason"] = CheckReason(r);
  v["matches"] = MatchesJSON(r);
  return v;
}

// Builds the whole guard tree; the parent takes ownership of each subcommand.
std::unique_ptr<lib::cmd::Command> newGuardCmd() {
  auto g = std::make_unique<lib::cmd::Command>("guard", "Hold your coding agents to rules you set");
  g->long_help =
      "The guard checks what a coding agent is about to do (push, merge, delete, deploy,\n"
      "edit a protected file) against rules you wrote, before it runs. A rule either asks\n"
      "you or stops the agent. Exceptions are scoped to a repository, branch or path,\n"
      "expire after the time you set, and only you can grant them, at your terminal.\n"
      "\n"
      "It also checks what is about to leave the machine for secrets: each Claude Code\n"
      "prompt and the arguments of MCP tool calls, for keys, tokens, private keys,\n"
      "passwords and database URLs with credentials. A finding asks first by default\n"
      "(rule guard.secrets); personal data (email addresses, phone numbers) is checked\n"
      "once the personal-data pack is added.\n"
      "\n"
      "Everything stays on this machine: your rules in ~/.tessarin/guard/rules.yaml, a\n"
      "repository's own rules in .tessarin/guard.yaml, and a local log of which rules\n"
      "fired (never the commands, prompts or what a check found in them).\n"
      "\n"
      "Start with \"tessarin guard init\", then \"tessarin guard install\" (or --host cursor,\n"
      "--host droid).";
  g->example =
      "  tessarin guard init\n"
      "  tessarin guard install --write\n"
      "  tessarin guard check git push --force origin main\n"
      "  tessarin guard report";

  g->Add(newGuardHookCmd());
  auto check = std::make_unique<lib::cmd::Command>("check <command>", "Test a shell command against your guard rules");
  check->long_help =
      "Shows what the guard would do with a shell command in the current directory,\n"
      "without running it: stop it, ask, or let it through, and which rule decided.\n"
      "Everything after \"check\" is the command, flags included, except a trailing\n"
      "--json, which prints the actions, verdict and matching rules as an object.\n"
      "\n"
      "The words are joined with single spaces as they arrive, so quotes your shell\n"
      "removed are not put back: check -m \"a b\" tests -m a b. Quote the whole command\n"
      "to keep its own quoting. Needs no login and no network.";
  check->example =
      "  tessarin guard check git push --force origin main\n"
      "  tessarin guard check 'cd ../web && gh pr create --base dev'\n"
      "  tessarin guard check 'cd ../web && gh pr create --base dev' --json";
  check->args = lib::cmd::MinimumNArgs(1);
  // Flags such as --force belong to the command being checked, so they must reach run untouched.
  // The price is that runGuardCheck has to find --json by itself.
  check->disable_flag_parsing = true;
  check->run = runGuardCheck;
  g->Add(std::move(check));
  g->Add(newGuardAllowCmd());
  g->Add(newGuardRulesCmd());
  g->Add(newGuardReportCmd());
  g->Add(newGuardInitCmd());
  g->Add(newGuardInstallCmd());
  g->Add(newGuardStatusCmd());
  g->Add(newGuardTeamCmd());
  g->Add(newGuardSyncCmd());
  return g;
}

}  // namespace guardcmd
