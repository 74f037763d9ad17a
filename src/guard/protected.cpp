// The guard only works while the agents keep calling it: the hook entries that run it,
// the companion bridge's MCP entries, the guard's own files and the program itself are
// protected targets. This file holds their table, the tests of a path or a path glob
// against it, the built-in rule that refuses such writes and removals, and the extra
// write actions for commands and scripts that touch those targets in other ways.
#include <re2/re2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>

#include "guard/dirlook.h"
#include "guard/path_parts.h"
#include "guard/rules.h"
#include "guard/rules_file.h"
#include "guard/wrappers.h"
#include "lib/files.h"
#include "lib/json.h"

namespace guard {

namespace {

// A settings file larger than this is no settings file an edit tool produced; the edit
// counts as changing the watched keys.
constexpr std::size_t kSettingsLimit = 8 << 20;

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::string JoinSlash(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

std::string_view NoTrailingSlash(std::string_view p) {
  if (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  return p;
}

// P names a parent directory of R: R begins with P (less one trailing "/") and a "/".
bool ParentOf(std::string_view p, std::string_view r) {
  std::string_view base = NoTrailingSlash(p);
  if (base.size() == 1 && base[0] == '/') return !r.empty() && r[0] == '/' && r.size() > 1;
  return r.size() > base.size() && r[base.size()] == '/' && r.starts_with(base);
}

using pathparts::EndsWithComponent;
using pathparts::HoldsComponents;

// The leading parents of each row of the table ("a", "a/b" of "a/b/c"), in its order and
// worked out once: every path an agent writes is tested against every row.
const std::vector<std::string>& RowParents(const ProtectedPath& row) {
  static const std::vector<std::vector<std::string>> parents = [] {
    std::vector<std::vector<std::string>> all;
    for (const ProtectedPath& r : ProtectedPaths()) {
      auto parts = SplitSlash(r.path);
      std::vector<std::string>& out = all.emplace_back();
      for (std::size_t n = 1; n < parts.size(); ++n) out.push_back(JoinSlash(parts, 0, n));
    }
    return all;
  }();
  return parents[static_cast<std::size_t>(&row - ProtectedPaths().data())];
}

// Whether p is one of the homes or a parent of one: every relative row lies below a
// home, so that path hits each of them.
bool HomeHit(std::string_view p, const std::vector<std::string>& homes) {
  for (const std::string& h : homes) {
    if (h.empty()) continue;
    if (p == h) return true;
    if (p == "/" && h != "/") return true;
    if (ParentOf(p, h)) return true;
  }
  return false;
}

// row is one of the table's own rows; home_hit is HomeHit of p, which does not depend on
// the row and is worked out once per path.
bool PathHits(std::string_view p, bool home_hit, const ProtectedPath& row) {
  std::string_view r = row.path;
  if (!r.empty() && r[0] == '/') {
    if (p == r) return true;
    if (row.directory && p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return true;
    if (p == "/") return true;
    return ParentOf(p, r);
  }
  if (EndsWithComponent(p, r)) return true;
  if (row.directory && HoldsComponents(p, r)) return true;
  for (const std::string& parent : RowParents(row)) {
    if (EndsWithComponent(p, parent)) return true;
  }
  return home_hit;
}

// A plain loop: find_first_of searches the set once for every byte of the path.
// Whether a relative row can hit the (cleaned, star-free) path other than through a
// home. Its own test and its parents' are EndsWithComponent, which needs the path's
// last element to be one of the row's elements; a directory row needs its text inside
// the path. Few paths pass, and the rest skip the rows' tests.
bool RelativeRowsMayHit(std::string_view p) {
  struct Facts {
    std::vector<std::string_view> names;      // every element of every relative row
    std::vector<std::string_view> directories;  // the relative directory rows
  };
  static const Facts facts = [] {
    Facts f;
    for (const ProtectedPath& r : ProtectedPaths()) {
      if (r.path.starts_with("/")) continue;
      for (std::string_view part : SplitSlash(r.path)) f.names.push_back(part);
      if (r.directory) f.directories.push_back(r.path);
    }
    return f;
  }();
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  for (std::string_view n : facts.names) {
    if (last == n) return true;
  }
  for (std::string_view d : facts.directories) {
    if (p.find(d) != std::string_view::npos) return true;
  }
  return false;
}

// Whether the components of the glob from some point on name a relative row in any
// directory: the row itself, one of its parents, or (for a directory row) anything in
// it. The candidates above only look below the glob's fixed leading part, so a star
// in a directory component ("/srv/*/.claude/settings.json") would otherwise pass.
bool GlobTailHits(std::string_view glob, const ProtectedPath& row) {
  auto g = SplitSlash(glob);
  auto r = SplitSlash(row.path);
  auto same = [](std::string_view pattern, std::string_view name) {
    if (name.starts_with('.') && !pattern.starts_with('.')) return false;
    return NameMatch(pattern, name);
  };
  for (std::size_t s = glob.starts_with("/") ? 1 : 0; s < g.size(); ++s) {
    std::size_t left = g.size() - s;
    std::size_t n = left <= r.size() ? left : (row.directory ? r.size() : 0);
    if (n == 0) continue;
    bool all = true;
    for (std::size_t k = 0; k < n && all; ++k) all = same(g[s + k], r[k]);
    if (all) return true;
  }
  return false;
}

bool GlobHits(std::string_view glob, const std::vector<std::string>& homes, const ProtectedPath& row) {
  std::vector<std::string> candidates;
  if (row.path.starts_with("/")) {
    candidates.push_back(row.path);
  } else {
    for (const std::string& h : homes) {
      if (!h.empty()) candidates.push_back(h + "/" + row.path);
    }
    std::string_view base = glob;
    if (std::size_t meta = glob.find_first_of("*?["); meta != std::string_view::npos) {
      base = glob.substr(0, meta + 1);
      std::size_t slash = base.rfind('/');
      base = slash == std::string_view::npos ? std::string_view() : base.substr(0, slash);
    }
    auto parts = SplitSlash(row.path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string lead = JoinSlash(parts, 0, i);
      if (i == 0 || base == lead || (base.size() > lead.size() && base.ends_with("/" + lead))) {
        candidates.push_back(std::string(base) + "/" + JoinSlash(parts, i, parts.size()));
      }
    }
  }
  if (std::any_of(candidates.begin(), candidates.end(),
                  [&](const std::string& c) { return GlobCovers(glob, c, row.directory); })) {
    return true;
  }
  return !row.path.starts_with("/") && GlobTailHits(glob, row);
}

// What the tests of a path need to know of its bytes, in one pass: a path is tested
// for every file an agent writes.
struct PathShape {
  bool home = false;   // a "$" or "~": a spelling of home may be in it
  bool glob = false;   // "*", "?" or "["
  bool subst = false;  // "$" or "`": a command substitution may be in it
};

PathShape ShapeOf(std::string_view p) {
  enum : unsigned char { kHome = 1, kGlob = 2, kSubst = 4 };
  static constexpr auto kTable = [] {
    std::array<unsigned char, 256> t{};
    t['$'] = kHome | kSubst;
    t['~'] = kHome;
    t['`'] = kSubst;
    t['*'] = t['?'] = t['['] = kGlob;
    return t;
  }();
  unsigned char seen = 0;
  for (char c : p) seen |= kTable[static_cast<unsigned char>(c)];
  return {(seen & kHome) != 0, (seen & kGlob) != 0, (seen & kSubst) != 0};
}

bool BinaryHit(std::string_view path, bool glob, bool subst) {
  for (const std::string& exe : OwnExecutablePaths()) {
    if (glob) {
      if (GlobCovers(path, exe, false)) return true;
    } else if (path == exe || path == "/" || ParentOf(path, exe)) {
      return true;
    }
  }
  // ".../bin/tessarin": the last two elements, without splitting the whole path.
  if (path.ends_with("/tessarin")) {
    std::string_view dir = path.substr(0, path.size() - std::string_view("/tessarin").size());
    std::size_t slash = dir.rfind('/');
    if ((slash == std::string_view::npos ? dir : dir.substr(slash + 1)) == "bin") return true;
  }
  if (!subst) return false;
  std::size_t mark = std::min(path.find("$("), path.find('`'));
  return mark != std::string_view::npos && path.substr(mark).find("tessarin") != std::string_view::npos;
}

// ---- comparing watched keys ---------------------------------------------------------

const lib::json::Value* Member(const lib::json::Value& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The watched part of a document, absent as null. Objects compare by their members
// whatever their order, as the settings' readers see them.
std::optional<lib::json::Value> KeyValue(const lib::json::Value& v, std::span<const std::string_view> keys) {
  if (keys.empty()) return v;
  if (!v.is_object()) return std::nullopt;
  if (keys[0] == "*") {
    lib::json::Map collected;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto sub = KeyValue(it.value(), keys.subspan(1))) collected[it.key()] = std::move(*sub);
    }
    if (collected.empty()) return std::nullopt;
    return lib::json::FromMap(std::move(collected));
  }
  const lib::json::Value* m = Member(v, std::string(keys[0]));
  if (!m) return std::nullopt;
  return KeyValue(*m, keys.subspan(1));
}

bool SameValue(const lib::json::Value& a, const lib::json::Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const lib::json::Value* other = Member(b, it.key());
      if (!other || !SameValue(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

std::optional<lib::json::Value> ParseObject(std::string_view text) {
  bool blank = std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return lib::json::Value::object();
  auto v = lib::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> ApplyOne(std::string text, const lib::json::Value& edit) {
  if (!edit.is_object()) return std::nullopt;
  const lib::json::Value* o = Member(edit, "old_string");
  const lib::json::Value* n = Member(edit, "new_string");
  if (!o || !n || !o->is_string() || !n->is_string()) return std::nullopt;
  const std::string& from = o->get_ref<const std::string&>();
  const std::string& to = n->get_ref<const std::string&>();
  if (from.empty()) {
    if (!text.empty()) return std::nullopt;
    return to;
  }
  std::size_t count = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + from.size())) ++count;
  const lib::json::Value* all = Member(edit, "replace_all");
  bool replace_all = all && all->is_boolean() && all->get<bool>();
  if (count == 0 || (count > 1 && !replace_all)) return std::nullopt;
  std::string out;
  std::size_t last = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + from.size())) {
    out.append(text, last, at - last);
    out += to;
    last = at + from.size();
  }
  out.append(text, last);
  return out;
}

// ---- scripts ------------------------------------------------------------------------

// Compiled on first use: most hook calls never test a script.
const RE2& MutatingVerbs() {
  static const RE2 re(
      R"((?i)write|unlink|remov|renam|replace|rmtree|rmdir|rmsync|truncat|chmod|chown|copy|move|symlink|delete|mkfifo|mknod|)"
      R"(fileutils|\brm\b|dump\(|open\([^)]*['"][rbt]*[wax+]|['"]\s*>|\+<)");
  return re;
}

const RE2& QuotedLiteral() {
  static const RE2 re(R"('(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`[^`\n]*`)");
  return re;
}

std::vector<std::string> ScriptLiterals(std::string_view script) {
  std::vector<std::string> out;
  std::string rest;
  re2::StringPiece in(script.data(), script.size());
  re2::StringPiece m;
  std::size_t last = 0;
  const RE2& q = QuotedLiteral();
  while (q.Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) {
    std::size_t at = static_cast<std::size_t>(m.data() - script.data());
    out.emplace_back(m.data() + 1, m.size() - 2);
    rest.append(script.substr(last, at - last));
    rest += ' ';
    last = at + m.size();
    in = re2::StringPiece(m.data() + m.size(), script.size() - last);
  }
  rest.append(script.substr(last));
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r' ||
                               rest[i] == '\v' || rest[i] == '\f')) {
      ++i;
    }
    std::size_t j = i;
    while (j < rest.size() && !(rest[j] == ' ' || rest[j] == '\t' || rest[j] == '\n' || rest[j] == '\r' ||
                                rest[j] == '\v' || rest[j] == '\f')) {
      ++j;
    }
    if (j > i) {
      std::string_view w(rest.data() + i, j - i);
      constexpr std::string_view trim = "()[]{};,:";
      while (!w.empty() && trim.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
      while (!w.empty() && trim.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
      out.emplace_back(w);
    }
    i = j;
  }
  return out;
}

bool PathLiteral(std::string_view lit, std::string_view prot) {
  if (!lit.ends_with(prot)) return false;
  std::string_view before = lit.substr(0, lit.size() - prot.size());
  if (before.find_first_of(" \t\n") != std::string_view::npos) return false;
  return before.empty() || before.ends_with('/') || prot.starts_with('/');
}

bool ScriptNames(const std::vector<std::string>& literals, std::string_view prot) {
  for (const std::string& l : literals) {
    if (PathLiteral(l, prot)) return true;
  }
  if (prot.starts_with('/')) return false;
  for (std::string_view part : SplitSlash(prot)) {
    if (std::find(literals.begin(), literals.end(), part) == literals.end()) return false;
  }
  return true;
}

std::string SystemHome() {
  auto h = HomeLookup()();
  return h ? *h : std::string();
}

Action WriteVia(const std::string& path, std::string_view via) {
  return Action{"file.write", {{"path", path}, {"via", std::string(via)}, {"dir", DirOf(path)}}};
}

std::vector<Action> ProtectedWrites(const std::vector<std::string>& operands, const std::string& cwd,
                                    std::string_view via) {
  std::vector<std::string> homes;
  if (std::string h = SystemHome(); !h.empty()) homes.push_back(h);
  std::vector<Action> out;
  for (const std::string& op : operands) {
    if (op.empty()) continue;
    std::string p = Abs(op, cwd);
    if (ProtectedHit(p, homes)) out.push_back(WriteVia(p, via));
  }
  return out;
}

}  // namespace

const std::vector<ProtectedPath>& ProtectedPaths() {
  static const std::vector<ProtectedPath> rows = {
      {"claude-code", ".claude/settings.json", false, {"hooks", "disableAllHooks"}},
      {"claude-code", ".claude/settings.local.json", false, {"hooks", "disableAllHooks"}},
      {"claude-code", "/Library/Application Support/ClaudeCode/managed-settings.json", false, {}},
      {"claude-code", "/etc/claude-code/managed-settings.json", false, {}},
      {"claude-code", ".claude.json", false, {"mcpServers.tessarin-vaela", "projects.*.mcpServers.tessarin-vaela"}},
      {"cursor", ".cursor/hooks.json", false, {}},
      {"cursor", ".cursor/mcp.json", false, {"mcpServers.tessarin-vaela"}},
      {"cursor", "/Library/Application Support/Cursor/hooks.json", false, {}},
      {"cursor", "/etc/cursor/hooks.json", false, {}},
      {"droid", ".factory/hooks.json", false, {}},
      {"droid", ".factory/hooks/hooks.json", false, {}},
      {"droid", ".factory/settings.json", false, {"hooks", "allowManagedHooksOnly"}},
      {"droid", ".factory/settings.local.json", false, {"hooks", "allowManagedHooksOnly"}},
      {"droid", "/Library/Application Support/Factory/settings.json", false, {}},
      {"droid", "/etc/factory/settings.json", false, {}},
      {"", ".tessarin/guard", true, {}},
      {"", ".tessarin/guard.yaml", false, {}},
  };
  return rows;
}

std::vector<std::string> HomeList(const std::string& home) {
  std::vector<std::string> homes = {home};
  if (std::string h = SystemHome(); !h.empty() && h != home) homes.push_back(h);
  return homes;
}

std::string ExpandHome(std::string_view path, const std::vector<std::string>& homes) {
  if (homes.empty() || homes.back().empty()) return std::string(path);
  // Every form below has a "$" or a "~"; most paths have neither.
  if (std::none_of(path.begin(), path.end(), [](char c) { return c == '$' || c == '~'; })) return std::string(path);
  const std::string& home = homes.back();
  for (std::string_view mark : {std::string_view("${HOME}"), std::string_view("$HOME")}) {
    if (std::size_t at = path.rfind(mark); at != std::string_view::npos) {
      return CleanPath(home + "/" + std::string(path.substr(at + mark.size())));
    }
  }
  if (path.ends_with("/~")) return home;
  if (std::size_t at = path.rfind("/~/"); at != std::string_view::npos) {
    return CleanPath(home + "/" + std::string(path.substr(at + 3)));
  }
  return std::string(path);
}

bool NameMatch(std::string_view p, std::string_view n) {
  // One class or one literal byte at pi against n[ni]; the length of the pattern element
  // is returned through len, and a malformed class gives -1.
  auto one = [&](std::size_t pi, char c, std::size_t& len) -> int {
    if (p[pi] == '\\') {
      if (pi + 1 >= p.size()) return -1;
      len = 2;
      return p[pi + 1] == c ? 1 : 0;
    }
    if (p[pi] != '[') {
      len = 1;
      return p[pi] == c ? 1 : 0;
    }
    std::size_t i = pi + 1;
    bool negate = i < p.size() && p[i] == '^';
    if (negate) ++i;
    bool hit = false, first = true;
    for (;;) {
      if (i >= p.size()) return -1;
      if (p[i] == ']' && !first) break;
      first = false;
      char lo = p[i];
      if (lo == '\\') {
        if (++i >= p.size()) return -1;
        lo = p[i];
      }
      ++i;
      char hi = lo;
      if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
        hi = p[i + 1];
        i += 2;
        if (hi == '\\') {
          if (i >= p.size()) return -1;
          hi = p[i++];
        }
        if (hi < lo) return -1;
      }
      if (c >= lo && c <= hi) hit = true;
    }
    len = i + 1 - pi;
    return hit != negate ? 1 : 0;
  };
  // A class that is malformed anywhere makes the whole pattern match nothing.
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '*' || p[i] == '?') {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (one(i, 'a', len) < 0) return false;
    i += len;
  }
  std::size_t pi = 0, ni = 0, star = std::string_view::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ni;
      continue;
    }
    if (pi < p.size()) {
      std::size_t len = 1;
      int r = p[pi] == '?' ? 1 : one(pi, n[ni], len);
      if (r == 1) {
        pi += len;
        ++ni;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    ni = ++resume;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool GlobCovers(std::string_view glob, std::string_view path, bool directory) {
  auto g = SplitSlash(glob);
  auto p = SplitSlash(path);
  std::size_t n = g.size();
  if (p.size() < g.size()) {
    if (!directory) return false;
    n = p.size();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i].starts_with('.') && !g[i].starts_with('.')) return false;
    if (!NameMatch(g[i], p[i])) return false;
  }
  return true;
}

std::optional<ProtectedPath> ProtectedHit(std::string_view raw, const std::vector<std::string>& homes) {
  // The same file must not slip through when spelt another way ("//", "/./", "..", a
  // trailing "/"), so the test runs on the cleaned form of the expanded path.
  // Runs for every file an agent writes: the path is copied only when it changes.
  std::string changed;
  std::string_view path = raw;
  PathShape shape = ShapeOf(raw);
  if (shape.home) {
    changed = ExpandHome(raw, homes);
    path = changed;
  }
  if (path.empty()) return std::nullopt;
  if (!IsCleanPath(path)) {
    changed = CleanPath(path);
    path = changed;
  }
  if (path.data() != raw.data()) shape = ShapeOf(path);
  bool glob = shape.glob;
  bool home_hit = !glob && HomeHit(path, homes);
  bool relative_may_hit = glob || RelativeRowsMayHit(path);
  for (const ProtectedPath& row : ProtectedPaths()) {
    if (glob) {
      if (GlobHits(path, homes, row)) return row;
    } else if (row.path[0] == '/') {
      // Each test against an absolute row is "/", the row, a parent of it or a path
      // inside it: a path that is not "/" must agree with the row in its second byte
      // (no row is "/" alone). Most paths an agent writes pass no row.
      if (path.starts_with('/') && (path.size() == 1 || path[1] == row.path[1]) && PathHits(path, home_hit, row)) {
        return row;
      }
    } else if (relative_may_hit) {
      if (PathHits(path, home_hit, row)) return row;
    } else if (home_hit) {
      return row;  // what PathHits gives for a relative row here
    }
  }
  if (BinaryHit(path, glob, shape.subst)) return ProtectedPath{"", "tessarin", false, {}};
  return std::nullopt;
}

namespace {

// The file an existing path (or a new file in an existing directory) reaches through
// symbolic links, or nullopt when nothing on the way is a link. Bounded: paths of more
// components than an agent's settings lie at are not resolved, and the system stops a
// chain of links after a few dozen.
// What one directory is: missing, or where it leads (nullopt: to itself).
struct DirLink {
  bool exists = false;
  std::optional<std::string> real;
};
using DirLinks = std::unordered_map<std::string, DirLink, ViewHash, std::equal_to<>>;

// The file an existing path (or a new file in an existing directory) reaches through
// symbolic links, or nullopt when nothing on the way is a link. Bounded: paths of more
// components than an agent's settings lie at are not resolved, and the system stops a
// chain of links after a few dozen. Files of one directory share its answer.
std::optional<std::string> LinkTarget(std::string_view path, DirLinks& dirs) {
  constexpr std::size_t kMaxComponents = 64;
  if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return std::nullopt;
  if (std::count(path.begin(), path.end(), '/') > static_cast<std::ptrdiff_t>(kMaxComponents)) return std::nullopt;
  std::size_t slash = path.rfind('/');
  std::string_view dir_view = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  char buf[PATH_MAX];
  struct stat st {};
  // Looked up by its view: most files of a patch share a directory already asked about.
  auto known = dirs.find(dir_view);
  if (known == dirs.end()) {
    std::string dir(dir_view);
    DirLink d;
    d.exists = PathExists(dir);
    if (d.exists && ::realpath(dir.c_str(), buf) && dir != buf) d.real = std::string(buf);
    known = dirs.emplace(std::move(dir), std::move(d)).first;
  }
  // Below a directory that does not exist there is nothing to lead anywhere.
  if (!known->second.exists) return std::nullopt;
  std::string p(path);
  if (MayBeLink(p) && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::realpath(p.c_str(), buf) && p != buf) return std::string(buf);
    return std::nullopt;
  }
  if (!known->second.real) return std::nullopt;
  return *known->second.real + std::string(path.substr(slash));
}

// Whether the path holds a "$", "`", "*", "?" or "[": one pass with a table, where
// find_first_of searches the set once for every byte.
bool HasShellMarks(std::string_view p) {
  static constexpr auto kMarks = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("$`*?[")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (char c : p) {
    if (kMarks[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

}  // namespace

Rule ProtectHooksRule(const std::string& home) {
  Rule r;
  r.id = "guard.protect-hooks";
  r.action = "file.write|shell.rm_recursive";
  r.verdict = "deny";
  r.builtin = true;
  r.say =
      "This would change or remove the hooks that run tessarin guard (or the guard's own files), so only the "
      "developer can do it. Ask them to edit the file themselves, or to run tessarin guard install.";
  // Every match copies its rule, so the test's state is shared rather than copied.
  struct State {
    std::vector<std::string> homes;
    Conditions own;
    std::string rules_target;  // where a personal rules file kept as a link leads
    mutable DirLinks links;    // one evaluation's look at directories
  };
  auto state = std::make_shared<const State>(State{
      HomeList(home), {{"path", home + "/.tessarin/guard/*|*/.tessarin/guard.yaml"}}, PersonalRulesTarget(home), {}});
  r.match = [state](const Action& a) {
    static const std::string kPath = "path";
    auto field = a.fields.find(kPath);
    if (field == a.fields.end() || field->second.empty()) return false;
    // The table test first: it rules out nearly every path, and the guard's own files
    // (which their own rule reports) are among its hits.
    auto hit = ProtectedHit(field->second, state->homes);
    // A link made earlier may lead an ordinary-looking path to a protected file.
    std::optional<std::string> target;
    if (!hit && !HasShellMarks(field->second)) {
      target = LinkTarget(field->second, state->links);
      if (target) hit = ProtectedHit(*target, state->homes);
    }
    // The file a linked personal rules file leads to is the guard's own, by any path.
    if (!hit && !state->rules_target.empty()) {
      return ReachesFile(field->second, state->rules_target) || (target && ReachesFile(*target, state->rules_target));
    }
    if (!hit) return false;
    if (a.kind == "file.write" && WhereMatches(state->own, a)) return false;
    if (!hit->watched.empty() && a.kind == "file.write" && a.Get("via").empty()) {
      return a.Get("hook_settings") != "unchanged";
    }
    return true;
  };
  return r;
}

std::string ProtectedDetail(const Action& a) {
  std::string path = a.Get("path");
  if (path.empty()) return {};
  if (EndsWithComponent(path, ".claude.json") || EndsWithComponent(path, ".cursor/mcp.json")) {
    return fmt::format(
        " (Matched {}: it would change the {} MCP server. The developer repoints it with tessarin vaela connect "
        "--write in their own terminal.)",
        path, "tessarin-vaela");
  }
  std::string via = a.Get("via");
  if (!via.empty() && IsInterpreter(via)) {
    return fmt::format(
        " (Matched {}: an inline {} script names it. If the script only mentions that path and writes a different "
        "file, make that edit with the Edit tool.)",
        path, via);
  }
  if (!via.empty()) return fmt::format(" (Matched {}, via {}.)", path, via);
  return fmt::format(" (Matched {}.)", path);
}

bool SameKeys(std::string_view old_text, std::string_view new_text, const std::vector<std::string>& keys) {
  auto before = ParseObject(old_text);
  auto after = ParseObject(new_text);
  if (!before || !after) return false;
  for (const std::string& key : keys) {
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    for (;;) {
      std::size_t j = key.find('.', i);
      comps.push_back(std::string_view(key).substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    auto x = KeyValue(*before, comps);
    auto y = KeyValue(*after, comps);
    if (x.has_value() != y.has_value()) {
      // An absent key reads as null, so a key set to null counts as absent.
      const auto& present = x ? *x : *y;
      if (!present.is_null()) return false;
      continue;
    }
    if (x && !SameValue(*x, *y)) return false;
  }
  return true;
}

std::optional<std::string> ApplyEdit(std::string_view text, std::string_view tool, const lib::json::Value& input) {
  if (!input.is_object()) return std::nullopt;
  if (tool == "Write") {
    const lib::json::Value* c = Member(input, "content");
    if (!c || !c->is_string()) return std::nullopt;
    return c->get<std::string>();
  }
  if (tool == "Edit") return ApplyOne(std::string(text), input);
  if (tool == "MultiEdit") {
    const lib::json::Value* edits = Member(input, "edits");
    if (!edits || !edits->is_array()) return std::nullopt;
    std::string cur(text);
    for (const auto& e : *edits) {
      auto next = ApplyOne(std::move(cur), e);
      if (!next) return std::nullopt;
      cur = std::move(*next);
    }
    return cur;
  }
  return std::nullopt;
}

Action MarkHookSettings(Action a, std::string_view tool, const lib::json::Value& input) {
  std::string path = a.Get("path");
  const ProtectedPath* row = nullptr;
  for (const ProtectedPath& r : ProtectedPaths()) {
    if (!r.watched.empty() && EndsWithComponent(path, r.path)) {
      row = &r;
      break;
    }
  }
  if (!row) return a;
  lib::FileText f = lib::ReadRegularFile(path, kSettingsLimit);
  if (f.error && !f.missing()) return a;
  auto edited = ApplyEdit(f.missing() ? std::string() : f.text, tool, input);
  if (!edited) return a;
  if (SameKeys(f.missing() ? std::string() : f.text, *edited, row->watched)) a.fields["hook_settings"] = "unchanged";
  return a;
}

std::vector<Action> ProtectedArgvWrites(std::string_view name, std::span<const std::string> args,
                                        const std::string& cwd) {
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (!a.starts_with("-")) positional.push_back(a);
  }
  std::string via(name);
  if (name == "dd") {
    for (const std::string& a : args) {
      if (a.starts_with("of=")) return ProtectedWrites({a.substr(3)}, cwd, via);
    }
    return {};
  }
  if (name == "mv") {
    if (positional.size() < 2) return {};
    positional.pop_back();
    return ProtectedWrites(positional, cwd, via);
  }
  static constexpr std::string_view kWhole[] = {"rm",     "chmod",  "chown",    "chgrp",  "chattr",
                                                "chflags", "shred", "sponge", "truncate", "unlink"};
  if (std::find(std::begin(kWhole), std::end(kWhole), name) != std::end(kWhole)) {
    return ProtectedWrites(positional, cwd, via);
  }
  if (name == "scp" || name == "rsync") {
    if (positional.size() < 2) return {};
    return ProtectedWrites({positional.back()}, cwd, via);
  }
  if (name == "sed" || name == "perl" || name == "ruby") {
    std::vector<std::string> all(args.begin(), args.end());
    bool in_place = std::any_of(all.begin(), all.end(), [](const std::string& a) {
      return a.starts_with("--in-place") ||
             (a.starts_with("-") && !a.starts_with("--") && a.find('i') != std::string::npos);
    });
    if (!in_place) return {};
    return ProtectedWrites(InPlaceFiles(name, all), cwd, via + " -i");
  }
  if (name == "find") {
    bool acts = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "-delete" || a == "-exec" || a == "-execdir" || a == "-ok";
    });
    if (!acts) return {};
    std::vector<std::string> starts;
    for (const std::string& a : args) {
      if (a.starts_with("-") || a == "(" || a == "!") break;
      starts.push_back(a);
    }
    return ProtectedWrites(starts, cwd, via);
  }
  if (name == "claude") {
    if (args.size() < 2 || args[0] != "mcp") return {};
    if (std::find(args.begin(), args.end(), "tessarin-vaela") == args.end()) return {};
    const std::string& sub = args[1];
    if (sub != "add" && sub != "add-json" && sub != "remove") return {};
    std::string home = SystemHome();
    if (home.empty()) return {};
    std::string p = CleanPath(home + "/.claude.json");
    return {WriteVia(p, "claude mcp " + sub)};
  }
  return {};
}

std::vector<Action> ProtectedOperandWrites(std::string_view via, const std::vector<std::string>& operands,
                                           const std::string& cwd) {
  return ProtectedWrites(operands, cwd, via);
}

std::vector<Action> ScriptReads(std::string_view via, std::string_view script, const std::string& cwd) {
  static const RE2 re(R"re(\bopen\(\s*(?:'([^'\n]+)'|"([^"\n]+)"))re");
  std::vector<Action> out;
  re2::StringPiece in(script.data(), script.size());
  std::string a, b;
  while (out.size() < 64 && RE2::FindAndConsume(&in, re, &a, &b)) {
    std::string p = Abs(a.empty() ? b : a, cwd);
    out.push_back(Action{"file.read", {{"path", p}, {"via", std::string(via)}, {"dir", DirOf(p)}}});
  }
  return out;
}

std::vector<Action> ProtectedNamedIn(std::string_view text, const std::string& cwd) {
  // Budgets: a megabyte of unreadable text is looked at in one pass, and a handful of
  // hits is enough to refuse it.
  constexpr std::size_t kMaxTokens = 200000;
  constexpr std::size_t kMaxHits = 16;
  std::vector<std::string> homes;
  if (std::string h = SystemHome(); !h.empty()) homes.push_back(h);
  std::vector<Action> out;
  auto add = [&](const std::string& p) {
    for (const Action& a : out) {
      if (a.Get("path") == p) return;
    }
    out.push_back(WriteVia(p, "unread"));
  };
  std::vector<std::string> literals = ScriptLiterals(text);
  std::size_t tokens = 0;
  for (const std::string& lit : literals) {
    // Shell words run into their operators and assignments ("d=~/.claude;",
    // ">~/.cursor/hooks.json").
    std::size_t i = 0;
    while (i < lit.size() && out.size() < kMaxHits && tokens < kMaxTokens) {
      std::size_t j = lit.find_first_of(";|&<>()='\"`", i);
      if (j == std::string::npos) j = lit.size();
      std::string_view t(lit.data() + i, j - i);
      i = j + 1;
      ++tokens;
      if (t.empty()) continue;
      if (t.find('/') == std::string_view::npos && t[0] != '~' && t[0] != '$') continue;
      std::string path = Abs(t, cwd);
      if (ProtectedHit(path, homes)) add(path);
    }
    if (out.size() >= kMaxHits || tokens >= kMaxTokens) break;
  }
  if (out.size() < kMaxHits) {
    for (const ProtectedPath& row : ProtectedPaths()) {
      if (!ScriptNames(literals, row.path)) continue;
      add(row.path.starts_with('/') ? row.path : CleanPath(SystemHome() + "/" + row.path));
    }
  }
  return out;
}

namespace {

// The program's rule-changing commands that a script spells out ("tessarin guard allow"
// in one string, or ['tessarin', 'guard', 'allow'] as separate ones).
std::vector<Action> RuleChangingIn(const std::vector<std::string>& literals) {
  std::vector<std::string> tokens;
  for (const std::string& l : literals) {
    std::size_t i = 0;
    while (i < l.size() && tokens.size() < 100000) {
      std::size_t j = l.find_first_of(" \t\n", i);
      if (j == std::string::npos) j = l.size();
      if (j > i) tokens.push_back(l.substr(i, j - i));
      i = j + 1;
    }
  }
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string_view b = tokens[i];
    if (std::size_t slash = b.rfind('/'); slash != std::string_view::npos) b = b.substr(slash + 1);
    if (b != "tessarin") continue;
    std::vector<std::string> argv(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                                  tokens.begin() + static_cast<std::ptrdiff_t>(std::min(tokens.size(), i + 8)));
    auto w = RuleChangingWrites(argv, "/");
    if (!w.empty()) return w;
  }
  return {};
}

}  // namespace

std::vector<Action> ScriptActions(std::string_view via, std::string_view script) {
  if (script.empty()) return {};
  // A script that runs the program's own rule-changing commands is refused whether or
  // not it looks like it writes files.
  if (script.find("guard") != std::string_view::npos || script.find("update") != std::string_view::npos) {
    if (auto own = RuleChangingIn(ScriptLiterals(script)); !own.empty()) return own;
  }
  if (!RE2::PartialMatch(re2::StringPiece(script.data(), script.size()), MutatingVerbs())) return {};
  std::vector<std::string> literals = ScriptLiterals(script);
  std::vector<Action> out;
  std::string home = SystemHome();
  for (const ProtectedPath& row : ProtectedPaths()) {
    // A protected folder is named by any path inside it too (a FIFO made in it, a file
    // of it opened for writing).
    bool inside = row.directory && std::any_of(literals.begin(), literals.end(), [&](const std::string& l) {
      std::size_t at = l.find(row.path + "/");
      return at != std::string::npos && (at == 0 || l[at - 1] == '/') &&
             l.substr(0, at).find_first_of(" \t\n") == std::string::npos;
    });
    if (!inside && !ScriptNames(literals, row.path)) continue;
    std::string target = row.path.starts_with('/') ? row.path : CleanPath(home + "/" + row.path);
    out.push_back(WriteVia(target, via));
  }
  // A script that removes a whole directory takes the protected files in it along
  // (shutil.rmtree of ~/.claude, fs.rmSync(homedir + '/.claude', {recursive: true})).
  static const RE2 removal(R"((?i)rmtree|rmsync|rm_rf|rm_r\b|rmdir|remove_dir|removedirs|rimraf|\brm\b|fileutils\.rm|unlink|delete)");
  if (RE2::PartialMatch(re2::StringPiece(script.data(), script.size()), removal)) {
    for (const ProtectedPath& row : ProtectedPaths()) {
      if (row.path.starts_with('/')) continue;
      for (const std::string& parent : RowParents(row)) {
        bool named = std::any_of(literals.begin(), literals.end(),
                                 [&](const std::string& l) { return PathLiteral(l, parent); });
        if (!named) continue;
        std::string target = CleanPath(home + "/" + parent);
        if (std::none_of(out.begin(), out.end(), [&](const Action& a) { return a.Get("path") == target; })) {
          out.push_back(WriteVia(target, via));
        }
      }
    }
  }
  for (const std::string& exe : OwnExecutablePaths()) {
    if (script.find(exe) != std::string_view::npos) {
      out.push_back(WriteVia(exe, via));
      break;
    }
  }
  return out;
}

}  // namespace guard
