// Correlation ids of tool calls that the agent reports without a call id of its own.
//
// Cursor's shell and MCP events and every Factory Droid event carry no id that ties the
// event before a call to the one after it, so both sides compute the same digest of
// what they do carry. The guard's approvals and event log and the session facts use
// these ids alike, so the byte layout below is fixed: changing it would orphan every
// pending approval and split the facts of a call in two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

namespace guard {

// "cursor:" and the first 8 bytes, in lower-case hex, of SHA-256 over the conversation
// id, a zero byte, the generation id, a zero byte and the parts joined by zero bytes;
// "" when both ids are empty.
std::string CursorCorr(std::string_view conversation, std::string_view generation,
                       const std::vector<std::string>& parts);

// "droid:" and the first 8 bytes, in lower-case hex, of SHA-256 over the session id, a
// zero byte, the tool name, a zero byte and the JSON text of the tool input; "" when
// the session id is empty. The input is written the way the agent's own encoder writes
// a decoded map: object keys in ascending byte order at every level, every number as a
// double in its shortest form, "<", ">" and "&" escaped; an absent input is "null".
std::string DroidCorr(std::string_view session, std::string_view tool, const lib::json::Value& input);

// Appends the JSON text that DroidCorr digests for input: compact, object keys in
// ascending byte order at every level, every number as a double in its shortest form,
// "<", ">" and "&" escaped. The session facts hash tool inputs in the same bytes, so
// that a call's facts and its guard records agree.
void AppendCanonicalJSON(std::string& out, const lib::json::Value& input);

}  // namespace guard
