/*
 * Pins the rules that turn tool calls and prompts into Micro records, and the text form those
 * records take. Each test builds a Config and a Call or prompt string, runs Pre, Post, Ask or
 * Prompt, and compares the returned fields with literals or with hashes recomputed by the test
 * helpers. The tests share no state, since On and CallOf build fresh values each time. The last
 * test encodes one Micro and reads it back through both the strict scanner and the general
 * decoder.
 */
#include <gtest/gtest.h>

#include "facts/derive.h"
#include "facts/testutil.h"

namespace facts {
namespace {

using testing::ExpectedCallHash;
using testing::ExpectedMac;
using testing::kSalt;

// Tier 2 and a salt are the two settings the other rules depend on; tests that need one of them
// missing change it themselves.
Config On() {
  Config c;
  c.tier = 2;
  c.salt = kSalt;
  return c;
}

// The parse result is dereferenced unchecked, so input_json has to be valid JSON. The time is
// fixed, which keeps the results repeatable.
Call CallOf(const std::string& tool, const std::string& input_json, const std::string& file = "") {
  Call c;
  c.tool = tool;
  c.input = *lib::json::Parse(input_json);
  c.file = file;
  c.at = testing::At(0);
  return c;
}

TEST(HashCall, CanonicalInputUnderTheCallLabel) {
  // Keys sorted at every level, "<>&" escaped, numbers as the agent's double encoder
  // prints them: the same bytes the guard's correlation keys digest.
  auto input = *lib::json::Parse(R"({"z":1,"a":{"y":"<b>&","b":[2.50,1e2]}})");
  EXPECT_EQ(HashCall(kSalt, "Bash", input),
            ExpectedCallHash("Bash", R"({"a":{"b":[2.5,100],"y":"\u003cb\u003e\u0026"},"z":1})"));
  // A null input is hashed as the text "null", so a call without input still gets a hash.
  EXPECT_EQ(HashCall(kSalt, "Read", lib::json::Value()), ExpectedCallHash("Read", "null"));
  // Without a salt the hash is empty, not an unsalted digest.
  EXPECT_EQ(HashCall("", "Bash", input), "");
}

TEST(Rules, NothingWithoutTierTwo) {
  Config off;
  // The salt is set so that the empty results below can come only from the tier.
  off.salt = kSalt;
  Call c = CallOf("Edit", R"({"file_path":"a.go"})", "a.go");
  EXPECT_TRUE(Pre(off, c).empty());
  EXPECT_TRUE(Post(off, c, false, "", true).empty());
  EXPECT_TRUE(Ask(off, c).empty());
  EXPECT_TRUE(Prompt(off, "fix it", c.at).empty());
}

TEST(Pre, EditingToolsGetClassAndComponent) {
  Config cfg = On();
  // The first two prefixes overlap and the last two are equal: the longer match wins for
  // src/api/v2/x.go, and the first listed wins for lib/a.md.
  cfg.components = {{"api", "src/api/"}, {"api-v2", "src/api/v2/"}, {"first", "lib/"}, {"second", "lib/"}};
  auto pre = Pre(cfg, CallOf("Edit", R"({"file_path":"/r/src/api/v2/x.go"})", "src/api/v2/x.go"));
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].kind, "pre");
  EXPECT_EQ(pre[0].hash, ExpectedCallHash("Edit", R"({"file_path":"/r/src/api/v2/x.go"})"));
  EXPECT_TRUE(pre[0].edit);
  EXPECT_EQ(pre[0].ext, "code");
  EXPECT_EQ(pre[0].cls, "api-v2");
  EXPECT_EQ(Pre(cfg, CallOf("Write", "{}", "lib/a.md"))[0].cls, "first");
  EXPECT_EQ(Pre(cfg, CallOf("Write", "{}", "other/a.md"))[0].cls, "");
  // Tool names are matched by case, so "edit" is no editing tool. Both calls still give a record,
  // only without extension class and component.
  for (const char* tool : {"edit", "Read"}) {
    auto m = Pre(cfg, CallOf(tool, "{}", "src/api/x.go"))[0];
    EXPECT_FALSE(m.edit) << tool;
    EXPECT_EQ(m.ext, "") << tool;
    EXPECT_EQ(m.cls, "") << tool;
  }
}

TEST(ExtClass, TestDocsOpsCode) {
  // Near misses matter here: the test_ prefix counts for .py but not for .go, .markdown is not a
  // docs extension while .RST is despite its case, and an empty path falls back to code.
  struct Case {
    std::string path, cls;
  } cases[] = {
      {"src/__tests__/a.js", "test"}, {"pkg/a_test.go", "test"},   {"test_util.py", "test"},
      {"test_util.go", "code"},       {"web/a.spec.ts", "test"},   {"tests/x.c", "test"},
      {"docs/readme.md", "docs"},     {"README.markdown", "code"}, {"x\\guide.RST", "docs"},
      {"Dockerfile.dev", "ops"},      {"main.tf", "ops"},          {".github/workflows/ci.yml", "ops"},
      {"Makefile", "ops"},            {"docker-compose.yml", "ops"}, {"src/main.go", "code"},
      {"", "code"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtClass(c.path), c.cls) << c.path;
}

TEST(Post, ReferenceTestRunsAndGitEvents) {
  Config cfg = On();
  Call go = CallOf("Bash", R"({"command":"go test ./..."})");
  go.tool_use_id = "toolu_1";
  // One "ok" line and one "FAIL" line give passed 1 and failed 1.
  auto failed = Post(cfg, go, true, "ok  \tpkg/a\t1s\nFAIL\tpkg/b\t2s\n", true);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kind, "post_fail");
  // The explicit length 4 keeps the NUL that separates the label from the id; without it the
  // string would end at "use".
  EXPECT_EQ(failed[0].ref, ExpectedMac(kSalt, std::string("use\0", 4) + "toolu_1"));
  EXPECT_EQ(failed[0].cls, "go_test");
  EXPECT_EQ(failed[0].passed, 1);
  EXPECT_EQ(failed[0].failed, 1);

  Call commit = CallOf("Bash", R"({"command":"git commit -m x"})");
  // A successful commit gives two records, the post first and then the git event with the sha
  // taken from the output.
  auto ok = Post(cfg, commit, false, "[main 1a2b3c4] x\n", true);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].ref, "");  // no tool-use id
  EXPECT_EQ(ok[1].kind, "git");
  EXPECT_EQ(ok[1].sha, "1a2b3c4");
  // A failed commit, or one whose output the host does not deliver, is no git event.
  EXPECT_EQ(Post(cfg, commit, true, "[main 1a2b3c4] x\n", true).size(), 1u);
  // The last argument is false here, so even a clear "ok" line yields no test class.
  auto unknown = Post(cfg, go, false, "ok  \tpkg/a\t1s\n", false);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].cls, "");
  // A command that is not a string is tolerated: the plain post record remains.
  EXPECT_EQ(Post(cfg, CallOf("Bash", R"({"command":5})"), false, "x", true).size(), 1u);
}

TEST(Prompt, FlagsBucketsAndHash) {
  Config cfg = On();
  // The three paths give refs 3, and the hash below is over the trimmed, lower-cased text.
  auto p = Prompt(cfg, "  Fix the crash in src/a.go and b.py, do not touch c.ts  ", testing::At(0))[0];
  EXPECT_EQ(p.kind, "prompt");
  EXPECT_EQ(p.cls, "bug_fix");
  EXPECT_EQ(p.flags, kHasGoal | kConstraints);
  EXPECT_EQ(p.refs, 3);
  EXPECT_EQ(p.bucket, "s");
  EXPECT_EQ(p.hash,
            ExpectedMac(kSalt, std::string("prompt\0", 7) + "fix the crash in src/a.go and b.py, do not touch c.ts"));

  struct Case {
    std::size_t len;
    bool is_short;
    std::string bucket;
  } cases[] = {{29, true, "s"}, {30, false, "s"}, {199, false, "s"}, {200, false, "m"}, {999, false, "m"}, {1000, false, "l"}};
  for (const auto& c : cases) {
    auto m = Prompt(cfg, std::string(c.len, 'z'), testing::At(0))[0];
    EXPECT_EQ((m.flags & kShort) != 0, c.is_short) << c.len;
    EXPECT_EQ(m.bucket, c.bucket) << c.len;
  }
  EXPECT_EQ(Prompt(cfg, "continue", testing::At(0))[0].flags & kGoOn, kGoOn);
  EXPECT_EQ(Prompt(cfg, "This session is being continued from a previous conversation.", testing::At(0))[0].flags &
                kResumed,
            kResumed);
  // The request has to open the prompt here: a leading "now" is enough to lose the flag.
  EXPECT_EQ(Prompt(cfg, "now push it", testing::At(0))[0].flags & kGitRequest, 0);
  EXPECT_EQ(Prompt(cfg, "push it", testing::At(0))[0].flags & kGitRequest, kGitRequest);
  EXPECT_EQ(Prompt(cfg, "see:\n```\nboom\n```", testing::At(0))[0].flags & kRepro, kRepro);
  EXPECT_EQ(Prompt(cfg, "write a plan first", testing::At(0))[0].flags & kPlan, kPlan);
  // Without a salt the prompt record is still made, with an empty hash.
  Config no_salt = On();
  no_salt.salt.clear();
  EXPECT_EQ(Prompt(no_salt, "fix it", testing::At(0))[0].hash, "");
}

TEST(MicroLines, TheWriterFormReadsFastAndOthersReadSlowly) {
  Micro m;
  m.kind = "pre";
  m.ts = testing::At(1.25);
  m.hash = "ab";
  m.edit = true;
  m.ext = "code";
  m.cls = "api";
  m.passed = 3;
  m.pr = 12;
  const std::string line = EncodeMicro(m);
  EXPECT_EQ(line, R"({"k":"pre","ts":"2026-01-01T12:00:01.25Z","h":"ab","e":true,"x":"code","c":"api","p":3,"pr":12})");
  // The scanner has to accept exactly what EncodeMicro writes, and agree with the decoder on it.
  EXPECT_EQ(ScanMicro(line), m);
  EXPECT_EQ(ParseMicro(line), m);

  // Valid JSON in other forms: not the scanner's, but the decoder's.
  for (std::string other : {R"({"k":"pre", "ts":"2026-01-01T12:00:01.25Z","h":"ab","e":true,"x":"code","c":"api","p":3,"pr":12})",
                            R"({"k":"pr\u0065","ts":"2026-01-01T12:00:01.25Z","h":"ab","e":true,"x":"code","c":"api","p":3,"pr":12})"}) {
    EXPECT_FALSE(ScanMicro(other)) << other;
    EXPECT_EQ(ParseMicro(other), m) << other;
  }
  // The scanner takes no minus sign, so a negative count is left to the decoder, which keeps it.
  std::string negative = R"({"k":"post","ts":"2026-01-01T12:00:00Z","f":-1})";
  EXPECT_FALSE(ScanMicro(negative));
  ASSERT_TRUE(ParseMicro(negative));
  EXPECT_EQ(ParseMicro(negative)->failed, -1);
  // Refused by the decoder too: broken or empty text, an unreadable time, an array at the top, and
  // a string where a boolean belongs.
  for (std::string bad : {"not json", "", "{\"k\":\"pre\",\"ts\":\"yesterday\"}", "[1]", R"({"e":"yes"})"}) {
    EXPECT_FALSE(ParseMicro(bad)) << bad;
  }
  // An unknown key or a value of the wrong type makes the scanner give up instead of skipping the
  // field.
  EXPECT_FALSE(ScanMicro(R"({"k":"pre","zz":"x"})"));
  EXPECT_FALSE(ScanMicro(R"({"k":true})"));
}

}  // namespace
}  // namespace facts
