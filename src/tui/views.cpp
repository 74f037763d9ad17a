// The sign-in view, the action view and the page of a screen not built yet.
#include <algorithm>
#include <string>
#include <vector>

#include "lib/text.h"
#include "tui/model.h"
#include "tui/transfer.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// The card's lines without its own key line: the view puts its own.
std::string cardWithoutKeys(const Model& m, const ActionResult& r) {
  // The last marker is used, so the same text earlier in the card would not cut it short. A card
  // without a marker is returned whole.
  std::string card = renderResultCard(m, r);
  auto at = card.rfind(std::string(kKeysMarker));
  if (at == std::string::npos) return card;
  return card.substr(0, at);
}

// The card's text is built twice, once styled and once plain, and both go to renderFittedCard. A
// change to a line must be made in both lists. The plain one has a fixed dot where the styled one
// has the spinner.
std::string codeCard(const Model& m) {
  const Theme& t = m.look.theme;
  std::vector<std::string> styled = {
      t.Dim.Render("Your code:"),
      t.Title.Render("  " + m.login.loginCode),
      "",
      t.Dim.Render("Open this URL and type the code:"),
      t.Accent.Render(m.login.loginURL),
      "",
      t.Dim.Render("Only enter a code shown here, on your own machine - never a code someone sent you."),
      "",
      m.look.spin.View() + " " + t.Dim.Render("Waiting for authorization…"),
  };
  std::vector<std::string> plain = {"Your code:",
                                    "  " + m.login.loginCode,
                                    "",
                                    "Open this URL and type the code:",
                                    m.login.loginURL,
                                    "",
                                    "Only enter a code shown here, on your own machine - never a code someone sent you.",
                                    "",
                                    "● Waiting for authorization…"};
  if (!m.login.loginCopied.empty()) {
    styled.emplace_back();
    styled.push_back(t.Accent.Render(m.login.loginCopied));
    plain.push_back(m.login.loginCopied);
  }
  // The limit is the screen width less 6 but at least 24: 80 columns give 74, and 20 still give
  // 24.
  return renderFittedCard(std::max(m.nav.width - 6, 24), plain, joinLines(styled), t.InfoCard);
}

}  // namespace

// The first state that holds wins: done, then error, then code, then starting. An error therefore
// replaces a code that is still stored, and the copy keys are offered only while the code is on
// screen.
std::string viewLogin(const Model& m) {
  std::string body, keys = "esc back";
  if (m.login.loginDone) {
    ActionResult r;
    r.Title = "Authorized";
    r.Body = "Tokens stored securely.";
    r.OK = true;
    body = cardWithoutKeys(m, r);
  } else if (!m.login.loginErr.empty()) {
    ActionResult r;
    // The error card draws no title: the outcome is its headline and the coded
    // failure its detail.
    r.ErrText = "Sign-in failed";
    r.Body = m.login.loginErr;
    body = cardWithoutKeys(m, r);
  } else if (!m.login.loginCode.empty()) {
    body = codeCard(m);
    keys = "c copy code  ·  u copy link  ·  esc back";
  } else {
    body = m.look.spin.View() + " " + m.look.theme.Dim.Render("Starting device flow…");
  }
  return joinLines({pageHeader(m, "Sign in", "OAuth device authorization"), "", body, "", keysLine(keys)});
}

// Shows live progress while the action is busy or has no result, and the result card otherwise.
// The title comes from the result, then from actionTitle, then falls back to "Working".
std::string viewAction(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const ActionResult* r = m.act.actionResult.get();
  std::string title = r && !r->Title.empty() ? r->Title : !m.act.actionTitle.empty() ? m.act.actionTitle : "Working";
  std::string subtitle;
  if (r && m.scr.kind == "list") {
    if (m.scr.pick) {
      subtitle = "Pick the organization this session uses";
    } else if (r->List && !r->List->Org.empty()) {
      subtitle = "org " + r->List->Org;
    }
  }
  std::vector<std::string> out = {pageHeader(m, title, subtitle), ""};
  const int content = std::max(m.nav.width - 4, 20);
  if (m.act.actionBusy || !r) {
    // An action with a screen kind shows only "Loading…" until its first log line arrives, and
    // then switches to the running view.
    if (!m.scr.kind.empty() && m.act.actionLog.empty()) {
      out.push_back(m.look.spin.View() + " " + p.Muted("Loading…"));
    } else {
      std::string status = m.look.spin.View() + " " +
                           p.Paint(theme::Token::Strong, true, m.act.actionPausing ? "Pausing…" : "Running") + "  " +
                           p.Faint(uptime(Clock::now() - m.act.actionStart));
      out.push_back(status);
      out.emplace_back();
      if (!m.act.transfers.empty()) {
        // Transfers may use the height less 14 rows but at least 3, so a 40-row screen gives them
        // 26.
        for (auto& l : transferLines(m, content, std::max(m.nav.height - 14, 3))) out.push_back(std::move(l));
      }
      // Only the newest lines are drawn. On 24 rows keep is 12, so with 30 log lines the loop
      // starts at index 18.
      const int keep = std::max(m.nav.height - 12, 4);
      const int n = static_cast<int>(m.act.actionLog.size());
      if (n == 0) {
        out.push_back("  " + p.Faint("No output yet"));
      } else {
        for (int i = std::max(n - keep, 0); i < n; ++i)
          out.push_back("  " + p.Faint("│ ") + p.Muted(ui::Truncate(m.act.actionLog[static_cast<std::size_t>(i)], content - 4)));
      }
    }
    // Pausing is offered only for an action with actionRerun set, and no longer once a pause has
    // begun.
    out.push_back(keysLine(m.act.actionRerun && !m.act.actionPausing ? "p  pause  ·  esc  cancel" : "esc  cancel"));
    return joinLines(out);
  }
  // r cannot be null here, since the branch above returns in that case. The title is cleared on a
  // copy because the header already shows it, and the model's own result must keep it.
  ActionResult card = *r;
  card.Title.clear();
  out.push_back(renderResultCard(m, card));
  return joinLines(out);
}

std::string viewPending(const Model& m, const std::string& title) {
  std::string name = title;
  // On a form view the label of the form kind replaces the title passed in, or the kind itself
  // when it has no label.
  if (m.nav.view == kForm) {
    auto label = gotoLabel(m, m.forms.formKind);
    name = label ? *label : m.forms.formKind;
  }
  const ui::Painter& p = painterOf(m.look.theme);
  return joinLines({pageHeader(m, name, ""), "", p.Muted(name + " is not available in this build yet."), "",
               keysLine("esc  back")});
}

}  // namespace tui
