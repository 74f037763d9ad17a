// The form engine: rows, keys, the drop-down, checks and the page.
#include "tui/form.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "lib/text.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

std::string trimmed(std::string_view s) { return std::string(lib::TrimSpace(s)); }

// A decimal integer with an optional sign, the whole text; nothing when it does not read
// or is out of range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but not a plus, so the plus is removed by hand. The next
  // check then refuses a second sign: without it "+-5" would read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed. The error code catches text with no number and values beyond 64 bits;
  // the end pointer catches trailing text, as in "12a", where reading stops after 12 without an
  // error.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isKey(const termui::KeyMsg& k, std::string_view a) { return k.name == a; }

}  // namespace

// ---- Rows -----------------------------------------------------------------------------------

std::string formMask(std::string_view secret) {
  std::string out;
  // The cap means that secrets of 12 bytes and more all look alike, so the mask does not give away
  // their length.
  for (std::size_t i = 0; i < secret.size() && i < 12; ++i) out += "•";
  return out;
}

// Text made of spaces counts as blank and shows the placeholder. A secret leaves here as its mask,
// never as its value.
std::string formField::display() const {
  switch (Kind) {
    case kToggleField:
      return Bool ? "on" : "off";
    case kTextField:
      if (lib::TrimSpace(Value).empty()) return Placeholder.empty() ? "—" : Placeholder;
      return Secret ? formMask(Value) : Value;
    case kChoiceField:
      if (Value.empty()) return EmptyLabel.empty() ? "default" : EmptyLabel;
      return Value;
    default:
      return {};
  }
}

namespace {

// An empty option is a real choice that means "leave it unset", so it needs a visible name. The
// wording must match display(), or the drop-down and the closed row would name the same choice
// differently.
std::string optionLabel(const formField& f, const std::string& o) {
  if (!o.empty()) return o;
  return f.EmptyLabel.empty() ? "default" : f.EmptyLabel;
}

}  // namespace

int segmentsWidth(const formField& f) {
  int w = 0;
  for (std::size_t i = 0; i < f.Options.size(); ++i) {
    // The 5 columns are the width of the separator that renderValue draws between options; change
    // both together. Labels of 4, 6 and 3 columns give 13 + 2 * 5 = 23.
    if (i > 0) w += 5;
    w += ui::Width(optionLabel(f, f.Options[i]));
  }
  return w;
}

bool formOnText(const form& f) {
  return f.cursor >= 0 && f.cursor < static_cast<int>(f.fields.size()) &&
         f.fields[static_cast<std::size_t>(f.cursor)].Kind == kTextField;
}

form newForm(std::string title, std::string sub, std::vector<formField> fields) {
  form f;
  f.title = std::move(title);
  f.sub = std::move(sub);
  f.fields = std::move(fields);
  // The row label already stands before the text, so the editor's own prompt is emptied; it would
  // also take columns from the value.
  f.input.prompt.clear();
  f.input.char_limit = 512;
  return f;
}

// Reads the committed Value, not the text in the editor, so commitEdit has to run before the
// options are read. An unknown key looks the same as a blank row, and the first row wins if two
// share a key.
std::string form::Str(std::string_view key) const {
  for (const auto& f : fields)
    if (f.Key == key) return trimmed(f.Value);
  return {};
}

bool form::Bool(std::string_view key) const {
  for (const auto& f : fields)
    if (f.Key == key) return f.Bool;
  return false;
}

// Blank, unreadable and out-of-range text all give the fallback without a message; reporting them
// is the job of the row's check.
std::int64_t form::Int64(std::string_view key, std::int64_t fallback) const {
  auto v = parseInt64(Str(key));
  return v ? *v : fallback;
}

int form::Int(std::string_view key, int fallback) const {
  auto v = parseInt64(Str(key));
  // The number is read as 64 bits and then compared, so 3000000000 gives the fallback instead of
  // wrapping to a negative int.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return fallback;
  return static_cast<int>(*v);
}

// The pointer leads into the fields vector and goes stale once rows are added or removed.
formField* form::field(std::string_view key) {
  for (auto& f : fields)
    if (f.Key == key) return &f;
  return nullptr;
}

bool form::visible(int i) const {
  if (i < 0 || i >= static_cast<int>(fields.size())) return false;
  return !fields[static_cast<std::size_t>(i)].Meta.Advanced || showMore;
}

// Before the first render valueW is 0 and no row counts as narrow. renderValue makes the same
// comparison, so the keys act on the layout the user last saw.
bool form::narrow(const formField& f) const { return valueW >= 1 && valueW < segmentsWidth(f); }

// ---- Steps ----------------------------------------------------------------------------------

void form::moveCursor(int step) {
  const int n = static_cast<int>(fields.size());
  if (n == 0) return;
  // At most n tries, so the loop ends even if no row is visible.
  for (int i = 0; i < n; ++i) {
    // The second modulo keeps the index positive: with 5 rows, stepping -1 from row 0 gives (-1 +
    // 5) % 5 = 4, the last row.
    cursor = ((cursor + step) % n + n) % n;
    if (visible(cursor)) break;
  }
  err.clear();
  // Opens the editor when the new row is text. The caller must have closed the old editor through
  // commitEdit, because ensureEdit loads nothing while editing is still set.
  ensureEdit();
}

// Changes the focused row's value in place. A toggle flips whatever the direction; rows of other
// kinds and choices without options are left alone.
void form::nudge(int step) {
  if (cursor < 0 || cursor >= static_cast<int>(fields.size())) return;
  formField& f = fields[static_cast<std::size_t>(cursor)];
  if (f.Kind == kToggleField) {
    f.Bool = !f.Bool;
    return;
  }
  if (f.Kind != kChoiceField || f.Options.empty()) return;
  const int n = static_cast<int>(f.Options.size());
  auto it = std::find(f.Options.begin(), f.Options.end(), f.Value);
  // A value that is not among the options counts as standing on the first, so one step right picks
  // the second.
  const int at = it == f.Options.end() ? 0 : static_cast<int>(it - f.Options.begin());
  f.Value = f.Options[static_cast<std::size_t>(((at + step) % n + n) % n)];
}

// Brings the editor in line with the cursor. It loads the row's value just once, when editing
// begins; loading on every call would wipe what the user is typing, since handleKey calls this for
// each key.
void form::ensureEdit() {
  const bool onText = formOnText(*this);
  if (onText && !editing) {
    const formField& f = fields[static_cast<std::size_t>(cursor)];
    input.echo = f.Secret ? termui::EchoMode::Password : termui::EchoMode::Normal;
    input.mask = "•";
    input.placeholder = f.Placeholder;
    input.SetValue(f.Value);
    input.CursorEnd();
    (void)input.Focus();
    editing = true;
  } else if (!onText && editing) {
    // Leaving this way drops the editor's text without storing it; commitEdit is the way to keep
    // it.
    editing = false;
    input.Blur();
  }
}

// Moves the editor's text into the row if it passes the check. On failure the row keeps its old
// value and the editor stays open on the typed text, so callers must not move on when this returns
// false.
bool form::commitEdit() {
  if (cursor < 0 || cursor >= static_cast<int>(fields.size())) return false;
  formField& f = fields[static_cast<std::size_t>(cursor)];
  std::string text = trimmed(input.Value());
  if (f.Validate) {
    if (auto msg = f.Validate(text)) {
      err = *msg;
      return false;
    }
  }
  f.Value = std::move(text);
  err.clear();
  editing = false;
  input.Blur();
  return true;
}

// Checks the text rows again, since one the user never visited has not been through commitEdit. It
// stops at the first failure and reports submission only when all pass; running the action is left
// to the caller.
int form::submit() {
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    const formField& f = fields[static_cast<std::size_t>(i)];
    if (f.Kind != kTextField || !f.Validate) continue;
    if (auto msg = f.Validate(trimmed(f.Value))) {
      // Hidden rows are checked too, so a failing one must be unfolded or the cursor would land on
      // a row that is not drawn.
      if (f.Meta.Advanced) showMore = true;
      // An editor open on another row is closed, so that the next ensureEdit loads the failing
      // row's value instead of keeping the other row's text.
      if (editing && cursor != i) {
        editing = false;
        input.Blur();
      }
      cursor = i;
      err = *msg;
      return kFormStay;
    }
  }
  return kFormSubmit;
}

// Text rows act like the run button. A cursor outside the rows, as in an empty form, also submits.
int form::activate() {
  if (cursor < 0 || cursor >= static_cast<int>(fields.size())) return submit();
  formField& f = fields[static_cast<std::size_t>(cursor)];
  switch (f.Kind) {
    case kChoiceField:
      nudge(+1);
      return kFormStay;
    case kToggleField:
      f.Bool = !f.Bool;
      return kFormStay;
    case kTextField:
    case kSubmitButton:
      return submit();
    case kBackButton:
      return kFormBack;
    case kMoreRow:
      showMore = !showMore;
      return kFormStay;
    default:
      return kFormStay;
  }
}

// Keys go to one of three modes in this order: the text editor, the open drop-down, then plain
// navigation. The order matters because letters such as y, b, j and k are commands in navigation
// but must reach the text while a row is being edited.
std::pair<int, Cmd> form::handleKey(const termui::KeyMsg& key) {
  // Makes sure a focused text row is in editing mode before the key is judged, also right after
  // the form opens or submit moves the cursor.
  ensureEdit();
  const std::string& k = key.name;
  if (editing) {
    if (isKey(key, "enter")) {
      // The typed text must be stored before submit, which checks the rows' values and not the
      // editor.
      if (commitEdit()) return {submit(), {}};
      return {kFormStay, {}};
    }
    if (k == "down" || k == "tab") {
      // A failed check holds the cursor on the row, with the message set and the text kept.
      if (commitEdit()) moveCursor(+1);
      return {kFormStay, {}};
    }
    if (k == "up" || k == "shift+tab") {
      if (commitEdit()) moveCursor(-1);
      return {kFormStay, {}};
    }
    if (k == "esc") {
      // The editor is closed without a commit, so the row keeps the value it had before this edit.
      editing = false;
      err.clear();
      input.Blur();
      return {kFormBack, {}};
    }
    if (k == "ctrl+c") return {kFormQuit, {}};
    if (k == "ctrl+y") {
      // Committing first puts the text being typed into the copied command. Since the commit
      // closes the editor, ensureEdit opens it again and the user can go on typing.
      if (commitEdit()) {
        ensureEdit();
        return {kFormCopy, {}};
      }
      return {kFormStay, {}};
    }
    return {kFormStay, input.Update(key)};
  }
  // While the list is open it takes every key, so none of them reaches the navigation below; apart
  // from ctrl+c the result is to stay.
  if (dropOpen) {
    formField* f = cursor >= 0 && cursor < static_cast<int>(fields.size()) ? &fields[static_cast<std::size_t>(cursor)]
                                                                            : nullptr;
    const int n = f ? static_cast<int>(f->Options.size()) : 0;
    if (k == " " || k == "enter") {
      // Moving through the list changes dropIdx alone. The row's value is written here, on the
      // pick, which is why esc can close the list without undoing anything.
      if (f && dropIdx >= 0 && dropIdx < n) f->Value = f->Options[static_cast<std::size_t>(dropIdx)];
      dropOpen = false;
    } else if ((k == "j" || k == "down" || k == "tab") && n > 0) {
      dropIdx = (dropIdx + 1) % n;
    } else if ((k == "k" || k == "up" || k == "shift+tab") && n > 0) {
      // Adding n first keeps the index from going negative: with 3 options, going up from 0 gives
      // (0 - 1 + 3) % 3 = 2.
      dropIdx = (dropIdx - 1 + n) % n;
    } else if (k == "esc") {
      dropOpen = false;
    } else if (k == "ctrl+c") {
      return {kFormQuit, {}};
    }
    return {kFormStay, {}};
  }
  if (k == "y") return {kFormCopy, {}};
  if (k == "b" || k == "esc") return {kFormBack, {}};
  if (k == "ctrl+c") return {kFormQuit, {}};
  if (k == "j" || k == "down" || k == "tab") {
    moveCursor(+1);
    return {kFormStay, {}};
  }
  if (k == "k" || k == "up" || k == "shift+tab") {
    moveCursor(-1);
    return {kFormStay, {}};
  }
  if (k == "h" || k == "left") {
    nudge(-1);
    return {kFormStay, {}};
  }
  if (k == "l" || k == "right") {
    nudge(+1);
    return {kFormStay, {}};
  }
  const bool onRow = cursor >= 0 && cursor < static_cast<int>(fields.size());
  if (k == " ") {
    // Space changes a choice or toggle, while enter runs the form from the same row; on other rows
    // both go to activate.
    if (onRow && (fields[static_cast<std::size_t>(cursor)].Kind == kChoiceField ||
                  fields[static_cast<std::size_t>(cursor)].Kind == kToggleField)) {
      nudge(+1);
      return {kFormStay, {}};
    }
    return {activate(), {}};
  }
  if (k == "enter") {
    if (onRow) {
      const formField& f = fields[static_cast<std::size_t>(cursor)];
      // When the options do not fit side by side, enter opens the list instead of submitting,
      // starting on the current value or on the first option if the value is not listed.
      if (f.Kind == kChoiceField && narrow(f)) {
        auto it = std::find(f.Options.begin(), f.Options.end(), f.Value);
        dropIdx = it == f.Options.end() ? 0 : static_cast<int>(it - f.Options.begin());
        dropOpen = true;
        return {kFormStay, {}};
      }
      if (f.Kind == kChoiceField || f.Kind == kToggleField) return {submit(), {}};
    }
    return {activate(), {}};
  }
  return {kFormStay, {}};
}

// ---- Checks ---------------------------------------------------------------------------------

std::optional<std::string> validatePort(const std::string& s) {
  // Blank passes because the field is optional; the reader then supplies its fallback.
  if (s.empty()) return std::nullopt;
  auto v = parseInt64(s);
  if (!v) return "port must be a number";
  if (*v < 1 || *v > 65535) return "port must be between 1 and 65535";
  return std::nullopt;
}

fieldCheck validateInt64(std::string name) {
  // The returned check owns the name, so it stays valid after this call has ended and the form
  // keeps it.
  return [name = std::move(name)](const std::string& s) -> std::optional<std::string> {
    if (s.empty() || parseInt64(s)) return std::nullopt;
    return name + " must be a whole number";
  };
}

fieldCheck validateNonEmpty(std::string name) {
  return [name = std::move(name)](const std::string& s) -> std::optional<std::string> {
    // The form trims the text before it calls a check, so a value of spaces fails here as well.
    if (!s.empty()) return std::nullopt;
    return name + " is required";
  };
}

std::optional<std::string> validateVersionFlag(const std::string& s) {
  // Refuses a lone "v", the prefix with no version behind it. Other text passes, including blank,
  // "v1.2.0" and "stable".
  if (s == "v" || s == "V") return "expected v<semver>, <semver>, or a named version like stable";
  return std::nullopt;
}

std::optional<std::string> validateSpeed(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::string_view t = s;
  // Indexing is sound because blank text returned above. The plus is removed since std::from_chars
  // does not accept it; a lone "+" then leaves nothing to read and fails below.
  if (t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return "expected a number like 1, 0.5 or 2";
  // Written as a negation so that NaN, which std::from_chars can read and which compares false
  // with everything, is refused along with zero and negatives.
  if (!(v > 0)) return "speed must be greater than 0";
  return std::nullopt;
}

namespace {

// An optional sign, then one or more numbers each followed by a unit; or "0" alone.
bool isDuration(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return true;
  if (s.empty()) return false;
  static constexpr std::string_view units[] = {"ns", "us", "\xC2\xB5s", "\xCE\xBCs", "ms", "s", "m", "h"};
  // Each pass takes one number and its unit off the front, so the text gets shorter until it is
  // empty or fails. "1h30m" loses "1h", then "30m", and passes; "30" fails for want of a unit.
  while (!s.empty()) {
    std::size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Counts digits on both sides of the point, so ".5s" and "5.s" pass while ".s" does not.
    if (digits == 0) return false;
    s.remove_prefix(i);
    std::size_t best = 0;
    // The longest matching unit wins. For "5ms" both "m" and "ms" match; taking "m" would leave
    // "s", which has no number, and the whole text would fail.
    for (auto u : units)
      if (s.starts_with(u) && u.size() > best) best = u.size();
    if (best == 0) return false;
    s.remove_prefix(best);
  }
  return true;
}

}  // namespace

std::optional<std::string> validateDuration(const std::string& s) {
  if (s.empty() || isDuration(s)) return std::nullopt;
  return "expected a duration like 30s, 5m, 1h";
}

std::optional<std::string> validateOrviKey(const std::string& s) {
  // A blank key passes here; orviCredentialStep refuses it on submission with a message that
  // covers both fields.
  if (s.empty()) return std::nullopt;
  if (s.size() >= 12 && std::string_view(s).starts_with(kOrviSecretKeyPrefix)) return std::nullopt;
  return "API keys start with " + std::string(kOrviSecretKeyPrefix);
}

// ---- The page -------------------------------------------------------------------------------

namespace {

std::string formRow(const Model& m, bool focused, const std::string& label, const std::string& value) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::string out;
  // The marker and the plain indent are both 2 columns wide, so a label does not shift when focus
  // arrives.
  if (focused) {
    out = m.look.theme.Color ? p.Paint(theme::Token::Accent, true, "›") + " " : "› ";
    out += p.Strong(label);
  } else {
    out = "  " + p.Muted(label);
  }
  if (!value.empty()) out += "   " + value;
  // The band needs focus, colour and a selection background in the theme; without them the marker
  // and the strong label carry the focus.
  return onBand(m, focused && m.look.theme.Color && m.look.theme.Tokens.Has(theme::Token::SelectionBg), out);
}

std::string renderValue(const Model& m, const form& fm, bool focused, const formField& f) {
  const ui::Painter& p = painterOf(m.look.theme);
  auto hot = [&](std::string_view s) { return p.Paint(focused ? theme::Token::Accent : theme::Token::Strong, true, s); };
  switch (f.Kind) {
    case kToggleField:
      return f.Bool ? hot("● on") + "   " + p.Faint("○ off") : p.Faint("○ on") + "   " + hot("● off");
    case kTextField:
      // The live editor is drawn for the focused row alone; other text rows show their stored
      // value.
      if (focused && fm.editing) return fm.input.View();
      if (!lib::TrimSpace(f.Value).empty()) {
        // The mask needs no truncation: it has at most 12 characters, and view never sets valueW
        // below 12.
        if (f.Secret) return p.Text(f.display());
        return p.Strong(ui::Truncate(f.Value, fm.valueW));
      }
      return p.Faint(ui::Truncate(f.display(), fm.valueW));
    case kChoiceField: {
      if (fm.valueW > 0 && fm.valueW < segmentsWidth(f)) return hot(f.display()) + " " + p.Faint("▾");
      std::string out;
      for (std::size_t i = 0; i < f.Options.size(); ++i) {
        if (i > 0) out += p.Faint("  ·  ");
        const std::string label = optionLabel(f, f.Options[i]);
        // If the value is not among the options, no label is highlighted.
        out += f.Options[i] == f.Value ? hot(label) : p.Faint(label);
      }
      return out;
    }
    default:
      return {};
  }
}

std::string renderButton(const Model& m, bool focused, const formField& f) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::string out = focused ? p.Accent("›") + " " : "  ";
  if (f.Kind == kSubmitButton) return out + p.PrimaryChip("⏎") + " " + p.Strong(f.Label);
  // The back button has fixed wording and ignores the field's label.
  return out + p.Chip("esc") + " " + (focused ? p.Strong("Cancel") : p.Muted("Cancel"));
}

}  // namespace

std::string form::hint() const {
  std::string word = "run";
  // The first submit button lends its label to the hint, so relabelling the button changes the
  // hint as well; "run" stands in when there is none.
  for (const auto& f : fields)
    if (f.Kind == kSubmitButton) {
      word = lib::ToLower(f.Label);
      break;
    }
  const std::string x = command.empty() ? "" : " · y copy command";
  // In a text row plain y is a letter, so the copy key shown is ctrl+y, as in handleKey.
  if (editing) return "enter " + word + " · ↑↓ move · esc cancel" + (command.empty() ? "" : " · ctrl+y copy command");
  if (dropOpen) return "↑↓ move · enter pick · esc close";
  if (cursor < 0 || cursor >= static_cast<int>(fields.size())) return "enter " + word + " · esc cancel · ↑↓ move" + x;
  const formField& f = fields[static_cast<std::size_t>(cursor)];
  switch (f.Kind) {
    case kChoiceField:
      if (narrow(f)) return "enter open list · ←→ choose · ↑↓ move · esc cancel" + x;
      return "enter " + word + " · ←→ choose · ↑↓ move · esc cancel" + x;
    case kToggleField:
      return "enter " + word + " · ←→ switch · ↑↓ move · esc cancel" + x;
    case kBackButton:
      return "enter cancel · ↑↓ move · esc cancel";
    case kMoreRow:
      return std::string(showMore ? "enter fewer options" : "enter more options") + " · ↑↓ move · esc cancel" + x;
    default:
      return "enter " + word + " · ↑↓ move · esc cancel" + x;
  }
}

// Works in two passes, first measuring the labels and then drawing the rows, because the value
// column depends on the widest visible label. It is not const: it stores valueW, which narrow and
// the key handling use until the next render.
std::string form::view(const Model& m, const std::string& commandLine) {
  const ui::Painter& p = painterOf(m.look.theme);
  int L = 0;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    const formField& f = fields[static_cast<std::size_t>(i)];
    // Relies on the order of fieldKind, where the three kinds that hold a value come before the
    // buttons and the more row.
    if (visible(i) && f.Kind <= kTextField) L = std::max(L, ui::Width(f.Label));
  }
  const int C = std::max(m.nav.width - 4, 20);
  // The 5 columns are the 2-column marker and the 3-column gap of formRow. At width 80 with labels
  // up to 10, C is 76, valueW is 61 and lines below a row are indented by 15. On very small
  // terminals the floors of 20 and 12 hold, so no width goes negative.
  valueW = std::max(C - L - 5, 12);
  input.width = valueW;
  const std::string indent(static_cast<std::size_t>(L + 5), ' ');

  std::vector<std::string> rows, buttons;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    if (!visible(i)) continue;
    const formField& f = fields[static_cast<std::size_t>(i)];
    const bool focused = i == cursor;
    // Buttons are set aside and drawn on one line below the rows, while the cursor still follows
    // their order in fields.
    if (f.Kind == kSubmitButton || f.Kind == kBackButton) {
      buttons.push_back(renderButton(m, focused, f));
      continue;
    }
    if (f.Kind == kMoreRow) {
      rows.emplace_back();
      std::string line = formRow(m, focused, std::string(showMore ? "▾ " : "▸ ") + f.Label, "");
      // The hint tells what is folded away, so it is left out once the rows are open.
      if (!showMore) line += "   " + p.Faint(ui::Truncate(f.Hint, std::max(C - L - 14, 10)));
      rows.push_back(std::move(line));
      continue;
    }
    rows.push_back(formRow(m, focused, ui::Pad(f.Label, L), renderValue(m, *this, focused, f)));
    if (!focused) continue;
    if (dropOpen && f.Kind == kChoiceField) {
      int widest = 0;
      // Padding every label to the widest one makes the help texts start in the same column.
      for (const auto& o : f.Options) widest = std::max(widest, ui::Width(optionLabel(f, o)));
      for (std::size_t j = 0; j < f.Options.size(); ++j) {
        const std::string label = ui::Pad(optionLabel(f, f.Options[j]), widest);
        std::string line = indent + (static_cast<int>(j) == dropIdx ? p.Accent("›") + " " + p.Strong(label)
                                                                     : "  " + p.Muted(label));
        auto help = f.OptionHelp.find(f.Options[j]);
        if (help != f.OptionHelp.end() && !help->second.empty())
          line += "  " + p.Faint(ui::Truncate(help->second, std::max(valueW - widest - 4, 8)));
        rows.push_back(std::move(line));
      }
    }
    // A message takes the place of the help line, so at most one of them stands under the focused
    // row.
    if (!err.empty()) {
      rows.push_back(indent + p.Err("✗ " + ui::Truncate(err, std::max(valueW - 2, 1))));
    } else if (!dropOpen) {
      std::string help = f.Meta.Help;
      if (f.Kind == kChoiceField) {
        auto it = f.OptionHelp.find(f.Value);
        // Help for the chosen option wins over the row's general help, so the line changes as the
        // user steps through the choices.
        if (it != f.OptionHelp.end() && !it->second.empty()) help = it->second;
      }
      if (!help.empty()) rows.push_back(indent + p.Faint(ui::Truncate(help, valueW)));
    }
  }

  std::vector<std::string> page = {pageHeader(m, title, sub), ""};
  for (auto& r : rows) page.push_back(std::move(r));
  if (!buttons.empty()) {
    page.emplace_back();
    std::string line;
    for (std::size_t i = 0; i < buttons.size(); ++i) line += (i ? "    " : "") + buttons[i];
    page.push_back(std::move(line));
  }
  if (!commandLine.empty()) {
    page.emplace_back();
    // The command gets C - 15 columns but no fewer than 10: 61 for a C of 76, and 10 for a C of
    // 20. The chip names the copy key that works in the current mode.
    page.push_back(p.Faint("same as  ") + p.Text(ui::Truncate(commandLine, C < 26 ? 10 : C - 15)) + "  " +
                   p.Chip(editing ? "ctrl+y" : "y"));
  }
  page.push_back(keysLine(hint()));
  return joinLines(page);
}

}  // namespace tui
