/*
 * Checks the rows, pages and keys of the live service views. Requests and exports are built by
 * hand and either passed straight to the row functions or placed in fake snapshots that a whole
 * model draws from. Most comparisons are made on text with the colour codes stripped; the colour
 * test compares painted text instead. The fixture and the model share the fakes, so a test can
 * change a counter and see it in the next drawing. Tests of the copy and open keys create a
 * FakeSystem before pressing anything and read from it what was copied or opened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "termui/text.h"
#include "tui/testutil.h"
#include "ui/gauge.h"
#include "ui/textfmt.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocal;
using testing::FakeReceiver;
using testing::FakeSystem;
using testing::Key;
using testing::Shows;
using testing::TestModel;

// Without the escape codes, offsets such as substr(12) match the columns a user sees, as long as
// the text before them is ASCII.
std::vector<std::string> svcPlainLines(std::vector<std::string> lines) {
  for (auto& l : lines) l = termui::StripAnsi(l);
  return lines;
}

// The fixed duration draws as "3 ms", so whole rows can be compared; only the clock varies.
telemetry::Request svcRequest(std::string method, std::string path, int status, std::string note = "") {
  telemetry::Request r;
  r.At = telemetry::Now();
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Status = status;
  r.Took = 3ms;
  r.Note = std::move(note);
  return r;
}

// The fixed size of 2048 bytes draws as "2.0 KB".
telemetry::Export svcExport(std::string id, int status, std::string path, std::string note = "") {
  telemetry::Export e;
  e.At = telemetry::Now();
  e.ID = std::move(id);
  e.Bytes = 2048;
  e.Status = status;
  e.Path = std::move(path);
  e.Note = std::move(note);
  return e;
}

// The key hints of the page as drawn, before the footer fits them to the width.
std::string svcHints(const Model& m) { return splitView(viewContent(m)).keys; }

// A model with colour on, so the status colours can be told apart.
Model svcColoured() {
  Model m = TestModel();
  m.look.theme.Paint = ui::Painter(theme::Current(), true, theme::Profile::TrueColor);
  return m;
}

// One entry more than the short log shows, with the only failure last, which makes it the newest.
std::vector<telemetry::Request> sevenRequests() {
  std::vector<telemetry::Request> r;
  for (int i = 0; i < 6; ++i) r.push_back(svcRequest("GET", "/status", 200));
  r.push_back(svcRequest("GET", "/nope", 404, "not found"));
  return r;
}

// The failure is last in the input and must come first in the output. Of the six successes five
// remain, so the oldest entry is the one left out.
TEST(RequestRows, SixNewestFirstOrAllWithTheFullLog) {
  Model m = TestModel();
  auto recent = sevenRequests();
  auto rows = svcPlainLines(requestRows(m, recent, 116));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_NE(rows[0].find("/nope"), std::string::npos);
  EXPECT_NE(rows[0].find("404"), std::string::npos);
  EXPECT_NE(rows[0].find("not found"), std::string::npos);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find("/status"), std::string::npos);

  m.hubs.svcFullLog = true;
  EXPECT_EQ(requestRows(m, recent, 116).size(), 7u);
  // No entries must give no rows, and no index below zero.
  EXPECT_TRUE(requestRows(m, {}, 116).empty());
}

TEST(RequestRows, ColumnsTimeAndReason) {
  Model m = TestModel();
  auto r = svcRequest("DELETE", "/x", 200);
  std::tm tm{};
  const std::time_t tt = std::chrono::system_clock::to_time_t(r.At);
  // The expected clock is worked out separately, from the same timestamp as the request.
  ASSERT_NE(localtime_r(&tt, &tm), nullptr);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);

  // Short paths: the column is as wide as the widest path; a long method touches it.
  auto rows = svcPlainLines(requestRows(m, {r, svcRequest("GET", "/abc", 201)}, 116));
  ASSERT_EQ(rows.size(), 2u);
  // "DELETE" fills its six columns, so the path follows without a gap. "/x" is padded to the four
  // columns of "/abc", and two more spaces lead to the status.
  EXPECT_EQ(rows[1], std::string("  ") + clock + "  DELETE/x    200   3 ms");
  // The second request has a timestamp of its own, perhaps a second later, so its clock is
  // skipped: 2 columns of indent, 8 of time and 2 of gap make 12.
  EXPECT_EQ(rows[0].substr(12), "GET   /abc  201   3 ms");

  // A long path is cut at max(w / 3, 16).
  const std::string longPath = "/v1/consent/" + std::string(60, 'p');
  // At a width of 60 a third is 20, above the floor of 16, so the path of 72 characters is cut to
  // 20 columns.
  rows = svcPlainLines(requestRows(m, {svcRequest("GET", longPath, 200)}, 60));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(termui::Width(ui::Truncate(longPath, 20)), 20);
  EXPECT_NE(rows[0].find(ui::Truncate(longPath, 20) + "  "), std::string::npos);

  // The reason shows only when more than 8 columns remain after the line.
  const std::string line = "  " + std::string(clock) + "  GET   /abc  404   3 ms";
  const int lineW = termui::Width(line);
  auto note = svcRequest("GET", "/abc", 404, "missing key and more");
  // Past the gap of 3 there are 9 columns, just enough for the note to appear: eight characters
  // and the ellipsis.
  rows = svcPlainLines(requestRows(m, {note}, lineW + 3 + 9));
  EXPECT_EQ(rows[0], line + "   missing …");
  // One column less leaves 8, and the note disappears entirely.
  rows = svcPlainLines(requestRows(m, {note}, lineW + 3 + 8));
  EXPECT_EQ(rows[0], line);
}

TEST(ServiceRows, StatusColourTurnsAtFourHundred) {
  Model m = svcColoured();
  const ui::Painter& p = painterOf(m.look.theme);
  // If colour were off, both paints would be equal and the checks below would prove nothing.
  ASSERT_NE(p.OK("399"), p.Err("399"));
  auto rows = requestRows(m, {svcRequest("GET", "/a", 399), svcRequest("GET", "/a", 400)}, 116);
  ASSERT_EQ(rows.size(), 2u);
  // The 400 was passed last, so it is the first row.
  EXPECT_NE(rows[0].find(p.Err("400")), std::string::npos);
  EXPECT_NE(rows[1].find(p.OK("399")), std::string::npos);

  auto exports = exportRows(m, {svcExport("a", 399, ""), svcExport("b", 400, "", "bad")}, 116);
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_NE(exports[0].find(p.Err("400")), std::string::npos);
  EXPECT_NE(exports[1].find(p.OK("399")), std::string::npos);
}

// Covers the four endings of an export row: stored path, reason, failure without a reason and
// success without a path. The entries are oldest first, so exp-4 becomes the first row.
TEST(ExportRows, IdsSizesAndTails) {
  Model m = TestModel();
  std::vector<telemetry::Export> recent = {
      svcExport("", 201, "/tmp/out/one.json"),
      svcExport("exp-2", 401, "", "missing or invalid bearer token"),
      svcExport("exp-3", 400, "", ""),
      svcExport("exp-4", 202, ""),
  };
  auto rows = svcPlainLines(exportRows(m, recent, 116));
  ASSERT_EQ(rows.size(), 4u);
  // Newest first; a success without a path and a failure without a reason end bare.
  EXPECT_EQ(rows[0].substr(12), "202  exp-4" + std::string(23, ' ') + "2.0 KB");
  // The 23 spaces are 19 that pad the id to 24 columns, the gap of 2, and 2 that pad "2.0 KB" to
  // 8.
  EXPECT_EQ(rows[1].substr(12), "400  exp-3" + std::string(23, ' ') + "2.0 KB");
  EXPECT_NE(rows[2].find("401  exp-2"), std::string::npos);
  EXPECT_NE(rows[2].find("2.0 KB   missing or invalid bearer token"), std::string::npos);
  // The dash stands for the empty id. It takes several bytes but one column, and the padding has
  // to count columns.
  EXPECT_NE(rows[3].find("201  —      "), std::string::npos);
  EXPECT_NE(rows[3].find("   → /tmp/out/one.json"), std::string::npos);

  // A path too long for the row keeps its end, the export's own file name.
  auto deep = svcExport("exp-5", 200, "/srv/a/very/long/folder/name/for/exports/tessarin_export_exp-5.json");
  rows = svcPlainLines(exportRows(m, {deep}, 90));
  // Measured in columns, since the arrow and the ellipsis are longer in bytes. The fixed part
  // takes 51, the gap and arrow 5, and the path the remaining 34.
  EXPECT_LE(termui::Width(rows[0]), 90) << rows[0];
  EXPECT_NE(rows[0].find("…"), std::string::npos) << rows[0];
  // The cut falls in the folder; the slash and the complete file name survive.
  EXPECT_TRUE(rows[0].ends_with("…/tessarin_export_exp-5.json")) << rows[0];

  // An error reason is always shown, cut to at least 8 columns.
  rows = svcPlainLines(exportRows(m, {recent[1]}, 20));
  // The row is already wider than 20 columns, so the room falls back to 8: "missing" and the
  // ellipsis.
  EXPECT_NE(rows[0].find("   missing…"), std::string::npos) << rows[0];

  // Text from senders reaches the terminal without its control characters.
  auto evil = svcExport("id\x1b[2J", 401, "", "bad\x07");
  // Looks at the raw row, because stripping escape codes first would hide the very thing being
  // checked. The model paints without colour, so an escape could only come from the id or the
  // note.
  std::string raw = exportRows(m, {evil}, 116)[0];
  EXPECT_EQ(raw.find('\x1b'), std::string::npos);
  EXPECT_EQ(raw.find('\x07'), std::string::npos);
}

// Holds a model and the two fake watchers it draws from. runLocal and runReceiver put the model on
// the running page as if the service had started; the test keeps its own pointer to each fake and
// can edit the snapshot afterwards.
struct LiveFixture {
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
  Model m = TestModel();

  LiveFixture() {
    // A start five seconds ago makes the uptime begin with "00:0" with some seconds to spare for a
    // slow test.
    local->snap.Started = telemetry::Now() - 5s;
    local->snap.PerInterval.assign(40, 0);
    receiver->snap.Started = telemetry::Now() - 5s;
  }
  void runLocal(LocalInfo info) {
    // Replaces whatever watcher the caller set, so tests can pass a null one.
    info.Watch = local;
    m.run.localInfo = std::make_shared<const LocalInfo>(std::move(info));
    m.nav.view = kLocalRun;
  }
  void runReceiver(ReceiverInfo info) {
    info.Watch = receiver;
    // The model gets a const copy, so later edits to the caller's info show only after another
    // call.
    m.run.receiverInfo = std::make_shared<const ReceiverInfo>(std::move(info));
    m.nav.view = kReceiverRun;
  }
};

// The address is given without a scheme and has to appear with one. The key may appear only in its
// masked form.
TEST(LocalLive, EmptyPageCountersAndHints) {
  LiveFixture f;
  LocalInfo info;
  info.Address = "127.0.0.1:8083";
  info.APIKey = "fake-lcl-tok-val-8451";
  f.runLocal(info);
  EXPECT_TRUE(Shows(f.m, "● Listening  http://127.0.0.1:8083"));
  EXPECT_TRUE(Shows(f.m, "up 00:0"));
  EXPECT_TRUE(Shows(f.m, mask(info.APIKey)));
  EXPECT_FALSE(Shows(f.m, "fake-lcl-tok-val-8451"));
  // The code passes "Requests"; the label style draws it in capitals.
  EXPECT_TRUE(Shows(f.m, "REQUESTS  0"));
  EXPECT_TRUE(Shows(f.m, "p95"));
  EXPECT_TRUE(Shows(f.m, "errors 0"));
  EXPECT_TRUE(
      Shows(f.m, "No requests yet. Point your app at http://127.0.0.1:8083 and they show up here."));
  // The whole string is compared, which also proves that no dashboard key is offered when there is
  // no dashboard.
  EXPECT_TRUE(svcHints(f.m) == "s stop · y copy key · l full log · esc back (keeps running)");
  EXPECT_FALSE(Shows(f.m, "Dashboard"));

  // The fake is changed in place and the next drawing reads it. Four digits show that both
  // counters group their thousands.
  f.local->snap.Requests = 1234;
  f.local->snap.Errors = 1234;
  f.local->snap.Recent = sevenRequests();
  EXPECT_TRUE(Shows(f.m, "REQUESTS  1,234"));
  EXPECT_TRUE(Shows(f.m, "errors 1,234"));
  // After the press the hint must name the way back to the short log, and all seven rows appear.
  Key(f.m, "l");
  EXPECT_TRUE(svcHints(f.m).find("l recent only") != std::string::npos);
  EXPECT_EQ(requestRows(f.m, f.local->snap.Recent, 116).size(), 7u);
}

TEST(LocalLive, SparklineWidthFollowsTheTerminal) {
  struct Case {
    int width, cells;
  };
  // The page is 4 columns narrower than the terminal and at least 20. So 10 gives 20 and a quarter
  // of 5, raised to 12; 120 gives 29; 204 gives 50, held at 40; 400 gives 99, held at 40 too.
  for (const auto& c : {Case{10, 12}, Case{120, 29}, Case{204, 40}, Case{400, 40}}) {
    LiveFixture f;
    f.m.nav.width = c.width;
    f.local->snap.PerInterval.assign(40, 1);
    // A different last value keeps the series from being flat.
    f.local->snap.PerInterval.back() = 5;
    f.runLocal(LocalInfo{"http://127.0.0.1:8083", "", "", "", "", nullptr});
    const auto [lo, hi] = ui::SparkRange(f.local->snap.PerInterval, 2);
    const std::string spark = ui::Sparkline(f.local->snap.PerInterval, c.cells, lo, hi);
    // The page itself: the screen around it cuts lines to the terminal.
    const std::string page = termui::StripAnsi(viewContent(f.m));
    // The counter before and "p95" after the sparkline pin both of its ends, so a longer or
    // shorter one can't match.
    EXPECT_NE(page.find("REQUESTS  0   " + spark + "   p95"), std::string::npos) << c.width;
    EXPECT_EQ(page.find("0   " + ui::Sparkline(f.local->snap.PerInterval, c.cells + 1, lo, hi)), std::string::npos)
        << c.width;
  }
}

// Follows the local page through copying, opening, a failed opening and going back, then repeats
// the keys on a service that has neither key nor dashboard.
TEST(ServiceRunKeys, LocalCopyOpenAndBack) {
  FakeSystem sys;
  sys.clipboard_ok = true;
  LiveFixture f;
  LocalInfo info;
  info.Address = "http://127.0.0.1:8083";
  info.APIKey = "fake-lcl-tok-val-8451";
  info.WebURL = "http://127.0.0.1:8790";
  f.runLocal(info);
  EXPECT_TRUE(svcHints(f.m).find(" · o open dashboard · ") != std::string::npos);

  Key(f.m, "y");
  EXPECT_EQ(sys.copied, "fake-lcl-tok-val-8451");
  EXPECT_EQ(f.m.nav.notice, "Copied the API key");
  // Neither the page nor the notice may reveal the key after it was copied.
  EXPECT_FALSE(Shows(f.m, "fake-lcl-tok-val-8451"));

  Key(f.m, "o");
  EXPECT_EQ(sys.opened, "http://127.0.0.1:8790");
  EXPECT_EQ(f.m.nav.notice, "Opened the dashboard");
  // Makes opening fail, to check that the error's message ends up in the notice.
  Seams().open_url = [](std::string_view) { return lib::Err("no handler for http"); };
  Key(f.m, "o");
  EXPECT_EQ(f.m.nav.notice, "Couldn't open a browser: no handler for http");

  // "t" belongs to the receiver.
  sys.copied.clear();
  // The copied text was cleared first, so anything found in it would come from this press.
  Key(f.m, "t");
  EXPECT_EQ(sys.copied, "");

  Key(f.m, "l");
  // The log mode and cursor are moved off their defaults, otherwise the resets on "esc" couldn't
  // be seen.
  f.m.hubs.svcCursor = 2;
  Key(f.m, "esc");
  EXPECT_EQ(f.m.nav.view, kLocalHub);
  EXPECT_EQ(f.m.hubs.svcCursor, 0);
  EXPECT_FALSE(f.m.hubs.svcFullLog);
  // The run info survives and the hub still shows the service as listening: going back doesn't
  // stop it.
  EXPECT_TRUE(f.m.run.localInfo);
  EXPECT_TRUE(Shows(f.m, "● Listening"));

  // Without an API key or a dashboard the keys do nothing.
  LiveFixture bare;
  bare.runLocal(LocalInfo{"http://127.0.0.1:8083", "", "", "", "", nullptr});
  sys.copied.clear();
  sys.opened.clear();
  // "c" does the same as "y", so this covers the second name of the copy key.
  Key(bare.m, "c");
  Key(bare.m, "o");
  EXPECT_EQ(sys.copied, "");
  EXPECT_EQ(sys.opened, "");
  EXPECT_EQ(bare.m.nav.notice, "");
  EXPECT_TRUE(svcHints(bare.m) == "s stop · l full log · esc back (keeps running)");
}

// Checks the receiver's page empty, with counters and with an output folder, and that its keys
// differ from the local ones: "y" copies the endpoint, "t" the token, and "o" does nothing.
TEST(ReceiverLive, PageAndKeys) {
  FakeSystem sys;
  sys.clipboard_ok = true;
  LiveFixture f;
  ReceiverInfo info;
  info.Endpoint = "http://127.0.0.1:8787/v1/zxi/import";
  info.Token = "kq_0123456789abcdef0123456789abcdef";
  info.Format = "json";
  f.runReceiver(info);
  EXPECT_TRUE(Shows(f.m, "● Receiving  http://127.0.0.1:8787/v1/zxi/import"));
  // The label is padded to ten columns, and the hint of the copy key follows the masked token.
  EXPECT_TRUE(Shows(f.m, "Token     " + mask(info.Token) + "   t"));
  EXPECT_TRUE(Shows(f.m, "senders send it as Authorization: Bearer"));
  EXPECT_TRUE(Shows(f.m, "not kept · choose a folder in Write to on the form to save them"));
  EXPECT_TRUE(Shows(f.m, "RECEIVED  0   rejected 0   data 0 B"));
  EXPECT_TRUE(Shows(f.m, "Nothing yet. Exports POSTed to http://127.0.0.1:8787/v1/zxi/import show up here."));
  EXPECT_TRUE(svcHints(f.m) == "s stop · y copy endpoint · t copy token · l full log · esc back (keeps running)");
  EXPECT_FALSE(Shows(f.m, info.Token));

  f.receiver->snap.Received = 1;
  f.receiver->snap.Rejected = 1234;
  f.receiver->snap.Recent = {svcExport("ok", 201, "/tmp/x.json"), svcExport("", 401, "", "unauthorized")};
  EXPECT_TRUE(Shows(f.m, "RECEIVED  1   rejected 1,234"));
  EXPECT_TRUE(Shows(f.m, "401"));

  Key(f.m, "t");
  EXPECT_EQ(sys.copied, info.Token);
  EXPECT_EQ(f.m.nav.notice, "Copied the token");
  Key(f.m, "y");
  EXPECT_EQ(sys.copied, info.Endpoint);
  EXPECT_EQ(f.m.nav.notice, "Copied the endpoint");
  sys.opened.clear();
  Key(f.m, "o");
  EXPECT_EQ(sys.opened, "");

  // An output folder is shown with its format.
  info.Out = "/tmp/exports";
  // Run again because the model holds its own copy of the info; the new folder replaces the "not
  // kept" text.
  f.runReceiver(info);
  EXPECT_TRUE(Shows(f.m, "/tmp/exports · json"));

  // "b" goes back just as "esc" does, and the receiver's info stays in place.
  Key(f.m, "b");
  EXPECT_EQ(f.m.nav.view, kReceiverHub);
  EXPECT_TRUE(f.m.run.receiverInfo);
}

// Tries both hubs and both running pages, since quitting has to stop the two services whichever
// page is open.
TEST(ServiceRunKeys, CtrlCStopsBothServicesAndQuits) {
  for (int view : {kLocalHub, kLocalRun, kReceiverHub, kReceiverRun}) {
    LiveFixture f;
    f.runLocal(LocalInfo{"http://127.0.0.1:8083", "", "", "", "", nullptr});
    f.m.nav.view = view;
    int stopped = 0;
    f.m.hubs.localCancel = [&stopped] { ++stopped; };
    f.m.hubs.recvCancel = [&stopped] { ++stopped; };
    // Set as though the receiver were still starting; the stop has to clear this flag as well as
    // call the cancel function.
    f.m.run.recvStarting = true;
    Cmd c = Key(f.m, "ctrl+c");
    // Exactly two calls mean that each service was cancelled once. The emptied functions checked
    // next keep a later stop from cancelling again.
    EXPECT_EQ(stopped, 2) << view;
    EXPECT_FALSE(f.m.hubs.localCancel) << view;
    EXPECT_FALSE(f.m.hubs.recvCancel) << view;
    EXPECT_FALSE(f.m.run.recvStarting) << view;
    EXPECT_TRUE(static_cast<bool>(c)) << view;
  }
}

}  // namespace
}  // namespace tui
