// The interface's sign-in, the project overview with its first-run milestones, and the
// record and replay forms, driven in tmux against fakes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "doctor/doctor_testutil.h"
#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"
#include "transport/testing/clients.h"
#include "tui_pane.h"

namespace {

using httpc::testing::FakePlatform;
using uie2e::Lines;
using uie2e::Pane;
using namespace std::chrono_literals;

// Whole seconds since the epoch, the unit a JWT's "iat" claim uses.
long long restNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The email claim is what home and the sign-in tests look for, as no scripted reply names the
// account in any other way.
std::string restToken() {
  return httpc::testing::MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"org_acme_x1","org_name":"Acme","iat":)" +
                                 std::to_string(restNow()) + "}");
}

// A file that doesn't exist yet reads as an empty string, so callers can poll with this until the
// interface has written it.
std::string restRead(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The interface against a fake sign-in service.
class UISignIn : public uie2e::UI {
 protected:
  FakePlatform fake;
  std::string Env() const {
    return "TESSARIN_REDUCED_MOTION=1 TESSARIN_DISABLE_KEYRING=1 TESSARIN_API_URL=" + fake.URL();
  }
  // The address carries both codes in its query so that a test can check they are not shown. An
  // interval of 1 makes the client poll every second, which keeps the tests short and sets the
  // pauses they use.
  void DeviceCode() {
    fake.Script("POST", "/auth/v1/oauth/device/code",
                httpc::testing::Reply(200, R"({"success":true,"data":{"device_code":"dc","user_code":"ABCD-EFGH",)"
                           R"("verification_url":"https://x.test/activate?user_code=ABCD-EFGH&device_code=dc&lang=en",)"
                           R"("interval":1}})"));
  }
  // Opens the sign-in form, turns "Open browser" off and starts the sign-in.
  void StartWithoutBrowser(Pane& p) {
    p.Keys(":");
    ASSERT_TRUE(p.WaitText("Go to")) << p.Dump();
    p.Keys(uie2e::Quoted("Sign in"));
    ASSERT_TRUE(p.Press("Enter", "Open browser")) << p.Dump();
    // Up reaches the browser switch, Space turns it off, and Down goes back to the row where Enter
    // submits the form.
    p.Keys("Up");
    p.Keys("Space");
    p.Keys("Down");
    p.Keys("Enter");
  }
  // With the keyring disabled the tokens go to this file, so its presence or absence tells whether
  // a sign-in is stored.
  std::filesystem::path Creds(Pane& p) const { return p.Home() / ".tessarin" / "credentials.enc"; }
};

TEST_F(UISignIn, CodeCardWithoutBrowserThenAuthorizedAndHomeNamesTheAccount) {
  DeviceCode();
  // The replies are served in the order scripted: the first poll is told to wait and the second
  // gets the tokens. The wait in between keeps the code card up long enough to be checked.
  fake.Script("POST", "/auth/v1/oauth/device/token", httpc::testing::Reply(400, R"({"error":"authorization_pending"})"));
  fake.Script("POST", "/auth/v1/oauth/device/token",
              httpc::testing::Reply(200, R"({"access_token":")" + restToken() + R"(","refresh_token":"rt","expires_in":3600})"));
  Pane p;
  Open(p, "--no-color ui", Env());
  StartWithoutBrowser(p);
  ASSERT_TRUE(p.WaitText("ABCD-EFGH")) << p.Dump();
  // Of the query's three parameters only lang=en is left. The user code is shown on its own, and
  // the device code is not for display.
  EXPECT_GE(Pane::Row(p.Last(), "https://x.test/activate?lang=en"), 0) << p.Dump();
  for (const auto& l : p.Last()) EXPECT_EQ(l.find("user_code"), std::string::npos) << l;
  ASSERT_TRUE(p.WaitText("Authorized")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Tokens stored securely."), 0) << p.Dump();
  auto codes = fake.Requests("POST", "/auth/v1/oauth/device/code");
  ASSERT_EQ(codes.size(), 1u);
  // The whole body is compared, so an added field would fail the test as well as a changed client
  // ID.
  EXPECT_EQ(codes[0].body, R"({"client_id":"tessarin-cli"})");
  EXPECT_TRUE(std::filesystem::exists(Creds(p)));
  ASSERT_TRUE(p.Press("Escape", "q  quit")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "dev@example.com"), 0) << "home names the account" << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UISignIn, ARefusedAuthorisationFailsCodedAndStoresNothing) {
  DeviceCode();
  // Unlike authorization_pending, this answer ends the sign-in, so a single reply is enough and no
  // further poll is expected.
  fake.Script("POST", "/auth/v1/oauth/device/token", httpc::testing::Reply(400, R"({"error":"access_denied","error_description":"no"})"));
  Pane p;
  Open(p, "--no-color ui", Env());
  StartWithoutBrowser(p);
  ASSERT_TRUE(p.WaitText("Sign-in failed")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "KQ-AUTH-005"), 0) << p.Dump();
  EXPECT_FALSE(std::filesystem::exists(Creds(p)));
  QuitsCleanly(p, "C-c");
}

TEST_F(UISignIn, LeavingTheSignInStopsThePoll) {
  DeviceCode();
  // Sixty replies at one poll a second last about a minute, so the fake does not run out of
  // "pending" answers while the test is watching.
  for (int i = 0; i < 60; ++i)
    fake.Script("POST", "/auth/v1/oauth/device/token", httpc::testing::Reply(400, R"({"error":"authorization_pending"})"));
  Pane p;
  Open(p, "--no-color ui", Env());
  StartWithoutBrowser(p);
  ASSERT_TRUE(p.WaitText("ABCD-EFGH")) << p.Dump();
  // Without a first poll seen here, the later check that the count stands still would also pass
  // for a client that never polls.
  ASSERT_TRUE(p.WaitFor([&](const Lines&) { return !fake.Requests("POST", "/auth/v1/oauth/device/token").empty(); }))
      << "it polls while the code is shown";
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  std::this_thread::sleep_for(300ms);  // a poll already on its way may still land
  // Counted after the short pause, so that a request already under way when Escape was pressed is
  // part of the baseline and not taken for a new poll.
  const std::size_t polls = fake.Requests("POST", "/auth/v1/oauth/device/token").size();
  std::this_thread::sleep_for(2500ms);  // two more poll intervals
  EXPECT_EQ(fake.Requests("POST", "/auth/v1/oauth/device/token").size(), polls) << "no poll after leaving";
  QuitsCleanly(p, "C-c");
}

TEST_F(UISignIn, SignOutWithoutRevokeRemovesTheTokensAndSendsNothing) {
  Pane p;
  e2e::Options o;
  o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
  auto r = e2e::Run(p.Home(), {"login", "--ci-token", restToken()}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Confirms the file was there to begin with; otherwise its absence after the sign-out would
  // prove nothing.
  ASSERT_TRUE(std::filesystem::exists(Creds(p)));
  Open(p, "--no-color ui", Env());
  ASSERT_TRUE(p.WaitText("dev@example.com")) << p.Dump();
  p.Keys(":");
  ASSERT_TRUE(p.WaitText("Go to")) << p.Dump();
  p.Keys(uie2e::Quoted("Sign out"));
  ASSERT_TRUE(p.Press("Enter", "Revoke tokens")) << p.Dump();
  // The form is submitted untouched, so this also checks that revoking is off unless it is asked
  // for.
  ASSERT_TRUE(p.Press("Enter", "Sign out complete.")) << p.Dump();
  EXPECT_FALSE(std::filesystem::exists(Creds(p)));
  // This covers the whole test, the CI token login included: that login stores the token without
  // calling the platform.
  EXPECT_TRUE(fake.Requests().empty()) << "no revoke is sent";
  QuitsCleanly(p, "C-c");
}

// ---- Mock data: record, replay, the stream's milestones ------------------------------------

// The environment for running the interface in `dir` (the pane starts in the test's
// own folder).
std::string restIn(const std::filesystem::path& dir, const std::string& env = "TESSARIN_REDUCED_MOTION=1") {
  // The single quotes keep $0 and $@ for the inner shell, where they stand for the command that
  // follows and its arguments. The folder goes into the script as it is, so its path must hold no
  // spaces or quotes.
  return env + " sh -c 'cd " + dir.string() + " && exec \"$0\" \"$@\"'";
}

// A TCP connection to 127.0.0.1:port, closed with the object.
class restSocket {
 public:
  // A failed connection leaves fd_ at -1, so callers must check ok() before they send.
  explicit restSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~restSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // One write has to take the whole string; a short write counts as a failure and is not
  // continued.
  bool send(const std::string& s) const { return ::write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

 private:
  int fd_ = -1;
};

// A listening socket on a free port of 127.0.0.1 (something else on the mock port); not
// inherited by the tmux server, so closing it frees the port.
class restListener {
 public:
  // The port in the address is left at zero, so the system picks a free one and getsockname reads
  // it back. If any step fails, port stays 0, which the test checks for. Nothing calls accept, as
  // the listen queue is enough for a client to connect.
  restListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~restListener() { close(); }
  // Resetting fd_ makes a second call harmless, so a test can free the port early and the
  // destructor still runs.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port = 0;

 private:
  int fd_ = -1;
};

// Types into the focused field of a form after clearing `erase` characters.
void restType(Pane& p, int erase, const std::string& text) {
  // The count must match the text the field starts with. A port field holding 8787 needs 4; a
  // smaller number would leave old digits in front of the new ones.
  for (int i = 0; i < erase; ++i) p.Keys("BSpace");
  p.Keys("-l " + uie2e::Quoted(text));
}

// Adds nothing to the base but gives these tests a suite name of their own. There is no platform
// fake here, so a test that needs one makes it itself.
class UIRestMock : public uie2e::UI {};

TEST_F(UIRestMock, RecordFormWritesNDJSONAndTheReplayFormServesIt) {
  Pane p;
  // An absolute path, so the recording and the replay name the same file whatever folder the
  // interface runs in.
  const std::filesystem::path out = p.Home() / "workout.ndjson";
  Open(p);
  // Home's side panel shows the same line: wait for the hub's own verb first.
  ASSERT_TRUE(p.Press("m", "Start streaming")) << p.Dump();
  ASSERT_TRUE(p.WaitText("○ stopped · 4 scenarios")) << "the hub counts the scenarios" << p.Dump();
  ASSERT_TRUE(p.Press("r", "Choose scenario to record")) << p.Dump();
  ASSERT_TRUE(p.WaitText("workout")) << "the list has loaded" << p.Dump();
  // Three steps down from the first of the four scenarios reach "workout", the last one. The keys
  // would be lost if sent before the list had loaded.
  p.Keys("j j j");
  ASSERT_TRUE(p.Press("Enter", "Scenario · workout")) << p.Dump();
  restType(p, 0, out.string());
  p.Keys("Down");
  // Replaces the two-character default with two seconds, which keeps both the recording and its
  // later replay short.
  restType(p, 2, "2s");
  ASSERT_TRUE(p.Press("Enter", "Record · workout")) << p.Dump();
  ASSERT_TRUE(p.WaitText("✓ Recorded")) << p.Dump();
  std::ifstream in(out);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    auto v = lib::json::Parse(line);
    // Each line must parse by itself as a JSON object; one document spread over several lines
    // would fail at its first line.
    ASSERT_TRUE(v && v->is_object()) << "line " << lines << ": " << line;
  }
  EXPECT_GT(lines, 0) << "the file holds NDJSON";

  // The result is the first of a run of ports: the stream's WebSocket takes it, SSE the next and
  // UDP the one after, as with the defaults 8787, 8788 and 8789. Zero means none were found.
  const int port = transport::testing::FreeStreamPorts();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(p.Press("Escape", "○ stopped")) << p.Dump();
  ASSERT_TRUE(p.Press("p", "Replay a recording")) << p.Dump();
  restType(p, 0, out.string());
  // Three rows down is the line that unfolds the further options. The port then appears above it,
  // which is why one Up reaches that field.
  p.Keys("Down Down Down");
  ASSERT_TRUE(p.Press("Enter", "Port")) << "more options" << p.Dump();
  p.Keys("Up");
  restType(p, 4, std::to_string(port));
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("ws://127.0.0.1:" + std::to_string(port) + "/zxi")) << p.Dump();
  ASSERT_TRUE(p.WaitText("✓ Replayed")) << p.Dump();
  // The replay ends by itself at the end of the recording and must release its port then, while
  // the interface is still running.
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM)) << "the replay's server is closed";
  QuitsCleanly(p, "C-c");
}

TEST_F(UIRestMock, StreamAndAnSSEClientMarkBothMilestones) {
  const int port = transport::testing::FreeStreamPorts();
  ASSERT_NE(port, 0);
  Pane p;
  const std::filesystem::path file = p.Home() / ".tessarin" / "firstrun.json";
  Open(p);
  ASSERT_TRUE(p.Press("m", "Start streaming")) << p.Dump();
  ASSERT_TRUE(p.Press("s", "Choose")) << p.Dump();
  ASSERT_TRUE(p.WaitText("baseline")) << "the list has loaded" << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "Dashboard")) << p.Dump();
  p.Keys("Down Down");
  restType(p, 4, std::to_string(port));
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("● Streaming")) << p.Dump();
  // The exact text is compared, indentation and last newline included. Only "mock" may be set at
  // this point, as no client has connected. It is polled because the file need not be written at
  // the moment the screen changes.
  ASSERT_TRUE(p.WaitFor([&](const Lines&) { return restRead(file) == "{\n  \"mock\": true\n}\n"; }))
      << restRead(file) << p.Dump();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file is readable and
  // writable by its owner only, and its folder below is open to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // SSE is served on the port after the WebSocket's. The object lives to the end of the test, so
  // the client stays connected while its milestone is recorded.
  restSocket sse(port + 1);
  ASSERT_TRUE(sse.ok());
  // The empty line at the end closes the request's headers; without it the server would keep
  // waiting for more.
  ASSERT_TRUE(sse.send("GET /zxi/sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  ASSERT_TRUE(p.WaitText("1 connected (ws 0 · sse 1 · udp 0)")) << p.Dump();
  // "app" is set second but stands first, so the file is rewritten as a whole with its keys in
  // order, and the earlier "mock" has to survive that.
  ASSERT_TRUE(p.WaitFor([&](const Lines&) { return restRead(file) == "{\n  \"app\": true,\n  \"mock\": true\n}\n"; }))
      << restRead(file);
  // Home reads them back through the overview.
  p.Keys("Escape");
  // The first Escape leaves the stream's screen and this one reaches home, where the milestones
  // show as done.
  ASSERT_TRUE(p.Press("Escape", "✓ Connect an app")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "✓ Start mock data"), 0) << p.Dump();
  QuitsCleanly(p, "C-c");
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM));
}

TEST_F(UIRestMock, NextStepSyncsAMissingRuntimeFile) {
  Pane p;
  doctor::doctortest::Project app(p.Home() / "app");
  app.Add("tessarin-core-runtime-edge", "android", "include/core.h", "header");
  app.WriteLock();
  // Deleted only after WriteLock, so the lock still lists the header and the overview finds one
  // file missing in one package.
  std::filesystem::remove(app.VendorDir("tessarin-core-runtime-edge") / "include/core.h");
  Open(p, "--no-color ui", restIn(app.root()));
  ASSERT_TRUE(p.WaitText("Sync runtime files")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "1 file missing in 1 package"), 0) << p.Dump();
  QuitsCleanly(p, "C-c");
}

// With no stream the connect screen still gives the addresses a stream would have (the
// defaults, as no config names others) and snippets built on them, and starts nothing.
TEST_F(UIRestMock, ConnectScreenWhileStoppedShowsTheDefaultAddressesAndSnippets) {
  Pane p;
  Open(p);
  p.AcceptClipboard();
  ASSERT_TRUE(p.Press("n", "○ Mock data is stopped · m to start it · these are its default URLs")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Connect an app"), 0) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "Streaming"), 0) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "Start mock data to see its URLs."), 0) << "the defaults stand in" << p.Dump();
  // The three addresses use consecutive ports, and the snippet must be built on the WebSocket one.
  for (const char* row : {"WebSocket  ws://127.0.0.1:8787/zxi", "SSE        http://127.0.0.1:8788/zxi/sse",
                          "UDP        udp://127.0.0.1:8789", "1 JavaScript", "2 Python", "3 Go",
                          "new WebSocket(\"ws://127.0.0.1:8787/zxi\")", "1-3  copy snippet"})
    EXPECT_GE(Pane::Row(p.Last(), row), 0) << row << p.Dump();

  ASSERT_TRUE(p.Press("3", "Copied the Go snippet")) << p.Dump();
  // The line breaks inside the snippet must survive the copy, with none added at the end.
  EXPECT_EQ(p.Buffer(),
            "conn, _, _ := websocket.DefaultDialer.Dial(\"ws://127.0.0.1:8787/zxi\", nil)\n"
            "_, msg, _ := conn.ReadMessage()\n_ = msg");
  // Of the three addresses shown, this key copies the WebSocket one.
  ASSERT_TRUE(p.Press("y", "Copied the stream URL")) << p.Dump();
  EXPECT_EQ(p.Buffer(), "ws://127.0.0.1:8787/zxi");

  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "q  quit"), 0) << "home's key bar" << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "Mock data is stopped"), 0) << p.Dump();
  // Leaves with "q", the key home's bar offers, where the other tests use C-c.
  QuitsCleanly(p, "q");
}

// A project that names its mock port and vendor: the form starts from them, its command
// line needs no flag for them, the stream runs there, and the connect screen and home's
// panel name the same address.
TEST_F(UIRestMock, TheProjectsMockSettingsAreUsedEverywhere) {
  const int port = transport::testing::FreeStreamPorts();
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Pane p;
  const std::filesystem::path app = p.Home() / "app";
  std::filesystem::create_directories(app / ".tessarin");
  // The stream is a temporary that closes at the end of the statement, so the settings are on disk
  // before the interface starts and reads them.
  std::ofstream(app / ".tessarin/config.yaml") << "mock:\n  port: " << port << "\n  vendor: garmin\n";
  Open(p, "--no-color ui", restIn(app), 140, 40);
  ASSERT_TRUE(p.WaitText("MOCK     ○ stopped")) << p.Dump();
  ASSERT_TRUE(p.Press("m", "Start streaming")) << p.Dump();
  ASSERT_TRUE(p.Press("s", "Choose")) << p.Dump();
  ASSERT_TRUE(p.WaitText("baseline")) << "the list has loaded" << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "Dashboard")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), std::to_string(port)), 0) << "the form starts on the project's port" << p.Dump();
  // The "y" key hint must follow "start" directly, so any flag in the command line would break the
  // match.
  EXPECT_GE(Pane::Row(p.Last(), "same as  tessarin mock start   y"), 0) << "no flag for what the settings say" << p.Dump();
  p.Keys("Down Down");
  // The port field is passed over without typing, so the stream can only have got its port from
  // the project's settings.
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("● Streaming")) << p.Dump();
  ASSERT_TRUE(p.WaitText("ws://" + addr + "/zxi")) << p.Dump();
  // The port was free when it was chosen, so its being taken now shows that the stream is bound
  // there and not on the default port.
  EXPECT_FALSE(transport::testing::PortFree(port, SOCK_STREAM)) << "the stream is on the project's port";
  p.Keys("Escape");
  // Leaving the stream's screen must not stop it: home still reports it as listening on the same
  // address.
  ASSERT_TRUE(p.Press("Escape", "MOCK     ● listening on " + addr)) << p.Dump();
  ASSERT_TRUE(p.Press("n", "WebSocket  ws://" + addr + "/zxi")) << p.Dump();
  QuitsCleanly(p, "C-c");
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM));
}

// Takes the platform fake and Env() from UISignIn. The tests of that suite are not run again,
// since gtest ties each test to the suite it was declared in.
class UIRestOverview : public UISignIn {};

TEST_F(UIRestOverview, ATakenMockPortIsTheNextStepUntilItIsFreed) {
  Pane p;
  e2e::Options o;
  o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
  // The sign-in, the complete runtime files and the two milestones written below are all in place
  // before the interface opens, so the taken port is what remains to be suggested.
  ASSERT_EQ(e2e::Run(p.Home(), {"login", "--ci-token", restToken()}, o).exit_code, 0);
  // Must be open before the settings are written, as they name the port the system picked for it.
  restListener held;
  ASSERT_NE(held.port, 0);
  doctor::doctortest::Project app(p.Home() / "app");
  app.Add("tessarin-core-runtime-edge", "android", "include/core.h", "header");
  app.WriteLock();
  doctor::doctortest::WriteFile(app.root() / ".tessarin/config.yaml", "mock:\n  port: " + std::to_string(held.port) + "\n");
  doctor::doctortest::WriteFile(p.Home() / ".tessarin/firstrun.json", "{\"app\": true, \"mock\": true}");
  Open(p, "--no-color ui", restIn(app.root(), Env()));
  ASSERT_TRUE(p.WaitText("Open mock data")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "something is listening on 127.0.0.1:" + std::to_string(held.port)), 0) << p.Dump();
  held.close();
  // The overview is read again on "r", and with the port free the next step changes from looking
  // into mock data to starting it.
  ASSERT_TRUE(p.Press("r", "Start mock data")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "4 scenarios ready"), 0) << p.Dump();
  QuitsCleanly(p, "C-c");
}

// ---- Orvi: the face and the lookups ----------------------------------------------------------

TEST_F(UIRestMock, OrviFaceAndLookups) {
  FakePlatform fake;
  // The session ID in this reply is the one /history looks up afterwards, so it must match the two
  // session paths scripted below.
  fake.Script("POST", "/orvi/v1/chat", httpc::testing::Reply(200, R"({"reply":"hi there","session_id":"s-1"})"));
  fake.Script("GET", "/orvi/v1/sessions/s-1",
              httpc::testing::Reply(200, R"({"id":"s-1","persona":"focus.coach.v1","status":"archived"})"));
  fake.Script("GET", "/orvi/v1/sessions/s-1/messages",
              httpc::testing::Reply(200, R"({"messages":[{"id":"m1","role":"user","content":"hello"}]})"));
  Pane p;
  Open(p, "--no-color ui",
       restIn(p.Home(), "TESSARIN_REDUCED_MOTION=1 TESSARIN_DISABLE_KEYRING=1 TESSARIN_API_URL=" + fake.URL() +
                            " TESSARIN_API_KEY=tsk_live_abc123 TESSARIN_SIGNING_SECRET=s3cret"));
  ASSERT_TRUE(p.Press("y", "Welcome to Orvi")) << p.Dump();
  // The face: nine rows of half blocks above the persona line.
  int persona = Pane::Row(p.Last(), "persona  default");
  ASSERT_GE(persona, 10) << p.Dump();
  int face = 0;
  for (int i = persona - 11; i < persona; ++i) {
    const std::string& l = p.Last()[static_cast<std::size_t>(i)];
    // The block characters take several bytes each in UTF-8, so they are searched for as strings.
    // A row counts once however many it holds, and rows without any are not counted.
    if (l.find("█") != std::string::npos || l.find("▀") != std::string::npos || l.find("▄") != std::string::npos) ++face;
  }
  EXPECT_EQ(face, 9) << p.Dump();

  p.Keys("-l " + uie2e::Quoted("/personas"));
  // No project is set in the environment or in the folder, so the command is refused before any
  // request is made.
  ASSERT_TRUE(p.Press("Enter", "✗ Personas belong to a project, and none is set.")) << p.Dump();
  p.Keys("-l " + uie2e::Quoted("/version"));
  ASSERT_TRUE(p.Press("Enter", "Orvi isn't installed here")) << p.Dump();
  EXPECT_TRUE(fake.Requests().empty()) << "neither lookup sends anything";

  p.Keys("-l hello");
  ASSERT_TRUE(p.Press("Enter", "hi there")) << p.Dump();
  p.Keys("-l " + uie2e::Quoted("/history"));
  // "archived" occurs only in the session reply, so seeing it shows that the session itself was
  // looked up and not just its messages.
  ASSERT_TRUE(p.Press("Enter", "archived")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "focus.coach.v1"), 0) << p.Dump();
  auto looked = fake.Requests("GET", "/orvi/v1/sessions/s-1");
  ASSERT_EQ(looked.size(), 1u);
  // The key comes from the environment given at the start; this test makes no sign-in.
  EXPECT_EQ(looked[0].Header("X-API-Key"), "tsk_live_abc123");
  QuitsCleanly(p, "C-c");
}

}  // namespace
