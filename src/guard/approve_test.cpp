// Session approvals: what is remembered, for how long, in which hosts and modes, and
// what happens to a store that cannot be trusted.
#include <gtest/gtest.h>

#include "guard/approve.h"
#include "guard/check_testutil.h"
#include "guard/seen.h"

namespace guard {
namespace {

using testing::At;

// The defaults describe a plain asking rule, so each test spells out only what differs from that.
Rule ApproveRule(std::string id, std::string action, std::string verdict = "ask", std::string remember = "") {
  Rule r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.verdict = std::move(verdict);
  r.remember = std::move(remember);
  r.say = "s";
  return r;
}

Action Write(std::string path) { return Action{"file.write", {{"path", std::move(path)}}}; }

// Builds a decision without running the guard, taking the strongest verdict among the rules, the
// same way ApplyApprovals works it out again. The two false values are the excepted and remembered
// flags.
Decision Ask(std::vector<std::pair<Rule, Action>> ms) {
  Decision d;
  for (auto& [r, a] : ms) {
    if (VerdictStrength(r.verdict) > VerdictStrength(d.verdict)) d.verdict = r.verdict;
    d.matches.push_back({r, a, false, std::nullopt, false});
  }
  return d;
}

class ApprovalTest : public ::testing::Test {
 protected:
  // Has to be declared before home, whose initializer reads its path; members are initialized in
  // the order of their declaration.
  lib::testing::TempDir dir;
  std::string home = dir.str();
  // A fixed moment, so the age limits are tested with exact offsets and not against the real
  // clock.
  lib::Time t0 = At(1'800'000'000);

  // One asked call that ran: noted, then approved with the same actions.
  void AskAndRun(const Decision& d, const std::string& id, const lib::Time& at) {
    NotePending(home, "s1", id, "claude-code", "default", d, at);
    std::vector<Action> ran;
    // Reports the very actions that were asked about, so each noted key finds its action digest
    // and is approved.
    for (const auto& m : d.matches) ran.push_back(m.action);
    ApprovePending(home, "s1", id, [&] { return ran; }, at);
  }
  // ApplyApprovals only reads the store, so a test can ask at a later time and then at an earlier
  // one without changing what is stored.
  std::string Verdict(const Decision& d, const lib::Time& at) { return ApplyApprovals(home, "s1", at, d).verdict; }
};

TEST_F(ApprovalTest, AnApprovedWriteIsRememberedForADay) {
  Decision d = Ask({{ApproveRule("t.write", "file.write"), Write("/w/a.txt")}});
  // No store exists yet, so loading gives nothing and the ask comes back unchanged.
  EXPECT_EQ(Verdict(d, t0), "ask");
  AskAndRun(d, "t1", t0);
  Decision later = ApplyApprovals(home, "s1", t0.Add(std::chrono::hours(23)), d);
  EXPECT_EQ(later.verdict, "");
  ASSERT_EQ(later.matches.size(), 1u);
  EXPECT_TRUE(later.matches[0].remembered);
  // One second past 24 hours puts the cutoff at t0 + 1, just after the approval's time of t0.
  EXPECT_EQ(Verdict(d, t0.Add(std::chrono::hours(24) + std::chrono::seconds(1))), "ask");

  // These run at t0, where the approval is still in force, so only the changed path, rule id or
  // session can bring the ask back.
  EXPECT_EQ(Verdict(Ask({{ApproveRule("t.write", "file.write"), Write("/w/b.txt")}}), t0), "ask") << "another path";
  EXPECT_EQ(Verdict(Ask({{ApproveRule("t.other", "file.write"), Write("/w/a.txt")}}), t0), "ask") << "another rule";
  EXPECT_EQ(ApplyApprovals(home, "s2", t0, d).verdict, "ask") << "another session";
}

TEST_F(ApprovalTest, WhatMayBeRemembered) {
  struct Case {
    std::string name;
    Rule rule;
    Action action;
    bool want;
  };
  // Rows are close to one another so that a single property decides each: the two MCP rows differ
  // only in the rule's remember value, while git.push stays false even with "session".
  const std::vector<Case> cases = {
      {"rm of a resolved path", ApproveRule("r", "shell.rm_recursive"), Action{"shell.rm_recursive", {{"path", "/w/b"}}}, true},
      {"rm with a glob", ApproveRule("r", "shell.rm_recursive"), Action{"shell.rm_recursive", {{"path", "/w/build*"}}}, false},
      {"rm with a variable", ApproveRule("r", "shell.rm_recursive"), Action{"shell.rm_recursive", {{"path", "/w/$X"}}}, false},
      {"rm unresolved", ApproveRule("r", "shell.rm_recursive"),
       Action{"shell.rm_recursive", {{"path", "/w"}, {"unresolved", "true"}}}, false},
      {"write without a path", ApproveRule("r", "file.write"), Action{"file.write", {}}, false},
      {"mcp call by default", ApproveRule("r", "mcp.call"), Action{"mcp.call", {{"server", "s"}}}, false},
      {"mcp call when the rule says session", ApproveRule("r", "mcp.call", "ask", "session"),
       Action{"mcp.call", {{"server", "s"}}}, true},
      {"never", ApproveRule("r", "file.write", "ask", "never"), Write("/w/a"), false},
      {"git push whatever the rule says", ApproveRule("r", "git.push", "ask", "session"), Action{"git.push", {{"path", "/w"}}},
       false},
      {"a deny", ApproveRule("r", "file.write", "deny"), Write("/w/a"), false},
  };
  for (const auto& c : cases) {
    Match m{c.rule, c.action, false, std::nullopt, false};
    EXPECT_EQ(Rememberable(m), c.want) << c.name;
  }
  // Same rule and action shape as an accepted write, with only the excepted flag set.
  Match excepted{ApproveRule("r", "file.write"), Write("/w/a"), true, std::nullopt, false};
  EXPECT_FALSE(Rememberable(excepted));
  // An MCP call passes without a path, although the table above shows that its approval is not
  // remembered by default.
  EXPECT_TRUE(Identifies(Action{"mcp.call", {{"server", "s"}}}));
  EXPECT_FALSE(Identifies(Action{"file.read", {{"path", "/a"}, {"via", "cat `x`"}}}));
}

TEST_F(ApprovalTest, OnlyHostsThatPromptNoteAsks) {
  struct Case {
    std::string host, mode;
    bool want;
  };
  const std::vector<Case> cases = {
      {"claude-code", "", true},      {"claude-code", "default", true},  {"claude-code", "acceptEdits", true},
      {"claude-code", "plan", true},  {"claude-code", "auto", true},     {"claude-code", "bypassPermissions", false},
      {"claude-code", "dontAsk", false}, {"cursor", "", true},           {"cursor", "default", false},
      {"droid", "off", true},         {"droid", "spec", true},           {"droid", "auto-high", false},
      {"other", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPrompts(c.host, c.mode), c.want) << c.host << " " << c.mode;

  Decision d = Ask({{ApproveRule("t.write", "file.write"), Write("/w/a.txt")}});
  // HostPrompts refuses this mode, so NotePending returns before it opens or creates a store,
  // which the missing file proves.
  NotePending(home, "s1", "t1", "claude-code", "bypassPermissions", d, t0);
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "s1"))) << "nothing noted";
  // With no store to load, the report that the call ran ends early and creates no approval.
  ApprovePending(home, "s1", "t1", [&] { return std::vector<Action>{Write("/w/a.txt")}; }, t0);
  EXPECT_EQ(Verdict(d, t0), "ask");
  NotePending(home, "s1", "", "claude-code", "default", d, t0);
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "s1"))) << "no call id";
}

TEST_F(ApprovalTest, OnlyTheActionsThatRanAreApproved) {
  Rule a = ApproveRule("r.a", "file.write"), b = ApproveRule("r.b", "file.write");
  // Both rules match the same action, so the one reported action digest approves two different
  // rule digests.
  Decision both = Ask({{a, Write("/w/x")}, {b, Write("/w/x")}});
  AskAndRun(both, "t1", t0);
  EXPECT_EQ(Verdict(both, t0), "") << "one approved run approves both rules";
  Rule c = ApproveRule("r.c", "file.write");
  Decision added = Ask({{a, Write("/w/x")}, {c, Write("/w/x")}});
  // r.a is still approved and is marked, while r.c has no digest in the store. The verdict worked
  // out over the remaining match is therefore "ask".
  Decision after = ApplyApprovals(home, "s1", t0, added);
  EXPECT_EQ(after.verdict, "ask") << "a rule added since is still asked";
  EXPECT_TRUE(after.matches[0].remembered);
  EXPECT_FALSE(after.matches[1].remembered);

  Decision y = Ask({{a, Write("/w/y")}});
  NotePending(home, "s1", "t2", "claude-code", "default", y, t0);
  // The digest of "/w/other" equals no noted action digest, so t2 is used up without approving
  // anything.
  ApprovePending(home, "s1", "t2", [] { return std::vector<Action>{Write("/w/other")}; }, t0);
  EXPECT_EQ(Verdict(y, t0), "ask") << "the call that ran no longer yields the asked action";
  // Noted but not reported as run: the digests sit under pending, where ApplyApprovals does not
  // look.
  NotePending(home, "s1", "t3", "claude-code", "default", y, t0);
  EXPECT_EQ(Verdict(y, t0), "ask") << "a declined call stays pending and approves nothing";
  // 25 hours are 90000 seconds, past the limit of 86400. Had the call been approved, the approval
  // would carry the later time and the check below would give an empty verdict.
  ApprovePending(home, "s1", "t3", [] { return std::vector<Action>{Write("/w/y")}; },
                 t0.Add(std::chrono::hours(25)));
  EXPECT_EQ(Verdict(y, t0.Add(std::chrono::hours(25))), "ask") << "a pending ask older than a day approves nothing";
}

TEST_F(ApprovalTest, StoreHoldsDigestsOnlyAndIsOwnerOnly) {
  Decision d = Ask({{ApproveRule("t.write", "file.write"), Write("/w/secret-name.txt")}});
  AskAndRun(d, "t1", t0);
  std::string text = lib::testing::ReadText(ApprovalPath(home, "s1"));
  // Neither part of the path nor the rule id may show up in the file as plain text.
  EXPECT_EQ(text.find("secret-name"), std::string::npos) << text;
  EXPECT_EQ(text.find("t.write"), std::string::npos) << text;
  auto v = lib::json::Parse(text);
  ASSERT_TRUE(v);
  // The first eight characters of the dump are {"key":" and so pin the key as the first member.
  EXPECT_EQ(lib::json::Dump(*v).substr(0, 8), R"({"key":")");
  // 32 random bytes in hex make 64 digits.
  EXPECT_EQ((*v)["key"].get<std::string>().size(), 64u);
  struct stat st;
  ASSERT_EQ(::stat(ApprovalPath(home, "s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Ids with a dot or with 129 characters get no path at all, and an empty path makes both
  // NotePending and ApprovePending return early.
  EXPECT_EQ(ApprovalPath(home, "a.b"), "");
  EXPECT_EQ(ApprovalPath(home, std::string(129, 'a')), "");
  EXPECT_EQ(ApprovalPath(home, "s-1_A"), home + "/.tessarin/guard/seen/s-1_A.approvals.json");
}

TEST_F(ApprovalTest, AStoreThatCannotBeTrustedCountsAsNoneAndIsReplaced) {
  Decision d = Ask({{ApproveRule("t.write", "file.write"), Write("/w/a.txt")}});
  AskAndRun(d, "t1", t0);
  std::string path = ApprovalPath(home, "s1");
  // Parsed and kept before the file is overwritten; the forged store further down is built from
  // this copy.
  auto v = *lib::json::Parse(lib::testing::ReadText(path));
  const std::string good_key = v["key"].get<std::string>();

  // Each text breaks one thing: the syntax, the key's length, its hex digits (62 good ones and
  // "zz" still make 64), the type of a time, the type of "pending".
  const std::vector<std::string> bad = {
      "not json",
      R"({"key":"abcd","approved":{}})",
      R"({"key":")" + good_key.substr(0, 62) + R"(zz","approved":{}})",
      R"({"key":")" + good_key + R"(","approved":{"x":"soon"}})",
      R"({"key":")" + good_key + R"(","pending":[]})",
  };
  for (const auto& text : bad) {
    testing::WriteFile(path, text);
    EXPECT_FALSE(LoadApprovals(path).has_value()) << text;
    EXPECT_EQ(Verdict(d, t0), "ask") << text;
  }
  // An approval written in by hand without the key's digest matches nothing.
  auto forged = v;
  // Keeps the real key, so the store loads; the ask remains because the invented digest is not the
  // one Mac computes for this match.
  forged["approved"] = lib::json::Value::object();
  forged["approved"]["00000000000000000000000000000000"] = t0.UnixSeconds();
  testing::WriteFile(path, lib::json::Dump(forged));
  EXPECT_EQ(Verdict(d, t0), "ask");
  // The next noted ask writes a fresh store over a broken one.
  testing::WriteFile(path, "{");
  NotePending(home, "s1", "t9", "claude-code", "default", d, t0);
  auto fresh = LoadApprovals(path);
  ASSERT_TRUE(fresh);
  // A different key shows that the broken store was replaced, not repaired.
  EXPECT_NE(fresh->key_hex, good_key);
  EXPECT_TRUE(fresh->pending.contains("t9"));
}

TEST_F(ApprovalTest, NoRandomKeyNoStore) {
  RandomFunc saved = RandomBytes();
  // Stands in for the process-wide source, so it is put back right after the one call that needs
  // it; later tests draw real random keys again.
  RandomBytes() = [](unsigned char*, std::size_t) { return false; };
  NotePending(home, "s1", "t1", "claude-code", "default", Ask({{ApproveRule("t.write", "file.write"), Write("/w/a")}}), t0);
  RandomBytes() = saved;
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "s1")));
}

TEST(ApprovalStorePrune, CapsDropTheOldestFirst) {
  auto s = NewApprovals();
  ASSERT_TRUE(s);
  lib::Time now = At(1'800'000'000);
  // 65 asks plus the expired one make 66. Expiry leaves 65, and the cap of 64 then takes c0, the
  // oldest.
  for (std::int64_t i = 0; i < 65; ++i) s->pending["c" + std::to_string(i)] = {now.UnixSeconds() - 100 + i, {}};
  // 4097 approvals plus "expired" and "edge" make 4099. Expiry takes one, leaving 4098, so the cap
  // of 4096 takes the two oldest: "edge" and then d0.
  for (std::int64_t i = 0; i < 4097; ++i) s->approved["d" + std::to_string(i)] = now.UnixSeconds() - 5000 + i;
  s->pending["expired"] = {now.UnixSeconds() - kApprovalTTLSeconds - 1, {}};
  s->approved["expired"] = now.UnixSeconds() - kApprovalTTLSeconds - 1;
  // Exactly at the cutoff, so expiry keeps it and only the cap can remove it.
  s->approved["edge"] = now.UnixSeconds() - kApprovalTTLSeconds;
  s->Prune(now);
  EXPECT_EQ(s->pending.size(), kMaxPending);
  EXPECT_FALSE(s->pending.contains("c0"));
  EXPECT_TRUE(s->pending.contains("c1"));
  EXPECT_FALSE(s->pending.contains("expired"));
  EXPECT_EQ(s->approved.size(), kMaxApproved);
  EXPECT_FALSE(s->approved.contains("expired"));
  EXPECT_FALSE(s->approved.contains("edge")) << "the oldest entries go first";
  EXPECT_FALSE(s->approved.contains("d0"));
  EXPECT_TRUE(s->approved.contains("d2"));
}

TEST(ApprovalStoreDigests, KeyedOverKindAndSortedFields) {
  auto s = NewApprovals();
  auto other = NewApprovals();
  ASSERT_TRUE(s && other);
  Action a{"file.write", {{"path", "/a"}, {"repo", "o/r"}}};
  // The same fields given in the other order; the map sorts them by name, so the digested text is
  // identical.
  Action same{"file.write", {{"repo", "o/r"}, {"path", "/a"}}};
  same.found.push_back({});
  EXPECT_EQ(s->ActMac(a), s->ActMac(same)) << "findings take no part";
  // 16 bytes of digest, two hex digits each.
  EXPECT_EQ(s->ActMac(a).size(), 32u);
  // Equal actions in two stores differ because each store has its own random key.
  EXPECT_NE(s->ActMac(a), other->ActMac(a));
  EXPECT_NE(s->ActMac(a), s->ActMac(Action{"file.read", a.fields}));
  Match m{ApproveRule("r1", "file.write"), a, false, std::nullopt, false};
  Match m2{ApproveRule("r2", "file.write"), a, false, std::nullopt, false};
  EXPECT_NE(s->Mac(m), s->Mac(m2));
}

}  // namespace
}  // namespace guard
