// Day totals and decision records computed from guard events.
#include <gtest/gtest.h>

#include "guard/counts.h"
#include "guard/team.h"
#include "guard/testutil.h"

namespace guard {
namespace {

// The time must parse, as the result is dereferenced unchecked. Fields without a parameter, such
// as session or shadow, are set by the tests that need them.
CountEvent Pre(const char* ts, const char* verdict, std::vector<std::string> rules, const char* id = "",
               const char* host = "") {
  CountEvent e;
  e.ts = *lib::ParseRFC3339(ts);
  e.ev = "pre";
  e.verdict = verdict;
  e.rules = std::move(rules);
  e.tool_use_id = id;
  e.host = host;
  return e;
}

// Approval looks at the kind and the id alone; the time is there to make the event complete.
CountEvent Post(const char* ts, const char* id) {
  CountEvent e;
  e.ts = *lib::ParseRFC3339(ts);
  e.ev = "post";
  e.tool_use_id = id;
  return e;
}

// One JSON line per row, so a comparison fixes the order of rows and keys and the absence of
// "host" along with the values.
std::string Rows(const std::vector<DayCount>& rows) {
  std::string out;
  for (const auto& r : rows) out += lib::json::Dump(ToJSON(r)) + "\n";
  return out;
}
std::string Rows(const std::vector<ActionCount>& rows) {
  std::string out;
  for (const auto& r : rows) out += lib::json::Dump(ToJSON(r)) + "\n";
  return out;
}

// Two asks, of which only the first has an id that a post can match. The post with an empty id
// must not approve the ask with an empty id.
TEST(Counts, AnApprovedAskCountsAskedAndApprovedPerRule) {
  std::vector<CountEvent> ev = {Pre("2026-03-01T10:00:00Z", "ask", {"r1", "r2"}, "t1"),
                                Post("2026-03-01T10:00:05Z", "t1"),
                                Pre("2026-03-01T11:00:00Z", "ask", {"r1"}, ""),  // no id: never approved
                                Post("2026-03-01T11:00:01Z", "")};
  // Two calls asked and one approved, though the first fired two rules. "approved" comes first
  // because outcomes sort as text.
  EXPECT_EQ(Rows(DayActions(ev, false)),
            "{\"day\":\"2026-03-01\",\"outcome\":\"approved\",\"n\":1}\n"
            "{\"day\":\"2026-03-01\",\"outcome\":\"asked\",\"n\":2}\n");
  // Per rule, r1 fired in both asks and r2 in the approved one only, hence 2 asked for r1 and 1
  // for r2.
  EXPECT_EQ(Rows(DayTotals(ev, false)),
            "{\"day\":\"2026-03-01\",\"rule\":\"r1\",\"outcome\":\"approved\",\"n\":1}\n"
            "{\"day\":\"2026-03-01\",\"rule\":\"r1\",\"outcome\":\"asked\",\"n\":2}\n"
            "{\"day\":\"2026-03-01\",\"rule\":\"r2\",\"outcome\":\"approved\",\"n\":1}\n"
            "{\"day\":\"2026-03-01\",\"rule\":\"r2\",\"outcome\":\"asked\",\"n\":1}\n");
}

// Covers a verdict with no rules, a call let through on remembered rules alone, and one event that
// carries every list at once.
TEST(Counts, OutcomesWithoutRulesAndTheRememberedOnes) {
  CountEvent deny_no_rules = Pre("2026-03-01T10:00:00Z", "deny", {});
  CountEvent remembered = Pre("2026-03-01T10:00:00Z", "", {});
  remembered.remembered = {"r1", "r1"};
  CountEvent mixed = Pre("2026-03-01T10:00:00Z", "deny", {"r1", "r1"});
  mixed.remembered = {"r1", "r2"};
  mixed.excepted = {"r3"};
  mixed.shadow = {"r4"};
  // r1 also fired as a rule, which leaves r2.
  EXPECT_EQ(RememberedOnly(mixed), std::vector<std::string>{"r2"});
  // The deny without rules adds nothing. The mixed event is one stopped call in spite of its
  // doubled r1, and its remembered r2 adds no row because rules fired.
  EXPECT_EQ(Rows(DayActions({deny_no_rules, remembered, mixed}, false)),
            "{\"day\":\"2026-03-01\",\"outcome\":\"remembered\",\"n\":1}\n"
            "{\"day\":\"2026-03-01\",\"outcome\":\"stopped\",\"n\":1}\n");
  // Here the doubled r1 in rules counts 2, while the doubled r1 in remembered counts 1.
  EXPECT_EQ(Rows(DayTotals({deny_no_rules, remembered, mixed}, false)),
            "{\"day\":\"2026-03-01\",\"rule\":\"r1\",\"outcome\":\"remembered\",\"n\":1}\n"
            "{\"day\":\"2026-03-01\",\"rule\":\"r1\",\"outcome\":\"stopped\",\"n\":2}\n"
            "{\"day\":\"2026-03-01\",\"rule\":\"r2\",\"outcome\":\"remembered\",\"n\":1}\n"
            "{\"day\":\"2026-03-01\",\"rule\":\"r3\",\"outcome\":\"excepted\",\"n\":1}\n"
            "{\"day\":\"2026-03-01\",\"rule\":\"r4\",\"outcome\":\"shadow\",\"n\":1}\n");
}

// 23:30 at -05:00 is 04:30 UTC on the next day, so both events fall on 2 March.
TEST(Counts, DaysAreUTCAndHostsOptional) {
  std::vector<CountEvent> ev = {Pre("2026-03-01T23:30:00-05:00", "deny", {"r1"}),
                                Pre("2026-03-02T08:00:00Z", "deny", {"r1"}, "", "cursor")};
  EXPECT_EQ(Rows(DayTotals(ev, false)), "{\"day\":\"2026-03-02\",\"rule\":\"r1\",\"outcome\":\"stopped\",\"n\":2}\n");
  // The same two events split into two rows, and the one without a host appears as claude-code.
  EXPECT_EQ(Rows(DayTotals(ev, true)),
            "{\"day\":\"2026-03-02\",\"rule\":\"r1\",\"outcome\":\"stopped\",\"n\":1,\"host\":\"claude-code\"}\n"
            "{\"day\":\"2026-03-02\",\"rule\":\"r1\",\"outcome\":\"stopped\",\"n\":1,\"host\":\"cursor\"}\n");
}

// The mark is the time of one of the events, which shows that since itself is excluded, and the
// events are passed out of time order.
TEST(Decisions, RecordsAfterSinceSortedWithStableIds) {
  CountEvent a = Pre("2026-03-01T10:00:00.120Z", "ask", {"r1"}, "t1");
  a.session = "s1";
  a.shadow = {"r9"};
  CountEvent at_since = Pre("2026-03-01T09:00:00Z", "deny", {"r2"}, "t0");
  CountEvent later = Pre("2026-03-01T09:30:00+01:00", "", {});  // 08:30Z: before since
  CountEvent none = Pre("2026-03-01T11:00:00Z", "", {});       // no record, moves the mark
  lib::Time since = at_since.ts;
  auto [records, high] = DecisionUploads({a, at_since, later, none}, since, false);
  // Both records come from the first event: the ask for r1 and the shadow r9.
  ASSERT_EQ(records.size(), 2u);
  // The latest event gave no record and still sets the mark.
  EXPECT_EQ(high, none.ts);
  // The id is built from the fraction with its trailing zero dropped, .120 as .12, while "at"
  // shows whole seconds.
  EXPECT_EQ(lib::json::Dump(ToJSON(records[0])),
            "{\"decision_id\":\"" + DecisionUUID("2026-03-01T10:00:00.12Z|t1|s1|r1|ask") +
                "\",\"rule\":\"r1\",\"verdict\":\"ask\",\"host\":\"claude-code\",\"task\":{\"session_id\":\"s1\"},"
                "\"at\":\"2026-03-01T10:00:00Z\"}");
  // Both records have the same "at", so the stable sort leaves the rule before the shadow.
  EXPECT_EQ(records[1].verdict, "shadow");
  // Without a session the task hint is an empty object.
  EXPECT_NE(lib::json::Dump(ToJSON(DecisionUpload{.host = "cursor"})).find("\"host\":\"cursor\",\"task\":{},"),
            std::string::npos);

  // The id depends on the event alone: leaving the other events out of the list does not change
  // it.
  auto again = DecisionUploads({a}, since, false).first;
  EXPECT_EQ(again[0].decision_id, records[0].decision_id);
  // With no events the mark comes back unchanged, so it cannot move backwards.
  auto [nothing, mark] = DecisionUploads({}, since, true);
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(mark, since);

  // Remembered ids become records only when the caller asks for them.
  CountEvent rem = Pre("2026-03-01T12:00:00Z", "", {});
  rem.remembered = {"r5"};
  EXPECT_TRUE(DecisionUploads({rem}, since, false).first.empty());
  EXPECT_EQ(DecisionUploads({rem}, since, true).first.at(0).verdict, "remembered");
}

TEST(Decisions, UUIDIsVersion5) {
  // The namespace is our own, so only the form and stability are fixed.
  std::string id = DecisionUUID("x");
  // 32 hex digits and 4 hyphens.
  ASSERT_EQ(id.size(), 36u);
  // Byte 6 starts here: 12 digits for bytes 0 to 5 and two hyphens stand before it.
  EXPECT_EQ(id[14], '5');
  // The first digit of byte 8, after 16 digits and three hyphens. Its top bits are 10, which
  // leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, DecisionUUID("x"));
  EXPECT_NE(id, DecisionUUID("y"));
}

// Reads a hand-written log with broken lines first, then one written by LogEvent, then a home
// without a log.
TEST(EventLog, ReadsBothFilesAndSkipsWhatIsNotAnEvent) {
  lib::testing::TempDir dir;
  std::string log = GuardDir(dir.str()) + "/events.jsonl";
  testing::WriteFile(log + ".1", R"({"ts":"2026-03-01T09:00:00Z","ev":"pre","rules":["old"],"verdict":"deny"})" "\n");
  // In turn: a blank line, a good event, text that is not JSON, rules of the wrong type, a time
  // that does not parse, an event before since, and a last line with no newline.
  testing::WriteFile(log,
                     "\n"
                     R"({"ts":"2026-03-01T10:00:00Z","ev":"pre","rules":["r1"],"verdict":"deny","ms":3,"findings":{"k":1}})" "\n"
                     "not json\n"
                     R"({"ts":"2026-03-01T10:00:00Z","ev":"pre","rules":"r1"})" "\n"
                     R"({"ts":"yesterday","ev":"pre"})" "\n"
                     R"({"ts":"2026-02-01T10:00:00Z","ev":"pre","rules":["early"]})" "\n"
                     R"({"ts":"2026-03-01T11:00:00Z","ev":"post","tool_use_id":"t"})");
  auto events = ReadCountEvents(dir.str(), *lib::ParseRFC3339("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(events);
  // One event from the rotated file, then the good one and the unterminated post from the current
  // file.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].rules, std::vector<std::string>{"old"});
  EXPECT_EQ((*events)[1].rules, std::vector<std::string>{"r1"});
  EXPECT_EQ((*events)[2].ev, "post");

  // What the hooks write reads back whole.
  lib::testing::TempDir logged;
  // Fills fields of each shape, a doubled rule, a fraction of a second and an offset, so that a
  // loss on the way through the log would show.
  Event e = Pre("2026-03-01T10:00:00.123+02:00", "ask", {"r1", "r1"}, "t1", "droid");
  e.session = "s";
  e.kinds = {"git.push"};
  e.remembered = {"r2"};
  e.findings = {{"aws", 2}};
  e.ms = 7;
  LogEvent(logged.str(), e);
  auto back = ReadCountEvents(logged.str(), lib::Time());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // Compared as the text the log holds, which covers what EventJSON writes without naming each
  // field.
  EXPECT_EQ(EventJSON((*back)[0]), EventJSON(e));

  lib::testing::TempDir empty;
  auto none = ReadCountEvents(empty.str(), lib::Time());
  // A log that is not there is an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace guard
