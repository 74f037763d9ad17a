// Text the program did not write (names of files and folders, answers of servers, other
// programs' output) must never drive the terminal: no title, no clipboard, no leaving the
// screen, no reordered line. These functions turn any text into what a terminal only
// shows, and the process's standard streams pass everything through them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "lib/writer.h"

namespace lib {

// s as plain text: line feeds, tabs and printable characters are kept, everything else
// is removed: the other C0 controls (CR and BEL too), DEL, the C1 controls U+0080..U+009F,
// whole escape sequences (CSI, OSC, DCS, SOS, PM, APC with their payload up to BEL or ST,
// or up to the end of the text when unfinished; the 8-bit forms of the same
// introducers; of any other escape the ESC byte, which leaves plain text) and the bidirectional controls U+202A..U+202E and U+2066..U+2069.
// Each byte that is not UTF-8 becomes U+FFFD. Linear in the size of s.
std::string PlainText(std::string_view s);

// PlainText, but the styles the program itself laid in are kept: a style sequence (a CSI
// sequence of digits, ';' and ':' ending in 'm') whose first parameter is the process's
// key (lib/style_key.h) is written without the key, as the terminal reads it. Every other
// style sequence is removed: it came from outside, as a name or a reply. For the bytes
// that leave the program (the output writers, the interface's frames).
std::string StyledText(std::string_view s);

// PlainText, but the program's own keyed style sequences are kept as they are, still
// keyed. For the painters, whose output is styled further or joined into a line before
// it reaches a boundary.
std::string KeyedText(std::string_view s);

// Appends the cleaned s to out (keep_styles: StyledText, else PlainText).
void AppendClean(std::string& out, std::string_view s, bool keep_styles);

// True when s holds a byte PlainText would remove or change.
bool NeedsCleaning(std::string_view s);

// A writer that cleans every text on its way to another writer. A carriage return
// becomes a line feed ("\r\n" one line feed): in a stream it would let a text hide what
// came before it. With keep_styles the program's own styles pass (StyledText), else
// none. A character, a style sequence or a "\r\n" cut between two writes is
// held back until the next write completes it (at most kMaxHeld bytes); any other
// unfinished sequence ends with its write.
class CleanWriter final : public Writer {
 public:
  static constexpr std::size_t kMaxHeld = 128;
  // When inner is itself a cleaning writer (its Exact() is another writer), the styles
  // pass to it still keyed, for it to keep: only the last boundary writes them bare.
  CleanWriter(Writer& inner, bool keep_styles)
      : inner_(&inner), keep_styles_(keep_styles), chained_(&inner.Exact() != &inner) {}
  Error Write(std::string_view s) override;
  int Fd() const override { return inner_->Fd(); }
  Writer& Exact() override { return inner_->Exact(); }

 private:
  Writer* inner_;
  bool keep_styles_;
  bool chained_;
  std::mutex mu_;
  std::string held_;
};

}  // namespace lib
