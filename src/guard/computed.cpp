// Code an interpreter's script makes as it runs: exec, eval, compile, Function,
// vm.run*, __import__ and their kin called on anything but a literal cannot be read
// from the text, so the script is unreadable.
#include <algorithm>
#include <array>

#include "guard/wrappers.h"
#include "lib/shell/shell.h"

namespace guard {

namespace {

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of a string literal that starts at i (after any prefix letters), or npos when
// none starts there or it interpolates (perl, php and ruby "...", JavaScript `${}`).
std::size_t LiteralEnd(std::string_view s, std::size_t i, bool python) {
  if (python) {
    while (i < s.size() && std::string_view("rRbBuU").find(s[i]) != std::string_view::npos) ++i;
  }
  if (i >= s.size()) return std::string_view::npos;
  char q = s[i];
  if (q != '\'' && q != '"' && !(q == '`' && !python)) return std::string_view::npos;
  bool triple = python && s.substr(i, 3) == std::string(3, q);
  std::size_t j = i + (triple ? 3 : 1);
  for (; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (!python && q != '\'' && (s[j] == '$' || (s[j] == '#' && j + 1 < s.size() && s[j + 1] == '{'))) {
      return std::string_view::npos;
    }
    if (s[j] == q && (!triple || s.substr(j, 3) == std::string(3, q))) return j + (triple ? 3 : 1);
  }
  return std::string_view::npos;
}

// The value of the string literal s[i, end): prefix letters and quotes removed, escapes
// decoded (none in a raw string).
std::string DecodeLiteral(std::string_view s, std::size_t i, std::size_t end, bool python) {
  bool raw = false;
  if (python) {
    for (; i < end && std::string_view("rRbBuU").find(s[i]) != std::string_view::npos; ++i) {
      raw = raw || s[i] == 'r' || s[i] == 'R';
    }
  }
  char q = s[i];
  std::size_t quotes = python && s.substr(i, 3) == std::string(3, q) ? 3 : 1;
  std::string_view body = s.substr(i + quotes, end - i - 2 * quotes);
  if (raw) return std::string(body);
  // The escapes of the interpreters' strings are those bash decodes in $'...'.
  return shell::DecodeDollarSingle(body);
}

// Reads the calls that run code in the script: true when one runs code the script
// computes; the literals the others run are added to literals when it is given.
bool ScanCodeCalls(std::string_view interpreter, std::string_view script, std::vector<std::string>* literals) {
  std::string_view lang = interpreter;
  while (!lang.empty() && ((lang.back() >= '0' && lang.back() <= '9') || lang.back() == '.')) lang.remove_suffix(1);
  bool python = lang.starts_with("python");
  bool bare_calls = lang == "perl" || lang == "ruby" || lang == "php";  // eval $x, without parentheses
  bool child_process = script.find("child_process") != std::string_view::npos;
  static constexpr std::array<std::string_view, 15> kNames = {
      "exec",          "eval",       "compile",          "Function",         "__import__",
      "import_module", "execfile",   "instance_eval",    "class_eval",       "module_eval",
      "runInNewContext", "runInThisContext", "runInContext", "compileFunction", "Script"};
  std::size_t i = 0;
  while (i < script.size()) {
    if (!IdentChar(script[i]) || (i > 0 && IdentChar(script[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < script.size() && IdentChar(script[e])) ++e;
    std::string_view word = script.substr(i, e - i);
    std::size_t start = i;
    i = e;
    if (std::find(kNames.begin(), kNames.end(), word) == kNames.end()) continue;
    bool method = start > 0 && script[start - 1] == '.';
    std::string_view receiver;
    if (method) {
      std::size_t r = start - 1;
      while (r > 0 && IdentChar(script[r - 1])) --r;
      receiver = script.substr(r, start - 1 - r);
    }
    // Regular expressions compile and exec their own input: not code.
    if (method && word == "compile" && receiver != "builtins") continue;
    if (method && word == "exec" && !child_process) continue;
    if (word == "Script" && receiver != "vm") continue;
    if (python && (word == "Function" || word.starts_with("run"))) continue;
    std::size_t k = SkipBlanks(script, e);
    bool paren = k < script.size() && script[k] == '(';
    if (!paren) {
      // perl's eval { ... } and ruby's blocks are code written in the script.
      if (!bare_calls || (word != "eval" && word != "exec")) continue;
      if (k < script.size() && (script[k] == '{' || script[k] == ';')) continue;
    } else {
      k = SkipBlanks(script, k + 1);
    }
    std::size_t end = LiteralEnd(script, k, python);
    if (end == std::string_view::npos) return true;
    std::size_t literal = k;
    std::size_t after = SkipBlanks(script, end);
    bool closes = after >= script.size() || script[after] == ')' || script[after] == ',' ||
                  (!paren && (script[after] == ';' || script[after] == '\n'));
    if (!closes) return true;
    // new Function("a", body): every argument is code or names.
    if (word == "Function" && script[after] == ',') {
      std::size_t next = SkipBlanks(script, after + 1);
      if (LiteralEnd(script, next, python) == std::string_view::npos) return true;
    }
    // Function("a", body) and Script(...) name code too; __import__("os") and
    // import_module name modules, not code.
    if (literals && word != "__import__" && word != "import_module" && literals->size() < 64) {
      literals->push_back(DecodeLiteral(script, literal, end, python));
    }
    i = after;
  }
  return false;
}

}  // namespace

bool ComputesCode(std::string_view interpreter, std::string_view script) {
  return ScanCodeCalls(interpreter, script, nullptr);
}

std::vector<std::string> ExecutedLiterals(std::string_view interpreter, std::string_view script) {
  std::vector<std::string> out;
  ScanCodeCalls(interpreter, script, &out);
  return out;
}

}  // namespace guard
