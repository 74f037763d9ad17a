// Reads whose path the text does not spell out: a glob as bash expands it in the call's
// folder, a command substitution that only echoes literal words, the /proc links to a
// process's folders, and the files find hands to a reader it runs. Each becomes a read
// of the files it reaches, so that every rule about reads (the program's secrets, the
// person's .env and key patterns) sees the real names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.h"

namespace guard {

// Limits of one expansion: a glob or a find over more than this reads too much to list.
inline constexpr std::size_t kMaxListedEntries = 20000;
inline constexpr std::size_t kMaxExpandedPaths = 1024;

// The listings that the expansions of one shell call share: each folder is read once,
// and the call as a whole reads and makes no more than the limits (the rest is cut).
// Outside a scope each expansion has the limits to itself.
struct Listings;
class ListingScope {
 public:
  ListingScope();
  ~ListingScope();
  ListingScope(const ListingScope&) = delete;
  ListingScope& operator=(const ListingScope&) = delete;

 private:
  Listings* saved_;
  std::unique_ptr<Listings> listings_;
};

struct Expanded {
  std::vector<std::string> paths;  // existing paths, in the order they were found
  bool cut = false;                // a limit was reached: more may match
};

// The existing files an absolute glob matches as bash matches it with its default
// options: "*", "?" and "[...]" within one component, a leading "." matched only by a
// literal one, symbolic links to folders followed.
Expanded ExpandGlob(std::string_view glob);

// The word with each "$(echo WORDS)" or "`echo WORDS`" whose words are literal
// replaced by what echo prints (a leading "~" as home); nullopt when the word holds no
// such substitution.
std::optional<std::string> ResolveEcho(std::string_view word, const std::string& home);

// An absolute path through /proc/self/cwd (or thread-self) as the same path below cwd,
// through /proc/self/root below "/"; other paths as they are.
std::string ThroughProc(std::string path, std::string_view cwd);
// Whether the path goes through another process's folders (/proc/<pid>/cwd, root, fd),
// which the text cannot tell.
bool ThroughOtherProcess(std::string_view path);

// The reads that a read of path brings with it: the files its glob matches, or an
// unresolved unparsed action when the glob lists too much or the path leads through
// another process's folders.
std::vector<Action> HiddenReads(std::string_view via, const std::string& path);

// What find selects below its starting points by its -name, -iname, -path and -ipath
// tests (every file when the expression has alternatives or negations), bounded; with
// skip_git, nothing inside a .git folder.
Expanded FindSelects(const std::vector<std::string>& argv, const std::string& cwd, bool skip_git = false);

// The reads that find's -exec (or -execdir, -ok) reader makes of what find selects; an
// unresolved unparsed action past the bound.
std::vector<Action> FindExecReads(const std::vector<std::string>& argv, const std::string& cwd);

// The reads that a reader run by xargs (right: its words, xargs first) makes of what
// the command before the pipe (left, empty when unknown) lists: the names echo or
// printf give, what ls or find list, and for any other command every file below the
// folder.
std::vector<Action> XargsReads(const std::vector<std::string>& left, const std::vector<std::string>& right,
                               const std::string& cwd);

}  // namespace guard
