// A light, owning tree of a YAML document, for readers on a hot path (the guard loads its
// rules files on every hook call). Files written in the everyday block style (block
// mappings and sequences, one-line flow collections, one-line plain and quoted scalars,
// comments) are read by a small reader of that subset; anything beyond it (anchors,
// tags, block or multi-line scalars, directives, duplicate keys...) goes through
// libfyaml, so both ways give the same tree. Errors and their positions always come from
// libfyaml.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "yaml/yaml.h"

namespace yaml {

// A node's explicit tag. Nearly every node has none, so the text is kept out of line
// and an untagged node pays one pointer: the hot-path reader builds thousands of nodes,
// and a small node keeps a rule's mapping within the allocator's fast sizes.
class TagText {
 public:
  TagText() = default;
  TagText(const TagText& o) : text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  TagText(TagText&&) noexcept = default;
  TagText& operator=(const TagText& o) {
    if (this != &o) text_ = o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr;
    return *this;
  }
  TagText& operator=(TagText&&) noexcept = default;
  TagText& operator=(std::string t) {
    text_ = t.empty() ? nullptr : std::make_unique<std::string>(std::move(t));
    return *this;
  }

  bool empty() const { return !text_; }
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  friend bool operator==(const TagText& a, const TagText& b) { return a.view() == b.view(); }
  friend bool operator==(const TagText& a, std::string_view b) { return a.view() == b; }

 private:
  std::unique_ptr<std::string> text_;
};

struct Node {
  enum class Kind : unsigned char { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  bool plain = true;        // a plain scalar (quoted ones are never null)
  int line = 0;             // 1-based position; 0 when unknown
  int column = 0;
  std::string text;         // a scalar's text, escapes processed
  TagText tag;              // explicit tag, or empty
  std::vector<Node> items;  // sequence items; a mapping's keys and values, alternating

  bool operator==(const Node&) const = default;
};

// The root, or nullopt for a document without one (empty, comments only).
using Root = std::optional<Node>;

// The document as libfyaml reads it (aliases and merge keys expanded), under the budget.
lib::Result<Root> ParseTree(std::string_view text, const Budget& budget = {});

// The subset reader alone: the tree, or nullopt when the text goes beyond what it reads
// (the caller then asks ParseTree, and asks it again for the messages of any error the
// caller finds in a quick tree). Never fails otherwise.
std::optional<Root> ParseSimple(std::string_view text, const Budget& budget = {});

// A YAML null: a plain "", "~", "null", "Null", "NULL", or an explicit null tag.
bool IsNull(const Node* n);
// " (line L, column C)", or empty when the node has no position.
std::string Where(const Node* n);

}  // namespace yaml
