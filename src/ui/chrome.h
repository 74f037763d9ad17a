// Screen furniture beside the document blocks: the two-line page header, the key-hint
// bar and its parser, the painted error block, and the readable message of a failed
// HTTP call. Everything here is a pure function of its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/blocks.h"
#include "ui/painter.h"

namespace ui {

// One entry of a key-hint bar.
struct Key {
  std::string key{};    // "q", "enter", "↑/↓" (alternatives joined by "/")
  std::string label{};  // what the key does; may be empty
};

// The painted form of a failure: a ✗ line with the code flush right, the wrapped
// detail, and a TRY section of commands and notes. Drawn directly, not in a document.
struct Error {
  std::string title{};  // "Something went wrong" when empty; one final "." is dropped
  std::string code{};   // such as "KQ-AUTH-001"; may be empty
  std::string detail{};
  std::vector<Try> try_{};           // commands that may help
  std::vector<std::string> notes{};  // hint lines that are not commands
  std::vector<Key> keys{};           // keys that act on the error (full-screen interface)
  bool bar = false;                // a red bar down the left edge of every line

  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// The block of a coded failure as the error rendering draws it: the detail made
// readable with HumanDetail and the hint split by TrySplit into commands and notes.
Error ErrorFor(std::string title, std::string code, std::string_view detail, std::string_view hint);

// The page header: "● tessarin › crumb › crumb" with an optional faint text flush
// right, and a rule under it. Always two lines.
std::vector<std::string> Header(const std::vector<std::string>& crumbs, std::string_view right,
                                int width, const Painter& p);

// Keys as chips, each followed by its muted label, three spaces apart.
std::string KeyBar(const std::vector<Key>& keys, const Painter& p);
// The display width KeyBar gives for the keys.
int KeyBarWidth(const std::vector<Key>& keys);
// The text inside a key's chip: alternatives trimmed and joined by "/", and "enter"
// among several alternatives shown as "⏎".
std::string ChipText(std::string_view key);
// Keys of a hint such as "↑/↓ move · enter open · ctrl c  quit".
std::vector<Key> ParseHints(std::string_view s);

// A readable message from the text of a failed HTTP call: an "HTTP nnn: " prefix is
// dropped and a JSON error body gives its message ("message", "error_description",
// "detail", "title", then under "error"/"errors"). A JSON body without a message gives
// an empty text; text that is not JSON comes back trimmed. Control characters other
// than line breaks and tabs are dropped, so a server cannot send terminal sequences.
std::string HTTPCause(std::string_view s);

// The readable part of an error's detail for the error block: the message of an HTTP
// or JSON text, nothing for a raw JSON body without one, any other text trimmed.
std::string HumanDetail(std::string_view detail);

}  // namespace ui
