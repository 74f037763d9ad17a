#include "yaml/tree.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace yaml {
namespace {

Node NullNode() { return Node{}; }

void Position(fy_node* n, Node& out) {
  fy_token* t = fy_node_get_scalar_token(n);
  const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
  if (m == nullptr) return;
  out.line = m->line + 1;
  out.column = m->column + 1;
}

Node Convert(fy_node* n) {
  if (n == nullptr) return NullNode();
  Node out;
  Position(n, out);
  out.tag = Tag(n);
  if (fy_node_is_sequence(n)) {
    out.kind = Node::Kind::Sequence;
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(n, &iter)) out.items.push_back(Convert(item));
  } else if (fy_node_is_mapping(n)) {
    out.kind = Node::Kind::Mapping;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(n, &iter)) {
      out.items.push_back(Convert(fy_node_pair_key(pair)));
      out.items.push_back(Convert(fy_node_pair_value(pair)));
    }
  } else {
    out.plain = fy_node_get_style(n) == FYNS_PLAIN;
    out.text = ScalarText(n);
  }
  return out;
}

// ---- the subset reader --------------------------------------------------------------

struct Line {
  std::string_view text;  // without the line feed
  int indent = 0;         // leading spaces
  int number = 0;         // 1-based
};

// Every step answers false when the text leaves the subset; nothing throws.
class Reader {
 public:
  Reader(std::string_view text, const Budget& budget) : budget_(budget) {
    int number = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view l = text.substr(start, end - start);
      ++number;
      std::size_t ind = l.find_first_not_of(' ');
      // Blank and comment lines carry nothing in the subset.
      if (ind != std::string_view::npos && l[ind] != '#') lines_.push_back({l, static_cast<int>(ind), number});
      if (end == text.size()) break;
      start = end + 1;
    }
  }

  std::optional<Root> Read() {
    if (lines_.empty()) return Root{};
    const Line& first = lines_[0];
    for (const Line& l : lines_) {
      // Document markers and directives start in the first column.
      if (l.indent == 0 && (l.text.starts_with("---") || l.text.starts_with("...") || l.text[0] == '%')) {
        return std::nullopt;
      }
    }
    Node root;
    if (!Block(first.indent, root, 0)) return std::nullopt;
    if (li_ != lines_.size()) return std::nullopt;
    return Root{std::move(root)};
  }

 private:
  bool Count(int depth) {
    return ++nodes_ <= budget_.max_nodes && depth <= budget_.max_depth;
  }

  static bool IsDash(std::string_view s, std::size_t at) {
    return at < s.size() && s[at] == '-' && (at + 1 == s.size() || s[at + 1] == ' ');
  }

  // The block node whose first line is the current one, at the given indent.
  bool Block(int indent, Node& out, int depth) {
    const Line& l = lines_[li_];
    if (l.indent != indent) return false;
    if (IsDash(l.text, indent)) return Sequence(indent, out, depth);
    return Mapping(indent, indent, out, depth);
  }

  bool Sequence(int indent, Node& out, int depth) {
    if (!Count(depth)) return false;
    out.kind = Node::Kind::Sequence;
    out.line = lines_[li_].number;
    out.column = indent + 1;
    // Sized once: a rules file's list holds hundreds of mappings, each moved at every
    // growth otherwise.
    std::size_t count = 0;
    for (std::size_t j = li_; j < lines_.size() && lines_[j].indent >= indent; ++j) {
      if (lines_[j].indent != indent) continue;
      if (!IsDash(lines_[j].text, indent)) break;
      ++count;
    }
    out.items.reserve(count);
    while (li_ < lines_.size() && lines_[li_].indent == indent) {
      const Line& l = lines_[li_];
      // A key at the indent of the sequence ends it (a mapping's value may start there).
      if (!IsDash(l.text, indent)) break;
      std::size_t at = l.text.find_first_not_of(' ', indent + 1);
      // Built in place: moving nodes about is most of the reader's cost.
      Node& item = out.items.emplace_back();
      if (at == std::string_view::npos || l.text[at] == '#') {
        // An empty item, or one whose content starts below.
        ++li_;
        if (li_ >= lines_.size() || lines_[li_].indent <= indent) return false;
        if (!Block(lines_[li_].indent, item, depth + 1)) return false;
      } else if (IsDash(l.text, at)) {
        return false;
      } else if (LooksLikeKey(l.text, at)) {
        if (!Mapping(static_cast<int>(at), at, item, depth + 1)) return false;
      } else {
        std::size_t pos = at;
        if (!Inline(l, pos, item, depth + 1) || !LineEnds(l.text, pos)) return false;
        ++li_;
      }
    }
    return li_ >= lines_.size() || lines_[li_].indent <= indent;
  }

  // A block mapping whose keys stand at indent; the first key of the current line starts
  // at first (further right for a mapping inside a sequence item).
  bool Mapping(int indent, std::size_t first, Node& out, int depth) {
    if (!Count(depth)) return false;
    out.kind = Node::Kind::Mapping;
    out.line = lines_[li_].number;
    out.column = static_cast<int>(first) + 1;
    out.items.reserve(12);
    std::size_t at = first;
    while (true) {
      const Line& l = lines_[li_];
      std::size_t pos = at;
      {
        Node& key = out.items.emplace_back();
        if (!Key(l, pos, key, depth + 1)) return false;
        for (std::size_t i = 0; i + 1 < out.items.size(); i += 2) {
          if (out.items[i].text == key.text) return false;  // duplicate: libfyaml reports it
        }
      }
      Node& value = out.items.emplace_back();
      std::size_t v = l.text.find_first_not_of(' ', pos);
      if (v == std::string_view::npos || l.text[v] == '#') {
        if (v != std::string_view::npos && v == pos) return false;
        ++li_;
        if (li_ < lines_.size() && lines_[li_].indent > indent) {
          if (!Block(lines_[li_].indent, value, depth + 1)) return false;
        } else if (li_ < lines_.size() && lines_[li_].indent == indent && IsDash(lines_[li_].text, indent)) {
          if (!Sequence(indent, value, depth + 1)) return false;
        } else {
          if (!Count(depth + 1)) return false;
          value.line = l.number;
          value.column = static_cast<int>(pos) + 1;
        }
      } else {
        if (v == pos) return false;  // "a:b" is one plain scalar, never a pair
        pos = v;
        if (!Inline(l, pos, value, depth + 1) || !LineEnds(l.text, pos)) return false;
        ++li_;
      }
      if (li_ >= lines_.size() || lines_[li_].indent < indent) return true;
      if (lines_[li_].indent > indent || IsDash(lines_[li_].text, indent)) return false;
      at = static_cast<std::size_t>(indent);
    }
  }

  // Whether a mapping key (a plain or quoted scalar followed by ": " or a final ":")
  // starts at the position.
  static bool LooksLikeKey(std::string_view s, std::size_t at) {
    if (s[at] == '"' || s[at] == '\'') {
      std::size_t close = s.find(s[at], at + 1);
      return close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':';
    }
    if (s[at] == '{' || s[at] == '[') return false;
    std::size_t colon = s.find(':', at);
    while (colon != std::string_view::npos) {
      if (colon + 1 == s.size() || s[colon + 1] == ' ') return true;
      colon = s.find(':', colon + 1);
    }
    return false;
  }

  // A key and its colon; pos ends after the colon.
  bool Key(const Line& l, std::size_t& pos, Node& key, int depth) {
    std::string_view s = l.text;
    if (!Count(depth)) return false;
    key.line = l.number;
    key.column = static_cast<int>(pos) + 1;
    if (s[pos] == '"' || s[pos] == '\'') {
      if (!Quoted(s, pos, key)) return false;
    } else {
      if (!PlainStart(s, pos)) return false;
      std::size_t end = pos;
      while (end < s.size() && !(s[end] == ':' && (end + 1 == s.size() || s[end + 1] == ' '))) {
        if (s[end] == ' ' && end + 1 < s.size() && (s[end + 1] == '#' || s[end + 1] == ' ' || s[end + 1] == ':')) {
          return false;
        }
        ++end;
      }
      if (end >= s.size() || s[end - 1] == ' ') return false;
      key.text = std::string(s.substr(pos, end - pos));
      pos = end;
    }
    // Implicit keys are short, merge keys need the full reader.
    if (key.text.size() > 1000 || (key.plain && key.text == "<<")) return false;
    if (pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    return true;
  }

  // A plain scalar may not start with an indicator (and "-", "?", ":" are left to the full
  // reader even where YAML allows them).
  static bool PlainStart(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    return kIndicators.find(s[pos]) == std::string_view::npos;
  }

  // Only blanks and a comment (after a blank) may follow a value.
  static bool LineEnds(std::string_view s, std::size_t pos) {
    if (pos == s.size()) return true;
    if (s[pos] != ' ') return false;
    std::size_t c = s.find_first_not_of(' ', pos);
    return c == std::string_view::npos || s[c] == '#';
  }

  // A value on the line: a flow collection, a quoted or a plain scalar.
  bool Inline(const Line& l, std::size_t& pos, Node& out, int depth) {
    std::string_view s = l.text;
    out.line = l.number;
    out.column = static_cast<int>(pos) + 1;
    if (s[pos] == '{' || s[pos] == '[') return Flow(l, pos, out, depth);
    if (!Count(depth)) return false;
    if (s[pos] == '"' || s[pos] == '\'') return Quoted(s, pos, out);
    if (!PlainStart(s, pos)) return false;
    std::size_t end = pos;
    while (end < s.size()) {
      if (s[end] == ':' && (end + 1 == s.size() || s[end + 1] == ' ')) return false;
      if (s[end] == ' ' && end + 1 < s.size() && s[end + 1] == '#') break;
      ++end;
    }
    std::size_t last = end;
    while (last > pos && s[last - 1] == ' ') --last;
    out.text = std::string(s.substr(pos, last - pos));
    pos = last;
    return true;
  }

  // A flow mapping or sequence that closes on its line.
  bool Flow(const Line& l, std::size_t& pos, Node& out, int depth) {
    std::string_view s = l.text;
    if (!Count(depth)) return false;
    const bool mapping = s[pos] == '{';
    const char close = mapping ? '}' : ']';
    out.kind = mapping ? Node::Kind::Mapping : Node::Kind::Sequence;
    out.items.reserve(4);
    ++pos;
    Skip(s, pos);
    if (pos < s.size() && s[pos] == close) {
      ++pos;
      return true;
    }
    while (true) {
      if (mapping) {
        {
          Node& key = out.items.emplace_back();
          if (!FlowScalar(l, pos, key, depth + 1, true)) return false;
          if (pos >= s.size() || s[pos] != ':' || pos + 1 >= s.size() || s[pos + 1] != ' ') return false;
          for (std::size_t i = 0; i + 1 < out.items.size(); i += 2) {
            if (out.items[i].text == key.text) return false;
          }
        }
        pos += 2;
        Skip(s, pos);
        if (!FlowValue(l, pos, out.items.emplace_back(), depth + 1)) return false;
      } else {
        if (!FlowValue(l, pos, out.items.emplace_back(), depth + 1)) return false;
        // "[a: b]" is a pair inside a sequence: left to the full reader.
        if (pos < s.size() && s[pos] == ':') return false;
      }
      Skip(s, pos);
      if (pos >= s.size()) return false;
      if (s[pos] == close) {
        ++pos;
        return true;
      }
      if (s[pos] != ',') return false;
      ++pos;
      Skip(s, pos);
      if (pos >= s.size() || s[pos] == close || s[pos] == ',') return false;
    }
  }

  bool FlowValue(const Line& l, std::size_t& pos, Node& out, int depth) {
    std::string_view s = l.text;
    if (pos >= s.size()) return false;
    out.line = l.number;
    out.column = static_cast<int>(pos) + 1;
    if (s[pos] == '{' || s[pos] == '[') return Flow(l, pos, out, depth);
    return FlowScalar(l, pos, out, depth, false);
  }

  // A scalar inside a flow collection; a key stops before its ": ".
  bool FlowScalar(const Line& l, std::size_t& pos, Node& out, int depth, bool key) {
    std::string_view s = l.text;
    if (!Count(depth)) return false;
    out.line = l.number;
    out.column = static_cast<int>(pos) + 1;
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
      if (!Quoted(s, pos, out)) return false;
      Skip(s, pos);
      return true;
    }
    if (!PlainStart(s, pos)) return false;
    std::size_t end = pos;
    while (end < s.size()) {
      char c = s[end];
      if (c == ',' || c == '}' || c == ']') break;
      if (c == ':') {
        if (key && end + 1 < s.size() && s[end + 1] == ' ') break;
        return false;
      }
      if (c == '[' || c == '{' || c == '#') return false;
      ++end;
    }
    std::size_t last = end;
    while (last > pos && s[last - 1] == ' ') --last;
    if (last == pos) return false;
    // A blank inside a key before its colon is fine; one before the colon is not.
    if (key && last != end) return false;
    out.text = std::string(s.substr(pos, last - pos));
    pos = end;
    return true;
  }

  static void Skip(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }

  // A one-line quoted scalar starting at pos; pos ends after the closing quote.
  static bool Quoted(std::string_view s, std::size_t& pos, Node& out) {
    const char q = s[pos];
    out.plain = false;
    std::string text;
    std::size_t i = pos + 1;
    while (true) {
      if (i >= s.size()) return false;  // continues on the next line
      char c = s[i];
      if (c == q) {
        if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
          text += '\'';
          i += 2;
          continue;
        }
        break;
      }
      if (q == '"' && c == '\\') {
        if (i + 1 >= s.size()) return false;
        switch (s[i + 1]) {
          case '\\': text += '\\'; break;
          case '"': text += '"'; break;
          case '/': text += '/'; break;
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          case 'r': text += '\r'; break;
          default: return false;
        }
        i += 2;
        continue;
      }
      std::size_t run = i + 1;
      while (run < s.size() && s[run] != q && s[run] != '\\') ++run;
      text.append(s.substr(i, run - i));
      i = run;
    }
    out.text = std::move(text);
    pos = i + 1;
    return true;
  }

  const Budget& budget_;
  std::vector<Line> lines_;
  std::size_t li_ = 0;
  std::size_t nodes_ = 0;
};

// Bytes the subset reader leaves to libfyaml: tabs, carriage returns and other controls,
// and characters that some YAML versions take for line breaks or a byte-order mark.
// Whether the eight bytes are all printable ASCII or line feeds. Exact per byte, as no
// byte has its high bit: b + 0x60 reaches 0x80 iff b >= 0x20, and b ^ c plus 0x7f
// reaches 0x80 iff b is not c.
bool PlainWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  if (w & kHigh) return false;
  std::uint64_t printable = (w + 0x60 * kOnes) & kHigh;
  std::uint64_t not_lf = ((w ^ (0x0a * kOnes)) + 0x7f * kOnes) & kHigh;
  std::uint64_t not_del = ((w ^ (0x7f * kOnes)) + 0x7f * kOnes) & kHigh;
  return (((~printable & not_lf) | ~not_del) & kHigh) == 0;
}

bool OutsideSubset(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight bytes at a time while they are plain: the whole file is scanned on every
    // hook call, and nearly all of it is.
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (PlainWord(w)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 ? c != '\n' : c == 0x7f) return true;
    if (c >= 0x80) {
      // Valid UTF-8 only, and none of U+0085, U+2028, U+2029, U+FEFF.
      int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      if (len == 0 || c > 0xf4 || i + len > text.size()) return true;
      for (int k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return true;
      }
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
          (c == 0xf4 && c1 >= 0x90)) {
        return true;
      }
      if (c == 0xc2 && c1 == 0x85) return true;
      if (c == 0xe2 && c1 == 0x80 && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) return true;
      if (c == 0xef && c1 == 0xbb && text[i + 2] == '\xbf') return true;
      i += len;
      continue;
    }
    ++i;
  }
  return false;
}

}  // namespace

lib::Result<Root> ParseTree(std::string_view text, const Budget& budget) {
  auto doc = Parse(text, /*resolve=*/true, budget);
  if (!doc) return lib::Fail(doc.error());
  fy_node* root = fy_document_root(doc->get());
  if (root == nullptr) return Root{};
  return Root{Convert(root)};
}

std::optional<Root> ParseSimple(std::string_view text, const Budget& budget) {
  if (text.size() > budget.max_bytes || OutsideSubset(text)) return std::nullopt;
  return Reader(text, budget).Read();
}

bool IsNull(const Node* n) {
  if (n == nullptr) return true;
  if (n->kind != Node::Kind::Scalar) return false;
  if (n->tag == "tag:yaml.org,2002:null" || n->tag == "!!null") return true;
  if (!n->tag.empty() || !n->plain) return false;
  const std::string& t = n->text;
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::string Where(const Node* n) {
  if (n == nullptr || n->line == 0) return {};
  return fmt::format(" (line {}, column {})", n->line, n->column);
}

}  // namespace yaml
