// The correlation digests against values computed apart from this code (SHA-256 of
// the byte layouts written out by hand), and the encoding choices that make the
// before and after events of one call meet.
#include <gtest/gtest.h>

#include "guard/corr.h"
#include "guard/hook_payload.h"

namespace guard {
namespace {

lib::json::Value J(std::string_view text) {
  auto v = lib::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : lib::json::Value();
}

TEST(CorrTest, CursorDigests) {
  EXPECT_EQ(CursorCorr("c1", "g1", {"shell", "rm -rf /srv/app/data"}), "cursor:8a2e49fb11d28e0f");
  EXPECT_EQ(CursorCorr("c1", "", {"mcp", "github", "create_issue", R"({"title": "x"})"}), "cursor:07f804f7f272bdc0");
  EXPECT_EQ(CursorCorr("", "g1", {"shell", "ls"}), "cursor:ad14dee253c51d52");
  EXPECT_EQ(CursorCorr("", "", {"shell", "ls"}), "") << "nothing to tie the events to";
  EXPECT_NE(CursorCorr("c1", "g1", {"shell", "ls"}), CursorCorr("c1", "g2", {"shell", "ls"})) << "another turn";
}

TEST(CorrTest, DroidDigests) {
  EXPECT_EQ(DroidCorr("s1", "Execute", J(R"({"command":"rm -rf /srv/x"})")), "droid:06bafbd43aafc438");
  // Keys sorted at every level, numbers as the agent's doubles, "<", ">" and "&"
  // escaped: {"a":"\u003c\u0026\u003e","big":12345678901234567000,"tiny":1e-7,
  // "z":[1,2.5,{"a":null,"b":true}]}.
  std::string id = DroidCorr(
      "s1", "Edit", J(R"({"z":[1.0,2.50,{"b":true,"a":null}],"tiny":0.0000001,"big":12345678901234567890,"a":"<&>"})"));
  EXPECT_EQ(id, "droid:edd87686539ae1db");
  EXPECT_EQ(DroidCorr("s1", "Read", lib::json::Value()), "droid:77c0a5e70a48d08d") << "no input is null";
  EXPECT_EQ(DroidCorr("", "Execute", J(R"({"command":"ls"})")), "");
  EXPECT_EQ(DroidCorr("s1", "Execute", J(R"({"command":"ls","timeout":10})")),
            DroidCorr("s1", "Execute", J(R"( { "timeout" : 10.0 , "command" : "ls" } )")))
      << "the same input written differently";
  EXPECT_NE(DroidCorr("s1", "Execute", J(R"({"command":"ls"})")), DroidCorr("s1", "Read", J(R"({"command":"ls"})")));
}

TEST(HookPayloadTest, EventNameOfACutOffPayload) {
  EXPECT_EQ(EventNameOfPrefix(R"({"hook_event_name":"PreToolUse","tool_input":{"content":"aaaa)"), "PreToolUse");
  EXPECT_EQ(EventNameOfPrefix(R"({"tool_input":{"content":"aaaa","hook_event_name":"PreToolUse")"), "");
  EXPECT_EQ(EventNameOfPrefix(R"({"s":"\"hook_event_name\":\"beforeReadFile\"","x":"aaa)"), "")
      << "a name inside a string value is no name";
  EXPECT_EQ(EventNameOfPrefix(R"({"hook_event_name":7,"x":"aaa)"), "");
  EXPECT_EQ(EventNameOfPrefix(R"({"hook_event_name":"beforeRea)"), "");
}

}  // namespace
}  // namespace guard
