// What a git push updates, as git resolves it: refspecs against the current branch
// (HEAD, @), patterns and matching refspecs against the checkout's branches, a push
// with no refspec by the remote's push and mirror settings and push.default, and a
// deletion, which is a force-push of the branch it removes. git's dashed programs
// (git-push under its exec path) and send-pack are the same push.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard/guard.h"

namespace guard {

// git settings as (key, value): the key's section and variable in lower case, its
// subsection as written ("remote.Origin.push"), in the order they take effect.
using GitSettings = std::vector<std::pair<std::string, std::string>>;

// What a checkout holds that decides what a push updates.
struct PushFacts {
  bool known = false;             // false: a checkout that could not be read
  bool has_refs = false;          // refs was asked for and read
  std::vector<std::string> refs;  // its branches and remote-tracking branches, in full
  GitSettings settings;           // the push settings in force there
};
// The lookup of dir's push facts (refs too when want_refs): the checkout's settings and
// branches as git reports them. Tests replace it.
using PushFactsFunc = std::function<PushFacts(const std::string& dir, bool want_refs)>;
PushFactsFunc& PushFactsLookup();
// The standard lookup: git config and for-each-ref in dir, through GitRunner.
PushFacts ReadPushFacts(const std::string& dir, bool want_refs);

// Whether a git setting decides what a push updates (remote.<r>.push and .mirror,
// push.default, the remote a branch pushes to, its upstream).
bool PushSetting(std::string_view key);
// A setting's key with section and variable in lower case.
std::string GitKeyName(std::string_view key);

// What one call learns for its pushes: the push settings its own git config commands
// make, and each checkout's facts, looked up once and within a budget.
struct GitPushState {
  GitSettings made;
  std::map<std::string, PushFacts, std::less<>> facts;
  std::size_t lookups = 0;
  std::chrono::steady_clock::duration spent{};
};

// "git-push -f" (by any path) as "git push -f"; nullopt for any other command.
std::optional<std::vector<std::string>> UndashedGit(const std::vector<std::string>& argv);

// The push settings a git config command sets or unsets, kept for the commands after it.
void RecordPushSettings(const std::vector<std::string>& argv, GitPushState& state);

// The push of git push or git send-pack (args: the words after the command), with the
// -c settings given before it; what the words alone say, without the checkout.
std::vector<Action> PushActions(const std::vector<std::string>& args, const std::string& dir,
                                const GitSettings& settings, bool send_pack);

// The git.push actions among actions (those of the git command argv) resolved against
// the checkout (its branches, its settings, the current branch) and the settings the
// text made. Returns why when what it pushes cannot be known from the text.
std::optional<std::string> ResolvePushes(std::vector<Action>& actions, const std::vector<std::string>& argv,
                                         GitPushState& state, const RepoResolver& resolver);

// The command an ext:: URL runs ("ext::sh -c touch% /tmp/x"), as shell text; nullopt
// for any other word.
std::optional<std::string> ExtCommand(std::string_view url);

}  // namespace guard
