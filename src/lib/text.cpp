/*
 * Works on text held as UTF-8 bytes: decoding and encoding, quoting, trimming and splitting, case
 * mapping and comparison, hex and percent forms. The functions that care about characters walk the
 * string with DecodeRune, which returns a character and the number of bytes it took. A malformed
 * byte comes back as kRuneError with width 1, so such loops keep moving; where damage matters the
 * width is tested too, so that the same character properly encoded in the text is not mistaken for
 * it. Beyond ASCII, utf8proc supplies the categories and case mappings. The functions share only
 * constants and need no set-up.
 */
#include "lib/text.h"

#include <utf8proc.h>

namespace lib {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Continuation bytes have the bit pattern 10xxxxxx.
constexpr bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool AllAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Letters, marks, numbers, punctuation and symbols; plus the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on the order of utf8proc's category numbers: letters to symbols form one run, with
  // unassigned before it and separators and controls after. So a no-break space does not count as
  // printable.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// Writes a byte as a backslash, the prefix and two digits: 0x1B with prefix x gives \x1b.
void AppendHexByte(std::string& out, char prefix, unsigned char b) {
  out += '\\';
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Upper then lower case: both members of a simple case-folding pair land on the same
// value (K and the Kelvin sign, s and the long s, theta and its symbol forms). The two
// Turkish dotted and dotless I's fold only to themselves.
char32_t FoldKey(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r == U'\u0130' || r == U'\u0131') return r;
  return ToLowerRune(ToUpperRune(r));
}

// The last character of s, by the same rules as DecodeRune.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const std::size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // A sequence is at most four bytes: look back that far for a lead byte.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s. In C3 A9 80 the search goes back to C3,
  // which decodes with width 2 and not 3, so the stray 80 is returned alone as an error of width
  // 1.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

}  // namespace

// The lead byte gives the length and the top bits, and each further byte adds six bits. For E2 9D
// AF, r goes from 2 to 0x9D to 0x276F. Width 0 is returned only for empty input.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  // C0 and C1 are left out because they could only spell ASCII in two bytes. They end in the last
  // branch, together with stray continuation bytes and everything from F5 up.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // over-long
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // over-long
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A character cut off at the end gives up one byte at a time, so its remaining bytes are looked
  // at again on their own.
  if (s.size() < need) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  // Only the second byte has a narrowed range; the later ones need just the continuation pattern.
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the maximum are replaced.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For é (0xE9) this gives C3, from the top bits 3, and then A9, from the low bits 0x29.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string TOMLBasicString(std::string_view s) {
  // Upper-case digits, hiding the lower-case table of the same name above.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  // The bytes must be unsigned: as negative chars, those from 0x80 up would pass the c < 0x20 test
  // and be escaped. As it is, they are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

// Each malformed byte gets a replacement of its own, so a three-byte character cut after two bytes
// turns into two marks. The result can therefore be longer than s, and the reserve is only a first
// guess.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      out += kReplacementUTF8;
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

std::u32string DecodeRunes(std::string_view s) {
  std::u32string out;
  // Counting first costs a second pass but gives the exact size, since RuneCount steps over
  // malformed bytes the same way.
  out.reserve(RuneCount(s));
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    out += d.rune;
    i += d.width;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).width;
    }
  }
  return n;
}

namespace {

// The body of Quote: with quotes, " and \ are escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    // Malformed bytes are kept as \xNN, so the original value stays visible in the output.
    if (d.width == 1 && r == kRuneError) {
      AppendHexByte(out, 'x', static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (quotes && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short form, such as ESC, which becomes \x1b.
          if (r < 0x20 || r == 0x7F) {
            AppendHexByte(out, 'x', static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += d.width;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
}

// Since backslashes are not escaped here, a newline and a typed backslash followed by n look the
// same in the result. It is for showing text, not for reading it back.
std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Does not decode at all: é becomes \xc3\xa9 and a newline \x0a, where Quote would give é and \n.
std::string QuoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      AppendHexByte(out, 'x', c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// The result points into s, so it is valid only as long as the text behind s. Malformed bytes are
// not blanks and stop the trimming.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Looks only at what is left after start, so the step back cannot reach into the part already
    // trimmed.
    const DecodedRune d = DecodeLastRune(s.substr(start, end - start));
    if (!IsSpace(d.rune)) break;
    end -= d.width;
  }
  return s.substr(start, end - start);
}

// The fields are views into s, and a run of blanks never yields an empty one. For " ab c", word is
// set to 1 and the blank at 3 closes "ab"; the "c" at 4 is added after the loop.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Start of the current word, or npos between words.
  std::size_t word = std::string_view::npos;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (word != std::string_view::npos) {
        out.push_back(s.substr(word, i - word));
        word = std::string_view::npos;
      }
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += d.width;
  }
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

void AsciiLowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  AsciiLowerInPlace(out);
  return out;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Values out of range are returned unchanged, before the cast to a signed type.
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Plain ASCII takes the quick path by bytes. Otherwise the text is decoded and encoded again, so
// malformed bytes come out as the encoding of kRuneError and the length may change.
std::string ToLower(std::string_view s) {
  if (AllAscii(s)) return AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, ToLowerRune(d.rune));
    i += d.width;
  }
  return out;
}

// Only A to Z are folded; bytes from 0x80 up have to match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Lengths are not compared up front, because equal characters can differ in size: k takes one byte
// and the Kelvin sign three. That is why each string has its own index.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldKey(ca) != FoldKey(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const DecodedRune da = DecodeRune(a.substr(i));
    const DecodedRune db = DecodeRune(b.substr(j));
    if (da.rune != db.rune && FoldKey(da.rune) != FoldKey(db.rune)) return false;
    i += da.width;
    j += db.width;
  }
  // Both strings must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::string HexLower(const void* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Needs exactly two digits per byte of out, in either case: "7f" gives 7 * 16 + 15 = 127. When a
// digit is bad, the bytes before it have already been written, so out should be ignored after a
// false.
bool DecodeHex(std::string_view hex, std::span<unsigned char> out) {
  if (hex.size() != out.size() * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". The result may hold any bytes,
// zero included, and is not checked to be UTF-8.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      unsigned char byte = 0;
      // A short tail leaves fewer than two digits, which DecodeHex refuses.
      if (!DecodeHex(s.substr(i + 1, 2), {&byte, 1})) return std::nullopt;
      out += static_cast<char>(byte);
      // Skips the two digits; the loop itself steps over the percent sign.
      i += 2;
    }
  }
  return out;
}

}  // namespace lib
