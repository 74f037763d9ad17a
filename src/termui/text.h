// Text measured as a terminal shows it: display widths in cells (wide characters two,
// combining marks none, escape sequences none), cutting to a width with the escape
// sequences kept, and the removal of escape sequences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace termui {

// The display width of s, the widest of its lines; CSI and OSC sequences count nothing.
int Width(std::string_view s);

// s without its CSI sequences (ESC "[" parameters, intermediates and a final byte) and
// OSC sequences (ESC "]" up to BEL or ESC "\"); an unfinished one runs to the end.
std::string StripAnsi(std::string_view s);

// One line cut to at most `width` cells, never inside a character or a grapheme
// cluster (a wide character that would straddle the edge is left out); the escape
// sequences up to the cut are kept. When something was cut and the line holds escape
// sequences, a reset (lib::SgrReset()) ends it, so no colour runs past the edge. A width of
// 0 or less leaves the line whole. `*cut`, when given, tells whether anything was cut.
std::string CutLine(std::string_view line, int width, bool* cut = nullptr);

// The line split at `width` cells: what CutLine keeps, and the rest.
std::pair<std::string, std::string> SplitLine(std::string_view line, int width);

// The lines of s split at "\n" (always at least one).
std::vector<std::string_view> Lines(std::string_view s);

}  // namespace termui
