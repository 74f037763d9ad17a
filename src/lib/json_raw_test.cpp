/*
 * Checks that raw members come out as the exact bytes written, and that the two ways of picking
 * one member agree. Members turns a scan's result into pairs of plain strings for comparing; the
 * tables then run whole objects, non-objects, cut-off text and repeated keys through the scan.
 */
#include "lib/json_raw.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lib::json {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Members(std::string_view text) {
  Pairs out;
  // Copies each span into a string, so the pairs no longer depend on text.
  for (const RawMember& m : ObjectMembers(text)) out.emplace_back(m.key, std::string(m.value));
  return out;
}

TEST(RawJSON, MembersAreTheValuesAsWritten) {
  struct Case {
    std::string text;
    Pairs members;
  };
  const Case cases[] = {
      {R"({"id":1.50,"s":"a\"}\\","n":null})", {{"id", "1.50"}, {"s", R"("a\"}\\")"}, {"n", "null"}}},
      {" { \"a\" : [1, {\"b\": \"]\"}] ,\t\"c\":-0e+1 } ", {{"a", R"([1, {"b": "]"}])"}, {"c", "-0e+1"}}},
      {R"({"k\u0065y":true,"":{}})", {{"key", "true"}, {"", "{}"}}},
      {"{}", {}},
      {"[1,2]", {}},
      {R"("{\"a\":1}")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Members(c.text), c.members);
  }
}

TEST(RawJSON, DepthCostsNothing) {
  // A scan with one call per level would need 200,000 stack frames here. The member after the
  // nesting shows that the count came back to zero at the right bracket.
  const std::size_t depth = 200'000;
  std::string deep = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":2})";
  Pairs got = Members(deep);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.size(), 2 * depth);
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"b", "2"}));
}

TEST(RawJSON, FieldsMatchAsTheReaderMatchesThem) {
  // The exact key id occurs with 4 and 5, after spellings that differ in case; ID and iD must not
  // win although they come first.
  auto members = ObjectMembers(R"({"ID":1,"iD":2,"ID":3,"id":4,"id":5,"Method":"m"})");
  ASSERT_NE(FindMember(members, "id"), nullptr);
  EXPECT_EQ(FindMember(members, "id")->value, "5");  // the exact key, its last value
  auto folded = ObjectMembers(R"({"Name":1,"NAME":2,"Name":3})");
  EXPECT_EQ(FindMember(folded, "name")->value, "3");  // the first key that folds, its last value
  EXPECT_EQ(FindMember(members, "params"), nullptr);
}

TEST(RawJSON, MemberTextPicksAsTheReaderDoes) {
  struct Case {
    std::string text, key;
    std::optional<std::string> raw;
  };
  // An object nested in x is not searched for k, text after the closing brace is not read, and a
  // member whose value is cut off counts as absent.
  const std::vector<Case> cases = {
      {R"({"a" : { "x" : 1 } , "tool_input":  [1, "}"] })", "a", R"({ "x" : 1 })"},
      {R"({"a" : { "x" : 1 } , "tool_input":  [1, "}"] })", "tool_input", R"([1, "}"])"},
      {R"({"s":"}\"{,","k":true})", "k", "true"},
      {R"({"k":-1.5e3})", "k", "-1.5e3"},
      {R"({"tool\u005finput":"x"})", "tool_input", R"("x")"},
      {R"({"Tool_Input":"x"})", "tool_input", R"("x")"},
      {R"({"TOOL_INPUT":1,"tool_input":2})", "tool_input", "2"},
      {R"({"k":1,"K":2,"k":3})", "k", "3"},
      {R"({"K":1,"k2":0,"K":2})", "k", "2"},
      {R"({"x":{"k":1}})", "k", std::nullopt},
      {R"([{"k":1}])", "k", std::nullopt},
      {R"({"k":1} {"k":2})", "k", "1"},
      {R"({"k":[[[)", "k", std::nullopt},
      {"", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MemberText(c.text, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.raw) << c.text;
    // The pick over the members found first is the same rule, and must agree.
    auto members = ObjectMembers(c.text);
    const RawMember* found = FindMember(members, c.key);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(found->value)) : std::nullopt, c.raw) << c.text;
  }
}

TEST(RawJSON, CompactKeepsStringsByteForByte) {
  EXPECT_EQ(CompactRaw("{ \"a\" : [ 1 , 2.50 ] ,\r\n \"s\" : \" x \\\" y \" }"), R"({"a":[1,2.50],"s":" x \" y "})");
  EXPECT_EQ(CompactRaw(R"("\u0041\/")"), R"("\u0041\/")");
  EXPECT_EQ(CompactRaw("-1.0e-3"), "-1.0e-3");
}

}  // namespace
}  // namespace lib::json
