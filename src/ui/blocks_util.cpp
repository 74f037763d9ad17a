/*
 * Provides the string building, trimming, splitting and code point helpers that the block
 * renderers share. Functions that look at characters walk the text through DecodeOne, which moves
 * on by at least one byte, so their loops end on malformed UTF-8 too. The others work on bytes.
 * Case and width are left to the painter and to Width, so they agree with what is drawn.
 */
#include "ui/blocks_util.h"

#include <utf8proc.h>

#include "ui/painter.h"
#include "ui/textfmt.h"

namespace ui::blocks_util {

namespace {

struct Decoded {
  char32_t rune;
  size_t len;
};

// Callers pass a non-empty view: the length is 1 even when nothing could be decoded. Each bad byte
// thus becomes its own U+FFFD.
Decoded DecodeOne(std::string_view s) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

// Tab to carriage return and U+0085 are control characters by category, so the lookup below would
// miss them.
bool IsSpaceRune(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0) return true;
  if (r < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
         cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string Spaces(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : ""; }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  // Must come before the cast, which would turn a negative count into a huge size.
  if (n <= 0) return out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string TrimRightSpaces(std::string s) {
  size_t end = s.find_last_not_of(' ');
  s.resize(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto d = DecodeOne(s.substr(b));
    if (!IsSpaceRune(d.rune)) break;
    b += d.len;
  }
  // Scan forward, remembering where the last non-space character ended, so that a cut
  // never lands inside a UTF-8 sequence.
  size_t end = b;
  for (size_t i = b; i < s.size();) {
    auto d = DecodeOne(s.substr(i));
    i += d.len;
    if (!IsSpaceRune(d.rune)) end = i;
  }
  return std::string(s.substr(b, end - b));
}

std::string Upper(std::string_view s) {
  // The painter's label without colour is exactly the upper-cased text.
  return Painter{}.Label(s);
}

// sep must not be empty, or the search would match at the same place forever. "a,,b" split at ","
// gives "a", "" and "b".
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeOne(s.substr(i));
    out += d.rune;
    i += d.len;
  }
  return out;
}

// Four bytes hold the longest form; a value above U+10FFFF gives an empty string.
std::string Utf8(char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

int RuneWidth(char32_t r) { return Width(Utf8(r)); }

}  // namespace ui::blocks_util
