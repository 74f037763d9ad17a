// The detectors and the provenance seen store on guard hook's path: secrets in MCP
// arguments are found where a person can find them again, and ids an MCP server
// handed out go back to it without a question, to no one else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An opaque id of the kind MCP servers return.
constexpr const char* kId = "Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0Lm";

class GuardSeen : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path seen = home / ".tessarin/guard/seen";

  std::string Hook(const lib::json::Value& payload) {
    e2e::Options o;
    o.stdin_text = lib::json::Dump(payload);
    auto r = e2e::Run(home, {"guard", "hook"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  static lib::json::Value Payload(const std::string& event, const std::string& tool, const std::string& input,
                                  const std::string& session = "s1") {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = session;
    v["cwd"] = "/tmp";
    v["permission_mode"] = "default";
    v["hook_event_name"] = event;
    v["tool_name"] = tool;
    v["tool_input"] = e2e::ParseJSON(input);
    v["tool_use_id"] = "u-" + tool;
    return v;
  }
  std::string Decision(const std::string& answer) {
    auto v = e2e::ParseOrNull(answer);
    if (!v.is_object() || !v.contains("hookSpecificOutput")) return "";
    return v["hookSpecificOutput"].value("permissionDecision", "");
  }
  lib::json::Value LastEvent() {
    std::vector<lib::json::Value> ev = e2e::GuardEvents(home);
    EXPECT_FALSE(ev.empty());
    return ev.empty() ? lib::json::Value() : ev.back();
  }
};

TEST_F(GuardSeen, ASecretInAnArgumentIsFoundWhereItStands) {
  auto answer = Hook(Payload("PreToolUse", "mcp__slack__post_message",
                             R"({"channel":"dev","text":"token ghp_16C7e42F292c6912E7710c838347Ae178B4a"})"));
  EXPECT_EQ(Decision(answer), "ask") << answer;
  EXPECT_THAT(answer, HasSubstr("Found: GitHub token at argument text, characters 7\xE2\x80\x93" "46."));
  auto ev = LastEvent();
  EXPECT_EQ(ev["kinds"], e2e::ParseJSON(R"(["mcp.call","data.secret"])"));
  EXPECT_EQ(ev["findings"], e2e::ParseJSON(R"({"github_token":1})"));
  // The log never holds the value.
  std::ifstream in(home / ".tessarin/guard/events.jsonl");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.find("ghp_"), std::string::npos);
}

TEST_F(GuardSeen, IdsGoBackToTheServerThatReturnedThem) {
  auto result = Payload("PostToolUse", "mcp__notion__search", R"({"query":"roadmap"})");
  result["tool_response"] = std::string(R"({"results":[{"id":")") + kId + R"(","title":"Roadmap"}]})";
  EXPECT_EQ(Hook(result), "");
  auto store = e2e::ParseJSON([&] {
    std::ifstream in(seen / "s1.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }());
  ASSERT_TRUE(store.is_object());
  std::string key = store.value("key", "");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(store["seen"].size(), 1u);
  EXPECT_EQ(fs::status(seen / "s1.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::string fetch = std::string(R"({"id":")") + kId + "\"}";
  EXPECT_EQ(Hook(Payload("PreToolUse", "mcp__notion__fetch", fetch)), "");
  auto other = Hook(Payload("PreToolUse", "mcp__other__fetch", fetch));
  EXPECT_EQ(Decision(other), "ask") << other;
  EXPECT_THAT(other, HasSubstr("argument id, characters 1\xE2\x80\x93" "32"));
  EXPECT_EQ(Decision(Hook(Payload("PreToolUse", "mcp__notion__fetch", fetch, "s2"))), "ask")
      << "another session asks";

  lib::json::Value end = lib::json::Value::object();
  end["session_id"] = "s1";
  end["hook_event_name"] = "SessionEnd";
  end["reason"] = "exit";
  EXPECT_EQ(Hook(end), "");
  EXPECT_FALSE(fs::exists(seen / "s1.json"));
  EXPECT_EQ(Decision(Hook(Payload("PreToolUse", "mcp__notion__fetch", fetch))), "ask");
}

TEST_F(GuardSeen, AnUnsafeSessionIdStoresNothing) {
  auto result = Payload("PostToolUse", "mcp__notion__search", "{}", "../../escape");
  result["tool_response"] = std::string(R"([")") + kId + R"("])";
  Hook(result);
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_FALSE(fs::exists(home / ".tessarin/escape.json"));
}

}  // namespace
