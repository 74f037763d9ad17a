/*
 * Table-driven tests for the edit distance and the name suggestions built on it. The distance
 * cases cover empty texts, multi-byte characters and lengths beyond the inline buffers. The
 * suggestion cases fix the normalization, the filter, the order and the limit of three, and a last
 * test covers the string_view overload.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/text.h"

namespace {

struct DistanceCase {
  std::string a, b;
  std::size_t want;
};

TEST(Levenshtein, CountsCharactersNotBytes) {
  const std::vector<DistanceCase> cases = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abc", 3},
      {"mock", "mock", 0},
      {"flaw", "lawn", 2},
      {"kitten", "sitting", 3},
      {"moc", "mcp", 2},
      {"Tide", "tide", 1},  // case-sensitive
      {"caf\u00e9", "cafe", 1},
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c", 1},
      {"\U0001F600a", "a\U0001F600", 2},
      // Longer than the on-stack scratch rows.
      {std::string(100, 'a'), std::string(99, 'a') + "b", 1},
      {std::string(70, 'x'), "", 70},
      {"", std::string(70, 'x'), 70},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::Levenshtein(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Swapping the arguments must not change the distance, and it also exercises each text as the
    // buffered one and as the walked one.
    EXPECT_EQ(lib::Levenshtein(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

struct ClosestCase {
  std::string word;
  std::vector<std::string> candidates;
  std::vector<std::string> want;
};

TEST(ClosestNames, NearestFirstAtMostThree) {
  // All four are more than two edits from "e" and from "sig", so the prefix rule alone admits
  // "ember" and "signal".
  const std::vector<std::string> themes = {"tide", "ember", "signal", "mono"};
  // For "abc", all five candidates are at distance 1, so name order decides and the cut drops
  // "abcf" and "abcg".
  const std::vector<ClosestCase> cases = {
      {"", themes, {}},
      {"  \t", themes, {}},
      {"TIDE", themes, {}},      // an exact match ignoring case is no suggestion
      {"tid", themes, {"tide"}},
      {" Tid ", themes, {"tide"}},  // trimmed and lower-cased first
      {"e", themes, {"ember"}},  // a prefix, though at distance 4
      {"sig", themes, {"signal"}},
      {"zzzz", themes, {}},
      {"moc", {"mcp", "mock", "version"}, {"mock", "mcp"}},
      {"abc", {"abcg", "abcf", "ab", "abce", "abcd"}, {"ab", "abcd", "abce"}},
      // Same distance: byte order of the names as written, capitals first.
      {"tid", {"tide", "Tide"}, {"Tide", "tide"}},
      {"mock", {"Mock", "mocks"}, {"mocks"}},
      {"\u00e4rge", {"\u00c4rger", "Anger"}, {"\u00c4rger"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::ClosestNames(c.word, c.candidates), c.want) << "word: " << c.word;
  }
}

TEST(ClosestNames, TakesViews) {
  const std::vector<std::string_view> flags = {"online", "json", "quiet"};
  EXPECT_EQ(lib::ClosestNames("onlin", flags), std::vector<std::string>{"online"});
}

}  // namespace
