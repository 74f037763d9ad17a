/*
 * Checks, by tables of raw replies, when FormatReply treats a reply as structured and what it
 * extracts, and checks the fence stripping by itself. One table covers the choice of text and the
 * fall back to prose, the other the action count and adaptations. The rows are independent, as the
 * functions tested keep no state.
 */
#include "orvi/format.h"

#include <gtest/gtest.h>

namespace orvi {
namespace {

TEST(OrviFormatReply, TextAndStructuredFlag) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    bool structured;
  };
  // Shared by three rows, so that the fenced and bare forms must give the same text.
  const std::string obj = R"({"reply":"Hello"})";
  const Case cases[] = {
      {"blank", " \n\t ", "", false},
      {"prose kept with its blanks", "  Hi there \n", "  Hi there \n", false},
      {"fenced with tag", "```json\n" + obj + "\n```", "Hello", true},
      {"one-line fence", "```" + obj + "```", "Hello", true},
      {"bare object", obj, "Hello", true},
      {"blank response falls to reply", R"({"response":"  ","reply":"R","message":"M"})", "R", true},
      {"response wins", R"({"response":" Resp ","reply":"R","message":"M"})", "Resp", true},
      {"reply over message", R"({"reply":"R","message":"M"})", "R", true},
      {"message last", R"({"message":"M"})", "M", true},
      {"no text member", R"({"actions":[1],"adaptations":{"tone":"calm"}})", R"({"actions":[1],"adaptations":{"tone":"calm"}})", false},
      {"all blank", R"({"reply":" ","message":""})", R"({"reply":" ","message":""})", false},
      {"array", R"(["Hello"])", R"(["Hello"])", false},
      {"string", R"("Hello")", R"("Hello")", false},
      {"reply not a string", R"({"reply":3})", R"({"reply":3})", false},
      {"adaptations not an object", R"({"reply":"x","adaptations":"calm"})", R"({"reply":"x","adaptations":"calm"})", false},
      {"unclosed fence", "```json\n{\"reply\":\"Open\"}\n", "Open", true},
      {"text after the closing fence dropped", "```\n{\"reply\":\"A\"}\n```\ntrailing words", "A", true},
  };
  for (const Case& c : cases) {
    FormattedReply r = FormatReply(c.raw);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.structured, c.structured) << c.name;
    // A prose result must not carry a count from a half-read object: the row with actions [1] and
    // no text member expects 0.
    if (!c.structured) {
      EXPECT_EQ(r.actions, 0) << c.name;
    }
  }
}

TEST(OrviFormatReply, ActionsAndAdaptations) {
  struct Case {
    std::string raw;
    int actions;
    std::string tone, pace;
  };
  // Only an array is counted, by its length and not its contents: three items give 3, while an
  // object or a string gives 0 and the reply stays structured.
  const Case cases[] = {
      {R"({"reply":"x","actions":[{},{},{"a":1}]})", 3, "", ""},
      {R"({"reply":"x","actions":null})", 0, "", ""},
      {R"({"reply":"x","actions":[]})", 0, "", ""},
      {R"({"reply":"x","actions":{"a":1}})", 0, "", ""},
      {R"({"reply":"x","actions":"go"})", 0, "", ""},
      {R"({"reply":"x","adaptations":{"tone":"  warm ","pace":" slow"}})", 0, "warm", "slow"},
      {R"({"reply":"x"})", 0, "", ""},
  };
  for (const Case& c : cases) {
    FormattedReply r = FormatReply(c.raw);
    EXPECT_TRUE(r.structured) << c.raw;
    EXPECT_EQ(r.actions, c.actions) << c.raw;
    EXPECT_EQ(r.tone, c.tone) << c.raw;
    EXPECT_EQ(r.pace, c.pace) << c.raw;
  }
}

TEST(OrviStripFence, Shapes) {
  // Two backticks are too short for a fence and stay.
  EXPECT_EQ(stripMarkdownFence("``"), "``");
  EXPECT_EQ(stripMarkdownFence("  plain "), "plain");
  EXPECT_EQ(stripMarkdownFence("```python\nprint(1)\n```"), "print(1)");
  // The opening line goes and the last fence ends the text, so the fence in the middle stays and
  // "c" is dropped.
  EXPECT_EQ(stripMarkdownFence("```\na\n```\nb\n```\nc"), "a\n```\nb");
}

}  // namespace
}  // namespace orvi
