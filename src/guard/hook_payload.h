// What the hooks read of a payload's text beside its decoded value: the event name of a
// payload too large to decode. (A member's value exactly as the agent wrote it, which
// the Cursor and Factory Droid adapters digest, is lib::json::MemberText.)
#pragma once

#include <string>
#include <string_view>

namespace guard {

// The string value of the top-level "hook_event_name" member among the members that
// stand complete before the text ends: the name of a payload cut off at the read
// limit. "" when there is none or it is not a string.
std::string EventNameOfPrefix(std::string_view text);

}  // namespace guard
