// The longest common subsequence of the two line lists, walked from the start, then the
// unchanged runs folded.
#include "guard/linediff.h"

#include <fmt/format.h>

#include <cstdint>

namespace guard {

namespace {

// The table has (n+1)*(m+1) cells. Past this many the common head and tail are taken
// off first, and past it still the middle is shown as removed then added whole: a
// preview must not hold the memory of two huge files multiplied.
constexpr std::size_t kMaxCells = std::size_t{1} << 24;

struct Line {
  char mark;  // ' ', '-' or '+'
  std::string_view text;
};

void DiffRange(const std::vector<std::string_view>& a, std::size_t a0, std::size_t a1,
               const std::vector<std::string_view>& b, std::size_t b0, std::size_t b1, std::vector<Line>& out) {
  const std::size_t n = a1 - a0, m = b1 - b0;
  if ((n + 1) * (m + 1) > kMaxCells) {
    for (std::size_t j = b0; j < b1; ++j) out.push_back({'+', b[j]});
    for (std::size_t i = a0; i < a1; ++i) out.push_back({'-', a[i]});
    return;
  }
  const std::size_t w = m + 1;
  std::vector<std::uint32_t> L((n + 1) * w, 0);
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      L[i * w + j] = a[a0 + i] == b[b0 + j] ? L[(i + 1) * w + j + 1] + 1
                                            : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[a0 + i] == b[b0 + j]) {
      out.push_back({' ', a[a0 + i]});
      ++i;
      ++j;
    } else if (i < n && (j == m || L[(i + 1) * w + j] > L[i * w + j + 1])) {
      out.push_back({'-', a[a0 + i]});
      ++i;
    } else {
      out.push_back({'+', b[b0 + j]});
      ++j;
    }
  }
}

void AppendLine(std::string& out, const Line& l) {
  out += l.mark;
  out += ' ';
  out += l.text;
  out += '\n';
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

std::string LineDiff(std::string_view old_text, std::string_view new_text) {
  const auto a = SplitLines(old_text);
  const auto b = SplitLines(new_text);
  std::vector<Line> lines;
  // An equal head is what the walk would emit first anyway; taking it off keeps the
  // table small for the usual change in a long file.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) lines.push_back({' ', a[head++]});
  std::size_t a1 = a.size(), b1 = b.size();
  std::vector<Line> tail;
  if ((a1 - head + 1) * (b1 - head + 1) > kMaxCells) {
    while (a1 > head && b1 > head && a[a1 - 1] == b[b1 - 1]) {
      --a1;
      --b1;
      tail.push_back({' ', a[a1]});
    }
  }
  DiffRange(a, head, a1, b, head, b1, lines);
  lines.insert(lines.end(), tail.rbegin(), tail.rend());

  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].mark != ' ') {
      AppendLine(out, lines[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < lines.size() && lines[end].mark == ' ') ++end;
    const std::size_t k = end - i;
    const std::size_t before = i == 0 ? 0 : 3;          // context after the change above
    const std::size_t after = end == lines.size() ? 0 : 3;  // context before the change below
    if (before + after + 1 < k) {
      for (std::size_t x = 0; x < before; ++x) AppendLine(out, lines[i + x]);
      out += fmt::format("  \u2026 {} unchanged lines\n", k - before - after);
      for (std::size_t x = end - after; x < end; ++x) AppendLine(out, lines[x]);
    } else {
      for (std::size_t x = i; x < end; ++x) AppendLine(out, lines[x]);
    }
    i = end;
  }
  return out;
}

}  // namespace guard
