/*
 * Puts a terminal into raw mode, turns the bytes it sends into keys, mouse events, paste marks and
 * reports, and asks it for its background colour. One global slot holds the saved settings, so
 * that normal restore, an exit handler and signal handlers can all give the terminal back;
 * whichever swaps the slot's descriptor to -1 first does the work. Decoding is stateless:
 * DecodeInput takes the first event off a byte buffer, leaves ordinary keys to DecodeKey, and
 * nullopt means "call again with more bytes". The caller erases `used` bytes after each event.
 * KeyReader and QueryBackground own such buffers and decide how long an unfinished sequence may
 * wait.
 */
#include "lib/term.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"

namespace lib::term {

bool IsTerminal(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

std::optional<Size> GetSize(int fd) {
  if (!IsTerminal(fd)) return std::nullopt;
  struct winsize ws {};
  // Some terminals answer the ioctl with zeros, so zero columns counts as unknown. Zero rows is
  // not checked and reaches the caller.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

// --- raw mode ---------------------------------------------------------------------------

namespace {

// The position in this list is also the index into Slot::old, so both are walked with the same i.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// The one active raw mode, readable from a signal handler: plain data behind an atomic
// descriptor that is set last and cleared first.
struct Slot {
  // -1 means that no raw mode is active. Whoever exchanges a valid descriptor out of here owns the
  // restore, which keeps it from running twice.
  std::atomic<int> fd{-1};
  struct termios saved {};
  char seq[64] = {};
  std::atomic<std::size_t> seq_len{0};
  struct sigaction old[kSignalCount] = {};
};
Slot g_slot;
std::mutex g_slot_mu;  // Enable and Restore; never taken in a signal handler

// Gives the terminal back; async-signal-safe (tcsetattr and write only).
void RestoreSlot(int fd) {
  (void)tcsetattr(fd, TCSANOW, &g_slot.saved);
  // The terminal may take the bytes in pieces, so the loop continues after a short write. An error
  // ends it, since a handler has nobody to report to.
  std::size_t n = g_slot.seq_len.load();
  std::size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, g_slot.seq + off, n - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

// Restores the terminal, puts back the earlier disposition of this one signal and raises it again,
// so the process ends (or its former handler runs) as it would have without raw mode. It takes no
// lock, because the interrupted thread may hold g_slot_mu.
void OnSignal(int sig) {
  int fd = g_slot.fd.exchange(-1);
  if (fd >= 0) RestoreSlot(fd);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) (void)sigaction(sig, &g_slot.old[i], nullptr);
  }
  // Delivered to the previous disposition once this handler returns.
  (void)raise(sig);
}

// Covers a call to exit while a RawMode object is still alive, as exit does not run the
// destructors of local objects.
void OnExit() {
  int fd = g_slot.fd.exchange(-1);
  if (fd >= 0) RestoreSlot(fd);
}

}  // namespace

Result<RawMode> RawMode::Enable(int fd) {
  if (!IsTerminal(fd)) return Fail(Err("raw mode: not a terminal"));
  std::lock_guard lock(g_slot_mu);
  // Checked under the lock, so two threads cannot both pass. The same descriptor is refused as
  // well, since the slot holds only one set of saved settings.
  if (g_slot.fd.load() >= 0) return Fail(Err("raw mode: already active on another terminal"));
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) return Fail(Err(fmt::format("raw mode: {}", std::strerror(errno))));
  struct termios raw = saved;
  // Without ICRNL the enter key arrives as "\r", and without IXON ctrl+s and ctrl+q arrive as
  // bytes instead of stopping and resuming output.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read returns as soon as one byte is there and has no timer of its own; timeouts are made
  // with poll by the readers.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Output processing stays on: a line feed still starts a new line, so ordinary
  // writers (log lines, progress) need nothing special while a prompt is up.

  g_slot.saved = saved;
  // Drops the sequence of an earlier raw mode, which must not be written when this one ends.
  g_slot.seq_len.store(0);
  static std::once_flag at_exit;
  // Registered once per process, because each atexit call would add another run of OnExit.
  std::call_once(at_exit, [] { std::atexit(OnExit); });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // The handlers go in while the slot's descriptor is still -1: a signal arriving now finds
  // nothing to restore, which is right because the terminal is unchanged.
  for (std::size_t i = 0; i < kSignalCount; ++i) (void)sigaction(kSignals[i], &sa, &g_slot.old[i]);
  // Published before the settings change. If it came after tcsetattr, a signal between the two
  // would leave the terminal raw.
  g_slot.fd.store(fd);

  // TCSAFLUSH also discards input that was typed before the switch and not yet read.
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    // Kept at once, since the sigaction calls below may overwrite errno before the message is
    // built.
    int e = errno;
    g_slot.fd.store(-1);
    for (std::size_t i = 0; i < kSignalCount; ++i) (void)sigaction(kSignals[i], &g_slot.old[i], nullptr);
    return Fail(Err(fmt::format("raw mode: {}", std::strerror(e))));
  }
  return RawMode(fd);
}

// Only the handle moves; the slot stays as it is. The source gets -1, so its destructor does not
// end the raw mode.
RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    // The raw mode this object holds ends before it takes over the other one.
    Restore();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RawMode::~RawMode() { Restore(); }

void RawMode::SetRestoreSequence(std::string_view seq) {
  if (fd_ < 0) return;
  std::lock_guard lock(g_slot_mu);
  // A longer sequence is cut at 63 bytes, which may fall inside an escape sequence, so callers
  // should keep it short.
  std::size_t n = std::min(seq.size(), sizeof(g_slot.seq) - 1);
  // The length is zero while the bytes change, so a signal during the copy writes no half-replaced
  // sequence.
  g_slot.seq_len.store(0);
  std::memcpy(g_slot.seq, seq.data(), n);
  g_slot.seq_len.store(n);
}

void RawMode::Restore() {
  if (fd_ < 0) return;
  std::lock_guard lock(g_slot_mu);
  int fd = fd_;
  fd_ = -1;
  // A signal may have given the terminal back already.
  if (g_slot.fd.exchange(-1) != fd) return;
  // The terminal is given back while OnSignal is still installed; the earlier handlers return only
  // after that.
  RestoreSlot(fd);
  g_slot.seq_len.store(0);
  for (std::size_t i = 0; i < kSignalCount; ++i) (void)sigaction(kSignals[i], &g_slot.old[i], nullptr);
}

// --- keys -------------------------------------------------------------------------------

namespace {

// Puts the prefixes in the fixed order ctrl, alt, shift, which key bindings must match. For
// example 6 gives bits 5 (4 + 1), so "up" becomes "ctrl+shift+up". A missing modifier reads 0 and
// leaves the name bare.
std::string WithModifiers(int mod, std::string name) {
  // xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
  if (mod <= 1) return name;
  int bits = mod - 1;
  std::string prefix;
  if (bits & 4) prefix += "ctrl+";
  if (bits & 2) prefix += "alt+";
  if (bits & 1) prefix += "shift+";
  return prefix + name;
}

// The numbers have gaps (16 and 22, for example); an empty result tells CSIKey to answer
// "unknown".
std::string TildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return {};
  }
}

// Shared by the CSI form (ESC "[" ... "A") and the ESC "O" form, which end in the same letters.
std::string FinalKey(char c) {
  switch (c) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return {};
  }
}

// The numbers of a CSI parameter text "1;5"; a missing or bad number reads 0.
std::vector<int> Params(std::string_view p) {
  std::vector<int> out;
  int v = 0;
  bool any = false;
  for (char c : p) {
    if (c >= '0' && c <= '9') {
      // Further digits are dropped once v reaches 100000, so v stays at or below 999999 and cannot
      // overflow.
      if (v < 100000) v = v * 10 + (c - '0');
      any = true;
    } else if (c == ';') {
      out.push_back(any ? v : 0);
      v = 0;
      any = false;
    } else {
      return {};
    }
  }
  // The last number has no ";" after it, so it is added here. Empty text therefore gives one 0,
  // and an empty vector always means a character other than a digit or ";".
  out.push_back(any ? v : 0);
  return out;
}

// "1;5" with final "A" gives "ctrl+up", and "3" with "~" gives "delete". For "~" the first number
// names the key; for the letters the final byte does. The second number is the modifier in both
// cases.
std::string CSIKey(std::string_view params, char final) {
  std::vector<int> p = Params(params);
  if (final == 'Z') return "shift+tab";
  if (final == '~') {
    if (p.empty()) return "unknown";
    std::string name = TildeKey(p[0]);
    if (name.empty()) return "unknown";
    return WithModifiers(p.size() > 1 ? p[1] : 1, name);
  }
  std::string name = FinalKey(final);
  if (name.empty() || p.empty()) return "unknown";
  return WithModifiers(p.size() > 1 ? p[1] : 1, name);
}

// A byte that cannot start a UTF-8 character counts as length 1, so Plain does not wait for bytes
// that would never complete it.
std::size_t RuneLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Needs non-empty input. It returns nullopt only for an incomplete UTF-8 character with
// more_may_follow set; callers rely on getting a key otherwise.
std::optional<DecodedKey> Plain(std::string_view in, bool more_may_follow) {
  auto b = static_cast<unsigned char>(in[0]);
  auto one = [](std::string name) { return DecodedKey{Key{std::move(name)}, 1}; };
  // Enter, tab and backspace share codes with ctrl+m, ctrl+j, ctrl+i and ctrl+h, so they must be
  // tested before the 1 to 26 range. In that range byte 3 gives 'a' + 2, "ctrl+c".
  if (b == '\r' || b == '\n') return one("enter");
  if (b == '\t') return one("tab");
  if (b == 0x7f || b == 0x08) return one("backspace");
  if (b == 0) return one("ctrl+@");
  if (b >= 1 && b <= 26) return one(std::string("ctrl+") + static_cast<char>('a' + b - 1));
  if (b == 0x1c) return one("ctrl+\\");
  if (b == 0x1d) return one("ctrl+]");
  if (b == 0x1e) return one("ctrl+^");
  if (b == 0x1f) return one("ctrl+_");
  std::size_t need = RuneLength(b);
  if (in.size() < need && more_may_follow) return std::nullopt;
  DecodedRune r = DecodeRune(in);
  std::string name;
  AppendRune(name, r.rune);
  return DecodedKey{Key{name}, r.width};
}

}  // namespace

std::optional<DecodedKey> DecodeKey(std::string_view in, bool more_may_follow) {
  if (in.empty()) return std::nullopt;
  if (in[0] != '\x1b') return Plain(in, more_may_follow);
  auto esc = DecodedKey{Key{"esc"}, 1};
  if (in.size() == 1) return more_may_follow ? std::nullopt : std::optional(esc);
  char intro = in[1];
  if (intro == '[') {
    std::size_t i = 2;
    while (i < in.size() && static_cast<unsigned char>(in[i]) >= 0x20 && static_cast<unsigned char>(in[i]) <= 0x3f) ++i;
    // When no more bytes come, only the ESC is used up; the "[" and what follows are decoded as
    // keys of their own on later calls.
    if (i >= in.size()) return more_may_follow ? std::nullopt : std::optional(esc);
    auto final = static_cast<unsigned char>(in[i]);
    // The byte that broke the sequence is not counted in `used`. In ESC "[1" ESC the second ESC
    // stays in the input and can start the next key.
    if (final < 0x40 || final > 0x7e) return DecodedKey{Key{"unknown"}, i};
    return DecodedKey{Key{CSIKey(in.substr(2, i - 2), static_cast<char>(final))}, i + 1};
  }
  if (intro == 'O') {
    if (in.size() < 3) return more_may_follow ? std::nullopt : std::optional(esc);
    std::string name = FinalKey(in[2]);
    return DecodedKey{Key{name.empty() ? "unknown" : name}, 3};
  }
  // Only the first ESC is used; the second may begin a sequence of its own.
  if (intro == '\x1b') return esc;
  // ESC before a key: the key with alt held.
  std::optional<DecodedKey> inner = Plain(in.substr(1), more_may_follow);
  if (!inner) return std::nullopt;
  return DecodedKey{Key{"alt+" + inner->key.name}, inner->used + 1};
}

namespace {

std::optional<Mouse> SGRMouse(std::string_view params, char final) {
  std::vector<int> p = Params(params);
  // Cells are 1-based on the wire, so 0 or a missing number is rejected before the subtraction
  // below could make it negative.
  if (p.size() != 3 || p[1] < 1 || p[2] < 1) return std::nullopt;
  Mouse m;
  int b = p[0];
  m.col = p[1] - 1;
  m.row = p[2] - 1;
  // The button number is a bit field: 4, 8 and 16 are the modifiers, 32 is motion, and 64 and 128
  // select further button groups. For example 20 is 16 + 4 + 0: ctrl, shift and the left button.
  m.shift = (b & 4) != 0;
  m.alt = (b & 8) != 0;
  m.ctrl = (b & 16) != 0;
  bool motion = (b & 32) != 0;
  int low = b & 3;
  if (b & 64) {
    static constexpr MouseButton kWheel[] = {MouseButton::WheelUp, MouseButton::WheelDown,
                                             MouseButton::WheelLeft, MouseButton::WheelRight};
    m.button = kWheel[low];
    // A wheel step has no release, so the final byte and the motion bit are ignored.
    m.action = MouseAction::Press;
    return m;
  }
  if (b & 128) {
    m.button = MouseButton::Other;
  } else {
    static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                               MouseButton::None};
    m.button = kButtons[low];
  }
  // Release wins over motion. Button 35 (32 + 3) with "M" is motion with no button held.
  m.action = final == 'm' ? MouseAction::Release : motion ? MouseAction::Motion : MouseAction::Press;
  return m;
}

InputEvent KeyEvent(std::string name, std::size_t used) {
  InputEvent e;
  e.key.name = std::move(name);
  e.used = used;
  return e;
}

InputEvent ReportEvent(std::string_view in, std::size_t used) {
  InputEvent e;
  e.kind = InputEvent::Kind::Report;
  // Copied, because callers erase these bytes from their buffer before they look at the report.
  e.report = std::string(in.substr(0, used));
  e.used = used;
  return e;
}

// How an input that starts with ESC "]" reads as an OSC report.
struct OscScan {
  enum class State { NotOne, Unfinished, Whole } state = State::NotOne;
  std::size_t used = 0;   // the report's bytes, for Whole
  bool has_text = false;  // digits and ";" came, for Unfinished
};

// Classifies the input without consuming it: one to eight digits, ";", then text up to an end
// mark. A control character other than BEL or ESC within the text makes it NotOne, and DecodeInput
// then reads the bytes as keys.
OscScan ScanOsc(std::string_view in) {
  using S = OscScan::State;
  std::size_t i = 2;
  while (i < in.size() && in[i] >= '0' && in[i] <= '9' && i < 2 + 8) ++i;
  if (i == in.size()) return {S::Unfinished, 0, false};
  if (i == 2 || in[i] != ';') return {};
  for (++i; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == 0x07) return {S::Whole, i + 1, true};
    if (c == 0x1b) {
      // This ESC may be the first half of ESC "\", so the next byte is needed to tell.
      if (i + 1 == in.size()) return {S::Unfinished, 0, true};
      // ESC "\" ends the string; any other ESC starts what follows it.
      return {S::Whole, in[i + 1] == '\\' ? i + 2 : i, true};
    }
    if (c < 0x20) return {};
    // At 256 bytes the report is handed over without its end mark, which bounds the buffer.
    // BackgroundOfReport rejects such a piece.
    if (i + 1 >= kMaxReport) return {S::Whole, i + 1, true};
  }
  return {S::Unfinished, 0, true};
}

}  // namespace

// Tries the forms that DecodeKey does not know first, and passes everything else on to it.
std::optional<InputEvent> DecodeInput(std::string_view in, bool more_may_follow) {
  if (in.empty()) return std::nullopt;
  if (in.size() >= 2 && in[0] == '\x1b' && in[1] == ']') {
    OscScan osc = ScanOsc(in);
    if (osc.state == OscScan::State::Whole) return ReportEvent(in, osc.used);
    if (osc.state == OscScan::State::Unfinished) {
      if (more_may_follow) return std::nullopt;
      if (osc.has_text) return ReportEvent(in, in.size());
    }
    // Not a report: alt+] and what follows it, as keys.
  }
  if (in.size() >= 2 && in[0] == '\x1b' && in[1] == '[') {
    std::size_t i = 2;
    while (i < in.size() && static_cast<unsigned char>(in[i]) >= 0x20 && static_cast<unsigned char>(in[i]) <= 0x3f) ++i;
    // No key starts its parameters with "?" or ">": those are the terminal's reports.
    const bool answer = in.size() > 2 && (in[2] == '?' || in[2] == '>');
    if (i >= in.size()) {
      // The limit applies only while the final byte is absent, and it holds even when more input
      // may follow, so endless parameters cannot stall the reader.
      if (i >= kMaxSequence) return answer ? ReportEvent(in, i) : KeyEvent("unknown", i);
      if (more_may_follow) return std::nullopt;
      if (i == 2) return KeyEvent("alt+[", 2);
      return answer ? ReportEvent(in, i) : KeyEvent("unknown", i);
    }
    std::string_view params = in.substr(2, i - 2);
    char final = in[i];
    if (answer && final == 'c') return ReportEvent(in, i + 1);
    if (final == '~' && params == "200") {
      InputEvent e;
      e.kind = InputEvent::Kind::PasteStart;
      e.used = i + 1;
      return e;
    }
    if (final == '~' && params == "201") {
      InputEvent e;
      e.kind = InputEvent::Kind::PasteEnd;
      e.used = i + 1;
      return e;
    }
    if ((final == 'M' || final == 'm') && params.starts_with('<')) {
      if (auto m = SGRMouse(params.substr(1), final)) {
        InputEvent e;
        e.kind = InputEvent::Kind::Mouse;
        e.mouse = *m;
        e.used = i + 1;
        return e;
      }
      // The malformed report is used up whole, so that its digits do not turn into key presses.
      return KeyEvent("unknown", i + 1);
    }
  }
  auto d = DecodeKey(in, more_may_follow);
  if (!d) return std::nullopt;
  return KeyEvent(std::move(d->key.name), d->used);
}

bool IsReportStart(std::string_view in) {
  if (in.size() < 2 || in[0] != '\x1b') return false;
  if (in[1] == ']') return ScanOsc(in).state == OscScan::State::Unfinished;
  // At kMaxSequence bytes DecodeInput no longer waits, so such input does not count as a start
  // either.
  if (in[1] != '[' || in.size() < 3 || (in[2] != '?' && in[2] != '>') || in.size() >= kMaxSequence) return false;
  return std::all_of(in.begin() + 3, in.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x3f;
  });
}

Result<bool> KeyReader::Fill(std::chrono::milliseconds timeout) {
  struct pollfd p {fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int wait = -1;
    if (timeout.count() >= 0) {
      // Worked out again on each pass, so interrupted polls do not stretch the timeout. Once the
      // time is up, a poll with 0 still picks up bytes that are already there.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Err(fmt::format("read keys: {}", std::strerror(errno))));
    if (n == 0) return false;
    char chunk[256];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return Fail(Err(fmt::format("read keys: {}", std::strerror(errno))));
    // End of input is an error rather than "no key"; otherwise a caller that loops on timeouts
    // would spin.
    if (got == 0) return Fail(Err("read keys: input closed"));
    buf_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

Result<std::optional<Key>> KeyReader::Read(std::chrono::milliseconds timeout) {
  // How long the rest of an escape sequence may take to arrive before a lone ESC is
  // taken for the escape key.
  constexpr std::chrono::milliseconds kSequenceWait{30};
  while (true) {
    if (!buf_.empty()) {
      // Bytes left from an earlier read are decoded before anything is read, so several keys
      // arriving together come out one per call.
      if (auto d = DecodeKey(buf_, true)) {
        buf_.erase(0, d->used);
        return std::optional<Key>(std::move(d->key));
      }
      // This wait is separate from the caller's timeout and starts afresh after each piece that
      // arrives.
      auto more = Fill(kSequenceWait);
      if (!more) return Fail(more.error());
      if (!*more) {
        auto d = DecodeKey(buf_, false);
        // Safe to dereference: with non-empty input and more_may_follow false, DecodeKey always
        // returns a key.
        buf_.erase(0, d->used);
        return std::optional<Key>(std::move(d->key));
      }
      continue;
    }
    auto got = Fill(timeout);
    if (!got) return Fail(got.error());
    if (!*got) return std::optional<Key>();
  }
}

// --- background colour ------------------------------------------------------------------

std::optional<std::string> ParseColorAnswer(std::string_view answer) {
  if (!answer.starts_with("rgb:")) return std::nullopt;
  answer.remove_prefix(4);
  int channels[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t end = answer.find('/');
    // The third channel takes all the remaining text, so anything after it fails the length or
    // digit check.
    std::string_view part = i < 2 ? answer.substr(0, end) : answer;
    if ((i < 2 && end == std::string_view::npos) || part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    unsigned max = (1u << (4 * part.size())) - 1;
    // Scales to 0..255 with rounding, whatever the number of digits. For "8", max is 15 and (8 *
    // 255 + 7) / 15 = 136, written as "88".
    channels[i] = static_cast<int>((v * 255 + max / 2) / max);
    if (i < 2) answer.remove_prefix(end + 1);
  }
  return fmt::format("#{:02x}{:02x}{:02x}", channels[0], channels[1], channels[2]);
}

// Requires a proper end mark, so a report that was cut short cannot pass for a shorter but valid
// colour.
std::optional<std::string> BackgroundOfReport(std::string_view report) {
  static constexpr std::string_view kPrefix = "\x1b]11;";
  if (!report.starts_with(kPrefix)) return std::nullopt;
  report.remove_prefix(kPrefix.size());
  if (report.ends_with('\x07')) {
    report.remove_suffix(1);
  } else if (report.ends_with("\x1b\\")) {
    report.remove_suffix(2);
  } else {
    return std::nullopt;  // cut off
  }
  return ParseColorAnswer(report);
}

std::optional<std::string> QueryBackground(int fd, std::chrono::milliseconds timeout) {
  if (!IsTerminal(fd)) return std::nullopt;
  // A background job that changed its controlling terminal's settings would be stopped
  // (SIGTTOU); it keeps the default instead. A terminal that is not the controlling one
  // has no foreground group to ask for.
  pid_t fg = tcgetpgrp(fd);
  if (fg >= 0 && fg != getpgrp()) return std::nullopt;
  // Raw mode keeps the answer from being echoed and makes it readable without a line end. The
  // object gives the terminal back on every return below.
  auto raw = RawMode::Enable(fd);
  if (!raw) return std::nullopt;
  if (::write(fd, kBackgroundQuery.data(), kBackgroundQuery.size()) != static_cast<ssize_t>(kBackgroundQuery.size())) {
    return std::nullopt;
  }

  // The answers are read as a full-screen program reads them; keys typed meanwhile are
  // dropped with them.
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> colour;
  while (true) {
    bool done = false;
    // Takes out every complete event before waiting again; an unfinished one stays in `in` until
    // more bytes are appended.
    while (auto e = DecodeInput(in, true)) {
      in.erase(0, e->used);
      if (e->kind != InputEvent::Kind::Report) continue;
      if (auto c = BackgroundOfReport(e->report)) colour = std::move(c);
      // The device attributes come last.
      if (e->report.starts_with("\x1b[")) done = true;
    }
    if (done) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Running out of time only ends the loop; a colour that has already arrived is still returned.
    if (left.count() <= 0) break;
    struct pollfd p {fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[128];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    in.append(chunk, static_cast<std::size_t>(got));
  }
  return colour;
}

std::optional<std::string> QueryBackground() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The raw mode ends inside this call, so the terminal is restored before its descriptor is
  // closed.
  auto c = QueryBackground(fd, std::chrono::milliseconds(100));
  ::close(fd);
  return c;
}

// Terminals read a count of 0 as 1, so nothing is written for it.
std::string CursorUp(int n) { return n > 0 ? fmt::format("\x1b[{}A", n) : std::string(); }
// Mouse cells are 0-based, so add 1 to each before passing them here.
std::string MoveTo(int row, int col) { return fmt::format("\x1b[{};{}H", row, col); }

}  // namespace lib::term
