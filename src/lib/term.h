// A small terminal layer: raw mode with the terminal always given back, keys read with
// their escape sequences decoded, the terminal's size and background colour, and the
// control sequences for the cursor, the screen and the alternate screen.
//
// Kept to what interactive prompts need now; a full-screen interface builds on the same
// pieces (raw mode, keys, size, alternate screen).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib::term {

// True when fd is an open terminal.
bool IsTerminal(int fd);

struct Size {
  int cols = 0;
  int rows = 0;
  bool operator==(const Size&) const = default;
};
// The terminal's size on fd; nullopt when fd is not a terminal or reports no columns.
std::optional<Size> GetSize(int fd);

// Raw mode on a terminal for the lifetime of the object: no echo, no line editing, no
// signals from ctrl+c or ctrl+z (they arrive as keys), no output translation. The saved
// settings come back when the object is destroyed or Restore is called, when the process
// calls exit, and when SIGTERM, SIGHUP, SIGQUIT or SIGINT would end the process; so the
// person's terminal is never left raw. One raw mode may be active at a time.
class RawMode {
 public:
  // Fails when fd is not a terminal, when another raw mode is active, or when the
  // settings cannot be read or changed.
  static Result<RawMode> Enable(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Bytes written to the terminal when it is given back (showing the cursor, leaving the
  // alternate screen); at most 63 bytes are kept.
  void SetRestoreSequence(std::string_view seq);
  // Gives the terminal back now; later calls do nothing.
  void Restore();
  bool Active() const { return fd_ >= 0; }

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One key press, named the way key bindings are written: a printable character as
// itself (" " for the space bar), "enter", "tab", "shift+tab", "backspace", "esc",
// "up", "down", "left", "right", "home", "end", "pgup", "pgdown", "insert", "delete",
// "f1".."f12", "ctrl+a".."ctrl+z", modifiers as "alt+", "ctrl+" and "shift+" prefixes
// ("ctrl+up", "alt+x"). Sequences that mean nothing here are named "unknown".
struct Key {
  std::string name;
  bool operator==(const Key&) const = default;
};

struct DecodedKey {
  Key key;
  std::size_t used = 0;  // bytes of the input that make up the key
};

// The first key of `in`. With `more_may_follow`, an input that ends inside an escape
// sequence (or is a lone ESC) gives nullopt, to be decoded again when more bytes came;
// without it a lone ESC is "esc". Empty input gives nullopt.
std::optional<DecodedKey> DecodeKey(std::string_view in, bool more_may_follow);

// A mouse report in the SGR form (ESC "[<" button ";" column ";" row, then "M" for a
// press or motion and "m" for a release), which DEC modes 1002 and 1006 ask for.
enum class MouseButton { None, Left, Middle, Right, WheelUp, WheelDown, WheelLeft, WheelRight, Other };
enum class MouseAction { Press, Release, Motion };
struct Mouse {
  int col = 0;  // 0-based cell
  int row = 0;
  MouseButton button = MouseButton::None;
  MouseAction action = MouseAction::Press;
  bool shift = false, alt = false, ctrl = false;
  bool operator==(const Mouse&) const = default;
};

// One stretch of input as a full-screen program reads it: a key, a mouse report, the
// start or end mark of a bracketed paste (ESC "[200~" and ESC "[201~"), or a report:
// the terminal's answer to a query, which no key sends. Reports are an OSC string
// (ESC "]" digits ";" text, ended by BEL or ESC "\"), such as the background colour
// (ESC "]11;rgb:..."), and the device attributes (ESC "[?" ... "c", ESC "[>" ... "c").
struct InputEvent {
  enum class Kind { Key, Mouse, PasteStart, PasteEnd, Report };
  Kind kind = Kind::Key;
  Key key;             // for Kind::Key
  Mouse mouse;         // for Kind::Mouse
  std::string report;  // for Kind::Report: the whole sequence
  std::size_t used = 0;
};

// Control sequences longer than this are never waited for: they are "unknown".
inline constexpr std::size_t kMaxSequence = 64;
// An OSC report longer than this without its end is dropped as far as it came.
inline constexpr std::size_t kMaxReport = 256;

// The first event of `in`, as DecodeKey reads keys, and besides: SGR mouse reports,
// the paste marks and reports. With `more_may_follow`, an input that ends inside a
// sequence gives nullopt; without it, an unfinished control sequence is one "unknown"
// key (a lone ESC is still "esc", ESC "[" alone "alt+["), except that an unfinished
// report that has come as far as its text (ESC "]" digits ";", or ESC "[?" and ESC
// "[>") is a report still: an answer cut off by a slow line is never typed as keys.
// ESC "]" with only digits after it is alt+] and those digits. A sequence of
// kMaxSequence bytes without its final byte is "unknown" at once. Empty input gives
// nullopt.
std::optional<InputEvent> DecodeInput(std::string_view in, bool more_may_follow);
// Whether `in`, an unfinished sequence that DecodeInput waits for, can still become a
// report and nothing else: ESC "]" and what may follow it, or ESC "[?" or ESC "[>" and
// parameters. A lone ESC, ESC "[" alone and the start of any key are not: a key press
// may be waiting there.
bool IsReportStart(std::string_view in);

// Reads keys from a terminal (normally in raw mode).
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}
  // The next key; nullopt when none came within the timeout (a negative timeout waits
  // for ever). Fails when the input is closed or cannot be read.
  Result<std::optional<Key>> Read(std::chrono::milliseconds timeout);

 private:
  // Waits up to `timeout` for bytes and appends them; false when none came.
  Result<bool> Fill(std::chrono::milliseconds timeout);
  int fd_;
  std::string buf_;
};

// The background colour query (OSC 11), then the device-attributes query, which every
// terminal answers: its answer ends the wait of a terminal that has no colour to give.
inline constexpr std::string_view kBackgroundQuery = "\x1b]11;?\x1b\\\x1b[c";

// The terminal's background colour as "#rrggbb", asked with kBackgroundQuery on fd and
// waited for at most `timeout`, or until the device attributes came. nullopt when fd is
// not a terminal, gives no answer, or belongs to a foreground job other than ours. The
// terminal is put in raw mode while it answers. A full-screen program asks without
// waiting instead (termui's Options::query_background).
std::optional<std::string> QueryBackground(int fd, std::chrono::milliseconds timeout);
// The same on the controlling terminal (/dev/tty), waiting at most 100 ms.
std::optional<std::string> QueryBackground();
// The colour of an OSC 11 answer ("rgb:RRRR/GGGG/BBBB", one to four digits each) as
// "#rrggbb"; nullopt for anything else.
std::optional<std::string> ParseColorAnswer(std::string_view answer);
// The colour of a report (InputEvent::report) that is a whole OSC 11 answer, as
// ParseColorAnswer gives it; nullopt for any other report.
std::optional<std::string> BackgroundOfReport(std::string_view report);

// Control sequences.
inline constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
inline constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kClearLine = "\r\x1b[2K";    // the whole line, cursor at its start
inline constexpr std::string_view kClearToEnd = "\x1b[J";      // from the cursor to the screen's end
inline constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
// Cursor up n lines (nothing for n <= 0), and to row and column (1-based).
std::string CursorUp(int n);
std::string MoveTo(int row, int col);

}  // namespace lib::term
