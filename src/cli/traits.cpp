/*
 * Answers what a command does, as six yes/no traits, for a tree node, a path or a whole typed
 * line. A constant table keyed by path is the source; applyTraits stamps its rows onto the command
 * tree as string annotations, and traitsOf prefers those annotations to the table. traitsForLine
 * resolves a typed line against the tree held in g_root and then adjusts the traits for flags that
 * change what the command does. lineTraits and classifyFix reduce that result to whether the line
 * may be run unprompted and whether it needs a person. Apart from help requests, no line is found
 * until SetTraitsRoot has been given a tree.
 */
#include "cli/traits.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <vector>

#include "lib/cmd.h"
#include "lib/coded.h"
#include "lib/text.h"

namespace cli {

namespace {

// Borrowed, not owned: the tree must stay alive for as long as it is set here.
lib::cmd::Command* g_root = nullptr;
void (*g_complete)() = nullptr;

// Takes the values in the declaration order of cmdTraits, so reordering that struct's fields would
// change the meaning of every table row without a compile error.
constexpr cmdTraits T(bool auth, bool net, bool writes, bool destr, bool longr, bool inter) {
  return cmdTraits{auth, net, writes, destr, longr, inter};
}

// The traits of each command, by its path below the root, sorted by path so that a
// lookup is a binary search over constant data (no table is built at start-up).
struct TraitRow {
  std::string_view key;
  cmdTraits traits;
};

//  T(auth, net, writes, destr, longr, inter)
constexpr TraitRow kTraitRows[] = {
    {"api-key delete", T(1, 1, 0, 1, 0, 0)},
    {"api-key list", T(1, 1, 0, 0, 0, 0)},
    {"api-key revoke", T(1, 1, 0, 1, 0, 0)},
    {"api-key show", T(1, 1, 0, 0, 0, 0)},
    {"auth refresh", T(1, 1, 1, 0, 0, 0)},
    {"auth status", T(0, 0, 0, 0, 0, 0)},
    {"completion", T(0, 0, 0, 0, 0, 0)},
    {"config path", T(0, 0, 0, 0, 0, 0)},
    {"config show", T(0, 0, 0, 0, 0, 0)},
    {"doctor", T(0, 1, 0, 0, 0, 0)},
    {"env", T(0, 0, 0, 0, 0, 0)},
    {"explain", T(0, 0, 0, 0, 0, 0)},
    {"feedback", T(0, 0, 0, 0, 0, 0)},
    {"feedback accept", T(1, 1, 0, 0, 0, 1)},
    {"feedback reject", T(1, 1, 0, 0, 0, 1)},
    {"guard allow", T(0, 0, 1, 0, 0, 1)},
    {"guard check", T(0, 0, 0, 0, 0, 0)},
    {"guard init", T(0, 0, 1, 0, 0, 0)},
    {"guard install", T(0, 0, 1, 0, 0, 0)},
    {"guard report", T(0, 0, 0, 0, 0, 0)},
    {"guard rules", T(0, 0, 0, 0, 0, 0)},
    {"guard rules add", T(0, 0, 1, 0, 0, 1)},
    {"guard status", T(0, 0, 0, 0, 0, 0)},
    {"guard sync", T(1, 1, 1, 0, 0, 0)},
    {"guard team decisions", T(0, 0, 1, 0, 0, 1)},
    {"guard team join", T(1, 1, 1, 0, 0, 0)},
    {"guard team leave", T(0, 0, 1, 0, 0, 0)},
    {"guard team status", T(0, 0, 0, 0, 0, 0)},
    {"init", T(0, 0, 1, 0, 0, 0)},
    {"install", T(1, 1, 1, 0, 0, 0)},
    {"local", T(0, 0, 1, 0, 1, 0)},
    {"local cleanup", T(0, 0, 1, 1, 0, 1)},
    {"login", T(0, 1, 1, 0, 0, 1)},
    {"logout", T(0, 1, 1, 0, 0, 0)},
    {"mcp", T(0, 0, 0, 0, 0, 0)},
    {"mcp serve", T(0, 0, 0, 0, 1, 0)},
    {"mock", T(0, 0, 0, 0, 0, 0)},
    {"mock describe", T(0, 0, 0, 0, 0, 0)},
    {"mock list-scenarios", T(0, 0, 0, 0, 0, 0)},
    {"mock record", T(0, 0, 1, 0, 1, 0)},
    {"mock replay", T(0, 0, 0, 0, 1, 0)},
    {"mock start", T(0, 0, 0, 0, 1, 0)},
    {"org delete", T(1, 1, 0, 1, 0, 0)},
    {"org list", T(1, 1, 0, 0, 0, 0)},
    {"org show", T(1, 1, 0, 0, 0, 0)},
    {"orvi", T(1, 1, 0, 0, 1, 1)},
    {"orvi chat", T(1, 1, 0, 0, 0, 1)},
    {"orvi personas", T(1, 1, 0, 0, 0, 0)},
    {"orvi personas show", T(1, 1, 0, 0, 0, 0)},
    {"orvi sessions show", T(1, 1, 0, 0, 0, 0)},
    {"orvi version", T(0, 0, 0, 0, 0, 0)},
    {"project delete", T(1, 1, 0, 1, 0, 0)},
    {"project list", T(1, 1, 0, 0, 0, 0)},
    {"project show", T(1, 1, 0, 0, 0, 0)},
    {"receiver", T(0, 0, 1, 0, 1, 0)},
    {"runtime current", T(0, 0, 0, 0, 0, 0)},
    {"runtime install", T(0, 0, 1, 0, 0, 0)},
    {"runtime upgrade", T(1, 1, 1, 0, 0, 0)},
    {"sync", T(1, 1, 1, 0, 0, 0)},
    {"ui", T(0, 0, 0, 0, 1, 1)},
    {"update", T(0, 1, 1, 0, 0, 1)},
    {"update auto", T(0, 0, 1, 0, 0, 0)},
    {"usage", T(1, 1, 0, 0, 0, 0)},
    {"vaela connect", T(0, 0, 1, 0, 0, 0)},
    {"vaela disconnect", T(0, 0, 1, 0, 0, 0)},
    {"vaela status", T(0, 0, 0, 0, 0, 0)},
    {"vaela trial", T(0, 0, 0, 0, 0, 0)},
    {"vaela trial report", T(0, 0, 0, 0, 0, 0)},
    {"velmora ai-link", T(1, 1, 0, 0, 0, 0)},
    {"velmora setup", T(1, 1, 1, 0, 0, 1)},
    {"velmora telemetry facts nudges", T(0, 0, 1, 0, 0, 0)},
    {"velmora telemetry facts off", T(0, 0, 1, 1, 0, 0)},
    {"velmora telemetry facts on", T(0, 0, 1, 0, 0, 1)},
    {"velmora telemetry facts show", T(0, 0, 0, 0, 0, 0)},
    {"velmora telemetry off", T(0, 1, 1, 1, 0, 0)},
    {"velmora telemetry on", T(1, 1, 1, 0, 0, 1)},
    {"velmora telemetry proxy", T(1, 1, 0, 0, 0, 0)},
    {"velmora telemetry status", T(0, 1, 0, 0, 0, 0)},
    {"version", T(0, 0, 0, 0, 0, 0)},
    {"whoami", T(1, 1, 0, 0, 0, 0)},
    {"zxm catalog", T(1, 1, 0, 0, 0, 0)},
    {"zxm diff", T(1, 1, 0, 0, 0, 0)},
    {"zxm init", T(1, 1, 1, 0, 0, 0)},
    {"zxm publish", T(1, 1, 0, 0, 0, 1)},
    {"zxm pull", T(1, 1, 1, 0, 0, 0)},
    {"zxm validate", T(1, 1, 0, 0, 0, 0)},
};

// Compares neighbours with a strict less-than, so a repeated key fails just as a misplaced one
// does. A path sorts ahead of its own subcommands: "guard rules", then "guard rules add", then
// "guard status".
constexpr bool SortedUnique() {
  for (size_t i = 1; i < std::size(kTraitRows); ++i)
    if (!(kTraitRows[i - 1].key < kTraitRows[i].key)) return false;
  return true;
}
static_assert(SortedUnique(), "kTraitRows must be sorted by key, each key once");

// The row for `key`, or null.
const cmdTraits* FindTraits(std::string_view key) {
  const TraitRow* end = std::end(kTraitRows);
  const TraitRow* it =
      std::lower_bound(std::begin(kTraitRows), end, key, [](const TraitRow& r, std::string_view k) { return r.key < k; });
  // lower_bound gives the first row not below the key, which need not match: "zeta" lands on "zxm
  // catalog" and is turned down by the comparison. A key past the last row gives end, which must
  // be ruled out before it is dereferenced. The pointer is into constant data, so it stays valid.
  return it != end && it->key == key ? &it->traits : nullptr;
}

// Name i belongs to field i of TraitFields, so the two lists and the indexes in kKeysSorted have
// to change together.
const char* kKeys[6] = {"requires_auth", "network", "writes_files", "destructive", "long_running", "interactive"};

// Indexes into kKeys in the keys' sorted order.
constexpr int kKeysSorted[6] = {3, 5, 4, 1, 0, 2};

// The pointers lead into t and are good only while t lives; they let one loop read or write the
// fields by index.
std::array<bool*, 6> TraitFields(cmdTraits& t) {
  return {&t.RequiresAuth, &t.Network, &t.WritesFiles, &t.Destructive, &t.LongRunning, &t.Interactive};
}

// `key` is helpKey(c).
void Visit(lib::cmd::Command& c, const std::string& key) {
  // A command without a row gets no stamp, but its children are still visited: "guard team" has no
  // row while "guard team join" has one.
  if (const cmdTraits* found = FindTraits(key)) {
    // A copy, because the row is constant and TraitFields needs a modifiable struct.
    cmdTraits t = *found;
    auto f = TraitFields(t);
    // In the keys' sorted order, so that each stamp lands after the ones before it
    // instead of shifting them along the command's sorted annotations.
    for (int i : kKeysSorted) c.annotations[kKeys[i]] = *f[i] ? "true" : "false";
  }
  for (lib::cmd::Command* child : c.Commands()) Visit(*child, childHelpKey(c, key, *child));
}

}  // namespace

// Needing an account or the network does not count against a command, so "whoami" passes. "api-key
// revoke" writes no files but is destructive, so it does not.
bool safeToRun(const cmdTraits& t) { return !t.WritesFiles && !t.Destructive && !t.LongRunning && !t.Interactive; }
bool needsHuman(const cmdTraits& t) { return t.Interactive; }

std::string helpKey(lib::cmd::Command& c) {
  // Cuts the root's name off as leading text and trims the space left behind: "tessarin mock
  // start" becomes " mock start" and then "mock start". For the root itself nothing remains.
  std::string path = c.CommandPath();
  std::string root = c.Root().Name();
  if (path.starts_with(root)) path = path.substr(root.size());
  return std::string(lib::TrimSpace(path));
}

std::string childHelpKey(lib::cmd::Command& parent, const std::string& key, lib::cmd::Command& child) {
  // A child shared with another parent has that parent's path; a nameless one is left to
  // helpKey's trimming.
  std::string_view name = child.NameView();
  if (child.Parent() != &parent || name.empty()) return helpKey(child);
  // The result has to equal helpKey(child), because it is looked up in the table. Under the root
  // there is no prefix and so no space: "mock" stays "mock", and its child "start" becomes "mock
  // start".
  if (key.empty()) return std::string(name);
  std::string k;
  k.reserve(key.size() + 1 + name.size());
  k.append(key).push_back(' ');
  k.append(name);
  return k;
}

// The root's own key is empty and has no row, so the root is not stamped here; traitsForLine deals
// with the bare program itself.
void applyTraits(lib::cmd::Command& root) { Visit(root, helpKey(root)); }

std::pair<cmdTraits, bool> traitsOf(lib::cmd::Command& c) {
  // The presence of this one annotation, whatever its value, selects the annotations as a whole.
  // The other five are then not filled in from the table: an absent one, or any text but "true",
  // reads as false.
  if (c.annotations.count("requires_auth")) {
    cmdTraits t;
    auto f = TraitFields(t);
    for (int i = 0; i < 6; ++i) {
      auto it = c.annotations.find(kKeys[i]);
      *f[i] = it != c.annotations.end() && it->second == "true";
    }
    return {t, true};
  }
  if (const cmdTraits* t = FindTraits(helpKey(c))) return {*t, true};
  // The second value tells an unknown command from one whose traits are all false.
  return {cmdTraits{}, false};
}

std::pair<cmdTraits, bool> traitsOfPath(std::string_view path) {
  if (const cmdTraits* t = FindTraits(path)) return {*t, true};
  return {cmdTraits{}, false};
}

// Works on the text alone and cannot tell a flag's value from a command word, so the path ends at
// the first flag: "tessarin mock start --scenario workout" gives "mock start" and {"--scenario"}.
// Plain arguments before any flag stay in the path, as in "org delete org_1".
std::pair<std::string, std::set<std::string>> splitCommand(const std::string& line) {
  std::string_view rest = line;
  // 8 is the length of "tessarin"; Fields drops the blank that follows it.
  if (rest.starts_with("tessarin")) rest.remove_prefix(8);
  std::vector<std::string> path;
  std::set<std::string> flags;
  bool seen_flag = false;
  for (std::string_view w : lib::Fields(rest)) {
    if (w.starts_with("-")) {
      // Without '=' find gives npos and the whole word is kept; with it, "--format=json" is stored
      // as "--format".
      flags.insert(std::string(w.substr(0, w.find('='))));
      seen_flag = true;
    } else if (!seen_flag) {
      path.emplace_back(w);
    }
  }
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) joined += " ";
    joined += path[i];
  }
  return {joined, flags};
}

// Null detaches the tree; the classifier stays installed and then finds nothing but help requests.
void SetTraitsRoot(lib::cmd::Command* root) {
  g_root = root;
  // Coded errors anywhere in the program judge their fix through this tree.
  lib::SetLineClassifier(&lineTraits);
}
void SetTraitsTreeCompleter(void (*complete)()) { g_complete = complete; }

std::pair<cmdTraits, bool> traitsForLine(const std::string& line) {
  auto words = lib::Fields(line);
  // The first word must be the program's name exactly, so "ls -la" and an empty line are not
  // found.
  if (words.empty() || words[0] != "tessarin") return {cmdTraits{}, false};
  auto [path, flags] = splitCommand(line);
  // Asking for help only prints, so every trait is false whatever command is named: "mock start
  // --help" is safe although "mock start" is long-running. This is settled before the tree is
  // needed.
  if (flags.count("--help") || flags.count("-h") || path == "help" || path.starts_with("help ")) return {cmdTraits{}, true};
  if (!g_root) return {cmdTraits{}, false};
  if (g_complete) g_complete();
  lib::cmd::Args args;
  // Starts at 1 because Find resolves the words below the root.
  for (size_t i = 1; i < words.size(); ++i) args.emplace_back(words[i]);
  auto found = g_root->Find(args);
  if (!found.cmd || found.err) return {cmdTraits{}, false};
  // No subcommand was matched. With no path words, as in "tessarin --json", the line counts as
  // opening the interface and takes the "ui" row; that row must stay in the table, since the
  // pointer is used unchecked. With path words the command is unknown.
  if (found.cmd == g_root) {
    if (path.empty()) return {*FindTraits("ui"), true};
    return {cmdTraits{}, false};
  }
  auto [t, ok] = traitsOf(*found.cmd);
  // Taken from the command that was found, not from the typed words, so the alias in "tessarin
  // upgrade --check" still reaches the "update" rules below.
  std::string key = helpKey(*found.cmd);
  auto has = [&flags](const char* f) { return flags.count(f) > 0; };
  if (key == "local" && has("--https")) t.Interactive = true;
  if (key == "login" && has("--ci-token")) t.Interactive = false;
  if (key == "doctor" && !has("--online")) t.Network = false;
  if (key == "update") {
    // --check wins even beside --yes, and --json without --yes is treated the same: the row is
    // wiped and only network use is left, which makes the line safe. With --json --yes the next
    // branch applies, so WritesFiles stays set and the line is not safe, yet needs no person.
    if (has("--check") || (has("--json") && !has("--yes"))) {
      t = cmdTraits{};
      t.Network = true;
    } else if (has("--yes")) {
      t.Interactive = false;
    }
  }
  // The table row also has sign-in, file writes and a person; with --check just network use
  // remains.
  if (key == "velmora setup" && has("--check")) {
    t = cmdTraits{};
    t.Network = true;
  }
  return {t, ok};
}

lib::LineTraits lineTraits(const std::string& line) {
  auto [t, found] = traitsForLine(line);
  lib::LineTraits out;
  out.found = found;
  // An unknown line comes back with all traits false, which safeToRun alone would accept, so found
  // has to be tested too.
  out.safe_to_run = found && safeToRun(t);
  out.needs_human = found && needsHuman(t);
  out.requires_auth = t.RequiresAuth;
  return out;
}

std::pair<bool, bool> classifyFix(const std::string& line) {
  auto [t, found] = traitsForLine(line);
  // Unknown lines are neither safe to run nor in need of a person.
  if (!found) return {false, false};
  return {safeToRun(t), needsHuman(t)};
}

}  // namespace cli
