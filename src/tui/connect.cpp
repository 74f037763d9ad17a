// The connect-an-app screen: the mock stream's addresses, whether an app is connected,
// client snippets to copy, and where to go next. Everything is worked out afresh from
// the model at each key and drawing.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"
#include "telemetry/telemetry.h"
#include "tui/model.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

// Takes the addresses from the running stream if there is one, then from the overview's MockAddr,
// and last from the defaults. The final flag is true only for a running stream, whose URLs are
// used as reported and not built here.
connectURLs connectEndpoints(const Model& m) {
  if (m.mock.mockInfo) {
    const MockInfo& i = *m.mock.mockInfo;
    return {i.WebSocketURL, i.SSEURL, i.UDPURL, true};
  }
  std::string addr = m.acct.overview.MockAddr;
  if (addr.empty()) {
    Defaults d = m.deps().Defaults ? m.deps().Defaults() : Defaults{};
    std::string host = lib::TrimSpace(d.Mock.Host).empty() ? std::string("127.0.0.1") : d.Mock.Host;
    std::int64_t port = d.Mock.Port == 0 ? 8787 : d.Mock.Port;
    // A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" and 9000
    // give "[::1]:9000".
    addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  }
  // With no service every URL stays empty. viewConnect then shows its line about starting mock
  // data, and connectSnippets returns nothing.
  if (!m.deps().MockEndpoints) return {};
  MockEndpointURLs u = m.deps().MockEndpoints(addr);
  return {u.WS, u.SSE, u.UDP, false};
}

// Both the drawing and the digit keys call this, so the number on the page and the one pressed
// refer to the same list as long as the service gives the same answer for the same URL.
std::vector<Snippet> connectSnippets(const Model& m) {
  connectURLs e = connectEndpoints(m);
  if (!m.deps().ConnectSnippets || e.ws.empty()) return {};
  return m.deps().ConnectSnippets(e.ws);
}

namespace {

std::string joinCode(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The screen to return to may have lost its subject while this one was open. A run screen is kept
// if its service is up or still starting, otherwise its hub takes over; a form that is gone leads
// home.
void leaveConnect(Model& m) {
  int to = m.nav.connectBack;
  if (to == kMockRun && !m.mock.mockInfo && !m.mock.mockStarting) {
    to = kMockHub;
    m.mock.mockCursor = 0;
  }
  if (to == kLocalRun && !m.run.localInfo && !m.run.localStarting) to = kLocalHub;
  if (to == kReceiverRun && !m.run.receiverInfo && !m.run.recvStarting) to = kReceiverHub;
  if (to == kForm && !m.forms.form) to = kHome;
  m.nav.view = to;
}

}  // namespace

Cmd handleConnectKeys(Model& m, const std::string& k) {
  if (k == "k" || k == "up") {
    scrollBy(m, -1);
    return {};
  }
  if (k == "j" || k == "down") {
    scrollBy(m, 1);
    return {};
  }
  if (k == "y") {
    connectURLs e = connectEndpoints(m);
    // Without a URL nothing is copied and the earlier notice stays.
    if (!e.ws.empty()) m.nav.notice = copyText(m, e.ws, "the stream URL");
    return {};
  }
  if (k == "m") {
    m.nav.view = kMockHub;
    m.mock.mockCursor = 0;
    // The two fields belong together: hubBack says where leaving leads, and hubBackFor names the
    // hub this holds for. The install and local platform keys below set the same pair.
    m.nav.hubBack = kConnect;
    m.nav.hubBackFor = kMockHub;
    return {};
  }
  if (k == "i") {
    m.nav.view = kInstallHub;
    m.inst.installCursor = 0;
    m.inst.installPicking = false;
    m.nav.hubBack = kConnect;
    m.nav.hubBackFor = kInstallHub;
    return {};
  }
  if (k == "p") {
    // The way back is written after openLocalHub, so it holds whatever that call does to these
    // fields.
    openLocalHub(m);
    m.nav.hubBack = kConnect;
    m.nav.hubBackFor = kLocalHub;
    return {};
  }
  if (k == "b" || k == "esc") {
    leaveConnect(m);
    return refreshStatus(m.deps());
  }
  if (k == "ctrl+c") {
    stopAll(m);
    return termui::Quit();
  }
  // The length check keeps out named keys such as "up". Starting at '1' keeps n - 1 from wrapping
  // below zero, as n is unsigned.
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
    std::vector<Snippet> sn = connectSnippets(m);
    std::size_t n = static_cast<std::size_t>(k[0] - '0');
    // A digit past the end does nothing: with three snippets, 4 stops here.
    if (n > sn.size()) return {};
    const Snippet& s = sn[n - 1];
    std::string lang = lib::TrimSpace(s.Lang).empty() ? std::string("client") : s.Lang;
    m.nav.notice = copyText(m, joinCode(s.Code), "the " + lang + " snippet");
  }
  return {};
}

std::string viewConnect(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const int CW = std::max(m.nav.width - 4, 20);
  connectURLs e = connectEndpoints(m);
  std::string state;
  // The number of clients is known only through Live and is read again at each drawing. A stream
  // without it is shown as streaming, with no claim about connected apps.
  if (m.mock.mockInfo && m.mock.mockInfo->Live) {
    int total = m.mock.mockInfo->Live->Snapshot().Clients.Total();
    state = total == 0 ? p.Dot(ui::Level::None) + " " + p.Strong("Streaming") + "  " + p.Muted("waiting for your app")
                       : p.Dot(ui::Level::OK) + " " + p.Strong(fmt::format("{} connected", total)) + "  " +
                             p.Muted("your app is receiving data");
  } else if (m.mock.mockInfo) {
    state = p.Dot(ui::Level::OK) + " " + p.Strong("Streaming");
  } else {
    state = p.Dot(ui::Level::None) + " " + p.Muted("Mock data is stopped · m to start it · these are its default URLs");
  }
  // The milestone speaks of the past, so it is added whatever the stream's present state is.
  if (m.acct.overview.Milestones.contains("app"))
    state += p.Muted("  · ") + p.OK("✓") + p.Muted(" an app has connected before");
  std::vector<std::string> lines{pageHeader(m, "Connect an app", "Point your app at the mock stream to see live ZXI data"),
                                 state, "", p.Label("Endpoints")};
  // The rows point into e, which has to stay alive and unchanged until the loop is done.
  const std::pair<const char*, const std::string*> rows[] = {{"WebSocket", &e.ws}, {"SSE", &e.sse}, {"UDP", &e.udp}};
  for (auto [name, url] : rows) {
    // The indent of 2 and the name column of 11 leave CW - 13 for the URL: 63 columns at a width
    // of 80. At the smallest CW of 20 that would be 7, so the floor of 10 applies.
    if (!url->empty()) lines.push_back("  " + p.Muted(ui::Pad(name, 11)) + p.Text(ui::Truncate(*url, std::max(CW - 13, 10))));
  }
  if (e.ws.empty()) lines.push_back("  " + p.Faint("Start mock data to see its URLs."));
  std::vector<Snippet> sn = connectSnippets(m);
  if (!sn.empty()) {
    lines.emplace_back();
    lines.push_back(p.Label("Snippets"));
    for (std::size_t k = 0; k < sn.size(); ++k) {
      std::string lang = lib::TrimSpace(sn[k].Lang).empty() ? std::string("Client") : sn[k].Lang;
      // Numbers start at 1 to match the digit keys, which subtract 1 again.
      std::string key = fmt::format("{}", k + 1);
      lines.push_back("  " + (p.color ? keyStyle(m).Render(key) : key) + " " + p.Strong(lang));
      // Clipping affects the page alone; the digit keys copy the snippet's full lines. Printable
      // runs first, so the width is measured on the text that is really drawn.
      for (const auto& l : sn[k].Code) lines.push_back("    " + p.Text(ui::Truncate(ui::Printable(l), CW - 4)));
    }
  }
  // Without colour the key is plain text, as with the snippet numbers above.
  auto key = [&](const std::string& k) { return p.color ? keyStyle(m).Render(k) : k; };
  lines.emplace_back();
  lines.push_back(p.Label("SDKs"));
  lines.push_back("  " + p.Text("Install") + " " + key("i") +
                  p.Muted("  adds the runtime and SDK packages for your app's platforms"));
  lines.push_back("  " + p.Text("Local platform") + " " + key("p") + p.Muted("  serves the cloud endpoints the SDKs call"));
  lines.push_back("  " + p.Muted("tessarin explain mock  covers the stream's format"));
  lines.emplace_back();
  std::string hints = "y copy URL · m mock data · i install · p local platform · esc back";
  // The range follows the list, so three snippets read "1-3", and with none the hint is left out.
  if (!sn.empty()) hints = fmt::format("1-{} copy snippet · ", sn.size()) + hints;
  lines.push_back(keysLine(hints));
  return joinLines(lines);
}

}  // namespace tui
