// The line renderer: turns each frame (the text a view returns) into the bytes that
// bring the screen from the previous frame to this one. Program drives it; it is a
// plain value so that its output can be tested and measured byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace termui {

class Renderer {
 public:
  // The terminal's size; a change repaints the next frame in full. 0 means unknown:
  // nothing is cut.
  void Resize(int cols, int rows);
  // The next frame is drawn in full (the screen was cleared or handed to a child).
  void Invalidate();

  // The bytes for `frame`: empty for a frame like the last one and for an empty frame
  // (the screen keeps what it shows). Lines are cut to the width (ANSI-aware, a style
  // reset at the cut) and the frame to the height, keeping the top rows, so that
  // drawing never scrolls the screen. Only lines that changed are written, from the
  // first cell that differs when the line before it is plain text. Every line is
  // cleaned first (lib::KeyedText): the program's own keyed styles are the only
  // sequences a frame can put on the screen, and they leave without their key.
  std::string Render(std::string_view frame);

  int cols() const { return cols_; }
  int rows() const { return rows_; }

 private:
  void AppendLine(std::string& out, int row, const std::string& line, const std::string* old);

  int cols_ = 0;
  int rows_ = 0;
  bool full_ = true;
  std::string last_frame_;
  std::vector<std::string> raw_;    // the last frame's lines as the view gave them
  std::vector<std::string> shown_;  // the same lines as drawn (cut)
};

}  // namespace termui
