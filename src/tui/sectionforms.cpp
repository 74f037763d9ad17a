// The section forms: guard, team, feedback, Vaela, Velmora set-up, init and the ZXM schema
// commands. Their fields and metadata, the run button's label, the question asked before
// a form that writes, and the equivalent command line.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/duration.h"
#include "lib/text.h"
#include "tui/form.h"

namespace tui {

namespace {

using namespace std::chrono_literals;

using helpTable = std::map<std::string, std::string>;

// Keys are the Agent option values used by openGuardInstallForm, which passes this table as the
// row's help. A key that differs from its option leaves that option without its text, so change
// both together. The function-local static is built on the first call, and the returned reference
// stays valid afterwards.
const helpTable& guardHookAgents() {
  static const helpTable t = {
      {"claude-code", "~/.claude/settings.json, or .claude/settings.local.json for this directory"},
      {"cursor", "~/.cursor/hooks.json, or .cursor/hooks.json for this directory"},
      {"droid", "~/.factory/hooks.json, or .factory/hooks.json for this directory"},
  };
  return t;
}

// Used by both the connect and the disconnect form. Its agents differ from the guard's: codex is
// here and droid is not, so the two tables can't be merged.
const helpTable& vaelaAgents() {
  static const helpTable t = {
      {"claude-code", "claude mcp add, and a hook in ~/.claude/settings.json (every prompt)"},
      {"cursor", "~/.cursor/mcp.json, and a hook in ~/.cursor/hooks.json (each conversation)"},
      {"codex", "~/.codex/config.toml, and a hook in ~/.codex/hooks.json (every prompt)"},
  };
  return t;
}

// The keys are duration strings that double as the values of the Since row, so 7 days is spelled
// 168h here, in the row and in the spec's default.
const helpTable& reportPeriods() {
  static const helpTable t = {
      {"24h", "the last day"},
      {"168h", "the last 7 days"},
      {"720h", "the last 30 days"},
  };
  return t;
}

// Common builder behind noFlag and skipFlag. An empty name means no flag carries the field. The
// def argument has to be kept in step by hand with the starting value or placeholder given to the
// matching row in the opener.
fieldMeta flag(std::string name, std::string help, bool advanced = false, std::string def = "") {
  fieldMeta f;
  f.Flag = std::move(name);
  f.Help = std::move(help);
  f.Advanced = advanced;
  f.Default = std::move(def);
  return f;
}

// For fields whose value can't be written as a plain flag. sectionFormCommand places these by
// hand: pack, rule and command as positional arguments, verdict as a word after the base command,
// and the guard's intent as a suffix.
fieldMeta noFlag(std::string help) { return flag("", std::move(help)); }

// For toggles phrased positively whose flag is negative. With Invert set, it is the off position
// that calls for the flag: Guard switched off corresponds to --skip-guard, and Guard left on needs
// nothing.
fieldMeta skipFlag(std::string name, std::string help) {
  fieldMeta f = flag(std::move(name), std::move(help));
  f.Invert = true;
  return f;
}

// Names the third argument of flag at the call sites below, where a bare true would say nothing.
constexpr bool kAdvanced = true;

// The screen a section form returns to: the result card hands back its own back view,
// and a form opened from a form returns where that one would have.
int resolveBack(const Model& m, int view) {
  // The order matters, because a card's own back view may be the form, which the next step then
  // resolves. From a card whose actionBack is kForm, with formBack at kHome, the view goes
  // kAction, kForm, kHome.
  if (view == kAction) view = m.act.actionBack;
  if (view == kForm) view = m.forms.formBack;
  // If formBack is itself kForm, following it again would loop on the same value, so home is the
  // fallback. The result is therefore never kForm, and a form can't end up returning to itself.
  if (view == kForm) view = kHome;
  return view;
}

// The one list behind both the spec loop in addSectionSpecs and the key check in
// openSectionItemForm. A command added here also needs a verb in kindVerb, and its own branch in
// openZXMForm if it takes more than the common rows.
constexpr std::array<std::string_view, 6> kZXMCommands = {"catalog", "init", "validate", "diff", "publish", "pull"};

// Anything other than "reject", an empty value included, reads as Accept, which matches the row's
// starting choice.
std::string verdictVerb(const form& f) { return f.Str("verdict") == "reject" ? "Reject" : "Accept"; }

// Gives the run button's verb for a form kind. Feedback is answered before the table lookup
// because its verb follows the current verdict and not the kind. A kind without an entry yields an
// empty string, which sectionFormRefresh would show as a blank label, so new kinds need a line
// here.
std::string kindVerb(const form& f, const std::string& kind) {
  static const std::map<std::string, std::string> verbs = {
      {"guard-report", "Show"},  {"guard-check", "Check"},     {"guard-allow", "Allow"},
      {"guard-pack", "Add"},     {"guard-init", "Create"},     {"guard-install", "Install"},
      {"team-join", "Join"},     {"vaela-connect", "Connect"}, {"vaela-disconnect", "Disconnect"},
      {"init", "Init"},          {"velmora-setup", "Set up"},  {"zxm-catalog", "Show"},
      {"zxm-init", "Write"},     {"zxm-validate", "Validate"}, {"zxm-diff", "Compare"},
      {"zxm-publish", "Publish"}, {"zxm-pull", "Pull"},
  };
  if (kind == "feedback") return verdictVerb(f);
  auto it = verbs.find(kind);
  return it == verbs.end() ? std::string() : it->second;
}

// Control bytes shown as "?" in the displayed line: the copied line keeps them, inside
// the quotes shellQuote put around the word.
std::string visibleLine(std::string s) {
  for (char& c : s) {
    // Plain char may be signed, in which case the bytes of a UTF-8 letter are negative and would
    // pass the "< 0x20" test. The cast keeps them at 0x80 or above, so accented text survives
    // while a tab (0x09), a newline (0x0a) or DEL (0x7f) turns into "?".
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return s;
}

}  // namespace

// Expects the dashed form kinds, such as "guard-report", and not the run-together item keys, such
// as "guardreport", that openSectionItemForm takes.
bool isSectionForm(std::string_view kind) {
  static const std::vector<std::string_view> kinds = {
      "init",        "feedback",     "team-join",     "guard-init",    "guard-pack",    "guard-allow",
      "guard-check", "guard-report", "vaela-connect", "guard-install", "velmora-setup", "vaela-disconnect"};
  // The prefix alone decides, without a look at kZXMCommands, so a new ZXM command needs no entry
  // in the list above.
  if (kind.starts_with("zxm-")) return true;
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string hostedVelmoraAPI() {
  // The hosted service lives on the platform API host, always over https; an API URL
  // override for the platform does not move it.
  std::string_view host = config::kDefaultAPIURL;
  // The scheme has to go before the search for a slash. Otherwise the first slash found would be
  // the one inside "://", and the host would come out as "https:".
  if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  // Cuts the path but leaves a port, if there is one, as part of the host. A constant without a
  // path passes through whole.
  if (auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  return "https://" + std::string(host) + "/velmora";
}

// ---- Metadata -------------------------------------------------------------------------------

void addSectionSpecs(std::map<std::string, formSpec>& t) {
  // Entries are stored under the same kind string that openSectionForm hands to applySpec, and
  // their field keys repeat the row keys of the matching opener. Rename a row in one place and its
  // metadata no longer lines up. Assigning through the index replaces an entry already under that
  // key and leaves the table's other entries alone.
  t["guard-report"] = {"Guard report",
                       "tessarin guard report",
                       {{"since", flag("--since", "How far back to count. The log never holds commands or file paths.",
                                       false, "168h")}}};
  // The command has no flag because it is the positional argument that sectionFormCommand adds for
  // this kind.
  t["guard-check"] = {
      "Check a command",
      "tessarin guard check",
      {{"command", noFlag("A shell command, as an agent would run it. Quote nothing: the whole line is checked.")}}};
  // The 1h default appears in three places that must agree: here, in the For row of
  // openGuardAllowForm, and as the fallback period in sectionFormQuestion.
  t["guard-allow"] = {
      "Allow an exception",
      "tessarin guard allow",
      {
          {"rule", noFlag("The rule to let through. Rules in force lists them.")},
          {"for", flag("--for", "How long it lasts, up to 168h, like 30m or 2h.", false, "1h")},
          {"repo", flag("--repo", "Only in this repository (owner/name). Leave empty for everywhere.")},
          {"branch", flag("--branch", "Only on this branch.")},
          {"path", flag("--path", "Only for paths matching this glob.", kAdvanced)},
          {"note", flag("--note", "Why, kept in your local record.", kAdvanced)},
      }};
  t["guard-pack"] = {
      "Add a rule pack",
      "tessarin guard rules add",
      {
          {"pack", noFlag("Which opt-in rules to add.")},
          {"repo", flag("--repo", "Add to this repository's .tessarin/guard.yaml instead of your own rules file.")},
      }};
  t["guard-init"] = {
      "Create your rules file",
      "tessarin guard init",
      {{"from", flag("--from", "A rules file to start from, like your team's. Empty uses the starter rules.")}}};
  // The intent field has three states (leave as is, on, off), which a toggle's single flag can't
  // express. It therefore carries no flag, and sectionFormCommand appends --intent or
  // --intent=false itself.
  t["guard-install"] = {
      "Install guard hooks",
      "tessarin guard install",
      {
          {"host", flag("--host", "Which agent to hook the guard into.", false, "claude-code")},
          {"project", flag("--project", "Use this directory's project-level file instead of your own.")},
          {"intent", noFlag("The Velmora intent check: every coding instruction in Claude Code and Droid, each "
                            "conversation in Cursor.")},
          {"write", flag("--write", "Off shows what would change. On writes it, after saving a backup.")},
      }};
  t["team-join"] = {"Join your team",
                    "tessarin guard team join",
                    {
                        {"org", flag("--org", "Organization ID. Empty uses the one you signed in with.")},
                        {"api", flag("--api", "Velmora API base URL, for a self-hosted Velmora.", kAdvanced)},
                    }};
  // The verdict is a bare word straight after "tessarin feedback", so it has no flag here and
  // sectionFormCommand inserts it.
  t["feedback"] = {
      "Feedback on an edit",
      "tessarin feedback",
      {
          {"verdict", noFlag("Accept or reject the edit the agent just made.")},
          {"reason", flag("--reason", "Why, as one of Velmora's reason codes.")},
          {"issue", flag("--issue", "The issue the task is for. Empty reads it from the branch name (feat/123-title).")},
          {"pr", flag("--pr", "The pull request the task is for.")},
          {"task", flag("--task", "A task_id Velmora returned earlier.", kAdvanced)},
          {"decision", flag("--decision", "The Velmora decision_id the edit followed.", kAdvanced)},
          {"ref", flag("--ref", "The edit, as a commit or tool-use id. Empty uses this repository's HEAD.", kAdvanced)},
          {"session", flag("--session", "The coding agent's session id, if you know it.", kAdvanced)},
      }};
  t["vaela-connect"] = {
      "Connect an agent",
      "tessarin vaela connect",
      {
          {"host", flag("--host", "Which agent gets your current instruction.", false, "claude-code")},
          {"write", flag("--write", "Off shows what would change. On writes it, backing up each file first.")},
      }};
  t["vaela-disconnect"] = {
      "Disconnect an agent",
      "tessarin vaela disconnect",
      {
          {"host", flag("--host", "Which agent to remove Connect with Vaela from.", false, "claude-code")},
          {"write", flag("--write", "Off shows what would change. On removes it.")},
      }};
  // The keys of the skip fields are also used by velmoraSetupFlags, which rebuilds each flag as
  // "--skip-" plus the key. Key and flag name must stay in that relation: "plugin-updates" goes
  // with --skip-plugin-updates.
  t["velmora-setup"] = {
      "Set up Velmora",
      "tessarin velmora setup",
      {
          {"mcp", skipFlag("--skip-mcp", "Install the Velmora plugin in Claude Code (its MCP server, skill and commands).")},
          {"plugin-updates", skipFlag("--skip-plugin-updates",
                                      "Turn on Claude Code's auto-update for the Velmora plugin, unless you or your "
                                      "organization turned it off.")},
          {"guard", skipFlag("--skip-guard", "Join the guard team and install the guard hook.")},
          {"telemetry", skipFlag("--skip-telemetry", "Turn on token telemetry (it asks you first).")},
          {"facts", skipFlag("--skip-facts",
                             "Turn on session facts and register their hook (it shows the fields and asks you first).")},
          {"agents", flag("--agents",
                          "Coding agents besides Claude Code to send usage from: all, none, or ids separated by commas. "
                          "Empty means the setup asks you, with the ones found on this machine already ticked.")},
          {"intent", skipFlag("--skip-intent", "Add the Velmora intent check.")},
          {"org", flag("--org", "Organization ID for the guard team. Empty uses the org you signed in with.", kAdvanced)},
      }};
  // The field key is "project" while the flag is --project-dir. Code that reads the form uses the
  // key, and the flag name matters to the command line alone.
  t["init"] = {
      "Init",
      "tessarin init",
      {
          {"project", flag("--project-dir",
                           "The app's folder. Not your home directory: ~/.tessarin holds your own settings.", false, ".")},
          {"force", flag("--force", "Rewrite an existing config.yaml from the defaults, keeping the old one as "
                                    "config.yaml.bak.")},
      }};
  // Builds the six ZXM specs from one shared set of fields plus the extras of each command. No
  // title is set here, since openZXMForm takes the form's title from the hub's item label.
  for (std::string_view cv : kZXMCommands) {
    const std::string c(cv);
    formSpec s;
    s.Command = "tessarin zxm " + c;
    // The catalog form has no App or File row, so for that command these two entries match nothing
    // on screen. The other five forms show all four fields.
    s.Fields = {
        {"app", flag("--app", "The app whose schema this is. Empty uses TESSARIN_APP_ID or platform.app in "
                              ".tessarin/config.yaml.")},
        {"file", flag("--file", "The schema file. Empty uses zxm-schema.yaml at the project root.")},
        {"org", flag("--org", "Organization ID. Empty uses the org you signed in with.", kAdvanced)},
        {"tenant", flag("--tenant", "Tenant ID. Empty uses the tenant that holds the app.", kAdvanced)},
    };
    // The extras per command mirror the branches in openZXMForm. Validate and diff take no branch
    // in either place and stay with the common four.
    if (c == "catalog") {
      s.Fields["platform"] = flag("--platform", "One OS, with and without a wearable.");
      s.Fields["phone"] = flag("--phone-only", "Only the outputs that work on a phone without a wearable.");
    } else if (c == "init") {
      s.Fields["force"] = flag("--force", "Replace an existing file, keeping a copy in zxm-schema.yaml.bak.");
    } else if (c == "publish") {
      s.Fields["takeover"] =
          flag("--take-over", "A schema edited on the Platform becomes read-only there. Asked for here, never prompted.");
      s.Fields["from"] = flag("--from-version", "Publish an earlier version again instead of the file, as a rollback.");
    } else if (c == "pull") {
      s.Fields["version"] = flag("--version", "The version to write. Empty writes the live version.");
    }
    t["zxm-" + c] = std::move(s);
  }
}

// ---- Checks ---------------------------------------------------------------------------------

std::optional<std::string> validateAllowFor(const std::string& s) {
  // As a row check, nullopt means accepted and a string says what was expected. Empty input
  // passes, since the field then falls back to its default; the confirmation question shows that
  // as 1h.
  if (s.empty()) return std::nullopt;
  auto d = lib::ParseDuration(s);
  // Testing d first keeps text that did not parse from being dereferenced. Both bounds are
  // inclusive: 1m and 168h pass, while 59s and 169h are refused.
  if (d && *d >= std::chrono::nanoseconds(1min) && *d <= std::chrono::nanoseconds(168h)) return std::nullopt;
  return "a duration from 1m to 168h, like 30m or 2h";
}

// Optional numbers such as an issue or a version may be left empty, so an empty string passes.
// Zero and negative numbers are refused.
std::optional<std::string> validatePositiveInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character it can't use, so the end pointer has to be compared as
  // well: "42x" parses as 42 but leaves p short of the end. "#42", "+42" and a leading space fail
  // at once, "-3" parses and then fails v > 0, and a number too big for 64 bits comes back with an
  // error code.
  if (ec == std::errc{} && p == s.data() + s.size() && v > 0) return std::nullopt;
  return "a number, like 42";
}

// ---- Openers --------------------------------------------------------------------------------

void openSectionForm(Model& m, const std::string& kind, std::string title, std::string sub,
                     std::vector<formField> fields) {
  // The label is a placeholder: the refresh at the end of this method swaps it for the verb of the
  // kind.
  fields.push_back(submitRow("Run", ""));
  fields.push_back(backRow());
  // Must be worked out before the view and formBack are overwritten below. When one form opens
  // another, resolveBack reads the old formBack, and after the assignments that value would be
  // gone.
  const int back = resolveBack(m, m.nav.view);
  auto f = std::make_shared<form>(newForm(std::move(title), std::move(sub), std::move(fields)));
  f->applySpec(kind);
  m.forms.form = std::move(f);
  m.forms.formKind = kind;
  // Starts the new form without arguments left over from the form shown before it.
  m.forms.formArgs.clear();
  m.forms.formBack = back;
  m.nav.view = kForm;
  // Has to come last, because it reads both the form and its kind from the model.
  sectionFormRefresh(m);
}

void openGuardReportForm(Model& m) {
  openSectionForm(m, "guard-report", "Guard report", "Count how often each rule fired",
                  {choiceRow("since", "Since", "168h", {"24h", "168h", "720h"}, "", reportPeriods())});
}

void openGuardCheckForm(Model& m) {
  // The git command is a placeholder, not a value: the row starts empty and its check refuses an
  // empty command.
  openSectionForm(m, "guard-check", "Check a command", "Nothing runs: this only says what the guard would do here",
                  {textRow("command", "Command", "", "git push --force origin main", validateNonEmpty("the command"))});
}

void openGuardAllowForm(Model& m) {
  std::vector<std::string> ids;
  // The hook may be unset, and calling an empty std::function would throw. Without it the list
  // stays empty and the rule is typed by hand instead.
  if (m.deps().GuardRuleIDs) ids = m.deps().GuardRuleIDs();
  formField rule;
  if (!ids.empty()) {
    // The leading empty option is the starting value, shown as "choose a rule", so the form does
    // not open with a real rule already picked.
    std::vector<std::string> options = {""};
    options.insert(options.end(), ids.begin(), ids.end());
    rule = choiceRow("rule", "Rule", "", std::move(options), "choose a rule");
  } else {
    // With no list to choose from, the rule becomes free text. The check covers just emptiness, so
    // a mistyped id is not caught by this row.
    rule = textRow("rule", "Rule", "", "a rule id from Rules in force", validateNonEmpty("the rule id"));
  }
  openSectionForm(m, "guard-allow", "Allow an exception", "Scoped and expiring; only you can grant it",
                  {
                      std::move(rule),
                      textRow("for", "For", "1h", "1h", validateAllowFor),
                      textRow("repo", "Repository", "", "everywhere (owner/name)"),
                      textRow("branch", "Branch", "", "any branch"),
                      textRow("path", "Path", "", "any path (a glob)"),
                      textRow("note", "Note", "", "why, kept in your local record"),
                  });
}

void openGuardPackForm(Model& m) {
  std::vector<Choice> packs;
  if (m.deps().GuardPacks) packs = m.deps().GuardPacks();
  if (packs.empty()) {
    // Nothing to choose from: the card says so at once, with no form in between.
    const int back = m.nav.view == kAction ? m.act.actionBack : m.nav.view;
    ActionResult r;
    r.Title = "Add a rule pack";
    r.ErrText = "No rule packs in this build";
    (void)startActionBack(m, "Add a rule pack", back, Job{});
    // An empty Job has no work that could finish the card, so the busy mark is cleared and the
    // result filled in by hand. Both are set after startActionBack so that its own set-up of the
    // card can't undo them.
    m.act.actionBusy = false;
    m.act.actionResult = std::make_shared<const ActionResult>(std::move(r));
    return;
  }
  std::vector<std::string> values;
  helpTable help;
  for (const auto& p : packs) {
    values.push_back(p.Value);
    // Help is keyed by value, so if two packs shared a value the later text would win while both
    // stayed in the options.
    help[p.Value] = p.Help;
  }
  // Copied ahead of the call because the order in which arguments are evaluated is unspecified:
  // with values.front() and std::move(values) in the same call, the vector could already be empty
  // when front() is read.
  const std::string first = values.front();
  openSectionForm(m, "guard-pack", "Add a rule pack", "Rules already covered are skipped",
                  {
                      choiceRow("pack", "Pack", first, std::move(values), "", std::move(help)),
                      toggleRow("repo", "This repository", false,
                                "write .tessarin/guard.yaml, which your team can commit"),
                  });
}

void openGuardInitForm(Model& m) {
  openSectionForm(m, "guard-init", "Create your rules file",
                  "Writes ~/.tessarin/guard/rules.yaml; an existing file is kept",
                  {textRow("from", "Start from", "", "the starter rules (or a file path)")});
}

void openGuardInstallForm(Model& m) {
  // Write starts off, so the form opens as a preview and its button says so until the toggle is
  // turned on. The empty intent option is distinct from "off": the first adds nothing to the
  // command line, the second adds --intent=false.
  openSectionForm(m, "guard-install", "Install guard hooks", "",
                  {
                      choiceRow("host", "Agent", "claude-code", {"claude-code", "cursor", "droid"}, "",
                                guardHookAgents()),
                      toggleRow("project", "This directory only", false, "the project-level file instead of your own"),
                      choiceRow("intent", "Intent check", "", {"", "on", "off"}, "as it is",
                                {{"", "keep what is installed (off for Cursor and Droid)"},
                                 {"on", "also add the Velmora intent-check instruction"},
                                 {"off", "leave the intent check out"}}),
                      toggleRow("write", "Write", false, "make the change (a backup is saved first)"),
                  });
}

void openTeamJoinForm(Model& m) {
  // The hosted address is shown as the placeholder while the value stays empty, so leaving the row
  // alone adds no API override.
  openSectionForm(m, "team-join", "Join your team", "Fetch your organization's rules, then run a first sync",
                  {
                      textRow("org", "Organization", "", "the org from your sign-in"),
                      textRow("api", "Velmora API", "", hostedVelmoraAPI()),
                  });
}

void openFeedbackForm(Model& m) {
  std::vector<Choice> reasons;
  if (m.deps().FeedbackReasons) reasons = m.deps().FeedbackReasons();
  // The empty reason comes first and is the starting value, so a reason is optional. If the hook
  // is unset or returns nothing, "none" is the one choice and the form still works.
  std::vector<std::string> options = {""};
  helpTable help = {{"", "no reason"}};
  for (const auto& r : reasons) {
    options.push_back(r.Value);
    help[r.Value] = r.Help;
  }
  openSectionForm(m, "feedback", "Feedback on an edit", "Only identifiers are sent, never code or a diff",
                  {
                      choiceRow("verdict", "Verdict", "accept", {"accept", "reject"}, "",
                                {{"accept", "you accept the agent's edit"}, {"reject", "you reject it"}}),
                      choiceRow("reason", "Reason", "", std::move(options), "none", std::move(help)),
                      textRow("issue", "Issue", "", "from the branch name", validatePositiveInt),
                      textRow("pr", "Pull request", "", "none", validatePositiveInt),
                      textRow("task", "Task id", "", "none"),
                      textRow("decision", "Decision id", "", "none"),
                      textRow("ref", "Edit", "", "this repository's HEAD"),
                      textRow("session", "Session id", "", "unknown"),
                  });
}

// Connect and disconnect share their rows; connect selects the kind, which in turn decides the
// spec, the verb and the command line.
void openVaelaConnectForm(Model& m, bool connect) {
  std::vector<formField> fields = {
      choiceRow("host", "Agent", "claude-code", {"claude-code", "cursor", "codex"}, "", vaelaAgents()),
      toggleRow("write", "Write", false, "make the change (each file is backed up first)"),
  };
  if (connect)
    openSectionForm(m, "vaela-connect", "Connect an agent",
                    "Adds the tessarin-vaela MCP server and hook; other settings are kept", std::move(fields));
  else
    openSectionForm(m, "vaela-disconnect", "Disconnect an agent", "Removes only what Connect added",
                    std::move(fields));
}

void openVelmoraSetupForm(Model& m) {
  // The steps start switched on, and their flags are the inverted --skip ones, so a form left
  // untouched adds no skip flags. Agents starts empty on purpose: that is how the setup is left to
  // ask about them itself.
  openSectionForm(m, "velmora-setup", "Set up Velmora", "Runs in this terminal: it asks before turning anything on",
                  {
                      toggleRow("mcp", "Velmora plugin", true),
                      toggleRow("plugin-updates", "Plugin updates", true),
                      toggleRow("guard", "Guard", true),
                      toggleRow("telemetry", "Token telemetry", true),
                      toggleRow("facts", "Session facts", true),
                      textRow("agents", "Other agents", "", "ask me (or: all, none, codex,gemini)"),
                      toggleRow("intent", "Intent check", true),
                      textRow("org", "Organization", "", "the org from your sign-in"),
                  });
}

void openInitForm(Model& m) {
  // The "." is a placeholder over an empty value and matches the default in the spec, so leaving
  // the row empty means the current directory.
  openSectionForm(m, "init", "Init", "Write .tessarin/config.yaml with every setting at its default",
                  {
                      textRow("project", "Project dir", "", "."),
                      toggleRow("force", "Start over", false, "rewrite an existing config, keeping a backup"),
                  });
}

// Takes the bare command, such as "diff". The same word makes the hub key "zxmdiff" for the title
// lookup and the kind "zxm-diff" for the spec.
void openZXMForm(Model& m, const std::string& c) {
  std::string title = "ZXM ", sub;
  bool found = false;
  // Title and subtitle come from the hub's item, so the menu and the form use the same words. If
  // no item has the key, the title stays "ZXM " and the subtitle empty, and the form still opens.
  for (const auto& h : hubTable()) {
    for (const auto& it : h.Items)
      if (it.Key == "zxm" + c) {
        title += lib::ToLower(it.Label);
        sub = it.Desc;
        found = true;
        break;
      }
    // The inner break leaves just the item loop, so the flag is needed to stop the search through
    // the remaining hubs.
    if (found) break;
  }
  // Organization and tenant belong to all six commands; app and file are left out for the catalog,
  // which is not about one app's schema. The catalog calls this after its own rows, the others
  // before theirs.
  auto common = [](std::vector<formField>& out, bool app_and_file) {
    if (app_and_file) {
      out.push_back(textRow("app", "App", "", "TESSARIN_APP_ID or platform.app in config"));
      out.push_back(textRow("file", "File", "", "zxm-schema.yaml at the project root"));
    }
    out.push_back(textRow("org", "Organization", "", "the org from your sign-in"));
    out.push_back(textRow("tenant", "Tenant", "", "the tenant that holds the app"));
  };
  std::vector<formField> fields;
  if (c == "catalog") {
    fields.push_back(choiceRow("platform", "OS", "", {"", "android", "ios", "macos", "windows", "linux"}, "every OS"));
    fields.push_back(toggleRow("phone", "Phone only", false, "outputs that work on a phone without a wearable"));
    common(fields, false);
  } else {
    common(fields, true);
    if (c == "init") {
      fields.push_back(toggleRow("force", "Replace the file", false, "keeps zxm-schema.yaml.bak"));
    } else if (c == "publish") {
      fields.push_back(toggleRow("takeover", "Take over", false, "move a schema edited on the Platform to code"));
      // An empty value publishes the file; a number republishes that earlier version. The check
      // allows both and refuses text such as "v3".
      fields.push_back(textRow("from", "Republish version", "", "none: publish the file", validatePositiveInt));
    } else if (c == "pull") {
      fields.push_back(textRow("version", "Version", "", "the live version", validatePositiveInt));
    }
  }
  openSectionForm(m, "zxm-" + c, std::move(title), std::move(sub), std::move(fields));
}

// Returns false for a key it does not know, before anything in the model has changed, so the
// caller can try something else.
bool openSectionItemForm(Model& m, const std::string& key, int back) {
  // The keys are the run-together item names, not the dashed kinds. The two lambdas capture
  // nothing, which is what lets them convert to the same plain function pointer type as the named
  // openers.
  static const std::map<std::string, void (*)(Model&)> openers = {
      {"guardreport", openGuardReportForm},
      {"guardcheck", openGuardCheckForm},
      {"guardallow", openGuardAllowForm},
      {"guardpack", openGuardPackForm},
      {"guardinit", openGuardInitForm},
      {"guardinstall", openGuardInstallForm},
      {"teamjoin", openTeamJoinForm},
      {"feedback", openFeedbackForm},
      {"vaelaconnect", [](Model& x) { openVaelaConnectForm(x, true); }},
      {"vaeladisconnect", [](Model& x) { openVaelaConnectForm(x, false); }},
      {"velmorasetup", openVelmoraSetupForm},
      {"init", openInitForm},
  };
  void (*open)(Model&) = nullptr;
  std::string zxm;
  if (auto it = openers.find(key); it != openers.end()) {
    open = it->second;
  } else if (key.starts_with("zxm") &&
             std::find(kZXMCommands.begin(), kZXMCommands.end(), key.substr(3)) != kZXMCommands.end()) {
    // The bare command after the three-letter prefix: "zxmpull" gives "pull". The key "zxm" alone
    // leaves an empty rest, which is not in the list, so it was refused above.
    zxm = key.substr(3);
  } else {
    return false;
  }
  // The hub names the screen to return to; a result card or a form stands for the
  // screen it returns to itself.
  const int to = resolveBack(m, back);
  if (open)
    open(m);
  else
    openZXMForm(m, zxm);
  // The opener has already set a return view from the screen that was showing; the caller's choice
  // replaces it. Both views are checked because openGuardPackForm ends on a result card, not a
  // form, when there are no packs.
  if (m.nav.view == kForm)
    m.forms.formBack = to;
  else if (m.nav.view == kAction)
    m.act.actionBack = to;
  return true;
}

// ---- Run button, question and command line --------------------------------------------------

void sectionFormRefresh(Model& m) {
  // The label depends on the verdict and Write rows, so this has to run again after either
  // changes, not just on opening. It does nothing when no form is open or the form has no run row.
  form* f = m.forms.form.get();
  if (!f) return;
  formField* run = f->field("run");
  if (!run) return;
  const std::string verb = kindVerb(*f, m.forms.formKind);
  run->Label = verb;
  // Cleared on each pass, so the hint about Write disappears once the toggle is on.
  run->Hint.clear();
  // Forms without a write row skip this and keep the plain verb. For guard-install with Write off,
  // the button reads "Preview" with the hint "turn on Write to install"; with Write on it reads
  // "Install".
  if (const formField* w = f->field("write"); w && w->Kind == kToggleField && !w->Bool) {
    run->Label = "Preview";
    run->Hint = "turn on Write to " + lib::ToLower(verb);
  }
}

// Returns the question and the label of its confirming button, built from the form's current
// values. An empty result means there is nothing to ask, which is also the answer when no form is
// open.
sectionQuestion sectionFormQuestion(const Model& m) {
  const form* f = m.forms.form.get();
  if (!f) return {};
  const std::string& kind = m.forms.formKind;
  if (kind == "init") {
    // Asked just for the rewrite, since that replaces an existing file; a plain init goes ahead
    // without a question.
    if (f->Bool("force")) return {"Rewrite .tessarin/config.yaml? The old one is kept", "Rewrite"};
    return {};
  }
  if (kind == "feedback") {
    const std::string verb = verdictVerb(*f);
    return {"Send " + lib::ToLower(verb) + " for this edit to Velmora?", verb};
  }
  if (kind == "zxm-init") {
    if (f->Bool("force")) return {"Replace zxm-schema.yaml? A backup is kept", "Replace"};
    return {"Write zxm-schema.yaml?", "Write"};
  }
  if (kind == "zxm-pull") return {"Write the app's schema to zxm-schema.yaml?", "Write"};
  if (kind == "team-join") return {"Join your team and apply its rules here?", "Join"};
  if (kind == "guard-init") return {"Write ~/.tessarin/guard/rules.yaml?", "Write"};
  if (kind == "guard-pack")
    return {"Add " + f->Str("pack") + " to " + (f->Bool("repo") ? "this repository's rules" : "your rules") + "?",
            "Add"};
  if (kind == "guard-allow") {
    // Joins whichever limits are filled in, with "in" before the first one. Repository acme/app
    // and branch main give "in acme/app main"; with none filled in, the text says "everywhere", so
    // the widest scope is spelled out before it is granted.
    std::string scope;
    for (const char* k : {"repo", "branch", "path"}) {
      const std::string v = f->Str(k);
      if (!v.empty()) scope += (scope.empty() ? "in " : " ") + v;
    }
    if (scope.empty()) scope = "everywhere";
    std::string period = f->Str("for");
    // An empty For is valid in the form, so the question names the period that will apply instead
    // of showing a gap.
    if (period.empty()) period = "1h";
    return {"Allow " + f->Str("rule") + " " + scope + " for " + period + "?", "Allow"};
  }
  if (kind == "zxm-publish") {
    if (f->Bool("takeover")) return {"Publish and move the schema to code?", "Publish"};
    return {"Publish as the app's next version?", "Publish"};
  }
  return {};
}

// Builds the command line equivalent to the form as it stands. With display set, the result is
// meant for the screen and may differ from the line to copy, so it should not be run.
std::string sectionFormCommand(const Model& m, bool display) {
  const form* f = m.forms.form.get();
  if (!f) return {};
  const std::string& kind = m.forms.formKind;
  std::vector<std::string> args;
  // These values have no flag in the specs, so they go in as positional arguments; at most one of
  // the three applies to a given kind.
  if (kind == "guard-pack") args.push_back(f->Str("pack"));
  if (kind == "guard-allow") args.push_back(f->Str("rule"));
  if (kind == "guard-check") args.push_back(f->Str("command"));
  std::string line = f->Command(args, display);
  if (kind == "feedback") {
    const std::string base = "tessarin feedback";
    // The verdict goes right behind the base command, ahead of the flags: "tessarin feedback
    // accept --issue 42". It is quoted here because it is spliced in after Command has built the
    // line. If the base text isn't found, the line is left as it was.
    if (auto at = line.find(base); at != std::string::npos)
      line.replace(at, base.size(), base + " " + shellQuote(f->Str("verdict")));
  } else if (kind == "guard-install") {
    // An empty choice means keep what is installed, so neither suffix is added and the command
    // does not mention intent.
    const std::string intent = f->Str("intent");
    if (intent == "on") line += " --intent";
    if (intent == "off") line += " --intent=false";
  }
  return display ? visibleLine(std::move(line)) : line;
}

// Returns separate arguments, not a shell line, so the values are left unquoted. With Guard off,
// the other steps on and "none" under Other agents, the result is --skip-guard, --agents, none.
std::vector<std::string> velmoraSetupFlags(const form& f) {
  std::vector<std::string> out;
  for (const char* step : {"mcp", "plugin-updates", "guard", "telemetry", "facts", "intent"}) {
    // Tracks whether the row exists apart from its value. A step whose row is missing counts as
    // off and is skipped, so a step is left in only when its toggle is there and switched on.
    bool has = false, on = false;
    for (const auto& x : f.fields)
      if (x.Key == step) {
        has = true;
        on = x.Bool;
        break;
      }
    if (!has || !on) out.push_back(std::string("--skip-") + step);
  }
  // Left out when empty, because the setup then asks about agents itself; an empty argument would
  // not say the same thing.
  if (const std::string a = f.Str("agents"); !a.empty()) {
    out.push_back("--agents");
    out.push_back(a);
  }
  if (const std::string o = f.Str("org"); !o.empty()) {
    out.push_back("--org");
    out.push_back(o);
  }
  return out;
}

}  // namespace tui
