/*
 * Draws the spinner, the single download bar and the block of parallel bars, and removes them
 * again. Each of the three takes its enabled flag from SpinnerEnabled when it is made. The spinner
 * repaints from its own thread, while the bars repaint on whichever thread calls them. The rows of
 * a set share the set's mutex: a row changes its state under it and calls RenderLocked, which
 * erases the old block and writes pending lines and new bars as one string. A process-wide slot
 * holds the active set so that other output can find it.
 */
#include "ui/progress.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "brand/color.h"
#include "brand/motion.h"
#include "lib/plaintext.h"
#include "lib/style_key.h"
#include "lib/text.h"
#include "theme/apply.h"
#include "theme/theme.h"
#include "ui/bytes.h"
#include "ui/global.h"
#include "ui/writer.h"

namespace ui {

namespace {

// Back to the first column, then erase to the end of the line.
constexpr std::string_view kClear = "\r\x1b[K";

bool Structured(const ProgressSwitches& s) { return s.format == "json" || s.format == "ndjson"; }

std::chrono::steady_clock::time_point Now() {
  const ProgressClock& c = ProgressNow();
  return c ? c() : std::chrono::steady_clock::now();
}

// Progress is best effort: a failed write to the terminal is not the command's failure.
// Its lines carry the program's own controls (carriage return, clearing, moving up),
// so they go to the stream exactly; every text in them was cleaned when it was given,
// and the program's keyed styles in them are written as the terminal reads them.
void Emit(lib::Writer* w, std::string_view s) { (void)w->Exact().Write(lib::UnkeyStyles(s)); }

// The character count of s without its escape sequences.
std::size_t VisibleRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Skips "ESC [" and what follows up to a final byte from 0x40 to 0x7e. In "\x1b[1mab" the scan
    // passes "1", stops at "m", and only "a" and "b" are counted.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && !(static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7e)) ++j;
      // For a sequence that is cut off, j is the length of s, so i passes the end and the loop
      // stops.
      i = j + 1;
      continue;
    }
    lib::DecodedRune r = lib::DecodeRune(s.substr(i));
    i += r.width;
    ++n;
  }
  return n;
}

// s cut to at most n characters, the last of them "…", when it is longer.
std::string CutRunes(std::string_view s, std::size_t n) {
  if (lib::RuneCount(s) <= n) return std::string(s);
  std::string out;
  std::size_t kept = 0, i = 0;
  // The "+ 1" keeps a place for the ellipsis: "abcdef" with n = 4 gives "abc…".
  while (kept + 1 < n && i < s.size()) {
    lib::DecodedRune r = lib::DecodeRune(s.substr(i));
    out.append(s.substr(i, r.width));
    i += r.width;
    ++kept;
  }
  return out + "…";
}

// The whole percentage of done out of total (total > 0), truncated and never above 100.
// Counted in integers: in floating point 29 of 100 would read 28.
int Percent(std::int64_t done, std::int64_t total) {
  if (done <= 0) return 0;
  if (done >= total) return 100;
  // The wider type keeps done * 100 from overflowing for very large sizes. Truncation means that
  // 999 of 1000 reads 99, so 100 appears only when everything is done.
  return static_cast<int>(static_cast<__int128>(done) * 100 / total);
}

// Without a current UI there is no painter to ask, and the mark stays unstyled.
std::string PaintMark(std::string_view mark, bool ok) {
  UI* u = Current();
  if (u == nullptr) return std::string(mark);
  Painter p = u->errPainter();
  return ok ? p.OK(mark) : p.Err(mark);
}

}  // namespace

bool SpinnerEnabled(const ProgressSwitches& s) {
  if (s.quiet || Structured(s)) return false;
  if (agentenv::Detect().on) return false;
  return TestSeams().is_tty(STDERR_FILENO);
}

// Returns a reference, so a test replaces the clock by assigning to it. No lock guards it: assign
// before other threads draw.
ProgressClock& ProgressNow() {
  static ProgressClock clock;
  return clock;
}

std::array<std::string, 24> PulseFrames() {
  theme::Theme t = theme::Current();
  brand::RGB bg = t.mode == theme::Mode::Light ? brand::LightBackground : brand::DarkBackground;
  return brand::PulseFrames(theme::CurrentProfile(), t.color, bg);
}

std::string RenderBar(double f) {
  theme::Theme t = theme::Current();
  // A token whose hex value cannot be parsed falls back to a default RGB value, so the bar is
  // drawn all the same.
  brand::RGB track = brand::ParseHex(t.Hex(theme::Token::Faint)).value_or(brand::RGB{});
  brand::RGB done = brand::ParseHex(t.Hex(theme::Token::OK)).value_or(brand::RGB{});
  return brand::ProgressBar(24, theme::CurrentProfile(), t.color, track, done, f);
}

int StderrWidth() {
  int w = TestSeams().term_width(STDERR_FILENO);
  return w > 0 ? w : 80;
}

// --- spinner ----------------------------------------------------------------------------

Spinner::Spinner(std::string label, ProgressSwitches switches, lib::Writer& err)
    : enabled(SpinnerEnabled(switches)), label_(lib::PlainText(label)), switches_(std::move(switches)), err_(&err) {}

// A spinner left running on an early return is stopped too, so that what is printed
// next (an error) starts on a clean line.
Spinner::~Spinner() { Stop(); }

void Spinner::Start() {
  // A second Start while the task exists does nothing, so there is one drawing thread at most.
  if (!enabled || task_.joinable()) return;
  // Made on the caller's thread before the task starts; the task itself never reads the theme.
  std::array<std::string, 24> frames = PulseFrames();
  // No task is started here. Stop still clears the frame, because its clearing does not depend on
  // a task.
  if (theme::MotionForced().forced || theme::ReducedMotion()) {
    std::lock_guard lock(mu_);
    Emit(err_, fmt::format("\r{} {}", frames[5], label_));
    return;
  }
  task_ = std::jthread([this, frames = std::move(frames)](std::stop_token stop) {
    constexpr auto kTick = std::chrono::milliseconds(70);
    std::mutex wait_mu;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + kTick;
    for (std::size_t n = 0;; ++n) {
      {
        std::unique_lock lock(wait_mu);
        // The predicate is always false, so the wait ends only at the tick or on a stop request,
        // which wakes it at once: Stop need not sit out the 70 ms. The call returns false either
        // way, hence the separate test for a stop.
        if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
      }
      std::string label;
      {
        // The label is copied under the lock and drawn after it is released, so UpdateLabel never
        // waits for a terminal write.
        std::lock_guard lock(mu_);
        label = label_;
      }
      Emit(err_, fmt::format("\r\x1b[K{} {}", frames[n % 24], label));
      // A late tick is dropped rather than drawn in a burst.
      next += kTick;
      auto now = std::chrono::steady_clock::now();
      // With a tick due at 70 ms and a draw that ends at 200, next would be 140, already past; it
      // becomes 270 instead.
      if (next <= now) next = now + kTick;
    }
  });
}

// Only stores the text. A running task shows it at its next tick; the still frame of reduced
// motion is not redrawn.
void Spinner::UpdateLabel(std::string label) {
  std::lock_guard lock(mu_);
  label_ = lib::PlainText(label);
}

void Spinner::Stop() {
  // Stop may be called by the user, by Success and by the destructor; the line is cleared once, so
  // later output is not wiped.
  std::call_once(stop_once_, [this] {
    if (!enabled) return;
    // The task ends before the line is cleared, so no frame comes after the clear.
    task_.request_stop();
    // Not joinable when the spinner was never started or drew only a still frame.
    if (task_.joinable()) task_.join();
    Emit(err_, kClear);
  });
}

void Spinner::Success(std::string_view message) {
  // Comes first so that the message starts on an empty line.
  Stop();
  if (Structured(switches_)) return;
  if (!enabled) {
    // The message is passed as an argument, so braces in it are not read as format fields.
    if (UI* u = Current()) u->Successf("{}", message);
    return;
  }
  Emit(err_, fmt::format("{} {}\n", PaintMark("✔", true), lib::StyledText(message)));
}

// --- download bar -----------------------------------------------------------------------

DownloadBar::DownloadBar(std::string label, ProgressSwitches switches, lib::Writer& err)
    : enabled(SpinnerEnabled(switches)), label_(lib::PlainText(label)), err_(&err) {}

void DownloadBar::Update(std::int64_t done, std::int64_t total) {
  if (!enabled || total <= 0) return;
  std::lock_guard lock(mu_);
  auto now = Now();
  // The final update is always drawn, and a zero last_ means nothing was drawn yet. Updates at
  // 1000, 1030 and 1060 ms draw the first and third: a dropped one does not move last_.
  if (done < total && last_ != std::chrono::steady_clock::time_point{} &&
      now - last_ < std::chrono::milliseconds(50)) {
    return;
  }
  last_ = now;
  double f = double(done) / double(total);
  Emit(err_, fmt::format("\r\x1b[K{} {:3d}%  {} / {}  {}", RenderBar(f), Percent(done, total), HumanBytes(done),
                         HumanBytes(total), label_));
}

void DownloadBar::Clear() {
  if (enabled) Emit(err_, kClear);
}

// --- bar set ----------------------------------------------------------------------------

BarSet::BarSet(ProgressSwitches switches, lib::Writer& err, std::function<int()> width)
    : enabled(SpinnerEnabled(switches)), w_(&err), width_(width ? std::move(width) : std::function<int()>(StderrWidth)) {}

BarRow& BarSet::Add(std::string label, std::int64_t total) {
  std::lock_guard lock(mu_);
  // Rows are held by pointer so that the returned reference stays valid when the vector grows.
  // Plain new is used because make_unique cannot reach the private constructor.
  rows_.push_back(std::unique_ptr<BarRow>(new BarRow(this, lib::PlainText(label), total)));
  return *rows_.back();
}

void BarSet::Log(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  pending_.push_back(lib::StyledText(line));
  // Forced, so a logged line appears at once and not after the next progress update.
  RenderLocked(true);
}

void BarSet::Close() {
  std::lock_guard lock(mu_);
  // The state is set directly, without Finish, so rows still open vanish without a "✔" or "✖"
  // line.
  for (auto& r : rows_) r->state_ = BarState::Done;
  RenderLocked(true);
}

int BarSet::Drawn() const {
  std::lock_guard lock(mu_);
  return drawn_;
}

std::vector<std::string> BarSet::BlockLines() const {
  constexpr std::size_t kMaxBars = 6;
  std::vector<std::string> lines;
  int queued = 0;
  // Asked once per redraw, so the bars follow a resized terminal.
  const int width = width_();
  for (const auto& r : rows_) {
    if (r->state_ == BarState::Done) continue;
    // Running rows beyond the sixth are counted with the waiting ones: 8 running and 2 waiting
    // give six bars and "+4 queued". The block is thus at most seven lines high.
    if (r->state_ == BarState::Running && lines.size() < kMaxBars) {
      lines.push_back(r->Line(width));
    } else {
      ++queued;
    }
  }
  if (queued > 0) {
    std::string text = fmt::format("+{} queued", queued);
    if (UI* u = Current()) text = u->errPainter().Muted(text);
    lines.push_back(std::move(text));
  }
  return lines;
}

// The caller must hold mu_, which is not recursive; calling Log, Add or Drawn from here would
// deadlock.
void BarSet::RenderLocked(bool force) {
  if (!enabled) return;
  auto now = Now();
  // Only progress updates are throttled, to one redraw in 80 ms for the whole set. Changes of
  // state and logged lines pass force.
  if (!force && last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::milliseconds(80)) {
    return;
  }
  last_ = now;
  std::string text;
  // Each block line ends in a line feed, so the cursor rests just below the block; going up drawn_
  // lines reaches its top, and everything from there down is erased. This counts on each bar
  // taking one terminal row: a wrapped line would leave remains behind.
  if (drawn_ > 0) text += fmt::format("\x1b[{}A\r\x1b[J", drawn_);
  // Pending lines go where the old block began and are not counted in drawn_, so the next redraw
  // leaves them standing.
  for (const auto& p : pending_) {
    text += p;
    text += '\n';
  }
  pending_.clear();
  std::vector<std::string> block = BlockLines();
  for (const auto& l : block) {
    text += l;
    text += '\n';
  }
  drawn_ = static_cast<int>(block.size());
  Emit(w_, text);
}

void BarRow::Begin() {
  std::lock_guard lock(set_->mu_);
  state_ = BarState::Running;
  set_->RenderLocked(true);
}

void BarRow::Update(std::int64_t written, std::int64_t total) {
  std::lock_guard lock(set_->mu_);
  // Stored even when the redraw is dropped, so the next redraw, caused by any row, shows the
  // latest numbers.
  written_ = written;
  if (total > 0) total_ = total;
  set_->RenderLocked(false);
}

void BarRow::Done(std::string_view text) { Finish("✔", text, true); }
void BarRow::Fail(std::string_view text) { Finish("✖", text, false); }

void BarRow::Finish(std::string_view mark, std::string_view text, bool ok) {
  std::lock_guard lock(set_->mu_);
  // State and message change under one lock, so the same redraw removes the bar and prints its
  // closing line.
  state_ = BarState::Done;
  set_->pending_.push_back(fmt::format("{} {}", PaintMark(mark, ok), lib::StyledText(text)));
  set_->RenderLocked(true);
}

std::string BarRow::Line(int width) const {
  double fraction = 0;
  // Four characters wide, like "100%", so the columns stay aligned while the total is unknown.
  std::string pct = "  - ";
  std::string size = HumanBytes(written_);
  if (total_ > 0) {
    // Capped because more bytes than announced may arrive.
    fraction = std::min(double(written_) / double(total_), 1.0);
    pct = fmt::format("{:3d}%", Percent(written_, total_));
    size += " / " + HumanBytes(total_);
  }
  std::string bar = RenderBar(fraction);
  const int b = static_cast<int>(VisibleRunes(bar));
  // The 10 covers the percentage (4), the gaps (1 + 2 + 2) and one spare column. With width 80, a
  // 26-cell bar and a size text of 15, the label gets 29 and the line ends at column 79. On narrow
  // terminals the label keeps 10 characters.
  const int room = std::max(10, width - (static_cast<int>(lib::RuneCount(size)) + b + 10));
  std::string label = CutRunes(label_, static_cast<std::size_t>(room));
  return fmt::format("{} {}  {}  {}", bar, pct, size, label);
}

bool BarsEnabled(const BarSet* s) { return s != nullptr && s->Enabled(); }

namespace {
std::mutex g_active_mu;
std::shared_ptr<BarSet>& ActiveSlot() {
  static std::shared_ptr<BarSet> slot;
  return slot;
}
}  // namespace

void SetActiveBars(std::shared_ptr<BarSet> s) {
  std::lock_guard lock(g_active_mu);
  ActiveSlot() = std::move(s);
}

std::shared_ptr<BarSet> CurrentBars() {
  std::lock_guard lock(g_active_mu);
  // Returns a shared owner, so the set stays alive for the caller even if another thread closes it
  // meanwhile.
  return ActiveSlot();
}

void CloseBars(const std::shared_ptr<BarSet>& s) {
  if (!s) return;
  // Runs without g_active_mu held, so other threads can look up the active set during the terminal
  // write.
  s->Close();
  // Closing an older set must not remove a newer one that has taken the slot.
  if (CurrentBars() == s) SetActiveBars(nullptr);
}

}  // namespace ui
