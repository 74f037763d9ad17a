/*
 * Holds one line of text as code points with a caret index, edits it from key messages and draws
 * the part that fits. Update changes value_ and pos_, then moves offset_ so the caret stays in
 * sight, then shows the caret and returns a fresh blink command. The blink is a chain of single
 * ticks, each carrying id_ and tag_; raising tag_ makes a tick already under way count for
 * nothing, so a second chain dies out. View changes no state and fits the offset again, because
 * width, echo and mask are public and can change between keys.
 */
#include "termui/textinput.h"

#include <algorithm>

#include "lib/text.h"
#include "termui/text_util.h"
#include "termui/widget_util.h"

namespace termui {

namespace {

std::string Encode(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) lib::AppendRune(out, r);
  return out;
}

// Typed or pasted text as it may stand in one line: line breaks (CR LF, CR, LF) become
// spaces, other control characters go.
std::u32string Clean(std::string_view text) {
  std::u32string in = lib::DecodeRunes(text);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t r = in[i];
    if (r == U'\r') {
      // CR LF is taken as one break, so "a\r\nb" gets one space and not two.
      if (i + 1 < in.size() && in[i + 1] == U'\n') ++i;
      out.push_back(U' ');
    } else if (r == U'\n') {
      out.push_back(U' ');
    } else if (r < 0x20 || (r >= 0x7f && r < 0xa0)) {
      continue;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Words are runs of anything but space, so "foo.bar" is one word to the word keys.
bool IsWordRune(char32_t r) { return !lib::IsSpace(r); }

}  // namespace

TextInput::TextInput() : id_(detail::NextWidgetID()) { cursor_style.Reverse(); }

Cmd TextInput::Focus() {
  focused_ = true;
  caret_on_ = true;
  ++tag_;
  return Blink();
}

void TextInput::Blur() {
  focused_ = false;
  ++tag_;  // the running blink ends at its next message
}

std::string TextInput::Value() const { return Encode(value_); }

void TextInput::SetValue(std::string_view v) {
  value_ = Clean(v);
  if (char_limit > 0 && value_.size() > static_cast<std::size_t>(char_limit)) value_.resize(static_cast<std::size_t>(char_limit));
  pos_ = static_cast<int>(value_.size());
  KeepCaretVisible();
}

void TextInput::SetCursor(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(value_.size()));
  KeepCaretVisible();
}

Cmd TextInput::Blink() const {
  if (!focused_) return {};
  // The tick gets copies of the numbers rather than the input itself, so it stays valid if the
  // input is copied or gone by then.
  int id = id_, tag = tag_;
  return Tick(blink_interval, [id, tag](std::chrono::system_clock::time_point) { return BlinkMsg{id, tag}; });
}

void TextInput::Insert(std::u32string text) {
  if (char_limit > 0) {
    // The room is 0 when the value already exceeds a limit lowered later; a plain unsigned
    // subtraction would wrap round. With a limit of 20 and 18 characters held, a paste of 5 adds
    // its first 2.
    std::size_t room = static_cast<std::size_t>(char_limit) > value_.size() ? static_cast<std::size_t>(char_limit) - value_.size() : 0;
    if (text.size() > room) text.resize(room);
  }
  value_.insert(static_cast<std::size_t>(pos_), text);
  pos_ += static_cast<int>(text.size());
}

// Skips the spaces before the caret, then the word before them: in "one two  " with the caret at 9
// it goes to 7, then to 4.
int TextInput::WordLeft() const {
  int i = pos_;
  while (i > 0 && !IsWordRune(value_[static_cast<std::size_t>(i - 1)])) --i;
  while (i > 0 && IsWordRune(value_[static_cast<std::size_t>(i - 1)])) --i;
  return i;
}

// Stops at the end of a word, not at the start of the next: from 0 in "one two" it gives 3, and
// from there 7.
int TextInput::WordRight() const {
  int n = static_cast<int>(value_.size());
  int i = pos_;
  while (i < n && !IsWordRune(value_[static_cast<std::size_t>(i)])) ++i;
  while (i < n && IsWordRune(value_[static_cast<std::size_t>(i)])) ++i;
  return i;
}

void TextInput::DeleteWordBack() {
  int from = WordLeft();
  value_.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(pos_ - from));
  pos_ = from;
}

void TextInput::DeleteWordForward() {
  int to = WordRight();
  value_.erase(static_cast<std::size_t>(pos_), static_cast<std::size_t>(to - pos_));
}

Cmd TextInput::KeyPressed() {
  // The caret shows while someone types; the blink starts over.
  caret_on_ = true;
  ++tag_;
  return Blink();
}

Cmd TextInput::Update(const Msg& msg) {
  if (const auto* b = msg.As<BlinkMsg>()) {
    if (!focused_ || b->id != id_ || b->tag != tag_) return {};
    caret_on_ = !caret_on_;
    ++tag_;
    return Blink();
  }
  const auto* k = msg.As<KeyMsg>();
  if (k == nullptr || !focused_) return {};
  const std::string& n = k->name;
  const auto size = static_cast<int>(value_.size());
  // Text comes before the key names. A letter with Alt falls through, so that alt+b and its like
  // can act as commands, while a paste goes in whatever its modifiers.
  if (k->type == KeyType::Runes && (k->paste || !k->alt)) {
    Insert(Clean(k->text));
  } else if (n == "backspace" || n == "ctrl+h") {
    if (pos_ > 0) {
      value_.erase(static_cast<std::size_t>(pos_ - 1), 1);
      --pos_;
    }
  } else if (n == "delete" || n == "ctrl+d") {
    if (pos_ < size) value_.erase(static_cast<std::size_t>(pos_), 1);
  } else if (n == "left" || n == "ctrl+b") {
    pos_ = std::max(0, pos_ - 1);
  } else if (n == "right" || n == "ctrl+f") {
    pos_ = std::min(size, pos_ + 1);
  } else if (n == "home" || n == "ctrl+a") {
    pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    pos_ = size;
  } else if (n == "ctrl+k") {
    value_.resize(static_cast<std::size_t>(pos_));
  } else if (n == "ctrl+u") {
    value_.erase(0, static_cast<std::size_t>(pos_));
    pos_ = 0;
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    DeleteWordBack();
  } else if (n == "alt+d" || n == "alt+delete") {
    DeleteWordForward();
  } else if (n == "alt+left" || n == "ctrl+left" || n == "alt+b") {
    pos_ = WordLeft();
  } else if (n == "alt+right" || n == "ctrl+right" || n == "alt+f") {
    pos_ = WordRight();
  } else {
    return {};
  }
  KeepCaretVisible();
  return KeyPressed();
}

// The range indexes value_, not the result: in password echo each character becomes the whole
// mask, which may itself be several code points.
std::u32string TextInput::Shown(std::size_t from, std::size_t to) const {
  if (echo == EchoMode::Normal) return value_.substr(from, to - from);
  std::u32string m = lib::DecodeRunes(mask);
  std::u32string out;
  for (std::size_t i = from; i < to; ++i) out += m;
  return out;
}

void TextInput::KeepCaretVisible() { offset_ = FitOffset(offset_); }

int TextInput::FitOffset(int from) const {
  if (width <= 0) return 0;
  // A caret left of the old offset pulls the view back to itself.
  int offset = std::clamp(from, 0, pos_);
  // The cells from the first character in sight up to the caret, and the caret's own
  // cell, must fit.
  auto cells = [&](int from, int to) {
    int w = 0;
    std::u32string s = Shown(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    for (char32_t r : s) w += detail::RuneCells(r);
    return w;
  };
  // Past the end, or on a character of no width, the caret still needs one cell.
  int caret_w = 1;
  if (pos_ < static_cast<int>(value_.size())) {
    caret_w = std::max(1, cells(pos_, pos_ + 1));
  }
  int shown = cells(offset, pos_);
  // Drops characters from the left until the caret fits: 20 letters at width 10 with the caret at
  // the end go from 20 + 1 cells to 9 + 1, so the offset becomes 11.
  while (offset < pos_ && shown + caret_w > width) {
    shown -= cells(offset, offset + 1);
    ++offset;
  }
  return offset;
}

std::string TextInput::View() const {
  std::string out = prompt_style.Paint(prompt);
  const bool caret = focused_ && caret_on_;
  if (value_.empty() && !placeholder.empty()) {
    std::u32string ph = lib::DecodeRunes(placeholder);
    if (focused_) {
      std::u32string first = ph.substr(0, 1);
      out += caret ? cursor_style.Paint(Encode(first)) : placeholder_style.Paint(Encode(first));
      out += placeholder_style.Paint(Encode(std::u32string_view(ph).substr(1)));
    } else {
      out += placeholder_style.Paint(placeholder);
    }
    return out;
  }
  // What fits from the first character in sight on.
  const int offset = FitOffset(offset_);
  std::size_t end = static_cast<std::size_t>(offset);
  if (width > 0) {
    int used = 0;
    while (end < value_.size()) {
      int w = 0;
      for (char32_t r : Shown(end, end + 1)) w += detail::RuneCells(r);
      if (used + w > width) break;
      used += w;
      ++end;
    }
  } else {
    end = value_.size();
  }
  auto p = static_cast<std::size_t>(pos_);
  std::size_t start = static_cast<std::size_t>(offset);
  if (p >= start && p <= end) {
    out += text_style.Paint(Encode(Shown(start, p)));
    if (p < end) {
      std::string at = Encode(Shown(p, p + 1));
      out += caret ? cursor_style.Paint(at) : text_style.Paint(at);
      out += text_style.Paint(Encode(Shown(p + 1, end)));
    } else if (focused_) {
      // The blank is drawn in both blink phases, so the line keeps its width.
      out += caret ? cursor_style.Paint(" ") : " ";
    }
  } else {
    out += text_style.Paint(Encode(Shown(start, end)));
  }
  return out;
}

}  // namespace termui
