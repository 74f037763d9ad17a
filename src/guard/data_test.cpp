// Data actions: locations in characters, grouping, allow values, the finding filter and
// the walk over an MCP call's arguments.
#include <gtest/gtest.h>

#include "guard/check_testutil.h"
#include "guard/data.h"

namespace guard {
namespace {

using testing::FakeScan;

Finding F(std::string kind, std::size_t start, std::size_t end, std::string category = "secret") {
  return {std::move(kind), std::move(category), start, end, ""};
}

std::vector<std::string> Ats(const std::vector<Located>& l) {
  std::vector<std::string> out;
  for (const auto& x : l) out.push_back(x.at);
  return out;
}

TEST(DataLocate, CountsCharactersNotBytes) {
  struct Case {
    std::string name, text;
    std::vector<Finding> findings;
    std::string prefix;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"at the start", "abcde rest", {F("k", 0, 5)}, "", {"characters 1–5"}},
      {"after a two-byte character", "\xc3\xa9" "abcde", {F("k", 2, 7)}, "", {"characters 2–6"}},
      {"second continues from the first", "ab xyz \xe2\x82\xac qq", {F("k", 3, 6), F("k", 11, 13)}, "",
       {"characters 4–6", "characters 10–11"}},
      {"an invalid byte counts as one", "\xff\xfe" "abc", {F("k", 2, 5)}, "", {"characters 3–5"}},
      {"with a prefix", "x bob", {F("k", 2, 5)}, "argument to[1]", {"argument to[1], characters 3–5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ats(Locate(c.text, c.findings, c.prefix)), c.want) << c.name;
}

TEST(DataActions, GroupsByKindInByteOrderWithCountsAndAt) {
  std::string text = "bob@example.com and AKIAIOSFODNN7EXAMPLE";
  auto actions = DataActions(Locate(text, FakeScan(text), ""), {{"via", "prompt"}});
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].Get("kind"), "aws_access_key");
  EXPECT_EQ(actions[0].kind, "data.secret");
  EXPECT_EQ(actions[0].Get("at"), "characters 21–40");
  EXPECT_EQ(actions[1].Get("kind"), "email");
  EXPECT_EQ(actions[1].kind, "data.personal");
  EXPECT_EQ(actions[1].Get("via"), "prompt");
  EXPECT_EQ(actions[1].Get("count"), "1");
  EXPECT_EQ(actions[1].found.size(), 1u);

  std::string four = "bob@example.com bob@example.com bob@example.com bob@example.com";
  auto many = DataActions(Locate(four, FakeScan(four), ""), {});
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].Get("count"), "4");
  EXPECT_EQ(many[0].Get("at"), "characters 1–15; characters 17–31; characters 33–47; and 1 more");
  EXPECT_EQ(DataDetail(many[0]), "4 × email address at " + many[0].Get("at"));
  EXPECT_EQ(FindingLabel("no_such_kind"), "no_such_kind");
}

TEST(DataAllow, ValuesMatchWholeAndRebuildWhatRemains) {
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_TRUE(GlobMatch("*@example.com", "bob@example.com"));
  EXPECT_FALSE(GlobMatch("*@example.com", "bob@example.com.evil"));
  EXPECT_FALSE(GlobMatch("AKIA*", "xAKIA1"));

  std::string text = "bob@example.com ann@corp.example bob@example.com AKIAIOSFODNN7EXAMPLE";
  auto actions = DataActions(Locate(text, FakeScan(text), ""), {{"via", "prompt"}});
  Config none;
  EXPECT_EQ(ApplyAllow(none, actions), actions);

  Config c;
  c.allow_values = {"*@example.com", "AKIA*"};
  auto left = ApplyAllow(c, actions);
  ASSERT_EQ(left.size(), 1u) << "the secret action passes whole and disappears";
  EXPECT_EQ(left[0].Get("kind"), "email");
  EXPECT_EQ(left[0].Get("count"), "1");
  EXPECT_EQ(left[0].Get("at"), "characters 17–32") << "the remaining finding keeps its own location";
  EXPECT_EQ(left[0].Get("via"), "prompt");
}

TEST(DataFilter, LeavesOtherActionsInPlace) {
  std::string text = "AKIAIOSFODNN7EXAMPLE";
  std::vector<Action> actions = {Action{"mcp.call", {{"server", "s"}}}};
  for (auto& a : DataActions(Locate(text, FakeScan(text), ""), {})) actions.push_back(a);
  actions.push_back(Action{"file.read", {{"path", "/x"}}});
  auto out = FilterFound(actions, [](const Action&, const Located&) { return true; });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, "mcp.call");
  EXPECT_EQ(out[1].kind, "file.read");
}

TEST(DataWalk, PathsOfNestedValues) {
  auto v = lib::json::Parse(R"({"z":"1","message":{"to":["a",2,null,"b"]},"a":true,"b":{"c":"x"}})");
  ASSERT_TRUE(v);
  std::vector<std::string> seen;
  WalkStrings(*v, "", [&](const std::string& p, const std::string& s) { seen.push_back(p + "=" + s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b.c=x", "message.to[0]=a", "message.to[3]=b", "z=1"}));

  auto arr = lib::json::Parse(R"(["p",["q"]])");
  seen.clear();
  WalkStrings(*arr, "", [&](const std::string& p, const std::string& s) { seen.push_back(p + "=" + s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"[0]=p", "[1][0]=q"}));
}

TEST(DataMCP, FindingsOfAllArgumentsInOneActionPerKind) {
  ScopedScanner fake(FakeScan);
  auto args = lib::json::Parse(
      R"({"recipients":["x","bob@example.com"],"cc":"ann@corp.example","body":"key AKIAIOSFODNN7EXAMPLE"})");
  auto actions = MCPDataActions(*args, {{"server", "mail"}, {"tool", "send"}});
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].Get("kind"), "aws_access_key");
  EXPECT_EQ(actions[0].Get("at"), "argument body, characters 5–24");
  EXPECT_EQ(actions[1].Get("kind"), "email");
  EXPECT_EQ(actions[1].Get("count"), "2");
  EXPECT_EQ(actions[1].Get("at"), "argument cc, characters 1–16; argument recipients[1], characters 1–15");
  EXPECT_EQ(actions[1].Get("via"), "mcp");
  EXPECT_EQ(actions[1].Get("server"), "mail");
  EXPECT_EQ(actions[1].Get("tool"), "send");

  EXPECT_TRUE(MCPDataActions(*lib::json::Parse(R"({"n":1,"ok":true})"), {}).empty());
}

TEST(DataMCP, DocumentIDsOfDocumentServersAreNotHighEntropySecrets) {
  ScopedScanner fake(FakeScan);
  const std::string token = "Zq8pX2vLm4Rt7Wn1Ks9Bd3Hf6Jy0Tc5";
  struct Case {
    std::string server, args;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"google-docs", R"({"documentId":")" + token + R"("})", {}},
      {"google-docs", R"({"doc":{"file_id":")" + token + R"("}})", {}},
      {"google-docs", R"({"documentId":")" + token + R"(","note":")" + token + R"("})", {"high_entropy"}},
      {"docs", R"({"documentId":")" + token + R"("})", {"high_entropy"}},
      {"google-docs", R"({"documentId":"a/)" + token + R"("})", {"high_entropy"}},
      {"google-docs", R"({"documentId":"bob@example.com"})", {"email"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kinds;
    for (const auto& a : MCPDataActions(*lib::json::Parse(c.args), {{"server", c.server}})) {
      kinds.push_back(a.Get("kind"));
    }
    EXPECT_EQ(kinds, c.kinds) << c.server << " " << c.args;
  }
}

TEST(DataMCP, DocumentServersAndArgumentNames) {
  struct Case {
    std::string server;
    bool want;
  };
  const std::vector<Case> cases = {
      {"googledocs", true}, {"google-docs", true},   {"mcp_google_sheets", true}, {"Figma", true},
      {"gdrive", true},     {"googlemaps", false},   {"docs", false},             {"google", false},
      {"google-maps", false}, {"my-google-drive", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDocumentServer(c.server), c.want) << c.server;
  EXPECT_EQ(Squash("File-ID"), "fileid");
  EXPECT_EQ(Squash("file_id"), "fileid");
  EXPECT_EQ(Squash("fileId"), "fileid");
  EXPECT_TRUE(IsDocumentIDArg("gdocs", "ids.fileIds[2]", "abc"));
  EXPECT_FALSE(IsDocumentIDArg("gdocs", "fileid", std::string(129, 'a')));
}

TEST(DataMCP, CanonicalizeAddsTheArgumentsFindings) {
  ScopedScanner fake(FakeScan);
  auto input = lib::json::Parse(R"({"to":["x","bob@example.com"]})");
  auto actions = Canonicalize("mcp__mail__send", *input, "/tmp", nullptr);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].kind, "mcp.call");
  EXPECT_EQ(actions[1].kind, "data.personal");
  EXPECT_EQ(DataDetail(actions[1]), "email address at argument to[1], characters 1–15");
}

}  // namespace
}  // namespace guard
