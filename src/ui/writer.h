// The UI writer: the one output object of a run. Commands print through it (plain
// lines, status lines, notes, documents, JSON); it owns the two streams, the colour
// decision for each, the resolved theme and the quiet and verbose switches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/plaintext.h"
#include "lib/writer.h"
#include "theme/theme.h"
#include "ui/painter.h"

namespace ui {

// True when the file descriptor is a terminal (a character device).
bool isTTY(int fd);
// The column count of the terminal on fd; 0 when it is not a terminal or unknown.
int TermWidth(int fd);

// Environment and terminal seams for tests.
struct Env {
  std::function<bool(int fd)> is_tty = isTTY;
  std::function<int(int fd)> term_width = TermWidth;
};
Env& TestSeams();

class UI {
 public:
  // out and err must outlive the UI. The current theme is copied. Text reaches them
  // cleaned (lib::CleanWriter): whatever a caller passes, only the styles the painters
  // add survive as control sequences; JSON goes to them exactly.
  UI(lib::Writer& out, lib::Writer& err, bool no_color, bool quiet, bool verbose);

  lib::Writer& Out() const { return *out_; }
  // Whether w is this UI's standard output: the cleaned writer, or the stream it was
  // made over (what a command's OutOrStdout() gives), so both get the UI's colours and width.
  bool IsOut(const lib::Writer& w) const { return &w == out_ || &w == given_out_; }
  lib::Writer& Err() const { return *err_; }
  bool ColorEnabled() const { return color_; }
  bool Quiet() const { return quiet_; }
  // For a command that runs another handler with its output held back.
  void SetQuiet(bool q) { quiet_ = q; }
  bool Verbose() const { return verbose_; }
  bool JSONEmitted() const { return json_emitted_; }
  const theme::Theme& Theme() const { return theme_; }

  void Header(std::string_view text);
  void Section(std::string_view text);
  void KV(std::string_view key, std::string_view value);
  void Print(std::string_view text);  // Printf with the text already formatted
  void Println(std::string_view text);
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) { Print(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Successf(fmt::format_string<A...> f, A&&... a) { Success(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { Error(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) { Debug(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Notifyf(fmt::format_string<A...> f, A&&... a) { Notify(fmt::format(f, std::forward<A>(a)...)); }
  void Success(std::string_view text);
  void Warn(std::string_view text);
  void Error(std::string_view text);
  void Debug(std::string_view text);
  void Notify(std::string_view text);

  // The value as two-space-indented JSON with "<", ">" and "&" as they are, and a line
  // break. Marks that JSON was written even when the write fails.
  lib::Error PrintJSON(const lib::json::Value& v);
  // JSON text the caller wrote in that same form (for documents too large to build as
  // values first), and a line break; marks that JSON was written like PrintJSON.
  lib::Error PrintJSONText(std::string text);

  // A rendered document (already drawn lines) and a line break; Render is quiet-aware.
  void Render(std::string_view rendered);
  void RenderAlways(std::string_view rendered);

  std::string paint(theme::Token token, bool bold, std::string_view text) const;
  std::string bold(std::string_view t) const { return paint(theme::Token::Strong, true, t); }
  std::string dim(std::string_view t) const { return paint(theme::Token::Muted, false, t); }
  std::string green(std::string_view t) const { return paint(theme::Token::OK, false, t); }
  std::string yellow(std::string_view t) const { return paint(theme::Token::Warn, false, t); }
  std::string red(std::string_view t) const { return paint(theme::Token::Err, false, t); }

  Painter painter() const;
  Painter errPainter() const;
  int width() const;
  int errWidth() const;

 private:
  void tryWrite(lib::Writer& w, std::string_view s, std::string_view what);

  // The cleaning writers over the streams given, held apart so that a UI stays movable.
  std::unique_ptr<lib::CleanWriter> clean_out_;
  std::unique_ptr<lib::CleanWriter> clean_err_;
  lib::Writer* given_out_;
  lib::Writer* out_;
  lib::Writer* err_;
  bool color_ = false;
  bool no_color_ = false;
  theme::Theme theme_;
  bool quiet_ = false;
  bool verbose_ = false;
  bool json_emitted_ = false;
};

// Sends the standard logger's lines into the UI: a line that mentions "warning" (any
// case) becomes a warn line, any other non-blank line a debug line.
void installLogBridge(UI& ui);

}  // namespace ui
