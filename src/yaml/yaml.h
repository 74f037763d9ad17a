// The program's one YAML reader over libfyaml: parsing under a budget, RAII and typing
// helpers, and the writer of the settings file. Every reader of outside YAML (settings,
// scenarios) parses through Parse, so a hostile file costs at most the budget.
#pragma once

#include <libfyaml.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace yaml {

struct DocumentDeleter {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};
using Document = std::unique_ptr<fy_document, DocumentDeleter>;

// What one document may cost. Aliases make a few hundred bytes stand for billions of
// nodes, so nodes are counted as they would be after expansion, before anything is
// expanded. The files read this way are hand-written and small.
struct Budget {
  std::size_t max_bytes = 1 << 20;
  std::size_t max_nodes = 100000;  // scalars, sequences and mappings, aliases expanded
  int max_depth = 64;              // nesting, counted through aliases too
};

// Parses the first document of text. An empty text (or one holding only comments)
// gives a document without a root. With resolve, aliases and merge keys are expanded
// (for typed reading); without, they stay as written (for write-back).
// Errors carry the position: "line 3, column 1: flow sequence without a closing bracket".
// A text over the budget fails as a parse error does ("the document is larger than ...").
lib::Result<Document> Parse(std::string_view text, bool resolve, const Budget& budget = {});

// Writes the document as block YAML: mapping keys sorted at every level, nested
// mappings indented by four spaces, no line folding, comments never written.
lib::Result<std::string> Emit(fy_document* doc);

// The text of a scalar node (escapes already processed).
std::string ScalarText(fy_node* n);
// The explicit tag of a node, or empty.
std::string Tag(fy_node* n);
// " (line L, column C)" for the node, or empty when it has no position.
std::string Where(fy_node* n);
// A YAML null: a plain "", "~", "null", "Null", "NULL", or an explicit null tag.
bool IsNull(fy_node* n);
// The text of a key node when it is a scalar.
std::optional<std::string> KeyText(fy_node* key);

// Calls fn(key, value) for each pair of mapping with a scalar key, in document order,
// until fn fails; its error is returned.
template <class Fn>
lib::Error ForEachPair(fy_node* mapping, Fn&& fn) {
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iter)) {
    auto key = KeyText(fy_node_pair_key(pair));
    if (!key) continue;
    if (lib::Error e = fn(*key, fy_node_pair_value(pair))) return e;
  }
  return {};
}

// A scalar node holding text as a string: plain when the text cannot be read as
// anything else, double-quoted otherwise ("true", "8080", "a: b" stay strings).
fy_node* StringNode(fy_document* doc, std::string_view text);

// The YAML double-quoted form of text, with escapes.
std::string DoubleQuoted(std::string_view text);

}  // namespace yaml
