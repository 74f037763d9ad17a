// The word functions of the protected-file checks: in-place editors' file operands and
// interpreters' inline scripts.
#include <algorithm>
#include <span>
#include <string_view>

#include "guard/guard.h"
#include "lib/sorted_words.h"

namespace guard {

namespace {

using Words = std::vector<std::string>;

// The flags that take an interpreter's inline script, by interpreter: constant data,
// sorted by name and read by binary search, so that no table is built on a hook call.
struct ScriptFlagRow {
  std::string_view name;
  std::span<const std::string_view> flags;
};

constexpr std::string_view kDashC[] = {"-c"};
constexpr std::string_view kDashE[] = {"-e"};
constexpr std::string_view kDashR[] = {"-r"};
constexpr std::string_view kNodeFlags[] = {"-e", "--eval", "-p", "--print"};
constexpr std::string_view kDenoFlags[] = {"eval"};
constexpr std::string_view kBunFlags[] = {"-e", "--eval"};
constexpr std::string_view kPerlFlags[] = {"-e", "-E"};

constexpr ScriptFlagRow kScriptFlags[] = {
    {"bun", kBunFlags},    {"deno", kDenoFlags}, {"node", kNodeFlags},  {"osascript", kDashE}, {"perl", kPerlFlags},
    {"php", kDashR},       {"python", kDashC},   {"python2", kDashC},   {"python3", kDashC},   {"ruby", kDashE},
};

static_assert(lib::SortedUniqueBy(kScriptFlags, &ScriptFlagRow::name),
              "kScriptFlags must be sorted by name, each name once");

// The interpreter's row, also for a versioned name ("python3.12", "node18").
const ScriptFlagRow* FlagsOf(std::string_view name) {
  if (const ScriptFlagRow* row = lib::FindSortedBy(kScriptFlags, name, &ScriptFlagRow::name)) return row;
  std::size_t e = name.size();
  while (e > 0 && ((name[e - 1] >= '0' && name[e - 1] <= '9') || name[e - 1] == '.')) --e;
  return lib::FindSortedBy(kScriptFlags, name.substr(0, e), &ScriptFlagRow::name);
}

bool SedSuffix(std::string_view a) {
  return a.empty() || (a.starts_with(".") && a.find_first_of("/ \t") == std::string_view::npos);
}

}  // namespace

bool IsInterpreter(std::string_view name) { return FlagsOf(name) != nullptr; }

bool IsShell(std::string_view name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "ksh" || name == "zsh";
}

std::vector<std::string> InPlaceFiles(std::string_view name, const Words& args) {
  bool sed = name == "sed", perl = name == "perl";
  bool script_seen = false;
  Words ops;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ops.insert(ops.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (sed && (a.starts_with("--expression=") || a.starts_with("--file="))) {
      script_seen = true;
      continue;
    }
    bool names_script = false;
    if (sed && (a == "--expression" || a == "--file")) names_script = true;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      char last = a.back();
      if (last == 'e' || (sed && last == 'f') || (perl && last == 'E')) names_script = true;
    }
    if (names_script) {
      script_seen = true;
      ++i;
      continue;
    }
    if (sed && a == "-i") {
      if (i + 1 < args.size() && SedSuffix(args[i + 1])) ++i;
      continue;
    }
    if (!a.starts_with("-") || a == "-") ops.push_back(a);
  }
  if (!script_seen && !ops.empty()) ops.erase(ops.begin());
  return ops;
}

std::string InlineScript(std::string_view name, const Words& args) {
  const ScriptFlagRow* row = FlagsOf(name);
  if (!row) return {};
  std::string out;
  bool any = false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    for (std::string_view f : row->flags) {
      bool hit = a == f;
      if (!hit && f.size() == 2 && a.size() > 2 && a[0] == '-' && a[1] != '-' && a.back() == f[1]) hit = true;
      if (hit) {
        if (any) out += '\n';
        out += args[i + 1];
        any = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace guard
