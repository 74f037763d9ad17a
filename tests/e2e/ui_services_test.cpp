// The local platform and receiver screens of the full-screen interface, driven in tmux:
// the hubs, the start forms, the live views with real traffic, the stop with its undo,
// and the clean-up form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "transport/testing/clients.h"
#include "tui_pane.h"

namespace {

using uie2e::Lines;
using uie2e::Pane;
using uie2e::UI;
using namespace std::chrono_literals;

// Moves the form's cursor (down first, then up) until the row labelled `label` is
// focused.
bool svcFocusRow(Pane& p, const std::string& label) {
  // Down first, then Up, so a row above the starting focus is found as well. A missing label costs
  // up to 20 waits of 300 ms and a last one of 1 s, about 7 s in all.
  for (const char* key : {"Down", "Up"}) {
    for (int i = 0; i < 10; ++i) {
      // The check comes before the key, so a row that already has the focus is not left.
      if (p.WaitText("› " + label, 300ms)) return true;
      p.Keys(key);
    }
  }
  // The loop presses a key after its last check, so the effect of that key still has to be looked
  // at.
  return p.WaitText("› " + label, 1s);
}

// Replaces the focused text row's value.
void svcTypeInto(Pane& p, const std::string& value) {
  p.Keys("C-u");
  // Eight backspaces cover the five digits a port can have, should Ctrl-U leave something in the
  // row.
  for (int i = 0; i < 8; ++i) p.Keys("BSpace");
  // Sent without -l: tmux types an argument that is not a key name as plain characters, which
  // holds for the ports, paths and addresses used here.
  p.Keys(uie2e::Quoted(value));
}

int svcLocalPort() { return transport::testing::FreeTcpPortWithNeighbour(4); }

// True when b is on the same line as a. A missing a gives a negative row, which is tested before
// it is used as an index.
bool svcRowHas(const Lines& s, const std::string& a, const std::string& b) {
  int r = Pane::Row(s, a);
  return r >= 0 && s[static_cast<std::size_t>(r)].find(b) != std::string::npos;
}

using UIServices = UI;

// One platform is followed through its whole life: started from the form, given real requests,
// left running behind the hub, stopped, started again by the undo, and ended by quitting.
TEST_F(UIServices, LocalPlatformHubLiveViewStopAndUndo) {
  const int port = svcLocalPort();
  // A port of 0 means that no free one was found, so the test stops before it starts the
  // interface.
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  Pane p;
  Open(p);
  p.AcceptClipboard();
  ASSERT_TRUE(p.Press("p", "Run locally › Local platform")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "○ stopped"), 0) << p.Dump();
  // The second text is the shortcut letter at the end of the row, so this checks that the verb and
  // its key are drawn together.
  EXPECT_TRUE(svcRowHas(p.Last(), "Start the platform", " s")) << p.Dump();
  EXPECT_TRUE(svcRowHas(p.Last(), "Clean up", " c")) << p.Dump();

  ASSERT_TRUE(p.Press("s", "Start local platform")) << p.Dump();
  ASSERT_TRUE(svcFocusRow(p, "Port")) << p.Dump();
  svcTypeInto(p, std::to_string(port));
  ASSERT_TRUE(p.Press("Enter", "● Listening  " + url)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "up 00:0"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "API key   ••••••••••••"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "REQUESTS  0"), 0) << p.Dump();
  EXPECT_TRUE(svcRowHas(p.Last(), "REQUESTS  0", "p95")) << p.Dump();
  EXPECT_TRUE(svcRowHas(p.Last(), "REQUESTS  0", "errors 0")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "No requests yet. Point your app at " + url + " and they show up here."), 0)
      << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "s  stop"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "y  copy key"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "l  full log"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "● local :" + std::to_string(port)), 0) << p.Dump();

  // Ready came after the bind: the port answers at once.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(transport::testing::Get(url + "/status").status, 200);
  EXPECT_EQ(transport::testing::Get(url + "/nope").status, 404);
  // Six requests for /status and one for /nope make 7; the refused one counts too.
  ASSERT_TRUE(p.WaitText("REQUESTS  7")) << p.Dump();
  const int top = Pane::Row(p.Last(), "GET   /nope");
  ASSERT_GE(top, 0) << p.Dump();
  EXPECT_NE(p.Last()[static_cast<std::size_t>(top)].find("404"), std::string::npos) << p.Dump();
  int statusRows = 0;
  // The comparison gives 0 or 1, so the sum is the number of lines that show a /status request.
  for (const auto& l : p.Last()) statusRows += l.find("GET   /status") != std::string::npos;
  // The short view has room for six requests. With /nope on top, five of the six /status rows fit
  // and the oldest has dropped out.
  EXPECT_EQ(statusRows, 5) << "six rows, the newest on top" << p.Dump();
  EXPECT_LT(top, Pane::Row(p.Last(), "GET   /status")) << p.Dump();

  // The full log has no such cut, so all six /status rows are back.
  ASSERT_TRUE(p.Press("l", "l  recent only")) << p.Dump();
  ASSERT_TRUE(p.WaitFor([](const Lines& s) {
    int n = 0;
    for (const auto& l : s) n += l.find("GET   /status") != std::string::npos;
    return n == 6;
  })) << p.Dump();

  ASSERT_TRUE(p.Press("y", "Copied the API key")) << p.Dump();
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return p.Buffer() == "tessarin-dev-key-2025"; }, 5s)) << p.Buffer();
  // The key was copied in plain text, yet the screen must go on showing dots.
  EXPECT_LT(Pane::Row(p.Last(), "tessarin-dev-key-2025"), 0) << "the key is never drawn" << p.Dump();

  // esc keeps it running.
  ASSERT_TRUE(p.Press("Escape", "Open live view")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "● Listening  " + url), 0) << p.Dump();
  for (const char* verb : {"Stop the platform", "Clean up"})
    EXPECT_GE(Pane::Row(p.Last(), verb), 0) << verb << p.Dump();
  EXPECT_EQ(transport::testing::Get(url + "/status").status, 200);

  ASSERT_TRUE(p.Press("s", "Stop the local platform? Apps lose it")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Keep running"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("y", "Stopped the local platform")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "u  undo"), 0) << p.Dump();
  // The note about the stop can appear before the socket is closed, so the port is polled for up
  // to 10 s. WaitFor serves just as the timer here.
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return transport::testing::PortFree(port, SOCK_STREAM); }, 10s))
      << "the port closes";

  // The undo starts it again, and the stopped run's late end report changes nothing.
  ASSERT_TRUE(p.Press("u", "● Listening  " + url)) << p.Dump();
  // Leaves time for the end report of the first run to come in. If it were taken for the new run,
  // the view would no longer say Listening.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(p.WaitText("● Listening  " + url)) << p.Dump();
  EXPECT_EQ(transport::testing::Get(url + "/status").status, 200);

  QuitsCleanly(p, "C-c");
  // Checked without a wait: the port has to be free by the time the interface has exited.
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM)) << "quitting stops the platform";
}

// Sends one export with the token and one without, and checks that the live view counts and orders
// both.
TEST_F(UIServices, ReceiverHubLiveViewAndTraffic) {
  const int port = transport::testing::FreeTcpPort();
  ASSERT_NE(port, 0);
  e2e::TempDir out;
  Pane p;
  Open(p);
  p.AcceptClipboard();
  // Home names the receiver too: wait for the hub's own verb before reading its page.
  ASSERT_TRUE(p.Press("v", "Start receiving")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "ZXI receiver"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "○ stopped"), 0) << p.Dump();

  ASSERT_TRUE(p.Press("s", "Start receiver")) << p.Dump();
  ASSERT_TRUE(svcFocusRow(p, "Port")) << p.Dump();
  svcTypeInto(p, std::to_string(port));
  ASSERT_TRUE(svcFocusRow(p, "Write to")) << p.Dump();
  svcTypeInto(p, out.path().string());
  // The receiver listens on every address by default; the test keeps it on loopback.
  ASSERT_TRUE(svcFocusRow(p, "▸ More options")) << p.Dump();
  // Enter on this row unfolds the options and does not submit. The marker turns from ▸ to ▾, and
  // the Host row can then be reached.
  ASSERT_TRUE(p.Press("Enter", "▾ More options")) << p.Dump();
  ASSERT_TRUE(svcFocusRow(p, "Host")) << p.Dump();
  svcTypeInto(p, "127.0.0.1");
  ASSERT_TRUE(p.Press("Enter", "● Receiving  http://")) << p.Dump();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1/zxi/import";
  EXPECT_GE(Pane::Row(p.Last(), "● Receiving  " + endpoint), 0) << p.Dump();
  EXPECT_TRUE(svcRowHas(p.Last(), "Token     ••••••••••••", "senders send it as Authorization: Bearer")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "RECEIVED  0   rejected 0   data 0 B"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Nothing yet. Exports POSTed to " + endpoint + " show up here."), 0) << p.Dump();

  ASSERT_TRUE(p.Press("t", "Copied the token")) << p.Dump();
  std::string token;
  ASSERT_TRUE(p.WaitFor([&](const Lines&) {
    token = p.Buffer();
    // 35 characters are the 3 of "kq_" and 32 hex digits. Waiting for the size keeps an empty or
    // older buffer from being taken for the token.
    return token.size() == 35;
  }, 5s)) << token;
  EXPECT_EQ(token.substr(0, 3), "kq_");
  // The search starts at index 3, behind the prefix, and finds nothing when the rest is lower-case
  // hex.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 3), std::string::npos) << token;

  const std::string& local = endpoint;
  const std::string body = R"({"schema":"tessarin.zxi.export.v1","export_id":"exp-e2e-1",
    "created_at_utc":"2026-03-01T10:00:00Z","range":{"from_utc":"2026-02-28","to_utc":"2026-03-01"},
    "device":{"platform":"ios","app_version":"2.4.0"},"summaries":[{"id":"s1"}],"insights":[]})";
  auto good = transport::testing::Http({.method = "POST",
                                        .url = local,
                                        .headers = {"Authorization: Bearer " + token, "Content-Type: application/json",
                                                    "X-Tessarin-Export-Id: exp-e2e-1"},
                                        .body = body});
  // The same body without the Authorization header, so the missing token is the reason for the
  // 401.
  auto bad = transport::testing::Http(
      {.method = "POST", .url = local, .headers = {"Content-Type: application/json"}, .body = body});
  EXPECT_EQ(bad.status, 401) << bad.error << bad.body;
  ASSERT_TRUE(p.WaitText("rejected 1")) << p.Dump();
  const int top = Pane::Row(p.Last(), "401");
  ASSERT_GE(top, 0) << p.Dump();
  // Integer division accepts every status from 200 to 299.
  if (good.status / 100 == 2) {
    ASSERT_TRUE(p.WaitText("RECEIVED  1")) << p.Dump();
    const int written = Pane::Row(p.Last(), "→ ");
    // The good export was sent first, so its row has to be below the 401: the newest is on top.
    EXPECT_GT(written, top) << "the refused export is the newest" << p.Dump();
  } else {
    // Records the failure without leaving the test, so the interface is still quit and the port
    // checked.
    ADD_FAILURE() << "the receiver refused a good export: " << good.status << " " << good.body;
  }

  QuitsCleanly(p, "C-c");
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM)) << "quitting stops the receiver";
}

TEST_F(UIServices, ATakenPortEndsOnTheResultCard) {
  const int port = transport::testing::FreeTcpPort();
  ASSERT_NE(port, 0);
  // Something else holds the port for the whole test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port and address go into the structure in network byte order.
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Another process may have taken the port since it was picked. The test then ends here, before
  // its result could be misread.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("p", "Start the platform")) << p.Dump();
  ASSERT_TRUE(p.Press("s", "Start local platform")) << p.Dump();
  ASSERT_TRUE(svcFocusRow(p, "Port")) << p.Dump();
  svcTypeInto(p, std::to_string(port));
  // The failed bind ends on a result card that names the address, and the live view is not shown.
  ASSERT_TRUE(p.Press("Enter", "local server failed to listen on 127.0.0.1:" + std::to_string(port))) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Local platform"), 0) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "● Listening"), 0) << p.Dump();

  ASSERT_TRUE(p.Press("Escape", "○ stopped")) << "back to the hub" << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "q  quit")) << p.Dump();
  ASSERT_TRUE(p.Press("v", "Start receiving")) << p.Dump();
  ASSERT_TRUE(p.Press("s", "Start receiver")) << p.Dump();
  ASSERT_TRUE(svcFocusRow(p, "Port")) << p.Dump();
  svcTypeInto(p, std::to_string(port));
  ASSERT_TRUE(svcFocusRow(p, "▸ More options")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "▾ More options")) << p.Dump();
  ASSERT_TRUE(svcFocusRow(p, "Host")) << p.Dump();
  // The receiver listens on every address unless told otherwise. With the host set to loopback it
  // asks for exactly the address and port that are already held.
  svcTypeInto(p, "127.0.0.1");
  ASSERT_TRUE(p.Press("Enter", "receiver failed to listen on")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Receiver"), 0) << p.Dump();
  QuitsCleanly(p, "C-c");
  ::close(fd);
}

// Checks the form and its command line; Enter is not pressed, so no certificates are removed.
TEST_F(UIServices, CleanupForm) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("p", "Start the platform")) << p.Dump();
  ASSERT_TRUE(p.Press("c", "Clean up HTTPS")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Remove certs"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "same as  tessarin local cleanup"), 0) << p.Dump();
  // Removing the certificates is off when the form opens and has to be switched on by hand.
  EXPECT_LT(Pane::Row(p.Last(), "--remove-certs"), 0) << p.Dump();
  ASSERT_TRUE(svcFocusRow(p, "Remove certs")) << p.Dump();
  ASSERT_TRUE(p.Press("Space", "same as  tessarin local cleanup --remove-certs")) << p.Dump();
  QuitsCleanly(p, "C-c");
}

}  // namespace
