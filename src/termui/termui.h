// A full-screen terminal program runtime: one model driven by messages (Init, Update,
// View), run on the alternate screen in raw mode, with keys, mouse and resizes read from
// the terminal, commands run beside the loop, one-shot timers, and a renderer that
// redraws only the lines that changed. xterm control sequences only; no terminfo.
//
// The pieces:
//   - Msg: any copyable value, tested by type (`msg.As<KeyMsg>()`).
//   - Cmd: work the loop starts after an update: a function returning one message, a
//     batch, a timer, quit, or a child process run with the terminal handed over.
//   - Model: what the application writes; Program runs it.
// The widgets (spinner.h, textinput.h), styles and text helpers (style.h, text.h), the
// renderer itself (renderer.h) and the clipboard and opener (clipboard.h) sit beside
// this header.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "lib/error.h"
#include "lib/term.h"

namespace termui {

// ---- Messages ---------------------------------------------------------------------------

// One message: any copyable value, or nothing. Any value converts to a Msg, so a
// command may simply `return MyMsg{...};`.
class Msg {
 public:
  Msg() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Msg>)
  Msg(T&& value) : v_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  bool empty() const { return !v_.has_value(); }
  explicit operator bool() const { return v_.has_value(); }
  // The value when it is a T, else nullptr: a type test and the access in one.
  template <class T>
  const T* As() const { return std::any_cast<T>(&v_); }
  template <class T>
  bool Is() const { return v_.has_value() && v_.type() == typeid(T); }

 private:
  std::any v_;
};

// Whether a key is characters (typed or pasted) or one of the named keys.
enum class KeyType { Runes, Special };

// A key press. `name` is how bindings are written: a character as itself (" " for the
// space bar), "enter", "esc", "tab", "shift+tab", "backspace", "delete", "up", "down",
// "left", "right", "home", "end", "pgup", "pgdown", "ctrl+a".."ctrl+z", "alt+x", and
// "unknown" for a sequence that means nothing here. A bracketed paste is one message
// with `paste` set, its characters in `text` and the name "[" text "]", so that no
// binding ever matches pasted text.
struct KeyMsg {
  KeyType type = KeyType::Special;
  std::string name;
  std::string text;  // the characters, for KeyType::Runes
  bool alt = false;  // characters typed with alt held ("alt+x")
  bool paste = false;
  const std::string& String() const { return name; }
};

// A mouse report (presses, releases, the wheel, motion while a button is held).
struct MouseMsg {
  lib::term::Mouse mouse;
  bool Wheel() const {
    return mouse.button == lib::term::MouseButton::WheelUp || mouse.button == lib::term::MouseButton::WheelDown;
  }
};

// The terminal's size: once after Init, then after every resize and after the terminal
// was handed back.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// Ends the loop; what Quit() delivers, and what SIGTERM and SIGHUP become.
struct QuitMsg {};

// The terminal's background colour ("#rrggbb"), once its answer to the query of
// Options::query_background has come, however late.
struct BackgroundColorMsg {
  std::string color;
};

// ---- Commands ---------------------------------------------------------------------------

// A child process to run in the foreground with the terminal handed over to it.
struct ExecSpec {
  std::vector<std::string> argv;                // argv[0] is looked up on PATH
  std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt: this process's
  std::string dir;                              // working directory; empty: this process's
};

namespace detail {
struct CmdImpl;
class Core;
}  // namespace detail

// Work that the loop starts after Init or an update. The empty command does nothing.
// A plain function (any callable returning something that converts to Msg) runs on a
// thread of its own; its message, unless empty, comes back to Update. A command may
// block as long as it likes (a service that runs until cancelled): the run context
// (Program::Context) tells it when the program has ended.
class Cmd {
 public:
  Cmd() = default;
  template <class F>
    requires(std::is_invocable_v<F&> && !std::is_same_v<std::decay_t<F>, Cmd>)
  Cmd(F f)  // NOLINT(google-explicit-constructor)
      : Cmd(FromFunc(std::function<Msg()>([f = std::move(f)]() mutable -> Msg { return Msg(f()); }))) {}

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class detail::Core;
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(std::chrono::system_clock::time_point)> make);
  friend Cmd Quit();
  friend Cmd Exec(ExecSpec spec, std::function<Msg(lib::Error)> done);
  static Cmd FromFunc(std::function<Msg()> f);
  explicit Cmd(std::shared_ptr<const detail::CmdImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::CmdImpl> impl_;
};

// The commands run side by side, in no particular order. Empty members are dropped;
// a batch of none is the empty command and a batch of one is that command.
Cmd Batch(std::vector<Cmd> cmds);
template <class... C>
Cmd Batch(C&&... cmds) {
  std::vector<Cmd> v;
  (v.push_back(Cmd(std::forward<C>(cmds))), ...);
  return Batch(std::move(v));
}

// A one-shot timer: once `after` has passed, `make` is called with the time it fired
// and its message delivered. Every timer of a program waits on the program's one timer
// thread; a timer still waiting when the program ends never fires.
Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(std::chrono::system_clock::time_point)> make);

// Ends the loop.
Cmd Quit();

// Runs a child with the terminal released (see Program::ReleaseTerminal), waits for it,
// takes the terminal back with a full repaint, and delivers done(error): no error for
// exit status 0, "exit status N", "signal: <name>", or the reason it could not start.
// Meanwhile the loop neither draws nor reads keys, and this process ignores SIGINT,
// SIGQUIT and SIGTSTP; the child starts with default signal handling.
Cmd Exec(ExecSpec spec, std::function<Msg(lib::Error)> done);

// How an Exec command runs its child once the terminal is released: starts it with this
// process's standard streams and waits for it, giving the error as Exec describes it. The
// real one unless a test replaced it; assign to it to replace it.
using ChildRunner = std::function<lib::Error(const ExecSpec&)>;
ChildRunner& ExecChildRunner();

// Replaces ExecChildRunner() for the lifetime of the object (tests).
class ScopedChildRunner {
 public:
  explicit ScopedChildRunner(ChildRunner replacement);
  ~ScopedChildRunner();
  ScopedChildRunner(const ScopedChildRunner&) = delete;
  ScopedChildRunner& operator=(const ScopedChildRunner&) = delete;

 private:
  ChildRunner saved_;
};

// ---- Program ----------------------------------------------------------------------------

// The application. Init, Update and View run on the loop's one thread, one message at
// a time. View may return "" (nothing is drawn, the screen keeps what it shows).
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct Options {
  bool alt_screen = true;
  // Mouse reporting with cell-motion tracking (DEC 1002) in the SGR form (DEC 1006).
  bool mouse = false;
  bool bracketed_paste = true;
  // The terminal: keys are read from in_fd, the screen written to out_fd; both must be
  // the same terminal.
  int in_fd = 0;
  int out_fd = 1;
  // The process logger writes nowhere while the program runs, so that no library line
  // lands in the middle of the screen.
  bool silence_log = true;
  // Asks the terminal for its background colour (lib::term::kBackgroundQuery) as the
  // program takes it, without waiting: the first frame is drawn at once and the answer
  // comes as a BackgroundColorMsg when it comes, or never. The terminal's answers to
  // queries are never taken for keys, whether asked for here or not. Until the terminal
  // has answered, a run that ends, or hands the terminal over (ReleaseTerminal, Exec),
  // first waits up to 250 ms for the rest of its answers, so that they are left neither
  // for the shell nor for the child; and the start of an answer whose rest is late is
  // held up to 250 ms for it instead of the escape wait (50 ms).
  bool query_background = false;
};

// What Run gives back: the final model (also after an error) and the run's error.
struct RunResult {
  std::unique_ptr<Model> model;
  lib::Error error;
};

// Runs one model. The methods other than Run may be called from any thread, also while
// Run is in progress and after it returned. One program owns the terminal at a time.
// Threads: the loop (the thread that called Run, which also reads the terminal), one
// timer thread, and a thread for each command while it runs. Send called from the loop
// itself (inside Update) queues the message without waiting.
class Program {
 public:
  Program(std::unique_ptr<Model> model, Options options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Takes the terminal (raw mode, alternate screen, hidden cursor, the options' modes),
  // runs the loop until a quit, and gives the terminal back on every way out: a quit,
  // an error, an exception from Init, Update or View (caught and returned as the error),
  // SIGTERM and SIGHUP (delivered as a quit), and the process calling exit. The first
  // frame (Init, the size, View) is drawn before the commands of Init and of that first
  // size start. Call once.
  RunResult Run();

  // Offers a message to the loop and waits until the loop has taken it. Returns at
  // once, dropping the message, once the run has ended.
  void Send(Msg msg) const;
  // Asks the loop to end, as the quit command does.
  void Quit() const { Send(QuitMsg{}); }

  // Hands the terminal over: reading keys and drawing stop, the terminal goes back to
  // its own modes and the main screen. Answers still owed for the background query are
  // read first (see Options::query_background); keys typed in that moment, and a
  // sequence begun before, are dropped. RestoreTerminal takes it back: the modes again,
  // the size read again (a WindowSizeMsg follows) and a full repaint. Calls nest: only
  // the outermost pair acts. Fails when the program is not running.
  lib::Error ReleaseTerminal() const;
  lib::Error RestoreTerminal() const;

  // Writes bytes straight to the terminal in one write call, between two frames of the
  // renderer (an OSC 52 clipboard sequence). Fails when the program does not hold the
  // terminal or the write fails.
  lib::Error WriteRaw(std::string_view bytes) const;

  // Stops when Run returns.
  std::stop_token Context() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace termui
