// Rule packs: their rules, coverage by a file's own rules, and the splice into a rules
// file that keeps what a person wrote.
#include "guard/packs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "guard/testutil.h"
#include "lib/files.h"

namespace guard {
namespace {

// Covers packs from three sides: the built-in rules as parsed, CoveredBy on hand-built rules, and
// AddPack on real files in a temporary directory. Ids reduces a rule list to its ids in order, so
// one comparison catches missing, extra and reordered rules alike. The AddPack tests read the file
// back through ParseRules, so a splice that no longer parses fails, and compare raw text where
// parsing would lose the difference, as with comments.
std::vector<std::string> Ids(const std::vector<Rule>& rules) {
  std::vector<std::string> ids;
  for (const auto& r : rules) ids.push_back(r.id);
  return ids;
}

// Leaves shadow and unless at their defaults; a test that needs them sets them on the returned
// rule. An omitted where means no conditions.
Rule PackRule(std::string id, std::string action, std::string verdict, Conditions where = {}) {
  Rule r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.verdict = std::move(verdict);
  r.where = std::move(where);
  return r;
}

TEST(Packs, BuiltInPacksParseAndValidate) {
  // Stops the test here on a wrong count, since the next lines index both entries. Another
  // built-in pack changes this count and the unknown-name message below.
  ASSERT_EQ(Packs().size(), 2u);
  EXPECT_EQ(Packs()[0].name, "personal-data");
  EXPECT_EQ(Packs()[1].name, "risky-changes");
  auto risky = PackRules("risky-changes");
  ASSERT_TRUE(risky) << risky.error().Message();
  EXPECT_EQ(Ids(*risky), (std::vector<std::string>{"risky.migration-write", "risky.api-contract-write",
                                                   "risky.force-push", "risky.push-protected", "risky.discard-work"}));
  // A false result from ValidRule is the passing one.
  for (const auto& r : *risky) {
    EXPECT_FALSE(ValidRule(r)) << r.id;
    EXPECT_EQ(r.verdict, "ask");
  }
  // Compares the whole map, so an extra condition fails too, while the at() checks below look at
  // one key each. The indexes follow the id order compared above.
  EXPECT_EQ((*risky)[2].where, (Conditions{{"force", "true"}}));
  EXPECT_EQ((*risky)[4].where.at("current_branch"), "!scratch/*|tmp/*|wip/*|spike/*");
  EXPECT_EQ((*risky)[0].unless.at("path"), "*/node_modules/*|*/vendor/*|*/.git/*");
  auto personal = PackRules("personal-data");
  ASSERT_TRUE(personal);
  EXPECT_EQ(Ids(*personal), std::vector<std::string>{"personal.ask"});
  EXPECT_EQ((*personal)[0].action, "data.personal");

  auto unknown = PackRules("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown pack \"nope\" (available: [personal-data risky-changes])");
}

TEST(Packs, CoveredBy) {
  const Rule force = PackRule("risky.force-push", "git.push", "ask", {{"force", "true"}});
  struct Case {
    std::string name;
    Rule file_rule;
    std::string want;
  };
  // With no where and a deny, this rule would cover the forced push just as case "d" does, so only
  // the shadow flag can make the answer empty. The unless rule below isolates its field in the
  // same way.
  Rule shadow = PackRule("s", "git.push", "deny");
  shadow.shadow = true;
  Rule with_unless = PackRule("u", "git.push", "deny");
  with_unless.unless = {{"branch", "x"}};
  // Every case is judged against the one pack rule above. For example, "m" asks for force=true and
  // branch=main, so a forced push to another branch would escape it and it does not cover.
  const std::vector<Case> cases = {
      {"same id", PackRule("risky.force-push", "file.write", "ask"), "risky.force-push"},
      {"broader deny", PackRule("d", "git.push", "deny"), "d"},
      {"same where", PackRule("w", "git.push", "ask", {{"force", "true"}}), "w"},
      {"other where", PackRule("o", "git.push", "ask", {{"branch", "main"}}), ""},
      {"more where", PackRule("m", "git.push", "deny", {{"force", "true"}, {"branch", "main"}}), ""},
      {"shadow", shadow, ""},
      {"unless", with_unless, ""},
      {"weaker verdict", PackRule("v", "git.push", "ask"), "v"},
      {"other action text", PackRule("a", "git.push|git.commit", "deny"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CoveredBy({c.file_rule}, force), c.want) << c.name;
  // An ask file rule does not cover a deny pack rule.
  EXPECT_EQ(CoveredBy({PackRule("v", "git.push", "ask")}, PackRule("p", "git.push", "deny")), "");
}

class AddPackTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Initialized after dir, which it reads, so the two must stay in this order. The g directory
  // lets the first test check that AddPack creates a missing parent.
  std::string path = dir.str() + "/g/rules.yaml";

  // A parse failure is recorded and an empty Config returned, because ASSERT macros cannot be used
  // in a function that returns a value.
  Config Read() {
    auto c = ParseRules(lib::testing::ReadText(path));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Config{};
  }
};

TEST_F(AddPackTest, MissingFileGetsThePackAndASecondAddChangesNothing) {
  auto r = AddPack(path, "risky-changes");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->added.size(), 5u);
  EXPECT_TRUE(r->skipped.empty());
  // The file started without rules, so its ids must equal the added list exactly, order included.
  EXPECT_EQ(Ids(Read().rules), r->added);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.str() + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Taken after the first add, so the comparison at the end is between the file before and after
  // the second. Each pack rule now meets its own id and is skipped as covered by itself.
  const std::string before = lib::testing::ReadText(path);
  auto again = AddPack(path, "risky-changes");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->added.empty());
  EXPECT_EQ(again->skipped.size(), 5u);
  EXPECT_EQ(again->skipped.at("risky.force-push"), "risky.force-push");
  EXPECT_EQ(lib::testing::ReadText(path), before);
}

TEST_F(AddPackTest, KeepsCommentsOrderAndOtherKeys) {
  // The unconditional deny on git.push covers both push rules of the pack, which leaves three of
  // five to add. The block text under say ends right before an unindented comment, a place where a
  // careless splice could join the text or separate the note from exceptions.
  const std::string text =
      "# my rules, do not lose this\n"
      "allow_values: [\"*@example.com\"]\n"
      "rules:\n"
      "  # pushes\n"
      "  - id: mine\n"
      "    action: git.push\n"
      "    verdict: deny   # hard stop\n"
      "    say: |\n"
      "      Never push.\n"
      "      Really.\n"
      "# trailing note\n"
      "exceptions: []\n";
  testing::WriteFile(path, text);
  auto r = AddPack(path, "risky-changes");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->added, (std::vector<std::string>{"risky.migration-write", "risky.api-contract-write",
                                                "risky.discard-work"}));
  EXPECT_EQ(r->skipped.at("risky.force-push"), "mine");
  EXPECT_EQ(r->skipped.at("risky.push-protected"), "mine");
  std::string now = lib::testing::ReadText(path);
  for (const char* kept : {"# my rules, do not lose this\n", "  # pushes\n", "verdict: deny   # hard stop\n",
                           "# trailing note\nexceptions: []\n"}) {
    EXPECT_NE(now.find(kept), std::string::npos) << kept << "\n" << now;
  }
  EXPECT_LT(now.find("allow_values"), now.find("rules:"));
  Config c = Read();
  EXPECT_EQ(Ids(c.rules), (std::vector<std::string>{"mine", "risky.migration-write", "risky.api-contract-write",
                                                    "risky.discard-work"}));
  // Shows that the spliced rules did not become part of the block text.
  EXPECT_EQ(c.rules[0].say, "Never push.\nReally.\n");
  EXPECT_EQ(c.allow_values, std::vector<std::string>{"*@example.com"});
}

TEST_F(AddPackTest, OtherShapesOfTheRulesKey) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want_ids;
  };
  // The pack has a single rule, so each expected list is the file's own ids followed by
  // personal.ask. The text without a rules key also lacks a final newline, so the added key has to
  // start a line of its own.
  const std::vector<Case> cases = {
      {"empty flow list", "rules: []  # none yet\nallow_values: []\n", {"personal.ask"}},
      {"null value", "rules:\nexceptions: []\n", {"personal.ask"}},
      {"no rules key", "allow_values:\n  - \"*@example.com\"", {"personal.ask"}},
      {"only comments", "# nothing here yet\n", {"personal.ask"}},
      {"flow list", "rules: [{id: a, action: git.push, verdict: ask}]\n", {"a", "personal.ask"}},
      {"unindented block list", "rules:\n- id: a\n  action: git.push\n  verdict: ask\n", {"a", "personal.ask"}},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path, c.text);
    auto r = AddPack(path, "personal-data");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Ids(Read().rules), c.want_ids) << c.name << "\n" << lib::testing::ReadText(path);
  }
}

TEST_F(AddPackTest, RefusesWhatItCannotExtendAndLeavesTheFile) {
  struct Case {
    std::string text, want;
  };
  // The last case expects only the path prefix, leaving the wording of the syntax error open.
  const std::vector<Case> cases = {
      {"- a\n- b\n", path + ": expected a mapping with a rules: list"},
      {"rules: text\n", path + ": rules: must be a list"},
      {"rules: [\n", path + ": "},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path, c.text);
    auto r = AddPack(path, "risky-changes");
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_EQ(lib::testing::ReadText(path), c.text);
  }
  // The file still holds the unclosed list of the last case, yet the error must be about the pack
  // name.
  auto unknown = AddPack(path, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("available: [personal-data risky-changes]"), std::string::npos);
}

}  // namespace
}  // namespace guard
