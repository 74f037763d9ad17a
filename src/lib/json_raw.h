// JSON members kept as the bytes they were written in. An MCP request's id goes back to
// the client exactly as it came ("1.50" stays "1.50"), a tool's arguments reach its
// checks as written, and the agents' hooks digest a payload member's own bytes; so these
// find the members of an object as spans of the text instead of decoded values.
//
// Every scan takes one pass and no recursion (nesting is counted), so no depth of input
// reaches the stack, and none reads beyond its text. Text that is cut off ends the scan
// at the last complete member.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::json {

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's bytes, without the white space around it
};

// Calls visit with each complete top-level member of the object in text (its decoded
// name and its value's text), in document order, until visit returns false or the
// members end. Nothing when the text holds another kind of value.
void EachRawMember(std::string_view text, const std::function<bool(const std::string&, std::string_view)>& visit);

// The complete top-level members of the object in text, in document order.
std::vector<RawMember> ObjectMembers(std::string_view text);

// The member a record field of that name reads, as the program's JSON reader matches
// fields: the last member with exactly that key (a repeated key's last value wins),
// else the first whose key equals it ignoring ASCII letter case, and of that spelling
// the last; null when none.
const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key);

// The same pick made on the text in one pass: the value's text, nullopt when the text is
// not an object or has no such member.
std::optional<std::string_view> MemberText(std::string_view text, std::string_view key);

// A valid JSON value without the white space outside its strings; strings, numbers and
// literals are kept byte for byte.
std::string CompactRaw(std::string_view value);

}  // namespace lib::json
