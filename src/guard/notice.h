// The once-an-hour notice that tells the person, through the agent's hook answer, about
// a team problem only they can fix: a lapsed sign-in, or an organisation policy that
// this build cannot load. ~/.tessarin/guard/notice.json remembers, per agent session,
// when the notice was last shown.
#pragma once

#include <string>

#include "guard/team.h"
#include "lib/timefmt.h"

namespace guard {

inline constexpr const char* kNotSignedInNotice =
    "Tessarin guard: not signed in \xe2\x80\x94 team rules may be stale and activity isn't reported. Run: "
    "TESSARIN_AGENT=0 tessarin login";

std::string NoticePath(const std::string& home);

// The text to show with this hook's answer, or "" (no team, no problem, already shown
// in this session within the hour, or the showing could not be recorded). session may
// be empty.
std::string TeamNotice(const std::string& home, const std::string& session, lib::Time now);

// The rejected-policy text for the record.
std::string RejectedNoticeText(const TeamConfig& t);

}  // namespace guard
