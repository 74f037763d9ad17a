// A small terminal screen for tests: enough of xterm's handling of text, line ends,
// cursor moves and erasing to tell what a renderer's bytes leave on the screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/text.h"
#include "termui/text.h"

namespace termui::testing {

// Feed consumes a byte stream and replays it on a grid of cells: printable characters go through
// Put, line feeds through LineFeed and escape sequences through Escape, which reports how many
// bytes to skip. All of them share one cursor (zero-based x_ and y_) and the wrap_ flag. State
// carries over from one Feed to the next, so a test can feed a first frame and then an update, and
// read the result with Rows and ScrolledLines.
class Screen {
 public:
  Screen(int cols, int rows)
      : cols_(cols), rows_(rows),
        cells_(static_cast<std::size_t>(rows), std::vector<std::string>(static_cast<std::size_t>(cols), " ")) {}

  void Feed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\x1b') {
        // An unfinished sequence swallows the rest of the input and is not resumed, so each
        // sequence must arrive whole in one Feed.
        i += Escape(s.substr(i));
        continue;
      }
      if (c == '\r') {
        x_ = 0;
        wrap_ = false;
      } else if (c == '\n') {
        // The column stays as it is; only a carriage return goes back to the first cell.
        LineFeed();
        wrap_ = false;
      } else if (c == '\b') {
        if (x_ > 0) --x_;
        wrap_ = false;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        lib::DecodedRune d = lib::DecodeRune(s.substr(i));
        Put(std::string(s.substr(i, d.width)));
        i += d.width;
        continue;
      }
      ++i;
    }
  }

  // The rows as text, trailing blanks dropped.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& r : cells_) {
      std::string line;
      for (const auto& c : r) line += c;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  int ScrolledLines() const { return scrolled_; }

 private:
  using Row = std::vector<std::string>;
  Row Blank() const { return Row(static_cast<std::size_t>(cols_), " "); }

  void LineFeed() {
    if (y_ + 1 < rows_) {
      ++y_;
      return;
    }
    // On the last row the cursor stays put and the top row is lost.
    cells_.erase(cells_.begin());
    cells_.push_back(Blank());
    ++scrolled_;
  }

  void Put(const std::string& ch) {
    int w = Width(ch);
    if (w == 0) {
      // A combining mark joins the cell before the cursor.
      int px = wrap_ ? x_ : x_ - 1;
      // While a wrap is pending the cursor still sits on the last character's cell. After a wide
      // character the mark lands in its empty second half, which Rows still joins in the right
      // order.
      if (px >= 0) cells_[static_cast<std::size_t>(y_)][static_cast<std::size_t>(px)] += ch;
      return;
    }
    // The wrap happens only when another character arrives: with 6 columns, "123456" scrolls
    // nothing, even on the bottom row. A wide character at x_ 5 moves down whole, since 5 + 2 > 6.
    if (wrap_ || x_ + w > cols_) {
      x_ = 0;
      wrap_ = false;
      LineFeed();
    }
    auto& row = cells_[static_cast<std::size_t>(y_)];
    row[static_cast<std::size_t>(x_)] = ch;
    // The second half is empty rather than a space, so Rows adds no gap after a wide character.
    if (w == 2 && x_ + 1 < cols_) row[static_cast<std::size_t>(x_ + 1)] = "";
    if (x_ + w >= cols_) {
      x_ = cols_ - 1;
      wrap_ = true;
    } else {
      x_ += w;
    }
  }

  std::size_t Escape(std::string_view s) {
    if (s.size() < 2) return s.size();
    if (s[1] != '[') {
      // Character set choices (ESC "(" B and the like) take one byte more.
      if ((s[1] == '(' || s[1] == ')' || s[1] == '*' || s[1] == '+') && s.size() >= 3) return 3;
      if (s[1] == ']') {
        for (std::size_t i = 2; i < s.size(); ++i) {
          if (s[i] == '\a') return i + 1;
          if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
        }
        return s.size();
      }
      return 2;
    }
    std::size_t i = 2;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) < 0x40 || static_cast<unsigned char>(s[i]) > 0x7e)) ++i;
    if (i >= s.size()) return s.size();
    std::string_view params = s.substr(2, i - 2);
    char final = s[i];
    bool priv = !params.empty() && params[0] == '?';
    std::vector<int> p;
    int v = 0;
    bool any = false;
    for (char c : priv ? params.substr(1) : params) {
      if (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        any = true;
      } else if (c == ';') {
        p.push_back(any ? v : 0);
        v = 0;
        any = false;
      }
    }
    p.push_back(any ? v : 0);
    // A missing or zero parameter takes the default: "3;6" with H gives y_ 2 and x_ 5, and a bare
    // H goes home.
    auto arg = [&](std::size_t k, int def) { return k < p.size() && p[k] > 0 ? p[k] : def; };
    if (priv) return i + 1;
    switch (final) {
      case 'H':
      case 'f':
        y_ = std::min(rows_, arg(0, 1)) - 1;
        x_ = std::min(cols_, arg(1, 1)) - 1;
        wrap_ = false;
        break;
      case 'A': y_ = std::max(0, y_ - arg(0, 1)); wrap_ = false; break;
      case 'B': y_ = std::min(rows_ - 1, y_ + arg(0, 1)); wrap_ = false; break;
      case 'C': x_ = std::min(cols_ - 1, x_ + arg(0, 1)); wrap_ = false; break;
      case 'D': x_ = std::max(0, x_ - arg(0, 1)); wrap_ = false; break;
      case 'G': x_ = std::min(cols_, arg(0, 1)) - 1; wrap_ = false; break;
      case 'd': y_ = std::min(rows_, arg(0, 1)) - 1; wrap_ = false; break;
      case 'X': {  // erase characters
        auto& row = cells_[static_cast<std::size_t>(y_)];
        for (int k = x_; k < std::min(cols_, x_ + arg(0, 1)); ++k) row[static_cast<std::size_t>(k)] = " ";
        break;
      }
      case 'K': {
        auto& row = cells_[static_cast<std::size_t>(y_)];
        int mode = p.empty() ? 0 : p[0];
        // Mode 0 includes the cursor's own cell, so clearing after a full row would erase its last
        // character.
        int from = mode == 0 ? x_ : 0, to = mode == 1 ? x_ + 1 : cols_;
        for (int k = from; k < to; ++k) row[static_cast<std::size_t>(k)] = " ";
        break;
      }
      case 'J': {
        int mode = p.empty() ? 0 : p[0];
        if (mode == 2) {
          for (auto& r : cells_) r = Blank();
        } else {
          auto& row = cells_[static_cast<std::size_t>(y_)];
          for (int k = x_; k < cols_; ++k) row[static_cast<std::size_t>(k)] = " ";
          for (int r = y_ + 1; r < rows_; ++r) cells_[static_cast<std::size_t>(r)] = Blank();
        }
        break;
      }
      default:
        break;  // colours and modes leave the text as it is
    }
    return i + 1;
  }

  int cols_, rows_;
  int x_ = 0, y_ = 0;
  // Set only while x_ is on the last column; cursor moves, carriage returns and line feeds drop
  // it.
  bool wrap_ = false;
  int scrolled_ = 0;
  std::vector<Row> cells_;
};

}  // namespace termui::testing
