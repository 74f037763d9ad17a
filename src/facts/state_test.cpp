/*
 * Drives consent, session files, finishes and the outbox against temporary homes, then checks what
 * is left on disk: names, modes, contents and the error lines of the event log. Micro-facts enter
 * a session file through AppendMicros or DeriveAfterReply, and FinishSession folds that file into
 * the outbox or leaves a retry marker that a later finish of another session picks up. The budgets
 * are shared by the whole process: FactsHome raises them to 30 s when built and restores them when
 * destroyed, so a test shortens a budget only after building its home.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "facts/facts.h"
#include "facts/state.h"
#include "facts/testutil.h"
#include "lib/testutil.h"
#include "guard/event.h"

namespace facts {
namespace {

using testing::FactsHome;
using testing::JsonLines;
using testing::Names;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file-type bits, which lets callers compare with plain values such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Keeps the log's order and skips other events. Callers compare the whole vector, so an unexpected
// extra error fails them too; a log that was never written gives an empty one.
std::vector<std::string> Errors(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& e : JsonLines(guard::EventsPath(home))) {
    if (e.value("ev", "") == "error") out.push_back(e.value("err", ""));
  }
  return out;
}

// The time is captured by value because the derivation runs on a worker thread after this function
// has returned.
MicroDerivation OnePre(double at) {
  return [at](const Config& cfg) {
    Call c;
    c.tool = "Bash";
    c.at = testing::At(at);
    return Pre(cfg, c);
  };
}

// On and Current differ in one row: tier 2 with version 1 still counts as on but is not current.
// An unknown higher version, a lower tier, a tier given as a string and unparsable text all count
// as off.
TEST(Consent, OnCurrentAndOff) {
  struct Case {
    std::string text;
    bool on, current;
  } cases[] = {
      {R"({"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"})", true, true},
      {R"({"tier": 2, "version": 1})", true, false},
      {R"({"tier":1,"version":2})", false, false},
      {R"({"tier":2,"version":3})", false, false},
      {"not json", false, false},
      {R"({"tier":"2","version":2})", false, false},
  };
  for (const auto& c : cases) {
    FactsHome h(c.text);
    EXPECT_EQ(LoadFactsConsent(h.str()).On(), c.on) << c.text;
    EXPECT_EQ(LoadFactsConsent(h.str()).Current(), c.current) << c.text;
    // The outbox path follows On, not Current, so the version 1 row still gets one.
    EXPECT_EQ(FactsOutboxIfOn(h.str()).empty(), !c.on) << c.text;
  }
  // With an empty text FactsHome writes no consent file at all, so this is the missing-file case.
  FactsHome none("");
  EXPECT_FALSE(FactsOn(none.str()));
}

TEST(Consent, SaveKeepsAnExistingSaltAndMakesAMissingOne) {
  lib::testing::TempDir dir;
  const std::string home = dir.str();
  // 1767225600 is 2026-01-01T00:00:00Z. The half second and the one-hour offset show that the
  // stored time is in UTC and that its fraction loses trailing zeros. A lib::Error is true when it
  // holds an error, hence ASSERT_FALSE for success.
  ASSERT_FALSE(SaveFactsConsent(home, lib::Time::FromUnix(1767225600, 500000000, std::chrono::hours(1))));
  EXPECT_EQ(lib::testing::ReadText(ConsentPath(home)), "{\"tier\":2,\"version\":2,\"at\":\"2026-01-01T00:00:00.5Z\"}\n");
  EXPECT_EQ(ModeOf(ConsentPath(home)), 0600u);
  EXPECT_EQ(ModeOf(home + "/.tessarin/guard"), 0700u);
  std::string salt = lib::testing::ReadText(FactsSaltPath(home));
  ASSERT_EQ(salt.size(), 64u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ModeOf(FactsSaltPath(home)), 0600u);
  // A second save must leave the salt alone: it is the HMAC key, and a new one would make later
  // hashes of the same input differ from those already stored.
  ASSERT_FALSE(SaveFactsConsent(home, lib::Time::FromUnix(1767225700, 0)));
  EXPECT_EQ(lib::testing::ReadText(FactsSaltPath(home)), salt);
  EXPECT_TRUE(LoadFactsConsent(home).Current());
  for (const auto& n : Names(home + "/.tessarin/guard")) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

// A file that belongs to neither consent nor facts, here nudges.off, has to survive the removal.
// Removing again succeeds and reports nothing removed.
TEST(Consent, RemoveFactsReportsWhatItRemoved) {
  FactsHome h;
  testing::WriteFile(h.guard() + "/facts/s.jsonl", "x\n");
  testing::WriteFile(h.guard() + "/outbox/a.json", "{}\n");
  testing::WriteFile(h.guard() + "/nudges.off", "off\n");
  auto r = RemoveFacts(h.str());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->consent);
  EXPECT_TRUE(r->salt);
  EXPECT_EQ(r->dirs, (std::vector<std::string>{"facts/", "outbox/"}));
  EXPECT_EQ(Names(h.guard()), (std::vector<std::string>{"nudges.off"}));
  auto again = RemoveFacts(h.str());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->consent || again->salt || !again->dirs.empty());
}

TEST(State, SessionIDsThatMayNameAFile) {
  FactsHome h;
  EXPECT_TRUE(SessionFactsPath(h.str(), std::string(128, 's')));
  // 129 characters is one past the limit, and the last id is a letter outside ASCII. Each is also
  // sent through DeriveAfterReply, which must store nothing for it.
  for (std::string id : {std::string(129, 's'), std::string(), std::string("a.b"), std::string("a/b"), std::string("é")}) {
    EXPECT_FALSE(SessionFactsPath(h.str(), id)) << id;
    DeriveAfterReply(h.str(), id, OnePre(0));
  }
  // Names also returns an empty list for a missing directory, so this holds whether or not facts/
  // was created.
  EXPECT_TRUE(Names(h.guard() + "/facts").empty());
  DeriveAfterReply(h.str(), "s-1_A", OnePre(0));
  EXPECT_EQ(Names(h.guard() + "/facts"), (std::vector<std::string>{"s-1_A.jsonl"}));
  EXPECT_EQ(ModeOf(h.session("s-1_A")), 0600u);
  EXPECT_EQ(ModeOf(h.guard() + "/facts"), 0700u);
}

TEST(State, NothingIsDerivedWithoutConsentOrSalt) {
  FactsHome off(R"({"tier":1,"version":2})");
  DeriveAfterReply(off.str(), "s1", OnePre(0));
  EXPECT_FALSE(std::filesystem::exists(off.guard() + "/facts"));
  FactsHome salted;
  // FactsHome writes a salt in every case, so it is removed here to leave consent without a key.
  std::filesystem::remove(FactsSaltPath(salted.str()));
  DeriveAfterReply(salted.str(), "s1", OnePre(0));
  EXPECT_FALSE(std::filesystem::exists(salted.guard() + "/facts"));
}

TEST(Budget, ALateOrFailingDerivationIsLoggedAndStoresNothing) {
  FactsHome h;
  // The 400 ms sleep overruns this 50 ms budget, and the 350 ms bound below shows that the caller
  // came back before the worker had finished.
  CurrentBudgets().event = std::chrono::milliseconds(50);
  auto before = std::chrono::steady_clock::now();
  DeriveAfterReply(h.str(), "s1", [](const Config& cfg) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return OnePre(0)(cfg);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(350));
  // A long budget again, so the throwing derivation can only fail through its exception, which is
  // logged as "panic" and not as "timeout".
  CurrentBudgets().event = std::chrono::seconds(30);
  DeriveAfterReply(h.str(), "s1", [](const Config&) -> std::vector<Micro> { throw std::runtime_error("boom"); });
  EXPECT_EQ(Errors(h.str()), (std::vector<std::string>{"facts: timeout", "facts: panic"}));
  EXPECT_FALSE(std::filesystem::exists(h.session("s1")));
  // The abandoned worker's late result is dropped: its file never appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(h.session("s1")));
}

TEST(State, TheSessionCapDropsWholeEvents) {
  FactsHome h;
  const std::string path = h.session("s1");
  Micro m = testing::M("pre", 0);
  // The newline counts towards the size. The file is filled to the limit less one line, so for a
  // 60-byte line it starts at 2097092 bytes and the first append lands exactly on 2097152, which
  // is still allowed.
  const std::size_t line = EncodeMicro(m).size() + 1;
  testing::WriteFile(path, std::string(kSessionFileLimit - line, 'x'));
  ASSERT_FALSE(AppendMicros(path, {m}));
  EXPECT_EQ(std::filesystem::file_size(path), kSessionFileLimit);
  // One more line would pass the limit. The append reports no error, and the unchanged size shows
  // that no part of the line was written.
  ASSERT_FALSE(AppendMicros(path, {m}));
  EXPECT_EQ(std::filesystem::file_size(path), kSessionFileLimit);
}

TEST(State, SessionFilesAreNeverFollowedThroughALink) {
  FactsHome h;
  lib::testing::TempDir elsewhere;
  const std::string target = elsewhere.str() + "/t";
  testing::WriteFile(target, "");
  std::filesystem::create_directories(h.guard() + "/facts");
  std::filesystem::create_symlink(target, h.session("s1"));
  EXPECT_TRUE(AppendMicros(h.session("s1"), {testing::M("pre", 0)}));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  // The target now holds a valid line, so an empty result means the link was refused and not that
  // there was nothing to read.
  testing::WriteFile(target, EncodeMicro(testing::M("pre", 0)) + "\n");
  EXPECT_TRUE(LoadMicros(h.session("s1")).empty());
}

TEST(State, OnlyARegularSessionFileIsWritten) {
  FactsHome h;
  std::filesystem::create_directories(h.guard() + "/facts");
  const std::string fifo = h.session("s1");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader the open fails at once instead of waiting for one.
  lib::Error alone = AppendMicros(fifo, {testing::M("pre", 0)});
  EXPECT_TRUE(alone);
  // With a reader the open succeeds, and the kind of file refuses it.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets the reading end open at once although no writer exists yet.
  ASSERT_GE(reader, 0);
  lib::Error read_end = AppendMicros(fifo, {testing::M("pre", 0)});
  ASSERT_TRUE(read_end);
  EXPECT_EQ(read_end.Message(), "open " + fifo + ": not a regular file");
  char buf[16];
  // An empty pipe reads as 0 once its writer has closed, or as -1 while one is still open; only a
  // positive count would mean that bytes went in.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing went into the pipe";
  ::close(reader);
  std::filesystem::create_directories(h.session("s2"));
  EXPECT_TRUE(AppendMicros(h.session("s2"), {testing::M("pre", 0)}));
}

// A FIFO at the session file's name, or its lock held by another process, costs the
// facts, never the hook's time.
TEST(State, SpecialFilesAndHeldLocksDoNotWait) {
  using namespace std::chrono_literals;
  FactsHome h;
  std::filesystem::create_directories(h.guard() + "/facts");
  ASSERT_EQ(::mkfifo(h.session("s1").c_str(), 0600), 0);
  EXPECT_TRUE(lib::testing::ReturnsWithin([&] { (void)AppendMicros(h.session("s1"), {testing::M("pre", 0)}); }, 3s));
  EXPECT_TRUE(AppendMicros(h.session("s1"), {testing::M("pre", 0)})) << "a FIFO is no session file";
  testing::WriteFile(h.session("s2"), "");
  int held = ::open(h.session("s2").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, so this lock conflicts with the descriptor
  // AppendMicros opens, just as another process's lock would.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_TRUE(lib::testing::ReturnsWithin([&] { (void)AppendMicros(h.session("s2"), {testing::M("pre", 0)}); }, 3s));
  ::close(held);
  // Closing the descriptor released the lock, so the same append now succeeds; the lock was the
  // only obstacle.
  EXPECT_FALSE(AppendMicros(h.session("s2"), {testing::M("pre", 0)}));
}

TEST(State, LoadMicrosSortsStablyAndSkipsBadLines) {
  FactsHome h;
  Micro a = testing::M("pre", 5), b = testing::M("post", 1), c = testing::M("ask", 5);
  // The times are 5, 1 and 5 in file order, with a blank line and a bad line between them. Sorting
  // puts b first, and a stays ahead of c because equal times keep their order.
  testing::WriteFile(h.session("s1"), EncodeMicro(a) + "\n\nnot json\n" + EncodeMicro(b) + "\n" + EncodeMicro(c) + "\n");
  EXPECT_EQ(LoadMicros(h.session("s1")), (std::vector<Micro>{b, a, c}));
  EXPECT_TRUE(LoadMicros(h.session("missing")).empty());
}

// stdout and stderr are joined by a newline even when one is empty, and a JSON string is
// unwrapped. When both are empty, or stdout is not a string, the raw text comes back unchanged.
TEST(ResponseText, ObjectsStringsAndRawText) {
  EXPECT_EQ(ResponseText(R"({"stdout":"a","stderr":""})"), "a\n");
  EXPECT_EQ(ResponseText(R"({"stdout":"","stderr":"e"})"), "\ne");
  EXPECT_EQ(ResponseText(R"("just text")"), "just text");
  EXPECT_EQ(ResponseText(R"({"stdout":"","stderr":""})"), R"({"stdout":"","stderr":""})");
  EXPECT_EQ(ResponseText(R"({"stdout":5})"), R"({"stdout":5})");
  EXPECT_EQ(ResponseText(""), "");
}

TEST(RelFile, InsideTheRootOnly) {
  EXPECT_EQ(RelFile("/r", "/r/src/a.go"), "src/a.go");
  // "/rx" starts with the characters of "/r" but is a different directory, so a plain prefix match
  // would be wrong.
  EXPECT_EQ(RelFile("/r", "/rx/a.go"), "/rx/a.go");
  EXPECT_EQ(RelFile("/r", "/other/a.go"), "/other/a.go");
  EXPECT_EQ(RelFile("", "/r/a.go"), "/r/a.go");
  EXPECT_EQ(RelFile("/r", "rel/a.go"), "rel/a.go");
}

// A failed ASSERT in here ends only this helper, not the test that called it.
void WritePre(const FactsHome& h, const std::string& session) {
  ASSERT_FALSE(AppendMicros(h.session(session), {testing::M("pre", 0)}));
}

TEST(Finish, WritesTheOutboxAndRemovesTheSession) {
  FactsHome h;
  WritePre(h, "s1");
  testing::WriteFile(h.guard() + "/facts/s1.nudge", "{}");
  // The repo argument is empty, so the "acme/app" expected below has to come from the callback.
  FinishSession(h.str(), "s1", "droid", "", [] { return std::string("acme/app"); }, "");
  EXPECT_TRUE(Names(h.guard() + "/facts").empty());
  auto out = Names(h.guard() + "/outbox");
  ASSERT_EQ(out.size(), 1u);
  const std::string path = h.guard() + "/outbox/" + out[0];
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(h.guard() + "/outbox"), 0700u);
  std::string text = lib::testing::ReadText(path);
  ASSERT_FALSE(text.empty());
  // The first newline is the last character, so the outbox file is exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto v = lib::json::Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["host"], "droid");
  EXPECT_EQ((*v)["repo"], "acme/app");
}

TEST(Finish, WithoutConsentTheSessionIsDeletedAndNothingWritten) {
  FactsHome h;
  WritePre(h, "s1");
  // Consent goes away after the facts were stored, so the finish finds a session file it may no
  // longer turn into an outbox entry.
  std::filesystem::remove(ConsentPath(h.str()));
  FinishSession(h.str(), "s1", "claude-code", "", nullptr, "");
  EXPECT_TRUE(Names(h.guard() + "/facts").empty());
  EXPECT_FALSE(std::filesystem::exists(h.guard() + "/outbox"));
}

TEST(Finish, ThreeTimeoutsGiveTheSessionUp) {
  FactsHome h;
  WritePre(h, "slow");
  // Generous for the empty sessions whose finishes run the sweeps; the slow one sleeps
  // far past it.
  CurrentBudgets().finish = std::chrono::milliseconds(250);
  // The 3 s sleep applies to the slow session alone; the finishes of "other" must succeed, since
  // only a successful finish runs the sweep that retries it.
  CurrentBudgets().finish_delay = [](const std::string& path) {
    if (path.ends_with("/slow.jsonl")) std::this_thread::sleep_for(std::chrono::seconds(3));
  };
  FinishSession(h.str(), "slow", "cursor", "", nullptr, "");
  EXPECT_EQ(lib::testing::ReadText(h.guard() + "/facts/slow.retry"), R"({"host":"cursor","n":1})");
  // Each later finish of another (empty) session retries it once.
  FinishSession(h.str(), "other", "cursor", "", nullptr, "");
  EXPECT_EQ(lib::testing::ReadText(h.guard() + "/facts/slow.retry"), R"({"host":"cursor","n":2})");
  // This is the third attempt to time out, so the session file and its marker are both removed and
  // no n of 3 is ever stored.
  FinishSession(h.str(), "other", "cursor", "", nullptr, "");
  EXPECT_TRUE(Names(h.guard() + "/facts").empty());
  EXPECT_EQ(Errors(h.str()), (std::vector<std::string>(3, "facts: timeout")));
}

TEST(Finish, ARetryAfterALateFinishWritesTheFacts) {
  FactsHome h;
  WritePre(h, "s1");
  // The finish below passes no repository, so the name in the outbox must come from this marker.
  testing::WriteFile(h.guard() + "/facts/s1.retry", R"({"host":"cursor","repo":"acme/app","n":1})");
  testing::WriteFile(h.guard() + "/facts/bad.retry", "{");
  WritePre(h, "bad");
  FinishSession(h.str(), "s2", "cursor", "", nullptr, "");
  EXPECT_TRUE(Names(h.guard() + "/facts").empty());  // the bad marker and its session went first
  auto out = Names(h.guard() + "/outbox");
  ASSERT_EQ(out.size(), 1u);
  auto v = lib::json::Parse(lib::testing::ReadText(h.guard() + "/outbox/" + out[0]));
  EXPECT_EQ((*v)["repo"], "acme/app");
  EXPECT_EQ((*v)["session"], "s1");
}

TEST(Finish, AFailedOutboxWriteKeepsTheSessionForARetry) {
  FactsHome h;
  WritePre(h, "s1");
  // A regular file at the directory's path makes the outbox write fail whatever rights the test
  // runs with.
  testing::WriteFile(h.guard() + "/outbox", "a file where the directory goes");
  FinishSession(h.str(), "s1", "claude-code", "", nullptr, "");
  EXPECT_EQ(Names(h.guard() + "/facts"), (std::vector<std::string>{"s1.jsonl", "s1.retry"}));
  EXPECT_EQ(Errors(h.str()), (std::vector<std::string>{"facts: outbox"}));
  std::filesystem::remove(h.guard() + "/outbox");
  // s2 has no micro-facts of its own, so the single outbox file comes from the retry of s1.
  FinishSession(h.str(), "s2", "claude-code", "", nullptr, "");
  EXPECT_TRUE(Names(h.guard() + "/facts").empty());
  EXPECT_EQ(Names(h.guard() + "/outbox").size(), 1u);
}

void Age(const std::string& path, std::chrono::hours age) {
  // Uses the file clock because last_write_time takes its time points, and its epoch may differ
  // from the system clock's.
  auto t = std::filesystem::file_time_type::clock::now() - age;
  std::filesystem::last_write_time(path, t);
}

TEST(Finish, TheSweepRemovesStateUntouchedForTwoWeeks) {
  FactsHome h;
  WritePre(h, "old");
  testing::WriteFile(h.guard() + "/facts/old.nudge", "{}");
  WritePre(h, "recent");
  // 15 and 13 days lie on either side of the 14-day limit. The nudge file is aged as well, since a
  // fresh one would not count as untouched.
  Age(h.session("old"), std::chrono::hours(15 * 24));
  Age(h.guard() + "/facts/old.nudge", std::chrono::hours(15 * 24));
  Age(h.session("recent"), std::chrono::hours(13 * 24));
  FinishSession(h.str(), "s2", "claude-code", "", nullptr, "");
  EXPECT_EQ(Names(h.guard() + "/facts"), (std::vector<std::string>{"recent.jsonl"}));
}

TEST(Outbox, PruneByAgeThenByCount) {
  lib::testing::TempDir dir;
  const std::string d = dir.str();
  for (int i = 0; i < 250; ++i) {
    std::string p = d + "/" + std::to_string(1000 + i) + ".json";
    testing::WriteFile(p, "{}\n");
    // Ages run from 250 hours down to 1, all below the 336 hours of 14 days, so only the count
    // limit can remove files here.
    Age(p, std::chrono::hours(250 - i));  // 1000 is the oldest
  }
  const lib::Time now = lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  PruneOutbox(d, now);
  auto left = Names(d);
  ASSERT_EQ(left.size(), 199u);  // room for the file being written
  // Going from 250 to 199 files removes the 51 oldest, 1000 to 1050. The names all have four
  // digits, so their sorted order is also their age order.
  EXPECT_EQ(left.front(), "1051.json");

  lib::testing::TempDir aged;
  testing::WriteFile(aged.str() + "/old.json", "{}\n");
  testing::WriteFile(aged.str() + "/new.json", "{}\n");
  // With two files the count limit is out of reach, so only age can remove this one.
  Age(aged.str() + "/old.json", std::chrono::hours(15 * 24));
  PruneOutbox(aged.str(), now);
  EXPECT_EQ(Names(aged.str()), (std::vector<std::string>{"new.json"}));
}

}  // namespace
}  // namespace facts
