// Text and number helpers. Widths are display widths in terminal cells: escape
// sequences count nothing, wide characters two, combining marks zero, and a string's
// width is that of its widest line. A width of zero or less means no limit, and the
// text is then left whole. The cutting helpers take plain text (no escape sequences)
// and cut only between grapheme clusters, never inside a UTF-8 sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The display width of s: the widest of its lines.
int Width(std::string_view s);

// s followed (PadLeft: preceded) by spaces up to width n; unchanged when already wider.
std::string Pad(std::string_view s, int n);
std::string PadLeft(std::string_view s, int n);

// s cut to width n, ending in "…" when cut. Never wider than n.
std::string Truncate(std::string_view s, int n);
// s shortened to width n with "…" in its middle.
std::string Middle(std::string_view s, int n);

// p with the user's home directory written as "~" ("~/rest" for paths below it).
std::string HomePath(std::string_view p);
// Middle(HomePath(p), n).
std::string FitPath(std::string_view p, int n);

// The lines of s word-wrapped to width n; always at least one line. Lines that fit
// keep their spacing; wrapped lines lose indentation and inner runs of spaces.
std::vector<std::string> Wrap(std::string_view s, int n);

// A number printed compactly: "2.5 M", "3 B", "1,235", "151", "12.3", "<0.1".
std::string Num(double x);
// x with one decimal, a trailing ".0" dropped.
std::string TrimZero(double x);
// n with "," between groups of three digits.
std::string Commas(std::int64_t n);
// "zxi_events" -> "Zxi events": separators become spaces, the first letter capitalised.
std::string TitleCase(std::string_view s);

// The home-directory lookup HomePath uses (default: $HOME). Assign to replace it; the
// returned previous value lets tests restore it.
using HomeDirFunc = std::function<std::string()>;
HomeDirFunc SetHomeDirFunc(HomeDirFunc f);

}  // namespace ui
