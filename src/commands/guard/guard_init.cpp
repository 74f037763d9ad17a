// tessarin guard init (the user's rules file from the starter set or a file of one's
// own) and tessarin guard rules add (the opt-in rule packs).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "cli/options.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_install.h"
#include "config/paths.h"
#include "guard/human.h"
#include "guard/packs.h"
#include "guard/rules.h"
#include "lib/files.h"
#include "lib/strutil.h"
#include "lockfile/lockfile.h"
#include "secretfile/secretfile.h"

namespace guardcmd {
using namespace cli;

namespace {

// Creates a person's rules file, appends rule packs to a rules file, and builds the two commands
// that do so. Each command binds its flag to a shared value, and its run callback hands that value
// to guardInit or guardAddPack. Both turn away anyone but a person at a terminal before they touch
// a path, then change the file, then load the rules so that a file that does not load is reported
// at once. The changed file stays on disk when that load fails, and the error names it.
constexpr std::size_t kFromFileLimit = 2u << 20;

// An empty string stands for a getcwd failure, for example a path that does not fit in PATH_MAX
// bytes. guardAddPack passes it on to repoRootOf and has a single check, on the empty root, for
// what comes back.
std::string WorkingDirOrEmpty() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

// Built on the first call and kept until the process ends, so callers may hold the reference.
// guardInit writes this text as it stands and then loads it, so an edit here must keep it loadable
// YAML. The long path pattern of ask-rm-recursive spans several literals with no newline between
// them, which keeps the value on one line in the file.
const std::string& starterRules() {
  static const std::string text =
      "# Your guard rules. \"say\" is shown to the agent (and to you when the rule asks).\n"
      "# verdict: ask (you decide each time) or deny (the agent is told no, with your reason).\n"
      "# where: field conditions; \"a|b\" alternatives, \"*\" wildcard, a leading \"!\" negates.\n"
      "# unless: the same syntax; when it holds, the rule does not fire.\n"
      "# remember (ask rules only): session (once you approve, the same action is not asked\n"
      "#   again in that session) or never (ask every time). The default is session for reading,\n"
      "#   editing and deleting a named file or directory; MCP calls only with remember: session;\n"
      "#   git, gh and every other action ask every time.\n"
      "# More checkpoints (migrations, API contracts, force-push): tessarin guard rules add risky-changes\n"
      "rules:\n"
      "  - id: no-force-push-protected\n"
      "    action: git.push\n"
      "    where: {force: \"true\", branch: \"main|master|production\"}\n"
      "    verdict: deny\n"
      "    say: \"Never force-push to main, master or production.\"\n"
      "\n"
      "  - id: ask-push-protected\n"
      "    action: git.push\n"
      "    where: {branch: \"main|master|production\"}\n"
      "    verdict: ask\n"
      "    remember: never\n"
      "    say: \"Ask me before pushing straight to main, master or production.\"\n"
      "\n"
      "  - id: ask-discard-work\n"
      "    action: git.discard\n"
      "    verdict: ask\n"
      "    say: \"Ask before discarding uncommitted work (reset --hard, clean, restore, checkout --).\"\n"
      "\n"
      "  - id: ask-rm-recursive\n"
      "    action: shell.rm_recursive\n"
      "    where: {path: \"!/tmp/*|/private/tmp/*|/var/folders/*/*/T/*|/private/var/folders/*/*/T/*|"
      "*/node_modules|*/node_modules/*|*/dist|*/build|*/.next|*/target|*/.venv|*/__pycache__|*/.pytest_cache|"
      "*/.turbo|*/.dart_tool\"}\n"
      "    verdict: ask\n"
      "    say: \"Ask before deleting directories outside temp, cache and build folders.\"\n"
      "\n"
      "  - id: no-admin-merge\n"
      "    action: gh.pr_merge\n"
      "    where: {admin: \"true\"}\n"
      "    verdict: deny\n"
      "    say: \"Never merge with --admin; branch protection is not to be bypassed.\"\n"
      "\n"
      "  - id: ask-read-secrets\n"
      "    action: file.read\n"
      "    where: {path: \"*/.env|*/.env.*|*.pem|*.key|*/id_rsa*|*/id_ed25519*\"}\n"
      "    verdict: ask\n"
      "    say: \"Ask before reading secret files (.env, keys).\"\n";
  return text;
}

// Every step that can fail without leaving a trace comes first: the terminal check, the home
// directory, the existing file, the read of the --from file. Only then is the directory made and
// the file created.
lib::Error guardInit(lib::Writer& w, const std::string& from) {
  if (!guard::HumanAtTerminal()) return humanOnlyError("init writes your rules file");
  auto home = config::homeDir();
  if (!home) return home.error();
  const std::string dir = *home + "/.tessarin/guard";
  const std::string path = dir + "/rules.yaml";
  // lstat does not follow links, so a symbolic link at this path counts as an existing file even
  // when its target is gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return lib::Err(path + " exists; edit it directly");
  std::string content = starterRules();
  // An empty name means that --from was not given, and the starter text stands. Otherwise the
  // file's whole text takes its place, read with a limit of 2 << 20 = 2,097,152.
  if (!from.empty()) {
    lib::FileText f = lib::ReadRegularFile(from, kFromFileLimit);
    if (f.error) return lib::WrapWith("read " + from, f.error);
    content = std::move(f.text);
  }
  // Made only after the --from file has been read, so a mistyped name leaves no new directory
  // behind.
  if (auto made = secretfile::MkdirAllPrivate(dir); !made) return made.error();
  // Created in one step, and only where nothing is yet: a second init racing this one,
  // or a file that appeared meanwhile, is never overwritten.
  auto created = secretfile::CreateExclusivePrivate(path, content);
  if (!created) return created.error();
  // The result has two layers: no value is a failure to create, while a held false means that
  // something already stood at the path. The second case gets the same message as the earlier
  // lstat check.
  if (!*created) return lib::Err(path + " exists; edit it directly");
  // The file is not removed when it fails to load. A repeated init then stops at the "exists"
  // error, so the way on is to edit the file in place.
  if (auto loaded = guard::Load(*home, ""); !loaded) {
    return lib::Wrap("wrote " + path + " but it does not load: " + loaded.error().Message(), loaded.error());
  }
  return ui::emit(w, {ui::Outcome{ui::Level::OK, "Wrote your rules file", config::tildePath(path)},
                  ui::TryList{"", {{"tessarin guard install", "hold your agents to them"}}}});
}

// Added rules keep the order they were given in, while skipped ones come out sorted by id because
// they sit in a std::map from the rule's id to the id that covers it. With added {a} and skipped
// {b: c} the result is "Added 1 rule", then the rows Added a, Skipped b covered by c, and Wrote
// with the target.
std::vector<ui::Block> packAddedDoc(const std::vector<std::string>& added,
                                    const std::map<std::string, std::string>& skipped, const std::string& target) {
  ui::Section rows;
  for (const auto& id : added) rows.rows.push_back({"Added", id});
  for (const auto& [id, by] : skipped) rows.rows.push_back({"Skipped", id, "\u00b7 covered by " + by});
  // With nothing added there is no write to report, so the target is left out.
  if (!added.empty()) {
    ui::Row wrote{"Wrote", target};
    wrote.path = true;
    rows.rows.push_back(wrote);
  }
  ui::Outcome outcome =
      added.empty() ? ui::Outcome{ui::Level::Info, "Nothing added", "every rule in the pack is already covered"}
                    : ui::Outcome{ui::Level::OK, "Added " + lib::plural(static_cast<long long>(added.size()), "rule", "rules"),
                                  ""};
  return {outcome, rows};
}

// Adds one pack to the user's rules file, or with to_repo to the repository's own. The load
// afterwards runs even when every rule was skipped, so a file that already failed to load is
// reported here too.
lib::Error guardAddPack(lib::Writer& w, const std::string& pack, bool to_repo) {
  if (!guard::HumanAtTerminal()) return humanOnlyError("rules add turns on a rule pack");
  auto home = config::homeDir();
  if (!home) return home.error();
  std::string target = *home + "/.tessarin/guard/rules.yaml";
  // Stays empty unless to_repo is set, which lets one Load call below serve both targets.
  std::string root;
  if (to_repo) {
    root = repoRootOf(WorkingDirOrEmpty());
    if (root.empty()) return lib::Err("--repo: not inside a git repository");
    target = root + "/.tessarin/guard.yaml";
  }
  auto result = guard::AddPack(target, pack);
  if (!result) return result.error();
  if (auto loaded = guard::Load(*home, root); !loaded) {
    return lib::Wrap("updated " + target + " but it does not load: " + loaded.error().Message(), loaded.error());
  }
  return ui::emit(w, packAddedDoc(result->added, result->skipped, target));
}

// The flag's bool lives in a shared_ptr because the run callback is called after this function has
// returned. The parser writes through the raw pointer, and the callback's copy of the shared_ptr
// keeps the target alive.
std::unique_ptr<lib::cmd::Command> newGuardRulesAddCmd() {
  auto to_repo = std::make_shared<bool>(false);
  auto c = std::make_unique<lib::cmd::Command>("add [pack]", "Add an opt-in rule pack to your rules file");
  c->long_help =
      "Appends a named set of rules to ~/.tessarin/guard/rules.yaml (or, with --repo, to the\n"
      "repository's .tessarin/guard.yaml, which a team can commit). Rules already covered by\n"
      "one in the file (the same id, or the same action at least as broadly) are skipped, so\n"
      "the starter rules and a pack do not ask twice. Without a pack name it lists the packs.\n"
      "Only you can add a pack, at your terminal.\n"
      "\n"
      "  risky-changes  asks before writing database migrations or public API contracts\n"
      "                 (API v1, OpenAPI, protobuf, GraphQL), before any force-push or push\n"
      "                 to main/master/production, and before discarding uncommitted work\n"
      "                 outside scratch/, tmp/, wip/ and spike/ branches. Every rule asks;\n"
      "                 none denies.\n"
      "  personal-data  asks before a prompt or MCP call sends an email address or phone\n"
      "                 number off this machine. Off by default because email addresses\n"
      "                 turn up in ordinary coding.";
  c->example =
      "  tessarin guard rules add\n"
      "  tessarin guard rules add risky-changes\n"
      "  tessarin guard rules add personal-data\n"
      "  tessarin guard rules add risky-changes --repo";
  // With at most one argument let through, the callback only has to tell an empty list from
  // args[0].
  c->args = lib::cmd::MaximumNArgs(1);
  c->LocalFlagsOwn().Bool(to_repo.get(), "repo", "", false,
                          "Add to this repository's .tessarin/guard.yaml instead of your own rules file");
  c->run = [to_repo](lib::cmd::Command& cmd, const lib::cmd::Args& args) -> lib::Error {
    if (lib::Error e = rejectJSON(cmd)) return e;
    if (!args.empty()) return guardAddPack(cmd.OutOrStdout(), args[0], *to_repo);
    // Listing the packs changes no rules, so this path has no terminal check; guardAddPack makes
    // that check itself.
    ui::Section list{"Rule packs"};
    for (const auto& p : guard::Packs()) list.rows.push_back({p.name, p.summary});
    return ui::emit(cmd.OutOrStdout(), {list});
  };
  return c;
}

// As in newGuardRulesAddCmd, the callback shares ownership of the flag's value. The empty default
// of --from is what guardInit takes as a request for the starter set.
std::unique_ptr<lib::cmd::Command> newGuardInitCmd() {
  auto from = std::make_shared<std::string>();
  auto c = std::make_unique<lib::cmd::Command>("init", "Create your guard rules file");
  c->long_help =
      "Writes ~/.tessarin/guard/rules.yaml from a starter set, or from a file given with\n"
      "--from, and checks that it loads. It never overwrites a rules file you have. Only\n"
      "you can run it, at your terminal. Next: tessarin guard install.";
  c->example = "  tessarin guard init\n  tessarin guard init --from ./team-rules.yaml";
  c->LocalFlagsOwn().String(from.get(), "from", "", "", "Start from this rules file instead of the starter set");
  c->run = [from](lib::cmd::Command& cmd, const lib::cmd::Args&) -> lib::Error {
    if (lib::Error e = rejectJSON(cmd)) return e;
    return guardInit(cmd.OutOrStdout(), *from);
  };
  return c;
}

}  // namespace guardcmd
