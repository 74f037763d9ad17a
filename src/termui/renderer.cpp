#include "termui/renderer.h"

#include <fmt/format.h>

#include "lib/plaintext.h"
#include "lib/style_key.h"
#include "termui/text.h"
#include "termui/text_util.h"

namespace termui {

namespace {

bool PrintableAscii(char c) { return c >= 0x20 && c < 0x7f; }

// The cells a drawn line takes; plain ASCII needs no measuring.
int LineCells(const std::string& line) {
  int cells = 0;
  if (detail::AsciiCells(line, cells)) return cells;
  return Width(line);
}

void AppendMove(std::string& out, int row, int col) {
  if (col <= 1) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}H", row);
  } else {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row, col);
  }
}

// The reset as the terminal reads it. The lines the renderer writes are past the
// boundary: their styles are already written without the key (lib::UnkeyStyles).
constexpr std::string_view kBareReset = "\x1b[0m";

// A styled line that leaves a style open would colour whatever is written next.
bool NeedsReset(const std::string& line) {
  if (line.find('\x1b') == std::string::npos) return false;
  return !(line.ends_with(kBareReset) || line.ends_with("\x1b[m"));
}

}  // namespace

void Renderer::Resize(int cols, int rows) {
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  full_ = true;
}

void Renderer::Invalidate() { full_ = true; }

void Renderer::AppendLine(std::string& out, int row, const std::string& line, const std::string* old) {
  std::size_t p = 0;
  if (old != nullptr) {
    std::size_t n = std::min(line.size(), old->size());
    while (p < n && line[p] == (*old)[p] && PrintableAscii(line[p])) ++p;
    // The byte after the shared text may continue the character before it (a
    // combining mark): that character is written again.
    auto high = [](const std::string& l, std::size_t i) { return i < l.size() && static_cast<unsigned char>(l[i]) >= 0x80; };
    bool joins = high(line, p) || high(*old, p);
    if (p > 0 && joins) --p;
  }
  AppendMove(out, row, static_cast<int>(p) + 1);
  out.append(line, p, std::string::npos);
  if (NeedsReset(line)) out += kBareReset;
  // A line that fills the row leaves nothing to clear (and clearing there would take
  // its last cell).
  if (cols_ <= 0 || LineCells(line) < cols_) out += "\x1b[K";
}

std::string Renderer::Render(std::string_view frame) {
  if (frame.empty()) return {};
  if (!full_ && frame == last_frame_) return {};
  std::vector<std::string_view> lines = Lines(frame);
  if (rows_ > 0 && lines.size() > static_cast<std::size_t>(rows_)) lines.resize(static_cast<std::size_t>(rows_));

  std::vector<std::string> raw;
  std::vector<std::string> shown;
  raw.reserve(lines.size());
  shown.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    raw.emplace_back(lines[i]);
    if (!full_ && i < raw_.size() && raw_[i] == lines[i]) {
      shown.push_back(shown_[i]);
    } else {
      // The one place a view's text becomes screen bytes: whatever path a text took
      // (captured output, a list row, a title, a log line), only the styles the
      // program laid in (keyed) pass, never another control or escape sequence. The
      // line is cleaned, then cut (the cut's reset is keyed too), then its styles are
      // written as the terminal reads them, without the key.
      shown.push_back(lib::UnkeyStyles(CutLine(lib::KeyedText(lines[i]), cols_)));
    }
  }

  std::string out;
  if (full_) {
    out.reserve(frame.size() + lines.size() * 8 + 16);
    out += "\x1b[H";
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (i > 0) out += "\r\n";
      out += shown[i];
      if (NeedsReset(shown[i])) out += kBareReset;
      if (cols_ <= 0 || LineCells(shown[i]) < cols_) out += "\x1b[K";
    }
    if (rows_ <= 0 || shown.size() < static_cast<std::size_t>(rows_)) {
      AppendMove(out, static_cast<int>(shown.size()) + 1, 1);
      out += "\x1b[J";
    }
  } else {
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const std::string* old = i < shown_.size() ? &shown_[i] : nullptr;
      if (old != nullptr && *old == shown[i]) continue;
      AppendLine(out, static_cast<int>(i) + 1, shown[i], old);
    }
    if (shown.size() < shown_.size()) {
      AppendMove(out, static_cast<int>(shown.size()) + 1, 1);
      out += "\x1b[J";
    }
  }
  full_ = false;
  last_frame_.assign(frame);
  raw_ = std::move(raw);
  shown_ = std::move(shown);
  return out;
}

}  // namespace termui
