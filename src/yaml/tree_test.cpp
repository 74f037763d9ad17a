/*
 * Checks the hot-path subset reader against the libfyaml one: whatever ParseSimple accepts,
 * ParseTree must accept too and turn into the same tree. Fixed lists pin down which texts the
 * subset reader takes and which it must hand over, and a seeded generator then feeds both readers
 * awkward documents. Agrees counts a handed-over text as a pass, so tests that care whether the
 * quick path was taken ask ParseSimple separately. The remaining tests cover the node budget, null
 * detection and reported positions.
 */
#include "yaml/tree.h"

#include "lib/text.h"

#include <gtest/gtest.h>

#include <random>

namespace yaml {
namespace {

// Trees are compared without positions: errors are always reported from libfyaml's.
bool Same(const Node& a, const Node& b) {
  // Node's own operator== would compare line and column as well, so the fields are listed by hand;
  // a field added to Node needs a line here too, or a difference in it goes unseen.
  if (a.kind != b.kind || a.plain != b.plain || a.text != b.text || a.tag != b.tag) return false;
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  return true;
}

// Writes a tree on one line for failure messages, quoting the scalars that are not plain: {a: [1,
// 'x']} comes out as {a:[1,'x',],}. Tags and positions are not shown.
std::string Show(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Scalar: return (n.plain ? "" : "'") + n.text + (n.plain ? "" : "'");
    case Node::Kind::Sequence: {
      std::string s = "[";
      for (const Node& i : n.items) s += Show(i) + ",";
      return s + "]";
    }
    default: {
      std::string s = "{";
      for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
        s += Show(n.items[i]) + ":" + Show(n.items[i + 1]) + ",";
      }
      return s + "}";
    }
  }
}

// When the quick reader takes a text, libfyaml must read it and give the same tree.
::testing::AssertionResult Agrees(const std::string& text) {
  // The outer optional says whether the subset reader took the text, the inner one whether the
  // document has a root; an empty text gives a set outer and an unset inner one.
  auto simple = ParseSimple(text);
  if (!simple) return ::testing::AssertionSuccess() << "left to libfyaml";
  auto full = ParseTree(text);
  if (!full) return ::testing::AssertionFailure() << "quick reader took invalid YAML: " << full.error().Message();
  // This has to come before the tree comparison, which dereferences both roots after testing only
  // the quick one.
  if (simple->has_value() != full->has_value()) return ::testing::AssertionFailure() << "root presence differs";
  if (*simple && !Same(**simple, **full)) {
    return ::testing::AssertionFailure() << "quick " << Show(**simple) << "\nfull  " << Show(**full);
  }
  return ::testing::AssertionSuccess();
}

TEST(YamlTree, EverydayFilesTakeTheQuickReaderAndAgree) {
  const char* cases[] = {
      "",
      "# only a comment\n\n",
      "rules:\n  - id: a\n    action: git.push|git.merge\n    where: {branch: main|master, force: true}\n"
      "    verdict: deny\n    say: No force-push to main.\n",
      "rules:\n- id: a\n  say: 'it''s here'   # note\nexceptions:\n- {rule: a, until: '2999-01-01T00:00:00Z'}\n",
      "a:\nb: ~\nc: null\nd: \"\"\ne: ''\n",
      "list: [a, 'b c', \"d\\\"e\", {x: y}]\nempty: []\nmap: {}\n",
      "a: b#c\nd: e # comment\nf:   spaced   words  \n",
      "x:\n  - a\n  -   b\n  - k: v\n    k2: v2\n",
      "  indented: root\n  second: key\n",
      "- a\n- b: c\n  d:\n  - e\n",
      "say: use {x} and [y] here\n",
      "unicode: \"caf\xc3\xa9 \xe2\x80\x94 ok\"\nplain: na\xc3\xafve\n",
      "nested:\n  deeper:\n    deepest: {a: {b: [c, [d]]}}\n",
      "q: \"tab\\tand\\nline\\\\ and \\/\"\n",
      "\"quoted key\": 1\n'single': 2\n",
  };
  for (const char* c : cases) {
    EXPECT_TRUE(ParseSimple(c).has_value()) << c;
    EXPECT_TRUE(Agrees(c)) << c;
  }
}

TEST(YamlTree, LeavesWhatItDoesNotReadToLibfyaml) {
  const char* cases[] = {
      "a: &x 1\nb: *x\n",
      "base: &b {k: v}\nderived:\n  <<: *b\n",
      "a: !!str 1\n",
      "a: |\n  block\n",
      "a: >\n  folded\n",
      "a: plain\n  continued\n",
      "a: 'quoted\n  continued'\n",
      "a: {b: c,\n  d: e}\n",
      "---\na: 1\n",
      "%YAML 1.2\n---\na: 1\n",
      "a: 1\na: 2\n",
      "a:\tb\n",
      "a: b\r\n",
      "? complex\n: key\n",
      "a: b: c\n",
      "a: \"\\x41\"\n",
      "a: {b: c,}\n",
      "a: [b: c]\n",
      "a : spaced key\n",
      "- - nested\n",
      "a: -1\n",
      "\xef\xbb\xbf" "a: bom\n",
      "a: \xc3\n",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseSimple(c).has_value()) << c;
  }
  // The file is scanned eight bytes at a time: a byte outside the subset is seen at
  // every place in a word, and the bytes beside it do not hide it.
  const std::string plain = "key: some plain value text ~ {}[]\n";
  // The unchanged line must be taken, or the refusals below would prove nothing. Offsets 5 to 20
  // are sixteen insertion points inside the value, so each place in an eight-byte word is hit
  // twice.
  ASSERT_TRUE(ParseSimple(plain).has_value());
  for (std::string_view bad : {"\t", "\r", "\x01", "\x7f", "\x1f", "\xc2\x85", "\xe2\x80\xa8", "\xff"}) {
    for (std::size_t at = 5; at < 21; ++at) {
      std::string doc = plain;
      doc.insert(at, bad);
      EXPECT_FALSE(ParseSimple(doc).has_value()) << at << ": " << lib::Quote(doc);
    }
  }
  EXPECT_TRUE(ParseSimple("k: caf\xc3\xa9 \xe2\x82\xac ok\n").has_value());
}

// What the quick reader leaves alone, libfyaml reads, with its own errors.
TEST(YamlTree, WhatTheQuickReaderLeavesLibfyamlReadsWithItsErrors) {
  for (const char* text : {"a: [b\n", "a: 1\na: 2\n", "a: &x hello\nb: *x\n"}) {
    EXPECT_FALSE(ParseSimple(text).has_value()) << text;
  }
  auto bad = ParseTree("a: [b\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("line"), std::string::npos) << bad.error().Message();

  auto dup = ParseTree("a: 1\na: 2\n");
  EXPECT_FALSE(dup.has_value());

  auto alias = ParseTree("a: &x hello\nb: *x\n");
  ASSERT_TRUE(alias.has_value());
  ASSERT_TRUE(alias->has_value());
  // Keys and values alternate, so the items are a, hello, b, hello, and index 3 is the value of b
  // with its alias expanded.
  EXPECT_EQ((*alias)->items[3].text, "hello");
}

TEST(YamlTree, BudgetBoundsTheQuickReader) {
  std::string text = "l:\n";
  for (int i = 0; i < 50; ++i) text += "  - x\n";
  // The text holds 53 nodes: the mapping, its key, the list and fifty items. Going over the limit
  // shows as a text not taken, not as an error.
  Budget small;
  small.max_nodes = 10;
  EXPECT_FALSE(ParseSimple(text, small).has_value());
  EXPECT_TRUE(ParseSimple(text).has_value());
}

TEST(YamlTree, NullAndWhere) {
  Node plain_null;
  EXPECT_TRUE(IsNull(&plain_null));
  Node quoted;
  quoted.plain = false;
  EXPECT_FALSE(IsNull(&quoted));
  Node tagged;
  tagged.text = "x";
  tagged.tag = "!!null";
  EXPECT_TRUE(IsNull(&tagged));
  EXPECT_EQ(Where(&plain_null), "");
  auto t = ParseTree("a: [1, x]\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(Where(&(*t)->items[1].items[1]), " (line 1, column 8)");
}

// Random documents built from the pieces that make the quick reader's decisions hard:
// colons, hashes, quotes, brackets and blanks in keys and values, nesting both ways.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  std::string Doc() {
    std::string out;
    Block(out, 0, 0);
    return out;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Joins one to three pieces without escaping them, so a quote inside can close the string early
  // and the result need not be valid YAML. Case 3, the flow mapping, is drawn only when flow is
  // set; it comes up one time in four and holds three scalars on average, 0.75 new mappings for
  // each, so the recursion dies out.
  std::string Scalar(bool flow) {
    static const char* kPieces[] = {"a", "b c", "x:y", "x: y", "#", " #c", "'q'", "\"d\"", "it''s", "{", "}",
                                    "[", "]", ",", "-", "?", "*", "&", "!", "|", ">", "~", "null", "1.5",
                                    " ", "  ", "\\", "\\n", "%", "@", "`", "é", "—"};
    std::string s;
    int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) s += kPieces[Pick(sizeof kPieces / sizeof *kPieces)];
    switch (Pick(flow ? 4 : 3)) {
      case 0: return "'" + s + "'";
      case 1: return "\"" + s + "\"";
      case 3: return "{" + Scalar(true) + ": " + Scalar(true) + (Pick(2) ? ", " + Scalar(true) + ": " + Scalar(true) : "") + "}";
      default: return s;
    }
  }

  // One draw settles list or mapping for the whole block, so its entries match. Nesting stops at
  // depth 3, which bounds the document to four levels of blocks.
  void Block(std::string& out, int indent, int depth, bool force_seq = false) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    const bool seq = force_seq || Pick(3) == 0;
    int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) {
      if (Pick(6) == 0) out += pad + "# note\n";
      out += pad + (seq ? std::string("- ") : Scalar(false) + ":");
      if (depth < 3 && Pick(3) == 0) {
        out += "\n";
        // A mapping's sequence may stand at the mapping's own indent; now and then a
        // line is shifted by one, which the readers must judge alike.
        if (!seq && Pick(3) == 0) {
          Block(out, indent, depth + 1, true);
        } else {
          Block(out, indent + (Pick(8) == 0 ? 0 : 1 + Pick(3)), depth + 1);
        }
      } else {
        out += (seq ? "" : " ") + Scalar(Pick(2) == 0) + (Pick(5) == 0 ? "  # tail" : "") + "\n";
      }
    }
  }

  std::mt19937 rng_;
};

TEST(YamlTree, RandomDocumentsAgreeWithLibfyaml) {
  int taken = 0;
  for (unsigned seed = 1; seed <= 6000; ++seed) {
    std::string doc = Gen(seed).Doc();
    if (ParseSimple(doc)) ++taken;
    ASSERT_TRUE(Agrees(doc)) << "seed " << seed << ":\n" << doc;
  }
  // The generator must exercise the quick reader, not only the fallback.
  EXPECT_GT(taken, 600) << taken;
}

}  // namespace
}  // namespace yaml
