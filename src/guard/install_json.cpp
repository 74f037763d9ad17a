// Pieces that the three hosts' installers share: the shell word of the executable, the
// command parser that recognises guard hooks, matcher coverage, the in-place merge of
// entry lists, the change test and the settings encoder.
#include <re2/re2.h>

#include <set>

#include "guard/install.h"
#include "guard/install_internal.h"
#include "lib/text.h"

namespace guard {

namespace {

// Supplies the steps the installers run in order: ParseSettingsObject turns text into an object,
// MergeInPlace rebuilds one event's list, and FinishSettings encodes the document and reports
// whether its meaning changed. Beside these, ShellWord quotes an executable for a hook command and
// HookExecutable reads it back, so a change to the quoting in one needs the same change in the
// other. The functions keep no state between calls.
bool PlainShellByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '+' || c == '-';
}

// Takes a "command" string at any depth, not just under hooks. The set filters repeats while out
// keeps the order in which they were first met.
void WalkExecutables(const lib::json::Value& v, std::set<std::string>& seen, std::vector<std::string>& out,
                     int depth) {
  if (depth > lib::json::kMaxDepth) return;
  if (v.is_object()) {
    if (auto it = v.find("command"); it != v.end() && it->is_string()) {
      std::string exe = HookExecutable(it->get_ref<const std::string&>());
      if (!exe.empty() && seen.insert(exe).second) out.push_back(exe);
    }
    for (const auto& [k, member] : v.items()) WalkExecutables(member, seen, out, depth + 1);
  } else if (v.is_array()) {
    for (const auto& e : v) WalkExecutables(e, seen, out, depth + 1);
  }
}

std::string KindName(const lib::json::Value& v) {
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (lib::json::IsNumber(v)) return "a number";
  return "not an object";
}

}  // namespace

// /opt/x stays bare, /opt/my app gains single quotes, and an empty path becomes '' so that it
// still counts as a word.
std::string ShellWord(std::string_view path) {
  bool plain = !path.empty();
  for (unsigned char c : path) plain = plain && PlainShellByte(c);
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string HookExecutable(std::string_view command) {
  std::string_view s = lib::TrimSpace(command);
  constexpr std::string_view kHook = " guard hook";
  // The last occurrence counts, so a path that itself contains " guard hook" is kept whole.
  std::size_t at = s.rfind(kHook);
  if (at == std::string_view::npos || at == 0) return {};
  std::string_view rest = lib::TrimSpace(s.substr(at + kHook.size()));
  // Only flags may follow: "x guard hook --host droid" yields x, "x guard hooks" yields nothing.
  if (!rest.empty() && !rest.starts_with("--")) return {};
  std::string_view exe = lib::TrimSpace(s.substr(0, at));
  if (exe.size() >= 2 && exe.front() == '\'' && exe.back() == '\'') {
    std::string_view inner = exe.substr(1, exe.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size();) {
      if (inner.substr(i).starts_with("'\\''")) {
        out += '\'';
        // Skips the four bytes ShellWord writes for one quote.
        i += 4;
      } else {
        out += inner[i++];
      }
    }
    return out;
  }
  if (exe.size() >= 2 && exe.front() == '"' && exe.back() == '"') return std::string(exe.substr(1, exe.size() - 2));
  return std::string(exe);
}

std::vector<std::string> HookExecutables(std::string_view settings) {
  auto v = lib::json::Parse(settings, {.keep_number_text = true});
  if (!v) return {};
  std::set<std::string> seen;
  std::vector<std::string> out;
  WalkExecutables(*v, seen, out, 0);
  return out;
}

bool MatcherCovers(std::string_view matcher, std::string_view tool) {
  if (matcher.empty() || matcher == "*") return true;
  RE2::Options opts;
  opts.set_log_errors(false);
  // The whole tool name must match: Read|Grep covers Grep, but Rea does not cover Read. A pattern
  // RE2 rejects, such as one with a lookahead, covers nothing.
  RE2 re("^(?:" + std::string(matcher) + ")$", opts);
  if (!re.ok()) return false;
  return RE2::FullMatch(re2::StringPiece(tool.data(), tool.size()), re);
}

// Entries that are not own keep their order. The desired ones go in once, right after whatever
// replace keeps of the first own entry, or at the end when there is none; an empty desired list
// therefore just removes.
lib::json::Value MergeInPlace(const lib::json::Value& existing, const std::function<bool(const lib::json::Value&)>& own,
                              const ReplaceFunc& replace, const lib::json::Value& desired) {
  lib::json::Value out = lib::json::Value::array();
  bool placed = false;
  if (existing.is_array()) {
    for (const auto& entry : existing) {
      if (!own(entry)) {
        out.push_back(entry);
        continue;
      }
      auto [kept, keep] = replace(entry);
      if (keep) out.push_back(std::move(kept));
      if (!placed) {
        for (const auto& d : desired) out.push_back(d);
        placed = true;
      }
    }
  }
  if (!placed) {
    for (const auto& d : desired) out.push_back(d);
  }
  return out;
}

// Both sides are rewritten with sorted keys and no indent, so key order and spacing do not count
// but list order does. Text that does not parse equals nothing, not even itself.
bool SameJSON(std::string_view a, std::string_view b) {
  auto va = lib::json::Parse(a, {.keep_number_text = true});
  auto vb = lib::json::Parse(b, {.keep_number_text = true});
  if (!va || !vb) return false;
  const lib::json::WriteOptions opts{.indent = 0, .escape_html = false, .sort_keys = true};
  auto ta = lib::json::Write(*va, opts);
  auto tb = lib::json::Write(*vb, opts);
  return ta && tb && *ta == *tb;
}

lib::Result<std::string> EncodeSettings(const lib::json::Value& document) {
  return lib::json::Write(document,
                          {.indent = 2, .escape_html = false, .sort_keys = true, .final_newline = true});
}

lib::Result<lib::json::Value> ParseSettingsObject(std::string_view text, std::string_view invalid, std::string_view null_text) {
  // Blank text counts as an empty object, so a first install can merge into nothing.
  if (lib::TrimSpace(text).empty()) return lib::json::Value::object();
  auto v = lib::json::Parse(text, {.keep_number_text = true});
  if (!v) return lib::Fail(lib::WrapWith(std::string(invalid), v.error()));
  if (v->is_null()) return lib::Fail(lib::Err(std::string(null_text)));
  if (!v->is_object()) {
    return lib::Fail(lib::Err(std::string(invalid) + ": the top level is " + KindName(*v) + ", not an object"));
  }
  return std::move(*v);
}

lib::Result<Merged> FinishSettings(std::string_view input, const lib::json::Value& document) {
  auto text = EncodeSettings(document);
  if (!text) return lib::Fail(text.error());
  Merged m;
  // Compares meaning, not bytes: the text may differ from the input in layout and key order even
  // when changed is false.
  m.changed = !SameJSON(input, *text);
  m.text = std::move(*text);
  return m;
}

namespace install_internal {

std::string StringMember(const lib::json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

lib::json::Value CommandHook(std::string command, int timeout) {
  lib::json::Value h = lib::json::Value::object();
  h["type"] = "command";
  h["command"] = std::move(command);
  h["timeout"] = timeout;
  return h;
}

}  // namespace install_internal

}  // namespace guard
