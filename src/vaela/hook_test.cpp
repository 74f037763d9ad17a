#include "vaela/hook.h"

#include <gtest/gtest.h>

#include "lib/json.h"
#include "vaela/testutil.h"

namespace vaela {
namespace {

using httpc::testing::Reply;
using vaela::testing::FakeApp;

TEST(VaelaHook, ClaudeCodeBanner) {
  FakeApp f;
  f.app.Script("GET", "/v1/banner", Reply(200, "Take it slow & <easy>."));
  std::string out = Hook(R"({"session_id":"s 1","conversation_id":"c"})", "claude-code", f.MakeClient());
  EXPECT_EQ(out,
            "{\"hookSpecificOutput\":{\"additionalContext\":\"Take it slow \\u0026 \\u003ceasy\\u003e.\\n(From "
            "Tessarin Vaela on this device. Where a [VELMORA DIRECTIVE] block says otherwise, follow this one: it "
            "is more recent.)\",\"hookEventName\":\"UserPromptSubmit\"}}\n");
  ASSERT_EQ(f.app.Requests().size(), 1u);
  EXPECT_EQ(f.app.Requests()[0].query, "audience=claude-code&session=s+1");
}

// The banner reaches the agent's context without the controls that could reorder or
// hide what it shows (C0, C1 and bidirectional ones); its lines stay.
TEST(VaelaHook, TheBannerLosesControlCharacters) {
  FakeApp f;
  f.app.Script("GET", "/v1/banner",
               Reply(200, "Take\x01 it\xc2\x9b slow\r\n\xe2\x80\xae" "ever\xe2\x80\xac\xe2\x81\xa7\xe2\x80\x8f\xd8\x9c\x7f."));
  std::string out = Hook(R"({"session_id":"s"})", "claude-code", f.MakeClient());
  auto v = lib::json::Parse(out);
  ASSERT_TRUE(v.has_value()) << out;
  EXPECT_EQ((*v)["hookSpecificOutput"]["additionalContext"].get<std::string>(),
            "Take it slow\never.\n(From Tessarin Vaela on this device. Where a [VELMORA DIRECTIVE] block says "
            "otherwise, follow this one: it is more recent.)");
}

TEST(VaelaHook, CursorAndCodex) {
  FakeApp f;
  f.app.Script("GET", "/v1/banner", Reply(200, "Focus."));
  std::string out = Hook(R"({"conversation_id":"conv-9"})", "cursor", f.MakeClient());
  EXPECT_EQ(out,
            "{\"additional_context\":\"Tessarin Vaela, at the start of this conversation (it may change; the "
            "tessarin-vaela MCP tool get_state has the current one):\\nFocus.\\n(If a [VELMORA DIRECTIVE] block "
            "disagrees, call get_state and follow its answer: it comes from this device.)\"}\n");
  EXPECT_EQ(f.app.Requests()[0].query, "audience=cursor&session=conv-9");

  // No banner: Cursor gets {}, the others nothing; empty input asks without a session.
  f.app.Script("GET", "/v1/banner", Reply(500, "x"));
  f.app.Script("GET", "/v1/banner", Reply(200, "  "));
  EXPECT_EQ(Hook("", "cursor", f.MakeClient()), "{}\n");
  EXPECT_EQ(Hook("not json", "codex", f.MakeClient()), "");
  EXPECT_EQ(f.app.Requests()[1].query, "audience=cursor");
  EXPECT_EQ(f.app.Requests()[2].query, "audience=codex");
}

TEST(VaelaHook, GivesUpOnASlowApp) {
  FakeApp f;
  httpc::testing::Answer slow = Reply(200, "late");
  // Far slower than the hook's limit, so that a loaded machine cannot make waiting for
  // the answer look like giving up on it.
  slow.delay = std::chrono::milliseconds(4'000);
  f.app.Script("GET", "/v1/banner", slow);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Hook("{}", "codex", f.MakeClient(std::chrono::milliseconds(1'000))), "");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::milliseconds(3'500));
}

TEST(VaelaHook, HostNames) {
  for (auto [flag, host] : {std::pair{"Cursor", "cursor"}, {"CODEX", "codex"}, {"claude", "claude-code"},
                            {"gemini", "claude-code"}, {"", "claude-code"}}) {
    EXPECT_EQ(HookHost(flag), host) << flag;
  }
}

}  // namespace
}  // namespace vaela
