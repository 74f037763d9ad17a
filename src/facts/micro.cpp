// Micro-facts: the rules that make them from one event, and their line form.
#include <charconv>

#include "facts/derive.h"
#include "facts/internal.h"
#include "guard/corr.h"
#include "lib/text.h"

namespace facts {

namespace {

// Prompt analysis stops here: the rules run inside a 50 ms budget.
constexpr std::size_t kPromptLimit = 64 * 1024;

// Exact, case-sensitive names. A tool under another name gets no edit mark, file class or
// component in its pre line.
bool IsEditTool(std::string_view tool) {
  return tool == "Write" || tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit";
}

// The same id and salt give the same reference in Post and Ask, which is what links an ask to its
// result. Without a salt or an id the result is "", and the encoder then leaves "r" out.
std::string UseRef(const Config& cfg, const std::string& id) {
  if (cfg.salt.empty() || id.empty()) return {};
  return Mac(cfg.salt, std::string_view("use\0", 4), id);
}

// The component whose prefix is the longest byte-wise prefix of file; the first listed
// among equal lengths.
std::string ComponentOf(const std::vector<Component>& components, std::string_view file) {
  const Component* best = nullptr;
  for (const Component& c : components) {
    // An empty prefix would match whatever the file is, so it is skipped.
    if (c.prefix.empty() || !file.starts_with(c.prefix)) continue;
    // The strict comparison keeps the first of equal lengths. For src/api/x.go, the prefix
    // "src/api/" beats "src/" in either order.
    if (!best || c.prefix.size() > best->prefix.size()) best = &c;
  }
  return best ? best->name : std::string();
}

}  // namespace

// HMAC-SHA256 over the label followed by the data, cut to its first 16 bytes, which gives 32 hex
// digits. Labels end in a NUL, so one kind of message cannot run into another.
std::string Mac(std::string_view salt, std::string_view label, std::string_view data) {
  std::string msg;
  msg.reserve(label.size() + data.size());
  msg.append(label);
  msg.append(data);
  std::string d = HmacSha256(salt, msg);
  return lib::HexLower(d.data(), 16);
}

// The message is "call", NUL, the tool, NUL, then the input as canonical JSON, so the order of
// keys in the input does not change the hash. An empty salt gives no hash at all rather than an
// unkeyed one.
std::string HashCall(std::string_view salt, std::string_view tool, const lib::json::Value& input) {
  if (salt.empty()) return {};
  std::string label = "call";
  // Added as a character, because appending a literal "\0" would add nothing.
  label += '\0';
  label.append(tool);
  label += '\0';
  std::string data;
  guard::AppendCanonicalJSON(data, input);
  return Mac(salt, label, data);
}

// The first matching group wins, so tests/README.md is "test" and not "docs". Tests that use
// starts_with on the path, such as the one for .github/workflows/, expect a path relative to the
// checkout. Letter case and the kind of slash do not matter, and whatever matches no group, an
// empty path included, is "code".
std::string ExtClass(std::string_view path) {
  std::string p = lib::AsciiLower(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::size_t cut = path.find_last_of("/\\");
  std::string base = lib::AsciiLower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  std::size_t dot = base.rfind('.');
  // From the last dot on, so "a.tar.gz" has ".gz"; a name without a dot has no extension.
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  if (base.ends_with("_test.go") || (base.starts_with("test_") && ext == ".py") ||
      base.find(".test.") != std::string::npos || base.find(".spec.") != std::string::npos ||
      p.starts_with("tests/") || p.find("/tests/") != std::string::npos || p.find("/__tests__/") != std::string::npos)
    return "test";
  if (ext == ".md" || ext == ".rst") return "docs";
  if (ext == ".tf" || base == "makefile" || base == "dockerfile" || base.starts_with("dockerfile.") ||
      base.starts_with("docker-compose") || p.starts_with(".github/workflows/"))
    return "ops";
  return "code";
}

// The line has the call's hash but no reference, even when the call has a tool-use id. The
// component lookup compares bytes, so call.file must have the same form as the configured
// prefixes.
std::vector<Micro> Pre(const Config& cfg, const Call& call) {
  if (cfg.tier < 2) return {};
  Micro m;
  m.kind = "pre";
  m.ts = call.at;
  m.hash = HashCall(cfg.salt, call.tool, call.input);
  if (IsEditTool(call.tool)) {
    m.edit = true;
    m.ext = ExtClass(call.file);
    m.cls = ComponentOf(cfg.components, call.file);
  }
  return {std::move(m)};
}

// Returns the result line first and, for a successful shell call, possibly a git line after it.
// Test counts are read from failed calls too, since a failing run is where they matter. When
// output_known is false the output is not looked at. In these lines cls holds the test runner,
// while in pre lines it holds the component.
std::vector<Micro> Post(const Config& cfg, const Call& call, bool failed, std::string_view output,
                        bool output_known) {
  if (cfg.tier < 2) return {};
  Micro m;
  m.kind = failed ? "post_fail" : "post";
  m.ts = call.at;
  m.hash = HashCall(cfg.salt, call.tool, call.input);
  m.ref = UseRef(cfg, call.tool_use_id);
  const bool shell = call.tool == "Bash" && output_known;
  if (shell) {
    std::string runner = ClassifyTestCommand(CommandOf(call.input));
    if (!runner.empty()) {
      // Has to come before the next line, which moves runner away.
      auto [passed, failed_count] = ParseTestCounts(runner, output);
      m.cls = std::move(runner);
      m.passed = passed;
      m.failed = failed_count;
    }
  }
  std::vector<Micro> out{std::move(m)};
  if (shell && !failed) {
    if (auto g = GitMicro(output, call)) out.push_back(std::move(*g));
  }
  return out;
}

// Carries no hash, so the reference is the one thing that ties an ask to its call.
std::vector<Micro> Ask(const Config& cfg, const Call& call) {
  if (cfg.tier < 2) return {};
  Micro m;
  m.kind = "ask";
  m.ts = call.at;
  m.ref = UseRef(cfg, call.tool_use_id);
  return {std::move(m)};
}

// The label, flags, references and hash come from the first 65,536 bytes at most, but the short
// flag and the size bucket use the full length in bytes. "Fix the bug" has 11 bytes, so it is
// short and in "s"; 199 bytes is still "s", 200 is "m" and 1,000 is "l".
std::vector<Micro> Prompt(const Config& cfg, std::string_view text, const lib::Time& at) {
  if (cfg.tier < 2) return {};
  std::string_view capped = text.substr(0, std::min(text.size(), kPromptLimit));
  PromptTraits t = ReadPrompt(capped);
  Micro m;
  m.kind = "prompt";
  m.ts = at;
  m.cls = t.label;
  m.flags = t.flags | (text.size() < 30 ? std::int64_t{kShort} : std::int64_t{0});
  // Trimmed and lower-cased first, so the same prompt typed with other capitals or outer blanks
  // gets the same hash.
  if (!cfg.salt.empty()) m.hash = Mac(cfg.salt, std::string_view("prompt\0", 7), lib::ToLower(lib::TrimSpace(capped)));
  m.refs = t.file_refs;
  m.bucket = text.size() < 200 ? "s" : text.size() < 1000 ? "m" : "l";
  return {std::move(m)};
}

// ---- the line form -----------------------------------------------------------------

namespace {

// Writes its own leading comma, which is right because "k" and "ts" come before it without
// condition. The key is copied unescaped and must be a plain name.
void Str(std::string& out, const char* key, const std::string& v) {
  if (v.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  lib::json::AppendString(out, v, true);
}

// Zero is left out, so a reader cannot tell a zero count from a missing one.
void Int(std::string& out, const char* key, std::int64_t v) {
  if (v == 0) return;
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(v);
}

}  // namespace

std::string EncodeMicro(const Micro& m) {
  std::string out = "{\"k\":";
  lib::json::AppendString(out, m.kind, true);
  out += ",\"ts\":";
  // AppendTime writes the quotes itself; none are added here.
  AppendTime(out, m.ts);
  Str(out, "h", m.hash);
  Str(out, "r", m.ref);
  if (m.edit) out += ",\"e\":true";
  Str(out, "x", m.ext);
  Str(out, "c", m.cls);
  Int(out, "p", m.passed);
  Int(out, "f", m.failed);
  Int(out, "g", m.flags);
  Int(out, "n", m.refs);
  Str(out, "b", m.bucket);
  Str(out, "s", m.sha);
  Int(out, "pr", m.pr);
  out += '}';
  return out;
}

// A quick reader for the compact form that EncodeMicro writes: no spaces, no escapes, known keys,
// whole numbers without a sign. nullopt means "not in that form", not "invalid", and ParseMicro
// then tries the full parser. Between steps i is the next unread byte and end is the index of the
// closing brace.
std::optional<Micro> ScanMicro(std::string_view line) {
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return std::nullopt;
  Micro m;
  std::size_t i = 1;
  const std::size_t end = line.size() - 1;
  if (i == end) return m;  // "{}"
  for (;;) {
    // After a trailing comma i equals end, so this reads the closing brace and refuses the line
    // without leaving the text.
    if (line[i] != '"') return std::nullopt;
    std::size_t kq = line.find('"', i + 1);
    if (kq == std::string_view::npos || kq >= end) return std::nullopt;
    std::string_view key = line.substr(i + 1, kq - i - 1);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    i = kq + 1;
    if (i >= end || line[i] != ':') return std::nullopt;
    ++i;
    if (i >= end) return std::nullopt;
    if (line[i] == '"') {
      std::size_t vq = line.find('"', i + 1);
      if (vq == std::string_view::npos || vq >= end) return std::nullopt;
      std::string_view v = line.substr(i + 1, vq - i - 1);
      // A backslash may mean that the quote found was an escaped one and the value was cut short,
      // so such lines go to the full parser.
      if (v.find('\\') != std::string_view::npos) return std::nullopt;
      i = vq + 1;
      if (key == "ts") {
        auto t = lib::ParseRFC3339(v);
        if (!t) return std::nullopt;
        m.ts = *t;
      } else if (key.size() == 1) {
        std::string* field = nullptr;
        switch (key[0]) {
          case 'k': field = &m.kind; break;
          case 'h': field = &m.hash; break;
          case 'r': field = &m.ref; break;
          case 'x': field = &m.ext; break;
          case 'c': field = &m.cls; break;
          case 'b': field = &m.bucket; break;
          case 's': field = &m.sha; break;
          default: return std::nullopt;
        }
        *field = std::string(v);
      } else {
        return std::nullopt;
      }
    } else if (line.compare(i, 4, "true") == 0 || line.compare(i, 5, "false") == 0) {
      if (key != "e") return std::nullopt;
      m.edit = line[i] == 't';
      i += m.edit ? 4 : 5;
    } else if (line[i] >= '0' && line[i] <= '9') {
      std::int64_t* field = nullptr;
      if (key == "p") field = &m.passed;
      else if (key == "f") field = &m.failed;
      else if (key == "g") field = &m.flags;
      else if (key == "n") field = &m.refs;
      else if (key == "pr") field = &m.pr;
      else return std::nullopt;
      // Stops at the first non-digit. For 1.5 it reads 1 and the comma check below refuses the
      // line; a number too large for 64 bits is refused through ec.
      auto [p, ec] = std::from_chars(line.data() + i, line.data() + end, *field);
      if (ec != std::errc()) return std::nullopt;
      i = static_cast<std::size_t>(p - line.data());
    } else {
      return std::nullopt;
    }
    if (i == end) return m;
    if (line[i] != ',') return std::nullopt;
    ++i;
  }
}

// The full parser takes over for spacing, escapes or extra keys that the quick reader refuses.
// Both ways must fill the same fields, so a new key has to be added to both as well as to
// EncodeMicro.
std::optional<Micro> ParseMicro(std::string_view line) {
  if (auto m = ScanMicro(line)) return m;
  auto v = lib::json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  Micro m;
  std::string ts;
  for (auto [key, field] : {std::pair{"k", &m.kind}, {"ts", &ts}, {"h", &m.hash}, {"r", &m.ref}, {"x", &m.ext},
                            {"c", &m.cls}, {"b", &m.bucket}, {"s", &m.sha}}) {
    if (lib::json::Read(*v, key, *field)) return std::nullopt;
  }
  for (auto [key, field] : {std::pair{"p", &m.passed}, {"f", &m.failed}, {"g", &m.flags}, {"n", &m.refs},
                            {"pr", &m.pr}}) {
    if (lib::json::Read(*v, key, *field)) return std::nullopt;
  }
  if (lib::json::Read(*v, "e", m.edit)) return std::nullopt;
  // A missing or empty time leaves the default in place, while one that does not parse refuses the
  // whole line.
  if (!ts.empty()) {
    auto t = lib::ParseRFC3339(ts);
    if (!t) return std::nullopt;
    m.ts = *t;
  }
  return m;
}

}  // namespace facts
