/*
 * Gives the command tree the help it shows before parsing: groups for the root's commands, and
 * fixed texts for the commands that have a row in a constant table. applyHelp files the root's
 * commands under their groups, then ApplyTree walks down from the root, carrying each command's
 * help key so that a lookup needs no climb back to the parents. At each command it first declares
 * the groups its subcommands name, then swaps in the texts, then descends. The table is checked at
 * compile time, because the lookup relies on its order.
 */
#include "cli/help_overrides.h"

#include <set>

#include "cli/help.h"
#include "cli/traits.h"
#include "lib/sorted_words.h"
#include "lib/text.h"

namespace cli {

namespace {

// The hand-written texts as constant data, sorted by key: applying them reads the rows
// by binary search and builds nothing.
struct HelpRow {
  // The command's words joined by single spaces, without the program name, such as "org list". The
  // root's key is empty, so no row matches it.
  std::string_view key;
  helpEntry entry;
};

// A key sorts before the longer keys that begin with it, so a group's row comes ahead of its
// subcommands: "org", then "org delete", "org list", "org show". The tests also hold each row to a
// long text with no surrounding whitespace, and to an example that starts with an indented comment
// line and ends without a newline.
constexpr HelpRow kHelpRows[] = {
    {"api-key",
     {"List and manage API keys",
      "Work with the API keys in your organization. Each subcommand calls the\n"
      "Tessarin platform API, so you must be signed in.\n"
      "\n"
      "tessarin api-key list prints a table (JSON with --json); the other subcommands\n"
      "print the result as JSON. Use tessarin api-key revoke to turn a key off and\n"
      "tessarin api-key delete to remove it. To browse keys interactively, open\n"
      "tessarin ui.",
      "  # List keys\n"
      "  tessarin api-key list\n"
      "\n"
      "  # Revoke one\n"
      "  tessarin api-key revoke key_123"}},
    {"api-key delete",
     {"Delete an API key",
      "Deletes the API key with the given ID through the platform API. It does not\n"
      "ask for confirmation, so check the ID first with tessarin api-key show. Needs\n"
      "you to be signed in and network access. Prints the result as JSON.",
      "  # Check what you are about to delete\n"
      "  tessarin api-key show key_123\n"
      "\n"
      "  # Delete it\n"
      "  tessarin api-key delete key_123"}},
    {"api-key list",
     {"List your API keys",
      "Lists the API keys in your organization as a table. Needs you to be signed in\n"
      "and network access. With --json it prints the result as JSON.",
      "  # List keys\n"
      "  tessarin api-key list\n"
      "\n"
      "  # As JSON\n"
      "  tessarin api-key list --json"}},
    {"api-key revoke",
     {"Revoke an API key",
      "Revokes the API key with the given ID so it stops working. It does not ask\n"
      "for confirmation. Use it when a key may have leaked. Needs you to be signed in\n"
      "and network access. Prints the result as JSON.",
      "  # Revoke a key\n"
      "  tessarin api-key revoke key_123"}},
    {"api-key show",
     {"Show one API key",
      "Prints the details of the API key with the given ID. Needs you to be\n"
      "signed in and network access. Prints the result as JSON.",
      "  # Show a key\n"
      "  tessarin api-key show key_123\n"
      "\n"
      "  # Compact JSON for scripts\n"
      "  tessarin api-key show key_123 --json"}},
    {"org",
     {"List and manage your organizations",
      "Work with the organizations your account belongs to. Each subcommand calls\n"
      "the Tessarin platform API, so you must be signed in.\n"
      "\n"
      "tessarin org list prints a table (JSON with --json); the other subcommands print\n"
      "the result as JSON. Pass --org or set TESSARIN_ORG_ID to act on a specific\n"
      "organization. To browse them interactively, open tessarin ui.",
      "  # List your organizations\n"
      "  tessarin org list\n"
      "\n"
      "  # Show one\n"
      "  tessarin org show org_acme_xyz --json"}},
    {"org delete",
     {"Delete an organization",
      "Deletes the organization with the given ID through the platform API. It\n"
      "does not ask for confirmation, so check the ID first with tessarin org show.\n"
      "Needs you to be signed in and network access. Prints the result as JSON.",
      "  # Check what you are about to delete\n"
      "  tessarin org show org_acme_xyz\n"
      "\n"
      "  # Delete it\n"
      "  tessarin org delete org_acme_xyz"}},
    {"org list",
     {"List your organizations",
      "Lists the organizations your account belongs to as a table. Needs you to be\n"
      "signed in and network access. With --json it prints the result as JSON.",
      "  # List organizations\n"
      "  tessarin org list\n"
      "\n"
      "  # Pipe the JSON to another tool\n"
      "  tessarin org list --json | jq '.'"}},
    {"org show",
     {"Show one organization",
      "Prints the details of the organization with the given ID. Needs you to be\n"
      "signed in and network access. Prints the result as JSON.",
      "  # Show an organization\n"
      "  tessarin org show org_acme_xyz\n"
      "\n"
      "  # Compact JSON for scripts\n"
      "  tessarin org show org_acme_xyz --json"}},
    {"project",
     {"List and manage your projects",
      "Work with the projects in your organization. Each subcommand calls the\n"
      "Tessarin platform API, so you must be signed in.\n"
      "\n"
      "tessarin project list prints a table (JSON with --json); the other subcommands\n"
      "print the result as JSON. Pass --org and --tenant (or set TESSARIN_ORG_ID and\n"
      "TESSARIN_TENANT_ID) to choose the scope. To browse them interactively, open\n"
      "tessarin ui.",
      "  # List projects\n"
      "  tessarin project list\n"
      "\n"
      "  # Show one\n"
      "  tessarin project show proj_123 --json"}},
    {"project delete",
     {"Delete a project",
      "Deletes the project with the given ID through the platform API. It does\n"
      "not ask for confirmation, so check the ID first with tessarin project show.\n"
      "Needs you to be signed in and network access. Prints the result as JSON.",
      "  # Check what you are about to delete\n"
      "  tessarin project show proj_123\n"
      "\n"
      "  # Delete it\n"
      "  tessarin project delete proj_123"}},
    {"project list",
     {"List your projects",
      "Lists the projects for your tenant as a table. Needs you to be signed in and\n"
      "network access. With --json it prints the result as JSON.",
      "  # List projects\n"
      "  tessarin project list\n"
      "\n"
      "  # List projects of another organization, as JSON\n"
      "  tessarin project list --org org_acme_xyz --json"}},
    {"project show",
     {"Show one project",
      "Prints the details of the project with the given ID. Needs you to be\n"
      "signed in and network access. Prints the result as JSON.",
      "  # Show a project\n"
      "  tessarin project show proj_123\n"
      "\n"
      "  # Compact JSON for scripts\n"
      "  tessarin project show proj_123 --json"}},
};

// A row out of order could be missed by the binary search, leaving that command with its old texts
// and no error at run time. This turns such a slip into a failed build.
static_assert(lib::SortedUniqueBy(kHelpRows, &HelpRow::key), "kHelpRows must be sorted by key, each key once");

// The result points into the constant table, so it stays valid for the whole run and nobody frees
// it. Null means the command has no row and keeps the texts it was registered with.
const helpEntry* FindHelpOverride(std::string_view key) {
  const HelpRow* row = lib::FindSortedBy(kHelpRows, key, &HelpRow::key);
  return row ? &row->entry : nullptr;
}

// Cuts newlines and carriage returns from the end only, so "a\r\n\n" becomes "a" and an empty view
// stays empty. Examples need this instead of TrimSpace, which would also strip the two-space
// indent of their first line. The result is a view into the same characters.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Step 3 of applyHelp at one command, then its subcommands; `key` is helpKey(c).
void ApplyTree(lib::cmd::Command& c, const std::string& key) {
  // Holds the identifiers declared during this call, for this parent alone; each level of the
  // recursion starts with an empty set.
  std::set<std::string> added;
  for (lib::cmd::Command* sub : c.Commands()) {
    const std::string& id = sub->group_id;
    // Three kinds of subcommand need nothing: one without a group, one whose group the parent
    // already has, and one whose group was just added for a sibling. With two subcommands in
    // "streams", the first adds the group and the second is skipped here.
    if (id.empty() || c.ContainsGroup(id) || added.count(id)) continue;
    // The parser refuses a group identifier that names no group of the parent.
    c.groups.push_back({id, "Commands"});
    added.insert(id);
  }
  // The three texts are replaced together. A row with an empty field would therefore blank that
  // text on the command, not leave the registered one in place.
  if (const helpEntry* e = FindHelpOverride(key)) {
    c.short_help = e->Short;
    c.long_help = lib::TrimSpace(e->Long);
    c.example = TrimTrailingNewlines(e->Example);
  }
  // Each child's key is built from this command's key, so the walk must go from parent to child.
  // It ends at commands that have no subcommands.
  for (lib::cmd::Command* sub : c.Commands()) ApplyTree(*sub, childHelpKey(c, key, *sub));
}

}  // namespace

// A map copy of the table for callers that want to iterate or look up by key; ApplyTree does not
// use it. It is built on the first call and kept until the program ends. The entries are still
// views of the constant texts, and std::less<> lets a lookup take a string_view without making a
// string.
const std::map<std::string, helpEntry, std::less<>>& helpOverrides() {
  static const std::map<std::string, helpEntry, std::less<>> table = [] {
    std::map<std::string, helpEntry, std::less<>> m;
    for (const HelpRow& r : kHelpRows) m.emplace(std::string(r.key), r.entry);
    return m;
  }();
  return table;
}

// The groups have to be in place before ApplyTree runs: it gives the title "Commands" to any group
// identifier the root does not contain, which would take the place of the proper title.
void applyHelp(lib::cmd::Command& root) {
  for (const auto& g : HelpGroups()) {
    // A group the root already has keeps its own title and position. If "build" is there as
    // "Make", it is not added again.
    if (!root.ContainsGroup(g.id)) root.groups.push_back({g.id, g.title});
    // Only the root's direct children are compared, so a nested command such as "mock start" gets
    // no group here. A match overwrites the group the command had; a command that no group lists
    // keeps its own.
    for (const char* name : g.commands) {
      // A listed command that does not exist is skipped.
      for (lib::cmd::Command* c : root.Commands())
        if (c->NameView() == name) c->group_id = g.id;
    }
  }
  // The help command sits in "Other" with completion; our parser makes no completion
  // command of its own, so the table's row places ours.
  if (lib::cmd::Command* help = root.HelpCommand()) help->group_id = "other";
  ApplyTree(root, helpKey(root));
  applyTraits(root);
}

}  // namespace cli
