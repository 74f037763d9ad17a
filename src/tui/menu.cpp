// The fixed tables of the interface: the home menu, the section hubs and the labels of
// the screens a result can jump to. Each is built on first use.
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/text.h"
#include "tui/model.h"

namespace tui {

namespace {

// The rows as they stand when signed out; menu() hands out a copy and changes the sign-in row
// there. The order is part of the contract, because menu() finds that row by its index. The fourth
// value is filled only on the row that opens a run (Build on install, Run locally on mock, Account
// on login, Cloud on orgs, Tools on doctor), so a row put ahead of one of these falls into the run
// before it. The last value is 0 for the first nine rows, 1 for the next nine and 2 for the
// remaining ten.
const std::vector<menuItem>& baseMenu() {
  // A function-local static is built once, on the first call, and the reference returned stays
  // good until the program ends.
  static const std::vector<menuItem> rows = {
      {"install", "Install", "Add the runtime and SDK packages for your app's platforms", "Build", "i", 0},
      {"sync", "Sync", "Install exactly what tessarin.lock pins", "", "s", 0},
      {"env", "Env", "Paths, identity and the detected app type", "", "e", 0},
      {"init", "Init", "Set up this directory as an app project (.tessarin/config.yaml)", "", "", 0},
      {"zxmhub", "ZXM Schema", "Keep the app's ZXM Schema in zxm-schema.yaml, check it and publish it", "", "", 0},
      {"mock", "Mock data", "Stream mock wearable data to your app over WebSocket", "Run locally", "m", 0},
      {"connect", "Connect an app", "Mock endpoints and client snippets to point your app at", "", "n", 0},
      {"local", "Local platform", "Run the Tessarin platform on this machine for SDK work", "", "p", 0},
      {"receiver", "ZXI receiver", "Receive ZXI exports from Tessarin Vaela over HTTP", "", "v", 0},
      {"login", "Sign in", "Authenticate this machine with your Tessarin account", "Account", "a", 1},
      {"whoami", "Whoami", "Show the signed-in account", "", "", 1},
      {"authstatus", "Auth status", "Where credentials load from, and why they fail", "", "", 1},
      {"usage", "Usage & plan", "Plan, entitlements and Orvi meters", "", "$", 1},
      {"orgs", "Orgs", "Organizations for this account", "Cloud", "", 1},
      {"projects", "Projects", "Projects in the active org", "", "", 1},
      {"apikeys", "API keys", "API keys in the active org", "", "", 1},
      {"orvi", "Orvi", "Chat with Orvi, Tessarin's state-aware assistant", "", "y", 1},
      {"velmorahub", "Velmora", "Set up Velmora, guard your coding agents, team rules, token telemetry", "", "g", 1},
      {"doctor", "Doctor", "Diagnose environment, runtime, auth and ports", "Tools", "d", 2},
      {"explain", "Explain", "Plain-language primers on Tessarin concepts", "", "x", 2},
      {"config", "Config", "Resolved CLI configuration and where it comes from", "", "c", 2},
      {"settings", "Settings", "Theme, light or dark, and motion", "", ",", 2},
      {"update", "Update", "Check for a newer tessarin and install it", "", "u", 2},
      {"version", "Version", "CLI version and build info", "", "", 2},
      {"mcp", "MCP", "Connect AI agents to Tessarin over MCP", "", "", 2},
      {"vaelahub", "Connect with Vaela", "Let your coding agents adapt to how you are doing", "", "", 2},
      {"help", "Help", "Keyboard shortcuts and tips", "", "?", 2},
      {"quit", "Quit", "Leave the Tessarin TUI", "", "q", 2},
  };
  return rows;
}

}  // namespace

// Returns a copy, so the sign-out wording is not written into the shared table: a call made after
// signing out starts from the plain "Sign in" row again.
std::vector<menuItem> menu(const Model& m) {
  std::vector<menuItem> rows = baseMenu();
  if (m.acct.status.LoggedIn) {
    // Index 9 is the login row, as the nine rows from install to receiver stand before it at 0 to
    // 8. Nothing checks this, so adding, removing or moving a row above login means changing the
    // index too; otherwise another entry would turn into "Sign out".
    menuItem& r = rows[9];
    // The key changes along with the words, so a signed-in menu has a "logout" row and no "login"
    // row. The group, the shortcut "a" and the last value of the row are left as they were.
    r.Key = "logout";
    r.Label = "Sign out";
    r.Desc = "Sign out of this machine";
    // The email follows a middle dot when the status has one; without it the description ends at
    // "Sign out of this machine", with no trailing separator.
    if (!m.acct.status.Email.empty()) r.Desc += " · " + m.acct.status.Email;
  }
  return rows;
}

// Hubs nest by key. The items guardhub, teamhub and telemetryhub of the first hub are themselves
// hubs further down, and each of those names velmorahub in its fifth value. The other three hubs
// leave that value empty and are reached by a home menu row of the same key. A renamed hub key
// therefore has to change in its own entry, in the item or menu row that leads to it, and in the
// hubs that name it. The last value of an item is its command line, empty for the Dashboard, which
// has none.
const std::vector<hubDef>& hubTable() {
  // The six section hubs in their fixed order: where two hubs could list an item, the
  // first one in this order owns it (breadcrumbs, jump labels, the palette).
  static const std::vector<hubDef> hubs = {
      {"velmorahub",
       "Velmora",
       "Connect this machine to Velmora and hold your coding agents to your team's rules",
       "Cloud",
       "",
       {
           {"velmorasetup", "Set up Velmora", "Sign in, MCP server, guard, token telemetry and intent check, in one go",
            "tessarin velmora setup"},
           {"velmoracheck", "Setup check", "What is set up on this machine, changing nothing",
            "tessarin velmora setup --check"},
           {"guardhub", "Guard", "Status, report, rules, exceptions and hooks for your coding agents", "tessarin guard"},
           {"teamhub", "Team", "Your organization's rules: status, sync, join, share decisions, leave",
            "tessarin guard team"},
           {"telemetryhub", "Token telemetry", "Claude Code token counts for Velmora: status, turn on, turn off",
            "tessarin velmora telemetry"},
           {"feedback", "Feedback on an edit", "Accept or reject the edit a coding agent just made",
            "tessarin feedback"},
           {"velmora", "Dashboard", "Open " + std::string(config::kVelmoraConsoleHost) + "/agents in your browser",
            ""},
       }},
      {"guardhub",
       "Guard",
       "Check what coding agents are about to do against your rules, before it runs",
       "Cloud",
       "velmorahub",
       {
           {"guardstatus", "Status", "Sign-in, team policy, sync health, and what each agent enforces",
            "tessarin guard status"},
           {"guardreport", "Report", "What the guard stopped, asked and let through over a period",
            "tessarin guard report"},
           {"guardrules", "Rules in force", "The rules and active exceptions in this directory",
            "tessarin guard rules"},
           {"guardcheck", "Check a command", "What the guard would do with a shell command, without running it",
            "tessarin guard check"},
           {"guardallow", "Allow an exception", "Let a blocked action through, scoped and for a limited time",
            "tessarin guard allow"},
           {"guardpack", "Add a rule pack", "Opt-in rules: risky changes, personal data", "tessarin guard rules add"},
           {"guardinstall", "Install hooks", "Hook the guard into Claude Code, Cursor or Factory Droid",
            "tessarin guard install"},
           {"guardinit", "Create rules file", "Write ~/.tessarin/guard/rules.yaml from the starter set or a file",
            "tessarin guard init"},
           {"guardsetup", "Quick setup", "Join your team and hook Claude Code, in one step",
            "tessarin guard team join && tessarin guard install --write"},
       }},
      {"teamhub",
       "Team",
       "Apply your organization's agent rules here, ahead of your own",
       "Cloud",
       "velmorahub",
       {
           {"teamstatus", "Status", "Organization, policy version, last sync and its error",
            "tessarin guard team status"},
           {"teamrules", "Team rules", "Your organization's rules on this machine (read-only)", "tessarin guard rules"},
           {"teamsync", "Sync now", "Fetch the current rules and upload the day totals", "tessarin guard sync"},
           {"teamjoin", "Join", "Enforce your organization's rules on this machine", "tessarin guard team join"},
           {"teamdecisions", "Share decisions", "Turn sharing each guard intervention with Velmora on or off",
            "tessarin guard team decisions"},
           {"teamleave", "Leave", "Stop using your organization's rules here", "tessarin guard team leave"},
       }},
      {"telemetryhub",
       "Token telemetry",
       "Claude Code token counts for Velmora: never prompts, responses, code or paths",
       "Cloud",
       "velmorahub",
       {
           {"telemetrystatus", "Status", "Is it on and working, and your own numbers (7 days)",
            "tessarin velmora telemetry status"},
           {"telemetryon", "Turn on", "Says what is sent and asks you, then sets up Claude Code",
            "tessarin velmora telemetry on"},
           {"telemetryoff", "Turn off", "Remove the settings it added and revoke the credential",
            "tessarin velmora telemetry off"},
       }},
      {"zxmhub",
       "ZXM Schema",
       "Keep an app's ZXM Schema in zxm-schema.yaml, check it and publish it",
       "Build",
       "",
       {
           {"zxmcatalog", "Catalog", "The outputs a schema can declare, and how well each works per OS",
            "tessarin zxm catalog"},
           {"zxminit", "Init", "Write the app's schema (or the starter) to zxm-schema.yaml", "tessarin zxm init"},
           {"zxmvalidate", "Validate", "Run the Platform's publish checks, saving nothing", "tessarin zxm validate"},
           {"zxmdiff", "Diff", "What zxm-schema.yaml changes from the live version", "tessarin zxm diff"},
           {"zxmpublish", "Publish", "Publish zxm-schema.yaml as the app's next version", "tessarin zxm publish"},
           {"zxmpull", "Pull", "Write the live version (or another) to zxm-schema.yaml", "tessarin zxm pull"},
       }},
      {"vaelahub",
       "Connect with Vaela",
       "Let your coding agents adapt to how you are doing",
       "Tools",
       "",
       {
           {"vaelastatus", "Status", "Is it on, what agents get now, and which agents have it", "tessarin vaela status"},
           {"vaelaconnect", "Connect an agent", "Claude Code, Cursor or Codex: preview, then add the hook and MCP server",
            "tessarin vaela connect"},
           {"vaeladisconnect", "Disconnect an agent", "Remove only what Connect added", "tessarin vaela disconnect"},
           {"vaelareport", "Test report", "How far along the test is, or whether it helped",
            "tessarin vaela trial report"},
       }},
  };
  // The vector is const once built, so pointers into it, such as those findHub returns, stay valid
  // for the rest of the run.
  return hubs;
}

// Looks a hub up by exact key and returns a pointer into the static table, which the caller must
// not free. Keys of plain items do not count: "guardhub" gives the Guard hub, while "guardstatus"
// gives null.
const hubDef* findHub(std::string_view key) {
  // The loop variable has to be a reference, because its address is returned; a copy would leave
  // the caller with a dangling pointer.
  for (const auto& h : hubTable())
    if (h.Key == key) return &h;
  // Callers have to test for null, which is the answer to an empty or unknown key.
  return nullptr;
}

// Searches the home menu, then the fixed list, then the hub items, and returns the first match. So
// "zxmhub" gives "ZXM Schema" from the menu, "replay" gives "Replay" from the fixed list, and
// "guardstatus" gives "Guard: Status" from the hubs.
std::optional<std::string> gotoLabel(const Model& m, const std::string& key) {
  if (key.empty()) return std::nullopt;
  // Goes through menu() and not baseMenu(), so that the account row matches the sign-in state. The
  // label is copied into the result, since the vector returned by menu() is gone after the loop.
  for (const auto& r : menu(m))
    if (r.Key == key) return r.Label;
  // Screens without a row in the base menu. "logout" is here for the signed-out case; when signed
  // in, the menu row of the same key answers first with the same words.
  static const std::vector<std::pair<std::string, std::string>> fixed = {
      {"logout", "Sign out"}, {"authrefresh", "Refresh sign-in"}, {"replay", "Replay"},
      {"record", "Record"},   {"cleanup", "Clean up"},            {"runtime", "Runtime"},
  };
  for (const auto& [k, label] : fixed)
    if (k == key) return label;
  for (const auto& h : hubTable()) {
    for (const auto& it : h.Items) {
      if (it.Key != key) continue;
      // Items of this hub stand alone, as in "Guard" or "Set up Velmora". The others need the
      // hub's title in front, because four hubs have an item called "Status" and the bare label
      // would not tell them apart.
      if (h.Key == "velmorahub") return it.Label;
      return h.Title + ": " + it.Label;
    }
  }
  // A key found in none of the three places has no label. "login" ends here while signed in, since
  // menu() has replaced its row by then.
  return std::nullopt;
}

}  // namespace tui
