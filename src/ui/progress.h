// Transient progress for a person at a terminal, all on standard error: a one-line
// spinner with the brand heartbeat pulse, a single download bar, and a block of up to
// six bars for parallel downloads with log lines printed above it.
//
// Nothing is drawn with --quiet, with JSON or NDJSON output, under a coding agent, or
// when standard error is not a terminal; under reduced motion the spinner shows one
// still frame. Commands make these values with the run's switches and drive them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/writer.h"

namespace ui {

// The switches of the run that decide whether progress may draw (the root options
// --quiet and the output format).
struct ProgressSwitches {
  bool quiet = false;
  std::string format = "text";  // "text", "json" or "ndjson"
};

// False with quiet, with "json" or "ndjson" output, or when a coding agent is detected
// (process environment); otherwise whether standard error is a terminal.
bool SpinnerEnabled(const ProgressSwitches& s);

// The clock of the redraw throttles; replaceable by tests (empty: the steady clock).
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;
ProgressClock& ProgressNow();

// The 24 pulse frames in the current theme: its mode's default background (no terminal
// query), its colour switch, and the colour profile of standard output.
std::array<std::string, 24> PulseFrames();

// The 24-cell bar at fraction f in the theme's colours (track in faint, the done mark
// in ok): 26 cells on screen.
std::string RenderBar(double f);

// The terminal width of standard error, or 80 when it cannot be read.
int StderrWidth();

// A one-line spinner. Start, relabel any number of times, then Stop or Success; after
// Stop nothing more is drawn.
class Spinner {
 public:
  Spinner(std::string label, ProgressSwitches switches, lib::Writer& err = lib::Stderr());
  // Stops the spinner when nobody did.
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Set from SpinnerEnabled; a caller may clear it before Start (for example while a
  // bar set is active).
  bool enabled;

  // Draws a pulse frame and the label every 70 ms on a background task, the first one
  // tick after Start; under reduced motion draws one still frame and returns.
  void Start();
  void UpdateLabel(std::string label);
  // Runs once: ends the task and clears the line.
  void Stop();
  // Stop, then "✔ message" on standard error; with a disabled spinner the UI's success
  // line instead; nothing at all with JSON or NDJSON output.
  void Success(std::string_view message);

 private:
  std::string label_;
  ProgressSwitches switches_;
  lib::Writer* err_;
  std::mutex mu_;  // label_
  std::once_flag stop_once_;
  std::jthread task_;
};

// One download's bar: "\r", the bar, the percentage, the sizes and the label, redrawn
// at most every 50 ms except for the final update.
class DownloadBar {
 public:
  DownloadBar(std::string label, ProgressSwitches switches, lib::Writer& err = lib::Stderr());

  bool enabled;

  // The progress callback of the download; nothing while total is unknown (0 or less).
  void Update(std::int64_t done, std::int64_t total);
  void Clear();

 private:
  std::string label_;
  lib::Writer* err_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

class BarSet;

enum class BarState { Waiting = 0, Running = 1, Done = 2 };

// One row of a bar set. Every method takes the set's lock.
class BarRow {
 public:
  void Begin();
  // The progress callback of the download; a total of 0 or less keeps the one known.
  void Update(std::int64_t written, std::int64_t total);
  // Ends the row with "✔ text" (Done) or "✖ text" (Fail) printed above the bars.
  void Done(std::string_view text);
  void Fail(std::string_view text);

  // The row's bar line for a terminal of the given width (the set's lock held).
  std::string Line(int width) const;
  BarState State() const { return state_; }

 private:
  friend class BarSet;
  BarRow(BarSet* set, std::string label, std::int64_t total) : set_(set), label_(std::move(label)), total_(total) {}
  void Finish(std::string_view mark, std::string_view text, bool ok);

  BarSet* set_;
  std::string label_;
  std::int64_t written_ = 0;
  std::int64_t total_ = 0;
  BarState state_ = BarState::Waiting;
};

// Up to six running bars kept at the bottom of the terminal, with the lines logged
// while they run printed above them. Each redraw is one write of the whole block.
class BarSet {
 public:
  // width: the current terminal width (empty: StderrWidth).
  BarSet(ProgressSwitches switches, lib::Writer& err = lib::Stderr(), std::function<int()> width = {});
  BarSet(const BarSet&) = delete;
  BarSet& operator=(const BarSet&) = delete;

  bool enabled;

  // A new waiting row (nothing is drawn). The row lives as long as the set.
  BarRow& Add(std::string label, std::int64_t total);
  // A line printed above the bars; trailing line feeds are dropped.
  void Log(std::string_view line);
  // Ends every row and redraws: the pending lines are printed and the bars vanish.
  void Close();
  bool Enabled() const { return enabled; }

  // The bar lines to show now (the lock held).
  std::vector<std::string> BlockLines() const;
  // How many bar lines are on the screen.
  int Drawn() const;

 private:
  friend class BarRow;
  void RenderLocked(bool force);

  mutable std::mutex mu_;
  lib::Writer* w_;
  std::function<int()> width_;
  std::vector<std::unique_ptr<BarRow>> rows_;
  std::vector<std::string> pending_;
  int drawn_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// False for a missing set, else its Enabled().
bool BarsEnabled(const BarSet* s);

// The process-wide active bar set: while one is set, printed lines go through its Log
// so that they appear above the bars.
void SetActiveBars(std::shared_ptr<BarSet> s);
std::shared_ptr<BarSet> CurrentBars();

// Closes s (none: nothing) and, while it is the active set, leaves no set active.
void CloseBars(const std::shared_ptr<BarSet>& s);
// CloseBars when the scope ends, on every way out of it.
struct ClosesBars {
  std::shared_ptr<BarSet> bars;
  ~ClosesBars() { CloseBars(bars); }
};

}  // namespace ui
