// The interface's styles and the brand renderer it draws its art with.
#include <string>

#include "brand/color.h"
#include "tui/model.h"

namespace tui {

namespace {

termui::Style fg(const theme::Theme& t, theme::Token tok) {
  termui::Style s;
  s.Foreground(t.Hex(tok));
  return s;
}

}  // namespace

Theme buildTheme(const theme::Theme& t) {
  using theme::Token;
  Theme out;
  out.Color = t.color;
  out.Tokens = t;
  const bool c = t.color;
  termui::Style logo;
  logo.Foreground(t.Hex(Token::OnBrand)).Background(t.Hex(Token::Brand));
  out.LogoMark = logo;
  out.LogoSquare = c ? termui::Style(logo).Margin(0, 2, 1, 0) : termui::Style().Margin(0, 2, 1, 0);
  out.Title = fg(t, Token::Strong).Bold();
  out.Subtitle = fg(t, Token::Muted);
  out.MenuItem = fg(t, Token::Text).Padding(0, 0, 0, 2);
  if (c) {
    out.MenuActive = fg(t, Token::Accent).Bold().Margin(0, 0, 0, 1).Padding(0, 1);
    if (t.Has(Token::SelectionBg)) out.MenuActive.Background(t.Hex(Token::SelectionBg));
    out.MenuSection = fg(t, Token::Muted).Bold().Padding(1, 0, 0, 1);
  } else {
    out.MenuActive = termui::Style().Bold().Margin(0, 0, 0, 1).Padding(0, 1);
    out.MenuSection = termui::Style().Bold().Padding(1, 0, 0, 1);
  }
  out.Hint = fg(t, Token::Muted);
  out.StatusBar = fg(t, Token::Muted).Padding(0, 1);
  out.Ok = fg(t, Token::OK);
  out.Warn = fg(t, Token::Warn);
  out.Err = fg(t, Token::Err);
  out.Dim = fg(t, Token::Muted);
  out.Accent = fg(t, Token::Accent).Bold();
  out.PageTitle = fg(t, Token::Strong).Bold();
  out.Heading = fg(t, Token::Strong).Bold();
  if (c) {
    out.Badge = termui::Style().Foreground(t.Hex(Token::OnBrand)).Background(t.Hex(Token::Brand)).Bold();
    out.Button = termui::Style().Foreground(t.Hex(Token::OnBrand)).Background(t.Hex(Token::Accent)).Bold();
    out.Toast = termui::Style().Border().BorderForeground(t.Hex(Token::Border)).Foreground(t.Hex(Token::Text)).Padding(0, 1);
  } else {
    out.Badge = termui::Style().Bold();
    out.Button = termui::Style().Bold();
    out.Toast = termui::Style().Border().Padding(0, 1).Bold();
  }
  out.Paint = ui::Painter(t, t.color);
  return out;
}

Theme NewTheme(bool no_color) {
  theme::Theme t = theme::Current();
  if (no_color) {
    theme::Palette mono = theme::MustLookup("mono");
    t = theme::New(mono, t.mode, false);
  }
  return buildTheme(t);
}

std::shared_ptr<brand::Renderer> brandRendererOn(brand::RGB bg, const Theme& t, theme::Profile profile) {
  if (!t.Color) return nullptr;
  if (profile != theme::Profile::TrueColor && profile != theme::Profile::ANSI256) return nullptr;
  auto r = std::make_shared<brand::Renderer>(bg, profile);
  auto from = brand::ParseHex(t.Tokens.Hex(theme::Token::WordFrom));
  auto to = brand::ParseHex(t.Tokens.Hex(theme::Token::WordTo));
  if (from && to) r->WithWordmarkGradient(*from, *to);
  return r;
}

std::shared_ptr<brand::Renderer> newBrandRenderer(const Theme& t) {
  // The terminal's own background comes later, if the terminal answers (takeBackground):
  // until then the art is drawn over the default of the mode, and nothing waits.
  const brand::RGB bg = t.Tokens.mode == theme::Mode::Light ? brand::LightBackground : brand::DarkBackground;
  return brandRendererOn(bg, t, theme::CurrentProfile());
}

Cmd takeBackground(Model& m, const std::string& answer) {
  // Each look takes the answer as DetectBackground would for its mode.
  auto retarget = [&](std::shared_ptr<brand::Renderer>& r, const Theme& t) {
    if (!r) return false;
    std::optional<brand::RGB> bg = brand::BackgroundOfAnswer(answer, t.Tokens.mode == theme::Mode::Light);
    if (!bg || r->BG == *bg) return false;
    // The same renderer over the new background, with an empty cache.
    auto over = std::make_shared<brand::Renderer>(*bg, r->Profile);
    over->WithWordmarkGradient(r->WordFrom, r->WordTo);
    r = std::move(over);
    return true;
  };
  // A look being tried on the settings screen is drawn over the background of the look
  // it came from, so that one follows too.
  if (m.set.origBrand && m.set.origTheme) retarget(m.set.origBrand, *m.set.origTheme);
  if (!retarget(m.look.brand, m.look.theme)) return {};
  // The spinner's colours are mixed from the background: a new spinner, whose tick
  // chain starts again.
  rebuildSpinner(m);
  Cmd tick = m.look.spin.Tick();
  if (!m.look.artWait || m.nav.width == 0) return tick;
  return termui::Batch(std::move(tick), toCmd(artJob(m, homeLockupArt(m))));
}

}  // namespace tui
