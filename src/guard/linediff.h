// A line diff for previews of a change to a file a person keeps: whole lines compared
// byte for byte, added lines marked "+ ", removed ones "- ", unchanged ones "  ", and long
// runs of unchanged lines folded to three lines of context on each side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace guard {

// The lines of text: one final "\n" dropped, then split at every "\n" ("\r" stays part
// of its line); an empty text has none.
std::vector<std::string_view> SplitLines(std::string_view text);

// The rendered diff from old_text to new_text, each line ending in "\n"; "" when
// neither text has a line. Where a line is replaced, its "+ " line comes first.
std::string LineDiff(std::string_view old_text, std::string_view new_text);

}  // namespace guard
