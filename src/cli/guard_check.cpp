// tessarin guard check <command>: the actions the guard sees in a shell command line,
// without running it. The rules that judge those actions come with the rule engine;
// until then no rule decides.
#include <unistd.h>

#include <climits>

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "guard/guard.h"
#include "lib/json.h"
#include "ui/global.h"

namespace cli {

namespace {

// Used only in the text output. The JSON form reports the same state as verdict "none" with an
// empty reason and no matches, so the two must change together.
constexpr const char* kNoVerdict = "no rule (the agent's own permission flow decides)";

// Strips JSON requests ("--json", "--format=json", "--format json") from both ends of
// the words; reports whether there was one.
std::pair<std::vector<std::string>, bool> checkFormatArgs(std::vector<std::string> w) {
  bool found = false;
  // May use up the whole list: `guard check --json` leaves no words, which runGuardCheck turns
  // into a usage error.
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
  // The front loop has already made sure the first word is no JSON request, so this one stops
  // while that word remains. For git push --format json the size is 4, the last two words match
  // and the list shrinks to git push.
  while (w.size() > 1) {
    if (w.back() == "--json" || w.back() == "--format=json") {
      w.pop_back();
    } else if (w.size() >= 3 && w[w.size() - 2] == "--format" && w.back() == "json") {
      w.resize(w.size() - 2);
    } else {
      break;
    }
    found = true;
  }
  // The move matters: a vector placed in the returned pair would otherwise be copied.
  return {std::move(w), found};
}

std::string actionText(const guard::Action& a) {
  std::string s = a.kind;
  for (const auto& [k, v] : a.fields) {
    // The dir field is left out of the text row but kept in checkJSON. Kind git.push with dir=/w
    // and branch=main gives "git.push  branch=main".
    if (k != "dir") s += "  " + k + "=" + v;
  }
  return s;
}

lib::json::Value checkJSON(const std::string& command, const std::vector<guard::Action>& actions) {
  lib::json::Value v = lib::json::Value::object();
  v["command"] = command;
  // Starts as an array, so a command with no recognized action still yields "actions": [] and not
  // a missing key.
  lib::json::Value list = lib::json::Value::array();
  for (const auto& a : actions) {
    lib::json::Value o = lib::json::Value::object();
    o["kind"] = a.kind;
    lib::json::Map fields;
    for (const auto& [k, val] : a.fields) fields[k] = val;
    o["fields"] = lib::json::FromMap(std::move(fields));
    list.push_back(std::move(o));
  }
  v["actions"] = std::move(list);
  v["verdict"] = "none";
  v["reason"] = "";
  v["matches"] = lib::json::Value::array();
  return v;
}

lib::Error runGuardCheck(lib::cmd::Command& c, const lib::cmd::Args& args) {
  auto [words, json_request] = checkFormatArgs(args);
  if (json_request) {
    // Flag parsing is off for this command, so the request found among its words is recorded in
    // the shared options here.
    Opts().json = true;
    Opts().format = "json";
  }
  bool as_json = json_request || Opts().format == "json";
  // Comes after the JSON words are stripped, so `--json -- git push` is read as git push. One
  // separator is dropped; a second would count as part of the command.
  if (!words.empty() && words[0] == "--") words.erase(words.begin());
  if (words.empty()) {
    UsageError u("give the command to check, e.g. tessarin guard check git push origin main");
    u.usageOf = &c;
    return u;
  }
  std::string command;
  // Words are joined by single spaces. A command given as one quoted word passes through
  // unchanged, so operators such as && inside it survive.
  for (const auto& w : words) command += (command.empty() ? "" : " ") + w;
  char buf[PATH_MAX];
  // getcwd returns null when the path does not fit the buffer or the directory is gone; the check
  // then goes on with an empty directory.
  std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
  lib::json::Value input = lib::json::Value::object();
  input["command"] = command;
  auto actions = guard::Canonicalize("Bash", input, cwd, guard::Cached(guard::GitRepo));

  ui::UI* u = ui::Current();
  if (as_json) {
    lib::json::Value v = checkJSON(command, actions);
    if (u) return u->PrintJSON(v);
    // Without a current UI the document goes straight to the command's output, and a write failure
    // becomes the command's result.
    return c.OutOrStdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
  }
  std::string text;
  auto row = [&text](std::string_view label, std::string_view value) {
    std::string l(label);
    // Pads the label to ten characters so the values line up: Action gets four spaces, Verdict
    // three. A label longer than ten would be cut.
    l.resize(10, ' ');
    text += "  " + l + std::string(value) + "\n";
  };
  if (actions.empty()) row("Action", "none recognized (rules match actions such as git.push or gh.pr_merge; this command is not one)");
  for (const auto& a : actions) row("Action", actionText(a));
  row("Verdict", kNoVerdict);
  if (u) {
    u->Print(text);
    return {};
  }
  return c.OutOrStdout().Write(text);
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newGuardCmd() {
  auto g = std::make_unique<lib::cmd::Command>("guard", "Hold your coding agents to rules you set");
  g->long_help =
      "The guard checks what a coding agent is about to do (push, merge, delete, deploy,\n"
      "edit a protected file) before it runs. Shell commands are read whole: lists,\n"
      "pipelines, cd between commands, runners such as sudo or env, and scripts handed\n"
      "to sh -c, eval or a here-document all count. Everything stays on this machine.";
  g->example = "  # What the guard sees in a command\n  tessarin guard check git push --force origin main";

  auto check = std::make_unique<lib::cmd::Command>("check <command>", "Test a shell command against your guard rules");
  check->long_help =
      "Shows what the guard would see in a shell command run in the current directory,\n"
      "without running it. Everything after \"check\" is the command, flags included,\n"
      "except a leading or trailing --json, which prints the actions as an object.\n"
      "Needs no login and no network.";
  check->example =
      "  tessarin guard check git push --force origin main\n"
      "  tessarin guard check 'cd ../web && gh pr create --base dev'\n"
      "  tessarin guard check --json 'rm -rf build'";
  check->args = lib::cmd::MinimumNArgs(1);
  // Flags such as --force belong to the command being checked and must arrive as plain words. This
  // is also why checkFormatArgs has to look for --json itself.
  check->disable_flag_parsing = true;
  check->run = runGuardCheck;
  // Ownership passes to the parent and check is null afterwards, so its fields have to be set
  // above.
  g->Add(std::move(check));
  return g;
}

}  // namespace cli
