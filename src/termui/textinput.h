// A single-line text input: a prompt, the text with a caret (or a placeholder while it
// is empty), a limit in characters, password echo, and a width in cells within which
// the text scrolls sideways to keep the caret in sight.
//
// Keys, while focused (a blurred input takes none): characters are typed at the caret;
// a paste is typed with its line breaks as spaces and its control characters dropped;
// "backspace"/"ctrl+h" and "delete"/"ctrl+d" delete around the caret; "left"/"ctrl+b",
// "right"/"ctrl+f", "home"/"ctrl+a", "end"/"ctrl+e" move it; "ctrl+k" deletes to the
// end and "ctrl+u" to the start; "ctrl+w" and "alt+backspace" delete the word before
// the caret, "alt+d" and "alt+delete" the word after it; "alt+left"/"ctrl+left"/
// "alt+b" and "alt+right"/"ctrl+right"/"alt+f" move by words.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "termui/style.h"
#include "termui/termui.h"

namespace termui {

// The caret's blink of one input; only the input with the same id and tag takes it.
struct BlinkMsg {
  int id = 0;
  int tag = 0;
};

enum class EchoMode { Normal, Password };

class TextInput {
 public:
  TextInput();

  std::string prompt = "> ";
  std::string placeholder;
  Style prompt_style, text_style, placeholder_style;
  // The caret; by default reverse video.
  Style cursor_style;
  int char_limit = 0;  // characters; 0: no limit
  int width = 0;       // cells for the text and the caret; 0: as wide as the text
  EchoMode echo = EchoMode::Normal;
  std::string mask = "•";  // shown for each character in password echo
  std::chrono::milliseconds blink_interval{530};

  // Focus makes the input take keys and show the caret; its command starts the blink.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }

  // The value; SetValue cuts it to the limit (and cleans it as a paste) and puts the
  // caret at its end.
  std::string Value() const;
  void SetValue(std::string_view v);
  void Reset() { SetValue(""); }
  // The caret, as a character index.
  int Position() const { return pos_; }
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(static_cast<int>(value_.size())); }

  // The blink's first command (Focus returns it too).
  Cmd Blink() const;
  // Keys and this input's blink; other messages change nothing.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void Insert(std::u32string text);
  void DeleteWordBack();
  void DeleteWordForward();
  int WordLeft() const;
  int WordRight() const;
  void KeepCaretVisible();
  // The first character in sight, starting from `from`, so that the caret shows.
  int FitOffset(int from) const;
  std::u32string Shown(std::size_t from, std::size_t to) const;
  Cmd KeyPressed();

  std::u32string value_;
  int pos_ = 0;
  int offset_ = 0;  // first character in sight
  bool focused_ = false;
  bool caret_on_ = true;
  int id_;
  int tag_ = 0;
};

}  // namespace termui
