/*
 * Runs an animation as a chain of one-shot timers: Tick captures the current id and tag, and
 * Update takes only a message matching both, advances the frame and returns the next Tick.
 */
#include "termui/spinner.h"

#include <atomic>

#include "termui/widget_util.h"

namespace termui {

namespace detail {

int NextWidgetID() {
  static std::atomic<int> next{0};
  return ++next;
}

}  // namespace detail

Spinner::Spinner()
    : Spinner({"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"}, std::chrono::milliseconds(100)) {}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(detail::NextWidgetID()) {
  // At least one frame must exist, or the modulo in Update would divide by zero.
  if (frames_.empty()) frames_.push_back("");
}

Cmd Spinner::Tick() const {
  int id = id_, tag = tag_;
  return termui::Tick(interval_, [id, tag](std::chrono::system_clock::time_point t) {
    return SpinnerTickMsg{id, tag, t};
  });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = msg.As<SpinnerTickMsg>();
  if (t == nullptr || t->id != id_ || t->tag != tag_) return {};
  frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
  // The tag must rise before Tick captures it, so that a second tick still pending under the old
  // tag is ignored.
  ++tag_;
  return Tick();
}

std::string Spinner::View() const { return style.Render(frames_[static_cast<std::size_t>(frame_)]); }

}  // namespace termui
