/*
 * Exercises the mock-stream glue with the real scenario registry and a real stream on loopback
 * ports. The list, card and snippet tests only compare returned values. The stream test runs
 * `tuiStartMock` on a second thread, since that call blocks, and waits for its ready report before
 * it inspects the ports and asks for a stop.
 */
#include "commands/ui/ui_mock.h"
#include "commands/ui/ui_firstrun.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "transport/testing/clients.h"
#include "ui/painter.h"

namespace uicmd {
namespace {

TEST(MockGlue, ListsTheBuiltInScenariosInNameOrder) {
  auto list = tuiListScenarios();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& s : *list) {
    names.push_back(s.Name);
    EXPECT_FALSE(s.Description.empty()) << s.Name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Only two names are required, so adding scenarios does not break the test.
  for (const char* want : {"baseline", "focus_session"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
}

TEST(MockGlue, DescribesOneScenarioOrGivesTheErrorCard) {
  tui::ActionResult r = tuiDescribeScenario("focus_session");
  ASSERT_TRUE(r.OK) << r.ErrText;
  EXPECT_EQ(r.Title, "focus_session");
  std::string text = r.Doc.Render(ui::Painter{}, 100);
  EXPECT_NE(text.find("3 phases: settle, focus, break"), std::string::npos) << text;
  // The describe command's tables: the signals with their baselines, and the phases
  // with their overrides.
  for (const char* want : {"SIGNAL", "BASELINE", "ppg.hr_bpm", "EVENT", "PHASE FOCUS · 25M", "baseline 68 · noise ±2",
                           "mock start --scenario focus_session"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_NE(r.Data.find("\"name\": \"focus_session\""), std::string::npos) << r.Data;

  // Misspelt by one letter, so the lookup fails; the card keeps the name as asked for its title.
  tui::ActionResult bad = tuiDescribeScenario("focus_sesion");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Title, "focus_sesion");
  EXPECT_NE(bad.ErrText.find("There is no scenario called"), std::string::npos) << bad.ErrText;
}

TEST(MockGlue, StartsAStreamThatReportsReadyAndStopsWithItsContext) {
  // The stream needs more than this one port: its SSE listener sits on `port + 1`, as checked
  // below.
  const int port = transport::testing::FreeStreamPorts();
  tui::MockStartOpts o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Scenario = "focus_session";
  std::mutex mu;
  std::condition_variable cv;
  std::optional<tui::MockInfo> got;
  std::stop_source stop;
  lib::Error result;
  std::thread run([&] {
    result = tuiStartMock(stop.get_token(), o, [&](const tui::MockInfo& i) {
      // Runs on the stream's side, so `got` is set under the lock that the waiting test thread
      // uses.
      std::lock_guard l(mu);
      got = i;
      cv.notify_all();
    });
  });
  {
    std::unique_lock l(mu);
    // The predicate covers a report that arrives before the wait begins; after 10 s without one
    // the assertion below fails instead of hanging.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); });
  }
  ASSERT_TRUE(got) << "no ready report";
  EXPECT_EQ(got->WebSocketURL, "ws://127.0.0.1:" + std::to_string(port) + "/zxi");
  EXPECT_EQ(got->SSEURL, "http://127.0.0.1:" + std::to_string(port + 1) + "/zxi/sse");
  ASSERT_TRUE(got->Live);
  telemetry::MockSnapshot s = got->Live->Snapshot();
  EXPECT_EQ(s.Scenario, "focus_session");
  EXPECT_EQ(s.Phases, 3);
  EXPECT_TRUE(ownStreamOn(port)) << "home's overview leaves a running stream's port alone";
  stop.request_stop();
  // `result` is written by the thread without a lock, so it may be read only after the join.
  run.join();
  // A stop through the context is a normal end and gives no error.
  EXPECT_FALSE(result) << result.Message();
  EXPECT_FALSE(ownStreamOn(port));
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM)) << "the ports are freed when the run returns";
}

TEST(MockGlue, RefusesAPortOutOfRange) {
  tui::MockStartOpts o;
  o.Port = 70000;
  // A default stop token can never be triggered, so this call returns only because the port is
  // refused before the stream starts.
  EXPECT_TRUE(tuiStartMock(std::stop_token{}, o, nullptr));
  o.Port = 9000;
  o.WebPort = 8800;
  o.Scenario = "sleep";
  o.Web = true;
  // Checks the copying alone; no stream is run with these options.
  mockstream::Options r = mockRunOptions(o);
  EXPECT_EQ(r.port, 9000);
  EXPECT_EQ(r.web_port, 8800);
  EXPECT_EQ(r.scenario, "sleep");
  EXPECT_TRUE(r.web);
}

TEST(MockGlue, ConnectSnippetsCarryTheURLLineByLine) {
  std::vector<tui::Snippet> sn = tuiConnectSnippets("ws://127.0.0.1:9000/zxi");
  ASSERT_EQ(sn.size(), 3u);
  EXPECT_EQ(sn[0].Lang, "JavaScript");
  EXPECT_EQ(sn[1].Lang, "Python");
  EXPECT_EQ(sn[2].Lang, "Go");
  for (const auto& s : sn) {
    ASSERT_GT(s.Code.size(), 1u) << s.Lang;
    bool has_url = false;
    for (const auto& l : s.Code) {
      // The code was split at its newlines, so none may be left inside an entry.
      EXPECT_EQ(l.find('\n'), std::string::npos);
      // The address has to appear whole within a single line of each snippet.
      has_url = has_url || l.find("ws://127.0.0.1:9000/zxi") != std::string::npos;
    }
    EXPECT_TRUE(has_url) << s.Lang;
  }
}

}  // namespace
}  // namespace uicmd
