// The team state file, the organisation rules installation and the team notice.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "guard/notice.h"
#include "guard/team.h"
#include "guard/testutil.h"

namespace guard {
namespace {

using guard::testing::AtText;

namespace fs = std::filesystem;
using lib::testing::ReadText;
using testing::WriteFile;


// Finds staged files left behind, by the prefix StageOrgRules gives them. With the error code
// passed in, a missing guard directory yields an empty list instead of an exception.
std::vector<std::string> Staged(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(GuardDir(home), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".org-rules-")) out.push_back(name);
  }
  return out;
}

class TeamFiles : public ::testing::Test {
 protected:
  // Has to stay declared before home, which is initialised from it.
  lib::testing::TempDir dir;
  std::string home = dir.str();

  // The smallest record LoadTeam accepts: org and api set, all else at its default.
  TeamConfig Member() {
    TeamConfig t;
    t.Org = "org_1";
    t.API = "https://velmora.example/velmora";
    return t;
  }
};

TEST_F(TeamFiles, SavedRecordKeepsTimesAndLeavesEmptyFieldsOut) {
  TeamConfig t = Member();
  t.JoinedAt = AtText("2026-03-01T09:30:00.25Z");
  // A lib::Error is true when it holds a failure, so ASSERT_FALSE here means the save worked.
  ASSERT_FALSE(SaveTeam(home, t));
  // Compares the whole text, which pins the member order, the indentation, the missing final
  // newline and the zero times that are written although unset.
  EXPECT_EQ(ReadText(TeamPath(home)),
            "{\n"
            "  \"org\": \"org_1\",\n"
            "  \"api\": \"https://velmora.example/velmora\",\n"
            "  \"last_sync\": \"0001-01-01T00:00:00Z\",\n"
            "  \"last_success\": \"0001-01-01T00:00:00Z\",\n"
            "  \"joined_at\": \"2026-03-01T09:30:00.25Z\",\n"
            "  \"decisions_sent_through\": \"0001-01-01T00:00:00Z\",\n"
            "  \"counts_sent_through\": \"0001-01-01T00:00:00Z\",\n"
            "  \"counts_full_at\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(TeamPath(home).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: owner only for the
  // file, and for the directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(GuardDir(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Gives every field a value other than its default, because EncodeTeam omits most defaults and a
// field lost on the way would otherwise go unnoticed.
TEST_F(TeamFiles, EveryFieldSurvivesARoundTrip) {
  TeamConfig t = Member();
  t.LastSync = AtText("2026-03-01T10:00:00Z");
  t.PolicyVersion = 7;
  t.LastError = "fetch policy: 500\nupload";
  t.LastSuccess = AtText("2026-02-28T10:00:00Z");
  t.JoinedAt = AtText("2026-01-01T00:00:00Z");
  t.AuthFailed = true;
  t.RejectedPolicyVersion = 8;
  t.ShareDecisions = true;
  t.DecisionsSentThrough = AtText("2026-03-01T09:00:00.5+01:00");
  t.CountsSentThrough = AtText("2026-03-01T10:00:01Z");
  t.CountsFullAt = AtText("2026-03-01T10:00:02Z");
  t.CountsCaps = "h-r";
  t.IntentOrgs = {"acme", "beta"};
  t.IntentOrgsKnown = true;
  t.MinCLIVersion = "v1.2.3";
  t.MinPluginVersion = "0.1.0";
  ASSERT_FALSE(SaveTeam(home, t));
  auto back = LoadTeam(home);
  ASSERT_TRUE(back);
  // Compared as encoded text since TeamConfig declares no equality, so the check covers the fields
  // EncodeTeam writes.
  EXPECT_EQ(EncodeTeam(*back), EncodeTeam(t));
  // The decision mark keeps the offset of the event it copies.
  EXPECT_NE(ReadText(TeamPath(home)).find("\"2026-03-01T09:00:00.5+01:00\""), std::string::npos);
}

TEST_F(TeamFiles, IncompleteOrMalformedFilesReadAsNoTeam) {
  // In turn: no api, no org, text that is not JSON, JSON that is not an object, a time that does
  // not parse, and a number given as a string.
  for (const char* text : {R"({"org":"org_1"})", R"({"api":"https://x"})", "not json", "[1]",
                           R"({"org":"o","api":"https://x","last_sync":"yesterday"})",
                           R"({"org":"o","api":"https://x","policy_version":"3"})"}) {
    WriteFile(TeamPath(home), text);
    EXPECT_FALSE(LoadTeam(home)) << text;
    // The overload that takes home loads the record first, so without a readable team no sync is
    // due, even though no last sync is known.
    EXPECT_FALSE(SyncDue(home, AtText("2026-03-01T00:00:00Z"), std::chrono::minutes(15))) << text;
  }
  // The counterpart to the cases above: with just the two required members the file loads, so the
  // refusals come from what each case lacks or gets wrong.
  WriteFile(TeamPath(home), R"({"org":"o","api":"https://x"})");
  EXPECT_TRUE(LoadTeam(home));
}

TEST(TeamState, AuthErrorTextAndNeedsLogin) {
  struct Case {
    std::string text;
    bool want;
  };
  // Covers mixed case and markers inside longer text. The 500 error shows that an ordinary upload
  // failure does not ask for a sign-in.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"fetch policy: 401 Unauthorized", true},
                                         {"fetch policy: not_logged_in: not signed in", true},
                                         {"upload: Token_Expired", true},
                                         {"POST /v1/guard/counts: 500 boom", false},
                                         {"invalid_refresh_token", true}}) {
    EXPECT_EQ(IsAuthErrorText(c.text), c.want) << c.text;
    TeamConfig t;
    t.LastError = c.text;
    EXPECT_EQ(t.NeedsLogin(), c.want) << c.text;
  }
  // The flag alone, with an empty LastError, must be enough.
  TeamConfig failed;
  failed.AuthFailed = true;
  EXPECT_TRUE(failed.NeedsLogin());
}

TEST_F(TeamFiles, SyncDueAfterTheIntervalOrWhenNeverSynced) {
  TeamConfig t = Member();
  ASSERT_FALSE(SaveTeam(home, t));
  lib::Time last = AtText("2026-03-01T10:00:00Z");
  EXPECT_TRUE(SyncDue(home, last, std::chrono::minutes(15)));  // never synced
  t.LastSync = last;
  ASSERT_FALSE(SaveTeam(home, t));
  struct Case {
    std::chrono::minutes after;
    bool want;
  };
  // With the last sync at 10:00 the clock reads 10:14, 10:15 and 09:30. Exactly 15 minutes is
  // already due; 09:30 gives minus 30 minutes, which is below the interval.
  for (const Case& c : std::vector<Case>{{std::chrono::minutes(14), false},
                                         {std::chrono::minutes(15), true},
                                         {std::chrono::minutes(-30), false}}) {
    EXPECT_EQ(SyncDue(home, last.Add(c.after), std::chrono::minutes(15)), c.want) << c.after.count();
  }
}

TEST_F(TeamFiles, ResetAfterLoginClearsOnlyASignInFailure) {
  TeamConfig t = Member();
  t.LastSync = AtText("2026-03-01T10:00:00Z");
  t.LastError = "POST /v1/guard/counts: 500 boom";
  ASSERT_FALSE(SaveTeam(home, t));
  // Put in place so that the test can see whether the reset removes it: it must survive the first
  // call and be gone after the second.
  WriteFile(NoticePath(home), "{}");
  std::string before = ReadText(TeamPath(home));
  ResetAfterLogin(home);
  // A server error is no sign-in failure, so the reset returns before saving and the file stays
  // the same byte for byte.
  EXPECT_EQ(ReadText(TeamPath(home)), before);
  EXPECT_TRUE(fs::exists(NoticePath(home)));

  // AuthFailed stays false here, so the error text alone has to trigger the reset.
  t.LastError = "fetch policy: token_expired";
  ASSERT_FALSE(SaveTeam(home, t));
  ResetAfterLogin(home);
  auto after = LoadTeam(home);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->LastError, "");
  EXPECT_FALSE(after->AuthFailed);
  EXPECT_TRUE(after->LastSync.IsZero());
  EXPECT_FALSE(fs::exists(NoticePath(home)));
}

TEST_F(TeamFiles, InstallingAPolicy) {
  const std::string good = "rules:\n  - id: org.no-push\n    action: git.push\n    verdict: deny\n    say: no\n";
  ASSERT_FALSE(InstallOrgRules(home, good));
  EXPECT_EQ(ReadText(OrgRulesPath(home)), good);
  auto rules = TeamRules(home);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].id, "org.no-push");

  // A policy that does not load names the installed file, never the staged one, and
  // leaves the previous policy in force.
  for (const std::string& bad :
       {std::string("rules: [unclosed"), std::string("rules:\n  - id: x\n    action: git.push\n    verdict: maybe\n"),
        std::string("allow_values: [\"a*\"]\n")}) {
    // The good policy is still installed in each round, because the round before failed to replace
    // it. The three texts are unclosed YAML, a rule with the verdict "maybe", and a file with
    // allow_values but no rules.
    lib::Error err = InstallOrgRules(home, bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.Holds<PolicyLoadError>());
    EXPECT_TRUE(err.Message().starts_with("org-rules.yaml")) << err.Message();
    EXPECT_EQ(err.Message().find(".org-rules-"), std::string::npos) << err.Message();
    EXPECT_EQ(ReadText(OrgRulesPath(home)), good);
    EXPECT_TRUE(Staged(home).empty());
  }

  // An empty policy removes the file, also when there is none.
  ASSERT_FALSE(InstallOrgRules(home, ""));
  EXPECT_FALSE(fs::exists(OrgRulesPath(home)));
  ASSERT_FALSE(InstallOrgRules(home, ""));
  auto none = TeamRules(home);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TeamFiles, ARenameThatKeepsFailingGivesUpAndLeavesTheOldFile) {
  // Installed through the real rename, so there is an old file whose survival can be checked at
  // the end.
  ASSERT_FALSE(SaveOrgRules(home, "rules: []\n"));
  RenameFunc saved = OrgRulesRename();
  int attempts = 0;
  // Counts through a reference to a local variable, so this function must be replaced before the
  // test returns.
  OrgRulesRename() = [&](const char*, const char*) {
    ++attempts;
    errno = EBUSY;
    return -1;
  };
  auto start = std::chrono::steady_clock::now();
  lib::Error err = SaveOrgRules(home, "rules: [] # new\n");
  auto took = std::chrono::steady_clock::now() - start;
  // Put back before the next ASSERT, which returns from the test when it fails and would leave the
  // failing rename in place for later tests in the process.
  OrgRulesRename() = saved;
  ASSERT_TRUE(err);
  EXPECT_EQ(attempts, 6);
  // The pauses add up to 20 + 40 + 60 + 80 + 100 = 300 ms; the bound leaves 10 ms of slack.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_EQ(ReadText(OrgRulesPath(home)), "rules: []\n");
  EXPECT_TRUE(Staged(home).empty());
}

class Notice : public TeamFiles {
 protected:
  lib::Time now = AtText("2026-03-01T10:00:00Z");
  // Returns void because ASSERT macros need that. A failure here ends this helper but not the test
  // that called it.
  void Save(const TeamConfig& t) { ASSERT_FALSE(SaveTeam(home, t)); }
};

TEST_F(Notice, NothingToSayTouchesNoFile) {
  Save(Member());
  // A healthy record yields no notice and must not create the notice file; further down, the same
  // holds for the text when there is no team at all.
  EXPECT_EQ(TeamNotice(home, "s1", now), "");
  EXPECT_FALSE(fs::exists(NoticePath(home)));
  fs::remove(TeamPath(home));
  EXPECT_EQ(TeamNotice(home, "s1", now), "");
}

TEST_F(Notice, ShownOnceAnHourPerSession) {
  TeamConfig t = Member();
  t.AuthFailed = true;
  t.RejectedPolicyVersion = 4;  // a sign-in problem wins
  Save(t);
  EXPECT_EQ(TeamNotice(home, "s1", now), kNotSignedInNotice);
  // At 10:59 the notice for s1 is 59 minutes old and stays quiet, while s2 has its own entry and
  // gets its first one.
  EXPECT_EQ(TeamNotice(home, "s1", now.Add(std::chrono::minutes(59))), "");
  EXPECT_EQ(TeamNotice(home, "s2", now.Add(std::chrono::minutes(59))), kNotSignedInNotice);
  // Due again at exactly 60 minutes. This also shows that the quiet call at 10:59 did not move the
  // recorded time, or only one minute would have passed.
  EXPECT_EQ(TeamNotice(home, "s1", now.Add(std::chrono::minutes(60))), kNotSignedInNotice);
  // An empty session id is recorded under the key "-", which the next check looks for in the file.
  EXPECT_EQ(TeamNotice(home, "", now), kNotSignedInNotice);
  EXPECT_NE(ReadText(NoticePath(home)).find("\"-\":"), std::string::npos);
  // The clock was set back: the recorded time lies ahead, so the notice comes again.
  EXPECT_EQ(TeamNotice(home, "s1", now.Add(-std::chrono::hours(2))), kNotSignedInNotice);
  struct stat st {};
  ASSERT_EQ(::stat(NoticePath(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Notice, EntriesOlderThanADayArePrunedOnTheNextWrite) {
  TeamConfig t = Member();
  t.AuthFailed = true;
  Save(t);
  // Now is 10:00 on 1 March 2026, so "day" is exactly 24 hours old and is kept, while "old" is one
  // second past that and is dropped.
  WriteFile(NoticePath(home), R"({"login_notice_shown":{"day":"2026-02-28T10:00:00Z","old":"2026-02-28T09:59:59Z"}})");
  // The notice has to be shown here, since pruning happens only when the file is written.
  EXPECT_EQ(TeamNotice(home, "s1", now), kNotSignedInNotice);
  std::string text = ReadText(NoticePath(home));
  EXPECT_NE(text.find("\"day\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"old\""), std::string::npos) << text;
}

TEST_F(Notice, AFileThatCannotBeWrittenShowsNothing) {
  TeamConfig t = Member();
  t.AuthFailed = true;
  Save(t);
  fs::create_directories(NoticePath(home));  // a directory where the file should be
  // The hourly limit rests on this file, so a notice that cannot be recorded is held back even
  // though the sign-in has failed.
  EXPECT_EQ(TeamNotice(home, "s1", now), "");
}

TEST(NoticeText, RejectedPolicy) {
  TeamConfig t;
  t.RejectedPolicyVersion = 7;
  t.PolicyVersion = 6;
  EXPECT_EQ(RejectedNoticeText(t),
            "Tessarin guard: team policy v7 does not load on this CLI, so v6 is still enforced. Update tessarin or ask "
            "your admin to fix the policy.");
  // Version 0 means no policy is installed, so the text must say that none is enforced instead of
  // naming a "v0".
  t.PolicyVersion = 0;
  EXPECT_EQ(RejectedNoticeText(t),
            "Tessarin guard: team policy v7 does not load on this CLI, so no team policy is enforced yet. Update "
            "tessarin or ask your admin to fix the policy.");
}

}  // namespace
}  // namespace guard
