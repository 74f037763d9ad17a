// An interactive check-box list on standard error, answered from standard input: the
// cursor moves with up/down (or k/j), space ticks, "a" ticks or clears all, "i" inverts,
// enter answers and q, esc or ctrl+c cancel. Nothing of it stays on the screen once
// answered.
//
// The list is a small model (Update by event, View as text) run by an inline loop on a
// raw-mode terminal that redraws the view in place after every event.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace ui {

struct AgentChoice {
  std::string ID;    // returned when ticked
  std::string Name;  // shown
  std::string Note;  // shown after the name when not empty ("detected")
  bool On = false;   // ticked; the caller's value is the initial tick
};

// What the loop delivers to the model: a key by name (lib::term::Key), or the
// terminal's new size.
struct PromptEvent {
  enum class Kind { Key, WindowSize };
  Kind kind = Kind::Key;
  std::string key;
  int width = 0;
  int height = 0;

  static PromptEvent Key(std::string name) { return {Kind::Key, std::move(name), 0, 0}; }
  static PromptEvent Size(int w, int h) { return {Kind::WindowSize, {}, w, h}; }
};

class MultiSelectModel {
 public:
  MultiSelectModel(std::string title, std::vector<AgentChoice> choices)
      : title_(std::move(title)), choices_(std::move(choices)) {}

  // Applies one event; true when the loop must end.
  bool Update(const PromptEvent& e);
  // The screen text; empty once answered or cancelled.
  std::string View() const;

  const std::vector<AgentChoice>& Choices() const { return choices_; }
  int Cursor() const { return cursor_; }
  int Width() const { return width_; }
  bool Done() const { return done_; }
  bool Cancelled() const { return cancelled_; }

 private:
  std::string title_;
  std::vector<AgentChoice> choices_;
  int cursor_ = 0;
  int width_ = 0;  // 0 until the first window-size event
  bool done_ = false;
  bool cancelled_ = false;
};

// The words of text in lines of at most `width` characters (80 when width < 20); a
// longer word stands alone. No words, no lines.
std::vector<std::string> WrapWords(std::string_view text, int width);

struct MultiSelectAnswer {
  std::vector<std::string> ids;  // the ticked IDs in list order
  bool ok = false;               // false when cancelled
};

// The terminals of the prompt: keys from in_fd, the list drawn on out_fd.
struct PromptTerminal {
  int in_fd = STDIN_FILENO;
  int out_fd = STDERR_FILENO;
};

// Asks the question. No choices: an empty answer with ok, nothing drawn. Cancelled: no
// IDs and not ok, which is no error. Fails when the prompt cannot run (input that is not
// a terminal, a read error); callers then ask in another way.
lib::Result<MultiSelectAnswer> MultiSelect(std::string title, std::vector<AgentChoice> choices,
                                           PromptTerminal term = {});

}  // namespace ui
