// Text the program did not write, as a new user meets it: a folder name, a scenario file
// of a cloned repository, a request path sent to the telemetry proxy, a token from a
// rotation answer. The bytes the terminal gets are read as they are (a pseudo-terminal,
// a pipe, or the interface in tmux with its title, clipboard and alternate screen), and
// none of them may drive the terminal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"
#include "lib/text.h"
#include "tui_pane.h"
#include "velmora_host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sets the title, writes the clipboard ("owned"), leaves the alternate screen, clears
// the screen by an 8-bit CSI and reverses what follows: shown as "proj-x".
const std::string kOutsideFolderName =
    "proj\x1b]0;owned\x07\x1b]52;c;b3duZWQ=\x07\x1b[?1049l\xc2\x9b" "2J\xe2\x80\xae-x";
const std::string kOutsideFolderShown = "proj-x";

// What a terminal would act on in bytes the program wrote, besides the styles it lays
// in itself; empty when there is nothing.
std::string OutsideControls(const std::string& bytes) {
  for (const char* seq : {"\x1b]", "\x1bP", "\x1b_", "\x1b[?1049", "\x1b[2J", "\x07", "\xc2\x9b", "\xc2\x9d",
                          "\xe2\x80\xae"}) {
    if (bytes.find(seq) != std::string::npos) return lib::Quote(seq);
  }
  return {};
}

void OutsideWrite(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A scenario file whose description carries the same sequences, in YAML escapes.
constexpr const char* kOutsideScenario =
    "name: baseline\n"
    "description: \"Calm\\e]0;owned\\a\\e]52;c;b3duZWQ=\\a\\e[?1049l\\u202e day\"\n"
    "duration: 1m\n";

class OutsideText : public e2e::ProgramTest {
 protected:
  fs::path Folder() {
    fs::path dir = home.path() / kOutsideFolderName;
    fs::create_directories(dir / ".tessarin");
    OutsideWrite(dir / ".tessarin/config.yaml", "mock:\n  port: 8787\n");
    OutsideWrite(dir / "scenarios/a.yaml", kOutsideScenario);
    return dir;
  }
};

TEST_F(OutsideText, CommandsPrintOutsideTextPlainToATerminalAndToAPipe) {
  const fs::path dir = Folder();
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"env"}, kOutsideFolderShown},
      {{"config", "path"}, kOutsideFolderShown},
      {{"mock", "describe", "baseline"}, "Calm day"},
      {{"mock", "list-scenarios"}, "Calm day"},
  };
  for (const Case& c : cases) {
    for (bool tty : {true, false}) {
      e2e::Options o;
      o.cwd = dir;
      o.stdout_tty = o.stderr_tty = tty;
      auto r = e2e::Run(home.path(), c.args, o);
      const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + (tty ? " at a terminal" : " piped");
      EXPECT_EQ(r.exit_code, 0) << what << r.out << r.err;
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << what << lib::Quote(r.out);
      EXPECT_EQ(OutsideControls(r.out + r.err), "") << what << lib::Quote(r.out);
      if (!tty) {
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << what << ": a pipe gets no escape at all";
      }
    }
  }
}

// Style sequences in outside text: conceal, and blink in red. On a colour terminal the
// program lays its own styles around the text, and these must still not pass, even where
// the text is joined into a painted line without a painter of its own.
const std::string kStyledFolderName = "proj\x1b[8m-hid\x1b[5;31mden";
const std::string kStyledFolderShown = "proj-hidden";
constexpr const char* kStyledScenario =
    "name: styled\n"
    "description: \"Calm\\e[8m hidden\\e[5;31m day\"\n"
    "duration: 1m\n";

// The style sequences (ESC "[" parameters "m") of bytes, in order.
std::vector<std::string> StyleSequences(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 2)) {
    std::size_t end = at + 2;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';' || bytes[end] == ':')) ++end;
    if (end < bytes.size() && bytes[end] == 'm') out.push_back(bytes.substr(at + 2, end - at - 2));
  }
  return out;
}

// True when the style parameters set attribute n (5 blink, 8 conceal) themselves, not as
// a part of an extended colour (38;5;n, 48;2;r;g;b).
bool SetsAttribute(const std::string& params, int n) {
  std::vector<int> v;
  std::size_t at = 0;
  while (at <= params.size()) {
    std::size_t end = params.find_first_of(";:", at);
    if (end == std::string::npos) end = params.size();
    const std::string part = params.substr(at, end - at);
    v.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
    at = end + 1;
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if ((v[i] == 38 || v[i] == 48 || v[i] == 58) && i + 1 < v.size()) {
      i += v[i + 1] == 5 ? 2 : v[i + 1] == 2 ? 4 : 1;
      continue;
    }
    if (v[i] == n) return true;
  }
  return false;
}

TEST(OutsideTextStyles, AttributesAreReadOutOfExtendedColours) {
  EXPECT_TRUE(SetsAttribute("8", 8));
  EXPECT_TRUE(SetsAttribute("1;5;31", 5));
  EXPECT_FALSE(SetsAttribute("38;5;8", 8));
  EXPECT_FALSE(SetsAttribute("38;5;208;48;2;5;8;5", 5));
  EXPECT_TRUE(SetsAttribute("38;5;208;8", 8));
}

TEST_F(OutsideText, OutsideStylesNeverReachAColourTerminal) {
  const fs::path dir = home.path() / kStyledFolderName;
  fs::create_directories(dir / ".tessarin");
  OutsideWrite(dir / ".tessarin/config.yaml", "mock:\n  port: 8787\n");
  OutsideWrite(dir / "scenarios/s.yaml", kStyledScenario);
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"env"}, kStyledFolderShown},
      {{"mock", "describe", "styled"}, "Calm hidden day"},
  };
  for (const Case& c : cases) {
    e2e::Options o;
    o.cwd = dir;
    o.stdout_tty = o.stderr_tty = true;
    o.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
    auto r = e2e::Run(home.path(), c.args, o);
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ASSERT_EQ(r.exit_code, 0) << what << r.out << r.err;
    // The text is whole: nothing was left between its characters.
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << what << lib::Quote(r.out);
    const std::string bytes = r.out + r.err;
    EXPECT_EQ(bytes.find("\x1b[8m"), std::string::npos) << what << lib::Quote(r.out);
    EXPECT_EQ(bytes.find("\x1b[5;31m"), std::string::npos) << what << lib::Quote(r.out);
    const std::vector<std::string> styles = StyleSequences(r.out);
    EXPECT_FALSE(styles.empty()) << what << ": the program's own styles reach the terminal" << lib::Quote(r.out);
    for (const std::string& params : styles) {
      // The program's styles arrive as the terminal reads them: no key of 15 digits or
      // more in front.
      std::size_t first = params.find(';');
      EXPECT_LT(params.substr(0, first).size(), 15u) << what << ": " << lib::Quote(params);
      EXPECT_FALSE(SetsAttribute(params, 8) || SetsAttribute(params, 5)) << what << ": " << lib::Quote(params);
    }
  }
}

TEST_F(OutsideText, JSONKeepsTheOutsideTextExactly) {
  const fs::path dir = Folder();
  e2e::Options o;
  o.cwd = dir;
  auto r = e2e::Run(home.path(), {"mock", "describe", "baseline", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(JSON(r.out)["description"].get<std::string>(),
            "Calm\x1b]0;owned\x07\x1b]52;c;b3duZWQ=\x07\x1b[?1049l\xe2\x80\xae day");
  r = e2e::Run(home.path(), {"mock", "list-scenarios", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\xe2\x80\xae day"), std::string::npos) << "the bidi control stays in the JSON text" << r.out;
}

// A port that was free a moment ago.
int OutsideFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One request written as raw bytes, so that its target holds what a client library
// would refuse to send; the answer is read until the server closes.
std::string OutsideRawRequest(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::write(fd, request.data(), request.size());
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(OutsideText, TheProxyEventLineShowsARequestPathPlain) {
  fs::path ca = home.path() / "ca.pem";
  e2e::FakeVelmora velmora{ca};
  fs::path cred = home.path() / ".config/velmora/telemetry.json";
  OutsideWrite(cred, R"({"access_token":"A1","access_expires_at_epoch":4102444800,"api_base":")" + velmora.URL() +
                         R"(","refresh_token":"R1"})");
  fs::permissions(cred, fs::perms::owner_read | fs::perms::owner_write);
  const int port = OutsideFreePort();
  e2e::Running proxy(home.path(), {"velmora", "telemetry", "proxy", "--addr", "127.0.0.1:" + std::to_string(port)},
                     {{"SSL_CERT_FILE", ca.string()}});
  auto line = proxy.ReadLine();
  ASSERT_TRUE(line && line->find("Telemetry proxy is listening") != std::string::npos) << proxy.Err();
  // 8-bit OSC and CSI and a bidi override in the target: bytes any local client can send.
  const std::string answer = OutsideRawRequest(
      port, "POST /v1/x\xc2\x9d" "0;owned\xc2\x9c\xc2\x9b" "2J\xe2\x80\xaeq HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"
            "Content-Length: 1\r\nConnection: close\r\n\r\nm");
  EXPECT_NE(answer.find("HTTP/1.1 "), std::string::npos) << answer;
  ASSERT_TRUE(proxy.WaitErr("  xq")) << lib::Quote(proxy.Err());
  EXPECT_EQ(OutsideControls(proxy.Err()), "") << lib::Quote(proxy.Err());
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Wait(5s), 0);
}

TEST_F(OutsideText, ARotatedTokenWithALineBreakIsRefusedAndTheCredentialKept) {
  fs::path ca = home.path() / "ca.pem";
  e2e::FakeVelmora velmora{ca};
  velmora.Script("POST /v1/mcp-tokens/token", 200,
                 R"({"access_token":"A2\r\nX-Injected: 1","refresh_token":"R2","expires_in":3600})");
  fs::path cred = home.path() / ".config/velmora/telemetry.json";
  const std::string stored =
      R"({"access_token":"A1","access_expires_at_epoch":1,"api_base":")" + velmora.URL() + R"(","refresh_token":"R1"})";
  OutsideWrite(cred, stored);
  fs::permissions(cred, fs::perms::owner_read | fs::perms::owner_write);
  const int port = OutsideFreePort();
  e2e::Running proxy(home.path(), {"velmora", "telemetry", "proxy", "--addr", "127.0.0.1:" + std::to_string(port)},
                     {{"SSL_CERT_FILE", ca.string()}});
  auto line = proxy.ReadLine();
  ASSERT_TRUE(line && line->find("Telemetry proxy is listening") != std::string::npos) << proxy.Err();
  const std::string answer = OutsideRawRequest(
      port, "POST /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/x-protobuf\r\n"
            "Content-Length: 1\r\nConnection: close\r\n\r\nm");
  EXPECT_NE(answer.find("HTTP/1.1 5"), std::string::npos) << "nothing is forwarded: " << answer;
  for (const auto& req : velmora.Requests()) {
    EXPECT_NE(req.path, "/v1/otlp/v1/genai/metrics") << "the export went out with the refused token";
  }
  EXPECT_EQ(e2e::Read(cred), stored) << "the credential is kept as it was";
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Wait(5s), 0);
}

// The interface's env, config-path and scenario cards in tmux, which acts on what a
// terminal would: its title, its paste buffer (the clipboard sequence) and whether the
// alternate screen is on.
class OutsideTextUI : public uie2e::UI {
 protected:
  void NothingDroveTheTerminal(uie2e::Pane& p, const std::string& where) {
    EXPECT_EQ(p.Buffer(), "") << where << ": the clipboard was written";
    EXPECT_EQ(p.Title().find("owned"), std::string::npos) << where << ": the title";
    EXPECT_EQ(p.Modes().substr(0, 1), "1") << where << ": the alternate screen was left";
    std::string shown;
    for (const auto& l : p.Screen(true)) shown += l + "\n";
    EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << where << ": a bidi override is on the screen";
    EXPECT_EQ(shown.find("owned"), std::string::npos) << where << p.Dump();
  }
};

TEST_F(OutsideTextUI, CardsShowAHostileFolderAndScenarioPlain) {
  e2e::TempDir work;
  const fs::path dir = work.path() / kOutsideFolderName;
  fs::create_directories(dir / ".tessarin");
  OutsideWrite(dir / ".tessarin/config.yaml", "mock:\n  port: 8787\n");
  OutsideWrite(dir / "scenarios/a.yaml", kOutsideScenario);
  uie2e::Pane p;
  p.WorkIn(dir);
  Open(p);
  p.AcceptClipboard();

  ASSERT_TRUE(p.Press("e", kOutsideFolderShown)) << p.Dump();
  NothingDroveTheTerminal(p, "env card");
  p.Keys("Escape");
  ASSERT_TRUE(p.WaitText("q  quit")) << p.Dump();

  ASSERT_TRUE(p.Press("c", "Location of the project config file")) << p.Dump();
  p.Keys("j");
  ASSERT_TRUE(p.Press("Enter", kOutsideFolderShown)) << p.Dump();
  NothingDroveTheTerminal(p, "config path card");
  p.Keys("Escape");
  p.Keys("Escape");
  ASSERT_TRUE(p.WaitText("q  quit")) << p.Dump();

  ASSERT_TRUE(p.Press("m", "Start streaming")) << p.Dump();
  ASSERT_TRUE(p.Press("l", "› baseline")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "Calm day")) << p.Dump();
  NothingDroveTheTerminal(p, "scenario card");
  QuitsCleanly(p, "C-c");
}

// The env card in tmux, which keeps each cell's attributes: no cell of the screen is
// concealed or blinking, whatever the folder's name asked for.
TEST_F(OutsideTextUI, AFoldersStylesNeverReachTheScreen) {
  e2e::TempDir work;
  const fs::path dir = work.path() / kStyledFolderName;
  fs::create_directories(dir / ".tessarin");
  OutsideWrite(dir / ".tessarin/config.yaml", "mock:\n  port: 8787\n");
  uie2e::Pane p;
  p.WorkIn(dir);
  Open(p);
  ASSERT_TRUE(p.Press("e", kStyledFolderShown)) << p.Dump();
  std::string screen;
  for (const auto& l : p.Screen(true)) screen += l + "\n";
  const std::vector<std::string> styles = StyleSequences(screen);
  EXPECT_FALSE(styles.empty()) << "the interface's own styles are on the screen";
  for (const std::string& params : styles) {
    EXPECT_FALSE(SetsAttribute(params, 8) || SetsAttribute(params, 5)) << lib::Quote(params) << p.Dump();
  }
  QuitsCleanly(p, "C-c");
}

}  // namespace
