// The guard's organisation team state: ~/.tessarin/guard/team.json (membership, sync
// progress and what the Velmora service told us) and the organisation's rules file
// ~/.tessarin/guard/org-rules.yaml that the rule loader reads as the organisation layer.
//
// Several processes share these files without a lock (hooks, the background sync,
// commands): team.json is read whole and replaced whole, last writer wins, and
// org-rules.yaml is only ever replaced by renaming a complete, flushed file.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guard/rules.h"
#include "lib/error.h"
#include "lib/timefmt.h"

namespace guard {

struct TeamConfig {
  std::string Org{};                      // "org": the organisation id, sent as X-Org-ID
  std::string API{};                      // "api": the Velmora API base of the organisation
  lib::Time LastSync{};                   // "last_sync": start of the last sync attempt
  std::int64_t PolicyVersion = 0;       // "policy_version": the installed policy
  std::string LastError{};                // "last_error": the last sync's errors, one a line
  lib::Time LastSuccess{};                // "last_success"
  lib::Time JoinedAt{};                   // "joined_at"
  bool AuthFailed = false;              // "auth_failed": the last sync lacked a sign-in
  std::int64_t RejectedPolicyVersion = 0;  // "rejected_policy_version"
  bool ShareDecisions = false;          // "share_decisions"
  lib::Time DecisionsSentThrough{};       // "decisions_sent_through"
  lib::Time CountsSentThrough{};          // "counts_sent_through"
  lib::Time CountsFullAt{};               // "counts_full_at"
  std::string CountsCaps{};               // "counts_caps": e.g. "har", "h--"
  std::vector<std::string> IntentOrgs{};  // "intent_orgs": lower-case GitHub owners
  bool IntentOrgsKnown = false;         // "intent_orgs_known"
  std::string MinCLIVersion{};            // "min_cli_version"
  std::string MinPluginVersion{};         // "min_plugin_version"

  // The state says the person must sign in again.
  bool NeedsLogin() const;
};

// Paths under home.
std::string GuardDir(const std::string& home);
std::string TeamPath(const std::string& home);
std::string OrgRulesPath(const std::string& home);

// The team state under home; nullopt unless the file reads as JSON with both "org" and
// "api" set (an unreadable or malformed file reads as no team and is never repaired).
std::optional<TeamConfig> LoadTeam(const std::string& home);
// The record as team.json holds it: two-space indented, no final newline.
std::string EncodeTeam(const TeamConfig& t);
// Replaces team.json whole (owner-only), creating the guard directory.
lib::Error SaveTeam(const std::string& home, const TeamConfig& t);

// The text reports a lapsed sign-in (case-insensitive markers such as "token_expired"
// or "401 unauthorized").
bool IsAuthErrorText(std::string_view text);

// A policy that was fetched but does not load on this build (as opposed to a failure to
// write it). Its text is the load error's.
class PolicyLoadError final : public lib::ErrorImpl {
 public:
  explicit PolicyLoadError(lib::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  lib::Error Cause() const override { return inner_; }

 private:
  lib::Error inner_;
};

// With text: installs it unchecked. Without: removes org-rules.yaml (a missing file is
// success).
lib::Error SaveOrgRules(const std::string& home, const std::string& text);
// Installs a policy fetched from the service: an empty text removes the file; otherwise
// the text is staged next to the file, loaded alone as the organisation layer, and put
// in place only when it loads (else a PolicyLoadError naming "org-rules.yaml", and the
// previous file stays). No staged file is left behind on any path.
lib::Error InstallOrgRules(const std::string& home, const std::string& text);
// The rules of the installed org-rules.yaml alone; none when there is no file.
lib::Result<std::vector<Rule>> TeamRules(const std::string& home);

// In a team and at least interval since "last_sync" (a never-set or cleared mark makes
// it due at once; a mark in the future does not).
bool SyncDue(const std::string& home, lib::Time now, std::chrono::nanoseconds interval);
// The same for team state already read.
bool SyncDue(const TeamConfig& team, lib::Time now, std::chrono::nanoseconds interval);

// After a sign-in: when the team state says the sign-in had lapsed, clears that and the
// last sync mark (so the next hook syncs at once) and forgets the notices shown.
void ResetAfterLogin(const std::string& home);

// The rename of a staged file over org-rules.yaml; tests make it fail.
using RenameFunc = std::function<int(const char* from, const char* to)>;
RenameFunc& OrgRulesRename();

// The current time in UTC.
lib::Time NowUTC();

}  // namespace guard
