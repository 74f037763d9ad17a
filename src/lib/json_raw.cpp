/*
 * Finds the members of a JSON object as spans of its text by stepping over values rather than
 * decoding them. EachRawMember is the walk: it moves one index through the text with the Skip
 * helpers and hands name and span to a callback, from which ObjectMembers builds its list and
 * MemberText its pick. The spans point into the caller's text, which must outlive them. Syntax is
 * checked just far enough to find where things end.
 */
#include "lib/json_raw.h"

#include "lib/json.h"
#include "lib/text.h"

namespace lib::json {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// The index just past the string that begins at t[i] == '"'; kNone when it is cut off.
std::size_t SkipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character too, so that \" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// The index just past the value that begins at t[i]; kNone when it is cut off.
std::size_t SkipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One count serves both kinds of bracket: [1,{"b":2}] goes 1, 2, 1, 0. Strings are skipped
    // whole below, so a bracket inside one does not change it.
    std::size_t depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  std::size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsSpace(t[i])) ++i;
  // A bare value that touches the end of the text may be cut off, 12 out of 123, so a delimiter
  // has to follow it. An empty span means no value, as in {"a":,.
  if (i == t.size() || i == start) return kNone;
  return i;
}

// The decoded name of a member whose quoted text is raw.
std::string KeyOf(std::string_view raw) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = Parse(raw);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

void EachRawMember(std::string_view t, const std::function<bool(const std::string&, std::string_view)>& visit) {
  std::size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    std::size_t key_end = SkipString(t, i);
    if (key_end == kNone) return;
    std::string key = KeyOf(t.substr(i, key_end - i));
    i = SkipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') return;
    i = SkipSpace(t, i + 1);
    std::size_t end = SkipValue(t, i);
    if (end == kNone) return;
    if (!visit(key, t.substr(i, end - i))) return;
    i = SkipSpace(t, end);
    // A closing brace ends the walk here, and so does anything else that is not a comma.
    if (i >= t.size() || t[i] != ',') return;
    i = SkipSpace(t, i + 1);
  }
}

std::vector<RawMember> ObjectMembers(std::string_view text) {
  std::vector<RawMember> out;
  EachRawMember(text, [&](const std::string& key, std::string_view value) {
    out.push_back({key, value});
    return true;
  });
  return out;
}

// The result points into members and holds until that vector changes.
const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key) {
  const RawMember* exact = nullptr;
  const RawMember* folded = nullptr;
  for (const RawMember& m : members) {
    if (m.key == key) {
      exact = &m;
    } else if (!folded ? lib::EqualFoldASCII(m.key, key) : m.key == folded->key) {
      folded = &m;
    }
  }
  return exact ? exact : folded;
}

std::optional<std::string_view> MemberText(std::string_view text, std::string_view key) {
  std::optional<std::string_view> exact;
  std::optional<std::string> folded_key;
  std::optional<std::string_view> folded;
  EachRawMember(text, [&](const std::string& name, std::string_view raw) {
    if (name == key) {
      exact = raw;
    } else if (!folded_key ? lib::EqualFoldASCII(name, key) : name == *folded_key) {
      // A copy, because the walk's name string lives for one call.
      if (!folded_key) folded_key = name;
      folded = raw;
    }
    return true;
  });
  return exact ? exact : folded;
}

std::string CompactRaw(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '"') {
      std::size_t end = SkipString(value, i);
      // A string without its closing quote is kept up to the end.
      if (end == kNone) end = value.size();
      out.append(value.substr(i, end - i));
      i = end;
    } else {
      if (!IsSpace(value[i])) out.push_back(value[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace lib::json
