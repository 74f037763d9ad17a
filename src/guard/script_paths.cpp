// Files an inline script writes, removes or renames at a path it builds as it runs (a
// variable, a concatenation, a join, a format): the text does not show which file that
// is, so the script is unreadable. Reads at such paths stay silent: scripts read the
// files of a project by computed names all the time (a loop over a folder, a path
// joined from a base), and what they read is no change.
#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "guard/assets.h"
#include "guard/wrappers.h"

namespace guard {

namespace {

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

enum class Lang { Python, Node, Perl, Ruby, Php, Other };

Lang LangOf(std::string_view via) {
  while (!via.empty() && ((via.back() >= '0' && via.back() <= '9') || via.back() == '.')) via.remove_suffix(1);
  if (via.starts_with("python") || via == "pypy") return Lang::Python;
  if (via == "node" || via == "nodejs" || via == "bun" || via == "deno") return Lang::Node;
  if (via == "perl") return Lang::Perl;
  if (via == "ruby") return Lang::Ruby;
  if (via == "php") return Lang::Php;
  return Lang::Other;
}

// The end of a string literal that starts at i, or npos when none does or it
// interpolates (perl, php and ruby "..." with $ or #{, JavaScript `${}`, Python's f"").
std::size_t LiteralEnd(std::string_view s, std::size_t i, Lang lang) {
  if (lang == Lang::Python) {
    while (i < s.size() && std::string_view("rRbBuU").find(s[i]) != std::string_view::npos) ++i;
  }
  if (i >= s.size()) return std::string_view::npos;
  char q = s[i];
  if (q != '\'' && q != '"' && !(q == '`' && lang == Lang::Node)) return std::string_view::npos;
  bool triple = lang == Lang::Python && s.substr(i, 3) == std::string(3, q);
  std::size_t j = i + (triple ? 3 : 1);
  for (; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (lang != Lang::Python && q != '\'' &&
        (s[j] == '$' || (s[j] == '#' && j + 1 < s.size() && s[j + 1] == '{'))) {
      return std::string_view::npos;
    }
    if (s[j] == q && (!triple || s.substr(j, 3) == std::string(3, q))) return j + (triple ? 3 : 1);
  }
  return std::string_view::npos;
}

// The literal's text, or nullopt when arg is not one whole literal.
std::optional<std::string_view> Literal(std::string_view arg, Lang lang) {
  std::size_t end = LiteralEnd(arg, 0, lang);
  if (end == std::string_view::npos || SkipBlanks(arg, end) != arg.size()) return std::nullopt;
  std::size_t open = arg.find_first_of("'\"`");
  return arg.substr(open + 1, end - open - 2);
}

constexpr std::size_t kMaxArgs = 4096;  // bytes of one call's arguments that are looked at

// The arguments of a call whose "(" is at open (or, without one, up to the end of the
// statement), trimmed; nullopt when they do not end within the budget.
std::optional<std::vector<std::string_view>> Args(std::string_view s, std::size_t open, bool paren, Lang lang) {
  std::vector<std::string_view> out;
  std::size_t i = paren ? open + 1 : open;
  std::size_t start = i;
  int depth = 0;
  std::size_t limit = std::min(s.size(), i + kMaxArgs);
  auto push = [&](std::size_t end) {
    std::size_t a = SkipBlanks(s, start);
    std::size_t b = end;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
    if (b > a) out.push_back(s.substr(a, b - a));
  };
  while (i < limit) {
    char c = s[i];
    if (c == '\'' || c == '"' || (c == '`' && lang == Lang::Node)) {
      // Skip the string whatever it holds.
      char q = c;
      ++i;
      while (i < limit && s[i] != q) i += s[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) {
        if (!paren) return std::nullopt;
        push(i);
        return out;
      }
      --depth;
    }
    if (depth == 0 && c == ',') {
      push(i);
      start = i + 1;
    }
    if (!paren && depth == 0 && (c == ';' || c == '\n' || (c == 'o' && i > 0 && s[i - 1] == ' ' && s.substr(i, 3) == "or "))) {
      push(i);
      return out;
    }
    ++i;
  }
  if (!paren && i == s.size()) {
    push(i);
    return out;
  }
  return std::nullopt;
}

// What a call does with its paths: which arguments are paths it changes, or that the
// receiver is the path, or that the mode argument decides.
struct FileOp {
  std::vector<std::size_t> paths;  // the argument positions that are written paths
  bool receiver = false;           // the object the method is called on is the path
  int mode = -1;                   // the argument that says whether open writes
  bool any_receiver = false;       // a name no other library uses: any receiver or none
};

// Receivers that are modules of files, not paths (os.remove, fs.rmSync, File.delete).
bool ModuleReceiver(std::string_view r) {
  static constexpr std::array<std::string_view, 14> kModules = {"os",  "fs",        "fsp", "promises", "shutil",
                                                                "File", "FileUtils", "IO",  "Dir",      "posix",
                                                                "pathlib", "fse",    "io",  "codecs"};
  return std::find(kModules.begin(), kModules.end(), r) != kModules.end();
}

const std::unordered_map<std::string_view, FileOp>& FileOps() {
  static const std::unordered_map<std::string_view, FileOp> ops = {
      // Names no other library uses for something else.
      {"writeFileSync", {{0}, false, -1, true}},  {"writeFile", {{0}, false, -1, true}},
      {"appendFileSync", {{0}, false, -1, true}}, {"appendFile", {{0}, false, -1, true}},
      {"unlinkSync", {{0}, false, -1, true}},     {"rmSync", {{0}, false, -1, true}},
      {"rmdirSync", {{0}, false, -1, true}},      {"renameSync", {{0, 1}, false, -1, true}},
      {"copyFileSync", {{1}, false, -1, true}},   {"copyFile", {{1}, false, -1, true}},
      {"cpSync", {{1}, false, -1, true}},         {"symlinkSync", {{0, 1}, false, -1, true}},
      {"linkSync", {{0, 1}, false, -1, true}},    {"truncateSync", {{0}, false, -1, true}},
      {"createWriteStream", {{0}, false, -1, true}}, {"chmodSync", {{0}, false, -1, true}},
      {"outputFileSync", {{0}, false, -1, true}}, {"removeSync", {{0}, false, -1, true}},
      {"openSync", {{0}, false, 1, true}},        {"rmtree", {{0}, false, -1, true}},
      {"removedirs", {{0}, false, -1, true}},     {"mkfifo", {{0}, false, -1, true}},
      {"copyfile", {{1}, false, -1, true}},       {"copy2", {{1}, false, -1, true}},
      {"copytree", {{1}, false, -1, true}},       {"file_put_contents", {{0}, false, -1, true}},
      {"fopen", {{0}, false, 1, true}},           {"rm_rf", {{0}, false, -1, true}},
      {"rm_r", {{0}, false, -1, true}},           {"rm_f", {{0}, false, -1, true}},
      {"remove_tree", {{0}, false, -1, true}},    {"remove_dir", {{0}, false, -1, true}},
      {"ln_s", {{0, 1}, false, -1, true}},        {"ln_sf", {{0, 1}, false, -1, true}},
      // The path is the object (pathlib): Path(x).write_text(...).
      {"write_text", {{}, true, -1, true}},       {"write_bytes", {{}, true, -1, true}},
      {"symlink_to", {{}, true, -1, true}},       {"hardlink_to", {{}, true, -1, true}},
      // Common names: only on a module of files (or, in perl and php, alone).
      {"open", {{0}, false, 1, false}},           {"remove", {{0}, false, -1, false}},
      {"unlink", {{0}, false, -1, false}},        {"rename", {{0, 1}, false, -1, false}},
      {"replace", {{0, 1}, false, -1, false}},    {"rmdir", {{0}, false, -1, false}},
      {"rm", {{0}, false, -1, false}},            {"move", {{0, 1}, false, -1, false}},
      {"mv", {{0, 1}, false, -1, false}},         {"copy", {{1}, false, -1, false}},
      {"cp", {{1}, false, -1, false}},            {"symlink", {{0, 1}, false, -1, false}},
      {"link", {{0, 1}, false, -1, false}},       {"truncate", {{0}, false, -1, false}},
      {"chmod", {{0}, false, -1, false}},         {"delete", {{0}, false, -1, false}},
      {"write", {{0}, false, -1, false}},         {"touch", {{0}, false, -1, false}},
      {"new", {{0}, false, 1, false}},
  };
  return ops;
}

// Whether an open's mode writes: a literal with w, a, x or + (perl: > or +<); a mode
// that is not a literal may write.
bool ModeWrites(std::string_view mode, Lang lang) {
  if (mode.starts_with("mode=") || mode.starts_with("flags:")) mode = mode.substr(mode.find_first_of("=:") + 1);
  mode = mode.substr(SkipBlanks(mode, 0));
  auto lit = Literal(mode, lang);
  if (!lit) return true;
  if (lang == Lang::Perl) return lit->find_first_of(">+|") != std::string_view::npos;
  return lit->find_first_of("wax+") != std::string_view::npos;
}

// Whether the object a method is called on (the text before ".", ending at end) is a
// literal path: Path("x"), pathlib.Path('x').
bool LiteralReceiver(std::string_view s, std::size_t end, Lang lang) {
  if (end == 0 || s[end - 1] != ')') return false;
  int depth = 0;
  std::size_t i = end - 1;
  for (;; --i) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) break;
    if (i == 0) return false;
  }
  std::size_t name_end = i;
  std::size_t k = name_end;
  while (k > 0 && IdentChar(s[k - 1])) --k;
  std::string_view name = s.substr(k, name_end - k);
  if (name != "Path" && name != "PurePath" && name != "PosixPath") return false;
  auto args = Args(s, i, true, lang);
  return args && !args->empty() &&
         std::all_of(args->begin(), args->end(), [&](std::string_view a) { return Literal(a, lang).has_value(); });
}

// Whether the script changes a file at a computed path.
bool WritesComputedPath(std::string_view script, Lang lang) {
  const auto& ops = FileOps();
  bool bare = lang == Lang::Perl || lang == Lang::Php || lang == Lang::Python || lang == Lang::Ruby;
  std::size_t sites = 0;
  for (std::size_t i = 0; i < script.size();) {
    if (!IdentChar(script[i]) || (i > 0 && IdentChar(script[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < script.size() && IdentChar(script[e])) ++e;
    std::string_view name = script.substr(i, e - i);
    std::size_t start = i;
    i = e;
    auto op = ops.find(name);
    if (op == ops.end()) continue;
    // The receiver: the name before "." or "::".
    std::string_view receiver;
    bool method = false;
    std::size_t dot = start;
    if (dot > 0 && script[dot - 1] == '.') {
      method = true;
      dot -= 1;
    } else if (dot > 1 && script[dot - 1] == ':' && script[dot - 2] == ':') {
      method = true;
      dot -= 2;
    }
    if (method) {
      std::size_t r = dot;
      while (r > 0 && IdentChar(script[r - 1])) --r;
      receiver = script.substr(r, dot - r);
    }
    const FileOp& f = op->second;
    if (!f.any_receiver) {
      bool ok = method ? ModuleReceiver(receiver) : (bare && (name == "open" || lang == Lang::Perl || lang == Lang::Php));
      if ((name == "new" || name == "write") && receiver != "File" && receiver != "IO") ok = false;
      if (!ok) continue;
    }
    std::size_t k = SkipBlanks(script, e);
    bool paren = k < script.size() && script[k] == '(';
    if (!paren && lang != Lang::Perl && lang != Lang::Ruby) continue;
    if (++sites > 1024) return true;  // more than is worth reading: unreadable
    auto args = Args(script, paren ? k : e, paren, lang);
    if (!args) return true;
    if (f.receiver) {
      if (!LiteralReceiver(script, dot, lang)) return true;
      continue;
    }
    std::vector<std::size_t> paths = f.paths;
    if (f.mode >= 0) {
      // perl: open(FH, MODE, PATH), or open(FH, ">path") with the mode in the path.
      if (lang == Lang::Perl && name == "open") {
        if (args->size() >= 3) {
          if (!ModeWrites((*args)[1], lang)) continue;
          paths = {2};
        } else if (args->size() == 2) {
          auto lit = Literal((*args)[1], lang);
          if (lit && lit->find_first_of(">+|") == std::string_view::npos) continue;
          paths = {1};
        } else {
          continue;
        }
      } else {
        std::size_t m = static_cast<std::size_t>(f.mode);
        bool writes = false;
        for (std::size_t a = 0; a < args->size(); ++a) {
          std::string_view arg = (*args)[a];
          if (arg.starts_with("mode=") || arg.starts_with("flags:") || (a == m && arg.find('=') == std::string_view::npos)) {
            writes = writes || ModeWrites(arg, lang);
          }
        }
        if (!writes) continue;
      }
    }
    for (std::size_t p : paths) {
      if (p >= args->size()) continue;
      std::string_view arg = (*args)[p];
      if (lang == Lang::Perl && p == 1 && name == "open" && !Literal(arg, lang)) return true;
      if (!Literal(arg, lang)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Action> ComputedPathActions(std::string_view via, std::string_view script, const std::string& cwd) {
  Lang lang = LangOf(via);
  if (lang == Lang::Other || script.empty() || !WritesComputedPath(script, lang)) return {};
  std::vector<Action> out{
      UnparsedAction("a file an inline " + std::string(via) + " script changes at a path it computes", script)};
  // What it may change among the guard's assets that it names (a division sign is no
  // path, as it would be to ProtectedNamedIn).
  auto home = HomeLookup()();
  std::string h = home ? *home : std::string();
  std::vector<AssetMention> named;
  FindAssetMentions(script, {h, cwd}, named);
  for (const AssetMention& m : named) out.push_back(AssetAction(m, script, h));
  return out;
}

}  // namespace guard
