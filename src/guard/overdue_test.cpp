#include "guard/overdue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "guard/check_hook.h"
#include "lib/json.h"

namespace guard {
namespace {

TEST(Watchdog, WorkThatClaimsInTimeAnswersAndLateNeverRuns) {
  std::atomic<int> late{0};
  {
    Watchdog w(std::chrono::seconds(30), [&] { late++; });
    EXPECT_TRUE(w.Claim());
    // A second claim by the work is still the work's.
    EXPECT_TRUE(w.Claim());
  }
  EXPECT_EQ(late.load(), 0);
}

TEST(Watchdog, PastTheBudgetLateRunsOnceAndTheWorkMustStaySilent) {
  std::atomic<int> late{0};
  std::promise<void> ran;
  auto ran_f = ran.get_future();
  {
    Watchdog w(std::chrono::milliseconds(10), [&] {
      late++;
      ran.set_value();
    });
    // The work is slow: it ends only after the deadline has passed and late has run.
    ASSERT_EQ(ran_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(w.Claim());
    EXPECT_FALSE(w.Claim());
  }
  EXPECT_EQ(late.load(), 1);
}

TEST(Watchdog, ALateThatThrowsStaysOnItsThread) {
  std::promise<void> ran;
  auto ran_f = ran.get_future();
  Watchdog w(std::chrono::milliseconds(1), [&] {
    ran.set_value();
    throw std::runtime_error("boom");
  });
  ASSERT_EQ(ran_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(w.Claim());
}

lib::json::Value Decoded(const std::string& answer) {
  auto v = lib::json::Parse(answer);
  EXPECT_TRUE(v.has_value()) << answer;
  return v ? *v : lib::json::Value();
}

TEST(OverdueAnswer, ToolChecksAreAskedAboutAndOtherEventsGetNothing) {
  struct Case {
    std::string input;
    bool asks;
  } cases[] = {
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", true},
      // Nothing names the event: it may be a tool check.
      {R"({"tool_name":"Bash"})", true},
      {"", true},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})", false},
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})", false},
      {R"({"hook_event_name":"SessionEnd"})", false},
  };
  for (const auto& c : cases) {
    std::string a = OverdueAnswer(c.input);
    if (!c.asks) {
      EXPECT_EQ(a, "") << c.input;
      continue;
    }
    ASSERT_FALSE(a.empty()) << c.input;
    EXPECT_EQ(a.back(), '\n');
    auto v = Decoded(a);
    EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "ask") << a;
    EXPECT_EQ(v["hookSpecificOutput"]["permissionDecisionReason"], kTooSlow) << a;
  }
}

TEST(OverdueAnswer, APayloadPastTheReadLimitStillNamesItsEvent) {
  std::string big = R"({"hook_event_name":"PostToolUse","tool_response":")" + std::string(kHookInputLimit, 'x');
  EXPECT_EQ(OverdueAnswer(big), "");
  big = R"({"hook_event_name":"PreToolUse","tool_input":{"content":")" + std::string(kHookInputLimit, 'x');
  EXPECT_NE(OverdueAnswer(big), "");
}

TEST(CursorOverdueAnswer, AsksWhereCursorCanAskAndStopsWhereItCannot) {
  struct Case {
    const char* event;
    const char* permission;  // "" for no reply
    const char* message;
  } cases[] = {
      {"beforeShellExecution", "ask", kTooSlow},
      {"beforeMCPExecution", "ask", kTooSlow},
      {"beforeReadFile", "deny", kCursorTooSlow},
      {"preToolUse", "deny", kCursorTooSlow},
      {"afterShellExecution", "", ""},
      {"stop", "", ""},
  };
  for (const auto& c : cases) {
    std::string in = std::string(R"({"hook_event_name":")") + c.event + R"(","command":"ls"})";
    std::string a = CursorOverdueAnswer(in);
    if (*c.permission == 0) {
      EXPECT_EQ(a, "") << c.event;
      continue;
    }
    auto v = Decoded(a);
    EXPECT_EQ(v["permission"], c.permission) << c.event;
    EXPECT_EQ(v["user_message"], c.message) << c.event;
    EXPECT_EQ(v["agent_message"], c.message) << c.event;
  }
}

}  // namespace
}  // namespace guard
