// When the automatic updater checks, and whether it may install the latest verified
// release without asking. Pure: the clock, the environment and the facts about the
// installation come from the callers.
#pragma once

#include <string>
#include <string_view>

#include "lib/timefmt.h"
#include "update/state.h"

namespace update {

// An optional "v" and three groups of digits, nothing else: "1.4.0", "v2.0.10".
bool IsReleaseVersion(std::string_view v);

// Due with no check yet, when the clock went back, at the retry time while one is set,
// else 24 hours after the last check.
bool CheckDue(const AutoState& state, lib::Time now);
// CheckDue, or hourly while the running version is below the organisation's minimum
// and no verified release is known to fall short of it.
bool CheckDueFor(const AutoState& state, lib::Time now, std::string_view current, std::string_view minimum);

// current is older than a well-formed minimum (a pre-release of the minimum's own
// version included); an empty or malformed minimum never counts.
bool BelowMinimum(std::string_view current, std::string_view minimum);
// Below the minimum, and latest is not older than it.
bool ReachesMinimum(std::string_view current, std::string_view latest, std::string_view minimum);
// ReachesMinimum, and the minimum asks for the very major version that latest has,
// above the running one.
bool MinimumNeedsMajor(std::string_view current, std::string_view latest, std::string_view minimum);
// The newest verified release is known and older than the minimum.
bool MinimumUnreleased(const AutoState& state, std::string_view minimum);

struct DecideInput {
  std::string Current;
  std::string Latest;  // empty before the signed manifest was fetched
  bool Enabled = false;
  bool CI = false;
  bool Managed = false;
  bool CanVerify = false;
  bool HasArtifact = false;
  bool Writable = false;
  std::string Minimum;
  AutoState State;
  lib::Time Now;
};

inline constexpr std::string_view kNoVerifiedRelease = "no verified release found";

struct Decision {
  bool install = false;
  std::string reason;  // empty when installing
};

// The first rule that applies: CI, switched off, a package manager, a development
// build, an unwritable directory, no pinned key, no verified release, up to date, a
// pre-release, a new major version that the organisation does not demand, a skipped
// version, then install when there is an archive for this platform.
Decision Decide(const DecideInput& in);

}  // namespace update
