// A light, owning tree of a YAML document, for readers on a hot path (the guard loads its
// rules files on every hook call). Files written in the everyday block style (block
// mappings and sequences, one-line flow collections, one-line plain and quoted scalars,
// comments) are read by a small reader of that subset; anything beyond it (anchors,
// tags, block or multi-line scalars, directives, duplicate keys...) goes through
// libfyaml, so both ways give the same tree. Errors and their positions always come from
// libfyaml.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "yaml/yaml.h"

namespace yaml {

struct Node {
  enum class Kind : unsigned char { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  bool plain = true;        // a plain scalar (quoted ones are never null)
  std::string text;         // a scalar's text, escapes processed
  std::string tag;          // explicit tag, or empty
  int line = 0;             // 1-based position; 0 when unknown
  int column = 0;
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
