#include "yaml/yaml.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace yaml {
namespace {

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_unref(d); }
};

bool IsPlainSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.' || c == '/' || c == '+' || c == '@';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Words that a YAML reader (1.1 or 1.2) may take for a bool or null.
bool IsReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "n",   "yes",   "no",   "on",
                                                "off", "true", "false", "null", "~"};
  std::string l = Lower(s);
  for (auto w : kWords) {
    if (l == w) return true;
  }
  return false;
}

bool CanBePlain(std::string_view s) {
  if (s.empty() || IsReservedWord(s)) return false;
  // A leading letter or underscore keeps numbers, ".inf", "-x" and indicators out.
  char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
    return false;
  }
  for (char c : s) {
    if (!IsPlainSafeChar(c)) return false;
  }
  return true;
}

// Diagnostics go to a string (or nowhere), never to the terminal.
void CaptureOutput(fy_diag*, void* user, const char* buf, size_t len) {
  if (user != nullptr) static_cast<std::string*>(user)->append(buf, len);
}

std::unique_ptr<fy_diag, DiagDeleter> MakeDiag(std::string* capture) {
  fy_diag_cfg cfg;
  fy_diag_cfg_default(&cfg);
  cfg.fp = nullptr;
  cfg.output_fn = CaptureOutput;
  cfg.user = capture;
  cfg.colorize = false;
  cfg.show_source = false;
  return std::unique_ptr<fy_diag, DiagDeleter>(fy_diag_create(&cfg));
}

// The first "<input>:LINE:COLUMN: error: MESSAGE" line of libfyaml's report, as
// "line LINE, column COLUMN: MESSAGE".
std::optional<std::string> FirstError(const std::string& report) {
  size_t at = 0;
  while (at < report.size()) {
    size_t eol = report.find('\n', at);
    if (eol == std::string::npos) eol = report.size();
    std::string_view line(report.data() + at, eol - at);
    at = eol + 1;
    size_t mark = line.find(": error: ");
    if (mark == std::string_view::npos) continue;
    std::string_view msg = line.substr(mark + 9);
    std::string_view head = line.substr(0, mark);  // "<memory-@...>:2:1"
    size_t c2 = head.rfind(':');
    size_t c1 = c2 == std::string_view::npos || c2 == 0 ? std::string_view::npos : head.rfind(':', c2 - 1);
    if (c1 == std::string_view::npos) return std::string(msg);
    return fmt::format("line {}, column {}: {}", head.substr(c1 + 1, c2 - c1 - 1), head.substr(c2 + 1), msg);
  }
  return std::nullopt;
}

// True when the text holds nothing but blank lines and comments.
bool HasNoContent(std::string_view text) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
  }
  return true;
}

// Counts the nodes under n as a resolved document would hold them, each alias standing
// for a copy of its target. Stops as soon as the budget is spent, so a document of
// nested aliases costs at most max_nodes steps however far it would expand.
class NodeCounter {
 public:
  explicit NodeCounter(const Budget& b) : budget_(b) {}

  lib::Error Count(fy_node* n, int depth) {
    if (n == nullptr) return {};
    if (depth > budget_.max_depth) {
      return lib::Err(fmt::format("the document is nested more than {} levels deep", budget_.max_depth));
    }
    if (fy_node_is_alias(n)) {
      fy_node* target = fy_node_resolve_alias(n);
      if (target == nullptr) return {};  // an unknown anchor: the parser reports it
      return Count(target, depth + 1);
    }
    if (++nodes_ > budget_.max_nodes) {
      return lib::Err(fmt::format("the document holds more than {} nodes once its aliases are expanded",
                                  budget_.max_nodes));
    }
    void* iter = nullptr;
    if (fy_node_is_sequence(n)) {
      while (fy_node* item = fy_node_sequence_iterate(n, &iter)) {
        if (lib::Error e = Count(item, depth + 1)) return e;
      }
    } else if (fy_node_is_mapping(n)) {
      while (fy_node_pair* pair = fy_node_mapping_iterate(n, &iter)) {
        if (lib::Error e = Count(fy_node_pair_key(pair), depth + 1)) return e;
        if (lib::Error e = Count(fy_node_pair_value(pair), depth + 1)) return e;
      }
    }
    return {};
  }

 private:
  const Budget& budget_;
  std::size_t nodes_ = 0;
};

}  // namespace

lib::Result<Document> Parse(std::string_view text, bool resolve, const Budget& budget) {
  if (text.size() > budget.max_bytes) {
    return lib::Fail(lib::Err(fmt::format("the document is larger than {} bytes", budget.max_bytes)));
  }
  if (HasNoContent(text)) {
    Document empty(fy_document_create(nullptr));
    if (!empty) return lib::Fail(lib::Err("cannot create a YAML document"));
    return empty;
  }
  std::string report;
  auto diag = MakeDiag(&report);
  if (!diag) return lib::Fail(lib::Err("cannot create the YAML diagnostics"));

  // Aliases are expanded only after the document has been counted, below.
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
  cfg.diag = diag.get();

  // The document points into its input, so it gets a copy that it owns.
  char* input = static_cast<char*>(std::malloc(text.size() + 1));
  if (input == nullptr) return lib::Fail(lib::Err("out of memory"));
  std::memcpy(input, text.data(), text.size());
  input[text.size()] = '\0';
  // libfyaml frees the buffer with the document, and also when the build fails.
  Document doc(fy_document_build_from_malloc_string(&cfg, input, text.size()));
  if (!doc || fy_diag_got_error(diag.get())) {
    return lib::Fail(lib::Err(FirstError(report).value_or("invalid YAML")));
  }
  // Only aliases ('*') make a document larger than its text, and only they and merge
  // keys ("<<") need resolving; a text with neither is not walked (the built-in
  // scenarios are parsed at every start of `mock`). Without aliases the size cap and the
  // parser's own nesting limit bound the document.
  if (text.find('*') != std::string_view::npos) {
    if (lib::Error e = NodeCounter(budget).Count(fy_document_root(doc.get()), 0)) return lib::Fail(e);
  }
  const bool may_refer = text.find('*') != std::string_view::npos || text.find("<<") != std::string_view::npos;
  if (resolve && may_refer && (fy_document_resolve(doc.get()) != 0 || fy_diag_got_error(diag.get()))) {
    return lib::Fail(lib::Err(FirstError(report).value_or("invalid YAML")));
  }
  // Later reports (while editing or writing) must not reach `report`, which dies here.
  auto quiet = MakeDiag(nullptr);
  if (!quiet || fy_document_set_diag(doc.get(), quiet.get()) != 0) {
    return lib::Fail(lib::Err("cannot create the YAML diagnostics"));
  }
  return doc;
}

lib::Result<std::string> Emit(fy_document* doc) {
  auto flags = static_cast<fy_emitter_cfg_flags>(FYECF_MODE_BLOCK | FYECF_INDENT_4 | FYECF_SORT_KEYS |
                                                 FYECF_WIDTH_INF | FYECF_DOC_START_MARK_AUTO |
                                                 FYECF_DOC_END_MARK_AUTO);
  char* out = fy_emit_document_to_string(doc, flags);
  if (out == nullptr) return lib::Fail(lib::Err("cannot write the YAML text"));
  std::string text(out);
  std::free(out);
  return text;
}

std::string ScalarText(fy_node* n) {
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string(s, len) : std::string();
}

std::string Tag(fy_node* n) {
  size_t len = 0;
  const char* s = fy_node_get_tag(n, &len);
  return s ? std::string(s, len) : std::string();
}

std::string Where(fy_node* n) {
  fy_token* t = fy_node_get_scalar_token(n);
  const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
  if (m == nullptr) return {};
  return fmt::format(" (line {}, column {})", m->line + 1, m->column + 1);
}

bool IsNull(fy_node* n) {
  if (n == nullptr) return true;
  if (!fy_node_is_scalar(n)) return false;
  std::string tag = Tag(n);
  if (tag == "tag:yaml.org,2002:null" || tag == "!!null") return true;
  if (!tag.empty() || fy_node_get_style(n) != FYNS_PLAIN) return false;
  std::string t = ScalarText(n);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<std::string> KeyText(fy_node* key) {
  if (key == nullptr || !fy_node_is_scalar(key)) return std::nullopt;
  return ScalarText(key);
}

std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

fy_node* StringNode(fy_document* doc, std::string_view text) {
  if (CanBePlain(text)) return fy_node_create_scalar_copy(doc, text.data(), text.size());
  // The node keeps pointing into the text it was built from, so hand it a buffer that
  // it owns and frees with the document.
  std::string quoted = DoubleQuoted(text);
  char* buf = static_cast<char*>(std::malloc(quoted.size() + 1));
  if (buf == nullptr) return nullptr;
  std::memcpy(buf, quoted.data(), quoted.size() + 1);
  // As for documents, libfyaml owns the buffer from here on, failure or not.
  return fy_node_build_from_malloc_string(doc, buf, quoted.size());
}

}  // namespace yaml
