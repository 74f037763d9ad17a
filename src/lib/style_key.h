// The program's own styles are values that no outside text can forge. Every select
// graphic rendition (SGR) sequence the program lays into a text is made here, and carries
// a first parameter that is a random number of this process (the key): a name, a reply
// or a captured output cannot know it. The output boundaries (lib/plaintext.h and the
// terminal runtime's renderer) keep only sequences with the key, and write them without
// it; every other SGR is removed like any other control sequence.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// The key: 18 decimal digits, drawn on first use and the same for the whole process.
std::string_view SgrKey();

// The style sequence "ESC [ <key> ; params m" (params as in an SGR: "1", "38;2;1;2;3",
// "0" for the reset). An empty params gives "ESC [ <key> m", which the boundary writes as
// the bare reset "ESC [ m".
std::string Sgr(std::string_view params);

// Sgr("0"), the reset that closes a style.
const std::string& SgrReset();

// When the parameters of a CSI sequence (the bytes between "ESC [" and its final byte)
// start with the key, the parameters after it (possibly empty); otherwise nothing.
// "<key>;1;31" gives "1;31", "<key>" gives "".
bool SgrParamsKeyed(std::string_view params, std::string_view& rest);

// s with each keyed style sequence written as the bare one ("ESC [ params m") and
// everything else left exactly as it is. For bytes that are already clean and go to the
// terminal as they are (a progress line, a frame the renderer has cleaned and cut).
std::string UnkeyStyles(std::string_view s);

}  // namespace lib
