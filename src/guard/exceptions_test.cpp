// Granting exceptions: which rules accept them, what the file keeps, and its format.
#include "guard/exceptions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "guard/testutil.h"
#include "lib/files.h"

namespace guard {
namespace {

// Runs AddException against a temporary home and checks its refusals, the exact text of the file
// it writes, and the policy that Load then builds from it. Time is a fixed now,
// 2026-12-19T08:00:00Z, passed in on each call, so which exceptions have expired never depends on
// the system clock. Tests build an exception with X, put rules in place through Personal or the
// exceptions file itself, and compare the result byte for byte.
class AddExceptionTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  // Initialized from home, so it must stay declared after it.
  std::string file = home.str() + "/.tessarin/guard/exceptions.yaml";
  lib::Time now = lib::Time::FromUnix(1797667200, 0);

  Exception X(std::string rule, int hours = 1) {
    Exception x;
    x.rule = std::move(rule);
    x.until = now.Add(std::chrono::hours(hours));
    return x;
  }
  void Personal(const std::string& text) { testing::WriteFile(home.str() + "/.tessarin/guard/rules.yaml", text); }
};

TEST_F(AddExceptionTest, Refusals) {
  // The rule exists and takes exceptions, so only the zero expiry can cause this refusal.
  Exception no_expiry;
  no_expiry.rule = "guard.secrets";
  EXPECT_EQ(AddException(home.str(), no_expiry, now).Message(), "exception needs a rule and an expiry");
  EXPECT_EQ(AddException(home.str(), X(""), now).Message(), "exception needs a rule and an expiry");
  EXPECT_EQ(AddException(home.str(), X("guard.no-edit-own-files"), now).Message(),
            "guard.no-edit-own-files is built in and accepts no exceptions");
  EXPECT_EQ(AddException(home.str(), X("nope"), now).Message(), "no rule \"nope\" (see tessarin guard rules)");
  // The verdict is invalid, so loading the policy fails before the rule is looked up, and that
  // load error is what comes back.
  Personal("rules:\n  - id: bad\n    action: git.push\n    verdict: allow\n");
  lib::Error e = AddException(home.str(), X("bad"), now);
  EXPECT_NE(e.Message().find("rules.yaml: rule bad: verdict must be ask or deny"), std::string::npos) << e.Message();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AddExceptionTest, KeepsLiveExceptionsAndHandWrittenRules) {
  // With now at 08:00, the exception until 07:00 is dropped and the one until 10:00 stays.
  testing::WriteFile(file,
                     "rules:\n"
                     "  - id: mine\n"
                     "    action: git.push\n"
                     "    verdict: ask\n"
                     "    say: \"a: b\"\n"
                     "exceptions:\n"
                     "  - rule: mine\n"
                     "    until: 2026-12-19T07:00:00Z\n"
                     "  - rule: mine\n"
                     "    until: 2026-12-19T10:00:00Z\n"
                     "    note: keep me\n");
  Exception x = X("guard.secrets", 2);
  // A plain true would read back as a boolean, so it is quoted, while acme/web stays plain. The
  // file lists branch before repo although repo is given first.
  x.where = {{"repo", "acme/web"}, {"branch", "true"}};
  x.note = "release: hotfix \"now\"";
  x.by = "alice";
  ASSERT_FALSE(AddException(home.str(), x, now));
  const std::string text = lib::testing::ReadText(file);
  // Fields come out in the encoder's fixed order, so say moves ahead of action, and "keep me"
  // gains quotes because of its space.
  EXPECT_EQ(text,
            "rules:\n"
            "    - id: mine\n"
            "      say: \"a: b\"\n"
            "      action: git.push\n"
            "      verdict: ask\n"
            "exceptions:\n"
            "    - rule: mine\n"
            "      until: 2026-12-19T10:00:00Z\n"
            "      note: \"keep me\"\n"
            "    - rule: guard.secrets\n"
            "      where:\n"
            "          branch: \"true\"\n"
            "          repo: acme/web\n"
            "      until: 2026-12-19T10:00:00Z\n"
            "      note: \"release: hotfix \\\"now\\\"\"\n"
            "      by: alice\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The merged policy sees the new exception as written.
  auto c = Load(home.str(), "");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->exceptions.size(), 2u);
  // The new exception is appended after the kept ones, hence index 1.
  EXPECT_EQ(c->exceptions[1].where, x.where);
  EXPECT_EQ(c->exceptions[1].note, x.note);
  EXPECT_EQ(c->exceptions[1].until, x.until);
}

TEST_F(AddExceptionTest, NewFileHoldsAnEmptyRulesList) {
  // The rule lives in rules.yaml, so the missing exceptions file counts as empty and its rules are
  // written as an empty list, not copied from the policy.
  Personal("rules:\n  - id: ask-push\n    action: git.push\n    verdict: ask\n");
  Exception x = X("ask-push");
  // The fraction must survive as .25, since AddException refuses to write a text whose expiry
  // reads back differently.
  x.until = x.until.Add(std::chrono::milliseconds(250));
  ASSERT_FALSE(AddException(home.str(), x, now));
  EXPECT_EQ(lib::testing::ReadText(file),
            "rules: []\nexceptions:\n    - rule: ask-push\n      until: 2026-12-19T09:00:00.25Z\n");
}

}  // namespace
}  // namespace guard
