// Text helpers shared by every package: UTF-8 decoding and repair, the double-quoted
// "%q" form, white space trimming and splitting, and letter case.
//
// Texts are UTF-8 in std::string / std::string_view. Where a text is read character by
// character, a byte that does not start a valid UTF-8 sequence counts as one character,
// U+FFFD (the same rule as a Go range loop), so no text is ever rejected for its bytes.
// These run on hot paths (every hook start, every streamed line): nothing allocates but
// the returned value.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  std::size_t width;  // bytes consumed: 1..4; 1 for an invalid byte; 0 only for empty input
};

// The first character of s. An invalid or truncated sequence, an over-long form, a
// surrogate or a value above U+10FFFF gives {kRuneError, 1}; empty input {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// s as a TOML basic string: quotes, backslashes and control characters (DEL too)
// escaped as TOML reads them, every other byte as it is.
std::string TOMLBasicString(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// s with every byte that is not part of a valid sequence replaced by U+FFFD: one
// replacement per bad byte, so a character count of the result equals the count of s.
// (Go's strings.ToValidUTF8 folds a run of bad bytes into one; the per-byte rule is the
// one our callers describe, and it keeps positions of the remaining text comparable.)
std::string ToValidUTF8(std::string_view s);

// The characters of s; invalid bytes become U+FFFD.
std::u32string DecodeRunes(std::string_view s);
// Number of characters in s, counted as DecodeRunes would.
std::size_t RuneCount(std::string_view s);

// Go's strconv.Quote: s in double quotes; \" and \\ escaped; \a \b \f \n \r \t \v; other
// control bytes and DEL as \xNN; non-printable characters as \u00XX, \uXXXX or
// \UXXXXXXXX; each invalid UTF-8 byte as \xNN; printable characters (letters, marks,
// numbers, punctuation, symbols and the ASCII space) kept as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// s with the escapes of Quote for what a terminal would act on (control characters,
// other non-printable characters, invalid bytes), and without the quotes: " and \ stay
// as they are. For texts that a message echoes unquoted.
std::string EscapeUnprintable(std::string_view s);

// The plainer quoting of time and duration error messages: in double quotes, with \"
// and \\ escaped and every byte below 0x20 or above 0x7F written as \xNN, so a multi-byte
// character shows as its bytes ("\xc2\xb5").
std::string QuoteBytes(std::string_view s);

// Go's unicode.IsSpace: ASCII \t \n \v \f \r and space, U+0085, U+00A0, and the other
// characters with the Unicode White_Space property.
bool IsSpace(char32_t r);

// s without leading and trailing white space (IsSpace). A view into s.
std::string_view TrimSpace(std::string_view s);

// Bytes as lower-case hexadecimal, two digits a byte.
std::string HexLower(const void* data, std::size_t n);
inline std::string HexLower(std::string_view bytes) { return HexLower(bytes.data(), bytes.size()); }
// Exactly out.size() bytes from twice as many hexadecimal digits (either case); false
// for any other length or a non-digit.
bool DecodeHex(std::string_view hex, std::span<unsigned char> out);
// Percent-decoding (RFC 3986) of s; with plus_is_blank, as in a query component, "+"
// is a blank. nullopt for "%" not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank);

// The words of s: maximal runs of characters that are not white space. Views into s,
// valid while s is.
std::vector<std::string_view> Fields(std::string_view s);

// Only A-Z changed; every other byte kept.
std::string AsciiLower(std::string_view s);
void AsciiLowerInPlace(std::string& s);

// Unicode simple lower case of every character (Go's strings.ToLower); invalid bytes
// become U+FFFD.
std::string ToLower(std::string_view s);
// Unicode simple upper case of one character.
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);

// True when a and b are equal under simple Unicode case folding ("Go" equals "GO",
// "straße" does not equal "STRASSE", which needs full folding). ASCII-only texts take a
// byte loop.
bool EqualFold(std::string_view a, std::string_view b);

// True when a and b are equal but for the case of ASCII letters; other bytes must match
// exactly (the JSON reader's rule for field names).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The edit distance between a and b counted in Unicode characters: inserting, deleting or
// substituting one character costs 1. Case-sensitive (callers lower-case first).
std::size_t Levenshtein(std::string_view a, std::string_view b);

// "Did you mean" matching: up to three candidates close to the typed word, nearest first.
// The word is trimmed and lower-cased, and an empty word gives none. A candidate is kept,
// with its own spelling, when its lower-case form differs from the word and is within
// distance 2 of it or begins with it; the kept ones are ordered by distance, then by name
// in byte order.
std::vector<std::string> ClosestNames(std::string_view word, std::span<const std::string> candidates);
std::vector<std::string> ClosestNames(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace lib
