/*
 * Writes a command's messages, results and JSON to an output and an error stream, deciding for
 * each whether styles and colour may appear. Text passes through a CleanWriter wrapped around the
 * caller's stream, while JSON goes through that writer's Exact(). Quiet mode silences ordinary
 * messages and warnings, but not errors, JSON or RenderAlways. Terminal checks and widths go
 * through the shared TestSeams, and the log bridge at the end feeds log text into Warn and Debug.
 */
#include "ui/writer.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agentenv/agentenv.h"
#include "lib/log.h"
#include "lib/text.h"

namespace ui {

// A negative descriptor or a failed fstat counts as no terminal.
bool isTTY(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

// Zero stands for an unknown width, which the text helpers in ui/textfmt.h take as no limit.
int TermWidth(int fd) {
  if (!isTTY(fd)) return 0;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col > 0 ? ws.ws_col : 0;
}

// One instance for the process, returned by reference so its functions can be replaced. Replace
// them before building a UI: the constructor stores its answers in color_ and the clean writers,
// while painters and widths ask again on each call.
Env& TestSeams() {
  static Env env;
  return env;
}

namespace {

// Unset and empty variables look the same to callers.
std::string EnvValue(std::string_view name) {
  auto v = agentenv::ProcessLookup()(name);
  return v ? *v : std::string();
}

// Colour is allowed by the surroundings: NO_COLOR empty or unset, TERM not "dumb".
bool EnvAllowsColor() { return EnvValue("NO_COLOR").empty() && EnvValue("TERM") != "dumb"; }

// Whether the program's styles may reach the stream at all: with colour, or on a
// terminal (bold and reverse video show without colour too). A pipe, a file or the
// interface's capture without colour gets plain text, whatever a caller passed.
bool StylesReach(const lib::Writer& w, bool no_color) {
  // A writer without a descriptor, such as a buffer, is judged by standard output. With no_color
  // set it gets plain text even when that is a terminal, whereas a real terminal stream still gets
  // bold.
  int fd = w.Fd();
  bool tty = TestSeams().is_tty(fd >= 0 ? fd : STDOUT_FILENO);
  return tty && (fd >= 0 || !no_color);
}

}  // namespace

// Members are initialised in declaration order, not in the order listed here, so clean_out_ and
// clean_err_ must be declared before out_ and err_, which point into them. given_out_ keeps the
// address of the caller's writer.
UI::UI(lib::Writer& out, lib::Writer& err, bool no_color, bool quiet, bool verbose)
    : clean_out_(std::make_unique<lib::CleanWriter>(out, StylesReach(out, no_color))),
      clean_err_(std::make_unique<lib::CleanWriter>(err, StylesReach(err, no_color))),
      given_out_(&out),
      out_(clean_out_.get()),
      err_(clean_err_.get()),
      no_color_(no_color), theme_(theme::Current()), quiet_(quiet), verbose_(verbose) {
  // Each stream decides for itself: a UI whose out is standard error (the usage pointer)
  // colours only when standard error is a terminal. A buffer stands in for standard
  // output, which the full-screen interface captures.
  int fd = out_->Fd();
  color_ = theme_.color && TestSeams().is_tty(fd >= 0 ? fd : STDOUT_FILENO) && !no_color && EnvAllowsColor();
}

// A failed write is reported on err_ and that second result is dropped, so a broken error stream
// cannot cause a chain of reports.
void UI::tryWrite(lib::Writer& w, std::string_view s, std::string_view what) {
  if (lib::Error e = w.Write(s)) {
    (void)err_->Write(fmt::format("warn: failed to write {}: {}\n", what, e.Message()));
  }
}

// Text with a line break is returned unpainted, even when colour is on.
std::string UI::paint(theme::Token token, bool bold, std::string_view text) const {
  if (!color_ || text.find('\n') != std::string_view::npos) return std::string(text);
  return Painter{theme_, true}.Paint(token, bold, text);
}

void UI::Header(std::string_view text) {
  if (quiet_) return;
  tryWrite(*out_, bold(text) + "\n", "header");
}

void UI::Section(std::string_view text) {
  if (quiet_) return;
  tryWrite(*out_, bold(text) + "\n", "section");
}

void UI::KV(std::string_view key, std::string_view value) {
  if (quiet_) return;
  std::string k = std::string(key) + ":";
  // Key and colon are filled to 14 bytes and one space follows, so "name" gets nine spaces plus
  // one. A key over 13 bytes pushes its value to the right.
  if (k.size() < 14) k.append(14 - k.size(), ' ');
  tryWrite(*out_, k + " " + std::string(value) + "\n", "kv");
}

void UI::Print(std::string_view text) {
  if (quiet_) return;
  tryWrite(*out_, text, "printf");
}

void UI::Println(std::string_view text) {
  if (quiet_) return;
  tryWrite(*out_, std::string(text) + "\n", "println");
}

void UI::Success(std::string_view text) {
  if (quiet_) return;
  tryWrite(*out_, paint(theme::Token::OK, false, "ok: ") + std::string(text) + "\n", "success");
}

// Written directly, not through tryWrite, whose failure report would go to this same stream.
void UI::Warn(std::string_view text) {
  if (quiet_) return;
  (void)err_->Write(errPainter().Paint(theme::Token::Warn, false, "warn: ") + std::string(text) + "\n");
}

void UI::Error(std::string_view text) {
  (void)err_->Write(errPainter().Paint(theme::Token::Err, false, "error: ") + std::string(text) + "\n");
}

// Depends on verbose_ alone, so debug lines appear even when quiet_ is also set.
void UI::Debug(std::string_view text) {
  if (!verbose_) return;
  (void)err_->Write(errPainter().Paint(theme::Token::Muted, false, "debug: ") + std::string(text) + "\n");
}

void UI::Notify(std::string_view text) {
  if (quiet_) return;
  Painter p = errPainter();
  std::string line = p.color ? p.Paint(theme::Token::Muted, false, text) : std::string(text);
  (void)err_->Write(line + "\n");
}

lib::Error UI::PrintJSON(const lib::json::Value& v) {
  // Set before serialising, so it stays true even if that or the write fails. The error goes back
  // to the caller instead of becoming a warning.
  json_emitted_ = true;
  lib::json::WriteOptions opts;
  opts.indent = 2;
  opts.escape_html = false;
  auto text = lib::json::Write(v, opts);
  if (!text) return text.error();
  text->push_back('\n');
  return out_->Exact().Write(*text);
}

// The text is taken as finished JSON: nothing here parses it, and only a line break is added.
lib::Error UI::PrintJSONText(std::string text) {
  json_emitted_ = true;
  text.push_back('\n');
  return out_->Exact().Write(text);
}

void UI::Render(std::string_view rendered) {
  if (quiet_) return;
  RenderAlways(rendered);
}

void UI::RenderAlways(std::string_view rendered) { tryWrite(*out_, std::string(rendered) + "\n", "output"); }

namespace {
// A file that is not a terminal gets no escape sequences at all, not even bold.
std::optional<theme::Profile> StreamProfile(int fd) {
  if (fd >= 0 && !TestSeams().is_tty(fd)) return theme::Profile::Ascii;
  return std::nullopt;
}
}  // namespace

Painter UI::painter() const {
  Painter p{theme_, color_ && theme_.color};
  p.profile = StreamProfile(out_->Fd());
  return p;
}

// Standard error is judged by its own descriptor, so it can be coloured while output goes to a
// pipe and color_ is false. Without a descriptor it follows color_, the choice made for out.
Painter UI::errPainter() const {
  int fd = err_->Fd();
  if (fd < 0) return Painter{theme_, color_ && theme_.color};
  bool on = theme_.color && TestSeams().is_tty(fd) && EnvAllowsColor() && !no_color_;
  Painter p{theme_, on};
  p.profile = StreamProfile(fd);
  return p;
}

// Zero for a writer without a descriptor, as for an unknown width.
int UI::width() const {
  int fd = out_->Fd();
  return fd < 0 ? 0 : TestSeams().term_width(fd);
}

int UI::errWidth() const {
  int fd = err_->Fd();
  return fd < 0 ? 0 : TestSeams().term_width(fd);
}

// The sink keeps a plain pointer to ui, so ui must outlive it or the sink must be replaced first.
void installLogBridge(UI& ui) {
  UI* target = &ui;
  lib::SetLogSink([target](std::string_view text) {
    size_t start = 0;
    // Text ending in a line break makes start equal the size; that last pass finds an empty line,
    // skips it and stops.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      line = lib::TrimSpace(line);
      if (!line.empty()) {
        // The search ignores case and covers the whole line, so "Warning: low disk" goes to Warn.
        // Other lines go to Debug and show only in verbose mode.
        if (lib::ToLower(line).find("warning") != std::string::npos) target->Warn(line);
        else target->Debug(line);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  });
}

}  // namespace ui
