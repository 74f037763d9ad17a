#include "yaml/yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Level 0 is a one-item list; each later level is a list of `fan` aliases of the one
// before, so the last level stands for fan^levels scalars in a few hundred bytes.
std::string AliasLadder(int levels, int fan) {
  std::string text = "l0: &l0 [x]\n";
  for (int i = 1; i <= levels; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < fan; ++j) text += (j ? ", *l" : "*l") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

TEST(Parse, RefusesDocumentsOverTheBudget) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"a few aliases", AliasLadder(2, 3), ""},
      {"nine levels of ten aliases", AliasLadder(9, 10), "the document holds more than 100000 nodes once its aliases are expanded"},
      {"just over the node count", AliasLadder(5, 10), "the document holds more than 100000 nodes once its aliases are expanded"},
      {"aliases nested deeper than allowed", AliasLadder(70, 1), "the document is nested more than 64 levels deep"},
      {"a text over the size cap", "k: " + std::string(1 << 20, 'x') + "\n", "the document is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    for (bool resolve : {true, false}) {
      auto doc = yaml::Parse(c.text, resolve);
      if (c.error.empty()) {
        EXPECT_TRUE(doc.has_value()) << c.name << ": " << doc.error().Message();
      } else {
        ASSERT_FALSE(doc.has_value()) << c.name;
        EXPECT_EQ(doc.error().Message(), c.error) << c.name;
      }
    }
  }
}

TEST(Parse, ExpandsAliasesAndMergeKeysWithinTheBudget) {
  auto doc = yaml::Parse("base: &b {port: 9000}\nmock:\n  <<: *b\n  host: h\nlist: [*b, *b]\n", true);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  fy_node* root = fy_document_root(doc->get());
  EXPECT_EQ(yaml::ScalarText(fy_node_by_path(root, "/mock/port", FY_NT, FYNWF_DONT_FOLLOW)), "9000");
  EXPECT_EQ(yaml::ScalarText(fy_node_by_path(root, "/list/1/port", FY_NT, FYNWF_DONT_FOLLOW)), "9000");
}

TEST(Parse, ACustomBudgetCountsAliasesAsTheirTargets) {
  yaml::Budget tight;
  tight.max_nodes = 8;  // the mapping, two keys, the list and its two items, and b's copy of them: 9
  auto doc = yaml::Parse("a: &x [1, 2]\nb: *x\n", false, tight);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), "the document holds more than 8 nodes once its aliases are expanded");
  tight.max_nodes = 9;
  EXPECT_TRUE(yaml::Parse("a: &x [1, 2]\nb: *x\n", true, tight).has_value());

  // Depth counts through an alias into its target.
  tight.max_nodes = 100;
  tight.max_depth = 3;
  EXPECT_TRUE(yaml::Parse("a: &x 1\nb: [*x]\n", true, tight).has_value());
  EXPECT_FALSE(yaml::Parse("a: &x [[1]]\nb: [[*x]]\n", true, tight).has_value());
}

}  // namespace
