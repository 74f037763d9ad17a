// The pattern language, the rules files and their merge, and evaluation with its reason
// text.
#include <gtest/gtest.h>

#include "guard/rules.h"
#include "guard/check_testutil.h"
#include "guard/testutil.h"
#include "lib/testutil.h"

namespace guard {
namespace {

using guard::testing::At;

// A pattern has to cover the whole text, and a star also runs across slashes, unlike a shell's.
TEST(Patterns, DeepMatch) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any/thing", true},
      {"?", "", false},
      {"?", "x", true},
      {"*/.tessarin/config.yaml", "/home/u/p/q/.tessarin/config.yaml", true},
      {"*/.tessarin/config.yaml", ".tessarin/config.yaml", false},
      {"a[b", "a[b", true},
      {"a[b", "ab", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcx", false},
      {"a*b*c", "abcbc", true},
      {"*a", "bbbba", true},
      {"*ab*ab", "xabyab", true},
      {"*ab*ab", "xabyabz", false},
      {"ma?n", "main", true},
      {"**", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(DeepMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

// Team policy brings the patterns and agents the paths: a pattern of many stars over a
// long path must answer at once rather than try every split.
TEST(Patterns, ManyStarsOnLongPaths) {
  // One slash and 4095 letters, 4096 bytes in all.
  std::string path = "/" + lib::testing::Repeat("a", 4095);
  std::string stars = lib::testing::Repeat("*a", 20);
  // The first star takes the slash, and the last "a" must fall on the final byte.
  EXPECT_TRUE(DeepMatch(stars, path));
  // The path holds no b, so the answer is no. A matcher that went back over each of the twenty
  // stars would try an astronomical number of splits before saying so.
  EXPECT_FALSE(DeepMatch(stars + "b", path));
  EXPECT_FALSE(DeepMatch(lib::testing::Repeat("*a", 20) + "*b*", path));
  // The alternative "x" fails and the second one holds, its closing star taking the added b. This
  // puts the same load on the path through AnyGlob.
  EXPECT_TRUE(AnyGlob("x|" + stars + "*", path + "b"));
}

// Alternatives are parted by bars. An empty pattern is one empty alternative, so it matches empty
// text and nothing else, and "a||b" holds such an alternative in its middle.
TEST(Patterns, AnyGlobAndWhere) {
  EXPECT_TRUE(AnyGlob("git.push|git.commit", "git.commit"));
  EXPECT_TRUE(AnyGlob("git.*", "git.branch_delete"));
  EXPECT_TRUE(AnyGlob("*", "mcp.call"));
  EXPECT_FALSE(AnyGlob("", "git.push"));
  EXPECT_TRUE(AnyGlob("", ""));
  EXPECT_TRUE(AnyGlob("a||b", ""));

  struct Case {
    Conditions where;
    Action action;
    bool want;
  };
  // "@current" stands for the value of current_branch, so this push counts as one to main. A case
  // below leaves current_branch out, and then the branch matches neither main nor master.
  const Action current_main{"git.push", {{"branch", "@current"}, {"current_branch", "main"}}};
  const std::vector<Case> cases = {
      {{{"path", "*"}}, {"file.write", {}}, false},
      {{{"path", "!*"}}, {"file.write", {}}, true},
      {{{"path", "*"}}, {"file.write", {{"path", ""}}}, false},
      {{{"branch", "main|master"}}, current_main, true},
      {{{"branch", "main|master"}}, {"git.push", {{"branch", "@current"}}}, false},
      {{{"branch", "prod"}}, {"git.push", {{"branch", "main,prod"}}}, true},
      {{{"branch", "!prod"}}, {"git.push", {{"branch", "main,prod"}}}, false},
      {{{"current_branch", "!scratch/*|tmp/*"}}, {"git.push", {{"current_branch", "main"}}}, true},
      {{{"current_branch", "!scratch/*|tmp/*"}}, {"git.push", {}}, true},
      {{{"current_branch", "!scratch/*|tmp/*"}}, {"git.push", {{"current_branch", "tmp/x"}}}, false},
      {{{"force", "true"}, {"branch", "main"}}, {"git.push", {{"force", "true"}, {"branch", "dev"}}}, false},
      {{}, {"git.push", {}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cases carry no name, so a failure is told by its index.
    EXPECT_EQ(WhereMatches(cases[i].where, cases[i].action), cases[i].want) << "case " << i;
  }
}

// Rules files under a temporary home, and a repository root beside it.
class RuleFiles : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string home = tmp.str() + "/home";
  std::string repo = tmp.str() + "/repo";

  // The name "project" goes to the repository's guard.yaml; any other name is a file in the guard
  // folder under home. Nothing creates these folders beforehand, so WriteFile has to.
  void Put(const std::string& name, const std::string& text) {
    std::string path = name == "project" ? repo + "/.tessarin/guard.yaml" : home + "/.tessarin/guard/" + name;
    testing::WriteFile(path, text);
  }
  // Keeps the merged order, so a comparison checks which layer comes first as well as which rules
  // survived.
  std::vector<std::string> Ids(const Config& c) {
    std::vector<std::string> ids;
    for (const Rule& r : c.rules) ids.push_back(r.id);
    return ids;
  }
  // Gives "loaded" on success, so that a load that should have failed shows up as a plain string
  // mismatch. An empty root means no repository.
  std::string LoadError(const std::string& root = "") {
    auto c = Load(home, root);
    return c ? std::string("loaded") : c.error().Message();
  }
};

// The order counts: tests compare whole lists against this one and use its size as the index of
// the first rule that came from a file.
const std::vector<std::string> kBuiltinIds = {"guard.no-self-authorize", "guard.no-read-session-stores",
                                              "guard.no-edit-own-files", "guard.no-edit-cli-config",
                                              "guard.protect-hooks", "guard.no-read-credentials", "guard.unreadable"};

TEST_F(RuleFiles, NoFilesGiveBuiltinsThenSecrets) {
  auto c = Load(home, "");
  ASSERT_TRUE(c) << c.error().Message();
  auto want = kBuiltinIds;
  // With no file defining guard.secrets, the default rule of that id is put after the built-ins.
  want.push_back("guard.secrets");
  EXPECT_EQ(Ids(*c), want);
  EXPECT_TRUE(c->exceptions.empty());
  EXPECT_TRUE(c->allow_values.empty());
  // Indexes 0 to 5 are the fixed denials; 6 is guard.unreadable and 7 is guard.secrets.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(c->rules[i].builtin && c->rules[i].verdict == "deny");
  // The rule that fails closed asks, and (unlike the six) takes exceptions.
  EXPECT_FALSE(c->rules[6].builtin);
  EXPECT_EQ(c->rules[6].verdict, "ask");
  EXPECT_FALSE(c->rules[7].builtin);
  EXPECT_EQ(c->rules[7].verdict, "ask");
}

TEST_F(RuleFiles, LayersMergeFirstIdWins) {
  // The organisation's layer is merged before the personal one, so this "same" beats the personal
  // rule of that id.
  Put("org-rules.yaml", "rules:\n  - {id: same, action: git.push, verdict: deny, say: org}\n"
                        "allow_values: [AKIA-TEST-*]\n");
  // Two entries are meant to be dropped: the one reusing a built-in's id, and the second "mine".
  // The guard.secrets entry takes the place of the default rule, and the unknown key is passed
  // over without an error.
  Put("rules.yaml",
      "rules:\n"
      "  - {id: guard.no-edit-own-files, action: '*', verdict: ask}\n"
      "  - {id: same, action: git.push, verdict: ask, say: personal}\n"
      "  - {id: mine, action: git.push, verdict: ask, where: {force: true, branch: main}}\n"
      "  - {id: mine, action: gh.*, verdict: deny}\n"
      "  - {id: guard.secrets, action: data.secret, verdict: deny, shadow: true}\n"
      "unknown_key: 3\n");
  // A lone '*' would be too broad for an allow value where those are checked, yet the load
  // succeeds, as this file is consulted for exceptions and not for allow values.
  Put("exceptions.yaml", "    exceptions:\n        - rule: mine\n          until: 2030-01-02T03:04:05Z\n"
                         "          note: n\n          by: b\n    allow_values: ['*']\n");
  // The last layer: its guard.secrets loses to the personal one, and its allow value is left out.
  Put("project", "rules:\n  - {id: proj, action: git.push, verdict: ask}\n"
                 "  - {id: guard.secrets, action: data.secret, verdict: ask}\nallow_values: ['x']\n");
  auto c = Load(home, repo);
  ASSERT_TRUE(c) << c.error().Message();
  auto want = kBuiltinIds;
  // guard.secrets now stands where the personal file put it, ahead of the project's rule, and no
  // default is added after it.
  want.insert(want.end(), {"same", "mine", "guard.secrets", "proj"});
  EXPECT_EQ(Ids(*c), want);
  // n is 7, so rules[7] is "same", rules[8] is "mine", rules[9] is guard.secrets and rules[10] is
  // "proj".
  const std::size_t n = kBuiltinIds.size();
  EXPECT_EQ(c->rules[n].say, "org");
  // Scalars keep their literal text.
  EXPECT_EQ(c->rules[n + 1].where, (Conditions{{"force", "true"}, {"branch", "main"}}));
  // Tells the first "mine" from the dropped one, whose action was gh.*.
  EXPECT_EQ(c->rules[n + 1].action, "git.push");
  // Shadow and deny come from the personal file; the default rule asks and is not a shadow.
  EXPECT_TRUE(c->rules[n + 2].shadow);
  EXPECT_EQ(c->rules[n + 2].verdict, "deny");
  ASSERT_EQ(c->exceptions.size(), 1u);
  // The time was written without quotes in the YAML, and must come through unchanged.
  EXPECT_EQ(lib::FormatRFC3339(c->exceptions[0].until), "2030-01-02T03:04:05Z");
  EXPECT_EQ(c->exceptions[0].note, "n");
  // Only the organisation's and the personal file's allow values are taken.
  EXPECT_EQ(c->allow_values, (std::vector<std::string>{"AKIA-TEST-*"}));
}

TEST_F(RuleFiles, ProjectExceptionsOnlyForItsOwnRules) {
  // This claims the id "personal" before the project file is merged.
  Put("rules.yaml", "rules:\n  - {id: personal, action: git.push, verdict: deny}\n");
  // A repository may relax only what it brought in itself. Its own "personal" rule loses to the
  // user's, so an exception for that id would loosen the user's rule and is set aside, as is the
  // one for guard.secrets.
  Put("project",
      "rules:\n  - {id: proj, action: git.push, verdict: ask}\n  - {id: personal, action: x, verdict: ask}\n"
      "exceptions:\n"
      "  - {rule: proj, until: '2030-01-01T00:00:00Z'}\n"
      "  - {rule: personal, until: '2030-01-01T00:00:00Z'}\n"
      "  - {rule: guard.secrets, until: '2030-01-01T00:00:00Z'}\n");
  auto c = Load(home, repo);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->exceptions.size(), 1u);
  EXPECT_EQ(c->exceptions[0].rule, "proj");
  // The exceptions set aside are kept in file order rather than dropped silently, and the load
  // still succeeds.
  ASSERT_EQ(c->ignored_project_exceptions.size(), 2u);
  EXPECT_EQ(c->ignored_project_exceptions[0].rule, "personal");
  EXPECT_EQ(c->ignored_project_exceptions[1].rule, "guard.secrets");

  // The same exceptions in the user's own exceptions file are taken.
  Put("exceptions.yaml", "exceptions:\n  - {rule: personal, until: '2030-01-01T00:00:00Z'}\n");
  auto d = Load(home, repo);
  ASSERT_TRUE(d);
  // One is the project's for "proj", the other the user's for "personal".
  EXPECT_EQ(d->exceptions.size(), 2u);
}

TEST_F(RuleFiles, EmptyFilesAndMissingUntil) {
  // Blank text is a valid file with no rules, not a parse error.
  Put("rules.yaml", "  \n\n");
  Put("exceptions.yaml", "# nothing yet\nexceptions:\n  - rule: x\n");
  auto c = Load(home, "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->rules.back().id, "guard.secrets");
  ASSERT_EQ(c->exceptions.size(), 1u);
  // A missing until is accepted and stays at the default time.
  EXPECT_EQ(c->exceptions[0].until, lib::Time());
}

TEST_F(RuleFiles, FaultsNameTheFile) {
  std::string personal = home + "/.tessarin/guard/rules.yaml";
  struct Case {
    std::string text, error;
  };
  // The fourth case has two faults and expects the verdict's message, so the verdict is checked
  // before remember. "*ab*" has two characters besides its stars, short of the four required.
  // Positions count from 1: in "rules: 3" the scalar stands in column 8, after six characters and
  // a space.
  const std::vector<Case> cases = {
      {"rules:\n  - {id: x, action: a, verdict: allow}\n", personal + ": rule x: verdict must be ask or deny"},
      {"rules:\n  - {id: x, action: a, verdict: deny, remember: session}\n",
       personal + ": rule x: remember applies only to verdict ask"},
      {"rules:\n  - {id: x, action: a, verdict: ask, remember: always}\n",
       personal + ": rule x: remember must be session or never"},
      {"rules:\n  - {id: x, action: a, verdict: allow, remember: always}\n",
       personal + ": rule x: verdict must be ask or deny"},
      {"rules:\n  - {id: x, verdict: ask}\n", personal + ": rule needs id and action"},
      {"allow_values: ['*ab*']\n",
       personal + ": allow_values: \"*ab*\" is too broad (needs at least 4 characters besides * and ?)"},
      {"rules: 3\n", personal + ": rules: expected a list, found a scalar (line 1, column 8)"},
      {"rules:\n  - {id: x, action: a, verdict: ask, shadow: maybe}\n",
       personal + ": rules[0].shadow: expected true or false (line 2, column 46)"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so no fault carries over to the next.
    Put("rules.yaml", c.text);
    EXPECT_EQ(LoadError(), c.error) << c.text;
  }
  // The list is never closed. Only the start of the message is compared, since the rest is the
  // parser's own wording.
  Put("rules.yaml", "rules: [\n");
  EXPECT_TRUE(LoadError().starts_with(personal + ": line ")) << LoadError();
  // A value that parses as YAML but not as a time is reported by its place in the file's
  // structure.
  Put("rules.yaml", "exceptions:\n  - {rule: x, until: tomorrow}\n");
  EXPECT_TRUE(LoadError().starts_with(personal + ": exceptions[0].until: parsing time")) << LoadError();

  // Aliases that stand for millions of nodes are refused, not expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line from b to h is a list of ten aliases to the line before. With ten scalars in a, b
  // stands for 100 and h for 100,000,000, while the text itself stays under a kilobyte.
  for (char c = 'b'; c <= 'h'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  // Placing h under rules makes the loader walk into it; an anchor left unused might never be
  // expanded.
  Put("rules.yaml", bomb + "rules: [*h]\n");
  EXPECT_TRUE(LoadError().starts_with(personal + ": ")) << LoadError();
  EXPECT_NE(LoadError(), "loaded");

  // The project file's allow values are neither checked nor taken.
  Put("rules.yaml", "");
  // With two characters, 'ab' would be refused as too broad in the personal file. The personal
  // file is emptied first so that its last fault cannot decide the result.
  Put("project", "allow_values: ['ab']\n");
  EXPECT_EQ(LoadError(repo), "loaded");

  // A directory where a file should be is an error of its own, not a missing file.
  std::filesystem::remove(personal);
  // The regular file has to go first, because create_directories cannot put a folder over it.
  std::filesystem::create_directories(personal);
  // The message opens with "open", unlike the faults in a file's content, which begin with the
  // path.
  EXPECT_EQ(LoadError(), "open " + personal + ": is a directory");
}

TEST_F(RuleFiles, OrganisationFileAlone) {
  // A valid personal rule that must not show up in the result, which proves that the file was left
  // out and not just absent.
  Put("rules.yaml", "rules:\n  - {id: personal, action: git.push, verdict: deny}\n");
  std::string staged = tmp.str() + "/staged.yaml";
  // "abcd" has exactly the four characters an allow value needs.
  testing::WriteFile(staged, "rules:\n  - {id: org, action: git.push, verdict: ask}\nallow_values: [abcd]\n");
  // The staged file is given by path in place of the installed organisation file, and the last
  // argument leaves the personal layer out. Built-ins and the default secrets rule still surround
  // its rules.
  auto c = LoadFrom(home, repo, staged, true);
  ASSERT_TRUE(c) << c.error().Message();
  auto want = kBuiltinIds;
  want.insert(want.end(), {"org", "guard.secrets"});
  EXPECT_EQ(Ids(*c), want);
  EXPECT_EQ(c->allow_values, (std::vector<std::string>{"abcd"}));
}

TEST(SessionStores, PatternsForBothHomes) {
  // HomeLookup returns a reference to shared state, so the old function is kept and put back on
  // the last line. The checks use EXPECT, which carries on after a failure; an ASSERT could return
  // before the restore and leave later tests with the false home.
  HomeFunc saved = HomeLookup();
  HomeLookup() = [] { return std::optional<std::string>("/sys/home"); };
  EXPECT_EQ(SessionStorePaths("/h"),
            "/h/.tessarin/guard/seen|/h/.tessarin/guard/seen/*|/h/.tessarin/guard|/h/.tessarin|"
            "/sys/home/.tessarin/guard/seen|/sys/home/.tessarin/guard/seen/*|/sys/home/.tessarin/guard|"
            "/sys/home/.tessarin");
  // When both homes are the same, the list is given once: four patterns, so three bars.
  std::string one = SessionStorePaths("/sys/home");
  EXPECT_EQ(std::count(one.begin(), one.end(), '|'), 3) << one;
  // Built-ins are made for /h alone, yet the lookup above is in force, so they are to cover
  // /sys/home too.
  Config c{Builtins("/h"), {}, {}, {}};
  auto read = [&](const std::string& p) { return Evaluate(c, {{"file.read", {{"path", p}}}}, lib::Time()).verdict; };
  EXPECT_EQ(read("/h/.tessarin/guard/seen/abc.json"), "deny");
  EXPECT_EQ(read("/h/.tessarin"), "deny");
  // The patterns name the two folders and what lies in seen, not their other files, so the rules
  // file can be read.
  EXPECT_EQ(read("/h/.tessarin/guard/rules.yaml"), "");
  EXPECT_EQ(read("/sys/home/.tessarin/guard/seen"), "deny");
  HomeLookup() = saved;
}

// ---- evaluation ---------------------------------------------------------------------

Rule MakeRule(std::string id, std::string action, std::string verdict, Conditions where = {}) {
  Rule r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.verdict = std::move(verdict);
  r.where = std::move(where);
  // Derived from the id, so the expected reason texts can be written out by hand: "a1" gives "say
  // a1."
  r.say = "say " + r.id + ".";
  return r;
}


TEST(Evaluation, StrongestVerdictAndReasonOrder) {
  Config c;
  // The denial stands between two asks, so the reason must move it to the front to pass.
  c.rules = {MakeRule("a1", "git.push", "ask"), MakeRule("d", "git.*", "deny", {{"force", "true"}}),
             MakeRule("a2", "git.push", "ask", {{"branch", "main"}})};
  Action push{"git.push", {{"branch", "main"}, {"force", "true"}}};
  // All three rules match: the push has force "true" for d and branch "main" for a2.
  Decision d = Evaluate(c, {push}, At(100));
  EXPECT_EQ(d.verdict, "deny");
  ASSERT_EQ(d.matches.size(), 3u);
  std::string hint = " (The developer can allow it once from their terminal: tessarin guard allow ";
  // The strongest verdict comes first, and the two asks keep their rule order. Each line carries
  // its own rule id in the command, and lines are joined without a newline at the end.
  EXPECT_EQ(Reason(d, true), "Tessarin guard [d]: say d." + hint + "d --for 1h)\n" +
                                 "Tessarin guard [a1]: say a1." + hint + "a1 --for 1h)\n" +
                                 "Tessarin guard [a2]: say a2." + hint + "a2 --for 1h)");
  EXPECT_EQ(d.matches[0].rule.id, "d");  // the reason sorts the decision's own list

  // Ties keep the earlier verdict; one rule over two actions gives two matches.
  Decision two = Evaluate(c, {Action{"git.push", {}}, Action{"git.push", {}}}, At(100));
  EXPECT_EQ(two.verdict, "ask");
  EXPECT_EQ(two.matches.size(), 2u);
  // Both matches are of the same rule, so their identical text is given once, on a single line.
  std::string reason = Reason(two, true);
  EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 0) << reason;
}

TEST(Evaluation, UnlessShadowAndExceptions) {
  Rule unless = MakeRule("u", "git.push", "deny");
  // The branch below fits this pattern, so the rule drops out altogether: it leaves no match, not
  // even an excepted one.
  unless.unless = {{"branch", "scratch/*"}};
  Rule shadow = MakeRule("s", "git.push", "deny");
  shadow.shadow = true;
  Config c;
  c.rules = {unless, shadow};
  Decision d = Evaluate(c, {Action{"git.push", {{"branch", "scratch/x"}}}}, At(0));
  EXPECT_EQ(d.verdict, "");
  EXPECT_TRUE(d.matches.empty());
  // A shadow rule is recorded in a list of its own and adds nothing to the verdict or the reason.
  ASSERT_EQ(d.shadow.size(), 1u);
  EXPECT_EQ(Reason(d, true), "");

  // Exceptions: end strictly after now, first whose where holds, never for built-ins.
  Config e;
  e.rules = {MakeRule("r", "git.push", "deny"), Builtins("/h")[0]};
  // Traced for a push to main at 100: the first is for dev, the second ends at 100, which is not
  // after 100, so the third applies and its note is "late". The fourth names a built-in and has no
  // effect, however late it ends.
  e.exceptions = {{"r", {{"branch", "dev"}}, At(200), "", ""},
                  {"r", {}, At(100), "", ""},
                  {"r", {}, At(300), "late", ""},
                  {"guard.no-self-authorize", {}, At(999), "", ""}};
  Decision x = Evaluate(e, {Action{"git.push", {{"branch", "main"}}}}, At(100));
  ASSERT_EQ(x.matches.size(), 1u);
  // The match stays in the list with its exception attached, but no longer counts towards the
  // verdict.
  EXPECT_TRUE(x.matches[0].excepted);
  EXPECT_EQ(x.matches[0].exception->note, "late");
  EXPECT_EQ(x.verdict, "");
  EXPECT_EQ(Reason(x, true), "");
  // At 300 the third exception has just ended, and the first still does not fit the branch, so the
  // rule is in force again.
  Decision none = Evaluate(e, {Action{"git.push", {{"branch", "main"}}}}, At(300));
  EXPECT_FALSE(none.matches[0].excepted);
  // Time 0 is well before the exception's end at 999, so only the rule being built in can keep the
  // denial.
  Decision self = Evaluate(e, {Action{"guard.self", {{"sub", "allow"}}}}, At(0));
  EXPECT_EQ(self.verdict, "deny");
  EXPECT_FALSE(self.matches[0].excepted);
  // A built-in rule's line has no allow-once hint.
  EXPECT_EQ(Reason(self, true),
            "Tessarin guard [guard.no-self-authorize]: Only the developer can grant exceptions or change guard "
            "rules. Ask them to run the command in their own terminal.");
  // The built-in goes by the subcommand: "check" passes, and so does an action that names none.
  EXPECT_EQ(Evaluate(e, {Action{"guard.self", {{"sub", "check"}}}}, At(0)).verdict, "");
  EXPECT_EQ(Evaluate(e, {Action{"guard.self", {}}}, At(0)).verdict, "");
}

TEST(Evaluation, FindingsAndSessionSentence) {
  Config c;
  c.rules = {DefaultSecretsRule(), MakeRule("w", "file.write", "ask"), MakeRule("n", "mcp.call", "ask")};
  // Set on the mcp.call rule, so that approving it is not held for the session.
  c.rules[2].remember = "never";
  // A count is printed when it is above one: "2" gives "2 × aws_key", while "1" and the unreadable
  // "x" give just the kind. A kind with a display name uses it, as github_token does, and others
  // appear as they are.
  std::vector<Action> actions = {
      {"data.secret", {{"kind", "aws_key"}, {"count", "2"}, {"at", "prompt"}}},
      {"data.secret", {{"kind", "github_token"}, {"count", "1"}, {"at", "arguments.body"}}},
      {"data.secret", {{"kind", "pem"}, {"count", "x"}, {"at", "arguments.a"}}},
  };
  Decision d = Evaluate(c, actions, At(0));
  EXPECT_EQ(d.verdict, "ask");
  // Three matches of one rule become one line: its text once, then the findings in action order,
  // parted by semicolons.
  EXPECT_EQ(Reason(d, true),
            "Tessarin guard [guard.secrets]: " + DefaultSecretsRule().say +
                " Found: 2 × aws_key at prompt; GitHub token at arguments.body; pem at arguments.a. (The developer "
                "can allow it once from their terminal: tessarin guard allow guard.secrets --for 1h)");

  std::string sentence = " Approving it lets the same action through for the rest of this session.";
  // A plain path under a rule with no remember setting is the case in which the sentence is
  // promised, provided the caller passes true.
  Decision w = Evaluate(c, {{"file.write", {{"path", "/p/x"}}}}, At(0));
  EXPECT_NE(Reason(w, true).find(sentence), std::string::npos);
  EXPECT_EQ(Reason(w, false).find(sentence), std::string::npos);
  // The path is itself a glob and names no single file, so there is no one action an approval
  // could be held for.
  Decision glob = Evaluate(c, {{"file.write", {{"path", "/p/*.json"}}}}, At(0));
  EXPECT_EQ(Reason(glob, true).find(sentence), std::string::npos);
  // This rule's "never" rules the sentence out.
  Decision mcp = Evaluate(c, {{"mcp.call", {{"server", "s"}}}}, At(0));
  EXPECT_EQ(Reason(mcp, true).find(sentence), std::string::npos);
}

TEST(Evaluation, Remembers) {
  struct Case {
    std::string kind, remember;
    std::map<std::string, std::string> fields;
    bool want;
  };
  // With remember empty, a file action is remembered if its path is settled. A missing path, an
  // unresolved mark, a "$" or a backtick in any field shown means that the same text could act on
  // something else next time. mcp.call needs "session" spelled out, and git.push is not remembered
  // even then.
  const std::vector<Case> cases = {
      {"file.write", "", {{"path", "/a"}}, true},
      {"file.read", "never", {{"path", "/a"}}, false},
      {"shell.rm_recursive", "", {}, false},
      {"shell.rm_recursive", "", {{"path", "/a"}, {"unresolved", "true"}}, false},
      {"file.write", "", {{"path", "/a/$X"}}, false},
      {"file.write", "", {{"path", "/a"}, {"via", "`x`"}}, false},
      {"mcp.call", "", {{"server", "s"}}, false},
      {"mcp.call", "session", {{"server", "s"}}, true},
      {"git.push", "session", {{"branch", "main"}}, false},
  };
  for (const auto& c : cases) {
    // Only the remember setting and the action are filled in, so the answer cannot hang on the
    // verdict or the rule id.
    Match m;
    m.rule.remember = c.remember;
    m.action = {c.kind, c.fields};
    EXPECT_EQ(Remembers(m), c.want) << c.kind << " " << c.remember;
  }
}

// Every action against every rule in the merged order, as the rules read: Evaluate
// takes the conditions apart once per call and skips patterns by the bytes they need,
// and must answer the same.
Decision PlainWalk(const Config& c, const std::vector<Action>& actions, const lib::Time& now) {
  Decision d;
  for (const Action& a : actions) {
    for (const Rule& r : c.rules) {
      // where and unless pull in opposite directions: an empty where lets every action through,
      // whereas an empty unless must be skipped, or it would match everything and switch the rule
      // off.
      if (!AnyGlob(r.action, a.kind) || !WhereMatches(r.where, a)) continue;
      if (!r.unless.empty() && WhereMatches(r.unless, a)) continue;
      // An optional test in code, on top of the conditions; a rule without one is decided by its
      // patterns.
      if (r.match && !r.match(a)) continue;
      Match m{r, a, false, std::nullopt, false};
      for (const Exception& x : c.exceptions) {
        // Built-ins take no exception, and an until equal to now has already ended. The break
        // below makes the first fitting exception the one recorded.
        if (!r.builtin && x.rule == r.id && x.until > now && WhereMatches(x.where, a)) {
          m.excepted = true;
          m.exception = x;
          break;
        }
      }
      // Strictly stronger, so a tie keeps the verdict already set. Shadow rules and excepted
      // matches are still listed, but leave the verdict alone.
      if (!r.shadow && !m.excepted && VerdictStrength(r.verdict) > VerdictStrength(d.verdict)) d.verdict = r.verdict;
      (r.shadow ? d.shadow : d.matches).push_back(m);
    }
  }
  return d;
}

// Turns a decision into text that keeps the order of both lists, so one string comparison covers
// the verdict, matches, shadows and exceptions, and a failure can be read.
std::string Summary(const Decision& d) {
  std::string out = "verdict=" + d.verdict;
  for (const auto* list : {&d.matches, &d.shadow}) {
    out += list == &d.matches ? "\nmatches:" : "\nshadow:";
    for (const Match& m : *list) {
      // Path and branch are written with nothing between them. With neither, the line ends in a
      // space, which is why the mcp.call line looked for below has two spaces before "excepted".
      out += "\n  " + m.rule.id + " on " + m.action.kind + " " + m.action.Get("path") + m.action.Get("branch");
      if (m.excepted) out += " excepted by " + m.exception->note;
    }
  }
  return out;
}

TEST(Evaluation, OncePerCallAgreesWithThePlainWalk) {
  Config c;
  c.rules = Builtins("/home/u");
  // Appends, so the order of the calls below is the merged order. Ids are not checked for repeats,
  // which lets two rules share one.
  auto add = [&](std::string id, std::string action, std::string verdict, Conditions where = {},
                 Conditions unless = {}, bool shadow = false) {
    Rule r = MakeRule(std::move(id), std::move(action), std::move(verdict), std::move(where));
    r.unless = std::move(unless);
    r.shadow = shadow;
    c.rules.push_back(std::move(r));
  };
  add("gh-any", "gh.*", "ask", {{"repo", "acme/*"}});
  add("everything", "*", "deny", {{"path", "*/secrets/*|*.pem"}});
  // The "?" stands for exactly one character: release/1 fits and release/10 does not.
  add("push-or-gh", "git.push|gh.*", "ask", {{"branch", "main|release/?"}});
  // The negation covers both alternatives, so the rule fires on paths outside build and dist.
  add("not-build", "shell.rm_recursive", "ask", {{"path", "!*/build/*|*/dist/*"}}, {}, true);
  add("unless", "git.push", "ask", {{"branch", "*"}}, {{"current_branch", "scratch/*"}});
  add("empty-via", "file.write", "ask", {{"via", ""}});
  add("comma", "mcp.call", "ask", {{"server", "mail"}});
  add("question", "file.?rite", "ask", {{"path", "/srv/??" "?/*"}});
  // The two escaped bytes are é in UTF-8, which tries the byte-based skipping on values above 127.
  add("accent", "file.write", "ask", {{"path", "*caf\xc3\xa9*"}});
  add("every-write", "file.write", "ask");
  add("two-fields", "git.push", "deny", {{"branch", "main"}, {"force", "true"}});
  add("every-write", "file.write", "deny", {{"path", "*"}});  // a second rule of that id
  add("stars", "file.*", "ask", {{"path", "**x**"}});
  // The same alternative on two fields, and in a rule's where and unless.
  add("caf-path", "file.write", "ask", {{"path", "*caf*"}});
  // None of the actions has "caf" in via, so this rule must stay silent even though the same
  // pattern fits some of their paths.
  add("caf-via", "file.write", "ask", {{"via", "*caf*"}});
  // Whatever satisfies this where also satisfies the unless, so the rule can never fire.
  add("caf-both", "file.write", "ask", {{"path", "*caf*"}}, {{"path", "*caf*|*x"}});
  // More alternatives than the first table holds.
  for (int i = 0; i < 300; ++i) {
    // The first alternative differs from rule to rule and the second is the same in all 300, so a
    // path with "secrets" in it fires every one, while /deploy/7/ fires many-7 alone.
    add("many-" + std::to_string(i), "file.write", "ask", {{"path", "*/deploy/" + std::to_string(i) + "/*|*secrets*"}});
  }

  auto until = [](std::int64_t s) { return At(s); };
  // Evaluated at 1000, the ones ending at 2000 are live and the one ending at 500 is not, although
  // its "*" would fit any path. Both "comma" entries hold, so list order decides between them.
  c.exceptions = {
      {"everything", {{"path", "/tmp/*"}}, until(2000), "tmp", ""},
      {"everything", {{"path", "*"}}, until(500), "expired", ""},
      {"push-or-gh", {{"repo", "other/*"}}, until(2000), "other repos", ""},
      {"push-or-gh", {{"branch", "release/*"}}, until(2000), "releases", ""},
      {"guard.protect-hooks", {}, until(2000), "never for built-ins", ""},
      {"comma", {}, until(2000), "first", ""},
      {"comma", {}, until(2000), "second", ""},
  };

  // The first push comes again at the end, so a repeated action must be reported again.
  // "/x/other,/x/dist/y" is a list with one item inside dist, which is enough to fail the negated
  // rule. "files,mail" contains the server "mail", and "mailbox" does not.
  std::vector<Action> actions = {
      {"git.push", {{"branch", "@current"}, {"current_branch", "main"}, {"force", "true"}}},
      {"git.push", {{"branch", "release/1"}}},
      {"git.push", {{"branch", "release/10"}, {"current_branch", "scratch/x"}}},
      {"gh.pr_merge", {{"repo", "acme/web"}, {"branch", "main"}}},
      {"gh.pr_merge", {{"repo", "other/web"}, {"branch", "main"}}},
      {"file.write", {{"path", "/srv/app/secrets/k"}, {"via", "sed -i"}}},
      {"file.write", {{"path", "/tmp/secrets/k"}}},
      {"file.write", {{"path", "/home/u/.claude/settings.json"}, {"via", "apply_patch"}}},
      {"file.write", {{"path", "/srv/caf\xc3\xa9/x"}, {"via", ""}}},
      {"file.write", {{"path", "/srv/cafe/x"}}},
      {"file.write", {{"path", "/srv/deploy/7/x"}, {"via", "x"}}},
      {"file.read", {{"path", "/srv/abc/key.pem"}}},
      {"shell.rm_recursive", {{"path", "/x/build/y"}}},
      {"shell.rm_recursive", {{"path", "/x/other"}}},
      {"shell.rm_recursive", {{"path", "/x/other,/x/dist/y"}}},
      {"mcp.call", {{"server", "files,mail"}}},
      {"mcp.call", {{"server", "mailbox"}}},
      {"guard.self", {{"sub", "allow"}}},
      {"git.push", {{"branch", "@current"}, {"current_branch", "main"}, {"force", "true"}}},
  };
  Decision got = Evaluate(c, actions, At(1000));
  Decision want = PlainWalk(c, actions, At(1000));
  // Order is part of the comparison: actions on the outside, rules within each. The literal checks
  // that follow guard against both walks being wrong in the same way, or both being empty.
  EXPECT_EQ(Summary(got), Summary(want));
  // The walk is not idle: each kind of rule above meets an action it fires on.
  EXPECT_EQ(got.verdict, "deny");
  EXPECT_GE(got.matches.size(), 25u) << Summary(got);
  // Of the three removals, only /x/other lies outside both build and dist.
  ASSERT_EQ(got.shadow.size(), 1u) << Summary(got);
  EXPECT_EQ(got.shadow[0].action.Get("path"), "/x/other");
  std::string summary = Summary(got);
  for (std::string_view line :
       {"everything on file.write /tmp/secrets/k excepted by tmp", "push-or-gh on git.push release/1 excepted by releases",
        "comma on mcp.call  excepted by first", "accent on file.write /srv/caf\xc3\xa9/x",
        "guard.protect-hooks on file.write /home/u/.claude/settings.json", "question on file.write /srv/app/secrets/k",
        "everything on file.read /srv/abc/key.pem"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  }
  // "cafe" has a plain e where the pattern needs the two bytes of é.
  EXPECT_EQ(summary.find("accent on file.write /srv/cafe/x"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("empty-via"), std::string::npos) << summary;  // an empty value matches nothing
  EXPECT_NE(summary.find("caf-path on file.write /srv/cafe/x"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("caf-via"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("caf-both"), std::string::npos) << summary;
  EXPECT_NE(summary.find("many-7 on file.write /srv/deploy/7/x"), std::string::npos) << summary;
  // many-8 shares its second alternative with many-7, but this path has no "secrets" in it, so a
  // mix-up between their first alternatives would show here.
  EXPECT_EQ(summary.find("many-8 on file.write /srv/deploy/7/x"), std::string::npos) << summary;
  // The last of the 300 fires through the shared alternative, so rules past the first table's size
  // are still looked at.
  EXPECT_NE(summary.find("many-299 on file.write /srv/app/secrets/k"), std::string::npos) << summary;
}

}  // namespace
}  // namespace guard
