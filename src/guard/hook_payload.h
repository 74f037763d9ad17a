// What the Cursor and Factory Droid adapters read of a payload's text beside its
// decoded value: a member's value exactly as the agent wrote it (the agents digest and
// store those bytes, so a re-encoded value would not meet them again), and the event
// name of a payload too large to decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace guard {

// The text of the value of the top-level member named key, as the decoder picks it: the
// last member spelled exactly so, else the first whose name matches without regard to
// ASCII letter case (and of that spelling the last). nullopt when the text is not an
// object or has no such member. Meant for text that decodes as JSON; other text gives
// nullopt or a best effort, never a read beyond it.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// The string value of the top-level "hook_event_name" member among the members that
// stand complete before the text ends: the name of a payload cut off at the read
// limit. "" when there is none or it is not a string.
std::string EventNameOfPrefix(std::string_view text);

}  // namespace guard
