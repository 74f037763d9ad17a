// The experiment commands' request layer, error mapping, schedule sealing, documents and
// the requests each command makes, with the request function and the person test
// replaced.
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "commands/velmora/velmora_experiment.h"
#include "guard/team.h"
#include "lib/testutil.h"
#include "ui/doc_testutil.h"

namespace velmoracmd {
using namespace cli;
namespace {

namespace json = lib::json;

// The text must be valid RFC 3339, since the parse result is dereferenced at once; the callers
// here pass literals.
lib::Time At(const char* text) { return *lib::ParseRFC3339(text); }

// Renders the blocks as plain text with the escapes taken out, so that a test compares words and
// spacing and not styling.
std::string Text(const std::vector<ui::Block>& blocks) {
  ui::Doc doc;
  doc.blocks = blocks;
  return lib::testing::WithoutEscapes(ui::testing::Plain(doc));
}

// Returns a copy, so a field can be read from an error that lives only for one expression, as in
// Coded(Run(...)).Hint. Without a CLIError in e the expectation fails and a blank one comes back,
// so the test goes on to its field checks and does not dereference null.
CLIError Coded(const lib::Error& e) {
  const CLIError* c = e.As<CLIError>();
  EXPECT_NE(c, nullptr) << e.Message();
  return c ? *c : NewUserError("", "");
}

// ---------------------------------------------------------------------------------
// The exchange

struct Exchange {
  // The client reads status and body when it is called, through the pointer it captured, so a test
  // can change both between two calls.
  int status = 200;
  std::string body = "{}";
  // Holds a request only once it has reached the client. An empty list therefore proves that
  // experimentHTTP refused before sending anything.
  std::vector<httpc::Request> seen;
  // The function captures this, so the Exchange must outlive it.
  httpc::DoFunc client() {
    return [this](const httpc::Request& r) -> lib::Result<httpc::Response> {
      seen.push_back(r);
      httpc::Response resp;
      resp.status = status;
      resp.body = body;
      return resp;
    };
  }
  std::string Header(std::string_view name) const {
    for (auto& [k, v] : seen.back().headers)
      if (k == name) return v;
    return "<none>";
  }
};

TEST(ExperimentHTTP, RequestShapeAndAnswers) {
  Exchange x;
  // Text follows the JSON value on purpose: decoding still succeeds and gives a = 1, so what comes
  // after the first value does not spoil an answer.
  x.body = R"({"a":1} and more)";
  json::Value out;
  guard::TeamConfig t{"o1", "https://v.example//"};
  std::string body = "{}";
  ASSERT_FALSE(experimentHTTP({}, x.client(), "TOK", "POST", "/v1/x", t, &body, &out));
  ASSERT_EQ(x.seen.size(), 1u);
  EXPECT_EQ(x.seen[0].url, "https://v.example//v1/x");  // one "/" removed, only one
  EXPECT_EQ(x.seen[0].method, "POST");
  EXPECT_EQ(x.seen[0].body, "{}");
  EXPECT_EQ(x.Header("Authorization"), "Bearer TOK");
  EXPECT_EQ(x.Header("X-Org-ID"), "o1");
  EXPECT_EQ(x.Header("Content-Type"), "application/json");
  // One byte more than the limit is asked for, 1,048,577 against 1,048,576, so that an answer that
  // is too long can be told from one that just fits.
  EXPECT_EQ(x.seen[0].max_body, kExperimentAnswerLimit + 1);
  EXPECT_EQ(out["a"], 1);

  // No body: no Content-Type; an empty organisation is still sent.
  t = {"", "https://v.example"};
  ASSERT_FALSE(experimentHTTP({}, x.client(), "TOK", "GET", "/v1/y", t, nullptr, &out));
  EXPECT_EQ(x.seen.back().url, "https://v.example/v1/y");
  EXPECT_EQ(x.Header("Content-Type"), "<none>");
  EXPECT_EQ(x.Header("X-Org-ID"), "");

  // 204 decodes nothing; an answer past the limit or not JSON is an error.
  x.status = 204;
  x.body = "";
  // Emptied first, because out still holds the object of the earlier calls; only then does a null
  // afterwards show that the 204 wrote nothing.
  out = json::Value();
  EXPECT_FALSE(experimentHTTP({}, x.client(), "T", "POST", "/p", t, &body, &out));
  EXPECT_TRUE(out.is_null());
  x.status = 200;
  x.body = std::string(kExperimentAnswerLimit + 1, ' ');
  EXPECT_TRUE(experimentHTTP({}, x.client(), "T", "GET", "/p", t, nullptr, &out));
  x.body = "<html>";
  EXPECT_TRUE(experimentHTTP({}, x.client(), "T", "GET", "/p", t, nullptr, &out));
  // An empty body is an error under status 200 when there is a destination, although the same body
  // passed under 204 above.
  x.body = "";
  EXPECT_TRUE(experimentHTTP({}, x.client(), "T", "GET", "/p", t, nullptr, &out));
  // Without a destination the answer is not read at all.
  x.body = "<html>";
  EXPECT_FALSE(experimentHTTP({}, x.client(), "T", "GET", "/p", t, nullptr, nullptr));
}

TEST(ExperimentHTTP, ErrorBodiesAreCutAndCleaned) {
  Exchange x;
  guard::TeamConfig t{"o1", "https://v.example"};
  x.status = 418;
  // Outer spaces, colour escapes and a CRLF, any of which would disturb a one-line message on a
  // terminal. The checks below ask only that the escape and the newline are gone and that the
  // words survive, not for one exact cleaned text.
  x.body = "  bad \x1b[31mred\x1b[0m\r\nline  ";
  lib::Error e = experimentHTTP({}, x.client(), "T", "GET", "/p", t, nullptr, nullptr);
  const auto* h = e.As<experimentHTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 418);
  EXPECT_EQ(h->Msg.find('\x1b'), std::string::npos) << h->Msg;
  EXPECT_EQ(h->Msg.find('\n'), std::string::npos) << h->Msg;
  EXPECT_NE(h->Msg.find("bad"), std::string::npos);
  EXPECT_EQ(e.Message(), "418 " + h->Msg);
  // 700 bytes come back as exactly 600, which is kExperimentErrorBody, with no mark added to show
  // the cut.
  x.body = std::string(700, 'x');
  e = experimentHTTP({}, x.client(), "T", "GET", "/p", t, nullptr, nullptr);
  EXPECT_EQ(e.As<experimentHTTPError>()->Msg, std::string(600, 'x'));
}

TEST(ExperimentHTTP, TheTokenGoesOnlyWhereItMay) {
  Exchange x;
  std::string body = "{}";
  // Plain http to a remote host, another scheme and no base at all get the same code, because none
  // of them gives the bearer token an encrypted connection.
  for (const char* base : {"http://velmora.example", "ftp://velmora.example", ""}) {
    lib::Error e = experimentHTTP({}, x.client(), "T", "POST", "/p", {"o1", base}, &body, nullptr);
    EXPECT_EQ(Coded(e).Code, "KQ-CFG-HTTPS") << base;
    // The empty base is left out here, since searching for an empty string succeeds in any text
    // and would prove nothing.
    if (*base) {
      EXPECT_NE(Coded(e).Detail.find(base), std::string::npos) << Coded(e).Detail;
    }
  }
  // A line break in the organisation would start another header.
  EXPECT_TRUE(experimentHTTP({}, x.client(), "T", "GET", "/p", {"o1\r\nX-Evil: 1", "https://v.example"}, nullptr, nullptr));
  // Covers the four calls above, three bases and one organisation: each ended before the client
  // was called, so the token was handed to nobody.
  EXPECT_TRUE(x.seen.empty());
  // Plain http is accepted for a loopback address, where the token does not leave the machine.
  EXPECT_FALSE(experimentHTTP({}, x.client(), "T", "GET", "/p", {"o1", "http://127.0.0.1:9"}, nullptr, nullptr));
  EXPECT_EQ(x.seen.size(), 1u);
}

// ---------------------------------------------------------------------------------
// Error mapping

TEST(ExperimentErr, StatusesAndOtherFailures) {
  // One row per status, with 403 twice because the admin flag changes only the hint. For 400 and
  // 409 the service's message goes into the title and the detail stays empty; 401 drops the
  // message; the other rows carry it as the detail. The 4xx rows are the user's errors, 500 and
  // 503 the server's.
  struct Case {
    int status;
    bool admin;
    std::string code, title, detail, hint;
    ErrorClass cls;
  } cases[] = {
      {400, false, "KQ-EXP-006", "Velmora rejected the request: msg", "", "", ErrorClass::User},
      {401, false, "KQ-AUTH-001", "Not signed in.", "", "run tessarin login, then retry", ErrorClass::User},
      {403, false, "KQ-EXP-003", "Velmora refused to act.", "msg", "", ErrorClass::User},
      {403, true, "KQ-EXP-003", "Velmora refused to act.", "msg",
       "registering, activating and cancelling need an admin who manages integrations", ErrorClass::User},
      {404, false, "KQ-EXP-004", "No such experiment in your organization.", "msg",
       "see the current one with tessarin velmora experiment status", ErrorClass::User},
      {409, false, "KQ-EXP-005", "Velmora could not act: msg", "", "", ErrorClass::User},
      {503, false, "KQ-EXP-007", "Token efficiency is not available on this Velmora.", "msg", "", ErrorClass::Server},
      {500, false, "KQ-EXP-001", "Velmora could not act (500).", "msg", "", ErrorClass::Server},
  };
  for (const auto& c : cases) {
    // The HTTP error is wrapped in another one, so the mapping has to search the chain for it and
    // cannot look at the outermost error alone.
    lib::Error e = experimentErr("act", lib::WrapWith("call", experimentHTTPError(c.status, "msg")), c.admin);
    CLIError ce = Coded(e);
    EXPECT_EQ(ce.Code, c.code) << c.status;
    EXPECT_EQ(ce.Title, c.title) << c.status;
    EXPECT_EQ(ce.Detail, c.detail) << c.status;
    EXPECT_EQ(ce.Hint, c.hint) << c.status << c.admin;
    EXPECT_EQ(ce.Class, c.cls) << c.status;
  }
  // A lapsed sign-in exits with 3 and another user error with 1, so a script can tell when signing
  // in again would help.
  EXPECT_EQ(ExitCodeFor(experimentErr("act", experimentHTTPError(401, "x"), false)), 3);
  EXPECT_EQ(ExitCodeFor(experimentErr("act", experimentHTTPError(409, "x"), false)), 1);

  // There is no HTTP status here: the words token_expired in the message are enough to make it a
  // sign-in error, and the original stays attached as the cause.
  lib::Error lapsed = experimentErr("act", lib::Err("refresh: token_expired"), false);
  EXPECT_EQ(Coded(lapsed).Code, "KQ-AUTH-001");
  EXPECT_TRUE(Coded(lapsed).cause);
  // An error that is already coded passes through unchanged. It shares the code KQ-AUTH-001 with
  // the sign-in error, so the title is what shows that it was not replaced by "Not signed in."
  lib::Error own = NewUserError("KQ-AUTH-001", "Couldn't tell which organization you belong to.");
  EXPECT_EQ(Coded(experimentErr("act", own, false)).Title, "Couldn't tell which organization you belong to.");
  // With no status, no code of its own and no token_expired, a failure counts as the service not
  // being reached.
  lib::Error net = experimentErr("act", lib::Err("connection refused"), false);
  EXPECT_EQ(Coded(net).Code, "KQ-EXP-001");
  EXPECT_EQ(Coded(net).Title, "Couldn't reach Velmora to act.");
  EXPECT_EQ(Coded(net).Class, ErrorClass::Server);
}

// ---------------------------------------------------------------------------------
// Records, the schedule and the documents

constexpr const char* kExperiment =
    R"({"id":"e1","status":"draft","spec":{"hypothesis":"fewer","primary_metric":"tokens",)"
    R"("start_day":"2026-11-02T00:00:00Z","time_zone":" Europe/Berlin ","working_days":10,)"
    R"("min_sessions_per_arm":5,"min_days_per_arm":3,"wall_time_margin_ratio":1.1},)"
    R"("created_at":"2026-10-01T08:00:00.5+02:00","unknown":[1]})";

// Decodes the shared record and replaces only its status. That record has spaces round its time
// zone, a created_at with a fraction and an offset, and a key the decoder does not know, so each
// test that uses it meets those cases too.
tokenExperiment Experiment(std::string_view status = "draft") {
  auto v = json::Parse(kExperiment);
  auto e = decodeExperiment(*v);
  EXPECT_TRUE(e) << e.error().Message();
  e->status = status;
  return *e;
}

TEST(ExperimentRecords, DecodeAndWrite) {
  tokenExperiment e = Experiment();
  // Only the unknown key is lost on the way through. The spaces round the zone and the offset of
  // created_at come back as they were received, and the empty spec_hash and the two unset times
  // are left out, not written as "" or null.
  EXPECT_EQ(json::Dump(experimentJSON(e)),
            R"({"id":"e1","status":"draft","spec":{"hypothesis":"fewer","primary_metric":"tokens",)"
            R"("start_day":"2026-11-02T00:00:00Z","time_zone":" Europe/Berlin ","working_days":10,)"
            R"("min_sessions_per_arm":5,"min_days_per_arm":3,"wall_time_margin_ratio":1.1},)"
            R"("created_at":"2026-10-01T08:00:00.5+02:00"})");
  e.spec_hash = "h";
  e.ended_at = At("2026-12-01T00:00:00Z");
  // A spec_hash that is set is written between spec and created_at; an ended_at comes last. The
  // searched text includes its neighbours, so the order of the keys is tested as well.
  EXPECT_NE(json::Dump(experimentJSON(e)).find(R"("spec_hash":"h","created_at")"), std::string::npos);
  EXPECT_NE(json::Dump(experimentJSON(e)).find(R"("ended_at":"2026-12-01T00:00:00Z"})"), std::string::npos);

  // Having no experiment is written as an explicit null, so a reader of the JSON finds the key in
  // both cases.
  EXPECT_EQ(json::Dump(statusJSON(*decodeStatus(*json::Parse(R"({"experiment":null,"enrolled":false})"))),
                       json::kIndented),
            "{\n  \"experiment\": null,\n  \"enrolled\": false\n}");
  // A null list of days decodes as an empty one and is written as [], and the missing today_arm
  // and remaining_days come out as "" and 0.
  auto sched = decodeSchedule(*json::Parse(R"({"experiment":null,"enrolled":false,"days":null})"));
  ASSERT_TRUE(sched);
  EXPECT_EQ(json::Dump(scheduleJSON(*sched)),
            R"({"experiment":null,"enrolled":false,"today_arm":"","days":[],"remaining_days":0})");

  // One wrong kind per level: a string for a bool, an array for an object, a date without a time,
  // a number in quotes, and an answer that is no object at all.
  for (const char* bad : {R"({"enrolled":"yes"})", R"({"experiment":[1]})", R"({"experiment":{"spec":{"start_day":"2026-11-02"}}})",
                          R"({"experiment":{"spec":{"working_days":"10"}}})", "[1]"}) {
    EXPECT_FALSE(decodeStatus(*json::Parse(bad))) << bad;
  }
  EXPECT_FALSE(decodeSchedule(*json::Parse(R"({"days":[{"day":5}]})")));
  // Null was accepted for days above, but an object is not.
  EXPECT_FALSE(decodeSchedule(*json::Parse(R"({"days":{}})")));
}

// A two-day schedule, on for 1 November and off for the 2nd; sealed stands for the count of later
// days the service has already held back.
experimentScheduleJSON Schedule(std::string zone, std::int64_t sealed) {
  experimentScheduleJSON s;
  s.experiment = Experiment("active");
  s.experiment->spec.time_zone = std::move(zone);
  s.enrolled = true;
  s.today_arm = "on";
  s.days = {{At("2026-11-01T00:00:00Z"), "on"}, {At("2026-11-02T00:00:00Z"), "off"}};
  s.sealed = sealed;
  return s;
}

TEST(SealSchedule, TodayIsTheExperimentsOwnDay) {
  // Without zone data Berlin would fall back to UTC, where 23:30 is still 1 November, and the
  // first check would find one day where it expects two.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no zoneinfo";
  // 23:30 UTC on 1 November is already 2 November in Berlin.
  auto late = sealSchedule(Schedule("Europe/Berlin", 7), At("2026-11-01T23:30:00Z"));
  EXPECT_EQ(late.days.size(), 2u);
  EXPECT_EQ(late.sealed, 7);
  // An hour earlier it is 23:30 on 1 November in Berlin, so the 2nd is still to come: it is
  // dropped and the count goes from 7 to 8.
  auto early = sealSchedule(Schedule("Europe/Berlin", 7), At("2026-11-01T22:30:00Z"));
  ASSERT_EQ(early.days.size(), 1u);
  EXPECT_EQ(early.days[0].arm, "on");
  EXPECT_EQ(early.sealed, 8);  // added to the service's count
  EXPECT_EQ(early.today_arm, "on");
  EXPECT_TRUE(early.enrolled);
  // A zone that is no zone, or a name that would leave the zone directory, is UTC.
  for (const char* zone : {"", "Nowhere/Atlantis", "../../../../etc/passwd", "/etc/localtime", "Europe/../Berlin"}) {
    // One day left is the proof of UTC: at this instant Berlin time would have kept both.
    EXPECT_EQ(sealSchedule(Schedule(zone, 0), At("2026-11-01T23:30:00Z")).days.size(), 1u) << zone;
  }
  // Tokyo is nine hours ahead, so 15:00 UTC is midnight at the start of 2 November. A day is open
  // from its first instant.
  EXPECT_EQ(sealSchedule(Schedule("Asia/Tokyo", 0), At("2026-11-01T15:00:00Z")).days.size(), 2u);
}

TEST(ExperimentDocs, Status) {
  EXPECT_EQ(Text(statusDoc({})),
            "○ No token experiment  in your organization\n\nAn admin registers one with tessarin velmora experiment "
            "register.");
  std::string draft = Text(statusDoc({Experiment("draft"), false}));
  EXPECT_NE(draft.find("Token experiment draft"), std::string::npos);
  // The record's zone is " Europe/Berlin " and is shown without its spaces, although the JSON
  // output keeps them.
  EXPECT_NE(draft.find("from 2026-11-02 (Europe/Berlin), 10 working days"), std::string::npos) << draft;
  EXPECT_NE(draft.find("Hypothesis"), std::string::npos);
  EXPECT_NE(draft.find("5 sessions and 3 days per arm, wall-time margin 1.10"), std::string::npos);
  EXPECT_NE(draft.find("not enrolled: take part with tessarin velmora experiment enroll"), std::string::npos);
  auto blocks = statusDoc({Experiment("draft"), false});
  // The level follows the status: draft is Info, active is OK, and ended gets None.
  EXPECT_EQ(blocks[0].As<ui::Status>()->level, ui::Level::Info);
  EXPECT_EQ(statusDoc({Experiment("active"), false})[0].As<ui::Status>()->level, ui::Level::OK);
  EXPECT_EQ(statusDoc({Experiment("ended"), false})[0].As<ui::Status>()->level, ui::Level::None);
  // The documents are kept in named variables because As returns a pointer into the blocks; one
  // taken from a temporary would dangle on the next line.
  auto active_doc = statusDoc({Experiment("active"), false});
  const ui::Section* active = active_doc[1].As<ui::Section>();
  // Once the experiment is active the row no longer offers the enroll command that the draft
  // showed.
  EXPECT_EQ(active->rows.back().value, "not enrolled");
  EXPECT_FALSE(active->rows.back().has_mark);
  auto in_doc = statusDoc({Experiment("active"), true});
  const ui::Section* in = in_doc[1].As<ui::Section>();
  EXPECT_TRUE(in->rows.back().has_mark);
  EXPECT_EQ(in->rows.back().mark, ui::Level::OK);
  EXPECT_EQ(in->rows.back().value.rfind("enrolled: ", 0), 0u);

  tokenExperiment bare = Experiment("active");
  bare.spec.hypothesis.clear();
  // A zone of nothing but spaces is shown as UTC, as if none were set.
  bare.spec.time_zone = "  ";
  std::string text = Text(statusDoc({bare, false}));
  EXPECT_EQ(text.find("Hypothesis"), std::string::npos);
  EXPECT_NE(text.find("(UTC)"), std::string::npos);
  // What the service names is cleaned before it reaches the terminal.
  bare.status = "act\x1b]0;pwned\x07ive";
  EXPECT_EQ(Text(statusDoc({bare, false})).find('\x1b'), std::string::npos);
}

TEST(ExperimentDocs, Schedule) {
  EXPECT_EQ(Text(scheduleDoc({})), "○ No token experiment  in your organization");
  experimentScheduleJSON none;
  none.experiment = Experiment("active");
  // An experiment exists but enrolled is false, which gives a sentence in place of the rows.
  std::string text = Text(scheduleDoc(none));
  EXPECT_NE(text.find("You are not enrolled, so you have no schedule."), std::string::npos) << text;

  experimentScheduleJSON s = Schedule("UTC", 3);
  s.today_arm = "off";
  auto blocks = scheduleDoc(s);
  EXPECT_EQ(blocks[0].As<ui::Status>()->level, ui::Level::Info);
  const ui::Section* sec = blocks[1].As<ui::Section>();
  // Today, the two days and the sealed count make four rows.
  ASSERT_EQ(sec->rows.size(), 4u);
  EXPECT_EQ(sec->rows[0].label, "Today");
  EXPECT_EQ(sec->rows[0].value, "Velmora OFF");
  EXPECT_TRUE(sec->rows[0].strong);
  // The weekday is worked out from the date: 1 November 2026 is a Sunday.
  EXPECT_EQ(sec->rows[1].label, "Sun 2026-11-01");
  EXPECT_EQ(sec->rows[1].value, "ON");
  EXPECT_EQ(sec->rows[2].label, "Mon 2026-11-02");
  EXPECT_EQ(sec->rows[3].label, "Sealed");
  EXPECT_EQ(sec->rows[3].value, "3 later day(s), each shown on the day so nobody can plan work around an arm");
  // With today_arm empty the Today row disappears although both days are still listed, so that row
  // comes from today_arm and not from the days. The sealed row stays, even at 0.
  s.today_arm.clear();
  s.sealed = 0;
  auto plain = scheduleDoc(s);
  sec = plain[1].As<ui::Section>();
  EXPECT_EQ(sec->rows.front().label, "Sun 2026-11-01");
  EXPECT_EQ(sec->rows.back().value.rfind("0 later day(s)", 0), 0u);
}

TEST(ExperimentDocs, ActionResults) {
  // The lambda returns the detail by value, since doc ends with it.
  auto detail = [](const char* answer) {
    auto doc = activateDoc(*json::Parse(answer));
    return doc[0].As<ui::Outcome>()->detail;
  };
  EXPECT_EQ(detail(R"({"participants":1})"), "1 participant");
  EXPECT_EQ(detail(R"({"participants":12})"), "12 participants");
  // A fraction is cut, not rounded. A count that is missing or of another kind, as in the next
  // lines, reads as 0 and raises no error.
  EXPECT_EQ(detail(R"({"participants":2.9})"), "2 participants");
  EXPECT_EQ(detail(R"({"participants":"3"})"), "0 participants");
  EXPECT_EQ(detail(R"({})"), "0 participants");
  EXPECT_EQ(detail("null"), "0 participants");
  // An empty answer is enough for the enroll, withdraw and cancel documents.
  EXPECT_EQ(Text(enrollDoc({})),
            "✓ You are enrolled\n\nYour schedule is drawn when the experiment starts. Check it with tessarin velmora "
            "experiment schedule; leave with tessarin velmora experiment withdraw.");
  EXPECT_EQ(Text(withdrawDoc({})), "✓ You have withdrawn  Velmora is back to normal for you now");
  EXPECT_EQ(Text(cancelDoc({})), "✓ The experiment is cancelled  Velmora is back to normal for everyone");
}

TEST(ExperimentText, DaysAndPathSegments) {
  // 2028 is a leap year and 2027 is not, so 29 February is accepted in one and refused in the
  // other below.
  for (const char* ok : {"2026-11-02", "2028-02-29", "2026-12-31"}) EXPECT_TRUE(validDay(ok)) << ok;
  for (const char* bad : {"2026-11-2", "2026-02-30", "2027-02-29", "2026-13-01", "2026-00-10", "2026/11/02", "",
                          "2026-11-02T00:00:00Z", " 2026-11-02", "２０２６-11-02"})
    EXPECT_FALSE(validDay(bad)) << bad;
  // The slash is encoded too, so an id stays one segment and cannot add a level to the path.
  EXPECT_EQ(escapePathSegment("e/1 x"), "e%2F1%20x");
  EXPECT_EQ(escapePathSegment("a-b_c.d~9"), "a-b_c.d~9");
  // The dots are unreserved and stay, while é is the two UTF-8 bytes C3 A9 and each is encoded by
  // itself.
  EXPECT_EQ(escapePathSegment("../?#%é"), "..%2F%3F%23%25%C3%A9");
}

// ---------------------------------------------------------------------------------
// The commands, with the request function replaced

struct Sent {
  std::string method, path, body;
};

class ExperimentCmd : public ::testing::Test {
 protected:
  // Copied while the fixture is built, before SetUp replaces the functions. The effects are shared
  // by the whole process, so TearDown must put them back or the next test would call into a dead
  // fixture.
  experimentSeams saved = experimentEffects();
  std::vector<Sent> sent;
  std::map<std::string, std::pair<lib::Error, std::string>> answers;  // path to error or answer
  bool human = true;
  ui::testing::MemoryUI memui;

  void SetUp() override {
    experimentEffects().human_at_terminal = [this] { return human; };
    experimentEffects().request = [this](std::stop_token, const std::string& method, const std::string& path,
                                         const std::string* body, json::Value* dest) -> lib::Error {
      // Recorded before an answer is looked up, so requests that end in an error are counted as
      // well.
      sent.push_back({method, path, body ? *body : "<none>"});
      auto it = answers.find(path);
      // A path with no prepared answer behaves like a real 404, so a wrongly built path makes the
      // command fail.
      if (it == answers.end()) return experimentHTTPError(404, "no route");
      if (it->second.first) return it->second.first;
      // Answers are found by path alone; the lookup and the registration use the same path with
      // GET and POST.
      if (dest) *dest = *json::Parse(it->second.second);
      return {};
    };
    // Noon UTC on 1 November is the fixed present, so that the sealing of later days gives the
    // same result on each run.
    experimentEffects().clock = [] { return At("2026-11-01T12:00:00Z"); };
  }
  void TearDown() override { experimentEffects() = saved; }

  lib::Error Run(std::vector<std::string> args) {
    auto cmd = newExperimentCmd();
    lib::StringWriter out;
    cmd->SetOut(&out);
    for (auto* c : cmd->Commands()) c->SetOut(&out);
    lib::Error e = cmd->ExecuteArgs(args).err;
    // Replaced on every run, so it holds the output of the last command only.
    output = out.str();
    return e;
  }
  std::string output;
};

TEST_F(ExperimentCmd, RegisterSendsOnlyTheFlagsGiven) {
  answers["/v1/token-efficiency/experiment"] = {{}, kExperiment};
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  } cases[] = {
      {{}, R"({"start_day":"2026-11-02"})"},
      {{"--working-days", "20", "--time-zone", "Europe/Berlin"},
       R"({"start_day":"2026-11-02","time_zone":"Europe/Berlin","working_days":20})"},
      {{"--working-days", "0"}, R"({"start_day":"2026-11-02","working_days":0})"},
      {{"--hypothesis", "up to 15% <fewer>", "--min-sessions-per-arm", "6", "--min-days-per-arm", "4",
        "--wall-time-margin-ratio", "1.25"},
       R"({"hypothesis":"up to 15% \u003cfewer\u003e","min_days_per_arm":4,"min_sessions_per_arm":6,)"
       R"("start_day":"2026-11-02","wall_time_margin_ratio":1.25})"},
  };
  for (const auto& c : cases) {
    sent.clear();
    std::vector<std::string> args{"register", "--start-day", "2026-11-02"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_FALSE(Run(args)) << c.body;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/token-efficiency/experiment");
    EXPECT_EQ(sent[0].body, c.body);
  }
  std::string shown = lib::testing::WithoutEscapes(output);
  EXPECT_NE(shown.find("Registered a draft experiment"), std::string::npos) << shown;
  EXPECT_NE(shown.find("start it with tessarin velmora experiment activate before 2026-11-02"), std::string::npos);
}

TEST_F(ExperimentCmd, RegisterRefusalsSendNothing) {
  // The first day has too few digits and the second does not exist in February; both get the same
  // usage message.
  for (const char* day : {"2026-11-2", "2026-02-30"}) {
    lib::Error e = Run({"register", "--start-day", day});
    ASSERT_TRUE(e.Holds<UsageError>()) << day;
    EXPECT_EQ(e.Message(), "--start-day must be a date like 2026-11-02");
  }
  EXPECT_TRUE(Run({"register"}));  // the parser wants --start-day
  human = false;
  // The date is valid this time, so the refusal can only come from the person test.
  lib::Error agent = Run({"register", "--start-day", "2026-11-02"});
  EXPECT_EQ(Coded(agent).Code, "KQ-EXP-008");
  EXPECT_EQ(Coded(agent).Title, "Only you can register an experiment, at an interactive terminal.");
  EXPECT_TRUE(sent.empty());
}

TEST_F(ExperimentCmd, ActionsFindTheOpenExperimentAndPostToIt) {
  answers["/v1/token-efficiency/experiment"] = {{}, R"({"experiment":)" + std::string(kExperiment) + R"(,"enrolled":false})"};
  answers["/v1/token-efficiency/experiment/e1/enroll"] = {{}, "{}"};
  ASSERT_FALSE(Run({"enroll"}));
  // Without --id an action takes two requests, first the lookup and then the post to the id it
  // found. The record is a draft, which counts as open.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /v1/token-efficiency/experiment");
  EXPECT_EQ(sent[1].method + " " + sent[1].path, "POST /v1/token-efficiency/experiment/e1/enroll");
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_NE(output.find("You are enrolled"), std::string::npos);

  // --id makes no lookup, and is one path segment.
  sent.clear();
  // The key holds the encoded id, so the command succeeds only if it encodes "e/1 x" in just this
  // way; otherwise the path would get the 404.
  answers["/v1/token-efficiency/experiment/e%2F1%20x/activate"] = {{}, R"({"participants":1})"};
  ASSERT_FALSE(Run({"activate", "--id", "e/1 x"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(lib::testing::WithoutEscapes(output).find("1 participant"), std::string::npos);

  // No open experiment: KQ-EXP-004 before any action is sent.
  for (const char* answer : {R"({"experiment":null})", R"({"experiment":{"id":"old","status":"ended"}})"}) {
    sent.clear();
    answers["/v1/token-efficiency/experiment"] = {{}, answer};
    lib::Error e = Run({"withdraw"});
    EXPECT_EQ(Coded(e).Code, "KQ-EXP-004") << answer;
    EXPECT_EQ(Coded(e).Title, "Your organization has no open token experiment.");
    // The one request is the lookup. An ended experiment counts as none, so its id "old" is never
    // posted to.
    EXPECT_EQ(sent.size(), 1u);
  }
}

TEST_F(ExperimentCmd, ActionRefusalsAndTheAdminHint) {
  answers["/v1/token-efficiency/experiment/e1/cancel"] = {experimentHTTPError(403, "not an admin"), ""};
  answers["/v1/token-efficiency/experiment/e1/withdraw"] = {experimentHTTPError(403, "no"), ""};
  // The same 403 gives the admin hint for cancel and no hint for withdraw, which people do for
  // themselves.
  EXPECT_EQ(Coded(Run({"cancel", "--id", "e1"})).Hint,
            "registering, activating and cancelling need an admin who manages integrations");
  EXPECT_EQ(Coded(Run({"withdraw", "--id", "e1"})).Hint, "");
  EXPECT_EQ(Coded(Run({"withdraw", "--id", "e1"})).Title, "Velmora refused to withdraw.");
  sent.clear();
  human = false;
  for (const char* action : {"enroll", "withdraw", "activate", "cancel"}) {
    CLIError e = Coded(Run({action, "--id", "e1"}));
    EXPECT_EQ(e.Code, "KQ-EXP-008");
    EXPECT_EQ(e.Title, std::string("Only you can ") + action + ", at an interactive terminal.");
    EXPECT_EQ(e.Detail, "It changes who the experiment runs on, so an agent's shell cannot do it, even with "
                        "TESSARIN_AGENT=0.");
  }
  // The list was cleared before the loop, so this covers the four refused actions: the person test
  // comes before any request.
  EXPECT_TRUE(sent.empty());
}

TEST_F(ExperimentCmd, StatusAndScheduleMapTheirFailures) {
  answers["/v1/token-efficiency/me/schedule"] = {experimentHTTPError(500, "boom"), ""};
  CLIError e = Coded(Run({"schedule"}));
  EXPECT_EQ(e.Code, "KQ-EXP-001");
  EXPECT_EQ(e.Title, "Velmora could not read your schedule (500).");
  EXPECT_EQ(e.Detail, "boom");
  answers["/v1/token-efficiency/experiment"] = {experimentHTTPError(403, "no"), ""};
  EXPECT_EQ(Coded(Run({"status"})).Hint, "");
  EXPECT_EQ(Coded(Run({"status"})).Title, "Velmora refused to read the experiment.");
  // The request succeeds but enrolled has the wrong kind; a decoding failure is given the same
  // code as a service that cannot be reached.
  answers["/v1/token-efficiency/experiment"] = {{}, R"({"enrolled":"no"})"};
  EXPECT_EQ(Coded(Run({"status"})).Code, "KQ-EXP-001");

  // The clock stands at 13:00 on 1 November in Berlin, so the command drops the 2nd and adds it to
  // the service's 5, which gives the 6 checked below.
  answers["/v1/token-efficiency/me/schedule"] = {
      {}, R"({"experiment":)" + std::string(kExperiment) +
              R"(,"enrolled":true,"today_arm":"on","days":[{"day":"2026-11-01T00:00:00Z","arm":"on"},)"
              R"({"day":"2026-11-02T00:00:00Z","arm":"off"}],"remaining_days":5})"};
  ASSERT_FALSE(Run({"schedule"}));
  std::string shown = lib::testing::WithoutEscapes(output);
  EXPECT_NE(shown.find("Sun 2026-11-01"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Mon 2026-11-02"), std::string::npos) << shown;
  EXPECT_NE(shown.find("6 later day(s)"), std::string::npos) << shown;
}

}  // namespace
}  // namespace velmoracmd
