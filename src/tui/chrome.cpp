// The page header every screen but home opens with (breadcrumbs placing the screen in
// the home menu's sections or the hub tree, the project and account on the right) and
// the list of running services the footer shows.
#include <algorithm>
#include <string>
#include <vector>

#include "lib/text.h"
#include "tui/model.h"
#include "ui/chrome.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// Case is ignored so that a title matches a menu label or key written with other capitals.
bool sameText(std::string_view a, std::string_view b) { return lib::ToLower(a) == lib::ToLower(b); }

// The hub that places the screen, or empty.
std::string screenHubKey(const Model& m) {
  if (m.nav.view == kSectionHub) return m.hubs.hubID;
  // An action or section form is drawn over the hub it belongs to, which screenHub holds; hubID
  // counts only while a hub itself is on screen. An empty answer makes crumbsFor fall back to
  // sectionFor.
  if (m.nav.view == kAction || (m.nav.view == kForm && isSectionForm(m.forms.formKind))) return m.hubs.screenHub;
  return {};
}

std::string fallbackSection(const Model& m, int view) {
  // The order of these two steps matters. An action started from a form has kForm as its way back,
  // which the next step then replaces with formBack: kAction, kForm, kLocalHub ends in "Run
  // locally". The other way round, kForm would reach the default and give no section.
  if (view == kAction) view = m.act.actionBack;
  if (view == kForm) view = m.forms.formBack;
  switch (view) {
    case kLogin:
      return "Account";
    case kHelp:
    case kUpdate:
    case kExplain:
    case kConfigHub:
    case kSettings:
      return "Tools";
    case kMockHub:
    case kScenarioPick:
    case kMockRun:
    case kOrvi:
    case kLocalHub:
    case kLocalRun:
    case kReceiverHub:
    case kReceiverRun:
    case kConnect:
      return "Run locally";
    case kInstallHub:
    case kRuntimeHub:
      return "Build";
    case kSectionHub:
      if (const hubDef* h = findHub(m.hubs.hubID)) return h->Section;
      return {};
    default:
      return {};
  }
}

}  // namespace

std::string keysLine(std::string_view hints) { return std::string(kKeysMarker) + std::string(hints); }

// Tries the menu first, then the hub of an action or section form, then the view itself. A hub key
// that findHub does not know gives an empty section and does not go on to the view.
std::string sectionFor(const Model& m, const std::string& title) {
  std::string running;
  for (const auto& r : menu(m)) {
    // A menu row without a Section belongs to the last one named above it, so the name is carried
    // along.
    if (!r.Section.empty()) running = r.Section;
    if (sameText(r.Label, title) || sameText(r.Key, title)) return running;
  }
  if (!m.hubs.screenHub.empty() &&
      (m.nav.view == kAction || (m.nav.view == kForm && isSectionForm(m.forms.formKind)))) {
    const hubDef* h = findHub(m.hubs.screenHub);
    return h ? h->Section : std::string();
  }
  return fallbackSection(m, m.nav.view);
}

std::vector<std::string> crumbsFor(const Model& m, const std::string& title) {
  std::string key = screenHubKey(m);
  if (const hubDef* h = key.empty() ? nullptr : findHub(key)) {
    std::vector<std::string> trail;
    // Climbs from the hub to its topmost parent and inserts each title in front, so the trail
    // reads from the top down. It stops at an empty or unknown Parent; the chain must therefore
    // never lead back to itself.
    for (const hubDef* at = h; at != nullptr; at = at->Parent.empty() ? nullptr : findHub(at->Parent))
      trail.insert(trail.begin(), at->Title);
    if (!h->Section.empty()) trail.insert(trail.begin(), h->Section);
    // On the hub's own page the last title is already the page's title and is not shown twice. The
    // trail holds at least the hub, so back() is valid.
    if (!sameText(trail.back(), title)) trail.push_back(title);
    return trail;
  }
  std::string section = sectionFor(m, title);
  if (!section.empty() && !sameText(section, title)) return {section, title};
  return {title};
}

std::string contextRight(const Model& m) {
  std::vector<std::string> parts;
  if (!m.acct.overview.Project.empty()) {
    // Only the folder name is shown: "/work/shop/" loses its end slash and gives "shop". A bare
    // "/" keeps its one character, yields an empty name and is left out.
    std::string p = m.acct.overview.Project;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!lib::TrimSpace(last).empty()) parts.push_back(last);
  }
  // An address that is still in the status without a sign-in is not shown.
  if (m.acct.status.LoggedIn && !lib::TrimSpace(m.acct.status.Email).empty()) parts.push_back(m.acct.status.Email);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

std::string pageHeader(const Model& m, const std::string& title, const std::string& subtitle) {
  // Four columns are kept free, so a width of 80 gives 76. The floor of 20 also covers a width
  // that is still 0.
  int w = std::max(m.nav.width - 4, 20);
  const ui::Painter& p = painterOf(m.look.theme);
  std::vector<std::string> lines = ui::Header(crumbsFor(m, title), contextRight(m), w, p);
  if (!subtitle.empty()) lines.push_back(p.Muted(ui::Truncate(subtitle, w)));
  // The marker closes the header, so it has to follow the optional subtitle.
  lines.emplace_back(kHeadMarker);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string portOf(std::string_view address) {
  std::string_view a = address;
  if (auto s = a.find("://"); s != std::string_view::npos) a = a.substr(s + 3);
  if (auto s = a.find('/'); s != std::string_view::npos) a = a.substr(0, s);
  auto c = a.rfind(':');
  if (c == std::string_view::npos) return {};
  return std::string(a.substr(c));
}

std::vector<std::string> trayServices(const Model& m) {
  std::vector<std::string> out;
  auto add = [&](const std::string& word, std::string_view addr) {
    // Trimming removes the space left behind when the address has no port, so the entry is the
    // bare word.
    out.emplace_back(lib::TrimSpace(word + " " + portOf(addr)));
  };
  if (m.mock.mockInfo) add("mock", m.mock.mockInfo->WebSocketURL);
  if (m.run.localInfo) add("local", m.run.localInfo->Address);
  if (m.run.receiverInfo) add("receiver", m.run.receiverInfo->Endpoint);
  return out;
}

}  // namespace tui
