// Velmora use in Claude Code sessions: the per-session record, the prompt's context or
// hint, and the once-per-session nudge on history and docs searches.
#include <dirent.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "guard/event.h"
#include "guard/seen.h"
#include "guard/velmora.h"
#include "lib/files.h"
#include "lib/text.h"

namespace guard {

namespace {

// A record is a few dozen bytes; anything far beyond is not ours.
constexpr std::size_t kRecordLimit = 64u << 10;
// Caps the read of a ".git" that is a file, not a directory. Such a file holds one short "gitdir:"
// line, and CommonGitDir falls back to the checkout's own path when the read fails.
constexpr std::size_t kGitFileLimit = 64u << 10;
constexpr std::int64_t kRecordTTLSeconds = 24 * 60 * 60;
// Entries of a directory looked at for child checkouts.
constexpr std::size_t kMaxListed = 500;
// Targets of one call whose paths are resolved: each costs a few file-system look-ups.
constexpr std::size_t kMaxTargets = 64;
// Longer paths are not resolved (realpath cannot, and walking their prefixes would
// cost a look-up per component).
constexpr std::size_t kMaxResolvedPath = 4096;

// Each pattern is compiled on first use: a hook tests only the few its call needs.
#define VELMORA_PATTERN(name, text)         \
  const RE2& name() {                       \
    static const RE2* re = new RE2(text);   \
    return *re;                             \
  }
// Matches "gh search prs", "gh -R o/r pr list" and "gh api -X GET search/issues". The text must
// start with "gh", so IsHistorySearch strips parentheses, assignments and wrappers first.
VELMORA_PATTERN(GhHistoryRe,
                R"(^gh\s+(?:(?:-R|--repo)[=\s]\S+\s+)?(search\s+\S+|pr\s+list|issue\s+list|api\s+(?:-\S+\s+\S+\s+)*\S*search/))")
VELMORA_PATTERN(GhBranchRe, R"(\s(?:--head|-H)[=\s])")
VELMORA_PATTERN(GitLogRe, R"(^git\s+(?:(?:-C\s+\S+|--no-pager|-P|-c\s+\S+)\s+)*log\b.*\s(?:--grep[=\s]|-[SG]))")
VELMORA_PATTERN(WrappersRe, R"(^(?:(?:env|command|time|nice|nohup|exec)\s+(?:-\S+\s+)*)+)")
VELMORA_PATTERN(SeparatorsRe, R"(\s*(?:&&|\|\||;|\||\$\(|`|\n)\s*)")
VELMORA_PATTERN(AssignmentsRe, R"(^(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)+)")
VELMORA_PATTERN(DocsFolderRe, R"((?i)^(?:docs|rfcs?|adrs?|decisions)$)")
VELMORA_PATTERN(ChangelogRe, R"(^(?:(?i:changelog|changes|history)\.(?i:md|mdx|rst|txt|adoc)|CHANGELOG|CHANGES|HISTORY)$)")
VELMORA_PATTERN(GrepFamilyRe, R"(^(?:grep|egrep|fgrep|rg|ag|ack|git\s+(?:(?:--no-pager|-c\s+\S+)\s+)*grep)(?:\s|$))")
VELMORA_PATTERN(CodeFileRe,
                R"((?i)\.(?:go|rs|ts|tsx|js|jsx|mjs|py|rb|java|kt|swift|dart|c|cc|cpp|h|hpp|cs|php|scala|sql|proto|ya?ml|json|toml|sh)$)")
#undef VELMORA_PATTERN

constexpr std::array<std::string_view, 34> kValueOptions = {
    "--exclude", "--exclude-dir", "--exclude-from", "--include-dir", "-d", "-D", "--label", "-t", "--type", "-T",
    "--type-not", "--type-add", "-m", "--max-count", "-A", "-B", "-C", "--context", "--replace", "-j", "--threads",
    "--max-depth", "-M", "--max-columns", "--encoding", "--sort", "--sortr", "--pre", "--pre-glob", "--ignore-file",
    "--colors", "--context-separator", "--field-match-separator", "--path-separator"};
// DocsTarget checks these names at each path component before the docs names, so "vendor/x/docs"
// is refused at "vendor", while "docs/vendor" has already been accepted at "docs".
constexpr std::array<std::string_view, 5> kSkippedFolders = {"node_modules", "vendor", "third_party", "Pods", ".venv"};
constexpr std::array<std::string_view, 4> kCheckoutMarkers = {".git", ".hg", ".svn", ".jj"};

template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool Matches(std::string_view s, const RE2& re) { return RE2::PartialMatch(s, re); }

// Finds the opt-out word in upper or lower case and also inside a longer word.
bool HasNoVelmora(std::string_view s) { return lib::ToLower(s).find("novelmora") != std::string::npos; }

// The part of text after a leading run of variable assignments and command wrappers,
// removed again until nothing changes ("FOO=1 env -i nice gh ...").
std::string_view StripPrefixes(std::string_view text) {
  // The patterns need an assignment ("NAME=...") or a wrapper's name as the first word;
  // a text that starts otherwise needs neither compiled.
  auto may_strip = [](std::string_view t) {
    std::string_view first = t.substr(0, t.find_first_of(" \t\n\r\f\v"));
    // A '=' anywhere in the first word is enough to try the patterns. A false alarm such as
    // "a/b=c" strips nothing and ends the loop below through its size check.
    if (first.find('=') != std::string_view::npos) return true;
    for (std::string_view w : {"env", "command", "time", "nice", "nohup", "exec"}) {
      if (first == w) return true;
    }
    return false;
  };
  // The result is a view into the caller's text, so that text must outlive it.
  re2::StringPiece s(text.data(), text.size());
  // More than one round is needed when the two kinds alternate: "env FOO=1 nice gh" loses "env "
  // in the first round, then "FOO=1 " and "nice " in the second.
  while (may_strip({s.data(), s.size()})) {
    std::size_t before = s.size();
    RE2::Consume(&s, AssignmentsRe());
    RE2::Consume(&s, WrappersRe());
    // A lone "env" passes may_strip, but the pattern wants white space after it. Without this exit
    // the loop would never end.
    if (s.size() == before) break;
  }
  return {s.data(), s.size()};
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The result therefore has at least one element, which DocsTarget relies on when it calls back().
// The views point into text.
std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The pointer leads into input and is valid only as long as input is. Null stands for a
// non-object, a missing key and a value that is not a string alike.
const std::string* StringMember(const lib::json::Value& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One unit is taken before the look-ups, whatever their answer. With the budget at zero the answer
// is false and the file system is not touched.
bool DocsTargetCounted(const std::string& cwd, const std::string& target, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  return DocsTarget(cwd, target);
}

// Sorts the words after the tool's name into pattern, options and targets, then tests the targets
// until one is a docs target or the budget runs out. In "grep -rn foo docs", "-rn" sets recursive,
// "foo" is the pattern and "docs" the one target. A docs glob answers true at once, without any
// target.
bool GrepHuntCounted(const std::vector<std::string>& words, const std::string& cwd, std::string_view tool,
                     std::size_t& budget) {
  // These tools search a folder tree without being told to; for the grep names a flag has to turn
  // it on.
  bool recursive = tool == "rg" || tool == "ag" || tool == "ack" || tool == "git";
  // Becomes true once the search pattern is known, either as the first plain word or through -e or
  // -f. Later plain words are targets.
  bool pattern = false;
  // Points into words, and into kDot below, so no strings are copied; both outlive the list.
  std::vector<const std::string*> targets;
  auto plain = [&](const std::string& w) {
    if (!pattern) {
      pattern = true;
    } else {
      targets.push_back(&w);
    }
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool has_next = i + 1 < words.size();
    if (w == "--") {
      // After "--" a word that starts with a dash is still a pattern or a target.
      for (std::size_t j = i + 1; j < words.size(); ++j) plain(words[j]);
      break;
    }
    if (w == "-e" || w == "-f" || w == "--regexp" || w == "--file") {
      pattern = true;
      // Steps over the option's value, which would otherwise be taken for a target. If the option
      // is the last word, the index just passes the end and the loop stops.
      ++i;
    } else if (w.starts_with("--regexp=") || w.starts_with("--file=")) {
      pattern = true;
    } else if (w == "-g" || w == "--glob" || w == "--include" || w == "--iglob") {
      if (has_next && DocsGlob(words[i + 1])) return true;
      ++i;
    } else if (w.starts_with("--glob=") || w.starts_with("--include=") || w.starts_with("--iglob=")) {
      if (DocsGlob(std::string_view(w).substr(w.find('=') + 1))) return true;
    } else if (w == "-r" || w == "-R" || w == "-E") {
      // In ripgrep these take a value (replacement, encoding).
      if (tool == "rg") {
        ++i;
      } else if (w != "-E") {
        // For the other tools -r and -R ask for recursion, while -E takes no value and changes
        // nothing here.
        recursive = true;
      }
    } else if (OneOf(w, kValueOptions) || w == ">" || w == ">>" || w == "<" || w == "2>" || w == "&>") {
      // The next word is the option's value or the redirection's file. In "rg -t md foo", not
      // skipping "md" would make it the pattern and "foo" a target. Joined forms such as
      // "--type=md" are not in the list and take no extra word.
      ++i;
    } else if (w.starts_with(">") || w.starts_with("<") || w.starts_with("2>") || w.starts_with("&>")) {
      // A redirection with its target.
    } else if (w.size() >= 2 && w[0] == '-') {
      bool long_form = w.starts_with("--");
      // Short flags may be bundled, so "-rn" counts. Long options are left out of the letter test,
      // since "--color" also contains an "r".
      if (w == "--recursive" || (!long_form && w.find_first_of("rR") != std::string::npos)) recursive = true;
    } else {
      // A lone "-" also lands here, because the branch above asks for at least two characters.
      plain(w);
    }
  }
  static const std::string kDot = ".";
  // A recursive search without a target covers the working directory, as in "rg foo". A plain
  // "grep foo" reads standard input and gets no target.
  if (targets.empty() && recursive) targets.push_back(&kDot);
  for (const std::string* t : targets) {
    if (budget == 0) return false;
    if (DocsTargetCounted(cwd, *t, budget)) return true;
  }
  return false;
}

// Cuts the command into segments, keeps those that start with a search tool once prefixes are
// gone, and hands their words to GrepHuntCounted. The segments share one budget, so a long chain
// of commands costs no more look-ups than a single one.
bool BashDocsHunt(const std::string& command, const std::string& cwd, std::size_t& budget) {
  for (const std::string& segment : ShellSegments(command)) {
    std::string_view s = StripPrefixes(lib::TrimSpace(segment));
    // The pattern is anchored at one of these names.
    bool named = false;
    // This is only a cheap filter: "github" passes it too. The pattern below then asks for white
    // space or the end after the name, and for "git" also the grep subcommand.
    for (std::string_view tool : {"grep", "egrep", "fgrep", "rg", "ag", "ack", "git"}) named = named || s.starts_with(tool);
    if (!named) continue;
    re2::StringPiece whole;
    if (!GrepFamilyRe().Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::ANCHOR_START, &whole, 1)) {
      continue;
    }
    // The match covers the tool and, for git, its options and subcommand. For "git --no-pager grep
    // foo docs" it is "git --no-pager grep ", so the tool is "git" and the remaining words are
    // "foo" and "docs".
    std::vector<std::string_view> first = lib::Fields(s.substr(0, whole.size()));
    std::string_view tool = first.empty() ? std::string_view() : first.front();
    if (GrepHuntCounted(ShellWords(s.substr(whole.size())), cwd, tool, budget)) return true;
    if (budget == 0) return false;
  }
  return false;
}

}  // namespace

// ---- the record ------------------------------------------------------------------------

std::string VelmoraUseDir(const std::string& home) { return home + "/.tessarin/guard/velmora"; }

// The session becomes part of a file name, so one that SafeSessionID refuses yields an empty path.
// The functions below take that as having no record.
std::string VelmoraUsePath(const std::string& home, const std::string& session) {
  if (!SafeSessionID(session)) return {};
  return VelmoraUseDir(home) + "/" + session + ".json";
}

// A missing, unreadable or malformed record gives a default one, so callers need no error path.
VelmoraUse LoadVelmoraUse(const std::string& home, const std::string& session) {
  VelmoraUse u;
  std::string path = VelmoraUsePath(home, session);
  if (path.empty()) return u;
  lib::FileText f = lib::ReadRegularFile(path, kRecordLimit, /*no_links=*/true);
  if (f.error) return u;
  auto v = lib::json::Parse(f.text);
  if (!v || !v->is_object()) return u;
  // Keys are read one by one: one that does not read as a boolean leaves its own flag at the
  // default and does not spoil the others.
  for (auto [key, flag] : {std::pair{"on", &u.on}, {"used", &u.used}, {"nudged", &u.nudged}, {"hinted", &u.hinted}}) {
    bool b = false;
    if (!lib::json::Read(*v, key, b)) *flag = b;
  }
  std::string updated;
  if (!lib::json::Read(*v, "updated", updated)) {
    // A time that cannot be parsed leaves the default time, and the flags read above still count.
    if (auto t = lib::ParseRFC3339(updated)) u.updated = *t;
  }
  return u;
}

// Whether the record holds the change afterwards (also when nothing had to change).
bool UpdateVelmoraUseSaved(const std::string& home, const std::string& session, const lib::Time& now,
                           const std::function<void(VelmoraUse&)>& change) {
  std::string path = VelmoraUsePath(home, session);
  if (path.empty()) return false;
  // The change is applied to a copy, so that the old flags are at hand for the merge and the
  // comparison below.
  VelmoraUse old = LoadVelmoraUse(home, session);
  VelmoraUse u = old;
  change(u);
  // Flags are only ever set: a change that clears one keeps it.
  u.on |= old.on;
  u.used |= old.used;
  u.nudged |= old.nudged;
  u.hinted |= old.hinted;
  // Nothing is written when no flag changed, so the stored "updated" is the time of the last
  // change of a flag, not of the last call.
  if (u.SameFlags(old)) return true;
  lib::json::Value v = lib::json::Value::object();
  // Only set flags are written; an absent key reads back as an unset flag.
  if (u.on) v["on"] = true;
  if (u.used) v["used"] = true;
  if (u.nudged) v["nudged"] = true;
  if (u.hinted) v["hinted"] = true;
  v["updated"] = lib::FormatRFC3339(now.UTC(), lib::TimeDigits::kNanos);
  // Through a temporary file and a rename: a record cut short by a crash would read
  // as all false and repeat a nudge.
  return WriteStore(path, v);
}

void UpdateVelmoraUse(const std::string& home, const std::string& session, const lib::Time& now,
                      const std::function<void(VelmoraUse&)>& change) {
  (void)UpdateVelmoraUseSaved(home, session, now, change);
}

void ForgetVelmoraUse(const std::string& home, const std::string& session) {
  std::string path = VelmoraUsePath(home, session);
  // The result is ignored: a session that never had a record has no file to remove.
  if (!path.empty()) (void)::unlink(path.c_str());
}

void PruneVelmoraUse(const std::string& home, const lib::Time& now) {
  PruneOlderThan(VelmoraUseDir(home), now.Add(-std::chrono::seconds(kRecordTTLSeconds)));
}

// ---- the prompt's context --------------------------------------------------------------

bool IsChatter(std::string_view text) {
  std::string_view t = lib::TrimSpace(text);
  // Length and question mark are tested first. A question or a text of nine or more words is not
  // chatter, whatever IsVelmoraChatter would say.
  return lib::Fields(t).size() < 9 && t.find('?') == std::string_view::npos && IsVelmoraChatter(t);
}

bool Hintable(std::string_view prompt) {
  std::string_view p = lib::TrimSpace(prompt);
  // A prompt that starts with '/' gets no hint, nor does one that opts out.
  if (p.empty() || p.front() == '/' || HasNoVelmora(p) || IsChatter(p)) return false;
  // Four words are enough, and a question may be shorter: "why?" qualifies while "fix it" does
  // not.
  return lib::Fields(p).size() >= 4 || p.find('?') != std::string_view::npos;
}

bool VelmoraInScope(const std::string& home, const std::string& cwd, const RepoResolver& resolver) {
  if (cwd.empty() || !resolver) return false;
  // The repository's name decides which rule applies: with one, the usual scope test does; with
  // none, the stricter conditions further down must all hold.
  auto [repo, branch] = resolver(cwd);
  if (!repo.empty()) return IntentInScope(home, cwd, resolver);
  // A folder outside every checkout (one that holds several, say) has no owner to
  // test; it counts when Velmora has organisations in scope at all, so that a machine
  // without Velmora never hears of it.
  return branch.empty() && CheckoutRoot(cwd).empty() && !IntentOrgs(home).orgs.empty();
}

bool VelmoraApplies(const std::string& home, std::string_view prompt, const std::string& cwd, bool intent,
                    const RepoResolver& resolver, const lib::Time& now) {
  if (!intent || HasNoVelmora(prompt)) return false;
  // The day's switch is asked first, so the resolver is not run while the arm is off.
  return !ArmOffToday(home, now) && VelmoraInScope(home, cwd, resolver);
}

// Prefers the text PromptIntent finds and falls back to a hint only when there is none. An
// exception at any step ends in an empty context, so a failure here cannot stop the prompt.
std::string VelmoraPromptContext(const std::string& home, bool intent, const RepoResolver& resolver,
                                 const lib::Time& now, const PromptCall& call) {
  try {
    std::string text = intent ? PromptIntent(home, call.prompt, call.cwd, call.session, resolver) : std::string();
    bool applies = VelmoraApplies(home, call.prompt, call.cwd, intent, resolver, now);
    bool hinted = false;
    if (text.empty() && applies && Hintable(call.prompt)) {
      // The first hint of a session is the long one. The "hinted" flag saved below makes later
      // ones short.
      text = LoadVelmoraUse(home, call.session).hinted ? kVelmoraShortHint : kVelmoraLongHint;
      hinted = true;
    }
    // The session is marked even when no text results, for example when the prompt is too short
    // for a hint. NudgeHistorySearch stays silent until "on" is set.
    if (!text.empty() || applies) {
      UpdateVelmoraUse(home, call.session, now, [&](VelmoraUse& u) {
        u.on = true;
        u.hinted = u.hinted || hinted;
      });
    }
    return text;
  } catch (...) {
    try {
      Event e;
      e.ts = now;
      e.ev = "error";
      e.session = call.session;
      e.err = "velmora prompt context panicked";
      LogEvent(home, e);
    } catch (...) {
      // Out of memory while logging: the prompt goes on without context all the same.
    }
    return {};
  }
}

// ---- tools and searches ----------------------------------------------------------------

bool IsVelmoraTool(const std::string& tool) {
  auto [server, name] = SplitMCP(tool);
  // The server's name may contain the word anywhere and in any case, but the tool's name must
  // match exactly. Other tools of the same server do not count as use.
  if (lib::ToLower(server).find("velmora") == std::string::npos) return false;
  return name == "recall" || name == "related_context";
}

// Tests run from cheap to costly: tool name, record, the day's switch, and last the command
// itself, which may need file-system look-ups. A true result also means the nudge is now marked as
// spent.
bool NudgeHistorySearch(const std::string& home, const lib::Time& now, const ToolCall& call) {
  if (call.session.empty() || (call.tool != "Bash" && call.tool != "Grep")) return false;
  VelmoraUse u = LoadVelmoraUse(home, call.session);
  // A nudge needs a session marked by an earlier prompt, and is pointless once the tools were used
  // or the nudge was given.
  if (!u.on || u.used || u.nudged || ArmOffToday(home, now)) return false;
  // Stands in for a call without input, so that the look-ups below find no members. It is static
  // because a reference to it is kept.
  static const lib::json::Value kNoInput = lib::json::Value::object();
  const lib::json::Value& input = call.input ? *call.input : kNoInput;
  bool qualifies = false;
  if (call.tool == "Bash") {
    const std::string* command = StringMember(input, "command");
    // IsHistorySearch looks only at the text, so it goes before the docs test, which may resolve
    // paths.
    qualifies = (command && IsHistorySearch(*command)) || IsDocsHunt("Bash", input, call.cwd);
  } else {
    qualifies = IsDocsHunt("Grep", input, call.cwd);
  }
  if (!qualifies) return false;
  // The nudge promises that the same call goes through the next time: without a saved
  // mark it would be denied again and again.
  return UpdateVelmoraUseSaved(home, call.session, now, [](VelmoraUse& r) { r.nudged = true; });
}

void LogVelmoraNudge(const std::string& home, const lib::Time& start, const ToolCall& call) {
  Event e;
  e.ts = start;
  e.ev = "pre";
  e.host = call.event_host;
  e.tool_use_id = call.tool_use_id;
  e.session = call.session;
  e.tool = call.tool;
  e.kinds = {"velmora_nudge"};
  e.verdict = "deny";
  LogEvent(home, e);
}

// Runs for each tool call with the verdict reached so far. The returned text is the reason for a
// denial; an empty string leaves the verdict as it is.
std::string VelmoraToolStep(const std::string& home, const lib::Time& start, const ToolCall& call,
                            const std::string& verdict) {
  if (IsVelmoraTool(call.tool)) {
    // From here on NudgeHistorySearch finds "used" set and gives no nudge in this session.
    UpdateVelmoraUse(home, call.session, start, [](VelmoraUse& u) { u.used = true; });
    return {};
  }
  // A call that is already stopped or questioned must not use up the session's single nudge.
  if (verdict == "ask" || verdict == "deny") return {};
  if (!NudgeHistorySearch(home, start, call)) return {};
  LogVelmoraNudge(home, start, call);
  return std::string(kVelmoraNudgeText);
}

// Walks the command piece by piece. In "cd x && gh pr list" the first piece is "cd x", the
// separator " && " is dropped, and "gh pr list" is then matched as a command of its own.
bool IsHistorySearch(std::string_view command) {
  re2::StringPiece rest(command.data(), command.size());
  // A command without a separator character is one piece.
  bool separated = command.find_first_of("&|;$`\n") != std::string_view::npos;
  for (;;) {
    re2::StringPiece sep;
    // An empty match would not move the loop forward, so it counts as no separator.
    bool found = separated && SeparatorsRe().Match(rest, 0, rest.size(), RE2::UNANCHORED, &sep, 1) && !sep.empty();
    std::string_view piece(rest.data(), found ? static_cast<std::size_t>(sep.data() - rest.data()) : rest.size());
    piece = lib::TrimSpace(piece);
    // Opening parentheses of a subshell would hide the command's name from the anchored patterns:
    // "(gh pr list" has to become "gh pr list".
    while (piece.starts_with("(") || piece.starts_with("$(")) {
      if (piece.starts_with("$")) piece.remove_prefix(1);
      if (piece.starts_with("(")) piece.remove_prefix(1);
      piece = lib::TrimSpace(piece);
    }
    piece = StripPrefixes(piece);
    // Both patterns are anchored at a command name: other pieces need neither compiled.
    if (piece.starts_with("gh") && Matches(piece, GhHistoryRe()) && !Matches(piece, GhBranchRe())) return true;
    // A plain "git log -5" does not match; the pattern asks for --grep, -S or -G after "log".
    if (piece.starts_with("git") && Matches(piece, GitLogRe())) return true;
    if (!found) return false;
    rest.remove_prefix(static_cast<std::size_t>(sep.data() + sep.size() - rest.data()));
  }
}

bool IsDocsHunt(const std::string& tool, const lib::json::Value& input, const std::string& cwd) {
  std::size_t budget = kMaxTargets;
  if (tool == "Bash") {
    const std::string* command = StringMember(input, "command");
    return command && BashDocsHunt(*command, cwd, budget);
  }
  if (tool == "Grep") {
    const std::string* glob = StringMember(input, "glob");
    // The glob is tested first because it needs no look-up.
    if (glob && DocsGlob(*glob)) return true;
    const std::string* path = StringMember(input, "path");
    // Without a path, or with an empty one, the search covers the working directory.
    return DocsTarget(cwd, path && !path->empty() ? *path : cwd);
  }
  return false;
}

bool GrepHunt(const std::vector<std::string>& words, const std::string& cwd, std::string_view tool_word) {
  std::size_t budget = kMaxTargets;
  return GrepHuntCounted(words, cwd, tool_word, budget);
}

bool DocsGlob(std::string_view glob) {
  if (glob.empty() || glob.front() == '!') return false;
  std::vector<std::string_view> parts = SplitAt(glob, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::string_view part = parts[i];
    std::size_t start = 0;
    for (;;) {
      std::size_t at = part.find_first_of("{},", start);
      std::string_view piece = part.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
      if (Matches(piece, last ? ChangelogRe() : DocsFolderRe())) return true;
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
  }
  return false;
}

// Decides by the path relative to the checkout, or to the working directory outside one. From
// /w/app/src with the checkout at /w/app, "../docs/api" becomes /w/app/docs/api, then "docs/api",
// and counts through its first component. Folders above the checkout play no part.
bool DocsTarget(const std::string& cwd, const std::string& target) {
  if (cwd.empty() || target.empty()) return false;
  // Both paths are resolved the same way; otherwise a symbolic link in one of them would break the
  // prefix comparison in Within.
  std::string t = RealPath(Abs(target, cwd));
  std::string c = RealPath(cwd);
  std::string root = CheckoutRoot(c);
  const std::string& base = root.empty() ? c : root;
  if (!Within(t, base)) return OtherRepo(root, t);
  // The root "/" already ends in the slash that has to be skipped; any other base needs one
  // character more.
  std::string rel = t == base ? "." : t.substr(base == "/" ? 1 : base.size() + 1);
  std::vector<std::string_view> parts = SplitAt(rel, '/');
  // Source and data files do not count even inside a docs folder: "docs/conf.py" is refused here.
  if (Matches(parts.back(), CodeFileRe())) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (OneOf(parts[i], kSkippedFolders)) return false;
    if (Matches(parts[i], DocsFolderRe())) return true;
    if (i + 1 == parts.size() && Matches(parts[i], ChangelogRe())) return true;
  }
  // Outside a checkout, a search of the working directory itself counts if it holds checkouts,
  // since it then runs across several projects.
  return root.empty() && t == c && HasChildCheckout(t);
}

// Accepts the folder that holds the current checkout, if that folder is not in a checkout itself,
// and paths in a sibling checkout. From /w/app, both /w and /w/lib/src count.
bool OtherRepo(const std::string& root, const std::string& target) {
  if (root.empty()) return false;
  std::string parent = DirOf(root);
  if (target == parent) return CheckoutRoot(parent).empty();
  std::string r = CheckoutRoot(target);
  // Two worktrees of one repository have different roots but share a git directory, so /w/app-fix
  // beside /w/app is not another repository.
  return !r.empty() && r != root && DirOf(r) == parent && CommonGitDir(r) != CommonGitDir(root);
}

// Gives an identity that the worktrees of one repository share. Where git's layout cannot be read,
// as in a checkout of another system, the directory stands for itself.
std::string CommonGitDir(const std::string& dir) {
  std::string git = dir + "/.git";
  struct stat st {};
  if (::stat(git.c_str(), &st) != 0) return dir;
  if (S_ISDIR(st.st_mode)) return RealPath(git);
  lib::FileText f = lib::ReadRegularFile(git, kGitFileLimit);
  if (f.error) return dir;
  std::string_view text = lib::TrimSpace(f.text);
  if (!text.starts_with("gitdir:")) return dir;
  // Skips the seven characters of "gitdir:" and the white space after it.
  std::string path(lib::TrimSpace(text.substr(7)));
  if (path.empty()) return dir;
  // A relative entry counts from the directory that holds the ".git" file, not from the process's
  // working directory.
  if (path.front() != '/') path = dir + "/" + path;
  path = RealPath(path);
  // A linked worktree's git directory lies under the main one's "worktrees".
  std::string parent = DirOf(path);
  // For /w/app/.git/worktrees/fix the result is /w/app/.git. Other targets, such as a submodule's
  // directory, are returned whole.
  if (BaseName(parent) == "worktrees") return DirOf(parent);
  return path;
}

// Also works for paths that do not exist yet: it resolves the longest prefix that does and appends
// the rest. If /w/link leads to /data, then /w/link/new/file becomes /data/new/file.
std::string RealPath(const std::string& path) {
  std::string clean = CleanPath(path);
  if (clean.size() > kMaxResolvedPath) return clean;
  std::string cur = clean;
  std::string rest;
  for (;;) {
    // With a null buffer realpath allocates the result, which has to be released with free.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(cur.c_str(), nullptr), &::free);
    if (resolved) {
      std::string out = resolved.get();
      if (rest.empty()) return out;
      return out == "/" ? "/" + rest : out + "/" + rest;
    }
    std::size_t slash = cur.rfind('/');
    // No prefix could be resolved, so the cleaned path is the best answer left.
    if (cur == "/" || slash == std::string::npos) return clean;
    std::string last = cur.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

bool HasChildCheckout(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  // The descriptor belongs to the directory stream: closedir releases it, and it must not be
  // closed separately or used after that.
  int dfd = ::dirfd(d);
  auto exists = [dfd](const std::string& rel) { return ::faccessat(dfd, rel.c_str(), F_OK, 0) == 0; };
  bool found = false;
  std::size_t listed = 0;
  while (!found) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Plain files use up the limit too, because entries are counted before their kind is looked
    // at.
    if (++listed > kMaxListed) break;
    // Plain files hold no checkout; a link or an unknown kind may be a directory.
    if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    if (exists(name + "/.git")) {
      found = true;
      break;
    }
    // A folder of 500 entries costs a look-up or two each, not four: a directory whose
    // link count is 2 has no subdirectory (where the file system counts them; others
    // report 1), so no marker directory can be in it.
    struct stat st {};
    // The zero flag makes fstatat follow links, so a link to a directory is examined like a
    // directory.
    if (::fstatat(dfd, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 2) continue;
    for (std::string_view m : kCheckoutMarkers) {
      if (m != ".git" && exists(name + "/" + std::string(m))) found = true;
    }
  }
  ::closedir(d);
  return found;
}

bool Within(const std::string& path, const std::string& root) {
  // An absolute and a relative path cannot be compared, so such a pair is never within.
  if (path.empty() || root.empty() || (path.front() == '/') != (root.front() == '/')) return false;
  if (path == root || root == "/") return true;
  // The character after the prefix must be a slash; otherwise /w/app2 would pass as lying in
  // /w/app.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool CheckoutMarker(const std::string& dir) {
  for (std::string_view m : kCheckoutMarkers) {
    // Only existence is asked for, so the ".git" file of a linked worktree marks a checkout just
    // as a directory does.
    if (::access((dir + "/" + std::string(m)).c_str(), F_OK) == 0) return true;
  }
  return false;
}

// Climbs from the path itself to the nearest folder with a marker, so a nested checkout wins over
// the one around it. The root "/" is never tested; an empty result means no checkout.
std::string CheckoutRoot(const std::string& path) {
  if (path.empty()) return {};
  std::string dir = CleanPath(path);
  while (!dir.empty() && dir != "/" && dir != ".") {
    if (CheckoutMarker(dir)) return dir;
    std::string parent = DirOf(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return {};
}

// ---- shell text --------------------------------------------------------------------------

std::vector<std::string> ShellSegments(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view t = lib::TrimSpace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  auto at = [&](std::size_t i, std::string_view s) { return line.compare(i, s.size(), s) == 0; };
  auto one_of = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  // Set when "<<WORD" is read, but used only at the next newline, because the rest of that line
  // still belongs to the command.
  std::string delimiter;
  char quote = 0;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (quote != 0) {
      // An escaped quote must not end the quoted text. Quotes and backslashes stay in the segment,
      // since ShellWords interprets them later.
      if (quote == '"' && c == '\\' && i + 1 < n) {
        cur += line.substr(i, 2);
        i += 2;
        continue;
      }
      cur += c;
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '\\') {
      cur += line.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      cur += c;
      quote = c;
      ++i;
      continue;
    }
    // A '#' inside a word, as in "a#b", starts no comment.
    if (c == '#' && (i == 0 || one_of(line[i - 1], " \t\n;"))) {
      std::size_t nl = line.find('\n', i);
      // Stops at the newline instead of behind it, so that the segment still ends there and a
      // pending here-document is still skipped.
      i = nl == std::string_view::npos ? n : nl;
      continue;
    }
    // Must come before the "<<" test, or a here-string would be taken for a here-document and the
    // following lines swallowed.
    if (at(i, "<<<")) {
      cur += "<<<";
      i += 3;
      continue;
    }
    // Must come before the "$(" test. Arithmetic is dropped whole, since the shift in "$((1<<2))"
    // would otherwise look like a here-document. Unclosed arithmetic drops the rest of the line.
    if (at(i, "$((")) {
      int depth = 0;
      std::size_t j = i + 1;
      for (; j < n; ++j) {
        if (line[j] == '(') {
          ++depth;
        } else if (line[j] == ')' && --depth == 0) {
          break;
        }
      }
      i = j < n ? j + 1 : n;
      continue;
    }
    if (at(i, "<<")) {
      i += 2;
      if (i < n && line[i] == '-') ++i;
      while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t start = i;
      while (i < n && !one_of(line[i], " \t\n;|&<>()")) ++i;
      std::string word;
      for (char w : line.substr(start, i - start)) {
        // A quoted delimiter such as 'EOF' is closed by the bare word, so the quotes go.
        if (w != '\'' && w != '"' && w != '\\') word += w;
      }
      if (!word.empty()) delimiter = word;
      continue;
    }
    if (c == '\n') {
      flush();
      ++i;
      if (!delimiter.empty()) {
        // The here-document's body, up to and including its delimiter line.
        while (i < n) {
          std::size_t nl = line.find('\n', i);
          std::string_view body = line.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
          i = nl == std::string_view::npos ? n : nl + 1;
          // Trimming lets an indented delimiter close the body, as "<<-" permits. The body is
          // skipped because a "grep" in it is data, not a command.
          if (lib::TrimSpace(body) == delimiter) break;
        }
        delimiter.clear();
      }
      continue;
    }
    // A single '&' does not cut, so redirections such as "2>&1" and "&>" stay inside their
    // segment.
    if (at(i, "&&") || at(i, "||")) {
      flush();
      i += 2;
      continue;
    }
    if (one_of(c, "|;`()")) {
      flush();
      ++i;
      continue;
    }
    if (at(i, "$(")) {
      flush();
      i += 2;
      continue;
    }
    cur += c;
    ++i;
  }
  flush();
  return out;
}

std::vector<std::string> ShellWords(std::string_view segment) {
  std::vector<std::string> out;
  std::string cur;
  // Tells an empty quoted word from no word at all. In 'grep "" docs' the empty pattern must be
  // kept, or GrepHuntCounted would take "docs" for the pattern.
  bool present = false;
  char quote = 0;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    // Comes before the backslash test because a backslash is an ordinary character inside single
    // quotes.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\\') {
      present = true;
      if (i + 1 < segment.size()) cur += segment[++i];
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (present) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // built.
      cur.clear();
      present = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      present = true;
      continue;
    }
    cur += c;
    present = true;
  }
  // Also keeps the last word when its quote was never closed.
  if (present) out.push_back(std::move(cur));
  return out;
}

}  // namespace guard
