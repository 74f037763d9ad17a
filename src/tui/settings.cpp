// The settings screen: palette, mode and motion, each change applied at once to the
// interface and the process (the current colour theme, the reduced-motion mark), saved
// through the service record on enter and put back exactly as it was on every other
// way out.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "brand/color.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "theme/apply.h"
#include "tui/model.h"
#include "ui/blocks.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

using theme::Token;

// The order here is the order the arrow keys step through, and the row number is shared with
// rowField: 0 palette, 1 mode, 2 motion. The table is static, so the returned reference outlives
// the call; a row outside 0 to 2 is clamped to the nearest one.
const std::vector<std::string>& rowValues(int row) {
  static const std::array<std::vector<std::string>, 3> values = {
      std::vector<std::string>{"tide", "ember", "signal", "mono"},
      std::vector<std::string>{"auto", "light", "dark"},
      std::vector<std::string>{"on", "reduced"},
  };
  return values[static_cast<std::size_t>(std::clamp(row, 0, 2))];
}

// Returns a reference into the caller's record, so cycleSetting writes the new value straight
// through it. Any row other than 1 or 2 means the palette.
std::string& rowField(Appearance& a, int row) {
  if (row == 1) return a.Mode;
  if (row == 2) return a.Motion;
  return a.Theme;
}

// Raises a first letter from a to z only; an empty string or one starting with any other byte
// comes back unchanged.
std::string capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// "auto", like any value that is neither "dark" nor "light", gives the mode the snapshot took from
// the look's detected mode when the screen opened.
theme::Mode modeOf(const settingsState& s, const std::string& mode) {
  if (mode == "dark") return theme::Mode::Dark;
  if (mode == "light") return theme::Mode::Light;
  return s.autoMode;
}

// A variable that is set but empty counts as not set.
bool noColorEnv() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

// The filled and hollow marks carry the choice by shape, so the row still reads without colour. If
// current matches none of the values, every mark is hollow. The focus marker and its blank
// replacement both take two columns, so labels do not shift as the cursor moves.
std::string choiceLine(const Model& m, const std::string& label, const std::vector<std::string>& values,
                       const std::string& current, bool focused, const std::string& help) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::string out = focused ? p.Accent("›") + " " : "  ";
  out += p.Label(ui::Pad(label, 8));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += "   ";
    if (values[i] == current) {
      out += p.Accent("●") + " " + p.Paint(Token::Strong, true, values[i]);
    } else {
      out += p.Faint("○ " + values[i]);
    }
  }
  return out + "    " + p.Faint(help);
}

}  // namespace

// Cuts at the first colon, semicolon or opening bracket and trims the rest: "Deep sea blues: calm
// and legible" is cut at index 14 and gives "Deep sea blues". With no such mark, or with one at
// the very start, where the cut would leave nothing, the whole text is returned.
std::string firstClause(std::string_view text) {
  auto at = text.find_first_of(":;(");
  if (at == std::string_view::npos || at == 0) return std::string(text);
  return std::string(lib::TrimSpace(text.substr(0, at)));
}

// Takes the snapshot that revertSettings puts back, then shows the screen. Nothing of the look is
// changed here; that starts with the first applySettings.
void openSettings(Model& m) {
  // Opened again over itself (the palette's Settings row): the snapshot must be the look
  // from before anything was tried, not the tried one.
  const int back = m.set.open && m.nav.view == kSettings ? m.set.back : m.nav.view;
  // Has to come after back is worked out and before m.look is read below: the revert clears the
  // open flag that back depends on, and the snapshot must see the restored look.
  if (m.set.open) revertSettings(m);
  Appearance a;
  // Fallback values for when there is no Appearance callback: palette and motion are read off the
  // look in use, and the mode is taken as "auto".
  a.Theme = m.look.theme.Tokens.name;
  a.Mode = "auto";
  a.Motion = m.look.motion ? "on" : "reduced";
  if (m.deps().Appearance) {
    a = m.deps().Appearance();
    noteAppearance(m, a);  // before the opening reading came back
  }
  settingsState s;
  s.cur = a;
  // cur is what the keys change; orig stays as read, so that enter can tell which rows differ.
  s.orig = a;
  s.back = back;
  // A copy of its own, because applySettings assigns over m.look.theme on each change.
  s.origTheme = std::make_shared<const Theme>(m.look.theme);
  s.origBrand = m.look.brand;
  s.origMotion = m.look.motion;
  s.autoMode = m.look.detectedMode;
  s.bgKnown = m.look.bgKnown;
  // A palette tried here must never turn colour on against --no-color, whose mono
  // theme would otherwise count as a colour-capable choice.
  s.colorOK = (m.look.theme.Color || m.look.theme.Tokens.name == "mono") && !noColorEnv() && !m.look.noColor;
  // Kept apart from origTheme because the two can differ: without colour the interface is mono
  // while the process theme is still another palette, and each must get its own back.
  s.origCurrent = theme::Current();
  s.origReduced = theme::ReducedMotion();
  s.motionForced = theme::MotionForced().forced;
  s.open = true;
  // Replaces the whole state, so the cursor and any error text of an earlier visit go too.
  m.set = std::move(s);
  m.nav.view = kSettings;
}

// Reads the brand renderer, the motion flag and the theme from m.look, so call it only after all
// three have been set; called earlier, the spinner would keep the old colours or pace.
void rebuildSpinner(Model& m) {
  SpinnerSpec spec = pulseSpinner(m.look.brand.get(), m.look.motion, m.look.theme);
  m.look.spin = termui::Spinner(spec.frames, spec.interval);
}

void cycleSetting(Model& m, int step) {
  const auto& values = rowValues(m.set.cursor);
  std::string& field = rowField(m.set.cur, m.set.cursor);
  const int n = static_cast<int>(values.size());
  // A value that is not in the list counts as the first one, so a step forward from it lands on
  // the second.
  int at = 0;
  for (int i = 0; i < n; ++i)
    if (values[static_cast<std::size_t>(i)] == field) at = i;
  // The second % n is what makes stepping back work, since % keeps the sign in C++: from 0 with
  // step -1 and four values, -1 % 4 is -1, plus 4 is 3, the last value.
  field = values[static_cast<std::size_t>(((at + step) % n + n) % n)];
}

// Carries the choices in m.set.cur over to the process and the interface. It leaves the snapshot
// alone, so it can run any number of times before a save or a revert.
void applySettings(Model& m) {
  auto pal = theme::Lookup(m.set.cur.Theme);
  // Leaves before anything is set, so an unknown palette name keeps the look as it was.
  if (!pal) return;
  const theme::Mode mode = modeOf(m.set, m.set.cur.Mode);
  const bool color = m.set.colorOK && pal->name != "mono";
  theme::Theme t = theme::New(*pal, mode, color);
  theme::SetCurrent(t);
  m.look.theme = buildTheme(t);
  // The renderer from the snapshot supplies background and colour profile, so trying a palette or
  // mode does not move the art onto another background. Only without one does the mode's default
  // background apply.
  brand::RGB bg = m.set.origBrand ? m.set.origBrand->BG
                                  : (mode == theme::Mode::Light ? brand::LightBackground : brand::DarkBackground);
  theme::Profile profile = m.set.origBrand ? m.set.origBrand->Profile : theme::CurrentProfile();
  m.look.brand = brandRendererOn(bg, m.look.theme, profile);
  const bool reduced = m.set.cur.Motion == "reduced";
  theme::SetReducedMotion(reduced);
  // Motion forced off wins over a choice of "on": the process mark is cleared above, yet the
  // interface stays still.
  m.look.motion = !m.set.motionForced && !reduced;
  rebuildSpinner(m);
}

void revertSettings(Model& m) {
  // No snapshot was ever taken, so there is nothing to put back.
  if (!m.set.origTheme) return;
  theme::SetCurrent(m.set.origCurrent);
  m.look.theme = *m.set.origTheme;
  m.look.brand = m.set.origBrand;
  m.look.motion = m.set.origMotion;
  theme::SetReducedMotion(m.set.origReduced);
  rebuildSpinner(m);
  m.set.open = false;
}

Cmd handleSettingsKeys(Model& m, const std::string& k) {
  if (k == "j" || k == "down" || k == "tab") {
    // The cursor stops at the first and last row instead of wrapping round, unlike the values.
    m.set.cursor = std::min(m.set.cursor + 1, 2);
    return {};
  }
  if (k == "k" || k == "up" || k == "shift+tab") {
    m.set.cursor = std::max(m.set.cursor - 1, 0);
    return {};
  }
  if (k == "l" || k == "right" || k == " " || k == "h" || k == "left") {
    cycleSetting(m, k == "h" || k == "left" ? -1 : 1);
    applySettings(m);
    // applySettings has made a new spinner, and its first tick has to be sent to start it moving.
    return m.look.spin.Tick();
  }
  if (k == "enter") {
    const auto& save = m.deps().SaveAppearance;
    if (!save) {
      m.set.err = "Saving is not available in this build.";
      return {};
    }
    // Only what the person picked here is written: a value this session shows because
    // of TESSARIN_THEME, TESSARIN_REDUCED_MOTION, a flag or the project would otherwise
    // be copied into the file and outlive the session.
    Appearance picked = m.set.cur;
    std::vector<std::string> said;
    const struct {
      std::string Appearance::*field;
      const char* name;
    } rows[] = {{&Appearance::Theme, "theme"}, {&Appearance::Mode, "mode"}, {&Appearance::Motion, "motion"}};
    for (const auto& r : rows) {
      // An empty field stands for "not picked". With tide, auto and on at opening and the mode
      // moved to light, picked becomes "", "light", "" and the notice reads "mode light". A row
      // changed and changed back equals orig again and is left out.
      if (picked.*r.field == m.set.orig.*r.field) {
        (picked.*r.field).clear();
      } else {
        said.push_back(std::string(r.name) + " " + picked.*r.field);
      }
    }
    if (said.empty()) {
      m.nav.notice = "Nothing changed, so nothing was saved";
    } else {
      lib::Result<std::string> path = save(picked);
      if (!path) {
        m.set.err = "Could not save: " + ui::Printable(path.error().Message());
        // The screen stays open with the tried look and the snapshot intact, so the person can
        // press enter again or still cancel.
        return {};
      }
      m.nav.notice = "Saved " + lib::Join(said, " · ") + " to " + ui::HomePath(*path);
    }
    // Closes without a revert, which keeps the look. The flag must be cleared, or the next
    // openSettings would take the saved look for a tried one and undo it.
    m.set.open = false;
    m.nav.view = m.set.back;
    return {};
  }
  if (k == "esc" || k == "b") {
    revertSettings(m);
    m.nav.view = m.set.back;
    return m.look.spin.Tick();
  }
  if (k == "ctrl+c") {
    revertSettings(m);
    stopAll(m);
    return termui::Quit();
  }
  return {};
}

// Builds a theme for each palette with its own painter, so every row shows its own colours
// whichever palette is in use, and the process theme is not touched.
std::string swatches(const Model& m, const theme::Palette& pal) {
  theme::Theme t = theme::New(pal, m.look.theme.Tokens.mode, m.set.colorOK);
  ui::Painter p(t, t.color);
  std::string out;
  for (Token tok : {Token::Brand, Token::Accent, Token::Info, Token::OK, Token::Warn, Token::Err})
    out += p.Paint(tok, false, "■");
  return out;
}

std::string viewSettings(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const settingsState& s = m.set;
  const int w = std::max(m.nav.width - 4, 20);
  std::vector<std::string> out = {pageHeader(m, "Settings", "How tessarin looks on this machine"), ""};
  out.push_back((s.cursor == 0 ? p.Accent("›") + " " : std::string("  ")) + p.Label("Theme"));
  int widest = 0;
  for (const auto& pal : theme::Palettes()) widest = std::max(widest, ui::Width(pal.name));
  const std::string want = lib::ToLower(lib::TrimSpace(s.cur.Theme));
  for (const auto& pal : theme::Palettes()) {
    const bool on = pal.name == want;
    std::string name = ui::Pad(capitalised(pal.name), widest + 2);
    std::string line = "    ";
    line += on ? p.Accent("●") : p.Faint("○");
    line += " ";
    line += on && s.cursor == 0 ? p.Paint(Token::Strong, true, name) : p.Text(name);
    line += "  " + swatches(m, pal) + "  ";
    // Everything on the line but the name and the summary takes 18 columns: indent 4, mark and
    // blank 2, name padding 2, gaps 4, swatches 6. At width 120 w is 116, so a longest name of 6
    // leaves 92 for the summary.
    line += p.Muted(ui::Truncate(firstClause(pal.summary), std::max(8, w - widest - 6 - 12)));
    out.push_back(std::move(line));
  }
  out.emplace_back();
  std::string modeHelp = s.cur.Mode == "auto"    ? (s.bgKnown ? "follows the terminal background"
                                                              : "follows the terminal background from the next launch")
                         : s.cur.Mode == "light" ? "for light terminals"
                                                 : "for dark terminals";
  out.push_back(choiceLine(m, "Mode", rowValues(1), s.cur.Mode, s.cursor == 1, modeHelp));
  // "on" is chosen but the look has no motion: the forced case in applySettings, so the help says
  // why nothing moves.
  std::string motionHelp = s.cur.Motion == "on" && !m.look.motion ? "off here: CI, an agent or TESSARIN_REDUCED_MOTION"
                           : s.cur.Motion == "reduced"            ? "no logo animation or pulsing"
                                                                  : "logo reveal, heartbeat on success";
  out.push_back(choiceLine(m, "Motion", rowValues(2), s.cur.Motion, s.cursor == 2, motionHelp));
  out.emplace_back();
  out.push_back(p.Label("Preview") + "  " + p.Faint("sample screen, not your setup"));
  ui::Section sample;
  sample.rows = {
      {"Runtime", "tessarin-core-runtime v0.19.2", "· edge", ui::Level::OK, true},
      {"Port 8787", "in use by another process", "", ui::Level::Warn, true},
      {"Token", "expired", "· tessarin login", ui::Level::Err, true},
  };
  for (auto& l : ui::Doc{sample}.Lines(p, w)) out.push_back(std::move(l));
  out.push_back("  " + p.Accent("tessarin install") + p.Muted("  the next thing to run"));
  out.emplace_back();
  const bool changed = s.cur.Theme != s.orig.Theme || s.cur.Mode != s.orig.Mode || s.cur.Motion != s.orig.Motion;
  if (changed && !s.orig.Override.empty())
    out.push_back(p.Warn("! ") + p.Text(ui::Truncate(capitalised(s.orig.Override) + "; it still wins after you save.", w - 2)));
  if (!s.err.empty()) out.push_back(p.Err("✗ ") + p.Text(ui::Truncate(s.err, w - 2)));
  out.push_back("  " + p.PrimaryChip("⏎") + " " + p.Paint(Token::Text, true, "Save") + "    " + p.Chip("esc") + " " +
                p.Muted("Cancel"));
  out.emplace_back();
  out.push_back(p.Faint("Saves to " + (s.orig.UserPath.empty() ? std::string("~/.tessarin/config.yaml")
                                                                : ui::HomePath(s.orig.UserPath))));
  out.emplace_back();
  out.push_back(keysLine("↑↓ setting  ·  ←→ change  ·  enter save  ·  esc cancel"));
  return joinLines(out);
}

}  // namespace tui
