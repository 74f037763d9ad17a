/*
 * Builds the frames and bars of the brand's motion as strings, and fades text that is already
 * coloured. The frame builders compute everything from their arguments and the constant tables, so
 * the same input gives the same text. FadeANSI cuts a text into plain stretches and SGR sequences
 * and hands each complete sequence to FadeSeq, which rewrites its 24-bit colours only.
 */
#include "brand/motion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "lib/style_key.h"
#include "lib/text.h"

namespace brand {

const std::array<RevealFrame, 18>& RevealFrames() {
  static const std::array<RevealFrame, 18> frames = [] {
    std::array<RevealFrame, 18> f{};
    const double ecg[9] = {0.1, 0.22, 0.34, 0.46, 0.56, 0.66, 0.78, 0.9, 1.0};
    // Steps 0 to 8 draw the trace, 9 to 12 grow the orb, 13 to 16 show the word, and 17 adds the
    // text. The trace is back at 0 from step 9 on, while the orb stays at full size once grown.
    for (int i = 0; i < 9; ++i) f[i] = {ecg[i], 0, 0, false};
    const double orb[4] = {0.35, 0.6, 0.85, 1.0};
    for (int i = 0; i < 4; ++i) f[9 + i] = {0, orb[i], 0, false};
    const double word[4] = {0.2, 0.45, 0.7, 0.9};
    for (int i = 0; i < 4; ++i) f[13 + i] = {0, 1.0, word[i], false};
    f[17] = {0, 1.0, 1.0, true};
    return f;
  }();
  return frames;
}

std::array<std::string, 24> PulseFrames(theme::Profile profile, bool colour, RGB bg) {
  std::array<std::string, 8> seqs;
  if (colour) {
    const RGB dim = Mix(bg, BrandOrange, 0.35);
    // Dividing by 7.0 puts j = 0 at the dimmed orange and j = 7 at exact peach. The colours belong
    // to screen positions, so they stay in place while the line scrolls beneath them.
    for (int j = 0; j < 8; ++j) seqs[j] = Seq(profile, Mix(dim, BrandPeach, j / 7.0));
  }
  std::array<std::string, 24> frames;
  for (int i = 0; i < 24; ++i) {
    std::string& f = frames[i];
    for (int j = 0; j < 8; ++j) {
      if (colour) f += seqs[j];
      // The index wraps, so frame 23 shows position 23 and then 0 to 6, and frame 0 follows
      // without a jump.
      lib::AppendRune(f, PulseLine[(i + j) % 24]);
    }
    if (colour) f += lib::SgrReset();
  }
  return frames;
}

std::string ProgressBar(int n, theme::Profile profile, bool colour, RGB track, RGB done, double f) {
  f = std::clamp(f, 0.0, 1.0);
  std::string out;
  auto put = [&](RGB c, std::string_view text) {
    if (colour) out += Seq(profile, c);
    out += text;
  };
  const double filled = n * f;
  for (int i = 0; i < n; ++i) {
    // max keeps a bar of one cell from dividing by zero; its only cell is peach.
    RGB g = Mix(BrandPeach, BrandOrange, double(i) / std::max(1, n - 1));
    if (filled >= i + 1) {
      put(g, "█");
    } else if (filled > i) {
      std::string glyph;
      // The fraction lies strictly between 0 and 1 here, so the index stays within 0 to 6. With n
      // = 24 and f = 0.51, filled is 12.24, and floor(7 * 0.24) = 1 picks ▎ for cell 12.
      lib::AppendRune(glyph, Eighths[static_cast<int>(std::floor(7 * (filled - i)))]);
      put(g, glyph);
    } else {
      put(track, "─");
    }
  }
  if (f >= 1) put(done, " ✓");
  else put(BrandInk, " ●");
  if (colour) out += lib::SgrReset();
  return out;
}

namespace {

std::optional<int> ToInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, so "12x" is refused as well as an empty or
  // overflowing number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint8_t Byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

std::string FadeSeq(std::string_view q, RGB bg, double t) {
  std::string_view body = q;
  if (body.starts_with("\x1b[")) body.remove_prefix(2);
  if (body.ends_with('m')) body.remove_suffix(1);
  // Only the program's own sequences (keyed) are faded, and keyed again. Another one came
  // from outside: it passes as it is, for the boundary to remove, never made keyed here.
  std::string_view rest;
  if (!lib::SgrParamsKeyed(body, rest)) return std::string(q);
  body = rest;
  std::vector<std::string> p;
  for (std::size_t start = 0;;) {
    std::size_t semi = body.find(';', start);
    // Empty fields are kept, so joining the list later restores parameters that were not changed.
    p.emplace_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A colour needs five fields, 38 or 48, then 2, red, green and blue. A group that is cut short
    // stays as it is, and so does one with an unreadable red; an unreadable green or blue counts
    // as 0.
    if ((p[i] != "38" && p[i] != "48") || i + 4 >= p.size() || p[i + 1] != "2") continue;
    std::optional<int> r = ToInt(p[i + 2]);
    if (!r) continue;
    RGB c{Byte(*r), Byte(ToInt(p[i + 3]).value_or(0)), Byte(ToInt(p[i + 4]).value_or(0))};
    RGB m = Mix(bg, c, t);
    p[i + 2] = std::to_string(m.R);
    p[i + 3] = std::to_string(m.G);
    p[i + 4] = std::to_string(m.B);
    // With the loop's own step this passes the whole group, so a channel value of 38 or 48 is not
    // taken for the start of another colour.
    i += 4;
  }
  std::string params;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i > 0) params += ';';
    params += p[i];
  }
  return lib::Sgr(params);
}

std::string FadeANSI(std::string_view s, RGB bg, double t) {
  if (t >= 1) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t esc = s.find("\x1b[", pos);
    if (esc == std::string_view::npos) break;
    out.append(s.substr(pos, esc - pos));
    std::size_t m = s.find('m', esc);
    if (m == std::string_view::npos) {
      // The text before the escape is already copied, so pos moves up to it and the unfinished
      // tail is added once, unchanged, after the loop.
      pos = esc;
      break;
    }
    out += FadeSeq(s.substr(esc, m + 1 - esc), bg, t);
    pos = m + 1;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace brand
