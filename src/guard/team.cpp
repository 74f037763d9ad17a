/*
 * Keeps a guard's team membership record and its organisation rules on disk under one home
 * directory. LoadTeam and SaveTeam turn team.json into a TeamConfig and back as a whole, while
 * SyncDue, NeedsLogin and ResetAfterLogin work on that record. Rules text takes a longer path: it
 * is staged as a temporary file in the guard directory, loaded as a trial when it comes through
 * InstallOrgRules, and then renamed over org-rules.yaml. Whoever stages a file must commit or
 * unlink it. The rename goes through one process-wide replaceable function.
 */
#include "guard/team.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include "lib/files.h"
#include "lib/json.h"
#include "secretfile/secretfile.h"

namespace guard {

namespace {

// Upper bounds handed to ReadRegularFile: 1 << 20 is 1,048,576 for team.json and 4 << 20 is
// 4,194,304 for org-rules.yaml.
constexpr std::size_t kTeamFileLimit = 1u << 20;
constexpr std::size_t kOrgRulesLimit = 4u << 20;

// A time member: missing or null leaves the zero time, a text that is not RFC 3339 or
// another type is an error (the whole file then reads as no team).
lib::Error ReadTime(const lib::json::Value& obj, std::string_view key, lib::Time& out) {
  const lib::json::Value* v = lib::json::FindCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return lib::Err(fmt::format("{}: not a time", key));
  auto t = lib::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

// Up to nine fraction digits are kept so that a saved mark does not lose precision; a quarter
// second is written as ".25", and the zero time as year 0001.
std::string TimeText(const lib::Time& t) { return lib::FormatRFC3339(t, lib::TimeDigits::kNanos); }

// ENOENT counts as success, so removing the rules twice, or before there were any, is no error.
lib::Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return lib::WrapWith("remove " + path, secretfile::Errno(errno));
}

// Writes the text to a fresh file in the guard directory itself, so that the later rename stays on
// one file system and swaps the file in one step. On success the caller owns the returned path and
// has to rename or unlink it; on failure the file is already gone.
lib::Result<std::string> StageOrgRules(const std::string& home, const std::string& text) {
  std::string dir = GuardDir(home);
  if (auto made = secretfile::MkdirAllPrivate(dir); !made) return lib::Fail(made.error());
  std::string tmpl = dir + "/.org-rules-XXXXXX.yaml";
  // The 5 is the length of ".yaml", the suffix mkstemps leaves alone. It fills in the X characters
  // inside tmpl, so from here on tmpl is the real path.
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return lib::Fail(lib::WrapWith("create staged org rules in " + dir, secretfile::Errno(errno)));
  ::fchmod(fd, 0600);
  lib::Error failed;
  std::size_t done = 0;
  // A write may take only part of the text. If 4,096 of 10,000 bytes are accepted, the next round
  // starts at offset 4,096 with 5,904 left.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 does not set errno, so EIO stands in for it; otherwise the error could carry a
    // value from some earlier call.
    if (n <= 0) {
      failed = lib::WrapWith("write " + tmpl, secretfile::Errno(n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before any rename, so that org-rules.yaml does not come to name a file whose contents
  // have not reached the disk.
  if (!failed && ::fsync(fd) != 0) failed = lib::WrapWith("sync " + tmpl, secretfile::Errno(errno));
  // Closes also after a failed write or sync, which frees the descriptor, and keeps the first
  // error rather than a later one.
  if (::close(fd) != 0 && !failed) failed = lib::WrapWith("close " + tmpl, secretfile::Errno(errno));
  if (failed) {
    ::unlink(tmpl.c_str());
    return lib::Fail(failed);
  }
  return tmpl;
}

// Flushes the directory entry, so that a finished rename also survives a crash. It reports
// nothing, because by then the new file is already in place.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Another process may hold the installed file open; on systems that refuse to replace
// such a file the rename is retried a few times, 20 ms longer each time.
lib::Error CommitOrgRules(const std::string& home, const std::string& staged) {
  std::string target = OrgRulesPath(home);
  int err = 0;
  // Six tries with pauses of 20, 40, 60, 80 and 100 ms between them, 300 ms in all. Every rename
  // error is retried, whatever its errno.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    if (OrgRulesRename()(staged.c_str(), target.c_str()) == 0) {
      SyncDir(GuardDir(home));
      return {};
    }
    // Taken at once, since the sleep and the unlink that follow may change errno.
    err = errno;
  }
  ::unlink(staged.c_str());
  return lib::WrapWith("rename " + staged + " " + target, secretfile::Errno(err));
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop: "a" to "aa" turns "aba" into "aabaa".
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

lib::Time NowUTC() {
  return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string GuardDir(const std::string& home) { return home + "/.tessarin/guard"; }
std::string TeamPath(const std::string& home) { return GuardDir(home) + "/team.json"; }
std::string OrgRulesPath(const std::string& home) { return GuardDir(home) + "/org-rules.yaml"; }

// Returns a reference to one static function, so an assignment to the result changes the rename
// for the whole process. A replacement must return 0 for success and otherwise set errno, which
// CommitOrgRules reads.
RenameFunc& OrgRulesRename() {
  static RenameFunc f = [](const char* from, const char* to) { return std::rename(from, to); };
  return f;
}

bool IsAuthErrorText(std::string_view text) {
  if (text.empty()) return false;
  std::string lower(text);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 become where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* marker : {"not_logged_in", "not signed in", "token_expired", "token_revoked", "invalid_grant",
                             "invalid_refresh_token", "401 unauthorized"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Either sign is enough, so a record with only the error text, or only the flag, still asks for a
// sign-in.
bool TeamConfig::NeedsLogin() const { return AuthFailed || IsAuthErrorText(LastError); }

std::optional<TeamConfig> LoadTeam(const std::string& home) {
  lib::FileText read = lib::ReadRegularFile(TeamPath(home), kTeamFileLimit, /*no_links=*/true);
  if (read.error) return std::nullopt;
  auto v = lib::json::Parse(read.text);
  if (!v || !v->is_object()) return std::nullopt;
  TeamConfig t;
  using lib::json::Read;
  // All members are read before any result is looked at. One of the wrong type, such as
  // "policy_version":"3", discards the whole record, while an absent one leaves the default from
  // TeamConfig.
  lib::Error errs[] = {
      Read(*v, "org", t.Org),
      Read(*v, "api", t.API),
      ReadTime(*v, "last_sync", t.LastSync),
      Read(*v, "policy_version", t.PolicyVersion),
      Read(*v, "last_error", t.LastError),
      ReadTime(*v, "last_success", t.LastSuccess),
      ReadTime(*v, "joined_at", t.JoinedAt),
      Read(*v, "auth_failed", t.AuthFailed),
      Read(*v, "rejected_policy_version", t.RejectedPolicyVersion),
      Read(*v, "share_decisions", t.ShareDecisions),
      ReadTime(*v, "decisions_sent_through", t.DecisionsSentThrough),
      ReadTime(*v, "counts_sent_through", t.CountsSentThrough),
      ReadTime(*v, "counts_full_at", t.CountsFullAt),
      Read(*v, "counts_caps", t.CountsCaps),
      Read(*v, "intent_orgs", t.IntentOrgs),
      Read(*v, "intent_orgs_known", t.IntentOrgsKnown),
  };
  for (const lib::Error& e : errs) {
    if (e) return std::nullopt;
  }
  if (t.Org.empty() || t.API.empty()) return std::nullopt;
  // A malformed minimum is no minimum; it must not make the whole team state unreadable.
  if (Read(*v, "min_cli_version", t.MinCLIVersion)) t.MinCLIVersion.clear();
  if (Read(*v, "min_plugin_version", t.MinPluginVersion)) t.MinPluginVersion.clear();
  return t;
}

// Numbers, flags, lists and texts at their default are left out, and LoadTeam gets the same
// default back from the absence. Org, api and the times are written even when unset.
std::string EncodeTeam(const TeamConfig& t) {
  lib::json::Value o = lib::json::Value::object();
  o["org"] = t.Org;
  o["api"] = t.API;
  o["last_sync"] = TimeText(t.LastSync);
  if (t.PolicyVersion != 0) o["policy_version"] = t.PolicyVersion;
  if (!t.LastError.empty()) o["last_error"] = t.LastError;
  o["last_success"] = TimeText(t.LastSuccess);
  o["joined_at"] = TimeText(t.JoinedAt);
  if (t.AuthFailed) o["auth_failed"] = true;
  if (t.RejectedPolicyVersion != 0) o["rejected_policy_version"] = t.RejectedPolicyVersion;
  if (t.ShareDecisions) o["share_decisions"] = true;
  o["decisions_sent_through"] = TimeText(t.DecisionsSentThrough);
  o["counts_sent_through"] = TimeText(t.CountsSentThrough);
  o["counts_full_at"] = TimeText(t.CountsFullAt);
  if (!t.CountsCaps.empty()) o["counts_caps"] = t.CountsCaps;
  if (!t.IntentOrgs.empty()) o["intent_orgs"] = t.IntentOrgs;
  if (t.IntentOrgsKnown) o["intent_orgs_known"] = true;
  if (!t.MinCLIVersion.empty()) o["min_cli_version"] = t.MinCLIVersion;
  if (!t.MinPluginVersion.empty()) o["min_plugin_version"] = t.MinPluginVersion;
  return lib::json::Dump(o, {.indent = 2, .escape_html = true});
}

lib::Error SaveTeam(const std::string& home, const TeamConfig& t) {
  if (auto made = secretfile::MkdirAllPrivate(GuardDir(home)); !made) return made.error();
  return secretfile::WriteAtomicPrivate(TeamPath(home), EncodeTeam(t));
}

lib::Error SaveOrgRules(const std::string& home, const std::string& text) {
  if (text.empty()) return RemoveIfPresent(OrgRulesPath(home));
  auto staged = StageOrgRules(home, text);
  if (!staged) return staged.error();
  return CommitOrgRules(home, *staged);
}

lib::Error InstallOrgRules(const std::string& home, const std::string& text) {
  if (text.empty()) return SaveOrgRules(home, text);
  auto staged = StageOrgRules(home, text);
  if (!staged) return staged.error();
  // The staged file alone, with every check the loader makes on a rules file: a policy
  // the hooks could not load must never replace one they can.
  auto loaded = LoadFrom(home, "", *staged, true);
  if (!loaded) {
    ::unlink(staged->c_str());
    // The staged path has a random name and no longer exists at this point, so the message names
    // the installed file instead.
    return PolicyLoadError(lib::Err(ReplaceAll(loaded.error().Message(), *staged, "org-rules.yaml")));
  }
  return CommitOrgRules(home, *staged);
}

lib::Result<std::vector<Rule>> TeamRules(const std::string& home) {
  std::string path = OrgRulesPath(home);
  lib::FileText read = lib::ReadRegularFile(path, kOrgRulesLimit, /*no_links=*/true);
  // Only a missing file means "no rules". Any other read failure is returned, so a caller can tell
  // an absent policy from an unreadable one.
  if (read.missing()) return std::vector<Rule>{};
  if (read.error) return lib::Fail(lib::WrapWith("open " + path, read.error));
  auto parsed = ParseRules(read.text);
  if (!parsed) return lib::Fail(lib::WrapWith(path, parsed.error()));
  return std::move(parsed->rules);
}

bool SyncDue(const TeamConfig& team, lib::Time now, std::chrono::nanoseconds interval) {
  return team.LastSync.IsZero() || now.Sub(team.LastSync) >= interval;
}

bool SyncDue(const std::string& home, lib::Time now, std::chrono::nanoseconds interval) {
  auto t = LoadTeam(home);
  return t && SyncDue(*t, now, interval);
}

void ResetAfterLogin(const std::string& home) {
  auto t = LoadTeam(home);
  if (!t || !t->NeedsLogin()) return;
  // Both must go, because NeedsLogin looks at either. The whole text is cleared, including lines
  // about other failures.
  t->LastError.clear();
  t->AuthFailed = false;
  t->LastSync = lib::Time();
  (void)SaveTeam(home, *t);
  ::unlink((GuardDir(home) + "/notice.json").c_str());
}

}  // namespace guard
