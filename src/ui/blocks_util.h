// Small string helpers shared by the block, chrome, table and gauge files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ui::blocks_util {

// n spaces; none for n <= 0.
std::string Spaces(int n);
// s repeated n times; empty for n <= 0.
std::string Repeat(std::string_view s, int n);
// s without trailing ASCII spaces (escape sequences and other blanks stay).
std::string TrimRightSpaces(std::string s);
// s without leading and trailing white space (Unicode white space).
std::string TrimSpace(std::string_view s);
// s in upper case, character by character.
std::string Upper(std::string_view s);
// The parts of s between the separators; always at least one part.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The parts joined with sep.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);

// The code points of s; a byte that is not valid UTF-8 is U+FFFD.
std::u32string Runes(std::string_view s);
// The UTF-8 form of one code point.
std::string Utf8(char32_t r);
// The display width of one code point.
int RuneWidth(char32_t r);

}  // namespace ui::blocks_util
