// Brand motion: the heartbeat pulse frames of spinners, the brand-coloured progress bar,
// a fade of already coloured text toward the background, and the fixed tables of the
// logo reveal and the heartbeat glow. Nothing here keeps time; callers set the pace and
// decide (theme::MotionForced, theme::ReducedMotion) whether to animate at all.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "brand/color.h"
#include "theme/style.h"

namespace brand {

// One step of the logo reveal: how far the trace is drawn, the orb's scale and how far
// the wordmark shows (each 0..1), and whether the text beside the logo shows.
struct RevealFrame {
  double ECG = 0;
  double OrbScale = 0;
  double Word = 0;
  bool Text = false;
};

// The 18 reveal steps: the trace is drawn, then the orb grows, then the wordmark
// shows, and the last step adds the text.
const std::array<RevealFrame, 18>& RevealFrames();

// The glow levels of one heartbeat: a strong beat, a dip, a weaker beat, rest.
inline constexpr std::array<double, 9> BeatCurve = {0, 0.6, 1, 0.55, 0.2, 0.7, 0.45, 0.15, 0};

// The pulse line the spinner frames scroll through: a flat line with a small wave, a
// spike and a second small wave (24 braille characters).
inline constexpr std::array<char32_t, 24> PulseLine = {
    U'⠤', U'⠤', U'⠤', U'⠤', U'⠤', U'⠴', U'⠲', U'⠤', U'⠞', U'⢧', U'⡤', U'⠤',
    U'⠴', U'⠲', U'⠤', U'⠤', U'⠤', U'⠤', U'⠤', U'⠤', U'⠤', U'⠤', U'⠤', U'⠤'};

// The progress bar's partial cells, one to seven eighths from the left.
inline constexpr std::array<char32_t, 7> Eighths = {U'▏', U'▎', U'▍', U'▌', U'▋', U'▊', U'▉'};

// The 24 spinner frames: frame i shows the 8 pulse characters from position i on, so
// the spike travels from right to left. With colour, the characters run from the brand
// orange dimmed toward bg (left) to full peach (right), and each frame ends with a reset.
std::array<std::string, 24> PulseFrames(theme::Profile profile, bool colour, RGB bg);

// A bar of n cells at fraction f (clamped to 0..1) in the peach-to-orange gradient, the
// rest of the track in `track`, then " ✓" in `done` when complete or " ●" in BrandInk.
// n + 2 cells wide on screen.
std::string ProgressBar(int n, theme::Profile profile, bool colour, RGB track, RGB done, double f);

// The text with every 24-bit colour of its SGR sequences moved toward bg: t = 0 gives bg,
// t = 0.5 half way, t >= 1 the text unchanged. Only the program's own (keyed) sequences
// are faded; other sequences and text pass as they are.
std::string FadeANSI(std::string_view s, RGB bg, double t);
// The same for one sequence, ESC "[" ... "m".
std::string FadeSeq(std::string_view q, RGB bg, double t);

}  // namespace brand
