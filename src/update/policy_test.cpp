/*
 * Pins the updater's timing and install rules with fixed inputs. Times are offsets from one
 * literal instant and the state is built by hand, so no clock, file or environment is read and the
 * edges can be tested exactly. The timing tests cover CheckDue first and then CheckDueFor, which
 * adds the organisation's minimum; the last two tests cover the version comparisons and the order
 * of rules in Decide.
 */
#include "update/policy.h"

#include <gtest/gtest.h>

namespace update {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The text must be valid RFC 3339, since the parsed result is dereferenced at once.
lib::Time At(const char* text) { return *lib::ParseRFC3339(text); }

TEST(AutoPolicy, CheckDue) {
  const lib::Time t0 = At("2026-12-01T12:00:00Z");
  AutoState checked;
  checked.LastCheck = t0;
  // Copies the state before adding a retry time, so both share the last check at t0 and differ
  // only in which rule applies: 24 hours for one, the retry time for the other.
  AutoState retrying = checked;
  retrying.RetryAt = t0.Add(hours(1));
  struct Case {
    const char* name;
    AutoState state;
    lib::Time now;
    bool due;
  } cases[] = {
      {"never checked", {}, t0, true},
      {"clock set back", checked, t0.Add(-hours(1)), true},
      {"23h59m later", checked, t0.Add(hours(23) + minutes(59)), false},
      {"24h later", checked, t0.Add(hours(24)), true},
      {"before the retry time", retrying, t0.Add(minutes(59)), false},
      {"at the retry time", retrying, t0.Add(hours(1)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckDue(c.state, c.now), c.due) << c.name;
  // A retry time an hour ahead holds even thirty hours after the last check.
  AutoState late = checked;
  // The daily rule alone would be satisfied at 30 hours, so a false result here can come only from
  // the retry time.
  late.RetryAt = t0.Add(hours(31));
  EXPECT_FALSE(CheckDue(late, t0.Add(hours(30))));
}

TEST(AutoPolicy, BelowAnOrganisationMinimumChecksHourlyUnlessNoReleaseMeetsIt) {
  const lib::Time t0 = At("2026-12-01T12:00:00Z");
  AutoState s;
  s.LastCheck = t0;
  s.LatestVerified = "1.5.2";
  // 1.4.0 is below 1.5.0 and the verified 1.5.2 meets it, so one hour is enough; the next line
  // stops a minute short.
  EXPECT_TRUE(CheckDueFor(s, t0.Add(hours(1)), "1.4.0", "1.5.0"));
  EXPECT_FALSE(CheckDueFor(s, t0.Add(minutes(59)), "1.4.0", "1.5.0"));
  // A version equal to the minimum is not below it, so the daily rule applies and one hour is too
  // soon.
  EXPECT_FALSE(CheckDueFor(s, t0.Add(hours(1)), "1.5.0", "1.5.0"));
  s.LatestVerified = "1.4.9";  // the minimum is not released yet: daily again
  EXPECT_TRUE(MinimumUnreleased(s, "1.5.0"));
  // The same hour that was enough above no longer is: 1.4.9 falls short of 1.5.0, so checking
  // hourly could not help until something newer is verified.
  EXPECT_FALSE(CheckDueFor(s, t0.Add(hours(1)), "1.4.0", "1.5.0"));
  EXPECT_TRUE(CheckDueFor(s, t0.Add(hours(24)), "1.4.0", "1.5.0"));
  s.LatestVerified.clear();  // nothing verified yet counts as released
  EXPECT_FALSE(MinimumUnreleased(s, "1.5.0"));
  s.RetryAt = t0.Add(hours(3));  // a failed fetch waits for its retry time
  // Two hours would satisfy the hourly rule, but a set RetryAt switches that rule off and CheckDue
  // waits until the third hour.
  EXPECT_FALSE(CheckDueFor(s, t0.Add(hours(2)), "1.4.0", "1.5.0"));
}

// The running version may carry a suffix as long as three number groups come before it; the
// minimum may carry only a leading "v". An empty, short or suffixed minimum therefore gives false,
// as does a running version such as "dev" or "1.4".
TEST(AutoPolicy, Minimums) {
  struct Case {
    const char* current;
    const char* minimum;
    bool below;
  } cases[] = {
      {"1.5.0-rc.1", "1.5.0", true}, {"1.4.9", "v1.5.0", true}, {"1.5.0", "1.5.0", false},
      {"1.4.0", "", false},          {"1.4.0", "1.5", false},   {"1.4.0", "v1.5.0-beta", false},
      {"1.4.0-dev+x", "1.5.0", true}, {"dev", "1.5.0", false},  {"1.4", "1.5.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BelowMinimum(c.current, c.minimum), c.below) << c.current << " " << c.minimum;
  EXPECT_TRUE(ReachesMinimum("1.4.0", "1.5.0", "1.5.0"));
  // 1.4.9 is newer than the running version, yet still short of the minimum.
  EXPECT_FALSE(ReachesMinimum("1.4.0", "1.4.9", "1.5.0"));
  EXPECT_TRUE(MinimumNeedsMajor("1.9.0", "2.0.0", "2.0.0"));
  // The minimum asks for major 2, so a jump to 3 is not covered by it.
  EXPECT_FALSE(MinimumNeedsMajor("1.9.0", "3.0.0", "2.0.0"));
  // The minimum is reached within major 1, so no major step is needed.
  EXPECT_FALSE(MinimumNeedsMajor("1.9.0", "1.9.5", "1.9.5"));
}

TEST(AutoPolicy, DecideTakesTheFirstRuleThatApplies) {
  const lib::Time now = At("2026-12-01T12:00:00Z");
  // A set of facts that passes every rule: 1.2.3 to 1.3.0 stays within one major version, and CI,
  // Managed, Minimum and the skip state keep their empty defaults. A refusal in a row below is
  // thus caused by what that row changes.
  auto base = [&] {
    DecideInput in;
    in.Current = "1.2.3";
    in.Latest = "1.3.0";
    in.Enabled = in.CanVerify = in.HasArtifact = in.Writable = true;
    in.Now = now;
    return in;
  };
  struct Case {
    const char* name;
    // Applied to a fresh base, so rows do not affect each other. A row that trips two rules, such
    // as CI together with off, shows which one is tested first; the 2.0.0-rc.1 row likewise gets
    // the pre-release reason and not the new-major one.
    std::function<void(DecideInput&)> change;
    // Compared word for word, so rewording a reason in Decide means changing it here too.
    std::string reason;  // empty: install
  } cases[] = {
      {"minor release", [](DecideInput&) {}, ""},
      {"CI wins over off", [](DecideInput& in) { in.CI = true, in.Enabled = false; }, "running in CI"},
      {"off", [](DecideInput& in) { in.Enabled = false; }, "auto-update is off"},
      {"managed", [](DecideInput& in) { in.Managed = true; }, "a package manager manages this binary"},
      {"development build", [](DecideInput& in) { in.Current = "1.2.3-dev"; }, "this is a development build"},
      {"build suffix", [](DecideInput& in) { in.Current = "1.2.3+abc"; }, "this is a development build"},
      {"unwritable", [](DecideInput& in) { in.Writable = false; },
       "the binary's directory is not writable; run tessarin update yourself"},
      {"no key", [](DecideInput& in) { in.CanVerify = false; }, "this build cannot verify releases yet"},
      {"no release yet", [](DecideInput& in) { in.Latest.clear(); }, "no verified release found"},
      {"nonsense release", [](DecideInput& in) { in.Latest = "latest"; }, "no verified release found"},
      {"same version", [](DecideInput& in) { in.Latest = "1.2.3"; }, "up to date"},
      {"older release", [](DecideInput& in) { in.Latest = "v1.2.0"; }, "up to date"},
      {"pre-release", [](DecideInput& in) { in.Latest = "2.0.0-rc.1"; }, "pre-releases are never installed on their own"},
      {"new major", [](DecideInput& in) { in.Latest = "2.0.0"; }, "a new major version needs you to run tessarin update"},
      {"new major demanded", [](DecideInput& in) { in.Latest = "2.0.0", in.Minimum = "2.0.0"; }, ""},
      {"two majors up under a minimum of one", [](DecideInput& in) { in.Latest = "3.0.0", in.Minimum = "2.0.0"; },
       "a new major version needs you to run tessarin update"},
      {"skipped until later", [&](DecideInput& in) { in.State.SkipVersion = "v1.3.0", in.State.SkipUntil = now.Add(hours(1)); },
       "this version failed its check, or you rolled back from it"},
      {"skip over", [&](DecideInput& in) { in.State.SkipVersion = "v1.3.0", in.State.SkipUntil = now; }, ""},
      {"skip of another version", [&](DecideInput& in) { in.State.SkipVersion = "1.2.9", in.State.SkipUntil = now.Add(hours(1)); }, ""},
      {"no archive", [](DecideInput& in) { in.HasArtifact = false; }, "no binary for this platform"},
  };
  for (const auto& c : cases) {
    DecideInput in = base();
    c.change(in);
    Decision d = Decide(in);
    // One field drives both checks: an empty reason expects an install, and any other text expects
    // a refusal with exactly that text.
    EXPECT_EQ(d.install, c.reason.empty()) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace update
