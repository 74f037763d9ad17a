/*
 * Answers two questions for the automatic updater from the facts it is handed: is a check due, and
 * may the found release be installed unasked. The minimum helpers build on one another, from
 * BelowMinimum through ReachesMinimum to MinimumNeedsMajor, which lets Decide cross a major
 * version. Versions are tested for shape before CompareVersions orders them; it is true when its
 * first argument is the older.
 */
#include "update/policy.h"

#include <chrono>

#include "update/manifest.h"

namespace update {
namespace {

// Without c, find gives npos and substr returns the whole text.
std::string_view CutAt(std::string_view s, char c) { return s.substr(0, s.find(c)); }

std::string_view StripV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

bool HasSuffix(std::string_view v) { return v.find_first_of("-+") != std::string_view::npos; }

}  // namespace

bool IsReleaseVersion(std::string_view v) {
  v = StripV(v);
  int groups = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0) return false;
    v.remove_prefix(digits);
    if (++groups == 3) return v.empty();
    if (!v.starts_with('.')) return false;
    v.remove_prefix(1);
  }
}

bool CheckDue(const AutoState& s, lib::Time now) {
  if (s.LastCheck.IsZero()) return true;
  if (now < s.LastCheck) return true;
  // A set retry time replaces the daily rule in both directions: it can make a check due sooner
  // than 24 hours, or hold it back for longer.
  if (!s.RetryAt.IsZero()) return !(now < s.RetryAt);
  return now.Sub(s.LastCheck) >= std::chrono::hours(24);
}

bool CheckDueFor(const AutoState& s, lib::Time now, std::string_view current, std::string_view minimum) {
  bool urgent = BelowMinimum(current, minimum) && !MinimumUnreleased(s, minimum);
  // With a retry time set, the hourly rule stands aside so that CheckDue can honour the wait.
  if (urgent && s.RetryAt.IsZero() && !s.LastCheck.IsZero() && now.Sub(s.LastCheck) >= std::chrono::hours(1)) return true;
  return CheckDue(s, now);
}

bool BelowMinimum(std::string_view current, std::string_view minimum) {
  // Only the shape test drops the suffix: "1.4.0-dev+x" passes as "1.4.0", "dev" fails. The
  // comparison below still sees the full text.
  if (!IsReleaseVersion(CutAt(CutAt(current, '-'), '+'))) return false;
  if (!IsReleaseVersion(minimum)) return false;
  return CompareVersions(current, minimum);
}

bool ReachesMinimum(std::string_view current, std::string_view latest, std::string_view minimum) {
  return BelowMinimum(current, minimum) && !CompareVersions(latest, minimum);
}

bool MinimumNeedsMajor(std::string_view current, std::string_view latest, std::string_view minimum) {
  if (!ReachesMinimum(current, latest, minimum)) return false;
  auto want = NormalizeVersion(minimum).major;
  // With 1.9.0 running and a minimum of 2.0.0, release 2.0.0 qualifies but 3.0.0 does not: the
  // demand covers one major version, not later ones.
  return NormalizeVersion(current).major < want && NormalizeVersion(latest).major == want;
}

bool MinimumUnreleased(const AutoState& s, std::string_view minimum) {
  // An empty LatestVerified gives false, so hourly checks go on until a verified release is known.
  return !s.LatestVerified.empty() && IsReleaseVersion(minimum) && CompareVersions(s.LatestVerified, minimum);
}

Decision Decide(const DecideInput& in) {
  auto no = [](std::string_view why) { return Decision{false, std::string(why)}; };
  if (in.CI) return no("running in CI");
  if (!in.Enabled) return no("auto-update is off");
  if (in.Managed) return no("a package manager manages this binary");
  if (!IsReleaseVersion(in.Current)) return no("this is a development build");
  if (!in.Writable) return no("the binary's directory is not writable; run tessarin update yourself");
  if (!in.CanVerify) return no("this build cannot verify releases yet");
  if (in.Latest.empty()) return no(kNoVerifiedRelease);
  // A suffixed version passes here so that the pre-release rule below can give its own reason.
  if (!IsReleaseVersion(in.Latest) && !HasSuffix(in.Latest)) return no(kNoVerifiedRelease);
  if (!CompareVersions(in.Current, in.Latest)) return no("up to date");
  if (HasSuffix(in.Latest)) return no("pre-releases are never installed on their own");
  if (NormalizeVersion(in.Latest).major != NormalizeVersion(in.Current).major &&
      !MinimumNeedsMajor(in.Current, in.Latest, in.Minimum)) {
    return no("a new major version needs you to run tessarin update");
  }
  // Both sides lose their "v", so a stored "v1.3.0" matches "1.3.0". The skip ends exactly at
  // SkipUntil.
  if (!in.State.SkipVersion.empty() && StripV(in.State.SkipVersion) == StripV(in.Latest) && in.Now < in.State.SkipUntil) {
    return no("this version failed its check, or you rolled back from it");
  }
  if (in.HasArtifact) return {true, ""};
  return no("no binary for this platform");
}

}  // namespace update
