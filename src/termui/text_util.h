// Helpers that several files of the package share; not part of its door.
#pragma once

#include <cstddef>
#include <string_view>

namespace termui::detail {

// The length of the escape sequence at the start of s (which begins with ESC): CSI
// (ESC "[" ... final byte), OSC and the other strings (ESC "]" ... BEL or ESC "\"), or
// ESC and one more byte. An unfinished sequence runs to the end of s.
std::size_t EscapeLength(std::string_view s);

// The cells one code point takes: 0 for control characters and combining marks.
int RuneCells(char32_t r);

// For text of ASCII characters and escape sequences only: true, and the cells it takes
// (printable characters one each, escapes and control characters none). False as soon
// as a byte beyond ASCII shows up: such text needs the full measure.
bool AsciiCells(std::string_view s, int& cells);

}  // namespace termui::detail
