/*
 * Tests the trial record, the counting of transcript lines and the counts saved between runs. The
 * fetch tests script a fake app's replies and compare error texts; the counting tests feed single
 * lines, then whole files and a directory tree, and compare the totals for each date. The tests of
 * saved counts and settings work in temporary directories, so no test touches the real home. At
 * the end a seeded generator makes thousands of valid and damaged lines, and CountLine must agree
 * on each with CountLineByReader.
 */
#include "vaela/trial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lib/files.h"
#include "lib/testutil.h"
#include "vaela/testutil.h"

namespace vaela {
namespace {

namespace fs = std::filesystem;
using httpc::testing::Reply;
using vaela::testing::FakeApp;

TEST(VaelaTrialFetch, AnswersOfTheApp) {
  struct Case {
    int status;
    std::string body;
    // Compared as a prefix of the message, so a case can name just the stable start of a JSON
    // error.
    std::string error;  // "" for success
  } cases[] = {
      {200, " null \n", "no test: start one in Tessarin Vaela (Settings \u203a AI \u203a Connect with Vaela)"},
      {200, "{}", ""},
      {200, R"({"phase":"running","total":"ten"})", "json: cannot unmarshal"},
      {200, R"({"phase":"running"} trailing)", ""},
      {404, "whatever", "this Tessarin Vaela has no test support yet; update it"},
      {503, "", "vaela agent server: 503 Service Unavailable"},
      {503, "  busy\n", "Tessarin Vaela: busy"},
      {500, std::string(3000, 'x'), "Tessarin Vaela: " + std::string(1024, 'x')},
  };
  for (const auto& c : cases) {
    // A new app for each case, so that the request list checked below holds this case's traffic
    // alone.
    FakeApp app;
    app.app.Script("GET", "/v1/trial", Reply(c.status, c.body));
    auto t = FetchTrial(app.MakeClient(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.body << ": " << t.error().Message();
    } else {
      ASSERT_FALSE(t) << c.body;
      EXPECT_EQ(t.error().Message().substr(0, c.error.size()), c.error) << t.error().Message();
    }
    auto reqs = app.app.Requests();
    // Exactly one request, also for the 503 and 500 replies: a failed fetch is not tried again.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  }
  // A client whose home is an empty directory finds no app there, and must say so with
  // ErrNotRunning.
  lib::testing::TempDir none;
  Client c;
  c.home = none.str();
  EXPECT_TRUE(FetchTrial(c, {}).error().Matches(ErrNotRunning()));
}

TEST(VaelaTrialFetch, AnOverlongBodyIsNeverUsed) {
  FakeApp app;
  // The document is valid JSON of the right types, so only its size can make it fail: 300,000
  // letters pass the limit of 262,144 bytes, and the cut falls inside the string.
  app.app.Script("GET", "/v1/trial", Reply(200, R"({"phase":"running","axes":[")" + std::string(300'000, 'a') + R"("]})"));
  EXPECT_FALSE(FetchTrial(app.MakeClient(), {}));
}

TEST(VaelaTrial, JSONKeepsOrderNullsAndHidesResults) {
  // "day" is null while "void_dates" and "state_today" are left out; the dump below must show all
  // three as null, yet keep the empty "dates" as [].
  auto v = lib::json::Parse(
      R"({"phase":"finished","starts_on":"2026-03-02","ends_on":"2026-03-13","total":10,"day":null,"rated_days":9,)"
      R"("time_zone":"Asia/Tokyo","axes":["stress"],"dates":[],"awaiting_guess":false,"guess_correct":6,)"
      R"("results":[{"date":"2026-03-02","arm":"on","rating":5,"responses":4,"adapting":3,"void":false,"added":true}]})");
  ASSERT_TRUE(v);
  auto t = DecodeTrial(*v);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(lib::json::Dump(TrialJSON(*t)),
            R"({"phase":"finished","starts_on":"2026-03-02","ends_on":"2026-03-13","total":10,"day":null,)"
            R"("rated_days":9,"time_zone":"Asia/Tokyo","axes":["stress"],"dates":[],"void_dates":null,)"
            R"("state_today":null,"awaiting_guess":false,"guess_correct":6,"results":[{"date":"2026-03-02",)"
            R"("arm":"on","rating":5,"responses":4,"adapting":3,"void":false,"added":true}]})");
  // The trial does hold results here, so the null comes from the flag alone.
  EXPECT_TRUE(TrialJSON(*t, false)["results"].is_null());

  // In turn: an object where the list belongs, a bad member inside a day, a number for an optional
  // bool, and a document that is no object.
  for (const char* bad : {R"({"results":{}})", R"({"results":[{"rating":"5"}]})", R"({"state_today":1})", "[]"}) {
    auto b = lib::json::Parse(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(DecodeTrial(*b)) << bad;
  }
}

TEST(VaelaTrial, LocationIsUTCOrTheNamedZoneNeverAGuess) {
  Trial t;
  auto utc = t.Location();
  ASSERT_TRUE(utc);
  // Offsets are in seconds east of UTC, so Tokyo's nine hours are 32,400.
  EXPECT_EQ(utc->OffsetAt(0), 0);
  t.time_zone = "Asia/Tokyo";
  auto tokyo = t.Location();
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(tokyo->OffsetAt(1772469000), 9 * 3600);
  t.time_zone = "Mars/Olympus";
  // An unknown name has to fail: falling back to UTC would silently move prompts to other days.
  EXPECT_FALSE(t.Location());
}

// --- counting ---

struct Counter {
  // Lines dated outside these two days must leave counts untouched. The zone is the default one,
  // UTC.
  DateSet dates{"2026-03-02", "2026-03-03"};
  lib::Zone zone;
  Counts counts;
  bool mark = false;
  // Hands the mark returned for one line to the next, so the order of the calls matters, as the
  // order of lines in a transcript does.
  void Feed(const std::string& line) { mark = CountLine(line, mark, dates, zone, counts); }
};

// Builds a person's line from raw JSON pieces: content_json brings its own quotes or brackets, and
// extra must end in a comma because it is pasted in front of "timestamp".
std::string UserLine(const std::string& content_json, const std::string& extra = "",
                     const std::string& ts = "2026-03-02T10:00:00Z") {
  return R"({"type":"user",)" + extra + R"("timestamp":")" + ts + R"(","message":{"content":)" + content_json + "}}";
}

// The cases fix where a correction begins and ends. "No, that's not it" is one, but "Nothing to
// add" and "notice the typo" merely start with the same letters. A refused tool call counts as
// that alone, even with the text "no" beside it. The stamp 23:30 at -01:00 is 00:30 UTC on 3
// March, still a test date, so its line counts.
TEST(VaelaCount, OneLineAtATime) {
  struct Case {
    std::string line;
    // In field order: prompts, corrective, interrupts, rejected tools. A correction is a prompt
    // too, hence {1, 1, 0, 0}.
    DayCounts want;
  } cases[] = {
      {UserLine(R"("  No, that's not it")"), {1, 1, 0, 0}},
      {UserLine(R"("Nothing to add")"), {1, 0, 0, 0}},
      {UserLine(R"("notice the typo")"), {1, 0, 0, 0}},
      {UserLine(R"("Actually, use tabs")"), {1, 1, 0, 0}},
      {UserLine(R"("NOPE")"), {1, 1, 0, 0}},
      {UserLine(R"("dont do that")"), {1, 1, 0, 0}},
      {UserLine(R"("it still doesn't build")"), {1, 1, 0, 0}},
      {UserLine(R"("this looks wrong to me")"), {1, 0, 0, 0}},
      {UserLine(R"("\n\t<command-name>/clear</command-name>")"), {}},
      {UserLine(R"("   \n ")"), {}},
      {UserLine(R"([{"type":"text","text":"wait"},{"type":"image"}])"), {1, 1, 0, 0}},
      {UserLine(R"([{"type":"text","text":"fine"},{"type":"text","text":"no more"}])"), {1, 0, 0, 0}},
      {UserLine(R"("[Request interrupted by user]")"), {0, 0, 1, 0}},
      {UserLine(R"([{"type":"tool_result","is_error":true,"content":"User rejected the edit"},{"type":"text","text":"no"}])"),
       {0, 0, 0, 1}},
      {UserLine(R"([{"type":"tool_result","is_error":true,"content":[{"type":"text","text":"The user doesn't want to proceed"}]}])"),
       {0, 0, 0, 1}},
      {UserLine(R"([{"type":"tool_result","is_error":false,"content":"user rejected"}])"), {}},
      {UserLine(R"("no")", R"("isMeta":true,)"), {}},
      {UserLine(R"("no")", R"("isCompactSummary":true,)"), {}},
      {UserLine(R"("no")", R"("isVisibleInTranscriptOnly":true,)"), {}},
      {UserLine(R"("no")", R"("turnOrigin":"hook",)"), {}},
      {UserLine(R"("no")", R"("turnOrigin":"human",)"), {1, 1, 0, 0}},
      {UserLine(R"("no")", R"("isMeta":"yes",)"), {}},
      {R"({"type":"assistant","timestamp":"2026-03-02T10:00:00Z","message":{"content":"no"}})", {}},
      {R"({"type":"\u0075ser","timestamp":"2026-03-02T10:00:00Z","message":{"content":"no"}})", {1, 1, 0, 0}},
      {UserLine(R"("no")", "", "2026-03-02 10:00:00"), {}},
      {UserLine(R"("no")", "", "2026-03-05T10:00:00Z"), {}},
      {UserLine(R"("no")", "", "2026-03-02T23:30:00.123456789-01:00"), {1, 1, 0, 0}},
      {UserLine(R"(5)"), {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    // A new Counter starts with the mark false, so no case depends on the one before.
    Counter k;
    k.Feed(c.line);
    DayCounts got{};
    // Summed over the dates, so a line that adds an all-zero day looks the same as one that adds
    // none; the next test checks that difference.
    for (const auto& [d, v] : k.counts) {
      got.prompts += v.prompts;
      got.corrective += v.corrective;
      got.interrupts += v.interrupts;
      got.rejected_tools += v.rejected_tools;
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// Refusing a tool call can also leave an interruption line behind it. The mark ties the two
// together, so that one act adds one to Friction() and not two.
TEST(VaelaCount, ARefusalIsNotCountedAgainAsAnInterruption) {
  const std::string refusal =
      UserLine(R"([{"type":"tool_result","is_error":true,"content":"User rejected the edit"}])");
  const std::string interrupt = UserLine(R"("[Request interrupted by user for tool use]")");
  // A sidechain line between the two hands the mark on unchanged, unlike the assistant line and
  // the garbage below, which clear it.
  const std::string sidechain = UserLine(R"("side")", R"("isSidechain":true,)");
  const std::string assistant = R"({"type":"assistant","message":{"content":"ok"}})";
  // With no usable time the refusal belongs to no date and is not counted, but it still sets the
  // mark, so the interruption after it is dropped as well: all zeros.
  const std::string undated_refusal = UserLine(R"([{"type":"tool_result","is_error":true,"content":"user rejected"}])",
                                               "", "");
  struct Case {
    std::vector<std::string> lines;
    DayCounts want;
  } cases[] = {
      {{refusal, interrupt}, {0, 0, 0, 1}},
      {{refusal, sidechain, interrupt}, {0, 0, 0, 1}},
      {{refusal, assistant, interrupt}, {0, 0, 1, 1}},
      {{UserLine(R"("go on")"), interrupt}, {1, 0, 1, 0}},
      {{undated_refusal, interrupt}, {0, 0, 0, 0}},
      {{refusal, "garbage", interrupt}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    Counter k;
    for (const auto& l : c.lines) k.Feed(l);
    // The index operator adds a zero entry when the date is missing, which is what the undated
    // case compares with.
    EXPECT_EQ(k.counts["2026-03-02"], c.want) << c.lines.size() << " lines, first " << c.lines[0];
  }
  Counter only_results;
  only_results.Feed(UserLine(R"([{"type":"tool_result","content":"ok"}])", "", "2026-03-03T08:00:00Z"));
  // Has to come before the index below, which would itself create the entry.
  ASSERT_EQ(only_results.counts.count("2026-03-03"), 1u) << "a test date with only tool results is in the map";
  EXPECT_EQ(only_results.counts["2026-03-03"], DayCounts{});
}

TEST(VaelaCount, DaysAreTheTestZones) {
  auto tokyo = lib::LoadZone("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  // 16:30 UTC is 01:30 the next morning in Tokyo, so the same stamp falls on 3 March there and on
  // 2 March in UTC.
  EXPECT_EQ(DayIn("2026-03-02T16:30:00Z", *tokyo), "2026-03-03");
  EXPECT_EQ(DayIn("2026-03-02T16:30:00Z", lib::Zone()), "2026-03-02");
  // A bare date has no time of day, so it cannot be placed in a zone and gives "".
  EXPECT_EQ(DayIn("2026-03-02", *tokyo), "");
  EXPECT_EQ(DayIn("", *tokyo), "");
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(VaelaCount, WalksTheTreeReadingOnlyJSONLFiles) {
  lib::testing::TempDir home;
  const fs::path root = home.path() / ".claude/projects";
  // Stamped 2 March in UTC but 3 March in Tokyo: it is counted only if the zone given to the walk
  // reaches every line.
  const std::string prompt = UserLine(R"("  No, that's not it")", "", "2026-03-02T16:30:00Z");
  WriteFile(root / "p1/a.jsonl", prompt + "\n" + UserLine(R"("more")", "", "2026-03-02T17:00:00Z"));  // no final LF
  // The suffix is matched with its case, so this file and the .txt below must add nothing.
  WriteFile(root / "p1/x.JSONL", prompt + "\n");
  WriteFile(root / "p1/notes.txt", prompt + "\n");
  // The two empty lines in front must be passed over without ending the file or adding a prompt.
  WriteFile(root / "p2/deep/er/b.jsonl", "\n\n" + prompt + "\n");
  // A linked directory is not followed, so its transcripts are not counted twice.
  fs::create_directory_symlink(root / "p2", root / "p3");
  ::mkfifo((root / "p1/fifo.jsonl").c_str(), 0600);
  auto tokyo = lib::LoadZone("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  Counts counts;
  // The walk must also get past the FIFO named like a transcript: a plain blocking open of one
  // waits for a writer, and there is none here.
  ASSERT_FALSE(CountTranscripts(root.string(), {"2026-03-03"}, *tokyo, counts));
  ASSERT_EQ(counts.size(), 1u);
  // Two prompts from a.jsonl, one of them a correction, and one corrected prompt from b.jsonl make
  // 3 and 2. Following the link p3 would count b.jsonl again and give 4 and 3.
  EXPECT_EQ(counts["2026-03-03"], (DayCounts{3, 2, 0, 0}));

  Counts none;
  lib::Error e = CountTranscripts((home.path() / "missing").string(), {"2026-03-03"}, *tokyo, none);
  // A missing root is told apart from other failures by Matches, not by its text.
  EXPECT_TRUE(e.Matches(ErrNoTranscripts())) << e.Message();
  EXPECT_TRUE(none.empty());
}

TEST(VaelaCount, AnOverlongLineIsSkippedAndCountingGoesOn) {
  lib::testing::TempDir dir;
  const std::string path = dir.str() + "/t.jsonl";
  {
    // The inner block closes the stream, so every byte is written before the file is opened for
    // reading.
    std::ofstream out(path, std::ios::binary);
    out << UserLine(R"("first")") << "\n";
    // A person line over the limit: as JSON it would be a prompt.
    out << UserLine("\"" + std::string(kMaxTranscriptLine + 10, 'n') + "\"") << "\n";
    out << UserLine(R"("wait, no")") << "\n";
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Counts counts;
  // The descriptor stays the caller's, which closes it after the count.
  CountFile(fd, {"2026-03-02"}, lib::Zone(), counts);
  ::close(fd);
  // "first" and "wait, no" are the two prompts, the second a correction. Three prompts would mean
  // that the long line was counted; one, that reading stopped at it.
  EXPECT_EQ(counts["2026-03-02"], (DayCounts{2, 1, 0, 0}));
}

// --- saved counts ---

TEST(VaelaSavedCounts, MergesFieldByFieldAndKeepsVanishedDays) {
  lib::testing::TempDir home;
  const std::string dir = home.str() + "/.tessarin";
  // The directory does not exist yet, so the merge has to create it. The days are given out of
  // order; the map sorts them, and the file below lists 2 March first.
  auto first = MergeSavedCounts(dir, "2026-03-02", {{"2026-03-03", {40, 3, 0, 1}}, {"2026-03-02", {5, 0, 0, 0}}});
  ASSERT_FALSE(first.error) << first.error.Message();
  const std::string file = dir + "/vaela-trial-counts.json";
  EXPECT_EQ(lib::testing::ReadText(file),
            "{\n  \"starts_on\": \"2026-03-02\",\n  \"days\": {\n    \"2026-03-02\": {\n      \"prompts\": 5,\n"
            "      \"corrective\": 0,\n      \"interrupts\": 0,\n      \"rejected_tools\": 0\n    },\n"
            "    \"2026-03-03\": {\n      \"prompts\": 40,\n      \"corrective\": 3,\n      \"interrupts\": 0,\n"
            "      \"rejected_tools\": 1\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = MergeSavedCounts(dir, "2026-03-02", {{"2026-03-03", {35, 4, 2, 0}}});
  ASSERT_FALSE(second.error);
  // Saved {40, 3, 0, 1} against counted {35, 4, 2, 0}: the larger of each field gives {40, 4, 2,
  // 1}, a mix that neither run saw as a whole.
  EXPECT_EQ(second.days.at("2026-03-03"), (DayCounts{40, 4, 2, 1}));
  EXPECT_EQ(second.days.at("2026-03-02"), (DayCounts{5, 0, 0, 0})) << "its transcript is gone; the day stays";

  // Another start date means another test, so the saved March days must not leak into it.
  auto other = MergeSavedCounts(dir, "2026-04-01", {{"2026-04-01", {1, 0, 0, 0}}});
  ASSERT_FALSE(other.error);
  EXPECT_EQ(other.days.size(), 1u) << "another test's days are dropped";

  // The start date is the same as in the last merge, so only the broken JSON can make the saved
  // day vanish.
  std::ofstream(file, std::ios::trunc) << "{not json";
  auto damaged = MergeSavedCounts(dir, "2026-04-01", {{"2026-04-02", {2, 0, 0, 0}}});
  // A file that does not parse is no error for the caller: it is replaced and the run's own counts
  // stand.
  EXPECT_FALSE(damaged.error);
  EXPECT_EQ(damaged.days.size(), 1u);
  EXPECT_NE(lib::testing::ReadText(file).find("2026-04-02"), std::string::npos);
}

TEST(VaelaSavedCounts, AFailedWriteKeepsTheMergedCountsTheOldFileAndNoTemporaryFile) {
  lib::testing::TempDir home;
  const std::string dir = home.str() + "/.tessarin";
  // Leaves a good file behind, which the failing write must not harm.
  ASSERT_FALSE(MergeSavedCounts(dir, "2026-03-02", {{"2026-03-02", {1, 0, 0, 0}}}).error);
  const std::string before = lib::testing::ReadText(dir + "/vaela-trial-counts.json");
  SavedMerge r;
  {
    // Replaces the write call with one that reports a full disk, for as long as this block lasts.
    lib::ScopedFileWriteCall full([](int, const void*, std::size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    r = MergeSavedCounts(dir, "2026-03-02", {{"2026-03-02", {3, 1, 0, 0}}});
  }
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.Message().find("no space left on device"), std::string::npos) << r.error.Message();
  // The caller can still show the merged numbers, though they were not saved.
  EXPECT_EQ(r.days.at("2026-03-02"), (DayCounts{3, 1, 0, 0}));
  EXPECT_EQ(lib::testing::ReadText(dir + "/vaela-trial-counts.json"), before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  // Only the earlier file is left; a second entry would be a temporary one that was not removed.
  EXPECT_EQ(files, 1);
}

TEST(VaelaSavedCounts, AFileInPlaceOfTheDirectoryIsAnErrorWithTheCounts) {
  lib::testing::TempDir home;
  // A regular file takes the directory's name, so nothing can be created beneath it.
  std::ofstream(home.str() + "/.tessarin") << "x";
  auto r = MergeSavedCounts(home.str() + "/.tessarin", "2026-03-02", {{"2026-03-02", {3, 1, 0, 0}}});
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.days.size(), 1u);
}

TEST(VaelaSavedCounts, RetentionAndTheDayFromWhichTranscriptsExist) {
  lib::testing::TempDir dir;
  const std::string path = dir.str() + "/settings.json";
  // Asked before the file is written, so this is the default for a missing file.
  EXPECT_EQ(CleanupDays(path), 30);
  // Only a whole number is taken: 7.5 and the string "7" fall back to 30 just as null and broken
  // JSON do.
  for (auto [text, want] : std::initializer_list<std::pair<const char*, int>>{
           {R"({"cleanupPeriodDays":7,"theme":"dark"})", 7},
           {R"({"theme":"dark"})", 30},
           {R"({"cleanupPeriodDays":null})", 30},
           {R"({"cleanupPeriodDays":7.5})", 30},
           {R"({"cleanupPeriodDays":"7"})", 30},
           {"{broken", 30}}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(CleanupDays(path), want) << text;
  }
  const std::int64_t feb10 = 1770724800;  // 2026-02-10T12:00:00Z
  // 10 February less 30 days is 11 January. A test begun on the 5th has lost its first days; one
  // begun on the 11th itself, as on the next line, has not.
  EXPECT_EQ(TranscriptsAtRisk("2026-01-05", 30, feb10, lib::Zone()), "2026-01-11");
  EXPECT_EQ(TranscriptsAtRisk("2026-01-11", 30, feb10, lib::Zone()), "");
  EXPECT_EQ(TranscriptsAtRisk("2026-01-20", 30, feb10, lib::Zone()), "");
  EXPECT_EQ(TranscriptsAtRisk("not a date", 30, feb10, lib::Zone()), "");
  EXPECT_EQ(TranscriptsAtRisk("2026-02-30", 30, feb10, lib::Zone()), "");
  auto kiritimati = lib::LoadZone("Pacific/Kiritimati");  // UTC+14: already the 11th there
  ASSERT_TRUE(kiritimati);
  // It is already 02:00 on 11 February there, so the limit moves a day later as well.
  EXPECT_EQ(TranscriptsAtRisk("2026-01-05", 30, feb10, *kiritimati), "2026-01-12");
}

}  // namespace
}  // namespace vaela

namespace vaela {
namespace {

// Random transcript lines, most of the shapes Claude Code writes and many it never
// does, some cut or with a byte changed: the one-pass reading must count each exactly
// as the JSON reader does.
class LineMaker {
 public:
  // The fixed seed passed by the test lets a failing run be repeated.
  explicit LineMaker(unsigned seed) : rng_(seed) {}

  std::string Make() {
    std::string line = Object();
    // Three of the twelve draws damage the line; the other nine leave it as built.
    switch (Pick(12)) {
      // The cut can fall anywhere, from an empty line to the whole one, hence the + 1.
      case 0: line = line.substr(0, Pick(static_cast<int>(line.size()) + 1)); break;
      // The index is always valid, since Object() returns at least its two braces.
      case 1: line[Pick(static_cast<int>(line.size()))] = Choice({"\"", "\\", "{", "}", ",", ":", "\x01", "\xff", " "})[0]; break;
      case 2: line += Choice({" ", "\t", " x", "}", "\r"}); break;
      default: break;
    }
    return line;
  }

 private:
  int Pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // The list must not be empty. An entry that stands twice in a list is drawn twice as often, as
  // "type" is in Key().
  std::string Choice(std::initializer_list<const char*> c) { return *(c.begin() + Pick(static_cast<int>(c.size()))); }
  std::string Ws() { return Pick(6) == 0 ? Choice({" ", "\n ", "\t", "  "}) : ""; }
  std::string Str() {
    return "\"" + Choice({"user", "human", "hook", "assistant", "No, that's not it", "  wait", "<cmd>", "",
                          "[Request interrupted by user]", "User rejected the edit", "The user doesn't want to proceed",
                          "user rejected", "2026-03-02T16:30:00Z", "2026-03-03T01:00:00.5+09:00", "x\\ny",
                          "\\u0075ser", "\\u00e9t\\u00e9", "caf\xc3\xa9", "bad\xc3(", "\\ud83d\\ude00", "\\ud83d",
                          "\\\"q\\\"", "tab\\there", "text", "tool_result", "image", "actually no"}) +
           "\"";
  }
  std::string Scalar() {
    switch (Pick(7)) {
      case 0: return Str();
      case 1: return Choice({"true", "false"});
      case 2: return "null";
      // Numbers at the edges: 1E400 is beyond a double and the 21-digit one beyond 64 bits.
      case 3: return Choice({"0", "-1", "12.5", "1e3", "1E400", "123456789012345678901", "-0.0"});
      case 4: return "[" + Str() + "," + Choice({"1", "{}", "[]"}) + "]";
      case 5: return "{\"k\":" + Str() + "}";
      default: return Str();
    }
  }
  // Includes names in another case and "type" spelled with an escape, which a plain byte
  // comparison of keys would miss.
  std::string Key() {
    return Choice({"type", "type", "Type", "isMeta", "ISMETA", "isSidechain", "isCompactSummary",
                   "isVisibleInTranscriptOnly", "turnOrigin", "timestamp", "timestamp", "message", "Message", "uuid",
                   "sessionId", "ty\\u0070e"});
  }
  std::string Part() {
    // One part in ten is no object at all, which both readings must treat alike.
    if (Pick(10) == 0) return Choice({"null", "5", "\"s\""});
    std::string o = "{";
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) o += ",";
      const std::string k = Choice({"type", "type", "text", "is_error", "content", "Content", "tool_use_id"});
      std::string v;
      if (k == "type") v = Choice({"\"text\"", "\"tool_result\"", "\"image\"", "null", "3"});
      else if (k == "is_error") v = Choice({"true", "false", "null", "\"yes\""});
      else if (k == "content" || k == "Content") v = Pick(2) ? Str() : "[{\"type\":\"text\",\"text\":" + Str() + "}]";
      else v = Str();
      o += Ws() + "\"" + k + "\"" + Ws() + ":" + Ws() + v;
    }
    return o + "}";
  }
  std::string Content() {
    switch (Pick(5)) {
      case 0: return Str();
      case 1: return Scalar();
      default: {
        std::string a = "[";
        const int n = Pick(4);
        for (int i = 0; i < n; ++i) a += (i ? "," : "") + Ws() + Part();
        return a + "]";
      }
    }
  }
  std::string Object() {
    std::string o = "{";
    const int n = 2 + Pick(6);
    bool typed = false;
    for (int i = 0; i < n; ++i) {
      if (i) o += ",";
      // Until a "type" is drawn, each member has at least an even chance of being one, so most
      // lines get past the first test of a person's line. Later draws can still repeat a key.
      std::string k = !typed && Pick(2) ? "type" : Key();
      typed = typed || k == "type";
      std::string v;
      if (k == "type") v = Pick(4) ? "\"user\"" : Scalar();
      else if (k == "message" || k == "Message") v = Pick(8) == 0 ? Scalar() : "{" + Ws() + "\"role\":\"user\",\"content\":" + Ws() + Content() + "}";
      else if (k == "timestamp") v = Pick(5) ? "\"2026-03-02T1" + std::to_string(Pick(10)) + ":30:00Z\"" : Scalar();
      else if (k.starts_with("is") || k.starts_with("IS")) v = Choice({"true", "false", "false", "null", "1"});
      else v = Scalar();
      o += Ws() + "\"" + k + "\"" + Ws() + ":" + Ws() + v;
    }
    return o + Ws() + "}";
  }
  std::mt19937 rng_;
};

TEST(VaelaCount, TheOnePassReadingAgreesWithTheJSONReader) {
  LineMaker make(51);
  const DateSet dates{"2026-03-02", "2026-03-03"};
  const lib::Zone zone;
  int differ = 0;
  // Each line is tried with both marks, 12,000 comparisons in all; the early stop keeps the output
  // short when the two readings drift apart.
  for (int i = 0; i < 6'000 && differ < 5; ++i) {
    const std::string line = make.Make();
    for (bool mark : {false, true}) {
      Counts fast, slow;
      const bool a = CountLine(line, mark, dates, zone, fast);
      const bool b = CountLineByReader(line, mark, dates, zone, slow);
      // Comparing the maps also compares which dates are present, so a zero entry made by just one
      // of the readings is a difference.
      if (a != b || fast != slow) {
        ++differ;
        ADD_FAILURE() << "mark " << mark << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace vaela
