/*
 * Finds the members of a JSON object by scanning its bytes, so each value can be handed on exactly
 * as written. ObjectMembers walks the text with an index that the Skip helpers move forward,
 * decoding keys but leaving values as views into the caller's text. FindMember then picks one of
 * those members, and CompactRaw copies a value without the blanks outside its strings. None of
 * them checks the grammar, so the text must have passed a real parser first.
 */
#include "mcp/raw.h"

#include "lib/json.h"

namespace mcp {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// The index just past the string that starts at s[i] (its opening quote).
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so the quote in \" does not end the string; a backslash
      // as the last byte pushes i past the end, hence the return of s.size() below.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just past the value that starts at s[i].
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        // One counter serves both bracket kinds because valid JSON nests them properly;
        // [{"a":"]"}] goes 1, 2, 1, 0, the quoted bracket being skipped as part of a string.
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::string DecodeKey(std::string_view quoted) {
  std::string_view inner = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string_view();
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = lib::json::Parse(quoted);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(inner);
}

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

}  // namespace

std::vector<RawMember> ObjectMembers(std::string_view text) {
  std::vector<RawMember> out;
  std::size_t i = SkipBlanks(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  i = SkipBlanks(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    std::size_t key_end = SkipString(text, i);
    std::string key = DecodeKey(text.substr(i, key_end - i));
    i = SkipBlanks(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    i = SkipBlanks(text, i + 1);
    std::size_t value_end = SkipValue(text, i);
    // The value is a view into text, so the result must not outlive the caller's buffer.
    out.push_back({std::move(key), text.substr(i, value_end - i)});
    i = SkipBlanks(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = SkipBlanks(text, i + 1);
  }
  return out;
}

const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key) {
  // The key to read: the exact one when present, else the first that folds to it.
  std::string_view chosen;
  bool found = false;
  for (const RawMember& m : members) {
    if (m.key == key) {
      chosen = key;
      found = true;
      break;
    }
  }
  for (std::size_t i = 0; !found && i < members.size(); ++i) {
    if (EqualFoldASCII(members[i].key, key)) {
      chosen = members[i].key;
      found = true;
    }
  }
  if (!found) return nullptr;
  const RawMember* last = nullptr;
  for (const RawMember& m : members) {
    // With ID:7, Id:8, ID:9 and the key id, the chosen spelling is ID and its last value, 9, wins;
    // the pointer lives as long as members.
    if (m.key == chosen) last = &m;
  }
  return last;
}

std::string CompactRaw(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '"') {
      std::size_t end = SkipString(value, i);
      out.append(value.substr(i, end - i));
      i = end;
    } else {
      if (!IsBlank(value[i])) out.push_back(value[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace mcp
