// JSON values kept as the bytes they were written in. A request's id must go back to
// the client exactly as it came ("1.50" stays "1.50"), and a tool's arguments reach its
// checks as written, so the server finds the members of an object as spans of the text
// instead of decoded values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mcp {

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's bytes, without the white space around it
};

// The members of the JSON object in text, in document order; none when the text holds
// another kind of value. The text must be valid JSON (as a successful parse proved):
// the scan checks bounds but not the grammar. It takes one pass and no recursion, so
// depth costs nothing.
std::vector<RawMember> ObjectMembers(std::string_view text);

// The member a record field of that name reads, as the program's JSON reader matches
// fields: the last member with exactly that key (a repeated key's last value wins),
// else the first whose key equals it ignoring ASCII letter case; null when none.
const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key);

// A valid JSON value without the white space outside its strings; strings, numbers and
// literals are kept byte for byte.
std::string CompactRaw(std::string_view value);

}  // namespace mcp
