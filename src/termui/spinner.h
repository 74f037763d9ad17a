// A spinner: frames shown in turn, one every interval, driven by its own timer chain.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "termui/style.h"
#include "termui/termui.h"

namespace termui {

// The tick of one spinner. Only the spinner with the same id and the same tag takes it.
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
  std::chrono::system_clock::time_point time;
};

class Spinner {
 public:
  // Braille dots at 10 frames a second.
  Spinner();
  Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval);

  // The tick that starts (or restarts) the chain. Calling it while a chain runs adds
  // no second chain: of two ticks with the same tag only the first is taken.
  Cmd Tick() const;
  // Takes this spinner's current tick: the next frame, and the next tick. Any other
  // message (another spinner's tick, an old tick of this one) changes nothing.
  Cmd Update(const Msg& msg);
  // The frame on show, in `style`.
  std::string View() const;

  int ID() const { return id_; }
  int Frame() const { return frame_; }
  const std::vector<std::string>& Frames() const { return frames_; }
  std::chrono::nanoseconds Interval() const { return interval_; }

  Style style;

 private:
  std::vector<std::string> frames_;
  std::chrono::nanoseconds interval_;
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace termui
