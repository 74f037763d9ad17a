// The word functions of the protected-file checks: in-place editors' file operands and
// interpreters' inline scripts.
#include <algorithm>

#include "guard/guard.h"

namespace guard {

namespace {

using Words = std::vector<std::string>;

const std::map<std::string, Words, std::less<>>& ScriptFlags() {
  static const std::map<std::string, Words, std::less<>> table = {
      {"python", {"-c"}},      {"python2", {"-c"}},  {"python3", {"-c"}},
      {"node", {"-e", "--eval", "-p", "--print"}}, {"deno", {"eval"}}, {"bun", {"-e", "--eval"}},
      {"ruby", {"-e"}},        {"perl", {"-e", "-E"}}, {"php", {"-r"}}, {"osascript", {"-e"}},
  };
  return table;
}

const Words* FlagsOf(std::string_view name) {
  const auto& t = ScriptFlags();
  if (auto it = t.find(name); it != t.end()) return &it->second;
  std::size_t e = name.size();
  while (e > 0 && ((name[e - 1] >= '0' && name[e - 1] <= '9') || name[e - 1] == '.')) --e;
  if (auto it = t.find(name.substr(0, e)); it != t.end()) return &it->second;
  return nullptr;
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
  const Words* flags = FlagsOf(name);
  if (!flags) return {};
  std::string out;
  bool any = false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    for (const std::string& f : *flags) {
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
