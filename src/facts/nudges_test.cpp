/*
 * Runs the two nudge entry points against a temporary home and checks which text, if any, comes
 * back. The fixture writes a transcript, calls PromptNudgeFor or ToolNudgeFor for session "s1",
 * and lets the nudge state file build up between calls as it would in a session. No test stores
 * session records, so tool calls count as task 0 and each prompt opens task 1. Within a test the
 * order of calls therefore matters, because earlier nudges use up kinds and the session total.
 */
#include <gtest/gtest.h>

#include "facts/nudges.h"
#include "facts/transcript_testutil.h"

namespace facts {
namespace {

using testing::AssistantTurn;
using testing::FactsHome;
using testing::Line;

// These repeat the texts in nudges.cpp word for word, so a change there has to be made here too.
constexpr const char* kClear = "Context is large and this looks like a new task. Clear first to avoid replaying it.";
constexpr const char* kCache = "The prompt cache expired, so this turn rewrites the context. Consider clearing first.";
constexpr const char* kTier = "Routine lookups can use a lighter model.";
constexpr const char* kReread = "This file was read several times. Point to the symbol.";
constexpr const char* kBig = "That output was large. Filter it or run it in a subagent.";

class NudgeTest : public ::testing::Test {
 protected:
  // The default consent is one that allows nudges; a derived fixture passes another to test the
  // refusal.
  explicit NudgeTest(const std::string& consent = R"({"tier":2,"version":2})") : home(consent) {}

  void Transcript(const std::vector<AssistantTurn>& turns) {
    std::string text;
    for (const auto& t : turns) text += Line(t);
    testing::WriteFile(transcript, text);
  }
  std::string OnPrompt(const std::string& prompt, double at) {
    return PromptNudgeFor({home.str(), "s1", transcript, prompt, testing::At(at)});
  }
  std::string AfterTool(const std::string& tool, const std::string& input, const std::string& response = "") {
    // The parsed input is a local because ToolNudgeFor receives a pointer to it, which must stay
    // valid during the call.
    lib::json::Value in = *lib::json::Parse(input);
    return ToolNudgeFor({home.str(), "s1", transcript, tool, &in, response, testing::At(0)});
  }
  bool StateExists() { return std::filesystem::exists(home.guard() + "/facts/s1.nudge"); }

  // Must stay declared before transcript, whose initializer uses it.
  FactsHome home;
  std::string transcript = home.str() + "/transcript.jsonl";
};

TEST_F(NudgeTest, ClearOnANewTaskWithALargeContext) {
  // One token over the 150,000 limit, with a prompt that opens a task because nothing is recorded
  // yet.
  Transcript({{.id = "m1", .at = 0, .input = 150001, .cache_write = 0}});
  EXPECT_EQ(OnPrompt("Fix the login bug", 10), kClear);
  EXPECT_TRUE(StateExists());
  Transcript({{.id = "m1", .at = 0, .input = 50000}});
  // Ten minutes have passed, so the cache nudge would be due if the context were any larger.
  EXPECT_EQ(OnPrompt("Add the export feature", 600), "");  // exactly 50,000: neither
}

TEST_F(NudgeTest, CacheAfterItsLifetime) {
  // The context is over 50,000 but not over 150,000, which rules out the clear nudge and leaves
  // the cache check: six minutes is past the five-minute lifetime.
  Transcript({{.id = "m1", .at = 0, .input = 60000, .cache_write = 10}});
  EXPECT_EQ(OnPrompt("and then?", 6 * 60), kCache);
  // Removes the claim made above; otherwise "cache" would be refused as already shown in this
  // task.
  std::filesystem::remove(home.guard() + "/facts/s1.nudge");
  // With one-hour cache writes the lifetime is an hour, so 59 minutes is still silent and 61 is
  // not.
  Transcript({{.id = "m1", .at = 0, .input = 60000, .cache_write = 10, .one_hour = 10}});
  EXPECT_EQ(OnPrompt("and then?", 59 * 60), "");
  EXPECT_EQ(OnPrompt("and then?", 61 * 60), kCache);
}

TEST_F(NudgeTest, TierAfterSixLightFrontierTurns) {
  std::vector<AssistantTurn> turns;
  // Five light turns are one too few, and the tiny context keeps the clear and cache checks out of
  // the way.
  for (int i = 0; i < 5; ++i) turns.push_back({.id = "m" + std::to_string(i), .at = double(i), .input = 10, .model = "claude-opus-4", .tools = {"Read", "Grep"}});
  Transcript(turns);
  EXPECT_EQ(OnPrompt("next", 6), "");
  turns.push_back({.id = "m9", .at = 5, .input = 10, .model = "claude-opus-4", .tools = {"Glob"}});
  Transcript(turns);
  EXPECT_EQ(OnPrompt("next", 6), kTier);
}

TEST_F(NudgeTest, RereadOnTheThirdReadAndBigOutput) {
  const std::string read = R"({"file_path":"/r/a.go"})";
  // No transcript is written in this test: tool nudges need only a non-empty transcript path and
  // never open the file.
  EXPECT_EQ(AfterTool("Read", read), "");
  EXPECT_EQ(AfterTool("Read", read), "");
  EXPECT_EQ(AfterTool("Read", read), kReread);
  EXPECT_EQ(AfterTool("Read", read), "");
  // The text is one character over the 10,000 limit.
  const std::string big = R"({"stdout":")" + std::string(10001, 'x') + R"(","stderr":""})";
  EXPECT_EQ(AfterTool("Bash", R"({"command":"cat x"})", big), kBig);
  // No path is kept: the state holds hashes only.
  EXPECT_EQ(lib::testing::ReadText(home.guard() + "/facts/s1.nudge").find("a.go"), std::string::npos);
}

TEST_F(NudgeTest, AtMostThreeASessionAndOnceAKindPerTask) {
  const std::string big = R"({"stdout":")" + std::string(10001, 'x') + R"("})";
  EXPECT_EQ(AfterTool("Bash", "{}", big), kBig);
  EXPECT_EQ(AfterTool("Bash", "{}", big), "");  // the same kind in the same task
  // The third of these reads claims "reread", the second nudge of the session, still in task 0.
  for (int i = 0; i < 3; ++i) AfterTool("Read", R"({"file_path":"/r/b.go"})");
  Transcript({{.id = "m1", .at = 0, .input = 60000, .cache_write = 10}});
  EXPECT_EQ(OnPrompt("and then?", 6 * 60), kCache);  // a new task begins with this prompt
  EXPECT_EQ(OnPrompt("and then?", 6 * 60), "");      // three shown
}

TEST_F(NudgeTest, ManyDistinctReadsAreCountedUpToALimit) {
  // Fills the read table to its limit with one read of each path.
  for (int i = 0; i < 500; ++i) AfterTool("Read", R"({"file_path":"/p)" + std::to_string(i) + "\"}");
  // The 501st path finds the table full and is never counted, so three reads of it stay silent.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AfterTool("Read", R"({"file_path":"/p500"})"), "");
  EXPECT_EQ(AfterTool("Read", R"({"file_path":"/p0"})"), "");
  EXPECT_EQ(AfterTool("Read", R"({"file_path":"/p0"})"), kReread);  // a path already counted still counts
}

TEST_F(NudgeTest, ATailWithoutANewlineGivesNoTurns) {
  // The file is longer than the 256 KiB tail and has no newline, so no whole line is found.
  testing::WriteFile(transcript, std::string(300 * 1024, 'x'));
  EXPECT_EQ(OnPrompt("Fix the login bug", 10), "");
  std::string text = Line({.id = "m1", .at = 0, .input = 150001});
  // The same tail now starts inside the run of x, and the turn after the newline is read.
  testing::WriteFile(transcript, std::string(300 * 1024, 'x') + "\n" + text);
  EXPECT_EQ(OnPrompt("Fix the login bug", 10), kClear);
}

TEST_F(NudgeTest, OffOrWithoutATranscriptNothing) {
  Transcript({{.id = "m1", .at = 0, .input = 150001}});
  // SetNudges returns an error that is true on failure, so false here means success.
  ASSERT_FALSE(SetNudges(home.str(), false));
  EXPECT_EQ(lib::testing::ReadText(NudgesOffPath(home.str())), "off\n");
  EXPECT_FALSE(NudgesOn(home.str()));
  EXPECT_EQ(OnPrompt("Fix the login bug", 10), "");
  // The switch is checked before any state is touched, so no file appears.
  EXPECT_FALSE(StateExists());
  ASSERT_FALSE(SetNudges(home.str(), true));
  // The second call finds no file to remove and must still succeed.
  ASSERT_FALSE(SetNudges(home.str(), true));
  EXPECT_TRUE(NudgesOn(home.str()));
  transcript.clear();
  EXPECT_EQ(OnPrompt("Fix the login bug", 10), "");
}

class NudgeOldConsent : public NudgeTest {
 protected:
  // Tier 2 as before, with only the version lowered, so the silence below is due to the version
  // alone.
  NudgeOldConsent() : NudgeTest(R"({"tier":2,"version":1})") {}
};

TEST_F(NudgeOldConsent, NoNudgeUnderTheEarlierFieldList) {
  Transcript({{.id = "m1", .at = 0, .input = 150001}});
  EXPECT_EQ(OnPrompt("Fix the login bug", 10), "");
  const std::string big = R"({"stdout":")" + std::string(10001, 'x') + R"("})";
  EXPECT_EQ(AfterTool("Bash", "{}", big), "");
  // Neither the prompt nor the tool call got as far as claiming a nudge.
  EXPECT_FALSE(StateExists());
}

}  // namespace
}  // namespace facts
